// Real, unmodified framebuffer programs from Debian, and our own example, run
// under vyx-fbdev against a running vyx in Xvfb; what they drew is read back
// from the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

// Runs framebuffer programs under vyx-fbdev and compares pixels grabbed from the X screen, or the
// program's own output, with expected values. Each test calls start_vyx first and stops if the
// rectangle it returns has the wrong size, because sample points are offsets into that rectangle
// or rely on the fullscreen layout. Programs then go through run, or through start when they keep
// running, and leave their process and output paths in program_. Before grabbing the screen for a
// comparison, the drawing tests wait for a known pixel.
static const char quadrants[] = FBDEV_QUADRANTS;
static const char analog_clock[] = "/usr/lib/x86_64-linux-gnu/qt5/examples/gui/analogclock/analogclock";

// Grabs the screen again on each poll, so a picture that arrives late still counts. The tolerance
// accepts colours a few steps off the exact value.
static bool wait_for_near(x_session* session, int x, int y, uint32_t rgb, int tolerance, int timeout_ms) {
    return wait_until([&] { return colour_near(grab_screen(session).at(x, y), rgb, tolerance); }, timeout_ms, 20);
}

// On a 1280 x 1024 screen, each test starting vyx at the size it needs.
class FbdevPrograms : public FbdevBesideVyx {
protected:
    FbdevPrograms() {
        // gtest constructs the fixture before SetUp, so these values are in place for any setup
        // the base does.
        screen_width_ = 1280;
        screen_height_ = 1024;
        vyx_at_start_ = false;
    }
    using FbdevBesideVyx::start_vyx;
    // Starts vyx at width x height and waits for its window; the image's top-left on screen.
    screen_rect start_vyx(bool fullscreen, int image_width, int image_height) {
        // The braced list selects the base's overload, which the using declaration keeps visible;
        // this method would otherwise hide it.
        const bool shown = start_vyx({fullscreen ? "--fullscreen" : "--windowed", "--nearest",
                                      std::to_string(image_width), std::to_string(image_height)},
                                     10000);
        // A gtest ASSERT cannot be used in a method that returns a value, so the failure is only
        // recorded here. The empty rectangle's zero width then trips the caller's ASSERT.
        EXPECT_TRUE(shown) << "no window; stderr: " << read_file(vyx_.stderr_path);
        return shown ? rect_ : screen_rect{};
    }
};

static std::vector<std::string> ffmpeg_colour(const char* colour) {
    // The source has the image's size, so each frame covers it. In bgra the blue byte comes first
    // in memory, matching blue at bit 0 in the mode fbset prints.
    return {"ffmpeg",    "-nostdin", "-hide_banner",
            "-loglevel", "error",    "-f",
            "lavfi",     "-i",       std::string("color=c=") + colour + ":s=1024x768",
            "-frames:v", "30",       "-pix_fmt",
            "bgra",      "-f",       "fbdev",
            "/dev/fb0"};
}

TEST_F(FbdevPrograms, FfmpegFillsTheImageAndTheBarsStayBlack) {
    // 1024 x 768 fills 1280 x 960 of the 1280 x 1024 screen: bars of 32 lines above and below.
    ASSERT_NE(start_vyx(true, 1024, 768).width, 0);
    // Red followed by blue shows swapped channels, and also that a second run replaces what the
    // first one drew.
    const struct {
        const char* colour;
        uint32_t rgb;
    } colours[] = {{"red", 0xFF0000}, {"blue", 0x0000FF}};
    for (const auto& c : colours) {
        ASSERT_EQ(run(ffmpeg_colour(c.colour)), 0) << read_file(program_.stderr_path);
        EXPECT_TRUE(wait_for_near(&desktop_.x, 640, 512, c.rgb, 6, 5000)) << c.colour;
        const screen_image screen = grab_screen(&desktop_.x);
        // The scale is 1280 / 1024 = 1.25, giving 768 * 1.25 = 960 lines and bars of (1024 - 960)
        // / 2 = 32. The image thus covers rows 32 to 991, and four of these points are its
        // corners.
        const struct { int x, y; } inside[] = {{0, 32}, {1279, 32}, {0, 991}, {1279, 991}, {640, 100}, {100, 900}};
        for (const auto& p : inside) {
            EXPECT_TRUE(colour_near(screen.at(p.x, p.y), c.rgb, 6))
                << c.colour << " at " << p.x << "," << p.y << ": " << std::hex << screen.at(p.x, p.y);
        }
        for (int x : {0, 640, 1279}) {
            // Rows 31 and 992 touch the image, so a picture one line too tall or shifted by one
            // fails here.
            for (int y : {0, 31, 992, 1023}) {
                EXPECT_EQ(screen.at(x, y), 0x000000u) << "bar at " << x << "," << y;
            }
        }
    }
}

TEST_F(FbdevPrograms, FbsetPrintsTheMode) {
    ASSERT_NE(start_vyx(false, 1024, 768).width, 0);
    ASSERT_EQ(run({"fbset"}), 0) << read_file(program_.stderr_path);
    // The figures depend on each other: a pixel clock of 17796 ps is 56.192 MHz; a line of 1024 +
    // 80 + 48 + 32 = 1184 pixels gives 47.460 kHz; 768 + 15 + 3 + 5 = 791 lines give 60 Hz.
    EXPECT_EQ(read_file(program_.stdout_path),
              "\n"
              "mode \"1024x768-60\"\n"
              "    # D: 56.192 MHz, H: 47.460 kHz, V: 60.000 Hz\n"
              "    geometry 1024 768 1024 768 32\n"
              "    timings 17796 80 48 15 3 32 5\n"
              "    rgba 8/16,8/8,8/0,8/24\n"
              "endmode\n"
              "\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// A fresh pattern of many colours, so that a mixed-up row or channel shows.
static uint32_t pattern(int x, int y) {
    // Unsigned, because the shifted product exceeds 32 bits on large images and must wrap rather
    // than overflow a signed int.
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    // Swapped coordinates give different values: pattern(1, 0) is 0x000407, pattern(0, 1) is
    // 0x00040D.
    return ((ux * 7) ^ (uy * 13) ^ ((ux + uy) << 10) ^ (ux * uy << 16)) & 0xFFFFFF;
}

TEST_F(FbdevPrograms, FbcatsScreenshotIsTheImageVyxShows) {
    const screen_rect rect = start_vyx(false, 1024, 768);
    ASSERT_EQ(rect.width, 1024);
    ASSERT_EQ(rect.height, 768);
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    for (int y = 0; y < 768; ++y) {
        for (int x = 0; x < 1024; ++x) {
            file.pixels[y * 1024 + x] = pattern(x, y);
        }
    }
    pixel_file_unmap(&file);
    // The last pixel written, 0x1AC50A and so not black, marks the pattern's arrival on screen.
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect.x + 1023, rect.y + 767, pattern(1023, 767), 5000));
    const screen_image screen = grab_screen(&desktop_.x);

    ASSERT_EQ(run({"fbcat"}), 0) << read_file(program_.stderr_path);
    const std::string ppm = read_file(program_.stdout_path);
    const std::string header = "P6 1024 768 255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    // The loop below indexes straight into the string, so a short file must stop the test here.
    ASSERT_EQ(ppm.size(), header.size() + 1024 * 768 * 3);
    int differing = 0;
    for (int y = 0; y < 768; ++y) {
        for (int x = 0; x < 1024; ++x) {
            const unsigned char* rgb = reinterpret_cast<const unsigned char*>(ppm.data()) + header.size() +
                                       (static_cast<size_t>(y) * 1024 + x) * 3;
            const uint32_t from_fbcat = static_cast<uint32_t>(rgb[0] << 16 | rgb[1] << 8 | rgb[2]);
            // The count rises only on a mismatch; the first five are reported and the rest just
            // counted.
            if (from_fbcat != screen.at(rect.x + x, rect.y + y) && ++differing <= 5) {
                ADD_FAILURE() << "at " << x << "," << y << ": fbcat " << std::hex << from_fbcat << ", screen "
                              << screen.at(rect.x + x, rect.y + y);
            }
        }
    }
    EXPECT_EQ(differing, 0);
}

struct example_case {
    int width, height;
};

class FbdevExample : public FbdevPrograms, public testing::WithParamInterface<example_case> {};

TEST_P(FbdevExample, DrawsItsQuadrantsAndBorderAtVyxsSize) {
    const int w = GetParam().width, h = GetParam().height;
    const screen_rect rect = start_vyx(false, w, h);
    ASSERT_EQ(rect.width, w);
    ASSERT_EQ(rect.height, h);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    ASSERT_EQ(run({"--size", size, quadrants}), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stderr_path), "");
    // The white quadrant's innermost corner pixel, just inside the one-pixel border.
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect.x + w - 2, rect.y + h - 2, 0xFFFFFF, 5000));
    const screen_image screen = grab_screen(&desktop_.x);
    const uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF, yellow = 0xFFFF00;
    const struct {
        int x, y;
        uint32_t rgb;
    } samples[] = {
        {0, 0, yellow},
        {w - 1, 0, yellow},
        {0, h - 1, yellow},
        {w - 1, h - 1, yellow},
        {w / 2, 0, yellow},
        {0, h / 2, yellow},
        {1, 1, red},
        {w - 2, 1, green},
        {1, h - 2, blue},
        {w - 2, h - 2, white},
        // Where the quadrants meet.
        {w / 2 - 1, h / 2 - 1, red},
        {w / 2, h / 2 - 1, green},
        {w / 2 - 1, h / 2, blue},
        {w / 2, h / 2, white},
    };
    for (const auto& s : samples) {
        EXPECT_EQ(screen.at(rect.x + s.x, rect.y + s.y), s.rgb) << "at " << s.x << "," << s.y;
    }
}

// The odd width tests the rounding: 333 / 2 = 166, so the left quadrants end at column 165 and the
// right ones are a column wider.
INSTANTIATE_TEST_SUITE_P(Sizes, FbdevExample,
                         testing::Values(example_case{1024, 768}, example_case{800, 480}, example_case{333, 222}),
                         [](const testing::TestParamInfo<example_case>& row) {
                             return std::to_string(row.param.width) + "x" + std::to_string(row.param.height);
                         });

// Qt 5 on its linuxfb platform: the analog clock, whose hour marks are solid
// purple where they cross the axes through the centre of the screen.
TEST_F(FbdevPrograms, QtLinuxfbProgramDrawsIntoVyx) {
    const screen_rect rect = start_vyx(false, 1024, 768);
    ASSERT_EQ(rect.width, 1024);
    // The result is ignored, so a directory left by an earlier run does no harm.
    mkdir("/tmp/qt-runtime", 0700);
    spawn_options options = fbdev_options();
    options.set_env = {"QT_QPA_PLATFORM=linuxfb:fb=/dev/fb0:nographicsmodeswitch", "QT_QPA_FB_DISABLE_INPUT=1",
                       "XDG_RUNTIME_DIR=/tmp/qt-runtime"};
    // The clock does not end by itself, so it is started without waiting for its exit.
    start({analog_clock}, options);
    const uint32_t hour_colour = 0x7F007F;
    // Each mark is 353 pixels from the centre at 512,384, as in 865 - 512; the top one is sampled
    // one column to the left.
    const struct { int x, y; } marks[] = {{865, 384}, {512, 737}, {159, 384}, {511, 31}};
    for (const auto& m : marks) {
        EXPECT_TRUE(wait_for_pixel(&desktop_.x, rect.x + m.x, rect.y + m.y, hour_colour, 10000))
            << "hour mark at " << m.x << "," << m.y << "; stderr: " << read_file(program_.stderr_path);
    }
    // The background is Qt's, not vyx's black.
    EXPECT_NE(grab_screen(&desktop_.x).at(rect.x + 5, rect.y + 5), 0x000000u);
    // Checked before the signal, so that an earlier exit with status 1 cannot pass for the
    // shutdown expected below.
    EXPECT_TRUE(still_running(program_)) << read_file(program_.stderr_path);
    // Qt's linuxfb restores the console on SIGTERM and ends with status 1.
    kill(program_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&program_, 10000), 1);
}
