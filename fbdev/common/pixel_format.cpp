#include "common/pixel_format.h"

#include <libdrm/drm_fourcc.h>

#include <cstring>

// The conversions run once a frame over the whole picture, so each is written for
// the compiler to vectorise: fixed blocks of pixels copied into local arrays (no
// aliasing doubts, a trip count it knows), then the row's last few pixels one by
// one. Where x86-64's baseline lacks the byte shuffles a 24-bit source needs, an
// AVX2 variant is built beside it and chosen at load time by the CPU.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PIXEL_FORMAT_VECTOR_VARIANTS __attribute__((target_clones("avx2", "default")))
#else
#define PIXEL_FORMAT_VECTOR_VARIANTS
#endif

// Pixels per block: a few vectors' worth, short enough that a row's tail is cheap.
static const uint32_t block = 16;

// 565 into 888, each channel widened by repeating its top bits; red_high puts the
// top five bits' channel in bits 16..23 (RGB565), else in bits 0..7 (BGR565).
template <bool red_high>
static inline uint32_t widen_565(uint32_t pixel) {
    const uint32_t high = (pixel >> 11) & 0x1f, green = (pixel >> 5) & 0x3f, low = pixel & 0x1f;
    const uint32_t high_shift = red_high ? 16 : 0, low_shift = 16 - high_shift;
    return ((high << 3 | high >> 2) << high_shift) | ((green << 2 | green >> 4) << 8) |
           ((low << 3 | low >> 2) << low_shift);
}

template <bool red_high>
PIXEL_FORMAT_VECTOR_VARIANTS static void from_565(const uint8_t* __restrict source, uint32_t* __restrict row,
                                                  uint32_t width) {
    uint32_t x = 0;
    for (; x + block <= width; x += block) {
        uint16_t in[block];
        uint32_t out[block];
        memcpy(in, source + 2 * static_cast<size_t>(x), sizeof in);
        for (uint32_t i = 0; i < block; i++) {
            out[i] = widen_565<red_high>(in[i]);
        }
        memcpy(row + x, out, sizeof out);
    }
    for (; x < width; x++) {
        uint16_t pixel;
        memcpy(&pixel, source + 2 * static_cast<size_t>(x), 2);
        row[x] = widen_565<red_high>(pixel);
    }
}

// Red and blue swapped, green and the fourth byte kept.
static inline uint32_t swap_red_blue(uint32_t pixel) {
    return (pixel & 0xff00ff00u) | ((pixel & 0xff) << 16) | ((pixel >> 16) & 0xff);
}

PIXEL_FORMAT_VECTOR_VARIANTS static void from_xbgr8888(const uint8_t* __restrict source, uint32_t* __restrict row,
                                                       uint32_t width) {
    uint32_t x = 0;
    for (; x + block <= width; x += block) {
        uint32_t in[block];
        uint32_t out[block];
        memcpy(in, source + 4 * static_cast<size_t>(x), sizeof in);
        for (uint32_t i = 0; i < block; i++) {
            out[i] = swap_red_blue(in[i]);
        }
        memcpy(row + x, out, sizeof out);
    }
    for (; x < width; x++) {
        uint32_t pixel;
        memcpy(&pixel, source + 4 * static_cast<size_t>(x), 4);
        row[x] = swap_red_blue(pixel);
    }
}

// Three bytes into a word's low three, the fourth zero; blue_first keeps their
// order (RGB888 is blue, green, red in memory, as vyx's words), else reverses it.
template <bool blue_first>
static inline uint32_t widen_888(const uint8_t* pixel) {
    const uint32_t first = pixel[0], second = pixel[1], third = pixel[2];
    return blue_first ? (first | second << 8 | third << 16) : (third | second << 8 | first << 16);
}

template <bool blue_first>
PIXEL_FORMAT_VECTOR_VARIANTS static void from_888(const uint8_t* __restrict source, uint32_t* __restrict row,
                                                  uint32_t width) {
    uint32_t x = 0;
    for (; x + block <= width; x += block) {
        uint8_t in[3 * block];
        uint32_t out[block];
        memcpy(in, source + 3 * static_cast<size_t>(x), sizeof in);
        for (uint32_t i = 0; i < block; i++) {
            out[i] = widen_888<blue_first>(in + 3 * i);
        }
        memcpy(row + x, out, sizeof out);
    }
    for (; x < width; x++) {
        row[x] = widen_888<blue_first>(source + 3 * static_cast<size_t>(x));
    }
}

void pixel_format_convert_row(uint32_t format, const uint8_t* source, uint32_t* row, uint32_t width) {
    switch (format) {
        case DRM_FORMAT_XRGB8888:
        case DRM_FORMAT_ARGB8888:
            // vyx's own layout (its alpha is ignored): no conversion at all.
            memcpy(row, source, static_cast<size_t>(width) * 4);
            return;
        case DRM_FORMAT_XBGR8888:
        case DRM_FORMAT_ABGR8888:
            from_xbgr8888(source, row, width);
            return;
        case DRM_FORMAT_RGB565:
            from_565<true>(source, row, width);
            return;
        case DRM_FORMAT_BGR565:
            from_565<false>(source, row, width);
            return;
        case DRM_FORMAT_RGB888:
            from_888<true>(source, row, width);
            return;
        case DRM_FORMAT_BGR888:
            from_888<false>(source, row, width);
            return;
        default:
            return;
    }
}
