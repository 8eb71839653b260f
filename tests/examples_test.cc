// The example drawing programs: what they draw under vyx --demo, that a stop
// signal ends them with status 0, and how they refuse a missing or short file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

static const char plasma[] = PLASMA;
static const char test_pattern[] = TEST_PATTERN;
static const char window_title[] = "vyx - Lumipane";

struct shown_case {
    const char* name;
    const char* program;
    // Checks the window's content; (x, y) is the image's top-left on the screen.
    std::function<void(x_session*, int x, int y)> check;
};

static void PrintTo(const shown_case& c, std::ostream* out) {
    *out << c.name;
}

static void check_plasma(x_session* session, int left, int top) {
    const int x = left + 512, y = top + 384;
    uint32_t first = 0;
    wait_until(
        [&] {
            first = grab_screen(session).at(x, y);
            return first != 0;
        },
        5000, 20);
    ASSERT_NE(first, 0u) << "nothing drawn";
    // Animated: the same pixel takes another colour later.
    uint32_t later = first;
    wait_until(
        [&] {
            later = grab_screen(session).at(x, y);
            return later != first;
        },
        5000, 20);
    EXPECT_NE(later, first);
}

static void check_test_pattern(x_session* session, int left, int top) {
    ASSERT_TRUE(wait_for_pixel(session, left + 1023, top + 767, 0xFFFFFF, 5000));
    const screen_image screen = grab_screen(session);
    struct sample {
        int x, y;
        uint32_t rgb;
    };
    const uint32_t grey = 0x808080, white = 0xFFFFFF;
    // Laid out by hand: a row of the table per feature of the picture.
    // clang-format off
    const sample samples[] = {
        // The border on all four sides, next to the black bar's inside.
        {0, 0, white}, {1023, 0, white}, {0, 767, white}, {1023, 767, white},
        {1023, 400, white}, {600, 0, white}, {600, 767, white}, {1022, 766, 0x000000},
        // The bars, off the grid, left to right.
        {48, 100, 0xFFFFFF}, {176, 100, 0xFFFF00}, {304, 100, 0x00FFFF}, {432, 100, 0x00FF00},
        {560, 100, 0xFF00FF}, {688, 100, 0xFF0000}, {816, 100, 0x0000FF}, {944, 100, 0x000000},
        // Grid lines, and the circle (radius 256 about the centre) where no grid line is.
        {64, 100, grey}, {48, 96, grey}, {693, 565, grey}, {693, 560, 0xFF0000},
    };
    // clang-format on
    for (const sample& s : samples) {
        EXPECT_EQ(screen.at(left + s.x, top + s.y), s.rgb) << "at " << s.x << "," << s.y;
    }
}

class ExampleShown : public testing::TestWithParam<shown_case> {
protected:
    void SetUp() override {
        remove_pixel_file();
        ASSERT_TRUE(x_session_open(&session_, 1280, 1024, true));
    }
    void TearDown() override {
        kill_child(&vyx_);
        x_session_close(&session_);
    }
    x_session session_;
    child_process vyx_;
};

// As the README starts them: at the default size, with no arguments of their own.
TEST_P(ExampleShown, DrawsUnderVyxAndStopsWhenVyxQuits) {
    vyx_ = spawn({vyx_binary, "--windowed", "--nearest", "--demo", GetParam().program});
    const Window window = find_window(&session_, window_title, 10000);
    ASSERT_NE(window, 0u) << "no window; stderr: " << read_file(vyx_.stderr_path);
    const screen_rect rect = window_rect(&session_, window);
    ASSERT_EQ(rect.width, 1024);
    ASSERT_EQ(rect.height, 768);
    GetParam().check(&session_, rect.x, rect.y);
    EXPECT_TRUE(still_running(vyx_)) << read_file(vyx_.stderr_path);
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 15000), 0);
    // Nothing about a demo that had to be killed or failed.
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (1024x768), windowed on display 0\nvyx: Exited\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, ExampleShown,
                         testing::Values(shown_case{"Plasma", plasma, check_plasma},
                                         shown_case{"TestPattern", test_pattern, check_test_pattern}),
                         [](const testing::TestParamInfo<shown_case>& row) { return std::string(row.param.name); });

// Without vyx: a file we make stands in for its pixel file.
class ExampleAlone : public testing::Test {
protected:
    void SetUp() override {
        remove_pixel_file();
    }
    void TearDown() override {
        kill_child(&program_);
    }
    child_process program_;
};

struct signal_case {
    const char* name;
    const char* program;
    std::vector<std::string> size_arguments;
    int width, height;
    int stop_signal;
};

static void PrintTo(const signal_case& c, std::ostream* out) {
    *out << c.name;
}

class ExampleStop : public ExampleAlone, public testing::WithParamInterface<signal_case> {};

TEST_P(ExampleStop, DrawsTheWholeImageAndEndsWithStatusZeroOnAStopSignal) {
    const signal_case& c = GetParam();
    const size_t size_bytes = static_cast<size_t>(c.width) * c.height * 4;
    // Exactly one image: drawing a larger one would fault.
    write_file("/tmp/fb0", std::string(size_bytes, '\0'));
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.size_arguments.begin(), c.size_arguments.end());
    program_ = spawn(argv);

    pixel_file file = pixel_file_map(size_bytes);
    ASSERT_NE(file.pixels, nullptr);
    // The last pixel is the bottom-right one: white border or opaque plasma.
    const volatile uint32_t* last = file.pixels + size_bytes / 4 - 1;
    wait_until([&] { return *last != 0; }, 5000, 10);
    EXPECT_NE(*last, 0u) << "stderr: " << read_file(program_.stderr_path);
    pixel_file_unmap(&file);

    EXPECT_TRUE(still_running(program_));
    kill(program_.pid, c.stop_signal);
    EXPECT_EQ(wait_exit(&program_, 10000), 0);
    EXPECT_EQ(read_file(program_.stderr_path), "");
    EXPECT_EQ(read_file(program_.stdout_path), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExampleStop,
    testing::Values(signal_case{"PlasmaSigterm", plasma, {}, 1024, 768, SIGTERM},
                    signal_case{"PlasmaAtAGivenSizeSigint", plasma, {"64", "48"}, 64, 48, SIGINT},
                    signal_case{"TestPatternSigint", test_pattern, {}, 1024, 768, SIGINT},
                    signal_case{"TestPatternAtAGivenSizeSigterm", test_pattern, {"64", "48"}, 64, 48, SIGTERM}),
    [](const testing::TestParamInfo<signal_case>& row) { return std::string(row.param.name); });

struct refusal_case {
    const char* name;
    const char* program;
    std::vector<std::string> size_arguments;
    int file_bytes;  // -1: no file
    std::string diagnostic;
};

static void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.name;
}

class ExampleRefusal : public ExampleAlone, public testing::WithParamInterface<refusal_case> {};

TEST_P(ExampleRefusal, PrintsOneLineAndExitsOneLeavingTheFileAlone) {
    const refusal_case& c = GetParam();
    const std::string content(c.file_bytes > 0 ? c.file_bytes : 0, '\xAB');
    if (c.file_bytes >= 0) {
        write_file("/tmp/fb0", content);
    }
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.size_arguments.begin(), c.size_arguments.end());
    program_ = spawn(argv);
    EXPECT_EQ(wait_exit(&program_, 10000), 1);
    EXPECT_EQ(read_file(program_.stderr_path), c.diagnostic);
    EXPECT_EQ(read_file(program_.stdout_path), "");
    if (c.file_bytes >= 0) {
        EXPECT_EQ(read_file("/tmp/fb0"), content);
    } else {
        EXPECT_NE(access("/tmp/fb0", F_OK), 0) << "it must not create the file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExampleRefusal,
    testing::Values(
        refusal_case{"PlasmaWithoutTheFile", plasma, {}, -1, "open /tmp/fb0: No such file or directory\n"},
        refusal_case{"TestPatternWithoutTheFile", test_pattern, {}, -1, "open /tmp/fb0: No such file or directory\n"},
        refusal_case{"PlasmaOneByteShort",
                     plasma,
                     {"64", "48"},
                     64 * 48 * 4 - 1,
                     "/tmp/fb0: smaller than 64x48 pixels (start vyx with the same size)\n"},
        refusal_case{"TestPatternAtTheDefaultSizeWithASmallerFile",
                     test_pattern,
                     {},
                     64 * 48 * 4,
                     "/tmp/fb0: smaller than 1024x768 pixels (start vyx with the same size)\n"}),
    [](const testing::TestParamInfo<refusal_case>& row) { return std::string(row.param.name); });

// The standard-library Python example, run by hand next to a running vyx.
class PythonExample : public testing::Test {
protected:
    void TearDown() override {
        kill_child(&python_);
        kill_child(&vyx_);
        x_session_close(&session_);
    }
    x_session session_;
    child_process vyx_;
    child_process python_;
};

TEST_F(PythonExample, DrawsItsGradientIntoARunningVyx) {
    remove_pixel_file();
    ASSERT_TRUE(x_session_open(&session_, 640, 480, true));
    vyx_ = spawn({vyx_binary, "--windowed", "--nearest", "64", "48"});
    const Window window = find_window(&session_, window_title, 10000);
    ASSERT_NE(window, 0u) << "no window; stderr: " << read_file(vyx_.stderr_path);
    const screen_rect rect = window_rect(&session_, window);
    python_ = spawn({"/usr/bin/python3", GRADIENT_PY, "64", "48"});
    ASSERT_EQ(wait_exit(&python_, 30000), 0) << read_file(python_.stderr_path);
    // Red grows to the right, green downwards; blue is constant.
    EXPECT_TRUE(wait_for_pixel(&session_, rect.x, rect.y, 0x000080, 5000));
    EXPECT_TRUE(wait_for_pixel(&session_, rect.x + 63, rect.y, 0xFF0080, 5000));
    EXPECT_TRUE(wait_for_pixel(&session_, rect.x, rect.y + 47, 0x00FF80, 5000));
    EXPECT_TRUE(wait_for_pixel(&session_, rect.x + 63, rect.y + 47, 0xFFFF80, 5000));
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
}
