// The 60 Hz clock of followed frames: its phase kept through slack, taken anew after a late frame.
#include "frame_clock.h"

#include <gtest/gtest.h>
#include <vyx/viewer_contract.h>

static const int64_t period = VYX_FRAME_PERIOD_NS;

TEST(FrameClock, TheFirstFrameOnTheClockIsDueAPeriodAfterItStarted) {
    EXPECT_EQ(frame_clock_next_due(frame_clock_none, 5000), 5000 + period);
}

TEST(FrameClock, AFrameOnTimeOrWokenALittleLateKeepsThePhase) {
    EXPECT_EQ(frame_clock_next_due(1000000, 1000000), 1000000 + period);
    EXPECT_EQ(frame_clock_next_due(1000000, 1000000 + 300000), 1000000 + period);
    EXPECT_EQ(frame_clock_next_due(1000000, 1000000 + period / 2 - 1), 1000000 + period);
}

TEST(FrameClock, ALateFrameMakesTheNextDueAPeriodAfterItsStartNeverSooner) {
    EXPECT_EQ(frame_clock_next_due(1000000, 1000000 + period / 2), 1000000 + period / 2 + period);
    EXPECT_EQ(frame_clock_next_due(1000000, 1000000 + 5 * period), 1000000 + 6 * period);
}

TEST(FrameClock, AFrameStartedBeforeItsDueTimeIsAPeriodAfterItsStart) {
    EXPECT_EQ(frame_clock_next_due(1000000, 400000), 400000 + period);
}

TEST(FrameClock, SuccessiveDueTimesAreAtLeastAPeriodApart) {
    // Each frame starts at its due time or after it, by slack or by being late.
    const int64_t lateness[] = {0, 10, period / 2 + 7, 3 * period, 900000, period / 2 - 1, 0};
    int64_t due = frame_clock_none;
    int64_t started = 0;
    for (int64_t late : lateness) {
        started = (due == frame_clock_none ? started : due) + late;
        const int64_t next = frame_clock_next_due(due, started);
        EXPECT_GE(next - started, period - period / 2) << late;
        if (due != frame_clock_none) {
            EXPECT_GE(next - due, period) << late;
        }
        due = next;
    }
}
