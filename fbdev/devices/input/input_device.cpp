#include "devices/input/input_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fbdev_device_numbers.h"
#include "common/fbdev_names.h"
#include "common/fd_passing.h"
#include "devices/framebuffer/framebuffer_device.h"
#include "devices/input/input_model.h"
#include "preload/preload_helper.h"
#include "preload/preload_libc.h"
#include "preload/preload_user_copy.h"

// The relay's control socket and shared page, found as we are loaded; -1 and null
// when this process has none.
static preload_helper relay;
static const input_shared* shared = nullptr;

// A node is the device's number, with this bit set for a stream EVIOCREVOKE revoked.
static const int device_bits = 0xff;
static const int revoked_bit = 0x100;

// A copy of what the relay last wrote, taken between its writes. A relay killed
// while writing never finishes: after a while the copy is taken as it is.
template <typename copy_function>
static void read_shared(copy_function copy) {
    for (int tries = 0; tries < 10000; tries++) {
        const uint32_t before = __atomic_load_n(&shared->sequence, __ATOMIC_ACQUIRE);
        if ((before & 1) == 0) {
            copy();
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&shared->sequence, __ATOMIC_RELAXED) == before) {
                return;
            }
        }
        sched_yield();
    }
    copy();
}

// The stream a socket is, as the relay registered it: its node, or -1.
static int stream_node(const struct stat& real) {
    int node = -1;
    read_shared([&] {
        node = -1;
        for (const input_stream_entry& entry : shared->streams) {
            if (__atomic_load_n(&entry.inode, __ATOMIC_RELAXED) == real.st_ino) {
                node = entry.device | (entry.revoked != 0 ? revoked_bit : 0);
                return;
            }
        }
    });
    return node;
}

// The stream device of a socket the relay serves, evdev's or another's; -1 if none.
int input_device_stream(const struct stat& real) {
    const int node = shared != nullptr ? stream_node(real) : -1;
    return node >= 0 ? node & device_bits : -1;
}

bool input_device_has_relay() {
    return shared != nullptr;
}

// A device the command lacks (--touch, --mouse) is not ours: in the command's view there is no such node.
static int path_node(const char* path) {
    const int device = shared != nullptr ? input_device_of_path(path) : -1;
    return device >= 0 && ((__atomic_load_n(&shared->absent_devices, __ATOMIC_RELAXED) >> device) & 1) == 0 ? device
                                                                                                            : -1;
}

// Only descriptors opened (or copied, or inherited) here can be streams: the table
// lookup is for those alone.
static int descriptor_node(int, const struct stat& real, int mark) {
    const int node = shared != nullptr && mark >= 0 && S_ISSOCK(real.st_mode) ? stream_node(real) : -1;
    return node >= 0 && (node & device_bits) < vyx_input_device_count ? node : -1;  // not the mice's streams
}

// Across exec every socket may be one of our streams; the table decides on each call.
static int inherited(int, const struct stat& real) {
    return shared != nullptr && S_ISSOCK(real.st_mode) ? 0 : -1;
}

static preload_identity identity(int node) {
    return {INPUT_MAJOR, fbdev_first_event_minor + static_cast<uint32_t>(node & device_bits)};
}

// Asks the relay and waits for its answer: 0 or an errno value.
static int ask_relay(const input_request& request, int stream_fd) {
    if (!preload_helper_usable(relay)) {
        return ENOENT;
    }
    int reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
        return errno;
    }
    const iovec part = {const_cast<input_request*>(&request), sizeof request};
    const int passed[2] = {stream_fd, reply[1]};
    const ssize_t sent = fd_passing_send(relay.control, &part, 1, passed, 2, MSG_NOSIGNAL);
    libc_close(reply[1]);
    int32_t error = ENODEV;
    if (sent == static_cast<ssize_t>(sizeof request)) {
        ssize_t got;
        do {
            got = recv(reply[0], &error, sizeof error, 0);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof error)) {
            error = ENODEV;  // the relay has gone
        }
    } else {
        error = sent < 0 && errno != EPIPE && errno != ECONNREFUSED ? errno : ENOENT;
    }
    libc_close(reply[0]);
    return error;
}

// A new stream of device: a socket pair whose other end the relay serves.
long input_device_open_stream(int device, int flags) {
    if (shared == nullptr) {
        return -ENOENT;
    }
    int pair[2];
    uint64_t inode = 0;
    if (const int failed = preload_helper_pair(pair, &inode)) {
        return -failed;
    }
    input_request request = {};
    request.kind = input_request_open;
    request.device = device;
    request.inode = inode;
    int error = ask_relay(request, pair[1]);
    libc_close(pair[1]);
    // Our end only reads: a write would otherwise fill a buffer the relay drains.
    if (error == 0) {
        error = preload_helper_take_flags(pair[0], flags);
    }
    if (error != 0) {
        libc_close(pair[0]);
        return -error;
    }
    return pair[0];
}

// Tells the relay that the pointer's reader asked its axes' ranges: it reads the positions as absolute, so
// a click is to reach it from the pointer rather than the touchscreen (input_routing.h). The ranges are
// answered whatever the relay says.
static void tell_ranges_read(int fd) {
    struct stat status;
    if (libc_fstat(fd, &status) != 0) {
        return;
    }
    input_request ask = {};
    ask.kind = input_request_ranges;
    ask.device = vyx_input_pointer;
    ask.inode = status.st_ino;
    ask_relay(ask, -1);
}

// An evdev request on a stream of node: from the page the relay shares, or asked of the relay.
static long ioctl_node(int fd, int node, unsigned int code, void* argument) {
    const int device = node & device_bits;
    const bool revoked = (node & revoked_bit) != 0;
    long answer;
    if (revoked) {
        answer = -ENODEV;
    } else if (code == EVIOCGRAB || code == EVIOCSCLOCKID || code == EVIOCSREP || code == EVIOCREVOKE) {
        struct stat status;
        if (libc_fstat(fd, &status) != 0) {
            return -errno;
        }
        input_request ask = {};
        ask.device = device;
        ask.inode = status.st_ino;
        if (code == EVIOCGRAB) {
            ask.kind = input_request_grab;
            ask.values[0] = argument != nullptr ? 1 : 0;
            answer = -ask_relay(ask, -1);
        } else if (code == EVIOCREVOKE) {
            ask.kind = input_request_revoke;
            answer = argument != nullptr ? -EINVAL : -ask_relay(ask, -1);
        } else if (argument == nullptr) {
            answer = -EFAULT;
        } else if (code == EVIOCSCLOCKID) {
            ask.kind = input_request_clock;
            answer = copy_from_user(&ask.values[0], argument, sizeof(int));
            answer = answer != 0 ? answer : -ask_relay(ask, -1);
        } else {
            ask.kind = input_request_repeat;
            answer = copy_from_user(ask.values, argument, 2 * sizeof(int));
            answer = answer != 0 ? answer : -ask_relay(ask, -1);
        }
    } else {
        input_device_state copy;
        read_shared([&] { copy = shared->devices[device]; });
        // The ranges are those of /dev/fb0's mode, whose pixels the relay reports.
        uint32_t width = 0, height = 0;
        framebuffer_device_visible_size(&width, &height);
        // The model answers into our copy of the argument (null stays null: its EFAULT),
        // copied in and out as evdev copies the caller's.
        alignas(input_absinfo) uint8_t local[input_device_ioctl_bytes] = {};
        const unsigned int reads = argument != nullptr ? input_device_ioctl_reads(device, code) : 0;
        if (reads != 0 && copy_from_user(local, argument, reads) != 0) {
            return -EFAULT;
        }
        unsigned int written = 0;
        answer = input_device_ioctl(device, copy, width, height, code, argument != nullptr ? local : nullptr, &written);
        if (answer >= 0 && written != 0 && copy_to_user(argument, local, written) != 0) {
            answer = -EFAULT;
        }
        if (answer >= 0 && device == vyx_input_pointer && code == EVIOCGABS(ABS_X)) {
            tell_ranges_read(fd);
        }
    }
    return answer;
}

// Reads whole events: at least one (waiting for it unless the stream is
// non-blocking), then as many more as are there and fit.
static long read_node(int fd, int node, void* buffer, size_t count) {
    if ((node & revoked_bit) != 0) {
        return -ENODEV;
    }
    if (count < sizeof(input_event)) {
        return -EINVAL;
    }
    char* out = static_cast<char*>(buffer);
    const ssize_t first = recv(fd, out, sizeof(input_event), 0);
    if (first <= 0) {
        return first == 0 ? -ENODEV : -errno;  // none: the relay has gone, as a device unplugged
    }
    size_t done = static_cast<size_t>(first);
    while (done + sizeof(input_event) <= count) {
        ssize_t more = recv(fd, out + done, sizeof(input_event), MSG_DONTWAIT);
        // The relay sends a frame back to back: the rest of one begun is a moment
        // away, and a reader gets whole frames, as from the kernel.
        input_event last;
        memcpy(&last, out + done - sizeof last, sizeof last);
        if (more < 0 && errno == EAGAIN && last.type != EV_SYN) {
            pollfd rest = {fd, POLLIN, 0};
            if (poll(&rest, 1, 100) == 1) {
                more = recv(fd, out + done, sizeof(input_event), MSG_DONTWAIT);
            }
        }
        if (more <= 0) {
            break;
        }
        done += static_cast<size_t>(more);
    }
    return static_cast<long>(done);
}

// Writes to the devices (a program setting its LEDs) are taken and ignored.
static long write_node(int, int node, const void*, size_t count) {
    if ((node & revoked_bit) != 0) {
        return -ENODEV;
    }
    if (count != 0 && count < sizeof(input_event)) {
        return -EINVAL;
    }
    return static_cast<long>(count - count % sizeof(input_event));
}

// Finds the relay vyx-fbdev left us, once: the program may clear its environment later.
static void load() {
    if (preload_helper_find(FBDEV_INPUT_VARIABLE, sizeof(input_shared), &relay)) {
        shared = static_cast<const input_shared*>(relay.page);
    }
}

const preload_device input_device = {
    .load = load,
    .path_node = path_node,
    .descriptor_node = descriptor_node,
    .identity = identity,
    .open = input_device_open_stream,
    .ioctl = ioctl_node,
    .read = read_node,
    .write = write_node,
    .inherited = inherited,
};
