// A fixture for vyx-fbdev's commands beside a running vyx: a desktop of the test's
// own (Xvfb with openbox, or sway where a suite asks for it) with a 640 x 480 vyx
// window, unless the suite starts vyx itself or leaves it to the launcher, and a
// command under vyx-fbdev, its stdin /dev/null or a pipe the test holds. Whatever
// the command leaves behind comes to us and goes with the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fbdev_test_support.h"
#include "harness.h"

// What runs, for a failure's message.
inline std::string process_table() {
    child_process ps = spawn({"/bin/ps", "-eo", "pid,ppid,stat,wchan:24,comm"});
    wait_exit(&ps, 10000);
    return read_file(ps.stdout_path);
}

// Whether the shell a terminal (the process named terminal) started waits for its
// terminal's input (blocked in read, poll or select): keys typed before it is there
// are the terminal's start-up's to lose, not what the test is about.
inline bool terminals_shell_waits_for_input(const char* terminal) {
    for (const pid_t running : processes_named(terminal)) {
        for (const process_entry& shell : processes_with_parent(running)) {
            // read, poll, select, pselect6, ppoll on x86-64
            const int call = atoi(read_file("/proc/" + std::to_string(shell.pid) + "/syscall").c_str());
            if (shell.state == 'S' && (call == 0 || call == 7 || call == 23 || call == 270 || call == 271)) {
                return true;
            }
        }
    }
    return false;
}

class FbdevBesideVyx : public testing::Test {
protected:
    static constexpr int width = 640, height = 480;  // the vyx SetUp starts
    void SetUp() override {
        // What the command leaves behind (the card's server, a device's helper) comes to us.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        remove_pixel_file();
        ASSERT_TRUE(desktop_open(&desktop_, kind(), screen_width_, screen_height_));
        if (vyx_at_start_) {
            ASSERT_TRUE(start_vyx({"--windowed", "--nearest", std::to_string(width), std::to_string(height)}, 10000))
                << "no window; stderr: " << read_file(vyx_.stderr_path);
            ASSERT_EQ(rect_.width, width);
        }
    }
    void TearDown() override {
        if (input_ >= 0) {
            close(input_);
        }
        kill_child(&program_);
        kill_child(&vyx_);
        kill_children_besides(desktop_processes());
        desktop_close(&desktop_);
    }
    // The kind of desktop SetUp opens.
    virtual back_end kind() const {
        return back_end::x11;
    }
    // The desktop's own processes among our children.
    std::vector<pid_t> desktop_processes() const {
        return desktop_.kind == back_end::x11 ? std::vector<pid_t>{desktop_.x.xvfb, desktop_.x.window_manager}
                                              : std::vector<pid_t>{desktop_.compositor.pid};
    }
    // Starts vyx with arguments as a client of the desktop; true once its window is
    // up within timeout_ms, its content area (the screen when fullscreen) in rect_.
    bool start_vyx(const std::vector<std::string>& arguments, int timeout_ms) {
        std::vector<std::string> argv = {vyx_binary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        vyx_ = spawn(argv, desktop_client_options(&desktop_));
        return desktop_find_vyx_window(&desktop_, timeout_ms, &rect_);
    }
    // Starts arguments under vyx-fbdev as a client of the desktop, its stdin /dev/null.
    void start(const std::vector<std::string>& arguments, spawn_options options = fbdev_options()) {
        program_ = spawn(under_fbdev(arguments), desktop_client_options(&desktop_, options));
    }
    // Runs arguments under vyx-fbdev as start does, to its end; its status, -1 if it
    // had not ended within a minute.
    int run(const std::vector<std::string>& arguments, spawn_options options = fbdev_options()) {
        start(arguments, options);
        return wait_exit(&program_, 60000);
    }
    // Starts arguments under vyx-fbdev with its stdin a pipe we hold: programs that
    // run until a key is pressed go on when we write a newline.
    void start_with_input(const std::vector<std::string>& arguments, spawn_options options = fbdev_options()) {
        const std::string fifo = "/tmp/command-input";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string line = "exec";
        for (const std::string& word : under_fbdev(arguments)) {
            line += " '" + word + "'";
        }
        program_ = spawn({"/bin/sh", "-c", line + " < " + fifo}, desktop_client_options(&desktop_, options));
        // Both ends, so the open never waits for a reader that failed to start.
        input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input_, 0);
    }
    // Blanks vyx's picture, so what a program shows next is its own.
    void fill_black() {
        pixel_file file = pixel_file_map(static_cast<size_t>(width) * height * 4);
        if (file.pixels != nullptr) {
            fill_pixels(&file, 0);
            pixel_file_unmap(&file);
        }
    }
    // Waits until weston's desktop is in vyx's window: its panel, a dark bar along
    // the top, above its grey background; false after timeout_ms.
    bool wait_for_weston_desktop(int timeout_ms) {
        const auto channels_within = [](uint32_t rgb, uint32_t low, uint32_t high) {
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t channel = (rgb >> shift) & 0xFF;
                if (channel < low || channel > high) {
                    return false;
                }
            }
            return true;
        };
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                return channels_within(screen.at(rect_.x + width / 2, rect_.y + 8), 0x10, 0x40) &&
                       channels_within(screen.at(rect_.x + width / 2, rect_.y + height / 2), 0x60, 0xB0);
            },
            timeout_ms, 100);
    }
    // With weston's desktop in the window and libinput holding the devices: once the
    // picture has settled, one click on its panel's launcher opens a terminal, and a
    // command typed there once appends one line to ran. log: weston's, for a failure's message.
    void type_into_a_weston_terminal(Window window, const std::string& ran, const std::function<std::string()>& log) {
        // weston fades its desktop in from black with a surface over everything, which takes
        // the clicks meanwhile: the click once the picture has stopped changing.
        screen_image settled = grab_screen(&desktop_.x);
        int unchanged = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                unchanged = screen.pixels == settled.pixels ? unchanged + 1 : 0;
                settled = screen;
                return unchanged >= 3;
            },
            20000, 200))
            << "the desktop never settled: " << log();
        // The launcher at the panel's left opens a terminal, which takes the keys once
        // weston has shown it: its window covers the middle of the grey background.
        const screen_image before = settled;
        // The pointer goes there first, and the click once weston shows it has seen it:
        // its cursor, drawn into the picture, over the launcher.
        child_process move =
            spawn({"/usr/bin/xdotool", "mousemove", std::to_string(rect_.x + 22), std::to_string(rect_.y + 15)});
        ASSERT_EQ(wait_exit(&move, 10000), 0);
        ASSERT_TRUE(wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                for (int y = 15; y < 31; y++) {
                    for (int x = 22; x < 34; x++) {
                        if (screen.at(rect_.x + x, rect_.y + y) != before.at(rect_.x + x, rect_.y + y)) {
                            return true;
                        }
                    }
                }
                return false;
            },
            20000, 50))
            << "weston never drew its pointer over the launcher: " << log();
        child_process tool = spawn({"/usr/bin/xdotool", "click", "1"});
        ASSERT_EQ(wait_exit(&tool, 10000), 0);
        const bool terminal = wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                int changed = 0;
                for (int y = height / 4; y < height * 3 / 4; y += 8) {
                    for (int x = width / 4; x < width * 3 / 4; x += 8) {
                        changed += screen.at(rect_.x + x, rect_.y + y) != before.at(rect_.x + x, rect_.y + y) ? 1 : 0;
                    }
                }
                return changed > 100;
            },
            20000, 100);
        ASSERT_TRUE(terminal) << "no terminal on the screen: " << log();
        ASSERT_TRUE(wait_until([] { return terminals_shell_waits_for_input("weston-terminal"); }, 20000))
            << "no shell in the terminal: " << process_table();
        // A script of one line that appends to the file: typed once, the file holds it once.
        write_file("/tmp/once", "echo typed >> " + ran + "\n");
        for (const char* key : {"s", "h", "space", "slash", "t", "m", "p", "slash", "o", "n", "c", "e", "Return"}) {
            EXPECT_TRUE(press_key(&desktop_.x, window, key)) << key;
        }
        // Its one line, once the shell has written it.
        EXPECT_TRUE(wait_until([&] { return read_file(ran).find('\n') != std::string::npos; }, 20000))
            << "the typed command did not run: " << log();
    }
    // Waits until ffmpeg's testsrc plays in vyx's window: its many colours (channels
    // cut to 3 bits, on a grid of points), moving: two pictures of them that differ;
    // false after timeout_ms.
    bool wait_for_testsrc_playing(int timeout_ms) {
        screen_image first;
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                std::set<uint32_t> seen;
                for (int y = 8; y < rect_.height; y += 16) {
                    for (int x = 8; x < rect_.width; x += 16) {
                        seen.insert(screen.at(rect_.x + x, rect_.y + y) & 0xE0E0E0);
                    }
                }
                if (seen.size() < 8) {
                    return false;
                }
                if (first.pixels.empty()) {
                    first = screen;
                    return false;
                }
                return first.pixels != screen.pixels;
            },
            timeout_ms, 50);
    }
    // What SetUp makes; a suite's fixture sets them in its constructor.
    int screen_width_ = 1024, screen_height_ = 768;  // the desktop's one screen
    bool vyx_at_start_ = true;                       // false: no vyx until the test starts one
    desktop desktop_;
    child_process vyx_;
    child_process program_;  // the command, under vyx-fbdev
    screen_rect rect_;       // vyx's window's content, once found
    int input_ = -1;
};

// No vyx at the start: the command's launcher starts one as user, whose own home
// (made here) the command runs in. Only root may run a process as another user.
class FbdevAsNormalUser : public FbdevBesideVyx {
protected:
    FbdevAsNormalUser(uid_t user, std::string home) : user_(user), home_(std::move(home)) {
        vyx_at_start_ = false;
    }
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a process as another user";
        }
        if (!namespace_skip_reason(user_).empty()) {
            GTEST_SKIP() << namespace_skip_reason(user_);
        }
        ASSERT_NO_FATAL_FAILURE(FbdevBesideVyx::SetUp());
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(chown(home_.c_str(), user_, user_), 0);
    }
    const uid_t user_;
    const std::string home_;
};
