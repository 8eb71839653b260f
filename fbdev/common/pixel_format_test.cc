/*
 * Checks the row conversions and the copy against known answers. Small hand-worked rows come
 * first; then reference_pixel decodes one pixel at a time from bytes_per_pixel-sized steps, and
 * the converter must agree with it on all 16-bit values and on random rows of many widths and
 * alignments. Most destinations carry marker values beside the written range, so a write outside
 * it shows up as well as a wrong pixel.
 */
#include "common/pixel_format.h"

#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(PixelFormat, EveryFormatOfThePlaneAndTheFramebufferBecomesVyxsXrgb8888) {
    // The 32-bit pairs spell the same colours with red and blue swapped: 0x12345678 as XRGB and
    // 0x12785634 as XBGR both give colour 0x345678.
    const uint32_t xrgb[2] = {0x12345678, 0xFF00FF00};
    const uint32_t xbgr[2] = {0x12785634, 0xFF00FF00};
    // 0x8410 holds red 16, green 32 and blue 16, which widen to 0x84, 0x82 and 0x84. In the BGR
    // list, 0x8018 has blue 16 on top and red 24 at the bottom, giving 0xC60084.
    const uint16_t rgb565[3] = {0xF800, 0x07E0, 0x8410};
    const uint16_t bgr565[3] = {0x001F, 0x07E0, 0x8018};
    // The 24-bit formats are named from the high byte down, so in memory RGB888 starts with blue:
    // 0x78, 0x56, 0x34 is 0x345678.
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

// The conversions written the plain way, one pixel at a time, as the fast ones must match.
uint32_t reference_pixel(uint32_t format, const uint8_t* pixel) {
    switch (format) {
        case DRM_FORMAT_XRGB8888:
        case DRM_FORMAT_ARGB8888:
            // The fourth byte is kept on top, and the random rows are compared in all 32 bits, so
            // the converter has to carry it through too. The cast comes before the shift because a
            // byte of 0x80 or more would not fit a signed int once moved up by 24.
            return pixel[0] | pixel[1] << 8 | pixel[2] << 16 | static_cast<uint32_t>(pixel[3]) << 24;
        case DRM_FORMAT_XBGR8888:
        case DRM_FORMAT_ABGR8888:
            return pixel[2] | pixel[1] << 8 | pixel[0] << 16 | static_cast<uint32_t>(pixel[3]) << 24;
        case DRM_FORMAT_RGB565:
        case DRM_FORMAT_BGR565: {
            const uint32_t value = pixel[0] | pixel[1] << 8;
            const uint32_t top = value >> 11, green = (value >> 5) & 0x3f, bottom = value & 0x1f;
            // Repeating the top bits makes full intensity reach 255: 31 gives 248 | 7, and a green
            // of 63 gives 252 | 3. Zero stays zero.
            const uint32_t top8 = top << 3 | top >> 2, green8 = green << 2 | green >> 4,
                           bottom8 = bottom << 3 | bottom >> 2;
            return format == DRM_FORMAT_RGB565 ? (top8 << 16 | green8 << 8 | bottom8)
                                               : (bottom8 << 16 | green8 << 8 | top8);
        }
        case DRM_FORMAT_RGB888:
            return pixel[0] | pixel[1] << 8 | pixel[2] << 16;
        case DRM_FORMAT_BGR888:
            return pixel[2] | pixel[1] << 8 | pixel[0] << 16;
    }
    return 0;
}

// Formats not listed count as four bytes, so a new narrower one needs a case here as well as in
// reference_pixel.
uint32_t bytes_per_pixel(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_RGB565:
        case DRM_FORMAT_BGR565:
            return 2;
        case DRM_FORMAT_RGB888:
        case DRM_FORMAT_BGR888:
            return 3;
    }
    return 4;
}

const uint32_t every_format[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_ABGR8888,
                                 DRM_FORMAT_RGB565,   DRM_FORMAT_BGR565,   DRM_FORMAT_RGB888,   DRM_FORMAT_BGR888};

TEST(PixelFormat, EverySixteenBitValueWidensAsThePlainWayDoes) {
    // All 65536 values in one row, from an odd address, so blocks and the tail both see them.
    const uint32_t width = 65536;
    // The extra byte lets the pixels start at offset 1. Each value is stored low byte first, so a
    // pixel's position in the row is also its value.
    std::vector<uint8_t> source(2 * width + 1);
    for (uint32_t value = 0; value < width; value++) {
        source[1 + 2 * value] = static_cast<uint8_t>(value);
        source[2 + 2 * value] = static_cast<uint8_t>(value >> 8);
    }
    for (const uint32_t format : {DRM_FORMAT_RGB565, DRM_FORMAT_BGR565}) {
        std::vector<uint32_t> row(width);
        pixel_format_convert_row(format, source.data() + 1, row.data(), width);
        uint32_t wrong = 0;
        for (uint32_t value = 0; value < width; value++) {
            if (row[value] != reference_pixel(format, source.data() + 1 + 2 * value)) {
                ADD_FAILURE() << std::hex << format << ": " << value << " became " << row[value];
                // Eight reports per format are enough to show a pattern without flooding the
                // output.
                if (++wrong == 8) {
                    break;
                }
            }
        }
    }
}

TEST(PixelFormat, RandomRowsOfEveryWidthAndAlignmentMatchThePlainWay) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    // Widths around the block sizes a vectorised loop may take, and odd ones.
    const uint32_t widths[] = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1023, 1024, 1025, 1917};
    for (const uint32_t format : every_format) {
        const uint32_t cpp = bytes_per_pixel(format);
        for (const uint32_t width : widths) {
            for (uint32_t misalign = 0; misalign < 4; misalign++) {
                // The buffer ends exactly with the last pixel, so a read beyond the row leaves the
                // vector, where a memory checker can notice it.
                std::vector<uint8_t> source(misalign + static_cast<size_t>(width) * cpp);
                for (uint8_t& byte : source) {
                    byte = static_cast<uint8_t>(random());
                }
                // Starting past a word's start too: the row's own start, misaligned.
                const uint32_t row_misalign = misalign & 1;
                // With misalign 3 and width 7 the row has nine entries: pixels in 1 to 7, markers
                // in 0 and 8.
                std::vector<uint32_t> row(row_misalign + width + 1, 0xDEADBEEF);
                pixel_format_convert_row(format, source.data() + misalign, row.data() + row_misalign, width);
                uint32_t wrong = 0;
                for (uint32_t x = 0; x < width && wrong < 4; x++) {
                    const uint32_t expected = reference_pixel(format, source.data() + misalign + x * cpp);
                    if (row[row_misalign + x] != expected) {
                        ADD_FAILURE() << std::hex << format << std::dec << " width " << width << " misaligned "
                                      << misalign << " at " << x << std::hex << ": " << row[row_misalign + x] << " not "
                                      << expected;
                        wrong++;
                    }
                }
                EXPECT_EQ(row[row_misalign + width], 0xDEADBEEFu) << std::hex << format << " width " << width;
                // Without the shift, row[0] is the first pixel and not a marker.
                if (row_misalign != 0) {
                    EXPECT_EQ(row[0], 0xDEADBEEFu) << std::hex << format << " width " << width;
                }
            }
        }
    }
}

TEST(PixelFormat, TheCopyIntoThePixelFileIsMemcpysForEverySizeAndAlignment) {
    std::mt19937 random(54321);
    // Lengths on, just below and just above 16, 64 and 128 exercise the edges between block loops
    // and their leftovers; zero must write nothing.
    const size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 4096, 4097, 65536 + 33};
    for (const size_t bytes : sizes) {
        for (size_t from_offset = 0; from_offset < 16; from_offset += 5) {
            for (size_t to_offset = 0; to_offset < 16; to_offset += 3) {
                // The spare bytes keep both vectors non-empty at size zero and leave 16 marker
                // bytes after the copy; to_offset supplies those before it.
                std::vector<uint8_t> from(from_offset + bytes + 1), to(to_offset + bytes + 16, 0xA5);
                for (uint8_t& byte : from) {
                    byte = static_cast<uint8_t>(random());
                }
                pixel_format_copy(to.data() + to_offset, from.data() + from_offset, bytes);
                EXPECT_EQ(memcmp(to.data() + to_offset, from.data() + from_offset, bytes), 0)
                    << bytes << " bytes from +" << from_offset << " to +" << to_offset;
                for (size_t at = 0; at < to.size(); at++) {
                    if (at < to_offset || at >= to_offset + bytes) {
                        // ASSERT ends the test at the first stray byte, so one bad copy does not
                        // report thousands.
                        ASSERT_EQ(to[at], 0xA5)
                            << "byte " << at << " outside a copy of " << bytes << " to +" << to_offset;
                    }
                }
            }
        }
    }
}

TEST(PixelFormat, AnIndexedRowIsLookedUpByteByByte) {
    uint32_t lookup[256];
    for (uint32_t i = 0; i < 256; i++) {
        // Each index has its own value, and 255 gives 0x010100FD, so the top byte of an entry is
        // checked too.
        lookup[i] = 0x010203u * i;
    }
    // 128 and 255 would become negative indices if the bytes were read as signed.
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
