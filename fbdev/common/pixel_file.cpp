/*
 * Opens the file first and then checks the descriptor rather than the path, so a file swapped in
 * at the path meanwhile cannot pass for the one checked. The first check that fails sets the
 * refusal, and a refused descriptor is closed here.
 */
#include "common/pixel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/fbdev_names.h"

static void close_fd(int fd) {
    const int saved = errno;
    syscall(SYS_close, fd);
    errno = saved;
}

int pixel_file_open_own(int flags, pixel_file_check* check) {
    *check = pixel_file_check{};
    // O_NONBLOCK, or a fifo planted at the path would hold the open for ever.
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, FBDEV_PIXEL_FILE, flags | O_NOFOLLOW | O_NONBLOCK, 0));
    if (fd < 0) {
        check->error = errno;
        // O_NOFOLLOW makes a symbolic link at the path fail with ELOOP, hence not_regular.
        check->refusal = errno == ENOENT  ? pixel_file_refusal::absent
                         : errno == ELOOP ? pixel_file_refusal::not_regular
                                          : pixel_file_refusal::unopened;
        return -1;
    }
    struct stat status;
    if (syscall(SYS_newfstatat, fd, "", &status, AT_EMPTY_PATH) != 0) {
        check->error = errno;
        check->refusal = pixel_file_refusal::unopened;
    } else if (!S_ISREG(status.st_mode)) {
        check->refusal = pixel_file_refusal::not_regular;
    } else if (status.st_uid != static_cast<uid_t>(syscall(SYS_geteuid))) {
        check->refusal = pixel_file_refusal::foreign;
        check->owner = status.st_uid;
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        check->refusal = pixel_file_refusal::shared_writable;
        check->mode = status.st_mode & 07777;
    }
    if (check->refusal != pixel_file_refusal::none) {
        close_fd(fd);
        // The same errno for each refusal after the open; a failed stat's own is in check->error.
        errno = EACCES;
        return -1;
    }
    // A regular file does not block; the caller's flags are as it asked.
    if ((flags & O_NONBLOCK) == 0) {
        // F_SETFL replaces the status flags as a set, so they are read first; if either call
        // fails, the descriptor is still returned, left non-blocking.
        const long status_flags = syscall(SYS_fcntl, fd, F_GETFL, 0L);
        if (status_flags >= 0) {
            syscall(SYS_fcntl, fd, F_SETFL, status_flags & ~static_cast<long>(O_NONBLOCK));
        }
    }
    return fd;
}
