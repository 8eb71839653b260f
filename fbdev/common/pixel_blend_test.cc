#include "common/pixel_blend.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A 2x2 image: opaque red, transparent, half-covering white (premultiplied 0x80808080), and opaque blue.
const uint32_t image[4] = {0xffff0000u, 0x00000000u, 0x80808080u, 0xff0000ffu};

TEST(PixelBlend, AnImageIsBlendedOverThePictureWithItsPremultipliedAlpha) {
    std::vector<uint32_t> pixels(4 * 3, 0x00204060u);
    pixel_blend_over(pixels.data(), 4, 3, reinterpret_cast<const uint8_t*>(image), 8, 2, 2, 1, 1);
    const std::vector<uint32_t> expected = {
        0x00204060u, 0x00204060u, 0x00204060u, 0x00204060u,  //
        0x00204060u, 0x00ff0000u, 0x00204060u, 0x00204060u,  // the transparent pixel leaves what was there
        0x00204060u, 0x0090a0b0u, 0x000000ffu, 0x00204060u,  // 0x80 + 0x20 x 127 / 255 = 0x90, ...
    };
    EXPECT_EQ(pixels, expected);
}

TEST(PixelBlend, WhatFallsOffAnyEdgeIsLeftOut) {
    const struct {
        int32_t x, y;
        std::vector<uint32_t> expected;
    } cases[] = {
        {-1, -1, {0x000000ffu, 0, 0, 0}},      // only the bottom right pixel lands, at 0, 0
        {1, 1, {0, 0, 0, 0x00ff0000u}},        // only the top left, at 1, 1
        {1, -1, {0, 0x00808080u, 0, 0}},       // the bottom left, at 1, 0
        {2, 0, {0, 0, 0, 0}},                  // wholly to the right
        {-2, 0, {0, 0, 0, 0}},                 // wholly to the left
        {INT32_MIN, INT32_MAX, {0, 0, 0, 0}},  // far away, nothing wraps
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> pixels(2 * 2, 0);
        pixel_blend_over(pixels.data(), 2, 2, reinterpret_cast<const uint8_t*>(image), 8, 2, 2, c.x, c.y);
        EXPECT_EQ(pixels, c.expected) << c.x << "," << c.y;
    }
}

TEST(PixelBlend, ColoursAboveTheirAlphaAreKeptAt255) {
    // Not premultiplied: white at alpha 0x40 over white would add past 255.
    const uint32_t unpremultiplied = 0x40ffffffu;
    uint32_t pixel = 0x00ffffffu;
    pixel_blend_over(&pixel, 1, 1, reinterpret_cast<const uint8_t*>(&unpremultiplied), 4, 1, 1, 0, 0);
    EXPECT_EQ(pixel, 0x00ffffffu);
}

TEST(PixelBlend, ATableMapsEachChannelOnItsOwn) {
    uint8_t table[3][256];
    for (int i = 0; i < 256; i++) {
        table[0][i] = static_cast<uint8_t>(255 - i);
        table[1][i] = static_cast<uint8_t>(i / 2);
        table[2][i] = 7;
    }
    uint32_t pixels[2] = {0x00102030u, 0xff00ff00u};
    pixel_apply_table(pixels, 2, table);
    EXPECT_EQ(pixels[0], 0x00ef1007u);
    EXPECT_EQ(pixels[1], 0xffff7f07u);
}

}  // namespace
