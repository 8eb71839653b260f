// The image size vyx-fbdev works at, as the launcher takes it and hands it on in
// the environment. Pure functions.
#pragma once

#include <cstdint>

#include "common/fbdev_names.h"

// Width and height of vyx's image, in pixels.
struct fbdev_size {
    uint32_t width = fbdev_default_width;
    uint32_t height = fbdev_default_height;
};

// Parses "WIDTHxHEIGHT" (decimal, both > 0, at most 536870911 pixels); false if malformed.
bool fbdev_parse_size(const char* text, fbdev_size* size);

// Bytes of a pixel file holding one image of size.
uint64_t fbdev_file_bytes(fbdev_size size);

// The size in FBDEV_SIZE_VARIABLE, or the default when it is missing or garbled.
fbdev_size fbdev_size_from_environment();
