/* The input stream vyx serves: its window's keyboard and pointer as Linux input
 * events, for programs of vyx's own user (vyx-fbdev's devices).
 *
 * vyx listens on an abstract Unix SOCK_SEQPACKET socket named "vyx-input-" and
 * its real uid in decimal, in vyx's network namespace. Abstract, so no file is
 * left behind when vyx is killed. Both ends check the peer's uid with
 * SO_PEERCRED and hang up on any other user: keystrokes are secrets.
 *
 * After accepting, vyx sends one vyx_input_hello, then the current state
 * (pointer position, keys and buttons held) as records ending in SYN_REPORT, then
 * records as the window's events arrive. Each message is exactly one struct.
 * vyx never blocks on a peer: when a record does not fit, it and those after it
 * are dropped until one fits again, and the first record sent then is an
 * EV_SYN/SYN_DROPPED for every device, followed by the releases (value 0) of
 * what the peer was last told is held and no longer is, then the whole current
 * state as after the hello: the peer is exact again whether or not it forgets
 * its state at SYN_DROPPED.
 * Peers send nothing.
 *
 * Header only, C99 or C++. */
#ifndef VYX_INPUT_PROTOCOL_H
#define VYX_INPUT_PROTOCOL_H

#include <stdint.h>

#define VYX_INPUT_SOCKET_PREFIX "vyx-input-"
#define VYX_INPUT_MAGIC 0x56594958u /* "VYIX" */
#define VYX_INPUT_VERSION 1u

/* The devices, numbered as /dev/input/eventN. */
enum vyx_input_device {
    vyx_input_keyboard = 0, /* a 105-key PC keyboard, Linux key codes */
    vyx_input_pointer = 1,  /* absolute pointer in image pixels, three buttons, wheels */
    vyx_input_touch = 2,    /* one-slot multi-touch screen: the left button held */
    vyx_input_device_count = 3
};

/* vyx's first message. */
struct vyx_input_hello {
    uint32_t magic;   /* VYX_INPUT_MAGIC */
    uint32_t version; /* VYX_INPUT_VERSION */
    uint32_t width;   /* the image, in pixels: ABS_X is 0 .. width - 1 */
    uint32_t height;  /* ABS_Y is 0 .. height - 1 */
};

/* Every later message: one input event of one device. */
struct vyx_input_record {
    int64_t time_ns; /* CLOCK_MONOTONIC when vyx took the event from the window */
    uint16_t device; /* vyx_input_device */
    uint16_t type;   /* EV_KEY, EV_REL, EV_ABS, EV_MSC, EV_SYN ... */
    uint16_t code;
    uint16_t reserved; /* 0 */
    int32_t value;
    uint32_t reserved2; /* 0 */
};

#endif
