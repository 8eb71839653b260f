#include "frame_clock.h"

#include <vyx/viewer_contract.h>

int64_t frame_clock_next_due(int64_t due_ns, int64_t started_ns) {
    // A start this much after its due time is the wake-up's slack, which must not add
    // up frame after frame into a slower clock; more is a frame that came late.
    const int64_t slack_ns = VYX_FRAME_PERIOD_NS / 2;
    if (due_ns == frame_clock_none || started_ns - due_ns >= slack_ns || started_ns < due_ns) {
        return started_ns + VYX_FRAME_PERIOD_NS;
    }
    return due_ns + VYX_FRAME_PERIOD_NS;
}
