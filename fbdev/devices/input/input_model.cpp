/*
 * Models three virtual evdev devices without doing any I/O: which events each one has, how an
 * event changes its state, and what an evdev ioctl on it answers. input_device_has is the table
 * the rest consults: input_device_apply drops the codes it refuses, and the capability bitmaps and
 * axis answers are built from it. Events change an input_device_state through input_device_apply,
 * while queries only read one. A state must first go through input_device_state_init, because a
 * screen with no finger on it is not all zeros. For an ioctl, the caller fetches the argument
 * bytes input_device_ioctl_reads asks for, then calls input_device_ioctl.
 */
#include "devices/input/input_model.h"

#include <sys/ioctl.h>
#include <time.h>

#include <cerrno>
#include <cstring>

// Both arrays are indexed by device number, so their order must stay that of the vyx_input_*
// values.
static const char* const device_names[vyx_input_device_count] = {"vyx keyboard", "vyx pointer", "vyx touchscreen"};
static const char* const device_physical[vyx_input_device_count] = {"vyx/input0", "vyx/input1", "vyx/input2"};

// The bits the kernel copies out for a bitmap of count bits: whole longs.
static unsigned int bitmap_bytes(unsigned int count) {
    // Rounds up to a whole long: with 8-byte longs, the 16 LED bits take 8 bytes and the 768 key
    // bits take 96.
    return (count + 8 * sizeof(long) - 1) / (8 * sizeof(long)) * sizeof(long);
}

// Bits count from the lowest of each byte: KEY_A, 30, is bit 6 of byte 3. On a little-endian
// machine this is also the layout of the kernel's bitmaps of longs.
static bool bit(const uint8_t* bits, unsigned int index) {
    return (bits[index / 8] >> (index % 8)) & 1;
}

static void set_bit(uint8_t* bits, unsigned int index, bool on) {
    if (on) {
        bits[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
    } else {
        bits[index / 8] &= static_cast<uint8_t>(~(1u << (index % 8)));
    }
}

// The keys of a 105-key PC keyboard and then some a PC keyboard may also send.
static bool keyboard_has_key(unsigned int code) {
    // Starting at KEY_ESC leaves out code 0, KEY_RESERVED. The gaps between the ranges are
    // deliberate refusals: KEY_MUTE, 113, lies between KEY_DELETE, 111, and KEY_KPEQUAL, 117, so
    // input_device_apply drops it and EVIOCGBIT does not list it.
    return (code >= KEY_ESC && code <= KEY_KPDOT) || (code >= KEY_ZENKAKUHANKAKU && code <= KEY_F12) ||
           (code >= KEY_KPENTER && code <= KEY_DELETE) || code == KEY_KPEQUAL || code == KEY_PAUSE ||
           code == KEY_KPCOMMA || (code >= KEY_LEFTMETA && code <= KEY_COMPOSE) || (code >= KEY_F13 && code <= KEY_F24);
}

// input_device_apply uses an accepted code directly as an index into keys, leds or abs, so a code
// added here must fit the matching array. EV_REP is the exception: its code is ignored here and
// checked there.
bool input_device_has(int device, uint16_t type, uint16_t code) {
    switch (device) {
        case vyx_input_keyboard:
            switch (type) {
                case EV_SYN:
                    return code == SYN_REPORT || code == SYN_DROPPED;
                case EV_KEY:
                    return keyboard_has_key(code);
                case EV_MSC:
                    return code == MSC_SCAN;
                case EV_LED:
                    return code == LED_NUML || code == LED_CAPSL || code == LED_SCROLLL;
                case EV_REP:
                    return true;
                default:
                    return false;
            }
        case vyx_input_pointer:
            switch (type) {
                case EV_SYN:
                    return code == SYN_REPORT || code == SYN_DROPPED;
                case EV_KEY:
                    return code == BTN_LEFT || code == BTN_RIGHT || code == BTN_MIDDLE;
                // Only wheels are relative. REL_X and REL_Y are refused, as the pointer's position
                // goes through ABS_X and ABS_Y.
                case EV_REL:
                    return code == REL_WHEEL || code == REL_HWHEEL || code == REL_WHEEL_HI_RES ||
                           code == REL_HWHEEL_HI_RES;
                case EV_ABS:
                    return code == ABS_X || code == ABS_Y;
                default:
                    return false;
            }
        case vyx_input_touch:
            switch (type) {
                case EV_SYN:
                    return code == SYN_REPORT || code == SYN_DROPPED;
                case EV_KEY:
                    return code == BTN_TOUCH;
                // A finger has both the single-touch axes and the multitouch ones, so readers of
                // either kind can follow it.
                case EV_ABS:
                    return code == ABS_X || code == ABS_Y || code == ABS_MT_SLOT || code == ABS_MT_TRACKING_ID ||
                           code == ABS_MT_POSITION_X || code == ABS_MT_POSITION_Y;
                default:
                    return false;
            }
        default:
            return false;
    }
}

// The highest code of type, for the bitmaps EVIOCGBIT answers; 0 for a type without codes.
static unsigned int type_max(unsigned int type) {
    switch (type) {
        case EV_KEY:
            return KEY_MAX;
        case EV_REL:
            return REL_MAX;
        case EV_ABS:
            return ABS_MAX;
        case EV_MSC:
            return MSC_MAX;
        case EV_LED:
            return LED_MAX;
        case EV_SND:
            return SND_MAX;
        case EV_FF:
            return FF_MAX;
        case EV_SW:
            return SW_MAX;
        default:
            return 0;
    }
}

static bool device_has_type(int device, unsigned int type) {
    // These two have no entry in type_max, so the scan below would never find them. Code 0 is
    // SYN_REPORT for EV_SYN and is ignored for EV_REP.
    if (type == EV_SYN || type == EV_REP) {
        return input_device_has(device, static_cast<uint16_t>(type), 0);
    }
    const unsigned int last = type_max(type);
    // A type for which type_max gives 0 skips the loop and counts as absent.
    for (unsigned int code = 0; last != 0 && code <= last; code++) {
        if (input_device_has(device, static_cast<uint16_t>(type), static_cast<uint16_t>(code))) {
            return true;
        }
    }
    return false;
}

// Compares the text alone, so another spelling of the same path gives -1. "/dev/input/event1"
// gives 1; "event3" is past the last device and "event10" has a second digit, so both give -1.
// Reading one digit is enough only while there are at most ten devices.
int input_device_of_path(const char* path) {
    static const char prefix[] = "/dev/input/event";
    if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    const char* number = path + sizeof prefix - 1;
    if (number[0] >= '0' && number[0] < '0' + vyx_input_device_count && number[1] == '\0') {
        return number[0] - '0';
    }
    return -1;
}

void input_device_state_init(input_device_state* state, int device) {
    memset(state, 0, sizeof *state);
    state->repeat[REP_DELAY] = fbdev_repeat_delay_ms;
    state->repeat[REP_PERIOD] = fbdev_repeat_period_ms;
    // -1 means no finger. Left at 0, the slot would look like a held contact, and
    // input_device_release_records would lift a finger that never touched.
    if (device == vyx_input_touch) {
        state->abs[ABS_MT_TRACKING_ID] = -1;
    }
}

bool input_device_apply(input_device_state* state, int device, uint16_t type, uint16_t code, int32_t value) {
    // EV_REP passes here and is checked in its own case, because input_device_has ignores its code
    // and could not bound the index into repeat.
    if (type != EV_REP && !input_device_has(device, type, code)) {
        return false;
    }
    switch (type) {
        case EV_SYN:
            // The flag is cleared before the old value is returned, so a second SYN_REPORT with
            // nothing in between is dropped as an empty frame.
            if (code == SYN_REPORT) {
                const bool had = state->frame_has_events;
                state->frame_has_events = false;
                return had;
            }
            // SYN_DROPPED is delivered even when the frame is empty, and it starts a new one.
            state->frame_has_events = false;
            return true;
        case EV_KEY: {
            const bool down = bit(state->keys, code);
            // Value 2 is autorepeat and makes sense only for a key already down. For the rest, a
            // press of a held key or a release of a free one changes nothing: with the bit set, 1
            // is dropped, while 2 and 0 are delivered.
            if (value == 2 ? !down : (value != 0) == down) {
                return false;
            }
            set_bit(state->keys, code, value != 0);
            break;
        }
        case EV_LED:
            if ((value != 0) == bit(state->leds, code)) {
                return false;
            }
            set_bit(state->leds, code, value != 0);
            break;
        case EV_ABS:
            // A second tap at the same spot therefore delivers no position; its reader keeps the
            // earlier one, as with the kernel's input core.
            if (state->abs[code] == value) {
                return false;
            }
            state->abs[code] = value;
            break;
        case EV_REL:
            // Relative motion leaves nothing in the state, so only a zero step is dropped.
            if (value == 0) {
                return false;
            }
            break;
        case EV_REP:
            if (!input_device_has(device, EV_REP, 0) || code > REP_MAX) {
                return false;
            }
            state->repeat[code] = static_cast<uint32_t>(value);
            break;
        default:
            break;
    }
    // Reached only by events to be delivered, so a frame whose events were all dropped stays
    // empty.
    state->frame_has_events = true;
    return true;
}

static vyx_input_record record(int64_t time_ns, int device, uint16_t type, uint16_t code, int32_t value) {
    vyx_input_record out = {};
    out.time_ns = time_ns;
    out.device = static_cast<uint16_t>(device);
    out.type = type;
    out.code = code;
    out.value = value;
    return out;
}

// Only reads the state: the keys stay held until the records go through input_device_apply. With
// nothing held it returns 0 and writes no lone SYN_REPORT. At most it writes one lifted finger,
// KEY_CNT keys and one SYN_REPORT, which fits the room asked for.
int input_device_release_records(const input_device_state& state, int device, int64_t time_ns, vyx_input_record* out) {
    int count = 0;
    if (device == vyx_input_touch && state.abs[ABS_MT_TRACKING_ID] != -1) {
        out[count++] = record(time_ns, device, EV_ABS, ABS_MT_TRACKING_ID, -1);
    }
    for (unsigned int code = 0; code < KEY_CNT; code++) {
        if (bit(state.keys, code)) {
            out[count++] = record(time_ns, device, EV_KEY, static_cast<uint16_t>(code), 0);
        }
    }
    if (count > 0) {
        out[count++] = record(time_ns, device, EV_SYN, SYN_REPORT, 0);
    }
    return count;
}

// Copies count bits of the device's bitmap for type, or of bits when given, as the
// kernel does: as many whole longs as the bitmap has, at most size bytes.
static int copy_bits(int device, unsigned int type, const uint8_t* bits, unsigned int count, unsigned int size,
                     void* argument) {
    // Sized for the key bitmap, the largest count passed in. It starts zeroed, so the padding up
    // to a whole long is copied out as zeros.
    uint8_t out[KEY_CNT / 8] = {};
    for (unsigned int code = 0; code < count; code++) {
        // The bits come from one of three places: the bitmap given, the event types the device has
        // when type is 0, or the codes it has of that type.
        const bool on = bits != nullptr ? bit(bits, code)
                        : type == 0
                            ? device_has_type(device, code)
                            : input_device_has(device, static_cast<uint16_t>(type), static_cast<uint16_t>(code));
        set_bit(out, code, on);
    }
    unsigned int length = bitmap_bytes(count);
    if (length > size) {
        length = size;
    }
    memcpy(argument, out, length);
    return static_cast<int>(length);
}

static int copy_string(const char* text, unsigned int size, void* argument) {
    if (text == nullptr) {
        return -ENOENT;
    }
    // The length includes the terminating zero, so "vyx pointer" answers 12. A shorter buffer gets
    // a cut string without a terminator: size 4 copies "vyx " and answers 4.
    unsigned int length = static_cast<unsigned int>(strlen(text)) + 1;
    if (length > size) {
        length = size;
    }
    memcpy(argument, text, length);
    return static_cast<int>(length);
}

static input_absinfo axis_info(int device, const input_device_state& state, uint32_t width, uint32_t height,
                               unsigned int code) {
    input_absinfo info = {};
    // An axis the device lacks answers all zeros rather than an error, provided the device has
    // some axis; answer_ioctl checks that first.
    if (!input_device_has(device, EV_ABS, static_cast<uint16_t>(code))) {
        return info;
    }
    info.value = state.abs[code];
    switch (code) {
        case ABS_X:
        case ABS_MT_POSITION_X:
            // The maximum is inclusive: a width of 1920 gives 1919.
            info.maximum = static_cast<int32_t>(width) - 1;
            break;
        case ABS_Y:
        case ABS_MT_POSITION_Y:
            info.maximum = static_cast<int32_t>(height) - 1;
            break;
        case ABS_MT_TRACKING_ID:
            info.maximum = 65535;
            break;
        default:
            break;  // ABS_MT_SLOT: the one slot, 0 .. 0
    }
    return info;
}

// Must agree with what answer_ioctl reads from argument, since the caller copies in just this many
// bytes. A size too small for EVIOCGMTSLOTS's code gives 0, and answer_ioctl then refuses the
// request before reading.
unsigned int input_device_ioctl_reads(int device, unsigned int request) {
    const unsigned int size = _IOC_SIZE(request);
    if ((request & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) == EVIOCGMTSLOTS(0)) {
        return size >= sizeof(uint32_t) ? sizeof(uint32_t) : 0;
    }
    const bool sets_axis = _IOC_TYPE(request) == 'E' && _IOC_DIR(request) == _IOC_WRITE &&
                           (_IOC_NR(request) & ~ABS_MAX) == _IOC_NR(EVIOCSABS(0));
    // The axis contents are never used; fetching them lets a bad pointer fail with EFAULT. A
    // device without axes fetches nothing, so there EINVAL comes first.
    if (sets_axis && device >= 0 && device < vyx_input_device_count && device_has_type(device, EV_ABS)) {
        return size < sizeof(input_absinfo) ? size : sizeof(input_absinfo);
    }
    return 0;
}

// The answer to an evdev request: the ioctl's result, the bytes written to argument in *written.
static int answer_ioctl(int device, const input_device_state& state, uint32_t width, uint32_t height,
                        unsigned int request, void* argument, unsigned int* written) {
    if (device < 0 || device >= vyx_input_device_count) {
        return -EINVAL;
    }
    // Must precede the null check, because a null argument is meaningful to EVIOCGRAB, where it
    // releases the grab, and to EVIOCREVOKE.
    if (request == EVIOCGRAB || request == EVIOCSCLOCKID || request == EVIOCSREP || request == EVIOCREVOKE) {
        return -ENOTTY;
    }
    // Every request left passes a pointer (the kernel answers EFAULT when it is bad).
    if (argument == nullptr) {
        return -EFAULT;
    }
    const bool has_abs = device_has_type(device, EV_ABS);
    switch (request) {
        case EVIOCGVERSION: {
            const int version = EV_VERSION;
            memcpy(argument, &version, sizeof version);
            *written = sizeof version;
            return 0;
        }
        case EVIOCGID: {
            input_id id = {};
            id.bustype = BUS_VIRTUAL;
            id.vendor = 0x5659;  // "VY"
            id.product = static_cast<uint16_t>(device + 1);
            id.version = 1;
            memcpy(argument, &id, sizeof id);
            *written = sizeof id;
            return 0;
        }
        case EVIOCGREP:
            if (!input_device_has(device, EV_REP, 0)) {
                return -EINVAL;
            }
            memcpy(argument, state.repeat, sizeof state.repeat);
            *written = sizeof state.repeat;
            return 0;
        case EVIOCGEFFECTS: {
            const int effects = 0;
            memcpy(argument, &effects, sizeof effects);
            *written = sizeof effects;
            return 0;
        }
        case EVIOCRMFF:
            return -ENOSYS;
        default:
            break;
    }
    const unsigned int size = _IOC_SIZE(request);
    // These requests carry the caller's buffer length in their size bits. Clearing those bits lets
    // one case match every length.
    switch (request & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) {
        case EVIOCGPROP(0): {
            // The extra byte keeps the array large enough when the bit count is not a multiple of
            // 8.
            uint8_t props[INPUT_PROP_CNT / 8 + 1] = {};
            if (device == vyx_input_touch) {
                // Tells programs that touches map straight onto the screen, as on a touchscreen
                // and unlike a touchpad.
                set_bit(props, INPUT_PROP_DIRECT, true);
            }
            return copy_bits(device, 0, props, INPUT_PROP_CNT, size, argument);
        }
        case EVIOCGMTSLOTS(0): {
            if (size < sizeof(uint32_t)) {
                return -EINVAL;
            }
            uint32_t code;
            memcpy(&code, argument, sizeof code);
            // The range holds the per-contact axes; ABS_MT_SLOT lies below it and is refused. It
            // also keeps the code, which comes from the program, within abs.
            if (device != vyx_input_touch || code < ABS_MT_TOUCH_MAJOR || code > ABS_MT_TOOL_Y) {
                return -EINVAL;
            }
            // With one slot, one value is the whole answer however large the buffer. A size of 4
            // to 7 has no room for it and succeeds with nothing written.
            if (size >= sizeof(uint32_t) + sizeof(int32_t)) {
                const int32_t value =
                    input_device_has(device, EV_ABS, static_cast<uint16_t>(code)) ? state.abs[code] : 0;
                memcpy(static_cast<uint8_t*>(argument) + sizeof(uint32_t), &value, sizeof value);
                *written = sizeof(uint32_t) + sizeof value;  // the code, as it came, and the slot's value
            }
            return 0;
        }
        case EVIOCGKEY(0):
            return copy_bits(device, EV_KEY, state.keys, KEY_CNT, size, argument);
        case EVIOCGLED(0):
            return copy_bits(device, EV_LED, state.leds, LED_CNT, size, argument);
        case EVIOCGSND(0): {
            const uint8_t none[SND_CNT / 8 + 1] = {};
            return copy_bits(device, EV_SND, none, SND_CNT, size, argument);
        }
        case EVIOCGSW(0): {
            const uint8_t none[SW_CNT / 8 + 1] = {};
            return copy_bits(device, EV_SW, none, SW_CNT, size, argument);
        }
        case EVIOCGNAME(0):
            return copy_string(device_names[device], size, argument);
        case EVIOCGPHYS(0):
            return copy_string(device_physical[device], size, argument);
        case EVIOCGUNIQ(0):
            return copy_string(nullptr, size, argument);
        default:
            break;
    }
    if (_IOC_TYPE(request) != 'E') {
        return -EINVAL;
    }
    const unsigned int number = _IOC_NR(request);
    if (_IOC_DIR(request) == _IOC_READ) {
        // EVIOCGBIT's number is 0x20 plus the type: 0x21 gives type 1, EV_KEY, whose 768 bits
        // answer 96 bytes. Type 0 asks for the list of types instead.
        if ((number & ~EV_MAX) == _IOC_NR(EVIOCGBIT(0, 0))) {
            const unsigned int type = number & EV_MAX;
            if (type == 0) {
                return copy_bits(device, 0, nullptr, EV_CNT, size, argument);
            }
            const unsigned int last = type_max(type);
            if (last == 0) {
                return -EINVAL;
            }
            return copy_bits(device, type, nullptr, last + 1, size, argument);
        }
        // The number is 0x40 plus the axis, so 0x41 asks for ABS_Y.
        if ((number & ~ABS_MAX) == _IOC_NR(EVIOCGABS(0))) {
            if (!has_abs) {
                return -EINVAL;
            }
            const input_absinfo info = axis_info(device, state, width, height, number & ABS_MAX);
            *written = size < sizeof info ? size : static_cast<unsigned int>(sizeof info);
            memcpy(argument, &info, *written);
            return 0;
        }
    }
    if (_IOC_DIR(request) == _IOC_WRITE && (number & ~ABS_MAX) == _IOC_NR(EVIOCSABS(0))) {
        // The ranges are the image's; a program's own are accepted and have no effect.
        return has_abs ? 0 : -EINVAL;
    }
    return -EINVAL;
}

int input_device_ioctl(int device, const input_device_state& state, uint32_t width, uint32_t height,
                       unsigned int request, void* argument, unsigned int* written) {
    unsigned int bytes = 0;
    // The count goes through a local because answer_ioctl always writes it by pointer, while
    // written may be null. A key bitmap answers 96 and that is its count; EVIOCGABS answers 0 and
    // sets the count itself; an error counts 0.
    const int answer = answer_ioctl(device, state, width, height, request, argument, &bytes);
    if (written != nullptr) {
        // A bitmap's or a string's length is the answer itself.
        *written = answer > 0 ? static_cast<unsigned int>(answer) : answer == 0 ? bytes : 0;
    }
    return answer;
}

timeval input_event_time(int64_t monotonic_ns, int64_t clock_offset_ns) {
    const int64_t ns = monotonic_ns + clock_offset_ns;
    timeval out;
    out.tv_sec = static_cast<time_t>(ns / 1000000000);
    out.tv_usec = static_cast<suseconds_t>(ns % 1000000000 / 1000);
    // Division truncates toward zero, so a time before the clock's zero leaves negative
    // microseconds. For -1.5 s, -1 and -500000 become -2 and 500000, the same instant with tv_usec
    // in its valid range.
    if (out.tv_usec < 0) {
        out.tv_sec -= 1;
        out.tv_usec += 1000000;
    }
    return out;
}

bool input_clock_supported(int clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME;
}
