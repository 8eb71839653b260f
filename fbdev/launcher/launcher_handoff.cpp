#include "launcher/launcher_handoff.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

static const char name_prefix[] = "vyx-fbdev-streams-";

// The abstract address of launcher's socket; its length in *length.
static sockaddr_un address_of(pid_t launcher, socklen_t* length) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const int name_length =
        snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%d", name_prefix, static_cast<int>(launcher));
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    return address;
}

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
        const int streams[2] = {STDOUT_FILENO, STDERR_FILENO};
        char byte = 0;
        iovec data = {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof streams)] = {};
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof streams);
        memcpy(CMSG_DATA(header), streams, sizeof streams);
        sent = sendmsg(peer, &message, MSG_NOSIGNAL) == 1;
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
    bool taken = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && peer_is(fd, launcher)) {
        char byte = 0;
        iovec data = {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof streams)] = {};
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t received;
        do {
            received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        } while (received < 0 && errno == EINTR);
        const cmsghdr* header = received == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
        if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof streams)) {
            memcpy(streams, CMSG_DATA(header), sizeof streams);
            taken =
                dup2(streams[0], STDOUT_FILENO) == STDOUT_FILENO && dup2(streams[1], STDERR_FILENO) == STDERR_FILENO;
        } else if (received >= 0) {
            errno = EPROTO;
        }
    }
    const int error = errno;
    for (int stream : streams) {
        if (stream > STDERR_FILENO) {
            close(stream);
        }
    }
    close(fd);
    errno = error;
    return taken;
}
