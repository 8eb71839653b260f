// The window's events as the three devices' records: key codes, pointer pixels,
// buttons, wheels, the finger, focus loss and the state a new program starts from.
#include "input_translation.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A record as the tests compare it: device, type, code, value.
using expected_record = std::tuple<int, int, int, int>;

// Turns a batch into tuples that EXPECT_EQ can compare whole, and checks on the way the fields the
// tuples leave out: the time must be the one passed in and both reserved fields must be 0. Because
// the function returns a value, it uses EXPECT rather than ASSERT, so a bad field is reported and
// the conversion still runs to the end.
std::vector<expected_record> events_of(const input_batch& batch, int64_t time_ns) {
    std::vector<expected_record> events;
    for (int i = 0; i < batch.count; ++i) {
        const vyx_input_record& r = batch.records[i];
        EXPECT_EQ(r.time_ns, time_ns);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.reserved2, 0u);
        events.emplace_back(r.device, r.type, r.code, r.value);
    }
    return events;
}

// Plain ints, to match the device element of expected_record and keep the tables below short.
const int kbd = vyx_input_keyboard, ptr = vyx_input_pointer, touch = vyx_input_touch;

// What a USB keyboard says before a key's press or release: its HID usage.
expected_record scan(SDL_Scancode scancode) {
    // An SDL scancode is numbered like the usages of the USB keyboard page, so the page goes in
    // the high 16 bits and the scancode below it: SDL_SCANCODE_A is 4 and gives 0x70004.
    return expected_record{kbd, EV_MSC, MSC_SCAN, 0x70000 + scancode};
}

// Closes one device's frame. A step that touches two devices expects two of these, one after each
// device's records, never a single one for the whole batch.
expected_record syn(int device) {
    return expected_record{device, EV_SYN, SYN_REPORT, 0};
}

// Every key of a 105-key (ISO) PC keyboard.
const std::pair<SDL_Scancode, int> iso_keys[] = {
    {SDL_SCANCODE_ESCAPE, KEY_ESC},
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
    {SDL_SCANCODE_GRAVE, KEY_GRAVE},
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
    {SDL_SCANCODE_MINUS, KEY_MINUS},
    {SDL_SCANCODE_EQUALS, KEY_EQUAL},
    {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE},
    {SDL_SCANCODE_TAB, KEY_TAB},
    {SDL_SCANCODE_Q, KEY_Q},
    {SDL_SCANCODE_W, KEY_W},
    {SDL_SCANCODE_E, KEY_E},
    {SDL_SCANCODE_R, KEY_R},
    {SDL_SCANCODE_T, KEY_T},
    {SDL_SCANCODE_Y, KEY_Y},
    {SDL_SCANCODE_U, KEY_U},
    {SDL_SCANCODE_I, KEY_I},
    {SDL_SCANCODE_O, KEY_O},
    {SDL_SCANCODE_P, KEY_P},
    {SDL_SCANCODE_LEFTBRACKET, KEY_LEFTBRACE},
    {SDL_SCANCODE_RIGHTBRACKET, KEY_RIGHTBRACE},
    {SDL_SCANCODE_CAPSLOCK, KEY_CAPSLOCK},
    {SDL_SCANCODE_A, KEY_A},
    {SDL_SCANCODE_S, KEY_S},
    {SDL_SCANCODE_D, KEY_D},
    {SDL_SCANCODE_F, KEY_F},
    {SDL_SCANCODE_G, KEY_G},
    {SDL_SCANCODE_H, KEY_H},
    {SDL_SCANCODE_J, KEY_J},
    {SDL_SCANCODE_K, KEY_K},
    {SDL_SCANCODE_L, KEY_L},
    {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON},
    {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE},
    {SDL_SCANCODE_NONUSHASH, KEY_BACKSLASH},
    {SDL_SCANCODE_RETURN, KEY_ENTER},
    {SDL_SCANCODE_LSHIFT, KEY_LEFTSHIFT},
    {SDL_SCANCODE_NONUSBACKSLASH, KEY_102ND},
    {SDL_SCANCODE_Z, KEY_Z},
    {SDL_SCANCODE_X, KEY_X},
    {SDL_SCANCODE_C, KEY_C},
    {SDL_SCANCODE_V, KEY_V},
    {SDL_SCANCODE_B, KEY_B},
    {SDL_SCANCODE_N, KEY_N},
    {SDL_SCANCODE_M, KEY_M},
    {SDL_SCANCODE_COMMA, KEY_COMMA},
    {SDL_SCANCODE_PERIOD, KEY_DOT},
    {SDL_SCANCODE_SLASH, KEY_SLASH},
    {SDL_SCANCODE_RSHIFT, KEY_RIGHTSHIFT},
    {SDL_SCANCODE_LCTRL, KEY_LEFTCTRL},
    {SDL_SCANCODE_LGUI, KEY_LEFTMETA},
    {SDL_SCANCODE_LALT, KEY_LEFTALT},
    {SDL_SCANCODE_SPACE, KEY_SPACE},
    {SDL_SCANCODE_RALT, KEY_RIGHTALT},
    {SDL_SCANCODE_RGUI, KEY_RIGHTMETA},
    {SDL_SCANCODE_APPLICATION, KEY_COMPOSE},
    {SDL_SCANCODE_RCTRL, KEY_RIGHTCTRL},
    {SDL_SCANCODE_INSERT, KEY_INSERT},
    {SDL_SCANCODE_HOME, KEY_HOME},
    {SDL_SCANCODE_PAGEUP, KEY_PAGEUP},
    {SDL_SCANCODE_DELETE, KEY_DELETE},
    {SDL_SCANCODE_END, KEY_END},
    {SDL_SCANCODE_PAGEDOWN, KEY_PAGEDOWN},
    {SDL_SCANCODE_UP, KEY_UP},
    {SDL_SCANCODE_LEFT, KEY_LEFT},
    {SDL_SCANCODE_DOWN, KEY_DOWN},
    {SDL_SCANCODE_RIGHT, KEY_RIGHT},
    {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUMLOCK},
    {SDL_SCANCODE_KP_DIVIDE, KEY_KPSLASH},
    {SDL_SCANCODE_KP_MULTIPLY, KEY_KPASTERISK},
    {SDL_SCANCODE_KP_MINUS, KEY_KPMINUS},
    {SDL_SCANCODE_KP_7, KEY_KP7},
    {SDL_SCANCODE_KP_8, KEY_KP8},
    {SDL_SCANCODE_KP_9, KEY_KP9},
    {SDL_SCANCODE_KP_PLUS, KEY_KPPLUS},
    {SDL_SCANCODE_KP_4, KEY_KP4},
    {SDL_SCANCODE_KP_5, KEY_KP5},
    {SDL_SCANCODE_KP_6, KEY_KP6},
    {SDL_SCANCODE_KP_1, KEY_KP1},
    {SDL_SCANCODE_KP_2, KEY_KP2},
    {SDL_SCANCODE_KP_3, KEY_KP3},
    {SDL_SCANCODE_KP_ENTER, KEY_KPENTER},
    {SDL_SCANCODE_KP_0, KEY_KP0},
    {SDL_SCANCODE_KP_PERIOD, KEY_KPDOT},
};

// Checks the table both ways: each scancode must give the listed code, and no code may be listed
// twice.
TEST(KeyCodes, EveryKeyOfA105KeyKeyboardHasItsOwnLinuxCode) {
    // Guards the table itself: a row dropped or added by mistake stops the test here, before the
    // count of distinct codes below is compared with the same 105.
    ASSERT_EQ(sizeof iso_keys / sizeof iso_keys[0], 105u);
    std::set<int> codes;
    for (const auto& [scancode, code] : iso_keys) {
        EXPECT_EQ(linux_key_code(scancode), code) << SDL_GetScancodeName(scancode);
        // The table's code goes into the set, not the function's result. Together with the
        // equality above, 105 distinct entries show that no two of these keys translate alike.
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 105u) << "two keys share a code";
}

// The mapping is not one-to-one over all scancodes: SDL_SCANCODE_NONUSHASH in iso_keys and
// SDL_SCANCODE_BACKSLASH here both give KEY_BACKSLASH. That is why the US key is tested apart; as
// a row of iso_keys it would make 106 rows with 105 codes.
TEST(KeyCodes, TheUsBackslashKeyIsTheIsoHashKeysCodeAndUnknownKeysHaveNone) {
    EXPECT_EQ(linux_key_code(SDL_SCANCODE_BACKSLASH), KEY_BACKSLASH);
    EXPECT_EQ(linux_key_code(SDL_SCANCODE_UNKNOWN), KEY_RESERVED);
    EXPECT_EQ(linux_key_code(SDL_SCANCODE_APP1), KEY_RESERVED);
    // SDL_NUM_SCANCODES is the first value past SDL's scancodes, so this covers the upper bound: a
    // number out of range must give KEY_RESERVED just like an unmapped key.
    EXPECT_EQ(linux_key_code(SDL_NUM_SCANCODES), KEY_RESERVED);
}

// The first four numbers are the arguments of image_pixel in its own order, the last two the pixel
// it must return. The rows fill the fields by position, so reordering them changes what every row
// means.
struct pixel_case {
    int logical_x, logical_y, width, height;
    int x, y;
};

class ImagePixel : public testing::TestWithParam<pixel_case> {};

// Valid pixels run from 0 to width - 1 and 0 to height - 1, and each axis is clamped by itself:
// (-170, 300) in a 1024 x 768 image gives x 0 but keeps y at 300.
TEST_P(ImagePixel, KeepsInsidePositionsAndClampsTheBarsToTheEdge) {
    const pixel_case& c = GetParam();
    const image_point point = image_pixel(c.logical_x, c.logical_y, c.width, c.height);
    EXPECT_EQ(point.x, c.x);
    EXPECT_EQ(point.y, c.y);
}

// The rows sit on both sides of the limit: (639, 479) is the last pixel of a 640 x 480 image and
// stays, while (1024, 768) is one past the end of a 1024 x 768 image and becomes (1023, 767). A 1
// x 1 image has a single pixel, so -1 and 5 both end at 0.
INSTANTIATE_TEST_SUITE_P(Cases, ImagePixel,
                         testing::Values(pixel_case{0, 0, 640, 480, 0, 0}, pixel_case{639, 479, 640, 480, 639, 479},
                                         pixel_case{320, 17, 640, 480, 320, 17},
                                         // Left and right bars (a 4:3 image on a 16:9 screen).
                                         pixel_case{-170, 300, 1024, 768, 0, 300},
                                         pixel_case{1190, 300, 1024, 768, 1023, 300},
                                         pixel_case{1024, 768, 1024, 768, 1023, 767},
                                         // Top and bottom bars (a wide image on a 4:3 screen).
                                         pixel_case{100, -40, 1280, 480, 100, 0},
                                         pixel_case{100, 600, 1280, 480, 100, 479}, pixel_case{-1, -1, 1, 1, 0, 0},
                                         pixel_case{5, 5, 1, 1, 0, 0}));

// Builds a key event as SDL reports it. A repeat is not a type of its own but another SDL_KEYDOWN
// with the repeat flag set, so a caller that wants one passes SDL_KEYDOWN and true.
SDL_Event key_event(Uint32 type, SDL_Scancode scancode, bool repeat = false) {
    SDL_Event e = {};
    e.type = type;
    // SDL_Event is a union whose members all begin with the type, so this writes the same value to
    // the same place as the line before; the other builders do likewise.
    e.key.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    // Only the scancode is filled in and keysym.sym stays 0, so the expected records must come
    // from the key's physical position and not from the keyboard layout.
    e.key.keysym.scancode = scancode;
    return e;
}

// Carries the absolute position alone. The relative fields xrel and yrel stay 0, so a translation
// that summed movements would not pass the pointer cases.
SDL_Event motion_event(int x, int y) {
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

// A button event has its own position, so a click can move the pointer without a motion event
// before it. The state field stays 0 for presses too; only the type tells a press from a release
// here.
SDL_Event button_event(Uint32 type, Uint8 button, int x, int y) {
    SDL_Event e = {};
    e.type = type;
    e.button.type = type;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// A wheel turned by whole notches, with the same amounts in the precise fields as SDL gives them.
SDL_Event wheel_event(int x, int y, Uint32 direction = SDL_MOUSEWHEEL_NORMAL) {
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.type = SDL_MOUSEWHEEL;
    e.wheel.x = x;
    e.wheel.y = y;
    // The high-resolution records are 120 per notch and the fraction survives only in the precise
    // fields, so both forms must agree here: y = -2 gives preciseY -2.0 and the expected -240.
    e.wheel.preciseX = static_cast<float>(x);
    e.wheel.preciseY = static_cast<float>(y);
    // With SDL_MOUSEWHEEL_FLIPPED the amounts have the opposite sign, and the translation must
    // turn them back: (-1, 3) flipped is expected as -3 vertical and 1 horizontal.
    e.wheel.direction = direction;
    return e;
}

// A touchpad's scroll of less than a notch: SDL's whole amounts stay 0.
SDL_Event smooth_wheel(float y, float x) {
    // Starts from a wheel that did not turn, then sets the precise amounts alone. The parameters
    // are y first and then x, the reverse of wheel_event: smooth_wheel(0.25f, 0.0f) is a vertical
    // quarter notch, expected as 30 high-resolution units and no REL_WHEEL.
    SDL_Event e = wheel_event(0, 0);
    e.wheel.preciseY = y;
    e.wheel.preciseX = x;
    return e;
}

// The type is the same for all window events; what goes into the inner event field, which tells
// focus loss from focus gain.
SDL_Event window_event(Uint8 what) {
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
}

// One step of a sequence: an event and every record it must give.
struct step {
    // Printed when a comparison fails, to tell which step of the sequence went wrong.
    const char* what;
    SDL_Event sdl_event;
    // Compared for exact equality, order included; an empty list means that the event must give no
    // record at all.
    std::vector<expected_record> expected;
};

// A sequence of events through one state, each step compared in full.
struct sequence_case {
    // Becomes part of the test's name through sequence_name, so GoogleTest needs it to be unique
    // within the table and made of letters, digits or underscores, without spaces.
    const char* name;
    std::vector<step> steps;
};

// Both TEST_P bodies of this suite run for every row of sequences: one compares the records, the
// other rebuilds the state from them. A new row is therefore checked both ways.
class Translation : public testing::TestWithParam<sequence_case> {};

// All steps of a row share one state, so what a step must give depends on those before it; steps
// cannot be reordered or removed without working out the later ones again.
TEST_P(Translation, GivesExactlyTheRecordsOfEachStep) {
    input_state state;
    input_state_init(&state, 640, 480);
    int64_t time_ns = 1000;
    for (const step& s : GetParam().steps) {
        // A new batch for each step, because input_translate appends: one declared outside the
        // loop would still hold the records of earlier steps.
        input_batch batch;
        // Each step gets a time of its own, 1007, 1014 and so on, so a record stamped with an
        // earlier step's time fails in events_of.
        time_ns += 7;
        input_translate(&state, s.sdl_event, time_ns, &batch);
        EXPECT_EQ(events_of(batch, time_ns), s.expected) << s.what;
    }
}

std::string sequence_name(const testing::TestParamInfo<sequence_case>& row) {
    return row.param.name;
}

// The rows fix rules that are easy to break. A release counts only if the key or button is held,
// and a repeat of a key not held is given as a first press, with its scan record and value 1. An
// axis is sent only when the clamped pixel changes: from (-30, 20) to (-60, 21) x stays 0, so only
// y is sent. The pointer's frame comes before the finger's, a finger lifted elsewhere first moves
// there, and each new touch takes the next tracking id, 0 and then 1.
const sequence_case sequences[] = {
    {"KeyPressRepeatRelease",
     {{"press", key_event(SDL_KEYDOWN, SDL_SCANCODE_A), {scan(SDL_SCANCODE_A), {kbd, EV_KEY, KEY_A, 1}, syn(kbd)}},
      {"repeat", key_event(SDL_KEYDOWN, SDL_SCANCODE_A, true), {{kbd, EV_KEY, KEY_A, 2}, syn(kbd)}},
      {"repeat again", key_event(SDL_KEYDOWN, SDL_SCANCODE_A, true), {{kbd, EV_KEY, KEY_A, 2}, syn(kbd)}},
      {"release", key_event(SDL_KEYUP, SDL_SCANCODE_A), {scan(SDL_SCANCODE_A), {kbd, EV_KEY, KEY_A, 0}, syn(kbd)}},
      {"release again", key_event(SDL_KEYUP, SDL_SCANCODE_A), {}}}},
    {"KeysFromElsewhere",
     {{"release of a key pressed before", key_event(SDL_KEYUP, SDL_SCANCODE_B), {}},
      {"repeat of a key pressed before",
       key_event(SDL_KEYDOWN, SDL_SCANCODE_KP_ENTER, true),
       {scan(SDL_SCANCODE_KP_ENTER), {kbd, EV_KEY, KEY_KPENTER, 1}, syn(kbd)}},
      {"unmapped key", key_event(SDL_KEYDOWN, SDL_SCANCODE_APP1), {}},
      {"modifier",
       key_event(SDL_KEYDOWN, SDL_SCANCODE_RALT),
       {scan(SDL_SCANCODE_RALT), {kbd, EV_KEY, KEY_RIGHTALT, 1}, syn(kbd)}}}},
    {"PointerMovesAndClampsInTheBars",
     {{"move", motion_event(10, 20), {{ptr, EV_ABS, ABS_X, 10}, {ptr, EV_ABS, ABS_Y, 20}, syn(ptr)}},
      {"only x", motion_event(11, 20), {{ptr, EV_ABS, ABS_X, 11}, syn(ptr)}},
      {"into the left bar", motion_event(-30, 20), {{ptr, EV_ABS, ABS_X, 0}, syn(ptr)}},
      {"further into it", motion_event(-60, 21), {{ptr, EV_ABS, ABS_Y, 21}, syn(ptr)}},
      {"nowhere new", motion_event(-61, 21), {}},
      {"bottom right bars", motion_event(700, 500), {{ptr, EV_ABS, ABS_X, 639}, {ptr, EV_ABS, ABS_Y, 479}, syn(ptr)}}}},
    {"ButtonsAndWheels",
     {{"right down",
       button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 5, 6),
       {{ptr, EV_ABS, ABS_X, 5}, {ptr, EV_ABS, ABS_Y, 6}, {ptr, EV_KEY, BTN_RIGHT, 1}, syn(ptr)}},
      {"right up", button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 5, 6), {{ptr, EV_KEY, BTN_RIGHT, 0}, syn(ptr)}},
      {"middle down",
       button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 5, 6),
       {{ptr, EV_KEY, BTN_MIDDLE, 1}, syn(ptr)}},
      {"middle up elsewhere",
       button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_MIDDLE, 7, 6),
       {{ptr, EV_ABS, ABS_X, 7}, {ptr, EV_KEY, BTN_MIDDLE, 0}, syn(ptr)}},
      {"side button", button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 7, 6), {}},
      {"wheel up", wheel_event(0, 1), {{ptr, EV_REL, REL_WHEEL_HI_RES, 120}, {ptr, EV_REL, REL_WHEEL, 1}, syn(ptr)}},
      {"wheel down twice",
       wheel_event(0, -2),
       {{ptr, EV_REL, REL_WHEEL_HI_RES, -240}, {ptr, EV_REL, REL_WHEEL, -2}, syn(ptr)}},
      {"wheel right",
       wheel_event(1, 0),
       {{ptr, EV_REL, REL_HWHEEL_HI_RES, 120}, {ptr, EV_REL, REL_HWHEEL, 1}, syn(ptr)}},
      {"flipped wheel",
       wheel_event(-1, 3, SDL_MOUSEWHEEL_FLIPPED),
       {{ptr, EV_REL, REL_WHEEL_HI_RES, -360},
        {ptr, EV_REL, REL_WHEEL, -3},
        {ptr, EV_REL, REL_HWHEEL_HI_RES, 120},
        {ptr, EV_REL, REL_HWHEEL, 1},
        syn(ptr)}},
      {"a smooth scroll's fraction", smooth_wheel(0.25f, 0.0f), {{ptr, EV_REL, REL_WHEEL_HI_RES, 30}, syn(ptr)}},
      {"and sideways", smooth_wheel(0.0f, -0.5f), {{ptr, EV_REL, REL_HWHEEL_HI_RES, -60}, syn(ptr)}},
      {"wheel that did not turn", wheel_event(0, 0), {}}}},
    {"LeftButtonIsOneFinger",
     {{"down",
       button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 100, 50),
       {{ptr, EV_ABS, ABS_X, 100},
        {ptr, EV_ABS, ABS_Y, 50},
        {ptr, EV_KEY, BTN_LEFT, 1},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_SLOT, 0},
        {touch, EV_ABS, ABS_MT_TRACKING_ID, 0},
        {touch, EV_ABS, ABS_MT_POSITION_X, 100},
        {touch, EV_ABS, ABS_MT_POSITION_Y, 50},
        {touch, EV_ABS, ABS_X, 100},
        {touch, EV_ABS, ABS_Y, 50},
        {touch, EV_KEY, BTN_TOUCH, 1},
        syn(touch)}},
      {"drag",
       motion_event(101, 52),
       {{ptr, EV_ABS, ABS_X, 101},
        {ptr, EV_ABS, ABS_Y, 52},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_POSITION_X, 101},
        {touch, EV_ABS, ABS_MT_POSITION_Y, 52},
        {touch, EV_ABS, ABS_X, 101},
        {touch, EV_ABS, ABS_Y, 52},
        syn(touch)}},
      {"drag down only",
       motion_event(101, 60),
       {{ptr, EV_ABS, ABS_Y, 60},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_POSITION_Y, 60},
        {touch, EV_ABS, ABS_Y, 60},
        syn(touch)}},
      {"up",
       button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 101, 60),
       {{ptr, EV_KEY, BTN_LEFT, 0},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_SLOT, 0},
        {touch, EV_ABS, ABS_MT_TRACKING_ID, -1},
        {touch, EV_KEY, BTN_TOUCH, 0},
        syn(touch)}},
      {"hover is no touch", motion_event(200, 60), {{ptr, EV_ABS, ABS_X, 200}, syn(ptr)}},
      {"second touch gets a new id",
       button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 200, 60),
       {{ptr, EV_KEY, BTN_LEFT, 1},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_SLOT, 0},
        {touch, EV_ABS, ABS_MT_TRACKING_ID, 1},
        {touch, EV_ABS, ABS_MT_POSITION_X, 200},
        {touch, EV_ABS, ABS_MT_POSITION_Y, 60},
        {touch, EV_ABS, ABS_X, 200},
        {touch, EV_ABS, ABS_Y, 60},
        {touch, EV_KEY, BTN_TOUCH, 1},
        syn(touch)}},
      {"lifted elsewhere",
       button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 210, 60),
       {{ptr, EV_ABS, ABS_X, 210},
        {ptr, EV_KEY, BTN_LEFT, 0},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_POSITION_X, 210},
        {touch, EV_ABS, ABS_X, 210},
        {touch, EV_ABS, ABS_MT_SLOT, 0},
        {touch, EV_ABS, ABS_MT_TRACKING_ID, -1},
        {touch, EV_KEY, BTN_TOUCH, 0},
        syn(touch)}}}},
    {"FocusLossReleasesWhatIsHeld",
     {{"shift",
       key_event(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT),
       {scan(SDL_SCANCODE_LSHIFT), {kbd, EV_KEY, KEY_LEFTSHIFT, 1}, syn(kbd)}},
      {"a", key_event(SDL_KEYDOWN, SDL_SCANCODE_A), {scan(SDL_SCANCODE_A), {kbd, EV_KEY, KEY_A, 1}, syn(kbd)}},
      {"right", button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 0, 0), {{ptr, EV_KEY, BTN_RIGHT, 1}, syn(ptr)}},
      {"left",
       button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 0, 0),
       {{ptr, EV_KEY, BTN_LEFT, 1},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_SLOT, 0},
        {touch, EV_ABS, ABS_MT_TRACKING_ID, 0},
        {touch, EV_ABS, ABS_MT_POSITION_X, 0},
        {touch, EV_ABS, ABS_MT_POSITION_Y, 0},
        {touch, EV_ABS, ABS_X, 0},
        {touch, EV_ABS, ABS_Y, 0},
        {touch, EV_KEY, BTN_TOUCH, 1},
        syn(touch)}},
      {"focus lost",
       window_event(SDL_WINDOWEVENT_FOCUS_LOST),
       {{kbd, EV_KEY, KEY_A, 0},
        {kbd, EV_KEY, KEY_LEFTSHIFT, 0},
        syn(kbd),
        {ptr, EV_KEY, BTN_LEFT, 0},
        {ptr, EV_KEY, BTN_RIGHT, 0},
        syn(ptr),
        {touch, EV_ABS, ABS_MT_SLOT, 0},
        {touch, EV_ABS, ABS_MT_TRACKING_ID, -1},
        {touch, EV_KEY, BTN_TOUCH, 0},
        syn(touch)}},
      {"the late release", key_event(SDL_KEYUP, SDL_SCANCODE_A), {}},
      {"the late button", button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 0, 0), {}},
      {"focus lost with nothing held", window_event(SDL_WINDOWEVENT_FOCUS_LOST), {}},
      {"focus gained", window_event(SDL_WINDOWEVENT_FOCUS_GAINED), {}}}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, Translation, testing::ValuesIn(sequences), sequence_name);

// The position is expected even at (0, 0), where input_translate would send nothing because
// nothing changed: a program that has just connected has no earlier position to compare with.
// Devices with nothing held give no frame, not even an empty one.
TEST(StateRecords, ANewProgramGetsThePointerAloneWhenNothingIsHeld) {
    input_state state;
    input_state_init(&state, 640, 480);
    input_batch batch;
    input_state_records(state, 5, &batch);
    EXPECT_EQ(events_of(batch, 5),
              (std::vector<expected_record>{{ptr, EV_ABS, ABS_X, 0}, {ptr, EV_ABS, ABS_Y, 0}, syn(ptr)}));
}

// The order is by code, not by time: Z is pressed first, yet KEY_LEFTCTRL (29) comes before KEY_Z
// (44), and the left button comes before the middle one. The position is that of the last click,
// and no scan records are sent, since nothing is being pressed now.
TEST(StateRecords, ANewProgramGetsTheKeysButtonsAndFingerHeld) {
    input_state state;
    input_state_init(&state, 640, 480);
    // Gathers the records of all four events and is never read; the calls are made for their
    // effect on state.
    input_batch ignored;
    input_translate(&state, key_event(SDL_KEYDOWN, SDL_SCANCODE_Z), 1, &ignored);
    input_translate(&state, key_event(SDL_KEYDOWN, SDL_SCANCODE_LCTRL), 1, &ignored);
    input_translate(&state, button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 30, 40), 1, &ignored);
    input_translate(&state, button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 31, 41), 1, &ignored);
    input_batch batch;
    input_state_records(state, 9, &batch);
    EXPECT_EQ(events_of(batch, 9), (std::vector<expected_record>{{kbd, EV_KEY, KEY_LEFTCTRL, 1},
                                                                 {kbd, EV_KEY, KEY_Z, 1},
                                                                 syn(kbd),
                                                                 {ptr, EV_ABS, ABS_X, 31},
                                                                 {ptr, EV_ABS, ABS_Y, 41},
                                                                 {ptr, EV_KEY, BTN_LEFT, 1},
                                                                 {ptr, EV_KEY, BTN_MIDDLE, 1},
                                                                 syn(ptr),
                                                                 {touch, EV_ABS, ABS_MT_SLOT, 0},
                                                                 {touch, EV_ABS, ABS_MT_TRACKING_ID, 0},
                                                                 {touch, EV_ABS, ABS_MT_POSITION_X, 31},
                                                                 {touch, EV_ABS, ABS_MT_POSITION_Y, 41},
                                                                 {touch, EV_ABS, ABS_X, 31},
                                                                 {touch, EV_ABS, ABS_Y, 41},
                                                                 {touch, EV_KEY, BTN_TOUCH, 1},
                                                                 syn(touch)}));
}

// Follows the whole keyboard through press, snapshot and focus loss, with every count worked out
// by hand.
TEST(StateRecords, EveryKeyHeldAtOnceFitsOneBatchAndIsReleasedOnFocusLoss) {
    input_state state;
    input_state_init(&state, 640, 480);
    for (const auto& [scancode, code] : iso_keys) {
        input_batch batch;
        input_translate(&state, key_event(SDL_KEYDOWN, scancode), 1, &batch);
        // A scan record, the key and SYN_REPORT. The test stops if a press gives anything else,
        // since the totals below rest on all 105 keys being held.
        ASSERT_EQ(batch.count, 3) << code;
    }
    input_batch held;
    input_state_records(state, 2, &held);
    // 105 keys and their SYN_REPORT, then x, y and SYN_REPORT for the pointer: 109 records.
    EXPECT_EQ(held.count, 105 + 1 + 3);
    input_batch released;
    input_translate(&state, window_event(SDL_WINDOWEVENT_FOCUS_LOST), 3, &released);
    // 105 releases under a single SYN_REPORT, and nothing from the pointer or finger because
    // neither is held. This is an ASSERT because the loop below reads the first 105 records.
    ASSERT_EQ(released.count, 105 + 1);
    for (int i = 0; i < 105; ++i) {
        EXPECT_EQ(released.records[i].value, 0);
    }
    input_batch after;
    input_state_records(state, 4, &after);
    // Only the pointer's frame is left, which shows that the focus loss cleared the keys in state
    // and did not merely send the releases.
    EXPECT_EQ(after.count, 3);
}

}  // namespace

namespace {

// Calls input_release_all directly, without a window event, and expects the same shape as the
// focus loss step: keyboard, pointer, finger, each with its own SYN_REPORT.
TEST(ReleaseAll, LetsGoOfWhatIsHeldAndThenHasNothingToSay) {
    input_state state;
    input_state_init(&state, 640, 480);
    input_batch ignored;
    input_translate(&state, key_event(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE), 1, &ignored);
    input_translate(&state, button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 3, 4), 1, &ignored);
    input_batch batch;
    input_release_all(&state, 2, &batch);
    EXPECT_EQ(events_of(batch, 2), (std::vector<expected_record>{{kbd, EV_KEY, KEY_ESC, 0},
                                                                 syn(kbd),
                                                                 {ptr, EV_KEY, BTN_LEFT, 0},
                                                                 syn(ptr),
                                                                 {touch, EV_ABS, ABS_MT_SLOT, 0},
                                                                 {touch, EV_ABS, ABS_MT_TRACKING_ID, -1},
                                                                 {touch, EV_KEY, BTN_TOUCH, 0},
                                                                 syn(touch)}));
    // A separate batch, so that a count of 0 speaks for the second call alone. It stays empty only
    // if the first call also cleared state.
    input_batch again;
    input_release_all(&state, 3, &again);
    EXPECT_EQ(again.count, 0);
}

}  // namespace

namespace {

// What a peer that applies every record it reads believes, step after step.
TEST_P(Translation, RecordsAppliedInOrderRebuildTheState) {
    // Both start from the same init, but only state is given the events; seen learns of them
    // through the records alone. Anything a record fails to carry shows up as a difference.
    input_state state, seen;
    input_state_init(&state, 640, 480);
    input_state_init(&seen, 640, 480);
    for (const step& s : GetParam().steps) {
        input_batch batch;
        input_translate(&state, s.sdl_event, 1, &batch);
        for (int i = 0; i < batch.count; ++i) {
            // Applied one by one in sending order and compared only after the whole batch, since
            // the two may differ midway: after BTN_LEFT is applied, the finger's tracking id is
            // still to come.
            input_state_apply(&seen, batch.records[i]);
        }
        // Copied into vectors so that the arrays are compared by content; as plain arrays they
        // would be compared by address.
        EXPECT_EQ(std::vector<bool>(seen.keys, seen.keys + KEY_CNT),
                  std::vector<bool>(state.keys, state.keys + KEY_CNT))
            << s.what;
        EXPECT_EQ(seen.left, state.left) << s.what;
        EXPECT_EQ(seen.right, state.right) << s.what;
        EXPECT_EQ(seen.middle, state.middle) << s.what;
        // The id itself must match, not just whether a finger is down. next_tracking_id is not
        // compared, as it is not among what input_state_apply promises to follow.
        EXPECT_EQ(seen.tracking_id, state.tracking_id) << s.what;
        EXPECT_EQ(seen.x, state.x) << s.what;
        EXPECT_EQ(seen.y, state.y) << s.what;
    }
}

// Two views of the devices, the peer's belief and the truth, and the releases that bring the first
// in line with the second. The finger numbers are tracking ids, with -1 for no finger.
struct stale_case {
    const char* name;
    std::vector<SDL_Scancode> believed_keys, now_keys;
    bool believed_left, now_left;
    int believed_finger, now_finger;
    std::vector<expected_record> expected;
};

class StaleReleases : public testing::TestWithParam<stale_case> {};

// The fields are set directly instead of through events, so a row can change one thing alone, such
// as a left button believed held with no finger down.
TEST_P(StaleReleases, ReleaseOnlyWhatThePeerThinksHeldAndIsNot) {
    const stale_case& c = GetParam();
    input_state believed, now;
    input_state_init(&believed, 640, 480);
    input_state_init(&now, 640, 480);
    for (SDL_Scancode key : c.believed_keys) {
        // The array is indexed by Linux code, not by scancode. A row needs mapped keys, since an
        // unmapped one would set the entry of KEY_RESERVED.
        believed.keys[linux_key_code(key)] = true;
    }
    for (SDL_Scancode key : c.now_keys) {
        now.keys[linux_key_code(key)] = true;
    }
    believed.left = c.believed_left;
    now.left = c.now_left;
    believed.tracking_id = c.believed_finger;
    now.tracking_id = c.now_finger;
    input_batch batch;
    input_stale_releases(believed, now, 8, &batch);
    EXPECT_EQ(events_of(batch, 8), c.expected);
}

std::string stale_name(const testing::TestParamInfo<stale_case>& row) {
    return row.param.name;
}

// The slot comes first because ABS_MT_TRACKING_ID acts on the slot last selected; -1 then ends
// that contact.
const std::vector<expected_record> finger_up = {{touch, EV_ABS, ABS_MT_SLOT, 0},
                                                {touch, EV_ABS, ABS_MT_TRACKING_ID, -1},
                                                {touch, EV_KEY, BTN_TOUCH, 0},
                                                syn(touch)};

// Takes a by value and extends that copy, so a shared list such as finger_up can be passed in
// without being changed.
std::vector<expected_record> joined(std::vector<expected_record> a, const std::vector<expected_record>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keys held in both views give nothing, like the shift in KeysAndButton, and newly held things are
// no release. The last row is the subtle one: the left button is held in both views, so the
// pointer has nothing to send, but the id went from 3 to 4, so finger 3 must still be lifted.
// Checking only whether a finger is down would miss it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleReleases,
    testing::Values(
        stale_case{"NothingMissed", {SDL_SCANCODE_A}, {SDL_SCANCODE_A}, true, true, 3, 3, {}},
        stale_case{"NewlyHeldIsNoRelease", {}, {SDL_SCANCODE_A}, false, true, -1, 0, {}},
        stale_case{"KeysAndButton",
                   {SDL_SCANCODE_A, SDL_SCANCODE_LSHIFT},
                   {SDL_SCANCODE_LSHIFT},
                   true,
                   false,
                   -1,
                   -1,
                   {{kbd, EV_KEY, KEY_A, 0}, syn(kbd), {ptr, EV_KEY, BTN_LEFT, 0}, syn(ptr)}},
        stale_case{
            "FingerLifted", {}, {}, true, false, 3, -1, joined({{ptr, EV_KEY, BTN_LEFT, 0}, syn(ptr)}, finger_up)},
        stale_case{"FingerLiftedAndDownAgain", {}, {}, true, true, 3, 4, finger_up}),
    stale_name);

}  // namespace
