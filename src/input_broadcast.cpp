#include "input_broadcast.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void input_socket_name(char* name, size_t size) {
    snprintf(name, size, "%s%u", VYX_INPUT_SOCKET_PREFIX, static_cast<unsigned>(getuid()));
}

bool input_broadcast_open(input_broadcast* broadcast, const char* name, uint32_t width, uint32_t height) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const size_t name_length = strlen(name);
    if (name_length + 1 > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Abstract: a leading zero byte and no terminator, so nothing is left on disk
    // when we die, whatever the way.
    memcpy(address.sun_path + 1, name, name_length);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    // Close-on-exec: the demo must not hold our listener.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, input_broadcast_max_peers) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    broadcast->listener = fd;
    broadcast->width = width;
    broadcast->height = height;
    return true;
}

static void peer_close(input_broadcast* broadcast, input_peer* peer) {
    if (peer->presents) {
        --broadcast->present_peers;
    }
    if (peer->holds_keyboard) {
        --broadcast->keyboard_holders;  // a program that is gone takes no key
    }
    close(peer->fd);
    *peer = input_peer();
    broadcast->refusal_said = false;  // room again: the next refusal is news
}

// 1 sent, 0 it does not fit now, -1 the peer is gone or failed.
static int send_message(int fd, const void* message, size_t size) {
    ssize_t sent;
    do {
        sent = send(fd, message, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) {
        return 1;
    }
    return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

// Sends a batch in order, noting what the peer now knows; stops at the first record
// that does not go: 1, 0 or -1 as send_message.
static int send_records(input_peer* peer, const input_batch& batch) {
    for (int i = 0; i < batch.count; ++i) {
        const int result = send_message(peer->fd, &batch.records[i], sizeof batch.records[i]);
        if (result != 1) {
            return result;
        }
        input_state_apply(&peer->seen, batch.records[i]);
    }
    return 1;
}

// After a loss: SYN_DROPPED for every device, the releases the peer missed, then
// the whole state; so the peer is exact again whether or not it forgets its state
// at SYN_DROPPED. A part that does not go is sent again next time from the start;
// a repeated SYN_DROPPED is harmless.
static void peer_resync(input_broadcast* broadcast, input_peer* peer, const input_state& state, int64_t time_ns) {
    input_batch missed;
    for (int device = 0; device < vyx_input_device_count; ++device) {
        vyx_input_record& record = missed.records[missed.count++];
        record = vyx_input_record();
        record.time_ns = time_ns;
        record.device = static_cast<uint16_t>(device);
        record.type = EV_SYN;
        record.code = SYN_DROPPED;
    }
    input_stale_releases(peer->seen, state, time_ns, &missed);
    int result = send_records(peer, missed);
    if (result == 1) {
        input_batch now;
        input_state_records(state, time_ns, &now);
        result = send_records(peer, now);
    }
    if (result < 0) {
        peer_close(broadcast, peer);
    } else {
        peer->dropping = result == 0;
    }
}

// The hello and the state, to a peer whose buffer is still empty.
static void peer_welcome(input_broadcast* broadcast, input_peer* peer, const input_state& state, int64_t time_ns) {
    vyx_input_hello hello = {};
    hello.magic = VYX_INPUT_MAGIC;
    hello.version = VYX_INPUT_HELLO_VERSION;
    hello.width = broadcast->width;
    hello.height = broadcast->height;
    hello.served = VYX_INPUT_VERSION;
    if (send_message(peer->fd, &hello, sizeof hello) != 1) {
        peer_close(broadcast, peer);
        return;
    }
    input_batch batch;
    input_state_records(state, time_ns, &batch);
    const int result = send_records(peer, batch);
    if (result < 0) {
        peer_close(broadcast, peer);
    } else {
        peer->dropping = result == 0;
    }
}

static bool same_user(int fd) {
    ucred peer = {};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == getuid();
}

// A few a frame: a peer sending without end must not hold the frame loop.
static const int requests_per_frame = 16;

// Takes the requests waiting from a peer; false once it sent something else or hung up.
static bool take_requests(input_broadcast* broadcast, input_peer* peer) {
    for (int taken = 0; taken < requests_per_frame; ++taken) {
        // Larger than a request, so that a longer message shows as one.
        char message[64];
        const ssize_t got = recv(peer->fd, message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        vyx_input_request request = {};
        if (got != static_cast<ssize_t>(sizeof request)) {
            return false;
        }
        memcpy(&request, message, sizeof request);
        if (request.magic != VYX_INPUT_MAGIC) {
            return false;
        }
        if (request.kind == VYX_INPUT_ASK_PRESENTS || request.kind == VYX_INPUT_STOP_PRESENTS) {
            const bool wanted = request.kind == VYX_INPUT_ASK_PRESENTS;
            if (wanted != peer->presents) {
                broadcast->present_peers += wanted ? 1 : -1;
                peer->presents = wanted;
            }
        } else if (request.kind == VYX_INPUT_HOLD_KEYBOARD || request.kind == VYX_INPUT_LEAVE_KEYBOARD) {
            const bool holds = request.kind == VYX_INPUT_HOLD_KEYBOARD;
            if (holds != peer->holds_keyboard) {
                broadcast->keyboard_holders += holds ? 1 : -1;
                peer->holds_keyboard = holds;
            }
        } else if (request.kind == VYX_INPUT_PICTURE_READY) {
            broadcast->picture_ready = true;
        } else {
            return false;
        }
    }
    return true;
}

// Requests are taken; anything else a peer sends, hang-ups and errors close it.
static void serve_peers(input_broadcast* broadcast, const input_state& state, int64_t time_ns) {
    pollfd fds[input_broadcast_max_peers];
    int slots[input_broadcast_max_peers];
    nfds_t count = 0;
    for (int i = 0; i < input_broadcast_max_peers; ++i) {
        const input_peer& peer = broadcast->peers[i];
        if (peer.fd >= 0) {
            fds[count].fd = peer.fd;
            fds[count].events = static_cast<short>(POLLIN | POLLRDHUP | (peer.dropping ? POLLOUT : 0));
            fds[count].revents = 0;
            slots[count++] = i;
        }
    }
    if (count == 0 || poll(fds, count, 0) <= 0) {
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        input_peer* peer = &broadcast->peers[slots[i]];
        if (((fds[i].revents & POLLIN) != 0 && !take_requests(broadcast, peer)) ||
            (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            peer_close(broadcast, peer);
        } else if ((fds[i].revents & POLLOUT) != 0 && peer->dropping) {
            peer_resync(broadcast, peer, state, time_ns);
        }
    }
}

static const int accepts_per_frame = 16;

// The least time between two lines about refused connections.
static const int64_t refusal_line_ns = 1000000000;

void input_broadcast_serve(input_broadcast* broadcast, const input_state& state, int64_t time_ns) {
    if (broadcast->listener < 0) {
        return;
    }
    serve_peers(broadcast, state, time_ns);
    // A few a frame: someone connecting without end must not hold the frame loop.
    for (int accepted = 0; accepted < accepts_per_frame; ++accepted) {
        const int fd = accept4(broadcast->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EAGAIN: nobody is waiting, the one cost of serving while no one connects.
            return;
        }
        // Keystrokes are secrets: another user's connection hears nothing, not even the hello.
        if (!same_user(fd)) {
            close(fd);
            continue;
        }
        input_peer* free_peer = nullptr;
        for (input_peer& peer : broadcast->peers) {
            if (peer.fd < 0) {
                free_peer = &peer;
                break;
            }
        }
        if (free_peer == nullptr) {
            // Closed before its hello, which its client takes as this refusal. Said once
            // while full, and not more than once a second, however many connect.
            close(fd);
            if (!broadcast->refusal_said &&
                (broadcast->refusal_said_ns == 0 || time_ns - broadcast->refusal_said_ns >= refusal_line_ns)) {
                fprintf(stderr, "Input socket refused a program: vyx serves at most %d at once\n",
                        input_broadcast_max_peers);
                broadcast->refusal_said = true;
                broadcast->refusal_said_ns = time_ns;
            }
            continue;
        }
        *free_peer = input_peer();
        free_peer->fd = fd;
        peer_welcome(broadcast, free_peer, state, time_ns);
    }
}

void input_broadcast_send(input_broadcast* broadcast, const input_state& state, const input_batch& batch) {
    if (batch.count == 0) {
        return;
    }
    const int64_t time_ns = batch.records[batch.count - 1].time_ns;
    for (input_peer& peer : broadcast->peers) {
        if (peer.fd < 0) {
            continue;
        }
        if (peer.dropping) {
            // The state sent on success already holds these records.
            peer_resync(broadcast, &peer, state, time_ns);
            continue;
        }
        const int result = send_records(&peer, batch);
        if (result < 0) {
            peer_close(broadcast, &peer);
        } else if (result == 0) {
            peer.dropping = true;
        }
    }
}

void input_broadcast_presented(input_broadcast* broadcast, uint64_t sequence, int64_t time_ns, uint32_t next_read_ns) {
    if (broadcast->present_peers == 0) {
        return;
    }
    vyx_present_record record = {};
    record.time_ns = time_ns;
    record.device = VYX_INPUT_PRESENTS;
    record.type = 0xFFFF;
    record.sequence = sequence;
    record.next_read_ns = next_read_ns;
    for (input_peer& peer : broadcast->peers) {
        // While its input records are dropped, SYN_DROPPED must be the next thing it reads.
        if (peer.fd < 0 || !peer.presents || peer.dropping) {
            continue;
        }
        if (send_message(peer.fd, &record, sizeof record) < 0) {
            peer_close(broadcast, &peer);
        }
    }
}

bool input_broadcast_keyboard_held(const input_broadcast* broadcast) {
    return broadcast->keyboard_holders > 0;
}

bool input_broadcast_take_picture_ready(input_broadcast* broadcast) {
    const bool ready = broadcast->picture_ready;
    broadcast->picture_ready = false;
    return ready;
}

int input_broadcast_peer_fds(const input_broadcast* broadcast, int* fds, int most) {
    int count = 0;
    for (const input_peer& peer : broadcast->peers) {
        if (peer.fd >= 0 && count < most) {
            fds[count++] = peer.fd;
        }
    }
    return count;
}

int input_broadcast_peer_count(const input_broadcast* broadcast) {
    int count = 0;
    for (const input_peer& peer : broadcast->peers) {
        count += peer.fd >= 0 ? 1 : 0;
    }
    return count;
}

void input_broadcast_close(input_broadcast* broadcast) {
    for (input_peer& peer : broadcast->peers) {
        if (peer.fd >= 0) {
            peer_close(broadcast, &peer);
        }
    }
    if (broadcast->listener >= 0) {
        close(broadcast->listener);
        broadcast->listener = -1;
    }
}
