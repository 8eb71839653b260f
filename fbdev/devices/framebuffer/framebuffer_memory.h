// The arithmetic of /dev/fb0's memory as the kernel's framebuffer device does it:
// what a read or write at a position reaches (fb_read, fb_write), where lseek
// moves to (a device node's default_llseek), and which lines of /proc/self/maps
// are mappings, so the device can find its own memory mapped there.
#pragma once

#include <cstddef>
#include <cstdint>

// What one read or write of the memory does.
struct framebuffer_span {
    uint64_t count;  // the bytes to copy from the position on
    long error;      // the answer if none are copied: 0 or -errno
};

// A read of count bytes at position from memory of size bytes: cut at the end, none from past it.
framebuffer_span framebuffer_read_span(uint64_t position, uint64_t count, uint64_t size);
// A write likewise: EFBIG from past the end or for more than the memory, ENOSPC where it runs over the end.
framebuffer_span framebuffer_write_span(uint64_t position, uint64_t count, uint64_t size);
// lseek's new position from position, offset and whence, or -errno: a device
// node's, whose size is 0, so SEEK_END counts from 0 and there is no data to seek to.
int64_t framebuffer_seek(int64_t position, int64_t offset, int whence);

// One mapping as /proc/self/maps lists it.
struct framebuffer_mapping {
    uint64_t start = 0, end = 0;  // its addresses, end excluded
    int protection = 0;           // PROT_READ, PROT_WRITE, PROT_EXEC
    bool shared = false;
    uint64_t offset = 0;  // into the file, in bytes
    uint32_t major = 0, minor = 0;
    uint64_t inode = 0;
};

// Reads one line of /proc/self/maps (length bytes, without its newline) into *out; false if it is none.
bool framebuffer_parse_mapping(const char* line, size_t length, framebuffer_mapping* out);
