// Asks vyx for present records as a program pacing itself on vyx's frames would,
// on two connections, a and b, and prints what comes, a line each, flushed:
// "hello W H SERVED" for a's hello, "a SEQUENCE NS NEXT" and "b SEQUENCE NS NEXT"
// for each present record (NEXT its next_read_ns); after 20 on a, a asks to stop ("stop NS", the time it asked);
// once b has 10 more timed after that, a hangs up ("left"); after 10 more on b,
// "restart me", and b waits for vyx to go, connects again to the next one and
// asks again ("again"); after 10 records from that vyx, "end". Input records are
// not printed. Exits 1 with a line on stderr on anything unexpected.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/vyx_input_client.h"

static int64_t monotonic_ns() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Connects and asks, retrying for 10 s while no vyx listens; -1 after a line on stderr.
static int connect_asking(vyx_input_hello* hello) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = vyx_input_connect(hello);
        if (fd >= 0) {
            if (!vyx_input_ask_presents(fd, *hello, true)) {
                fprintf(stderr, "present_reader: asking: %s\n", strerror(errno));
                close(fd);
                return -1;
            }
            return fd;
        }
        // A vyx that is going may still take a connection into its backlog and then
        // reset it as it closes its socket: that, too, is no vyx yet.
        if (errno != ECONNREFUSED && errno != ENOENT && errno != ECONNRESET) {
            break;
        }
        usleep(50000);
    }
    fprintf(stderr, "present_reader: connect: %s\n", strerror(errno));
    return -1;
}

// The next message on fd: 1 and the record if a present record, 0 for an input
// record, -1 at the end of the stream.
static int next(int fd, vyx_present_record* present) {
    vyx_input_record record;
    ssize_t got;
    do {
        got = recv(fd, &record, sizeof record, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof record)) {
        return -1;
    }
    if (record.device != VYX_INPUT_PRESENTS) {
        return 0;
    }
    memcpy(present, &record, sizeof *present);
    return 1;
}

int main() {
    vyx_input_hello hello = {};
    int a = connect_asking(&hello);
    if (a < 0) {
        return 1;
    }
    printf("hello %u %u %u\n", hello.width, hello.height, hello.served);
    vyx_input_hello b_hello = {};
    int b = connect_asking(&b_hello);
    if (b < 0) {
        return 1;
    }
    int a_count = 0, b_after = 0;
    int64_t stop_ns = -1;
    enum { both, a_stopped, a_left, restarting, again } phase = both;
    for (;;) {
        fflush(stdout);
        pollfd fds[2] = {{b, POLLIN, 0}, {a, POLLIN, 0}};
        if (poll(fds, a >= 0 ? 2 : 1, -1) < 0) {
            continue;
        }
        vyx_present_record present;
        if (a >= 0 && fds[1].revents != 0) {
            const int got = next(a, &present);
            if (got < 0) {
                fprintf(stderr, "present_reader: a lost vyx\n");
                return 1;
            }
            if (got == 1) {
                printf("a %" PRIu64 " %" PRId64 " %" PRIu32 "\n", present.sequence, present.time_ns,
                       present.next_read_ns);
                if (++a_count == 20 && phase == both) {
                    if (!vyx_input_ask_presents(a, hello, false)) {
                        fprintf(stderr, "present_reader: stopping: %s\n", strerror(errno));
                        return 1;
                    }
                    stop_ns = monotonic_ns();
                    printf("stop %" PRId64 "\n", stop_ns);
                    phase = a_stopped;
                }
            }
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const int got = next(b, &present);
        if (got < 0) {
            if (phase != restarting) {
                fprintf(stderr, "present_reader: b lost vyx\n");
                return 1;
            }
            close(b);
            b = connect_asking(&b_hello);
            if (b < 0) {
                return 1;
            }
            printf("again\n");
            phase = again;
            b_after = 0;
            continue;
        }
        if (got == 0) {
            continue;
        }
        printf("b %" PRIu64 " %" PRId64 " %" PRIu32 "\n", present.sequence, present.time_ns, present.next_read_ns);
        if (phase == a_stopped && present.time_ns > stop_ns && ++b_after == 10) {
            close(a);
            a = -1;
            printf("left\n");
            phase = a_left;
            b_after = 0;
        } else if (phase == a_left && ++b_after == 10) {
            printf("restart me\n");
            phase = restarting;
        } else if (phase == again && ++b_after == 10) {
            printf("end\n");
            fflush(stdout);
            close(b);
            return 0;
        }
    }
}
