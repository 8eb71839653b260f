/*
 * Both passes rewrite the picture in place and keep the top byte of each pixel. The blend first
 * clips the image to the picture, then takes the three colours of each pixel left through one
 * rounding, clamping helper; the table pass looks each colour up on its own.
 */
#include "common/pixel_blend.h"

#include <cstring>

// One channel of source over destination, premultiplied: s + d x (255 - a) / 255, rounded.
static uint32_t over(uint32_t source, uint32_t destination, uint32_t alpha) {
    // The 127 rounds to nearest: 0x20 under alpha 0x80 adds (32 x 127 + 127) / 255 = 16.
    const uint32_t value = source + (destination * (255 - alpha) + 127) / 255;
    return value > 255 ? 255 : value;
}

void pixel_blend_over(uint32_t* pixels, uint32_t width, uint32_t height, const uint8_t* image, uint32_t pitch,
                      uint32_t image_width, uint32_t image_height, int32_t x, int32_t y) {
    // The image's columns and rows that land inside the picture, in 64 bits so nothing wraps.
    const int64_t left = x < 0 ? -static_cast<int64_t>(x) : 0;
    const int64_t top = y < 0 ? -static_cast<int64_t>(y) : 0;
    // Bounds count in image columns: in a picture 4 wide, x = 3 leaves right at 1 at most, and x =
    // 5 makes it -1, so the loop does not run.
    const int64_t right = static_cast<int64_t>(width) - x < image_width ? static_cast<int64_t>(width) - x : image_width;
    const int64_t bottom =
        static_cast<int64_t>(height) - y < image_height ? static_cast<int64_t>(height) - y : image_height;
    for (int64_t row = top; row < bottom; row++) {
        uint32_t* line = pixels + static_cast<size_t>(y + row) * width;
        const uint8_t* source_row = image + static_cast<size_t>(row) * pitch;
        for (int64_t column = left; column < right; column++) {
            uint32_t source;
            memcpy(&source, source_row + column * 4, sizeof source);
            const uint32_t alpha = source >> 24;
            // Alpha 0 alone is not enough to skip: premultiplied colour with no alpha still adds
            // to what is there.
            if (alpha == 0 && (source & 0xffffff) == 0) {
                continue;
            }
            uint32_t& target = line[x + column];
            const uint32_t red = over((source >> 16) & 0xff, (target >> 16) & 0xff, alpha);
            const uint32_t green = over((source >> 8) & 0xff, (target >> 8) & 0xff, alpha);
            const uint32_t blue = over(source & 0xff, target & 0xff, alpha);
            target = (target & 0xff000000u) | red << 16 | green << 8 | blue;
        }
    }
}

void pixel_apply_table(uint32_t* pixels, size_t count, const uint8_t table[3][256]) {
    for (size_t i = 0; i < count; i++) {
        const uint32_t pixel = pixels[i];
        pixels[i] = (pixel & 0xff000000u) | static_cast<uint32_t>(table[0][(pixel >> 16) & 0xff]) << 16 |
                    static_cast<uint32_t>(table[1][(pixel >> 8) & 0xff]) << 8 | table[2][pixel & 0xff];
    }
}
