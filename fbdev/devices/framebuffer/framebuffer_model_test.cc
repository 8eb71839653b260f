// The pretended framebuffer's answers, for several sizes, and the paths that name it.
#include "framebuffer_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

class FramebufferAnswers : public testing::TestWithParam<fbdev_size> {};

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
    const fb_bitfield expected[4] = {{16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 8, 0}};
    const fb_bitfield* actual[4] = {&var.red, &var.green, &var.blue, &var.transp};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actual[i]->offset, expected[i].offset) << "channel " << i;
        EXPECT_EQ(actual[i]->length, expected[i].length) << "channel " << i;
        EXPECT_EQ(actual[i]->msb_right, 0u) << "channel " << i;
    }
    // The refresh rate a tool like fbset computes from the timings.
    ASSERT_GT(var.pixclock, 0u);
    const double line = double(var.xres) + var.left_margin + var.right_margin + var.hsync_len;
    const double frame = double(var.yres) + var.upper_margin + var.lower_margin + var.vsync_len;
    EXPECT_NEAR(1e12 / var.pixclock / line / frame, 60.0, 0.1);
    EXPECT_GT(var.hsync_len, 0u);
    EXPECT_GT(var.vsync_len, 0u);
    EXPECT_EQ(var.vmode & FB_VMODE_MASK, static_cast<uint32_t>(FB_VMODE_NONINTERLACED));
}

TEST_P(FramebufferAnswers, FixedInfoIsPackedTruecolourWithTheFileSizeAndNoPanning) {
    const fbdev_size size = GetParam();
    const fb_fix_screeninfo fix = framebuffer_fixed_info(size);
    EXPECT_EQ(std::string(fix.id, strnlen(fix.id, sizeof fix.id)), "vyx");
    EXPECT_EQ(fix.smem_len, static_cast<uint64_t>(size.width) * size.height * 4);
    EXPECT_EQ(fix.smem_len, fbdev_file_bytes(size));
    EXPECT_EQ(fix.line_length, size.width * 4);
    EXPECT_EQ(fix.type, static_cast<uint32_t>(FB_TYPE_PACKED_PIXELS));
    EXPECT_EQ(fix.visual, static_cast<uint32_t>(FB_VISUAL_TRUECOLOR));
    EXPECT_EQ(fix.xpanstep, 0);
    EXPECT_EQ(fix.ypanstep, 0);
    EXPECT_EQ(fix.ywrapstep, 0);
}

TEST_P(FramebufferAnswers, AModeRequestMayChangeAnythingButGeometryAndDepth) {
    const fbdev_size size = GetParam();
    const fb_var_screeninfo current = framebuffer_variable_info(size);
    EXPECT_TRUE(framebuffer_accepts_mode(current, size));
    fb_var_screeninfo request = current;
    // Colours, timings and activation flags are the driver's to write back.
    request.red = {0, 5, 0};
    request.pixclock = 1;
    request.activate = FB_ACTIVATE_TEST;
    EXPECT_TRUE(framebuffer_accepts_mode(request, size));
    struct change {
        const char* name;
        void (*apply)(fb_var_screeninfo*);
    };
    const change rejected[] = {
        {"wider", [](fb_var_screeninfo* v) { v->xres += 1; }},
        {"narrower", [](fb_var_screeninfo* v) { v->xres -= 1; }},
        {"taller", [](fb_var_screeninfo* v) { v->yres += 1; }},
        {"virtually wider", [](fb_var_screeninfo* v) { v->xres_virtual *= 2; }},
        {"double buffered", [](fb_var_screeninfo* v) { v->yres_virtual *= 2; }},
        {"panned", [](fb_var_screeninfo* v) { v->yoffset = 1; }},
        {"panned sideways", [](fb_var_screeninfo* v) { v->xoffset = 1; }},
        {"16 bpp", [](fb_var_screeninfo* v) { v->bits_per_pixel = 16; }},
        {"24 bpp", [](fb_var_screeninfo* v) { v->bits_per_pixel = 24; }},
    };
    for (const change& c : rejected) {
        request = current;
        c.apply(&request);
        EXPECT_FALSE(framebuffer_accepts_mode(request, size)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramebufferAnswers,
                         testing::Values(fbdev_size{1024, 768}, fbdev_size{800, 480}, fbdev_size{64, 48},
                                         fbdev_size{2, 2}, fbdev_size{3840, 2160}, fbdev_size{7680, 4320}),
                         [](const testing::TestParamInfo<fbdev_size>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(FramebufferAnswers, TheLargestSizeStillHasAPixelClockAndItsByteCount) {
    const fbdev_size size = {536870911, 1};
    EXPECT_GT(framebuffer_variable_info(size).pixclock, 0u);
    EXPECT_EQ(framebuffer_fixed_info(size).smem_len, 2147483644u);
}

TEST(FramebufferPan, OnlyOffsetZeroExists) {
    fb_var_screeninfo request = framebuffer_variable_info(fbdev_size());
    EXPECT_TRUE(framebuffer_accepts_pan(request));
    request.yoffset = 1;
    EXPECT_FALSE(framebuffer_accepts_pan(request));
    request.yoffset = 0;
    request.xoffset = 8;
    EXPECT_FALSE(framebuffer_accepts_pan(request));
}

struct vsync_case {
    int64_t now_ns, next_ns;
};

class FramebufferVsync : public testing::TestWithParam<vsync_case> {};

TEST_P(FramebufferVsync, WaitsForTheNextSixtiethOfASecond) {
    EXPECT_EQ(framebuffer_next_vsync_ns(GetParam().now_ns), GetParam().next_ns);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramebufferVsync,
                         testing::Values(vsync_case{0, 16666667}, vsync_case{1, 16666667},
                                         vsync_case{16666666, 16666667}, vsync_case{16666667, 33333334},
                                         vsync_case{33333333, 33333334}, vsync_case{33333334, 50000000},
                                         vsync_case{50000000, 66666667}, vsync_case{983333333, 983333334},
                                         vsync_case{983333334, 1000000000}, vsync_case{999999999, 1000000000},
                                         vsync_case{1000000000, 1016666667},
                                         vsync_case{86400000000000 + 500000000, 86400000000000 + 516666667}));

TEST(FramebufferVsync, EveryBoundaryComesWithinOneFrameAndIsTheSameFromAnywhereBeforeIt) {
    const int64_t frame = 16666667;
    int64_t previous = framebuffer_next_vsync_ns(0);
    for (int64_t now = 0; now < 3000000000; now += 999983) {
        const int64_t next = framebuffer_next_vsync_ns(now);
        EXPECT_GT(next, now);
        EXPECT_LE(next - now, frame);
        // One step back from the boundary leads to it too.
        EXPECT_EQ(framebuffer_next_vsync_ns(next - 1), next);
        EXPECT_GE(next, previous);
        previous = next;
    }
}

struct path_case {
    const char* path;
    bool device;
};

class FramebufferDevicePath : public testing::TestWithParam<path_case> {};

TEST_P(FramebufferDevicePath, OnlyTheTwoAbsoluteNamesOfTheFirstDevice) {
    EXPECT_EQ(framebuffer_is_device_path(GetParam().path), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramebufferDevicePath,
                         testing::Values(path_case{"/dev/fb0", true}, path_case{"/dev/fb/0", true},
                                         path_case{"/dev/fb1", false}, path_case{"/dev/fb/1", false},
                                         path_case{"/dev/fb0/", false}, path_case{"/dev/fb00", false},
                                         path_case{"/dev/fb", false}, path_case{"dev/fb0", false},
                                         path_case{"fb0", false}, path_case{"/dev//fb0", false},
                                         path_case{"/tmp/fb0", false}, path_case{"/DEV/FB0", false},
                                         path_case{"", false}, path_case{nullptr, false}));
