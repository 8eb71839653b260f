// vyx: shows the pixels another program writes into /tmp/fb0 in an SDL window.
//
// Start reading at main(): it acquires the shared file, the display and (with
// --demo) the drawing program in that order, runs the frame loop until something
// clears `running`, then releases everything in reverse. Each resource lives in
// its own module: launch_options, shared_framebuffer, display_output,
// input_broadcast (with input_translation), demo_supervisor.

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vyx/input_protocol.h>
#include <vyx/viewer_contract.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "demo_supervisor.h"
#include "display_output.h"
#include "frame_clock.h"
#include "input_broadcast.h"
#include "input_translation.h"
#include "launch_options.h"
#include "shared_framebuffer.h"

// Cleared by a stop signal, a quit request or the demo's end; never set back to 1.
static volatile sig_atomic_t running = 1;

static void sighandler(int) {
    running = 0;
}

// How often the frame loop looks for a new file moved over the path.
static const int follow_every_frames = 8;

// The demo to stop should the process end from inside a library call (Xlib's
// exit(1) when the display goes away); null whenever none is supervised.
static demo_supervisor* demo_at_exit = nullptr;

static void stop_demo_at_exit() {
    if (demo_at_exit != nullptr) {
        demo_stop(demo_at_exit);
    }
}

// Started with 0, 1 or 2 closed (`2>&-`), our next open would take that number:
// the pixel file or the X socket would receive the diagnostics. Fill the holes.
static void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number is fd itself.
            const int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);
            }
        }
    }
}

// The window's input as the devices see it, the programs it goes to, and whether
// one of its events ended vyx.
struct window_input {
    input_state state;
    input_broadcast broadcast;
    bool quit = false;
};

// Whether a program holds the keyboard now: a program's word sent before the key
// reached the window may have come in since this frame's serve, so it is taken first.
static bool keyboard_held_now(window_input* input) {
    if (input->broadcast.listener < 0) {
        return false;
    }
    input_broadcast_serve(&input->broadcast, input->state, vyx_monotonic_ns());
    return input_broadcast_keyboard_held(&input->broadcast);
}

static void forward_event(const SDL_Event& event, void* context) {
    window_input* input = static_cast<window_input*>(context);
    // Decided before any program hears the key: the one that gets the Escape may let
    // go of the keyboard at once, and that must not make the same Escape end vyx.
    const window_request request = window_event_request(event);
    const bool asks_holders = request == window_request_escape || request == window_request_chord;
    if (window_request_ends_vyx(request, asks_holders && keyboard_held_now(input))) {
        input->quit = true;
    }
    input_batch batch;
    input_translate(&input->state, event, vyx_monotonic_ns(), &batch);
    input_broadcast_send(&input->broadcast, input->state, batch);
}

// Waits until the window's connection or a program's connection has something, or
// deadline_ns: true when something came. A program's requests are taken at once.
static bool wait_for_window_or_programs(const display_output& display, window_input* input, int64_t deadline_ns) {
    pollfd fds[1 + input_broadcast_max_peers];
    int peer_fds[input_broadcast_max_peers];
    const int peers = input_broadcast_peer_fds(&input->broadcast, peer_fds, input_broadcast_max_peers);
    const int64_t left_ns = deadline_ns - vyx_monotonic_ns();
    if (peers == 0 || display.event_fd < 0 || left_ns <= 0) {
        return display_output_wait(&display, deadline_ns);
    }
    fds[0] = {display.event_fd, POLLIN, 0};
    for (int i = 0; i < peers; ++i) {
        fds[1 + i] = {peer_fds[i], POLLIN, 0};
    }
    const timespec left = {static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    if (ppoll(fds, static_cast<nfds_t>(1 + peers), &left, nullptr) <= 0) {
        return false;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // A connection that is gone: as display_output_wait does, without spinning.
        return display_output_wait(&display, deadline_ns);
    }
    input_broadcast_serve(&input->broadcast, input->state, vyx_monotonic_ns());
    return true;
}

// Until deadline_ns, each window event goes to the programs as it arrives rather
// than at the next frame. With early, a program's word that a new picture is ready
// ends the wait at once: true then.
static bool forward_until(const display_output& display, window_input* input, int64_t deadline_ns, bool early) {
    do {
        // First what the present itself may have read into SDL's or Xlib's queues,
        // which the connection's socket no longer shows.
        display_output_drain_events(forward_event, input);
        if (early && input->broadcast.picture_ready) {
            return true;
        }
    } while (wait_for_window_or_programs(display, input, deadline_ns) || vyx_monotonic_ns() < deadline_ns);
    return false;
}

// Without the socket vyx still shows the pixels; only programs that want input go without.
static void open_window_input(window_input* input, const launch_options& options) {
    input_state_init(&input->state, options.width, options.height);
    char name[64];
    input_socket_name(name, sizeof name);
    if (!input_broadcast_open(&input->broadcast, name, static_cast<uint32_t>(options.width),
                              static_cast<uint32_t>(options.height))) {
        if (errno == EADDRINUSE) {
            // Anyone may bind an abstract name first: the one case the user can act on.
            fprintf(stderr, "Input socket %s is held by another program; keys and pointer go to no program\n", name);
        } else {
            fprintf(stderr, "Input socket %s unavailable: %s; keys and pointer go to no program\n", name,
                    strerror(errno));
        }
    }
}

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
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
    window_input input;
    open_window_input(&input, options);

    // Replaces SDL's own handling, which would only queue a quit event.
    signal(SIGINT, sighandler);
    signal(SIGTERM, sighandler);
    // A closed terminal is a stop request too; but `nohup vyx` asked to go on.
    if (signal(SIGHUP, sighandler) == SIG_IGN) {
        signal(SIGHUP, SIG_IGN);
    }
    if (options.fullscreen) {
        display_output_hide_cursor();
    }

    int exit_status = 0;
    demo_supervisor demo;
    if (options.demo_path != nullptr) {
        if (demo_launch(&demo, options.demo_path)) {
            demo_at_exit = &demo;
            atexit(stop_demo_at_exit);
        } else {
            exit_status = 1;
            running = 0;
        }
    }
    // The demo has its own dispositions by now. A reader of our stdout that went
    // away (`vyx | head -1`) must not kill us with the demo left running.
    signal(SIGPIPE, SIG_IGN);

    // Flushed at once: a log or a supervisor reading a pipe waits for this line.
    printf("vyx: Displaying %s (%dx%d), %s on display %d\n", framebuffer_path, options.width, options.height,
           options.fullscreen ? "fullscreen" : "windowed", options.display_index);
    fflush(stdout);

    if (running) {
        const int frame_pitch = options.width * 4;
        int frame = 0;
        uint64_t presented = 0;                   // the present records' sequence
        int64_t frame_due_ns = frame_clock_none;  // when this frame was due on the 60 Hz clock
        do {
            // A followed frame's clock runs from here, the frame's start.
            const int64_t frame_started_ns = vyx_monotonic_ns();
            if (input.broadcast.listener >= 0) {
                input_broadcast_serve(&input.broadcast, input.state, vyx_monotonic_ns());
            }
            // Also what came while waiting for this frame: it ends the loop after this
            // frame, as when the frame itself had found it in SDL's queue.
            display_output_drain_events(forward_event, &input);
            if (input.quit) {
                running = 0;
            }
            if (demo.demo_child > 0) {
                const int ended = demo_poll(&demo);
                if (ended != demo_running) {
                    exit_status = ended;
                    running = 0;
                }
            }
            if (++frame % follow_every_frames == 0) {
                shared_framebuffer_follow(&framebuffer);
            }
            shared_framebuffer_repair(&framebuffer);
            // A picture a program said is ready, shown by this present: the next waits for the clock.
            const bool shows_ready = input_broadcast_take_picture_ready(&input.broadcast);
            display_output_present(&display, framebuffer.pixels, frame_pitch);
            const int64_t presented_ns = vyx_monotonic_ns();
            // A program that follows our frames (a vyx-fbdev command: its card's vblanks
            // are our presents) gets the 60 Hz its mode says (frame_clock). Alone, vyx
            // just pauses after each present, as it always has.
            const bool followed = input_broadcast_peer_count(&input.broadcast) > 0;
            const int64_t next_frame_ns = followed ? frame_clock_next_due(frame_due_ns, frame_started_ns)
                                                   : presented_ns + int64_t{VYX_FRAME_PAUSE_MS} * 1000000;
            // A frame whose present ran past the next one's due time makes that one late:
            // it starts at once, and the clock takes its phase from it. Its record says
            // 1 ns (0 would say nothing).
            const bool overran = next_frame_ns <= presented_ns;
            frame_due_ns = followed && !overran ? next_frame_ns : frame_clock_none;
            const int64_t next_read_ns = overran ? 1 : next_frame_ns - presented_ns;
            input_broadcast_presented(&input.broadcast, ++presented, presented_ns, static_cast<uint32_t>(next_read_ns));
            if (!followed) {
                SDL_Delay(VYX_FRAME_PAUSE_MS);
            } else {
                // Only programs that take our input gain from hearing it before the next frame.
                // A new picture is shown at once, but not two frames running: a program that
                // flips without pause gets the clock's 60 a second. A frame that comes early
                // starts the clock anew (frame_clock_next_due), one period from its start.
                forward_until(display, &input, next_frame_ns, !shows_ready);
            }
        } while (running);
    }

    // Also when the demo ended by itself: what it started in the background goes too.
    demo_stop(&demo);
    demo_at_exit = nullptr;
    // The window goes: what it held is let go for the programs, as on a loss of focus.
    input_batch releases;
    input_release_all(&input.state, vyx_monotonic_ns(), &releases);
    input_broadcast_send(&input.broadcast, input.state, releases);
    input_broadcast_close(&input.broadcast);
    display_output_close(&display);
    shared_framebuffer_close(&framebuffer);
    puts("vyx: Exited");
    fflush(stdout);
    return exit_status;
}
