/* The input stream vyx serves: its window's keyboard and pointer as Linux input
 * events, for programs of vyx's own user (vyx-fbdev's devices).
 *
 * vyx listens on an abstract Unix SOCK_SEQPACKET socket named "vyx-input-" and
 * its real uid in decimal, in vyx's network namespace. Abstract, so no file is
 * left behind when vyx is killed. Both ends check the peer's uid with
 * SO_PEERCRED and hang up on any other user: keystrokes are secrets.
 *
 * vyx serves at most VYX_INPUT_MOST_PEERS peers at once; it closes one past them
 * before any hello, so a peer that reads the end of the stream first was refused.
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
 *
 * Present records (version 2). A peer may send vyx one vyx_input_request with
 * kind VYX_INPUT_ASK_PRESENTS; from vyx's next frame on, vyx then sends it a
 * vyx_present_record right after each present, until it sends a request with
 * kind VYX_INPUT_STOP_PRESENTS (or hangs up). vyx reads requests once a frame.
 * Present records come in the same stream as input records and are as long;
 * their device field, VYX_INPUT_PRESENTS, tells them apart. One that does not
 * fit is dropped alone (the sequence shows the gap), and none is sent while the
 * peer's input records are being dropped. Anything else a peer sends (a message
 * of another size or kind) ends its connection, as does hanging up. A peer that
 * never asks gets exactly the stream of version 1.
 *
 * The keyboard held (version 3). A peer that hands the keys to a program that
 * takes them all (a keyboard device open, a console reading keys) sends a
 * request with kind VYX_INPUT_HOLD_KEYBOARD, and one with kind
 * VYX_INPUT_LEAVE_KEYBOARD once it no longer does; hanging up leaves it too.
 * While any peer holds the keyboard, Escape is the programs' like every other
 * key and does not end vyx; Ctrl+Alt+End (either Ctrl, either Alt) and the
 * window's close button always do. Holding twice is holding once. vyx decides
 * what an Escape does before any peer gets it, after taking the requests
 * already sent, so a hold sent before the key counts and a leave sent after it
 * does not. The records sent are the same whether or not the keyboard is held.
 *
 * A picture ready (version 4). A peer that writes whole pictures into the
 * pixel file sends a request with kind VYX_INPUT_PICTURE_READY once one is
 * written. vyx then presents at once rather than at its next frame, unless the
 * frame before already showed a picture a peer said was ready: a program that
 * flips without pause still gets one new picture a frame, at most 60 a second.
 * After an early present the next frame is due a frame period later. The peer
 * must not write into the pixel file again until the present record that
 * follows its request (vyx may be reading it until then).
 *
 * Versions. Every vyx says 1 in the hello's version, so that peers of version 1
 * go on as before; version 2 appends served, the highest version it serves. A
 * peer reading the hello into this struct gets 16 bytes from a vyx of version 1
 * (served then counts as 1), and must not ask a vyx that serves 1 for
 * anything: that vyx takes any message from a peer as a hang-up. Nor may it send
 * the kinds of version 3 to a vyx that serves 2, nor the kind of version 4 to
 * a vyx that serves 3: that vyx ends the connection. A peer that sends neither
 * gets exactly the behaviour of version 2.
 *
 * Header only, C99 or C++. */
#ifndef VYX_INPUT_PROTOCOL_H
#define VYX_INPUT_PROTOCOL_H

#include <stdint.h>
#include <time.h>

#define VYX_INPUT_SOCKET_PREFIX "vyx-input-"
#define VYX_INPUT_MAGIC 0x56594958u /* "VYIX" */
#define VYX_INPUT_VERSION 4u        /* the protocol this header describes */
#define VYX_INPUT_HELLO_VERSION 1u  /* what the hello's version field always says */
#define VYX_INPUT_MOST_PEERS 64     /* connections vyx serves at once */

/* A request's kinds (version 2). */
#define VYX_INPUT_ASK_PRESENTS 1u
#define VYX_INPUT_STOP_PRESENTS 2u
/* Since version 3. */
#define VYX_INPUT_HOLD_KEYBOARD 3u
#define VYX_INPUT_LEAVE_KEYBOARD 4u
/* Since version 4. */
#define VYX_INPUT_PICTURE_READY 5u

/* The device field of a present record. */
#define VYX_INPUT_PRESENTS 0xFFFFu

/* The devices, numbered as /dev/input/eventN. */
enum vyx_input_device {
    vyx_input_keyboard = 0, /* a 105-key PC keyboard, Linux key codes */
    vyx_input_pointer = 1,  /* absolute pointer in image pixels, three buttons, wheels */
    vyx_input_touch = 2,    /* one-slot multi-touch screen: the left button held */
    vyx_input_device_count = 3
};

/* vyx's first message: 16 bytes from a vyx of version 1, 24 since version 2. */
struct vyx_input_hello {
    uint32_t magic;    /* VYX_INPUT_MAGIC */
    uint32_t version;  /* VYX_INPUT_HELLO_VERSION */
    uint32_t width;    /* the image, in pixels: ABS_X is 0 .. width - 1 */
    uint32_t height;   /* ABS_Y is 0 .. height - 1 */
    uint32_t served;   /* since version 2: VYX_INPUT_VERSION of the vyx */
    uint32_t reserved; /* 0 */
};

/* A peer's only message (since version 2): 8 bytes. */
struct vyx_input_request {
    uint32_t magic; /* VYX_INPUT_MAGIC */
    uint32_t kind;  /* VYX_INPUT_ASK_PRESENTS ...: the kinds above, of the vyx's version */
};

/* Every later message: one input event of one device (or a present record). */
struct vyx_input_record {
    int64_t time_ns; /* CLOCK_MONOTONIC when vyx took the event from the window */
    uint16_t device; /* vyx_input_device */
    uint16_t type;   /* EV_KEY, EV_REL, EV_ABS, EV_MSC, EV_SYN ... */
    uint16_t code;
    uint16_t reserved; /* 0 */
    int32_t value;
    uint32_t reserved2; /* 0 */
};

/* After each present, to a peer that asked (version 2); as long as an input record. */
struct vyx_present_record {
    int64_t time_ns;       /* CLOCK_MONOTONIC when the present returned */
    uint16_t device;       /* VYX_INPUT_PRESENTS */
    uint16_t type;         /* 0xFFFF: no input event type */
    uint32_t next_read_ns; /* how long after time_ns vyx's next frame reads the pixel file; 0: not said */
    uint64_t sequence;     /* vyx's frame count: one more each frame, from 1 at vyx's start */
};

/* The clock of the records' time_ns, as vyx and its peers read it: CLOCK_MONOTONIC
 * in nanoseconds (where <time.h> offers it, as POSIX builds do). */
#ifdef CLOCK_MONOTONIC
static inline int64_t vyx_monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}
#endif

#endif
