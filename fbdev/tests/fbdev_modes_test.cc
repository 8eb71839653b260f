// The framebuffer's modes under vyx-fbdev, as a board's programs set them: our
// probe (RGB565, a half-size mode, panning between two buffers, vyx's own mode
// again) and Debian's fbset, against a running vyx in Xvfb; what they show is
// read back from the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char fbmode_probe[] = FBMODE_PROBE;

class FbdevModes : public FbdevBesideVyx {
protected:
    // True once the program's output holds line, within timeout_ms.
    bool printed(const std::string& line, int timeout_ms) {
        return wait_until([&] { return read_file(program_.stdout_path).find(line + "\n") != std::string::npos; },
                          timeout_ms, 20);
    }
    // The colour at (x, y) of vyx's image.
    uint32_t at(const screen_image& screen, int x, int y) {
        return screen.at(rect_.x + x, rect_.y + y);
    }
    // True once every point has its colour on screen, within timeout_ms.
    struct expected_point {
        int x, y;
        uint32_t rgb;
    };
    bool shows(const std::vector<expected_point>& points, int timeout_ms, std::string* seen) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                bool all = true;
                seen->clear();
                for (const expected_point& p : points) {
                    char text[64];
                    snprintf(text, sizeof text, "(%d,%d)=%06x ", p.x, p.y, at(screen, p.x, p.y));
                    *seen += text;
                    all = all && at(screen, p.x, p.y) == p.rgb;
                }
                return all;
            },
            timeout_ms, 50);
    }
    void next() {
        ASSERT_EQ(write(input_, "\n", 1), 1);
    }
};

TEST_F(FbdevModes, TheProbesModesAreShownConvertedCentredAndPanned) {
    start_with_input({fbmode_probe});
    std::string seen;
    ASSERT_TRUE(printed("rgb565 red", 10000)) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(
        shows({{0, 0, 0xFF0000}, {width / 2, height / 2, 0xFF0000}, {width - 1, height - 1, 0xFF0000}}, 5000, &seen))
        << seen;
    next();
    ASSERT_TRUE(printed("half-size white", 10000)) << read_file(program_.stdout_path);
    // 320 x 240 in the middle of 640 x 480: from (160, 120) to (479, 359), black around.
    EXPECT_TRUE(shows({{160, 120, 0xFFFFFF},
                       {479, 359, 0xFFFFFF},
                       {width / 2, height / 2, 0xFFFFFF},
                       {159, 120, 0x000000},
                       {160, 119, 0x000000},
                       {480, 359, 0x000000},
                       {479, 360, 0x000000},
                       {0, 0, 0x000000},
                       {width - 1, height - 1, 0x000000}},
                      5000, &seen))
        << seen;
    next();
    ASSERT_TRUE(printed("first buffer blue", 10000)) << read_file(program_.stdout_path);
    EXPECT_TRUE(shows({{0, 0, 0x0000FF}, {width - 1, height - 1, 0x0000FF}}, 5000, &seen)) << seen;
    next();
    ASSERT_TRUE(printed("second buffer green", 10000)) << read_file(program_.stdout_path);
    // The pan was waited for: the second buffer is shown whole at once.
    EXPECT_TRUE(
        shows({{0, 0, 0x00FF00}, {width / 2, height / 2, 0x00FF00}, {width - 1, height - 1, 0x00FF00}}, 0, &seen))
        << seen;
    next();
    ASSERT_TRUE(printed("own mode yellow", 10000)) << read_file(program_.stdout_path);
    EXPECT_TRUE(shows({{0, 0, 0xFFFF00}, {width - 1, height - 1, 0xFFFF00}}, 5000, &seen)) << seen;
    next();
    close(input_);
    input_ = -1;
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(read_file(program_.stdout_path),
              "mmap beyond the mode's memory: Invalid argument\n"
              "rgb565 red\n"
              "half-size white\n"
              "first buffer blue\n"
              "second buffer green\n"
              "own mode yellow\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// A hostile program of the command: the virtual area whose size wraps to 0 is
// EINVAL, and the shared page it writes (a bad slot, offsets, depth, sizes) never
// makes the server read outside its memory: once the page is restored, the
// server, still there, shows the program's RGB565 red.
TEST_F(FbdevModes, AHostileProgramNeitherSetsAWrappingModeNorCrashesTheServer) {
    start_with_input({fbmode_probe, "attack"});
    ASSERT_TRUE(printed("rgb565 red", 20000)) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    std::string seen;
    EXPECT_TRUE(
        shows({{0, 0, 0xFF0000}, {width / 2, height / 2, 0xFF0000}, {width - 1, height - 1, 0xFF0000}}, 5000, &seen))
        << seen;
    next();
    close(input_);
    input_ = -1;
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(read_file(program_.stdout_path),
              "virtual area 2^31 x 2^31: Invalid argument\n"
              "page tampered with and restored\n"
              "rgb565 red\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// The mode is the device's: fbset sets it in one process of the command, and a
// second fbset reads it back.
TEST_F(FbdevModes, FbsetSetsSixteenBitsAndAnotherProcessReadsThem) {
    program_ = spawn(under_fbdev({"/bin/sh", "-c", "fbset -depth 16 && fbset"}), fbdev_options());
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "\n"
              "mode \"640x480-60\"\n"
              "    # D: 24.144 MHz, H: 30.180 kHz, V: 60.000 Hz\n"
              "    geometry 640 480 640 480 16\n"
              "    timings 41418 80 48 15 3 32 5\n"
              "    rgba 5/11,6/5,5/0,0/0\n"
              "endmode\n"
              "\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// DirectFB on a 16-bit board: dfbinfo and dfbg set RGB16 and end well.
TEST_F(FbdevModes, DirectfbSetsItsSixteenBitDesktop) {
    program_ = spawn(under_fbdev({"dfbinfo", "--dfb:depth=16,pixelformat=RGB16"}), fbdev_options());
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    const std::string said = read_file(program_.stderr_path);
    EXPECT_NE(said.find("FBDev/Mode: Switched to 640x480 (virtual 640x480) at 16 bit (RGB16), pitch 1280\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("failed"), std::string::npos) << said;
    EXPECT_NE(read_file(program_.stdout_path).find("FBDev Primary Layer"), std::string::npos);
    kill_child(&program_);
    program_ = spawn(under_fbdev({"dfbg", "--dfb:depth=16,pixelformat=RGB16", "-c", "ff00ff00"}), fbdev_options());
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_NE(read_file(program_.stderr_path).find("at 16 bit (RGB16)"), std::string::npos)
        << read_file(program_.stderr_path);
}

// In a mode smaller than vyx's, shown centred, the pointer reports the mode's own
// pixels, clamped at its edges, as a panel calibrated to the mode does.
TEST_F(FbdevModes, ThePointerReportsTheCentredModesPixels) {
    start_with_input({"/bin/sh", "-c",
                      std::string("fbset -xres 320 -yres 240 -vxres 320 -vyres 240 && exec ") + EVDEV_CLIENT +
                          " /dev/input/event1"});
    ASSERT_TRUE(printed("ready", 10000)) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_NE(read_file(program_.stdout_path).find("device 0 \"vyx pointer\" ABS_X 0..319 ABS_Y 0..239"),
              std::string::npos)
        << read_file(program_.stdout_path);
    // The relay connects to vyx on its own time: the pointer moves once it has.
    ASSERT_TRUE(wait_for_relay_connected(0, 10000)) << "the relay never connected to vyx";
    const struct {
        int x, y;  // in vyx's image
        const char* events;
    } moves[] = {{160 + 100, 120 + 50, "0 EV_ABS ABS_X 100\n0 EV_ABS ABS_Y 50\n"},
                 {160 + 319, 120 + 239, "0 EV_ABS ABS_X 319\n0 EV_ABS ABS_Y 239\n"},
                 {5, 5, "0 EV_ABS ABS_X 0\n0 EV_ABS ABS_Y 0\n"},
                 {639, 300, "0 EV_ABS ABS_X 319\n0 EV_ABS ABS_Y 180\n"}};
    // Each move is one frame, with what it changed and nothing else.
    size_t seen = read_file(program_.stdout_path).size();
    for (const auto& move : moves) {
        child_process tool = spawn(
            {"/usr/bin/xdotool", "mousemove", std::to_string(rect_.x + move.x), std::to_string(rect_.y + move.y)});
        EXPECT_EQ(wait_exit(&tool, 10000), 0);
        const std::string frame = std::string(move.events) + "0 EV_SYN SYN_REPORT 0\n";
        std::string added;
        wait_until(
            [&] {
                added = read_file(program_.stdout_path).substr(seen);
                return added.find(" frame ") != std::string::npos && added.back() == '\n';
            },
            5000, 20);
        const size_t end = added.find('\n', added.find(" frame ")) + 1;
        const std::string text = added.substr(0, end);
        EXPECT_EQ(text.substr(0, frame.size()), frame) << move.x << "," << move.y << "\n" << text;
        EXPECT_EQ(text.substr(std::min(frame.size(), text.size())).find("0 frame x="), 0u) << text;
        seen += end;
    }
    EXPECT_EQ(read_file(program_.stdout_path).substr(seen), "");
    const std::string output = read_file(program_.stdout_path);
    for (const char* line :
         {"0 frame x=100 y=50 left=0 right=0 middle=0", "0 frame x=319 y=239 left=0 right=0 middle=0",
          "0 frame x=0 y=0 left=0 right=0 middle=0", "0 frame x=319 y=180 left=0 right=0 middle=0"}) {
        EXPECT_NE(("\n" + output).find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << output;
    }
}
