/*
 * Checks the model behind the emulated evdev devices by calling it directly, without opening a
 * device or starting a relay. State is a plain value: a test initialises it for one device number,
 * feeds events through the filter with state_after, then queries it with ask or asks for its
 * releases. Requests return what the kernel's ioctl would, with failures as negative errno values
 * rather than through errno. Buffers are often filled with a pattern first, so that an answer of
 * zero proves something was written. Tests share no state, so their order does not matter.
 */
#include "devices/input/input_model.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// Bits are numbered from the lowest bit of the first byte: REL_WHEEL, 8, is bit 0 of byte 1, so a
// two-byte array is needed to hold it. Nothing checks the index against the array, so the caller's
// buffer must cover the highest code it asks about.
static bool test_bit(const uint8_t* bits, unsigned int index) {
    return (bits[index / 8] >> (index % 8)) & 1;
}

// The device's state with events applied, each through the input core's filter.
static input_device_state state_after(int device, const std::vector<input_event>& events) {
    input_device_state state;
    // Must come before the first event, since the filter compares each event with what the state
    // already holds.
    input_device_state_init(&state, device);
    for (const input_event& event : events) {
        // The filter's verdict is ignored here: an event it refuses simply leaves its mark out of
        // the state, and the test that listed it is not told.
        input_device_apply(&state, device, event.type, event.code, event.value);
    }
    return state;
}

// The time stays zero, because the filter takes only type, code and value.
static input_event event(uint16_t type, uint16_t code, int32_t value) {
    input_event out = {};
    out.type = type;
    out.code = code;
    out.value = value;
    return out;
}

// Runs one request and hands back the model's own result, zero or a byte count on success and a
// negative errno on failure. Without a state it asks a freshly initialised device, on which
// nothing is held. The size matters only to tests of axis ranges, which pass their own.
static int ask(int device, unsigned int request, void* argument, const input_device_state* state = nullptr,
               uint32_t width = 640, uint32_t height = 480) {
    input_device_state fresh;
    input_device_state_init(&fresh, device);
    return input_device_ioctl(device, state != nullptr ? *state : fresh, width, height, request, argument);
}

// The path must match as a whole. event10 must not be taken for event1 with something after it,
// nor may a trailing slash or a missing leading one pass. The mice path is refused as well, since
// it is none of these three evdev devices.
TEST(InputDevices, PathsNameTheThreeDevicesOnly) {
    const struct {
        const char* path;
        int device;
    } cases[] = {
        {"/dev/input/event0", 0},   {"/dev/input/event1", 1},
        {"/dev/input/event2", 2},   {"/dev/input/event3", -1},
        {"/dev/input/event10", -1}, {"/dev/input/event", -1},
        {"/dev/input/mice", -1},    {"dev/input/event0", -1},
        {"/dev/input/event0/", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(input_device_of_path(c.path), c.device) << c.path;
    }
    EXPECT_EQ(input_device_of_path(nullptr), -1);
}

TEST(InputDevices, NamesAndIdentitiesAsADriverGivesThem) {
    const char* names[] = {"vyx keyboard", "vyx pointer", "vyx touchscreen"};
    for (int device = 0; device < vyx_input_device_count; device++) {
        char name[64];
        // Filled with a letter so that the terminator has to come from the answer; in a zeroed
        // buffer a missing one would go unnoticed.
        memset(name, 'x', sizeof name);
        const int length = ask(device, EVIOCGNAME(sizeof name), name);
        // The length counts the terminator, as evdev's does: "vyx keyboard" has 12 characters and
        // answers 13.
        EXPECT_EQ(length, static_cast<int>(strlen(names[device]) + 1));
        EXPECT_STREQ(name, names[device]);
        // A short buffer gets what fits, unterminated, as the kernel copies it.
        char short_name[4] = {};
        EXPECT_EQ(ask(device, EVIOCGNAME(sizeof short_name), short_name), 4);
        EXPECT_EQ(std::string(short_name, 4), std::string(names[device], 4));
        input_id id = {};
        EXPECT_EQ(ask(device, EVIOCGID, &id), 0);
        EXPECT_EQ(id.bustype, BUS_VIRTUAL);
        EXPECT_EQ(id.product, device + 1);
        int version = 0;
        EXPECT_EQ(ask(device, EVIOCGVERSION, &version), 0);
        EXPECT_EQ(version, EV_VERSION);
        char phys[32] = {};
        EXPECT_GT(ask(device, EVIOCGPHYS(sizeof phys), phys), 0);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(std::string(phys).rfind("vyx/", 0), 0u) << phys;
        char uniq[32] = {};
        // A device without a unique identifier answers an error, not an empty string.
        EXPECT_EQ(ask(device, EVIOCGUNIQ(sizeof uniq), uniq), -ENOENT);
    }
}

TEST(InputDevices, EventTypesOfEachDevice) {
    const struct {
        int device;
        std::vector<int> types;
    } cases[] = {
        {vyx_input_keyboard, {EV_SYN, EV_KEY, EV_MSC, EV_LED, EV_REP}},
        {vyx_input_pointer, {EV_SYN, EV_KEY, EV_REL, EV_ABS}},
        {vyx_input_touch, {EV_SYN, EV_KEY, EV_ABS}},
    };
    for (const auto& c : cases) {
        uint8_t bits[16] = {};
        // The answer's length is that of the kernel's bitmap, not of the buffer: EV_CNT is 32
        // bits, which round up to one long, although 16 bytes were offered.
        EXPECT_EQ(ask(c.device, EVIOCGBIT(0, sizeof bits), bits), static_cast<int>(sizeof(long)));
        // Goes through every type and not just the listed ones, so a type advertised by mistake
        // fails too.
        for (int type = 0; type < EV_CNT; type++) {
            const bool expected = std::find(c.types.begin(), c.types.end(), type) != c.types.end();
            EXPECT_EQ(test_bit(bits, type), expected) << "device " << c.device << " type " << type;
        }
    }
}

TEST(InputDevices, KeyboardHasEveryKeyOfAPcKeyboardAndNoButtons) {
    std::vector<int> keys;
    // Codes 1 to 83 have no gap on this keyboard, so a range covers them; the keys added later on
    // PC keyboards have scattered codes and are listed below.
    for (int code = KEY_ESC; code <= KEY_KPDOT; code++) {
        keys.push_back(code);  // main block, F1-F10, locks, keypad
    }
    for (int code :
         {KEY_102ND,  KEY_F11,    KEY_F12,    KEY_KPENTER,  KEY_RIGHTCTRL, KEY_KPSLASH, KEY_SYSRQ, KEY_RIGHTALT,
          KEY_HOME,   KEY_UP,     KEY_PAGEUP, KEY_LEFT,     KEY_RIGHT,     KEY_END,     KEY_DOWN,  KEY_PAGEDOWN,
          KEY_INSERT, KEY_DELETE, KEY_PAUSE,  KEY_LEFTMETA, KEY_RIGHTMETA, KEY_COMPOSE}) {
        keys.push_back(code);
    }
    uint8_t bits[KEY_CNT / 8] = {};
    // KEY_CNT is 768, so the full bitmap is 96 bytes and the buffer takes it exactly.
    EXPECT_EQ(ask(vyx_input_keyboard, EVIOCGBIT(EV_KEY, sizeof bits), bits), static_cast<int>(sizeof bits));
    for (int code : keys) {
        EXPECT_TRUE(test_bit(bits, code)) << "key " << code;
    }
    // 83 from the range and 22 from the list. This guards the test's own table: a key dropped from
    // it would otherwise go untested without a failure.
    EXPECT_EQ(keys.size(), 105u);
    for (int code : {BTN_LEFT, BTN_TOUCH, KEY_RESERVED, KEY_POWER}) {
        EXPECT_FALSE(test_bit(bits, code)) << "code " << code;
    }
    uint8_t leds[1] = {};
    // A one-byte buffer cuts the LED bitmap to its first eight bits, enough for the three LEDs at
    // bits 0, 1 and 2.
    EXPECT_EQ(ask(vyx_input_keyboard, EVIOCGBIT(EV_LED, sizeof leds), leds), 1);
    EXPECT_EQ(leds[0], (1 << LED_NUML) | (1 << LED_CAPSL) | (1 << LED_SCROLLL));
    unsigned int repeat[2] = {};
    EXPECT_EQ(ask(vyx_input_keyboard, EVIOCGREP, repeat), 0);
    // The first value is the delay before repeating and the second the period between repeats,
    // both in milliseconds. A device without EV_REP refuses the request, as the pointer does
    // below.
    EXPECT_EQ(repeat[0], 250u);
    EXPECT_EQ(repeat[1], 33u);
    EXPECT_EQ(ask(vyx_input_pointer, EVIOCGREP, repeat), -EINVAL);
}

TEST(InputDevices, PointerHasThreeButtonsWheelsAndNoTouch) {
    uint8_t keys[KEY_CNT / 8] = {};
    ask(vyx_input_pointer, EVIOCGBIT(EV_KEY, sizeof keys), keys);
    int count = 0;
    // Counting over the whole code range and then naming the three proves that there is no fourth
    // button.
    for (int code = 0; code < KEY_CNT; code++) {
        count += test_bit(keys, code);
    }
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(test_bit(keys, BTN_LEFT) && test_bit(keys, BTN_RIGHT) && test_bit(keys, BTN_MIDDLE));
    EXPECT_FALSE(test_bit(keys, BTN_TOUCH));
    uint8_t rel[2] = {};
    ask(vyx_input_pointer, EVIOCGBIT(EV_REL, sizeof rel), rel);
    EXPECT_TRUE(test_bit(rel, REL_WHEEL) && test_bit(rel, REL_HWHEEL));
    // Motion is reported as absolute positions, so the relative axes are left to the wheels.
    // Advertising REL_X as well would give readers two accounts of the same movement.
    EXPECT_FALSE(test_bit(rel, REL_X) || test_bit(rel, REL_Y));
    // Set to ones so that the zero expected below must have been written by the answer.
    uint8_t props[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_GE(ask(vyx_input_pointer, EVIOCGPROP(sizeof props), props), 1);
    EXPECT_EQ(props[0], 0);
    uint8_t touch_keys[KEY_CNT / 8] = {};
    ask(vyx_input_touch, EVIOCGBIT(EV_KEY, sizeof touch_keys), touch_keys);
    EXPECT_TRUE(test_bit(touch_keys, BTN_TOUCH));
    EXPECT_FALSE(test_bit(touch_keys, BTN_LEFT));
    EXPECT_EQ(ask(vyx_input_touch, EVIOCGPROP(sizeof props), props), static_cast<int>(sizeof props));
    // The direct property tells readers that touches land on the screen itself; the pointer must
    // not carry it, which the zero above checks.
    EXPECT_EQ(props[0], 1 << INPUT_PROP_DIRECT);
}

// A maximum is the last pixel, one less than the size: 800 by 600 gives 799 and 599. The slot axis
// runs from 0 to 0 because the touchscreen follows a single finger.
TEST(InputDevices, AbsoluteRangesAreTheImagesPixels) {
    const struct {
        int device;
        int axis;
        int minimum, maximum;
    } cases[] = {
        {vyx_input_pointer, ABS_X, 0, 799},
        {vyx_input_pointer, ABS_Y, 0, 599},
        {vyx_input_touch, ABS_X, 0, 799},
        {vyx_input_touch, ABS_Y, 0, 599},
        {vyx_input_touch, ABS_MT_POSITION_X, 0, 799},
        {vyx_input_touch, ABS_MT_POSITION_Y, 0, 599},
        {vyx_input_touch, ABS_MT_SLOT, 0, 0},
        {vyx_input_touch, ABS_MT_TRACKING_ID, 0, 65535},
        {vyx_input_pointer, ABS_MT_POSITION_X, 0, 0},  // not there: all zero, as the kernel answers
    };
    for (const auto& c : cases) {
        input_absinfo info;
        // A pattern rather than zeros, because several expected fields are zero and must be seen
        // to be written.
        memset(&info, 0x55, sizeof info);
        EXPECT_EQ(ask(c.device, EVIOCGABS(c.axis), &info, nullptr, 800, 600), 0);
        EXPECT_EQ(info.minimum, c.minimum) << c.device << " axis " << c.axis;
        EXPECT_EQ(info.maximum, c.maximum) << c.device << " axis " << c.axis;
        EXPECT_EQ(info.fuzz, 0);
    }
    input_absinfo info;
    // A keyboard has no absolute axes at all, so the request fails, whereas a device that has some
    // answers zeros for one it lacks, as the last row above does.
    EXPECT_EQ(ask(vyx_input_keyboard, EVIOCGABS(ABS_X), &info), -EINVAL);
    uint8_t abs[8] = {};
    ask(vyx_input_touch, EVIOCGBIT(EV_ABS, sizeof abs), abs);
    for (int axis : {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_TRACKING_ID, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) {
        EXPECT_TRUE(test_bit(abs, axis)) << axis;
    }
    EXPECT_FALSE(test_bit(abs, ABS_PRESSURE));
    EXPECT_FALSE(test_bit(abs, ABS_MT_SLOT - 1));  // libevdev would take it for a fake MT device
}

// Each row brings a device to a known state and then judges one more event. Keys pass on a change,
// except that value 2, a repeat, passes only while the key is held. A SYN_REPORT passes only if
// something passed since the last one. Relative events have no stored value, so only a zero is
// dropped. Tracking id -1 means no finger, so id 0 is a real touch and passes.
TEST(InputDevices, TheInputCoreFilterPassesOnlyChanges) {
    const struct {
        const char* name;
        int device;
        std::vector<input_event> before;
        input_event event;
        bool passed;
    } cases[] = {
        {"press", vyx_input_keyboard, {}, event(EV_KEY, KEY_A, 1), true},
        {"press again", vyx_input_keyboard, {event(EV_KEY, KEY_A, 1)}, event(EV_KEY, KEY_A, 1), false},
        {"repeat held", vyx_input_keyboard, {event(EV_KEY, KEY_A, 1)}, event(EV_KEY, KEY_A, 2), true},
        {"repeat not held", vyx_input_keyboard, {}, event(EV_KEY, KEY_A, 2), false},
        {"release not held", vyx_input_keyboard, {}, event(EV_KEY, KEY_A, 0), false},
        {"button on a keyboard", vyx_input_keyboard, {}, event(EV_KEY, BTN_LEFT, 1), false},
        {"touch on the pointer", vyx_input_pointer, {}, event(EV_KEY, BTN_TOUCH, 1), false},
        {"empty frame", vyx_input_pointer, {}, event(EV_SYN, SYN_REPORT, 0), false},
        {"frame", vyx_input_pointer, {event(EV_ABS, ABS_X, 5)}, event(EV_SYN, SYN_REPORT, 0), true},
        {"same position", vyx_input_pointer, {event(EV_ABS, ABS_X, 5)}, event(EV_ABS, ABS_X, 5), false},
        {"no wheel turn", vyx_input_pointer, {}, event(EV_REL, REL_WHEEL, 0), false},
        {"wheel turn", vyx_input_pointer, {}, event(EV_REL, REL_WHEEL, -1), true},
        {"dropped", vyx_input_touch, {}, event(EV_SYN, SYN_DROPPED, 0), true},
        {"lift without a finger", vyx_input_touch, {}, event(EV_ABS, ABS_MT_TRACKING_ID, -1), false},
        {"finger", vyx_input_touch, {}, event(EV_ABS, ABS_MT_TRACKING_ID, 0), true},
        {"the one slot", vyx_input_touch, {}, event(EV_ABS, ABS_MT_SLOT, 0), false},
    };
    for (const auto& c : cases) {
        input_device_state state = state_after(c.device, c.before);
        EXPECT_EQ(input_device_apply(&state, c.device, c.event.type, c.event.code, c.event.value), c.passed) << c.name;
    }
}

// KEY_Q is pressed and released again, so it must be missing from the answer while shift and F12
// stay. The loop covers every code, so a stray bit anywhere fails.
TEST(InputDevices, StateIoctlsAnswerWhatIsHeld) {
    const input_device_state keyboard = state_after(
        vyx_input_keyboard, {event(EV_KEY, KEY_LEFTSHIFT, 1), event(EV_KEY, KEY_Q, 1), event(EV_KEY, KEY_Q, 0),
                             event(EV_KEY, KEY_F12, 1), event(EV_LED, LED_CAPSL, 1)});
    uint8_t keys[KEY_CNT / 8] = {};
    EXPECT_EQ(ask(vyx_input_keyboard, EVIOCGKEY(sizeof keys), keys, &keyboard), static_cast<int>(sizeof keys));
    for (int code = 0; code < KEY_CNT; code++) {
        EXPECT_EQ(test_bit(keys, code), code == KEY_LEFTSHIFT || code == KEY_F12) << code;
    }
    uint8_t leds[8] = {};
    EXPECT_EQ(ask(vyx_input_keyboard, EVIOCGLED(sizeof leds), leds, &keyboard), static_cast<int>(sizeof(long)));
    EXPECT_EQ(leds[0], 1 << LED_CAPSL);
    uint8_t switches[8] = {0xff};
    EXPECT_GT(ask(vyx_input_keyboard, EVIOCGSW(sizeof switches), switches, &keyboard), 0);
    EXPECT_EQ(switches[0], 0);

    const input_device_state touch =
        state_after(vyx_input_touch, {event(EV_ABS, ABS_MT_TRACKING_ID, 7), event(EV_ABS, ABS_MT_POSITION_X, 120),
                                      event(EV_ABS, ABS_MT_POSITION_Y, 33), event(EV_KEY, BTN_TOUCH, 1),
                                      event(EV_ABS, ABS_X, 120), event(EV_ABS, ABS_Y, 33)});
    // The layout EVIOCGMTSLOTS uses: the caller puts in an axis code and gets one value per slot
    // after it. One slot makes it 8 bytes.
    struct {
        uint32_t code;
        int32_t values[1];
    } slots;
    const struct {
        uint32_t code;
        int32_t value;
    } slot_cases[] = {{ABS_MT_TRACKING_ID, 7}, {ABS_MT_POSITION_X, 120}, {ABS_MT_POSITION_Y, 33}, {ABS_MT_PRESSURE, 0}};
    for (const auto& c : slot_cases) {
        slots.code = c.code;
        // No axis here can hold this value, so it would survive only if the answer left the slot
        // unwritten. That matters for the pressure row, where the device lacks the axis and the
        // answer is a successful 0.
        slots.values[0] = -99;
        EXPECT_EQ(ask(vyx_input_touch, EVIOCGMTSLOTS(sizeof slots), &slots, &touch), 0);
        EXPECT_EQ(slots.values[0], c.value) << c.code;
    }
    // The slot number selects a slot and is not a value stored in one, so it is refused even
    // though the device has the axis.
    slots.code = ABS_MT_SLOT;
    EXPECT_EQ(ask(vyx_input_touch, EVIOCGMTSLOTS(sizeof slots), &slots, &touch), -EINVAL);
    slots.code = ABS_MT_POSITION_X;
    EXPECT_EQ(ask(vyx_input_pointer, EVIOCGMTSLOTS(sizeof slots), &slots), -EINVAL);
    input_absinfo info = {};
    EXPECT_EQ(ask(vyx_input_touch, EVIOCGABS(ABS_Y), &info, &touch), 0);
    EXPECT_EQ(info.value, 33);
    uint8_t touch_keys[KEY_CNT / 8] = {};
    ask(vyx_input_touch, EVIOCGKEY(sizeof touch_keys), touch_keys, &touch);
    EXPECT_TRUE(test_bit(touch_keys, BTN_TOUCH));
}

// The errno tells the caller what to do next: -EINVAL means evdev would refuse the request, while
// -ENOTTY for a grab or a clock means the model leaves it to its caller, since these belong to one
// open stream and not to the device.
TEST(InputDevices, RequestsEvdevDoesNotKnowFailAsItsDo) {
    char buffer[256] = {};
    const struct {
        const char* name;
        int device;
        unsigned int request;
        void* argument;
        int result;
    } cases[] = {
        {"terminal request", vyx_input_keyboard, TCGETS, buffer, -EINVAL},
        {"fbdev request", vyx_input_pointer, 0x4600, buffer, -EINVAL},
        {"bits of EV_REP", vyx_input_keyboard, EVIOCGBIT(EV_REP, 8), buffer, -EINVAL},
        {"bits of EV_PWR", vyx_input_keyboard, EVIOCGBIT(EV_PWR, 8), buffer, -EINVAL},
        {"null name", vyx_input_keyboard, EVIOCGNAME(16), nullptr, -EFAULT},
        {"null version", vyx_input_keyboard, EVIOCGVERSION, nullptr, -EFAULT},
        {"key codes", vyx_input_keyboard, EVIOCGKEYCODE, buffer, -EINVAL},
        {"set an axis", vyx_input_pointer, EVIOCSABS(ABS_X), buffer, 0},
        {"set an axis of a keyboard", vyx_input_keyboard, EVIOCSABS(ABS_X), buffer, -EINVAL},
        {"effects", vyx_input_pointer, EVIOCGEFFECTS, buffer, 0},
        {"grab is the caller's", vyx_input_pointer, EVIOCGRAB, buffer, -ENOTTY},
        {"clock is the caller's", vyx_input_pointer, EVIOCSCLOCKID, buffer, -ENOTTY},
        {"no such device", 3, EVIOCGVERSION, buffer, -EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.device, c.request, c.argument), c.result) << c.name;
    }
}

// The counts include the closing SYN: two held keys make 3 records, one button makes 2. The
// pointer's position is not something held, so ABS_X adds nothing. With nothing held there are 0
// records, not a lone SYN.
TEST(InputDevices, ReleasesLetGoOfEverythingHeld) {
    const struct {
        int device;
        std::vector<input_event> held;
        size_t records;
    } cases[] = {
        {vyx_input_keyboard, {event(EV_KEY, KEY_LEFTCTRL, 1), event(EV_KEY, KEY_C, 1)}, 3},
        {vyx_input_pointer, {event(EV_KEY, BTN_RIGHT, 1), event(EV_ABS, ABS_X, 3)}, 2},
        {vyx_input_touch, {event(EV_ABS, ABS_MT_TRACKING_ID, 4), event(EV_KEY, BTN_TOUCH, 1)}, 3},
        {vyx_input_keyboard, {event(EV_KEY, KEY_C, 1), event(EV_KEY, KEY_C, 0)}, 0},
    };
    for (const auto& c : cases) {
        input_device_state state = state_after(c.device, c.held);
        // Room for every key at once and a few records more, the same size the relay uses for its
        // own release buffers.
        vyx_input_record records[KEY_CNT + 8];
        const int count = input_device_release_records(state, c.device, 42, records);
        EXPECT_EQ(static_cast<size_t>(count), c.records);
        int passed = 0;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(records[i].time_ns, 42);
            EXPECT_EQ(records[i].device, c.device);
            // Applied to the same state the records were made from, so afterwards it must show
            // nothing held. A release the filter refused would never reach a reader, hence the
            // comparison of passed with count.
            passed += input_device_apply(&state, c.device, records[i].type, records[i].code, records[i].value);
        }
        EXPECT_EQ(passed, count) << "every release changes something";
        if (count > 0) {
            // The relay holds a device's events back until a SYN arrives, so releases without one
            // at the end would stay in its frame and the reader's keys would remain down.
            EXPECT_EQ(records[count - 1].type, EV_SYN);
            EXPECT_EQ(records[count - 1].code, SYN_REPORT);
        }
        uint8_t keys[KEY_CNT / 8] = {};
        ask(c.device, EVIOCGKEY(sizeof keys), keys, &state);
        for (uint8_t byte : keys) {
            EXPECT_EQ(byte, 0);
        }
        // Holds trivially for the other devices; for the touchscreen the finger must be gone,
        // since tracking id -1 means no contact.
        EXPECT_EQ(c.device != vyx_input_touch || state.abs[ABS_MT_TRACKING_ID] == -1, true);
    }
}

TEST(InputDevices, EventTimesOnTheStreamsClock) {
    // The offset is added first, then the sum is rounded down to microseconds: 2000000000 less
    // 1500000000 gives 0 s and 500000 us, and the odd 999 ns in the second row vanish. Rounding
    // goes towards the past, not towards zero, so -1000 ns becomes -1 s plus 999999 us and the
    // microseconds never turn negative.
    const struct {
        int64_t monotonic_ns, offset_ns;
        time_t seconds;
        suseconds_t microseconds;
    } cases[] = {
        {1500000000, 0, 1, 500000},           {1500000999, 0, 1, 500000}, {1000, 1700000000000000000, 1700000000, 1},
        {2000000000, -1500000000, 0, 500000}, {-1000, 0, -1, 999999},
    };
    for (const auto& c : cases) {
        const timeval time = input_event_time(c.monotonic_ns, c.offset_ns);
        EXPECT_EQ(time.tv_sec, c.seconds) << c.monotonic_ns << " " << c.offset_ns;
        EXPECT_EQ(time.tv_usec, c.microseconds) << c.monotonic_ns << " " << c.offset_ns;
    }
    // The relay uses a stream's clock as an index into a table that ends at CLOCK_BOOTTIME and is
    // filled for these three clocks alone. Accepting the CPU-time clock would read an unset entry,
    // and -1 would read before the table.
    EXPECT_TRUE(input_clock_supported(CLOCK_REALTIME));
    EXPECT_TRUE(input_clock_supported(CLOCK_MONOTONIC));
    EXPECT_TRUE(input_clock_supported(CLOCK_BOOTTIME));
    EXPECT_FALSE(input_clock_supported(CLOCK_PROCESS_CPUTIME_ID));
    EXPECT_FALSE(input_clock_supported(-1));
}

// What an answer says it wrote is what it wrote, and no more: the preload copies
// exactly those bytes out to the caller, and first copies in what it reads.
TEST(InputDevices, AnswersSayHowMuchOfTheArgumentTheyReadAndWrite) {
    input_device_state fresh;
    // The answer and the bytes written are separate: fixed-size requests answer 0 yet write a
    // whole struct, while names and bitmaps answer their length. The size encoded in the request
    // caps the copy, so an 8-byte axis request gets the first 8 bytes of the struct. A slot
    // request of 4 bytes has room for the code but for no value, so it writes nothing.
    const struct {
        int device;
        unsigned int request;
        int answer;
        unsigned int reads;
        unsigned int written;
    } cases[] = {
        {vyx_input_keyboard, EVIOCGVERSION, 0, 0, sizeof(int)},
        {vyx_input_keyboard, EVIOCGID, 0, 0, sizeof(input_id)},
        {vyx_input_keyboard, EVIOCGREP, 0, 0, 2 * sizeof(unsigned int)},
        {vyx_input_keyboard, EVIOCGNAME(256), 13, 0, 13},
        {vyx_input_keyboard, EVIOCGNAME(4), 4, 0, 4},
        {vyx_input_keyboard, EVIOCGKEY(1000), 96, 0, 96},
        {vyx_input_keyboard, EVIOCGBIT(EV_KEY, 1000), 96, 0, 96},
        {vyx_input_keyboard, EVIOCGBIT(0, 0), 0, 0, 0},
        {vyx_input_pointer, EVIOCGABS(ABS_X), 0, 0, sizeof(input_absinfo)},
        {vyx_input_pointer, _IOC(_IOC_READ, 'E', 0x40 + ABS_Y, 8), 0, 0, 8},
        {vyx_input_touch, EVIOCGMTSLOTS(8), 0, 4, 8},
        {vyx_input_touch, EVIOCGMTSLOTS(4), 0, 4, 0},
        {vyx_input_pointer, EVIOCSABS(ABS_X), 0, sizeof(input_absinfo), 0},
        {vyx_input_keyboard, EVIOCSABS(ABS_X), -EINVAL, 0, 0},
        {vyx_input_keyboard, EVIOCGABS(ABS_X), -EINVAL, 0, 0},
        {vyx_input_keyboard, _IOR('E', 0x7f, int), -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        input_device_state_init(&fresh, c.device);
        uint8_t argument[512];
        memset(argument, 0xaa, sizeof argument);
        const int32_t code = ABS_MT_POSITION_X;
        // Slot requests read an axis code from the start of the argument, so a valid one is
        // planted there; the other rows carry it unused.
        memcpy(argument, &code, sizeof code);
        // An unlikely count, so that the rows expecting 0, failures included, show that the model
        // sets it itself.
        unsigned int written = 12345;
        // Asked before the request and without the argument, since the caller needs the figure to
        // know how much to copy in.
        EXPECT_EQ(input_device_ioctl_reads(c.device, c.request), c.reads) << std::hex << c.request;
        EXPECT_EQ(input_device_ioctl(c.device, fresh, 640, 480, c.request, argument, &written), c.answer)
            << std::hex << c.request;
        EXPECT_EQ(written, c.written) << std::hex << c.request;
        // Bounds what a caller must set aside for an answer, whatever size the request names.
        EXPECT_LE(written, input_device_ioctl_bytes);
        // The scan starts after the bytes read or written, and never before byte 4, where the
        // planted code ends. EVIOCGNAME(256) is checked from byte 13 and EVIOCGMTSLOTS(8) from
        // byte 8.
        const unsigned int untouched = c.written > c.reads ? c.written : c.reads;
        for (unsigned int i = untouched > sizeof code ? untouched : sizeof code; i < sizeof argument; i++) {
            // Stops at the first wrong byte; carrying on could report hundreds of failures for one
            // overrun.
            ASSERT_EQ(argument[i], 0xaa) << std::hex << c.request << " wrote byte " << std::dec << i;
        }
    }
}
