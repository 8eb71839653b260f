// What other processes may do to /tmp/fb0 while vyx shows it, and a /tmp
// without room for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

static const int width = 320, height = 240;
static const size_t size_bytes = width * height * 4;
static const char window_title[] = "vyx - Lumipane";
static const std::string both_lines = "vyx: Displaying /tmp/fb0 (320x240), windowed on display 0\nvyx: Exited\n";

// The whole image in one colour, written the way `cat picture.raw > /tmp/fb0` does.
static void cat_image(uint32_t pixel) {
    // Kept between calls, so the hundreds of rounds refill one buffer of 76800 pixels.
    static std::vector<uint32_t> image;
    image.assign(size_bytes / 4, pixel);
    // O_TRUNC empties the file before the write fills it again, so each call gives a running vyx a
    // moment in which the bytes it shows are gone. There is no O_CREAT: the file must already
    // exist.
    const int fd = open("/tmp/fb0", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image.data(), size_bytes), static_cast<ssize_t>(size_bytes));
    close(fd);
}

class ShrinkingFile : public testing::Test {
protected:
    void SetUp() override {
        remove_pixel_file();
        ASSERT_TRUE(x_session_open(&session_, 1280, 720, true));
        vyx_ = spawn({vyx_binary, "--windowed", std::to_string(width), std::to_string(height)});
        window_ = find_window(&session_, window_title, 10000);
        ASSERT_NE(window_, 0u) << read_file(vyx_.stderr_path);
        rect_ = window_rect(&session_, window_);
    }
    void TearDown() override {
        kill_child(&vyx_);
        x_session_close(&session_);
    }

    // Screen position of image pixel (x, y) in the 1:1 window.
    bool shows(int x, int y, uint32_t rgb) {
        return wait_for_pixel(&session_, rect_.x + x, rect_.y + y, rgb, 5000);
    }

    void expect_clean_exit() {
        // Checked before the signal, so that a vyx that died earlier is reported with its stderr
        // and not as a bad exit status.
        ASSERT_TRUE(still_running(vyx_)) << read_file(vyx_.stderr_path);
        kill(vyx_.pid, SIGTERM);
        EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
        EXPECT_EQ(read_file(vyx_.stdout_path), both_lines);
        EXPECT_EQ(read_file(vyx_.stderr_path), "");
    }

    x_session session_;
    child_process vyx_;
    Window window_ = 0;
    screen_rect rect_;
};

TEST_F(ShrinkingFile, SurvivesHundredsOfTruncateAndRewriteRounds) {
    const int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        // Even rounds write red and odd ones green, so the image differs from one round to the
        // next.
        ASSERT_NO_FATAL_FAILURE(cat_image(round % 2 == 0 ? 0x00FF0000 : 0x0000FF00));
        if (round % 50 == 0) {
            ASSERT_TRUE(still_running(vyx_)) << "died in round " << round;
        }
    }
    // Blue is used in no round, so seeing it means a frame read after the loop.
    ASSERT_NO_FATAL_FAILURE(cat_image(0x000000FF));
    EXPECT_TRUE(shows(width / 2, height / 2, 0x0000FF));
    // The last pixel, (319, 239), is the file's last four bytes: it turns blue only if the image
    // is shown to its end.
    EXPECT_TRUE(shows(width - 1, height - 1, 0x0000FF));
    expect_clean_exit();
}

struct held_length {
    const char* name;
    size_t length;
};

// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
static void PrintTo(const held_length& c, std::ostream* out) {
    *out << c.name;
}

class ShrinkingFileHeld : public ShrinkingFile, public testing::WithParamInterface<held_length> {};

TEST_P(ShrinkingFileHeld, ShowsBlackWhereBytesAreMissingThenTheRewrittenImage) {
    ASSERT_NO_FATAL_FAILURE(cat_image(0x00FFFFFF));
    // White has to be on screen before the cut, or the black below could be the cleared file from
    // the start.
    ASSERT_TRUE(shows(width / 2, height - 1, 0xFFFFFF));
    // AThird leaves 307200 / 3 = 102400 bytes, which is exactly 80 of the 240 rows at 1280 bytes a
    // row; Empty leaves none.
    ASSERT_EQ(truncate("/tmp/fb0", static_cast<off_t>(GetParam().length)), 0);
    // The last row has no bytes in the file now; it must read as black, shown by a
    // vyx that survived reading past the end.
    EXPECT_TRUE(shows(width / 2, height - 1, 0x000000));
    ASSERT_TRUE(still_running(vyx_));
    // True for AThird only; with Empty there is no first row left to show.
    if (GetParam().length >= 4096 * 2) {
        EXPECT_TRUE(shows(0, 0, 0xFFFFFF)) << "what the file still holds keeps showing";
    }
    // The rewrite brings the file back to full length, and the running vyx must show both ends of
    // it again without a restart.
    ASSERT_NO_FATAL_FAILURE(cat_image(0x00FF00FF));
    EXPECT_TRUE(shows(width / 2, height - 1, 0xFF00FF));
    EXPECT_TRUE(shows(0, 0, 0xFF00FF));
    expect_clean_exit();
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShrinkingFileHeld,
                         testing::Values(held_length{"Empty", 0}, held_length{"AThird", size_bytes / 3}),
                         [](const testing::TestParamInfo<held_length>& row) { return std::string(row.param.name); });

TEST(TmpWithoutRoom, FailsSetUpWithOneDiagnostic) {
    if (!harness_private_tmp(1024 * 1024)) {
        GTEST_SKIP() << harness_no_private_tmp;
    }
    // 1024 x 768 x 4 bytes do not fit in 1 MiB.
    child_process vyx = spawn({vyx_binary, "--windowed"});
    EXPECT_EQ(wait_exit(&vyx, 10000), 1);
    EXPECT_EQ(read_file(vyx.stderr_path), "posix_fallocate: No space left on device\n");
    EXPECT_EQ(read_file(vyx.stdout_path), "");
}
