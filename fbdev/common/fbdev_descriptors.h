// Where vyx-fbdev keeps the descriptors every process of a command inherits (the
// relay's socket and page, the console's page and terminal): high up, out of the
// way of a program's own numbers and of a shell's redirections (exec 3<...).
#pragma once

#include <sys/resource.h>

// The lowest number to move such a descriptor to: 512, or as high as the limit lets us go.
inline int fbdev_high_descriptor_floor() {
    rlimit limit;
    int lowest = 512;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(lowest) + 64) {
        lowest = limit.rlim_cur > 128 ? static_cast<int>(limit.rlim_cur) - 64 : 3;
    }
    return lowest;
}
