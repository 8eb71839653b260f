// How the input relay and the preloaded library speak of /dev/input/mice: the
// device number its streams are registered under beside event0..2, and the
// messages that carry its bytes.
#pragma once

#include <vyx/input_protocol.h>

#include <cstdint>

// The stream device of /dev/input/mice in the relay's requests and table.
const int mice_stream_device = vyx_input_device_count;

// One byte a program reads, a message each, with the count of the bytes of the
// same read after it: a read stops where mousedev's read of the same bytes would,
// at the end of an answer or a packet, and a shorter one leaves the rest for the next.
struct mice_stream_byte {
    uint8_t byte;
    uint8_t following;
};
