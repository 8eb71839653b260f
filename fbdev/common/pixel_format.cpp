#include "common/pixel_format.h"

#include <libdrm/drm_fourcc.h>

#include <cstring>

void pixel_format_convert_row(uint32_t format, const uint8_t* source, uint32_t* row, uint32_t width) {
    switch (format) {
        case DRM_FORMAT_XRGB8888:
        case DRM_FORMAT_ARGB8888:
            // vyx's own layout (its alpha is ignored): no conversion at all.
            memcpy(row, source, static_cast<size_t>(width) * 4);
            return;
        case DRM_FORMAT_XBGR8888:
        case DRM_FORMAT_ABGR8888:
            for (uint32_t x = 0; x < width; x++) {
                uint32_t pixel;
                memcpy(&pixel, source + 4 * x, 4);
                row[x] = (pixel & 0xff00ff00u) | ((pixel & 0xff) << 16) | ((pixel >> 16) & 0xff);
            }
            return;
        case DRM_FORMAT_RGB565:
        case DRM_FORMAT_BGR565: {
            const uint32_t high_shift = format == DRM_FORMAT_RGB565 ? 16 : 0, low_shift = 16 - high_shift;
            for (uint32_t x = 0; x < width; x++) {
                const uint32_t pixel =
                    static_cast<uint32_t>(source[2 * x]) | (static_cast<uint32_t>(source[2 * x + 1]) << 8);
                const uint32_t r = (pixel >> 11) & 0x1f, g = (pixel >> 5) & 0x3f, b = pixel & 0x1f;
                row[x] =
                    ((r << 3 | r >> 2) << high_shift) | ((g << 2 | g >> 4) << 8) | ((b << 3 | b >> 2) << low_shift);
            }
            return;
        }
        case DRM_FORMAT_RGB888:
            // Blue, green, red in memory, as vyx's words without their fourth byte.
            for (uint32_t x = 0; x < width; x++) {
                const uint8_t* pixel = source + 3 * x;
                row[x] = static_cast<uint32_t>(pixel[0]) | static_cast<uint32_t>(pixel[1]) << 8 |
                         static_cast<uint32_t>(pixel[2]) << 16;
            }
            return;
        case DRM_FORMAT_BGR888:
            for (uint32_t x = 0; x < width; x++) {
                const uint8_t* pixel = source + 3 * x;
                row[x] = static_cast<uint32_t>(pixel[2]) | static_cast<uint32_t>(pixel[1]) << 8 |
                         static_cast<uint32_t>(pixel[0]) << 16;
            }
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
