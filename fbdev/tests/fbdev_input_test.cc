// The input devices of vyx-fbdev, driven only through vyx's window as a desktop
// drives it (xdotool on X11, wtype and sway's seat commands on Wayland) and read
// by real programs under vyx-fbdev: evtest, a client of Debian's libevdev, and
// python3-evdev. Then what must not happen: another user reading, a stuck reader
// stopping vyx, a restart of vyx or a program's end leaving the devices broken.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char evdev_client[] = EVDEV_CLIENT;
static const char python[] = "/usr/bin/python3";
static const uid_t other_user = 65534;

// Runs a tool as a client of the desktop; its exit status.
static int run_tool(const desktop* session, const std::vector<std::string>& argv) {
    child_process tool = spawn(argv, desktop_client_options(session));
    const int status = wait_exit(&tool, 20000);
    if (status != 0) {
        ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": status " << status << ": "
                      << read_file(tool.stderr_path);
    }
    unlink(tool.stdout_path.c_str());
    unlink(tool.stderr_path.c_str());
    return status;
}

// A click of button (1 left, 2 middle, 3 right) at (x, y) on the screen.
static void click(const desktop* session, int x, int y, int button) {
    if (session->kind == back_end::x11) {
        run_tool(session, {"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                           std::to_string(button)});
        return;
    }
    const std::string name = "button" + std::to_string(button);
    const std::string socket = session->ipc_socket;
    run_tool(session, {"/usr/bin/swaymsg", "-s", socket, "seat", "seat0", "cursor", "set", std::to_string(x),
                       std::to_string(y)});
    run_tool(session, {"/usr/bin/swaymsg", "-s", socket, "seat", "seat0", "cursor", "press", name});
    run_tool(session, {"/usr/bin/swaymsg", "-s", socket, "seat", "seat0", "cursor", "release", name});
}

// Where the image pixel (x, y) is on the screen: vyx scales the image to the
// largest size that fits its area and centres it there.
static void screen_point(const screen_rect& area, int width, int height, int x, int y, int* screen_x, int* screen_y) {
    const double scale = std::min(static_cast<double>(area.width) / width, static_cast<double>(area.height) / height);
    const double left = area.x + (area.width - width * scale) / 2;
    const double top = area.y + (area.height - height * scale) / 2;
    *screen_x = static_cast<int>(left + (x + 0.5) * scale);
    *screen_y = static_cast<int>(top + (y + 0.5) * scale);
}

// On a 1280 x 1024 screen, with no vyx but the one the launcher starts, or one the
// test starts itself (vyx-fbdev then attaches to it); any number of commands at once.
class FbdevInputBase : public FbdevBesideVyx {
protected:
    FbdevInputBase() {
        screen_width_ = 1280;
        screen_height_ = 1024;
        vyx_at_start_ = false;
    }
    void SetUp() override {
        unlink("/tmp/go");
        FbdevBesideVyx::SetUp();
    }
    void TearDown() override {
        for (child_process& program : programs_) {
            kill_child(&program);
        }
        FbdevBesideVyx::TearDown();
    }
    // vyx-fbdev with arguments, as a client of the desktop; its index in programs_.
    size_t start_program(const std::vector<std::string>& arguments, spawn_options options = fbdev_options()) {
        programs_.push_back(spawn(under_fbdev(arguments), desktop_client_options(&desktop_, options)));
        return programs_.size() - 1;
    }
    std::string out(size_t program) const {
        return read_file(programs_[program].stdout_path);
    }
    // Waits for line in the program's output; on failure says what it wrote.
    void expect_line(size_t program, const std::string& line, int timeout_ms = 20000) {
        EXPECT_TRUE(wait_for_line(programs_[program].stdout_path, line, timeout_ms))
            << "no line \"" << line << "\" in:\n"
            << out(program) << "\nstderr:\n"
            << read_file(programs_[program].stderr_path);
    }
    // Presses key in vyx's window.
    void press(const char* key) {
        EXPECT_TRUE(desktop_press_key(&desktop_, key)) << key;
    }
    std::vector<child_process> programs_;
};

class FbdevInput : public FbdevInputBase, public testing::WithParamInterface<back_end> {
protected:
    back_end kind() const override {
        return GetParam();
    }
};

// evtest on the keyboard: each key typed in the window is pressed and released
// with its Linux code, in order.
TEST_P(FbdevInput, EvtestSeesEachKeyOfTheKeyboard) {
    const size_t evtest = start_program({"--size", "320x240", "stdbuf", "-oL", "evtest", "/dev/input/event0"});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    expect_line(evtest, "Input device name: \"vyx keyboard\"");
    expect_line(evtest, "Testing ... (interrupt to exit)");
    for (const char* line :
         {"Key repeat handling:", "  Repeat type 20 (EV_REP)", "    Repeat code 0 (REP_DELAY)",
          "    Repeat code 1 (REP_PERIOD)", "    Event code 4 (MSC_SCAN)", "    Event code 1 (LED_CAPSL) state 0"}) {
        EXPECT_TRUE(has_line(programs_[evtest].stdout_path, line)) << line << " not in:\n" << out(evtest);
    }
    const struct {
        const char* key;  // as xdotool and wtype name it
        int code;
        const char* name;
    } keys[] = {
        {"Return", 28, "KEY_ENTER"},
        {"a", 30, "KEY_A"},
        {"z", 44, "KEY_Z"},
        {"5", 6, "KEY_5"},
        {"space", 57, "KEY_SPACE"},
        {"BackSpace", 14, "KEY_BACKSPACE"},
        {"Tab", 15, "KEY_TAB"},
        {"minus", 12, "KEY_MINUS"},
        {"comma", 51, "KEY_COMMA"},
        {"Shift_L", 42, "KEY_LEFTSHIFT"},
        {"Control_R", 97, "KEY_RIGHTCTRL"},
        {"Alt_L", 56, "KEY_LEFTALT"},
        {"Up", 103, "KEY_UP"},
        {"Left", 105, "KEY_LEFT"},
        {"Page_Down", 109, "KEY_PAGEDOWN"},
        {"Delete", 111, "KEY_DELETE"},
        {"Home", 102, "KEY_HOME"},
        {"F1", 59, "KEY_F1"},
        {"F5", 63, "KEY_F5"},
        {"F12", 88, "KEY_F12"},
        {"KP_Enter", 96, "KEY_KPENTER"},
        {"KP_Add", 78, "KEY_KPPLUS"},
        {"KP_Divide", 98, "KEY_KPSLASH"},
    };
    size_t from = 0;
    for (const auto& key : keys) {
        press(key.key);
        const size_t down = wait_for_key_event(programs_[evtest].stdout_path, key.code, key.name, 1, from, 20000);
        ASSERT_NE(down, std::string::npos) << key.key << " not pressed in:\n" << out(evtest).substr(from);
        const size_t up = wait_for_key_event(programs_[evtest].stdout_path, key.code, key.name, 0, down, 20000);
        ASSERT_NE(up, std::string::npos) << key.key << " not released in:\n" << out(evtest).substr(from);
        from = up;
    }
    if (GetParam() == back_end::wayland) {
        return;  // wtype sends a modifier as a state, not as a key, and cannot hold one
    }
    // A key held repeats as value 2 until it is let go.
    run_tool(&desktop_, {"/usr/bin/xdotool", "keydown", "w"});
    const size_t repeat = wait_for_key_event(programs_[evtest].stdout_path, 17, "KEY_W", 2, from, 20000);
    run_tool(&desktop_, {"/usr/bin/xdotool", "keyup", "w"});
    ASSERT_NE(repeat, std::string::npos) << out(evtest).substr(from);
    from = wait_for_key_event(programs_[evtest].stdout_path, 17, "KEY_W", 0, repeat, 20000);
    ASSERT_NE(from, std::string::npos) << out(evtest).substr(repeat);
    // A modifier held over a key: shift goes down before the key, and up after it.
    press("shift+b");
    const std::string path = programs_[evtest].stdout_path;
    const size_t shift_down = wait_for_key_event(path, 42, "KEY_LEFTSHIFT", 1, from, 20000);
    const size_t b_down = wait_for_key_event(path, 48, "KEY_B", 1, from, 20000);
    const size_t b_up = wait_for_key_event(path, 48, "KEY_B", 0, from, 20000);
    const size_t shift_up = wait_for_key_event(path, 42, "KEY_LEFTSHIFT", 0, from, 20000);
    ASSERT_NE(shift_up, std::string::npos) << out(evtest).substr(from);
    EXPECT_LT(shift_down, b_down);
    EXPECT_LT(b_down, b_up);
    EXPECT_LT(b_down, shift_up);
}

// A click somewhere on vyx's image (or its black bars) and the image pixel it must
// reach the pointer and touchscreen at.
struct click_case {
    const char* name;
    int button;            // 1 left (also a finger on the touchscreen), 2 middle, 3 right
    bool on_bar;           // screen_x, screen_y are on the screen, not image pixels
    int x, y;              // image pixel clicked, or screen point when on_bar
    int image_x, image_y;  // where it must arrive
};

class FbdevInputClicks : public FbdevInput {
protected:
    // Clicks each case in the image of width x height and checks what evdev_client,
    // reading the pointer (its device 0) and the touchscreen (1), saw.
    void check_clicks(size_t client, int image_width, int image_height, const std::vector<click_case>& cases) {
        const std::string path = programs_[client].stdout_path;
        size_t from = 0;
        for (const click_case& c : cases) {
            int x = c.x, y = c.y;
            if (!c.on_bar) {
                screen_point(rect_, image_width, image_height, c.x, c.y, &x, &y);
            }
            click(&desktop_, x, y, c.button);
            const std::string at = "x=" + std::to_string(c.image_x) + " y=" + std::to_string(c.image_y);
            const std::string button = c.button == 1   ? " left=1 right=0 middle=0"
                                       : c.button == 2 ? " left=0 right=0 middle=1"
                                                       : " left=0 right=1 middle=0";
            const size_t down = wait_for_text(path, "0 frame " + at + button + "\n", from, 20000);
            ASSERT_NE(down, std::string::npos)
                << c.name << ": no press at " << at << " (screen " << x << "," << y << ") in:\n"
                << out(client).substr(from);
            const size_t up = wait_for_text(path, "0 frame " + at + " left=0 right=0 middle=0\n", down, 20000);
            ASSERT_NE(up, std::string::npos) << c.name << ": no release in:\n" << out(client).substr(down);
            if (c.button == 1) {
                const size_t touch = wait_for_text(path, "1 frame " + at + " touch=1 slot " + at + " id=", from, 20000);
                ASSERT_NE(touch, std::string::npos) << c.name << ": no touch in:\n" << out(client).substr(from);
                const size_t lift =
                    wait_for_text(path, "1 frame " + at + " touch=0 slot " + at + " id=-1\n", touch, 20000);
                ASSERT_NE(lift, std::string::npos) << c.name << ": no lift in:\n" << out(client).substr(touch);
                from = std::max(up, lift);
            } else {
                from = up;
            }
        }
        // Only the left button touches: no finger came down for another.
        EXPECT_EQ(out(client).find("touch=1 slot x=" + std::to_string(cases.back().image_x) +
                                       " y=" + std::to_string(cases.back().image_y) + " id=",
                                   from),
                  std::string::npos);
    }
};

TEST_P(FbdevInputClicks, ReachTheImagePixelInAWindowOfItsOwn) {
    const size_t client = start_program({"--size", "320x240", evdev_client, "/dev/input/event1", "/dev/input/event2"});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    expect_line(client, "device 0 \"vyx pointer\" ABS_X 0..319 ABS_Y 0..239 direct=0");
    expect_line(client,
                "device 1 \"vyx touchscreen\" ABS_X 0..319 ABS_Y 0..239 ABS_MT_SLOT 0..0 ABS_MT_POSITION_X 0..319 "
                "ABS_MT_POSITION_Y 0..239 ABS_MT_TRACKING_ID 0..65535 direct=1");
    expect_line(client, "ready");
    check_clicks(client, 320, 240,
                 {
                     {"middle of the image", 1, false, 160, 100, 160, 100},
                     {"top left pixel", 1, false, 0, 0, 0, 0},
                     {"bottom right pixel", 1, false, 319, 239, 319, 239},
                     {"right button", 3, false, 40, 200, 40, 200},
                     {"middle button", 2, false, 300, 17, 300, 17},
                 });
}

TEST_P(FbdevInputClicks, ReachTheImagePixelThroughFullscreenScalingAndBars) {
    ASSERT_TRUE(start_vyx({"--fullscreen", "320", "240"}, 20000));
    const size_t client = start_program({evdev_client, "/dev/input/event1", "/dev/input/event2"});
    expect_line(client, "ready");
    // 320x240 on 1280x1024 is scaled 4 times, with bars of 32 rows above and below.
    ASSERT_EQ(rect_.width, 1280);
    ASSERT_EQ(rect_.height, 1024);
    check_clicks(client, 320, 240,
                 {
                     {"middle of the image", 1, false, 160, 100, 160, 100},
                     {"top left pixel", 1, false, 0, 0, 0, 0},
                     {"bottom right pixel", 3, false, 319, 239, 319, 239},
                     {"top bar", 1, true, 202, 5, 50, 0},
                     {"bottom bar", 1, true, 1279, 1020, 319, 239},
                     {"bottom bar, right button", 3, true, 642, 1000, 160, 239},
                 });
}

// X11 only: sway's headless seat has no pointer to press, and the desktop tools
// here (wtype) type keys only.
INSTANTIATE_TEST_SUITE_P(BackEnds, FbdevInputClicks, testing::Values(back_end::x11), back_end_test_name);

// python3-evdev on the three devices: what it finds of each, then two opens of
// the keyboard, one grabbing it: the grab takes the keys alone until let go.
static const char grab_script[] = EVDEV_GRAB_SCRIPT;

TEST_P(FbdevInput, PythonEvdevFindsTheDevicesAndAGrabTakesTheEventsAlone) {
    const size_t script = start_program({"--size", "320x240", python, "-u", grab_script});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    expect_line(script, "grabbed");
    for (const char* line : {
             "name vyx keyboard bus 6 types [0, 1, 4, 17]",
             "name vyx pointer bus 6 types [0, 1, 2, 3]",
             "name vyx touchscreen bus 6 types [0, 1, 3]",
             "abs vyx pointer ABS_X 0 319",
             "abs vyx pointer ABS_Y 0 239",
             "abs vyx touchscreen ABS_X 0 319",
             "abs vyx touchscreen ABS_MT_SLOT 0 0",
             "abs vyx touchscreen ABS_MT_POSITION_X 0 319",
             "abs vyx touchscreen ABS_MT_POSITION_Y 0 239",
             "abs vyx touchscreen ABS_MT_TRACKING_ID 0 65535",
             "props vyx keyboard []",
             "props vyx pointer []",
             "props vyx touchscreen [1]",
             "keyboard keys 121 True",
             "pointer keys [272, 273, 274]",
             "touch keys [330]",
             "repeat (250, 33)",
             "second grab EBUSY",
         }) {
        EXPECT_TRUE(has_line(programs_[script].stdout_path, line)) << line << " not in:\n" << out(script);
    }
    press("x");
    expect_line(script, "grabber got KEY_X");
    expect_line(script, "other got nothing");
    expect_line(script, "let go");
    press("y");
    expect_line(script, "other then got KEY_Y");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, FbdevInput, testing::Values(back_end::x11, back_end::wayland), back_end_test_name);

// How many whole lines of text are line.
static int line_count(const std::string& text, const std::string& line) {
    int count = 0;
    const std::string whole = "\n" + line + "\n";
    const std::string framed = "\n" + text;
    for (size_t at = framed.find(whole); at != std::string::npos; at = framed.find(whole, at + 1)) {
        count++;
    }
    return count;
}

// Types count keys as fast as the desktop's tool can.
static void type_many(const desktop* session, int count) {
    if (session->kind == back_end::x11) {
        run_tool(session, {"/usr/bin/xdotool", "key", "--delay", "1", "--repeat", std::to_string(count), "a"});
    } else {
        // As the harness does: wtype's keyboard must be there before its first key,
        // else the key is taken with the keymap before (its code is Escape's there).
        run_tool(session, {"/usr/bin/wtype", "-s", "200", "-d", "1", std::string(static_cast<size_t>(count), 'a')});
    }
}

// A keyboard reader that reads nothing until /tmp/go appears, with a second open
// it never reads at all; then what it finds: the kernel's SYN_DROPPED after what
// fitted, the keys after it, and the state it can resync from.
static const char slow_reader_script[] = EVDEV_SLOW_READER_SCRIPT;

// A flood of keys at a program that does not read: vyx goes on, the program gets
// SYN_DROPPED once it reads, then the keys after it; Ctrl+Alt+End still ends it all
// (Escape is the reader's while it holds the keyboard).
TEST_P(FbdevInput, AProgramThatDoesNotReadLosesEventsAsFromTheKernelAndStopsNothing) {
    const size_t reader = start_program({"--size", "320x240", python, "-u", slow_reader_script});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    expect_line(reader, "ready");
    // Thousands of keys where xdotool sends them at once; wtype, slower, sends fewer.
    type_many(&desktop_, GetParam() == back_end::x11 ? 2000 : 500);
    ASSERT_TRUE(still_running(programs_[reader])) << read_file(programs_[reader].stderr_path);
    write_file("/tmp/go", "");
    expect_line(reader, "dropped after keys True");
    press("q");
    expect_line(reader, "then got KEY_Q; held now []");
    EXPECT_TRUE(still_running(programs_[reader]));
    press("ctrl+alt+End");
    EXPECT_NE(wait_exit(&programs_[reader], 20000), -1) << "vyx-fbdev did not end on Ctrl+Alt+End";
    EXPECT_EQ(wait_for_only(desktop_processes(), 10000), std::vector<pid_t>{});
}

// What a driver answers, asked from Python without a library in between: the
// paths, short reads and writes, a request evdev does not know, the clock a stream
// asks for, epoll, and a stream used after dup and across exec.
static const char driver_script[] = EVDEV_DRIVER_SCRIPT;

TEST_P(FbdevInput, TheDevicesAnswerAsADriverDoes) {
    const size_t script = start_program({"--size", "320x240", python, "-u", driver_script});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    expect_line(script, "ready");
    for (const char* line : {"stat True 13 65", "access True False", "short read EINVAL", "empty read EAGAIN",
                             "write 24", "unknown request EINVAL", "version 0x10001"}) {
        EXPECT_TRUE(has_line(programs_[script].stdout_path, line)) << line << " not in:\n" << out(script);
    }
    press("e");
    expect_line(script, "epoll woke True");
    expect_line(script, "monotonic time True");
    // The child reads what is left of the key after the parent's one event.
    expect_line(script, "child read True");
}

// Reads the keyboard twice over, blocking and not, and says what each read gives;
// on SIGUSR1 it tries a read that must not wait.
static const char restart_reader_script[] = EVDEV_RESTART_READER_SCRIPT;

// vyx killed and started again at the same size: the descriptors the program holds
// wait meanwhile (no end of file, EAGAIN when non-blocking) and then bring the new vyx's keys.
TEST_P(FbdevInput, DescriptorsHeldAcrossARestartOfVyxDeliverTheNewOnesKeys) {
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    const size_t reader = start_program({python, "-u", restart_reader_script});
    expect_line(reader, "ready");
    press("a");
    expect_line(reader, "blocking KEY_A 0");
    expect_line(reader, "non-blocking KEY_A 0");
    kill(vyx_.pid, SIGKILL);
    ASSERT_EQ(wait_exit(&vyx_, 10000), 128 + SIGKILL);
    kill(programs_[reader].pid, SIGUSR1);
    expect_line(reader, "read would wait");
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    // The relay finds the new vyx on its own time: one key once it has connected.
    ASSERT_TRUE(wait_for_relay_connected(desktop_.user, 20000)) << "the relay never connected to the new vyx";
    press("b");
    expect_line(reader, "blocking KEY_B 0");
    expect_line(reader, "non-blocking KEY_B 0");
    // One press and one release, read once by each descriptor.
    for (const char* line : {"blocking KEY_B 1", "blocking KEY_B 0", "non-blocking KEY_B 1", "non-blocking KEY_B 0"}) {
        EXPECT_EQ(line_count(out(reader), line), 1) << line << " in:\n" << out(reader);
    }
    EXPECT_EQ(out(reader).find("end of file"), std::string::npos) << out(reader);
    EXPECT_EQ(out(reader).find("read failed"), std::string::npos) << out(reader);
    EXPECT_TRUE(still_running(programs_[reader]));
}

// Twenty programs, each with its own vyx-fbdev, all get every key.
TEST_P(FbdevInput, TwentyProgramsAtOnceEachGetEveryKey) {
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    std::vector<size_t> clients;
    for (int i = 0; i < 20; i++) {
        clients.push_back(start_program({evdev_client, "/dev/input/event0"}));
    }
    for (size_t client : clients) {
        expect_line(client, "ready");
    }
    for (const char* key : {"a", "s", "d"}) {
        press(key);
    }
    for (size_t client : clients) {
        for (const char* line : {"0 EV_KEY KEY_A 1", "0 EV_KEY KEY_A 0", "0 EV_KEY KEY_S 1", "0 EV_KEY KEY_S 0",
                                 "0 EV_KEY KEY_D 1", "0 EV_KEY KEY_D 0"}) {
            expect_line(client, line);
        }
    }
}

// A program that ends holding all three devices, by itself or killed: nothing of
// ours is left running, and the next program has the devices as before.
TEST_P(FbdevInput, AProgramEndingWhileHoldingTheDevicesLeavesNothing) {
    ASSERT_TRUE(start_vyx({"--windowed", "320", "240"}, 20000));
    const struct {
        const char* name;
        const char* end;
        int status;
    } ends[] = {{"exits", "exit 3", 3}, {"is killed", "kill -9 $$", 128 + SIGKILL}};
    for (const auto& end : ends) {
        const size_t holder = start_program(
            {"sh", "-c",
             std::string("exec 3</dev/input/event0 4</dev/input/event1 5</dev/input/event2; echo held; ") +
                 "while [ ! -e /tmp/go ]; do sleep 0.05; done; " + end.end});
        expect_line(holder, "held");
        write_file("/tmp/go", "");
        EXPECT_EQ(wait_exit(&programs_[holder], 20000), end.status) << end.name;
        unlink("/tmp/go");
        std::vector<pid_t> expected = desktop_processes();
        expected.push_back(vyx_.pid);
        EXPECT_EQ(wait_for_only(expected, 10000), std::vector<pid_t>{}) << end.name;
    }
    const size_t next = start_program({evdev_client, "/dev/input/event0", "/dev/input/event1", "/dev/input/event2"});
    expect_line(next, "ready");
    press("Return");
    expect_line(next, "0 EV_KEY KEY_ENTER 0");
}

// Keystrokes are secrets: a process of another user gets nothing, neither from
// vyx's socket nor from our devices when one of the command's processes becomes
// that user.
// X11 only: on the Wayland desktop here vyx itself already runs as that other user.
class FbdevInputX11 : public FbdevInputBase {
protected:
    back_end kind() const override {
        return back_end::x11;
    }
};

TEST_F(FbdevInputX11, AnotherUsersProcessGetsNothing) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    const size_t command = start_program({"--size", "320x240", "sh", "-c",
                                          std::string("setpriv --reuid=") + std::to_string(other_user) +
                                              " --regid=" + std::to_string(other_user) + " --clear-groups " +
                                              evdev_client + " /dev/input/event0; echo other user status $?; exec " +
                                              evdev_client + " /dev/input/event0"});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    expect_line(command, "other user status 1");
    EXPECT_NE(read_file(programs_[command].stderr_path).find("/dev/input/event0: Permission denied"), std::string::npos)
        << read_file(programs_[command].stderr_path);
    expect_line(command, "ready");
    // The other user straight at vyx's socket: the connection is closed with no hello.
    spawn_options options;
    options.run_as = other_user;
    child_process intruder = spawn({python, "-c",
                                    "import socket\n"
                                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                    "s.connect(b'\\0vyx-input-0')\n"
                                    "try:\n"
                                    "    print('got', len(s.recv(64)), flush=True)\n"
                                    "except OSError as error:\n"
                                    "    print('failed', error, flush=True)\n"},
                                   options);
    EXPECT_EQ(wait_exit(&intruder, 20000), 0) << read_file(intruder.stderr_path);
    EXPECT_TRUE(wait_for_line(intruder.stdout_path, "got 0", 0)) << read_file(intruder.stdout_path);
    press("k");
    expect_line(command, "0 EV_KEY KEY_K 0");
}

static const char calculator[] = "/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets/calculator/calculator";

// Qt's calculator example on linuxfb, driven only by clicks in vyx's window, once
// through the pointer and once through the touchscreen.
// How Qt is told of the devices: by variables naming the devices it is to use
// instead of those it finds, or naming one its evdev handlers are to use (they find
// the others through udev), or by nothing (Qt's default, libinput finding them all),
// as root or as a normal user. And the board's format, which Qt reads and draws in.
// Where one process holds the pointer and the touchscreen, a click is the pointer's alone.
struct qt_devices {
    const char* name;
    std::vector<std::string> environment;
    uid_t user;
    const char* format = "xrgb8888";      // vyx-fbdev's --format
    std::vector<int> opened = {0, 1, 2};  // the devices Qt opens
};

static const uid_t normal_user = 1000;

// The calculator's run under vyx-fbdev with these devices, saying which devices it opens.
static spawn_options qt_options(const qt_devices& devices, std::vector<std::string>* arguments) {
    spawn_options options = fbdev_options();
    options.set_env = devices.environment;
    options.set_env.push_back("VYX_FBDEV_VERBOSE=1");
    options.run_as = devices.user;
    if (devices.user != 0) {
        options.set_env.push_back("HOME=/tmp");
    }
    arguments->push_back("-platform");
    const bool named = !devices.environment.empty() && devices.environment[0] != "QT_QPA_FB_NO_LIBINPUT=1";
    arguments->push_back(named ? "linuxfb:fb=/dev/fb0:nographicsmodeswitch" : "linuxfb");
    return options;
}

class FbdevInputQt : public FbdevInputBase, public testing::WithParamInterface<qt_devices> {
protected:
    back_end kind() const override {
        return back_end::x11;  // clicks: X11 only, as above
    }
    // The calculator's display, as the screen shows it now: the rows above its white
    // box's bottom edge, which stay on the screen wherever Qt puts the window.
    std::vector<uint32_t> display() {
        const screen_image screen = desktop_grab_screen(&desktop_);
        find_calculator(screen);
        std::vector<uint32_t> pixels;
        for (int y = shift_ + 26; y < shift_ + 38; y++) {
            for (int x = 12; x < 308; x++) {
                pixels.push_back(y >= 0 ? screen.at(rect_.x + x, rect_.y + y) : 0);
            }
        }
        return pixels;
    }
    // Where the calculator is: Qt puts it at the top of the screen or, now and then
    // (and even after it first showed), a little above, cut off. Finds its display's
    // white box: how many rows lower than the layout below expects; false if there is none.
    bool find_calculator(const screen_image& screen) {
        bool in_box = false;
        for (int y = 0; y < 120; y++) {
            const bool white = screen.at(rect_.x + 160, rect_.y + y) == 0xffffff;
            if (in_box && !white) {
                shift_ = y - 1 - 38;
                return true;
            }
            in_box = in_box || white;
        }
        return false;
    }
    int shift_ = 0;
    // Polls the display until it shows what done says; that display.
    std::vector<uint32_t> wait_for_display(const std::function<bool(const std::vector<uint32_t>&)>& done) {
        std::vector<uint32_t> now;
        wait_until(
            [&] {
                now = display();
                return done(now);
            },
            20000, 100);
        return now;
    }
    // The display once two looks at it a moment apart agree.
    std::vector<uint32_t> settled_display() {
        std::vector<uint32_t> previous = display();
        for (int waited = 0; waited < 20000; waited += 200) {
            sleep_ms(200);
            const std::vector<uint32_t> now = display();
            if (now == previous) {
                return now;
            }
            previous = now;
        }
        return previous;
    }
    // Clicks button once; the display once it shows something other than before and has
    // settled, or before itself if it never does.
    std::vector<uint32_t> change_by(const char* button, const std::vector<uint32_t>& before) {
        press_buttons(button);
        if (wait_until([&] { return display() != before; }, 20000, 100)) {
            return settled_display();
        }
        return before;
    }
    // Clicks the calculator's buttons, named by their labels, at 320x240.
    void press_buttons(const std::string& labels) {
        for (char label : labels) {
            find_calculator(desktop_grab_screen(&desktop_));
            const struct {
                char label;
                int x, y;
            } buttons[] = {{'C', 260, 63},  {'7', 83, 100},  {'4', 83, 138}, {'2', 133, 175},
                           {'6', 184, 138}, {'*', 235, 138}, {'=', 286, 212}};
            for (const auto& button : buttons) {
                if (button.label == label) {
                    int x, y;
                    screen_point(rect_, 320, 240, button.x, button.y + shift_, &x, &y);
                    click(&desktop_, x, y, 1);
                }
            }
        }
    }
};

TEST_P(FbdevInputQt, CalculatorComputesAProductFromClicks) {
    if (GetParam().user != 0 && getuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    // libinput, and Qt's evdev handlers finding the devices not named, find them only in the view vyx-fbdev
    // publishes.
    if (GetParam().opened.size() == 3 && !namespace_skip_reason(GetParam().user).empty()) {
        GTEST_SKIP() << namespace_skip_reason(GetParam().user);
    }
    std::vector<std::string> arguments = {"--size", "320x240", "--format", GetParam().format, calculator};
    const spawn_options options = qt_options(GetParam(), &arguments);
    const size_t program = start_program(arguments, options);
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
    // Drawn once the display is no longer vyx's black.
    const std::vector<uint32_t> black(display().size(), 0);
    const std::vector<uint32_t> shown = wait_for_display([&](const std::vector<uint32_t>& d) { return d != black; });
    ASSERT_NE(shown, black) << "the calculator never showed";
    // Qt paints straight into the framebuffer's memory, shown as it is at each frame,
    // so a first look may catch its first paint half done: its display is the one
    // that then stays.
    const std::vector<uint32_t> zero = settled_display();
    ASSERT_EQ(settled_display(), zero) << "the calculator's first display is not its last";
    ASSERT_TRUE(find_calculator(desktop_grab_screen(&desktop_))) << "no display box on the screen";
    // Qt opens its input devices on its own time: once it has them all, each click counts.
    const std::string& errors = programs_[program].stderr_path;
    for (int device : GetParam().opened) {
        const std::string opened = "opened /dev/input/event" + std::to_string(device);
        ASSERT_TRUE(wait_until([&] { return read_file(errors).find(opened) != std::string::npos; }, 20000))
            << "no \"" << opened << "\" in:\n"
            << read_file(errors);
    }
    // What "42" looks like, typed as digits, then cleared.
    const std::vector<uint32_t> four = change_by("4", zero);
    ASSERT_NE(four, zero) << "no click reached the calculator:\n" << read_file(errors);
    const std::vector<uint32_t> typed = change_by("2", four);
    ASSERT_NE(typed, four) << "the second digit did not reach the calculator";
    ASSERT_EQ(change_by("C", typed), zero) << "Clear All did not clear it";
    // 6 x 7 =, each click once: the 7 replaces the 6 only after the x.
    const std::vector<uint32_t> six = change_by("6", zero);
    ASSERT_NE(six, zero);
    press_buttons("*");
    const std::vector<uint32_t> seven = change_by("7", six);
    ASSERT_NE(seven, six);
    EXPECT_EQ(change_by("=", seven), typed) << "6 x 7 = does not show what 42 does";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FbdevInputQt,
    testing::Values(
        qt_devices{"Pointer",
                   {"QT_QPA_FB_DISABLE_INPUT=1",
                    "QT_QPA_GENERIC_PLUGINS=evdevkeyboard:/dev/input/event0,evdevmouse:/dev/input/event1:abs"},
                   0,
                   "xrgb8888",
                   {0, 1}},
        qt_devices{"Touchscreen",
                   {"QT_QPA_FB_DISABLE_INPUT=1",
                    "QT_QPA_GENERIC_PLUGINS=evdevkeyboard:/dev/input/event0,evdevtouch:/dev/input/event2"},
                   0,
                   "xrgb8888",
                   {0, 2}},
        qt_devices{"Libinput", {}, 0}, qt_devices{"LibinputNormalUser", {}, normal_user},
        qt_devices{"EvdevNamedForThePointer",
                   {"QT_QPA_FB_NO_LIBINPUT=1", "QT_QPA_EVDEV_MOUSE_PARAMETERS=/dev/input/event1"},
                   0},
        qt_devices{"EvdevNamedForTheTouchscreen",
                   {"QT_QPA_FB_NO_LIBINPUT=1", "QT_QPA_EVDEV_TOUCHSCREEN_PARAMETERS=/dev/input/event2"},
                   0},
        qt_devices{"PointerOnARgb565Board",
                   {"QT_QPA_FB_DISABLE_INPUT=1",
                    "QT_QPA_GENERIC_PLUGINS=evdevkeyboard:/dev/input/event0,evdevmouse:/dev/input/event1:abs"},
                   0,
                   "rgb565",
                   {0, 1}}),
    [](const testing::TestParamInfo<qt_devices>& row) { return std::string(row.param.name); });

static const char line_edits[] = "/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets/lineedits/lineedits";

// The inside of the first line edit on the screen: the first white box down the
// image's column x = 100 (Qt puts the window at the top or, now and then, a
// little above). Empty while there is none.
static std::vector<uint32_t> first_line_edit(desktop* session, const screen_rect& window) {
    const screen_image screen = desktop_grab_screen(session);
    // Frames have one-pixel white edges: a box is a run of more rows.
    int top = -1, bottom = -1;
    for (int y = 0; y < 200 && bottom < 0; y++) {
        const bool white = screen.at(window.x + 100, window.y + y) == 0xffffff;
        if (white && top < 0) {
            top = y;
        } else if (!white && top >= 0) {
            if (y - top > 6) {
                bottom = y;
            }
            top = -1;
        }
    }
    if (bottom < 0) {
        return {};
    }
    top = bottom - 1;
    while (top > 0 && screen.at(window.x + 100, window.y + top - 1) == 0xffffff) {
        top--;
    }
    std::vector<uint32_t> pixels;
    for (int y = top + 1; y < bottom - 1; y++) {
        for (int x = 24; x < 144; x++) {
            pixels.push_back(screen.at(window.x + x, window.y + y));
        }
    }
    return pixels;
}

// Qt's line edits example on linuxfb with the keyboard: Tab into the first line
// edit, type, Tab out; the edit then shows the text where it showed its placeholder.
// Once with the keyboard named by a variable, once found by libinput through udev.
class FbdevInputLineEdit : public FbdevInput {
protected:
    void types_into_line_edit(const std::vector<std::string>& environment, const char* platform) {
        spawn_options options = fbdev_options();
        options.set_env = environment;
        options.set_env.push_back(fbdev_verbose);
        const size_t program = start_program({"--size", "480x360", line_edits, "-platform", platform}, options);
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_));
        // Its placeholder, once drawn and unchanged for a moment.
        std::vector<uint32_t> placeholder, previous = {0};
        for (int waited = 0; waited < 20000 && (placeholder.empty() || placeholder != previous); waited += 200) {
            previous = placeholder;
            sleep_ms(200);
            placeholder = first_line_edit(&desktop_, rect_);
        }
        ASSERT_FALSE(placeholder.empty()) << "the line edits never showed";
        // Qt opens its keyboard on its own time: one Tab once it has, and the edit has
        // the focus (its text cursor shows, or its frame).
        ASSERT_TRUE(wait_for_device_held(programs_[program].stderr_path, 0, 20000))
            << "the program never opened the keyboard: " << read_file(programs_[program].stderr_path);
        press("Tab");
        const bool focused = wait_until([&] { return first_line_edit(&desktop_, rect_) != placeholder; }, 20000, 100);
        ASSERT_TRUE(focused) << "the Tab did not reach the program";
        for (const char* key : {"v", "y", "x", "Tab"}) {
            press(key);
        }
        // Without the focus there is no blinking cursor: the edit settles on its text.
        std::vector<uint32_t> typed = placeholder;
        previous.clear();
        for (int waited = 0; waited < 20000 && (typed == placeholder || typed != previous); waited += 200) {
            previous = typed;
            sleep_ms(200);
            typed = first_line_edit(&desktop_, rect_);
        }
        EXPECT_NE(typed, placeholder) << "the typed text did not reach the line edit";
        // Text is drawn black, the placeholder grey.
        const auto dark = [](const std::vector<uint32_t>& pixels) {
            return std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) {
                return ((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40;
            });
        };
        EXPECT_EQ(dark(placeholder), 0);
        EXPECT_GT(dark(typed), 20) << "no text in the line edit";
        EXPECT_TRUE(still_running(programs_[program]));
    }
};

TEST_P(FbdevInputLineEdit, KeysTypedInTheWindowReachAQtLineEdit) {
    types_into_line_edit({"QT_QPA_FB_DISABLE_INPUT=1", "QT_QPA_GENERIC_PLUGINS=evdevkeyboard:/dev/input/event0"},
                         "linuxfb:fb=/dev/fb0:nographicsmodeswitch");
}

TEST_P(FbdevInputLineEdit, KeysTypedInTheWindowReachAQtLineEditThroughLibinput) {
    if (!namespace_skip_reason(desktop_.user).empty()) {
        GTEST_SKIP() << namespace_skip_reason(desktop_.user);
    }
    types_into_line_edit({}, "linuxfb");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, FbdevInputLineEdit, testing::Values(back_end::x11, back_end::wayland),
                         back_end_test_name);
