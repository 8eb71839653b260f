// How a command under vyx-fbdev ends, as a terminal's job control, a process
// manager or a test ends it: SIGTERM to its process group reaches the command, not
// its devices, so real programs (kmscon, mpv, weston, fbi on its console) clean up
// on devices that are still there; a process of the command outside a killed group
// keeps its card until it ends; a terminal is put back even after a SIGKILL of the
// whole job; and however the command ends, the device helpers go with it. Also that
// a card closed and opened again at once is the new file's to be master of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char shutdown_probe[] = DRM_SHUTDOWN_PROBE;

// The device helpers' names: the card's server, the input relay, the console's typist.
static bool helper_name(const std::string& name) {
    return name == "vyx-drm" || name == "vyx-input" || name == "vyx-fbdev";
}

// The helpers below root (its children, theirs, and so on) that have not ended.
static std::vector<pid_t> helpers_below(pid_t root) {
    std::vector<pid_t> below = {root}, found;
    for (size_t next = 0; next < below.size(); next++) {
        for (const process_entry& child : processes_with_parent(below[next])) {
            below.push_back(child.pid);
            if (helper_name(child.name) && child.state != 'Z') {
                found.push_back(child.pid);
            }
        }
    }
    return found;
}

// Reaps what ended and waits until none of pids is there; those left after timeout_ms.
static std::vector<pid_t> wait_all_gone(const std::vector<pid_t>& pids, int timeout_ms) {
    std::vector<pid_t> left;
    wait_until(
        [&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            left.clear();
            for (const pid_t pid : pids) {
                if (!process_gone(pid)) {
                    left.push_back(pid);
                }
            }
            return left.empty();
        },
        timeout_ms);
    return left;
}

// The lines of text that name a device gone (ENODEV, as the card's or a device's
// helper gone away would give).
static std::string lines_with_no_device(const std::string& text) {
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        const size_t named = line.find("No such device");
        // ENXIO ("No such device or address", mpv's VT switcher without a terminal) is not ENODEV.
        if ((named != std::string::npos && line.compare(named, 25, "No such device or address") != 0) ||
            line.find("(-1/19)") != std::string::npos || line.find("(19)") != std::string::npos) {
            found += line + "\n";
        }
        start = end + 1;
    }
    return found;
}

// The relay's "opened" lines (VYX_FBDEV_VERBOSE) in text that no "closed" line of the same process and device
// matches: devices it let go of while no relay was there to see it.
static std::string opens_not_closed(const std::string& text) {
    std::vector<std::string> open;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        char what[16] = "", device[64] = "";
        int pid = 0;
        if (sscanf(line.c_str(), "vyx-fbdev: process %d %15s %63s", &pid, what, device) != 3) {
            continue;
        }
        const std::string key = std::to_string(pid) + " " + device;
        if (strcmp(what, "opened") == 0) {
            open.push_back(key);
        } else if (strcmp(what, "closed") == 0 && std::find(open.begin(), open.end(), key) != open.end()) {
            open.erase(std::find(open.begin(), open.end(), key));
        }
    }
    std::string left;
    for (const std::string& key : open) {
        left += key + "\n";
    }
    return left;
}

// How many pixels of the window's top left (where a console's first line is) are lit.
static int lit_at_top_left(const screen_image& screen, const screen_rect& rect) {
    int lit = 0;
    for (int y = rect.y; y < rect.y + 16; y++) {
        for (int x = rect.x; x < rect.x + 40; x++) {
            lit += (screen.at(x, y) & 0xFFFFFF) != 0 ? 1 : 0;
        }
    }
    return lit;
}

// Commands beside a running vyx, each in a process group of its own as a shell's job.
class FbdevShutdown : public FbdevBesideVyx {
protected:
    void TearDown() override {
        if (output_ >= 0) {
            close(output_);
        }
        FbdevBesideVyx::TearDown();
    }
    // Starts arguments under vyx-fbdev as a job of its own, its stdout a pipe the test reads.
    void start_job(const std::vector<std::string>& arguments) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        spawn_options options = fbdev_options();
        options.own_process_group = true;
        // The relay says which process opened and let go of which device: it must be there to see the last ones go.
        options.set_env.push_back("VYX_FBDEV_VERBOSE=1");
        options.stdout_fd = ends[1];
        start(arguments, options);
        close(ends[1]);
        output_ = ends[0];
        ASSERT_GT(program_.pid, 0);
    }
    // The helpers the command has now (we are their subreaper); the card's server and the relay at least.
    std::vector<pid_t> helpers() {
        return helpers_below(getpid());
    }
    // True once the command's stdout has reached its end (no process holds it), within timeout_ms.
    bool output_ends(int timeout_ms) {
        fcntl(output_, F_SETFL, O_NONBLOCK);
        return wait_until(
            [&] {
                char buffer[4096];
                ssize_t got;
                while ((got = read(output_, buffer, sizeof buffer)) > 0) {
                    output_text_.append(buffer, static_cast<size_t>(got));
                }
                return got == 0;
            },
            timeout_ms);
    }
    // After the command's end: the relay saw every device it opened let go of, every helper it had is gone,
    // nothing of it is left but vyx, and its stdout ended.
    void expect_nothing_left(const std::vector<pid_t>& helpers) {
        std::string unclosed;
        wait_until(
            [&] {
                unclosed = opens_not_closed(read_file(program_.stderr_path));
                return unclosed.empty();
            },
            10000);
        EXPECT_EQ(unclosed, "") << "devices let go of with no relay to see it";
        EXPECT_EQ(wait_all_gone(helpers, 10000), std::vector<pid_t>{});
        EXPECT_EQ(wait_for_only({desktop_.x.xvfb, desktop_.x.window_manager, vyx_.pid}, 10000), std::vector<pid_t>{});
        EXPECT_TRUE(output_ends(10000)) << "something still holds the command's stdout";
    }
    int output_ = -1;
    std::string output_text_;  // what the command wrote there, as far as read
};

// kmscon, sent SIGTERM with its job, takes its displays down on a card that is still
// there and ends as on a board: status 0, and no ENODEV in its log.
TEST_F(FbdevShutdown, KmsconCleansUpAfterSigtermToItsProcessGroup) {
    fill_black();
    start_job({"kmscon", "--verbose", "--vt=1", "--no-switchvt", "--login", "--", "/bin/sh"});
    const auto log = [&] { return read_file(program_.stderr_path); };
    const bool shown = wait_until(
        [&] {
            return log().find("video_drm2d: activating display") != std::string::npos &&
                   lit_at_top_left(grab_screen(&desktop_.x), rect_) != 0;
        },
        20000, 100);
    ASSERT_TRUE(shown) << "no console on the screen: " << log();
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 2u);
    ASSERT_NE(opens_not_closed(log()), "") << "kmscon holds no input device";
    const size_t logged = log().size();
    ASSERT_EQ(kill(-program_.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << log();
    EXPECT_EQ(lines_with_no_device(log().substr(logged)), "") << log();
    expect_nothing_left(before);
}

// mpv playing a video on the card, sent SIGTERM with its job, ends as on a signal
// (status 4) without a page flip refused for a card gone.
TEST_F(FbdevShutdown, MpvCleansUpAfterSigtermToItsProcessGroup) {
    program_ = spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=30",
                      "-t", "20", "-pix_fmt", "yuv420p", "/tmp/shutdown-video.mp4"});
    ASSERT_EQ(wait_exit(&program_, 60000), 0) << read_file(program_.stderr_path);
    fill_black();
    // Its terminal's controls on (stdin is not a terminal, so it reads no keys): they are what handle SIGTERM.
    start_job({"mpv", "--no-config", "--vo=drm", "--ao=null", "--msg-level=all=warn", "--drm-device=/dev/dri/card0",
               "/tmp/shutdown-video.mp4"});
    const auto log = [&] { return read_file(program_.stderr_path); };
    const bool playing = wait_for_testsrc_playing(15000);
    ASSERT_TRUE(playing) << log();
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 2u);
    ASSERT_EQ(kill(-program_.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&program_, 20000), 4) << log();
    expect_nothing_left(before);
    // Its messages go to its stdout.
    EXPECT_EQ(lines_with_no_device(output_text_ + log()), "") << output_text_ << log();
}

// weston on its DRM back end, sent SIGTERM with its job, takes its outputs down
// and ends with status 0, no ENODEV in its log.
TEST_F(FbdevShutdown, WestonCleansUpAfterSigtermToItsProcessGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "weston's own launcher takes the VT and the card as root";
    }
    fill_black();
    start_job({"weston", "--backend=drm-backend.so", "--use-pixman", "--tty=1", "--log=/tmp/weston.log"});
    const auto log = [] { return read_file("/tmp/weston.log"); };
    const bool shown = wait_for_weston_desktop(20000);
    const auto shown_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(shown) << "no desktop on the screen: " << log();
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 2u);
    // libinput opens the devices on its own time: once it holds the keyboard.
    EXPECT_TRUE(wait_until(
        [&] {
            return opens_not_closed(read_file(program_.stderr_path)).find("/dev/input/event0") != std::string::npos;
        },
        10000))
        << read_file(program_.stderr_path);
    // The signal ends weston's desktop shell too, and weston takes a shell that dies
    // within 30 s of its start for one that "apparently cannot run at all" and fails;
    // whether that comes before its own SIGTERM is weston's race. Past those 30 s it
    // ends as SIGTERM asks.
    std::this_thread::sleep_until(shown_at + std::chrono::seconds(31));
    ASSERT_EQ(kill(-program_.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << log() << read_file(program_.stderr_path);
    EXPECT_EQ(lines_with_no_device(log() + read_file(program_.stderr_path)), "") << log();
    expect_nothing_left(before);
}

// SIGKILL to the command's group: its helpers are gone soon after, nothing is left.
TEST_F(FbdevShutdown, HelpersGoSoonAfterTheGroupIsKilled) {
    // Its stdin a FIFO we hold open and never write: it shows its picture and waits.
    ASSERT_EQ(mkfifo("/tmp/never", 0600), 0);
    const int held = open("/tmp/never", O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    start_job({"/bin/sh", "-c", std::string(shutdown_probe) + " show 00ff00 < /tmp/never; exit 3"});
    const bool shown = wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0x00FF00, 10000);
    ASSERT_TRUE(shown) << read_file(program_.stderr_path);
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 2u);
    ASSERT_EQ(kill(-program_.pid, SIGKILL), 0);
    EXPECT_EQ(wait_exit(&program_, 5000), 128 + SIGKILL);
    expect_nothing_left(before);
    close(held);
}

// A process of the command in a session of its own outlives the group's SIGKILL with
// its card: its picture stays, and when it ends it takes it down step by step on the
// card; then the helpers go.
TEST_F(FbdevShutdown, AProcessOutsideAKilledGroupKeepsItsCardUntilItEnds) {
    ASSERT_EQ(mkfifo("/tmp/probe-input", 0600), 0);
    const int input = open("/tmp/probe-input", O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    start_job(
        {"/bin/sh", "-c",
         "setsid " + std::string(shutdown_probe) +
             " show 0000ff < /tmp/probe-input > /tmp/probe-out 2>&1 & echo $! > /tmp/probe-pid; exec sleep 1000"});
    const bool shown = wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0x0000FF, 10000);
    ASSERT_TRUE(shown) << read_file(program_.stderr_path) << read_file("/tmp/probe-out");
    const pid_t probe = atoi(read_file("/tmp/probe-pid").c_str());
    ASSERT_GT(probe, 0);
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 2u);
    ASSERT_EQ(kill(-program_.pid, SIGKILL), 0);
    EXPECT_EQ(wait_exit(&program_, 5000), 128 + SIGKILL);
    // Its card's server is still there for it (a group of its own: we are its subreaper, the command is gone).
    bool server = false;
    for (const process_entry& child : processes_with_parent(getpid())) {
        server = server || (child.name == "vyx-drm" && child.state != 'Z');
    }
    EXPECT_TRUE(server) << "the card's server went with the command's group";
    // The end of its input lets it end, taking its picture down.
    close(input);
    int status = -1;
    const bool ended = wait_until(
        [&] {
            int wait_status = 0;
            if (waitpid(probe, &wait_status, WNOHANG) != probe) {
                return false;
            }
            status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            return true;
        },
        10000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(status, 0) << read_file("/tmp/probe-out");
    EXPECT_EQ(read_file("/tmp/probe-out"), "shown\ntaken down\n");
    expect_nothing_left(before);
}

// A card closed and at once opened again is the new file's: it becomes master every
// time, as the kernel's close is done before close returns, even when the server
// finds the close and the open waiting together.
TEST_F(FbdevShutdown, ACardReopenedAtOnceBecomesMasterEveryTime) {
    start_job({shutdown_probe, "reopen", "200"});
    EXPECT_EQ(wait_exit(&program_, 60000), 0) << read_file(program_.stderr_path);
    EXPECT_TRUE(output_ends(1000));
}

// vyx-fbdev as one command: its window closed, or its vyx killed outright, stops
// kmscon as on a board's shutdown (its card still there while it cleans up), and
// nothing is left.
class FbdevShutdownOneCommand : public FbdevShutdown {
protected:
    FbdevShutdownOneCommand() {
        vyx_at_start_ = false;
    }
    // kmscon in a window of vyx-fbdev's own, once its console shows; its vyx's pid.
    pid_t start_kmscon() {
        start_job({"--size", "320x240", "kmscon", "--verbose", "--vt=1", "--no-switchvt", "--login", "--", "/bin/sh"});
        if (!desktop_find_vyx_window(&desktop_, 20000, &rect_)) {
            return 0;
        }
        wait_until(
            [&] {
                return log().find("video_drm2d: activating display") != std::string::npos &&
                       lit_at_top_left(grab_screen(&desktop_.x), rect_) != 0;
            },
            20000, 100);
        for (const process_entry& child : processes_with_parent(program_.pid)) {
            if (child.name == "vyx") {
                return child.pid;
            }
        }
        return 0;
    }
    // kmscon started as start_kmscon does, its display active: its vyx's pid in
    // vyx, the helpers below it (the card's server and the relay at least) in helpers.
    void start_kmscon_shown(pid_t* vyx, std::vector<pid_t>* helpers) {
        *vyx = start_kmscon();
        ASSERT_GT(*vyx, 0) << log();
        ASSERT_NE(log().find("video_drm2d: activating display"), std::string::npos) << log();
        *helpers = helpers_below(*vyx);
        ASSERT_GE(helpers->size(), 2u);
    }
    std::string log() const {
        return read_file(program_.stderr_path);
    }
    // The helpers, then nothing of the run, are gone.
    void expect_all_gone(const std::vector<pid_t>& helpers) {
        EXPECT_EQ(wait_all_gone(helpers, 10000), std::vector<pid_t>{});
        EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
        EXPECT_TRUE(output_ends(10000)) << "something still holds the command's stdout";
    }
};

TEST_F(FbdevShutdownOneCommand, KmsconCleansUpWhenItsWindowIsClosed) {
    pid_t vyx = 0;
    std::vector<pid_t> before;
    ASSERT_NO_FATAL_FAILURE(start_kmscon_shown(&vyx, &before));
    const size_t logged = log().size();
    desktop_send_close_request(&desktop_);
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << log();
    EXPECT_EQ(lines_with_no_device(log().substr(logged)), "") << log();
    EXPECT_EQ(log().find("Demo did not stop"), std::string::npos) << log();
    expect_all_gone(before);
}

TEST_F(FbdevShutdownOneCommand, KmsconCleansUpWhenItsVyxIsKilled) {
    pid_t vyx = 0;
    std::vector<pid_t> before;
    ASSERT_NO_FATAL_FAILURE(start_kmscon_shown(&vyx, &before));
    const size_t logged = log().size();
    ASSERT_EQ(kill(vyx, SIGKILL), 0);
    EXPECT_EQ(wait_exit(&program_, 20000), 128 + SIGKILL) << log();
    EXPECT_TRUE(wait_all_gone(before, 10000).empty());
    EXPECT_EQ(lines_with_no_device(log().substr(logged)), "") << log();
    expect_all_gone(before);
}

// fbi on the console from a terminal of the test's, the command's session and job
// (its controlling terminal), beside the running vyx.
class FbdevShutdownConsole : public FbdevShutdown {
protected:
    void TearDown() override {
        if (command_ > 0) {
            kill(-command_, SIGKILL);
            waitpid(command_, nullptr, 0);
        }
        for (const int fd : {master_, slave_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        FbdevShutdown::TearDown();
    }
    // Starts vyx-fbdev fbi showing a red picture on a new pseudo-terminal, its session's; true once it shows.
    bool start_fbi() {
        std::string image = "P6\n64 48\n255\n";
        for (int i = 0; i < 64 * 48; i++) {
            image += std::string("\xFF\x00\x00", 3);
        }
        write_file("/tmp/red.ppm", image);
        char name[128];
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            return false;
        }
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        if (slave_ < 0 || tcgetattr(slave_, &before_) != 0) {
            return false;
        }
        const spawn_options options = desktop_client_options(&desktop_, fbdev_options());
        for (const std::string& variable : options.set_env) {
            putenv(strdup(variable.c_str()));
        }
        command_ = fork();
        if (command_ == 0) {
            setsid();
            const int terminal = open(name, O_RDWR);
            dup2(terminal, 0);
            dup2(terminal, 1);
            dup2(terminal, 2);
            execl(vyx_fbdev, vyx_fbdev, "/usr/bin/fbi", "-a", "/tmp/red.ppm", static_cast<char*>(nullptr));
            _exit(127);
        }
        return command_ > 0 && wait_until(
                                   [&] {
                                       drain();
                                       const uint32_t rgb =
                                           grab_screen(&desktop_.x).at(rect_.x + width / 2, rect_.y + height / 2);
                                       return (rgb & 0xFF0000) > 0x780000 && (rgb & 0xFFFF) < 0x4040;
                                   },
                                   20000, 50);
    }
    // Keeps what the command wrote to its terminal.
    void drain() {
        char buffer[4096];
        ssize_t got;
        while ((got = read(master_, buffer, sizeof buffer)) > 0) {
            typed_out_.append(buffer, static_cast<size_t>(got));
        }
    }
    // The command's status once it ended (128 + signal), -1 if it has not within timeout_ms.
    int wait_command(int timeout_ms) {
        int status = -1;
        wait_until(
            [&] {
                drain();
                int wait_status = 0;
                if (waitpid(command_, &wait_status, WNOHANG) != command_) {
                    return false;
                }
                command_ = -1;
                status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
                return true;
            },
            timeout_ms);
        return status;
    }
    // True once the terminal has the modes it had before the command, within timeout_ms.
    bool modes_restored(int timeout_ms) {
        return wait_until(
            [&] {
                drain();
                termios now;
                return tcgetattr(slave_, &now) == 0 && now.c_iflag == before_.c_iflag &&
                       now.c_oflag == before_.c_oflag && now.c_lflag == before_.c_lflag &&
                       memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
            },
            timeout_ms);
    }
    pid_t command_ = -1;
    int master_ = -1, slave_ = -1;
    termios before_ = {};
    std::string typed_out_;
};

// SIGKILL to the job: fbi cannot put its terminal back, nor can the typist, killed
// with it: the terminal is put back all the same, and nothing is left.
TEST_F(FbdevShutdownConsole, FbiKilledWithItsGroupLeavesItsTerminalAsItWas) {
    ASSERT_TRUE(start_fbi()) << "fbi did not show its picture";
    termios during;
    ASSERT_EQ(tcgetattr(slave_, &during), 0);
    ASSERT_NE(during.c_lflag, before_.c_lflag) << "the terminal was not passing keys through";
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 3u);
    const pid_t group = command_;
    ASSERT_EQ(kill(-group, SIGKILL), 0);
    EXPECT_EQ(wait_command(5000), 128 + SIGKILL);
    EXPECT_TRUE(modes_restored(10000));
    EXPECT_EQ(wait_all_gone(before, 10000), std::vector<pid_t>{});
    EXPECT_EQ(wait_for_only({desktop_.x.xvfb, desktop_.x.window_manager, vyx_.pid}, 10000), std::vector<pid_t>{});
}

// SIGTERM to the job: fbi ends on it as on a board (its console put back, "Oops:
// Terminated", status 42) with its console still there, so its last words reach the
// terminal; the typist puts the terminal back after it, and nothing is left.
TEST_F(FbdevShutdownConsole, FbiSentSigtermWithItsGroupEndsAndItsTerminalIsPutBack) {
    ASSERT_TRUE(start_fbi()) << "fbi did not show its picture";
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 3u);
    ASSERT_EQ(kill(-command_, SIGTERM), 0);
    EXPECT_EQ(wait_command(10000), 42) << typed_out_;
    EXPECT_TRUE(modes_restored(10000));
    EXPECT_NE(typed_out_.find("Oops: Terminated"), std::string::npos) << typed_out_;
    EXPECT_EQ(wait_all_gone(before, 10000), std::vector<pid_t>{});
    EXPECT_EQ(wait_for_only({desktop_.x.xvfb, desktop_.x.window_manager, vyx_.pid}, 10000), std::vector<pid_t>{});
}

// The typist's own end (killed): fbi's console hangs up and fbi ends of itself; the
// terminal is put back, and the card's server and the relay go after fbi.
TEST_F(FbdevShutdownConsole, TheTypistKilledTakesNoHelperPastTheCommandsEnd) {
    ASSERT_TRUE(start_fbi()) << "fbi did not show its picture";
    pid_t typist = 0;
    for (const process_entry& child : processes_with_parent(getpid())) {
        typist = child.name == "vyx-fbdev" && child.state != 'Z' ? child.pid : typist;
    }
    ASSERT_GT(typist, 0);
    const std::vector<pid_t> before = helpers();
    ASSERT_GE(before.size(), 3u);
    ASSERT_EQ(kill(typist, SIGKILL), 0);
    EXPECT_NE(wait_command(20000), -1);
    EXPECT_TRUE(modes_restored(10000));
    EXPECT_EQ(wait_all_gone(before, 10000), std::vector<pid_t>{});
    EXPECT_EQ(wait_for_only({desktop_.x.xvfb, desktop_.x.window_manager, vyx_.pid}, 10000), std::vector<pid_t>{});
}
