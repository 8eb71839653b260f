#include "common/pixel_format.h"

#include <libdrm/drm_fourcc.h>

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// The conversions run once a frame over the whole picture, so each is written for
// the compiler to vectorise: fixed blocks of pixels read through restrict pointers
// into a local array (no aliasing doubts, a trip count it knows), then the row's
// last few pixels one by one. On x86-64 an AVX2 variant of each is built beside the
// baseline one (which lacks the byte shuffle 24-bit pixels take) and chosen at load
// time by the CPU.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PIXEL_FORMAT_VECTOR_VARIANTS __attribute__((target_clones("avx2", "default")))
#else
#define PIXEL_FORMAT_VECTOR_VARIANTS
#endif

// Pixels per block: a few vectors' worth, short enough that a row's tail is cheap.
static const uint32_t block = 16;

// What is written here is read by vyx on another core, not by this process: on
// x86-64 the stores go past this core's cache (non-temporal), where a plain store
// would first fetch each line back from the reader's cache only to overwrite it.
// Elsewhere, and for what is not 16-byte aligned, plain copies.
static inline void store_block(uint32_t* to, const uint32_t* from) {
#if defined(__x86_64__)
    if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        for (uint32_t i = 0; i < block; i += 4) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        }
        return;
    }
#endif
    memcpy(to, from, block * 4);
}

// How many of a row's first pixels come before its first 16-byte boundary: those
// are converted one by one, so that every block after them is stored aligned.
static inline uint32_t lead_in(const uint32_t* row, uint32_t width) {
    const uint32_t lead = static_cast<uint32_t>((16 - (reinterpret_cast<uintptr_t>(row) & 15)) & 15) / 4;
    return lead < width ? lead : width;
}

// After a run of store_block: its stores are seen before whatever the caller does next.
static inline void stores_done() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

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
    for (const uint32_t lead = lead_in(row, width); x < lead; x++) {
        uint16_t pixel;
        memcpy(&pixel, source + 2 * static_cast<size_t>(x), 2);
        row[x] = widen_565<red_high>(pixel);
    }
    for (; x + block <= width; x += block) {
        const uint8_t* __restrict in = source + 2 * static_cast<size_t>(x);
        uint32_t out[block];
        for (uint32_t i = 0; i < block; i++) {
            uint16_t pixel;
            memcpy(&pixel, in + 2 * i, 2);
            out[i] = widen_565<red_high>(pixel);
        }
        store_block(row + x, out);
    }
    stores_done();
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
    for (const uint32_t lead = lead_in(row, width); x < lead; x++) {
        uint32_t pixel;
        memcpy(&pixel, source + 4 * static_cast<size_t>(x), 4);
        row[x] = swap_red_blue(pixel);
    }
    for (; x + block <= width; x += block) {
        const uint8_t* __restrict in = source + 4 * static_cast<size_t>(x);
        uint32_t out[block];
        for (uint32_t i = 0; i < block; i++) {
            uint32_t pixel;
            memcpy(&pixel, in + 4 * i, 4);
            out[i] = swap_red_blue(pixel);
        }
        store_block(row + x, out);
    }
    stores_done();
    for (; x < width; x++) {
        uint32_t pixel;
        memcpy(&pixel, source + 4 * static_cast<size_t>(x), 4);
        row[x] = swap_red_blue(pixel);
    }
}

// Three bytes into a word's low three, the fourth zero; blue_first keeps their
// order (RGB888 is blue, green, red in memory, as vyx's words), else reverses it.
// Sixteen bytes, as GCC's and Clang's vector extensions take them on every architecture.
typedef uint8_t bytes16 __attribute__((vector_size(16)));
static const bytes16 zeros16 = {};

template <bool blue_first>
static inline uint32_t widen_888(const uint8_t* pixel) {
    const uint32_t first = pixel[0], second = pixel[1], third = pixel[2];
    return blue_first ? (first | second << 8 | third << 16) : (third | second << 8 | first << 16);
}

template <bool blue_first>
PIXEL_FORMAT_VECTOR_VARIANTS static void from_888(const uint8_t* __restrict source, uint32_t* __restrict row,
                                                  uint32_t width) {
    uint32_t x = 0;
    for (const uint32_t lead = lead_in(row, width); x < lead; x++) {
        row[x] = widen_888<blue_first>(source + 3 * static_cast<size_t>(x));
    }
    // Four pixels from each 16 bytes read, by one byte shuffle (which the compiler
    // cannot find for a loop over three-byte groups); the last read of a block ends
    // within its two pixels past it, so a block is taken only where those exist.
    for (; x + block + 2 <= width; x += block) {
        const uint8_t* in = source + 3 * static_cast<size_t>(x);
        uint32_t out[block];
        for (uint32_t i = 0; i < block; i += 4) {
            bytes16 pixels;
            memcpy(&pixels, in + 3 * i, sizeof pixels);
            const bytes16 words =
                blue_first
                    ? __builtin_shufflevector(pixels, zeros16, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16)
                    : __builtin_shufflevector(pixels, zeros16, 2, 1, 0, 16, 5, 4, 3, 16, 8, 7, 6, 16, 11, 10, 9, 16);
            memcpy(out + i, &words, sizeof words);
        }
        store_block(row + x, out);
    }
    stores_done();
    for (; x < width; x++) {
        row[x] = widen_888<blue_first>(source + 3 * static_cast<size_t>(x));
    }
}

void pixel_format_copy(void* to, const void* from, size_t bytes) {
    if (bytes == 0) {
        return;  // nothing, whatever the pointers (memcpy wants them valid even then)
    }
    uint8_t* out = static_cast<uint8_t*>(to);
    const uint8_t* in = static_cast<const uint8_t*>(from);
#if defined(__x86_64__)
    // Up to the first 16-byte boundary plainly, then 64 bytes at a time past the cache.
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15;
    if (bytes >= head + 64) {
        memcpy(out, in, head);
        out += head;
        in += head;
        bytes -= head;
        const size_t body = bytes & ~static_cast<size_t>(63);
        for (size_t i = 0; i < body; i += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        }
        _mm_sfence();
        out += body;
        in += body;
        bytes -= body;
    }
#endif
    memcpy(out, in, bytes);
}

void pixel_format_convert_row(uint32_t format, const uint8_t* source, uint32_t* row, uint32_t width) {
    switch (format) {
        case DRM_FORMAT_XRGB8888:
        case DRM_FORMAT_ARGB8888:
            // vyx's own layout (its alpha is ignored): no conversion at all.
            pixel_format_copy(row, source, static_cast<size_t>(width) * 4);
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

void pixel_format_convert_row_indexed(const uint8_t* source, const uint32_t lookup[256], uint32_t* row,
                                      uint32_t width) {
    for (uint32_t x = 0; x < width; x++) {
        row[x] = lookup[source[x]];
    }
}
