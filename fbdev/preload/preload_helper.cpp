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

// Knocks at the helper's door (an abstract name): the connection, close-on-exec and high up, with the descriptors
// handed in (their number in *count, the first max of them in fds); -1 if not let in. Only a helper of our own uid
// is believed.
static int knock(const char* name, int* fds, int max, int* count) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(name);
    if (length == 0 || length + 1 > sizeof address.sun_path) {
        return -1;
    }
    memcpy(address.sun_path + 1, name, length);
    int control = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return -1;
    }
    const int on = 1;
    const timeval wait = {door_wait_ms / 1000, 0};
    const timeval forever = {0, 0};
    ucred peer = {};
    socklen_t peer_length = sizeof peer;
    char hello = 0;
    const iovec part = {&hello, sizeof hello};
    *count = 0;
    const bool in = setsockopt(control, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
                    connect(control, reinterpret_cast<const sockaddr*>(&address),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0 &&
                    getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0 &&
                    peer_length == sizeof peer && peer.pid != 0 && peer.uid == getuid() &&
                    fd_passing_receive(control, &part, 1, 0, fds, max, count, nullptr) == sizeof hello &&
                    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever) == 0 &&
                    fbdev_descriptor_move_high(&control, true);
    if (!in) {
        for (int i = 0; i < *count; i++) {
            libc_close(fds[i]);
        }
        *count = 0;
        libc_close(control);
        return -1;
    }
    return control;
}

// Comes in at the helper's door when what the process inherited is gone: a control socket of its own and the page.
static bool come_in(const char* name, size_t bytes, preload_helper* helper) {
    int fds[fd_passing_most];
    int count = 0;
    const int control = knock(name, fds, fd_passing_most, &count);
    if (control < 0) {
        return false;
    }
    struct stat status;
    const bool found =
        count >= 1 && libc_fstat(control, &status) == 0 && take_page(control, status.st_ino, fds[0], bytes, helper);
    for (int i = 0; i < count; i++) {
        libc_close(fds[i]);
    }
    if (!found) {
        libc_close(control);
    }
    return found;
}

// The door named in variable's value, or null.
static const char* door_of(const char* text) {
    const char* door = text;
    for (int colons = 0; colons < 3 && door != nullptr; colons++) {
        door = strchr(door, ':');
        door = door != nullptr ? door + 1 : nullptr;
    }
    return door != nullptr && door[0] == '@' ? door + 1 : nullptr;
}

bool preload_helper_fetch(const char* variable, int* fds, int count) {
    const char* text = getenv(variable);
    const char* door = text != nullptr ? door_of(text) : nullptr;
    if (door == nullptr || count < 0 || count + 1 > fd_passing_most) {
        return false;
    }
    int got[fd_passing_most];
    int got_count = 0;
    const int control = knock(door, got, fd_passing_most, &got_count);
    if (control < 0) {
        return false;
    }
    libc_close(control);
    bool moved = got_count == count + 1;
    for (int i = 1; i < got_count && moved; i++) {
        moved = fbdev_descriptor_move_high(&got[i], true);
    }
    for (int i = 0; i < got_count; i++) {
        if (i == 0 || !moved) {
            libc_close(got[i]);
        } else {
            fds[i - 1] = got[i];
        }
    }
    return moved;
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
