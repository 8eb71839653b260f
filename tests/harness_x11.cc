// X servers for the tests (Xvfb, or Xorg's dummy driver with two outputs), openbox,
// and what the tests do to windows there.
// clang-format off
// gtest before Xlib, whose None macro would clash with it.
#include "harness.h"
#include "harness_internal.h"
// clang-format on

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

// Brings up an X server for a test, connects to it, and finds, probes and prods windows there.
// Both open functions start a server that reports its display number through a pipe, then share
// one connection step that sets DISPLAY, opens the Xlib connection and, if wanted, waits until
// openbox really maps windows. The session struct carries the connection and both processes, so
// the window helpers work only between a successful open and the close. Window lookups poll until
// the window stops changing, because the window manager and the client both act on their own time.
static bool window_manager_ready(Display* connection) {
    const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // A missing property is still a Success with a count of 0, so the count has to be tested as
    // well as the result.
    const int result = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &remaining, &data);
    const bool ready = result == Success && count == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return ready;
}

// openbox announces itself (the check above) before it answers every map request:
// a window mapped just then may never be mapped, and SDL then waits for it forever.
// Maps a probe window, again if need be, until the window manager has mapped it.
static bool window_manager_maps_windows(Display* connection, int timeout_ms) {
    // StructureNotifyMask is selected before the first map, since a MapNotify sent earlier would
    // not be reported to this connection.
    const Window probe = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(connection, probe, StructureNotifyMask);
    const int64_t deadline = now_ms() + timeout_ms;
    bool mapped = false;
    while (!mapped && now_ms() < deadline) {
        XMapWindow(connection, probe);
        XFlush(connection);
        // Each request gets 100 ms to take effect before it is repeated. XCheckTypedWindowEvent
        // returns at once when nothing is queued, so the inner loop can watch both the clock and
        // the connection.
        const int64_t retry_at = now_ms() + 100;
        XEvent event;
        while (!mapped && now_ms() < retry_at) {
            mapped = XCheckTypedWindowEvent(connection, probe, MapNotify, &event) == True;
            if (!mapped) {
                sleep_ms(5);
            }
        }
    }
    // The XSync makes the server process the destruction before the caller goes on, so no later
    // search of the window tree meets the probe.
    XDestroyWindow(connection, probe);
    XSync(connection, False);
    return mapped;
}

// Connects to the X server started as session->xvfb once it has written its display
// number to display_fd, then starts openbox if asked.
static bool x_session_connect(x_session* session, int display_fd, bool with_window_manager) {
    // The server writes its display number once it accepts connections.
    std::string number;
    // Reads byte by byte up to the line feed. If the server dies first, the read reports end of
    // file, provided the write end is closed on this side too, which is why the open functions
    // close theirs before calling here.
    char c = 0;
    while (read(display_fd, &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(display_fd);
    // No digits means the server ended without accepting connections. Closing the session here
    // also removes a written configuration, so a caller gets false with nothing left running.
    if (number.empty()) {
        x_session_close(session);
        return false;
    }
    session->display_name = ":" + number;
    // Set for the whole test process and before openbox starts, because openbox, xdotool and the
    // program under test find the server through the inherited DISPLAY.
    setenv("DISPLAY", session->display_name.c_str(), 1);
    // Windows may vanish under our feet (vyx quitting); Xlib's default would exit the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // With the handler above, a request on a vanished window shows up only as a failed return
    // value, so the helpers below check those.
    session->connection = XOpenDisplay(session->display_name.c_str());
    if (session->connection == nullptr) {
        x_session_close(session);
        return false;
    }
    if (with_window_manager) {
        session->window_manager = start_background({"openbox", "--sm-disable"}, -1);
        // Two waits in this order: first the announcement, then proof that a map request is
        // honoured. Each has its own 10 seconds, so a failing start can take about 20.
        if (!wait_until([&] { return window_manager_ready(session->connection); }, 10000, 20) ||
            !window_manager_maps_windows(session->connection, 10000)) {
            x_session_close(session);
            return false;
        }
    }
    return true;
}

// Starts Xvfb with a single screen at depth 24, for example "640x480x24". Returns true only when
// the session is ready for windows.
bool x_session_open(x_session* session, int width, int height, bool with_window_manager) {
    int display_pipe[2];
    // O_CLOEXEC keeps both ends out of unrelated children. A stray copy of the write end would
    // hold back the end of file that tells x_session_connect the server died.
    if (pipe2(display_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    session->xvfb = start_background(
        {"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        display_pipe[1]);
    close(display_pipe[1]);
    return x_session_connect(session, display_pipe[0], with_window_manager);
}

// A monitor section giving an output one mode of width x height at (x, y). The
// dummy driver shows nothing, so only the timings' ranges matter: about 60 Hz.
static std::string dummy_monitor(const char* name, int width, int height, int x, int y) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    // The blanking is a few pixels and lines only. For 640x480 the totals are 664 and 483, so the
    // clock is 664 * 483 * 60 / 1e6 = 19.24 MHz, and the line rate of about 29 kHz lies within the
    // HorizSync range.
    const int h_total = width + 24, v_total = height + 3;
    char clock[32];
    snprintf(clock, sizeof clock, "%.2f", h_total * static_cast<double>(v_total) * 60 / 1e6);
    return std::string("Section \"Monitor\"\n  Identifier \"") + name +
           "\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n  Modeline \"" + mode + "\" " + clock + " " +
           std::to_string(width) + " " + std::to_string(width + 8) + " " + std::to_string(width + 16) + " " +
           std::to_string(h_total) + " " + std::to_string(height) + " " + std::to_string(height + 1) + " " +
           std::to_string(height + 2) + " " + std::to_string(v_total) + "\n  Option \"PreferredMode\" \"" + mode +
           "\"\n  Option \"Position\" \"" + std::to_string(x) + " " + std::to_string(y) +
           "\"\n  Option \"Enable\" \"true\"\nEndSection\n";
}

// Writes a configuration with the first output at (0, 0) and the second where the caller wants it,
// then starts Xorg on it, with openbox in every case. Refuses at once unless run as root.
bool x_session_open_two_outputs(x_session* session, int width, int height, const screen_rect& second) {
    if (geteuid() != 0) {
        return false;
    }
    // The process id and the counter together keep the file names apart, both between test
    // processes and between sessions in one process.
    static int counter = 0;
    const std::string base = "/tmp/vyx-xorg-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    session->config_path = base + ".conf";
    // The virtual screen must enclose both outputs. A 640 wide first output and a 320 wide second
    // at x = 640 give max(640, 960) = 960.
    const int virtual_width = std::max(width, second.x + second.width);
    const int virtual_height = std::max(height, second.y + second.height);
    write_file(session->config_path,
               "Section \"Device\"\n  Identifier \"card\"\n  Driver \"dummy\"\n  VideoRam 256000\n"
               "  Option \"Monitor-DUMMY0\" \"first\"\n  Option \"Monitor-DUMMY1\" \"second\"\nEndSection\n" +
                   dummy_monitor("first", width, height, 0, 0) +
                   dummy_monitor("second", second.width, second.height, second.x, second.y) +
                   "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"card\"\n  Monitor \"first\"\n"
                   "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual " +
                   std::to_string(virtual_width) + " " + std::to_string(virtual_height) +
                   "\n  EndSubSection\nEndSection\n");
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    // The dummy driver needs no console: Xorg leaves the virtual terminals alone.
    session->xvfb = start_background({"Xorg", "-config", session->config_path, "-logfile", base + ".log", "-displayfd",
                                      std::to_string(display_pipe[1]), "-nolisten", "tcp", "-noreset"},
                                     display_pipe[1]);
    close(display_pipe[1]);
    return x_session_connect(session, display_pipe[0], true);
}

// Ends whatever part of the session exists, so it serves half-opened sessions as well as complete
// ones. What was closed is reset, which lets a fixture close again after a failed open did so.
void x_session_close(x_session* session) {
    // The connection goes first, while the server still runs: XCloseDisplay talks to the server,
    // and Xlib's reaction to a lost one is to end the process.
    if (session->connection != nullptr) {
        XCloseDisplay(session->connection);
        session->connection = nullptr;
    }
    stop_background(&session->window_manager);
    stop_background(&session->xvfb);
    if (!session->config_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(session->config_path, ignored);
        // Cutting 5 characters removes ".conf" and gives back the base name that the log file
        // shares.
        std::filesystem::remove(session->config_path.substr(0, session->config_path.size() - 5) + ".log", ignored);
        session->config_path.clear();
    }
}

// Depth-first search for an exact title, the parent before its children. It must descend because a
// window manager puts client windows inside its own frames. A window that vanishes midway merely
// counts as no match.
static Window find_window_below(Display* connection, Window parent, const char* title) {
    char* name = nullptr;
    if (XFetchName(connection, parent, &name) != 0 && name != nullptr) {
        const bool match = strcmp(name, title) == 0;
        XFree(name);
        if (match) {
            return parent;
        }
    }
    Window root = 0, parent_of = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(connection, parent, &root, &parent_of, &children, &count) != 0) {
        // The loop stops at the first hit instead of returning, so the child list is still freed.
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            found = find_window_below(connection, children[i], title);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return found;
}

Window find_window(x_session* session, const char* title, int timeout_ms) {
    // SDL may replace its first window when the renderer needs another visual, and
    // the window manager moves it into place: wait until id and geometry settle.
    const int settle_ms = 300;
    const int64_t deadline = now_ms() + timeout_ms;
    Window candidate = 0;
    screen_rect candidate_rect;
    int64_t candidate_since = 0;
    for (;;) {
        XSync(session->connection, False);
        Window found = find_window_below(session->connection, DefaultRootWindow(session->connection), title);
        XWindowAttributes attributes;
        // Viewable means that the window and all its ancestors are mapped. Until then it counts as
        // not found, which also restarts the settling time.
        if (found != 0 && (XGetWindowAttributes(session->connection, found, &attributes) == 0 ||
                           attributes.map_state != IsViewable)) {
            found = 0;
        }
        const screen_rect rect = found != 0 ? window_rect(session, found) : screen_rect{};
        // Any change of id, position or size starts the 300 ms again. Settling is tested before
        // the deadline, so a window that first appears 200 ms before the timeout usually yields 0.
        if (found == 0 || found != candidate || rect.x != candidate_rect.x || rect.y != candidate_rect.y ||
            rect.width != candidate_rect.width || rect.height != candidate_rect.height) {
            candidate = found;
            candidate_rect = rect;
            candidate_since = now_ms();
        } else if (now_ms() - candidate_since >= settle_ms) {
            return candidate;
        }
        if (now_ms() >= deadline) {
            return 0;
        }
        sleep_ms(20);
    }
}

// Returns the client area in root coordinates, without the frame, or a default screen_rect if the
// window is gone.
screen_rect window_rect(x_session* session, Window window) {
    screen_rect rect;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(session->connection, window, &attributes) == 0) {
        return rect;
    }
    Window child = 0;
    // The x and y in the attributes are relative to the parent, which is the frame once openbox
    // has reparented the window, so the origin is translated to the root instead.
    XTranslateCoordinates(session->connection, window, DefaultRootWindow(session->connection), 0, 0, &rect.x, &rect.y,
                          &child);
    rect.width = attributes.width;
    rect.height = attributes.height;
    return rect;
}

// Asks the client to close, as a click on a title bar's close button would. With an empty event
// mask the server delivers the message to the client that created the window. The call returns
// without waiting for a reaction.
void send_close_request(x_session* session, Window window) {
    Display* connection = session->connection;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, window, False, NoEventMask, &event);
    XFlush(connection);
}

bool press_key(x_session* session, Window window, const char* key) {
    (void)session;
    // Key events go to whatever has the focus, so --sync makes xdotool wait for the focus change
    // before it sends the key.
    child_process xdotool = spawn({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(window), "key", key});
    const int status = wait_exit(&xdotool, 10000);
    if (status != 0) {
        fprintf(stderr, "xdotool %s: status %d: %s\n", key, status, read_file(xdotool.stderr_path).c_str());
    }
    return status == 0;
}

// Moves the pointer to root position (x, y) and reports whether the cursor there becomes fully
// transparent within 20 looks 25 ms apart, about half a second.
bool pointer_hidden_at(x_session* session, int x, int y) {
    Display* connection = session->connection;
    XWarpPointer(connection, None, DefaultRootWindow(connection), 0, 0, 0, 0, x, y);
    XSync(connection, False);
    // The server may take a moment to switch to the window's cursor.
    bool hidden = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        sleep_ms(25);
        XFixesCursorImage* cursor = XFixesGetCursorImage(connection);
        if (cursor == nullptr) {
            return false;
        }
        hidden = true;
        for (int i = 0; i < cursor->width * cursor->height; ++i) {
            // The pixels are ARGB with alpha in bits 24 to 31, so a single pixel with nonzero
            // alpha makes the cursor visible.
            if ((cursor->pixels[i] >> 24) != 0) {
                hidden = false;
            }
        }
        XFree(cursor);
        if (hidden) {
            break;
        }
    }
    return hidden;
}

// The frame openbox put around window: the window grown by _NET_FRAME_EXTENTS.
screen_rect x_frame_rect(x_session* session, Window window, const screen_rect& content) {
    const Atom extents = XInternAtom(session->connection, "_NET_FRAME_EXTENTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    screen_rect frame = content;
    if (XGetWindowProperty(session->connection, window, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        count == 4) {
        // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so it
        // must not be read as 32-bit integers.
        const long* sides = reinterpret_cast<const long*>(data);  // left, right, top, bottom
        // Sides of 1, 1, 20 and 5 around 64x48 content at (100, 100) give a 66x73 frame at (99,
        // 80). Without the property the content rectangle is returned unchanged.
        frame.x -= static_cast<int>(sides[0]);
        frame.y -= static_cast<int>(sides[2]);
        frame.width += static_cast<int>(sides[0] + sides[1]);
        frame.height += static_cast<int>(sides[2] + sides[3]);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return frame;
}
