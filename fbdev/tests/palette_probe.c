// A palette program of a board with an 8-bit mode, run once fbset has set the
// depth: prints the mode and the colour map it finds, draws four bands of
// indices 1, 6, 9 and 15 under the default map, then puts new colours for those
// registers without drawing again; after each picture it waits for two frames,
// prints a line and waits for a line on stdin, so the test reads the screen in
// between. Then it makes the calls whose answers the kernel's fbcmap.c decides
// and prints each answer. Exits 1 on the first failed call it needs.
//
//   palette_probe read   prints registers 1, 6, 9 and 15 as another process of
//   the command finds them, and nothing else.
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static int fd = -1;

static int fail(const char* what) {
    printf("%s: %s\n", what, strerror(errno));
    fflush(stdout);
    return 1;
}

// The answer of one call, as the program sees it: 0, or the errno's name.
static const char* answer(int result) {
    if (result == 0) {
        return "0";
    }
    switch (errno) {
        case EINVAL:
            return "EINVAL";
        case EFAULT:
            return "EFAULT";
        case E2BIG:
            return "E2BIG";
        case ENOMEM:
            return "ENOMEM";
        default:
            return strerror(errno);
    }
}

static const unsigned shown_registers[4] = {1, 6, 9, 15};

// Prints registers 1, 6, 9 and 15 as red/green/blue/transp in hex.
static int print_registers(const char* what) {
    uint16_t red[256], green[256], blue[256], transp[256];
    struct fb_cmap map = {0, 256, red, green, blue, transp};
    if (ioctl(fd, FBIOGETCMAP, &map) != 0) {
        return fail("FBIOGETCMAP");
    }
    printf("%s:", what);
    for (int i = 0; i < 4; i++) {
        const unsigned r = shown_registers[i];
        printf(" %u=%04x/%04x/%04x/%04x", r, red[r], green[r], blue[r], transp[r]);
    }
    printf("\n");
    fflush(stdout);
    return 0;
}

// Waits for two frames, prints name and waits for the go-ahead.
static int shown(const char* name) {
    uint32_t crtc = 0;
    if (ioctl(fd, FBIO_WAITFORVSYNC, &crtc) != 0 || ioctl(fd, FBIO_WAITFORVSYNC, &crtc) != 0) {
        return fail("FBIO_WAITFORVSYNC");
    }
    printf("%s\n", name);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != NULL ? 0 : 1;
}

// The calls whose answers fbcmap.c and fb_chrdev.c decide.
static void bounds(void) {
    uint16_t red[300], green[300], blue[300];
    memset(red, 0, sizeof red);
    memset(green, 0, sizeof green);
    memset(blue, 0, sizeof blue);
    // A readable page, then one that is not.
    uint8_t* pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || mprotect(pages + 4096, 4096, PROT_NONE) != 0) {
        fail("mmap");
        return;
    }
    uint16_t* wild = (uint16_t*)(pages + 4096);
    const struct {
        const char* name;
        unsigned long request;
        struct fb_cmap map;
    } calls[] = {
        {"put no entries", FBIOPUTCMAP, {0, 0, red, green, blue, NULL}},
        {"put 2^30 entries", FBIOPUTCMAP, {0, 1u << 30, red, green, blue, NULL}},
        {"put 4 Mi entries", FBIOPUTCMAP, {0, 4u << 20, red, green, blue, NULL}},
        {"put an unreadable green", FBIOPUTCMAP, {0, 16, red, wild, blue, NULL}},
        {"put an unreadable transp", FBIOPUTCMAP, {0, 16, red, green, blue, wild}},
        {"put an array running off its end", FBIOPUTCMAP, {0, 300, red, green, wild - 100, NULL}},
        {"put a negative start", FBIOPUTCMAP, {0x80000000u, 1, red, green, blue, NULL}},
        {"put a negative start, unreadable", FBIOPUTCMAP, {0x80000000u, 1, wild, green, blue, NULL}},
        {"put past the map", FBIOPUTCMAP, {256, 1, red, green, blue, NULL}},
        {"get no entries", FBIOGETCMAP, {0, 0, red, green, blue, NULL}},
        {"get past the map", FBIOGETCMAP, {256, 1, red, green, blue, NULL}},
        {"get a negative start", FBIOGETCMAP, {0x80000000u, 1, red, green, blue, NULL}},
        {"get into an unwritable blue", FBIOGETCMAP, {0, 16, red, green, wild, NULL}},
        {"get 300 from 250", FBIOGETCMAP, {250, 300, red, green, blue, NULL}},
    };
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        struct fb_cmap map = calls[i].map;
        printf("%s: %s\n", calls[i].name, answer(ioctl(fd, calls[i].request, &map)));
    }
    fflush(stdout);
    munmap(pages, 8192);
}

int main(int argc, char** argv) {
    fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        return fail("open");
    }
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        return print_registers("another process");
    }
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        return fail("FBIOGET_VSCREENINFO");
    }
    printf("%ux%u at %u bpp, visual %s, line %u, red %u/%u green %u/%u blue %u/%u\n", var.xres, var.yres,
           var.bits_per_pixel, fix.visual == FB_VISUAL_PSEUDOCOLOR ? "pseudocolour" : "other", fix.line_length,
           var.red.offset, var.red.length, var.green.offset, var.green.length, var.blue.offset, var.blue.length);
    if (print_registers("default") != 0) {
        return 1;
    }
    uint8_t* memory = mmap(NULL, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        return fail("mmap");
    }
    // Four bands across the screen, one register each.
    for (uint32_t y = 0; y < var.yres; y++) {
        for (uint32_t x = 0; x < var.xres; x++) {
            memory[(size_t)y * fix.line_length + x] = (uint8_t)shown_registers[x * 4 / var.xres];
        }
    }
    if (shown("default colours drawn") != 0) {
        return 1;
    }
    // Register 6 to 15 in one put, with transparency; register 1 alone, without.
    uint16_t red[10], green[10], blue[10], transp[10];
    for (int i = 0; i < 10; i++) {
        red[i] = green[i] = blue[i] = transp[i] = 0;
    }
    red[0] = 0xff00, green[0] = 0x8000, blue[0] = 0x0000, transp[0] = 0x1234;  // 6: orange
    red[3] = 0x2000, green[3] = 0xc0ff, blue[3] = 0x4000, transp[3] = 0xffff;  // 9
    red[9] = 0x8080, green[9] = 0x0000, blue[9] = 0xffff;                      // 15: violet
    struct fb_cmap six_to_fifteen = {6, 10, red, green, blue, transp};
    uint16_t one_red = 0x1100, one_green = 0x2200, one_blue = 0x3300;
    struct fb_cmap one = {1, 1, &one_red, &one_green, &one_blue, NULL};
    if (ioctl(fd, FBIOPUTCMAP, &six_to_fifteen) != 0 || ioctl(fd, FBIOPUTCMAP, &one) != 0) {
        return fail("FBIOPUTCMAP");
    }
    if (print_registers("put") != 0 || shown("new colours put") != 0) {
        return 1;
    }
    bounds();
    return print_registers("after the bounds");
}
