// The framebuffer that vyx-fbdev pretends to be: what the fbdev ioctls answer
// for it at vyx's size, and which paths name it. Pure logic.
#pragma once

#include <linux/fb.h>

#include <cstdint>

#include "fbdev_size.h"

// What FBIOGET_VSCREENINFO answers: size, 32-bit BGRA-in-memory, 60 Hz timings.
fb_var_screeninfo framebuffer_variable_info(fbdev_size size);

// What FBIOGET_FSCREENINFO answers: "vyx", packed truecolour, no panning.
fb_fix_screeninfo framebuffer_fixed_info(fbdev_size size);

// True if an FBIOPUT_VSCREENINFO request keeps the geometry and depth of size.
bool framebuffer_accepts_mode(const fb_var_screeninfo& requested, fbdev_size size);

// True if an FBIOPAN_DISPLAY request pans to offset 0, the only one there is.
bool framebuffer_accepts_pan(const fb_var_screeninfo& requested);

// The first 1/60 s boundary of the monotonic clock after now_ns (nanoseconds).
int64_t framebuffer_next_vsync_ns(int64_t now_ns);

// True for the paths that name the framebuffer device: /dev/fb0 and /dev/fb/0.
bool framebuffer_is_device_path(const char* path);
