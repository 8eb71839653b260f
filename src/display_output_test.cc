// The display module's pure decisions: which video drivers a user named, and
// where a window too large for its display goes.
#include "display_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct driver_case {
    const char* list;  // as SDL_VIDEODRIVER holds it; null when unset
    const char* driver;
    bool named;
};

class VideoDriverList : public testing::TestWithParam<driver_case> {};

TEST_P(VideoDriverList, NamesTheDriverOnlyAsAWholeEntry) {
    const driver_case& c = GetParam();
    EXPECT_EQ(video_driver_list_names(c.list, c.driver), c.named);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoDriverList,
    testing::Values(driver_case{nullptr, "offscreen", false}, driver_case{"", "offscreen", false},
                    driver_case{"offscreen", "offscreen", true}, driver_case{"OffScreen", "offscreen", true},
                    driver_case{"x11,offscreen", "offscreen", true}, driver_case{"offscreen,x11", "offscreen", true},
                    driver_case{"wayland,dummy,x11", "dummy", true}, driver_case{"x11", "offscreen", false},
                    driver_case{"x11,wayland", "dummy", false}, driver_case{"offscreen2", "offscreen", false},
                    driver_case{"offscree", "offscreen", false}, driver_case{"x11,", "offscreen", false},
                    driver_case{",dummy", "dummy", true}, driver_case{"dummy ", "dummy", false}));

struct fit_case {
    const char* name;
    int image_width, image_height;
    window_placement usable;
    int top, left, bottom, right;
    bool fits;
    window_placement expected;  // x and y only checked when it does not fit
};

void PrintTo(const fit_case& c, std::ostream* out) {
    *out << c.name;
}

class FitWindow : public testing::TestWithParam<fit_case> {};

TEST_P(FitWindow, KeepsAFittingSizeElseShrinksWithTheAspectAndCentres) {
    const fit_case& c = GetParam();
    bool fits = !c.fits;
    const window_placement got =
        fit_window(c.image_width, c.image_height, c.usable, c.top, c.left, c.bottom, c.right, &fits);
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    if (!c.fits) {
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.y, c.expected.y);
        // The frame lies inside the usable area.
        EXPECT_GE(got.x - c.left, c.usable.x);
        EXPECT_GE(got.y - c.top, c.usable.y);
        EXPECT_LE(got.x + got.width + c.right, c.usable.x + c.usable.width);
        EXPECT_LE(got.y + got.height + c.bottom, c.usable.y + c.usable.height);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitWindow,
    testing::Values(
        fit_case{"SmallStaysAsIs", 800, 600, {0, 0, 1920, 1080}, 20, 1, 1, 1, true, {0, 0, 800, 600}},
        fit_case{"ExactFitWithFrame", 1918, 1059, {0, 0, 1920, 1080}, 20, 1, 1, 1, true, {0, 0, 1918, 1059}},
        fit_case{"FrameTipsItOver", 1920, 1080, {0, 0, 1920, 1080}, 20, 1, 1, 1, false, {19, 20, 1882, 1059}},
        // 3840x2160 into 1918x1059: height-limited, 1059 * 16 / 9 = 1882.67.
        fit_case{"UltraHdOnFullHd", 3840, 2160, {0, 0, 1920, 1080}, 20, 1, 1, 1, false, {19, 20, 1882, 1059}},
        // 2560x600 into 1918x1059: width-limited, 1918 * 600 / 2560 = 449.5.
        fit_case{"WideOnFullHd", 2560, 600, {0, 0, 1920, 1080}, 20, 1, 1, 1, false, {1, 325, 1918, 449}},
        fit_case{"TallWithoutFrame", 600, 3000, {0, 0, 1920, 1080}, 0, 0, 0, 0, false, {852, 0, 216, 1080}},
        // A second display to the right, with a panel at its top.
        fit_case{"OnAnOffsetDisplay", 4000, 3000, {1920, 40, 1280, 984}, 0, 0, 0, 0, false, {1920, 52, 1280, 960}},
        fit_case{"ThinLineKeepsOnePixel", 100000, 1, {0, 0, 1920, 1080}, 0, 0, 0, 0, false, {0, 539, 1920, 1}}),
    [](const testing::TestParamInfo<fit_case>& row) { return std::string(row.param.name); });

}  // namespace
