/* input_reader: reads one of the input devices vyx-fbdev gives a program, for the
 * benchmark's input latency. Run under vyx-fbdev.
 *
 *   input_reader DEVICE COUNT
 *       Opens DEVICE (/dev/input/event0 or event1), asks for CLOCK_MONOTONIC
 *       timestamps, prints "ready", then prints "press NS" with CLOCK_MONOTONIC
 *       in nanoseconds as soon as read() returns each key or button press (value
 *       1), until COUNT presses, then ends. The sender's stamps pair with these by
 *       order.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static int64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: input_reader DEVICE COUNT\n");
        return 2;
    }
    const int count = atoi(argv[2]);
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "input_reader: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int clock = CLOCK_MONOTONIC;
    if (ioctl(fd, EVIOCSCLOCKID, &clock) != 0) {
        fprintf(stderr, "input_reader: EVIOCSCLOCKID: %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int presses = 0;
    struct input_event events[64];
    while (presses < count) {
        const ssize_t got = read(fd, events, sizeof events);
        /* Stamped before anything else: this is the moment the program has the event. */
        const int64_t now = monotonic_ns();
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            fprintf(stderr, "input_reader: read: %s\n", got < 0 ? strerror(errno) : "end of file");
            close(fd);
            return 1;
        }
        for (size_t i = 0; i < (size_t)got / sizeof events[0] && presses < count; ++i) {
            if (events[i].type == EV_KEY && events[i].value == 1) {
                printf("press %lld\n", (long long)now);
                ++presses;
            }
        }
        fflush(stdout);
    }
    close(fd);
    return 0;
}
