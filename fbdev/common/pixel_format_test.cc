#include "common/pixel_format.h"

#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>

#include <vector>

namespace {

TEST(PixelFormat, EveryFormatOfThePlaneAndTheFramebufferBecomesVyxsXrgb8888) {
    const uint32_t xrgb[2] = {0x12345678, 0xFF00FF00};
    const uint32_t xbgr[2] = {0x12785634, 0xFF00FF00};
    const uint16_t rgb565[3] = {0xF800, 0x07E0, 0x8410};
    const uint16_t bgr565[3] = {0x001F, 0x07E0, 0x8018};
    const uint8_t rgb888[6] = {0x78, 0x56, 0x34, 0x00, 0xFF, 0x00};
    const uint8_t bgr888[6] = {0x34, 0x56, 0x78, 0x00, 0xFF, 0x00};
    const struct {
        uint32_t format;
        const void* source;
        uint32_t width;
        std::vector<uint32_t> expected;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, xrgb, 2, {0x12345678, 0xFF00FF00}},
        {DRM_FORMAT_ARGB8888, xrgb, 2, {0x12345678, 0xFF00FF00}},
        {DRM_FORMAT_XBGR8888, xbgr, 2, {0x12345678, 0xFF00FF00}},
        {DRM_FORMAT_ABGR8888, xbgr, 2, {0x12345678, 0xFF00FF00}},
        {DRM_FORMAT_RGB565, rgb565, 3, {0xFF0000, 0x00FF00, 0x848284}},
        {DRM_FORMAT_BGR565, bgr565, 3, {0xFF0000, 0x00FF00, 0xC60084}},
        {DRM_FORMAT_RGB888, rgb888, 2, {0x345678, 0x00FF00}},
        {DRM_FORMAT_BGR888, bgr888, 2, {0x345678, 0x00FF00}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> row(c.width + 1, 0xDEADBEEF);
        pixel_format_convert_row(c.format, static_cast<const uint8_t*>(c.source), row.data(), c.width);
        for (uint32_t x = 0; x < c.width; x++) {
            // vyx ignores the top byte: compare the colour only.
            EXPECT_EQ(row[x] & 0xFFFFFF, c.expected[x] & 0xFFFFFF) << std::hex << c.format << " at " << x;
        }
        EXPECT_EQ(row[c.width], 0xDEADBEEFu) << std::hex << c.format;  // nothing past the row
    }
}

TEST(PixelFormat, AnIndexedRowIsLookedUpByteByByte) {
    uint32_t lookup[256];
    for (uint32_t i = 0; i < 256; i++) {
        lookup[i] = 0x010203u * i;
    }
    const uint8_t source[5] = {0, 1, 128, 255, 7};
    uint32_t row[6] = {0, 0, 0, 0, 0, 0xdeadbeef};
    pixel_format_convert_row_indexed(source, lookup, row, 5);
    EXPECT_EQ(row[0], 0u);
    EXPECT_EQ(row[1], 0x010203u);
    EXPECT_EQ(row[2], 0x010203u * 128);
    EXPECT_EQ(row[3], 0x010203u * 255);
    EXPECT_EQ(row[4], 0x010203u * 7);
    EXPECT_EQ(row[5], 0xdeadbeefu);  // nothing past width
}

}  // namespace
