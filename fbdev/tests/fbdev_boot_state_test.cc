// The card as a booted board leaves it: bound and on, showing /dev/fb0, so what a
// program drew on /dev/fb0 stays on screen until a KMS program takes the CRTC and
// comes back when it ends; proven on Debian's modetest and glmark2-es2-drm, as
// root and as a normal user, in a vyx of the command's own, read back from the screen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char quadrants[] = FBDEV_QUADRANTS;
static const char sdl2_kmsdrm[] = SDL2_KMSDRM;

static const uid_t normal_user = 1001;

// modetest's colour bars along the top of the picture, left to right.
static const uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};

// Who runs the commands, and the size glmark2's row runs vyx at.
struct boot_row {
    const char* name;
    uid_t user;
    int glmark_width, glmark_height;
};

class FbdevBootState : public FbdevBesideVyx, public testing::WithParamInterface<boot_row> {
protected:
    FbdevBootState() {
        vyx_at_start_ = false;  // vyx-fbdev starts the command's own, as the user
        screen_width_ = 1280;   // room for a 1024x768 window with its frame
        screen_height_ = 1024;
    }
    void SetUp() override {
        if (GetParam().user != 0 && geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a process as another user";
        }
        FbdevBesideVyx::SetUp();
    }
    // The command as the row's user, its stdin a pipe we hold, its own vyx at w x h.
    void start_script(const std::string& script, int w = width, int h = height) {
        const std::string fifo = "/tmp/boot-input";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(fifo.c_str(), GetParam().user, GetParam().user), 0);
        }
        std::string line = "exec";
        for (const std::string& word :
             under_fbdev({"--size", std::to_string(w) + "x" + std::to_string(h), "/bin/sh", "-c", script})) {
            line += " '" + word + "'";
        }
        spawn_options options = fbdev_options();
        options.run_as = GetParam().user;
        options.set_env.push_back("HOME=/tmp");
        program_ = spawn({"/bin/sh", "-c", line + " < " + fifo}, desktop_client_options(&desktop_, options));
        input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input_, 0);
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
        ASSERT_EQ(rect_.width, w);
        ASSERT_EQ(rect_.height, h);
    }
    bool say_enter() {
        return write(input_, "\n", 1) == 1;
    }
    // The quadrants example's picture (red, green, blue, white in a yellow border) of
    // w x h at x0, y0 in vyx's, within timeout_ms; with black left of it along the
    // top bar's row when it does not start at the left.
    bool quadrants_shown(int timeout_ms, int x0 = 0, int y0 = 0, int w = width, int h = height) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                const auto at = [&](int x, int y) { return screen.at(rect_.x + x0 + x, rect_.y + y0 + y); };
                return at(0, 0) == 0xFFFF00 && at(1, 1) == 0xFF0000 && at(w - 2, 1) == 0x00FF00 &&
                       at(1, h - 2) == 0x0000FF && at(w - 2, h - 2) == 0xFFFFFF &&
                       at(w / 2 - 1, h / 2 - 1) == 0xFF0000 && at(w / 2, h / 2) == 0xFFFFFF &&
                       (x0 == 0 || screen.at(rect_.x + x0 / 2, rect_.y + 20) == 0);
            },
            timeout_ms, 50);
    }
    bool bars_shown(int timeout_ms) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                bool all = true;
                for (int bar = 0; bar < 7; bar++) {
                    const int x = rect_.x + width * bar / 7 + width / 14;
                    all = all && screen.at(x, rect_.y + 20) == bars[bar];
                }
                return all;
            },
            timeout_ms, 50);
    }
};

// A program's picture on /dev/fb0 is on screen with the card open and untouched
// (the CRTC shows /dev/fb0); modetest finds the connector bound (its encoder
// column), takes the CRTC with its bars, and when it ends the picture is back.
TEST_P(FbdevBootState, DevFb0sPictureStaysUntilModetestTakesTheCrtcAndComesBackAfter) {
    start_script(std::string(quadrants) +
                 " && modetest -M vyx -c | grep '^34' && read line && modetest -M vyx -s 34@32:640x480;"
                 " echo modetest status $?; read line");
    EXPECT_TRUE(wait_for_line(program_.stdout_path, "34\t33\tconnected\tVirtual-1      \t0x0\t\t1\t33", 20000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(quadrants_shown(10000));
    ASSERT_TRUE(say_enter());
    EXPECT_TRUE(bars_shown(10000)) << read_file(program_.stderr_path);
    ASSERT_TRUE(say_enter());
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "modetest status 0", 20000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(quadrants_shown(10000));
    ASSERT_TRUE(say_enter());
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
}

// In a mode of /dev/fb0's own (320x240, which the card's server converts, centred)
// the picture is converted again once modetest ends, black around it again.
TEST_P(FbdevBootState, InAConvertedModeDevFb0sPictureComesBackBlackAroundIt) {
    start_script("fbset -xres 320 -yres 240 -vxres 320 -vyres 240 && " + std::string(quadrants) +
                 " && read line && modetest -M vyx -s 34@32:640x480; echo modetest status $?; read line");
    EXPECT_TRUE(quadrants_shown(20000, 160, 120, 320, 240)) << read_file(program_.stderr_path);
    ASSERT_TRUE(say_enter());
    EXPECT_TRUE(bars_shown(10000)) << read_file(program_.stderr_path);
    ASSERT_TRUE(say_enter());
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "modetest status 0", 20000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(quadrants_shown(10000, 160, 120, 320, 240));
    ASSERT_TRUE(say_enter());
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
}

// SDL2's kmsdrm driver restores at its exit the CRTC it found (the framebuffer
// GETCRTC named, /dev/fb0's) and says nothing of it; the picture on /dev/fb0 is back.
TEST_P(FbdevBootState, AnSdl2KmsdrmProgramRestoresTheCrtcItFoundAtItsExit) {
    start_script(std::string(quadrants) + " && SDL_VIDEODRIVER=kmsdrm " + sdl2_kmsdrm +
                 "; echo sdl status $?; read line");
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "drawn", 30000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            return screen.at(rect_.x + 1, rect_.y + 1) == 0x306090 &&
                   screen.at(rect_.x + width - 2, rect_.y + height - 2) == 0x306090;
        },
        10000, 50))
        << std::hex << grab_screen(&desktop_.x).at(rect_.x + 1, rect_.y + 1) << " "
        << grab_screen(&desktop_.x).at(rect_.x + width / 2, rect_.y + height / 2);
    ASSERT_TRUE(say_enter());
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "sdl status 0", 20000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_NE(read_file(program_.stdout_path).find("driver KMSDRM\n"), std::string::npos);
    EXPECT_NE(read_file(program_.stdout_path).find("quit\n"), std::string::npos);
    EXPECT_EQ(read_file(program_.stderr_path).find("Could not restore CRTC"), std::string::npos)
        << read_file(program_.stderr_path);
    EXPECT_TRUE(quadrants_shown(10000));
    ASSERT_TRUE(say_enter());
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
}

// cog, WPE's browser, on its DRM platform takes the connector's encoder and that
// encoder's CRTC as it finds them bound, and draws a local page.
TEST_P(FbdevBootState, CogDrawsALocalPageOnTheCrtcItFindsBound) {
    const std::string page = "/tmp/boot-page.html";
    write_file(page, "<html><body style='margin:0;background:#ff8000'></body></html>");
    ASSERT_EQ(chmod(page.c_str(), 0644), 0);
    start_script("cog -P drm file://" + page + " & cog=$!; read line; kill $cog; wait $cog; echo cog ended");
    EXPECT_TRUE(wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            return screen.at(rect_.x + 1, rect_.y + 1) == 0xFF8000 &&
                   screen.at(rect_.x + width / 2, rect_.y + height / 2) == 0xFF8000 &&
                   screen.at(rect_.x + width - 2, rect_.y + height - 2) == 0xFF8000;
        },
        30000, 100))
        << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stderr_path).find("Failed to initialize DRM"), std::string::npos)
        << read_file(program_.stderr_path);
    ASSERT_TRUE(say_enter());
    EXPECT_TRUE(wait_for_line(program_.stdout_path, "cog ended", 20000)) << read_file(program_.stderr_path);
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
}

// glmark2-es2-drm runs its benchmark to its score line in FIFO mode, at a board's
// common 800x600 or at 1024x768. Its window size must differ from the mode's: where
// they are equal (its default 800x600 on an 800x600 mode, or --fullscreen on any),
// glmark2 2023.01 never makes its window ("glwindow has never been initialized")
// whatever the card answers, so it is given another; it draws the whole mode.
TEST_P(FbdevBootState, Glmark2RunsABenchmarkToItsScore) {
    const int w = GetParam().glmark_width, h = GetParam().glmark_height;
    start_script(
        "glmark2-es2-drm --swap-mode fifo --size 640x480 -b build:duration=1; echo glmark2 status $?; read line", w, h);
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "glmark2 status 0", 60000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    const std::string out = read_file(program_.stdout_path);
    EXPECT_NE(out.find("Surface Size:   " + std::to_string(w) + "x" + std::to_string(h) + " fullscreen"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[build] duration=1: FPS: "), std::string::npos) << out;
    EXPECT_NE(out.find("glmark2 Score: "), std::string::npos) << out;
    ASSERT_TRUE(say_enter());
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
}

INSTANTIATE_TEST_SUITE_P(Users, FbdevBootState,
                         testing::Values(boot_row{"Root", 0, 800, 600}, boot_row{"NormalUser", normal_user, 1024, 768}),
                         [](const testing::TestParamInfo<boot_row>& row) { return std::string(row.param.name); });
