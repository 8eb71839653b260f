/* count_presents: an LD_PRELOAD shim that counts SDL_RenderPresent calls.
 *
 * The benchmark cannot change the programs it measures, so it counts their frames
 * here, exactly, at the one call every SDL program makes once a frame. The count
 * lives in a small shared file (COUNT_PRESENTS_FILE) that the benchmark reads while
 * the program runs, so it can take the count at the start and end of a window
 * instead of only at exit.
 *
 * With COUNT_PRESENTS_LIMIT=N the program is sent SIGTERM after its Nth present,
 * so that a profiler sees a fixed number of frames and a normal exit.
 *
 * With COUNT_PRESENTS_TIMES=PATH each present appends a line "UPLOAD START END"
 * to PATH: CLOCK_MONOTONIC nanoseconds when the frame's last SDL_UpdateTexture
 * began (the program took the pixels then), when SDL_RenderPresent began and when
 * it returned; 0 for an upload when the frame had none.
 *
 * File layout (native byte order):
 *   bytes  0..7   presents so far (uint64)
 *   bytes  8..15  wall-clock time of the first present, microseconds (uint64)
 *   bytes 16..47  name of the SDL renderer that presented, NUL-padded
 */
#define _GNU_SOURCE
#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct present_record {
    uint64_t presents;
    uint64_t first_present_us;
    char renderer[32];
};

typedef void (*present_function)(SDL_Renderer*);
typedef int (*update_function)(SDL_Texture*, const SDL_Rect*, const void*, int);
typedef int (*info_function)(SDL_Renderer*, SDL_RendererInfo*);

static present_function real_present;
static struct present_record* record;
static int attached;
static uint64_t limit;
static uint64_t presented;
static int times_fd = -1;
static int times_checked;
static int64_t upload_ns;

static int64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* The times file, opened on first use; -1 when not asked for. */
static int times_file(void) {
    if (!times_checked) {
        times_checked = 1;
        const char* path = getenv("COUNT_PRESENTS_TIMES");
        if (path != NULL) {
            times_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
    }
    return times_fd;
}

int SDL_UpdateTexture(SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch) {
    static update_function real_update;
    if (real_update == NULL) {
        real_update = (update_function)dlsym(RTLD_NEXT, "SDL_UpdateTexture");
    }
    if (times_file() >= 0) {
        upload_ns = monotonic_ns();
    }
    return real_update != NULL ? real_update(texture, rect, pixels, pitch) : -1;
}

/* First call only: find the real function and map the record. */
static void attach(SDL_Renderer* renderer) {
    attached = 1;
    real_present = (present_function)dlsym(RTLD_NEXT, "SDL_RenderPresent");
    const char* limit_text = getenv("COUNT_PRESENTS_LIMIT");
    if (limit_text != NULL) {
        limit = strtoull(limit_text, NULL, 10);
    }
    const char* path = getenv("COUNT_PRESENTS_FILE");
    if (path == NULL) {
        return;
    }
    const int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        return;
    }
    if (ftruncate(fd, sizeof(struct present_record)) == 0) {
        void* mapped = mmap(NULL, sizeof(struct present_record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
            record = mapped;
        }
    }
    close(fd);
    if (record == NULL) {
        return;
    }
    struct timeval now;
    gettimeofday(&now, NULL);
    record->first_present_us = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_usec;
    info_function get_info = (info_function)dlsym(RTLD_NEXT, "SDL_GetRendererInfo");
    SDL_RendererInfo info;
    if (get_info != NULL && get_info(renderer, &info) == 0 && info.name != NULL) {
        strncpy(record->renderer, info.name, sizeof(record->renderer) - 1);
    }
}

void SDL_RenderPresent(SDL_Renderer* renderer) {
    if (!attached) {
        attach(renderer);
    }
    const int64_t start_ns = times_file() >= 0 ? monotonic_ns() : 0;
    if (real_present != NULL) {
        real_present(renderer);
    }
    if (times_fd >= 0) {
        char line[80];
        const int length = snprintf(line, sizeof line, "%lld %lld %lld\n", (long long)upload_ns, (long long)start_ns,
                                    (long long)monotonic_ns());
        if (write(times_fd, line, (size_t)length) != length) {
            /* A lost line is a lost sample, nothing more. */
        }
        upload_ns = 0;
    }
    /* Counted after the present returns: the frame has been handed to the X server. */
    if (record != NULL) {
        __atomic_add_fetch(&record->presents, 1, __ATOMIC_RELAXED);
    }
    if (++presented == limit) {
        kill(getpid(), SIGTERM);
    }
}
