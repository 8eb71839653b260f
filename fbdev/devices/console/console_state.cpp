#include "devices/console/console_state.h"

#include <linux/input-event-codes.h>
#include <linux/kd.h>
#include <linux/keyboard.h>

#include <cerrno>
#include <cstring>

#include "common/fbdev_names.h"
#include "devices/console/console_keymap.h"

// What VT_GETSTATE says is in use: /dev/tty0 (bit 0) and VT 1, the one there is.
static const unsigned short consoles_in_use = 0x3;

// The kernel knows KT_LATIN .. KT_BRL.
static const int keysym_types = 15;

// The largest value the kernel takes for each keysym type in KDSKBENT; 255 where any byte goes.
static const int largest_values[] = {255, 255, 19, 19, 255, 255, 3, 8, 255, 25, 8, 255, 8, 255, 8};

void console_state_init(console_state* state, uint64_t terminal) {
    memset(state, 0, sizeof *state);
    state->magic = console_state_magic;
    state->size = sizeof *state;
    state->terminal = terminal;
    state->display_mode = KD_TEXT;
    state->keyboard_mode = K_UNICODE;
    state->meta_mode = K_ESCPREFIX;
    state->vt.mode = VT_AUTO;
    for (int table = 0; table < console_state_tables; table++) {
        state->allocated[table] = console_keymap_allocated(table) ? 1 : 0;
        for (int key = 0; key < console_state_keys; key++) {
            state->keymap[table][key] = state->allocated[table] != 0 ? console_keymap_default(table, key) : K_HOLE;
        }
    }
    for (int i = 0; i < console_state_strings; i++) {
        strncpy(state->strings[i], console_keymap_function(i), console_state_string_bytes - 1);
    }
}

bool console_state_is_request(unsigned int request) {
    return request < 0x10000 && ((request >> 8) == 0x4B || (request >> 8) == 0x56);
}

console_argument_bytes console_state_argument_bytes(unsigned int request) {
    switch (request) {
        case VT_OPENQRY:
        case KDGETMODE:
        case KDGKBMODE:
        case KDGKBMETA:
            return {0, sizeof(int)};
        case VT_GETMODE:
            return {0, sizeof(vt_mode)};
        case VT_SETMODE:
            return {sizeof(vt_mode), 0};
        case VT_GETSTATE:
            return {0, sizeof(vt_stat)};
        case VT_GETHIFONTMASK:
            return {0, sizeof(unsigned short)};
        case KDGKBTYPE:
        case KDGETLED:
        case KDGKBLED:
            return {0, sizeof(char)};
        case KDGKBENT:
            return {sizeof(kbentry), sizeof(kbentry)};
        case KDSKBENT:
            return {sizeof(kbentry), 0};
        case KDGKBSENT:
            return {sizeof(kbsentry), sizeof(kbsentry)};
        case KDSKBSENT:
            return {sizeof(kbsentry), 0};
        case KDKBDREP:
            return {0, sizeof(kbd_repeat)};  // every byte is written: nothing of it is read
        case KDGKBDIACR:
            return {0, sizeof(unsigned int)};  // the count, none of the entries
        default:
            return {0, 0};
    }
}

// A request whose argument is a pointer the answer goes through.
static bool needs_pointer(unsigned int request) {
    const console_argument_bytes bytes = console_state_argument_bytes(request);
    return bytes.in != 0 || bytes.out != 0;
}

static int keymap_ioctl(console_state* state, unsigned int request, kbentry* entry) {
    const int table = entry->kb_table;
    const int index = entry->kb_index;
    const bool held = table < console_state_tables && state->allocated[table] != 0;
    if (request == KDGKBENT) {
        if (!held) {
            entry->kb_value = index != 0 ? K_HOLE : K_NOSUCHMAP;
        } else {
            const uint16_t value = state->keymap[table][index];
            entry->kb_value = state->keyboard_mode != K_UNICODE && KTYP(value) >= keysym_types ? K_HOLE : value;
        }
        return 0;
    }
    const uint16_t value = entry->kb_value;
    if (index == 0 && value == K_NOSUCHMAP) {
        if (table < console_state_tables) {
            state->allocated[table] = 0;
        }
        return 0;
    }
    if (KTYP(value) < keysym_types) {
        if (KVAL(value) > largest_values[KTYP(value)]) {
            return -EINVAL;
        }
    } else if (state->keyboard_mode != K_UNICODE) {
        return -EINVAL;
    }
    if (index == 0) {
        return 0;  // an assignment to entry 0 only checks its arguments
    }
    if (table >= console_state_tables) {
        return -ENOMEM;  // we keep the tables of the four modifiers only
    }
    if (!held) {
        state->allocated[table] = 1;
        state->keymap[table][0] = K_ALLOCATED;
        for (int key = 1; key < console_state_keys; key++) {
            state->keymap[table][key] = K_HOLE;
        }
    }
    state->keymap[table][index] = value;
    return 0;
}

static int string_ioctl(console_state* state, unsigned int request, kbsentry* entry) {
    const int function = entry->kb_func;
    if (request == KDGKBSENT) {
        const char* text = function < console_state_strings ? state->strings[function] : "";
        strncpy(reinterpret_cast<char*>(entry->kb_string), text, sizeof entry->kb_string - 1);
        entry->kb_string[sizeof entry->kb_string - 1] = 0;
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(entry->kb_string);
    const size_t length = strnlen(text, sizeof entry->kb_string);
    if (function >= console_state_strings || length >= static_cast<size_t>(console_state_string_bytes)) {
        return -ENOSPC;
    }
    memcpy(state->strings[function], text, length);
    state->strings[function][length] = 0;
    return 0;
}

int console_state_ioctl(console_state* state, unsigned int request, void* argument) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(argument);
    if (needs_pointer(request) && argument == nullptr) {
        return -EFAULT;
    }
    switch (request) {
        case VT_OPENQRY:
            *static_cast<int*>(argument) = 1;
            return 0;
        case VT_GETSTATE: {
            vt_stat* status = static_cast<vt_stat*>(argument);
            status->v_active = 1;
            status->v_signal = 0;
            status->v_state = consoles_in_use;
            return 0;
        }
        case VT_GETMODE:
            *static_cast<vt_mode*>(argument) = state->vt;
            return 0;
        case VT_SETMODE: {
            vt_mode mode = *static_cast<vt_mode*>(argument);
            if (mode.mode != VT_AUTO && mode.mode != VT_PROCESS) {
                return -EINVAL;
            }
            mode.frsig = 0;
            state->vt = mode;
            return 0;
        }
        case VT_RELDISP:
            // No switch ever happens: whatever the program answers to one is taken.
            return state->vt.mode == VT_PROCESS ? 0 : -EINVAL;
        case VT_ACTIVATE:
        case VT_WAITACTIVE:
            return value == 1 ? 0 : -ENXIO;
        case VT_DISALLOCATE:
            return value == 1 ? -EBUSY : 0;
        case VT_RESIZE:
        case VT_RESIZEX:
        case VT_LOCKSWITCH:
        case VT_UNLOCKSWITCH:
            return 0;
        case VT_GETHIFONTMASK:
            *static_cast<unsigned short*>(argument) = 0;
            return 0;
        case KDGETMODE:
            *static_cast<int*>(argument) = state->display_mode;
            return 0;
        case KDSETMODE:
            if (value != KD_TEXT && value != KD_GRAPHICS && value != KD_TEXT0 && value != KD_TEXT1) {
                return -EINVAL;
            }
            state->display_mode = value == KD_GRAPHICS ? KD_GRAPHICS : KD_TEXT;
            return 0;
        case KDGKBMODE:
            *static_cast<int*>(argument) = __atomic_load_n(&state->keyboard_mode, __ATOMIC_RELAXED);
            return 0;
        case KDSKBMODE:
            if (value != K_RAW && value != K_XLATE && value != K_MEDIUMRAW && value != K_UNICODE && value != K_OFF) {
                return -EINVAL;
            }
            __atomic_store_n(&state->keyboard_mode, static_cast<int32_t>(value), __ATOMIC_RELAXED);
            return 0;
        case KDGKBMETA:
            *static_cast<int*>(argument) = state->meta_mode;
            return 0;
        case KDSKBMETA:
            if (value != K_METABIT && value != K_ESCPREFIX) {
                return -EINVAL;
            }
            state->meta_mode = static_cast<int32_t>(value);
            return 0;
        case KDGKBTYPE:
            *static_cast<char*>(argument) = KB_101;
            return 0;
        case KDGETLED:
            *static_cast<char*>(argument) =
                static_cast<char>(state->shown_set != 0 ? state->shown_leds : state->lock_leds);
            return 0;
        case KDSETLED:
            // Lights beyond the three put them back to showing the locks.
            state->shown_set = (value & ~7UL) == 0 ? 1 : 0;
            state->shown_leds = static_cast<uint8_t>(value & 7);
            return 0;
        case KDGKBLED:
            *static_cast<char*>(argument) = static_cast<char>(state->lock_leds | (state->default_leds << 4));
            return 0;
        case KDSKBLED:
            if ((value & ~0x77UL) != 0) {
                return -EINVAL;
            }
            state->lock_leds = static_cast<uint8_t>(value & 7);
            state->default_leds = static_cast<uint8_t>((value >> 4) & 7);
            return 0;
        case KDGKBENT:
        case KDSKBENT:
            return keymap_ioctl(state, request, static_cast<kbentry*>(argument));
        case KDGKBSENT:
        case KDSKBSENT:
            return string_ioctl(state, request, static_cast<kbsentry*>(argument));
        case KDGKBDIACR:
            static_cast<kbdiacrs*>(argument)->kb_cnt = 0;
            return 0;
        case KDKBDREP: {
            kbd_repeat* repeat = static_cast<kbd_repeat*>(argument);
            repeat->delay = fbdev_repeat_delay_ms;
            repeat->period = fbdev_repeat_period_ms;
            return 0;
        }
        case KDSIGACCEPT:
        case KIOCSOUND:
        case KDMKTONE:
            return 0;
        default:
            return -ENOTTY;
    }
}

// Set 1 scancodes of the keycodes below 128, as the kernel makes them up for a
// keyboard that has none: 0x100 means an E0 prefix, 0 none.
static const uint16_t scancodes[128] = {
    0,     1,     2,     3,     4,     5,   6,     7,     8,     9,     10,    11,    12,    13,    14,    15,
    16,    17,    18,    19,    20,    21,  22,    23,    24,    25,    26,    27,    28,    29,    30,    31,
    32,    33,    34,    35,    36,    37,  38,    39,    40,    41,    42,    43,    44,    45,    46,    47,
    48,    49,    50,    51,    52,    53,  54,    55,    56,    57,    58,    59,    60,    61,    62,    63,
    64,    65,    66,    67,    68,    69,  70,    71,    72,    73,    74,    75,    76,    77,    78,    79,
    80,    81,    82,    83,    84,    118, 86,    87,    88,    115,   120,   119,   121,   112,   123,   92,
    0x11c, 0x11d, 0x135, 0,     0x138, 91,  0x147, 0x148, 0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153,
    0x16f, 0x120, 0x12e, 0x130, 0x15e, 89,  0x14e, 0,     0x10b, 126,   0x10c, 0x10d, 125,   0x15b, 0x15c, 0x15d,
};

static bool is_down(const console_keys* keys, unsigned int keycode) {
    return (keys->down[keycode / 8] & (1 << (keycode % 8))) != 0;
}

static size_t raw_bytes(const console_keys* keys, unsigned int keycode, bool up, char* out) {
    const char up_flag = up ? static_cast<char>(0x80) : 0;
    size_t n = 0;
    if (keycode == KEY_PAUSE) {
        out[n++] = static_cast<char>(0xe1);
        out[n++] = static_cast<char>(0x1d | up_flag);
        out[n++] = static_cast<char>(0x45 | up_flag);
        return n;
    }
    if (keycode == KEY_SYSRQ) {
        // With Alt held an AT keyboard sends SysRq's own code, else Print Screen's.
        const bool alt = is_down(keys, KEY_LEFTALT) || is_down(keys, KEY_RIGHTALT);
        if (alt) {
            out[n++] = static_cast<char>(0x54 | up_flag);
        } else {
            out[n++] = static_cast<char>(0xe0);
            out[n++] = static_cast<char>(0x2a | up_flag);
            out[n++] = static_cast<char>(0xe0);
            out[n++] = static_cast<char>(0x37 | up_flag);
        }
        return n;
    }
    if (keycode >= 128 || scancodes[keycode] == 0) {
        return 0;
    }
    if ((scancodes[keycode] & 0x100) != 0) {
        out[n++] = static_cast<char>(0xe0);
    }
    out[n++] = static_cast<char>((scancodes[keycode] & 0x7f) | up_flag);
    return n;
}

static size_t put_string(const char* text, char* out) {
    const size_t length = strnlen(text, console_state_string_bytes - 1);
    memcpy(out, text, length);
    return length;
}

static size_t put_character(const console_state* state, unsigned int c, char* out) {
    if (c < 0x80 || state->keyboard_mode != K_UNICODE) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
}

static size_t cursor(char key, char* out) {
    out[0] = '\033';
    out[1] = '[';
    out[2] = key;
    return 3;
}

// The keypad with Num Lock off moves and edits, as the kernel's keypad handler does.
static size_t keypad(const console_state* state, unsigned int value, char* out) {
    static const char pad_characters[] = "0123456789+-*/\r,.?()";
    if ((state->lock_leds & LED_NUM) == 0) {
        switch (value) {
            case KVAL(K_PCOMMA):
            case KVAL(K_PDOT):
                return put_string(state->strings[KVAL(K_REMOVE)], out);
            case KVAL(K_P0):
                return put_string(state->strings[KVAL(K_INSERT)], out);
            case KVAL(K_P1):
                return put_string(state->strings[KVAL(K_SELECT)], out);
            case KVAL(K_P3):
                return put_string(state->strings[KVAL(K_PGDN)], out);
            case KVAL(K_P7):
                return put_string(state->strings[KVAL(K_FIND)], out);
            case KVAL(K_P9):
                return put_string(state->strings[KVAL(K_PGUP)], out);
            case KVAL(K_P2):
                return cursor('B', out);
            case KVAL(K_P4):
                return cursor('D', out);
            case KVAL(K_P6):
                return cursor('C', out);
            case KVAL(K_P8):
                return cursor('A', out);
            case KVAL(K_P5):
                return cursor('G', out);
            default:
                break;
        }
    }
    if (value >= sizeof pad_characters - 1) {
        return 0;
    }
    out[0] = pad_characters[value];
    return 1;
}

static size_t special(console_state* state, unsigned int value, bool repeated, char* out) {
    switch (value) {
        case KVAL(K_ENTER):
            out[0] = '\r';
            return 1;
        case KVAL(K_CAPS):
        case KVAL(K_CAPSON):
            if (!repeated) {
                state->lock_leds = value == KVAL(K_CAPS) ? state->lock_leds ^ LED_CAP : state->lock_leds | LED_CAP;
            }
            return 0;
        case KVAL(K_NUM):
        case KVAL(K_BARENUMLOCK):
            if (!repeated) {
                state->lock_leds ^= LED_NUM;
            }
            return 0;
        case KVAL(K_HOLD):
            if (!repeated) {
                state->lock_leds ^= LED_SCR;
            }
            return 0;
        default:
            return 0;  // console switches, boot, scrolling and the like: nothing to type
    }
}

size_t console_state_key(console_state* state, console_keys* keys, unsigned int keycode, int value, char* out) {
    if (keycode >= static_cast<unsigned int>(console_state_keys)) {
        return 0;
    }
    // The modifiers held before this key changes anything.
    int shift = 0;
    for (int key = 0; key < console_state_keys; key++) {
        const uint16_t entry = state->keymap[0][key];
        if (is_down(keys, static_cast<unsigned int>(key)) && KTYP(entry) == KT_SHIFT && KVAL(entry) < 4) {
            shift |= 1 << KVAL(entry);
        }
    }
    const bool repeated = value == 2 && is_down(keys, keycode);
    if (value == 0) {
        keys->down[keycode / 8] &= static_cast<uint8_t>(~(1 << (keycode % 8)));
    } else {
        keys->down[keycode / 8] |= static_cast<uint8_t>(1 << (keycode % 8));
    }
    const int mode = __atomic_load_n(&state->keyboard_mode, __ATOMIC_RELAXED);
    if (mode == K_MEDIUMRAW) {
        const char up = value == 0 ? static_cast<char>(0x80) : 0;
        if (keycode < 128) {
            out[0] = static_cast<char>(keycode | up);
            return 1;
        }
        out[0] = up;
        out[1] = static_cast<char>((keycode >> 7) | 0x80);
        out[2] = static_cast<char>(keycode | 0x80);
        return 3;
    }
    if (mode == K_RAW) {
        return raw_bytes(keys, keycode, value == 0, out);
    }
    if ((mode != K_XLATE && mode != K_UNICODE) || value == 0 || state->allocated[shift] == 0) {
        return 0;
    }
    uint16_t entry = state->keymap[shift][keycode];
    int type = KTYP(entry);
    if (type == KT_LETTER) {
        if ((state->lock_leds & LED_CAP) != 0 && state->allocated[shift ^ (1 << KG_SHIFT)] != 0) {
            entry = state->keymap[shift ^ (1 << KG_SHIFT)][keycode];
        }
        type = KT_LATIN;
    }
    const unsigned int entry_value = KVAL(entry);
    switch (type) {
        case KT_LATIN:
            return put_character(state, entry_value, out);
        case KT_FN:
            return entry_value < static_cast<unsigned int>(console_state_strings)
                       ? put_string(state->strings[entry_value], out)
                       : 0;
        case KT_SPEC:
            return special(state, entry_value, repeated, out);
        case KT_PAD:
            return keypad(state, entry_value, out);
        case KT_CUR:
            return entry_value < 4 ? cursor("BDCA"[entry_value], out) : 0;
        case KT_META:
            if (state->meta_mode == K_ESCPREFIX) {
                out[0] = '\033';
                out[1] = static_cast<char>(entry_value);
                return 2;
            }
            out[0] = static_cast<char>(entry_value | 0x80);
            return 1;
        default:
            return 0;  // shifts are held above; console switches, ASCII by number and dead keys type nothing
    }
}
