// What the black-box tests of vyx-fbdev share: how to run a command under it.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

static const char vyx_fbdev[] = VYX_FBDEV;

// Sanitized programs (the probe, our example) get our unsanitized library preloaded
// ahead of their sanitizer runtime; that order is what the runtime checks.
inline spawn_options fbdev_options() {
    spawn_options options;
    const char* asan = getenv("ASAN_OPTIONS");
    if (asan != nullptr) {
        options.set_env.push_back(std::string("ASAN_OPTIONS=") + asan + ":verify_asan_link_order=0");
    }
    return options;
}

// arguments with vyx-fbdev in front.
inline std::vector<std::string> under_fbdev(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), vyx_fbdev);
    return arguments;
}

// Our children other than those listed.
inline std::vector<pid_t> children_besides(const std::vector<pid_t>& expected) {
    std::vector<pid_t> found;
    for (const process_entry& child : processes_with_parent(getpid())) {
        if (std::find(expected.begin(), expected.end(), child.pid) == expected.end()) {
            found.push_back(child.pid);
        }
    }
    return found;
}

// Reaps and waits until nothing but the listed children is left; what is left after timeout_ms.
// A device's helper ends on its own once the command's last process has gone, a
// moment after the launcher may have.
inline std::vector<pid_t> wait_for_only(const std::vector<pid_t>& expected, int timeout_ms) {
    std::vector<pid_t> left;
    wait_until(
        [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            left = children_besides(expected);
            return left.empty();
        },
        timeout_ms);
    return left;
}

// Each channel of rgb within tolerance of expected's: RGB565's channels are rounded,
// a video encoder's red is not quite 0xFF.
inline bool colour_near(uint32_t rgb, uint32_t expected, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8) {
        const int difference = static_cast<int>((rgb >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF);
        if (difference > tolerance || difference < -tolerance) {
            return false;
        }
    }
    return true;
}

// 0 if a command run as user (0: as we are) gets the devices' view here, else why the
// kernel refuses it the user namespace that view needs for a normal user: EPERM in a
// chroot (as a build machine's may be), or where user namespaces are disabled.
inline int namespace_refusal(uid_t user) {
    const uid_t effective = user != 0 ? user : geteuid();
    if (effective == 0) {
        return 0;  // root needs only a mount namespace
    }
    static std::map<uid_t, int> known;
    const auto found = known.find(effective);
    if (found != known.end()) {
        return found->second;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() != effective && (setgroups(0, nullptr) != 0 || setresgid(effective, effective, effective) != 0 ||
                                       setresuid(effective, effective, effective) != 0)) {
            _exit(255);
        }
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno & 0xff);
    }
    int status = 0;
    int refusal = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    known[effective] = refusal;
    return refusal;
}

// What vyx-fbdev says on its standard error for a command run as user where it gets
// no namespace; "" where it gets one.
inline std::string namespace_notice(uid_t user) {
    const int refusal = namespace_refusal(user);
    if (refusal == 0) {
        return "";
    }
    return std::string("vyx-fbdev: no namespace to publish the devices in (") + strerror(refusal) +
           "): programs that ask udev find none; /dev/fb0 and /dev/input/event0..2 still open by path\n";
}

// Why a test of the devices' view cannot run for user here, for GTEST_SKIP; "" if it can.
inline std::string namespace_skip_reason(uid_t user) {
    const int refusal = namespace_refusal(user);
    if (refusal == 0) {
        return "";
    }
    return std::string("no user namespace for uid ") + std::to_string(user != 0 ? user : geteuid()) + " here (" +
           strerror(refusal) + (refusal == EPERM ? ", as in a chroot" : "") +
           "): vyx-fbdev publishes no devices' view for it, as it says in one line";
}

// Kills and reaps every child but those listed, again and again: a process of the
// command whose parent we kill becomes ours (we are its subreaper) only then, and
// would otherwise outlive the test.
inline void kill_children_besides(const std::vector<pid_t>& expected) {
    for (int sweeps = 0; sweeps < 100; sweeps++) {
        const std::vector<pid_t> left = children_besides(expected);
        if (left.empty()) {
            return;
        }
        for (const pid_t child : left) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
}

// What makes the input relay say on the command's stderr which process opened and
// let go of which device: the fact a test waits for before it types.
static const char fbdev_verbose[] = "VYX_FBDEV_VERBOSE=1";

// Waits until, as the relay says (with fbdev_verbose) on the command's stderr, the
// command holds /dev/input/event<device> open: more opens of it than closes so far (a
// program that opens a device, closes it and opens it again, as kmscon and libinput
// may, holds it once the last open is said); false after timeout_ms.
inline bool wait_for_device_held(const std::string& stderr_path, int device, int timeout_ms) {
    const std::string name = "/dev/input/event" + std::to_string(device) + "\n";
    const auto count = [](const std::string& text, const std::string& part) {
        int found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            found++;
        }
        return found;
    };
    return wait_until(
        [&] {
            const std::string said = read_file(stderr_path);
            return count(said, " opened " + name) > count(said, " closed " + name);
        },
        timeout_ms);
}

// Waits until the file holds text after from; its position, or npos after timeout_ms.
inline size_t wait_for_text(const std::string& path, const std::string& text, size_t from, int timeout_ms) {
    size_t at = std::string::npos;
    wait_until(
        [&] {
            at = read_file(path).find(text, from);
            return at != std::string::npos;
        },
        timeout_ms);
    return at;
}

// Where evtest's line for a key event is in its output, after from; npos if not
// there within timeout_ms. evtest starts each line with the event's time.
inline size_t wait_for_key_event(const std::string& path, int code, const char* name, int value, size_t from,
                                 int timeout_ms) {
    const std::string event =
        ", type 1 (EV_KEY), code " + std::to_string(code) + " (" + name + "), value " + std::to_string(value) + "\n";
    return wait_for_text(path, event, from, timeout_ms);
}

// Waits until an input relay (a command's, named vyx-input) has connected to the vyx
// of user (0: ours); false after timeout_ms. From then on it gets every event vyx sends.
inline bool wait_for_relay_connected(uid_t user, int timeout_ms) {
    const uid_t uid = user != 0 ? user : getuid();
    return wait_until(
        [&] {
            for (const pid_t relay : processes_named("vyx-input")) {
                if (holds_input_connection(relay, uid)) {
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
}
