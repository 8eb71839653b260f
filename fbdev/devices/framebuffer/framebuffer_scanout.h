// /dev/fb0's scan-out: the card's server's view of the shared mode and memory
// (framebuffer_shared.h). The server calls it once per frame, at each of its
// vblanks: while the card's CRTC shows nothing or /dev/fb0's own framebuffer and
// /dev/fb0 is in a mode that is not vyx's own, it converts the mode's memory into vyx's pixel file; after every
// frame it wakes the programs in FBIO_WAITFORVSYNC. The server converts because a
// program draws into its mode's memory with plain stores no wrapper sees, so the
// memory must be read on a clock: the server has vyx's frames for one, and as the
// pixel file's one writer it decides whether the card or /dev/fb0 shows.
#pragma once

#include <cstdint>

struct framebuffer_shared;

struct framebuffer_scanout {
    framebuffer_shared* shared = nullptr;  // the memfd mapped whole; null when it could not be
    uint64_t mapped_bytes = 0;
    const uint8_t* memory = nullptr;  // the first slot
    uint64_t slot_bytes = 0;          // each slot's size, from the memory mapped
    int changed = -1;                 // the eventfd signalled on mode changes
    uint32_t generation_shown = 0;    // the mode last converted, to clear around a new one
    bool lookup_built = false;        // lookup holds the colour map of colours_generation
    uint32_t colours_generation = 0;
    uint32_t lookup[256] = {};  // an 8-bit mode's indices as XRGB8888
};

// Maps memfd (it stays the caller's: close it at will) and takes changed_eventfd
// into *out, which close releases; false, *out converting nothing and waking
// nobody, if memfd cannot be mapped or is not sealed against shrinking, the
// eventfd still taken to be drained.
bool framebuffer_scanout_open(int memfd, int changed_eventfd, framebuffer_scanout* out);
// Unmaps the memory and closes the eventfd; *scanout is left at its sentinels.
void framebuffer_scanout_close(framebuffer_scanout* scanout);

// True while /dev/fb0 is in a mode whose memory is not the pixel file.
bool framebuffer_scanout_converting(const framebuffer_scanout* scanout);
// Converts the mode's memory, from the offsets panned to, into pixels (width x
// height XRGB8888, pixel_bytes long): centred, black around it once the mode is
// new; an 8-bit mode through the colour map, looked up again only once it changed; the mode and offsets read once under
// the shared lock, so a pan shows whole. Does nothing in vyx's own mode, with no pixels or fewer than width x height,
// for a mode larger than pixels, or for a page no mode set could leave (a slot, depth, size or offsets outside the
// memory mapped).
void framebuffer_scanout_show(framebuffer_scanout* scanout, uint32_t* pixels, uint64_t pixel_bytes, uint32_t width,
                              uint32_t height);
// A frame was shown: counts it and wakes every FBIO_WAITFORVSYNC waiting for it.
void framebuffer_scanout_frame_done(framebuffer_scanout* scanout);
// Whether a program waited for /dev/fb0's vsync in vyx's own mode within the last
// second before now_ns (CLOCK_MONOTONIC), so the frames must go on.
bool framebuffer_scanout_vsync_wanted(const framebuffer_scanout* scanout, int64_t now_ns);

// The descriptor that is readable after a mode change, to poll; -1 when none.
int framebuffer_scanout_changed_fd(const framebuffer_scanout* scanout);
// Takes the pending mode changes off it, so poll waits for the next.
void framebuffer_scanout_drain_changed(framebuffer_scanout* scanout);
