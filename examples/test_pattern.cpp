// test_pattern: a still image for checking vyx's scaling by eye.
//
// Colour bars, a grey grid every 32 pixels, a grey circle (it stays round only
// if the aspect ratio is kept) and a 1-pixel white border that must be visible on
// all four sides. Drawn once into /tmp/fb0; then it waits for SIGTERM or SIGINT,
// so `vyx --demo test_pattern` keeps showing it.
//
//   test_pattern [width height]       (default 1024 768; must match vyx's size)
#include <vyx/framebuffer_client.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

    // Blocked until the wait below, which unblocks them atomically: a plain pause()
    // would miss a signal arriving just before it.
    sigset_t stop_signals, original_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &original_mask);
    struct sigaction action = {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    const uint32_t grey = 0x808080, white = 0xFFFFFF;
    const long long radius = (width < height ? width : height) / 3;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const long long dx = x - width / 2, dy = y - height / 2;
            const long long distance_squared = dx * dx + dy * dy;
            uint32_t pixel = bars[static_cast<long long>(x) * 8 / width];
            if (x % 32 == 0 || y % 32 == 0 ||
                (distance_squared >= (radius - 1) * (radius - 1) && distance_squared <= (radius + 1) * (radius + 1))) {
                pixel = grey;
            }
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1) {
                pixel = white;
            }
            pixels[static_cast<size_t>(y) * width + x] = pixel;
        }
    }

    while (!stop_requested) {
        sigsuspend(&original_mask);
    }
    vyx_framebuffer_close(&framebuffer);
    return 0;
}
