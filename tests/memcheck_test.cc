// The real default vyx under valgrind's memcheck on a real X server: a few
// seconds of frames and a SIGTERM must end with no memory error and no definite
// leak other than the third-party ones tests/valgrind.supp lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "harness.h"

// A screen the size of the image: the same letterboxing code runs, with less
// scaling work for the slow, instrumented renderer.
static const int screen_width = 1024;
static const int screen_height = 768;
static const char window_title[] = "vyx - Lumipane";

// Everything here runs many times slower than usual (the first frame can take
// tens of seconds on a small machine under load): each step waits for what it
// needs, and the bounds only keep a hung run from lasting forever.
static const int start_timeout_ms = 300000;
static const int frame_timeout_ms = 300000;
static const int exit_timeout_ms = 300000;

class Memcheck : public testing::Test {
protected:
    void SetUp() override {
        remove_pixel_file();
        log_path_ = "/tmp/memcheck-" + std::to_string(getpid()) + ".log";
        ASSERT_TRUE(x_session_open(&session_, screen_width, screen_height, true));
    }
    void TearDown() override {
        if (HasFailure()) {
            fprintf(stderr, "valgrind log %s:\n%s\nvyx stderr:\n%s\n", log_path_.c_str(), read_file(log_path_).c_str(),
                    read_file(vyx_.stderr_path).c_str());
        }
        kill_child(&vyx_);
        x_session_close(&session_);
    }

    x_session session_;
    child_process vyx_;
    std::string log_path_;
};

TEST_F(Memcheck, FramesThenSigtermShowNoErrorsAndNoDefiniteLeaks) {
    vyx_ = spawn({VALGRIND, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite", "--suppressions=" VALGRIND_SUPPRESSIONS,
                  // Unloaded libraries keep their names, so suppressions can match them.
                  "--keep-debuginfo=yes", "--num-callers=40", "--log-file=" + log_path_, vyx_binary});
    const Window window = find_window(&session_, window_title, start_timeout_ms);
    ASSERT_NE(window, 0u) << "no window";

    // Two images in turn prove that frames keep being uploaded and presented.
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    fill_pixels(&file, 0x0000FF00);
    EXPECT_TRUE(wait_for_pixel(&session_, 512, 384, 0x00FF00, frame_timeout_ms));
    fill_pixels(&file, 0x00FF00FF);
    EXPECT_TRUE(wait_for_pixel(&session_, 512, 384, 0xFF00FF, frame_timeout_ms));
    pixel_file_unmap(&file);
    // A few more seconds of frames, with nothing changing.
    sleep_ms(2000);
    ASSERT_TRUE(still_running(vyx_));

    kill(vyx_.pid, SIGTERM);
    // valgrind's status: vyx's own 0, or 99 after any unsuppressed error or definite leak.
    EXPECT_EQ(wait_exit(&vyx_, exit_timeout_ms), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path),
              "vyx: Displaying /tmp/fb0 (1024x768), fullscreen on display 0\nvyx: Exited\n");
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    // The log is valgrind's, not vyx's: it exists and shows the leak check ran.
    EXPECT_NE(read_file(log_path_).find("LEAK SUMMARY"), std::string::npos);
}
