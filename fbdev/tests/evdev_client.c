/* A client of Debian's libevdev, run under vyx-fbdev by the input tests: opens
 * each device path given, says what libevdev found, then prints every event it
 * reads, one line each, until killed:
 *   device 1 "vyx pointer" ABS_X 0..639 ABS_Y 0..479
 *   1 EV_ABS ABS_X 120
 * and after each SYN_REPORT the pointer's or touchscreen's state:
 *   1 frame x=120 y=7 left=1 right=0 middle=0
 * Each device is opened and read by a process of its own, as by programs of their own (vyx-fbdev gives a
 * process that holds the pointer and the touchscreen a click from one of them only); "ready" once all are open.
 * The others end with the first.
 */
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#define MAX_DEVICES 3

static void describe(int index, const struct libevdev* device) {
    printf("device %d \"%s\"", index, libevdev_get_name(device));
    for (unsigned int axis = 0; axis <= ABS_MAX; axis++) {
        if (libevdev_has_event_code(device, EV_ABS, axis)) {
            printf(" %s %d..%d", libevdev_event_code_get_name(EV_ABS, axis), libevdev_get_abs_minimum(device, axis),
                   libevdev_get_abs_maximum(device, axis));
        }
    }
    printf(" direct=%d\n", libevdev_has_property(device, INPUT_PROP_DIRECT));
}

/* The device's state after a frame, as libevdev keeps it. */
static void print_frame(int index, const struct libevdev* device) {
    if (libevdev_has_event_code(device, EV_KEY, BTN_LEFT)) {
        printf("%d frame x=%d y=%d left=%d right=%d middle=%d\n", index,
               libevdev_get_event_value(device, EV_ABS, ABS_X), libevdev_get_event_value(device, EV_ABS, ABS_Y),
               libevdev_get_event_value(device, EV_KEY, BTN_LEFT), libevdev_get_event_value(device, EV_KEY, BTN_RIGHT),
               libevdev_get_event_value(device, EV_KEY, BTN_MIDDLE));
    } else if (libevdev_has_event_code(device, EV_KEY, BTN_TOUCH)) {
        printf("%d frame x=%d y=%d touch=%d slot x=%d y=%d id=%d\n", index,
               libevdev_get_event_value(device, EV_ABS, ABS_X), libevdev_get_event_value(device, EV_ABS, ABS_Y),
               libevdev_get_event_value(device, EV_KEY, BTN_TOUCH),
               libevdev_get_slot_value(device, 0, ABS_MT_POSITION_X),
               libevdev_get_slot_value(device, 0, ABS_MT_POSITION_Y),
               libevdev_get_slot_value(device, 0, ABS_MT_TRACKING_ID));
    }
}

int main(int argc, char** argv) {
    struct libevdev* devices[MAX_DEVICES] = {0};
    struct pollfd polled[MAX_DEVICES];
    const int count = argc - 1 < MAX_DEVICES ? argc - 1 : MAX_DEVICES;
    setvbuf(stdout, NULL, _IOLBF, 0);
    int opened[2];
    if (pipe(opened) != 0) {
        return 1;
    }
    int mine = 0;
    for (int i = 1; i < count; i++) {
        const pid_t child = fork();
        if (child < 0) {
            return 1;
        }
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) {
                return 1;
            }
            mine = i;
            break;
        }
    }
    if (mine == 0) {
        close(opened[1]);
    }
    for (int i = mine; i < count && i == mine; i++) {
        const int fd = open(argv[i + 1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "%s: %s\n", argv[i + 1], strerror(errno));
            return 1;
        }
        const int error = libevdev_new_from_fd(fd, &devices[i]);
        if (error < 0) {
            fprintf(stderr, "%s: libevdev_new_from_fd: %s\n", argv[i + 1], strerror(-error));
            return 1;
        }
        polled[i].fd = fd;
        polled[i].events = POLLIN;
        describe(i, devices[i]);
    }
    if (mine != 0) {
        if (write(opened[1], "o", 1) != 1) {
            return 1;
        }
        close(opened[1]);
    } else {
        char byte;
        for (int told = 1; told < count; told++) {
            if (read(opened[0], &byte, 1) != 1) {
                return 1; /* one could not open its device */
            }
        }
        printf("ready\n");
    }
    close(opened[0]);
    for (;;) {
        if (poll(&polled[mine], count > 0 ? 1 : 0, -1) < 0 && errno != EINTR) {
            return 1;
        }
        for (int i = mine; i < count && i == mine; i++) {
            if ((polled[i].revents & (POLLHUP | POLLERR)) != 0) {
                printf("%d hangup\n", i);
                return 1;
            }
            struct input_event event;
            int flag = LIBEVDEV_READ_FLAG_NORMAL;
            int result;
            while ((result = libevdev_next_event(devices[i], flag, &event)) >= 0) {
                if (result == LIBEVDEV_READ_STATUS_SYNC) {
                    flag = LIBEVDEV_READ_FLAG_SYNC;
                    printf("%d sync\n", i);
                }
                printf("%d %s %s %d\n", i, libevdev_event_type_get_name(event.type),
                       libevdev_event_code_get_name(event.type, event.code), event.value);
                if (event.type == EV_SYN && event.code == SYN_REPORT) {
                    print_frame(i, devices[i]);
                }
            }
            if (result != -EAGAIN && result != -EINTR) {
                printf("%d error %s\n", i, strerror(-result));
                return 1;
            }
        }
    }
}
