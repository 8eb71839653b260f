/*
 * Works out how much a framebuffer read or write may copy, where a seek lands, and what a line of
 * /proc/self/maps describes. The functions keep no state: positions, sizes and text come in as
 * arguments. The line parser chains two small helpers that share one index, each leaving it after
 * what it recognised. Errors are returned as negative errno values; errno itself is not set.
 */
#include "devices/framebuffer/framebuffer_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

framebuffer_span framebuffer_read_span(uint64_t position, uint64_t count, uint64_t size) {
    if (position >= size) {
        return {0, 0};
    }
    // position is below size here, so size - position cannot wrap, while position + count could: a
    // count of 11 at 990 of 1000 gives 10.
    return {count > size - position ? size - position : count, 0};
}

framebuffer_span framebuffer_write_span(uint64_t position, uint64_t count, uint64_t size) {
    if (position > size) {
        return {0, -EFBIG};
    }
    long error = 0;
    // Both cuts can apply, and the first error stays: 5000 bytes at 990 of 1000 are cut to 1000
    // with EFBIG, then to 10 without becoming ENOSPC.
    if (count > size) {
        error = -EFBIG;
        count = size;
    }
    if (count > size - position) {
        if (error == 0) {
            error = -ENOSPC;
        }
        count = size - position;
    }
    return {count, error};
}

int64_t framebuffer_seek(int64_t position, int64_t offset, int whence) {
    // Sums are taken as the kernel's wrap: one past the largest is negative, so refused.
    int64_t target = offset;
    switch (whence) {
        case SEEK_SET:
        case SEEK_END:  // from the node's size, 0
            break;
        case SEEK_CUR:
            if (offset == 0) {
                return position;
            }
            // Added unsigned, since signed overflow is undefined in C++: 100 + INT64_MAX comes out
            // negative and the return below refuses it.
            target = static_cast<int64_t>(static_cast<uint64_t>(position) + static_cast<uint64_t>(offset));
            break;
        case SEEK_DATA:
        case SEEK_HOLE:
            // All of a file is data, and its end a hole: a file of size 0 has neither past 0.
            if (offset >= 0) {
                return -ENXIO;
            }
            break;
        default:
            return -EINVAL;
    }
    return target >= 0 ? target : -EINVAL;
}

// The number in base at *at, moved past it; false if there is none.
static bool number(const char* line, size_t length, size_t* at, int base, uint64_t* out) {
    uint64_t value = 0;
    const size_t first = *at;
    for (; *at < length; (*at)++) {
        const char c = line[*at];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (digit < 0) {
            break;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *out = value;
    return *at > first;
}

static bool separator(const char* line, size_t length, size_t* at, char c) {
    if (*at >= length || line[*at] != c) {
        return false;
    }
    (*at)++;
    return true;
}

bool framebuffer_parse_mapping(const char* line, size_t length, framebuffer_mapping* out) {
    // start-end perms offset major:minor inode [path]
    size_t at = 0;
    uint64_t major = 0, minor = 0;
    framebuffer_mapping found;
    // The chain stops at the first mismatch, and at + 5 ensures that the four permission letters
    // and the space after them lie within length before they are read.
    if (!number(line, length, &at, 16, &found.start) || !separator(line, length, &at, '-') ||
        !number(line, length, &at, 16, &found.end) || !separator(line, length, &at, ' ') || at + 5 > length) {
        return false;
    }
    const char* permissions = line + at;
    if ((permissions[0] != 'r' && permissions[0] != '-') || (permissions[1] != 'w' && permissions[1] != '-') ||
        (permissions[2] != 'x' && permissions[2] != '-') || (permissions[3] != 's' && permissions[3] != 'p')) {
        return false;
    }
    found.protection = (permissions[0] == 'r' ? PROT_READ : 0) | (permissions[1] == 'w' ? PROT_WRITE : 0) |
                       (permissions[2] == 'x' ? PROT_EXEC : 0);
    found.shared = permissions[3] == 's';
    at += 4;
    // *out is written only once the whole line has passed, so a refused line leaves the caller's
    // mapping alone. After the inode the line may end or go on with a space.
    if (!separator(line, length, &at, ' ') || !number(line, length, &at, 16, &found.offset) ||
        !separator(line, length, &at, ' ') || !number(line, length, &at, 16, &major) ||
        !separator(line, length, &at, ':') || !number(line, length, &at, 16, &minor) ||
        !separator(line, length, &at, ' ') || !number(line, length, &at, 10, &found.inode) ||
        found.end <= found.start || (at < length && line[at] != ' ')) {
        return false;
    }
    found.major = static_cast<uint32_t>(major);
    found.minor = static_cast<uint32_t>(minor);
    *out = found;
    return true;
}
