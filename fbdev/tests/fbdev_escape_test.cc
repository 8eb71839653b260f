// Escape while a program holds the keyboard: evtest reading /dev/input/event0
// under vyx-fbdev gets Escape as a key like any other and vyx goes on showing;
// Ctrl+Alt+End and the window's close button still end vyx, and once evtest has
// let go of the keyboard Escape ends vyx again. A program on the console holds it
// too, until it sets K_OFF; a vyx restarted is told again. On Xvfb with openbox
// and on sway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const int key_esc = 1;

// What vyx says on its standard output when it ends as it always does.
static const char vyx_lines[] = "vyx: Displaying /tmp/fb0 (640x480), windowed on display 0\nvyx: Exited\n";

// Where evtest's line for a KEY_ESC event of value is in its output, after from;
// npos if not there within timeout_ms. evtest starts each line with the event's time.
static size_t wait_for_escape(const std::string& path, int value, size_t from, int timeout_ms) {
    return wait_for_key_event(path, key_esc, "KEY_ESC", value, from, timeout_ms);
}

// True once path holds text; false if it still does not after timeout_ms.
static bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
    return wait_for_text(path, text, 0, timeout_ms) != std::string::npos;
}

// vyx started by the test, evtest on the keyboard under vyx-fbdev beside it.
class FbdevEscape : public FbdevBesideVyx, public testing::WithParamInterface<back_end> {
protected:
    back_end kind() const override {
        return GetParam();
    }
    // Starts evtest on event0 as a command of vyx-fbdev's; returns once the relay
    // has said evtest opened it (vyx has been told by then) and evtest reads it.
    void start_evtest() {
        spawn_options options = fbdev_options();
        options.set_env.push_back("VYX_FBDEV_VERBOSE=1");
        start({"stdbuf", "-oL", "evtest", "/dev/input/event0"}, options);
        ASSERT_TRUE(wait_for_text(program_.stderr_path, " opened /dev/input/event0\n", 20000))
            << read_file(program_.stderr_path);
        ASSERT_TRUE(wait_for_line(program_.stdout_path, "Testing ... (interrupt to exit)", 20000))
            << read_file(program_.stdout_path);
    }
    // One Escape typed in the window: evtest reads it pressed and let go, and vyx
    // goes on presenting in the window it had.
    void escape_reaches_evtest() {
        ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
        const size_t pressed = wait_for_escape(program_.stdout_path, 1, 0, 20000);
        ASSERT_NE(pressed, std::string::npos) << read_file(program_.stdout_path);
        EXPECT_NE(wait_for_escape(program_.stdout_path, 0, pressed, 20000), std::string::npos)
            << read_file(program_.stdout_path);
        vyx_goes_on();
    }
    // Frames presented after a key came show that vyx did not stop at it; its
    // window is still there.
    void vyx_goes_on() {
        pixel_file file = pixel_file_map(width * height * 4);
        ASSERT_NE(file.pixels, nullptr);
        EXPECT_TRUE(
            desktop_await_presented_frames(&desktop_, &file, rect_.x + width / 2, rect_.y + height / 2, 3, 10000));
        pixel_file_unmap(&file);
        EXPECT_TRUE(still_running(vyx_));
        screen_rect rect;
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 10000, &rect));
        EXPECT_EQ(rect.width, rect_.width);
        EXPECT_EQ(rect.height, rect_.height);
    }
    // vyx ended as it always does: status 0 and both its lines.
    void expect_vyx_ended() {
        EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
        EXPECT_EQ(read_file(vyx_.stdout_path), vyx_lines);
    }
};

TEST_P(FbdevEscape, EscapeIsEvtestsAndCtrlAltEndEndsVyx) {
    ASSERT_NO_FATAL_FAILURE(start_evtest());
    ASSERT_NO_FATAL_FAILURE(escape_reaches_evtest());
    ASSERT_TRUE(desktop_press_key(&desktop_, "ctrl+alt+End"));
    expect_vyx_ended();
}

TEST_P(FbdevEscape, EscapeIsEvtestsAndTheCloseButtonEndsVyx) {
    ASSERT_NO_FATAL_FAILURE(start_evtest());
    ASSERT_NO_FATAL_FAILURE(escape_reaches_evtest());
    desktop_send_close_request(&desktop_);
    expect_vyx_ended();
}

// With the keyboard let go, Escape is vyx's again; the relay tells vyx before it
// says the device was closed.
TEST_P(FbdevEscape, OnceEvtestHasEndedEscapeEndsVyxAgain) {
    ASSERT_NO_FATAL_FAILURE(start_evtest());
    ASSERT_EQ(kill(program_.pid, SIGTERM), 0);
    EXPECT_NE(wait_exit(&program_, 10000), -1);
    ASSERT_TRUE(wait_for_text(program_.stderr_path, " closed /dev/input/event0\n", 10000))
        << read_file(program_.stderr_path);
    EXPECT_TRUE(still_running(vyx_));
    // With no holder the keys are vyx's own as ever: the chord is a key like another, and does nothing.
    ASSERT_TRUE(desktop_press_key(&desktop_, "ctrl+alt+End"));
    ASSERT_NO_FATAL_FAILURE(vyx_goes_on());
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    expect_vyx_ended();
}

// How many connections vyx (of uid) has accepted on its input socket in our network
// namespace: /proc/net/unix names an accepted socket, connected (state 03), as its
// listener is named.
static int accepted_input_connections(uid_t uid) {
    const std::string name = " @vyx-input-" + std::to_string(uid);
    std::istringstream table(read_file("/proc/net/unix"));
    int count = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string num, references, protocol, flags, type, state;
        fields >> num >> references >> protocol >> flags >> type >> state;
        count += state == "03" && line.size() >= name.size() &&
                         line.compare(line.size() - name.size(), name.size(), name) == 0
                     ? 1
                     : 0;
    }
    return count;
}

// The relay tells a vyx that comes after the one it was connected to that evtest
// still holds the keyboard: Escape in the new vyx's window is evtest's too.
TEST_P(FbdevEscape, AVyxRestartedIsToldAgainThatEvtestHoldsTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(start_evtest());
    ASSERT_EQ(kill(vyx_.pid, SIGTERM), 0);
    ASSERT_EQ(wait_exit(&vyx_, 10000), 0);
    remove_pixel_file();
    ASSERT_TRUE(start_vyx({"--windowed", "--nearest", std::to_string(width), std::to_string(height)}, 10000))
        << read_file(vyx_.stderr_path);
    const uid_t uid = desktop_.user != 0 ? desktop_.user : getuid();
    // The relay, the only program here, has connected to the new vyx; it says it
    // holds the keyboard as soon as it has the hello.
    ASSERT_TRUE(wait_until([&] { return accepted_input_connections(uid) == 1; }, 10000));
    ASSERT_NO_FATAL_FAILURE(escape_reaches_evtest());
    ASSERT_TRUE(desktop_press_key(&desktop_, "ctrl+alt+End"));
    expect_vyx_ended();
}

// A program that holds the console (the shell opened it, sleep keeps it, in the
// mode a console starts in) holds the keyboard: the typist tells vyx, and tells
// the next vyx again.
TEST_P(FbdevEscape, TheConsolesProgramHoldsTheKeyboardAlsoForAVyxRestarted) {
    start({"/bin/sh", "-c", "exec sleep 1000 </dev/tty1"});
    const uid_t uid = desktop_.user != 0 ? desktop_.user : getuid();
    // The relay and the typist; the typist says it holds the keyboard as soon as it has the hello.
    ASSERT_TRUE(wait_until([&] { return accepted_input_connections(uid) == 2; }, 10000))
        << accepted_input_connections(uid) << read_file(program_.stderr_path);
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    ASSERT_NO_FATAL_FAILURE(vyx_goes_on());
    ASSERT_EQ(kill(vyx_.pid, SIGTERM), 0);
    ASSERT_EQ(wait_exit(&vyx_, 10000), 0);
    remove_pixel_file();
    ASSERT_TRUE(start_vyx({"--windowed", "--nearest", std::to_string(width), std::to_string(height)}, 10000))
        << read_file(vyx_.stderr_path);
    ASSERT_TRUE(wait_until([&] { return accepted_input_connections(uid) == 2; }, 10000))
        << accepted_input_connections(uid) << read_file(program_.stderr_path);
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    ASSERT_NO_FATAL_FAILURE(vyx_goes_on());
    ASSERT_TRUE(desktop_press_key(&desktop_, "ctrl+alt+End"));
    expect_vyx_ended();
    EXPECT_TRUE(still_running(program_));
}

// On the console from a terminal of the test's: makes the console its own in the
// mode a console starts in, says so, reads one key, sets K_OFF (no key read from the
// console) and says which key it read.
static const char console_off_script[] = R"(
import fcntl, os, tty
fcntl.ioctl(0, 0x5603, bytearray(6))  # VT_GETSTATE: the console is ours
tty.setraw(0)
os.write(0, b'on\n')
key = os.read(0, 1)
fcntl.ioctl(0, 0x4B45, 4)  # KDSKBMODE K_OFF
os.write(0, b'got ' + key.hex().encode() + b', off\n')
os.read(0, 1)
)";

// A console program holds the keyboard until it sets K_OFF: Escape is its key, then vyx's.
TEST_P(FbdevEscape, TheConsolesProgramHoldsTheKeyboardUntilItSetsKeyboardModeOff) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    char slave[128] = "";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(ptsname_r(master, slave, sizeof slave), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string typed_out;
    // What the console passed on to the terminal holds text; false after 20 s.
    auto wait_for_terminal = [&](const std::string& text) {
        return wait_until(
            [&] {
                char buffer[256];
                ssize_t got;
                while ((got = read(master, buffer, sizeof buffer)) > 0) {
                    typed_out.append(buffer, static_cast<size_t>(got));
                }
                return typed_out.find(text) != std::string::npos;
            },
            20000);
    };
    spawn_options options = fbdev_options();
    // The typist may be vyx's user only when the terminal is.
    if (desktop_.user != 0) {
        ASSERT_EQ(chown(slave, desktop_.user, static_cast<gid_t>(-1)), 0);
    }
    program_ = spawn({"/bin/sh", "-c", std::string("exec \"$@\" <>") + slave, "sh", vyx_fbdev, "/usr/bin/python3", "-c",
                      console_off_script},
                     desktop_client_options(&desktop_, options));
    // The typist tells vyx before it passes on what the program wrote.
    ASSERT_TRUE(wait_for_terminal("on")) << typed_out << read_file(program_.stderr_path);
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    ASSERT_TRUE(wait_for_terminal("got 1b, off")) << typed_out << read_file(program_.stderr_path);
    ASSERT_NO_FATAL_FAILURE(vyx_goes_on());
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    expect_vyx_ended();
    EXPECT_TRUE(still_running(program_));
    close(master);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, FbdevEscape, testing::Values(back_end::x11, back_end::wayland), back_end_test_name);

// `vyx-fbdev evtest /dev/input/event0` in a window of its own: Escape is evtest's
// and the window stays; Ctrl+Alt+End ends vyx, which stops evtest; nothing is left.
class FbdevEscapeOwnWindow : public FbdevEscape {
protected:
    FbdevEscapeOwnWindow() {
        vyx_at_start_ = false;
    }
};

TEST_P(FbdevEscapeOwnWindow, EscapeIsEvtestsAndCtrlAltEndEndsItAll) {
    spawn_options options = fbdev_options();
    options.set_env.push_back("VYX_FBDEV_VERBOSE=1");
    start({"--size", "320x240", "stdbuf", "-oL", "evtest", "/dev/input/event0"}, options);
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    ASSERT_TRUE(wait_for_text(program_.stderr_path, " opened /dev/input/event0\n", 20000))
        << read_file(program_.stderr_path);
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "Testing ... (interrupt to exit)", 20000));
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    const size_t pressed = wait_for_escape(program_.stdout_path, 1, 0, 20000);
    ASSERT_NE(pressed, std::string::npos) << read_file(program_.stdout_path);
    EXPECT_NE(wait_for_escape(program_.stdout_path, 0, pressed, 20000), std::string::npos);
    // The window is still there, still presenting, and vyx-fbdev still runs.
    pixel_file file = pixel_file_map(320 * 240 * 4);
    ASSERT_NE(file.pixels, nullptr);
    EXPECT_TRUE(desktop_await_presented_frames(&desktop_, &file, rect_.x + rect_.width / 2, rect_.y + rect_.height / 2,
                                               3, 10000));
    pixel_file_unmap(&file);
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 10000, &rect));
    EXPECT_EQ(rect.width, rect_.width);
    EXPECT_TRUE(still_running(program_));
    ASSERT_TRUE(desktop_press_key(&desktop_, "ctrl+alt+End"));
    // As when the window is closed: the command is stopped and the status is 0.
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(BackEnds, FbdevEscapeOwnWindow, testing::Values(back_end::x11, back_end::wayland),
                         back_end_test_name);
