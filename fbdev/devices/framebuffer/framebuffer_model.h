// The framebuffer that vyx-fbdev pretends to be: the modes a program may set on
// it, checked and rounded as a driver's fb_check_var does, what the fbdev ioctls
// answer in each, and which paths name it. Pure logic.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>

#include "common/fbdev_size.h"

// vyx's own mode at size: 32-bit XRGB8888 (BGRA in memory), no panning, 60 Hz timings.
fb_var_screeninfo framebuffer_variable_info(fbdev_size size);

// What FBIOGET_FSCREENINFO answers at vyx's own mode of size.
fb_fix_screeninfo framebuffer_fixed_info(fbdev_size size);

// What FBIOGET_FSCREENINFO answers while mode is in force: "vyx", packed pixels
// (pseudocolour at 8 bpp, through the colour map; truecolour above), its line
// length, line length x yres_virtual bytes of memory, panning in steps of 1.
fb_fix_screeninfo framebuffer_mode_fixed_info(const fb_var_screeninfo& mode);

// What FBIOGET_FSCREENINFO answers on a board of size while mode is in force:
// framebuffer_mode_fixed_info's, but outside vyx's own mode (whose memory is the
// pixel file) smem_len is all the memory a mode may use, as a driver reports its
// whole memory in every mode.
fb_fix_screeninfo framebuffer_board_fixed_info(const fb_var_screeninfo& mode, fbdev_size size);
// What /proc/fb reads, as the kernel's fb_proc_show writes it: "0 vyx\n", the
// framebuffer's number and the id above, into out (room bytes, zero-ended); its length.
size_t framebuffer_proc_text(char* out, size_t room);

// Bytes of memory a mode of a framebuffer of size may use: two of its pictures at
// 32 bpp, whole pages, at most 4 GiB less a page.
uint64_t framebuffer_memory_limit(fbdev_size size);

// True if memory bytes hold mode's whole virtual area: xres_virtual x bytes per
// pixel x yres_virtual, reckoned so that no product wraps; false for an empty line.
bool framebuffer_memory_holds(const fb_var_screeninfo& mode, uint64_t memory);

// Checks an FBIOPUT_VSCREENINFO request against a framebuffer of size and rounds
// it up in place to the mode it sets (depth, virtual size, bitfields, timings);
// false, the request untouched, if no mode within the limits fits it.
bool framebuffer_check_mode(fb_var_screeninfo* requested, fbdev_size size);

// True if mode is vyx's own at size, whose memory can be the pixel file itself.
bool framebuffer_mode_is_native(const fb_var_screeninfo& mode, fbdev_size size);

// True if requested and mode differ only in their offsets and activation (a pan).
bool framebuffer_same_mode(const fb_var_screeninfo& requested, const fb_var_screeninfo& mode);

// True if an FBIOPAN_DISPLAY request's offsets keep mode's visible area inside its virtual one.
bool framebuffer_accepts_pan(const fb_var_screeninfo& requested, const fb_var_screeninfo& mode);

// The DRM fourcc of a checked mode's pixels: C8 (indices into the colour map), RGB565, BGR565,
// RGB888, BGR888, XRGB8888 or XBGR8888.
uint32_t framebuffer_mode_format(const fb_var_screeninfo& mode);

// The mode a board of size starts in for a --format name (rgb565, bgr565, rgb888,
// bgr888, xrgb8888, argb8888, xbgr8888, abgr8888); false for any other name.
bool framebuffer_mode_of_format(const char* name, fbdev_size size, fb_var_screeninfo* mode);

// A point of vyx's image of size in the pixels of mode, shown centred: clamped to
// 0 ... xres - 1 and 0 ... yres - 1.
void framebuffer_point_in_mode(const fb_var_screeninfo& mode, fbdev_size size, int32_t* x, int32_t* y);

// The first 1/60 s boundary of the monotonic clock after now_ns (nanoseconds).
int64_t framebuffer_next_vsync_ns(int64_t now_ns);

// True for the paths that name the framebuffer device: /dev/fb0 and /dev/fb/0.
bool framebuffer_is_device_path(const char* path);

// The board's colour map: 256 registers of 16-bit red, green, blue and transparency.
const uint32_t framebuffer_colour_count = 256;
struct framebuffer_colour_map {
    uint16_t red[framebuffer_colour_count], green[framebuffer_colour_count], blue[framebuffer_colour_count],
        transp[framebuffer_colour_count];
};

// The map a driver starts with: fb_default_cmap's 16 console colours, black after them, no transparency.
void framebuffer_default_colour_map(framebuffer_colour_map* map);

// FBIOPUTCMAP's checks on len before any entry is read: 0, or -E2BIG (len x 2 bytes
// overflows an int), -EINVAL (no entries), -ENOMEM (more than one allocation holds).
int framebuffer_colour_put_length(uint32_t len);

// FBIOPUTCMAP's check once the arrays are read: -EINVAL for a start that is negative
// as an int; else 0 with the registers it sets in *first and *count (0 where it
// starts past the map: the kernel still answers 0).
int framebuffer_colour_put_range(uint32_t start, uint32_t len, uint32_t* first, uint32_t* count);

// FBIOGETCMAP's range: 0 with the registers start ... start + *count - 1 given back
// into the caller's arrays from their first entry, or -EINVAL (start past the map or
// negative as an int, no entries).
int framebuffer_colour_get_range(uint32_t start, uint32_t len, uint32_t* count);

// Each register as XRGB8888, as an 8-bit DAC shows it: each channel's top 8 bits.
void framebuffer_colour_lookup(const framebuffer_colour_map& map, uint32_t lookup[framebuffer_colour_count]);
