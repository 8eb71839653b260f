// /dev/input/mice as the kernel's mousedev serves it: every pointer's events mixed
// into one PS/2 mouse, and each opener (a client) with its own position, queue of
// packets, protocol (PS/2; ImPS/2 with the wheel after the rates 200, 100, 80;
// ExplorerPS/2 after 200, 200, 80) and answers to the command bytes it writes.
// Absolute pointers become relative motion against the client's position, kept in
// 0 ... xres and 0 ... yres; motion beyond a packet's +-127 waits for the next
// packets. Pure logic, used by the input relay.
#pragma once

#include <cstddef>
#include <cstdint>

// The pointers the mix takes events from, by number (the relay's device numbers).
const int mousedev_source_count = 4;

// Motion packets a client keeps apart before a new one merges into the last.
const int mousedev_queue_length = 16;

// The most bytes one read can give: an ACK and a 4-byte packet, the answer to a poll.
const int mousedev_read_most = 6;

// The screen a client's position lives in: 0 ... xres, 0 ... yres (mousedev's xres, yres).
struct mousedev_screen {
    int32_t xres, yres;
};

// The range of a pointer's absolute axis.
struct mousedev_range {
    int32_t min, max;
};

// One pointer's events since its last SYN_REPORT: relative motion, its absolute
// position once it reported one (x grows right, y grows up), its buttons.
struct mousedev_source {
    int32_t dx, dy, dz;
    int32_t x, y;
    bool abs_event;
    uint32_t buttons;
};

// The mix: each pointer, and the buttons as the last press or release of any left them.
struct mousedev_mix {
    mousedev_source sources[mousedev_source_count];
    uint32_t buttons;
};

enum class mousedev_protocol : uint8_t { ps2, imps2, exps2 };

struct mousedev_motion {
    int32_t dx, dy, dz;
    uint32_t buttons;
};

// One opener of the mix.
struct mousedev_client {
    mousedev_motion packets[mousedev_queue_length];
    uint32_t head, tail;
    int32_t x, y;                       // where it thinks the pointer is
    uint8_t bytes[mousedev_read_most];  // the answer or packet being read
    uint8_t size, left;                 // its length, and how much of it is still to be read
    bool ready;                         // motion or buttons not yet read
    uint8_t imps_step, exps_step;       // how far into either rate sequence its writes are
    mousedev_protocol protocol;
    uint32_t last_buttons;  // the buttons of its last packet read
};

// A mix with nothing held and no pointer moved.
void mousedev_mix_init(mousedev_mix* mix);

// One event of pointer source, whose absolute axes span x and y, into the mix (what
// mousedev takes of it: ABS_X, ABS_Y, REL_X, REL_Y, REL_WHEEL and the buttons); true
// at its SYN_REPORT, when each client is to be told (mousedev_client_notify) and the
// pointer's frame then ended (mousedev_frame_end).
bool mousedev_event(mousedev_mix* mix, int source, uint16_t type, uint16_t code, int32_t value, mousedev_range x,
                    mousedev_range y, mousedev_screen screen);

// The frame of source, ended: what client will read of it.
void mousedev_client_notify(mousedev_client* client, const mousedev_mix& mix, int source, mousedev_screen screen);

// Clears source's frame once every client was told.
void mousedev_frame_end(mousedev_mix* mix, int source);

// A new opener: PS/2, nothing to read, at the middle of screen.
void mousedev_client_init(mousedev_client* client, mousedev_screen screen);

// Command bytes the program wrote in one write: each acknowledged (0xFA) and answered
// as mousedev answers it, the rate sequences switching the protocol; the last
// command's answer is what the next read gets, before any packet.
void mousedev_client_write(mousedev_client* client, const uint8_t* bytes, size_t count);

// A read of up to count bytes: the rest of the answer or packet being read, else the
// next packet, into out; how many (0: nothing to read, where a read waits).
size_t mousedev_client_read(mousedev_client* client, uint8_t* out, size_t count);

// Whether a read would get bytes now (poll's POLLIN).
bool mousedev_client_readable(const mousedev_client& client);
