// vyx-fbdev: runs a command whose opens of /dev/fb0 reach vyx's /tmp/fb0 instead.
//
// Checks that a vyx of the same size is there, puts the preload library and the
// size into the environment, and execs the command, so its status is ours.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fbdev_command_line.h"

static const char pixel_file_path[] = "/tmp/fb0";
static const char library_name[] = "libvyx-fbdev.so";

// True if /tmp/fb0 is a regular file of exactly one image; else says why, in one line.
static bool pixel_file_fits(fbdev_size size) {
    const uint64_t expected = fbdev_file_bytes(size);
    struct stat status;
    if (stat(pixel_file_path, &status) != 0) {
        if (errno == ENOENT) {
            fprintf(stderr,
                    "vyx-fbdev: %s does not exist; start vyx first with the same size (vyx %" PRIu32 " %" PRIu32 ")\n",
                    pixel_file_path, size.width, size.height);
        } else {
            fprintf(stderr, "vyx-fbdev: %s: %s\n", pixel_file_path, strerror(errno));
        }
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        fprintf(stderr, "vyx-fbdev: %s is not a regular file; remove it and start vyx (vyx %" PRIu32 " %" PRIu32 ")\n",
                pixel_file_path, size.width, size.height);
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) != expected) {
        fprintf(stderr,
                "vyx-fbdev: %s holds %jd bytes but %" PRIu32 "x%" PRIu32 " needs %" PRIu64
                "; start vyx with the same size (vyx %" PRIu32 " %" PRIu32 ")\n",
                pixel_file_path, static_cast<intmax_t>(status.st_size), size.width, size.height, expected, size.width,
                size.height);
        return false;
    }
    return true;
}

// The preload library: where the install puts it relative to this program, or
// beside it as in the build tree. Empty, after one line on stderr, if neither.
static std::string find_library() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "vyx-fbdev: readlink /proc/self/exe: %s\n", strerror(errno));
        return "";
    }
    self[length] = '\0';
    const std::string directory(self, strrchr(self, '/') - self);
    const std::string candidates[] = {directory + "/" VYX_FBDEV_LIBRARY_DIRECTORY "/" + library_name,
                                      directory + "/" + library_name};
    for (const std::string& candidate : candidates) {
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved) != nullptr) {
            return resolved;
        }
    }
    fprintf(stderr, "vyx-fbdev: %s is neither in %s nor beside %s\n", library_name,
            (directory + "/" VYX_FBDEV_LIBRARY_DIRECTORY).c_str(), self);
    return "";
}

int main(int argc, char** argv) {
    const fbdev_command_line command_line = fbdev_parse_command_line(argc, argv);
    if (!command_line.run) {
        return command_line.exit_status;
    }
    const std::string library = find_library();
    if (library.empty() || !pixel_file_fits(command_line.size)) {
        return 1;
    }
    // Ours first; any library the user preloads already stays.
    std::string preload = library;
    const char* existing = getenv("LD_PRELOAD");
    if (existing != nullptr && existing[0] != '\0') {
        preload += ":";
        preload += existing;
    }
    const std::string size = std::to_string(command_line.size.width) + "x" + std::to_string(command_line.size.height);
    if (setenv("LD_PRELOAD", preload.c_str(), 1) != 0 || setenv("VYX_FBDEV_SIZE", size.c_str(), 1) != 0) {
        fprintf(stderr, "vyx-fbdev: setenv: %s\n", strerror(errno));
        return 1;
    }
    execvp(command_line.command[0], command_line.command);
    // As env(1): 127 when there is no such command, 126 when it cannot be run.
    const int error = errno;
    fprintf(stderr, "vyx-fbdev: %s: %s\n", command_line.command[0], strerror(error));
    return error == ENOENT ? 127 : 126;
}
