// Where vyx-fbdev keeps the descriptors every process of a command inherits (the
// relay's socket and page, the console's page and terminal): high up, out of the
// way of a program's own numbers and of a shell's redirections (exec 3<...).
// Raw system calls only, so the preload (whose close and fcntl are its own
// wrappers) and a child between fork and exec may use all of it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

// Moves *fd to the floor or above (where it stays if it is there already), closing the number it had, with
// close-on-exec as asked; false with errno set, *fd left as it was.
inline bool fbdev_descriptor_move_high(int* fd, bool close_on_exec) {
    const int lowest = fbdev_high_descriptor_floor();
    if (*fd >= lowest) {
        return syscall(SYS_fcntl, *fd, F_SETFD, close_on_exec ? FD_CLOEXEC : 0) == 0;
    }
    const long moved = syscall(SYS_fcntl, *fd, close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD, lowest);
    if (moved < 0) {
        return false;
    }
    syscall(SYS_close, *fd);
    *fd = static_cast<int>(moved);
    return true;
}

// Renumbers fds[0..count) to 3, 4, ... (kept across exec), the way a helper starts: each is first copied above the
// last of those numbers, since one may already sit where another goes; the copies are closed again. The old numbers
// stay open. Async-signal-safe; false with errno set.
inline bool fbdev_descriptors_to_slots(const int* fds, int count) {
    const int first_slot = STDERR_FILENO + 1;
    long copies[8];
    if (count < 0 || count > static_cast<int>(sizeof copies / sizeof copies[0])) {
        errno = EINVAL;
        return false;
    }
    bool moved = true;
    int made = 0;
    for (; made < count && moved; made++) {
        copies[made] = syscall(SYS_fcntl, fds[made], F_DUPFD_CLOEXEC, first_slot + count);
        moved = copies[made] >= 0;
    }
    for (int i = 0; i < count && moved; i++) {
        moved = syscall(SYS_dup3, copies[i], first_slot + i, 0) >= 0;
    }
    const int error = errno;
    for (int i = 0; i < made; i++) {
        if (copies[i] >= 0) {
            syscall(SYS_close, copies[i]);
        }
    }
    errno = error;
    return moved;
}
