/*
 * Works only from the streams passed in and keeps no state between calls, so the choice has to be
 * made again whenever a stream opens, closes or changes.
 */
#include "devices/input/input_routing.h"

#include <vyx/input_protocol.h>

#include <cstring>

// Whether opener holds a reachable stream of device; of a pointer read as absolute, with absolute.
static bool holds(const input_route_stream* streams, int count, pid_t opener, int device, bool absolute) {
    for (int i = 0; i < count; i++) {
        const input_route_stream& stream = streams[i];
        if (stream.reachable && stream.device == device && stream.opener == opener && (!absolute || stream.absolute)) {
            return true;
        }
    }
    return false;
}

void input_routing_choose(const input_route_stream* streams, int count, bool* receives) {
    for (int i = 0; i < count; i++) {
        const input_route_stream& stream = streams[i];
        bool left_out = stream.device < 0 || stream.device >= vyx_input_device_count;
        if (stream.device == vyx_input_touch) {
            left_out = holds(streams, count, stream.opener, vyx_input_pointer, true);
        } else if (stream.device == vyx_input_pointer) {
            // The second test is the reverse of the touchscreen's, so one process never loses both
            // devices: with reachable touch, absolute pointer and plain pointer streams, both
            // pointers receive and touch does not.
            left_out = holds(streams, count, stream.opener, vyx_input_touch, false) &&
                       !holds(streams, count, stream.opener, vyx_input_pointer, true);
        }
        // An unreachable stream gets nothing, and holds() skips it too, so it cannot silence its
        // opener's other device.
        receives[i] = stream.reachable && !left_out;
    }
}

unsigned int input_routing_absent_devices(const char* choice) {
    if (choice != nullptr && strcmp(choice, "touch") == 0) {
        return 1u << vyx_input_pointer;
    }
    if (choice != nullptr && strcmp(choice, "mouse") == 0) {
        return 1u << vyx_input_touch;
    }
    return 0;
}

const char* input_routing_choice_name(bool touch_only, bool mouse_only) {
    // With both flags set, touch_only wins.
    return touch_only ? "touch" : mouse_only ? "mouse" : "both";
}
