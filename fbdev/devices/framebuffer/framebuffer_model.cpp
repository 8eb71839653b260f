// The pretended framebuffer's modes and answers, computed from vyx's size and the mode alone.
#include "devices/framebuffer/framebuffer_model.h"

#include <fcntl.h>
#include <libdrm/drm_fourcc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Blanking around the visible area, in pixels and lines; with it the pixel clock
// below gives 60 frames a second at any size.
static const uint32_t left_margin = 80, right_margin = 48, hsync_len = 32;
static const uint32_t upper_margin = 15, lower_margin = 3, vsync_len = 5;
static const uint64_t frames_per_second = 60;

// 60 Hz timings for a visible area of width x height.
static void set_timings(fb_var_screeninfo* info, uint32_t width, uint32_t height) {
    info->left_margin = left_margin;
    info->right_margin = right_margin;
    info->upper_margin = upper_margin;
    info->lower_margin = lower_margin;
    info->hsync_len = hsync_len;
    info->vsync_len = vsync_len;
    const uint64_t pixels_per_frame = (static_cast<uint64_t>(width) + left_margin + right_margin + hsync_len) *
                                      (static_cast<uint64_t>(height) + upper_margin + lower_margin + vsync_len);
    // Picoseconds per pixel, rounded; a huge image still gets a nonzero clock.
    const uint64_t picoseconds_per_second = 1000000000000ull;
    const uint64_t pixels_per_second = pixels_per_frame * frames_per_second;
    const uint64_t pixclock = (picoseconds_per_second + pixels_per_second / 2) / pixels_per_second;
    info->pixclock = static_cast<uint32_t>(pixclock > 0 ? pixclock : 1);
    info->sync = 0;
    info->vmode = FB_VMODE_NONINTERLACED;
}

fb_var_screeninfo framebuffer_variable_info(fbdev_size size) {
    fb_var_screeninfo info;
    memset(&info, 0, sizeof info);
    info.xres = info.xres_virtual = size.width;
    info.yres = info.yres_virtual = size.height;
    info.bits_per_pixel = 32;
    // 0xAARRGGBB words: blue in the low byte.
    info.red = {16, 8, 0};
    info.green = {8, 8, 0};
    info.blue = {0, 8, 0};
    info.transp = {24, 8, 0};
    info.height = info.width = ~0u;  // physical size unknown
    set_timings(&info, size.width, size.height);
    return info;
}

fb_fix_screeninfo framebuffer_mode_fixed_info(const fb_var_screeninfo& mode) {
    fb_fix_screeninfo info;
    memset(&info, 0, sizeof info);
    strcpy(info.id, "vyx");
    info.line_length = mode.xres_virtual * (mode.bits_per_pixel / 8);
    info.smem_len = static_cast<uint32_t>(static_cast<uint64_t>(info.line_length) * mode.yres_virtual);
    info.type = FB_TYPE_PACKED_PIXELS;
    info.visual = mode.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    info.xpanstep = 1;
    info.ypanstep = 1;
    info.accel = FB_ACCEL_NONE;
    return info;
}

size_t framebuffer_proc_text(char* out, size_t room) {
    const fb_fix_screeninfo info = framebuffer_fixed_info(fbdev_size{});
    const int length = snprintf(out, room, "%d %.*s\n", 0, static_cast<int>(sizeof info.id), info.id);
    return length < 0 ? 0 : static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room - 1;
}

fb_fix_screeninfo framebuffer_fixed_info(fbdev_size size) {
    return framebuffer_mode_fixed_info(framebuffer_variable_info(size));
}

fb_fix_screeninfo framebuffer_board_fixed_info(const fb_var_screeninfo& mode, fbdev_size size) {
    fb_fix_screeninfo info = framebuffer_mode_fixed_info(mode);
    // A program checks a mode it tests against this (DirectFB does), so it must
    // not shrink with the mode in force.
    if (!framebuffer_mode_is_native(mode, size)) {
        info.smem_len = static_cast<uint32_t>(framebuffer_memory_limit(size));
    }
    return info;
}

uint64_t framebuffer_memory_limit(fbdev_size size) {
    const uint64_t page = 4096;
    const uint64_t bytes = (fbdev_file_bytes(size) * 2 + page - 1) / page * page;
    const uint64_t most = (uint64_t{1} << 32) - page;
    return bytes < most ? bytes : most;
}

bool framebuffer_memory_holds(const fb_var_screeninfo& mode, uint64_t memory) {
    // A line is under 2^35 bytes; the rows are counted by division, so no product
    // can wrap to a size that would fit.
    const uint64_t line = static_cast<uint64_t>(mode.xres_virtual) * (mode.bits_per_pixel / 8);
    return line != 0 && line <= memory && mode.yres_virtual <= memory / line;
}

// The bitfields of depth in the order the request asks for: blue in the low bits
// unless it puts red there.
static void set_bitfields(fb_var_screeninfo* mode, bool red_low, bool alpha) {
    switch (mode->bits_per_pixel) {
        case 8:
            // Indices into the colour map, whose registers are 8 bits a channel.
            mode->red = {0, 8, 0};
            mode->green = {0, 8, 0};
            mode->blue = {0, 8, 0};
            mode->transp = {0, 0, 0};
            return;
        case 16:
            mode->red = {red_low ? 0u : 11u, 5, 0};
            mode->green = {5, 6, 0};
            mode->blue = {red_low ? 11u : 0u, 5, 0};
            mode->transp = {0, 0, 0};
            return;
        default:
            mode->red = {red_low ? 0u : 16u, 8, 0};
            mode->green = {8, 8, 0};
            mode->blue = {red_low ? 16u : 0u, 8, 0};
            mode->transp = alpha && mode->bits_per_pixel == 32 ? fb_bitfield{24, 8, 0} : fb_bitfield{0, 0, 0};
            return;
    }
}

bool framebuffer_check_mode(fb_var_screeninfo* requested, fbdev_size size) {
    fb_var_screeninfo mode = *requested;
    if (mode.xres == 0 || mode.yres == 0 || mode.xres > size.width || mode.yres > size.height) {
        return false;
    }
    // Depths round up to the next one there is, as drivers round them: 8 (the
    // colour map's), 16, 24 or 32.
    if (mode.bits_per_pixel == 0 || mode.bits_per_pixel > 32) {
        return false;
    }
    const uint32_t depth = mode.bits_per_pixel;
    mode.bits_per_pixel = depth <= 8 ? 8 : depth <= 16 ? 16 : depth <= 24 ? 24 : 32;
    if (mode.xres_virtual < mode.xres) {
        mode.xres_virtual = mode.xres;
    }
    if (mode.yres_virtual < mode.yres) {
        mode.yres_virtual = mode.yres;
    }
    if (static_cast<uint64_t>(mode.xoffset) + mode.xres > mode.xres_virtual ||
        static_cast<uint64_t>(mode.yoffset) + mode.yres > mode.yres_virtual) {
        return false;
    }
    if (!framebuffer_memory_holds(mode, framebuffer_memory_limit(size))) {
        return false;
    }
    const bool red_low = mode.bits_per_pixel == 16 ? requested->red.offset == 0 && requested->blue.offset == 11
                                                   : requested->red.offset == 0 && requested->blue.offset == 16;
    set_bitfields(&mode, red_low, requested->transp.length != 0);
    mode.grayscale = 0;
    mode.nonstd = 0;
    mode.rotate = 0;
    mode.accel_flags = 0;
    mode.height = mode.width = ~0u;
    set_timings(&mode, mode.xres, mode.yres);
    *requested = mode;
    return true;
}

bool framebuffer_mode_is_native(const fb_var_screeninfo& mode, fbdev_size size) {
    return mode.xres == size.width && mode.yres == size.height && mode.xres_virtual == size.width &&
           mode.yres_virtual == size.height && mode.bits_per_pixel == 32 && mode.red.offset == 16;
}

static bool same_field(const fb_bitfield& a, const fb_bitfield& b) {
    return a.offset == b.offset && a.length == b.length;
}

bool framebuffer_same_mode(const fb_var_screeninfo& requested, const fb_var_screeninfo& mode) {
    return requested.xres == mode.xres && requested.yres == mode.yres && requested.xres_virtual == mode.xres_virtual &&
           requested.yres_virtual == mode.yres_virtual && requested.bits_per_pixel == mode.bits_per_pixel &&
           same_field(requested.red, mode.red) && same_field(requested.green, mode.green) &&
           same_field(requested.blue, mode.blue) && same_field(requested.transp, mode.transp);
}

bool framebuffer_accepts_pan(const fb_var_screeninfo& requested, const fb_var_screeninfo& mode) {
    return static_cast<uint64_t>(requested.xoffset) + mode.xres <= mode.xres_virtual &&
           static_cast<uint64_t>(requested.yoffset) + mode.yres <= mode.yres_virtual;
}

uint32_t framebuffer_mode_format(const fb_var_screeninfo& mode) {
    const bool red_low = mode.red.offset == 0;
    switch (mode.bits_per_pixel) {
        case 8:
            return DRM_FORMAT_C8;
        case 16:
            return red_low ? DRM_FORMAT_BGR565 : DRM_FORMAT_RGB565;
        case 24:
            return red_low ? DRM_FORMAT_BGR888 : DRM_FORMAT_RGB888;
        default:
            return red_low ? DRM_FORMAT_XBGR8888 : DRM_FORMAT_XRGB8888;
    }
}

bool framebuffer_mode_of_format(const char* name, fbdev_size size, fb_var_screeninfo* mode) {
    struct named {
        const char* name;
        uint32_t depth;
        bool red_low, alpha;
    };
    // vyx ignores the fourth byte, which its own mode reports as alpha: the X and A
    // orders are the same mode.
    static const named formats[] = {
        {"rgb565", 16, false, false}, {"bgr565", 16, true, false},   {"rgb888", 24, false, false},
        {"bgr888", 24, true, false},  {"xrgb8888", 32, false, true}, {"argb8888", 32, false, true},
        {"xbgr8888", 32, true, true}, {"abgr8888", 32, true, true},
    };
    for (const named& format : formats) {
        if (name != nullptr && strcmp(name, format.name) == 0) {
            fb_var_screeninfo made = framebuffer_variable_info(size);
            made.bits_per_pixel = format.depth;
            set_bitfields(&made, format.red_low, format.alpha);
            *mode = made;
            return true;
        }
    }
    return false;
}

void framebuffer_point_in_mode(const fb_var_screeninfo& mode, fbdev_size size, int32_t* x, int32_t* y) {
    const int64_t left = (static_cast<int64_t>(size.width) - mode.xres) / 2;
    const int64_t top = (static_cast<int64_t>(size.height) - mode.yres) / 2;
    const int64_t at_x = *x - left, at_y = *y - top;
    *x = static_cast<int32_t>(at_x < 0 ? 0 : at_x >= mode.xres ? mode.xres - 1 : at_x);
    *y = static_cast<int32_t>(at_y < 0 ? 0 : at_y >= mode.yres ? mode.yres - 1 : at_y);
}

int64_t framebuffer_next_vsync_ns(int64_t now_ns) {
    // Within each second, frame k starts at k * 10^9 / 60 ns rounded up: so the
    // boundary found is strictly later than now, and frame 60 is the next second.
    const int64_t second = 1000000000;
    const int64_t into_second = now_ns % second;
    const int64_t frame = into_second * 60 / second + 1;
    return now_ns - into_second + (frame * second + 59) / 60;
}

bool framebuffer_is_device_path(const char* path) {
    return path != nullptr && (strcmp(path, "/dev/fb0") == 0 || strcmp(path, "/dev/fb/0") == 0);
}

// fb_default_cmap(256): the 16 console colours (fbcmap.c's default_16_colors).
static const uint16_t console_red[16] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                                         0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
static const uint16_t console_green[16] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                                           0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
static const uint16_t console_blue[16] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                                          0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

void framebuffer_default_colour_map(framebuffer_colour_map* map) {
    memset(map, 0, sizeof *map);
    memcpy(map->red, console_red, sizeof console_red);
    memcpy(map->green, console_green, sizeof console_green);
    memcpy(map->blue, console_blue, sizeof console_blue);
}

int framebuffer_colour_put_length(uint32_t len) {
    // fb_set_user_cmap reckons len x 2 bytes in an int.
    if (len >= (1u << 30)) {
        return -E2BIG;
    }
    // fb_alloc_cmap_gfp makes an empty map, which fb_copy_cmap then refuses.
    if (len == 0) {
        return -EINVAL;
    }
    // Its arrays are one kmalloc each, at most 4 MiB.
    if (len * 2 > (4u << 20)) {
        return -ENOMEM;
    }
    return 0;
}

int framebuffer_colour_put_range(uint32_t start, uint32_t len, uint32_t* first, uint32_t* count) {
    // fb_set_cmap takes start as an int; setcolreg refuses the registers past the
    // map, which ends the loop without an error.
    if (start >= (1u << 31)) {
        return -EINVAL;
    }
    *first = start;
    *count = start >= framebuffer_colour_count        ? 0
             : len < framebuffer_colour_count - start ? len
                                                      : framebuffer_colour_count - start;
    return 0;
}

int framebuffer_colour_get_range(uint32_t start, uint32_t len, uint32_t* count) {
    // fb_cmap_to_user from the map, which starts at register 0.
    if (start >= (1u << 31) || start >= framebuffer_colour_count || len == 0) {
        return -EINVAL;
    }
    *count = len < framebuffer_colour_count - start ? len : framebuffer_colour_count - start;
    return 0;
}

void framebuffer_colour_lookup(const framebuffer_colour_map& map, uint32_t lookup[framebuffer_colour_count]) {
    for (uint32_t i = 0; i < framebuffer_colour_count; i++) {
        lookup[i] = static_cast<uint32_t>(map.red[i] >> 8) << 16 | static_cast<uint32_t>(map.green[i] >> 8) << 8 |
                    static_cast<uint32_t>(map.blue[i] >> 8);
    }
}
