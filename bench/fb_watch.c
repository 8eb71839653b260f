/* fb_watch: notes when a region of the shared pixel file changes, for the
 * benchmark's breakdown of a program's click-to-screen time.
 *
 *   fb_watch PATH WIDTH X Y W H
 *       Maps PATH (rows of WIDTH pixels of 4 bytes), prints "ready", then every
 *       100 us compares the W x H region at X, Y with its last copy and prints
 *       "fb NS" (CLOCK_MONOTONIC, nanoseconds) when it differs; ends on SIGTERM.
 *
 * The region is copied row by row while the program may be writing it: a change
 * caught half-way is still a change, seen at most 100 us late.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const long poll_interval_ns = 100000;

static int64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: fb_watch PATH WIDTH X Y W H\n");
        return 2;
    }
    const int width = atoi(argv[2]), x = atoi(argv[3]), y = atoi(argv[4]), w = atoi(argv[5]), h = atoi(argv[6]);
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || width <= 0 || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > width ||
        (off_t)(y + h) * width * 4 > status.st_size) {
        fprintf(stderr, "fb_watch: %s cannot hold that region\n", argv[1]);
        return 1;
    }
    const uint8_t* pixels = mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (pixels == MAP_FAILED) {
        perror("fb_watch: mmap");
        return 1;
    }
    const size_t row_bytes = (size_t)w * 4;
    uint8_t* last = malloc(row_bytes * (size_t)h);
    uint8_t* now = malloc(row_bytes * (size_t)h);
    if (last == NULL || now == NULL) {
        return 1;
    }
    for (int row = 0; row < h; ++row) {
        memcpy(last + row * row_bytes, pixels + ((size_t)(y + row) * width + x) * 4, row_bytes);
    }
    printf("ready\n");
    fflush(stdout);
    const struct timespec pause = {0, poll_interval_ns};
    for (;;) {
        for (int row = 0; row < h; ++row) {
            memcpy(now + row * row_bytes, pixels + ((size_t)(y + row) * width + x) * 4, row_bytes);
        }
        if (memcmp(now, last, row_bytes * (size_t)h) != 0) {
            printf("fb %lld\n", (long long)monotonic_ns());
            fflush(stdout);
            uint8_t* swap = last;
            last = now;
            now = swap;
        }
        nanosleep(&pause, NULL);
    }
}
