// The framebuffer that vyx-fbdev pretends to be: its size, what the fbdev
// ioctls answer for it, and which paths and open modes lead to it. Pure logic,
// shared by the launcher and the preloaded library.
#pragma once

#include <linux/fb.h>

#include <cstdint>

// Width and height of the pretended framebuffer, in pixels.
struct fbdev_size {
    uint32_t width = 1024;
    uint32_t height = 768;
};

// Parses "WIDTHxHEIGHT" (decimal, both > 0, at most 536870911 pixels); false if malformed.
bool fbdev_parse_size(const char* text, fbdev_size* size);

// Bytes of a pixel file holding one image of size.
uint64_t fbdev_file_bytes(fbdev_size size);

// What FBIOGET_VSCREENINFO answers: size, 32-bit BGRA-in-memory, 60 Hz timings.
fb_var_screeninfo fbdev_variable_info(fbdev_size size);

// What FBIOGET_FSCREENINFO answers: "vyx", packed truecolour, no panning.
fb_fix_screeninfo fbdev_fixed_info(fbdev_size size);

// True if an FBIOPUT_VSCREENINFO request keeps the geometry and depth of size.
bool fbdev_accepts_mode(const fb_var_screeninfo& requested, fbdev_size size);

// True if an FBIOPAN_DISPLAY request pans to offset 0, the only one there is.
bool fbdev_accepts_pan(const fb_var_screeninfo& requested);

// The first 1/60 s boundary of the monotonic clock after now_ns (nanoseconds).
int64_t fbdev_next_vsync_ns(int64_t now_ns);

// True for the paths that name the framebuffer device: /dev/fb0 and /dev/fb/0.
bool fbdev_is_device_path(const char* path);

// Device open flags for an fopen mode ("r", "w+", "re"...); false where fopen says EINVAL.
bool fbdev_fopen_flags(const char* mode, int* flags);

// Open flags as a device sees them: creating and truncating have no effect on it;
// O_NOFOLLOW is added, since the pixel file sits in a directory everyone writes to.
int fbdev_device_open_flags(int flags);
