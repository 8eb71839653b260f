// A fuzzer's input, read front to back as the fields of its operations; past its
// end every byte is zero, so any input decodes to some sequence of operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const {
        return at >= size;
    }
    uint8_t byte() {
        return at < size ? data[at++] : 0;
    }
    // A little-endian number of bytes bytes.
    uint64_t number(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; i++) {
            value |= static_cast<uint64_t>(byte()) << (8 * i);
        }
        return value;
    }
    void bytes(void* into, size_t length) {
        uint8_t* out = static_cast<uint8_t*>(into);
        for (size_t i = 0; i < length; i++) {
            out[i] = byte();
        }
    }
};
