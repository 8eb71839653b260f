#include "devices/input/input_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vyx/input_protocol.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fbdev_descriptors.h"
#include "common/fbdev_names.h"
#include "common/fd_passing.h"
#include "common/helper_process.h"
#include "common/poll_set.h"
#include "common/vyx_input_client.h"
#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"
#include "devices/input/input_model.h"
#include "devices/input/input_routing.h"
#include "devices/mouse/mice_relay.h"
#include "devices/mouse/mice_stream.h"

// Send buffer of each stream: a few hundred events, as an evdev client's buffer.
static const int stream_buffer_bytes = 65536;

// Events of one frame held back until its SYN: more than any frame of vyx's.
static const int frame_capacity = KEY_CNT + 64;

// Records taken from vyx before the relay looks at its other sockets again.
static const int records_per_turn = 512;

struct relay_stream {
    int fd = -1;  // the relay's end; -1 when free
    uint64_t inode = 0;
    int device = 0;
    int clock = CLOCK_REALTIME;
    pid_t opener = 0;      // the process that opened it, as the kernel vouched at the open
    bool dropped = false;  // an event did not fit: SYN_DROPPED goes first once one does
    bool revoked = false;
    bool routed = false;    // gets its device's events: input_routing_choose's answer, kept by relay_route
    bool absolute = false;  // the pointer, read as absolute: its reader asked its axes' ranges
};

struct relay {
    int control = -1;  // -1 once every process holding the other end has gone
    int door = -1;     // where a process that closed what it inherited comes back
    int page = -1;
    helper_process_callers callers;  // the control sockets of those let in
    int vyx = -1;
    vyx_input_hello hello = {};  // the hello of the vyx connected, for what it serves
    bool keyboard_said = false;  // vyx was told a program holds the keyboard
    input_shared* shared = nullptr;
    framebuffer_shared* framebuffer = nullptr;  // /dev/fb0's mode, or null
    uint32_t width = 0, height = 0;
    bool size_refused = false;  // said once that the vyx there has another size
    bool full_refused = false;  // said once that the vyx there serves its most programs already
    bool verbose = false;       // each open and close of a device said on stderr
    relay_stream streams[input_stream_capacity];
    int grabbed[vyx_input_device_count] = {-1, -1, -1};               // the stream that grabbed each device
    vyx_input_record frames[vyx_input_device_count][frame_capacity];  // each device's frame so far
    int frame_counts[vyx_input_device_count] = {};
    mice_relay mice;  // the streams of /dev/input/mice
};

// The clocks a stream may ask for besides the monotonic one, read only to tell how far they are ahead of it.
static int64_t clock_ns(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The shared page is written between two increments of its sequence count.
static void shared_begin(input_shared* shared) {
    __atomic_store_n(&shared->sequence, shared->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void shared_end(input_shared* shared) {
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&shared->sequence, shared->sequence + 1, __ATOMIC_RELAXED);
}

// True if the event went into the stream's socket; never waits.
static bool stream_write(const relay_stream& stream, const input_event& event) {
    return send(stream.fd, &event, sizeof event, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof event);
}

static input_event event_of(const vyx_input_record& record, int64_t clock_offset_ns) {
    input_event event = {};
    event.time = input_event_time(record.time_ns, clock_offset_ns);
    event.type = record.type;
    event.code = record.code;
    event.value = record.value;
    return event;
}

// Sends the SYN_DROPPED a stream owes, if it fits now; false if it still does not.
static bool stream_catch_up(relay_stream* stream, int64_t time_ns, const int64_t* offsets) {
    if (!stream->dropped) {
        return true;
    }
    vyx_input_record dropped = {};
    dropped.time_ns = time_ns;
    dropped.type = EV_SYN;
    dropped.code = SYN_DROPPED;
    if (!stream_write(*stream, event_of(dropped, offsets[stream->clock]))) {
        return false;
    }
    stream->dropped = false;
    return true;
}

// How far each clock a stream may ask for is ahead of the monotonic one, now.
static void clock_offsets(int64_t* offsets) {
    const int64_t monotonic = vyx_monotonic_ns();
    offsets[CLOCK_REALTIME] = clock_ns(CLOCK_REALTIME) - monotonic;
    offsets[CLOCK_MONOTONIC] = 0;
    offsets[CLOCK_BOOTTIME] = clock_ns(CLOCK_BOOTTIME) - monotonic;
}

// A frame of events (ending in its SYN) for every stream of its device, or only
// the one that grabbed it; each stream gets the frame's events back to back.
static void deliver(relay* relay, int device, const vyx_input_record* records, int count, const int64_t* offsets) {
    const int grabber = relay->grabbed[device];
    for (int i = 0; i < input_stream_capacity; i++) {
        relay_stream* stream = &relay->streams[i];
        if (stream->fd < 0 || stream->revoked || stream->device != device || (grabber >= 0 && grabber != i) ||
            !stream->routed) {
            continue;
        }
        for (int n = 0; n < count; n++) {
            if (!stream_catch_up(stream, records[n].time_ns, offsets)) {
                break;
            }
            if (!stream_write(*stream, event_of(records[n], offsets[stream->clock]))) {
                stream->dropped = true;
                break;
            }
        }
    }
}

// A record from vyx (or one of ours): into the state and, if the input core would
// pass it on, into its device's frame; the frame goes out whole with its SYN, as
// the kernel hands a reader whole frames (Qt's mouse handler loses a click whose
// frame it reads in two parts).
// A position of vyx's image in the pixels of /dev/fb0's mode, shown centred (the
// devices' ranges follow the mode: the preload answers them from it).
static vyx_input_record in_mode(relay* relay, vyx_input_record record) {
    if (relay->framebuffer == nullptr || record.type != EV_ABS) {
        return record;
    }
    const bool across = record.code == ABS_X || record.code == ABS_MT_POSITION_X;
    const bool down = record.code == ABS_Y || record.code == ABS_MT_POSITION_Y;
    if (!across && !down) {
        return record;
    }
    framebuffer_shared_lock(relay->framebuffer);
    const fb_var_screeninfo mode = relay->framebuffer->mode;
    framebuffer_shared_unlock(relay->framebuffer);
    const fbdev_size size = {relay->width, relay->height};
    int32_t x = across ? record.value : 0, y = down ? record.value : 0;
    framebuffer_point_in_mode(mode, size, &x, &y);
    record.value = across ? x : y;
    return record;
}

static void relay_record(relay* relay, const vyx_input_record& from_vyx, const int64_t* offsets) {
    if (from_vyx.device >= vyx_input_device_count) {
        return;
    }
    const vyx_input_record record = in_mode(relay, from_vyx);
    shared_begin(relay->shared);
    const bool passed = input_device_apply(&relay->shared->devices[record.device], record.device, record.type,
                                           record.code, record.value);
    shared_end(relay->shared);
    if (!passed) {
        return;
    }
    // A grab keeps the device's events from mousedev too, and a device the command lacks (--touch, --mouse) has none.
    if (relay->grabbed[record.device] < 0 && ((relay->shared->absent_devices >> record.device) & 1) == 0) {
        mice_relay_record(&relay->mice, record, mice_relay_screen(relay->framebuffer, relay->width, relay->height));
    }
    vyx_input_record* frame = relay->frames[record.device];
    int* count = &relay->frame_counts[record.device];
    if (*count == frame_capacity) {
        deliver(relay, record.device, frame, *count, offsets);  // no frame is this long; not held back for ever
        *count = 0;
    }
    frame[(*count)++] = record;
    if (record.type == EV_SYN) {
        deliver(relay, record.device, frame, *count, offsets);
        *count = 0;
    }
}

// A program holds the keyboard while a stream of it is open and not revoked.
static bool keyboard_held(const relay* relay) {
    for (const relay_stream& stream : relay->streams) {
        if (stream.fd >= 0 && stream.device == vyx_input_keyboard && !stream.revoked) {
            return true;
        }
    }
    return false;
}

// Tells vyx when that changes, so that Escape is the program's while it reads the
// keyboard; false while what is to be told does not fit yet.
static bool tell_keyboard_held(relay* relay) {
    const bool held = keyboard_held(relay);
    if (relay->vyx < 0 || held == relay->keyboard_said) {
        return true;
    }
    if (vyx_input_hold_keyboard(relay->vyx, relay->hello, held)) {
        relay->keyboard_said = held;
        return true;
    }
    // An older vyx is never told; a full socket is told once it drains.
    return errno != EAGAIN && errno != EWOULDBLOCK;
}

// vyx went away: what it held is let go, as a keyboard unplugged would.
static void relay_disconnect(relay* relay) {
    close(relay->vyx);
    relay->vyx = -1;
    relay->keyboard_said = false;
    int64_t offsets[CLOCK_BOOTTIME + 1];
    clock_offsets(offsets);
    static vyx_input_record releases[KEY_CNT + 8];
    for (int device = 0; device < vyx_input_device_count; device++) {
        const int count =
            input_device_release_records(relay->shared->devices[device], device, vyx_monotonic_ns(), releases);
        for (int i = 0; i < count; i++) {
            relay_record(relay, releases[i], offsets);
        }
    }
}

// Tries to reach a vyx of our size; says once when the one there has another.
static void relay_connect(relay* relay) {
    vyx_input_hello hello = {};
    const int fd = vyx_input_connect(&hello);
    if (fd < 0) {
        if (errno == ECONNABORTED && !relay->full_refused) {
            fprintf(stderr,
                    "vyx-fbdev: vyx refused the input connection: it serves at most %d programs; no input until one "
                    "ends\n",
                    VYX_INPUT_MOST_PEERS);
            relay->full_refused = true;
        }
        return;
    }
    relay->full_refused = false;
    if (hello.width != relay->width || hello.height != relay->height) {
        if (!relay->size_refused) {
            fprintf(stderr,
                    "vyx-fbdev: vyx now shows %" PRIu32 "x%" PRIu32 ", not %" PRIu32 "x%" PRIu32
                    "; no input until a vyx of that size runs\n",
                    hello.width, hello.height, relay->width, relay->height);
            relay->size_refused = true;
        }
        close(fd);
        return;
    }
    relay->size_refused = false;
    relay->vyx = fd;
    relay->hello = hello;
    relay->keyboard_said = false;  // a new vyx knows nothing of the old one's holders
}

static void relay_read_vyx(relay* relay) {
    int64_t offsets[CLOCK_BOOTTIME + 1];
    clock_offsets(offsets);
    for (int i = 0; i < records_per_turn; i++) {
        vyx_input_record record;
        const ssize_t got = recv(relay->vyx, &record, sizeof record, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            relay_disconnect(relay);
            return;
        }
        if (got == static_cast<ssize_t>(sizeof record)) {
            relay_record(relay, record, offsets);
        }
    }
}

static int find_stream(const relay* relay, uint64_t inode, int device) {
    for (int i = 0; i < input_stream_capacity; i++) {
        if (relay->streams[i].fd >= 0 && relay->streams[i].inode == inode && relay->streams[i].device == device) {
            return i;
        }
    }
    return -1;
}

// The line a user asked for with the verbose variable: who opened or let go of which device.
static void say_stream(const relay* relay, const relay_stream& stream, const char* what) {
    if (relay->verbose) {
        if (stream.device == mice_stream_device) {
            fprintf(stderr, "vyx-fbdev: process %d %s /dev/input/mice\n", static_cast<int>(stream.opener), what);
        } else {
            fprintf(stderr, "vyx-fbdev: process %d %s /dev/input/event%d\n", static_cast<int>(stream.opener), what,
                    stream.device);
        }
    }
}

static void remove_stream(relay* relay, int index) {
    relay_stream* stream = &relay->streams[index];
    const relay_stream gone = *stream;
    for (int& grabber : relay->grabbed) {
        if (grabber == index) {
            grabber = -1;
        }
    }
    shared_begin(relay->shared);
    relay->shared->streams[index] = input_stream_entry();
    shared_end(relay->shared);
    mice_relay_close(&relay->mice, index);
    close(stream->fd);
    *stream = relay_stream();
    tell_keyboard_held(relay);  // vyx knows before anyone hears of the close
    say_stream(relay, gone, "closed");
}

// Releases what device holds, to one stream alone.
static void release_to(relay* relay, relay_stream* stream) {
    static vyx_input_record releases[KEY_CNT + 8];
    const int count = input_device_release_records(relay->shared->devices[stream->device], stream->device,
                                                   vyx_monotonic_ns(), releases);
    int64_t offsets[CLOCK_BOOTTIME + 1];
    clock_offsets(offsets);
    for (int n = 0; n < count; n++) {
        if (!stream_catch_up(stream, releases[n].time_ns, offsets) ||
            !stream_write(*stream, event_of(releases[n], offsets[stream->clock]))) {
            stream->dropped = true;
            return;
        }
    }
}

// Decides again which streams get the window's pointer, after an open, a close, a grab, a revoke or a read of
// the pointer's ranges: one click is the pointer's and the touchscreen's, and each process is to see it once.
// A stream left out while it can still read (its process has just opened the pointer) gets the release of
// what is held (a finger down), so that nothing stays held in it.
static void relay_route(relay* relay) {
    static input_route_stream routes[input_stream_capacity];
    static bool receives[input_stream_capacity];
    for (int i = 0; i < input_stream_capacity; i++) {
        const relay_stream& stream = relay->streams[i];
        // The mice's streams mix both devices themselves: not routed here.
        const bool evdev = stream.fd >= 0 && stream.device < vyx_input_device_count;
        const int grabber = evdev ? relay->grabbed[stream.device] : -1;
        routes[i] = {stream.opener, evdev ? stream.device : -1,
                     evdev && !stream.revoked && (grabber < 0 || grabber == i), stream.absolute};
    }
    input_routing_choose(routes, input_stream_capacity, receives);
    for (int i = 0; i < input_stream_capacity; i++) {
        relay_stream* stream = &relay->streams[i];
        if (stream->routed && !receives[i] && routes[i].reachable) {
            release_to(relay, stream);
        }
        stream->routed = receives[i];
    }
}

// A new stream: its relay end registered under the program end's inode.
static int add_stream(relay* relay, const input_request& request, int fd, pid_t opener) {
    const bool mice = request.device == mice_stream_device;
    if (request.device < 0 || (request.device >= vyx_input_device_count && !mice) || request.inode == 0 ||
        find_stream(relay, request.inode, request.device) >= 0) {
        return EINVAL;
    }
    if ((relay->shared->absent_devices >> request.device) & 1) {
        return ENOENT;  // --touch or --mouse: the command has no such device
    }
    int index = -1;
    for (int i = 0; i < input_stream_capacity && index < 0; i++) {
        if (relay->streams[i].fd < 0) {
            index = i;
        }
    }
    if (index < 0) {
        return EMFILE;
    }
    const int buffer = stream_buffer_bytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    relay_stream* stream = &relay->streams[index];
    stream->fd = fd;
    stream->inode = request.inode;
    stream->device = request.device;
    stream->opener = opener;
    if (mice) {
        mice_relay_open(&relay->mice, index, fd, mice_relay_screen(relay->framebuffer, relay->width, relay->height));
    }
    tell_keyboard_held(relay);  // before the open returns: a key right after it is the program's
    say_stream(relay, *stream, "opened");
    shared_begin(relay->shared);
    relay->shared->streams[index].inode = request.inode;
    relay->shared->streams[index].device = request.device;
    relay->shared->streams[index].revoked = 0;
    shared_end(relay->shared);
    return 0;
}

// What a request on an open stream does; 0 or an errno value.
static int stream_request(relay* relay, const input_request& request) {
    const int index = find_stream(relay, request.inode, request.device);
    if (index < 0) {
        return EINVAL;
    }
    relay_stream* stream = &relay->streams[index];
    if (stream->revoked) {
        return ENODEV;
    }
    if (stream->device == mice_stream_device) {
        return EINVAL;  // no evdev request is the mice's
    }
    switch (request.kind) {
        case input_request_grab: {
            int* grabber = &relay->grabbed[stream->device];
            if (request.values[0] != 0) {
                if (*grabber >= 0) {
                    return EBUSY;
                }
                *grabber = index;
                return 0;
            }
            if (*grabber != index) {
                return EINVAL;
            }
            *grabber = -1;
            return 0;
        }
        case input_request_clock:
            if (!input_clock_supported(request.values[0])) {
                return EINVAL;
            }
            stream->clock = request.values[0];
            return 0;
        case input_request_repeat: {
            if (!input_device_has(stream->device, EV_REP, 0)) {
                return EINVAL;
            }
            shared_begin(relay->shared);
            relay->shared->devices[stream->device].repeat[REP_DELAY] = static_cast<uint32_t>(request.values[0]);
            relay->shared->devices[stream->device].repeat[REP_PERIOD] = static_cast<uint32_t>(request.values[1]);
            shared_end(relay->shared);
            return 0;
        }
        case input_request_ranges:
            stream->absolute = stream->device == vyx_input_pointer;
            return 0;
        case input_request_revoke:
            for (int& grabber : relay->grabbed) {
                if (grabber == index) {
                    grabber = -1;
                }
            }
            stream->revoked = true;
            shared_begin(relay->shared);
            relay->shared->streams[index].revoked = 1;
            shared_end(relay->shared);
            return 0;
        default:
            return EINVAL;
    }
}

// One request from the control socket, answered on the socket it brought. Only our
// own user's processes are served: one of the command's may have become another.
// control is the socket every process inherited or one let in at the door.
static void relay_read_control(relay* relay, int* control) {
    input_request request = {};
    const iovec part = {&request, sizeof request};
    int fds[2] = {-1, -1};
    int fd_count = 0;
    ucred sender;
    const ssize_t got = fd_passing_receive_from(*control, &part, 1, MSG_DONTWAIT, fds, 2, &fd_count, &sender);
    const bool own_user = got > 0 && sender.pid != 0 && sender.uid == getuid();
    if (got < 0 && (errno == EAGAIN || errno == EMSGSIZE)) {
        return;
    }
    if (got <= 0) {
        close(*control);
        *control = -1;
        return;
    }
    if (fd_count == 0) {
        return;
    }
    const int reply = fds[fd_count - 1];
    int32_t error = EINVAL;
    // got is the message's whole length: one longer than a request is refused too.
    if (!own_user || got != sizeof request) {
        error = EACCES;
        if (fd_count == 2) {
            close(fds[0]);
        }
    } else if (request.kind == input_request_open) {
        error = fd_count == 2 ? add_stream(relay, request, fds[0], sender.pid) : EINVAL;
        if (error != 0 && fd_count == 2) {
            close(fds[0]);
        }
    } else {
        if (fd_count == 2) {
            close(fds[0]);
        }
        error = stream_request(relay, request);
    }
    relay_route(relay);
    send(reply, &error, sizeof error, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(reply);
}

static void relay_stream_ready(relay* relay, int index, short events) {
    relay_stream* stream = &relay->streams[index];
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        remove_stream(relay, index);
        relay_route(relay);
        return;
    }
    if (mice_relay_has(relay->mice, index)) {
        if ((events & POLLIN) != 0) {
            mice_relay_readable(&relay->mice, index);
        }
        if ((events & POLLOUT) != 0) {
            mice_relay_writable(&relay->mice, index);
        }
        return;
    }
    if ((events & POLLIN) != 0) {
        // What a program sends on its end goes nowhere, as writes to the device do.
        char ignored[256];
        while (recv(stream->fd, ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
        }
    }
    if ((events & POLLOUT) != 0) {
        int64_t offsets[CLOCK_BOOTTIME + 1];
        clock_offsets(offsets);
        stream_catch_up(stream, vyx_monotonic_ns(), offsets);
    }
}

static bool relay_has_streams(const relay* relay) {
    for (const relay_stream& stream : relay->streams) {
        if (stream.fd >= 0) {
            return true;
        }
    }
    return false;
}

// What a descriptor of the loop's is, besides a stream (tagged with its index); a caller let in at the door is
// caller_tag less its index.
enum : int { control_tag = -1, vyx_tag = -2, door_tag = -3, caller_tag = -4 };

// Until no process can open a device or holds one any more.
static void relay_run(relay* relay) {
    const int most = input_stream_capacity + 3 + helper_process_callers_most;
    static pollfd polled[most];
    static int tags[most];
    poll_set set;
    poll_set_init(&set, polled, tags, most);
    int64_t next_connect_ns = 0;
    while (relay->control >= 0 || helper_process_callers_any(relay->callers) || relay_has_streams(relay)) {
        if (relay->vyx < 0 && vyx_monotonic_ns() >= next_connect_ns) {
            relay_connect(relay);
            next_connect_ns = vyx_monotonic_ns() + int64_t{fbdev_connect_retry_ms} * 1000000;
        }
        const bool keyboard_told = tell_keyboard_held(relay);
        poll_set_clear(&set);
        if (relay->control >= 0) {
            poll_set_add(&set, relay->control, POLLIN, control_tag);
        }
        if (relay->vyx >= 0) {
            poll_set_add(&set, relay->vyx, static_cast<short>(POLLIN | (keyboard_told ? 0 : POLLOUT)), vyx_tag);
        }
        poll_set_add(&set, relay->door, POLLIN, door_tag);
        for (int i = 0; i < helper_process_callers_most; i++) {
            if (relay->callers.fds[i] >= 0) {
                poll_set_add(&set, relay->callers.fds[i], POLLIN, caller_tag - i);
            }
        }
        for (int i = 0; i < input_stream_capacity; i++) {
            const relay_stream& stream = relay->streams[i];
            if (stream.fd >= 0) {
                const bool waits = stream.dropped || mice_relay_waiting(relay->mice, i);
                poll_set_add(&set, stream.fd, static_cast<short>(POLLIN | (waits ? POLLOUT : 0)), i);
            }
        }
        if (!poll_set_wait(&set, relay->vyx >= 0 ? -1 : fbdev_connect_retry_ms)) {
            return;
        }
        for (size_t i = 0; poll_set_next_ready(&set, &i); i++) {
            const int tag = set.tags[i];
            if (tag == control_tag && relay->control >= 0) {
                relay_read_control(relay, &relay->control);
            } else if (tag == door_tag) {
                helper_process_admit(relay->door, &relay->page, 1, &relay->callers);
            } else if (tag <= caller_tag && relay->callers.fds[caller_tag - tag] == set.polled[i].fd) {
                relay_read_control(relay, &relay->callers.fds[caller_tag - tag]);
            } else if (tag == vyx_tag && relay->vyx >= 0) {
                relay_read_vyx(relay);
            } else if (tag >= 0 && relay->streams[tag].fd == set.polled[i].fd) {
                relay_stream_ready(relay, tag, set.polled[i].revents);
            }
        }
    }
}

// What the relay is started with, besides its socket and page.
struct relay_start {
    framebuffer_shared* framebuffer;
    uint32_t width, height;
};

// The relay process: nothing of the command's but its control socket, its door and the
// shared page, so it keeps no pipe or file of the command's open.
static void relay_main(int control, int door, int page_fd, void* page, void* context) {
    const relay_start* start = static_cast<const relay_start*>(context);
    helper_process_detach("vyx-input");
    const int kept[] = {control, door, page_fd};
    if (!fbdev_descriptors_to_slots(kept, 3)) {
        _exit(1);
    }
    close_range(6, ~0u, 0);
    static relay state;
    state.control = 3;
    state.door = 4;
    state.page = 5;
    state.shared = static_cast<input_shared*>(page);
    state.framebuffer = start->framebuffer;
    state.width = start->width;
    state.height = start->height;
    mice_relay_init(&state.mice);
    const char* verbose = getenv(FBDEV_VERBOSE_VARIABLE);
    state.verbose = verbose != nullptr && verbose[0] != '\0' && strcmp(verbose, "0") != 0;
    relay_run(&state);
    if (state.vyx >= 0) {
        close(state.vyx);
    }
    _exit(0);
}

static bool fail(const char* what) {
    fprintf(stderr, "vyx-fbdev: input devices: %s: %s\n", what, strerror(errno));
    return false;
}

bool input_relay_start(uint32_t width, uint32_t height, framebuffer_shared* framebuffer) {
    int page = -1;
    void* mapped = MAP_FAILED;
    if (!helper_process_page("vyx-input", sizeof(input_shared), &page, &mapped)) {
        return fail("shared page");
    }
    input_shared* shared = static_cast<input_shared*>(mapped);
    for (int device = 0; device < vyx_input_device_count; device++) {
        input_device_state_init(&shared->devices[device], device);
    }
    shared->absent_devices = input_routing_absent_devices(getenv(FBDEV_POINTER_VARIABLE));
    relay_start start = {framebuffer, width, height};
    if (const char* failed =
            helper_process_start(page, mapped, sizeof(input_shared), FBDEV_INPUT_VARIABLE, relay_main, &start)) {
        return fail(failed);
    }
    return true;
}
