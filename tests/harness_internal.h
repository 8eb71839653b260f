// What the harness's own files share and the tests do not call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

// Milliseconds on the monotonic clock.
int64_t now_ms();

// A new file name under /tmp for one child's output of the given kind.
std::string fresh_output_path(const char* kind);

// A server-like program started with its output discarded (keep_fd >= 0 stays
// open in it); dies with the test.
pid_t start_background(const std::vector<std::string>& argv, int keep_fd);

// SIGTERM, then SIGKILL after 3 s; reaps it and sets *pid to -1.
void stop_background(pid_t* pid);

// The frame openbox put around window: the window grown by _NET_FRAME_EXTENTS.
screen_rect x_frame_rect(x_session* session, Window window, const screen_rect& content);

// sway's half of each desktop call (harness_sway.cc).
bool wayland_session_open(desktop* session, int width, int height);
bool wayland_add_output(desktop* session, int width, int height, int x, int y);
bool wayland_session_close(desktop* session);
spawn_options wayland_client_options(const desktop* session, spawn_options options);
bool wayland_find_vyx_window(desktop* session, int timeout_ms, screen_rect* rect, screen_rect* frame);
void wayland_send_close_request(desktop* session);
bool wayland_press_key(desktop* session, const char* key);

// Runs argv as a client of the Wayland session; its stdout in out if given.
int run_wayland_client(const desktop* session, const std::vector<std::string>& argv, std::string* out = nullptr);
