/*
 * Checks the read, write, seek and maps-line arithmetic on plain numbers and strings, so no device
 * or mapping is needed. The span and seek tests loop over tables and print the inputs of a row
 * that fails. Their expected values depend on a memory of 1000 bytes and a seek starting at 100.
 */
#include "devices/framebuffer/framebuffer_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Reads as the kernel's fb_read cuts them, in memory of 1000 bytes.
TEST(FramebufferMemory, ReadsStopAtTheEndAndReadNothingPastIt) {
    // At 990 a count of 11 is the first to be cut, and 1000 is the first position with nothing
    // left. UINT64_MAX would wrap if position and count were added.
    const struct {
        uint64_t position, count, copied;
    } rows[] = {
        {0, 0, 0},      {0, 10, 10},  {0, 1000, 1000}, {0, 5000, 1000}, {990, 10, 10},      {990, 11, 10},
        {999, 5000, 1}, {1000, 1, 0}, {1000, 0, 0},    {5000, 10, 0},   {UINT64_MAX, 1, 0},
    };
    for (const auto& row : rows) {
        const framebuffer_span span = framebuffer_read_span(row.position, row.count, 1000);
        EXPECT_EQ(span.count, row.copied) << row.position << " " << row.count;
        EXPECT_EQ(span.error, 0) << row.position << " " << row.count;
    }
}

// Writes as fb_write cuts and refuses them: the error only matters where nothing is copied.
TEST(FramebufferMemory, WritesPastTheEndAreTooBigOrOutOfSpace) {
    // Position 1000 is still allowed, with room for 0 bytes, so a count of 1 there is ENOSPC; from
    // 1001 on even an empty write is EFBIG.
    const struct {
        uint64_t position, count, copied;
        long error;
    } rows[] = {
        {0, 0, 0, 0},
        {0, 10, 10, 0},
        {0, 1000, 1000, 0},
        {0, 1001, 1000, -EFBIG},
        {990, 10, 10, 0},
        {990, 11, 10, -ENOSPC},
        {990, 5000, 10, -EFBIG},
        {1000, 0, 0, 0},
        {1000, 1, 0, -ENOSPC},
        {1000, 1001, 0, -EFBIG},
        {1001, 0, 0, -EFBIG},
        {1001, 1, 0, -EFBIG},
        {UINT64_MAX, 1, 0, -EFBIG},
    };
    for (const auto& row : rows) {
        const framebuffer_span span = framebuffer_write_span(row.position, row.count, 1000);
        EXPECT_EQ(span.count, row.copied) << row.position << " " << row.count;
        EXPECT_EQ(span.error, row.error) << row.position << " " << row.count;
    }
}

// lseek on a device node of size 0, from position 100.
TEST(FramebufferMemory, SeeksAsOnANodeOfSizeZero) {
    // Only the SEEK_CUR rows depend on the start: -100 reaches 0, the lowest position allowed, and
    // INT64_MAX wraps negative.
    const struct {
        int64_t offset;
        int whence;
        int64_t answer;
    } rows[] = {
        {0, SEEK_SET, 0},
        {4096, SEEK_SET, 4096},
        {-1, SEEK_SET, -EINVAL},
        {INT64_MAX, SEEK_SET, INT64_MAX},
        {0, SEEK_CUR, 100},
        {28, SEEK_CUR, 128},
        {-100, SEEK_CUR, 0},
        {-101, SEEK_CUR, -EINVAL},
        {INT64_MAX, SEEK_CUR, -EINVAL},
        {0, SEEK_END, 0},
        {50, SEEK_END, 50},
        {-1, SEEK_END, -EINVAL},
        {0, SEEK_DATA, -ENXIO},
        {7, SEEK_DATA, -ENXIO},
        {-1, SEEK_DATA, -EINVAL},
        {0, SEEK_HOLE, -ENXIO},
        {-1, SEEK_HOLE, -EINVAL},
        {0, 5, -EINVAL},
        {0, -1, -EINVAL},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(framebuffer_seek(100, row.offset, row.whence), row.answer) << row.offset << " " << row.whence;
    }
}

TEST(FramebufferMemory, ParsesAMappingLine) {
    const char* line =
        "7f3a1c000000-7f3a1c12c000 rw-s 00001000 00:01 2049                       /memfd:vyx-fb (deleted)";
    framebuffer_mapping mapping;
    ASSERT_TRUE(framebuffer_parse_mapping(line, strlen(line), &mapping));
    // The addresses need more than 32 bits, and inode 2049 is read in base 10 where the numbers
    // before it are hexadecimal.
    EXPECT_EQ(mapping.start, 0x7f3a1c000000u);
    EXPECT_EQ(mapping.end, 0x7f3a1c12c000u);
    EXPECT_EQ(mapping.protection, PROT_READ | PROT_WRITE);
    EXPECT_TRUE(mapping.shared);
    EXPECT_EQ(mapping.offset, 0x1000u);
    EXPECT_EQ(mapping.major, 0u);
    EXPECT_EQ(mapping.minor, 1u);
    EXPECT_EQ(mapping.inode, 2049u);

    // The line ends right after the inode, with no path. The mapping object is reused, so shared
    // must be set back to false.
    const char* anonymous = "7ffd0000-7ffd2000 r-xp 00000000 fe:0a 0";
    ASSERT_TRUE(framebuffer_parse_mapping(anonymous, strlen(anonymous), &mapping));
    EXPECT_EQ(mapping.protection, PROT_READ | PROT_EXEC);
    EXPECT_FALSE(mapping.shared);
    EXPECT_EQ(mapping.major, 0xfeu);
    EXPECT_EQ(mapping.minor, 0x0au);
    EXPECT_EQ(mapping.inode, 0u);
}

TEST(FramebufferMemory, RefusesWhatIsNoMappingLine) {
    // Among these are an end below its start, q as the sharing letter, a missing inode, a space in
    // place of the dash, and a letter straight after the inode.
    for (const char* line : {"", "7f00-7e00 rw-s 0 00:01 5", "7f00-8000 rw-q 0 00:01 5", "7f00-8000 rw-s 0 00:01",
                             "7f00 8000 rw-s 0 00:01 5", "7f00-8000 rw-s 0 00:01 5x", "zz-8000 rw-s 0 00:01 5"}) {
        framebuffer_mapping mapping;
        EXPECT_FALSE(framebuffer_parse_mapping(line, strlen(line), &mapping)) << line;
    }
}
