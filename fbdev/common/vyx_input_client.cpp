#include "common/vyx_input_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

// How long a vyx may take to say hello; it does at its next frame.
static const int hello_timeout_seconds = 2;

// Closes fd keeping errno as the failing call left it; returns -1.
static int fail_closing(int fd, int error) {
    close(fd);
    errno = error;
    return -1;
}

// A socket connected to the input name of the vyx of user uid, or -1 with errno set.
static int connect_name(unsigned int uid) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Abstract: sun_path starts with a zero byte and is not terminated.
    const int name_length =
        snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%u", VYX_INPUT_SOCKET_PREFIX, uid);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return fail_closing(fd, errno);
    }
    return fd;
}

// Our uid as the user namespace above ours names it; ours where none is above.
static unsigned int uid_above() {
    const uid_t uid = getuid();
    unsigned int named = uid;
    FILE* map = fopen("/proc/self/uid_map", "re");
    unsigned int inside = 0, outside = 0, count = 0;
    while (map != nullptr && fscanf(map, "%u %u %u", &inside, &outside, &count) == 3) {
        if (uid >= inside && uid - inside < count) {
            named = outside + (uid - inside);
            break;
        }
    }
    if (map != nullptr) {
        fclose(map);
    }
    return named;
}

// Connected to our own user's vyx under the name of uid, or -1 with errno set.
// Anyone can bind an abstract name: take events only from our own user.
static int connect_own(unsigned int uid) {
    const int fd = connect_name(uid);
    if (fd < 0) {
        return -1;
    }
    ucred peer = {};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) {
        return fail_closing(fd, errno);
    }
    if (peer.uid != getuid()) {
        return fail_closing(fd, EPERM);
    }
    return fd;
}

pid_t vyx_input_listener() {
    const int fd = connect_name(getuid());
    if (fd < 0) {
        return 0;
    }
    ucred peer = {};
    socklen_t peer_length = sizeof peer;
    const bool named = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0;
    close(fd);
    return named ? peer.pid : 0;
}

int vyx_input_connect(vyx_input_hello* hello) {
    int fd = connect_own(getuid());
    // uid 0 of a user namespace of our own (vyx-fbdev --as-root, and a console's
    // typist started there) whose vyx is named by the user's uid outside it.
    if (fd < 0 && getuid() == 0 && (errno == ECONNREFUSED || errno == EPERM) && uid_above() != 0) {
        fd = connect_own(uid_above());
    }
    if (fd < 0) {
        return -1;
    }
    // A vyx that holds the name but does not run (stopped, say) would keep us
    // waiting for ever; a running one answers within a frame.
    timeval hello_wait = {hello_timeout_seconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hello_wait, sizeof hello_wait) != 0) {
        return fail_closing(fd, errno);
    }
    ssize_t received;
    do {
        received = recv(fd, hello, sizeof *hello, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return fail_closing(fd, errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    }
    if (received == 0) {
        return fail_closing(fd, ECONNABORTED);  // refused: vyx serves its most peers already
    }
    const timeval no_timeout = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) != 0) {
        return fail_closing(fd, errno);
    }
    // A vyx of version 1 says hello in the first four fields only.
    const ssize_t version_1_size = offsetof(vyx_input_hello, served);
    if (received == version_1_size) {
        hello->served = 1;
        hello->reserved = 0;
    }
    if ((received != version_1_size && received != static_cast<ssize_t>(sizeof *hello)) ||
        hello->magic != VYX_INPUT_MAGIC || hello->version != VYX_INPUT_HELLO_VERSION || hello->served == 0 ||
        hello->width == 0 || hello->height == 0) {
        return fail_closing(fd, EPROTO);
    }
    return fd;
}

// Sends vyx one request of kind, with flags, where hello says it serves version
// served_since or later; false with errno EPROTONOSUPPORT where it does not.
static bool send_request(int fd, const vyx_input_hello& hello, uint32_t served_since, uint32_t kind, int flags) {
    if (hello.served < served_since) {
        errno = EPROTONOSUPPORT;
        return false;
    }
    vyx_input_request request = {};
    request.magic = VYX_INPUT_MAGIC;
    request.kind = kind;
    ssize_t sent;
    do {
        sent = send(fd, &request, sizeof request, flags);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof request);
}

bool vyx_input_ask_presents(int fd, const vyx_input_hello& hello, bool wanted) {
    return send_request(fd, hello, 2, wanted ? VYX_INPUT_ASK_PRESENTS : VYX_INPUT_STOP_PRESENTS, MSG_NOSIGNAL);
}

bool vyx_input_hold_keyboard(int fd, const vyx_input_hello& hello, bool held) {
    return send_request(fd, hello, 3, held ? VYX_INPUT_HOLD_KEYBOARD : VYX_INPUT_LEAVE_KEYBOARD,
                        MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool vyx_input_picture_ready(int fd, const vyx_input_hello& hello) {
    return send_request(fd, hello, 4, VYX_INPUT_PICTURE_READY, MSG_DONTWAIT | MSG_NOSIGNAL);
}
