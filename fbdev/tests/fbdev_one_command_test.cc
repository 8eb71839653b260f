// vyx-fbdev as one command, in Xvfb with openbox: with no vyx running it opens a
// window of its own, shows the command in it, ends with it and passes its status
// on; the window's close and Escape stop the command as vyx stops a demo; nothing
// is left running. With a vyx running it attaches to that one instead.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char quadrants[] = FBDEV_QUADRANTS;
static const char window_title[] = "vyx - Lumipane";
static const char pids_path[] = "/tmp/pids";
static const char go_path[] = "/tmp/go";

// Waits for the command to write "$PPID $$" (vyx's pid and its own) and then for
// /tmp/go before it goes on.
static const std::string report_and_wait =
    "echo $PPID $$ > /tmp/pids.new && mv /tmp/pids.new /tmp/pids; "
    "while [ ! -e /tmp/go ]; do sleep 0.05; done; ";

// Waits until pid is gone, reaping it should it have become ours (we are the
// subreaper of everything the tests start); false if it is still there after timeout_ms.
static bool wait_gone(pid_t pid, int timeout_ms) {
    return wait_until(
        [&] {
            waitpid(pid, nullptr, WNOHANG);
            return process_gone(pid);
        },
        timeout_ms, 20);
}

// vyx-fbdev as the command (program_), on a 1280 x 1024 screen with no vyx but the
// one it starts, or one the test starts itself.
class FbdevOneCommand : public FbdevBesideVyx {
protected:
    FbdevOneCommand() {
        screen_width_ = 1280;
        screen_height_ = 1024;
        vyx_at_start_ = false;
    }
    void SetUp() override {
        unlink(pids_path);
        unlink(go_path);
        FbdevBesideVyx::SetUp();
    }
    bool window_gone() {
        if (desktop_.kind == back_end::x11) {
            return find_window(&desktop_.x, window_title, 500) == 0;
        }
        screen_rect rect;
        return !desktop_find_vyx_window(&desktop_, 1000, &rect);
    }
    // vyx's pid and the command's, once the command has written them.
    bool read_pids(pid_t* vyx, pid_t* command) {
        if (!wait_for_file(pids_path, 20000)) {
            return false;
        }
        return sscanf(read_file(pids_path).c_str(), "%d %d", vyx, command) == 2;
    }
    std::string out() const {
        return read_file(program_.stdout_path);
    }
    std::string err() const {
        return read_file(program_.stderr_path);
    }
    // Nothing of the run is left: no vyx window, no child of ours but the desktop's.
    void expect_nothing_left(pid_t vyx, pid_t command) {
        EXPECT_TRUE(wait_gone(vyx, 10000)) << "vyx " << vyx << " is still there";
        EXPECT_TRUE(wait_gone(command, 10000)) << "the command " << command << " is still there";
        EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
        EXPECT_TRUE(window_gone()) << "vyx's window is still there";
    }
};

class FbdevOneCommandOn : public FbdevOneCommand, public testing::WithParamInterface<back_end> {
protected:
    back_end kind() const override {
        return GetParam();
    }
};

TEST_P(FbdevOneCommandOn, ShowsTheCommandInAWindowOfItsSizeAndEndsWithIt) {
    const int w = 333, h = 222;
    start({"--size", "333x222", "sh", "-c", "\"$0\" && " + report_and_wait + "echo done; exit 5", quadrants});
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect)) << err();
    EXPECT_EQ(rect.width, w);
    EXPECT_EQ(rect.height, h);
    pid_t vyx = 0, command = 0;
    ASSERT_TRUE(read_pids(&vyx, &command)) << err();
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, rect.x + w - 2, rect.y + h - 2, 0xFFFFFF, 10000)) << err();
    const screen_image screen = desktop_grab_screen(&desktop_);
    const struct {
        int x, y;
        uint32_t rgb;
    } samples[] = {{0, 0, 0xFFFF00},
                   {w - 1, h - 1, 0xFFFF00},
                   {1, 1, 0xFF0000},
                   {w - 2, 1, 0x00FF00},
                   {1, h - 2, 0x0000FF},
                   {w / 2, h / 2, 0xFFFFFF},
                   {w / 2 - 1, h / 2 - 1, 0xFF0000},
                   {w / 2 - 1, h / 2, 0x0000FF}};
    for (const auto& s : samples) {
        EXPECT_EQ(screen.at(rect.x + s.x, rect.y + s.y), s.rgb) << "at " << s.x << "," << s.y;
    }
    EXPECT_TRUE(still_running(program_));
    write_file(go_path, "");
    EXPECT_EQ(wait_exit(&program_, 20000), 5);
    // The command's output alone: none of vyx's lines, not its "Demo exited" either.
    EXPECT_EQ(out(), "done\n");
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_nothing_left(vyx, command);
}

// The window's close button, as the desktop's own.
TEST_P(FbdevOneCommandOn, ClosingTheWindowStopsTheCommand) {
    start({"--size", "64x48", "sh", "-c", report_and_wait + "echo not stopped"});
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect)) << err();
    pid_t vyx = 0, command = 0;
    ASSERT_TRUE(read_pids(&vyx, &command)) << err();
    desktop_send_close_request(&desktop_);
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_nothing_left(vyx, command);
}

// SDL's driver choices for the command (SDL 1.2's fbcon, its device) do not turn
// vyx's SDL away from the desktop: the window opens and shows the command's
// picture, and the command still has them, values unchanged; vyx has none of them.
TEST_P(FbdevOneCommandOn, SdlsDriverChoicesReachTheCommandButNotItsVyx) {
    const int w = 64, h = 48;
    spawn_options options = fbdev_options();
    options.set_env.push_back("SDL_VIDEODRIVER=fbcon");
    options.set_env.push_back("SDL_FBDEV=/dev/fb0");
    start({"--size", "64x48", "sh", "-c",
           "echo \"$SDL_VIDEODRIVER $SDL_FBDEV\" && \"$0\" && " + report_and_wait + "echo done", quadrants},
          options);
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect)) << err();
    pid_t vyx = 0, command = 0;
    ASSERT_TRUE(read_pids(&vyx, &command)) << err();
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, rect.x + w / 2, rect.y + h / 2, 0xFFFFFF, 10000)) << err();
    const screen_image screen = desktop_grab_screen(&desktop_);
    EXPECT_EQ(screen.at(rect.x + 1, rect.y + 1), 0xFF0000u);
    EXPECT_EQ(screen.at(rect.x + w - 2, rect.y + 1), 0x00FF00u);
    EXPECT_EQ(screen.at(rect.x + 1, rect.y + h - 2), 0x0000FFu);
    // vyx's environment, NUL-separated, as the kernel keeps it.
    std::string environment = read_file("/proc/" + std::to_string(vyx) + "/environ");
    EXPECT_EQ(environment.find(std::string("\0SDL_", 5)), std::string::npos) << "vyx got an SDL variable";
    EXPECT_NE(environment.compare(0, 4, "SDL_"), 0) << "vyx got an SDL variable";
    write_file(go_path, "");
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(out(), "fbcon /dev/fb0\ndone\n");
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_nothing_left(vyx, command);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, FbdevOneCommandOn, testing::Values(back_end::x11, back_end::wayland),
                         [](const testing::TestParamInfo<back_end>& row) { return back_end_name(row.param); });

struct status_case {
    const char* name;
    std::vector<std::string> arguments;  // to vyx-fbdev
    int status;
    std::string out, err;
};

static void PrintTo(const status_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevOneCommandStatus : public FbdevOneCommand, public testing::WithParamInterface<status_case> {};

TEST_P(FbdevOneCommandStatus, IsTheCommandsAndItsOutputItsOwn) {
    const status_case& c = GetParam();
    EXPECT_EQ(run(c.arguments), c.status) << err();
    EXPECT_EQ(out(), c.out);
    EXPECT_EQ(err(), namespace_notice(desktop_.user) + c.err);
    EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
    EXPECT_TRUE(window_gone()) << "vyx's window is still there";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FbdevOneCommandStatus,
    testing::Values(status_case{"Zero", {"sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
                    status_case{"Seven", {"sh", "-c", "echo seven; exit 7"}, 7, "seven\n", ""},
                    status_case{"KilledBySigterm", {"sh", "-c", "kill -TERM $$"}, 128 + 15, "", ""},
                    status_case{"KilledBySigkill", {"sh", "-c", "kill -KILL $$"}, 128 + 9, "", ""},
                    status_case{"NoSuchCommand",
                                {"no-such-command-here"},
                                127,
                                "",
                                "vyx-fbdev: no-such-command-here: No such file or directory\n"},
                    status_case{"ArgumentsUnchanged",
                                {"printf", "[%s]", "--size", "8x8", "--help", "a b", "", "$HOME", "'\"`;"},
                                0,
                                "[--size][8x8][--help][a b][][$HOME]['\"`;]",
                                ""},
                    // Standard input is the launcher's too.
                    status_case{"StandardInput", {"sh", "-c", "read line; echo \"[$line]\""}, 0, "[]\n", ""},
                    status_case{"FbsetPrintsTheModeAtTheGivenSize",
                                {"--size", "640x480", "fbset"},
                                0,
                                "\nmode \"640x480-60\"\n"
                                "    # D: 24.144 MHz, H: 30.180 kHz, V: 60.000 Hz\n"
                                "    geometry 640 480 640 480 32\n"
                                "    timings 41418 80 48 15 3 32 5\n"
                                "    rgba 8/16,8/8,8/0,8/24\n"
                                "endmode\n\n",
                                ""},
                    status_case{"FbsetPrintsTheModeAtTheDefaultSize",
                                {"fbset", "-s"},
                                0,
                                "\nmode \"1024x768-60\"\n"
                                "    # D: 56.192 MHz, H: 47.460 kHz, V: 60.000 Hz\n"
                                "    geometry 1024 768 1024 768 32\n"
                                "    timings 17796 80 48 15 3 32 5\n"
                                "    rgba 8/16,8/8,8/0,8/24\n"
                                "endmode\n\n",
                                ""}),
    [](const testing::TestParamInfo<status_case>& row) { return std::string(row.param.name); });

// As vyx does for its demo: the status is not lost to a SIGCHLD ignored by whoever started us.
TEST_F(FbdevOneCommand, StartedWithSigchldIgnoredStillPassesTheStatusOn) {
    spawn_options options = fbdev_options();
    options.ignore_sigchld = true;
    start({"sh", "-c", "exit 9"}, options);
    EXPECT_EQ(wait_exit(&program_, 60000), 9);
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
}

// The command gets /dev/null where vyx-fbdev had nothing: its writes there succeed and vanish.
TEST_F(FbdevOneCommand, StartedWithStandardOutputClosedTheCommandWritesToNothing) {
    spawn_options options = fbdev_options();
    options.closed_fds = {STDOUT_FILENO};
    start({"sh", "-c", "echo lost || echo failed >&2; echo kept >&2; exit 3"}, options);
    EXPECT_EQ(wait_exit(&program_, 60000), 3);
    EXPECT_EQ(err(), namespace_notice(desktop_.user) + "kept\n");
    EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
}

struct stop_case {
    const char* name;
    std::function<void(FbdevOneCommand*, desktop*, pid_t launcher)> stop;
    int status;  // the launcher's
};

static void PrintTo(const stop_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevOneCommandStop : public FbdevOneCommand, public testing::WithParamInterface<stop_case> {};

// The command and a process of its own in the background, all stopped.
TEST_P(FbdevOneCommandStop, StopsTheCommandsWholeTreeAndLeavesNothing) {
    start({"--size", "64x48", "sh", "-c",
           "sleep 1000 & echo $! > /tmp/background; echo $PPID $$ > /tmp/pids.new && mv /tmp/pids.new /tmp/pids; "
           "wait"});
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect)) << err();
    pid_t vyx = 0, command = 0;
    ASSERT_TRUE(read_pids(&vyx, &command)) << err();
    const pid_t background = atoi(read_file("/tmp/background").c_str());
    ASSERT_GT(background, 0);
    GetParam().stop(this, &desktop_, program_.pid);
    EXPECT_EQ(wait_exit(&program_, 20000), GetParam().status);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_nothing_left(vyx, command);
    EXPECT_TRUE(wait_gone(background, 10000)) << "the command's background process is still there";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FbdevOneCommandStop,
    testing::Values(
        stop_case{"CloseRequest", [](FbdevOneCommand*, desktop* d, pid_t) { desktop_send_close_request(d); }, 0},
        stop_case{"Escape", [](FbdevOneCommand*, desktop* d, pid_t) { EXPECT_TRUE(desktop_press_key(d, "Escape")); },
                  0},
        stop_case{"SigtermToTheLauncher", [](FbdevOneCommand*, desktop*, pid_t p) { kill(p, SIGTERM); }, 0},
        stop_case{"SigintToTheLauncher", [](FbdevOneCommand*, desktop*, pid_t p) { kill(p, SIGINT); }, 0},
        stop_case{"SighupToTheLauncher", [](FbdevOneCommand*, desktop*, pid_t p) { kill(p, SIGHUP); }, 0},
        // Gone at once: vyx learns it from the kernel and stops as on a quit.
        stop_case{"SigkillToTheLauncher", [](FbdevOneCommand*, desktop*, pid_t p) { kill(p, SIGKILL); }, 128 + 9}),
    [](const testing::TestParamInfo<stop_case>& row) { return std::string(row.param.name); });

TEST_F(FbdevOneCommand, ACommandThatIgnoresSigtermIsKilledAfterFiveSeconds) {
    start({"--size", "64x48", "sh", "-c",
           "trap '' TERM; echo $PPID $$ > /tmp/pids.new && mv /tmp/pids.new /tmp/pids; "
           "while :; do sleep 0.1; done"});
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect)) << err();
    pid_t vyx = 0, command = 0;
    ASSERT_TRUE(read_pids(&vyx, &command)) << err();
    desktop_send_close_request(&desktop_);
    EXPECT_EQ(wait_exit(&program_, 30000), 0);
    EXPECT_EQ(out(), "");
    // vyx's own word on it is passed on.
    EXPECT_EQ(err(), namespace_notice(desktop_.user) + "Demo did not stop within 5 seconds; sent SIGKILL\n");
    expect_nothing_left(vyx, command);
}

// ffmpeg's framebuffer output, into a window that vyx-fbdev opened over a pixel
// file some earlier vyx left behind (no vyx holds it, so none is running).
TEST_F(FbdevOneCommand, FfmpegDrawsIntoItsOwnWindowOverALeftoverFile) {
    write_file("/tmp/fb0", std::string(1024 * 768 * 4, '\xFF'));
    start({"sh", "-c",
           "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i color=c=red:s=1024x768 -frames:v 30 "
           "-pix_fmt bgra -f fbdev /dev/fb0 && " +
               report_and_wait});
    screen_rect rect;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect)) << err();
    ASSERT_EQ(rect.width, 1024);
    pid_t vyx = 0, command = 0;
    ASSERT_TRUE(read_pids(&vyx, &command)) << err();
    const screen_image screen = desktop_grab_screen(&desktop_);
    for (const auto& p : {std::pair<int, int>{0, 0}, {1023, 767}, {512, 384}}) {
        const uint32_t rgb = screen.at(rect.x + p.first, rect.y + p.second);
        EXPECT_GE(rgb >> 16, 0xF0u) << std::hex << rgb;
        EXPECT_LE(rgb & 0xFFFF, 0x0F0Fu) << std::hex << rgb;
    }
    write_file(go_path, "");
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_nothing_left(vyx, command);
}

// With a vyx running, the command is shown in it and vyx stays.
class FbdevAttach : public FbdevOneCommand {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FbdevOneCommand::SetUp());
        ASSERT_TRUE(start_vyx({"--windowed", "--nearest", "400", "300"}, 20000)) << read_file(vyx_.stderr_path);
        ASSERT_EQ(rect_.width, 400);
        window_ = desktop_.window;
    }
    // The quadrants drawn in vyx's window by a command that has ended, vyx still running in the one window.
    void expect_quadrants_in_the_running_vyx() {
        EXPECT_TRUE(desktop_wait_for_pixel(&desktop_, rect_.x + 398, rect_.y + 298, 0xFFFFFF, 10000));
        EXPECT_EQ(desktop_grab_screen(&desktop_).at(rect_.x + 1, rect_.y + 1), 0xFF0000u);
        EXPECT_TRUE(still_running(vyx_));
        EXPECT_EQ(find_window(&desktop_.x, window_title, 1000), window_) << "another window opened";
    }
    Window window_ = 0;
};

TEST_F(FbdevAttach, AtTheSizeGiven) {
    EXPECT_EQ(run({"--size", "400x300", quadrants}), 0) << err();
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_quadrants_in_the_running_vyx();
    EXPECT_EQ(run({"--size", "400x300", "fbset", "-s"}), 0) << err();
    EXPECT_NE(out().find("geometry 400 300 400 300 32\n"), std::string::npos) << out();
}

TEST_F(FbdevAttach, AtTheSizeVyxSaysWithoutASizeGiven) {
    EXPECT_EQ(run({quadrants}), 0) << err();
    EXPECT_EQ(err(), namespace_notice(desktop_.user));
    expect_quadrants_in_the_running_vyx();
    EXPECT_EQ(run({"fbset", "-s"}), 0) << err();
    EXPECT_NE(out().find("geometry 400 300 400 300 32\n"), std::string::npos) << out();
}

TEST_F(FbdevAttach, RefusesAGivenSizeThatIsNotTheRunningVyxs) {
    EXPECT_EQ(run({"--size", "800x480", "touch", "/tmp/ran"}), 1);
    EXPECT_EQ(err(),
              "vyx-fbdev: /tmp/fb0 holds 480000 bytes but 800x480 needs 1536000; start vyx with the same size (vyx "
              "800 480)\n");
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
    EXPECT_TRUE(still_running(vyx_));
    EXPECT_EQ(find_window(&desktop_.x, window_title, 1000), window_) << "another window opened";
}

TEST_F(FbdevAttach, AStoppedVyxHoldsUpNeitherTheLauncherNorTheCommand) {
    // It holds the lock and its socket's name, but answers nothing until continued.
    ASSERT_EQ(kill(vyx_.pid, SIGSTOP), 0);
    // Without its hello the launcher takes the default size, which the file refutes.
    EXPECT_EQ(run({"fbset", "-s"}), 1) << err();
    EXPECT_EQ(err(),
              "vyx-fbdev: /tmp/fb0 holds 480000 bytes but 1024x768 needs 3145728; start vyx with the same size (vyx "
              "1024 768)\n");
    EXPECT_EQ(run({"--size", "400x300", "fbset", "-s"}), 0) << err();
    EXPECT_NE(out().find("geometry 400 300 400 300 32\n"), std::string::npos) << out();
    kill(vyx_.pid, SIGCONT);
    EXPECT_TRUE(still_running(vyx_));
}
