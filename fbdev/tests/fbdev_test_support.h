// What the black-box tests of vyx-fbdev share: how to run a command under it.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    for (int waited = 0; waited <= timeout_ms; waited += 25) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = children_besides(expected);
        if (left.empty()) {
            break;
        }
        sleep_ms(25);
    }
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
