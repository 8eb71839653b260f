#include "devices/input/input_routing.h"

#include <vyx/input_protocol.h>

#include <cstring>

// Whether opener holds a pointer stream that gets the pointer's events.
static bool has_pointer(const input_route_stream* streams, int count, pid_t opener) {
    for (int i = 0; i < count; i++) {
        if (streams[i].reachable && streams[i].device == vyx_input_pointer && streams[i].opener == opener) {
            return true;
        }
    }
    return false;
}

void input_routing_choose(const input_route_stream* streams, int count, bool* receives) {
    for (int i = 0; i < count; i++) {
        const input_route_stream& stream = streams[i];
        const bool known = stream.device >= 0 && stream.device < vyx_input_device_count;
        receives[i] = stream.reachable && known &&
                      (stream.device != vyx_input_touch || !has_pointer(streams, count, stream.opener));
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
    return touch_only ? "touch" : mouse_only ? "mouse" : "both";
}
