// vyx-fbdev's console, in Xvfb with openbox: real Debian console programs (fbi,
// fim, links2, fbterm) and our probe run under vyx-fbdev from a terminal (a pseudo-terminal
// of the test's) and with none, get their console, draw in vyx's window and are
// typed into from it; the terminal they ran from is left as it was. A command that
// asks for no console keeps its pipes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char console_probe[] = CONSOLE_PROBE;
static const int screen_width = 320, screen_height = 240;

extern char** environ;

// A command started by the test: on a terminal of its own (the test holds the
// master side and a slave descriptor to read its modes), or with given descriptors.
struct started {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;
    std::string typed_out;  // what the command wrote to its terminal
};

// Starts argv with the desktop's environment; stdin, stdout and stderr as given,
// or on a new pseudo-terminal (made its controlling terminal) where they are -1.
static started start_command(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                             int in = -1, int out = -1, int err = -1) {
    started command;
    char slave_name[128] = "";
    if (in < 0) {
        command.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (command.master < 0 || grantpt(command.master) != 0 || unlockpt(command.master) != 0 ||
            ptsname_r(command.master, slave_name, sizeof slave_name) != 0) {
            return command;
        }
        command.slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(command.master, F_SETFL, O_NONBLOCK);
    }
    // Ours replace the inherited ones of the same name (getenv takes the first).
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; v++) {
        const std::string entry = *v;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& ours : environment) {
            replaced = replaced || ours.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            variables.push_back(entry);
        }
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> arguments, envp;
    for (const std::string& a : argv) {
        arguments.push_back(const_cast<char*>(a.c_str()));
    }
    arguments.push_back(nullptr);
    for (const std::string& v : variables) {
        envp.push_back(const_cast<char*>(v.c_str()));
    }
    envp.push_back(nullptr);
    command.pid = fork();
    if (command.pid == 0) {
        setsid();
        if (in < 0) {
            const int terminal = open(slave_name, O_RDWR);
            in = out = err = terminal;
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(arguments[0], arguments.data(), envp.data());
        _exit(127);
    }
    return command;
}

static void drain(started* command) {
    char buffer[4096];
    ssize_t got;
    while (command->master >= 0 && (got = read(command->master, buffer, sizeof buffer)) > 0) {
        command->typed_out.append(buffer, static_cast<size_t>(got));
    }
}

// The exit status (128 + signal when killed), or -1 if it is still running after timeout_ms.
static int wait_command(started* command, int timeout_ms) {
    int status = -1;
    wait_until(
        [&] {
            drain(command);
            int wait_status = 0;
            if (waitpid(command->pid, &wait_status, WNOHANG) != command->pid) {
                return false;
            }
            command->pid = -1;
            status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            return true;
        },
        timeout_ms, 20);
    return status;
}

static void stop_command(started* command) {
    if (command->pid > 0) {
        kill(command->pid, SIGKILL);
        waitpid(command->pid, nullptr, 0);
        command->pid = -1;
    }
    if (command->slave >= 0) {
        close(command->slave);
    }
    if (command->master >= 0) {
        close(command->master);
    }
    command->slave = command->master = -1;
}

static bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A colour as the screen shows it: one channel strong, the others weak.
enum class colour { red, green, blue };

static bool looks(uint32_t rgb, colour c) {
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    switch (c) {
        case colour::red:
            return r > 120 && g < 60 && b < 60;
        case colour::green:
            return g > 120 && r < 60 && b < 60;
        default:
            return b > 120 && r < 60 && g < 60;
    }
}

static void write_image(const std::string& path, uint32_t rgb) {
    std::string image = "P6\n64 48\n255\n";
    for (int i = 0; i < 64 * 48; i++) {
        image += static_cast<char>(rgb >> 16);
        image += static_cast<char>(rgb >> 8);
        image += static_cast<char>(rgb);
    }
    write_file(path, image);
}

// The pids of processes named name whose parent is parent.
static std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const process_entry& child : processes_with_parent(parent)) {
        if (child.name == name) {
            found.push_back(child.pid);
        }
    }
    return found;
}

// The processes named name below root (its children, theirs, and so on).
static std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
    std::vector<pid_t> below = {root}, found;
    for (size_t next = 0; next < below.size(); next++) {
        for (const char* any : {"vyx", "vyx-fbdev", "fbi"}) {
            for (pid_t child : children_named(below[next], any)) {
                below.push_back(child);
                if (name == any) {
                    found.push_back(child);
                }
            }
        }
    }
    return found;
}

// What a run may leave behind: vyx, vyx-fbdev (the typist) and the programs.
static const char* const run_processes[] = {"vyx",    "vyx-fbdev",     "fbi",       "fim",  "links2",
                                            "fbterm", "console_probe", "plymouthd", "sleep"};

// Waits until none of them is left among our children (we are their subreaper),
// reaping those that ended; false if one is still there after timeout_ms.
static bool wait_nothing_left(int timeout_ms = 10000) {
    return wait_until(
        [] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool left = false;
            for (const char* name : run_processes) {
                left = left || !children_named(getpid(), name).empty();
            }
            return !left;
        },
        timeout_ms, 20);
}

// Whether vyx's window shows anything but black near its top left: a prompt there.
static bool top_left_drawn(desktop* session, const screen_rect& rect) {
    const screen_image screen = desktop_grab_screen(session);
    for (int y = 0; y < 20; y++) {
        for (int x = 0; x < 100; x++) {
            if ((screen.at(rect.x + x, rect.y + y) & 0xFFFFFF) != 0) {
                return true;
            }
        }
    }
    return false;
}

// The command started from a terminal of the test's or with none (command_), in the
// window of the vyx it starts, or in one the test starts itself.
class FbdevConsole : public FbdevBesideVyx {
protected:
    FbdevConsole() {
        vyx_at_start_ = false;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FbdevBesideVyx::SetUp());
        write_image("/tmp/red.ppm", 0xFF0000);
        write_image("/tmp/green.ppm", 0x00FF00);
        write_image("/tmp/blue.ppm", 0x0000FF);
    }
    void TearDown() override {
        stop_command(&command_);
        FbdevBesideVyx::TearDown();
    }
    // The desktop's, and a sanitizer build's order check off for programs we preload into.
    std::vector<std::string> environment() const {
        return desktop_client_options(&desktop_, fbdev_options()).set_env;
    }
    // Starts argv with no terminal: stdin /dev/null, stdout and stderr /tmp/out.
    void start_without_terminal(const std::vector<std::string>& argv) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = open("/tmp/out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        command_ = start_command(argv, environment(), null, out, out);
        close(null);
        close(out);
    }
    // Waits until the command has drawn at the window's top left (a shell's prompt,
    // say), reading what it writes to its terminal meanwhile; false after 20 s.
    bool wait_for_top_left_drawn() {
        return wait_until(
            [&] {
                drain(&command_);
                return top_left_drawn(&desktop_, rect_);
            },
            20000, 50);
    }
    // The command's end is not vyx's; once vyx has gone too, nothing is left.
    void expect_vyx_outlives_the_command() {
        EXPECT_TRUE(still_running(vyx_));
        kill_child(&vyx_);
        EXPECT_TRUE(wait_nothing_left());
    }
    // Starts the command under vyx-fbdev in a window of its own, at the test's size,
    // from a terminal of its own or with none.
    void start_console_command(const std::vector<std::string>& arguments, bool terminal, bool window = true) {
        std::vector<std::string> argv = {vyx_fbdev, "--size",
                                         std::to_string(screen_width) + "x" + std::to_string(screen_height)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (terminal) {
            command_ = start_command(argv, environment());
            ASSERT_GE(command_.slave, 0);
            ASSERT_EQ(tcgetattr(command_.slave, &modes_before_), 0);
        } else {
            start_without_terminal(argv);
        }
        ASSERT_GT(command_.pid, 0);
        if (window) {
            ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << what_it_said();
        }
    }
    std::string what_it_said() {
        drain(&command_);
        return command_.typed_out + read_file("/tmp/out");
    }
    // Waits until the middle of vyx's window shows c.
    bool wait_for_middle(colour c, int timeout_ms = 20000) {
        return wait_until(
            [&] {
                drain(&command_);
                return looks(middle(), c);
            },
            timeout_ms, 50);
    }
    uint32_t middle() {
        return desktop_grab_screen(&desktop_).at(rect_.x + rect_.width / 2, rect_.y + rect_.height / 2);
    }
    // The command's terminal has the modes it had before the command ran.
    bool wait_for_modes_restored(int timeout_ms = 10000) {
        return wait_until(
            [&] {
                termios now;
                return tcgetattr(command_.slave, &now) == 0 && same_modes(now, modes_before_);
            },
            timeout_ms, 20);
    }
    // links2 under vyx-fbdev with options, from a terminal: it draws a local page,
    // q asks whether to leave (the middle changes) and y leaves.
    // links2 finds the mouse (/dev/input/mice) and draws its arrow from the middle
    // down and right: its page is looked at just above and left of it.
    uint32_t beside_links2_arrow(const screen_image& screen) const {
        return screen.at(rect_.x + rect_.width / 2 - 16, rect_.y + rect_.height / 2 - 8);
    }
    void links2_draws_and_is_left(const std::vector<std::string>& options) {
        write_file("/tmp/page.html", "<html><body bgcolor=\"#0000ff\"><p>vyx</p></body></html>\n");
        // In a home without ~/.links2 (the test's own, fresh) links2 drew nothing within
        // the bound here, for a reason not found yet: start it as a user who ran it before.
        mkdir((std::string(getenv("HOME")) + "/.links2").c_str(), 0700);
        std::vector<std::string> arguments = options;
        for (const char* word : {"/usr/bin/links2", "-g", "-driver", "fb", "/tmp/page.html"}) {
            arguments.push_back(word);
        }
        start_console_command(arguments, true);
        const auto beside_arrow = [&] { return beside_links2_arrow(desktop_grab_screen(&desktop_)); };
        ASSERT_TRUE(wait_until(
            [&] {
                drain(&command_);
                return looks(beside_arrow(), colour::blue);
            },
            20000, 50))
            << what_it_said();
        ASSERT_TRUE(desktop_press_key(&desktop_, "q"));
        const bool asked = wait_until(
            [&] {
                drain(&command_);
                return !looks(beside_arrow(), colour::blue);
            },
            20000, 50);
        ASSERT_TRUE(asked) << "no question on screen";
        ASSERT_TRUE(desktop_press_key(&desktop_, "y"));
        EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
        EXPECT_TRUE(wait_for_modes_restored());
        EXPECT_TRUE(wait_nothing_left());
    }
    started command_;
    termios modes_before_ = {};
};

TEST_F(FbdevConsole, ProbeGetsVirtualConsoleOneOnEveryPathAndKeepsItsModes) {
    start_console_command({console_probe, "requests"}, false, false);  // it may be done before its window shows
    ASSERT_EQ(wait_command(&command_, 30000), 0) << what_it_said();
    const std::string expected =
        "stdin: device\n"
        "VT_GETSTATE: ok\n"
        "active 1 state 0x3\n"
        "stdin: terminal, /dev/tty1\n"
        "stdin: device 4:1\n"
        "stdout: regular file\n"
        "VT_GETSTATE on stdout: Inappropriate ioctl for device\n"
        "stdout: regular file\n"
        "VT_SETMODE: ok\n"
        "VT_GETMODE: ok\n"
        "mode 1 relsig 10 acqsig 12\n"
        "VT_RELDISP: ok\n"
        "VT_ACTIVATE 1: ok\n"
        "VT_WAITACTIVE 1: ok\n"
        "VT_OPENQRY: ok\n"
        "free 1\n"
        "KDSETMODE: ok\n"
        "KDGETMODE: ok\n"
        "display 1\n"
        "KDGKBTYPE: ok\n"
        "type 2\n"
        "KDSKBLED: ok\n"
        "KDGKBLED: ok\n"
        "leds 0x24\n"
        "KDGKBENT: ok\n"
        "entry 0xb61\n"
        "KDSKBMODE: ok\n"
        "/dev/tty0: terminal, keyboard mode 2\n"
        "/dev/tty1: terminal, keyboard mode 2\n"
        "/dev/tty63: terminal, keyboard mode 2\n"
        "/dev/console: terminal, keyboard mode 2\n"
        "after the child: keyboard mode 0\n"
        "KDSKBMODE 9: Invalid argument\n"
        "KDSKBMODE: ok\n"
        "KDSETMODE: ok\n"
        "FBIOGET_CON2FBMAP 1: ok\n"
        "console 1 on fb 0\n"
        "FBIOGET_CON2FBMAP 0: Invalid argument\n"
        "FBIOPUT_CON2FBMAP 1 0: ok\n";
    EXPECT_EQ(read_file("/tmp/out"), expected);
}

// The window's keys as the console encodes them in each keyboard mode.
TEST_F(FbdevConsole, WindowKeysReachTheConsoleInTheModeSet) {
    struct mode_case {
        int mode;
        std::vector<const char*> keys;
        std::string bytes;  // in hex
    };
    const mode_case cases[] = {
        {K_UNICODE,
         {"a", "shift+a", "ctrl+c", "Return", "F1", "Up", "Home", "Next"},
         "6141030d1b5b5b411b5b411b5b317e1b5b367e"},
        {K_XLATE, {"z", "F6", "BackSpace"}, "7a1b5b31377e7f"},
        // xdotool lets Shift go before the A it typed with it.
        {K_MEDIUMRAW, {"a", "shift+a", "Up"}, "1e9e2a1eaa9e67e7"},
        {K_RAW, {"a", "Up", "KP_Enter"}, "1e9ee048e0c8e01ce09c"},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        const bool terminal = c.mode == K_UNICODE;  // from a terminal once, else with none
        start_console_command({console_probe, "keys", std::to_string(c.mode), std::to_string(c.bytes.size() / 2)},
                              terminal);
        wait_until([&] { return what_it_said().find("ready") != std::string::npos; }, 20000, 20);
        ASSERT_NE(what_it_said().find("ready"), std::string::npos) << what_it_said();
        for (const char* key : c.keys) {
            ASSERT_TRUE(desktop_press_key(&desktop_, key));
        }
        ASSERT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
        std::string said = what_it_said();
        said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
        EXPECT_NE(said.find("ready\n" + c.bytes + "\n"), std::string::npos) << said;
        if (terminal) {
            EXPECT_TRUE(wait_for_modes_restored());
        }
        stop_command(&command_);
        ASSERT_TRUE(desktop_close(&desktop_));
        ASSERT_TRUE(desktop_open(&desktop_, back_end::x11, 1024, 768));
    }
}

// vyx's input socket as /proc/net/unix lists it: the listener, and under the
// socket's name the server's end of each connection, connected (state 03) once
// vyx has accepted it, connecting (02) while it waits to be accepted.
struct vyx_socket_table {
    int accepted = 0, waiting = 0;
};

static vyx_socket_table vyx_socket_connections() {
    const std::string name = "@vyx-input-" + std::to_string(getuid());
    const std::string table = read_file("/proc/net/unix");
    vyx_socket_table found;
    size_t start = 0;
    for (size_t end = table.find('\n'); end != std::string::npos; start = end + 1, end = table.find('\n', start)) {
        // Num RefCount Protocol Flags Type St Inode Path
        char state[8] = "", path[128] = "";
        if (sscanf(table.substr(start, end - start).c_str(), "%*s %*s %*s %*s %*s %7s %*s %127s", state, path) != 2 ||
            name != path) {
            continue;
        }
        found.accepted += strcmp(state, "03") == 0 ? 1 : 0;
        found.waiting += strcmp(state, "02") == 0 ? 1 : 0;
    }
    return found;
}

// Into a vyx already running, the same console and keys.
TEST_F(FbdevConsole, ConsoleOfACommandAttachedToARunningVyx) {
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    start_without_terminal({vyx_fbdev, console_probe, "keys", std::to_string(K_UNICODE), "3"});
    wait_until([] { return read_file("/tmp/out").find("ready") != std::string::npos; }, 20000, 20);
    ASSERT_NE(read_file("/tmp/out").find("ready"), std::string::npos) << read_file("/tmp/out");
    // The console's typist connects to vyx on its own time, and vyx accepts at its
    // next frame: a key it takes before that goes to nobody. A connection shows
    // under the socket's name as soon as it is made, so only the accepted ones
    // count: the relay's and the typist's, with none left waiting. (The
    // launcher's, closed before the relay started, went at the frame that
    // accepted the relay.)
    wait_until(
        [] {
            const vyx_socket_table table = vyx_socket_connections();
            return table.accepted >= 2 && table.waiting == 0;
        },
        20000, 20);
    for (const char* key : {"o", "k", "Tab"}) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    EXPECT_EQ(wait_command(&command_, 20000), 0);
    EXPECT_EQ(read_file("/tmp/out"), "ready\n6f6b09\n");
    expect_vyx_outlives_the_command();
}

// --console into a vyx already running: the command leads a session of its own
// whose controlling terminal is the console, /dev/tty1 on all three standard
// descriptors, and what it writes there reaches vyx-fbdev's standard output.
TEST_F(FbdevConsole, CommandOnTheConsoleOfARunningVyx) {
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    const char script[] =
        "tty; tty <&1; tty <&2; echo ctty >/dev/tty; "
        "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo leader; exit 3";
    start_without_terminal({vyx_fbdev, "--console", "/bin/sh", "-c", script});
    EXPECT_EQ(wait_command(&command_, 20000), 3);
    EXPECT_EQ(read_file("/tmp/out"), "/dev/tty1\r\n/dev/tty1\r\n/dev/tty1\r\nctty\r\nleader\r\n");
    expect_vyx_outlives_the_command();
}

// A stop signal to vyx-fbdev --console goes on to the command, which ends of it;
// the terminal vyx-fbdev ran from is put back and nothing is left.
TEST_F(FbdevConsole, StopSignalReachesTheCommandOnTheConsole) {
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    command_ = start_command({vyx_fbdev, "--console", "/bin/sh", "-c", "echo ready; exec sleep 600"}, environment());
    ASSERT_GE(command_.slave, 0);
    ASSERT_EQ(tcgetattr(command_.slave, &modes_before_), 0);
    // The console's line discipline makes \n \r\n, and the terminal it is passed to does again.
    ASSERT_TRUE(wait_until([&] { return what_it_said().find("ready\r\r\n") != std::string::npos; }, 20000, 20))
        << what_it_said();
    ASSERT_EQ(kill(command_.pid, SIGTERM), 0);
    EXPECT_EQ(wait_command(&command_, 20000), 128 + SIGTERM) << what_it_said();
    EXPECT_EQ(command_.typed_out, "ready\r\r\n");
    EXPECT_TRUE(wait_for_modes_restored());
    expect_vyx_outlives_the_command();
}

// fbi from a terminal: the window's PageDown and the terminal's space each show the
// next image, q ends it with status 0, and the terminal's modes are as before.
TEST_F(FbdevConsole, FbiFromATerminalTypedIntoFromTheWindowAndTheTerminal) {
    start_console_command({"/usr/bin/fbi", "-a", "/tmp/red.ppm", "/tmp/green.ppm", "/tmp/blue.ppm"}, true);
    ASSERT_TRUE(wait_for_middle(colour::red)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "Next"));
    ASSERT_TRUE(wait_for_middle(colour::green)) << what_it_said();
    ASSERT_EQ(write(command_.master, " ", 1), 1);
    ASSERT_TRUE(wait_for_middle(colour::blue)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "q"));
    EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
    EXPECT_TRUE(wait_for_modes_restored());
    EXPECT_TRUE(wait_nothing_left());
}

// fbi with no terminal at all, as from a service: stdin /dev/null, output to a file.
TEST_F(FbdevConsole, FbiWithoutATerminalTypedIntoFromTheWindow) {
    start_console_command({"/usr/bin/fbi", "-a", "/tmp/red.ppm", "/tmp/green.ppm"}, false);
    ASSERT_TRUE(wait_for_middle(colour::red)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "space"));
    ASSERT_TRUE(wait_for_middle(colour::green)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "q"));
    EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
    EXPECT_TRUE(wait_nothing_left());
}

// fbi on a board whose framebuffer is 16-bit RGB565: it reads the mode and draws
// in it, and vyx shows the images in their colours.
TEST_F(FbdevConsole, FbiOnASixteenBitBoard) {
    start_console_command({"--format", "rgb565", "/usr/bin/fbi", "-a", "/tmp/red.ppm", "/tmp/green.ppm"}, false);
    ASSERT_TRUE(wait_for_middle(colour::red)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "space"));
    ASSERT_TRUE(wait_for_middle(colour::green)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "q"));
    EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
    EXPECT_TRUE(wait_nothing_left());
}

// Killed, fbi cannot put its terminal back itself: the terminal is left as it was.
TEST_F(FbdevConsole, TerminalLeftAsItWasAfterTheProgramIsKilled) {
    start_console_command({"/usr/bin/fbi", "-a", "/tmp/red.ppm"}, true);
    ASSERT_TRUE(wait_for_middle(colour::red)) << what_it_said();
    const std::vector<pid_t> fbi = descendants_named(command_.pid, "fbi");
    ASSERT_EQ(fbi.size(), 1u);
    termios during;
    ASSERT_EQ(tcgetattr(command_.slave, &during), 0);
    EXPECT_FALSE(same_modes(during, modes_before_)) << "the terminal was not passing keys through";
    ASSERT_EQ(kill(fbi[0], SIGKILL), 0);
    EXPECT_EQ(wait_command(&command_, 20000), 128 + SIGKILL);
    EXPECT_TRUE(wait_for_modes_restored());
    EXPECT_TRUE(wait_nothing_left());
}

// Killed, the typist cannot put the terminal back itself: it is put back all the same.
TEST_F(FbdevConsole, TerminalLeftAsItWasAfterTheTypistIsKilled) {
    start_console_command({"/usr/bin/fbi", "-a", "/tmp/red.ppm"}, true);
    ASSERT_TRUE(wait_for_middle(colour::red)) << what_it_said();
    const std::vector<pid_t> vyx = descendants_named(command_.pid, "vyx");
    ASSERT_EQ(vyx.size(), 1u);
    // The typist, started by the program, is vyx's as the subreaper of the program's processes.
    const std::vector<pid_t> typist = children_named(vyx[0], "vyx-fbdev");
    ASSERT_EQ(typist.size(), 1u);
    termios during;
    ASSERT_EQ(tcgetattr(command_.slave, &during), 0);
    EXPECT_FALSE(same_modes(during, modes_before_)) << "the terminal was not passing keys through";
    ASSERT_EQ(kill(typist[0], SIGKILL), 0);
    EXPECT_TRUE(wait_for_modes_restored());
    // Its console hung up, fbi ends of itself.
    EXPECT_NE(wait_command(&command_, 20000), -1) << what_it_said();
    EXPECT_TRUE(wait_nothing_left());
}

// A program on the console holds the keyboard: Escape in the window is its key
// (links2 opens its menu) and vyx goes on; Ctrl+Alt+End stops the program as vyx
// stops a demo, and the terminal is put back.
TEST_F(FbdevConsole, EscapeIsTheProgramsAndTheChordStopsItAndTheTerminalIsPutBack) {
    write_file("/tmp/page.html", "<html><body bgcolor=\"#0000ff\"><p>vyx</p></body></html>\n");
    mkdir((std::string(getenv("HOME")) + "/.links2").c_str(), 0700);  // as in links2's test below
    start_console_command({"/usr/bin/links2", "-g", "-driver", "fb", "/tmp/page.html"}, true);
    ASSERT_TRUE(wait_until(
        [&] {
            drain(&command_);
            return looks(beside_links2_arrow(desktop_grab_screen(&desktop_)), colour::blue);
        },
        20000, 50))
        << what_it_said();
    // links2's title line at the top; its menu opens there, the first item shown black.
    const int item_x = rect_.x + 20, item_y = rect_.y + 2;
    const uint32_t title = desktop_grab_screen(&desktop_).at(item_x, item_y) & 0xFFFFFF;
    ASSERT_NE(title, 0u);
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    // In one picture: the menu at the top, the page still under it in the window.
    const bool menu = wait_until(
        [&] {
            drain(&command_);
            const screen_image screen = desktop_grab_screen(&desktop_);
            return (screen.at(item_x, item_y) & 0xFFFFFF) == 0 && looks(beside_links2_arrow(screen), colour::blue);
        },
        20000, 50);
    ASSERT_TRUE(menu) << "no menu on screen";
    EXPECT_EQ(wait_command(&command_, 0), -1) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "ctrl+alt+End"));
    EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
    EXPECT_TRUE(wait_for_modes_restored());
    EXPECT_TRUE(wait_nothing_left());
}

TEST_F(FbdevConsole, FimFromATerminalTypedIntoFromTheWindow) {
    start_console_command({"/usr/bin/fim", "-o", "fb", "-a", "/tmp/red.ppm", "/tmp/green.ppm"}, true);
    ASSERT_TRUE(wait_for_middle(colour::red)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "Next"));
    ASSERT_TRUE(wait_for_middle(colour::green)) << what_it_said();
    ASSERT_TRUE(desktop_press_key(&desktop_, "q"));
    EXPECT_EQ(wait_command(&command_, 30000), 0) << what_it_said();
    EXPECT_TRUE(wait_for_modes_restored());
}

// links2 draws a local page; q asks whether to leave (the middle changes) and y leaves.
TEST_F(FbdevConsole, Links2DrawsALocalPageAndTheWindowsKeysEndIt) {
    links2_draws_and_is_left({});
}

// The same on the console from the start, nothing redirected.
TEST_F(FbdevConsole, Links2OnTheConsoleDrawsALocalPageAndTheWindowsKeysEndIt) {
    links2_draws_and_is_left({"--console"});
}

// fbterm decides by its stdin's name, so it is given the console's: a command typed
// in the window runs in it (it reads the keys as codes and maps them through the
// console's keymap), and what the command writes shows: the screen cleared in blue.
TEST_F(FbdevConsole, FbtermRunsACommandTypedInTheWindow) {
    start_console_command({"/bin/sh", "-c", "exec fbterm </dev/tty1"}, true);
    // Its shell's prompt at the top left says it reads the keys now.
    ASSERT_TRUE(wait_for_top_left_drawn()) << what_it_said();
    const char* const typed[] = {"p",          "r",         "i",          "n",     "t", "f",           "space",
                                 "apostrophe", "backslash", "0",          "3",     "3", "bracketleft", "4",
                                 "4",          "m",         "backslash",  "0",     "3", "3",           "bracketleft",
                                 "2",          "shift+j",   "apostrophe", "Return"};
    for (const char* key : typed) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    ASSERT_TRUE(wait_for_middle(colour::blue)) << what_it_said();
    for (const char* key : {"e", "x", "i", "t", "Return"}) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
    EXPECT_TRUE(wait_for_modes_restored());
    EXPECT_TRUE(wait_nothing_left());
}

// With --console fbterm runs as on a board's tty1, nothing redirected: a command
// typed once in the window runs in its shell, and the console's output reaches the
// terminal vyx-fbdev was started from.
TEST_F(FbdevConsole, FbtermOnTheConsoleRunsACommandTypedInTheWindow) {
    start_console_command({"--console", "/usr/bin/fbterm", "--", "/bin/sh"}, true);
    ASSERT_TRUE(wait_for_top_left_drawn()) << what_it_said();
    const char* const typed[] = {"e", "c",     "h",     "o", "space", "o", "k", "shift+period", "slash", "t", "m",
                                 "p", "slash", "t",     "y", "p",     "e", "d", "semicolon",    "space", "e", "x",
                                 "i", "t",     "Return"};
    for (const char* key : typed) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    EXPECT_EQ(wait_command(&command_, 20000), 0) << what_it_said();
    EXPECT_EQ(read_file("/tmp/typed"), "ok\n");
    // fbterm's own set-up sequences reached the terminal through the console.
    EXPECT_NE(what_it_said().find("\033[?25l"), std::string::npos) << what_it_said();
    EXPECT_TRUE(wait_for_modes_restored());
    EXPECT_TRUE(wait_nothing_left());
}

// dumpkeys reads the console's whole keyboard driver: keymaps, function strings and
// the kernel's default accent table.
TEST_F(FbdevConsole, DumpkeysPrintsTheConsolesTables) {
    start_console_command({"/usr/bin/dumpkeys", "-C", "/dev/tty1"}, false, false);
    ASSERT_EQ(wait_command(&command_, 30000), 0) << what_it_said();
    const std::string out = read_file("/tmp/out");
    ASSERT_EQ(out.rfind("keymaps 0-2,4-5,8,12\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nkeycode  30 = a               \n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nstring F1 = \"\\033[[A\"\n"), std::string::npos) << out;
    const std::string accents = out.substr(out.find("\ncompose ") + 1);
    EXPECT_EQ(std::count(accents.begin(), accents.end(), '\n'), 68) << accents;
    EXPECT_EQ(accents.rfind("compose '`' 'A' to Agrave\n", 0), 0u) << accents;
    const std::string last = "compose 'i' 'j' to ydiaeresis\n";
    EXPECT_EQ(accents.compare(accents.size() - last.size(), last.size(), last), 0) << accents;
}

// The file's bytes, uncompressed by gzip.
static std::string gunzipped(const std::string& path) {
    std::string bytes;
    FILE* pipe = popen(("gzip -dc " + path).c_str(), "r");
    if (pipe == nullptr) {
        return bytes;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        bytes.append(buffer, got);
    }
    pclose(pipe);
    return bytes;
}

// setfont loads a font with its Unicode map into the console, and `setfont -O`
// saves what it reads back: the glyphs as loaded, and a map that loads and saves
// again to the same file.
TEST_F(FbdevConsole, SetfontLoadsAFontAndSavesItBack) {
    const std::string font = "/usr/share/consolefonts/Lat15-Terminus16.psf.gz";
    const std::string loaded = gunzipped(font);
    ASSERT_GT(loaded.size(), 4u + 256 * 16) << font;
    start_console_command({"--console", "/bin/sh", "-c",
                           "setfont " + font +
                               " && setfont -O /tmp/back.psf && setfont /tmp/back.psf && "
                               "setfont -O /tmp/again.psf"},
                          false, false);
    ASSERT_EQ(wait_command(&command_, 30000), 0) << what_it_said();
    const std::string back = read_file("/tmp/back.psf");
    ASSERT_GT(back.size(), 4u + 256 * 16);
    EXPECT_EQ(back.substr(0, 4 + 256 * 16), loaded.substr(0, 4 + 256 * 16));  // header and glyphs
    EXPECT_EQ(read_file("/tmp/again.psf"), back);
}

// The VT layer's active console, as sysfs names it in the command's view, is ours.
TEST_F(FbdevConsole, SysfsNamesTheConsoleActive) {
    start_console_command({"/bin/cat", "/sys/class/tty/console/active", "/sys/class/tty/tty0/active"}, false, false);
    ASSERT_EQ(wait_command(&command_, 30000), 0) << what_it_said();
    EXPECT_EQ(read_file("/tmp/out"), "tty1\ntty1\n");
}

// plymouth with only --tty=/dev/tty1 finds tty1 the active console (not the
// machine's serial one) and shows its graphical splash: the spinner theme's
// pictures in vyx's window, through the KMS card.
TEST_F(FbdevConsole, PlymouthShowsItsSplashOnTheConsole) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "plymouthd runs only as root (\"plymouthd must be run as root user\"), as at a board's boot";
    }
    const std::string script =
        "set -e; plymouthd --no-daemon --tty=/dev/tty1 --mode=boot --no-boot-log --pid-file=/tmp/plymouthd.pid "
        "--kernel-command-line='splash plymouth.splash=spinner' & "
        "until plymouth --ping; do sleep 0.1; done; "
        "plymouth show-splash; echo shown; "
        "until [ -e /tmp/seen ]; do sleep 0.1; done; "
        "plymouth quit; wait";
    start_console_command({"/bin/sh", "-c", script}, false);
    ASSERT_TRUE(wait_until([&] { return what_it_said().find("shown\n") != std::string::npos; }, 30000, 50))
        << what_it_said();
    // The theme draws on black: its pictures are what is not black.
    int drawn = 0;
    const bool shown = wait_until(
        [&] {
            const screen_image screen = desktop_grab_screen(&desktop_);
            drawn = 0;
            for (int y = 0; y < rect_.height; y++) {
                for (int x = 0; x < rect_.width; x++) {
                    drawn += (screen.at(rect_.x + x, rect_.y + y) & 0xFFFFFF) != 0 ? 1 : 0;
                }
            }
            return drawn >= 100;
        },
        20000, 100);
    EXPECT_TRUE(shown) << drawn << " pixels drawn; " << what_it_said();
    write_file("/tmp/seen", "");
    EXPECT_EQ(wait_command(&command_, 30000), 0) << what_it_said();
    EXPECT_EQ(what_it_said(), "shown\n");
    EXPECT_TRUE(wait_nothing_left());
}

// A command that makes no console request: its stdin and stdout stay the pipes it
// was given, and the window's keys never reach its stdin.
TEST_F(FbdevConsole, CommandAskingForNoConsoleKeepsItsPipes) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = {vyx_fbdev, "--size", "320x240",
                                     "/bin/sh", "-c",     "stat -L -c %F /dev/stdin /dev/stdout; exec cat"};
    command_ = start_command(argv, environment(), in[0], out[1], out[1]);
    close(in[0]);
    close(out[1]);
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    for (const char* key : {"q", "x", "Return"}) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    ASSERT_EQ(write(in[1], "hello\n", 6), 6);
    close(in[1]);
    EXPECT_EQ(wait_command(&command_, 20000), 0);
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        got.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    EXPECT_EQ(got, "fifo\nfifo\nhello\n");
    EXPECT_TRUE(wait_nothing_left());
}
