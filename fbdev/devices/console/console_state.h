// The state of the one Linux virtual console (VT 1) that programs under vyx-fbdev
// get, as plain memory: the preload keeps it in a page shared by every process of
// the command and by the process that types into it. The VT and KD ioctls read and
// change it here, and the window's keys are encoded here, the way the kernel's
// console does both. Pure functions: no descriptors, no allocation.
#pragma once

#include <linux/kd.h>
#include <linux/vt.h>

#include <cstddef>
#include <cstdint>

#ifndef KD_FONT_OP_SET_TALL
#define KD_FONT_OP_SET_TALL 4  // Linux 6.2's KDFONTOP ops: glyph rows as tall as the font
#define KD_FONT_OP_GET_TALL 5
#endif

static const uint32_t console_state_magic = 0x56594354;             // "VYCT": a page of ours
static const char console_state_page_name[] = "vyx-fbdev-console";  // the memfd's, by which programs find it
static const int console_state_tables = 16;             // keymaps kept: every mix of shift, altgr, ctrl and alt
static const int console_state_keys = 256;              // entries in each, as the kernel's NR_KEYS
static const int console_state_strings = 64;            // function key strings kept
static const int console_state_string_bytes = 48;       // room for each, its end included
static const int console_state_accents = 256;           // accent table entries, as the kernel's MAX_DIACR
static const int console_state_font_room = 65536;       // glyph bytes kept, as rows of whole bytes, no padding
static const uint16_t console_state_no_glyph = 0xffff;  // a character the Unicode map leaves out
// The most glyph bytes a KDFONTOP moves: 512 glyphs 64 wide in 128 rows.
static const size_t console_state_font_data_most = 512 * 8 * 128;

struct console_state {
    uint32_t magic;
    uint32_t size;                            // sizeof(console_state), to refuse a page of another build
    uint64_t terminal;                        // st_rdev of the terminal that is the console
    int32_t display_mode;                     // KD_TEXT or KD_GRAPHICS
    int32_t keyboard_mode;                    // K_RAW .. K_OFF
    int32_t meta_mode;                        // K_METABIT or K_ESCPREFIX
    uint8_t lock_leds;                        // caps, num and scroll lock as LED_* bits
    uint8_t default_leds;                     // the locks KDSKBLED gave as default
    uint8_t shown_leds;                       // what KDSETLED shows, when shown_set
    uint8_t shown_set;                        // 1 while the lights show KDSETLED's, not the locks
    vt_mode vt;                               // VT_SETMODE's, frsig cleared as the kernel does
    uint8_t allocated[console_state_tables];  // 1 for each keymap there is
    uint16_t keymap[console_state_tables][console_state_keys];        // K(type, value) entries
    char strings[console_state_strings][console_state_string_bytes];  // of KT_FN 0 .. 63
    uint32_t accent_count;                                            // entries of accents in use
    kbdiacruc accents[console_state_accents];                         // dead key, base, result, as Unicode
    uint32_t font_width, font_height, font_count;                     // of the font a program set, or ours
    uint8_t font[console_state_font_room];                            // its glyphs, each height rows
    uint16_t unicode_glyphs[65536];  // PIO_UNIMAP's glyph of each Unicode character, or console_state_no_glyph
};

// What the typing side remembers between keys: the keys held.
struct console_keys {
    uint8_t down[console_state_keys / 8];
};

// A console as the kernel starts one: text mode, K_UNICODE, ESC as meta prefix, no
// lock lit, VT_AUTO, the default US keymap and strings.
void console_state_init(console_state* state, uint64_t terminal);

// True if request is a VT or KD request, which the console answers.
bool console_state_is_request(unsigned int request);

// The bytes of a VT or KD request's argument, when it is a pointer: those the
// kernel copies in before console_state_ioctl answers, and out after; both 0 for a
// request whose argument is a value.
struct console_argument_bytes {
    size_t in;
    size_t out;
};
console_argument_bytes console_state_argument_bytes(unsigned int request);

// The answer to a VT or KD request with argument: >= 0 as the ioctl returns it,
// or -errno (ENOTTY for a request no console knows, EFAULT for a null pointer).
// A pointer's bytes are console_state_argument_bytes' (the whole of kbdiacrs' room need not be there).
// KDFONTOP is console_state_font_op's.
int console_state_ioctl(console_state* state, unsigned int request, void* argument);

// For the accent tables, whose length is in their first bytes: the bytes of the
// count and the entries it says (just the count's when that is too many); 0 for
// any other request. The device copies in console_state_argument_bytes' first,
// then the rest of these; and out, after the answer, these.
size_t console_state_counted_bytes(unsigned int request, const void* argument);

// KDFONTOP's glyph bytes op->data holds for a set op passing the kernel's checks,
// which console_state_font_op then reads there; -errno for a set that fails them
// (nothing is read), 0 for any other op.
long console_state_font_in(const console_state* state, const console_font_op* op);

// Answers KDFONTOP as the kernel and a framebuffer console do: SET takes the font
// from data (console_state_font_in's bytes); GET writes it to data (room for
// console_state_font_data_most) with its size in *out; SET_DEFAULT takes name (null
// for the default) and puts the default back. op is updated as the kernel copies
// it back. 0, or -errno; the picture never changes.
int console_state_font_op(console_state* state, console_font_op* op, const char* name, void* data, size_t* out);

// PIO_UNIMAPCLR: the Unicode map emptied.
void console_state_unimap_clear(console_state* state);

// PIO_UNIMAP: count pairs added to the Unicode map (a later pair for a character
// replaces an earlier one; glyphs past 511 are left out, as the kernel lists none).
void console_state_unimap_add(console_state* state, const unipair* pairs, size_t count);

// GIO_UNIMAP: the map's first room pairs, by character, into pairs; how many it has.
size_t console_state_unimap_get(const console_state* state, unipair* pairs, size_t room);

// The bytes the console puts in its input for keycode pressed (value 1),
// repeated (2) or released (0) in the current keyboard mode, into out (room for
// at least 64); their count. Keeps keys and the lock state up to date.
size_t console_state_key(console_state* state, console_keys* keys, unsigned int keycode, int value, char* out);
