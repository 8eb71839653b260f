// The three input devices vyx-fbdev pretends to have, /dev/input/event0..2: what
// they are (names, event bits, ranges), the state the relay keeps of them in memory
// it shares with the preloaded library, and what the evdev ioctls answer from it.
// Pure logic, shared by the relay and the preloaded library.
#pragma once

#include <linux/input.h>
#include <sys/types.h>
#include <vyx/input_protocol.h>

#include <cstdint>

#include "common/fbdev_names.h"

// Streams (opens of a device) the relay serves at once; more opens fail with EMFILE.
const int input_stream_capacity = 512;

// One device's state as the kernel keeps it: what EVIOCGKEY, EVIOCGLED, EVIOCGABS,
// EVIOCGMTSLOTS and EVIOCGREP answer.
struct input_device_state {
    uint8_t keys[KEY_CNT / 8];
    uint8_t leds[LED_CNT / 8];
    int32_t abs[ABS_CNT];   // the last value of each axis; for ABS_MT_* the one slot's
    uint32_t repeat[2];     // REP_DELAY, REP_PERIOD in milliseconds
    bool frame_has_events;  // an event was delivered since the last SYN_REPORT (relay's own)
};

// A stream the relay serves: the inode of the socket the program holds; 0 when free.
struct input_stream_entry {
    uint64_t inode;
    int32_t device;
    uint32_t revoked;  // EVIOCREVOKE was called on it: reads and ioctls give ENODEV
};

// The page the relay writes and every preloaded process maps read-only. Readers
// copy under the sequence count: odd while the relay writes, changed by each write.
struct input_shared {
    uint32_t sequence;
    input_device_state devices[vyx_input_device_count];
    input_stream_entry streams[input_stream_capacity];
    uint32_t absent_devices;  // a bit (1 << device) for each device the command lacks (--touch, --mouse)
};

// What the preloaded library asks the relay over the control socket; each request
// carries a socket for the reply (one int32_t: 0 or an errno value) as its last
// descriptor, an open the relay's end of the new stream before it.
enum input_request_kind : uint32_t {
    input_request_open = 1,  // a stream of device, inode the program's end
    input_request_grab,      // EVIOCGRAB with values[0]
    input_request_clock,     // EVIOCSCLOCKID with values[0]
    input_request_repeat,    // EVIOCSREP with values[0], values[1]
    input_request_revoke,    // EVIOCREVOKE
    input_request_ranges,    // EVIOCGABS(ABS_X) on the pointer: its reader takes positions as absolute
};
struct input_request {
    uint32_t kind;
    int32_t device;
    uint64_t inode;
    int32_t values[2];
};

// The device a path names ("/dev/input/event0" .. 2), or -1.
int input_device_of_path(const char* path);

// The device's state with nothing held, the pointer at (0, 0), no finger and the
// kernel's default repeat (250 ms, 33 ms).
void input_device_state_init(input_device_state* state, int device);

// Whether the device has the event type and code (type 0, EV_SYN: any of SYN_REPORT,
// SYN_DROPPED; code ignored for EV_REP).
bool input_device_has(int device, uint16_t type, uint16_t code);

// Applies an event from vyx to state as the input core does; false if the core
// would drop it (a code the device lacks, a value that changes nothing, an empty
// frame), true if it is to be delivered.
bool input_device_apply(input_device_state* state, int device, uint16_t type, uint16_t code, int32_t value);

// Records that release what state holds (keys and buttons up, finger lifted), each
// ending in SYN_REPORT, into out (room for KEY_CNT + 8); how many. They are to go
// through input_device_apply like vyx's.
int input_device_release_records(const input_device_state& state, int device, int64_t time_ns, vyx_input_record* out);

// The most bytes input_device_ioctl writes to its argument, whatever size the request names.
const unsigned int input_device_ioctl_bytes = KEY_CNT / 8;

// The bytes of its argument an evdev request reads before input_device_ioctl answers
// it on device (EVIOCGMTSLOTS's code, EVIOCSABS's axis), as the kernel copies them in.
unsigned int input_device_ioctl_reads(int device, unsigned int request);

// Answers an evdev ioctl that only reads (or, for EVIOCSABS, is accepted) on the
// device of a width x height image in state; the ioctl's return value, or -errno
// (EINVAL for a request evdev does not know, EFAULT for a null argument).
// EVIOCGRAB, EVIOCSCLOCKID, EVIOCSREP and EVIOCREVOKE are the caller's: -ENOTTY here.
// The answer's bytes go to the start of argument, and their count to *written when given.
int input_device_ioctl(int device, const input_device_state& state, uint32_t width, uint32_t height,
                       unsigned int request, void* argument, unsigned int* written = nullptr);

// The time of an event taken at monotonic_ns, on clock (CLOCK_REALTIME, CLOCK_MONOTONIC
// or CLOCK_BOOTTIME), given how far that clock is ahead of the monotonic one.
timeval input_event_time(int64_t monotonic_ns, int64_t clock_offset_ns);

// True for the clocks EVIOCSCLOCKID accepts.
bool input_clock_supported(int clock);
