#!/usr/bin/env python3
"""Draws a colour gradient into /tmp/fb0 with nothing but the standard library.

Start vyx first with the same size, for example `vyx --windowed 320 240`, then
run `examples/gradient.py 320 240`.
"""
import mmap
import struct
import sys


def main():
    width, height = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) == 3 else (1024, 768)
    with open("/tmp/fb0", "r+b") as file:
        pixels = mmap.mmap(file.fileno(), width * height * 4)
    # One row at a time: each pixel is 0xAARRGGBB in native byte order ("=I").
    for y in range(height):
        green = 255 * y // max(height - 1, 1)
        row = b"".join(struct.pack("=I", (255 * x // max(width - 1, 1)) << 16 | green << 8 | 0x80)
                       for x in range(width))
        pixels[y * width * 4:(y + 1) * width * 4] = row
    pixels.close()


if __name__ == "__main__":
    main()
