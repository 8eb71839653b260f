// The real vyx binary on a real X server: what reaches the screen, how it ends,
// and how set-up failures are reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

static const int screen_width = 1920;
static const int screen_height = 1080;
static const char window_title[] = "vyx - Lumipane";

static std::string expected_stdout(int width, int height, const char* mode) {
    return "vyx: Displaying /tmp/fb0 (" + std::to_string(width) + "x" + std::to_string(height) + "), " + mode +
           " on display 0\nvyx: Exited\n";
}

class Viewer : public testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a /tmp without a pixel file.
        remove_pixel_file();
        ASSERT_TRUE(x_session_open(&session_, screen_width, screen_height, true));
    }
    void TearDown() override {
        kill_child(&vyx_);
        x_session_close(&session_);
    }

    // Starts vyx and waits for its window; the file is cleared by then.
    void start(const std::vector<std::string>& arguments, const spawn_options& options = {}) {
        std::vector<std::string> argv = {vyx_binary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        vyx_ = spawn(argv, options);
        window_ = find_window(&session_, window_title, 10000);
        ASSERT_NE(window_, 0u) << "no window; stderr: " << read_file(vyx_.stderr_path);
    }

    // Ends vyx with SIGTERM; returns its exit status.
    int terminate() {
        kill(vyx_.pid, SIGTERM);
        return wait_exit(&vyx_, 10000);
    }

    x_session session_;
    child_process vyx_;
    Window window_ = 0;
};

TEST_F(Viewer, LetterboxesA4By3ImageInTheMiddleOfA16By9Screen) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const screen_rect rect = window_rect(&session_, window_);
    // Desktop fullscreen covers the whole screen whatever the image size.
    ASSERT_EQ(rect.x, 0);
    ASSERT_EQ(rect.y, 0);
    ASSERT_EQ(rect.width, screen_width);
    ASSERT_EQ(rect.height, screen_height);

    struct stat file_status = {};
    ASSERT_EQ(stat("/tmp/fb0", &file_status), 0);
    ASSERT_EQ(file_status.st_size, 1024 * 768 * 4);

    // Four quadrants of distinct colours show where the image lands and that it is upright.
    const uint32_t top_left = 0xFF0000, top_right = 0x00FF00, bottom_left = 0x0000FF, bottom_right = 0xFFFFFF;
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    for (int y = 0; y < 768; ++y) {
        for (int x = 0; x < 1024; ++x) {
            file.pixels[y * 1024 + x] = y < 384 ? (x < 512 ? top_left : top_right) : (x < 512 ? bottom_left : bottom_right);
        }
    }
    pixel_file_unmap(&file);

    // 1024x768 scaled to fit 1920x1080 is 1440x1080, centred: bars 240 wide.
    const int left = 240, right = 1680;
    ASSERT_TRUE(wait_for_pixel(&session_, left + 360, 270, top_left, 5000));
    const screen_image screen = grab_screen(&session_);
    struct sample {
        int x, y;
        uint32_t rgb;
    };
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
        EXPECT_EQ(screen.at(100, y), 0u) << "left bar at y=" << y;
        EXPECT_EQ(screen.at(1800, y), 0u) << "right bar at y=" << y;
    }
    EXPECT_EQ(terminate(), 0);
}

TEST_F(Viewer, EveryWrittenColourReachesTheScreenWhateverItsAlpha) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_TRUE(wait_for_pixel(&session_, 960, 540, 0x000000, 5000)) << "the file starts cleared";
    pixel_file file = pixel_file_map(1024 * 768 * 4);
    ASSERT_NE(file.pixels, nullptr);
    struct change {
        uint32_t written, shown;
    };
    // Each one is written while vyx runs; the alpha byte must not matter.
    const change changes[] = {
        {0x00FF0000, 0xFF0000},
        {0xFFFF0000, 0xFF0000},
        {0x8000FF00, 0x00FF00},
        {0x000000FF, 0x0000FF},
        {0x00123456, 0x123456},
        {0xFF000000, 0x000000},
    };
    for (const change& c : changes) {
        fill_pixels(&file, c.written);
        EXPECT_TRUE(wait_for_pixel(&session_, 960, 540, c.shown, 5000)) << std::hex << "wrote 0x" << c.written;
    }
    pixel_file_unmap(&file);
    EXPECT_EQ(terminate(), 0);
}

class ViewerQuit : public Viewer, public testing::WithParamInterface<quit_way> {};

TEST_P(ViewerQuit, EndsWithStatusZeroAndBothLines) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    sleep_ms(200);
    GetParam().quit(&session_, window_, vyx_.pid);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path), expected_stdout(1024, 768, "fullscreen"));
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

// The usual ways, Escape with a modifier held, and more stop signals than frames.
static std::vector<quit_way> viewer_quit_ways() {
    std::vector<quit_way> ways = quit_ways();
    ways.push_back({"ShiftEscape", [](x_session* s, Window w, pid_t) { ASSERT_TRUE(press_key(s, w, "shift+Escape")); }});
    ways.push_back({"BurstOfStopSignals", [](x_session*, Window, pid_t pid) {
                        for (int i = 0; i < 500; ++i) {
                            kill(pid, i % 2 == 0 ? SIGTERM : SIGINT);
                        }
                    }});
    return ways;
}

INSTANTIATE_TEST_SUITE_P(Ways, ViewerQuit, testing::ValuesIn(viewer_quit_ways()), quit_way_name);

TEST_F(Viewer, OtherKeysDoNotQuit) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    for (const char* key : {"a", "space", "Return", "q", "ctrl+c", "F1"}) {
        ASSERT_TRUE(press_key(&session_, window_, key));
    }
    sleep_ms(300);
    EXPECT_TRUE(still_running(vyx_));
    EXPECT_EQ(terminate(), 0);
}

TEST_F(Viewer, PointerIsHiddenOnlyInFullscreen) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_TRUE(pointer_hidden_at(&session_, 960, 540));
    EXPECT_EQ(terminate(), 0);
    // Gone with the program.
    EXPECT_FALSE(pointer_hidden_at(&session_, 960, 540));

    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "320", "240"}));
    const screen_rect rect = window_rect(&session_, window_);
    EXPECT_FALSE(pointer_hidden_at(&session_, rect.x + rect.width / 2, rect.y + rect.height / 2));
    EXPECT_EQ(terminate(), 0);
}

TEST_F(Viewer, LeftoverFileIsResizedClearedAndKeepsTheLastImage) {
    write_file("/tmp/fb0", std::string(5000, '\xAB'));
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "320", "240"}));
    const size_t size_bytes = 320 * 240 * 4;
    EXPECT_EQ(read_file("/tmp/fb0"), std::string(size_bytes, '\0'));

    pixel_file file = pixel_file_map(size_bytes);
    ASSERT_NE(file.pixels, nullptr);
    for (size_t i = 0; i < size_bytes / 4; ++i) {
        file.pixels[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    const std::string last_image(reinterpret_cast<const char*>(file.pixels), size_bytes);
    pixel_file_unmap(&file);

    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path), expected_stdout(320, 240, "windowed"));
    EXPECT_EQ(read_file("/tmp/fb0"), last_image);
}

TEST_F(Viewer, WindowedShowsTheWholeImageAtItsOwnSize) {
    ASSERT_NO_FATAL_FAILURE(start({"--windowed", "--nearest", "64", "48"}));
    const screen_rect rect = window_rect(&session_, window_);
    ASSERT_EQ(rect.width, 64);
    ASSERT_EQ(rect.height, 48);
    pixel_file file = pixel_file_map(64 * 48 * 4);
    ASSERT_NE(file.pixels, nullptr);
    for (int i = 0; i < 64 * 48; ++i) {
        file.pixels[i] = static_cast<uint32_t>((i % 64) << 16 | (i / 64) << 8 | 0x7F);
    }
    pixel_file_unmap(&file);
    ASSERT_TRUE(wait_for_pixel(&session_, rect.x + 63, rect.y + 47, 63u << 16 | 47u << 8 | 0x7F, 5000));
    // At 1:1 every pixel lands exactly where the file says.
    const screen_image screen = grab_screen(&session_);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(screen.at(rect.x + x, rect.y + y), static_cast<uint32_t>(x << 16 | y << 8 | 0x7F))
                << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(terminate(), 0);
}

// A failure during set-up: one diagnostic, no stdout, status 1.
struct setup_failure {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(spawn_options*)> prepare;  // may plant things at /tmp/fb0
    std::string diagnostic;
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
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::vector<std::string> argv = {vyx_binary};
    argv.insert(argv.end(), failure.arguments.begin(), failure.arguments.end());
    vyx_ = spawn(argv, options);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 1);
    EXPECT_EQ(read_file(vyx_.stderr_path), failure.diagnostic);
    EXPECT_EQ(read_file(vyx_.stdout_path), "");
    failure.check_after();
}

static void nothing(spawn_options*) {}

static const uid_t nobody = 65534;

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailure,
    testing::Values(
        setup_failure{"NoVideo",
                      {"--windowed"},
                      [](spawn_options* o) {
                          // Asked for by name: left to itself SDL would fall back to its offscreen driver.
                          o->set_env = {"SDL_VIDEODRIVER=x11"};
                          o->unset_env = {"DISPLAY"};
                      },
                      "SDL_Init failed: x11 not available\n",
                      [] {}},
        setup_failure{"DisplayTooHigh", {"--display", "1"}, nothing, "Invalid display 1; available displays: 0-0\n",
                      [] {}},
        setup_failure{"DisplayNegative", {"--display", "-1"}, nothing,
                      "Invalid display -1; available displays: 0-0\n", [] {}},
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
                          write_file("/tmp/target", "untouched");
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
                          ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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
                          ASSERT_EQ(chmod("/tmp/fb0", 0644), 0);
                          o->run_as = nobody;
                      },
                      "open /tmp/fb0: Permission denied\n",
                      [] { EXPECT_EQ(read_file("/tmp/fb0"), "not yours"); }}),
    [](const testing::TestParamInfo<setup_failure>& info) { return std::string(info.param.name); });
