// What the black-box tests of vyx-fbdev share: how to run a command under it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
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

// A process whose parent is the one asked about, with its name as /proc shows it.
struct child_entry {
    pid_t pid;
    std::string name;
};

// The processes whose parent is parent now (what a run left behind comes to the
// tests, which are the subreaper of everything they start).
inline std::vector<child_entry> children_of(pid_t parent) {
    std::vector<child_entry> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        int ppid = 0;
        if (open != std::string::npos && close != std::string::npos &&
            sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) {
            found.push_back({pid, stat.substr(open + 1, close - open - 1)});
        }
    }
    closedir(proc);
    return found;
}

// Our children other than those listed.
inline std::vector<pid_t> children_besides(const std::vector<pid_t>& expected) {
    std::vector<pid_t> found;
    for (const child_entry& child : children_of(getpid())) {
        if (std::find(expected.begin(), expected.end(), child.pid) == expected.end()) {
            found.push_back(child.pid);
        }
    }
    return found;
}
