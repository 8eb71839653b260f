// The image size, from text and from the environment.
#include "common/fbdev_size.h"

#include <cstdlib>

// As vyx: the byte size (four bytes a pixel) must fit a signed 32-bit int.
static const uint64_t max_pixel_count = 0x1FFFFFFF;

// Digits only (no sign, no spaces); stops at the first non-digit, null when there
// is none or the value outgrows any valid size.
static const char* parse_decimal(const char* text, uint64_t* value) {
    *value = 0;
    const char* digit = text;
    while (*digit >= '0' && *digit <= '9') {
        *value = *value * 10 + static_cast<uint64_t>(*digit - '0');
        if (*value > max_pixel_count) {
            return nullptr;
        }
        ++digit;
    }
    return digit == text ? nullptr : digit;
}

bool fbdev_parse_size(const char* text, fbdev_size* size) {
    uint64_t width = 0, height = 0;
    const char* rest = parse_decimal(text, &width);
    if (rest == nullptr || *rest != 'x') {
        return false;
    }
    rest = parse_decimal(rest + 1, &height);
    if (rest == nullptr || *rest != '\0' || width == 0 || height == 0 || width * height > max_pixel_count) {
        return false;
    }
    size->width = static_cast<uint32_t>(width);
    size->height = static_cast<uint32_t>(height);
    return true;
}

uint64_t fbdev_file_bytes(fbdev_size size) {
    return static_cast<uint64_t>(size.width) * size.height * 4;
}

fbdev_size fbdev_size_from_environment() {
    fbdev_size size;
    const char* text = getenv(FBDEV_SIZE_VARIABLE);
    if (text == nullptr || !fbdev_parse_size(text, &size)) {
        size = fbdev_size();
    }
    return size;
}
