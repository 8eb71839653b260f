// Test support: a private /tmp, an X server with a window manager, and real
// processes started, signalled and waited for with bounded time.
#pragma once

// clang-format off
// Before Xlib, whose None macro would clash with gtest.
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Path of the vyx binary under test.
extern const char vyx_binary[];

// Gives this process (and so every child) its own /tmp, a tmpfs of tmpfs_bytes
// (0: the tmpfs default), and its own network namespace so X display numbers
// cannot collide; a normal user gets them in a user namespace that keeps its uid.
// Returns false where no namespace can be had (a hardened kernel, a container).
bool harness_private_tmp(uint64_t tmpfs_bytes);

// The one line a test prints when it skips for want of a private /tmp.
extern const char harness_no_private_tmp[];

// Sets what the tests rely on and unsets what would change what they see: PATH,
// HOME and XDG_RUNTIME_DIR (both fresh, under the private /tmp), the locale, no display.
void harness_test_environment();

// A started child with its stdout and stderr captured in files.
struct child_process {
    pid_t pid = -1;
    std::string stdout_path;
    std::string stderr_path;
};

struct spawn_options {
    std::string program;                 // file to execute when argv[0] is not it
    std::vector<std::string> set_env;    // "NAME=value" added or replaced
    std::vector<std::string> unset_env;  // names removed
    uid_t run_as = 0;                    // nonzero: drop to this user and group before exec
    bool ignore_sigchld = false;         // start the child with SIGCHLD ignored
    bool ignore_sighup = false;          // start the child with SIGHUP ignored, as nohup does
    int extra_fd = -1;                   // >= 0: left open (not close-on-exec) in the child
    std::vector<int> closed_fds;         // closed in the child, as `2>&-` does
    bool own_process_group = false;      // a process group of its own, as a shell's job
    int stdout_fd = -1;                  // >= 0: the child's stdout instead of a file (a pipe)
    bool new_session = false;            // start it in a session and process group of its own
};

// Starts argv[0] with argv; output goes to fresh files under /tmp. Dies with the test.
child_process spawn(const std::vector<std::string>& argv, const spawn_options& options = {});

// Waits up to timeout_ms; returns the exit status, 128 + signal, or -1 on timeout
// (the child is then killed and reaped).
int wait_exit(child_process* child, int timeout_ms);

// True while the child has not ended (does not reap).
bool still_running(const child_process& child);

// Kills and reaps a child still running; for teardown.
void kill_child(child_process* child);

// No such process: neither running nor a zombie nobody reaped.
bool process_gone(pid_t pid);

// The pids in path, one per complete line, as a demo's processes write them.
std::vector<pid_t> read_pid_file(const std::string& path);

// Kills and reaps each process listed in path that is still there (they are ours
// as subreaper once vyx has gone); for teardown.
void kill_listed_processes(const std::string& path);

// Removes whatever is at /tmp/fb0 (file, link, directory, FIFO, socket).
void remove_pixel_file();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Where a window's content area (or a screen) lies on the screen.
struct screen_rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// An Xvfb screen, optionally with openbox managing it, and our connection to it.
struct x_session {
    pid_t xvfb = -1;          // or Xorg
    std::string config_path;  // Xorg's, when it is Xorg
    pid_t window_manager = -1;
    Display* connection = nullptr;
    std::string display_name;  // ":N"
};

// Starts Xvfb (width x height x 24) and, if with_window_manager, openbox; sets DISPLAY.
bool x_session_open(x_session* session, int width, int height, bool with_window_manager);

// Starts Xorg with its dummy driver and two RandR outputs, width x height at (0, 0)
// and second beside it, and openbox; sets DISPLAY. False where Xorg may not run (not root).
bool x_session_open_two_outputs(x_session* session, int width, int height, const screen_rect& second);
void x_session_close(x_session* session);

// The top-level client window titled title, or 0 after timeout_ms.
Window find_window(x_session* session, const char* title, int timeout_ms);

screen_rect window_rect(x_session* session, Window window);

// The screen's pixels, 0xRRGGBB each, row-major.
struct screen_image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const {
        return pixels[static_cast<size_t>(y) * width + x];
    }
};
screen_image grab_screen(x_session* session);

// Polls the screen until the pixel at (x, y) is rgb; false after timeout_ms.
bool wait_for_pixel(x_session* session, int x, int y, uint32_t rgb, int timeout_ms);

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void send_close_request(x_session* session, Window window);

// Focuses the window and types key (an xdotool key name) through XTEST.
bool press_key(x_session* session, Window window, const char* key);

// True if the pointer, moved to (x, y), shows a fully transparent cursor.
bool pointer_hidden_at(x_session* session, int x, int y);

// Maps /tmp/fb0 shared, as a drawing program does; null if it is not there.
struct pixel_file {
    uint32_t* pixels = nullptr;
    size_t size_bytes = 0;
};
pixel_file pixel_file_map(size_t size_bytes);
void pixel_file_unmap(pixel_file* file);
void fill_pixels(pixel_file* file, uint32_t pixel);

// Evidence that vyx goes on presenting what it maps: fills file with count images
// in turn, waiting each time until screen point (x, y) shows it; so at least count
// frames have been presented since the call. False if one never shows.
bool await_presented_frames(x_session* session, pixel_file* file, int x, int y, int count, int timeout_ms);

// The desktop vyx is tested on: an X server (Xvfb with openbox) or a Wayland
// compositor (sway, headless; run as an unprivileged user when we are root).
enum class back_end { x11, wayland };

// "X11" or "Wayland", for test names.
const char* back_end_name(back_end kind);
void PrintTo(back_end kind, std::ostream* out);

// One running desktop of either kind, with what the tests found of vyx's window.
struct desktop {
    back_end kind = back_end::x11;
    x_session x;                  // the X server, for x11
    child_process compositor;     // sway, for wayland
    uid_t user = 0;               // who runs the compositor and its clients; 0: ourselves
    std::string runtime_dir;      // XDG_RUNTIME_DIR of the Wayland session
    std::string config_path;      // sway's configuration
    std::string wayland_display;  // the socket's name in runtime_dir
    std::string ipc_socket;       // sway's IPC socket (SWAYSOCK)
    Window window = 0;            // vyx's window once found, for x11
};

// Starts a desktop of kind with one width x height screen (output) at (0, 0) and, if
// second is given, another one there (on X11 an Xorg with two outputs then, not Xvfb).
bool desktop_open(desktop* session, back_end kind, int width, int height, const screen_rect* second = nullptr);

// Ends the desktop; false if anything it started is still there afterwards.
bool desktop_close(desktop* session);

// How a program must be started to be a client of this desktop (user and environment).
spawn_options desktop_client_options(const desktop* session, spawn_options options = {});

// Waits until vyx's window is on screen and has settled; its content area in rect
// and, if frame is given, the area with the window manager's frame in frame.
bool desktop_find_vyx_window(desktop* session, int timeout_ms, screen_rect* rect, screen_rect* frame = nullptr);

// The whole screen (every output), 0xRRGGBB each.
screen_image desktop_grab_screen(desktop* session);

// Polls the screen until the pixel at (x, y) is rgb; false after timeout_ms.
bool desktop_wait_for_pixel(desktop* session, int x, int y, uint32_t rgb, int timeout_ms);

// await_presented_frames on either kind of desktop.
bool desktop_await_presented_frames(desktop* session, pixel_file* file, int x, int y, int count, int timeout_ms);

// Asks vyx's window to close as the desktop's own close button does.
void desktop_send_close_request(desktop* session);

// Types key ("Escape" or "shift+Escape") into vyx's focused window.
bool desktop_press_key(desktop* session, const char* key);

// One way a user or the system asks vyx to quit, given the desktop and vyx's pid.
struct quit_way {
    const char* name;
    std::function<void(desktop*, pid_t)> quit;
};
void PrintTo(const quit_way& way, std::ostream* out);
std::string quit_way_name(const testing::TestParamInfo<quit_way>& info);

// A test's name for a back end ("X11", "Wayland").
std::string back_end_test_name(const testing::TestParamInfo<back_end>& info);

// Escape, the window's close request, SIGINT, SIGTERM and SIGHUP (the terminal closed).
std::vector<quit_way> quit_ways();

// Sleeps for milliseconds.
void sleep_ms(int milliseconds);

// Asks condition every interval_ms until it holds; false if it still does not once
// timeout_ms have passed on the monotonic clock (it is asked once more then).
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int interval_ms = 25);

// Listens on vyx's input socket name for our uid before vyx can, as a squatter
// would: the socket (close-on-exec), or -1 with errno set.
int squat_input_socket();

// True if process pid holds a connection to vyx's input socket for uid: one of its
// descriptors is the peer of an end vyx accepted, as the kernel's sock_diag says. A
// helper so connected gets what vyx sends from then on.
bool holds_input_connection(pid_t pid, uid_t uid);

// The processes whose command name (/proc/PID/comm) is name now.
std::vector<pid_t> processes_named(const std::string& name);

// Waits until path exists; false if it still does not after timeout_ms.
bool wait_for_file(const std::string& path, int timeout_ms);

// True if the file holds line as a whole line.
bool has_line(const std::string& path, const std::string& line);

// Waits until the file holds line as a whole line; false after timeout_ms.
bool wait_for_line(const std::string& path, const std::string& line, int timeout_ms);

// A process as /proc/PID/stat shows it.
struct process_entry {
    pid_t pid;
    std::string name;  // the command name, as in "(name)"
    char state;        // R, S, Z ...
    pid_t parent;
};

// The processes whose parent is parent now (what a run left behind comes to the
// tests, which are the subreaper of everything they start).
std::vector<process_entry> processes_with_parent(pid_t parent);
