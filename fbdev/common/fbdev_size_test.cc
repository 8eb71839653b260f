// Sizes as the launcher takes them and the environment carries them.
#include "common/fbdev_size.h"

#include <gtest/gtest.h>

// width and height count only in rows where valid is true; the rejected rows fill them with 0,
// which the test never compares.
struct size_case {
    const char* text;
    bool valid;
    uint32_t width, height;
};

class FbdevSize : public testing::TestWithParam<size_case> {};

TEST_P(FbdevSize, AcceptsOnlyWidthByHeightWithinTheLimit) {
    const size_case& c = GetParam();
    fbdev_size size;
    // Neither the defaults nor the numbers of any row, so a parser that stored the width before
    // finding the height bad, as in "800x0", would show up as a changed 7.
    size.width = 7;
    size.height = 9;
    EXPECT_EQ(fbdev_parse_size(c.text, &size), c.valid);
    // A rejected text leaves the size alone.
    EXPECT_EQ(size.width, c.valid ? c.width : 7u);
    EXPECT_EQ(size.height, c.valid ? c.height : 9u);
}

// The rows around the limit of 536870911 pixels: 16384x32767 is 536854528 and passes, 16384x32768
// is 536870912, one too many, though each side alone is small enough. 4294967297 is 2^32 + 1,
// which would pass as 1 if it were cut to 32 bits, and the 23-digit width would overflow even 64
// bits if the parser read on to its end.
INSTANTIATE_TEST_SUITE_P(Cases, FbdevSize,
                         testing::Values(size_case{"1024x768", true, 1024, 768}, size_case{"800x480", true, 800, 480},
                                         size_case{"1x1", true, 1, 1}, size_case{"536870911x1", true, 536870911, 1},
                                         size_case{"1x536870911", true, 1, 536870911},
                                         size_case{"16384x32767", true, 16384, 32767}, size_case{"", false, 0, 0},
                                         size_case{"x", false, 0, 0}, size_case{"800", false, 0, 0},
                                         size_case{"800x", false, 0, 0}, size_case{"x480", false, 0, 0},
                                         size_case{"0x480", false, 0, 0}, size_case{"800x0", false, 0, 0},
                                         size_case{"-800x480", false, 0, 0}, size_case{"+800x480", false, 0, 0},
                                         size_case{"800X480", false, 0, 0}, size_case{" 800x480", false, 0, 0},
                                         size_case{"800x480 ", false, 0, 0}, size_case{"800x480x32", false, 0, 0},
                                         size_case{"800 480", false, 0, 0}, size_case{"536870912x1", false, 0, 0},
                                         size_case{"16384x32768", false, 0, 0}, size_case{"4294967297x1", false, 0, 0},
                                         size_case{"99999999999999999999999x1", false, 0, 0}));
