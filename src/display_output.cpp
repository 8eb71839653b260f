#include "display_output.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <strings.h>
#include <time.h>
#include <vyx/input_protocol.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

static const char window_title[] = "vyx - Lumipane";

// Undoes a partial or full open in reverse order of creation.
static void display_output_release(display_output* display) {
    display->event_fd = -1;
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

bool video_driver_list_names(const char* list, const char* driver) {
    if (list == nullptr) {
        return false;
    }
    const size_t driver_length = strlen(driver);
    for (const char* entry = list;; ++entry) {
        const char* end = strchr(entry, ',');
        const size_t length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
        if (length == driver_length && strncasecmp(entry, driver, length) == 0) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        entry = end;
    }
}

window_placement fit_window(int image_width, int image_height, const window_placement& usable, int border_top,
                            int border_left, int border_bottom, int border_right, bool* fits) {
    const int64_t room_width = usable.width - border_left - border_right;
    const int64_t room_height = usable.height - border_top - border_bottom;
    window_placement placement;
    placement.width = image_width;
    placement.height = image_height;
    *fits = image_width <= room_width && image_height <= room_height;
    if (*fits) {
        return placement;
    }
    // Whichever side is tighter sets the scale; the other follows, rounded down so it fits.
    int64_t width = room_width;
    int64_t height = room_width * image_height / image_width;
    if (room_width * image_height > room_height * image_width) {
        height = room_height;
        width = room_height * image_width / image_height;
    }
    placement.width = static_cast<int>(width < 1 ? 1 : width);
    placement.height = static_cast<int>(height < 1 ? 1 : height);
    placement.x = usable.x + border_left + static_cast<int>((room_width - placement.width) / 2);
    placement.y = usable.y + border_top + static_cast<int>((room_height - placement.height) / 2);
    return placement;
}

// Without a runtime directory libwayland cannot find a compositor and says so on
// stderr, though SDL then goes on to the next driver as it does after any other
// that fails. Where the user named no driver, SDL is told to skip Wayland there.
static void skip_unreachable_wayland(const char* requested) {
    const char* runtime_dir = SDL_getenv("XDG_RUNTIME_DIR");
    const char* wayland_display = SDL_getenv("WAYLAND_DISPLAY");
    if ((requested != nullptr && requested[0] != '\0') || (runtime_dir != nullptr && runtime_dir[0] == '/') ||
        (wayland_display != nullptr && wayland_display[0] == '/')) {
        return;
    }
    char others[256] = "";
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const char* driver = SDL_GetVideoDriver(i);
        if (strcmp(driver, "wayland") != 0 && strlen(others) + strlen(driver) + 2 < sizeof others) {
            if (others[0] != '\0') {
                strcat(others, ",");
            }
            strcat(others, driver);
        }
    }
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, others, SDL_HINT_OVERRIDE);
}

// SDL falls back to a driver that shows nothing when no display is reachable;
// only a user who named that driver (in requested) wants it.
static bool video_driver_shows_something(const char* requested) {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr) {
        return false;
    }
    if (strcmp(driver, "offscreen") != 0 && strcmp(driver, "dummy") != 0) {
        return true;
    }
    return video_driver_list_names(requested, driver);
}

// True if an X window manager runs that reports the frames it puts around windows
// (_NET_FRAME_EXTENTS); it may do so only after SDL has mapped the window.
static bool x11_window_manager_reports_frames(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return false;
    }
    Display* x_display = info.info.x11.display;
    const Atom supported = XInternAtom(x_display, "_NET_SUPPORTED", True);
    const Atom extents = XInternAtom(x_display, "_NET_FRAME_EXTENTS", True);
    if (supported == None || extents == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    bool reports = false;
    if (XGetWindowProperty(x_display, DefaultRootWindow(x_display), supported, 0, 4096, False, XA_ATOM, &type, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count && !reports; ++i) {
            reports = atoms[i] == extents;
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return reports;
}

// The window manager's frame around window, once it has told SDL; zero where there
// is none or the platform cannot say (Wayland).
static void window_frame(SDL_Window* window, const window_placement& usable, const launch_options& options, int* top,
                         int* left, int* bottom, int* right) {
    *top = *left = *bottom = *right = 0;
    if (SDL_GetWindowBordersSize(window, top, left, bottom, right) < 0) {
        *top = *left = *bottom = *right = 0;
        return;
    }
    // Only an image that comes near the usable area can need it; frames are far thinner.
    const int frame_allowance = 200;
    if (options.width + frame_allowance <= usable.width && options.height + frame_allowance <= usable.height) {
        return;
    }
    // A busy or slow manager may take a while: the bound only survives a hung one.
    if (!x11_window_manager_reports_frames(window)) {
        return;
    }
    const Uint32 give_up_at = SDL_GetTicks() + 10000;
    while (*top == 0 && *left == 0 && *bottom == 0 && *right == 0 && !SDL_TICKS_PASSED(SDL_GetTicks(), give_up_at)) {
        SDL_Delay(10);
        SDL_PumpEvents();
        SDL_GetWindowBordersSize(window, top, left, bottom, right);
    }
}

// A window that would not fit on its display with its frame shrinks to the largest
// size of the image's aspect that does, centred in the display's usable area.
static bool fit_window_on_display(SDL_Window* window, const launch_options& options) {
    SDL_Rect bounds;
    if (SDL_GetDisplayUsableBounds(options.display_index, &bounds) < 0) {
        fprintf(stderr, "SDL_GetDisplayUsableBounds failed: %s\n", SDL_GetError());
        return false;
    }
    const window_placement usable = {bounds.x, bounds.y, bounds.w, bounds.h};
    int top = 0, left = 0, bottom = 0, right = 0;
    window_frame(window, usable, options, &top, &left, &bottom, &right);
    bool fits = false;
    const window_placement placement =
        fit_window(options.width, options.height, usable, top, left, bottom, right, &fits);
    if (!fits) {
        SDL_SetWindowSize(window, placement.width, placement.height);
        SDL_SetWindowPosition(window, placement.x, placement.y);
    }
    return true;
}

// The socket SDL takes window events from: the X connection or the Wayland
// display's; -1 for a driver with neither (it is then waited for by a plain sleep).
static int display_connection_fd(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) {
        return -1;
    }
    if (info.subsystem == SDL_SYSWM_X11 && info.info.x11.display != nullptr) {
        return ConnectionNumber(info.info.x11.display);
    }
    if (info.subsystem == SDL_SYSWM_WAYLAND && info.info.wl.display != nullptr) {
        return wl_display_get_fd(info.info.wl.display);
    }
    return -1;
}

bool display_output_open(display_output* display, const launch_options& options) {
    // The environment's own string, which stays put when the hint is changed below.
    const char* requested = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    skip_unreachable_wayland(requested);
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }
    if (!video_driver_shows_something(requested)) {
        // What SDL itself says when no driver at all can start.
        fprintf(stderr, "SDL_Init failed: No available video device\n");
        SDL_Quit();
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
    const Uint32 flags =
        options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_ALLOW_HIGHDPI : SDL_WINDOW_ALLOW_HIGHDPI;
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

    // After the renderer, which may have replaced the window to get the visual it needs.
    if (!options.fullscreen && !fit_window_on_display(display->window, options)) {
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
    display->event_fd = display_connection_fd(display->window);
    return true;
}

void display_output_hide_cursor() {
    SDL_ShowCursor(SDL_DISABLE);
}

window_request window_event_request(const SDL_Event& event) {
    if (event.type == SDL_QUIT) {
        return window_request_end;
    }
    if (event.type != SDL_KEYDOWN) {
        return window_request_none;
    }
    const SDL_Keycode key = event.key.keysym.sym;
    const Uint16 held = event.key.keysym.mod;
    // A chord no program is likely to want, as the one way out that a program can't take.
    if (key == SDLK_END && (held & KMOD_CTRL) != 0 && (held & KMOD_ALT) != 0) {
        return window_request_chord;
    }
    return key == SDLK_ESCAPE ? window_request_escape : window_request_none;
}

bool window_request_ends_vyx(window_request request, bool keyboard_held) {
    // With no holder the keys are vyx's own as ever: Escape ends it and every other key does nothing.
    return request == window_request_end || (request == window_request_escape && !keyboard_held) ||
           (request == window_request_chord && keyboard_held);
}

void display_output_drain_events(void (*on_event)(const SDL_Event& event, void* context), void* context) {
    SDL_Event event;
    // Always empty the queue, even past a quit request.
    while (SDL_PollEvent(&event) != 0) {
        if (on_event != nullptr) {
            on_event(event, context);
        }
    }
}

bool display_output_wait(const display_output* display, int64_t deadline_ns) {
    const int64_t left_ns = deadline_ns - vyx_monotonic_ns();
    if (left_ns <= 0) {
        return false;
    }
    const timespec until = {static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
    if (display->event_fd < 0) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        return false;
    }
    // SDL has read and flushed the connection when its queue was last emptied:
    // whatever the server sends next makes the socket readable. ppoll, not poll,
    // for a timeout to the nanosecond, so the frame keeps the flat delay's period.
    pollfd connection = {display->event_fd, POLLIN, 0};
    const timespec left = {static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    if (ppoll(&connection, 1, &left, nullptr) <= 0) {
        return false;
    }
    if ((connection.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // A connection that is gone stays "readable": sleep instead of spinning, and
        // let SDL's next look at its events say it is gone.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    return true;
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
