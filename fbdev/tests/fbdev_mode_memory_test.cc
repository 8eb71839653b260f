// /dev/fb0's memory across mode changes, as on a board: a mapping made in one
// mode shows what is drawn into it in the next, in this process or after another
// one set the mode; and read, write and lseek reach the memory of the mode in
// force (cat, dd and fbcat in a 16-bit mode). What they show is read back from vyx's window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char fbmemory_probe[] = FBMEMORY_PROBE;

class FbdevModeMemory : public FbdevBesideVyx {
protected:
    bool printed(const std::string& line, int timeout_ms) {
        return wait_until([&] { return read_file(program_.stdout_path).find(line + "\n") != std::string::npos; },
                          timeout_ms, 20);
    }
    // True once every pixel of vyx's image is expected(x, y), within timeout_ms; *wrong the first that is not.
    template <typename colour>
    bool shows(colour expected, int timeout_ms, std::string* wrong) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                for (int y = 0; y < height; y++) {
                    for (int x = 0; x < width; x++) {
                        const uint32_t seen = screen.at(rect_.x + x, rect_.y + y);
                        if (seen != expected(x, y)) {
                            char text[96];
                            snprintf(text, sizeof text, "(%d,%d) is %06x, not %06x", x, y, seen, expected(x, y));
                            *wrong = text;
                            return false;
                        }
                    }
                }
                return true;
            },
            timeout_ms, 50);
    }
    bool all(uint32_t rgb, int timeout_ms, std::string* wrong) {
        return shows([rgb](int, int) { return rgb; }, timeout_ms, wrong);
    }
    void next() {
        ASSERT_EQ(write(input_, "\n", 1), 1);
    }
};

// The probe maps the device in vyx's own mode and draws there in every mode that
// follows: set by itself (RGB565, then its own mode again) and by fbset in another
// process (RGB565, then its own mode again). Then, in RGB565, the calls at the
// edges of the mode's memory answer as the kernel's framebuffer does.
TEST_F(FbdevModeMemory, AMappingMadeBeforeAModeChangeShowsTheNewMode) {
    start_with_input({fbmemory_probe});
    std::string wrong;
    const struct {
        const char* line;
        uint32_t rgb;
    } steps[] = {{"own rgb565 red", 0xFF0000},
                 {"own native yellow", 0xFFFF00},
                 {"other rgb565 blue", 0x0000FF},
                 {"other native green", 0x00FF00}};
    for (const auto& step : steps) {
        ASSERT_TRUE(printed(step.line, 20000)) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
        EXPECT_TRUE(all(step.rgb, 5000, &wrong)) << step.line << ": " << wrong;
        next();
    }
    EXPECT_EQ(wait_exit(&program_, 20000), 0);
    EXPECT_EQ(read_file(program_.stdout_path),
              "own rgb565 red\n"
              "the later mapping's last pixel ffff00, past the picture 0\n"
              "own native yellow\n"
              "other rgb565 blue\n"
              "other native green\n"
              "smem_len=2457600\n"
              "lseek 0 SEEK_END=0\n"
              "lseek -1 SEEK_END=EINVAL\n"
              "lseek 0 SEEK_DATA=ENXIO\n"
              "lseek 0 SEEK_HOLE=ENXIO\n"
              "lseek end SEEK_SET=2457600\n"
              "read at the end=0\n"
              "write at the end=ENOSPC\n"
              "write nothing at the end=0\n"
              "lseek 1 SEEK_CUR=2457601\n"
              "write past the end=EFBIG\n"
              "read past the end=0\n"
              "lseek -11 SEEK_CUR=2457590\n"
              "write up to the end=10\n"
              "position=2457600\n"
              "pread over the end=10\n"
              "read back 0123456789\n"
              "pwrite over the end=5\n"
              "pwrite more than the memory=2457600\n"
              "pwrite more than the memory at the end=EFBIG\n"
              "pread at -1=EINVAL\n"
              "pread past the end=0\n"
              "position after them=2457600\n"
              "ftruncate=EINVAL\n"
              "write to a read-only descriptor=EBADF\n"
              "pread from it=4\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// One of eight colours, each channel all or nothing, in 4 x 4 squares along a diagonal.
static uint32_t square(int x, int y) {
    static const uint32_t colours[] = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    return colours[(x / 4 + y / 4 * 3) % 8];
}

static uint16_t rgb565(uint32_t rgb) {
    return static_cast<uint16_t>(((rgb >> 19) & 0x1F) << 11 | ((rgb >> 10) & 0x3F) << 5 | ((rgb >> 3) & 0x1F));
}

// In a 16-bit mode set by fbset, cat writes a raw RGB565 picture into the
// device, whole, and five copies, more than its memory (the board's, twice vyx's
// picture at 32 bpp), end in ENOSPC; fbcat reads
// the picture back; dd writes a line at an offset (seek=) and reads it back (skip=),
// and reads the memory to its end.
TEST_F(FbdevModeMemory, CatDdAndFbcatWriteAndReadTheSixteenBitModesMemory) {
    const int line_bytes = width * 2;
    std::string picture, white(line_bytes, '\xff');
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint16_t pixel = rgb565(square(x, y));
            picture += static_cast<char>(pixel & 0xFF);
            picture += static_cast<char>(pixel >> 8);
        }
    }
    write_file("/tmp/picture.rgb565", picture);
    write_file("/tmp/white.rgb565", white);
    start_with_input(
        {"/bin/sh", "-c",
         "fbset -depth 16 || exit 1\n"
         "cat /tmp/picture.rgb565 > /dev/fb0 || exit 2\n"
         "echo picture\n"
         "read go\n"
         "cat /tmp/picture.rgb565 /tmp/picture.rgb565 /tmp/picture.rgb565 /tmp/picture.rgb565 /tmp/picture.rgb565 "
         "> /dev/fb0 2> /tmp/cat.err\n"
         "echo \"cat five times $?\"\n"
         "fbcat > /tmp/back.ppm || exit 3\n"
         "dd if=/tmp/white.rgb565 of=/dev/fb0 bs=1280 seek=100 2> /dev/null || exit 4\n"
         "dd if=/dev/fb0 of=/tmp/line.rgb565 bs=1280 skip=100 count=1 2> /dev/null || exit 5\n"
         "echo \"to the end $(dd if=/dev/fb0 bs=4096 2> /dev/null | wc -c)\"\n"
         "echo line\n"
         "read go\n"});
    std::string wrong;
    ASSERT_TRUE(printed("picture", 20000)) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(shows(square, 5000, &wrong)) << wrong;
    next();
    ASSERT_TRUE(printed("line", 20000)) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_TRUE(shows([](int x, int y) { return y == 100 ? 0xFFFFFFu : square(x, y); }, 5000, &wrong)) << wrong;
    next();
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path), "picture\ncat five times 1\nto the end 2457600\nline\n");
    EXPECT_EQ(read_file("/tmp/cat.err"), "cat: write error: No space left on device\n");
    EXPECT_EQ(read_file("/tmp/line.rgb565"), white);
    std::string expected = "P6 640 480 255\n";
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t rgb = square(x, y);
            expected += static_cast<char>(rgb >> 16);
            expected += static_cast<char>(rgb >> 8);
            expected += static_cast<char>(rgb);
        }
    }
    const std::string back = read_file("/tmp/back.ppm");
    EXPECT_EQ(back.substr(0, 15), expected.substr(0, 15));
    EXPECT_TRUE(back == expected) << back.size() << " bytes, " << expected.size() << " expected";
}

// icebreaker on SDL 1.2's fbcon: SDL maps the device in vyx's own mode, then sets
// the game's 16-bit mode and draws into its first mapping from then on. The game's
// blue frame shows, black around it. A normal user's runs on the console (--console).
TEST_F(FbdevModeMemory, AnSdl12GameOnFbconShowsItsPicture) {
    spawn_options options = fbdev_options();
    options.set_env.push_back("SDL_VIDEODRIVER=fbcon");
    options.set_env.push_back("HOME=/tmp");  // its scores and settings
    std::vector<std::string> command = {"/usr/games/icebreaker"};
    if (geteuid() != 0) {
        // SDL takes a VT of its own only as root; a normal user's plays on the console, as on a board.
        command.insert(command.begin(), "--console");
    }
    start(command, options);
    const struct {
        int x, y;
        uint32_t rgb;
    } points[] = {{72, 64, 0x004184},  {567, 64, 0x004184},  {72, 415, 0x004184}, {567, 415, 0x004184},
                  {69, 240, 0x000000}, {570, 240, 0x000000}, {320, 30, 0x000000}, {320, 450, 0x000000}};
    std::string seen;
    const bool shown = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            bool all = true;
            seen.clear();
            for (const auto& p : points) {
                char text[48];
                snprintf(text, sizeof text, "(%d,%d)=%06x ", p.x, p.y, screen.at(rect_.x + p.x, rect_.y + p.y));
                seen += text;
                all = all && screen.at(rect_.x + p.x, rect_.y + p.y) == p.rgb;
            }
            return all;
        },
        20000, 50);
    EXPECT_TRUE(shown) << seen << "\n" << read_file(program_.stdout_path) << read_file(program_.stderr_path);
}
