// plasma: an animated drawing program for vyx.
//
// vyx creates /tmp/fb0 and shows it; this program only opens and maps that file
// and writes pixels into it, about 60 times a second, until SIGTERM or SIGINT.
//
//   vyx --windowed --demo plasma      (or: vyx --windowed &  plasma)
//   plasma [width height]             (default 1024 768; must match vyx's size)
//
// Each pixel is 0xAARRGGBB in native byte order, rows top to bottom; alpha is ignored.
#include <time.h>
#include <vyx/framebuffer_client.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static const double pi = 3.14159265358979323846;

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int) {
    stop_requested = 1;
}

int main(int argc, char** argv) {
    int width = 1024;
    int height = 768;
    if (argc == 3) {
        width = atoi(argv[1]);
        height = atoi(argv[2]);
    }
    if ((argc != 1 && argc != 3) || width <= 0 || height <= 0) {
        fprintf(stderr, "Usage: %s [width height]\n", argv[0]);
        return 2;
    }
    vyx_framebuffer framebuffer;
    if (vyx_framebuffer_open(&framebuffer, width, height) != 0) {
        if (errno == EINVAL) {
            fprintf(stderr, "/tmp/fb0: smaller than %dx%d pixels (start vyx with the same size)\n", width, height);
        } else {
            perror("open /tmp/fb0");
        }
        return 1;
    }
    uint32_t* pixels = framebuffer.pixels;

    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // A 256-colour cycle; each frame sums three moving waves per pixel and looks
    // the sum up here, so the inner loop has no trigonometry in it.
    uint32_t palette[256];
    for (int i = 0; i < 256; ++i) {
        const double angle = i * 2 * pi / 256;
        const uint32_t red = static_cast<uint32_t>(127.5 + 127.5 * sin(angle));
        const uint32_t green = static_cast<uint32_t>(127.5 + 127.5 * sin(angle + 2 * pi / 3));
        const uint32_t blue = static_cast<uint32_t>(127.5 + 127.5 * sin(angle + 4 * pi / 3));
        palette[i] = 0xFF000000u | red << 16 | green << 8 | blue;
    }
    std::vector<int> column_wave(width), row_wave(height), diagonal_wave(width + height);

    const struct timespec frame_time = {0, 16 * 1000 * 1000};
    for (int frame = 0; !stop_requested; ++frame) {
        const double t = frame * 0.04;
        for (int x = 0; x < width; ++x) {
            column_wave[x] = static_cast<int>(42 * sin(x * 0.021 + t));
        }
        for (int y = 0; y < height; ++y) {
            row_wave[y] = static_cast<int>(42 * sin(y * 0.027 - t * 1.3));
        }
        for (int d = 0; d < width + height; ++d) {
            diagonal_wave[d] = static_cast<int>(42 * sin(d * 0.013 + t * 0.7));
        }
        for (int y = 0; y < height; ++y) {
            uint32_t* row = pixels + static_cast<size_t>(y) * width;
            for (int x = 0; x < width; ++x) {
                const int sum = column_wave[x] + row_wave[y] + diagonal_wave[x + y] + frame;
                row[x] = palette[sum & 255];
            }
        }
        nanosleep(&frame_time, nullptr);  // a stop signal cuts it short
    }

    vyx_framebuffer_close(&framebuffer);
    return 0;
}
