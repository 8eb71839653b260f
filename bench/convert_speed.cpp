// Times, in this one process, what the card's server does to the pixel file once a
// frame: each conversion of /dev/fb0's and the card's formats, /dev/fb0's 8-bit
// palette mode's lookup too (the very functions, linked from vyx's build), and the scan-out copy of a buffer in vyx's
// own format, against a plain memcpy of the same output bytes, measured side by side.
//
//   convert_speed WIDTH HEIGHT ROUNDS
//
// Each way is measured twice: alone (caches warm, nobody else touching the
// memory) and shared, as in a run: between frames another thread, on another
// CPU, draws the source (as the program does) and reads the whole picture (as vyx
// does), so the stores meet lines held in another core's cache. Rounds alternate
// the ways; the median of each is printed with its ratio to memcpy's, one JSON
// object a line.
#include <libdrm/drm_fourcc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/pixel_format.h"

namespace {

// One frame's worth of work: rows of width pixels, pitch bytes apart in source,
// into the picture of width x height.
using frame_function = void (*)(const uint8_t* source, size_t pitch, uint32_t* picture, uint32_t width,
                                uint32_t height);

struct way {
    const char* name;
    uint32_t source_bytes_per_pixel;
    uint32_t pitch_padding;  // bytes past each source row
    frame_function frame;
};

template <uint32_t format>
void convert_frame(const uint8_t* source, size_t pitch, uint32_t* picture, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; y++) {
        pixel_format_convert_row(format, source + y * pitch, picture + static_cast<size_t>(y) * width, width);
    }
}

// The 8-bit palette mode's lookup, as the server holds it: 256 colours, filled in main.
uint32_t palette_lookup[256];

void indexed_frame(const uint8_t* source, size_t pitch, uint32_t* picture, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; y++) {
        pixel_format_convert_row_indexed(source + y * pitch, palette_lookup, picture + static_cast<size_t>(y) * width,
                                         width);
    }
}

// The card server's copy of a buffer in vyx's format and size: one copy of the
// whole picture where rows are packed, else row by row.
void scanout_packed(const uint8_t* source, size_t, uint32_t* picture, uint32_t width, uint32_t height) {
    pixel_format_copy(picture, source, static_cast<size_t>(width) * height * 4);
}

void plain_memcpy(const uint8_t* source, size_t, uint32_t* picture, uint32_t width, uint32_t height) {
    memcpy(picture, source, static_cast<size_t>(width) * height * 4);
}

// The yardstick first; a new conversion is one more line.
const way ways[] = {
    {"memcpy", 4, 0, plain_memcpy},
    {"scan-out copy", 4, 0, scanout_packed},
    {"scan-out copy, padded pitch", 4, 256, convert_frame<DRM_FORMAT_XRGB8888>},
    {"RGB565", 2, 0, convert_frame<DRM_FORMAT_RGB565>},
    {"BGR565", 2, 0, convert_frame<DRM_FORMAT_BGR565>},
    {"RGB888", 3, 0, convert_frame<DRM_FORMAT_RGB888>},
    {"BGR888", 3, 0, convert_frame<DRM_FORMAT_BGR888>},
    {"XBGR8888", 4, 0, convert_frame<DRM_FORMAT_XBGR8888>},
    {"ABGR8888", 4, 0, convert_frame<DRM_FORMAT_ABGR8888>},
    {"8-bit palette", 1, 0, indexed_frame},
};
const size_t way_count = sizeof ways / sizeof ways[0];

// Shared memory, as the program's buffer and the pixel file are.
uint8_t* shared_memory(size_t bytes) {
    const int fd = memfd_create("convert-speed", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        perror("convert_speed: memfd");
        exit(1);
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
        perror("convert_speed: mmap");
        exit(1);
    }
    return static_cast<uint8_t*>(mapped);
}

int64_t thread_cpu_ns() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The other side of a shared round: told what to draw and read, it does it and
// answers; 0 idle, 1 work asked, 2 stop.
struct other_side {
    std::atomic<int> state{0};
    uint8_t* source = nullptr;
    const uint8_t* drawing = nullptr;
    size_t source_bytes = 0;
    const volatile uint8_t* picture = nullptr;  // read, each line once, as vyx would
    size_t picture_bytes = 0;
};

void other_side_loop(other_side* side, int cpu) {
    if (cpu >= 0) {
        pin_to(cpu);
    }
    for (;;) {
        int asked;
        while ((asked = side->state.load(std::memory_order_acquire)) == 0) {
        }
        if (asked == 2) {
            return;
        }
        memcpy(side->source, side->drawing, side->source_bytes);
        for (size_t at = 0; at < side->picture_bytes; at += 64) {
            (void)side->picture[at];
        }
        side->state.store(0, std::memory_order_release);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: convert_speed WIDTH HEIGHT ROUNDS\n");
        return 2;
    }
    const uint32_t width = static_cast<uint32_t>(atoi(argv[1])), height = static_cast<uint32_t>(atoi(argv[2]));
    const int rounds = atoi(argv[3]);
    if (width == 0 || height == 0 || rounds <= 0) {
        fprintf(stderr, "convert_speed: bad size or rounds\n");
        return 2;
    }
    // Two CPUs of those allowed: this thread on one, the other side on the next.
    cpu_set_t allowed;
    int cpus[2] = {-1, -1};
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; cpu++) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus[found++] = cpu;
            }
        }
    }
    if (cpus[1] >= 0) {
        pin_to(cpus[0]);
    }

    const size_t picture_bytes = static_cast<size_t>(width) * height * 4;
    uint32_t* picture = reinterpret_cast<uint32_t*>(shared_memory(picture_bytes));
    memset(picture, 0, picture_bytes);
    std::vector<uint8_t*> sources(way_count);
    std::vector<std::vector<uint8_t>> drawings(way_count);
    std::vector<size_t> pitches(way_count), source_sizes(way_count);
    uint32_t seed = 1;
    for (uint32_t& colour : palette_lookup) {
        seed = seed * 1103515245 + 12345;
        colour = seed >> 8;
    }
    for (size_t i = 0; i < way_count; i++) {
        pitches[i] = static_cast<size_t>(width) * ways[i].source_bytes_per_pixel + ways[i].pitch_padding;
        source_sizes[i] = pitches[i] * height;
        sources[i] = shared_memory(source_sizes[i]);
        drawings[i].resize(source_sizes[i]);
        for (uint8_t& byte : drawings[i]) {
            seed = seed * 1103515245 + 12345;
            byte = static_cast<uint8_t>(seed >> 16);
        }
        memcpy(sources[i], drawings[i].data(), source_sizes[i]);
    }

    other_side side;
    side.picture = reinterpret_cast<const volatile uint8_t*>(picture);
    side.picture_bytes = picture_bytes;
    std::thread other(other_side_loop, &side, cpus[1]);

    // [shared][way]: milliseconds of this thread's CPU per frame.
    std::vector<std::vector<double>> taken[2];
    for (auto& each : taken) {
        each.assign(way_count, {});
    }
    for (int round = 0; round < rounds; round++) {
        for (int shared = 0; shared < 2; shared++) {
            for (size_t i = 0; i < way_count; i++) {
                if (shared) {
                    side.source = sources[i];
                    side.drawing = drawings[i].data();
                    side.source_bytes = source_sizes[i];
                    side.state.store(1, std::memory_order_release);
                    while (side.state.load(std::memory_order_acquire) != 0) {
                    }
                }
                const int64_t started = thread_cpu_ns();
                ways[i].frame(sources[i], pitches[i], picture, width, height);
                taken[shared][i].push_back((thread_cpu_ns() - started) / 1e6);
            }
        }
    }
    side.state.store(2, std::memory_order_release);
    other.join();

    const double memcpy_alone = median(taken[0][0]), memcpy_shared = median(taken[1][0]);
    for (size_t i = 0; i < way_count; i++) {
        const double alone = median(taken[0][i]), shared = median(taken[1][i]);
        printf(
            "{\"way\": \"%s\", \"size\": \"%ux%u\", \"rounds\": %d, \"alone_ms\": %.4f, \"memcpy_alone_ms\": %.4f, "
            "\"alone_ratio\": %.3f, \"shared_ms\": %.4f, \"memcpy_shared_ms\": %.4f, \"shared_ratio\": %.3f}\n",
            ways[i].name, width, height, rounds, alone, memcpy_alone, alone / memcpy_alone, shared, memcpy_shared,
            shared / memcpy_shared);
    }
    return 0;
}
