// The window's input as programs read it from vyx's input socket: real vyx on a
// real desktop, keys and clicks sent as the desktop sends them, read by
// input_reader (the relay's own connect) and compared record by record.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vyx/input_protocol.h>
#include <vyx/viewer_contract.h>

#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

static const int screen_width = 1920;
static const int screen_height = 1080;
static const char input_reader[] = INPUT_READER;
static const char present_reader[] = PRESENT_READER;

// EV_* and friends as in <linux/input-event-codes.h>, which this file does not include
// so that the expected numbers stand on their own.
static const int ev_syn = 0, ev_key = 1, ev_abs = 3;
static const int abs_x = 0, abs_y = 1, abs_mt_position_x = 0x35, abs_mt_position_y = 0x36;
static const int btn_left = 0x110, btn_touch = 0x14a;

// One line of input_reader's output.
struct read_record {
    int device = -1, type = -1, code = -1, value = 0;
};

class Input : public testing::TestWithParam<back_end> {
protected:
    void SetUp() override {
        remove_pixel_file();
        ASSERT_TRUE(desktop_open(&desktop_, GetParam(), screen_width, screen_height));
    }
    void TearDown() override {
        kill_child(&reader_);
        kill_child(&vyx_);
        EXPECT_TRUE(desktop_close(&desktop_)) << "the desktop left processes behind";
    }

    void start_vyx(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {vyx_binary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        vyx_ = spawn(argv, desktop_client_options(&desktop_));
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 10000, &rect_))
            << "no window; stderr: " << read_file(vyx_.stderr_path);
    }

    // Connects a reader as vyx's own user and waits for its hello.
    void start_reader(int width, int height) {
        reader_ = spawn({input_reader}, desktop_client_options(&desktop_));
        const std::string hello = "hello " + std::to_string(width) + " " + std::to_string(height) + "\n";
        ASSERT_TRUE(wait_for_output([&](const std::string& out) { return out.compare(0, hello.size(), hello) == 0; }))
            << "reader: " << read_file(reader_.stdout_path) << read_file(reader_.stderr_path);
    }

    // Polls the reader's output until done says yes; false after 10 seconds.
    template <typename Done>
    bool wait_for_output(Done done) {
        return wait_until([&] { return done(read_file(reader_.stdout_path)); }, 10000);
    }

    // The records read so far, the hello and the end left out.
    std::vector<read_record> records() {
        std::vector<read_record> list;
        std::istringstream lines(read_file(reader_.stdout_path));
        std::string line;
        while (std::getline(lines, line)) {
            read_record r;
            if (sscanf(line.c_str(), "%d %d %d %d", &r.device, &r.type, &r.code, &r.value) == 4) {
                list.push_back(r);
            }
        }
        return list;
    }

    size_t count(int device, int type, int code, int value) {
        size_t n = 0;
        for (const read_record& r : records()) {
            n += r.device == device && r.type == type && r.code == code && r.value == value ? 1 : 0;
        }
        return n;
    }

    // Runs a desktop tool as a client of the desktop; its exit status.
    int run_tool(const std::vector<std::string>& argv) {
        child_process tool = spawn(argv, desktop_client_options(&desktop_));
        const int status = wait_exit(&tool, 10000);
        EXPECT_EQ(status, 0) << argv[0] << ": " << read_file(tool.stderr_path);
        return status;
    }

    // Moves the desktop's pointer to (x, y) on the screen and clicks the left button there.
    void click_at(int x, int y) {
        if (GetParam() == back_end::x11) {
            run_tool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
            return;
        }
        const std::vector<std::string> swaymsg = {"/usr/bin/swaymsg", "-s", desktop_.ipc_socket};
        for (const std::string& command :
             {"seat seat0 cursor set " + std::to_string(x) + " " + std::to_string(y),
              std::string("seat seat0 cursor press button1"), std::string("seat seat0 cursor release button1")}) {
            std::vector<std::string> argv = swaymsg;
            argv.push_back(command);
            run_tool(argv);
        }
    }

    desktop desktop_;
    child_process vyx_;
    child_process reader_;
    screen_rect rect_;
};

// Where the pointer and the finger were at the last press of each, in image pixels.
struct press_position {
    int pointer_x = -1, pointer_y = -1, touch_x = -1, touch_y = -1, touch_mt_x = -1, touch_mt_y = -1;
};

static press_position last_press(const std::vector<read_record>& list) {
    int x[3] = {0, 0, 0}, y[3] = {0, 0, 0}, mt_x = -1, mt_y = -1;
    press_position press;
    for (const read_record& r : list) {
        if (r.device < 0 || r.device > 2) {
            continue;
        }
        if (r.type == ev_abs && r.code == abs_x) {
            x[r.device] = r.value;
        } else if (r.type == ev_abs && r.code == abs_y) {
            y[r.device] = r.value;
        } else if (r.type == ev_abs && r.code == abs_mt_position_x) {
            mt_x = r.value;
        } else if (r.type == ev_abs && r.code == abs_mt_position_y) {
            mt_y = r.value;
        } else if (r.device == 1 && r.type == ev_key && r.code == btn_left && r.value == 1) {
            press.pointer_x = x[1];
            press.pointer_y = y[1];
        } else if (r.device == 2 && r.type == ev_key && r.code == btn_touch && r.value == 1) {
            press.touch_x = x[2];
            press.touch_y = y[2];
            press.touch_mt_x = mt_x;
            press.touch_mt_y = mt_y;
        }
    }
    return press;
}

// A click at a point of the window's content area, and the image pixel it must give.
// Not on a pixel's very edge: SDL divides in single precision, so with a scale such
// as 1.2 an exact boundary can come out as the pixel before.
struct click_case {
    int window_x, window_y;
    int x, y;
};

// One way of showing the image, and clicks inside it and on its bars.
struct layout_case {
    const char* name;
    std::vector<std::string> arguments;
    int width, height;
    std::vector<click_case> clicks;  // beyond the pixel centres every layout gets
};

class Clicks : public Input {};

TEST_P(Clicks, LandOnTheImagePixelUnderThePointerAndTheBarsOnTheEdge) {
    const layout_case layouts[] = {
        {"windowed 1:1", {"--windowed", "640", "480"}, 640, 480, {}},
        // 1440x1080 in the middle: bars 240 wide at the sides.
        {"fullscreen, bars at the sides",
         {"--fullscreen", "1024", "768"},
         1024,
         768,
         {{10, 500, 0, 355}, {1910, 20, 1023, 14}, {239, 1079, 0, 767}, {1680, 0, 1023, 0}}},
        // 1920x720 in the middle: bars 180 high above and below.
        {"fullscreen, bars above and below",
         {"--fullscreen", "1600", "600"},
         1600,
         600,
         {{601, 5, 500, 0}, {1919, 1075, 1599, 599}, {0, 179, 0, 0}, {961, 900, 800, 599}}},
    };
    for (const layout_case& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_NO_FATAL_FAILURE(start_vyx(layout.arguments));
        ASSERT_NO_FATAL_FAILURE(start_reader(layout.width, layout.height));
        const double scale = std::fmin(static_cast<double>(rect_.width) / layout.width,
                                       static_cast<double>(rect_.height) / layout.height);
        const double left = (rect_.width - layout.width * scale) / 2, top = (rect_.height - layout.height * scale) / 2;
        // A whole screen pixel inside an image pixel is that pixel, wherever the image is.
        const auto screen_of = [scale](int p, double offset) {
            const int inside = static_cast<int>(std::ceil(offset + p * scale + 0.05));
            return inside < offset + (p + 1) * scale ? inside : static_cast<int>(std::floor(offset + p * scale));
        };
        std::vector<click_case> clicks;
        for (const auto& [x, y] : {std::pair<int, int>{0, 0},
                                   {layout.width - 1, layout.height - 1},
                                   {layout.width / 2, layout.height / 3},
                                   {layout.width / 5, layout.height - 2}}) {
            clicks.push_back({screen_of(x, left), screen_of(y, top), x, y});
        }
        clicks.insert(clicks.end(), layout.clicks.begin(), layout.clicks.end());
        for (const click_case& c : clicks) {
            SCOPED_TRACE("at " + std::to_string(c.window_x) + "," + std::to_string(c.window_y));
            const size_t released = count(1, ev_key, btn_left, 0);
            ASSERT_NO_FATAL_FAILURE(click_at(rect_.x + c.window_x, rect_.y + c.window_y));
            ASSERT_TRUE(wait_for_output([&](const std::string&) {
                return count(1, ev_key, btn_left, 0) > released && count(2, ev_key, btn_touch, 0) > released;
            })) << read_file(reader_.stdout_path);
            const press_position press = last_press(records());
            EXPECT_EQ(press.pointer_x, c.x);
            EXPECT_EQ(press.pointer_y, c.y);
            EXPECT_EQ(press.touch_x, c.x);
            EXPECT_EQ(press.touch_y, c.y);
            EXPECT_EQ(press.touch_mt_x, c.x);
            EXPECT_EQ(press.touch_mt_y, c.y);
        }
        // The pointer is no touchscreen: Qt's mouse reader would stop at a BTN_TOUCH.
        for (const read_record& r : records()) {
            EXPECT_FALSE(r.device == 1 && r.type == ev_key && r.code == btn_touch);
        }
        kill(vyx_.pid, SIGTERM);
        EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
        EXPECT_TRUE(wait_for_output([](const std::string& out) { return out.find("\nend\n") != std::string::npos; }))
            << "the reader did not see vyx hang up";
        EXPECT_EQ(wait_exit(&reader_, 10000), 0);
    }
}

// X11 only: headless sway has no pointer device, so its seat's cursor commands reach no client.
INSTANTIATE_TEST_SUITE_P(OnDesktop, Clicks, testing::Values(back_end::x11), back_end_test_name);

// A key as the desktop's tool names it, and its Linux code.
struct key_case {
    const char* name;
    int code;
};

class Keys : public Input {};

TEST_P(Keys, ArriveAsTheirLinuxCodesPressedThenReleased) {
    const key_case keys[] = {
        {"a", 30},         {"z", 44},        {"5", 6},          {"Return", 28},      {"BackSpace", 14},
        {"Tab", 15},       {"space", 57},    {"minus", 12},     {"bracketleft", 26}, {"semicolon", 39},
        {"slash", 53},     {"F1", 59},       {"F12", 88},       {"Left", 105},       {"Up", 103},
        {"Home", 102},     {"Prior", 104},   {"Delete", 111},   {"Insert", 110},     {"KP_Enter", 96},
        {"KP_Divide", 98}, {"KP_Add", 78},   {"Caps_Lock", 58}, {"Shift_L", 42},     {"Control_L", 29},
        {"Alt_L", 56},     {"Super_L", 125}, {"Menu", 127},
    };
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    for (const key_case& key : keys) {
        SCOPED_TRACE(key.name);
        ASSERT_TRUE(desktop_press_key(&desktop_, key.name));
        ASSERT_TRUE(wait_for_output([&](const std::string&) { return count(0, ev_key, key.code, 0) >= 1; }))
            << read_file(reader_.stdout_path);
        EXPECT_EQ(count(0, ev_key, key.code, 1), 1u);
        // Each change of the keyboard is its own frame.
        const std::vector<read_record> list = records();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].device == 0 && list[i].type == ev_key && list[i].code == key.code) {
                ASSERT_LT(i + 1, list.size());
                EXPECT_EQ(list[i + 1].device, 0);
                EXPECT_EQ(list[i + 1].type, ev_syn);
            }
        }
    }
    // Nothing held at the end: every press had its release.
    int held[768] = {};
    for (const read_record& r : records()) {
        if (r.device == 0 && r.type == ev_key && r.code >= 0 && r.code < 768) {
            held[r.code] = r.value != 0 ? 1 : 0;
        }
    }
    for (int code = 0; code < 768; ++code) {
        EXPECT_EQ(held[code], 0) << code;
    }
}

INSTANTIATE_TEST_SUITE_P(OnDesktop, Keys, testing::Values(back_end::x11, back_end::wayland), back_end_test_name);

class Restart : public Input {};

TEST_P(Restart, AVyxKilledLeavesNothingThatStopsTheNextFromServing) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    kill(vyx_.pid, SIGKILL);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 128 + SIGKILL);
    EXPECT_TRUE(wait_for_output([](const std::string& out) { return out.find("\nend\n") != std::string::npos; }));
    EXPECT_EQ(wait_exit(&reader_, 10000), 0);

    remove_pixel_file();
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    ASSERT_TRUE(desktop_press_key(&desktop_, "x"));
    EXPECT_TRUE(wait_for_output([&](const std::string&) { return count(0, ev_key, 45, 0) == 1; }))
        << read_file(reader_.stdout_path);
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    // The second vyx had the name to itself: nothing said about the socket.
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (320x240), windowed on display 0\nvyx: Exited\n");
}

INSTANTIATE_TEST_SUITE_P(OnDesktop, Restart, testing::Values(back_end::x11, back_end::wayland), back_end_test_name);

class Repeat : public Input {};

TEST_P(Repeat, AKeyHeldDownRepeatsAsValueTwoUntilReleased) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    const int key_d = 32;
    ASSERT_EQ(run_tool({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(desktop_.window), "keydown", "d"}),
              0);
    // The X server repeats a key held through XTEST as it does a real one.
    const bool repeated = wait_for_output([&](const std::string&) { return count(0, ev_key, key_d, 2) >= 2; });
    run_tool({"/usr/bin/xdotool", "keyup", "d"});
    ASSERT_TRUE(repeated) << read_file(reader_.stdout_path);
    ASSERT_TRUE(wait_for_output([&](const std::string&) { return count(0, ev_key, key_d, 0) == 1; }));
    // Pressed once, repeated, released once, in that order.
    std::vector<int> values;
    for (const read_record& r : records()) {
        if (r.device == 0 && r.type == ev_key && r.code == key_d) {
            values.push_back(r.value);
        }
    }
    ASSERT_GE(values.size(), 4u);
    EXPECT_EQ(values.front(), 1);
    EXPECT_EQ(values.back(), 0);
    for (size_t i = 1; i + 1 < values.size(); ++i) {
        EXPECT_EQ(values[i], 2) << i;
    }
}

// X11 only: wtype cannot hold a key down across its own exit.
INSTANTIATE_TEST_SUITE_P(OnDesktop, Repeat, testing::Values(back_end::x11), back_end_test_name);

class Ending : public Input {};

TEST_P(Ending, EscapeEndsVyxAndTheProgramSeesTheKeyLetGoBeforeTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    ASSERT_TRUE(wait_for_output([](const std::string& out) { return out.find("\nend\n") != std::string::npos; }))
        << read_file(reader_.stdout_path);
    EXPECT_EQ(wait_exit(&reader_, 10000), 0);
    const std::vector<read_record> list = records();
    const int key_esc = 1;
    std::vector<int> values;
    for (const read_record& r : list) {
        if (r.device == 0 && r.type == ev_key && r.code == key_esc) {
            values.push_back(r.value);
        }
    }
    EXPECT_EQ(values, (std::vector<int>{1, 0})) << read_file(reader_.stdout_path);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().type, ev_syn);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

INSTANTIATE_TEST_SUITE_P(OnDesktop, Ending, testing::Values(back_end::x11, back_end::wayland), back_end_test_name);

// A pointer record as the reader prints it: type, code, value.
struct pointer_record {
    int type, code, value;
};

// An X button as xdotool clicks it, and the pointer's records the click must give.
struct button_case {
    const char* button;
    std::vector<pointer_record> records;
};

class Buttons : public Input {};

TEST_P(Buttons, OtherButtonsAndBothWheelsReachThePointer) {
    const int ev_rel = 2, rel_hwheel = 6, rel_wheel = 8, rel_wheel_hi_res = 11, rel_hwheel_hi_res = 12;
    const int btn_right = 0x111, btn_middle = 0x112;
    const button_case buttons[] = {
        {"3", {{ev_key, btn_right, 1}, {ev_key, btn_right, 0}}},
        {"2", {{ev_key, btn_middle, 1}, {ev_key, btn_middle, 0}}},
        {"4", {{ev_rel, rel_wheel, 1}, {ev_rel, rel_wheel_hi_res, 120}}},
        {"5", {{ev_rel, rel_wheel, -1}, {ev_rel, rel_wheel_hi_res, -120}}},
        {"6", {{ev_rel, rel_hwheel, -1}, {ev_rel, rel_hwheel_hi_res, -120}}},
        {"7", {{ev_rel, rel_hwheel, 1}, {ev_rel, rel_hwheel_hi_res, 120}}},
    };
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    run_tool({"/usr/bin/xdotool", "mousemove", std::to_string(rect_.x + 160), std::to_string(rect_.y + 120)});
    for (const button_case& b : buttons) {
        SCOPED_TRACE(b.button);
        ASSERT_EQ(run_tool({"/usr/bin/xdotool", "click", b.button}), 0);
        EXPECT_TRUE(wait_for_output([&](const std::string&) {
            bool all = true;
            for (const pointer_record& r : b.records) {
                all = all && count(1, r.type, r.code, r.value) == 1;
            }
            return all;
        })) << read_file(reader_.stdout_path);
    }
    // None of it was a touch.
    EXPECT_EQ(count(2, ev_key, btn_touch, 1), 0u);
}

// X11 only: headless sway's seat has no pointer to click with.
INSTANTIATE_TEST_SUITE_P(OnDesktop, Buttons, testing::Values(back_end::x11), back_end_test_name);

class FocusLoss : public Input {};

TEST_P(FocusLoss, AKeyHeldWhenTheWindowLosesTheFocusIsReleased) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_NO_FATAL_FAILURE(start_reader(320, 240));
    const int key_leftshift = 42;
    ASSERT_EQ(
        run_tool({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(desktop_.window), "keydown", "shift"}),
        0);
    ASSERT_TRUE(wait_for_output([&](const std::string&) { return count(0, ev_key, key_leftshift, 1) == 1; }))
        << read_file(reader_.stdout_path);
    // The focus goes to the root window while the key is still down.
    Display* connection = desktop_.x.connection;
    XSetInputFocus(connection, DefaultRootWindow(connection), RevertToPointerRoot, CurrentTime);
    XSync(connection, False);
    const bool released = wait_for_output([&](const std::string&) { return count(0, ev_key, key_leftshift, 0) == 1; });
    run_tool({"/usr/bin/xdotool", "keyup", "shift"});
    EXPECT_TRUE(released) << read_file(reader_.stdout_path);
}

// X11 only: there the test can take the focus away itself.
INSTANTIATE_TEST_SUITE_P(OnDesktop, FocusLoss, testing::Values(back_end::x11), back_end_test_name);

class TakenName : public Input {};

TEST_P(TakenName, VyxStillShowsThePixelsAndSaysOnceWhyNoProgramGetsInput) {
    // Someone else listens on the name first (this test process, as vyx's user on X11).
    const std::string name = "vyx-input-" + std::to_string(getuid());
    const int squatter = squat_input_socket();
    ASSERT_GE(squatter, 0) << strerror(errno);

    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    pixel_file file = pixel_file_map(320 * 240 * 4);
    ASSERT_NE(file.pixels, nullptr);
    fill_pixels(&file, 0x00FF00);
    pixel_file_unmap(&file);
    EXPECT_TRUE(desktop_wait_for_pixel(&desktop_, rect_.x + 160, rect_.y + 120, 0x00FF00, 5000));
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    close(squatter);
    EXPECT_EQ(read_file(vyx_.stderr_path),
              "Input socket " + name + " is held by another program; keys and pointer go to no program\n");
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (320x240), windowed on display 0\nvyx: Exited\n");
}

// X11 only: there vyx runs as this test's own user, whose name the test can take.
INSTANTIATE_TEST_SUITE_P(OnDesktop, TakenName, testing::Values(back_end::x11), back_end_test_name);

class Crowd : public Input {};

// A raw connection to vyx's input socket, as this test's own user; -1 if none.
static int connect_raw() {
    const std::string name = "vyx-input-" + std::to_string(getuid());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What came first on fd within 10 s: its size, 0 at its end, -1 if nothing came.
static ssize_t first_message(int fd) {
    timeval wait = {10, 0};
    char message[256];
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return recv(fd, message, sizeof message, 0);
}

TEST_P(Crowd, VyxSaysOnceThatItRefusesProgramsPastItsMost) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    std::vector<int> peers;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_raw();
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        ASSERT_GT(first_message(fd), 0) << "peer " << i << " got no hello";
    }
    // Two more, one after the other: each closed before any hello, and one line for both.
    for (int i = 0; i < 2; ++i) {
        const int extra = connect_raw();
        ASSERT_GE(extra, 0);
        EXPECT_EQ(first_message(extra), 0);
        close(extra);
    }
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    for (const int fd : peers) {
        close(fd);
    }
    EXPECT_EQ(read_file(vyx_.stderr_path), "Input socket refused a program: vyx serves at most 64 at once\n");
}

// X11 only: there vyx runs as this test's own user, who may connect raw.
INSTANTIATE_TEST_SUITE_P(OnDesktop, Crowd, testing::Values(back_end::x11), back_end_test_name);

class KeyboardHold : public Input {};

// Reads fd's records (after the hello) until KEY_ESC was pressed and let go; false
// if that has not come within 10 s.
static bool read_escape_pressed_and_let_go(int fd) {
    const int key_esc = 1;
    bool pressed = false;
    timeval wait = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (;;) {
        vyx_input_record record;
        if (recv(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) {
            return false;
        }
        if (record.device == 0 && record.type == ev_key && record.code == key_esc) {
            if (record.value == 1) {
                pressed = true;
            } else if (record.value == 0 && pressed) {
                return true;
            }
        }
    }
}

// A peer of version 3 that says it holds the keyboard gets Escape as a key and vyx
// goes on presenting; once it hangs up, Escape ends vyx as before.
TEST_P(KeyboardHold, EscapeIsThePeersUntilItHangsUp) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    vyx_input_hello hello = {};
    ASSERT_EQ(recv(fd, &hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
    EXPECT_EQ(hello.served, 4u);
    const vyx_input_request hold = {VYX_INPUT_MAGIC, VYX_INPUT_HOLD_KEYBOARD};
    ASSERT_EQ(send(fd, &hold, sizeof hold, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hold));
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    EXPECT_TRUE(read_escape_pressed_and_let_go(fd));
    pixel_file file = pixel_file_map(320 * 240 * 4);
    ASSERT_NE(file.pixels, nullptr);
    EXPECT_TRUE(desktop_await_presented_frames(&desktop_, &file, rect_.x + 160, rect_.y + 120, 3, 10000));
    pixel_file_unmap(&file);
    EXPECT_TRUE(still_running(vyx_));
    close(fd);
    ASSERT_TRUE(desktop_press_key(&desktop_, "Escape"));
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (320x240), windowed on display 0\nvyx: Exited\n");
}

// X11 only: there vyx runs as this test's own user, who may connect raw.
INSTANTIATE_TEST_SUITE_P(OnDesktop, KeyboardHold, testing::Values(back_end::x11), back_end_test_name);

class Presents : public Input {};

// A present record: a line "a SEQUENCE NS NEXT" or "b SEQUENCE NS NEXT" of present_reader's.
struct present_line {
    char connection = 0;
    uint64_t sequence = 0;
    int64_t time_ns = 0;
    int64_t next_read_ns = 0;
};

static int64_t monotonic_ns() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One connection's records, in order, each one frame after the one before: the
// next sequence number. While a peer is connected vyx keeps a 60 Hz clock: each
// record says when the next frame reads the pixel file, the next present returns
// after that, and those times are at least a frame's period apart.
static void expect_one_a_frame(const std::vector<present_line>& records, const char* what) {
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_GT(records[i].next_read_ns, 0) << what << " " << i;
        if (i == 0) {
            continue;
        }
        EXPECT_EQ(records[i].sequence, records[i - 1].sequence + 1) << what << " " << i;
        const int64_t read_ns = records[i - 1].time_ns + records[i - 1].next_read_ns;
        EXPECT_GT(records[i].time_ns, read_ns) << what << " " << i;
        EXPECT_GE(records[i].time_ns + records[i].next_read_ns - read_ns, VYX_FRAME_PERIOD_NS) << what << " " << i;
    }
}

// A program pacing itself on vyx's frames: a record of each present, from the frame
// after it asked until it asks to stop or hangs up, while another peer's go on; and
// after a restart, the next vyx's once it connects and asks again.
TEST_P(Presents, ComeOnceAFrameUntilThePeerStopsOrLeavesAndFromTheNextVyx) {
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    reader_ = spawn({present_reader}, desktop_client_options(&desktop_));
    ASSERT_TRUE(wait_for_output([](const std::string& out) { return out.find("\nrestart me\n") != std::string::npos; }))
        << read_file(reader_.stdout_path) << read_file(reader_.stderr_path);
    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    remove_pixel_file();
    const int64_t next_started = monotonic_ns();
    ASSERT_NO_FATAL_FAILURE(start_vyx({"--windowed", "320", "240"}));
    ASSERT_TRUE(wait_for_output([](const std::string& out) { return out.find("\nend\n") != std::string::npos; }))
        << read_file(reader_.stdout_path) << read_file(reader_.stderr_path);
    EXPECT_EQ(wait_exit(&reader_, 10000), 0) << read_file(reader_.stderr_path);

    std::istringstream lines(read_file(reader_.stdout_path));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "hello 320 240 4");
    std::vector<present_line> a_before, a_after, b_first, b_next;
    int64_t stop_ns = -1;
    bool left = false, again = false;
    while (std::getline(lines, line)) {
        present_line record;
        long long stop = 0;
        if (sscanf(line.c_str(), "%c %" SCNu64 " %" SCNd64 " %" SCNd64, &record.connection, &record.sequence,
                   &record.time_ns, &record.next_read_ns) == 4 &&
            (record.connection == 'a' || record.connection == 'b')) {
            if (record.connection == 'a') {
                EXPECT_FALSE(left) << "a record after a hung up";
                (stop_ns < 0 ? a_before : a_after).push_back(record);
            } else {
                (again ? b_next : b_first).push_back(record);
            }
        } else if (sscanf(line.c_str(), "stop %lld", &stop) == 1) {
            stop_ns = stop;
        } else if (line == "left") {
            left = true;
        } else if (line == "again") {
            again = true;
        }
    }
    ASSERT_GT(stop_ns, 0);
    ASSERT_TRUE(left);
    ASSERT_EQ(a_before.size(), 20u);
    expect_one_a_frame(a_before, "a");
    expect_one_a_frame(b_first, "b");
    // vyx reads requests at the top of each frame: the frame under way when a asked
    // to stop may still send it one, no later frame does.
    int after_stop = 0;
    for (const present_line& record : a_after) {
        after_stop += record.time_ns > stop_ns ? 1 : 0;
    }
    EXPECT_LE(after_stop, 1);
    // The two peers heard the same frames.
    for (const present_line& record : a_before) {
        bool seen = false;
        for (const present_line& other : b_first) {
            seen = seen || (other.sequence == record.sequence && other.time_ns == record.time_ns);
        }
        EXPECT_TRUE(seen || record.sequence < b_first.front().sequence) << record.sequence;
    }
    // The next vyx's own frames: at most one a 16 ms since it started.
    ASSERT_EQ(b_next.size(), 10u);
    expect_one_a_frame(b_next, "b again");
    EXPECT_LE(static_cast<int64_t>(b_next.front().sequence), (b_next.front().time_ns - next_started) / 16000000 + 1);
    EXPECT_GT(b_next.front().time_ns, b_first.back().time_ns);

    kill(vyx_.pid, SIGTERM);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), "vyx: Displaying /tmp/fb0 (320x240), windowed on display 0\nvyx: Exited\n");
}

INSTANTIATE_TEST_SUITE_P(OnDesktop, Presents, testing::Values(back_end::x11, back_end::wayland), back_end_test_name);
