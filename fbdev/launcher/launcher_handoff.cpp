/*
 * Passes one process's standard output and error to another as descriptors over a local socket.
 * Both ends derive the same address from the giver's pid, so the giver must be listening before
 * the taker connects; the taker does not retry. Each end checks the other's credentials before it
 * sends or receives, and a single message carries both descriptors.
 */
#include "launcher/launcher_handoff.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "common/fd_passing.h"

static const char name_prefix[] = "vyx-fbdev-streams-";

// The abstract address of launcher's socket; its length in *length.
static sockaddr_un address_of(pid_t launcher, socklen_t* length) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The name starts after a zero byte, which marks an abstract address. Its length matters
    // exactly: pid 1234 gives 18 + 4 name bytes, and the terminating NUL is not counted.
    const int name_length =
        snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%d", name_prefix, static_cast<int>(launcher));
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    return address;
}

// A pid of 0 accepts any process of our uid.
static bool peer_is(int fd, pid_t pid) {
    ucred peer = {};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) {
        return false;
    }
    if (peer.uid != getuid() || (pid > 0 && peer.pid != pid)) {
        errno = EPERM;
        return false;
    }
    return true;
}

int launcher_handoff_listen() {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    socklen_t length = 0;
    const sockaddr_un address = address_of(getpid(), &length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool launcher_handoff_give(int listener) {
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return false;
    }
    bool sent = false;
    if (peer_is(peer, 0)) {
        // The order is the protocol: the taker puts the first on fd 1 and the second on fd 2.
        const int streams[2] = {STDOUT_FILENO, STDERR_FILENO};
        char byte = 0;
        const iovec data = {&byte, 1};
        sent = fd_passing_send(peer, &data, 1, streams, 2, MSG_NOSIGNAL) == 1;
    }
    close(peer);
    return sent;
}

bool launcher_handoff_take(pid_t launcher) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    socklen_t length = 0;
    const sockaddr_un address = address_of(launcher, &length);
    int streams[2] = {-1, -1};
    int stream_count = 0;
    bool taken = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && peer_is(fd, launcher)) {
        char byte = 0;
        const iovec data = {&byte, 1};
        const ssize_t received = fd_passing_receive(fd, &data, 1, 0, streams, 2, &stream_count, nullptr);
        if (received == 1 && stream_count == 2) {
            taken =
                dup2(streams[0], STDOUT_FILENO) == STDOUT_FILENO && dup2(streams[1], STDERR_FILENO) == STDERR_FILENO;
        } else if (received >= 0) {
            // A closed connection or a wrong count is no system error, so errno needs a value
            // here.
            errno = EPROTO;
        }
    }
    const int error = errno;
    for (int i = 0; i < stream_count; i++) {
        // Spares fds 0 to 2, which may be the standard streams themselves.
        if (streams[i] > STDERR_FILENO) {
            close(streams[i]);
        }
    }
    close(fd);
    errno = error;
    return taken;
}
