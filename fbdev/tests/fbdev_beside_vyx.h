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
#include <set>
#include <string>
#include <vector>

#include "fbdev_test_support.h"
#include "harness.h"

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
