/* pixel_probe: reads screen pixels with XGetImage, for the benchmark's timings.
 *
 *   pixel_probe setup RRGGBB
 *       Paints the root window one colour and parks the pointer in a corner, so
 *       that the first frame of a viewer is a visible change and no drawn pointer
 *       sits on the pixel we read.
 *   pixel_probe first TIMEOUT_MS
 *       Reads the pixel at the screen's centre, prints "ready", then polls until it
 *       changes and prints "changed WALLCLOCK_US RRGGBB". The caller notes the
 *       wall clock just before it execs the viewer; the difference is the time to
 *       the first frame on screen.
 *   pixel_probe latency PID WIDTH HEIGHT CHANGES
 *       Finds the window of process PID, works out which screen pixel shows which
 *       pixel of the WIDTH x HEIGHT image in /tmp/fb0, then CHANGES times: writes a
 *       small block of a new colour there and polls that screen pixel until it
 *       shows the colour. Prints the median and 95th percentile in milliseconds,
 *       then every sample.
 *
 * Polling sleeps a little between reads so that the probe does not starve the X
 * server that the viewer is presenting to.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static const int poll_interval_us = 200;
static const int change_timeout_ms = 3000;
/* Half the side of the block written per change: wide enough to cover the
 * filter footprint of linear scaling at any of the benchmark's scale factors. */
static const int block_half = 8;

static int64_t monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int64_t wallclock_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void sleep_us(int microseconds) {
    struct timespec pause = {microseconds / 1000000, (long)(microseconds % 1000000) * 1000};
    nanosleep(&pause, NULL);
}

/* Windows vanish when a viewer quits mid-query; Xlib's default handler would exit. */
static int ignore_x_error(Display* connection, XErrorEvent* error) {
    (void)connection;
    (void)error;
    return 0;
}

static Display* open_display(void) {
    Display* connection = XOpenDisplay(NULL);
    if (connection == NULL) {
        fprintf(stderr, "pixel_probe: cannot open display\n");
        exit(1);
    }
    XSetErrorHandler(ignore_x_error);
    return connection;
}

static uint32_t read_pixel(Display* connection, int x, int y) {
    XImage* image = XGetImage(connection, DefaultRootWindow(connection), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == NULL) {
        return 0xFFFFFFFFu;
    }
    const uint32_t pixel = (uint32_t)XGetPixel(image, 0, 0) & 0xFFFFFFu;
    XDestroyImage(image);
    return pixel;
}

static int same_colour(uint32_t a, uint32_t b) {
    /* Filtering and dithering may move a channel by a step or two. */
    for (int shift = 0; shift < 24; shift += 8) {
        const int difference = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
        if (difference > 3 || difference < -3) {
            return 0;
        }
    }
    return 1;
}

static int run_setup(const char* colour_text) {
    Display* connection = open_display();
    const Window root = DefaultRootWindow(connection);
    XSetWindowBackground(connection, root, strtoul(colour_text, NULL, 16));
    XClearWindow(connection, root);
    XWarpPointer(connection, None, root, 0, 0, 0, 0, DisplayWidth(connection, 0) - 1, DisplayHeight(connection, 0) - 1);
    XSync(connection, False);
    XCloseDisplay(connection);
    return 0;
}

static int run_first(int timeout_ms) {
    Display* connection = open_display();
    const int x = DisplayWidth(connection, 0) / 2;
    const int y = DisplayHeight(connection, 0) / 2;
    const uint32_t initial = read_pixel(connection, x, y);
    printf("ready\n");
    fflush(stdout);
    const int64_t deadline = monotonic_us() + (int64_t)timeout_ms * 1000;
    for (;;) {
        const uint32_t pixel = read_pixel(connection, x, y);
        if (pixel != initial) {
            printf("changed %lld %06x\n", (long long)wallclock_us(), pixel);
            XCloseDisplay(connection);
            return 0;
        }
        if (monotonic_us() >= deadline) {
            printf("timeout\n");
            XCloseDisplay(connection);
            return 1;
        }
        sleep_us(poll_interval_us);
    }
}

struct rect {
    int x, y, width, height;
};

static long window_pid(Display* connection, Window window) {
    static Atom pid_atom = None;
    if (pid_atom == None) {
        pid_atom = XInternAtom(connection, "_NET_WM_PID", False);
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = NULL;
    long pid = -1;
    if (XGetWindowProperty(connection, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        data != NULL) {
        if (count == 1 && format == 32) {
            pid = *(long*)data;
        }
        XFree(data);
    }
    return pid;
}

/* The largest viewable window below parent that belongs to pid, in root coordinates. */
static void find_window_of(Display* connection, Window parent, long pid, struct rect* best) {
    if (window_pid(connection, parent) == pid) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(connection, parent, &attributes) != 0 && attributes.map_state == IsViewable &&
            attributes.width * attributes.height > best->width * best->height) {
            Window child = 0;
            int x = 0, y = 0;
            XTranslateCoordinates(connection, parent, DefaultRootWindow(connection), 0, 0, &x, &y, &child);
            best->x = x;
            best->y = y;
            best->width = attributes.width;
            best->height = attributes.height;
        }
    }
    Window root = 0, parent_of = 0;
    Window* children = NULL;
    unsigned int count = 0;
    if (XQueryTree(connection, parent, &root, &parent_of, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            find_window_of(connection, children[i], pid, best);
        }
        if (children != NULL) {
            XFree(children);
        }
    }
}

/* SDL may replace its first window and the window manager moves it into place:
 * wait until the geometry has been the same for a while. */
static int settled_window(Display* connection, long pid, struct rect* found) {
    const int64_t deadline = monotonic_us() + 10 * 1000000;
    struct rect last = {0, 0, 0, 0};
    int64_t since = monotonic_us();
    while (monotonic_us() < deadline) {
        struct rect now = {0, 0, 0, 0};
        XSync(connection, False);
        find_window_of(connection, DefaultRootWindow(connection), pid, &now);
        if (now.width == 0 || memcmp(&now, &last, sizeof now) != 0) {
            last = now;
            since = monotonic_us();
        } else if (monotonic_us() - since >= 300000) {
            *found = now;
            return 1;
        }
        sleep_us(20000);
    }
    return 0;
}

static int compare_int64(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a;
    const int64_t y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

static void fill_block(uint32_t* pixels, int width, int height, int cx, int cy, uint32_t colour) {
    for (int y = cy - block_half; y < cy + block_half; ++y) {
        if (y < 0 || y >= height) {
            continue;
        }
        for (int x = cx - block_half; x < cx + block_half; ++x) {
            if (x >= 0 && x < width) {
                pixels[(size_t)y * (size_t)width + (size_t)x] = colour;
            }
        }
    }
}

static int run_latency(long pid, int width, int height, int changes) {
    Display* connection = open_display();
    struct rect window;
    if (!settled_window(connection, pid, &window)) {
        fprintf(stderr, "pixel_probe: no window of process %ld\n", pid);
        return 1;
    }
    /* Where the letterboxed image lands in the window: scaled to fit, centred. */
    const double scale_x = (double)window.width / width;
    const double scale_y = (double)window.height / height;
    const double scale = scale_x < scale_y ? scale_x : scale_y;
    const double image_left = window.x + (window.width - width * scale) / 2;
    const double image_top = window.y + (window.height - height * scale) / 2;
    /* Read the centre of the part of the image that is on screen. */
    const int screen_width = DisplayWidth(connection, 0);
    const int screen_height = DisplayHeight(connection, 0);
    double left = image_left > 0 ? image_left : 0;
    double top = image_top > 0 ? image_top : 0;
    double right = image_left + width * scale;
    double bottom = image_top + height * scale;
    right = right < screen_width ? right : screen_width;
    bottom = bottom < screen_height ? bottom : screen_height;
    if (right - left < 1 || bottom - top < 1) {
        fprintf(stderr, "pixel_probe: the image is not on screen\n");
        return 1;
    }
    const int screen_x = (int)((left + right) / 2);
    const int screen_y = (int)((top + bottom) / 2);
    const int image_x = (int)((screen_x + 0.5 - image_left) / scale);
    const int image_y = (int)((screen_y + 0.5 - image_top) / scale);
    printf("window %d %d %d %d\n", window.x, window.y, window.width, window.height);
    printf("point screen %d %d image %d %d\n", screen_x, screen_y, image_x, image_y);

    const size_t size_bytes = (size_t)width * (size_t)height * 4;
    const int fd = open("/tmp/fb0", O_RDWR);
    uint32_t* pixels = fd < 0 ? MAP_FAILED : mmap(NULL, size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("pixel_probe: /tmp/fb0");
        return 1;
    }

    /* Two colours far from black and from each other; alpha byte left 0 as vyx ignores it. */
    static const uint32_t colours[2] = {0xE01040u, 0x20C0A0u};
    int64_t* samples = calloc((size_t)changes, sizeof *samples);
    int count = 0;
    int timeouts = 0;
    unsigned int seed = (unsigned int)pid;
    for (int i = 0; i < changes; ++i) {
        const uint32_t colour = colours[i % 2];
        fill_block(pixels, width, height, image_x, image_y, colour);
        const int64_t written = monotonic_us();
        const int64_t deadline = written + (int64_t)change_timeout_ms * 1000;
        int seen = 0;
        while (!seen && monotonic_us() < deadline) {
            if (same_colour(read_pixel(connection, screen_x, screen_y), colour)) {
                seen = 1;
            } else {
                sleep_us(poll_interval_us);
            }
        }
        if (seen) {
            samples[count++] = monotonic_us() - written;
        } else {
            ++timeouts;
        }
        /* A random pause so the writes fall at every phase of the viewer's frame. */
        sleep_us(rand_r(&seed) % 20000);
    }
    munmap(pixels, size_bytes);
    close(fd);
    XCloseDisplay(connection);

    if (count == 0) {
        printf("latency none samples 0 timeouts %d\n", timeouts);
        free(samples);
        return 1;
    }
    qsort(samples, (size_t)count, sizeof *samples, compare_int64);
    /* Nearest-rank percentiles. */
    const int64_t median = samples[(count + 1) / 2 - 1];
    int p95_rank = (95 * count + 99) / 100;
    const int64_t p95 = samples[p95_rank - 1];
    printf("latency median %.2f p95 %.2f samples %d timeouts %d\n", median / 1000.0, p95 / 1000.0, count, timeouts);
    /* Every sample too, so that the caller can pool several runs. */
    printf("samples_ms");
    for (int i = 0; i < count; ++i) {
        printf(" %.2f", samples[i] / 1000.0);
    }
    printf("\n");
    free(samples);
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: pixel_probe setup RRGGBB\n"
            "       pixel_probe first TIMEOUT_MS\n"
            "       pixel_probe latency PID WIDTH HEIGHT CHANGES\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "setup") == 0) {
        return run_setup(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "first") == 0) {
        return run_first(atoi(argv[2]));
    }
    if (argc == 6 && strcmp(argv[1], "latency") == 0) {
        const int changes = atoi(argv[5]);
        if (changes <= 0) {
            return usage();
        }
        return run_latency(atol(argv[2]), atoi(argv[3]), atoi(argv[4]), changes);
    }
    return usage();
}
