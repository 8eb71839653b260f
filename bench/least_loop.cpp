// least_loop: the smallest program that does vyx's job, as the benchmark's yardstick.
//
// Same SDL calls in the same order as vyx, nothing else: no option parsing beyond
// the size and --windowed, no demo, no fault guard. Whatever vyx costs above this
// is its own overhead.
//
//   least_loop [--windowed] width height

#include <SDL.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static volatile sig_atomic_t running = 1;

static void stop(int) {
    running = 0;
}

int main(int argc, char** argv) {
    bool fullscreen = true;
    int argi = 1;
    if (argi < argc && strcmp(argv[argi], "--windowed") == 0) {
        fullscreen = false;
        ++argi;
    }
    if (argc - argi != 2) {
        fprintf(stderr, "usage: least_loop [--windowed] width height\n");
        return 2;
    }
    const int width = atoi(argv[argi]);
    const int height = atoi(argv[argi + 1]);
    if (width <= 0 || height <= 0) {
        fprintf(stderr, "least_loop: bad size\n");
        return 2;
    }
    const size_t size_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;

    const int fd = open("/tmp/fb0", O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size_bytes)) != 0) {
        perror("least_loop: /tmp/fb0");
        return 1;
    }
    void* pixels = mmap(nullptr, size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("least_loop: mmap");
        return 1;
    }

    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        fprintf(stderr, "least_loop: SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    // vyx's default scaling; it changes what the renderer does per frame.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    const Uint32 flags =
        fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_ALLOW_HIGHDPI : SDL_WINDOW_ALLOW_HIGHDPI;
    SDL_Window* window = SDL_CreateWindow("least_loop", SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                          SDL_WINDOWPOS_CENTERED_DISPLAY(0), width, height, flags);
    if (window == nullptr) {
        fprintf(stderr, "least_loop: SDL_CreateWindow: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (renderer == nullptr) {
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (renderer == nullptr) {
        fprintf(stderr, "least_loop: SDL_CreateRenderer: %s\n", SDL_GetError());
        return 1;
    }
    SDL_RenderSetLogicalSize(renderer, width, height);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_Texture* texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (texture == nullptr) {
        fprintf(stderr, "least_loop: SDL_CreateTexture: %s\n", SDL_GetError());
        return 1;
    }
    // vyx hides the pointer in fullscreen; a drawn pointer would cost the X server.
    if (fullscreen) {
        SDL_ShowCursor(SDL_DISABLE);
    }

    // Installed after SDL_Init, which would otherwise turn SIGTERM into a quit event.
    signal(SIGTERM, stop);
    signal(SIGINT, stop);

    while (running) {
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            if (event.type == SDL_QUIT) {
                running = 0;
            }
        }
        SDL_UpdateTexture(texture, nullptr, pixels, width * 4);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        SDL_Delay(16);
    }

    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    munmap(pixels, size_bytes);
    close(fd);
    return 0;
}
