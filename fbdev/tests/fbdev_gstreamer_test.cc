// GStreamer's kmssink on the card: its built-in list of driver names lacks ours,
// so it is told driver-name=vyx; it shows each buffer with the legacy SETPLANE on
// the plane the card starts with bound. videotestsrc's solid colour fills vyx's
// window exactly, and the pipeline ends well at its last buffer, as root and as a
// normal user (in a vyx of the user's own, which the launcher starts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "harness.h"

namespace {

const uid_t normal_user = 1000;

struct kmssink_row {
    const char* name;
    uid_t user;
    uint32_t colour;  // 0xRRGGBB, as videotestsrc's foreground-color without its alpha
};

// A row's name in a failure's message.
void PrintTo(const kmssink_row& row, std::ostream* out) {
    *out << row.name;
}

class FbdevKmssink : public FbdevBesideVyx, public testing::WithParamInterface<kmssink_row> {
protected:
    FbdevKmssink() {
        vyx_at_start_ = false;
    }
};

// 150 buffers at 30 per second: five seconds of one colour, in vyx's own format
// and size, so the plane neither converts nor scales.
TEST_P(FbdevKmssink, ShowsVideotestsrcsSolidColourAndEndsAtItsLastBuffer) {
    if (GetParam().user != 0 && geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    char colour[16];
    snprintf(colour, sizeof colour, "0xff%06x", GetParam().colour);
    spawn_options options = fbdev_options();
    options.run_as = GetParam().user;
    // gst's registry cache in a file the command's user may write.
    options.set_env.push_back("GST_REGISTRY=/tmp/gst-registry-" + std::to_string(GetParam().user) + ".bin");
    start({"--size", "640x480", "gst-launch-1.0", "videotestsrc", "num-buffers=150", "pattern=solid-color",
           std::string("foreground-color=") + colour, "!",
           "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1", "!", "kmssink", "driver-name=vyx"},
          options);
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    ASSERT_EQ(rect_.width, width);
    // Every point of a grid over the whole window, the colour exactly.
    const auto filled = [&](const screen_image& screen) {
        for (int y = 0; y < height; y += 16) {
            for (int x = 0; x < width; x += 16) {
                if ((screen.at(rect_.x + x, rect_.y + y) & 0xFFFFFF) != GetParam().colour) {
                    return false;
                }
            }
        }
        return (screen.at(rect_.x + width - 1, rect_.y + height - 1) & 0xFFFFFF) == GetParam().colour;
    };
    screen_image last;
    const bool shown = wait_until(
        [&] {
            last = grab_screen(&desktop_.x);
            return filled(last);
        },
        20000, 50);
    EXPECT_TRUE(shown) << "centre " << std::hex << last.at(rect_.x + width / 2, rect_.y + height / 2) << "\n"
                       << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_EQ(wait_exit(&program_, 30000), 0) << read_file(program_.stderr_path);
    const std::string said = read_file(program_.stdout_path);
    EXPECT_NE(said.find("Got EOS from element \"pipeline0\""), std::string::npos) << said;
    EXPECT_EQ(read_file(program_.stderr_path).find("ERROR"), std::string::npos) << read_file(program_.stderr_path);
}

INSTANTIATE_TEST_SUITE_P(Users, FbdevKmssink,
                         testing::Values(kmssink_row{"Root", 0, 0x2040c0},
                                         kmssink_row{"NormalUser", normal_user, 0xc06020}),
                         [](const testing::TestParamInfo<kmssink_row>& row) { return std::string(row.param.name); });

}  // namespace
