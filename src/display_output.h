// The SDL window, renderer and streaming texture that put the shared pixels on screen.
#pragma once

#include <cstdint>

#include "launch_options.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

// The three SDL objects this module owns, null until created, and the display
// connection's socket SDL reads events from (SDL's, never closed here; -1 if unknown).
struct display_output {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int event_fd = -1;
};

// A window's place and size on the screen, in screen pixels.
struct window_placement {
    int x = 0, y = 0, width = 0, height = 0;
};

// True if list, comma-separated and case-blind as SDL reads SDL_VIDEODRIVER, names driver.
bool video_driver_list_names(const char* list, const char* driver);

// Where a window for an image of image_width x image_height goes inside usable, the
// frame adding the given borders: the image's own size if it fits, else the largest
// size with its aspect that does, centred; fits is false in that second case.
window_placement fit_window(int image_width, int image_height, const window_placement& usable, int border_top,
                            int border_left, int border_bottom, int border_right, bool* fits);

// Brings up SDL video, checks the display and creates window, renderer and texture;
// on failure prints one diagnostic, releases what it made and returns false.
bool display_output_open(display_output* display, const launch_options& options);

// Hides the mouse pointer (fullscreen only); cannot fail in a way we act on.
void display_output_hide_cursor();

// What a window event asks of vyx.
enum window_request {
    window_request_none,
    window_request_escape,  // Escape: the end unless a program holds the keyboard
    window_request_chord,   // Ctrl+Alt+End: the end while a program holds the keyboard, as Escape is then
    window_request_end,     // the close button: the end in any case
};

// What event asks: end for the window's close request; chord for End pressed (or
// repeated) with either Ctrl and either Alt held; escape for Escape pressed or
// repeated, whatever modifiers are held; none for anything else.
window_request window_event_request(const SDL_Event& event);

// True if vyx ends on request, keyboard_held saying whether a program holds the keyboard.
bool window_request_ends_vyx(window_request request, bool keyboard_held);

// Empties SDL's event queue, handing each event in turn to on_event (if not null) with context.
void display_output_drain_events(void (*on_event)(const SDL_Event& event, void* context), void* context);

// Sleeps in the kernel until the display connection has something to read or the
// CLOCK_MONOTONIC time deadline_ns comes; true only in the first case, false also when
// a signal came. Without a known connection it sleeps to the deadline.
bool display_output_wait(const display_output* display, int64_t deadline_ns);

// Uploads the whole image from pixels (rows frame_pitch bytes apart) and presents it.
void display_output_present(display_output* display, const void* pixels, int frame_pitch);

// Shows the pointer again, destroys texture, renderer and window, then quits SDL.
void display_output_close(display_output* display);
