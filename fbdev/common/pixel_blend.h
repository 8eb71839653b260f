// Passes over a picture already in vyx's pixel file (XRGB8888, rows of width
// pixels): a cursor image blended over it, and a CRTC's gamma table. Pure: no
// resource is held, nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>

// Blends image (ARGB8888 with premultiplied alpha, rows pitch bytes apart,
// image_width x image_height) over pixels (width x height) with its top left at
// x, y; what falls outside pixels is left out. Colours over their alpha add up
// and are kept at 255.
void pixel_blend_over(uint32_t* pixels, uint32_t width, uint32_t height, const uint8_t* image, uint32_t pitch,
                      uint32_t image_width, uint32_t image_height, int32_t x, int32_t y);

// Maps the red, green and blue of each of count pixels through table[0], [1] and [2].
void pixel_apply_table(uint32_t* pixels, size_t count, const uint8_t table[3][256]);
