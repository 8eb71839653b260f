// The window's SDL events as Linux input events of vyx's three devices, and the
// state (keys, buttons, pointer, finger) a newly connected program starts from.
#pragma once

#include <linux/input.h>
#include <vyx/input_protocol.h>

#include <cstdint>

union SDL_Event;

// Records one event can give at most: every key released on focus loss, plus a frame per device.
const int input_batch_capacity = KEY_CNT + 32;

// A list of records to send, in order; count starts at 0.
struct input_batch {
    vyx_input_record records[input_batch_capacity];
    int count = 0;
};

// What the devices look like now; every record produced is applied to it.
struct input_state {
    int width = 0, height = 0;  // the image, in pixels
    bool keys[KEY_CNT] = {};    // keys held, by Linux key code
    bool left = false, right = false, middle = false;
    int x = 0, y = 0;      // the pointer, in image pixels
    int tracking_id = -1;  // the finger's while the left button is held, else -1
    int next_tracking_id = 0;
};

// A point in image pixels.
struct image_point {
    int x = 0, y = 0;
};

// The Linux key code of an SDL scancode; KEY_RESERVED (0) for one we do not map.
int linux_key_code(int sdl_scancode);

// The image pixel of a pointer position SDL gives in the renderer's logical
// (image) coordinates; positions over the black bars go to the nearest edge.
image_point image_pixel(int logical_x, int logical_y, int width, int height);

// A state with nothing held and the pointer at (0, 0) for a width x height image.
void input_state_init(input_state* state, int width, int height);

// Appends to out the records event gives, taken at time_ns, and applies them to
// state; events that concern no device add nothing.
void input_translate(input_state* state, const SDL_Event& event, int64_t time_ns, input_batch* out);

// Appends to out the releases of every key, button and finger held, as the window's
// loss of focus gives them; nothing when nothing is held.
void input_release_all(input_state* state, int64_t time_ns, input_batch* out);

// Applies one record to state as a peer that reads it would: keys, buttons, the
// finger and the pointer's position; records of no such kind change nothing.
void input_state_apply(input_state* state, const vyx_input_record& record);

// Appends to out the releases of what believed holds and now does not (keys,
// buttons, the finger), each device's ending in SYN_REPORT.
void input_stale_releases(const input_state& believed, const input_state& now, int64_t time_ns, input_batch* out);

// Appends to out the state as records, each device's ending in SYN_REPORT: the
// keys held, the pointer's position and buttons, the finger if one is down.
void input_state_records(const input_state& state, int64_t time_ns, input_batch* out);
