// /dev/fb0's 8-bit pseudocolour modes and its colour map under vyx-fbdev, as a
// board's programs use them: Debian's fbset sets the depth and our palette probe
// draws indices and changes the map; our SDL 1.2 fixture and Debian's triplane
// show their palettes; DirectFB's dfbg sets LUT8, and its plain 16-bit depth ends
// in RGB16. What they show is read back from the
// screen of a running vyx in Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char palette_probe[] = PALETTE_PROBE;
static const char sdl1_palette[] = SDL1_PALETTE;

class FbdevPalette : public FbdevBesideVyx {
protected:
    // True once the program's stream at path holds line, within timeout_ms.
    bool printed(const std::string& path, const std::string& line, int timeout_ms) {
        return wait_until([&] { return read_file(path).find(line + "\n") != std::string::npos; }, timeout_ms, 20);
    }
    struct expected_point {
        int x, y;
        uint32_t rgb;
    };
    // True once every point of vyx's image has its colour on screen, within
    // timeout_ms; what was seen last in *seen.
    bool shows(const std::vector<expected_point>& points, int timeout_ms, std::string* seen) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                bool all = true;
                seen->clear();
                for (const expected_point& p : points) {
                    const uint32_t rgb = screen.at(rect_.x + p.x, rect_.y + p.y);
                    char text[64];
                    snprintf(text, sizeof text, "(%d,%d)=%06x ", p.x, p.y, rgb);
                    *seen += text;
                    all = all && rgb == p.rgb;
                }
                return all;
            },
            timeout_ms, 50);
    }
    // The four bands the probe draws, one register each, at their middles.
    std::vector<expected_point> bands(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth) {
        return {{80, 10, first},    {80, 470, first},  {240, 240, second}, {400, 240, third}, {560, 10, fourth},
                {560, 470, fourth}, {159, 240, first}, {160, 240, second}, {479, 240, third}, {480, 240, fourth}};
    }
    void next() {
        ASSERT_EQ(write(input_, "\n", 1), 1);
    }
};

// Each "Switched to" line of DirectFB's log, in order.
static std::string switches(const std::string& log) {
    std::string found;
    size_t at = 0;
    while ((at = log.find("FBDev/Mode: Switched to ", at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        found += log.substr(at, end - at + 1);
        at = end;
    }
    return found;
}

// fbset sets 8 bpp; the probe finds a pseudocolour mode with the default map,
// its indices shown in the map's colours, then in those it puts, without drawing
// again; the kernel's answers to bad maps; and another process of the command
// reads the map put.
TEST_F(FbdevPalette, AnEightBitModeShowsItsIndicesThroughTheColourMap) {
    start_with_input(
        {"/bin/sh", "-c", std::string("fbset -depth 8 && ") + palette_probe + " && exec " + palette_probe + " read"});
    std::string seen;
    ASSERT_TRUE(printed(program_.stdout_path, "default colours drawn", 10000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    // The console's blue, brown, light blue and white.
    EXPECT_TRUE(shows(bands(0x0000aa, 0xaa5500, 0x5555ff, 0xffffff), 5000, &seen)) << seen;
    next();
    ASSERT_TRUE(printed(program_.stdout_path, "new colours put", 10000)) << read_file(program_.stdout_path);
    // Each channel's top byte.
    EXPECT_TRUE(shows(bands(0x112233, 0xff8000, 0x20c040, 0x8000ff), 5000, &seen)) << seen;
    next();
    close(input_);
    input_ = -1;
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(read_file(program_.stdout_path),
              "640x480 at 8 bpp, visual pseudocolour, line 640, red 0/8 green 0/8 blue 0/8\n"
              "default: 1=0000/0000/aaaa/0000 6=aaaa/5555/0000/0000 9=5555/5555/ffff/0000 "
              "15=ffff/ffff/ffff/0000\n"
              "default colours drawn\n"
              "put: 1=1100/2200/3300/0000 6=ff00/8000/0000/1234 9=2000/c0ff/4000/ffff 15=8080/0000/ffff/0000\n"
              "new colours put\n"
              // fb_set_user_cmap: len x 2 in an int, fb_alloc_cmap_gfp's empty map and
              // its kmalloc, then every array copied in before fb_set_cmap's start check.
              "put no entries: EINVAL\n"
              "put 2^30 entries: E2BIG\n"
              "put 4 Mi entries: ENOMEM\n"
              "put an unreadable green: EFAULT\n"
              "put an unreadable transp: EFAULT\n"
              "put an array running off its end: EFAULT\n"
              "put a negative start: EINVAL\n"
              "put a negative start, unreadable: EFAULT\n"
              // setcolreg refuses the register, which ends fb_set_cmap's loop without an error.
              "put past the map: 0\n"
              // fb_cmap_to_user: tooff >= to->len, fromoff >= from->len, a negative start, copy_to_user.
              "get no entries: EINVAL\n"
              "get past the map: EINVAL\n"
              "get a negative start: EINVAL\n"
              "get into an unwritable blue: EFAULT\n"
              "get 300 from 250: 0\n"
              "after the bounds: 1=1100/2200/3300/0000 6=ff00/8000/0000/1234 9=2000/c0ff/4000/ffff "
              "15=8080/0000/ffff/0000\n"
              "another process: 1=1100/2200/3300/0000 6=ff00/8000/0000/1234 9=2000/c0ff/4000/ffff "
              "15=8080/0000/ffff/0000\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// An SDL 1.2 program on the fbcon driver, in the 8-bit mode fbset set, with a
// hardware palette: its four colours on screen.
TEST_F(FbdevPalette, AnSdlProgramShowsItsHardwarePalette) {
    if (geteuid() != 0) {
        // Its keys are read on the pipe we hold, not the console --console would give it.
        GTEST_SKIP() << "SDL 1.2's fbcon driver takes a VT of its own only as root";
    }
    spawn_options options = fbdev_options();
    options.set_env.push_back("SDL_VIDEODRIVER=fbcon");
    options.set_env.push_back("SDL_NOMOUSE=1");
    start_with_input({"/bin/sh", "-c", std::string("fbset -depth 8 && exec ") + sdl1_palette}, options);
    ASSERT_TRUE(printed(program_.stdout_path, "640x480 at 8 bpp, palette set", 10000))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    std::string seen;
    EXPECT_TRUE(shows(bands(0xff0000, 0x00ff00, 0x0000ff, 0xffffff), 5000, &seen)) << seen;
    next();
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
}

// A Debian SDL 1.2 game with 8-bit art on fbcon, in the 8-bit mode fbset set:
// triplane's first splash (its 320 x 200 picture doubled to 640 x 400, at the
// top) in the colours of the palette it sets, which it holds until a key; black
// below it. fbset, in another process meanwhile, finds the game's 8-bit mode
// with SDL's second buffer. (SIGTERM only queues SDL's quit event, which the
// splash does not read: the game is killed.)
TEST_F(FbdevPalette, AnSdlGameWithEightBitArtShowsItsPalettesColours) {
    if (geteuid() != 0) {
        // Its keys are read on the pipe we hold, not the console --console would give it.
        GTEST_SKIP() << "SDL 1.2's fbcon driver takes a VT of its own only as root";
    }
    spawn_options options = fbdev_options();
    options.set_env.push_back("SDL_VIDEODRIVER=fbcon");
    options.set_env.push_back("SDL_NOMOUSE=1");
    options.set_env.push_back("HOME=/tmp");  // its settings
    start_with_input({"/bin/sh", "-c",
                      "fbset -depth 8 || exit 1\n"
                      "/usr/games/triplane -nosound -2 < /dev/null & game=$!\n"
                      "read go\n"
                      "fbset -i | grep -E \"geometry|Visual\"\n"
                      "kill -KILL $game; wait $game; exit 0\n"},
                     options);
    std::string seen;
    // Its VGA palette's 6-bit channels, shifted to 8.
    EXPECT_TRUE(shows({{5, 5, 0x040410},
                       {320, 20, 0x202024},
                       {450, 150, 0x0c0c3c},
                       {320, 200, 0x54547c},
                       {100, 290, 0x805024},
                       {200, 300, 0x845024},
                       {560, 290, 0x3c2410},
                       {20, 380, 0x101044},
                       {60, 380, 0x909090},
                       {320, 399, 0x1c1c74},
                       {320, 400, 0x000000},
                       {639, 479, 0x000000}},
                      20000, &seen))
        << seen << "\n"
        << read_file(program_.stderr_path);
    next();
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "    geometry 640 480 640 960 8\n"
              "    Visual      : PSEUDOCOLOR\n");
}

// DirectFB's tools: in LUT8 on the 8-bit mode fbset set; and with the plain
// 16-bit depth, which on a board that takes 8, 16 and 32 bpp first sets
// /etc/fb.modes's 8-bit 640x480, then the desktop's RGB16 in the memory the
// board reports.
TEST_F(FbdevPalette, DirectfbSetsLut8AndItsPlainSixteenBitDepthEndsInRgb16) {
    ASSERT_EQ(run({"/bin/sh", "-c", "fbset -depth 8 && exec dfbg --dfb:pixelformat=LUT8 -c ff00ff00"}), 0)
        << read_file(program_.stderr_path);
    std::string said = read_file(program_.stderr_path);
    EXPECT_EQ(switches(said).find("FBDev/Mode: Switched to 640x480 (virtual 640x480) at 8 bit (LUT8), pitch 640\n"), 0u)
        << said;
    EXPECT_EQ(said.find("failed"), std::string::npos) << said;
    kill_child(&program_);
    ASSERT_EQ(run({"dfbg", "--dfb:depth=16", "-c", "ff00ff00"}), 0) << read_file(program_.stderr_path);
    said = read_file(program_.stderr_path);
    EXPECT_EQ(switches(said),
              "FBDev/Mode: Switched to 640x480 (virtual 640x480) at 8 bit (LUT8), pitch 640\n"
              "FBDev/Mode: Switched to 640x480 (virtual 640x480) at 16 bit (RGB16), pitch 1280\n")
        << said;
    EXPECT_EQ(said.find("failed"), std::string::npos) << said;
}
