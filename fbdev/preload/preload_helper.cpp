#include "preload/preload_helper.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/fbdev_descriptors.h"
#include "common/fd_passing.h"
#include "preload/preload_libc.h"

// The page of bytes at page mapped read-only into *helper beside control; false if it is not so.
static bool take_page(int control, uint64_t inode, int page, size_t bytes, preload_helper* helper) {
    struct stat status;
    if (libc_fstat(page, &status) != 0 || status.st_size < static_cast<off_t>(bytes)) {
        return false;
    }
    preload_helper found;
    found.control = control;
    found.inode = inode;
    if (!preload_helper_usable(found)) {
        return false;
    }
    void* mapped = libc_mmap(nullptr, bytes, PROT_READ, MAP_SHARED, page, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    found.page = mapped;
    *helper = found;
    return true;
}

// How long a helper may take to let us in at its door.
static const int door_wait_ms = 5000;

// Comes in at the helper's door (an abstract name) when what the process inherited is gone: a control socket of
// its own, close-on-exec and high up, and the page. Only a helper of our own uid is believed.
static bool come_in(const char* name, size_t bytes, preload_helper* helper) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    if (length == 0 || length + 1 > sizeof address.sun_path) {
        return false;
    }
    memcpy(address.sun_path + 1, name, length);
    int control = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return false;
    }
    const int on = 1;
    const timeval wait = {door_wait_ms / 1000, 0};
    ucred peer = {};
    socklen_t peer_length = sizeof peer;
    char hello = 0;
    const iovec part = {&hello, sizeof hello};
    int page = -1;
    int fd_count = 0;
    struct stat status;
    const bool in = setsockopt(control, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
                    connect(control, reinterpret_cast<const sockaddr*>(&address),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0 &&
                    getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0 &&
                    peer_length == sizeof peer && peer.pid != 0 && peer.uid == getuid() &&
                    fd_passing_receive(control, &part, 1, 0, &page, 1, &fd_count, nullptr) == sizeof hello &&
                    fd_count == 1;
    const timeval forever = {0, 0};
    bool found = in && setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever) == 0 &&
                 fbdev_descriptor_move_high(&control, true) && libc_fstat(control, &status) == 0 &&
                 take_page(control, status.st_ino, page, bytes, helper);
    if (page >= 0) {
        libc_close(page);
    }
    if (!found) {
        libc_close(control);
    }
    return found;
}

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
    const char* door = nullptr;
    if (end[0] == ':' && end[1] == '@') {
        door = end + 2;
    } else if (*end != '\0') {
        return false;
    }
    if (control >= 0 && page >= 0 && control <= 65535 && page <= 65535 &&
        take_page(static_cast<int>(control), inode, static_cast<int>(page), bytes, helper)) {
        return true;
    }
    // A program that closes every descriptor it inherited (as Python's subprocess does) comes in at the door.
    return door != nullptr && come_in(door, bytes, helper);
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
