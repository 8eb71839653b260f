// The pretended framebuffer's answers, computed from its size alone.
#include "framebuffer_model.h"

#include <fcntl.h>

#include <cstring>

// Blanking around the visible area, in pixels and lines; with it the pixel clock
// below gives 60 frames a second at any size.
static const uint32_t left_margin = 80, right_margin = 48, hsync_len = 32;
static const uint32_t upper_margin = 15, lower_margin = 3, vsync_len = 5;
static const uint64_t frames_per_second = 60;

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
    info.left_margin = left_margin;
    info.right_margin = right_margin;
    info.upper_margin = upper_margin;
    info.lower_margin = lower_margin;
    info.hsync_len = hsync_len;
    info.vsync_len = vsync_len;
    const uint64_t pixels_per_frame = (static_cast<uint64_t>(size.width) + left_margin + right_margin + hsync_len) *
                                      (static_cast<uint64_t>(size.height) + upper_margin + lower_margin + vsync_len);
    // Picoseconds per pixel, rounded; a huge image still gets a nonzero clock.
    const uint64_t picoseconds_per_second = 1000000000000ull;
    const uint64_t pixels_per_second = pixels_per_frame * frames_per_second;
    const uint64_t pixclock = (picoseconds_per_second + pixels_per_second / 2) / pixels_per_second;
    info.pixclock = static_cast<uint32_t>(pixclock > 0 ? pixclock : 1);
    info.vmode = FB_VMODE_NONINTERLACED;
    return info;
}

fb_fix_screeninfo framebuffer_fixed_info(fbdev_size size) {
    fb_fix_screeninfo info;
    memset(&info, 0, sizeof info);
    strcpy(info.id, "vyx");
    info.smem_len = static_cast<uint32_t>(fbdev_file_bytes(size));
    info.type = FB_TYPE_PACKED_PIXELS;
    info.visual = FB_VISUAL_TRUECOLOR;
    info.line_length = size.width * 4;
    info.accel = FB_ACCEL_NONE;
    return info;
}

bool framebuffer_accepts_mode(const fb_var_screeninfo& requested, fbdev_size size) {
    return requested.xres == size.width && requested.yres == size.height && requested.xres_virtual == size.width &&
           requested.yres_virtual == size.height && requested.xoffset == 0 && requested.yoffset == 0 &&
           requested.bits_per_pixel == 32;
}

bool framebuffer_accepts_pan(const fb_var_screeninfo& requested) {
    return requested.xoffset == 0 && requested.yoffset == 0;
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
