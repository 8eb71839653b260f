#include "preload/preload_helper.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "preload/preload_libc.h"

bool preload_helper_find(const char* variable, size_t bytes, preload_helper* helper) {
    const char* text = getenv(variable);
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    const long control = strtol(text, &end, 10);
    if (*end != ':') {
        return false;
    }
    const unsigned long long inode = strtoull(end + 1, &end, 10);
    if (*end != ':') {
        return false;
    }
    const long page = strtol(end + 1, &end, 10);
    struct stat status;
    if (*end != '\0' || control < 0 || page < 0 || control > 65535 || page > 65535 ||
        libc_fstat(static_cast<int>(page), &status) != 0 || status.st_size < static_cast<off_t>(bytes)) {
        return false;
    }
    preload_helper found;
    found.control = static_cast<int>(control);
    found.inode = inode;
    if (!preload_helper_usable(found)) {
        return false;
    }
    void* mapped = libc_mmap(nullptr, bytes, PROT_READ, MAP_SHARED, static_cast<int>(page), 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    found.page = mapped;
    *helper = found;
    return true;
}

bool preload_helper_usable(const preload_helper& helper) {
    struct stat status;
    return helper.control >= 0 && libc_fstat(helper.control, &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_ino == helper.inode;
}

int preload_helper_pair(int pair[2], uint64_t* inode) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return errno;
    }
    struct stat status;
    if (libc_fstat(pair[0], &status) != 0) {
        const int error = errno;
        libc_close(pair[0]);
        libc_close(pair[1]);
        return error;
    }
    *inode = status.st_ino;
    return 0;
}

int preload_helper_take_flags(int fd, int flags) {
    if (((flags & O_CLOEXEC) == 0 && libc_fcntl(fd, F_SETFD, 0) != 0) ||
        ((flags & O_NONBLOCK) != 0 && libc_fcntl(fd, F_SETFL, O_NONBLOCK) != 0)) {
        return errno;
    }
    return 0;
}
