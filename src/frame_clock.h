// When the next frame is due while a program follows vyx's frames: a 60 Hz clock
// (VYX_FRAME_PERIOD_NS) that keeps its phase through a frame's small lateness and
// takes a new one after a frame that was late, so frames never come two at once
// to catch up. Pure.
#pragma once

#include <cstdint>

// No frame was due on the clock (the first followed frame, or one after frames with no
// program following): the next due time is taken from the frame's start.
constexpr int64_t frame_clock_none = INT64_MIN;

// The next frame's due time for a frame due at due_ns (or frame_clock_none) that started at started_ns.
int64_t frame_clock_next_due(int64_t due_ns, int64_t started_ns);
