/* kms_flipper: full frames through vyx-fbdev's KMS card or its /dev/fb0, for the
 * benchmark's timings. Run under vyx-fbdev.
 *
 *   kms_flipper card WIDTH HEIGHT FRAMES
 *       Two dumb buffers, a mode set, then FRAMES times: every pixel of the back
 *       buffer written, a page flip with its event, the event awaited.
 *   kms_flipper fbdev WIDTH HEIGHT FRAMES
 *       The same pictures written into /dev/fb0, each followed by FBIO_WAITFORVSYNC.
 *   kms_flipper fbdev16 WIDTH HEIGHT FRAMES
 *       The same after setting /dev/fb0 to 16 bits per pixel (RGB565), which the
 *       card's server then converts into vyx's pixel file.
 *   Both print "frames N seconds S cpu_ms C": the frames, their wall time and
 *   this process's CPU time over them.
 *
 *   kms_flipper latency WIDTH HEIGHT COUNT SCREEN_X SCREEN_Y
 *       COUNT times: a flip to a new solid colour, then the screen pixel at
 *       SCREEN_X, SCREEN_Y (the image's centre, shown unscaled) read until it
 *       shows it, with the image's top and bottom rows above and below it at
 *       each read: a read where they show different pictures is a torn frame.
 *       Prints the median and 95th percentile in milliseconds, the flips seen
 *       torn, then every sample.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <linux/fb.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static const int change_timeout_ms = 3000;

struct buffer {
    uint32_t handle, pitch, fb;
    uint64_t size;
    uint32_t* pixels;
};

static int64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int64_t cpu_us(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (int64_t)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

static void fail(const char* what) {
    perror(what);
    exit(1);
}

static void make_buffer(int card, uint32_t width, uint32_t height, struct buffer* buffer) {
    struct drm_mode_create_dumb create = {.width = width, .height = height, .bpp = 32};
    if (ioctl(card, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        fail("CREATE_DUMB");
    }
    struct drm_mode_map_dumb map = {.handle = create.handle};
    if (ioctl(card, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        fail("MAP_DUMB");
    }
    buffer->pixels = mmap(NULL, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, card, (off_t)map.offset);
    if (buffer->pixels == MAP_FAILED) {
        fail("mmap");
    }
    struct drm_mode_fb_cmd add = {
        .width = width, .height = height, .pitch = create.pitch, .bpp = 32, .depth = 24, .handle = create.handle};
    if (ioctl(card, DRM_IOCTL_MODE_ADDFB, &add) != 0) {
        fail("ADDFB");
    }
    buffer->handle = create.handle;
    buffer->pitch = create.pitch;
    buffer->size = create.size;
    buffer->fb = add.fb_id;
}

/* The card with two buffers, the first shown at the connector's mode. */
static int open_card(uint32_t width, uint32_t height, struct buffer buffers[2]) {
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        fail("/dev/dri/card0");
    }
    make_buffer(card, width, height, &buffers[0]);
    make_buffer(card, width, height, &buffers[1]);
    struct drm_mode_modeinfo mode;
    struct drm_mode_get_connector connector = {
        .connector_id = 34, .count_modes = 1, .modes_ptr = (uint64_t)(uintptr_t)&mode};
    if (ioctl(card, DRM_IOCTL_MODE_GETCONNECTOR, &connector) != 0) {
        fail("GETCONNECTOR");
    }
    uint32_t connector_id = 34;
    struct drm_mode_crtc set = {.set_connectors_ptr = (uint64_t)(uintptr_t)&connector_id,
                                .count_connectors = 1,
                                .crtc_id = 32,
                                .fb_id = buffers[0].fb,
                                .mode_valid = 1,
                                .mode = mode};
    if (ioctl(card, DRM_IOCTL_MODE_SETCRTC, &set) != 0) {
        fail("SETCRTC");
    }
    return card;
}

static void fill(uint32_t* pixels, uint32_t width, uint32_t height, uint32_t pitch, uint32_t colour) {
    for (uint32_t y = 0; y < height; y++) {
        uint32_t* row = (uint32_t*)((uint8_t*)pixels + (size_t)y * pitch);
        for (uint32_t x = 0; x < width; x++) {
            row[x] = colour ^ (x & 0xFF);
        }
    }
}

/* Flips to buffer and waits for the flip's event. */
static void flip(int card, const struct buffer* buffer) {
    struct drm_mode_crtc_page_flip request = {.crtc_id = 32, .fb_id = buffer->fb, .flags = DRM_MODE_PAGE_FLIP_EVENT};
    if (ioctl(card, DRM_IOCTL_MODE_PAGE_FLIP, &request) != 0) {
        fail("PAGE_FLIP");
    }
    char event[256];
    for (;;) {
        struct pollfd polled = {card, POLLIN, 0};
        if (poll(&polled, 1, 3000) != 1) {
            fprintf(stderr, "kms_flipper: no flip event\n");
            exit(1);
        }
        const ssize_t got = read(card, event, sizeof event);
        if (got >= (ssize_t)sizeof(struct drm_event) && ((struct drm_event*)event)->type == DRM_EVENT_FLIP_COMPLETE) {
            return;
        }
    }
}

static int run_card(uint32_t width, uint32_t height, int frames) {
    struct buffer buffers[2];
    const int card = open_card(width, height, buffers);
    const int64_t start = monotonic_us(), start_cpu = cpu_us();
    for (int i = 0; i < frames; i++) {
        struct buffer* back = &buffers[(i + 1) % 2];
        fill(back->pixels, width, height, back->pitch, 0x102030u * (uint32_t)i);
        flip(card, back);
    }
    printf("frames %d seconds %.3f cpu_ms %.1f\n", frames, (monotonic_us() - start) / 1e6,
           (cpu_us() - start_cpu) / 1e3);
    return 0;
}

static int run_fbdev(uint32_t width, uint32_t height, int frames) {
    const int fd = open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail("/dev/fb0");
    }
    uint32_t* pixels = mmap(NULL, (size_t)width * height * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        fail("mmap /dev/fb0");
    }
    const int64_t start = monotonic_us(), start_cpu = cpu_us();
    for (int i = 0; i < frames; i++) {
        fill(pixels, width, height, width * 4, 0x102030u * (uint32_t)i);
        int screen = 0;
        ioctl(fd, FBIO_WAITFORVSYNC, &screen);
    }
    printf("frames %d seconds %.3f cpu_ms %.1f\n", frames, (monotonic_us() - start) / 1e6,
           (cpu_us() - start_cpu) / 1e3);
    return 0;
}

static int run_fbdev16(uint32_t width, uint32_t height, int frames) {
    const int fd = open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail("/dev/fb0");
    }
    struct fb_var_screeninfo mode;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &mode) != 0) {
        fail("FBIOGET_VSCREENINFO");
    }
    mode.bits_per_pixel = 16;
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &mode) != 0) {
        fail("FBIOPUT_VSCREENINFO 16 bpp");
    }
    const size_t bytes = (size_t)width * height * 2;
    uint16_t* pixels = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        fail("mmap /dev/fb0");
    }
    const int64_t start = monotonic_us(), start_cpu = cpu_us();
    for (int i = 0; i < frames; i++) {
        /* Two 16-bit pixels a word: the same number of stores per byte as above. */
        fill((uint32_t*)pixels, width / 2, height, width * 2, 0x10203040u * (uint32_t)i);
        int screen = 0;
        ioctl(fd, FBIO_WAITFORVSYNC, &screen);
    }
    printf("frames %d seconds %.3f cpu_ms %.1f\n", frames, (monotonic_us() - start) / 1e6,
           (cpu_us() - start_cpu) / 1e3);
    return 0;
}

static int compare_int64(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return x < y ? -1 : x > y;
}

static int run_latency(uint32_t width, uint32_t height, int count, int screen_x, int screen_y) {
    Display* connection = XOpenDisplay(NULL);
    if (connection == NULL) {
        fprintf(stderr, "kms_flipper: cannot open display\n");
        return 1;
    }
    struct buffer buffers[2];
    const int card = open_card(width, height, buffers);
    static const uint32_t colours[2] = {0xE01040u, 0x20C0A0u};
    int64_t* samples = calloc((size_t)count, sizeof *samples);
    int taken = 0, timeouts = 0, torn_flips = 0;
    unsigned int seed = 1;
    for (int i = 0; i < count; i++) {
        struct buffer* back = &buffers[(i + 1) % 2];
        for (uint32_t y = 0; y < height; y++) {
            uint32_t* row = (uint32_t*)((uint8_t*)back->pixels + (size_t)y * back->pitch);
            for (uint32_t x = 0; x < width; x++) {
                row[x] = colours[i % 2];
            }
        }
        const int64_t flipped = monotonic_us();
        flip(card, back);
        int seen = 0, torn = 0;
        const int top = screen_y - (int)height / 2 + 1, bottom = screen_y + ((int)height - 1) / 2 - 1;
        while (!seen && monotonic_us() < flipped + change_timeout_ms * 1000) {
            // One request for the whole column: the X server shows one picture to it.
            uint32_t ends[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
            XImage* column = XGetImage(connection, DefaultRootWindow(connection), screen_x, top, 1,
                                       (unsigned int)(bottom - top + 1), AllPlanes, ZPixmap);
            if (column != NULL) {
                ends[0] = (uint32_t)XGetPixel(column, 0, 0) & 0xFFFFFFu;
                ends[1] = (uint32_t)XGetPixel(column, 0, bottom - top) & 0xFFFFFFu;
                seen = ((uint32_t)XGetPixel(column, 0, screen_y - top) & 0xFFFFFFu) == colours[i % 2];
                XDestroyImage(column);
            }
            // Both ends read as one of our two pictures, but not the same one.
            const int ours =
                (ends[0] == colours[0] || ends[0] == colours[1]) && (ends[1] == colours[0] || ends[1] == colours[1]);
            torn |= ours && ends[0] != ends[1];
            if (!seen) {
                usleep(200);
            }
        }
        torn_flips += torn;
        if (seen) {
            samples[taken++] = monotonic_us() - flipped;
        } else {
            timeouts++;
        }
        usleep(rand_r(&seed) % 20000);  // flips at every phase of vyx's frame
    }
    if (taken == 0) {
        printf("latency none samples 0 timeouts %d torn %d\n", timeouts, torn_flips);
        return 1;
    }
    qsort(samples, (size_t)taken, sizeof *samples, compare_int64);
    printf("latency median_ms %.3f p95_ms %.3f samples %d timeouts %d torn %d\n", samples[(taken + 1) / 2 - 1] / 1e3,
           samples[(taken * 95 + 99) / 100 - 1] / 1e3, taken, timeouts, torn_flips);
    for (int i = 0; i < taken; i++) {
        printf("%.3f\n", samples[i] / 1e3);
    }
    free(samples);
    XCloseDisplay(connection);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "card") == 0) {
        return run_card((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 5 && strcmp(argv[1], "fbdev16") == 0) {
        return run_fbdev16((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 5 && strcmp(argv[1], "fbdev") == 0) {
        return run_fbdev((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), atoi(argv[4]));
    }
    if (argc == 7 && strcmp(argv[1], "latency") == 0) {
        return run_latency((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                           atoi(argv[6]));
    }
    fprintf(
        stderr,
        "usage: kms_flipper card|fbdev|fbdev16 WIDTH HEIGHT FRAMES | latency WIDTH HEIGHT COUNT SCREEN_X SCREEN_Y\n");
    return 2;
}
