// The launcher's words for pixel_file_open_own's refusals, apart from the module's
// preload-safe half: getpwuid may load modules and open files of its own.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/fbdev_names.h"
#include "common/pixel_file.h"

// The user's name where the system knows it, else their uid.
static std::string user_name(uid_t uid) {
    const passwd* user = getpwuid(uid);
    return user != nullptr ? std::string("user ") + user->pw_name : "uid " + std::to_string(uid);
}

// The process holding a lock on the file of status, from /proc/locks, which needs no
// descriptor of it (another user's file may not open for us); 0 if none is seen.
static pid_t lock_holder(const struct stat& status) {
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return 0;
    }
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        // "1: POSIX  ADVISORY  WRITE 1234 00:2d:567 0 EOF"; a waiter's line has "->" after the number.
        char kind[16], advice[16], access[16];
        int pid = 0;
        unsigned major_number = 0, minor_number = 0;
        uintmax_t inode = 0;
        if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%ju", kind, advice, access, &pid, &major_number, &minor_number,
                   &inode) == 7 &&
            strcmp(kind, "->") != 0 && pid > 0 && inode == static_cast<uintmax_t>(status.st_ino) &&
            makedev(major_number, minor_number) == status.st_dev) {
            holder = pid;
        }
    }
    fclose(locks);
    return holder;
}

// The real uid of process pid; false where /proc does not show it to us.
static bool process_user(pid_t pid, uid_t* uid) {
    FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (status == nullptr) {
        return false;
    }
    bool found = false;
    char line[256];
    while (!found && fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        if (sscanf(line, "Uid: %u", &value) == 1) {
            *uid = value;
            found = true;
        }
    }
    fclose(status);
    return found;
}

// For a file of another user's: that a vyx of theirs holds it (its lock is held by a
// process of the file's owner, or by one we cannot see), which no size or restart
// of ours changes; "" if no lock is held on it, or one by a process of someone else.
static std::string held_by_other_users_vyx(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid == geteuid()) {
        return "";
    }
    const pid_t holder = lock_holder(status);
    uid_t holder_uid = status.st_uid;
    if (holder == 0 || (process_user(holder, &holder_uid) && holder_uid != status.st_uid)) {
        return "";
    }
    return "vyx-fbdev: " + path + " is held by another user's vyx (" + user_name(status.st_uid) + ", process " +
           std::to_string(holder) + "): it cannot show your programs; run yours with a private /tmp, or once " +
           "that vyx has ended";
}

std::string pixel_file_refusal_line(const pixel_file_check& check) {
    const std::string path = FBDEV_PIXEL_FILE;
    if (check.refusal == pixel_file_refusal::foreign ||
        (check.refusal == pixel_file_refusal::unopened && check.error == EACCES)) {
        const std::string held = held_by_other_users_vyx(path);
        if (!held.empty()) {
            return held;
        }
    }
    if (check.refusal == pixel_file_refusal::foreign) {
        return "vyx-fbdev: " + path + " belongs to " + user_name(check.owner) +
               ", not you: have its owner or root remove it, or run with a private /tmp";
    }
    if (check.refusal == pixel_file_refusal::shared_writable) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(check.mode));
        return "vyx-fbdev: " + path + " is writable by other users (mode " + mode + "): run chmod go-w " + path +
               ", or remove it and start vyx again";
    }
    if (check.refusal == pixel_file_refusal::unopened) {
        return "vyx-fbdev: " + path + ": " + strerror(check.error);
    }
    return "vyx-fbdev: " + path + " is not a file of yours vyx-fbdev can use";
}
