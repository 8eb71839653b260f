// The real vyx binary on a real X server: what reaches the screen, how it ends,
// and how set-up failures are reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

// A 16:9 screen under the default 1024x768 image, which is 4:3, leaves bars at the sides. The
// positions written as plain numbers in the tests below, such as 240 and 1679, follow from this
// size.
static const int screen_width = 1920;
static const int screen_height = 1080;
static const char test_pattern[] = TEST_PATTERN;

// All that a run on display 0 prints when it ends in order. Tests compare it for equality, so a
// missing second line or any additional output fails them.
static std::string expected_stdout(int width, int height, const char* mode) {
    return "vyx: Displaying /tmp/fb0 (" + std::to_string(width) + "x" + std::to_string(height) + "), " + mode +
           " on display 0\nvyx: Exited\n";
}

// vyx on one desktop; X11 unless a subclass says otherwise.
class Viewer : public testing::Test {
protected:
    // SetUp below calls this virtually on the finished fixture, so a subclass changes the desktop
    // by overriding this alone.
    virtual back_end kind() const {
        return back_end::x11;
    }
    void SetUp() override {
        // Each test starts from a /tmp without a pixel file.
        remove_pixel_file();
        ASSERT_TRUE(desktop_open(&desktop_, kind(), screen_width, screen_height));
    }
    // GoogleTest runs this after a failed or skipped test as well. vyx goes first because it is a
    // client of the desktop; what desktop_close then finds left over is not the vyx held here.
    void TearDown() override {
        kill_child(&vyx_);
        EXPECT_TRUE(desktop_close(&desktop_)) << "the desktop left processes behind";
    }

    // Starts vyx as a client of the desktop and waits for its window; the file is cleared by then.
    void start(const std::vector<std::string>& arguments, const spawn_options& options = {}) {
        // The assertion at the end returns from this method only, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with no window and an unset rect_.
        std::vector<std::string> argv = {vyx_binary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Stored in the fixture before the window is waited for, so TearDown can kill vyx even if
        // no window ever comes.
        vyx_ = spawn(argv, desktop_client_options(&desktop_, options));
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 10000, &rect_, &frame_))
            << "no window; stderr: " << read_file(vyx_.stderr_path);
    }

    // Ends vyx with SIGTERM; returns its exit status.
    int terminate() {
        // Waits for the end before returning, so a test may read the complete output afterwards,
        // or call start again for a second run.
        kill(vyx_.pid, SIGTERM);
        return wait_exit(&vyx_, 10000);
    }

    desktop desktop_;
    child_process vyx_;
    screen_rect rect_;   // the window's content area
    screen_rect frame_;  // the same with the window manager's frame
};

// The same tests on each desktop vyx runs on.
class OnDesktop : public Viewer, public testing::WithParamInterface<back_end> {
protected:
    back_end kind() const override {
        return GetParam();
    }
};

static const back_end both_back_ends[] = {back_end::x11, back_end::wayland};

TEST_P(OnDesktop, LetterboxesA4By3ImageInTheMiddleOfA16By9Screen) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const screen_rect rect = rect_;
    // Desktop fullscreen covers the whole screen whatever the image size.
    ASSERT_EQ(rect.x, 0);
    ASSERT_EQ(rect.y, 0);
    ASSERT_EQ(rect.width, screen_width);
    ASSERT_EQ(rect.height, screen_height);

    struct stat file_status = {};
    ASSERT_EQ(stat("/tmp/fb0", &file_status), 0);
    // The file has the size of the image, 3145728 bytes, and not that of the screen.
    ASSERT_EQ(file_status.st_size, 1024 * 768 * 4);

    // Four quadrants of distinct colours show where the image lands and that it is upright.
    const uint32_t top_left = 0xFF0000, top_right = 0x00FF00, bottom_left = 0x0000FF, bottom_right = 0xFFFFFF;
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    for (int y = 0; y < 768; ++y) {
        for (int x = 0; x < 1024; ++x) {
            // Rows follow each other without padding, so pixel (600, 100) is element 100 * 1024 +
            // 600 = 103000, in the top right quadrant.
            file.pixels[y * 1024 + x] =
                y < 384 ? (x < 512 ? top_left : top_right) : (x < 512 ? bottom_left : bottom_right);
        }
    }
    // The image stays in the file once the mapping is gone; the waits below depend on that.
    pixel_file_unmap(&file);

    // 1024x768 scaled to fit 1920x1080 is 1440x1080, centred: bars 240 wide.
    const int left = 240, right = 1680;
    // vyx may show a frame read while the rows above were being written: the last
    // rows written on the screen mean a frame read after the whole image was.
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, left + 360, 270, top_left, 5000));
    // Screen point (1320, 810) is image point (768, 576) at a scale of 1080 / 768 = 1.40625: the
    // middle of the bottom right quadrant, whose rows were written last.
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, left + 1080, 810, bottom_right, 5000));
    // One grab serves all the samples, so they describe the same moment.
    const screen_image screen = desktop_grab_screen(&desktop_);
    ASSERT_EQ(screen.width, screen_width);
    ASSERT_EQ(screen.height, screen_height);
    struct sample {
        int x, y;
        uint32_t rgb;
    };
    // The points stay two or three pixels clear of the bar edges, and well away from the seams at
    // x = 960 and y = 540, because scaling may blend neighbouring colours there. So x = 237 must
    // still be bar and x = 242 already image.
    const sample samples[] = {
        {0, 0, 0},
        {left - 3, 540, 0},
        {left - 3, 10, 0},
        {right + 2, 540, 0},
        {screen_width - 1, screen_height - 1, 0},
        {left + 2, 10, top_left},
        {left + 360, 270, top_left},
        {right - 3, 10, top_right},
        {left + 1080, 270, top_right},
        {left + 2, screen_height - 2, bottom_left},
        {left + 360, 810, bottom_left},
        {right - 3, screen_height - 2, bottom_right},
        {left + 1080, 810, bottom_right},
    };
    for (const sample& s : samples) {
        EXPECT_EQ(screen.at(s.x, s.y), s.rgb) << "at " << s.x << "," << s.y;
    }
    // The bars are black from top to bottom.
    for (int y = 0; y < screen_height; y += 7) {
        // Columns 100 and 1800 lie well inside the two bars, which span 0 to 239 and 1680 to 1919.
        EXPECT_EQ(screen.at(100, y), 0u) << "left bar at y=" << y;
        EXPECT_EQ(screen.at(1800, y), 0u) << "right bar at y=" << y;
    }
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
}

TEST_P(OnDesktop, EveryWrittenColourReachesTheScreenWhateverItsAlpha) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // The centre of the screen is also the centre of the image. Seeing it black first makes the
    // red of the first change a real change on the screen.
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, 960, 540, 0x000000, 5000)) << "the file starts cleared";
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    struct change {
        // The first is the whole pixel as stored in the file, top byte included; the second is the
        // 24-bit colour expected on the screen.
        uint32_t written, shown;
    };
    // Each one is written while vyx runs; the alpha byte must not matter.
    // Laid out by hand: one change a line.
    // clang-format off
    const change changes[] = {
        {0x00FF0000, 0xFF0000},
        {0xFFFF0000, 0xFF0000},
        {0x8000FF00, 0x00FF00},
        {0x000000FF, 0x0000FF},
        {0x00123456, 0x123456},
        {0xFF000000, 0x000000},
    };
    // clang-format on
    for (const change& c : changes) {
        // The whole image takes one colour, so scaling has no neighbour to mix in and the exact
        // value can be expected: 0x8000FF00 must show as full green 0x00FF00, not as a
        // half-transparent one.
        fill_pixels(&file, c.written);
        EXPECT_TRUE(desktop_wait_for_pixel(&desktop_, 960, 540, c.shown, 5000)) << std::hex << "wrote 0x" << c.written;
    }
    pixel_file_unmap(&file);
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
}

// Takes a back end and a way of quitting from one tuple, so each way is tried on each desktop.
class ViewerQuit : public Viewer, public testing::WithParamInterface<std::tuple<back_end, quit_way>> {
protected:
    back_end kind() const override {
        return std::get<0>(GetParam());
    }
};

TEST_P(ViewerQuit, EndsWithStatusZeroAndBothLines) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // start returns as soon as the window is found; the pause lets vyx run a little before it is
    // told to quit.
    sleep_ms(200);
    // A way gets both the desktop and the pid because some act through the keyboard and others
    // through signals.
    std::get<1>(GetParam()).quit(&desktop_, vyx_.pid);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path), expected_stdout(1024, 768, "fullscreen"));
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

// The usual ways, Escape with a modifier held, and more stop signals than frames.
static std::vector<quit_way> viewer_quit_ways() {
    std::vector<quit_way> ways = quit_ways();
    // The assertion returns from the lambda only. If the key could not be pressed, the test still
    // goes on to wait for the exit.
    ways.push_back({"ShiftEscape", [](desktop* d, pid_t) { ASSERT_TRUE(desktop_press_key(d, "shift+Escape")); }});
    ways.push_back({"BurstOfStopSignals", [](desktop*, pid_t pid) {
                        for (int i = 0; i < 500; ++i) {
                            // 250 of each signal, so many can arrive while vyx is already ending;
                            // the status must still be 0 and the output the same two lines. An
                            // ended child keeps its pid until it is waited for, so late signals
                            // reach no other process.
                            kill(pid, i % 2 == 0 ? SIGTERM : SIGINT);
                        }
                    }});
    return ways;
}

INSTANTIATE_TEST_SUITE_P(Ways, ViewerQuit,
                         testing::Combine(testing::ValuesIn(both_back_ends), testing::ValuesIn(viewer_quit_ways())),
                         [](const testing::TestParamInfo<std::tuple<back_end, quit_way>>& row) {
                             // GoogleTest needs names that are unique and made of letters, digits
                             // and underscores; back end and way together identify a row.
                             return std::string(back_end_name(std::get<0>(row.param))) + "_" +
                                    std::get<1>(row.param).name;
                         });

TEST_P(OnDesktop, OtherKeysDoNotQuit) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    // These go to the window as key presses. That includes ctrl+c, which raises no SIGINT here
    // because no terminal is involved.
    for (const char* key : {"a", "space", "Return", "q", "ctrl+c", "F1"}) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    // Frames presented after the last key: vyx has read them all and goes on.
    EXPECT_TRUE(desktop_await_presented_frames(&desktop_, &file, 960, 540, 3, 30000));
    pixel_file_unmap(&file);
    // Needed besides the status below: a vyx that had quit on one of the keys could have ended
    // with 0 too.
    EXPECT_TRUE(still_running(vyx_));
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
}

TEST_F(Viewer, PointerIsHiddenOnlyInFullscreen) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // pointer_hidden_at asks the X session, which is why this test uses the plain X11 fixture and
    // is not run for each back end.
    EXPECT_TRUE(pointer_hidden_at(&desktop_.x, 960, 540));
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
    // Gone with the program.
    EXPECT_FALSE(pointer_hidden_at(&desktop_.x, 960, 540));

    // A second run on the same desktop. start fills rect_ anew, and the check below looks at the
    // middle of the new window.
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "320", "240"}));
    EXPECT_FALSE(pointer_hidden_at(&desktop_.x, rect_.x + rect_.width / 2, rect_.y + rect_.height / 2));
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
}

TEST_F(Viewer, LeftoverFileIsResizedClearedAndKeepsTheLastImage) {
    // 5000 bytes that are not zero, fewer than the 307200 the image needs: vyx has to lengthen the
    // file and also wipe what it held.
    write_file("/tmp/fb0", std::string(5000, '\xAB'));
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "320", "240"}));
    const size_t size_bytes = 320 * 240 * 4;
    // Compares length and content at once. It can be read straight away because the file is
    // cleared by the time start returns.
    EXPECT_EQ(read_file("/tmp/fb0"), std::string(size_bytes, '\0'));

    pixel_file file = pixel_file_map(size_bytes);
    ASSERT_NE(file.pixels, nullptr);
    for (size_t i = 0; i < size_bytes / 4; ++i) {
        // An odd multiplier gives each index its own 32-bit value, so no two pixels are equal:
        // index 1 holds 2654435761, and index 2 wraps round to 1013904226. A part that was lost,
        // moved or repeated would therefore be noticed.
        file.pixels[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    // Copied while the mapping still exists; the pointer is of no use after the unmap below.
    const std::string last_image(reinterpret_cast<const char*>(file.pixels), size_bytes);
    pixel_file_unmap(&file);

    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
    EXPECT_EQ(read_file(vyx_.stdout_path), expected_stdout(320, 240, "windowed"));
    // Ending must neither clear nor remove the file: the last image is still there byte for byte.
    EXPECT_EQ(read_file("/tmp/fb0"), last_image);
}

TEST_P(OnDesktop, WindowedShowsTheWholeImageAtItsOwnSize) {
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "--nearest", "64", "48"}));
    const screen_rect rect = rect_;
    ASSERT_EQ(rect.width, 64);
    ASSERT_EQ(rect.height, 48);
    pixel_file file = pixel_file_map(64 * 48 * 4);
    ASSERT_NE(file.pixels, nullptr);
    for (int i = 0; i < 64 * 48; ++i) {
        // Each pixel carries its own position, the column in red and the row in green: element 130
        // is column 2 of row 2 and holds 0x02027F.
        file.pixels[i] = static_cast<uint32_t>((i % 64) << 16 | (i / 64) << 8 | 0x7F);
    }
    pixel_file_unmap(&file);
    // The pixel written last, 0x3F2F7F. Once it is on the screen, the frame was read after the
    // whole image was in the file.
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, rect.x + 63, rect.y + 47, 63u << 16 | 47u << 8 | 0x7F, 5000));
    // At 1:1 every pixel lands exactly where the file says.
    const screen_image screen = desktop_grab_screen(&desktop_);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            // A fatal assertion, so a shifted image is reported once and not for up to 3072
            // pixels.
            ASSERT_EQ(screen.at(rect.x + x, rect.y + y), static_cast<uint32_t>(x << 16 | y << 8 | 0x7F))
                << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
}

// Distinct blocks at the image's corners, each an eighth of its sides, on grey.
static const uint32_t corner_colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};  // TL, TR, BL, BR

static void write_corner_blocks(int width, int height) {
    // The cast comes first so that the product is computed as size_t and not as int.
    pixel_file file = pixel_file_map(static_cast<size_t>(width) * height * 4);
    ASSERT_NE(file.pixels, nullptr);
    // At least one pixel, so that even an image under eight pixels wide or high gets its corners.
    // 3840x2160 gets blocks of 480x270, and 600x2000 blocks of 75x250.
    const int block_width = std::max(width / 8, 1), block_height = std::max(height / 8, 1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < block_width, right = x >= width - block_width;
            const bool top = y < block_height, bottom = y >= height - block_height;
            uint32_t pixel = 0x808080;
            if ((left || right) && (top || bottom)) {
                // Adds 2 for the bottom and 1 for the right, so bottom right is entry 3, yellow.
                // The test reading the screen back counts its corners in the same order.
                pixel = corner_colours[(top ? 0 : 2) + (left ? 0 : 1)];
            }
            file.pixels[static_cast<size_t>(y) * width + x] = pixel;
        }
    }
    pixel_file_unmap(&file);
}

// An image size and whether its window fits the 1920x1080 screen. The cases that don't fit differ
// in what is too large: both sides for UltraHd, only the width for Wide, only the height for Tall.
struct window_size_case {
    const char* name;
    int width, height;
    bool fits;  // shown 1:1, else shrunk to fit
};

static void PrintTo(const window_size_case& c, std::ostream* out) {
    *out << c.name;
}

class WindowSize : public Viewer, public testing::WithParamInterface<std::tuple<back_end, window_size_case>> {
protected:
    back_end kind() const override {
        return std::get<0>(GetParam());
    }
};

TEST_P(WindowSize, FrameStaysOnTheScreenWithTheImagesAspectAndAllCornersShow) {
    const window_size_case& c = std::get<1>(GetParam());
    // With --nearest a shrunk image keeps its pure colours, so the corners can be compared exactly
    // at any scale.
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "--nearest", std::to_string(c.width), std::to_string(c.height)}));
    // Has to come after start, which returns with the file cleared; blocks written earlier would
    // be wiped.
    ASSERT_NO_FATAL_FAILURE(write_corner_blocks(c.width, c.height));
    const screen_rect rect = rect_, frame = frame_;
    // It is the frame, with what the window manager adds around the image, that must lie on the
    // screen, not just the content area.
    EXPECT_GE(frame.x, 0);
    EXPECT_GE(frame.y, 0);
    EXPECT_LE(frame.x + frame.width, screen_width);
    EXPECT_LE(frame.y + frame.height, screen_height);
    if (c.fits) {
        EXPECT_EQ(rect.width, c.width);
        EXPECT_EQ(rect.height, c.height);
    } else {
        // The largest that fits: the frame reaches across the screen one way.
        EXPECT_TRUE(frame.width == screen_width || frame.height == screen_height)
            << "frame " << frame.width << "x" << frame.height;
        // Rounding costs at most a pixel either way.
        const int64_t cross = static_cast<int64_t>(rect.width) * c.height - static_cast<int64_t>(rect.height) * c.width;
        // One pixel too few in the width moves the product by the image's height. For Tall,
        // 324x1080 gives 324 * 2000 - 1080 * 600 = 0, but 323x1080 gives -2000, which is no longer
        // below the limit of 2000.
        EXPECT_LT(std::abs(cross), std::max(c.width, c.height)) << "window " << rect.width << "x" << rect.height;
    }
    // Two pixels in from each corner of the window, clear of a rounding bar.
    const int inset = 2;
    // x + width is the first column beyond the window, hence the 1 taken off: a window from 0 with
    // a width of 1920 is sampled at 2 and 1917.
    const int xs[2] = {rect.x + inset, rect.x + rect.width - 1 - inset};
    const int ys[2] = {rect.y + inset, rect.y + rect.height - 1 - inset};
    // The bottom right block ends the image, so once its yellow shows, the other three corners
    // were in the file as well.
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, xs[1], ys[1], corner_colours[3], 5000));
    const screen_image screen = desktop_grab_screen(&desktop_);
    for (int corner = 0; corner < 4; ++corner) {
        // The remainder chooses left or right and the quotient top or bottom: corner 2 is the left
        // column of the lower row.
        const int x = xs[corner % 2], y = ys[corner / 2];
        // Checked before the grab is indexed, so that a window hanging off the screen fails here
        // with a message instead of reading outside the image.
        ASSERT_TRUE(x >= 0 && y >= 0 && x < screen.width && y < screen.height) << "corner " << corner << " off screen";
        EXPECT_EQ(screen.at(x, y), corner_colours[corner]) << "corner " << corner << " at " << x << "," << y;
    }
    // Grey in the middle shows that the corner blocks have kept to their corners.
    EXPECT_EQ(screen.at(rect.x + rect.width / 2, rect.y + rect.height / 2), 0x808080u);
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
    // The status line names the image, not the window.
    EXPECT_EQ(read_file(vyx_.stdout_path), expected_stdout(c.width, c.height, "windowed"));
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowSize,
                         testing::Combine(testing::ValuesIn(both_back_ends),
                                          testing::Values(window_size_case{"UltraHd", 3840, 2160, false},
                                                          window_size_case{"Wide", 2560, 600, false},
                                                          window_size_case{"Tall", 600, 2000, false},
                                                          window_size_case{"Small", 800, 600, true})),
                         [](const testing::TestParamInfo<std::tuple<back_end, window_size_case>>& row) {
                             return std::string(back_end_name(std::get<0>(row.param))) + "_" +
                                    std::get<1>(row.param).name;
                         });

// The children of pid running program (by its file name), from /proc.
static std::vector<pid_t> children_running(pid_t pid, const std::string& program) {
    std::vector<pid_t> found;
    // Linux keeps only the first 15 characters of a program's name in stat, in brackets, so the
    // name is cut the same way: long_program_name is looked for as "(long_program_na)". A path
    // without a slash is used whole, since npos + 1 is 0.
    const std::string name = "(" + program.substr(program.rfind('/') + 1).substr(0, 15) + ")";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries that are not processes, such as "self", turn into 0 here. They get an empty
        // string below and are passed over.
        const pid_t candidate = atoi(entry.path().filename().c_str());
        const std::string stat = candidate > 0 ? read_file(entry.path().string() + "/stat") : "";
        // Searched from the end because the name may contain a bracket itself. Four characters
        // further on, past the bracket, a space, the state letter and another space, stands the
        // parent's pid: for "7 (demo) S 5" that is 5.
        const size_t name_end = stat.rfind(')');
        // "pid (comm) state ppid ..."
        if (name_end != std::string::npos && stat.find(name) != std::string::npos &&
            atoi(stat.c_str() + name_end + 4) == pid) {
            found.push_back(candidate);
        }
    }
    return found;
}

TEST_P(OnDesktop, ShowsWhatTheDemoDrawsAndStopsItOnQuit) {
    ASSERT_NO_FATAL_FAILURE(start({"--demo", test_pattern}));
    // The pattern's white border at the image's corners, letterboxed as in LetterboxesA4By3...
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, 1679, 1079, 0xFFFFFF, 5000));
    const screen_image screen = desktop_grab_screen(&desktop_);
    // Columns 240 and 1679 are the first and last of the image, and 239 and 1680 the bar pixels
    // right beside them, so an image one pixel off would fail.
    EXPECT_EQ(screen.at(240, 0), 0xFFFFFFu);
    EXPECT_EQ(screen.at(1679, 0), 0xFFFFFFu);
    EXPECT_EQ(screen.at(240, 1079), 0xFFFFFFu);
    EXPECT_EQ(screen.at(239, 540), 0u);
    EXPECT_EQ(screen.at(1680, 540), 0u);
    // Taken while vyx still runs: once it has ended, a surviving demo would have another parent
    // and would not be found this way.
    const std::vector<pid_t> demos = children_running(vyx_.pid, test_pattern);
    ASSERT_EQ(demos.size(), 1u);

    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
    EXPECT_EQ(read_file(vyx_.stdout_path), expected_stdout(1024, 768, "fullscreen"));
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    // vyx waited for it: not even a zombie is left.
    EXPECT_NE(kill(demos[0], 0), 0) << "the demo outlived vyx";
    // Matters only if the check above failed: a demo still alive would otherwise outlast the test.
    kill(demos[0], SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, OnDesktop, testing::ValuesIn(both_back_ends), back_end_test_name);

// Two screens side by side: the first as in every other test, the second to its right.
static const int second_x = screen_width, second_width = 1280, second_height = 1024;

class SecondDisplay : public OnDesktop {
protected:
    void SetUp() override {
        remove_pixel_file();
        // Replaces the base class's SetUp, which would open a single screen. TearDown runs even
        // after this skip, so desktop_close has to cope with a desktop that was never opened.
        if (GetParam() == back_end::x11 && geteuid() != 0) {
            GTEST_SKIP() << "Xorg with two outputs needs root";
        }
        const screen_rect second = {second_x, 0, second_width, second_height};
        ASSERT_TRUE(desktop_open(&desktop_, GetParam(), screen_width, screen_height, &second));
    }
};

TEST_P(SecondDisplay, FullscreenCoversTheSecondDisplayLetterboxed) {
    ASSERT_NO_FATAL_FAILURE(start({"--display", "1"}));
    // Positions count across both screens, so the second one starts at x = 1920 and not at 0.
    EXPECT_EQ(rect_.x, second_x);
    EXPECT_EQ(rect_.y, 0);
    EXPECT_EQ(rect_.width, second_width);
    EXPECT_EQ(rect_.height, second_height);
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    fill_pixels(&file, 0x00FF8000);
    pixel_file_unmap(&file);
    // 1024x768 in 1280x1024 is 1280x960: bars of 32 above and below.
    const int middle = second_x + second_width / 2;
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, middle, 512, 0xFF8000, 5000));
    const screen_image screen = desktop_grab_screen(&desktop_);
    // The grab covers both screens: 1920 + 1280 = 3200 columns.
    ASSERT_EQ(screen.width, second_x + second_width);
    // The bars are rows 0 to 31 and 992 to 1023. Rows 29 and 994 are tested as bar, 34 and 989 as
    // image, each a little way off the edge where scaling could blend.
    EXPECT_EQ(screen.at(middle, 29), 0u);
    EXPECT_EQ(screen.at(middle, 34), 0xFF8000u);
    EXPECT_EQ(screen.at(second_x + 1, 500), 0xFF8000u);
    EXPECT_EQ(screen.at(second_x + second_width - 2, 500), 0xFF8000u);
    EXPECT_EQ(screen.at(middle, 989), 0xFF8000u);
    EXPECT_EQ(screen.at(middle, 994), 0u);
    EXPECT_NE(screen.at(screen_width / 2, screen_height / 2), 0xFF8000u) << "the first display shows it too";
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
    EXPECT_EQ(read_file(vyx_.stdout_path),
              "vyx: Displaying /tmp/fb0 (1024x768), fullscreen on display 1\nvyx: Exited\n");
}

TEST_P(SecondDisplay, WindowIsCentredOnTheSecondDisplay) {
    if (GetParam() == back_end::wayland) {
        GTEST_SKIP() << "a Wayland client cannot choose the output of a window that is not fullscreen; "
                        "sway opens it on the focused one";
    }
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "--display", "1", "320", "240"}));
    EXPECT_EQ(rect_.width, 320);
    EXPECT_EQ(rect_.height, 240);
    // The whole frame must lie between x = 1920 and x = 3200, so no part of it reaches over onto
    // the first display.
    EXPECT_GE(frame_.x, second_x);
    EXPECT_LE(frame_.x + frame_.width, second_x + second_width);
    EXPECT_GE(frame_.y, 0);
    EXPECT_LE(frame_.y + frame_.height, second_height);
    // SDL centres the image; the window manager then hangs its frame on one side of it.
    EXPECT_NEAR(rect_.x + rect_.width / 2, second_x + second_width / 2, frame_.width - rect_.width + 1);
    // The tolerance is what the frame adds to the height, plus one for halving odd numbers: with a
    // frame 20 pixels higher than the image, the middle may be up to 21 away from 512.
    EXPECT_NEAR(rect_.y + rect_.height / 2, second_height / 2, frame_.height - rect_.height + 1);
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (320x240), windowed on display 1\nvyx: Exited\n");
}

TEST_P(SecondDisplay, OversizedWindowShrinksToTheSecondDisplay) {
    if (GetParam() == back_end::wayland) {
        GTEST_SKIP() << "a Wayland client cannot choose the output of a window that is not fullscreen";
    }
    // Fits the first display, not the second.
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "--display", "1", "1600", "1000"}));
    EXPECT_GE(frame_.x, second_x);
    EXPECT_LE(frame_.x + frame_.width, second_x + second_width);
    EXPECT_GE(frame_.y, 0);
    EXPECT_LE(frame_.y + frame_.height, second_height);
    // The width is what limits 1600x1000 here: at 1280 wide it needs 800 of the 1024 rows, so the
    // frame must span the display from side to side.
    EXPECT_EQ(frame_.width, second_width);
    // Still 8:5 after shrinking, to within a pixel: a content width of 1280 asks for a height of
    // 800.
    EXPECT_NEAR(rect_.width * 1000.0 / 1600, rect_.height, 1);
    EXPECT_EQ(terminate(), 0) << read_file(vyx_.stderr_path);
}

TEST_P(SecondDisplay, DisplayTwoIsOutOfRange) {
    // Spawned directly because start would wait for a window that never comes.
    vyx_ = spawn({vyx_binary, "--display", "2"}, desktop_client_options(&desktop_));
    EXPECT_EQ(wait_exit(&vyx_, 5000), 1);
    EXPECT_EQ(read_file(vyx_.stderr_path), "Invalid display 2; available displays: 0-1\n");
    EXPECT_EQ(read_file(vyx_.stdout_path), "");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SecondDisplay, testing::ValuesIn(both_back_ends), back_end_test_name);

// SDL's drivers that show nothing, named by the user as scripts and smoke runs do.
class NamedFallbackDriver : public testing::TestWithParam<const char*> {
protected:
    // No desktop is opened, as these drivers need none; only the pixel file is cleared away.
    void SetUp() override {
        remove_pixel_file();
    }
    void TearDown() override {
        kill_child(&vyx_);
    }
    child_process vyx_;
};

TEST_P(NamedFallbackDriver, RunsWithoutADisplayUntilStopped) {
    spawn_options options;
    // SDL reads this as a list separated by commas and tries the names in order, so
    // "x11,offscreen" has to get past x11, which finds no display here.
    options.set_env = {std::string("SDL_VIDEODRIVER=") + GetParam()};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
    vyx_ = spawn({vyx_binary, "64", "48"}, options);
    // Nothing to see on screen: its line says it got past set-up into the frame loop.
    wait_until([&] { return !read_file(vyx_.stdout_path).empty() || !still_running(vyx_); }, 60000, 10);
    // The wait above ends at the first output or at vyx's death, so a failed set-up doesn't use up
    // the whole minute. This line tells the two apart.
    ASSERT_TRUE(still_running(vyx_)) << read_file(vyx_.stderr_path);
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (64x48), fullscreen on display 0\nvyx: Exited\n");
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, NamedFallbackDriver,
                         testing::Values("offscreen", "dummy", "x11,offscreen", "OffScreen"),
                         [](const testing::TestParamInfo<const char*>& row) {
                             std::string name;
                             for (const char* c = row.param; *c != '\0'; ++c) {
                                 // A comma is not allowed in a test name, so "x11,offscreen"
                                 // becomes "x11_offscreen". Letter case is kept, which keeps
                                 // "offscreen" and "OffScreen" distinct. The cast is needed
                                 // because isalnum is undefined for negative values.
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// A failure during set-up: one diagnostic, no stdout, status 1.
struct setup_failure {
    const char* name;
    std::vector<std::string> arguments;
    // Called before vyx is spawned; it can also change the environment or the user vyx runs with,
    // and may fail or skip the test.
    std::function<void(spawn_options*)> prepare;  // may plant things at /tmp/fb0
    // The whole of stderr, newline included, compared for equality.
    std::string diagnostic;
    // Called once vyx has ended, to see what it left behind. Cases with nothing to check still
    // need an empty lambda, since calling an empty std::function throws.
    std::function<void()> check_after;
};

static void PrintTo(const setup_failure& f, std::ostream* out) {
    *out << f.name;
}

class SetupFailure : public Viewer, public testing::WithParamInterface<setup_failure> {};

TEST_P(SetupFailure, PrintsOneDiagnosticAndEndsWithStatusOne) {
    const setup_failure& failure = GetParam();
    spawn_options options;
    failure.prepare(&options);
    // An assertion or a skip inside prepare returns from that lambda only, so the test has to stop
    // here itself before it starts vyx on a half-prepared case.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::vector<std::string> argv = {vyx_binary};
    argv.insert(argv.end(), failure.arguments.begin(), failure.arguments.end());
    // Uses the options just as prepare left them, not passed through desktop_client_options as
    // start does, so a case can take the display away.
    vyx_ = spawn(argv, options);
    EXPECT_EQ(wait_exit(&vyx_, 5000), 1);
    EXPECT_EQ(read_file(vyx_.stderr_path), failure.diagnostic);
    EXPECT_EQ(read_file(vyx_.stdout_path), "");
    failure.check_after();
}

static void nothing(spawn_options*) {}

static const uid_t nobody = 65534;

// The rows go through set-up from several sides: the video driver, the display number, the window
// size, and then the things that may already be standing at /tmp/fb0. In those last rows vyx must
// leave what it found untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailure,
    testing::Values(
        setup_failure{"NoVideo",
                      {"--windowed"},
                      [](spawn_options* o) {
                          // Asked for by name: left to itself SDL would fall back to its offscreen driver.
                          o->set_env = {"SDL_VIDEODRIVER=x11"};
                          // Without DISPLAY the x11 driver has no server to connect to, so the one
                          // driver asked for fails.
                          o->unset_env = {"DISPLAY"};
                      },
                      "SDL_Init failed: x11 not available\n",
                      [] {}},
        setup_failure{"NoDisplayAtAll",
                      {"--windowed"},
                      [](spawn_options* o) {
                          // With no driver named, the expected end is an error and not a run on a
                          // driver that shows nothing; NamedFallbackDriver covers asking for one
                          // of those by name.
                          o->unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SDL_VIDEODRIVER"};
                      },
                      "SDL_Init failed: No available video device\n",
                      [] {}},
        setup_failure{"NoDisplayAndAnEmptyDriverName",
                      {},
                      [](spawn_options* o) {
                          o->set_env = {"SDL_VIDEODRIVER="};
                          o->unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
                      },
                      "SDL_Init failed: No available video device\n",
                      [] {}},
        setup_failure{"DisplaysNamedButNotThere",
                      {},
                      [](spawn_options* o) {
                          // A stale ssh DISPLAY and a runtime directory without a compositor.
                          ASSERT_EQ(mkdir("/tmp/runtime", 0700), 0);
                          // All of these are set but lead nowhere, and the result must be the same
                          // as with none of them set.
                          o->set_env = {"DISPLAY=:97", "XDG_RUNTIME_DIR=/tmp/runtime", "WAYLAND_DISPLAY=wayland-7"};
                          o->unset_env = {"SDL_VIDEODRIVER"};
                      },
                      "SDL_Init failed: No available video device\n",
                      [] {}},
        setup_failure{
            "DisplayTooHigh", {"--display", "1"}, nothing, "Invalid display 1; available displays: 0-0\n", [] {}},
        setup_failure{
            "DisplayNegative", {"--display", "-1"}, nothing, "Invalid display -1; available displays: 0-0\n", [] {}},
        setup_failure{"ImageTooLargeForSdl",
                      {"--windowed", "20000", "100"},
                      nothing,
                      "SDL_CreateWindow failed: Window is too large.\n",
                      [] {
                          // The file was made at full size before the display refused.
                          struct stat file_status = {};
                          ASSERT_EQ(stat("/tmp/fb0", &file_status), 0);
                          EXPECT_EQ(file_status.st_size, 20000 * 100 * 4);
                      }},
        setup_failure{"SymbolicLinkAtThePath",
                      {"--windowed"},
                      [](spawn_options*) {
                          // Content that would be lost if vyx followed the link and then resized
                          // or cleared the file behind it.
                          write_file("/tmp/target", "untouched");
                          // The expected text is that of ELOOP, which open returns for a symbolic
                          // link when O_NOFOLLOW is given.
                          ASSERT_EQ(symlink("/tmp/target", "/tmp/fb0"), 0);
                      },
                      "open /tmp/fb0: Too many levels of symbolic links\n",
                      [] { EXPECT_EQ(read_file("/tmp/target"), "untouched"); }},
        setup_failure{"DanglingSymbolicLink",
                      {"--windowed"},
                      [](spawn_options*) { ASSERT_EQ(symlink("/tmp/nowhere", "/tmp/fb0"), 0); },
                      "open /tmp/fb0: Too many levels of symbolic links\n",
                      [] { EXPECT_NE(access("/tmp/nowhere", F_OK), 0) << "the link must not be followed"; }},
        setup_failure{"Directory",
                      {"--windowed"},
                      [](spawn_options*) {
                          ASSERT_EQ(mkdir("/tmp/fb0", 0755), 0);
                          // A file inside shows afterwards that the directory was neither emptied
                          // nor replaced.
                          write_file("/tmp/fb0/inside", "kept");
                      },
                      "open /tmp/fb0: Is a directory\n",
                      [] { EXPECT_EQ(read_file("/tmp/fb0/inside"), "kept"); }},
        setup_failure{"Fifo",
                      {"--windowed"},
                      [](spawn_options*) { ASSERT_EQ(mkfifo("/tmp/fb0", 0666), 0); },
                      "ftruncate: Invalid argument\n",
                      [] {
                          struct stat file_status = {};
                          // lstat looks at the entry itself. It must still be the FIFO: here the
                          // open succeeds and only the ftruncate after it fails, and vyx must not
                          // have put a file in its place.
                          ASSERT_EQ(lstat("/tmp/fb0", &file_status), 0);
                          EXPECT_TRUE(S_ISFIFO(file_status.st_mode));
                      }},
        setup_failure{"Socket",
                      {"--windowed"},
                      [](spawn_options*) {
                          const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                          sockaddr_un address = {};
                          address.sun_family = AF_UNIX;
                          strcpy(address.sun_path, "/tmp/fb0");
                          // bind is what creates the socket file at the path.
                          ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                          // The name stays in the file system after the close, so vyx meets a
                          // socket that cannot be opened like a file.
                          close(fd);
                      },
                      "open /tmp/fb0: No such device or address\n",
                      [] {
                          struct stat file_status = {};
                          ASSERT_EQ(lstat("/tmp/fb0", &file_status), 0);
                          EXPECT_TRUE(S_ISSOCK(file_status.st_mode));
                      }},
        setup_failure{"AnotherUsersFile",
                      {"--windowed"},
                      [](spawn_options* o) {
                          if (geteuid() != 0) {
                              GTEST_SKIP() << "needs root to run vyx as another user";
                          }
                          write_file("/tmp/fb0", "not yours");
                          // Others may read the file but not write it, so vyx, run as another user
                          // than the owner, is refused by open itself.
                          ASSERT_EQ(chmod("/tmp/fb0", 0644), 0);
                          o->run_as = nobody;
                      },
                      "open /tmp/fb0: Permission denied\n",
                      [] { EXPECT_EQ(read_file("/tmp/fb0"), "not yours"); }},
        // Another user's file that anyone may write: ours to open, but never to show in.
        setup_failure{"AnotherUsersFileWritableByAll",
                      {"--windowed"},
                      [](spawn_options*) {
                          if (geteuid() != 0) {
                              GTEST_SKIP() << "needs root to give a file to another user";
                          }
                          write_file("/tmp/fb0", "not yours");
                          // The reverse of the case before: vyx stays root and the file changes
                          // hands. The open succeeds, so the refusal has to come from comparing
                          // the owner, as the diagnostic says.
                          ASSERT_EQ(chown("/tmp/fb0", 65534, 65534), 0);
                          ASSERT_EQ(chmod("/tmp/fb0", 0666), 0);
                      },
                      "/tmp/fb0 belongs to user nobody, not you: have its owner or root remove it, or run with a "
                      "private /tmp\n",
                      [] { EXPECT_EQ(read_file("/tmp/fb0"), "not yours"); }}),
    [](const testing::TestParamInfo<setup_failure>& row) { return std::string(row.param.name); });
