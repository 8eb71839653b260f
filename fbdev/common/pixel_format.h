// The pixel formats the card's plane and /dev/fb0's modes take, turned into vyx's
// own XRGB8888 as they are shown.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies bytes from from to to (which must not overlap), as memcpy, into memory
// another process reads, such as vyx's pixel file: past this core's cache where the
// CPU allows it.
void pixel_format_copy(void* to, const void* from, size_t bytes);

// One row of width pixels of a format the plane or /dev/fb0 takes (XRGB8888,
// ARGB8888, XBGR8888, ABGR8888, RGB565, BGR565, RGB888, BGR888, as DRM fourccs),
// from source into vyx's XRGB8888 (alpha dropped, 565's channels widened by
// repeating their top bits); any other format leaves row as it was.
void pixel_format_convert_row(uint32_t format, const uint8_t* source, uint32_t* row, uint32_t width);

// One row of width 8-bit indices from source into vyx's XRGB8888, each through
// lookup, the 256 colours of a colour map.
void pixel_format_convert_row_indexed(const uint8_t* source, const uint32_t lookup[256], uint32_t* row, uint32_t width);
