// One desktop of either kind behind one set of calls: the tests' table of back ends.
#include <signal.h>

#include "harness.h"
#include "harness_internal.h"

// Each call here branches on session->kind, which desktop_open sets before anything can fail, and
// goes either to the X helpers on session->x or to the sway functions, which take the whole
// desktop. On X11, desktop_find_vyx_window must succeed before a close request or a key press,
// because it stores the window those two calls aim at; the Wayland calls need no stored window.
// quit_ways builds a table on the same calls plus plain signals, so one parameterised test can run
// each way of quitting on either back end.
const char* back_end_name(back_end kind) {
    return kind == back_end::x11 ? "X11" : "Wayland";
}

void PrintTo(back_end kind, std::ostream* out) {
    *out << back_end_name(kind);
}

// A null second means one output. On Wayland the second output is added to a session that is
// already running, so false can also come back with sway up and still to be ended by
// desktop_close.
bool desktop_open(desktop* session, back_end kind, int width, int height, const screen_rect* second) {
    session->kind = kind;
    if (kind == back_end::x11) {
        return second == nullptr ? x_session_open(&session->x, width, height, true)
                                 : x_session_open_two_outputs(&session->x, width, height, *second);
    }
    return wayland_session_open(session, width, height) &&
           (second == nullptr || wayland_add_output(session, second->width, second->height, second->x, second->y));
}

bool desktop_close(desktop* session) {
    if (session->kind == back_end::x11) {
        x_session_close(&session->x);
        return true;
    }
    return wayland_session_close(session);
}

spawn_options desktop_client_options(const desktop* session, spawn_options options) {
    if (session->kind == back_end::x11) {
        options.set_env.push_back("DISPLAY=" + session->x.display_name);
        // A client that inherited WAYLAND_DISPLAY could choose Wayland over the X display meant
        // here.
        options.unset_env.push_back("WAYLAND_DISPLAY");
        return options;
    }
    return wayland_client_options(session, options);
}

bool desktop_find_vyx_window(desktop* session, int timeout_ms, screen_rect* rect, screen_rect* frame) {
    screen_rect ignored_frame;
    // Both back ends write through frame without a check, so a caller who passes null gets a local
    // to absorb it.
    if (frame == nullptr) {
        frame = &ignored_frame;
    }
    if (session->kind == back_end::wayland) {
        return wayland_find_vyx_window(session, timeout_ms, rect, frame);
    }
    session->window = find_window(&session->x, "vyx - Lumipane", timeout_ms);
    if (session->window == 0) {
        return false;
    }
    *rect = window_rect(&session->x, session->window);
    *frame = x_frame_rect(&session->x, session->window, *rect);
    return true;
}

void desktop_send_close_request(desktop* session) {
    if (session->kind == back_end::x11) {
        send_close_request(&session->x, session->window);
        return;
    }
    wayland_send_close_request(session);
}

bool desktop_press_key(desktop* session, const char* key) {
    if (session->kind == back_end::x11) {
        return press_key(&session->x, session->window, key);
    }
    return wayland_press_key(session, key);
}

void PrintTo(const quit_way& way, std::ostream* out) {
    *out << way.name;
}

std::string back_end_test_name(const testing::TestParamInfo<back_end>& row) {
    return back_end_name(row.param);
}

std::string quit_way_name(const testing::TestParamInfo<quit_way>& row) {
    return row.param.name;
}

std::vector<quit_way> quit_ways() {
    // The signal rows use only the pid and the others only the desktop, so one signature serves
    // them all.
    return {
        {"Escape", [](desktop* d, pid_t) { ASSERT_TRUE(desktop_press_key(d, "Escape")); }},
        {"CloseRequest", [](desktop* d, pid_t) { desktop_send_close_request(d); }},
        {"Sigint", [](desktop*, pid_t pid) { kill(pid, SIGINT); }},
        {"Sigterm", [](desktop*, pid_t pid) { kill(pid, SIGTERM); }},
        {"Sighup", [](desktop*, pid_t pid) { kill(pid, SIGHUP); }},
    };
}
