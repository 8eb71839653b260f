/*
 * Drives the server's half of /dev/fb0 from both ends: the fixture creates the shared memfd and
 * eventfd, maps the page itself and changes modes, offsets and drawing as a client would, then
 * runs the scan-out on the same memory and compares the pixels it produced. A test usually opens
 * the scan-out, sets a mode, which also draws a position-dependent pattern, and calls show, so a
 * wrong offset, stride or centring yields a different value. Other tests write page contents that
 * must be refused, leaving the destination as it was. The rest cover the futex wake, the vsync
 * window, the eventfd and who closes it.
 */
#include "devices/framebuffer/framebuffer_scanout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"
#include "devices/framebuffer/framebuffer_shared_create.h"

namespace {

// Small enough to check every pixel, yet larger than most modes used below: a 4x2 mode lands at
// left (8 - 4) / 2 = 2 and top (6 - 2) / 2 = 2, which leaves a border on all four sides to test
// the clearing.
const uint32_t board_width = 8, board_height = 6;
// Its top byte is 0xde, while xrgb and the cleared border both have 0 there, so an untouched pixel
// cannot be mistaken for a converted or a black one.
const uint32_t before = 0xdeadbeef;  // what the pixel file held before a frame

// One RGB565 pixel, its channels chosen so none is another's value.
uint16_t rgb565(uint32_t x, uint32_t y) {
    // The values depend on position, red and blue on the column and green on the row, so a shift
    // in either direction shows up. At (0, 0) they are 3, 1 and 31, which pack to 0x183f.
    const uint32_t red = (x * 5 + 3) & 31, green = (y * 9 + 1) & 63, blue = (31 - x * 3) & 31;
    return static_cast<uint16_t>(red << 11 | green << 5 | blue);
}

// The same pixel in vyx's XRGB8888: each channel widened by repeating its top bits.
uint32_t xrgb(uint16_t pixel) {
    // Worked out here rather than with the converter under test. For 0x183f the channels 3, 1 and
    // 31 widen to 0x18, 0x04 and 0xff, giving 0x1804ff; repeating the top bits is what makes a
    // full channel reach 0xff instead of 0xf8.
    const uint32_t red = pixel >> 11, green = (pixel >> 5) & 63, blue = pixel & 31;
    return (red << 3 | red >> 2) << 16 | (green << 2 | green >> 4) << 8 | (blue << 3 | blue >> 2);
}

// An RGB565 mode of xres x yres in a virtual xres_virtual x yres_virtual, checked
// as FBIOPUT_VSCREENINFO checks it; false if it is refused.
bool rgb565_mode(uint32_t xres, uint32_t yres, uint32_t xres_virtual, uint32_t yres_virtual, fb_var_screeninfo* mode) {
    *mode = framebuffer_variable_info({board_width, board_height});
    // The remaining fields keep what framebuffer_variable_info gave them; only the geometry and
    // the channel layout are replaced.
    mode->xres = xres;
    mode->yres = yres;
    mode->xres_virtual = xres_virtual;
    mode->yres_virtual = yres_virtual;
    mode->bits_per_pixel = 16;
    // Each triple is offset, length and msb_right: red takes the five bits from bit 11, green the
    // six from bit 5 and blue the five from bit 0, the layout rgb565 packs.
    mode->red = {11, 5, 0};
    mode->green = {5, 6, 0};
    mode->blue = {0, 5, 0};
    mode->transp = {0, 0, 0};
    // The check receives a pointer to the mode, so the format is taken from the mode as the check
    // leaves it; the pattern helpers are only valid if that is still RGB565.
    return framebuffer_check_mode(mode, {board_width, board_height}) &&
           framebuffer_mode_format(*mode) == static_cast<uint32_t>(DRM_FORMAT_RGB565);
}

// The command's /dev/fb0 as the launcher makes it, in vyx's own mode, with a
// program's mapping of it that sets modes and pans as the preloaded library does.
class FramebufferScanout : public ::testing::Test {
protected:
    // The mode the page is created with. It is called from SetUp, after construction, so a derived
    // fixture's override takes effect.
    virtual bool first_mode(fb_var_screeninfo* mode) {
        *mode = framebuffer_variable_info({board_width, board_height});
        return true;
    }

    void SetUp() override {
        const fbdev_size size = {board_width, board_height};
        fb_var_screeninfo first;
        ASSERT_TRUE(first_mode(&first));
        ASSERT_TRUE(framebuffer_shared_create(board_width, board_height, first, &memfd, &changed));
        // The length must cover the page and the slot, because draw writes through this mapping.
        // The scan-out makes a mapping of its own, so the two sides share the memory but not the
        // addresses.
        bytes = framebuffer_shared_bytes(framebuffer_memory_limit(size));
        mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        page = static_cast<framebuffer_shared*>(mapped);
        // Filled with the marker rather than zero, so that a cleared pixel and one never written
        // differ.
        pixels.assign(static_cast<size_t>(board_width) * board_height, before);
    }

    void TearDown() override {
        // Opening hands the eventfd to the scan-out, whose close also closes it. Exactly one of
        // the two branches may run, or the descriptor would be closed twice.
        if (scanout_open) {
            framebuffer_scanout_close(&scanout);
        } else if (changed >= 0) {
            close(changed);
        }
        if (mapped != MAP_FAILED) {
            munmap(mapped, bytes);
        }
        if (memfd >= 0) {
            close(memfd);
        }
    }

    // The server's side of the same memfd and eventfd.
    void open_scanout() {
        ASSERT_TRUE(framebuffer_scanout_open(memfd, changed, &scanout));
        // Reached only when the open succeeded; after a failed assertion TearDown still closes the
        // eventfd itself.
        scanout_open = true;
    }

    // rgb565_mode's mode set as FBIOPUT_VSCREENINFO sets it, in the next slot.
    void set_rgb565_mode(uint32_t xres, uint32_t yres, uint32_t xres_virtual, uint32_t yres_virtual) {
        fb_var_screeninfo mode;
        ASSERT_TRUE(rgb565_mode(xres, yres, xres_virtual, yres_virtual, &mode));
        // With framebuffer_slot_count at 1 the remainder is always 0, so each mode set here uses
        // the same memory. The drawing has to follow set_mode, since draw takes the stride and the
        // slot from the page.
        set_mode(mode, (page->generation + 1) % framebuffer_slot_count);
        draw();
    }

    // Each pixel of the mode's virtual area rgb565(x, y), as a program draws.
    void draw() {
        // Requires a 16-bit mode in a memory slot: with framebuffer_pixel_file_slot the address
        // computed below would lie far outside the mapping.
        const uint32_t xres_virtual = page->mode.xres_virtual, yres_virtual = page->mode.yres_virtual;
        uint16_t* memory = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(mapped) + framebuffer_slots_offset +
                                                       page->slot * page->slot_bytes);
        for (uint32_t y = 0; y < yres_virtual; y++) {
            for (uint32_t x = 0; x < xres_virtual; x++) {
                // The stride is the virtual width, not the visible one, as in the scan-out. In a
                // 6-pixel-wide virtual area, pixel (1, 2) is at index 2 * 6 + 1 = 13.
                memory[y * xres_virtual + x] = rgb565(x, y);
            }
        }
    }

    void set_mode(const fb_var_screeninfo& mode, uint32_t slot) {
        framebuffer_shared_lock(page);
        page->mode = mode;
        page->slot = slot;
        // The mode, the slot and the generation change under one hold of the lock, so a frame
        // never pairs a new mode with an old slot. The new generation is what makes the next frame
        // clear the border.
        __atomic_add_fetch(&page->generation, 1u, __ATOMIC_RELEASE);
        framebuffer_shared_unlock(page);
    }

    // Leaves the generation alone, so the next frame moves the picture without clearing around it.
    // The offsets are not checked here; callers keep offset plus visible size within the virtual
    // size.
    void pan(uint32_t x, uint32_t y) {
        framebuffer_shared_lock(page);
        page->mode.xoffset = x;
        page->mode.yoffset = y;
        framebuffer_shared_unlock(page);
    }

    void show() {
        // The length is passed in bytes: 8 * 6 * 4 = 192, exactly the least that show accepts for
        // this size.
        framebuffer_scanout_show(&scanout, pixels.data(), pixels.size() * 4, board_width, board_height);
    }

    uint32_t pixel(uint32_t x, uint32_t y) const {
        return pixels[static_cast<size_t>(y) * board_width + x];
    }

    int memfd = -1, changed = -1;
    uint64_t bytes = 0;
    void* mapped = MAP_FAILED;
    framebuffer_shared* page = nullptr;
    framebuffer_scanout scanout;
    bool scanout_open = false;
    std::vector<uint32_t> pixels;
};

TEST_F(FramebufferScanout, ConvertsOnlyOutsideVyxsOwnMode) {
    open_scanout();
    EXPECT_FALSE(framebuffer_scanout_converting(&scanout));
    show();
    for (uint32_t value : pixels) {
        ASSERT_EQ(value, before);
    }
    set_rgb565_mode(4, 2, 6, 4);
    EXPECT_TRUE(framebuffer_scanout_converting(&scanout));
    // Going back to the pixel file's slot is what ends the conversion; the generation grows here
    // as with any other mode set.
    set_mode(framebuffer_variable_info({board_width, board_height}), framebuffer_pixel_file_slot);
    EXPECT_FALSE(framebuffer_scanout_converting(&scanout));
}

TEST_F(FramebufferScanout, ShowsThePannedRowsOfAnRgb565ModeCentredWithBlackAround) {
    open_scanout();
    set_rgb565_mode(4, 2, 6, 4);
    // Both offsets matter: columns 1 to 4 of 6 and rows 2 to 3 of 4 are visible, so the row offset
    // is at its limit. Board pixel (2, 2) must then show rgb565(1, 2).
    pan(1, 2);
    show();
    const uint32_t left = (board_width - 4) / 2, top = (board_height - 2) / 2;
    for (uint32_t y = 0; y < board_height; y++) {
        for (uint32_t x = 0; x < board_width; x++) {
            const bool inside = x >= left && x < left + 4 && y >= top && y < top + 2;
            const uint32_t expected = inside ? xrgb(rgb565(x - left + 1, y - top + 2)) : 0;
            ASSERT_EQ(pixel(x, y), expected) << "at " << x << "," << y;
        }
    }
}

TEST_F(FramebufferScanout, APanShowsItsRowsAndLeavesWhatIsAroundTheMode) {
    open_scanout();
    set_rgb565_mode(4, 2, 6, 4);
    pan(1, 2);
    show();
    pixels[0] = before;  // drawn over by someone else since: a pan does not clear it
    // The same generation with other offsets: the four by two picture is rewritten from row 1,
    // while the marker at (0, 0), outside it, has to survive.
    pan(0, 1);
    show();
    EXPECT_EQ(pixel(0, 0), before);
    for (uint32_t y = 0; y < 2; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            ASSERT_EQ(pixel(2 + x, 2 + y), xrgb(rgb565(x, 1 + y))) << "at " << x << "," << y;
        }
    }
}

TEST_F(FramebufferScanout, ANewModeClearsAroundItAgain) {
    open_scanout();
    set_rgb565_mode(4, 2, 6, 4);
    show();
    pixels[0] = before;
    // A 2x2 mode is centred at left 3, top 2, inside the area the 4x2 one covered. Column 2 and
    // column 5 of the old picture fall outside the new one and turn black only if the whole buffer
    // is cleared.
    set_rgb565_mode(2, 2, 2, 2);
    show();
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(pixel(2, 2), 0u);  // the old mode's picture, outside the new one
    EXPECT_EQ(pixel(3, 2), xrgb(rgb565(0, 0)));
    EXPECT_EQ(pixel(4, 3), xrgb(rgb565(1, 1)));
}

// An 8-bit mode's indices are shown through the board's colour map, which the
// server looks up again only when a put has changed it.
TEST_F(FramebufferScanout, AnEightBitModeIsShownThroughTheColourMapAsItChanges) {
    open_scanout();
    fb_var_screeninfo mode = framebuffer_variable_info({board_width, board_height});
    mode.xres = mode.xres_virtual = 4;
    mode.yres = mode.yres_virtual = 2;
    mode.bits_per_pixel = 8;
    ASSERT_TRUE(framebuffer_check_mode(&mode, {board_width, board_height}));
    set_mode(mode, (page->generation + 1) % framebuffer_slot_count);
    // One byte per pixel and a virtual width equal to the visible one, so the eight indices below
    // are the two rows of four, back to back.
    uint8_t* memory = static_cast<uint8_t*>(mapped) + framebuffer_slots_offset + page->slot * page->slot_bytes;
    const uint8_t indices[8] = {0, 1, 6, 15, 16, 200, 255, 9};
    memcpy(memory, indices, sizeof indices);
    show();
    // The default map: the console's colours, black past them.
    const uint32_t defaults[8] = {0x000000, 0x0000aa, 0xaa5500, 0xffffff, 0, 0, 0, 0x5555ff};
    for (uint32_t i = 0; i < 8; i++) {
        ASSERT_EQ(pixel(2 + i % 4, 2 + i / 4), defaults[i]) << i;
    }
    EXPECT_EQ(pixel(0, 0), 0u);
    // A put: the registers and the generation change together.
    framebuffer_shared_lock(page);
    // Registers are 16 bits wide and the high byte is what shows: 0x12ff, 0x3400 and 0xfe00 give
    // 0x1234fe. The 0xff in red's low byte would expose rounding up to 0x13.
    page->colours.red[200] = 0x12ff;
    page->colours.green[200] = 0x3400;
    page->colours.blue[200] = 0xfe00;
    page->colours_generation++;
    framebuffer_shared_unlock(page);
    show();
    // Index 200 is the sixth pixel drawn, so it sits at (2 + 5 % 4, 2 + 5 / 4) = (3, 3). Index 15
    // at (5, 2) checks that the other registers kept their colours.
    EXPECT_EQ(pixel(3, 3), 0x1234feu);
    EXPECT_EQ(pixel(5, 2), 0xffffffu);
    // Registers written without a put are not looked up again.
    page->colours.red[255] = 0xffff;
    // The colours generation has not moved since the last frame, so the lookup built then is used
    // again and index 255 stays black.
    show();
    EXPECT_EQ(pixel(4, 3), 0x000000u);
}

TEST_F(FramebufferScanout, AModeLargerThanThePixelFileShowsNothing) {
    open_scanout();
    set_rgb565_mode(board_width, board_height, board_width, board_height);
    // The buffer has the full length for its reduced size, so it passes the length check, and it
    // is the mode's 8 columns against 7 that stop the frame. The second buffer does the same for
    // rows, 6 against 5.
    std::vector<uint32_t> narrower(static_cast<size_t>(board_width - 1) * board_height, before);
    framebuffer_scanout_show(&scanout, narrower.data(), narrower.size() * 4, board_width - 1, board_height);
    std::vector<uint32_t> lower(static_cast<size_t>(board_width) * (board_height - 1), before);
    framebuffer_scanout_show(&scanout, lower.data(), lower.size() * 4, board_width, board_height - 1);
    for (uint32_t value : narrower) {
        ASSERT_EQ(value, before);
    }
    for (uint32_t value : lower) {
        ASSERT_EQ(value, before);
    }
    show();  // the mode fits vyx's own size
    EXPECT_EQ(pixel(0, 0), xrgb(rgb565(0, 0)));
}

// A page as a process of the command may write it, past what FBIOPUT_VSCREENINFO
// lets through: the server reads it on every frame and must not trust it.
struct tampering {
    const char* name;
    // Called with the shared lock held, so it must not take the lock itself.
    void (*tamper)(framebuffer_shared* page);
};

// Each entry alters a valid 4x2 mode in a 6x4 virtual area. The wrapping offsets are picked to
// pass a 32-bit sum: 0xfffffffe + 4 becomes 2, which is below 6, so the bounds have to be added in
// 64 bits. An xoffset of 3 misses by one, as 3 + 4 = 7.
const tampering tamperings[] = {
    {"slot_just_past_the_last", [](framebuffer_shared* p) { p->slot = framebuffer_slot_count; }},
    {"slot_far_past_the_memory", [](framebuffer_shared* p) { p->slot = 0x7fffffffu; }},
    {"yoffset_beyond_the_virtual_area", [](framebuffer_shared* p) { p->mode.yoffset = 1u << 20; }},
    {"yoffset_wrapping_32_bits", [](framebuffer_shared* p) { p->mode.yoffset = 0xffffffffu - 1; }},
    {"xoffset_wrapping_32_bits", [](framebuffer_shared* p) { p->mode.xoffset = 0xffffffffu - 1; }},
    {"xoffset_beyond_the_line", [](framebuffer_shared* p) { p->mode.xoffset = 3; }},
    {"bpp_0", [](framebuffer_shared* p) { p->mode.bits_per_pixel = 0; }},
    {"bpp_12", [](framebuffer_shared* p) { p->mode.bits_per_pixel = 12; }},
    {"bpp_48", [](framebuffer_shared* p) { p->mode.bits_per_pixel = 48; }},
    {"xres_virtual_smaller_than_xres", [](framebuffer_shared* p) { p->mode.xres_virtual = 1; }},
    {"yres_virtual_smaller_than_yres", [](framebuffer_shared* p) { p->mode.yres_virtual = 1; }},
    {"no_width", [](framebuffer_shared* p) { p->mode.xres = 0; }},
    {"no_height", [](framebuffer_shared* p) { p->mode.yres = 0; }},
    {"virtual_area_larger_than_the_slot",
     [](framebuffer_shared* p) {
         p->mode.yres_virtual = 0x7fffffffu;
         // The offset plus the 2 visible rows equals the virtual height exactly, so the offset
         // check passes and only the comparison with the slot's size can refuse it.
         p->mode.yoffset = 0x7fffffffu - 2;
     }},
    {"virtual_area_whose_size_wraps",
     [](framebuffer_shared* p) {
         p->mode.bits_per_pixel = 32;
         // At 4 bytes a pixel the area is 2^31 * 2^31 * 4 = 2^64 bytes, which becomes 0 in 64 bits
         // and would seem to fit any slot if simply multiplied.
         p->mode.xres_virtual = p->mode.yres_virtual = 0x80000000u;
         p->mode.yoffset = 1;
     }},
};

class FramebufferScanoutTampered : public FramebufferScanout, public testing::WithParamInterface<tampering> {};

TEST_P(FramebufferScanoutTampered, ShowsNothingAndTheNextGoodModeAgain) {
    open_scanout();
    set_rgb565_mode(4, 2, 6, 4);
    framebuffer_shared_lock(page);
    GetParam().tamper(page);
    // Released before show, which takes the same lock and would otherwise spin through all its
    // tries.
    framebuffer_shared_unlock(page);
    show();
    for (uint32_t value : pixels) {
        // Holds for the border too: the mode is checked before the buffer is cleared, so a refused
        // frame writes nothing at all.
        ASSERT_EQ(value, before);
    }
    // Rewrites the whole mode and the slot, which undoes every alteration in the table, and raises
    // the generation so that the next frame clears.
    set_rgb565_mode(4, 2, 6, 4);
    show();
    EXPECT_EQ(pixel(2, 2), xrgb(rgb565(0, 0)));
    EXPECT_EQ(pixel(0, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pages, FramebufferScanoutTampered, testing::ValuesIn(tamperings),
                         [](const testing::TestParamInfo<tampering>& row) { return std::string(row.param.name); });

// The slots' size is the memory the server mapped, never the page's word for it.
TEST_F(FramebufferScanout, TheSlotSizeIsTheMemorysOwn) {
    open_scanout();
    set_rgb565_mode(4, 2, 6, 4);
    const uint64_t real = page->slot_bytes;
    page->slot_bytes = 1ull << 40;
    // The scan-out worked out its slot size from the mapped length when it was opened, so the
    // page's altered value must not change the picture.
    show();
    page->slot_bytes = real;
    EXPECT_EQ(pixel(2, 2), xrgb(rgb565(0, 0)));
    EXPECT_EQ(pixel(5, 3), xrgb(rgb565(3, 1)));
}

TEST_F(FramebufferScanout, PixelsShorterThanTheirSizeAreLeftAlone) {
    open_scanout();
    set_rgb565_mode(4, 2, 6, 4);
    std::vector<uint32_t> one(1, before);
    // 4 bytes against the 192 that an 8x6 buffer needs: show returns before it reads the page.
    framebuffer_scanout_show(&scanout, one.data(), one.size() * 4, board_width, board_height);
    EXPECT_EQ(one[0], before);
}

// The memory cannot be shrunk under the server's mapping (reading past its end
// would kill the server), and memory that could be is not mapped.
TEST_F(FramebufferScanout, TheMemoryCannotShrinkAndMemoryThatCouldIsRefused) {
    EXPECT_EQ(ftruncate(memfd, framebuffer_slots_offset), -1);
    EXPECT_EQ(errno, EPERM);
    // Created without MFD_ALLOW_SEALING, so it lacks the shrink seal. It is given the full size
    // below, which leaves the missing seal as the only reason to refuse it.
    const int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(ftruncate(unsealed, static_cast<off_t>(bytes)), 0);
    framebuffer_scanout other;
    // A duplicate, because the scan-out takes the eventfd even when the open fails and its close
    // releases it; the fixture's own descriptor stays open for TearDown.
    const int event = dup(changed);
    EXPECT_FALSE(framebuffer_scanout_open(unsealed, event, &other));
    EXPECT_FALSE(framebuffer_scanout_converting(&other));
    framebuffer_scanout_close(&other);
    close(unsealed);
}

// The command started in a mode of its own, smaller than vyx.
class FramebufferScanoutStartingInRgb565 : public FramebufferScanout {
protected:
    bool first_mode(fb_var_screeninfo* mode) override {
        return rgb565_mode(4, 2, 4, 2, mode);
    }
};

TEST_F(FramebufferScanoutStartingInRgb565, TheFirstFrameShowsTheModeOnBlack) {
    open_scanout();
    ASSERT_TRUE(framebuffer_scanout_converting(&scanout));
    // No mode is set in this test, so the pattern has to be drawn explicitly. The border still
    // turns black because opening records a generation one below the page's, which makes the first
    // frame count as a new mode.
    draw();
    show();
    for (uint32_t y = 0; y < board_height; y++) {
        for (uint32_t x = 0; x < board_width; x++) {
            const bool inside = x >= 2 && x < 6 && y >= 2 && y < 4;
            ASSERT_EQ(pixel(x, y), inside ? xrgb(rgb565(x - 2, y - 2)) : 0) << "at " << x << "," << y;
        }
    }
}

// The syscall the thread tid of this process is blocked in, as /proc tells; -1 if unknown.
long blocked_in(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    // The stream's state is tested rather than the number: a running thread's entry is a word, and
    // a failed extraction stores 0, which is itself a valid syscall number.
    return file ? number : -1;
}

TEST_F(FramebufferScanout, AFrameWakesTheProgramWaitingForIt) {
    open_scanout();
    // The waiter maps the memfd itself, as a program of the command does.
    void* own = mmap(nullptr, framebuffer_slots_offset, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    ASSERT_NE(own, MAP_FAILED);
    framebuffer_shared* waiter_page = static_cast<framebuffer_shared*>(own);
    // Read before the thread starts. If a frame were counted before the wait began, the kernel
    // would see a value other than this one and return at once instead of sleeping.
    const uint32_t seen = __atomic_load_n(&waiter_page->frames, __ATOMIC_ACQUIRE);
    std::atomic<pid_t> waiter_tid{0};
    long waited = 1;
    int waited_errno = 0;
    std::thread waiter([&] {
        waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
        timespec timeout = {10, 0};  // a frame that wakes nobody fails here rather than hangs
        // FUTEX_WAIT without the private flag matches waiters by the shared memory behind the
        // address, so the wake through the scan-out's separate mapping reaches this one.
        waited = syscall(SYS_futex, &waiter_page->frames, FUTEX_WAIT, seen, &timeout, nullptr, 0);
        // errno belongs to the thread, so it is copied here; the join below makes both plain
        // variables readable by the test.
        waited_errno = errno;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the thread is really blocked in the futex call, since knowing its id only proves
    // that it started. The deadline keeps a system where the state cannot be read from looping
    // forever.
    while ((waiter_tid == 0 || blocked_in(waiter_tid) != SYS_futex) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool asleep = waiter_tid != 0 && blocked_in(waiter_tid) == SYS_futex;
    framebuffer_scanout_frame_done(&scanout);
    waiter.join();
    munmap(own, framebuffer_slots_offset);
    // Asserted only after the join: leaving the test early with the thread still joinable would
    // terminate the process.
    ASSERT_TRUE(asleep);
    EXPECT_EQ(waited, 0) << "futex wait ended with errno " << waited_errno;
    EXPECT_EQ(__atomic_load_n(&page->frames, __ATOMIC_ACQUIRE), seen + 1);
}

TEST_F(FramebufferScanout, VsyncIsWantedForASecondAfterAWait) {
    open_scanout();
    const int64_t wait_ns = 5000000000;
    EXPECT_FALSE(framebuffer_scanout_vsync_wanted(&scanout, wait_ns));  // nobody ever waited
    __atomic_store_n(&page->vsync_wanted_ns, wait_ns, __ATOMIC_RELEASE);
    EXPECT_TRUE(framebuffer_scanout_vsync_wanted(&scanout, wait_ns));
    // The window is half open: 999999999 ns after the wait still counts, and exactly 1000000000 ns
    // no longer does.
    EXPECT_TRUE(framebuffer_scanout_vsync_wanted(&scanout, wait_ns + 999999999));
    EXPECT_FALSE(framebuffer_scanout_vsync_wanted(&scanout, wait_ns + 1000000000));
}

bool readable(int fd) {
    pollfd polled = {fd, POLLIN, 0};
    // A timeout of 0 makes poll report the present state without waiting.
    return poll(&polled, 1, 0) == 1 && (polled.revents & POLLIN) != 0;
}

TEST_F(FramebufferScanout, AModeChangeIsPolledForAndDrained) {
    open_scanout();
    const int fd = framebuffer_scanout_changed_fd(&scanout);
    ASSERT_EQ(fd, changed);
    EXPECT_FALSE(readable(fd));
    const uint64_t one = 1;
    ASSERT_EQ(write(changed, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // An eventfd adds up what is written, so the two signals become a count of 2 that a single
    // read takes whole; one drain covers any number of mode changes.
    ASSERT_EQ(write(changed, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(readable(fd));
    framebuffer_scanout_drain_changed(&scanout);
    EXPECT_FALSE(readable(fd));
    framebuffer_scanout_drain_changed(&scanout);  // nothing pending: returns at once
    EXPECT_FALSE(readable(fd));
}

TEST_F(FramebufferScanout, WithoutTheMemoryItConvertsNothingButStillDrains) {
    ASSERT_FALSE(framebuffer_scanout_open(-1, changed, &scanout));  // no memfd to map
    // Set by hand although the open failed, because the eventfd was taken all the same and
    // TearDown must close it through the scan-out.
    scanout_open = true;
    EXPECT_EQ(framebuffer_scanout_changed_fd(&scanout), changed);
    set_rgb565_mode(4, 2, 6, 4);
    // Together with the mode just set, this gives a page on which a mapped scan-out would answer
    // true to both questions below, so the false answers come from having no mapping.
    __atomic_store_n(&page->vsync_wanted_ns, int64_t{5}, __ATOMIC_RELEASE);
    EXPECT_FALSE(framebuffer_scanout_converting(&scanout));
    EXPECT_FALSE(framebuffer_scanout_vsync_wanted(&scanout, 5));
    show();
    for (uint32_t value : pixels) {
        ASSERT_EQ(value, before);
    }
    const uint32_t frames = page->frames;
    framebuffer_scanout_frame_done(&scanout);
    EXPECT_EQ(page->frames, frames);
}

TEST_F(FramebufferScanout, CloseReleasesTheEventfdAndResets) {
    open_scanout();
    framebuffer_scanout_close(&scanout);
    scanout_open = false;
    EXPECT_EQ(fcntl(changed, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // The number may be reused for another descriptor once closed, so TearDown must not close it
    // again.
    changed = -1;
    EXPECT_EQ(framebuffer_scanout_changed_fd(&scanout), -1);
    EXPECT_FALSE(framebuffer_scanout_converting(&scanout));
}

}  // namespace
