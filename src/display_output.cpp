#include "display_output.h"

#include <SDL.h>
#include <cstdio>

static const char window_title[] = "vyx - Lumipane";

// Undoes a partial or full open in reverse order of creation.
static void display_output_release(display_output* display) {
    if (display->texture != nullptr) {
        SDL_DestroyTexture(display->texture);
        display->texture = nullptr;
    }
    if (display->renderer != nullptr) {
        SDL_DestroyRenderer(display->renderer);
        display->renderer = nullptr;
    }
    if (display->window != nullptr) {
        SDL_DestroyWindow(display->window);
        display->window = nullptr;
    }
    SDL_Quit();
}

bool display_output_open(display_output* display, const launch_options& options) {
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }

    const int display_count = SDL_GetNumVideoDisplays();
    if (options.display_index < 0 || options.display_index >= display_count) {
        fprintf(stderr, "Invalid display %d; available displays: 0-%d\n", options.display_index, display_count - 1);
        SDL_Quit();
        return false;
    }

    // Read when the texture is created, so it must be set before that.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, options.smooth_scaling ? "linear" : "nearest");

    const int position = SDL_WINDOWPOS_CENTERED_DISPLAY(options.display_index);
    const Uint32 flags = options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_ALLOW_HIGHDPI
                                            : SDL_WINDOW_ALLOW_HIGHDPI;
    display->window = SDL_CreateWindow(window_title, position, position, options.width, options.height, flags);
    if (display->window == nullptr) {
        fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        SDL_Quit();
        return false;
    }

    // No vsync: the frame loop paces itself. A machine without a GPU gets the
    // software renderer without a word.
    display->renderer = SDL_CreateRenderer(display->window, -1, SDL_RENDERER_ACCELERATED);
    if (display->renderer == nullptr) {
        display->renderer = SDL_CreateRenderer(display->window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (display->renderer == nullptr) {
        fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
        display_output_release(display);
        return false;
    }

    // SDL scales the logical image to fit, centred; the clear paints the bars.
    if (SDL_RenderSetLogicalSize(display->renderer, options.width, options.height) < 0) {
        fprintf(stderr, "SDL_RenderSetLogicalSize failed: %s\n", SDL_GetError());
        display_output_release(display);
        return false;
    }
    SDL_SetRenderDrawColor(display->renderer, 0, 0, 0, 255);

    // The default blend mode (none) makes the pixels' alpha byte irrelevant.
    display->texture = SDL_CreateTexture(display->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                         options.width, options.height);
    if (display->texture == nullptr) {
        fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
        display_output_release(display);
        return false;
    }
    return true;
}

void display_output_hide_cursor() {
    SDL_ShowCursor(SDL_DISABLE);
}

bool display_output_drain_events() {
    bool quit = false;
    SDL_Event event;
    // Always empty the queue, even past a quit request.
    while (SDL_PollEvent(&event) != 0) {
        if (event.type == SDL_QUIT) {
            quit = true;
        } else if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) {
            quit = true;
        }
    }
    return quit;
}

void display_output_present(display_output* display, const void* pixels, int frame_pitch) {
    // Straight from the shared mapping: no intermediate copy.
    SDL_UpdateTexture(display->texture, nullptr, pixels, frame_pitch);
    SDL_RenderClear(display->renderer);
    SDL_RenderCopy(display->renderer, display->texture, nullptr, nullptr);
    SDL_RenderPresent(display->renderer);
}

void display_output_close(display_output* display) {
    // Also in windowed mode, where it was never hidden: harmless and simpler.
    SDL_ShowCursor(SDL_ENABLE);
    display_output_release(display);
}
