// The pretended framebuffer's answers, for several sizes, and the paths that name it.
#include "devices/framebuffer/framebuffer_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>

#include <cerrno>
#include <cstring>
#include <string>

// Runs its TEST_P cases once for each size in the Sizes list; the size comes from GetParam() and
// the fixture holds no state. Plain TESTs can use the same suite name, because gtest registers the
// parameterized suite under its prefix, as Sizes/FramebufferAnswers.
class FramebufferAnswers : public testing::TestWithParam<fbdev_size> {};

// The geometry and bitfields are compared field by field, but the timings only through the refresh
// rate they add up to and through being nonzero. The blanking can therefore change without
// touching this test, as long as the pixel clock follows it.
TEST_P(FramebufferAnswers, VariableInfoDescribesTheSizeIn32BitBgraAt60Hz) {
    const fbdev_size size = GetParam();
    const fb_var_screeninfo var = framebuffer_variable_info(size);
    EXPECT_EQ(var.xres, size.width);
    EXPECT_EQ(var.yres, size.height);
    EXPECT_EQ(var.xres_virtual, size.width);
    EXPECT_EQ(var.yres_virtual, size.height);
    EXPECT_EQ(var.xoffset, 0u);
    EXPECT_EQ(var.yoffset, 0u);
    EXPECT_EQ(var.bits_per_pixel, 32u);
    EXPECT_EQ(var.grayscale, 0u);
    EXPECT_EQ(var.nonstd, 0u);
    // Offset, length and msb_right, in the order red, green, blue, transp. Blue at bit 0 is the
    // first byte of a little-endian word and alpha at bit 24 the last, which is the BGRA of the
    // test's name.
    const fb_bitfield expected[4] = {{16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 8, 0}};
    const fb_bitfield* actual[4] = {&var.red, &var.green, &var.blue, &var.transp};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actual[i]->offset, expected[i].offset) << "channel " << i;
        EXPECT_EQ(actual[i]->length, expected[i].length) << "channel " << i;
        EXPECT_EQ(actual[i]->msb_right, 0u) << "channel " << i;
    }
    // The refresh rate a tool like fbset computes from the timings.
    ASSERT_GT(var.pixclock, 0u);
    // pixclock is picoseconds per pixel, so 10^12 divided by it, by the pixels of a whole line and
    // by the lines of a whole frame gives frames a second. The tolerance covers rounding to whole
    // picoseconds: 7680x4320 has 7840 x 4343 pixels with blanking, a clock of 489 and so about
    // 60.06 Hz.
    const double line = double(var.xres) + var.left_margin + var.right_margin + var.hsync_len;
    const double frame = double(var.yres) + var.upper_margin + var.lower_margin + var.vsync_len;
    EXPECT_NEAR(1e12 / var.pixclock / line / frame, 60.0, 0.1);
    EXPECT_GT(var.hsync_len, 0u);
    EXPECT_GT(var.vsync_len, 0u);
    EXPECT_EQ(var.vmode & FB_VMODE_MASK, static_cast<uint32_t>(FB_VMODE_NONINTERLACED));
}

// The expected byte count is reckoned in 64 bits, so a 32-bit wrap in smem_len would show up as a
// difference. For 1024x768 the line is 4096 bytes and the memory 3145728.
TEST_P(FramebufferAnswers, FixedInfoIsPackedTruecolourWithTheFileSize) {
    const fbdev_size size = GetParam();
    const fb_fix_screeninfo fix = framebuffer_fixed_info(size);
    EXPECT_EQ(std::string(fix.id, strnlen(fix.id, sizeof fix.id)), "vyx");
    EXPECT_EQ(fix.smem_len, static_cast<uint64_t>(size.width) * size.height * 4);
    EXPECT_EQ(fix.smem_len, fbdev_file_bytes(size));
    EXPECT_EQ(fix.line_length, size.width * 4);
    EXPECT_EQ(fix.type, static_cast<uint32_t>(FB_TYPE_PACKED_PIXELS));
    EXPECT_EQ(fix.visual, static_cast<uint32_t>(FB_VISUAL_TRUECOLOR));
    EXPECT_EQ(fix.xpanstep, 1);
    EXPECT_EQ(fix.ypanstep, 1);
    EXPECT_EQ(fix.ywrapstep, 0);
}

// The range of sizes strains the clock from both sides: at 2x2 the blanking dominates, 162 x 25
// pixels a frame and a clock above 4 million, while at 7680x4320 the clock is small and its
// rounding counts most.
INSTANTIATE_TEST_SUITE_P(Sizes, FramebufferAnswers,
                         testing::Values(fbdev_size{1024, 768}, fbdev_size{800, 480}, fbdev_size{64, 48},
                                         fbdev_size{2, 2}, fbdev_size{3840, 2160}, fbdev_size{7680, 4320}),
                         [](const testing::TestParamInfo<fbdev_size>& row) {
                             // gtest takes only letters, digits and underscores in a parameter's
                             // name and wants each name unique, so a size reads as 1024x768.
                             return std::to_string(row.param.width) + "x" + std::to_string(row.param.height);
                         });

// The width is 2^29 - 1, so a line is 2^31 - 4 = 2147483644 bytes, which is also the whole memory
// at one row. With blanking a frame has 536871071 x 24 pixels; at 60 a second that leaves about
// 1.3 ps a pixel, which rounds to 1. A zero clock would make programs that compute the refresh
// rate divide by zero.
TEST(FramebufferAnswers, TheLargestSizeStillHasAPixelClockAndItsByteCount) {
    const fbdev_size size = {536870911, 1};
    EXPECT_GT(framebuffer_variable_info(size).pixclock, 0u);
    EXPECT_EQ(framebuffer_fixed_info(size).smem_len, 2147483644u);
}

// One FBIOPUT_VSCREENINFO request on an 800x600 framebuffer, from vyx's own mode
// with some fields changed, and the mode a driver sets for it (or none).
struct mode_case {
    const char* name;
    // Edits the request in place. Being a plain function pointer, it takes lambdas only if they
    // capture nothing, so each case has to carry its numbers in its own body.
    void (*ask)(fb_var_screeninfo*);
    bool accepted;
    // The request as framebuffer_check_mode must leave it; not read when accepted is false.
    uint32_t xres, yres, xres_virtual, yres_virtual, bits_per_pixel;
    fb_bitfield red, green, blue, transp;
    // What framebuffer_mode_format and framebuffer_mode_fixed_info must answer for the accepted
    // mode: the fourcc, the bytes of a virtual line, and that line times yres_virtual.
    uint32_t format, line_length, memory;
};

// Holds no state; each Requests case below reaches the one TEST_P of this suite through
// GetParam().
class FramebufferModes : public testing::TestWithParam<mode_case> {};

// The limits in the cases below follow from this size: two pictures at 32 bpp are 3840000 bytes,
// and whole pages of 4096 make that 938 pages, 3842048 bytes. Changing the size means working out
// every expected number and border again.
static const fbdev_size board = {800, 600};

// Takes one request through the path an FBIOPUT_VSCREENINFO follows in the model: build vyx's own
// mode, change it, check it, then derive the format and fixed info from the rounded result. A
// refused case ends early, after showing that the request was not altered.
TEST_P(FramebufferModes, AreCheckedAndRoundedAsADriverDoes) {
    const mode_case& c = GetParam();
    fb_var_screeninfo request = framebuffer_variable_info(board);
    c.ask(&request);
    // The check rewrites its argument, so the request is kept here for comparison.
    // fb_var_screeninfo consists of 32-bit fields without padding, which lets memcmp compare it
    // exactly.
    const fb_var_screeninfo asked = request;
    ASSERT_EQ(framebuffer_check_mode(&request, board), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(memcmp(&request, &asked, sizeof request), 0) << "a refused request is left as it was";
        return;
    }
    EXPECT_EQ(request.xres, c.xres);
    EXPECT_EQ(request.yres, c.yres);
    EXPECT_EQ(request.xres_virtual, c.xres_virtual);
    EXPECT_EQ(request.yres_virtual, c.yres_virtual);
    EXPECT_EQ(request.bits_per_pixel, c.bits_per_pixel);
    const fb_bitfield* actual[4] = {&request.red, &request.green, &request.blue, &request.transp};
    const fb_bitfield expected[4] = {c.red, c.green, c.blue, c.transp};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actual[i]->offset, expected[i].offset) << "channel " << i;
        EXPECT_EQ(actual[i]->length, expected[i].length) << "channel " << i;
    }
    EXPECT_EQ(framebuffer_mode_format(request), c.format);
    // Taken from the rounded request, not the asked one: a request for 15 bpp must give the line
    // of a 16 bpp mode, 800 x 2 = 1600 bytes.
    const fb_fix_screeninfo fix = framebuffer_mode_fixed_info(request);
    EXPECT_EQ(fix.line_length, c.line_length);
    EXPECT_EQ(fix.smem_len, c.memory);
    // The timings are the mode's own 60 Hz ones.
    const double line = double(request.xres) + request.left_margin + request.right_margin + request.hsync_len;
    // Timings follow the visible size and not the virtual one, so a double-buffered mode keeps the
    // same 60 Hz as a single one.
    const double frame = double(request.yres) + request.upper_margin + request.lower_margin + request.vsync_len;
    EXPECT_NEAR(1e12 / request.pixclock / line / frame, 60.0, 0.2);
    // A driver's answer is a mode it accepts again unchanged.
    fb_var_screeninfo again = request;
    ASSERT_TRUE(framebuffer_check_mode(&again, board));
    // Holds only if each rounding step leaves its own result alone: 15 bpp became 16, which stays
    // 16, and the red and blue offsets written the first time must be read back as the same
    // channel order. Programs commonly get the mode, change a field and put it back, so drift here
    // would change modes nobody asked to change.
    EXPECT_EQ(memcmp(&again, &request, sizeof again), 0);
    EXPECT_TRUE(framebuffer_same_mode(again, request));
}

// The expected mode stays zeroed, accepted being false with it, since the test returns before it
// would read those fields.
static mode_case refused(const char* name, void (*ask)(fb_var_screeninfo*)) {
    mode_case made = {};
    made.name = name;
    made.ask = ask;
    return made;
}

// The bitfields the check writes for the usual channel order, red in the high bits. none stands
// for a channel without bits, as transp is at 8, 16 and 24 bpp.
static const fb_bitfield r565 = {11, 5, 0}, g565 = {5, 6, 0}, b565 = {0, 5, 0}, none = {0, 0, 0};
static const fb_bitfield r8 = {16, 8, 0}, g8 = {8, 8, 0}, b8 = {0, 8, 0}, a8 = {24, 8, 0};

// Each lambda starts from vyx's own 32 bpp mode, so the fields it does not name keep those values.
// In rgb565_from_32_bit_fields red is still at bit 16 and blue at 0 when the depth becomes 16;
// that is not the swapped order, so the check writes RGB565's fields.
INSTANTIATE_TEST_SUITE_P(
    Requests, FramebufferModes,
    testing::Values(
        mode_case{"vyxs_own", [](fb_var_screeninfo*) {}, true, 800, 600, 800, 600, 32, r8, g8, b8, a8,
                  DRM_FORMAT_XRGB8888, 3200, 1920000},
        mode_case{"rgb565_from_32_bit_fields", [](fb_var_screeninfo* v) { v->bits_per_pixel = 16; }, true, 800, 600,
                  800, 600, 16, r565, g565, b565, none, DRM_FORMAT_RGB565, 1600, 960000},
        mode_case{"rgb565_as_asked",
                  [](fb_var_screeninfo* v) {
                      // With the bitfields already right for 16 bpp, the answer must equal that of
                      // the case above, which leaves the 32-bit ones in place.
                      v->bits_per_pixel = 16;
                      v->red = r565;
                      v->green = g565;
                      v->blue = b565;
                      v->transp = none;
                  },
                  true, 800, 600, 800, 600, 16, r565, g565, b565, none, DRM_FORMAT_RGB565, 1600, 960000},
        mode_case{"bgr565",
                  [](fb_var_screeninfo* v) {
                      // At 16 bpp the swapped order is taken only when red is at 0 and blue at 11
                      // together; green stays at 5 and need not be asked for.
                      v->bits_per_pixel = 16;
                      v->red = {0, 5, 0};
                      v->blue = {11, 5, 0};
                  },
                  true, 800, 600, 800, 600, 16, {0, 5, 0}, g565, {11, 5, 0}, none, DRM_FORMAT_BGR565, 1600, 960000},
        mode_case{"15_bpp_becomes_16", [](fb_var_screeninfo* v) { v->bits_per_pixel = 15; }, true, 800, 600, 800,
                  600, 16, r565, g565, b565, none, DRM_FORMAT_RGB565, 1600, 960000},
        mode_case{"rgb888", [](fb_var_screeninfo* v) { v->bits_per_pixel = 24; }, true, 800, 600, 800, 600, 24, r8,
                  g8, b8, none, DRM_FORMAT_RGB888, 2400, 1440000},
        mode_case{"bgr888",
                  [](fb_var_screeninfo* v) {
                      // At 24 and 32 bpp it is blue at 16, not 11, that goes with red at 0 to mark
                      // the swapped order.
                      v->bits_per_pixel = 24;
                      v->red = {0, 8, 0};
                      v->blue = {16, 8, 0};
                  },
                  true, 800, 600, 800, 600, 24, {0, 8, 0}, g8, {16, 8, 0}, none, DRM_FORMAT_BGR888, 2400, 1440000},
        mode_case{"xrgb8888_without_alpha", [](fb_var_screeninfo* v) { v->transp = none; }, true, 800, 600, 800, 600,
                  32, r8, g8, b8, none, DRM_FORMAT_XRGB8888, 3200, 1920000},
        mode_case{"xbgr8888",
                  [](fb_var_screeninfo* v) {
                      v->red = {0, 8, 0};
                      v->blue = {16, 8, 0};
                  },
                  true, 800, 600, 800, 600, 32, {0, 8, 0}, g8, {16, 8, 0}, a8, DRM_FORMAT_XBGR8888, 3200, 1920000},
        mode_case{"half_size",
                  [](fb_var_screeninfo* v) {
                      // The virtual size is reduced as well; left at 800x600 it would be kept,
                      // since the check raises a virtual size but never lowers it.
                      v->xres = v->xres_virtual = 400;
                      v->yres = v->yres_virtual = 300;
                  },
                  true, 400, 300, 400, 300, 32, r8, g8, b8, a8, DRM_FORMAT_XRGB8888, 1600, 480000},
        mode_case{"virtual_below_visible_is_raised",
                  [](fb_var_screeninfo* v) {
                      // Both virtual sizes are below the visible ones, one of them 0, and are
                      // raised to 640 and 480 instead of being refused.
                      v->xres = 640;
                      v->yres = 480;
                      v->xres_virtual = 10;
                      v->yres_virtual = 0;
                  },
                  true, 640, 480, 640, 480, 32, r8, g8, b8, a8, DRM_FORMAT_XRGB8888, 2560, 1228800},
        mode_case{"double_buffered", [](fb_var_screeninfo* v) { v->yres_virtual = 1200; }, true, 800, 600, 800, 1200,
                  32, r8, g8, b8, a8, DRM_FORMAT_XRGB8888, 3200, 3840000},
        mode_case{"double_buffered_panned",
                  [](fb_var_screeninfo* v) {
                      // 600 + 600 = 1200 is the last offset that fits: the visible area ends
                      // exactly at the virtual one's end.
                      v->yres_virtual = 1200;
                      v->yoffset = 600;
                  },
                  true, 800, 600, 800, 1200, 32, r8, g8, b8, a8, DRM_FORMAT_XRGB8888, 3200, 3840000},
        mode_case{"four_buffers_at_16_bpp",
                  [](fb_var_screeninfo* v) {
                      // Half the depth gives room for twice the pictures: 1600 x 2400 = 3840000
                      // bytes, within the 3842048 there are.
                      v->bits_per_pixel = 16;
                      v->yres_virtual = 2400;
                  },
                  true, 800, 600, 800, 2400, 16, r565, g565, b565, none, DRM_FORMAT_RGB565, 1600, 3840000},
        // Pseudocolour: indices into the colour map, a byte each, the bitfields as a driver reports them.
        mode_case{"pseudocolour_8_bpp", [](fb_var_screeninfo* v) { v->bits_per_pixel = 8; }, true, 800, 600, 800, 600,
                  8, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, none, DRM_FORMAT_C8, 800, 480000},
        mode_case{"1_bpp_becomes_8", [](fb_var_screeninfo* v) { v->bits_per_pixel = 1; }, true, 800, 600, 800, 600,
                  8, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, none, DRM_FORMAT_C8, 800, 480000},
        mode_case{"4_bpp_becomes_8", [](fb_var_screeninfo* v) { v->bits_per_pixel = 4; }, true, 800, 600, 800, 600,
                  8, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, none, DRM_FORMAT_C8, 800, 480000},
        mode_case{"12_bpp_becomes_16", [](fb_var_screeninfo* v) { v->bits_per_pixel = 12; }, true, 800, 600, 800,
                  600, 16, r565, g565, b565, none, DRM_FORMAT_RGB565, 1600, 960000},
        mode_case{"pseudocolour_panned_four_pictures",
                  [](fb_var_screeninfo* v) {
                      // The line length must come from the virtual width, 1000 bytes, and not the
                      // visible 800. The offset is again the last allowed, 2400 + 600 = 3000.
                      v->bits_per_pixel = 8;
                      v->xres_virtual = 1000;
                      v->yres_virtual = 3000;
                      v->yoffset = 2400;
                  },
                  true, 800, 600, 1000, 3000, 8, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, none, DRM_FORMAT_C8, 1000, 3000000},
        refused("pseudocolour_beyond_memory",
                [](fb_var_screeninfo* v) {
                    // At 800 bytes a line the memory holds 3842048 / 800 = 4802 whole lines, so
                    // this is the first count refused.
                    v->bits_per_pixel = 8;
                    v->yres_virtual = 4803;
                }),
        refused("triple_buffered_beyond_memory", [](fb_var_screeninfo* v) { v->yres_virtual = 1800; }),
        refused("wider_than_vyx", [](fb_var_screeninfo* v) { v->xres = v->xres_virtual = 801; }),
        refused("taller_than_vyx", [](fb_var_screeninfo* v) { v->yres = 601; }),
        refused("no_width", [](fb_var_screeninfo* v) { v->xres = 0; }),
        refused("no_depth", [](fb_var_screeninfo* v) { v->bits_per_pixel = 0; }),
        refused("deeper_than_32", [](fb_var_screeninfo* v) { v->bits_per_pixel = 48; }),
        refused("offset_beyond_virtual", [](fb_var_screeninfo* v) { v->yoffset = 1; }),
        refused("huge_virtual_width", [](fb_var_screeninfo* v) { v->xres_virtual = 0xffffffffu; }),
        // Virtual areas whose byte count wraps 64 bits (or whose line wraps 32) to one that would fit.
        refused("virtual_2_31_squared_wraps_to_nothing",
                [](fb_var_screeninfo* v) { v->xres_virtual = v->yres_virtual = 0x80000000u; }),
        refused("virtual_wrapping_to_a_small_size",
                [](fb_var_screeninfo* v) {
                    // Refusing this takes a check by division: the wrapped product, 166832 bytes,
                    // is well within the 3842048 available. The offsets are 0, so nothing else in
                    // the request is wrong.
                    v->xres_virtual = 2147529989u;  // x 4 x yres_virtual is 2^64 + 166832
                    v->yres_virtual = 2147437308u;
                }),
        refused("virtual_2_31_squared_at_16_bpp",
                [](fb_var_screeninfo* v) {
                    // A line is 2^32 bytes here, which is 0 in 32 bits, so the line has to be
                    // reckoned in 64 to be seen as too long.
                    v->bits_per_pixel = 16;
                    v->xres_virtual = v->yres_virtual = 0x80000000u;
                }),
        refused("virtual_2_31_squared_at_24_bpp",
                [](fb_var_screeninfo* v) {
                    // Three bytes a pixel make a line of 3 x 2^31 bytes, of which 32 bits would
                    // keep only 2^31.
                    v->bits_per_pixel = 24;
                    v->xres_virtual = v->yres_virtual = 0x80000000u;
                }),
        refused("virtual_all_ones", [](fb_var_screeninfo* v) { v->xres_virtual = v->yres_virtual = 0xffffffffu; }),
        refused("line_of_2_32_bytes", [](fb_var_screeninfo* v) { v->xres_virtual = 0x40000000u; }),
        refused("panned_inside_a_wrapping_virtual_area",
                [](fb_var_screeninfo* v) {
                    // The offsets are valid for once: 2^31 - 800 + 800 is exactly the virtual
                    // width, and the height likewise. The request passes the offset check, so the
                    // memory check alone must refuse it.
                    v->xres_virtual = v->yres_virtual = 0x80000000u;
                    v->xoffset = 0x80000000u - 800;
                    v->yoffset = 0x80000000u - 600;
                }),
        refused("offsets_wrapping_32_bits",
                [](fb_var_screeninfo* v) {
                    // Adding 800 to this offset gives 2^32, which is 0 in 32 bits and would pass
                    // as inside the virtual width; the height's sum does the same. The sums must
                    // be made in 64 bits.
                    v->xoffset = 0xffffffffu - 799;
                    v->yoffset = 0xffffffffu - 599;
                })),
    [](const testing::TestParamInfo<mode_case>& row) { return std::string(row.param.name); });

// A native mode uses the pixel file as its memory, so one wrongly taken for native would have its
// pixels read in the wrong layout. The test changes one property at a time and expects each change
// to end nativeness.
TEST(FramebufferModes, OnlyVyxsOwnModeIsNative) {
    const fb_var_screeninfo own = framebuffer_variable_info(board);
    EXPECT_TRUE(framebuffer_mode_is_native(own, board));
    // Alpha makes no difference: the native check looks at the sizes, the depth and red's offset,
    // not at transp.
    fb_var_screeninfo alphaless = own;
    alphaless.transp = {0, 0, 0};
    EXPECT_TRUE(framebuffer_mode_is_native(alphaless, board));
    // Depth, virtual height, size and channel order, one each.
    void (*changes[])(fb_var_screeninfo*) = {
        [](fb_var_screeninfo* v) { v->bits_per_pixel = 16; },
        [](fb_var_screeninfo* v) { v->yres_virtual = 1200; },
        [](fb_var_screeninfo* v) { v->xres = v->xres_virtual = 400; },
        [](fb_var_screeninfo* v) {
            v->red = {0, 8, 0};
            v->blue = {16, 8, 0};
        },
    };
    for (auto change : changes) {
        fb_var_screeninfo mode = own;
        change(&mode);
        // The check runs first so that modes are compared as they would be in force, with
        // bitfields and timings filled in.
        ASSERT_TRUE(framebuffer_check_mode(&mode, board));
        EXPECT_FALSE(framebuffer_mode_is_native(mode, board));
    }
}

// Ties the name table to the other functions: the mode made from a name must give the expected
// fourcc, keep vyx's size, and come through framebuffer_check_mode unchanged.
TEST(FramebufferModes, AFormatNameGivesVyxsSizeInThatFormat) {
    struct named {
        const char* name;
        uint32_t format, depth;
        bool alpha;
    };
    // The X and A names of an order share one fourcc and both keep an alpha field, since they are
    // the same mode; at 16 and 24 bpp there is no alpha.
    const named names[] = {{"rgb565", DRM_FORMAT_RGB565, 16, false},    {"bgr565", DRM_FORMAT_BGR565, 16, false},
                           {"rgb888", DRM_FORMAT_RGB888, 24, false},    {"bgr888", DRM_FORMAT_BGR888, 24, false},
                           {"xrgb8888", DRM_FORMAT_XRGB8888, 32, true}, {"argb8888", DRM_FORMAT_XRGB8888, 32, true},
                           {"xbgr8888", DRM_FORMAT_XBGR8888, 32, true}, {"abgr8888", DRM_FORMAT_XBGR8888, 32, true}};
    for (const named& n : names) {
        fb_var_screeninfo mode;
        ASSERT_TRUE(framebuffer_mode_of_format(n.name, board, &mode)) << n.name;
        EXPECT_EQ(mode.xres, 800u);
        EXPECT_EQ(mode.yres_virtual, 600u);
        EXPECT_EQ(mode.bits_per_pixel, n.depth) << n.name;
        EXPECT_EQ(framebuffer_mode_format(mode), n.format) << n.name;
        EXPECT_EQ(mode.transp.length != 0, n.alpha) << n.name;
        // The board's mode is one a program could have set.
        fb_var_screeninfo checked = mode;
        ASSERT_TRUE(framebuffer_check_mode(&checked, board)) << n.name;
        // A byte-for-byte match means that a program which reads the starting mode and sets it
        // again gets that same mode.
        EXPECT_EQ(memcmp(&checked, &mode, sizeof mode), 0) << n.name;
    }
    fb_var_screeninfo untouched = framebuffer_variable_info(board);
    // Names are matched exactly, so case and a trailing space count, and a null name is refused
    // before any comparison.
    const char* const wrongs[] = {"RGB565", "rgb555", "", "xrgb8888 ", nullptr};
    for (const char* wrong : wrongs) {
        EXPECT_FALSE(framebuffer_mode_of_format(wrong, board, &untouched));
    }
}

// A virtual area is accepted only if the memory holds it, up to its last byte;
// its line and size then fit their 32 bits. One line more is refused, however
// large the product, wrapped or not.
TEST(FramebufferModes, AVirtualAreaIsAcceptedOnlyIfTheMemoryHoldsIt) {
    // Two pictures of 1920000 bytes rounded up to whole pages. The rounding leaves 2048 bytes
    // over, less than one 3200-byte line at 32 bpp but enough for one more line of 1600 at 16 bpp.
    ASSERT_EQ(framebuffer_memory_limit(board), 3842048u);
    struct area {
        uint32_t bits_per_pixel, xres_virtual, yres_virtual;
        bool accepted;
    };
    // Rows come in pairs around the limit where they can. At 16 bpp 3842048 / 1600 gives 2401
    // lines. At 24 bpp a width of 1067 makes a line of 3201 bytes and 1200 lines fit; 1068 makes
    // 3204 and only 1199 do.
    const area areas[] = {
        {32, 800, 1200, true},
        {32, 800, 1201, false},
        {16, 800, 2401, true},
        {16, 800, 2402, false},
        {24, 1067, 1200, true},
        {24, 1068, 1200, false},
        {32, 0x80000000u, 0x80000000u, false},
        {32, 0x80000000u, 1, false},
        {32, 1, 0x80000000u, false},
        {16, 0xffffffffu, 0xffffffffu, false},
        {32, 2147529989u, 2147437308u, false},
        {32, 0x40000000u, 600, false},
    };
    for (const area& a : areas) {
        fb_var_screeninfo mode = framebuffer_variable_info(board);
        mode.bits_per_pixel = a.bits_per_pixel;
        // The visible size is cut down to the virtual one, since the check would otherwise raise a
        // virtual width of 1 to 800 and the row would test another area than the one it names.
        mode.xres = mode.xres < a.xres_virtual ? mode.xres : a.xres_virtual;
        mode.yres = mode.yres < a.yres_virtual ? mode.yres : a.yres_virtual;
        mode.xres_virtual = a.xres_virtual;
        mode.yres_virtual = a.yres_virtual;
        ASSERT_EQ(framebuffer_check_mode(&mode, board), a.accepted) << a.xres_virtual << "x" << a.yres_virtual;
        if (a.accepted) {
            const fb_fix_screeninfo fix = framebuffer_mode_fixed_info(mode);
            EXPECT_EQ(fix.line_length, a.xres_virtual * (a.bits_per_pixel / 8));
            // A 32-bit product is enough here: an accepted area is within the 3842048 bytes.
            EXPECT_EQ(fix.smem_len, fix.line_length * a.yres_virtual);
        }
    }
}

// The virtual area is 1000x1200 around a visible 800x600, so x may go up to 200 and y up to 600,
// both inclusive.
TEST(FramebufferPan, OffsetsMustKeepTheVisibleAreaInsideTheVirtualOne) {
    fb_var_screeninfo mode = framebuffer_variable_info(board);
    mode.bits_per_pixel = 16;
    mode.xres_virtual = 1000;
    mode.yres_virtual = 1200;
    // 2000 bytes a line x 1200 lines is 2400000, within the board's memory; the check also puts
    // the 16 bpp bitfields in place.
    ASSERT_TRUE(framebuffer_check_mode(&mode, board));
    struct pan {
        uint32_t x, y;
        bool accepted;
    };
    // For the last two, 32-bit sums would wrap to 400 and 300 and be taken as inside the area.
    for (const pan& p : {pan{0, 0, true}, pan{0, 600, true}, pan{200, 600, true}, pan{0, 601, false},
                         pan{201, 0, false}, pan{0, 0xffffffffu, false}, pan{0xffffffffu, 0, false},
                         // Sums that wrap 32 bits to an offset that would fit.
                         pan{0xffffffffu - 399, 0, false}, pan{0, 0xffffffffu - 299, false}}) {
        fb_var_screeninfo request = mode;
        request.xoffset = p.x;
        request.yoffset = p.y;
        EXPECT_EQ(framebuffer_accepts_pan(request, mode), p.accepted) << p.x << "," << p.y;
    }
    // vyx's own mode has no spare virtual area, so a single line of panning is already too much.
    const fb_var_screeninfo own = framebuffer_variable_info(board);
    fb_var_screeninfo request = own;
    request.yoffset = 1;
    EXPECT_FALSE(framebuffer_accepts_pan(request, own));
}

// A 400x300 mode centred in 800x600 has 200 pixels to its left and 150 lines above it. These are
// subtracted from the point, and the result is clamped so that a pointer over the border rests on
// the nearest edge.
TEST(FramebufferPointer, APointOfVyxsImageLandsInTheCentredModeClampedAtItsEdges) {
    fb_var_screeninfo mode = framebuffer_variable_info(board);
    mode.xres = mode.xres_virtual = 400;
    mode.yres = mode.yres_virtual = 300;
    struct point {
        int32_t x, y, mode_x, mode_y;
    };
    // 599, 449 is the last point inside the mode, giving 399, 299. At 650, 100 the axes are
    // clamped separately: x to 399 from 450, y to 0 from -50.
    for (const point& p : {point{200, 150, 0, 0}, point{400, 300, 200, 150}, point{599, 449, 399, 299},
                           point{0, 0, 0, 0}, point{799, 599, 399, 299}, point{650, 100, 399, 0}}) {
        int32_t x = p.x, y = p.y;
        framebuffer_point_in_mode(mode, board, &x, &y);
        EXPECT_EQ(x, p.mode_x) << p.x << "," << p.y;
        EXPECT_EQ(y, p.mode_y) << p.x << "," << p.y;
    }
    // At vyx's own size both borders are 0, so the point comes back unchanged.
    int32_t x = 123, y = 456;
    framebuffer_point_in_mode(framebuffer_variable_info(board), board, &x, &y);
    EXPECT_EQ(x, 123);
    EXPECT_EQ(y, 456);
}

// Both times are nanoseconds on the same clock; next_ns must be strictly later than now_ns.
struct vsync_case {
    int64_t now_ns, next_ns;
};

// Without state; each case is a pair of times from the Cases list.
class FramebufferVsync : public testing::TestWithParam<vsync_case> {};

// The function only computes the time of the boundary and does not sleep, so the test runs without
// waiting.
TEST_P(FramebufferVsync, WaitsForTheNextSixtiethOfASecond) {
    EXPECT_EQ(framebuffer_next_vsync_ns(GetParam().now_ns), GetParam().next_ns);
}

// Frame k begins at k x 10^9 / 60 ns rounded up: 16666667, 33333334, 50000000 and so on. A time
// exactly on a boundary leads to the following one, so a program waiting in a loop cannot get the
// same boundary twice. The rows near 10^9 show frame 60 meeting the next second, and the last, a
// day in, that only the part within the second decides the frame.
INSTANTIATE_TEST_SUITE_P(Cases, FramebufferVsync,
                         testing::Values(vsync_case{0, 16666667}, vsync_case{1, 16666667},
                                         vsync_case{16666666, 16666667}, vsync_case{16666667, 33333334},
                                         vsync_case{33333333, 33333334}, vsync_case{33333334, 50000000},
                                         vsync_case{50000000, 66666667}, vsync_case{983333333, 983333334},
                                         vsync_case{983333334, 1000000000}, vsync_case{999999999, 1000000000},
                                         vsync_case{1000000000, 1016666667},
                                         vsync_case{86400000000000 + 500000000, 86400000000000 + 516666667}));

TEST(FramebufferVsync, EveryBoundaryComesWithinOneFrameAndIsTheSameFromAnywhereBeforeIt) {
    // Boundaries lie 16666666 or 16666667 ns apart because of the rounding up, so the larger is
    // the longest wait there can be.
    const int64_t frame = 16666667;
    int64_t previous = framebuffer_next_vsync_ns(0);
    // The step is just under a millisecond and does not divide a frame evenly, so the times
    // sampled over three seconds fall at varying places within their frames and cross whole
    // seconds.
    for (int64_t now = 0; now < 3000000000; now += 999983) {
        const int64_t next = framebuffer_next_vsync_ns(now);
        EXPECT_GT(next, now);
        EXPECT_LE(next - now, frame);
        // One step back from the boundary leads to it too.
        EXPECT_EQ(framebuffer_next_vsync_ns(next - 1), next);
        // Later times may share a boundary but must never get an earlier one, also where the count
        // of frames starts again at a new second.
        EXPECT_GE(next, previous);
        previous = next;
    }
}

// A path as a program would hand it to open, and whether it names the framebuffer.
struct path_case {
    const char* path;
    bool device;
};

// Without state; the path and its answer come from GetParam().
class FramebufferDevicePath : public testing::TestWithParam<path_case> {};

// Paths are compared as text, without resolving them, so another spelling of the same file is not
// recognised.
TEST_P(FramebufferDevicePath, OnlyTheTwoAbsoluteNamesOfTheFirstDevice) {
    EXPECT_EQ(framebuffer_is_device_path(GetParam().path), GetParam().device);
}

// /dev//fb0 and the relative dev/fb0 are refused for that reason, as is a trailing slash. The null
// path must answer false and not reach the string comparison.
INSTANTIATE_TEST_SUITE_P(Cases, FramebufferDevicePath,
                         testing::Values(path_case{"/dev/fb0", true}, path_case{"/dev/fb/0", true},
                                         path_case{"/dev/fb1", false}, path_case{"/dev/fb/1", false},
                                         path_case{"/dev/fb0/", false}, path_case{"/dev/fb00", false},
                                         path_case{"/dev/fb", false}, path_case{"dev/fb0", false},
                                         path_case{"fb0", false}, path_case{"/dev//fb0", false},
                                         path_case{"/tmp/fb0", false}, path_case{"/DEV/FB0", false},
                                         path_case{"", false}, path_case{nullptr, false}));

TEST(FramebufferAnswers, AnEightBitModeIsPseudocolourWithAByteAPixel) {
    fb_var_screeninfo mode = framebuffer_variable_info(board);
    mode.bits_per_pixel = 8;
    // Wider than the visible 800, so that a line length taken from xres instead of xres_virtual
    // would show.
    mode.xres_virtual = 1024;
    ASSERT_TRUE(framebuffer_check_mode(&mode, board));
    const fb_fix_screeninfo fix = framebuffer_mode_fixed_info(mode);
    EXPECT_STREQ(fix.id, "vyx");
    EXPECT_EQ(fix.type, uint32_t{FB_TYPE_PACKED_PIXELS});
    EXPECT_EQ(fix.visual, uint32_t{FB_VISUAL_PSEUDOCOLOR});
    EXPECT_EQ(fix.line_length, 1024u);
    EXPECT_EQ(fix.smem_len, 1024u * 600);
    EXPECT_FALSE(framebuffer_mode_is_native(mode, board));
    // Every depth above it stays truecolour.
    for (uint32_t depth : {16u, 24u, 32u}) {
        // A fresh copy for each depth, since the check rewrites the mode it is given.
        fb_var_screeninfo deeper = framebuffer_variable_info(board);
        deeper.bits_per_pixel = depth;
        ASSERT_TRUE(framebuffer_check_mode(&deeper, board));
        EXPECT_EQ(framebuffer_mode_fixed_info(deeper).visual, uint32_t{FB_VISUAL_TRUECOLOR}) << depth;
    }
}

// Compares all 256 registers, so that a map filled only for its first 16 would fail, then reads a
// few back through the lookup to tie the 16-bit values to the colours shown.
TEST(FramebufferColours, TheDefaultMapIsTheSixteenConsoleColoursThenBlack) {
    framebuffer_colour_map map;
    // Filled with a value that is not expected in any register, so entries the function fails to
    // write cannot pass as black.
    memset(&map, 0x5a, sizeof map);
    framebuffer_default_colour_map(&map);
    // fbcmap.c's default_16_colors.
    const uint16_t red[16] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                              0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
    const uint16_t green[16] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                                0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
    const uint16_t blue[16] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                               0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};
    for (uint32_t i = 0; i < 256; i++) {
        EXPECT_EQ(map.red[i], i < 16 ? red[i] : 0) << i;
        EXPECT_EQ(map.green[i], i < 16 ? green[i] : 0) << i;
        EXPECT_EQ(map.blue[i], i < 16 ? blue[i] : 0) << i;
        EXPECT_EQ(map.transp[i], 0) << i;
    }
    uint32_t lookup[256];
    // Each 16-bit channel gives its upper byte: register 6 is 0xaaaa, 0x5555, 0x0000 and becomes
    // 0xaa5500.
    framebuffer_colour_lookup(map, lookup);
    EXPECT_EQ(lookup[0], 0x000000u);
    EXPECT_EQ(lookup[1], 0x0000aau);
    EXPECT_EQ(lookup[6], 0xaa5500u);  // brown
    EXPECT_EQ(lookup[9], 0x5555ffu);
    EXPECT_EQ(lookup[15], 0xffffffu);
    EXPECT_EQ(lookup[16], 0x000000u);
}

TEST(FramebufferColours, ARegisterIsShownByTheTopByteOfEachChannel) {
    framebuffer_colour_map map = {};
    // The three low bytes differ from the high ones, so taking the wrong byte or rounding up would
    // show: 0x12ff must give 0x12, not 0x13. Different values per channel also reveal swapped
    // channels.
    map.red[200] = 0x12ff;
    map.green[200] = 0x3400;
    map.blue[200] = 0xfe01;
    map.transp[200] = 0xffff;  // never shown: vyx has no alpha
    uint32_t lookup[256];
    framebuffer_colour_lookup(map, lookup);
    EXPECT_EQ(lookup[200], 0x1234feu);
}

// FBIOPUTCMAP's length, as fb_set_user_cmap and fb_alloc_cmap_gfp check it before
// reading the arrays.
TEST(FramebufferColours, APutsLengthIsCheckedAsTheKernelChecksIt) {
    // The limits are tested in the order they apply. 2097152 entries x 2 bytes is exactly 4 MiB
    // and passes; from 2^30 on E2BIG comes first, before the product is made, since it would no
    // longer fit.
    const struct {
        uint32_t len;
        int answer;
        const char* why;
    } cases[] = {
        {1, 0, "one register"},
        {256, 0, "the whole map"},
        {257, 0, "more than the map: the rest are refused by setcolreg, not the call"},
        {2097152, 0, "4 MiB an array, kmalloc's most"},
        {0, -EINVAL, "fb_copy_cmap into an empty map"},
        {2097153, -ENOMEM, "more than kmalloc gives"},
        {(1u << 30) - 1, -ENOMEM, "the largest length whose bytes fit an int"},
        {1u << 30, -E2BIG, "len x 2 is negative as an int"},
        {1u << 31, -E2BIG, "len x 2 wraps to 0"},
        {0xffffffffu, -E2BIG, "len x 2 wraps below len"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framebuffer_colour_put_length(c.len), c.answer) << c.len << ": " << c.why;
    }
}

// FBIOPUTCMAP's start, as fb_set_cmap and a driver's setcolreg take it once the
// arrays are read: which registers are set.
TEST(FramebufferColours, APutSetsTheRegistersOfTheMapItCovers) {
    // first repeats start even when count is 0, so a caller must go by count. From 250 there are
    // 256 - 250 = 6 registers left of the 10 asked for.
    const struct {
        uint32_t start, len;
        int answer;
        uint32_t first, count;
        const char* why;
    } cases[] = {
        {0, 256, 0, 0, 256, "the whole map"},
        {10, 5, 0, 10, 5, "inside it"},
        {250, 10, 0, 250, 6, "the loop stops at the first register setcolreg refuses"},
        {255, 1, 0, 255, 1, "the last register"},
        {256, 1, 0, 256, 0, "past the map: refused by setcolreg, answered 0"},
        {0x7fffffffu, 3, 0, 0x7fffffffu, 0, "the largest int start"},
        {0x80000000u, 1, -EINVAL, 0, 0, "negative as fb_set_cmap's int"},
        {0xffffffffu, 1, -EINVAL, 0, 0, "-1"},
    };
    for (const auto& c : cases) {
        // Reset for each row; the refused rows expect both still 0, which shows that a refusal
        // leaves the outputs unwritten.
        uint32_t first = 0, count = 0;
        EXPECT_EQ(framebuffer_colour_put_range(c.start, c.len, &first, &count), c.answer) << c.why;
        EXPECT_EQ(first, c.first) << c.why;
        EXPECT_EQ(count, c.count) << c.why;
    }
}

// FBIOGETCMAP, as fb_cmap_to_user copies from the map (start 0, 256 registers).
TEST(FramebufferColours, AGetGivesTheRegistersOfTheMapItAsksFor) {
    // Unlike a put, a get that starts past the map is an error rather than an empty success: 256
    // answers -EINVAL here. A length too long is cut in both.
    const struct {
        uint32_t start, len;
        int answer;
        uint32_t count;
        const char* why;
    } cases[] = {
        {0, 256, 0, 256, "the whole map"},
        {0, 1000, 0, 256, "more than the map: as many as it has"},
        {16, 16, 0, 16, "inside it"},
        {250, 10, 0, 6, "up to its end"},
        {255, 1, 0, 1, "its last register"},
        {0, 0, -EINVAL, 0, "no entries (tooff >= to->len)"},
        {256, 1, -EINVAL, 0, "past its end (fromoff >= from->len)"},
        {0x80000000u, 1, -EINVAL, 0, "negative as an int"},
    };
    for (const auto& c : cases) {
        // Zeroed so that the refused rows, which expect 0, also show that count is not written on
        // an error.
        uint32_t count = 0;
        EXPECT_EQ(framebuffer_colour_get_range(c.start, c.len, &count), c.answer) << c.why;
        EXPECT_EQ(count, c.count) << c.why;
    }
}

// The memory a board reports is the same in every mode but vyx's own, whose memory
// is the pixel file: a program checks the modes it tests against it.
TEST(FramebufferAnswers, TheBoardsMemoryIsAllOfItOutsideVyxsOwnMode) {
    const fb_var_screeninfo own = framebuffer_variable_info(board);
    // vyx's own mode reports exactly one picture, 1920000 bytes, without rounding up to pages.
    EXPECT_EQ(framebuffer_board_fixed_info(own, board).smem_len, 800u * 600 * 4);
    for (uint32_t depth : {8u, 16u, 24u, 32u}) {
        fb_var_screeninfo mode = own;
        mode.bits_per_pixel = depth;
        // At 32 bpp a virtual height of 600 would be vyx's own mode again, so it is doubled; the
        // other depths already differ by their depth.
        mode.yres_virtual = depth == 32 ? 1200 : 600;
        ASSERT_TRUE(framebuffer_check_mode(&mode, board)) << depth;
        const fb_fix_screeninfo fix = framebuffer_board_fixed_info(mode, board);
        EXPECT_EQ(fix.smem_len, 3842048u) << depth;
        // Only the memory is the board's; the line length and visual still follow the mode, for
        // example 800 x 24 / 8 = 2400 bytes.
        EXPECT_EQ(fix.line_length, 800 * depth / 8) << depth;
        EXPECT_EQ(fix.visual, depth == 8 ? uint32_t{FB_VISUAL_PSEUDOCOLOR} : uint32_t{FB_VISUAL_TRUECOLOR}) << depth;
    }
}

// /proc/fb lists the one framebuffer by its number and the id FBIOGET_FSCREENINFO reports.
TEST(FramebufferProc, TextIsTheNumberAndTheFixedInfosId) {
    char text[64];
    // The length counts the newline but not the terminating zero.
    EXPECT_EQ(framebuffer_proc_text(text, sizeof text), 6u);
    EXPECT_STREQ(text, "0 vyx\n");
    EXPECT_STREQ(framebuffer_fixed_info(fbdev_size{}).id, "vyx");
    // With room for 4 bytes the text is cut to 3 and the terminator, and the length returned is
    // what was stored, not the 6 the full text would take.
    char short_room[4];
    EXPECT_EQ(framebuffer_proc_text(short_room, sizeof short_room), 3u);
    EXPECT_STREQ(short_room, "0 v");
}
