/* count_flips: an LD_PRELOAD shim that counts the frames a KMS program shows.
 *
 * Programs on the card show a frame with libdrm's drmModePageFlip (kmscube,
 * glmark2-es2-drm) or drmModeAtomicCommit (mpv's DRM context, without
 * DRM_MODE_ATOMIC_TEST_ONLY): each accepted one is a frame. Run under vyx-fbdev,
 * whose own library stays first in LD_PRELOAD. The count lives in a small shared
 * file (COUNT_FLIPS_FILE) that the benchmark reads while the program runs.
 *
 * File layout (native byte order):
 *   bytes 0..7   frames so far (uint64)
 *   bytes 8..15  CLOCK_MONOTONIC nanoseconds of the last one (uint64)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define TEST_ONLY 0x0100 /* DRM_MODE_ATOMIC_TEST_ONLY */

static volatile uint64_t* record;

static void count_one(void) {
    if (record == NULL) {
        const char* path = getenv("COUNT_FLIPS_FILE");
        int fd = path != NULL ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (fd < 0 || ftruncate(fd, 16) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        void* mapped = mmap(NULL, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED) {
            return;
        }
        record = mapped;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    record[1] = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    __atomic_add_fetch(&record[0], 1, __ATOMIC_RELEASE);
}

int drmModePageFlip(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags, void* user_data) {
    static int (*next)(int, uint32_t, uint32_t, uint32_t, void*);
    if (next == NULL) {
        next = (int (*)(int, uint32_t, uint32_t, uint32_t, void*))dlsym(RTLD_NEXT, "drmModePageFlip");
    }
    const int result = next(fd, crtc_id, fb_id, flags, user_data);
    if (result == 0) {
        count_one();
    }
    return result;
}

int drmModeAtomicCommit(int fd, void* request, uint32_t flags, void* user_data) {
    static int (*next)(int, void*, uint32_t, void*);
    if (next == NULL) {
        next = (int (*)(int, void*, uint32_t, void*))dlsym(RTLD_NEXT, "drmModeAtomicCommit");
    }
    const int result = next(fd, request, flags, user_data);
    if (result == 0 && (flags & TEST_ONLY) == 0) {
        count_one();
    }
    return result;
}
