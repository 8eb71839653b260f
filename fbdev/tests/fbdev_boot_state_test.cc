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

static const uid_t normal_user = 1001;

// modetest's colour bars along the top of the picture, left to right.
static const uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};

struct boot_row {
    const char* name;
    uid_t user;
};

class FbdevBootState : public FbdevBesideVyx, public testing::WithParamInterface<boot_row> {
protected:
    FbdevBootState() {
        vyx_at_start_ = false;  // vyx-fbdev starts the command's own, as the user
    }
    void SetUp() override {
        if (GetParam().user != 0 && geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a process as another user";
        }
        FbdevBesideVyx::SetUp();
    }
    // The command as the row's user, its stdin a pipe we hold, its own vyx at 640x480.
    void start_script(const std::string& script) {
        const std::string fifo = "/tmp/boot-input";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(chown(fifo.c_str(), GetParam().user, GetParam().user), 0);
        std::string line = "exec";
        for (const std::string& word : under_fbdev({"--size", "640x480", "/bin/sh", "-c", script})) {
            line += " '" + word + "'";
        }
        spawn_options options = fbdev_options();
        options.run_as = GetParam().user;
        options.set_env.push_back("HOME=/tmp");
        program_ = spawn({"/bin/sh", "-c", line + " < " + fifo}, desktop_client_options(&desktop_, options));
        input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input_, 0);
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
        ASSERT_EQ(rect_.width, width);
    }
    bool say_enter() {
        return write(input_, "\n", 1) == 1;
    }
    // The quadrants example's picture (red, green, blue, white in a yellow border), within timeout_ms.
    bool quadrants_shown(int timeout_ms) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                const auto at = [&](int x, int y) { return screen.at(rect_.x + x, rect_.y + y); };
                return at(0, 0) == 0xFFFF00 && at(1, 1) == 0xFF0000 && at(width - 2, 1) == 0x00FF00 &&
                       at(1, height - 2) == 0x0000FF && at(width - 2, height - 2) == 0xFFFFFF &&
                       at(width / 2 - 1, height / 2 - 1) == 0xFF0000 && at(width / 2, height / 2) == 0xFFFFFF;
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

INSTANTIATE_TEST_SUITE_P(Users, FbdevBootState,
                         testing::Values(boot_row{"Root", 0}, boot_row{"NormalUser", normal_user}),
                         [](const testing::TestParamInfo<boot_row>& row) { return std::string(row.param.name); });
