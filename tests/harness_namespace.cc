// A private /tmp (and network) for each test process, so that /tmp/fb0, vyx's
// input socket and the X displays are its own: as root, or as a normal user
// through a user namespace that keeps the user's own uid.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "harness_internal.h"

// The first path component below /tmp of path, or "" when path is not there.
static std::string component_below_tmp(const std::string& path) {
    if (path.compare(0, 5, "/tmp/") != 0) {
        return "";
    }
    return path.substr(5, path.find('/', 5) == std::string::npos ? std::string::npos : path.find('/', 5) - 5);
}

bool harness_private_tmp(uint64_t tmpfs_bytes) {
    static bool unshared = false;
    // The real /tmp, still reachable once covered, and what of it the tests need.
    static int real_tmp = -1;
    static std::vector<std::string> needed;
    if (!unshared) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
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
