// How an open or fopen of an emulated device is read.
#include "preload/preload_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>

// One mode string with the result expected of the parser; flags is compared only where valid is
// true, so the 0 in the refused rows is a filler.
struct fopen_case {
    const char* mode;
    bool valid;
    int flags;
};

class PreloadFopenMode : public testing::TestWithParam<fopen_case> {};

TEST_P(PreloadFopenMode, OpensTheDeviceWithoutCreatingTruncatingOrAppending) {
    // Every bit is set beforehand, so a parser that returned true without storing its answer would
    // fail the comparison below.
    int flags = -1;
    EXPECT_EQ(preload_fopen_flags(GetParam().mode, &flags), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(flags, GetParam().flags);
    }
}

// "w+e" runs through both steps: 'w' gives O_WRONLY, '+' replaces it with O_RDWR, and 'e' adds
// O_CLOEXEC. In "r,+e" the comma ends the scan, so it stays O_RDONLY. "+r" is refused because the
// first letter alone picks the access.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreloadFopenMode,
    testing::Values(fopen_case{"r", true, O_RDONLY}, fopen_case{"rb", true, O_RDONLY}, fopen_case{"r+", true, O_RDWR},
                    fopen_case{"rb+", true, O_RDWR}, fopen_case{"r+b", true, O_RDWR}, fopen_case{"w", true, O_WRONLY},
                    fopen_case{"wb", true, O_WRONLY}, fopen_case{"w+", true, O_RDWR}, fopen_case{"a", true, O_WRONLY},
                    fopen_case{"a+", true, O_RDWR}, fopen_case{"re", true, O_RDONLY | O_CLOEXEC},
                    fopen_case{"w+e", true, O_RDWR | O_CLOEXEC}, fopen_case{"wx", true, O_WRONLY},
                    fopen_case{"r,ccs=UTF-8", true, O_RDONLY}, fopen_case{"r,+e", true, O_RDONLY},
                    fopen_case{"", false, 0}, fopen_case{"x", false, 0}, fopen_case{"+r", false, 0},
                    fopen_case{"b", false, 0}, fopen_case{"R", false, 0}));

struct flags_case {
    int requested, used;
};

class PreloadDeviceFlags : public testing::TestWithParam<flags_case> {};

// Equality is exact, so a flag wrongly kept fails just as one wrongly dropped does.
TEST_P(PreloadDeviceFlags, DropOnlyWhatADeviceIgnores) {
    EXPECT_EQ(preload_device_flags(GetParam().requested), GetParam().used);
}

// The last two rows hold flags outside the mask, which must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreloadDeviceFlags,
    testing::Values(flags_case{O_RDWR, O_RDWR}, flags_case{O_RDONLY, O_RDONLY},
                    flags_case{O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY}, flags_case{O_RDWR | O_CREAT | O_EXCL, O_RDWR},
                    flags_case{O_WRONLY | O_APPEND, O_WRONLY},
                    flags_case{O_RDWR | O_CLOEXEC | O_NONBLOCK | O_SYNC, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_SYNC},
                    flags_case{O_RDONLY | O_NOFOLLOW, O_RDONLY | O_NOFOLLOW}));
