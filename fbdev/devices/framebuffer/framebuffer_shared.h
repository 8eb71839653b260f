// What the preloaded library's /dev/fb0 and the card's server share: one memfd
// whose first page holds the mode in force, which every process of the command
// maps and may change, and whose slot after it is the memory of the modes that
// are not vyx's own; and an eventfd the library signals when the mode changes, so
// the server converts only while a mode needs it. The server trusts nothing on
// the page: it checks the mode and slot against its own mapping on every frame.
#pragma once

#include <linux/fb.h>

#include <cstdint>

#include "devices/framebuffer/framebuffer_model.h"

// Memory slots: every mode but vyx's own has the one, as a board's modes share
// its memory, so a mapping made in one mode shows what is drawn in the next.
const uint32_t framebuffer_slot_count = 1;
// The slot of the modes that are not vyx's own.
const uint32_t framebuffer_modes_slot = 0;
// The slot of vyx's own mode: the pixel file itself.
const uint32_t framebuffer_pixel_file_slot = ~0u;
// Where the first slot starts in the memfd.
const uint64_t framebuffer_slots_offset = 4096;

struct framebuffer_shared {
    uint32_t lock;                   // 0 free, 1 held while the mode or the offsets change or are read
    uint32_t frames;                 // grows with each frame the server shows or converts; a futex
    uint32_t slot;                   // the memory of the mode in force, or framebuffer_pixel_file_slot
    uint32_t generation;             // grows with every mode change
    uint64_t slot_bytes;             // each slot's size: the memory a mode may use
    uint32_t width, height;          // vyx's size
    fb_var_screeninfo mode;          // in force, its offsets as panned
    int64_t vsync_wanted_ns;         // CLOCK_MONOTONIC of the last FBIO_WAITFORVSYNC in vyx's own mode; 0 never
    uint32_t colours_generation;     // grows with every FBIOPUTCMAP that sets a register
    framebuffer_colour_map colours;  // the board's, whatever the mode; read and set under the lock
};

// The page is the memfd's first, before the slots.
static_assert(sizeof(framebuffer_shared) <= framebuffer_slots_offset, "the shared state fits its page");

// The memfd's whole size.
inline uint64_t framebuffer_shared_bytes(uint64_t slot_bytes) {
    return framebuffer_slots_offset + slot_bytes * framebuffer_slot_count;
}

// Takes shared's lock; a holder that died mid-change (it is held for a few
// stores) is given up on after about a second.
void framebuffer_shared_lock(framebuffer_shared* shared);
// Releases it.
void framebuffer_shared_unlock(framebuffer_shared* shared);
