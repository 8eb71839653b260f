// A private /tmp (and network) for each test process, so that /tmp/fb0 and the X
// displays' sockets are its own: as root, or as a normal user through a user
// namespace that keeps the user's own uid, so ownership and same-user checks hold.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "harness_internal.h"

const char vyx_binary[] = VYX_BINARY;

// The first path component below /tmp of path, or "" when path is not there.
static std::string component_below_tmp(const std::string& path) {
    if (path.compare(0, 5, "/tmp/") != 0) {
        return "";
    }
    return path.substr(5, path.find('/', 5) == std::string::npos ? std::string::npos : path.find('/', 5) - 5);
}

const char harness_no_private_tmp[] =
    "skipped: this test needs a private /tmp and never touches the shared /tmp/fb0; run it as root, or enable user "
    "namespaces for normal users (sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0)";

static bool write_proc_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// New mount and network namespaces; for a normal user inside a user namespace
// where our uid and gid map to themselves.
static bool enter_namespaces() {
    if (geteuid() == 0) {
        return unshare(CLONE_NEWNS | CLONE_NEWNET) == 0;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return false;
    }
    // The kernel asks that setgroups be denied before a gid map is written without privilege.
    return write_proc_file("/proc/self/setgroups", "deny") &&
           write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool harness_private_tmp(uint64_t tmpfs_bytes) {
    static bool unshared = false;
    // The real /tmp, still reachable once covered, and what of it the tests need.
    static int real_tmp = -1;
    static std::vector<std::string> needed;
    if (!unshared) {
        if (!enter_namespaces()) {
            return false;
        }
        // Keep our mounts from leaking back to the host's namespace.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        unshared = true;
        // A checkout or build tree under /tmp (a CI clone, say) must stay visible.
        char resolved[PATH_MAX];
        std::vector<std::string> paths;
        if (realpath("/proc/self/exe", resolved) != nullptr) {
            paths.push_back(resolved);
        }
        if (realpath(vyx_binary, resolved) != nullptr) {
            paths.push_back(resolved);
        }
        if (getcwd(resolved, sizeof resolved) != nullptr) {
            paths.push_back(resolved);
        }
        for (const std::string& path : paths) {
            const std::string component = component_below_tmp(path);
            if (!component.empty() && std::find(needed.begin(), needed.end(), component) == needed.end()) {
                needed.push_back(component);
            }
        }
        real_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    std::string options = "mode=1777";
    if (tmpfs_bytes > 0) {
        options += ",size=" + std::to_string(tmpfs_bytes);
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0) {
        return false;
    }
    for (const std::string& component : needed) {
        const std::string target = "/tmp/" + component;
        const std::string source = "/proc/self/fd/" + std::to_string(real_tmp) + "/" + component;
        if (mkdir(target.c_str(), 0755) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

// A directory of ours, private to the user, under the private /tmp.
static std::string private_directory(const char* name) {
    const std::string path = std::string("/tmp/") + name;
    mkdir(path.c_str(), 0700);
    return path;
}

void harness_test_environment() {
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", private_directory("vyx-test-home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", private_directory("vyx-test-runtime").c_str(), 1);
    // Untranslated diagnostics: the tests compare them exactly.
    setenv("LC_ALL", "C.UTF-8", 1);
    // Each test names the display it means; SDL, Qt and the preload read these.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "XAUTHORITY", "SDL_VIDEODRIVER",
                             "SDL_VIDEO_X11_VISUALID", "SDL_RENDER_DRIVER", "SDL_HINT_RENDER_DRIVER", "LD_PRELOAD",
                             "LD_LIBRARY_PATH", "VYX_FBDEV_SIZE", "QT_QPA_PLATFORM", "LANG", "LANGUAGE", "TMPDIR"}) {
        unsetenv(name);
    }
}
