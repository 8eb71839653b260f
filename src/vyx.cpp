// vyx: shows the pixels another program writes into /tmp/fb0 in an SDL window.
//
// Start reading at main(): it acquires the shared file, the display and (with
// --demo) the drawing program in that order, runs the frame loop until something
// clears `running`, then releases everything in reverse. Each resource lives in
// its own module: launch_options, shared_framebuffer, display_output,
// demo_supervisor.

#include <SDL.h>
#include <csignal>
#include <cstdio>

#include "demo_supervisor.h"
#include "display_output.h"
#include "launch_options.h"
#include "shared_framebuffer.h"

// Cleared by a stop signal, a quit request or the demo's end; never set back to 1.
static volatile sig_atomic_t running = 1;

static void sighandler(int) {
    running = 0;
}

int main(int argc, char** argv) {
    const command_line_result command_line = parse_command_line(argc, argv);
    if (!command_line.run) {
        return command_line.exit_status;
    }
    const launch_options& options = command_line.options;

    shared_framebuffer framebuffer;
    if (!shared_framebuffer_open(&framebuffer, options.width, options.height)) {
        return 1;
    }
    display_output display;
    if (!display_output_open(&display, options)) {
        shared_framebuffer_close(&framebuffer);
        return 1;
    }

    // Replaces SDL's own handling, which would only queue a quit event.
    signal(SIGINT, sighandler);
    signal(SIGTERM, sighandler);
    if (options.fullscreen) {
        display_output_hide_cursor();
    }

    int exit_status = 0;
    demo_supervisor demo;
    if (options.demo_path != nullptr && !demo_launch(&demo, options.demo_path)) {
        exit_status = 1;
        running = 0;
    }

    printf("vyx: Displaying %s (%dx%d), %s on display %d\n", framebuffer_path, options.width, options.height,
           options.fullscreen ? "fullscreen" : "windowed", options.display_index);

    if (running) {
        const int frame_pitch = options.width * 4;
        do {
            if (display_output_drain_events()) {
                running = 0;
            }
            if (demo.demo_child > 0) {
                const int ended = demo_poll(&demo);
                if (ended != demo_running) {
                    exit_status = ended;
                    running = 0;
                }
            }
            shared_framebuffer_repair(&framebuffer);
            display_output_present(&display, framebuffer.pixels, frame_pitch);
            SDL_Delay(16);
        } while (running);
    }

    if (demo.demo_child > 0) {
        demo_stop(&demo);
    }
    display_output_close(&display);
    shared_framebuffer_close(&framebuffer);
    puts("vyx: Exited");
    return exit_status;
}
