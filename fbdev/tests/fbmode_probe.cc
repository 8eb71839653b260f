// Sets the framebuffer's modes as a board's program does and draws in each:
// RGB565 red at the full size, a half-size white 32 bpp mode, two panned 32 bpp
// buffers (blue, then green), and vyx's own mode again (yellow). After each it
// waits for two frames, prints a line, and waits for a line on stdin, so the
// test reads the screen in between. Exits 1 on the first failed call.
//
//   fbmode_probe attack   as a hostile program of the command: asks for a
//   virtual area whose size wraps 64 bits to 0, then sets RGB565 red and, a few
//   frames each, writes a bad slot, offset, depth and size into the shared page
//   that every process of the command may write; restored, it shows red again.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/framebuffer/framebuffer_shared.h"

static int fd = -1;

static bool fail(const char* what) {
    printf("%s: %s\n", what, strerror(errno));
    fflush(stdout);
    return false;
}

// Prints what was drawn, once shown, and waits for the go-ahead.
static bool shown(const char* name) {
    uint32_t crtc = 0;
    if (ioctl(fd, FBIO_WAITFORVSYNC, &crtc) != 0 || ioctl(fd, FBIO_WAITFORVSYNC, &crtc) != 0) {
        return fail("FBIO_WAITFORVSYNC");
    }
    printf("%s\n", name);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr;
}

// Sets a mode changed from the current one by change; the mode set and its fixed info.
static bool set_mode(void (*change)(fb_var_screeninfo*), fb_var_screeninfo* var, fb_fix_screeninfo* fix) {
    if (ioctl(fd, FBIOGET_VSCREENINFO, var) != 0) {
        return fail("FBIOGET_VSCREENINFO");
    }
    change(var);
    if (ioctl(fd, FBIOPUT_VSCREENINFO, var) != 0) {
        return fail("FBIOPUT_VSCREENINFO");
    }
    if (ioctl(fd, FBIOGET_FSCREENINFO, fix) != 0) {
        return fail("FBIOGET_FSCREENINFO");
    }
    return true;
}

// Fills lines first ... first + count - 1 of the mapped memory with one pixel value.
static void fill(uint8_t* memory, const fb_var_screeninfo& var, const fb_fix_screeninfo& fix, uint32_t first,
                 uint32_t count, uint32_t pixel) {
    const uint32_t bytes = var.bits_per_pixel / 8;
    for (uint32_t y = first; y < first + count; y++) {
        for (uint32_t x = 0; x < var.xres_virtual; x++) {
            memcpy(memory + static_cast<size_t>(y) * fix.line_length + x * bytes, &pixel, bytes);
        }
    }
}

static uint8_t* map_memory(const fb_fix_screeninfo& fix) {
    void* mapped = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        fail("mmap");
        return nullptr;
    }
    return static_cast<uint8_t*>(mapped);
}

static bool run() {
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        return fail("FBIOGET_VSCREENINFO");
    }
    static uint32_t width, height;
    width = var.xres;
    height = var.yres;

    if (!set_mode(
            [](fb_var_screeninfo* v) {
                v->bits_per_pixel = 16;
                v->red = {11, 5, 0};
                v->green = {5, 6, 0};
                v->blue = {0, 5, 0};
                v->transp = {0, 0, 0};
            },
            &var, &fix)) {
        return false;
    }
    uint8_t* memory = map_memory(fix);
    if (memory == nullptr) {
        return false;
    }
    // More than the mode's memory is refused.
    void* beyond = mmap(nullptr, fix.smem_len + 8192, PROT_READ, MAP_SHARED, fd, 0);
    printf("mmap beyond the mode's memory: %s\n", beyond == MAP_FAILED ? strerror(errno) : "mapped");
    fill(memory, var, fix, 0, var.yres, 0xF800);
    if (!shown("rgb565 red")) {
        return false;
    }
    munmap(memory, fix.smem_len);

    if (!set_mode(
            [](fb_var_screeninfo* v) {
                v->bits_per_pixel = 32;
                v->xres = v->xres_virtual = width / 2;
                v->yres = v->yres_virtual = height / 2;
            },
            &var, &fix) ||
        (memory = map_memory(fix)) == nullptr) {
        return false;
    }
    fill(memory, var, fix, 0, var.yres, 0xFFFFFF);
    if (!shown("half-size white")) {
        return false;
    }
    munmap(memory, fix.smem_len);

    if (!set_mode(
            [](fb_var_screeninfo* v) {
                v->xres = v->xres_virtual = width;
                v->yres = height;
                v->yres_virtual = 2 * height;
            },
            &var, &fix) ||
        (memory = map_memory(fix)) == nullptr) {
        return false;
    }
    fill(memory, var, fix, 0, height, 0x0000FF);
    fill(memory, var, fix, height, height, 0x00FF00);
    if (!shown("first buffer blue")) {
        return false;
    }
    var.yoffset = height;
    var.activate = FB_ACTIVATE_VBL;
    if (ioctl(fd, FBIOPAN_DISPLAY, &var) != 0) {
        return fail("FBIOPAN_DISPLAY");
    }
    if (!shown("second buffer green")) {
        return false;
    }
    munmap(memory, fix.smem_len);

    if (!set_mode(
            [](fb_var_screeninfo* v) {
                v->yres_virtual = v->yres;
                v->yoffset = 0;
            },
            &var, &fix) ||
        (memory = map_memory(fix)) == nullptr) {
        return false;
    }
    fill(memory, var, fix, 0, var.yres, 0xFFFF00);
    return shown("own mode yellow");
}

// Two of the server's frames (or of the device's own clock, if it is gone).
static bool two_frames() {
    uint32_t crtc = 0;
    return ioctl(fd, FBIO_WAITFORVSYNC, &crtc) == 0 && ioctl(fd, FBIO_WAITFORVSYNC, &crtc) == 0;
}

static bool attack() {
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        return fail("FBIOGET_VSCREENINFO");
    }
    fb_var_screeninfo huge = var;
    huge.bits_per_pixel = 32;
    huge.xres_virtual = huge.yres_virtual = 0x80000000u;
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &huge) == 0 && ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0) {
        printf("virtual area 2^31 x 2^31: accepted, line_length %u smem_len %u\n", fix.line_length, fix.smem_len);
        two_frames();
    } else {
        printf("virtual area 2^31 x 2^31: %s\n", strerror(errno));
    }
    fflush(stdout);
    if (!set_mode(
            [](fb_var_screeninfo* v) {
                v->bits_per_pixel = 16;
                v->xres_virtual = v->xres;
                v->yres_virtual = v->yres;
                v->red = {11, 5, 0};
                v->green = {5, 6, 0};
                v->blue = {0, 5, 0};
                v->transp = {0, 0, 0};
            },
            &var, &fix)) {
        return false;
    }
    uint8_t* memory = map_memory(fix);
    if (memory == nullptr) {
        return false;
    }
    fill(memory, var, fix, 0, var.yres, 0xF800);
    // The shared page, found as the preloaded library finds it.
    const char* shared_fds = getenv("VYX_FBDEV_FRAMEBUFFER");
    void* mapped = MAP_FAILED;
    if (shared_fds == nullptr || (mapped = mmap(nullptr, framebuffer_slots_offset, PROT_READ | PROT_WRITE, MAP_SHARED,
                                                atoi(shared_fds), 0)) == MAP_FAILED) {
        return fail("the shared page");
    }
    framebuffer_shared* page = static_cast<framebuffer_shared*>(mapped);
    const framebuffer_shared honest = *page;
    void (*tamperings[])(framebuffer_shared*) = {
        [](framebuffer_shared* p) { p->slot = 0x7fffffffu; },
        [](framebuffer_shared* p) { p->slot = framebuffer_slot_count; },
        [](framebuffer_shared* p) { p->mode.yoffset = 0xfffffff0u; },
        [](framebuffer_shared* p) { p->mode.xoffset = 0xfffffff0u; },
        [](framebuffer_shared* p) { p->mode.bits_per_pixel = 0; },
        [](framebuffer_shared* p) { p->mode.xres_virtual = 1; },
        [](framebuffer_shared* p) { p->mode.xres_virtual = p->mode.yres_virtual = 0x80000000u; },
        [](framebuffer_shared* p) { p->slot_bytes = 1ull << 40; },
    };
    for (auto tamper : tamperings) {
        tamper(page);
        two_frames();
        page->slot = honest.slot;
        page->slot_bytes = honest.slot_bytes;
        page->mode = honest.mode;
    }
    printf("page tampered with and restored\n");
    munmap(mapped, framebuffer_slots_offset);
    return shown("rgb565 red");
}

int main(int argc, char** argv) {
    fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        return fail("open") ? 0 : 1;
    }
    if (argc == 2 && strcmp(argv[1], "attack") == 0) {
        return attack() ? 0 : 1;
    }
    return run() ? 0 : 1;
}
