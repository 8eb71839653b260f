/*
 * Answers a Linux virtual terminal's keyboard, display and font requests from one flat
 * console_state record, and turns key events into the bytes a program reads from such a terminal.
 * console_state_init has to fill the record first. An argument is sized with
 * console_state_argument_bytes, and console_state_counted_bytes for accent tables, before
 * console_state_ioctl gets it; fonts go through console_state_font_in and console_state_font_op
 * instead. The keymaps, strings, locks and modes those requests store are what console_state_key
 * reads for the next key. Failures come back as negative errno values.
 */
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

// The kernel's default accent table: dead key, base, result.
static const unsigned char default_accents[][3] = {
    {'`', 'A', 0300},  {'`', 'a', 0340},  {'\'', 'A', 0301}, {'\'', 'a', 0341}, {'^', 'A', 0302},  {'^', 'a', 0342},
    {'~', 'A', 0303},  {'~', 'a', 0343},  {'"', 'A', 0304},  {'"', 'a', 0344},  {'O', 'A', 0305},  {'o', 'a', 0345},
    {'0', 'A', 0305},  {'0', 'a', 0345},  {'A', 'A', 0305},  {'a', 'a', 0345},  {'A', 'E', 0306},  {'a', 'e', 0346},
    {',', 'C', 0307},  {',', 'c', 0347},  {'`', 'E', 0310},  {'`', 'e', 0350},  {'\'', 'E', 0311}, {'\'', 'e', 0351},
    {'^', 'E', 0312},  {'^', 'e', 0352},  {'"', 'E', 0313},  {'"', 'e', 0353},  {'`', 'I', 0314},  {'`', 'i', 0354},
    {'\'', 'I', 0315}, {'\'', 'i', 0355}, {'^', 'I', 0316},  {'^', 'i', 0356},  {'"', 'I', 0317},  {'"', 'i', 0357},
    {'-', 'D', 0320},  {'-', 'd', 0360},  {'~', 'N', 0321},  {'~', 'n', 0361},  {'`', 'O', 0322},  {'`', 'o', 0362},
    {'\'', 'O', 0323}, {'\'', 'o', 0363}, {'^', 'O', 0324},  {'^', 'o', 0364},  {'~', 'O', 0325},  {'~', 'o', 0365},
    {'"', 'O', 0326},  {'"', 'o', 0366},  {'/', 'O', 0330},  {'/', 'o', 0370},  {'`', 'U', 0331},  {'`', 'u', 0371},
    {'\'', 'U', 0332}, {'\'', 'u', 0372}, {'^', 'U', 0333},  {'^', 'u', 0373},  {'"', 'U', 0334},  {'"', 'u', 0374},
    {'\'', 'Y', 0335}, {'\'', 'y', 0375}, {'T', 'H', 0336},  {'t', 'h', 0376},  {'s', 's', 0337},  {'"', 'y', 0377},
    {'s', 'z', 0337},  {'i', 'j', 0377},
};

// The kernel's bounds on a font (drivers/tty/vt/vt.c) and the framebuffer console's
// own: 256 or 512 glyphs.
static const unsigned int font_most_glyphs = 512, font_most_width = 64, font_most_height = 128;
static const unsigned int classic_pitch = 32;  // rows a glyph takes in the data of SET and GET

// The font a console starts with: 8x16 glyphs, 256 of them, as blank as what we draw with.
static void default_font(console_state* state) {
    state->font_width = 8;
    state->font_height = 16;
    state->font_count = 256;
    memset(state->font, 0, sizeof state->font);
}

// The largest value the kernel takes for each keysym type in KDSKBENT; 255 where any byte goes.
static const int largest_values[] = {255, 255, 19, 19, 255, 255, 3, 8, 255, 25, 8, 255, 8, 255, 8};

void console_state_init(console_state* state, uint64_t terminal) {
    // Clearing comes first because later steps lean on it: the lock and light fields are not set
    // below, and the strings copied with strncpy get their terminating zero from here.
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
            // Tables that are not allocated still get K_HOLE in each entry, so the keymap never
            // holds a zero, which would read as KT_LATIN with value 0.
            state->keymap[table][key] = state->allocated[table] != 0 ? console_keymap_default(table, key) : K_HOLE;
        }
    }
    for (int i = 0; i < console_state_strings; i++) {
        strncpy(state->strings[i], console_keymap_function(i), console_state_string_bytes - 1);
    }
    state->accent_count = sizeof default_accents / sizeof default_accents[0];
    for (uint32_t i = 0; i < state->accent_count; i++) {
        state->accents[i] = {default_accents[i][0], default_accents[i][1], default_accents[i][2]};
    }
    default_font(state);
    console_state_unimap_clear(state);
}

void console_state_unimap_clear(console_state* state) {
    for (uint16_t& glyph : state->unicode_glyphs) {
        glyph = console_state_no_glyph;
    }
}

void console_state_unimap_add(console_state* state, const unipair* pairs, size_t count) {
    for (size_t i = 0; i < count; i++) {
        // A pair that points past glyph 511 is skipped without an error, while the rest are still
        // taken. A character has one glyph, so of two pairs for the same character the later one
        // wins.
        if (pairs[i].fontpos < font_most_glyphs) {
            state->unicode_glyphs[pairs[i].unicode] = pairs[i].fontpos;
        }
    }
}

// Writes at most room pairs, in ascending character order, but returns how many there are in all.
// A result above room tells the caller that the list was cut short and how much space a full one
// takes.
size_t console_state_unimap_get(const console_state* state, unipair* pairs, size_t room) {
    size_t count = 0;
    // The counter is wider than 16 bits on purpose: an unsigned short would wrap from 65535 to 0
    // and the loop would never end.
    for (unsigned int character = 0; character < 65536; character++) {
        if (state->unicode_glyphs[character] == console_state_no_glyph) {
            continue;
        }
        if (count < room) {
            pairs[count] = {static_cast<unsigned short>(character), state->unicode_glyphs[character]};
        }
        count++;
    }
    return count;
}

// Console requests are bare 16-bit numbers with 'K' (0x4B) or 'V' (0x56) in the upper byte:
// KDGKBMODE is 0x4B44 and matches. The bound keeps out requests that carry a size or direction in
// their upper bits.
bool console_state_is_request(unsigned int request) {
    return request < 0x10000 && ((request >> 8) == 0x4B || (request >> 8) == 0x56);
}

// Says how many bytes the argument brings in and takes out. {0, 0} covers unknown requests and
// also those whose argument is a plain number, such as KDSETMODE; needs_pointer relies on this, so
// a new request with a pointer argument needs its case here to get the null check.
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
            return {0, sizeof(kbdiacrs)};  // at most: console_state_counted_bytes says how much
        case KDGKBDIACRUC:
            return {0, sizeof(kbdiacrsuc)};
        case KDSKBDIACR:
        case KDSKBDIACRUC:
            return {sizeof(unsigned int), 0};  // the count, then what it says
        case KDFONTOP:
            return {sizeof(console_font_op), sizeof(console_font_op)};
        default:
            return {0, 0};
    }
}

// A request whose argument is a pointer the answer goes through.
static bool needs_pointer(unsigned int request) {
    const console_argument_bytes bytes = console_state_argument_bytes(request);
    return bytes.in != 0 || bytes.out != 0;
}

// Reads or writes one keymap entry. A table number is a mask of modifiers (shift 1, altgr 2, ctrl
// 4, alt 8), and its entries count only while allocated[table] is set.
static int keymap_ioctl(console_state* state, unsigned int request, kbentry* entry) {
    const int table = entry->kb_table;
    const int index = entry->kb_index;
    const bool held = table < console_state_tables && state->allocated[table] != 0;
    if (request == KDGKBENT) {
        if (!held) {
            // Entry 0 is how a program tells a missing table from an empty one: it reads
            // K_NOSUCHMAP there, while the other entries of a missing table read as holes.
            entry->kb_value = index != 0 ? K_HOLE : K_NOSUCHMAP;
        } else {
            const uint16_t value = state->keymap[table][index];
            // Entries of type 15 and up are shown only in K_UNICODE mode. In the other modes they
            // read as K_HOLE, though the stored value stays.
            entry->kb_value = state->keyboard_mode != K_UNICODE && KTYP(value) >= keysym_types ? K_HOLE : value;
        }
        return 0;
    }
    const uint16_t value = entry->kb_value;
    // This has to come before the range check: K_NOSUCHMAP is type KT_SPEC with value 127, above
    // the 19 allowed for that type, and would be refused. Dropping a table only clears its flag,
    // and dropping one that is not there succeeds too.
    if (index == 0 && value == K_NOSUCHMAP) {
        if (table < console_state_tables) {
            state->allocated[table] = 0;
        }
        return 0;
    }
    if (KTYP(value) < keysym_types) {
        // For example 0x0604 is type 6 (KT_CUR) with value 4; the largest value there is 3, so it
        // is refused.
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
    // The first assignment to a missing table creates it. Filling it with holes also wipes what a
    // table dropped earlier left behind, and K_ALLOCATED in entry 0 marks it as made by a program.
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

// Reads or replaces the string of one function key. Stored strings always keep their terminating
// zero, which console_state_key and keypad count on when they send them.
static int string_ioctl(console_state* state, unsigned int request, kbsentry* entry) {
    const int function = entry->kb_func;
    if (request == KDGKBSENT) {
        const char* text = function < console_state_strings ? state->strings[function] : "";
        // strncpy fills the rest of the buffer with zeros, so nothing the caller had in it comes
        // back behind the string. An unknown function number reads as an empty string.
        strncpy(reinterpret_cast<char*>(entry->kb_string), text, sizeof entry->kb_string - 1);
        entry->kb_string[sizeof entry->kb_string - 1] = 0;
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(entry->kb_string);
    // The length is bounded by the buffer because the caller's text may lack a terminator. A
    // string as long as the slot is refused as well, since the zero needs a byte of its own.
    const size_t length = strnlen(text, sizeof entry->kb_string);
    if (function >= console_state_strings || length >= static_cast<size_t>(console_state_string_bytes)) {
        return -ENOSPC;
    }
    memcpy(state->strings[function], text, length);
    state->strings[function][length] = 0;
    return 0;
}

// Gives the full size of an accent table from the count at its start, so argument must have that
// count readable. With 68 accents it is 4 + 68 * 3 = 208 bytes for the 8-bit form and 4 + 68 * 12
// = 820 for the Unicode one. Other requests give 0.
size_t console_state_counted_bytes(unsigned int request, const void* argument) {
    const bool unicode = request == KDGKBDIACRUC || request == KDSKBDIACRUC;
    if (!unicode && request != KDGKBDIACR && request != KDSKBDIACR) {
        return 0;
    }
    const unsigned int count = *static_cast<const unsigned int*>(argument);
    const size_t entry = unicode ? sizeof(kbdiacruc) : sizeof(kbdiacr);
    // A count at or over the limit yields the size of the count alone. accent_ioctl refuses the
    // same counts before it touches an entry, so the two limits have to stay equal.
    return sizeof(unsigned int) + (count < static_cast<unsigned int>(console_state_accents) ? count * entry : 0);
}

// A Unicode accent as the 8-bit table shows it: itself below 256, else what the
// kernel's failed look-up leaves (0xff).
static unsigned char eight_bit(unsigned int character) {
    return character < 0x100 ? static_cast<unsigned char>(character) : 0xff;
}

// Accents are kept in Unicode form, and the 8-bit requests convert on the way in and out. A set
// replaces the whole table, so a count of 0 empties it, and a refused count leaves the old table
// as it was.
static int accent_ioctl(console_state* state, unsigned int request, void* argument) {
    switch (request) {
        case KDGKBDIACR: {
            kbdiacrs* table = static_cast<kbdiacrs*>(argument);
            table->kb_cnt = state->accent_count;
            for (uint32_t i = 0; i < state->accent_count; i++) {
                table->kbdiacr[i] = {eight_bit(state->accents[i].diacr), eight_bit(state->accents[i].base),
                                     eight_bit(state->accents[i].result)};
            }
            return 0;
        }
        case KDGKBDIACRUC: {
            kbdiacrsuc* table = static_cast<kbdiacrsuc*>(argument);
            table->kb_cnt = state->accent_count;
            // Copied as raw bytes, here and in the Unicode set below, so the elements of
            // state->accents must keep the layout of kbdiacruc.
            memcpy(table->kbdiacruc, state->accents, state->accent_count * sizeof(kbdiacruc));
            return 0;
        }
        case KDSKBDIACR: {
            const kbdiacrs* table = static_cast<const kbdiacrs*>(argument);
            if (table->kb_cnt >= static_cast<unsigned int>(console_state_accents)) {
                return -EINVAL;
            }
            state->accent_count = table->kb_cnt;
            for (uint32_t i = 0; i < state->accent_count; i++) {
                state->accents[i] = {table->kbdiacr[i].diacr, table->kbdiacr[i].base, table->kbdiacr[i].result};
            }
            return 0;
        }
        default: {
            const kbdiacrsuc* table = static_cast<const kbdiacrsuc*>(argument);
            if (table->kb_cnt >= static_cast<unsigned int>(console_state_accents)) {
                return -EINVAL;
            }
            state->accent_count = table->kb_cnt;
            memcpy(state->accents, table->kbdiacruc, state->accent_count * sizeof(kbdiacruc));
            return 0;
        }
    }
}

// Glyph rows are whole bytes: a width of 8 takes 1 byte and a width of 9 takes 2.
static unsigned int row_bytes(unsigned int width) {
    return (width + 7) / 8;
}

// Tells how many bytes a set will read from op->data, 0 for other operations, or -EINVAL. An 8x16
// font of 256 glyphs takes 1 * 32 * 256 = 8192 bytes with KD_FONT_OP_SET, but 1 * 16 * 256 = 4096
// with KD_FONT_OP_SET_TALL, whose rows are not padded.
long console_state_font_in(const console_state* state, const console_font_op* op) {
    if (op->op != KD_FONT_OP_SET && op->op != KD_FONT_OP_SET_TALL) {
        return 0;
    }
    const unsigned int pitch = op->op == KD_FONT_OP_SET_TALL ? op->height : classic_pitch;
    // Comparing pitch with height limits a plain set to glyphs of 32 rows. Taller ones, up to 128
    // rows, need the tall form, where the two are equal.
    if (state->display_mode != KD_TEXT || op->data == nullptr || op->charcount > font_most_glyphs || op->width == 0 ||
        op->width > font_most_width || op->height == 0 || op->height > font_most_height || pitch < op->height) {
        return -EINVAL;
    }
    return static_cast<long>(row_bytes(op->width) * pitch * op->charcount);
}

static int font_set(console_state* state, const console_font_op* op, const uint8_t* data) {
    // The same checks run again here, so font_set does not depend on its caller having sized the
    // data first. Nothing in state changes until the checks have passed, and a refused font leaves
    // the old one in use.
    const long bytes = console_state_font_in(state, op);
    if (bytes < 0) {
        return static_cast<int>(bytes);
    }
    if (op->charcount != 256 && op->charcount != 512) {
        return -EINVAL;
    }
    const unsigned int row = row_bytes(op->width);
    const unsigned int pitch = op->op == KD_FONT_OP_SET_TALL ? op->height : classic_pitch;
    if (static_cast<size_t>(row) * op->height * op->charcount > sizeof state->font) {
        return -ENOSPC;  // beyond what we keep (the kernel kept no more before 6.0)
    }
    // Glyphs are stored without their padding. For an 8x16 font sent with the 32-row pitch, glyph
    // 1 is read at byte 32 and stored at byte 16.
    for (unsigned int glyph = 0; glyph < op->charcount; glyph++) {
        memcpy(state->font + glyph * op->height * row, data + glyph * pitch * row, op->height * row);
    }
    state->font_width = op->width;
    state->font_height = op->height;
    state->font_count = op->charcount;
    return 0;
}

// Hands out the current font. With a null op->data the caller only learns its size, and then
// charcount is not compared; otherwise data needs room for the font at the requested pitch.
static int font_get(const console_state* state, console_font_op* op, uint8_t* data, size_t* out) {
    // Taken from the height the caller asked for, before op->height is overwritten with the font's
    // own. A tall get with height 32 of a 16-row font thus places a glyph every 32 rows.
    const unsigned int pitch = op->op == KD_FONT_OP_GET_TALL ? op->height : classic_pitch;
    if (pitch > font_most_height || state->display_mode != KD_TEXT) {
        return -EINVAL;
    }
    // The caller's numbers say how much room it has, so a font larger in any of them is refused
    // rather than cut. A font taller than 32 rows can only be read with the tall form.
    if (state->font_height > pitch || (op->data != nullptr && state->font_count > op->charcount) ||
        state->font_width > op->width || state->font_height > op->height) {
        return -ENOSPC;
    }
    const unsigned int row = row_bytes(state->font_width);
    op->width = state->font_width;
    op->height = state->font_height;
    op->charcount = state->font_count;
    if (op->data != nullptr) {
        *out = static_cast<size_t>(row) * pitch * state->font_count;
        // Clears the rows between the font's height and the pitch, which the copies below do not
        // write.
        memset(data, 0, *out);
        for (unsigned int glyph = 0; glyph < state->font_count; glyph++) {
            memcpy(data + glyph * pitch * row, state->font + glyph * state->font_height * row,
                   state->font_height * row);
        }
    }
    return 0;
}

// Runs one font operation on buffers already in our memory: data holds the glyphs for a set and
// receives them for a get. *out is the number of bytes to pass back, and stays 0 for everything
// but a successful get with data.
int console_state_font_op(console_state* state, console_font_op* op, const char* name, void* data, size_t* out) {
    *out = 0;
    switch (op->op) {
        case KD_FONT_OP_SET:
        case KD_FONT_OP_SET_TALL:
            return font_set(state, op, static_cast<const uint8_t*>(data));
        case KD_FONT_OP_GET:
        case KD_FONT_OP_GET_TALL:
            return font_get(state, op, static_cast<uint8_t*>(data), out);
        case KD_FONT_OP_SET_DEFAULT:
            if (state->display_mode != KD_TEXT) {
                return -EINVAL;
            }
            // No name at all also selects the built-in font; only a different name is refused.
            if (name != nullptr && strcmp(name, "VGA8x16") != 0) {
                return -ENOENT;  // the one font built in here
            }
            default_font(state);
            op->width = state->font_width;
            op->height = state->font_height;
            return 0;
        case KD_FONT_OP_COPY:
            return -EINVAL;  // the kernel no longer copies fonts between consoles
        default:
            return -ENOSYS;
    }
}

// Carries out one request. argument is either a pointer to a buffer of the size
// console_state_argument_bytes gives, or the number itself, which is why it is also read as value.
// Returns 0 or a negative errno, -ENOTTY for requests not handled here.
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
            // frsig is stored as 0 whatever the program passed, so VT_GETMODE reads back 0 for it.
            mode.frsig = 0;
            state->vt = mode;
            return 0;
        }
        case VT_RELDISP:
            // No switch ever happens: whatever the program answers to one is taken.
            return state->vt.mode == VT_PROCESS ? 0 : -EINVAL;
        case VT_ACTIVATE:
        case VT_WAITACTIVE:
            // VT 1 is the only console and is active throughout, so switching to it or waiting for
            // it succeeds at once and other numbers do not exist.
            return value == 1 ? 0 : -ENXIO;
        case VT_DISALLOCATE:
            // VT 1 is in use and cannot be freed. Other numbers, 0 for all unused consoles
            // included, have nothing to free and succeed.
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
            // KD_TEXT0 and KD_TEXT1 are folded into KD_TEXT, so the font functions can test for
            // text mode with one comparison.
            state->display_mode = value == KD_GRAPHICS ? KD_GRAPHICS : KD_TEXT;
            return 0;
        case KDGKBMODE:
            *static_cast<int*>(argument) = __atomic_load_n(&state->keyboard_mode, __ATOMIC_RELAXED);
            return 0;
        case KDSKBMODE:
            if (value != K_RAW && value != K_XLATE && value != K_MEDIUMRAW && value != K_UNICODE && value != K_OFF) {
                return -EINVAL;
            }
            // Atomic because another process that maps the page may be translating a key with this
            // mode at the same time. Relaxed order is enough, as no other field is published along
            // with it.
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
            // A value of 5 shows lights 1 and 4 whatever the locks are. With 8, shown_set becomes
            // 0 and KDGETLED reports lock_leds again.
            state->shown_leds = static_cast<uint8_t>(value & 7);
            return 0;
        // The current locks sit in the low three bits and the defaults in bits 4 to 6: Num Lock
        // (2) on with a default of Scroll Lock (1) reads as 0x12. KDSKBLED unpacks the same layout
        // and refuses bits outside 0x77.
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
        case KDGKBDIACRUC:
        case KDSKBDIACR:
        case KDSKBDIACRUC:
            return accent_ioctl(state, request, argument);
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

// Keys are kept one bit each, so keycode 42 is bit 2 of byte 5. The keycode must be below
// console_state_keys, which console_state_key checks on entry.
static bool is_down(const console_keys* keys, unsigned int keycode) {
    return (keys->down[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// Writes the scancodes of one press or release and returns their number, at most 4. A release sets
// the top bit of the codes but not of the E0 and E1 prefixes: Pause sends e1 1d 45 and then e1 9d
// c5.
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
    // Keys without a scancode send nothing in raw mode. Pause and SysRq are 0 in the table too, so
    // their branches have to stay above this test.
    if (keycode >= 128 || scancodes[keycode] == 0) {
        return 0;
    }
    if ((scancodes[keycode] & 0x100) != 0) {
        out[n++] = static_cast<char>(0xe0);
    }
    // The mask drops the 0x100 marker. The up arrow, keycode 103, is 0x148 in the table and sends
    // e0 48 when pressed and e0 c8 when released.
    out[n++] = static_cast<char>((scancodes[keycode] & 0x7f) | up_flag);
    return n;
}

// Copies without a terminating zero, so the returned length is the only end mark. out must have
// room for console_state_string_bytes - 1 bytes.
static size_t put_string(const char* text, char* out) {
    const size_t length = strnlen(text, console_state_string_bytes - 1);
    memcpy(out, text, length);
    return length;
}

// A keymap value fits in 8 bits, so two bytes of UTF-8 are enough: 0xe9 becomes c3 a9 in K_UNICODE
// mode and stays the single byte e9 otherwise.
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
    // The strings used here are the ones KDSKBSENT can replace, so a program that changes its
    // Insert string changes keypad 0 as well. Operators and Enter have no case and go on to the
    // character table below.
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
    // The table is indexed by the entry's value, from 0 for keypad 0 to 19 for the closing
    // parenthesis, with Enter's carriage return at 14. The subtraction leaves out the string's own
    // zero.
    if (value >= sizeof pad_characters - 1) {
        return 0;
    }
    out[0] = pad_characters[value];
    return 1;
}

// Handles Enter and the lock keys. Locks change only on a first press, as a held key would
// otherwise flip them with each repeat; K_CAPSON sets Caps Lock and never clears it.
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

// Takes one key event, with value 0 for a release, 1 for a press and 2 for a repeat, and returns
// how many bytes it wrote to out. out must hold the longest function string and at least 4 bytes
// for raw mode.
size_t console_state_key(console_state* state, console_keys* keys, unsigned int keycode, int value, char* out) {
    if (keycode >= static_cast<unsigned int>(console_state_keys)) {
        return 0;
    }
    // The modifiers held before this key changes anything.
    int shift = 0;
    // Modifiers are worked out afresh from the keys held, through the plain table. If two held
    // keys carry the same modifier, releasing one leaves it on. Their bits add up to a table
    // number: shift (1) with ctrl (4) selects table 5.
    for (int key = 0; key < console_state_keys; key++) {
        const uint16_t entry = state->keymap[0][key];
        if (is_down(keys, static_cast<unsigned int>(key)) && KTYP(entry) == KT_SHIFT && KVAL(entry) < 4) {
            shift |= 1 << KVAL(entry);
        }
    }
    // Must be read before the bit is set below. A repeat of a key we never saw pressed then counts
    // as a first press, and a lock key still takes effect.
    const bool repeated = value == 2 && is_down(keys, keycode);
    // Done before any mode can return, so the record of held keys stays right when a program
    // switches modes with a key down.
    if (value == 0) {
        keys->down[keycode / 8] &= static_cast<uint8_t>(~(1 << (keycode % 8)));
    } else {
        keys->down[keycode / 8] |= static_cast<uint8_t>(1 << (keycode % 8));
    }
    const int mode = __atomic_load_n(&state->keyboard_mode, __ATOMIC_RELAXED);
    if (mode == K_MEDIUMRAW) {
        const char up = value == 0 ? static_cast<char>(0x80) : 0;
        // Keycode 30 sends 1e when pressed and 9e when released.
        if (keycode < 128) {
            out[0] = static_cast<char>(keycode | up);
            return 1;
        }
        // Seven bits no longer hold the keycode, so it is split over two bytes with their top bit
        // set: pressing keycode 200 sends 00 81 c8, and its release 80 81 c8.
        out[0] = up;
        out[1] = static_cast<char>((keycode >> 7) | 0x80);
        out[2] = static_cast<char>(keycode | 0x80);
        return 3;
    }
    if (mode == K_RAW) {
        return raw_bytes(keys, keycode, value == 0, out);
    }
    // K_OFF and releases type nothing, and neither does a modifier combination whose table is not
    // allocated.
    if ((mode != K_XLATE && mode != K_UNICODE) || value == 0 || state->allocated[shift] == 0) {
        return 0;
    }
    uint16_t entry = state->keymap[shift][keycode];
    int type = KTYP(entry);
    if (type == KT_LETTER) {
        // Caps Lock swaps to the table with the shift bit flipped: a letter in table 0 comes from
        // table 1, and with Shift held it comes from table 0 again. Without the allocated test, a
        // missing table's K_HOLE would be typed as a zero byte.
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
            // The letters follow the order of the KT_CUR values: down, left, right, up.
            return entry_value < 4 ? cursor("BDCA"[entry_value], out) : 0;
        case KT_META:
            // With the prefix, Alt and x send ESC and then x; with K_METABIT they send the one
            // byte 0xf8, which is 0x78 with its top bit set.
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
