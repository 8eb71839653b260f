// The card's cursor and gamma table, proven on Debian's own programs: Qt's
// eglfs_kms showing its own pointer on the cursor plane and following the pointer
// moved in vyx's window, as root and as a normal user; SDL2's kmsdrm showing
// its pointer and ending cleanly; modetest setting its
// gamma table through either path; and our probe's cursor and tables, pixel by
// pixel. What they show is read back from the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

namespace {

const char drm_probe[] = DRM_PROBE;
const char testdraw2[] = "/usr/libexec/installed-tests/SDL2/testdraw2";
const char calculator[] = "/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets/calculator/calculator";

struct cursor_run {
    const char* name;
    uid_t user;
};

// The vyx the launcher starts for the command, as the user who runs it.
class FbdevCursor : public FbdevBesideVyx, public testing::WithParamInterface<cursor_run> {
protected:
    FbdevCursor() {
        vyx_at_start_ = false;
    }
    // Pixels near black in the box of w x h at x, y of vyx's picture: the outline of
    // Qt's arrow, which nothing of the calculator's has there.
    int dark_pixels(const screen_image& screen, int x, int y, int w, int h) const {
        int dark = 0;
        for (int row = y; row < y + h; row++) {
            for (int column = x; column < x + w; column++) {
                const uint32_t rgb = screen.at(rect_.x + column, rect_.y + row);
                dark += ((rgb >> 16) & 0xFF) < 0x40 && ((rgb >> 8) & 0xFF) < 0x40 && (rgb & 0xFF) < 0x40 ? 1 : 0;
            }
        }
        return dark;
    }
};

// Qt's eglfs_kms sets its arrow with the legacy cursor requests at once and moves
// it as libinput reports the pointer: the arrow is first at the top left, then
// where the pointer went (the face of the "5" button, otherwise without a dark
// pixel), and gone from where it was.
TEST_P(FbdevCursor, QtsEglfsShowsItsPointerAndMovesItWithThePointer) {
    if (GetParam().user != 0 && getuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    // libinput finds the pointer only in the view vyx-fbdev publishes.
    if (!namespace_skip_reason(GetParam().user).empty()) {
        GTEST_SKIP() << namespace_skip_reason(GetParam().user);
    }
    spawn_options options = fbdev_options();
    options.set_env = {"QT_QPA_PLATFORM=eglfs", "QT_QPA_EGLFS_INTEGRATION=eglfs_kms", "VYX_FBDEV_VERBOSE=1",
                       "XDG_RUNTIME_DIR=/tmp"};
    options.run_as = GetParam().user;
    if (GetParam().user != 0) {
        options.set_env.push_back("HOME=/tmp");
    }
    start({"--size", "640x480", calculator}, options);
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    const int to_x = 228, to_y = 262;  // inside the "5" button, left of its label
    screen_image first;
    const bool drawn = wait_until(
        [&] {
            first = grab_screen(&desktop_.x);
            return first.at(rect_.x + width - 3, rect_.y + 2) == 0xEFEFEFu && dark_pixels(first, 0, 0, 24, 28) > 10;
        },
        20000, 50);
    ASSERT_TRUE(drawn) << "no calculator with its pointer at the top left: " << read_file(program_.stderr_path);
    EXPECT_EQ(dark_pixels(first, to_x - 2, to_y - 2, 16, 22), 0);
    EXPECT_EQ(read_file(program_.stderr_path).find("Could not set cursor"), std::string::npos)
        << read_file(program_.stderr_path);
    // libinput has the pointer open: the move once it is.
    ASSERT_TRUE(wait_for_device_held(program_.stderr_path, 1, 20000))
        << "Qt never opened the pointer: " << read_file(program_.stderr_path);
    child_process move =
        spawn({"/usr/bin/xdotool", "mousemove", std::to_string(rect_.x + to_x), std::to_string(rect_.y + to_y)},
              desktop_client_options(&desktop_));
    ASSERT_EQ(wait_exit(&move, 10000), 0);
    screen_image after;
    const bool moved = wait_until(
        [&] {
            after = grab_screen(&desktop_.x);
            return dark_pixels(after, to_x - 2, to_y - 2, 16, 22) > 10;
        },
        20000, 50);
    EXPECT_TRUE(moved) << "the pointer never showed where it went: " << read_file(program_.stderr_path);
    EXPECT_EQ(dark_pixels(after, 0, 0, 24, 28), 0) << "the pointer left a trail at the top left";
    EXPECT_TRUE(still_running(program_)) << read_file(program_.stderr_path);
}

INSTANTIATE_TEST_SUITE_P(Users, FbdevCursor, testing::Values(cursor_run{"Root", 0}, cursor_run{"NormalUser", 1001}),
                         [](const testing::TestParamInfo<cursor_run>& run) { return std::string(run.param.name); });

// Beside the vyx SetUp starts, at 640x480 without scaling: what the card shows is
// what the screen shows, pixel for pixel.
class FbdevGamma : public FbdevBesideVyx {
protected:
    // Presses Enter for the program and waits for its end; its status.
    int finish() {
        if (write(input_, "\n", 1) != 1) {
            return -1;
        }
        close(input_);
        input_ = -1;
        return wait_exit(&program_, 20000);
    }
    // Waits until the program has printed line.
    bool printed(const std::string& line) {
        return wait_until([&] { return read_file(program_.stdout_path).find(line + "\n") != std::string::npos; }, 10000,
                          20);
    }
};

// modetest sets the CRTC's gamma to the identity as it shows its bars: through
// SETGAMMA on the legacy path, GAMMA_LUT on the atomic one. Neither fails, and the
// bars are exactly as drawn.
TEST_F(FbdevGamma, ModetestSetsItsGammaOnEitherPath) {
    const std::vector<std::vector<std::string>> runs = {
        {"modetest", "-M", "vyx", "-s", "34@32:640x480"},
        {"modetest", "-M", "vyx", "-a", "-s", "34@32:640x480", "-P", "31@32:640x480"}};
    for (const std::vector<std::string>& arguments : runs) {
        fill_black();
        ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 14, rect_.y + 20, 0x000000, 10000));
        start_with_input(arguments);
        // modetest's bars' first, silver, at the top left.
        EXPECT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 14, rect_.y + 20, 0xC0C0C0, 10000))
            << read_file(program_.stderr_path);
        ASSERT_EQ(finish(), 0) << arguments[3] << ": " << read_file(program_.stdout_path)
                               << read_file(program_.stderr_path);
        EXPECT_EQ(read_file(program_.stderr_path).find("gamma"), std::string::npos)
            << arguments[3] << ": " << read_file(program_.stderr_path);
        // The command's card server gone too, so the next run's picture is its own.
        EXPECT_TRUE(wait_for_only({desktop_.x.xvfb, desktop_.x.window_manager, vyx_.pid}, 10000).empty());
    }
}

// Our probe: a half-covering white cursor blended over the picture, moved with
// nothing left where it was, then the legacy table, then the atomic one, each
// applied to the whole picture, the cursor too.
TEST_F(FbdevGamma, TheCursorIsBlendedAndTheTablesAppliedOverThePicture) {
    start_with_input({drm_probe, "gamma", std::to_string(width), std::to_string(height)});
    const auto at = [&](int x, int y) { return grab_screen(&desktop_.x).at(rect_.x + x, rect_.y + y); };
    ASSERT_TRUE(printed("cursor at 100, 100: ok"))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    // 0x80 + 0x20 x 127 / 255, and so on: white at half alpha over 0x204080.
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + 120, rect_.y + 120, 0x90A0C0, 10000)) << std::hex << at(120, 120);
    EXPECT_EQ(at(99, 120), 0x204080u);
    EXPECT_EQ(at(164, 163), 0x204080u);
    EXPECT_EQ(at(163, 163), 0x90A0C0u);
    ASSERT_EQ(write(input_, "\n", 1), 1);
    ASSERT_TRUE(printed("cursor at 300, 200: ok")) << read_file(program_.stdout_path);
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + 320, rect_.y + 220, 0x90A0C0, 10000)) << std::hex << at(320, 220);
    EXPECT_EQ(at(120, 120), 0x204080u);
    ASSERT_EQ(write(input_, "\n", 1), 1);
    ASSERT_TRUE(printed("legacy gamma: ok")) << read_file(program_.stdout_path);
    // Red inverted, green as it was, blue 0.
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + 50, rect_.y + 50, 0xDF4000, 10000)) << std::hex << at(50, 50);
    EXPECT_EQ(at(320, 220), 0x6FA000u);
    ASSERT_EQ(write(input_, "\n", 1), 1);
    ASSERT_TRUE(printed("atomic gamma: ok")) << read_file(program_.stdout_path);
    // Red as it was, green inverted, blue 255.
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + 50, rect_.y + 50, 0x20BFFF, 10000)) << std::hex << at(50, 50);
    EXPECT_EQ(at(320, 220), 0x905FFFu);
    EXPECT_EQ(finish(), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "shown: ok\ncursor at 100, 100: ok\ncursor at 300, 200: ok\nlegacy gamma: ok\natomic gamma: ok\n");
}

// SDL2's kmsdrm shows its default arrow at the top left over testdraw2's grey
// and white (nothing of testdraw2's own is dark), with no complaint about the
// cursor, and ends cleanly when asked to.
TEST_F(FbdevGamma, SdlsKmsdrmShowsItsPointerAndEndsCleanly) {
    spawn_options options = fbdev_options();
    options.set_env = {"SDL_VIDEODRIVER=kmsdrm"};
    start({testdraw2}, options);
    // Dark pixels in the box of w x h at x, y.
    const auto dark = [&](const screen_image& screen, int x, int y, int w, int h) {
        int found = 0;
        for (int row = y; row < y + h; row++) {
            for (int column = x; column < x + w; column++) {
                found += (screen.at(rect_.x + column, rect_.y + row) & 0xC0C0C0) == 0 ? 1 : 0;
            }
        }
        return found;
    };
    // testdraw2 drawing (no dark pixel beside the arrow, vyx's black gone) and the arrow's dark pixels.
    const bool shown = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            return dark(screen, 0, 0, 16, 24) > 10 && dark(screen, 40, 0, width - 40, 24) == 0;
        },
        20000, 50);
    EXPECT_TRUE(shown) << read_file(program_.stderr_path);
    ASSERT_EQ(kill(program_.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stderr_path).find("Cursor"), std::string::npos) << read_file(program_.stderr_path);
}

}  // namespace
