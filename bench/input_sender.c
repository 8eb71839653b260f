/* input_sender: sends keys and clicks to a window through XTest, for the
 * benchmark's input timings.
 *
 *   input_sender keys PID COUNT INTERVAL_MS
 *   input_sender clicks PID COUNT INTERVAL_MS
 *       Finds the window of process PID, puts the pointer at its centre and the
 *       focus on it, then COUNT times: presses the key "a" (or the left button),
 *       prints "sent NS" with CLOCK_MONOTONIC in nanoseconds as soon as XSync says
 *       the server has the press, releases it and waits INTERVAL_MS.
 *   input_sender screen PID COUNT INTERVAL_MS AX AY BX BY X Y W H
 *       Clicks alternately at A and at B (window pixels) and after each click polls
 *       the W x H region at X, Y of the window until it changes; prints
 *       "changed MS" (from the click known to be at the server to the first read
 *       showing the change) or "timeout" for each, after "clicked NS", the
 *       CLOCK_MONOTONIC time the click was known to be at the server.
 *
 * Polling sleeps a little between reads so that the probe does not starve the X
 * server it reads. In screen mode the pause after each change is INTERVAL_MS plus
 * a part of 20 ms that differs from click to click: a click follows the change
 * the last one made, which follows one of the viewer's presents, so a fixed pause
 * would put every click at the same point of the viewer's frame.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const int poll_interval_us = 200;
static const int change_timeout_ms = 1000;

struct rect {
    Window window;
    int x, y, width, height;
};

static int64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void sleep_us(int microseconds) {
    struct timespec pause = {microseconds / 1000000, (long)(microseconds % 1000000) * 1000};
    nanosleep(&pause, NULL);
}

/* Windows vanish when a program quits mid-query; Xlib's default handler would exit. */
static int ignore_x_error(Display* connection, XErrorEvent* error) {
    (void)connection;
    (void)error;
    return 0;
}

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
            best->window = parent;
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

/* The window manager moves a new window into place: wait until its geometry has
 * been the same for a while. */
static int settled_window(Display* connection, long pid, struct rect* found) {
    const int64_t deadline = monotonic_ns() + 10 * 1000000000LL;
    struct rect last = {0, 0, 0, 0, 0};
    int64_t since = monotonic_ns();
    while (monotonic_ns() < deadline) {
        struct rect now = {0, 0, 0, 0, 0};
        XSync(connection, False);
        find_window_of(connection, DefaultRootWindow(connection), pid, &now);
        if (now.width == 0 || memcmp(&now, &last, sizeof now) != 0) {
            last = now;
            since = monotonic_ns();
        } else if (monotonic_ns() - since >= 300000000LL) {
            *found = now;
            return 1;
        }
        sleep_us(20000);
    }
    return 0;
}

static void move_to(Display* connection, int x, int y) {
    XTestFakeMotionEvent(connection, DefaultScreen(connection), x, y, CurrentTime);
    XSync(connection, False);
}

static int run_presses(Display* connection, const struct rect* window, int keys, int count, int interval_ms) {
    move_to(connection, window->x + window->width / 2, window->y + window->height / 2);
    XSetInputFocus(connection, window->window, RevertToParent, CurrentTime);
    XSync(connection, False);
    sleep_us(300000);
    const KeyCode key = XKeysymToKeycode(connection, XK_a);
    for (int i = 0; i < count; ++i) {
        if (keys) {
            XTestFakeKeyEvent(connection, key, True, CurrentTime);
        } else {
            XTestFakeButtonEvent(connection, 1, True, CurrentTime);
        }
        XSync(connection, False);
        const int64_t sent = monotonic_ns();
        printf("sent %lld\n", (long long)sent);
        fflush(stdout);
        sleep_us(10000);
        if (keys) {
            XTestFakeKeyEvent(connection, key, False, CurrentTime);
        } else {
            XTestFakeButtonEvent(connection, 1, False, CurrentTime);
        }
        XSync(connection, False);
        sleep_us(interval_ms * 1000);
    }
    return 0;
}

static XImage* read_region(Display* connection, int x, int y, int width, int height) {
    return XGetImage(connection, DefaultRootWindow(connection), x, y, (unsigned)width, (unsigned)height, AllPlanes,
                     ZPixmap);
}

static int same_image(const XImage* a, const XImage* b) {
    return a != NULL && b != NULL && a->height == b->height && a->bytes_per_line == b->bytes_per_line &&
           memcmp(a->data, b->data, (size_t)a->bytes_per_line * (size_t)a->height) == 0;
}

static int run_screen(Display* connection, const struct rect* window, int count, int interval_ms, const int* at) {
    const int x = window->x + at[4], y = window->y + at[5], width = at[6], height = at[7];
    for (int i = 0; i < count; ++i) {
        const int* target = at + (i % 2) * 2;
        move_to(connection, window->x + target[0], window->y + target[1]);
        /* The motion reaches the program well before the click, so that the click
         * alone is timed. */
        sleep_us(30000);
        XImage* before = read_region(connection, x, y, width, height);
        XTestFakeButtonEvent(connection, 1, True, CurrentTime);
        XTestFakeButtonEvent(connection, 1, False, CurrentTime);
        XSync(connection, False);
        const int64_t sent = monotonic_ns();
        printf("clicked %lld\n", (long long)sent);
        int64_t changed = 0;
        while (before != NULL && monotonic_ns() - sent < change_timeout_ms * 1000000LL) {
            XImage* now = read_region(connection, x, y, width, height);
            const int64_t read_at = monotonic_ns();
            const int same = same_image(before, now);
            if (now != NULL) {
                XDestroyImage(now);
            }
            if (!same) {
                changed = read_at;
                break;
            }
            sleep_us(poll_interval_us);
        }
        if (before != NULL) {
            XDestroyImage(before);
        }
        if (changed != 0) {
            printf("changed %.3f\n", (double)(changed - sent) / 1e6);
        } else {
            printf("timeout\n");
        }
        fflush(stdout);
        /* 7.129 ms more each click, modulo 20 ms: every phase of a frame alike. */
        sleep_us(interval_ms * 1000 + (int)(((long)i * 7129) % 20000));
    }
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: input_sender keys|clicks PID COUNT INTERVAL_MS\n"
            "       input_sender screen PID COUNT INTERVAL_MS AX AY BX BY X Y W H\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        return usage();
    }
    const int keys = strcmp(argv[1], "keys") == 0, clicks = strcmp(argv[1], "clicks") == 0;
    const int screen = strcmp(argv[1], "screen") == 0;
    if (!(keys || clicks || screen) || (screen ? argc != 13 : argc != 5)) {
        return usage();
    }
    const long pid = atol(argv[2]);
    const int count = atoi(argv[3]), interval_ms = atoi(argv[4]);
    int at[8] = {0};
    for (int i = 0; screen && i < 8; ++i) {
        at[i] = atoi(argv[5 + i]);
    }
    Display* connection = XOpenDisplay(NULL);
    if (connection == NULL) {
        fprintf(stderr, "input_sender: cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_error);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection, &event_base, &error_base, &major, &minor)) {
        fprintf(stderr, "input_sender: the X server has no XTest\n");
        XCloseDisplay(connection);
        return 1;
    }
    struct rect window = {0, 0, 0, 0, 0};
    if (!settled_window(connection, pid, &window)) {
        fprintf(stderr, "input_sender: no window of process %ld\n", pid);
        XCloseDisplay(connection);
        return 1;
    }
    printf("window %d %d %d %d\n", window.x, window.y, window.width, window.height);
    fflush(stdout);
    const int status = screen ? run_screen(connection, &window, count, interval_ms, at)
                              : run_presses(connection, &window, keys, count, interval_ms);
    XCloseDisplay(connection);
    return status;
}
