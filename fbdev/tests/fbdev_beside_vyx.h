// A fixture for vyx-fbdev's commands beside a running vyx: an X server of the
// test's own with a 640 x 480 vyx window, and one command under vyx-fbdev whose
// standard input is a pipe the test holds.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_test_support.h"
#include "harness.h"

class FbdevBesideVyx : public testing::Test {
protected:
    static constexpr int width = 640, height = 480;
    void SetUp() override {
        // What the command leaves behind (the card's server) comes to us.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        remove_pixel_file();
        ASSERT_TRUE(x_session_open(&session_, 1024, 768, true));
        vyx_ = spawn({vyx_binary, "--windowed", "--nearest", std::to_string(width), std::to_string(height)});
        const Window window = find_window(&session_, "vyx - Lumipane", 10000);
        ASSERT_NE(window, 0u) << "no window; stderr: " << read_file(vyx_.stderr_path);
        rect_ = window_rect(&session_, window);
        ASSERT_EQ(rect_.width, width);
    }
    void TearDown() override {
        if (input_ >= 0) {
            close(input_);
        }
        kill_child(&program_);
        kill_child(&vyx_);
        kill_children_besides({session_.xvfb, session_.window_manager});
        x_session_close(&session_);
    }
    // Starts arguments under vyx-fbdev with its stdin a pipe we hold: programs that
    // run until a key is pressed go on when we write a newline.
    void start(const std::vector<std::string>& arguments) {
        const std::string fifo = "/tmp/command-input";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string line = "exec";
        for (const std::string& word : under_fbdev(arguments)) {
            line += " '" + word + "'";
        }
        program_ = spawn({"/bin/sh", "-c", line + " < " + fifo}, fbdev_options());
        // Both ends, so the open never waits for a reader that failed to start.
        input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input_, 0);
    }
    x_session session_;
    child_process vyx_;
    child_process program_;
    screen_rect rect_;
    int input_ = -1;
};
