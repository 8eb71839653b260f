// vyx started and ended the careless ways shells and desktops do: standard
// descriptors closed, stdout a pipe, a second vyx on the same file, a file moved
// over the path, the X server gone, the terminal hung up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

// Runs the vyx binary against a private X server and checks how it behaves when its surroundings
// misbehave. The Hostile fixture opens the session and clears old files, a test starts vyx and
// usually waits for its window, then disturbs it and compares exit status, output files, pixel
// file and screen. The tests share fixed paths under /tmp, so two of them must not run at the same
// time. Screen checks depend on the window position recorded by await_window, and demo processes
// are tracked through the file of process ids they write.
static const char demo_child[] = DEMO_CHILD;
static const char window_title[] = "vyx - Lumipane";
static const char script_path[] = "/tmp/demo.sh";
static const char term_marker_path[] = "/tmp/demo-got-sigterm";
static const char pids_path[] = "/tmp/demo-pids";
// Compared as a whole, line feed included: as the entire stderr after a hangup, and as its last
// line when the X server is lost.
static const std::string killed_line = "Demo did not stop within 5 seconds; sent SIGKILL\n";

// The complete stdout of a windowed run that ends in order. Tests that compare against it
// therefore also fail on any extra output.
static std::string both_lines(int width, int height) {
    return "vyx: Displaying /tmp/fb0 (" + std::to_string(width) + "x" + std::to_string(height) +
           "), windowed on display 0\nvyx: Exited\n";
}

static void write_script(const std::string& body) {
    write_file(script_path, "#!/bin/sh\n" + body);
    // A fatal assertion leaves only this helper, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(chmod(script_path, 0755), 0);
}

class Hostile : public testing::Test {
protected:
    void SetUp() override {
        // What a faulty vyx leaves behind comes to us, to be ended in TearDown.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // Leftovers of an earlier test would mislead this one: demo_pid takes the first non-empty
        // content of the pids file, and an old marker would look like a SIGTERM received now.
        remove_pixel_file();
        unlink(term_marker_path);
        unlink(pids_path);
        ASSERT_TRUE(x_session_open(&session_, 640, 480, true));
    }
    // Runs after failed assertions too, so it cannot assume that the test ended anything. Both vyx
    // processes go first, then the demos listed in the pids file, and the X session they used
    // last.
    void TearDown() override {
        kill_child(&vyx_);
        kill_child(&second_);
        kill_listed_processes(pids_path);
        x_session_close(&session_);
    }

    // Only launches vyx and returns; tests wait for a window, a line or the exit themselves. It
    // overwrites vyx_, so an earlier process must have been ended before a second call.
    void start(const std::vector<std::string>& arguments, const spawn_options& options = {}) {
        std::vector<std::string> argv = {vyx_binary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        vyx_ = spawn(argv, options);
    }

    // Must succeed before shows() or rect_ is used. find_window returns a window only once its
    // geometry has settled, so the position recorded here is not that of a window still being
    // placed.
    void await_window() {
        window_ = find_window(&session_, window_title, 10000);
        ASSERT_NE(window_, 0u) << "no window; stderr: " << read_file(vyx_.stderr_path);
        rect_ = window_rect(&session_, window_);
    }

    // Screen position of image pixel (x, y) in a 1:1 window.
    bool shows(int x, int y, uint32_t rgb) {
        // Polls for up to 5 seconds, as a write to the pixel file reaches the screen only with a
        // later frame. The position is that of the last await_window.
        return wait_for_pixel(&session_, rect_.x + x, rect_.y + y, rgb, 5000);
    }

    // vyx windowed at 64x48 with a demo that ignores SIGTERM, once both are up.
    void start_with_stubborn_demo(pid_t* demo) {
        spawn_options options;
        // The pids file lets the test check on the demo after vyx has gone, and lets TearDown kill
        // it if it was left behind.
        options.set_env = {"DEMO_IGNORE_TERM=1", std::string("DEMO_PIDS=") + pids_path};
        start({"--windowed", "64", "48", "--demo", demo_child}, options);
        *demo = demo_pid();
        ASSERT_GT(*demo, 0);
        ASSERT_NO_FATAL_FAILURE(await_window());
    }

    // Waits up to 10 seconds for the demo to write its pids file and returns the number it begins
    // with. The result is 0 if nothing came, so callers assert that it is positive: kill() with
    // process id 0 would address the test's own process group.
    pid_t demo_pid() {
        wait_until([&] { return !read_file(pids_path).empty(); }, 10000, 10);
        return atoi(read_file(pids_path).c_str());
    }

    x_session session_;
    child_process vyx_;
    child_process second_;
    // Stays 0 until await_window has found a window.
    Window window_ = 0;
    screen_rect rect_;
};

// Started with standard descriptors closed: nothing vyx or its demo writes may end
// up in the pixel file or the X connection, and vyx still ends by itself.
struct closed_case {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::vector<int> closed;
    std::vector<std::string> arguments;
    std::string script;  // the demo, when arguments name it
    // The expected exit status of vyx, which is the demo's own status when the demo ends first.
    int status;
    std::string diagnostic;  // compared when 2 stays open
    std::string out;         // compared when 1 stays open
};

// googletest finds this by argument-dependent lookup and prints the case by name in failure
// messages instead of dumping its bytes.
static void PrintTo(const closed_case& c, std::ostream* out) {
    *out << c.name;
}

// Hostile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ClosedDescriptors : public Hostile, public testing::WithParamInterface<closed_case> {};

// A new descriptor gets the lowest free number, so with 1 or 2 closed, the next file opened could
// take that number and receive text meant for the terminal. The final comparison would catch it:
// the pixel file must be exactly 64 * 48 * 4 = 12288 zero bytes.
TEST_P(ClosedDescriptors, KeepTextOutOfThePixelFileAndEndOnTime) {
    const closed_case& c = GetParam();
    // The case that fails during set-up names no demo and has no script to write.
    if (!c.script.empty()) {
        ASSERT_NO_FATAL_FAILURE(write_script(c.script));
    }
    spawn_options options;
    options.closed_fds = c.closed;
    start(c.arguments, options);
    EXPECT_EQ(wait_exit(&vyx_, 10000), c.status) << "it must end by itself";
    // A descriptor closed at the start has no output to compare, so each stream is checked only if
    // the case left it open.
    const bool stderr_open = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
    const bool stdout_open = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
    if (stderr_open) {
        EXPECT_EQ(read_file(vyx_.stderr_path), c.diagnostic);
    }
    if (stdout_open) {
        EXPECT_EQ(read_file(vyx_.stdout_path), c.out);
    }
    // Created, sized and cleared, and nothing else.
    EXPECT_EQ(read_file("/tmp/fb0"), std::string(64 * 48 * 4, '\0'));
}

// The demo names its descriptors 0-2 on its stderr, then exits 1.
// Read into variables first: a redirection would change what the shell itself holds.
static const char name_descriptors[] =
    "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2)\n"
    "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" >&2\nexit 1\n";

// The demos exit with 3 and 4 where that tells their status apart from the 1 of a failed set-up.
// The set-up failure comes from asking for display 5, and even then the pixel file is expected at
// full size and cleared.
INSTANTIATE_TEST_SUITE_P(Cases, ClosedDescriptors,
                         testing::Values(closed_case{"StderrClosed",
                                                     {2},
                                                     {"--windowed", "64", "48", "--demo", script_path},
                                                     name_descriptors,
                                                     1,
                                                     "",
                                                     both_lines(64, 48)},
                                         closed_case{"StdoutAndStderrClosedWithADemo",
                                                     {1, 2},
                                                     {"--windowed", "64", "48", "--demo", script_path},
                                                     "echo text for stdout\necho text for stderr >&2\nexit 3\n",
                                                     3,
                                                     "",
                                                     ""},
                                         closed_case{"StdoutAndStderrClosedWithASetUpFailure",
                                                     {1, 2},
                                                     {"--windowed", "--display", "5", "64", "48"},
                                                     "",
                                                     1,
                                                     "",
                                                     ""},
                                         closed_case{"AllThreeClosed",
                                                     {0, 1, 2},
                                                     {"--windowed", "64", "48", "--demo", script_path},
                                                     "echo text for stdout\necho text for stderr >&2\nexit 4\n",
                                                     4,
                                                     "",
                                                     ""}),
                         [](const testing::TestParamInfo<closed_case>& row) { return std::string(row.param.name); });

// With 0 closed, the next file opened would become descriptor 0 and be inherited by the demo as
// its stdin. The script prints the targets of its three descriptors, so stderr must begin with
// /dev/null, followed by the two output files.
TEST_F(Hostile, StdinClosedGivesTheDemoDevNullNotThePixelFile) {
    ASSERT_NO_FATAL_FAILURE(write_script(name_descriptors));
    spawn_options options;
    options.closed_fds = {0};
    start({"--windowed", "64", "48", "--demo", script_path}, options);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 1);
    // Demo and vyx write to the same stderr file, so the three names come first and the line about
    // the exit status follows once the demo has ended.
    EXPECT_EQ(read_file(vyx_.stderr_path),
              "/dev/null\n" + vyx_.stdout_path + "\n" + vyx_.stderr_path + "\nDemo exited with status 1\n");
    EXPECT_EQ(read_file("/tmp/fb0"), std::string(64 * 48 * 4, '\0'));
}

// Reads from fd until a line feed, EOF or timeout_ms.
static std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c = 0;
    pollfd readable = {fd, POLLIN, 0};
    // The timeout applies to each byte, not to the whole line. At end of file poll reports the
    // descriptor ready and read returns 0, which ends the loop; what was gathered so far is
    // returned, with the line feed if there was one.
    while (poll(&readable, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return line;
}

// Output to a pipe is normally buffered in blocks, so a status line that was not flushed would
// arrive only at exit. The line is read first and vyx is then checked to be still running, which
// proves that it was written in time.
TEST_F(Hostile, StatusLineReachesAPipeWhileVyxRuns) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    spawn_options options;
    options.stdout_fd = pipe_fds[1];
    start({"--windowed", "64", "48"}, options);
    // The test's copy of the write end must go, or the last read_line would not see end of file
    // when vyx exits.
    close(pipe_fds[1]);
    EXPECT_EQ(read_line(pipe_fds[0], 10000), "vyx: Displaying /tmp/fb0 (64x48), windowed on display 0\n");
    EXPECT_TRUE(still_running(vyx_));
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(read_line(pipe_fds[0], 10000), "vyx: Exited\n");
    EXPECT_EQ(read_line(pipe_fds[0], 10000), "") << "then end of file";
    close(pipe_fds[0]);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

// Writing to a pipe without readers raises SIGPIPE, whose default action kills the process. vyx
// would then end without stopping its demo, so the test expects a normal exit status and a demo
// that is gone.
TEST_F(Hostile, AReaderThatWentAwayDoesNotKillVyxOrLeaveTheDemo) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // Closed before vyx starts, so that even its first status line finds no reader.
    close(pipe_fds[0]);  // `vyx ... | true`
    spawn_options options;
    options.stdout_fd = pipe_fds[1];
    options.set_env = {std::string("DEMO_PIDS=") + pids_path};
    start({"--windowed", "64", "48", "--demo", demo_child}, options);
    close(pipe_fds[1]);
    const pid_t demo = demo_pid();
    ASSERT_GT(demo, 0);
    ASSERT_NO_FATAL_FAILURE(await_window());
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_TRUE(process_gone(demo));
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

// A second vyx on the same file, failing or not, is refused before it touches it.
class SecondVyx : public Hostile, public testing::WithParamInterface<std::vector<std::string>> {};

// The first vyx gets a known image before the second one starts, so that a resize, a clearing or a
// signal to the demo by the second would show. The first is then ended normally to check that its
// own output is undisturbed.
TEST_P(SecondVyx, IsRefusedAndLeavesTheFirstAndItsDemoAlone) {
    spawn_options options;
    options.set_env = {std::string("DEMO_TERM_FILE=") + term_marker_path, std::string("DEMO_PIDS=") + pids_path};
    start({"--windowed", "64", "48", "--demo", demo_child}, options);
    const pid_t demo = demo_pid();
    ASSERT_GT(demo, 0);
    ASSERT_NO_FATAL_FAILURE(await_window());
    pixel_file file = pixel_file_map(64 * 48 * 4);
    ASSERT_NE(file.pixels, nullptr);
    fill_pixels(&file, 0x00345678);
    // Confirms that the image is on screen beforehand; otherwise the later check could not tell
    // damage from a picture that was never shown.
    ASSERT_TRUE(shows(10, 10, 0x345678));

    std::vector<std::string> argv = {vyx_binary};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    second_ = spawn(argv);
    // The refusal must name the process id of the first vyx, and no status line may reach stdout.
    EXPECT_EQ(wait_exit(&second_, 10000), 1);
    EXPECT_EQ(read_file(second_.stderr_path), "/tmp/fb0 is in use by process " + std::to_string(vyx_.pid) + "\n");
    EXPECT_EQ(read_file(second_.stdout_path), "");

    // The first one's image, size and demo are as they were.
    struct stat file_status = {};
    ASSERT_EQ(stat("/tmp/fb0", &file_status), 0);
    // A second vyx that sized the file for itself would show here: 32x24 would make it 32 * 24 * 4
    // = 3072 bytes instead of 12288.
    EXPECT_EQ(file_status.st_size, 64 * 48 * 4);
    // The last pixel is read through the mapping before it is released; a cleared file would give
    // 0.
    EXPECT_EQ(file.pixels[64 * 48 - 1], 0x00345678u);
    pixel_file_unmap(&file);
    EXPECT_TRUE(shows(63, 47, 0x345678));
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(kill(demo, 0), 0);
    EXPECT_TRUE(still_running(vyx_));

    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines(64, 48));
    // The marker file proves that the demo received SIGTERM, so it ran until vyx stopped it.
    EXPECT_EQ(read_file(term_marker_path), "SIGTERM\n") << "the demo was stopped, not broken";
}

// The first command names display 3 and could fail for that reason too, yet the same message about
// the file in use is expected, so the lock has to be checked before the display.
INSTANTIATE_TEST_SUITE_P(Commands, SecondVyx,
                         testing::Values(std::vector<std::string>{"--windowed", "--display", "3", "640", "480"},
                                         std::vector<std::string>{"--windowed", "64", "48"},
                                         std::vector<std::string>{"--windowed", "32", "24", "--demo", demo_child}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& row) {
                             // The names go by position, so they must be kept in step with the
                             // list of values above.
                             return std::string(row.index == 0   ? "FailingOnItsDisplay"
                                                : row.index == 1 ? "SameSize"
                                                                 : "OtherSizeWithADemo");
                         });

// After SIGKILL no code of vyx runs, so the pixel file stays and only the kernel can release a
// lock. A second start on the same path must succeed, here with another size to show that the old
// file does not get in the way.
TEST_F(Hostile, TheLockGoesWithAKilledVyx) {
    start({"--windowed", "64", "48"});
    ASSERT_NO_FATAL_FAILURE(await_window());
    kill_child(&vyx_);  // no chance to clean up
    start({"--windowed", "32", "24"});
    ASSERT_NO_FATAL_FAILURE(await_window());
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines(32, 24));
}

// An image prepared aside and renamed over the path, as `mv frame.raw /tmp/fb0` does.
static void move_image_over(size_t pixels, uint32_t pixel) {
    // The temporary vector lives until the end of the full expression, so its data is still valid
    // while the string copies it. Each pixel takes 4 bytes.
    write_file("/tmp/frame.raw",
               std::string(reinterpret_cast<const char*>(std::vector<uint32_t>(pixels, pixel).data()), pixels * 4));
    // The rename replaces the path in one step, so a reader sees either the old file or the
    // complete new one. The old file lives on for whoever has it open or mapped, which is why vyx
    // has to look at the path again to notice.
    ASSERT_EQ(rename("/tmp/frame.raw", "/tmp/fb0"), 0);
}

TEST_F(Hostile, FollowsAFileMovedOverThePath) {
    const int width = 320, height = 240;
    start({"--windowed", std::to_string(width), std::to_string(height)});
    ASSERT_NO_FATAL_FAILURE(await_window());
    // Waits for the cleared image first, so the red that follows can only come from the file moved
    // in.
    ASSERT_TRUE(shows(5, 5, 0x000000));

    ASSERT_NO_FATAL_FAILURE(move_image_over(width * height, 0x00FF0000));
    EXPECT_TRUE(shows(5, 5, 0xFF0000));
    EXPECT_TRUE(shows(width - 1, height - 1, 0xFF0000));
    // The writer's image is shown, never cleared.
    EXPECT_EQ(read_file("/tmp/fb0"),
              std::string(reinterpret_cast<const char*>(std::vector<uint32_t>(width * height, 0x00FF0000).data()),
                          width * height * 4));

    // Later writes into the new file reach the screen too.
    pixel_file file = pixel_file_map(width * height * 4);
    // Mapped after the rename, so these writes go to the new file and reach the screen only if vyx
    // has switched to it.
    ASSERT_NE(file.pixels, nullptr);
    fill_pixels(&file, 0x0000FF00);
    EXPECT_TRUE(shows(width / 2, height / 2, 0x00FF00));

    // A path gone, or a link planted there: vyx keeps the file it has. Frames
    // enough for the path to be looked at twice (every 8 frames) in each state.
    const int frames_for_two_looks = 17;
    const int middle_x = rect_.x + width / 2, middle_y = rect_.y + height / 2;
    // The name goes but the file stays as long as it is mapped, so the test can keep drawing into
    // it and count the frames in which its changes appear.
    ASSERT_EQ(unlink("/tmp/fb0"), 0);
    EXPECT_TRUE(await_presented_frames(&session_, &file, middle_x, middle_y, frames_for_two_looks, 30000));
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/fb0"), 0);
    EXPECT_TRUE(await_presented_frames(&session_, &file, middle_x, middle_y, frames_for_two_looks, 30000));
    // Still written through the mapping made before the unlink, as the path now leads elsewhere.
    fill_pixels(&file, 0x0000FF00);
    EXPECT_TRUE(shows(width / 2, height / 2, 0x00FF00));
    pixel_file_unmap(&file);
    EXPECT_TRUE(still_running(vyx_));
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines(width, height));
}

// The file holds 320 * 100 * 4 = 128000 bytes where the image needs 307200. Reading a mapping
// beyond the last page of its file raises SIGBUS, so the missing rows need handling of their own.
// Row 99 is the last one present and row 230 lies well past the end.
TEST_F(Hostile, AShorterFileMovedOverShowsBlackPastItsEnd) {
    const int width = 320, height = 240;
    start({"--windowed", std::to_string(width), std::to_string(height)});
    ASSERT_NO_FATAL_FAILURE(await_window());
    // The top 100 rows only.
    ASSERT_NO_FATAL_FAILURE(move_image_over(width * 100, 0x000000FF));
    EXPECT_TRUE(shows(5, 5, 0x0000FF));
    EXPECT_TRUE(shows(5, 99, 0x0000FF));
    EXPECT_TRUE(shows(5, 230, 0x000000));
    // Grown to full length, the rest shows up.
    move_image_over(width * height, 0x00FFFFFF);
    // The full-length image arrives as another file renamed over the path, so a second replacement
    // in the same run is covered too.
    EXPECT_TRUE(shows(width - 1, height - 1, 0xFFFFFF));
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

TEST_F(Hostile, LosingTheXServerStillStopsTheDemo) {
    pid_t demo = -1;
    ASSERT_NO_FATAL_FAILURE(start_with_stubborn_demo(&demo));
    // Our own connection would die with the server too.
    XCloseDisplay(session_.connection);
    // Cleared so that x_session_close in TearDown does not close the connection a second time.
    session_.connection = nullptr;
    // SIGKILL gives the server no chance to take leave of its clients, so vyx just finds its
    // connection broken.
    kill(session_.xvfb, SIGKILL);
    // The stubborn demo uses up its full 5 seconds before it is killed, so the limit here is
    // longer than the 10 seconds used elsewhere.
    EXPECT_EQ(wait_exit(&vyx_, 15000), 1);
    EXPECT_TRUE(process_gone(demo)) << "the demo outlived vyx";
    const std::string diagnostics = read_file(vyx_.stderr_path);
    // Xlib's own words, which vary with where it noticed; both name the display.
    EXPECT_NE(diagnostics.find(session_.display_name), std::string::npos) << diagnostics;
    // Must be fatal: with a shorter text the unsigned subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(diagnostics.size(), killed_line.size());
    EXPECT_EQ(diagnostics.substr(diagnostics.size() - killed_line.size()), killed_line);
    // No "Exited" line is expected here, unlike after an orderly end.
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (64x48), windowed on display 0\n");
}

// A hangup counts as a normal request to quit, with status 0 and both status lines. The demo
// ignores SIGTERM, so vyx has to wait out the 5 seconds and then kill it, which is the one line
// expected on stderr.
TEST_F(Hostile, HangupStopsVyxAndADemoThatIgnoresSigterm) {
    pid_t demo = -1;
    ASSERT_NO_FATAL_FAILURE(start_with_stubborn_demo(&demo));
    kill(vyx_.pid, SIGHUP);
    EXPECT_EQ(wait_exit(&vyx_, 15000), 0);
    EXPECT_TRUE(process_gone(demo));
    EXPECT_EQ(read_file(vyx_.stderr_path), killed_line);
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines(64, 48));
}

// An ignored signal stays ignored across exec, which is how nohup works. A program that installs
// its own SIGHUP handler without looking at the inherited setting would undo that and quit here.
TEST_F(Hostile, NohupKeepsHangupsIgnored) {
    spawn_options options;
    options.ignore_sighup = true;
    start({"--windowed", "64", "48"}, options);
    ASSERT_NO_FATAL_FAILURE(await_window());
    pixel_file file = pixel_file_map(64 * 48 * 4);
    ASSERT_NE(file.pixels, nullptr);
    kill(vyx_.pid, SIGHUP);
    // Frames presented after the signal: it has been delivered and vyx goes on.
    EXPECT_TRUE(await_presented_frames(&session_, &file, rect_.x + 32, rect_.y + 24, 3, 30000));
    pixel_file_unmap(&file);
    EXPECT_TRUE(still_running(vyx_));
    // SIGTERM must still end vyx in the normal way, so ignoring hangups has not affected the other
    // signal.
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines(64, 48));
}
