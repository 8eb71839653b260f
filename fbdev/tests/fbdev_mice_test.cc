// /dev/input/mice under vyx-fbdev, driven only through vyx's window with xdotool
// and read by real programs: a PS/2 mouse reader in Python talking the PS/2 and
// ImPS/2 protocols to it, and an SDL 1.2 program on Debian's SDL with its fbcon
// video driver, whose mouse SDL finds there itself (SDL_MOUSEDEV unset).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char mice_reader[] = MICE_READER;
static const char mice_slow_reader[] = MICE_SLOW_READER;
static const char sdl1_clicks[] = SDL1_CLICKS;

class FbdevMice : public FbdevBesideVyx {
protected:
    // The command's options: the relay says when a process opens the mice.
    static spawn_options verbose_options() {
        spawn_options options = fbdev_options();
        options.set_env.push_back("VYX_FBDEV_VERBOSE=1");
        return options;
    }
    std::string out() const {
        return read_file(program_.stdout_path);
    }
    std::string err() const {
        return read_file(program_.stderr_path);
    }
    // Waits for the program's own line on its output and the relay's line that it opened the mice.
    void expect_opened(const std::string& line) {
        const std::string opened = "vyx-fbdev: process " + std::to_string(program_.pid) + " opened /dev/input/mice\n";
        ASSERT_TRUE(wait_until([&] { return out().find(line) != std::string::npos; }, 20000)) << out() << err();
        ASSERT_NE(err().find(opened), std::string::npos) << err();
    }
    // xdotool, as a client of the desktop: moves the pointer to image pixel (x, y) and
    // clicks button there once (0: only moves).
    void at_pixel(int x, int y, int button = 0) {
        std::vector<std::string> argv = {"/usr/bin/xdotool", "mousemove", std::to_string(rect_.x + x),
                                         std::to_string(rect_.y + y)};
        if (button != 0) {
            argv.push_back("click");
            argv.push_back(std::to_string(button));
        }
        child_process tool = spawn(argv, desktop_client_options(&desktop_));
        EXPECT_EQ(wait_exit(&tool, 20000), 0) << read_file(tool.stderr_path);
        unlink(tool.stdout_path.c_str());
        unlink(tool.stderr_path.c_str());
    }
    // The reader's packets after "ready": the motion summed, the packets from the first press on.
    struct packets {
        int dx = 0, dy = 0;
        std::vector<std::string> from_press;
    };
    static packets packets_of(const std::string& text) {
        packets out;
        std::istringstream lines(text.substr(text.find("ready\n") + 6));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line.substr(5));
            std::vector<int> bytes;
            for (std::string word; words >> word;) {
                bytes.push_back(static_cast<int>(strtol(word.c_str(), nullptr, 16)));
            }
            if (out.from_press.empty() && (bytes.at(0) & 0x07) == 0) {
                EXPECT_EQ(bytes.size() == 3 ? 0 : bytes.at(3), 0) << line;  // motion only
                out.dx += static_cast<int8_t>(bytes.at(1));
                out.dy += static_cast<int8_t>(bytes.at(2));
            } else {
                out.from_press.push_back(line);
            }
        }
        return out;
    }
};

// The window's pixel (400, 300) of 640 x 480: mousedev's client starts in the middle,
// (319, 239) of 0 ... 639 and 0 ... 479 with y upwards, so the move there is 81 right, 60 down.
static const int spot_x = 400, spot_y = 300, spot_dx = 400 - 319, spot_dy = (479 - 300) - 239;

// A reader that only asks the id and enables: PS/2, 3-byte packets; the wheel's
// notch gives a packet without it.
TEST_F(FbdevMice, APs2ReaderGetsOneClickAsOnePressAndOneReleasePacket) {
    start({"python3", mice_reader}, verbose_options());
    expect_opened("ready\n");
    at_pixel(spot_x, spot_y, 1);
    at_pixel(spot_x, spot_y, 5);  // one notch down: the reader's last packet
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << out() << err();
    const std::string text = out();
    EXPECT_EQ(text.substr(0, text.find("ready\n") + 6),
              "node char 13 63\nempty read EAGAIN\nget id fa then 00\nenable fa\nready\n");
    const packets got = packets_of(text);
    EXPECT_EQ(got.dx, spot_dx) << text;
    EXPECT_EQ(got.dy, spot_dy) << text;
    EXPECT_EQ(got.from_press, (std::vector<std::string>{"read 09 00 00", "read 08 00 00", "read 08 00 00"})) << text;
}

// The wheel mouse's handshake: rates 200, 100, 80 make the id 3 and the packets 4
// bytes, the wheel in the fourth.
TEST_F(FbdevMice, AnImPs2ReaderGetsTheWheelInTheFourthByte) {
    start({"python3", mice_reader, "imps2"}, verbose_options());
    const std::string pid = std::to_string(program_.pid);
    expect_opened("ready\n");
    at_pixel(spot_x, spot_y, 1);
    at_pixel(spot_x, spot_y, 5);
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << out() << err();
    const std::string text = out();
    EXPECT_EQ(text.substr(0, text.find("ready\n") + 6),
              "node char 13 63\nempty read EAGAIN\nget id fa then 00\nrate sequence fa\nget id fa 03\nenable fa\n"
              "ready\n");
    const packets got = packets_of(text);
    EXPECT_EQ(got.dx, spot_dx) << text;
    EXPECT_EQ(got.dy, spot_dy) << text;
    EXPECT_EQ(got.from_press, (std::vector<std::string>{"read 09 00 00 00", "read 08 00 00 00", "read 08 00 00 01"}))
        << text;
    // The relay sees the stream hang up once the reader has gone.
    EXPECT_TRUE(wait_until(
        [&] { return err().find("vyx-fbdev: process " + pid + " closed /dev/input/mice\n") != std::string::npos; },
        20000))
        << err();
}

// With --touch the window's pointer is a touchscreen only: moving over the window
// without a button moves nothing, as on a board with a touch panel and no mouse; a
// click is the finger's, its motion and its press in one packet.
TEST_F(FbdevMice, WithTouchAloneOnlyTheFingerMovesTheMice) {
    start({"--touch", "python3", mice_reader}, verbose_options());
    expect_opened("ready\n");
    at_pixel(100, 100);
    at_pixel(spot_x, spot_y, 1);
    at_pixel(spot_x, spot_y, 1);  // the reader's last packet: the second press
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << out() << err();
    const std::string text = out();
    const packets got = packets_of(text);
    EXPECT_EQ(got.dx, 0) << text;  // no motion-only packet came before the press
    EXPECT_EQ(got.dy, 0) << text;
    // From the middle to the spot with the finger down (81 right, 60 down: y is upwards), lifted, down again.
    EXPECT_EQ(got.from_press, (std::vector<std::string>{"read 29 51 c4", "read 08 00 00", "read 09 00 00"})) << text;
}

// A reader that reads nothing while the pointer makes 121 moves and two clicks:
// what did not fit its stream waited, the motion merged, and each press and
// release kept a packet of its own, so what it reads at last adds up.
TEST_F(FbdevMice, ASlowReaderFindsTheMotionMergedAndEveryButton) {
    start({"python3", mice_slow_reader}, verbose_options());
    expect_opened("ready\n");
    for (int i = 0; i <= 600; i += 5) {
        at_pixel(10 + i / 2, 10 + i / 3);
    }
    at_pixel(100, 100, 1);
    at_pixel(spot_x, spot_y, 3);
    write_file("/tmp/mice-go", "");
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << out() << err();
    EXPECT_EQ(out(), "ready\nmotion " + std::to_string(spot_dx) + " " + std::to_string(spot_dy) +
                         " buttons 1 0 2 0 few packets True\n");
}

// SDL 1.2's fbcon driver opens /dev/input/mice by itself, finds the wheel mouse and
// takes one click at the spot: SDL's pointer starts at (0, 0) and follows the
// motion it reads, so the pointer goes to the image's corner first, where both
// stop at the edge, then to the spot.
TEST_F(FbdevMice, AnSdl12ProgramOnFbconTakesOneClickThroughTheMice) {
    if (geteuid() != 0) {
        // SDL 1.2 takes a VT of its own only as root; a normal user's is run on the console in NetSurf's test.
        GTEST_SKIP() << "SDL 1.2's fbcon takes a VT of its own only as root";
    }
    spawn_options options = verbose_options();
    options.set_env.push_back("SDL_VIDEODRIVER=fbcon");
    options.unset_env.push_back("SDL_MOUSEDEV");
    options.unset_env.push_back("SDL_NOMOUSE");
    start({sdl1_clicks}, options);
    expect_opened("mouse at 0 0\n");
    at_pixel(0, 0);
    at_pixel(spot_x, spot_y, 1);
    at_pixel(spot_x, spot_y, 5);  // SDL's button 5, the end
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << out() << err();
    EXPECT_EQ(out(),
              "video fbcon 640x480\nmouse at 0 0\npress 1 at 400 300\nrelease 1 at 400 300\npress 5 at 400 300\n"
              "release 5 at 400 300\n");
}

// NetSurf's framebuffer front end on its SDL surface (SDL 1.2, fbcon): one click
// on a page that is all link follows it.
// SDL takes a VT of its own only as root; a normal user's runs on the console its login
// gave it, as on a board, and SDL asks its keyboard's modes of /dev/tty: --console.
TEST_F(FbdevMice, NetsurfOnSdlFollowsALinkClickedThroughTheMice) {
    write_file("/tmp/mice-link.html",
               "<html><body style=\"margin:0;background:#ff0000\"><a href=\"mice-followed.html\">"
               "<div style=\"width:2000px;height:2000px;background:#ff0000\">link</div></a></body></html>");
    write_file("/tmp/mice-followed.html", "<html><body style=\"background:#0000ff\"></body></html>");
    spawn_options options = verbose_options();
    options.set_env.push_back("SDL_VIDEODRIVER=fbcon");
    options.unset_env.push_back("SDL_MOUSEDEV");
    options.unset_env.push_back("SDL_NOMOUSE");
    std::vector<std::string> command = {"netsurf-fb", "-f", "sdl", "-w",
                                        "640",        "-h", "480", "file:///tmp/mice-link.html"};
    if (geteuid() != 0) {
        command.insert(command.begin(), "--console");  // the command is then a child of vyx-fbdev's
    }
    start(command, options);
    const std::string opened = geteuid() != 0
                                   ? " opened /dev/input/mice\n"
                                   : "vyx-fbdev: process " + std::to_string(program_.pid) + " opened /dev/input/mice\n";
    ASSERT_TRUE(wait_until([&] { return err().find(opened) != std::string::npos; }, 20000)) << err() << out();
    // The page is looked at away from the spot, where NetSurf draws its pointer.
    const int look_x = rect_.x + 200, look_y = rect_.y + 400;
    ASSERT_TRUE(desktop_wait_for_pixel(&desktop_, look_x, look_y, 0xff0000, 20000))
        << "the page did not show; " << err();
    at_pixel(0, 0);
    at_pixel(spot_x, spot_y, 1);
    EXPECT_TRUE(desktop_wait_for_pixel(&desktop_, look_x, look_y, 0x0000ff, 20000))
        << "the link was not followed; " << err();
}
