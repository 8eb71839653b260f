/*
 * Translates SDL keyboard, mouse and wheel events into Linux input records for three devices: a
 * keyboard, an absolute pointer and a touchscreen whose single finger is the left mouse button.
 * input_translate picks the handler for an event; the handler compares it with input_state,
 * updates that state and appends records to the caller's batch, closing each device's group with a
 * report. input_state_init has to run first, because positions are clamped to the size it stores.
 * Going the other way, input_state_apply rebuilds a state from records. input_stale_releases and
 * input_state_records then turn states back into records, so that a reader can be brought up to
 * date.
 */
#include "input_translation.h"

#include <SDL.h>

#include <cmath>
#include <cstddef>

// One row of the lookup table. Two scancodes may share a Linux code, as the two backslash keys do,
// so the table can be read from SDL to Linux but not uniquely back.
struct key_pair {
    SDL_Scancode scancode;
    int code;
};

// SDL's scancodes are USB HID usages, laid out as a keyboard and not as Linux numbers them.
static const key_pair key_pairs[] = {
    {SDL_SCANCODE_A, KEY_A},
    {SDL_SCANCODE_B, KEY_B},
    {SDL_SCANCODE_C, KEY_C},
    {SDL_SCANCODE_D, KEY_D},
    {SDL_SCANCODE_E, KEY_E},
    {SDL_SCANCODE_F, KEY_F},
    {SDL_SCANCODE_G, KEY_G},
    {SDL_SCANCODE_H, KEY_H},
    {SDL_SCANCODE_I, KEY_I},
    {SDL_SCANCODE_J, KEY_J},
    {SDL_SCANCODE_K, KEY_K},
    {SDL_SCANCODE_L, KEY_L},
    {SDL_SCANCODE_M, KEY_M},
    {SDL_SCANCODE_N, KEY_N},
    {SDL_SCANCODE_O, KEY_O},
    {SDL_SCANCODE_P, KEY_P},
    {SDL_SCANCODE_Q, KEY_Q},
    {SDL_SCANCODE_R, KEY_R},
    {SDL_SCANCODE_S, KEY_S},
    {SDL_SCANCODE_T, KEY_T},
    {SDL_SCANCODE_U, KEY_U},
    {SDL_SCANCODE_V, KEY_V},
    {SDL_SCANCODE_W, KEY_W},
    {SDL_SCANCODE_X, KEY_X},
    {SDL_SCANCODE_Y, KEY_Y},
    {SDL_SCANCODE_Z, KEY_Z},
    {SDL_SCANCODE_1, KEY_1},
    {SDL_SCANCODE_2, KEY_2},
    {SDL_SCANCODE_3, KEY_3},
    {SDL_SCANCODE_4, KEY_4},
    {SDL_SCANCODE_5, KEY_5},
    {SDL_SCANCODE_6, KEY_6},
    {SDL_SCANCODE_7, KEY_7},
    {SDL_SCANCODE_8, KEY_8},
    {SDL_SCANCODE_9, KEY_9},
    {SDL_SCANCODE_0, KEY_0},
    {SDL_SCANCODE_RETURN, KEY_ENTER},
    {SDL_SCANCODE_ESCAPE, KEY_ESC},
    {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE},
    {SDL_SCANCODE_TAB, KEY_TAB},
    {SDL_SCANCODE_SPACE, KEY_SPACE},
    {SDL_SCANCODE_MINUS, KEY_MINUS},
    {SDL_SCANCODE_EQUALS, KEY_EQUAL},
    {SDL_SCANCODE_LEFTBRACKET, KEY_LEFTBRACE},
    {SDL_SCANCODE_RIGHTBRACKET, KEY_RIGHTBRACE},
    {SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},
    // The ISO key left of Enter; Linux gives it the backslash's code too.
    {SDL_SCANCODE_NONUSHASH, KEY_BACKSLASH},
    {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON},
    {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE},
    {SDL_SCANCODE_GRAVE, KEY_GRAVE},
    {SDL_SCANCODE_COMMA, KEY_COMMA},
    {SDL_SCANCODE_PERIOD, KEY_DOT},
    {SDL_SCANCODE_SLASH, KEY_SLASH},
    {SDL_SCANCODE_CAPSLOCK, KEY_CAPSLOCK},
    {SDL_SCANCODE_F1, KEY_F1},
    {SDL_SCANCODE_F2, KEY_F2},
    {SDL_SCANCODE_F3, KEY_F3},
    {SDL_SCANCODE_F4, KEY_F4},
    {SDL_SCANCODE_F5, KEY_F5},
    {SDL_SCANCODE_F6, KEY_F6},
    {SDL_SCANCODE_F7, KEY_F7},
    {SDL_SCANCODE_F8, KEY_F8},
    {SDL_SCANCODE_F9, KEY_F9},
    {SDL_SCANCODE_F10, KEY_F10},
    {SDL_SCANCODE_F11, KEY_F11},
    {SDL_SCANCODE_F12, KEY_F12},
    {SDL_SCANCODE_PRINTSCREEN, KEY_SYSRQ},
    {SDL_SCANCODE_SCROLLLOCK, KEY_SCROLLLOCK},
    {SDL_SCANCODE_PAUSE, KEY_PAUSE},
    {SDL_SCANCODE_INSERT, KEY_INSERT},
    {SDL_SCANCODE_HOME, KEY_HOME},
    {SDL_SCANCODE_PAGEUP, KEY_PAGEUP},
    {SDL_SCANCODE_DELETE, KEY_DELETE},
    {SDL_SCANCODE_END, KEY_END},
    {SDL_SCANCODE_PAGEDOWN, KEY_PAGEDOWN},
    {SDL_SCANCODE_RIGHT, KEY_RIGHT},
    {SDL_SCANCODE_LEFT, KEY_LEFT},
    {SDL_SCANCODE_DOWN, KEY_DOWN},
    {SDL_SCANCODE_UP, KEY_UP},
    {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUMLOCK},
    {SDL_SCANCODE_KP_DIVIDE, KEY_KPSLASH},
    {SDL_SCANCODE_KP_MULTIPLY, KEY_KPASTERISK},
    {SDL_SCANCODE_KP_MINUS, KEY_KPMINUS},
    {SDL_SCANCODE_KP_PLUS, KEY_KPPLUS},
    {SDL_SCANCODE_KP_ENTER, KEY_KPENTER},
    {SDL_SCANCODE_KP_1, KEY_KP1},
    {SDL_SCANCODE_KP_2, KEY_KP2},
    {SDL_SCANCODE_KP_3, KEY_KP3},
    {SDL_SCANCODE_KP_4, KEY_KP4},
    {SDL_SCANCODE_KP_5, KEY_KP5},
    {SDL_SCANCODE_KP_6, KEY_KP6},
    {SDL_SCANCODE_KP_7, KEY_KP7},
    {SDL_SCANCODE_KP_8, KEY_KP8},
    {SDL_SCANCODE_KP_9, KEY_KP9},
    {SDL_SCANCODE_KP_0, KEY_KP0},
    {SDL_SCANCODE_KP_PERIOD, KEY_KPDOT},
    {SDL_SCANCODE_NONUSBACKSLASH, KEY_102ND},
    {SDL_SCANCODE_APPLICATION, KEY_COMPOSE},
    {SDL_SCANCODE_LCTRL, KEY_LEFTCTRL},
    {SDL_SCANCODE_LSHIFT, KEY_LEFTSHIFT},
    {SDL_SCANCODE_LALT, KEY_LEFTALT},
    {SDL_SCANCODE_LGUI, KEY_LEFTMETA},
    {SDL_SCANCODE_RCTRL, KEY_RIGHTCTRL},
    {SDL_SCANCODE_RSHIFT, KEY_RIGHTSHIFT},
    {SDL_SCANCODE_RALT, KEY_RIGHTALT},
    {SDL_SCANCODE_RGUI, KEY_RIGHTMETA},
    // Beyond the 105 keys, what desktops commonly deliver as well.
    {SDL_SCANCODE_KP_EQUALS, KEY_KPEQUAL},
    {SDL_SCANCODE_KP_COMMA, KEY_KPCOMMA},
    {SDL_SCANCODE_SYSREQ, KEY_SYSRQ},
    {SDL_SCANCODE_MENU, KEY_MENU},
    {SDL_SCANCODE_F13, KEY_F13},
    {SDL_SCANCODE_F14, KEY_F14},
    {SDL_SCANCODE_F15, KEY_F15},
    {SDL_SCANCODE_F16, KEY_F16},
    {SDL_SCANCODE_F17, KEY_F17},
    {SDL_SCANCODE_F18, KEY_F18},
    {SDL_SCANCODE_F19, KEY_F19},
    {SDL_SCANCODE_F20, KEY_F20},
    {SDL_SCANCODE_F21, KEY_F21},
    {SDL_SCANCODE_F22, KEY_F22},
    {SDL_SCANCODE_F23, KEY_F23},
    {SDL_SCANCODE_F24, KEY_F24},
    {SDL_SCANCODE_MUTE, KEY_MUTE},
    {SDL_SCANCODE_VOLUMEUP, KEY_VOLUMEUP},
    {SDL_SCANCODE_VOLUMEDOWN, KEY_VOLUMEDOWN},
    {SDL_SCANCODE_INTERNATIONAL1, KEY_RO},
    {SDL_SCANCODE_INTERNATIONAL2, KEY_KATAKANAHIRAGANA},
    {SDL_SCANCODE_INTERNATIONAL3, KEY_YEN},
    {SDL_SCANCODE_INTERNATIONAL4, KEY_HENKAN},
    {SDL_SCANCODE_INTERNATIONAL5, KEY_MUHENKAN},
    {SDL_SCANCODE_LANG1, KEY_HANGEUL},
    {SDL_SCANCODE_LANG2, KEY_HANJA},
};

// Scans the table from the top, and the first match wins. A scancode without a row gives
// KEY_RESERVED, which is 0 and stands for no key; translate_key drops such events.
int linux_key_code(int sdl_scancode) {
    for (const key_pair& pair : key_pairs) {
        if (pair.scancode == sdl_scancode) {
            return pair.code;
        }
    }
    return KEY_RESERVED;
}

// Expects low to be no greater than high, so image_pixel needs a width and height of at least 1.
static int clamp(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

// Logical units are taken as pixels one for one, without scaling; what lies outside is pulled to
// the nearest edge. In an image 1920 wide, -5 becomes 0 and 1920 becomes 1919, the last column.
image_point image_pixel(int logical_x, int logical_y, int width, int height) {
    image_point point;
    point.x = clamp(logical_x, 0, width - 1);
    point.y = clamp(logical_y, 0, height - 1);
    return point;
}

// The whole state is replaced first and the size set afterwards, since the assignment would wipe
// it. Calling this on a state in use forgets what is held without sending any releases.
void input_state_init(input_state* state, int width, int height) {
    *state = input_state();
    state->width = width;
    state->height = height;
}

// Appends one record after those already in the batch, so several events can share one. A full
// batch drops the record without telling the caller, which keeps count within the array.
static void add(input_batch* out, int64_t time_ns, int device, int type, int code, int value) {
    if (out->count >= input_batch_capacity) {
        return;
    }
    vyx_input_record& record = out->records[out->count++];
    // Clears whatever the slot held before, so a field not set below has its default and not an
    // old value.
    record = vyx_input_record();
    record.time_ns = time_ns;
    record.device = static_cast<uint16_t>(device);
    record.type = static_cast<uint16_t>(type);
    record.code = static_cast<uint16_t>(code);
    record.value = value;
}

// A reader takes a device's records up to SYN_REPORT as one simultaneous change. Devices are
// framed separately, so a left click closes one frame for the pointer and another for the
// touchscreen.
static void add_report(input_batch* out, int64_t time_ns, int device) {
    add(out, time_ns, device, EV_SYN, SYN_REPORT, 0);
}

// Each coordinate goes out twice: on the multitouch axis for the contact and on the plain axis for
// readers that follow a single touch. No slot is named here, because slot 0 is the one slot in use
// and stays selected. The caller passes the changed flags, as move_to has already overwritten the
// old position.
static void add_touch_position(input_batch* out, int64_t time_ns, int x, int y, bool x_changed, bool y_changed) {
    if (x_changed) {
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_POSITION_X, x);
    }
    if (y_changed) {
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_POSITION_Y, y);
    }
    if (x_changed) {
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_X, x);
    }
    if (y_changed) {
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_Y, y);
    }
}

// A new contact in slot 0, at the pointer's position.
static void add_touch_down(input_state* state, input_batch* out, int64_t time_ns) {
    // An id of 0 or more in the state means a finger is down; the motion and release code tests
    // for that. The mask takes 65535 back to 0, so an id is never negative and -1 stays free to
    // mean no finger.
    state->tracking_id = state->next_tracking_id;
    // The kernel's tracking ids are 16 bits and wrap.
    state->next_tracking_id = (state->next_tracking_id + 1) & 0xffff;
    // The slot comes first because the tracking id and position after it apply to the selected
    // slot.
    add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_SLOT, 0);
    add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_TRACKING_ID, state->tracking_id);
    // Both axes are sent even if the pointer has not moved since the last touch, so that the new
    // contact starts with a full position.
    add_touch_position(out, time_ns, state->x, state->y, true, true);
    add(out, time_ns, vyx_input_touch, EV_KEY, BTN_TOUCH, 1);
}

// Marks the finger as gone in the state and ends the contact with tracking id -1. next_tracking_id
// is left alone, so the next touch gets a fresh id. The caller adds the report, which lets a last
// movement share the frame.
static void add_touch_up(input_state* state, input_batch* out, int64_t time_ns) {
    state->tracking_id = -1;
    add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_SLOT, 0);
    add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_TRACKING_ID, -1);
    add(out, time_ns, vyx_input_touch, EV_KEY, BTN_TOUCH, 0);
}

// Moves the pointer (and the finger, if down) to the logical position; as the
// kernel does, only values that change are sent. Returns whether anything moved.
static bool move_to(input_state* state, int logical_x, int logical_y, int64_t time_ns, input_batch* out) {
    // The comparison uses the clamped point, so dragging on beyond an edge sends nothing more.
    // With a width of 1920 and the pointer at 1919, a logical x of 2000 becomes 1919 again and
    // counts as unmoved.
    const image_point point = image_pixel(logical_x, logical_y, state->width, state->height);
    const bool x_changed = point.x != state->x;
    const bool y_changed = point.y != state->y;
    state->x = point.x;
    state->y = point.y;
    // Just the pointer's records are added here, without a report, so that a button change can
    // join the same frame. Callers that also move the finger save the old position before calling.
    if (x_changed) {
        add(out, time_ns, vyx_input_pointer, EV_ABS, ABS_X, point.x);
    }
    if (y_changed) {
        add(out, time_ns, vyx_input_pointer, EV_ABS, ABS_Y, point.y);
    }
    return x_changed || y_changed;
}

// Returns the address of the button's flag inside the state, so the caller can both test and
// change it, and gives the Linux code through code. For a button that is not forwarded the result
// is null and code is left as it was.
static bool* button_held(input_state* state, int sdl_button, int* code) {
    switch (sdl_button) {
        case SDL_BUTTON_LEFT:
            *code = BTN_LEFT;
            return &state->left;
        case SDL_BUTTON_RIGHT:
            *code = BTN_RIGHT;
            return &state->right;
        case SDL_BUTTON_MIDDLE:
            *code = BTN_MIDDLE;
            return &state->middle;
        default:
            return nullptr;
    }
}

static void translate_key(input_state* state, const SDL_KeyboardEvent& key, int64_t time_ns, input_batch* out) {
    // The held flags are indexed by the Linux code and not by the scancode, so keys that share a
    // code share one flag.
    const int code = linux_key_code(key.keysym.scancode);
    if (code == KEY_RESERVED) {
        return;
    }
    int value;
    if (key.type == SDL_KEYDOWN) {
        // A repeat of a key we never saw go down (held as the window appeared) is its press.
        value = key.repeat != 0 && state->keys[code] ? 2 : 1;
        // The key is already down and this is no repeat. A second press without a release between
        // them would be inconsistent, so it is dropped.
        if (value == 1 && state->keys[code]) {
            return;
        }
        state->keys[code] = true;
    } else {
        // Released after going down elsewhere: never pressed as far as the device knows.
        if (!state->keys[code]) {
            return;
        }
        value = 0;
        state->keys[code] = false;
    }
    // As a USB keyboard tells it: the HID usage of page 7, which SDL's scancode is.
    // The kernel's own repeats come without one.
    if (value != 2) {
        // The usage page sits in the upper 16 bits: A has scancode 4 and gives 0x70004. It
        // precedes the key record in the same frame, and it still tells apart keys that share a
        // Linux code.
        add(out, time_ns, vyx_input_keyboard, EV_MSC, MSC_SCAN, 0x70000 + key.keysym.scancode);
    }
    add(out, time_ns, vyx_input_keyboard, EV_KEY, code, value);
    add_report(out, time_ns, vyx_input_keyboard);
}

static void translate_motion(input_state* state, const SDL_MouseMotionEvent& motion, int64_t time_ns,
                             input_batch* out) {
    // Saved before move_to overwrites them; the touch records below need to know which axis
    // changed.
    const int old_x = state->x, old_y = state->y;
    // Without this check, a motion that clamps to the same pixel would send an empty frame.
    if (!move_to(state, motion.x, motion.y, time_ns, out)) {
        return;
    }
    add_report(out, time_ns, vyx_input_pointer);
    // The touchscreen hears of motion while the finger is down; a hovering pointer is the pointer
    // device's business alone. A drag from (100, 50) to (100, 60) gives the pointer ABS_Y 60 and a
    // report, then the touchscreen ABS_MT_POSITION_Y 60, ABS_Y 60 and a report.
    if (state->tracking_id >= 0) {
        add_touch_position(out, time_ns, state->x, state->y, state->x != old_x, state->y != old_y);
        add_report(out, time_ns, vyx_input_touch);
    }
}

static void translate_button(input_state* state, const SDL_MouseButtonEvent& button, int64_t time_ns,
                             input_batch* out) {
    int code = 0;
    bool* held = button_held(state, button.button, &code);
    const bool down = button.type == SDL_MOUSEBUTTONDOWN;
    // Besides unknown buttons, this drops a press of a button already held and a release of one
    // that is not. The latter covers a release arriving after input_release_all has let the button
    // go.
    if (held == nullptr || *held == down) {
        return;
    }
    const int old_x = state->x, old_y = state->y;
    // The position goes before the button so that the click lands where the event says. Whether
    // anything moved does not matter here, since the button record fills the frame anyway.
    move_to(state, button.x, button.y, time_ns, out);
    *held = down;
    add(out, time_ns, vyx_input_pointer, EV_KEY, code, down ? 1 : 0);
    add_report(out, time_ns, vyx_input_pointer);
    // The left button alone acts as the finger; the others end with the pointer's frame.
    if (code != BTN_LEFT) {
        return;
    }
    if (down) {
        add_touch_down(state, out, time_ns);
    } else {
        // Where the finger lifts, then the lift in the same frame.
        add_touch_position(out, time_ns, state->x, state->y, state->x != old_x, state->y != old_y);
        add_touch_up(state, out, time_ns);
    }
    add_report(out, time_ns, vyx_input_touch);
}

// Both say positive for up and right. The high-resolution axes count 120 a notch and
// also carry a smooth scroll's fractions; each goes first, as the kernel's HID mice send them.
static void translate_wheel(const SDL_MouseWheelEvent& wheel, int64_t time_ns, input_batch* out) {
    // With a flipped direction SDL delivers the values negated, and the sign turns them back. It
    // is applied to the whole notches and the fine values alike, so the two always agree in
    // direction.
    const int sign = wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
    // A quarter notch, 0.25, gives 30 on the fine axis while wheel.y may still be 0, so no
    // REL_WHEEL goes out. A full notch gives 120 and 1.
    const int high_y = static_cast<int>(lroundf(wheel.preciseY * 120.0f)) * sign;
    const int high_x = static_cast<int>(lroundf(wheel.preciseX * 120.0f)) * sign;
    // Movement too small to round to a single fine step would otherwise leave a report with
    // nothing in it.
    if (wheel.y == 0 && wheel.x == 0 && high_y == 0 && high_x == 0) {
        return;
    }
    if (high_y != 0) {
        add(out, time_ns, vyx_input_pointer, EV_REL, REL_WHEEL_HI_RES, high_y);
    }
    if (wheel.y != 0) {
        add(out, time_ns, vyx_input_pointer, EV_REL, REL_WHEEL, sign * wheel.y);
    }
    if (high_x != 0) {
        add(out, time_ns, vyx_input_pointer, EV_REL, REL_HWHEEL_HI_RES, high_x);
    }
    if (wheel.x != 0) {
        add(out, time_ns, vyx_input_pointer, EV_REL, REL_HWHEEL, sign * wheel.x);
    }
    add_report(out, time_ns, vyx_input_pointer);
}

// The window no longer gets the releases: what is held now is let go.
void input_release_all(input_state* state, int64_t time_ns, input_batch* out) {
    bool any_key = false;
    for (int code = 0; code < KEY_CNT; ++code) {
        if (state->keys[code]) {
            // The flag is cleared as the release is sent, so a key-up that still arrives later is
            // ignored by translate_key and a second call here sends nothing. No MSC_SCAN goes
            // along, because the state keeps Linux codes and not scancodes.
            state->keys[code] = false;
            add(out, time_ns, vyx_input_keyboard, EV_KEY, code, 0);
            any_key = true;
        }
    }
    if (any_key) {
        add_report(out, time_ns, vyx_input_keyboard);
    }
    // Holds the addresses of the flags, so that the loop can clear them in the state itself.
    const struct {
        bool* held;
        int code;
    } buttons[] = {{&state->left, BTN_LEFT}, {&state->right, BTN_RIGHT}, {&state->middle, BTN_MIDDLE}};
    bool any_button = false;
    for (const auto& button : buttons) {
        if (*button.held) {
            *button.held = false;
            add(out, time_ns, vyx_input_pointer, EV_KEY, button.code, 0);
            any_button = true;
        }
    }
    if (any_button) {
        add_report(out, time_ns, vyx_input_pointer);
    }
    // The finger lifts where it last was, so no position is sent.
    if (state->tracking_id >= 0) {
        add_touch_up(state, out, time_ns);
        add_report(out, time_ns, vyx_input_touch);
    }
}

// The event type decides which member of SDL's union is valid, so each handler is given just the
// member that belongs to its case. Events not listed add nothing and leave the state alone.
// Records are appended, and the batch is not emptied here.
void input_translate(input_state* state, const SDL_Event& event, int64_t time_ns, input_batch* out) {
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            translate_key(state, event.key, time_ns, out);
            break;
        case SDL_MOUSEMOTION:
            translate_motion(state, event.motion, time_ns, out);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            translate_button(state, event.button, time_ns, out);
            break;
        case SDL_MOUSEWHEEL:
            translate_wheel(event.wheel, time_ns, out);
            break;
        case SDL_WINDOWEVENT:
            // Keys and buttons released while another window has the focus may never be reported,
            // and would stay down for the reader.
            if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                input_release_all(state, time_ns, out);
            }
            break;
        default:
            break;
    }
}

// Follows a stream of records and keeps the state they describe. Reports, scan codes, wheel steps
// and BTN_TOUCH are passed over, as they add nothing to it. The touch position is ignored as well,
// since the translation takes it from the pointer's own x and y.
void input_state_apply(input_state* state, const vyx_input_record& record) {
    // The bound on code protects the keys array, which the record's code indexes directly.
    if (record.device == vyx_input_keyboard && record.type == EV_KEY && record.code < KEY_CNT) {
        // A repeat has value 2 and so leaves the key held; 0 alone releases it.
        state->keys[record.code] = record.value != 0;
    } else if (record.device == vyx_input_pointer && record.type == EV_KEY) {
        bool* held = record.code == BTN_LEFT     ? &state->left
                     : record.code == BTN_RIGHT  ? &state->right
                     : record.code == BTN_MIDDLE ? &state->middle
                                                 : nullptr;
        if (held != nullptr) {
            *held = record.value != 0;
        }
    } else if (record.device == vyx_input_pointer && record.type == EV_ABS) {
        // An axis that did not change has no record, so each coordinate is updated separately and
        // the other keeps its value.
        if (record.code == ABS_X) {
            state->x = record.value;
        } else if (record.code == ABS_Y) {
            state->y = record.value;
        }
    } else if (record.device == vyx_input_touch && record.type == EV_ABS && record.code == ABS_MT_TRACKING_ID) {
        // The value serves directly as the state: -1 means no finger, and anything from 0 up is
        // the contact's id.
        state->tracking_id = record.value;
    }
}

// Releases what a reader in the state believed still holds but now does not. If it believes A and
// Shift are down and Shift alone still is, A is released and Shift is left untouched. Presses it
// has missed are not sent here; input_state_records writes everything held. Neither state is
// changed.
void input_stale_releases(const input_state& believed, const input_state& now, int64_t time_ns, input_batch* out) {
    bool any_key = false;
    for (int code = 0; code < KEY_CNT; ++code) {
        if (believed.keys[code] && !now.keys[code]) {
            add(out, time_ns, vyx_input_keyboard, EV_KEY, code, 0);
            any_key = true;
        }
    }
    if (any_key) {
        add_report(out, time_ns, vyx_input_keyboard);
    }
    // Plain copies suffice here, since the flags are compared and not cleared.
    const struct {
        bool was, is;
        int code;
    } buttons[] = {{believed.left, now.left, BTN_LEFT},
                   {believed.right, now.right, BTN_RIGHT},
                   {believed.middle, now.middle, BTN_MIDDLE}};
    bool any_button = false;
    for (const auto& button : buttons) {
        if (button.was && !button.is) {
            add(out, time_ns, vyx_input_pointer, EV_KEY, button.code, 0);
            any_button = true;
        }
    }
    if (any_button) {
        add_report(out, time_ns, vyx_input_pointer);
    }
    // A finger lifted meanwhile, or lifted and put down again as another.
    if (believed.tracking_id >= 0 && believed.tracking_id != now.tracking_id) {
        // Comparing ids catches a finger that was replaced: with 5 believed and 7 now, contact 5
        // is ended although a finger is down. The records are spelled out because add_touch_up
        // would also change a state, and both are const here.
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_SLOT, 0);
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_TRACKING_ID, -1);
        add(out, time_ns, vyx_input_touch, EV_KEY, BTN_TOUCH, 0);
        add_report(out, time_ns, vyx_input_touch);
    }
}

// Describes the whole state as if everything held were pressed at time_ns, for a reader that
// starts with nothing down. It reads the state without changing it.
void input_state_records(const input_state& state, int64_t time_ns, input_batch* out) {
    bool any_key = false;
    for (int code = 0; code < KEY_CNT; ++code) {
        if (state.keys[code]) {
            // Sent as a first press, 1, and not as a repeat, because the reader has not seen the
            // key go down.
            add(out, time_ns, vyx_input_keyboard, EV_KEY, code, 1);
            any_key = true;
        }
    }
    if (any_key) {
        add_report(out, time_ns, vyx_input_keyboard);
    }
    // The position is sent even when no button is held, so the pointer's frame is never empty and
    // its report needs no condition. It precedes the buttons so that they go down in the right
    // place.
    add(out, time_ns, vyx_input_pointer, EV_ABS, ABS_X, state.x);
    add(out, time_ns, vyx_input_pointer, EV_ABS, ABS_Y, state.y);
    if (state.left) {
        add(out, time_ns, vyx_input_pointer, EV_KEY, BTN_LEFT, 1);
    }
    if (state.right) {
        add(out, time_ns, vyx_input_pointer, EV_KEY, BTN_RIGHT, 1);
    }
    if (state.middle) {
        add(out, time_ns, vyx_input_pointer, EV_KEY, BTN_MIDDLE, 1);
    }
    add_report(out, time_ns, vyx_input_pointer);
    if (state.tracking_id >= 0) {
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_SLOT, 0);
        // The contact keeps its present id instead of taking a new one, so it remains the same
        // finger that later motion and the eventual lift refer to.
        add(out, time_ns, vyx_input_touch, EV_ABS, ABS_MT_TRACKING_ID, state.tracking_id);
        add_touch_position(out, time_ns, state.x, state.y, true, true);
        add(out, time_ns, vyx_input_touch, EV_KEY, BTN_TOUCH, 1);
        add_report(out, time_ns, vyx_input_touch);
    }
}
