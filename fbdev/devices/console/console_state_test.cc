/*
 * Drives the console model through its public calls alone and compares typed bytes, ioctl answers
 * and in-out structs with what a Linux console gives. A fixture holds one console_state and the
 * set of held keys; a helper presses and releases keys through console_state_key, so a mode, lock,
 * keymap entry or string changed by an ioctl shows up in the bytes typed next. Font and Unicode
 * map tests write data, read it back and compare. State lives on between calls within a test, so
 * the order of steps inside one matters, while SetUp gives each test a newly initialised console.
 */
#include "devices/console/console_state.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <linux/kd.h>
#include <linux/keyboard.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/console/console_keymap.h"

namespace {

// The state is on the heap because it is large: unicode_glyphs alone takes 65536 * 2 = 131072
// bytes and font another 65536. new console_state leaves the bytes indeterminate, so nothing may
// read them before SetUp has run console_state_init.
struct Console : testing::Test {
    std::unique_ptr<console_state> state{new console_state};
    // Held keys live outside console_state, as they do on the typing side. A key pressed without a
    // matching release stays down for the next call in the same test.
    console_keys keys = {};
    void SetUp() override {
        console_state_init(state.get(), 0x8801);
    }
    // The mode travels as the pointer's own value, not as the address of an int, hence the
    // widening to uintptr_t first. A failed ASSERT returns from this helper only; the calling test
    // goes on.
    void set_mode(int mode) {
        ASSERT_EQ(console_state_ioctl(state.get(), KDSKBMODE, reinterpret_cast<void*>(static_cast<uintptr_t>(mode))),
                  0);
    }
    // The bytes of a press and a release of each key in turn, modifiers held around them.
    std::string type(const std::vector<unsigned int>& held, unsigned int key, bool release = true) {
        // append takes the count console_state_key returns, because out is not a C string:
        // Ctrl+Space types one zero byte, which a length found by strlen would lose. The array
        // decays to the same pointer whichever argument is evaluated first, and append reads it
        // only after the call has filled it.
        std::string typed;
        char out[64];
        for (unsigned int modifier : held) {
            typed.append(out, console_state_key(state.get(), &keys, modifier, 1, out));
        }
        typed.append(out, console_state_key(state.get(), &keys, key, 1, out));
        if (release) {
            typed.append(out, console_state_key(state.get(), &keys, key, 0, out));
        }
        // Modifiers go up after the key, in the order they went down. In the raw modes this order
        // is visible: Shift+A in K_MEDIUMRAW gives 2a 1e for the presses, then 9e aa for the
        // releases.
        for (unsigned int modifier : held) {
            typed.append(out, console_state_key(state.get(), &keys, modifier, 0, out));
        }
        return typed;
    }
};

// expected is a std::string so that it can hold zero bytes, but a plain literal stops at the first
// one; such cases pass a length. F13 in K_MEDIUMRAW is one: keycode 183 does not fit in seven
// bits, so a press is 00, then 0x80 | (183 >> 7) = 81, then 0x80 | (183 & 0x7f) = b7, and a
// release differs only in its first byte, 80.
struct key_case {
    int mode;
    std::vector<unsigned int> held;
    unsigned int key;
    std::string expected;
};

// What the Linux console sends for each key in each mode, with the modifiers
// pressed before and released after it.
const std::vector<key_case> key_cases = {
    {K_UNICODE, {}, KEY_A, "a"},
    {K_UNICODE, {KEY_LEFTSHIFT}, KEY_A, "A"},
    {K_UNICODE, {KEY_RIGHTSHIFT}, KEY_1, "!"},
    {K_UNICODE, {KEY_LEFTCTRL}, KEY_A, "\x01"},
    {K_UNICODE, {KEY_LEFTCTRL}, KEY_C, "\x03"},
    {K_UNICODE, {KEY_RIGHTCTRL}, KEY_LEFTBRACE, "\x1b"},
    {K_UNICODE, {KEY_LEFTCTRL}, KEY_SPACE, std::string(1, '\0')},
    {K_UNICODE, {KEY_LEFTALT}, KEY_X, "\033x"},
    {K_UNICODE, {}, KEY_ENTER, "\r"},
    {K_UNICODE, {}, KEY_KPENTER, "\r"},
    {K_UNICODE, {}, KEY_BACKSPACE, "\x7f"},
    {K_UNICODE, {KEY_LEFTCTRL}, KEY_BACKSPACE, "\x08"},
    {K_UNICODE, {}, KEY_TAB, "\t"},
    {K_UNICODE, {}, KEY_ESC, "\033"},
    {K_UNICODE, {}, KEY_GRAVE, "`"},
    {K_UNICODE, {KEY_LEFTSHIFT}, KEY_GRAVE, "~"},
    {K_UNICODE, {KEY_LEFTSHIFT}, KEY_SLASH, "?"},
    {K_UNICODE, {}, KEY_UP, "\033[A"},
    {K_UNICODE, {}, KEY_DOWN, "\033[B"},
    {K_UNICODE, {}, KEY_RIGHT, "\033[C"},
    {K_UNICODE, {}, KEY_LEFT, "\033[D"},
    {K_UNICODE, {}, KEY_HOME, "\033[1~"},
    {K_UNICODE, {}, KEY_INSERT, "\033[2~"},
    {K_UNICODE, {}, KEY_DELETE, "\033[3~"},
    {K_UNICODE, {}, KEY_END, "\033[4~"},
    {K_UNICODE, {}, KEY_PAGEUP, "\033[5~"},
    {K_UNICODE, {}, KEY_PAGEDOWN, "\033[6~"},
    {K_UNICODE, {}, KEY_F1, "\033[[A"},
    {K_UNICODE, {}, KEY_F2, "\033[[B"},
    {K_UNICODE, {}, KEY_F5, "\033[[E"},
    {K_UNICODE, {}, KEY_F6, "\033[17~"},
    {K_UNICODE, {}, KEY_F10, "\033[21~"},
    {K_UNICODE, {}, KEY_F11, "\033[23~"},
    {K_UNICODE, {}, KEY_F12, "\033[24~"},
    {K_UNICODE, {KEY_LEFTSHIFT}, KEY_F1, "\033[23~"},
    {K_UNICODE, {}, KEY_KP8, "\033[A"},
    {K_UNICODE, {}, KEY_KP5, "\033[G"},
    {K_UNICODE, {}, KEY_KPPLUS, "+"},
    {K_UNICODE, {}, KEY_KPASTERISK, "*"},
    {K_UNICODE, {}, KEY_LEFTSHIFT, ""},
    {K_UNICODE, {KEY_LEFTALT}, KEY_F2, ""},                // a console switch: nothing to type
    {K_UNICODE, {KEY_LEFTALT, KEY_LEFTSHIFT}, KEY_A, ""},  // a table the default keymap has not
    {K_XLATE, {}, KEY_Z, "z"},
    {K_XLATE, {KEY_LEFTSHIFT}, KEY_Z, "Z"},
    {K_XLATE, {}, KEY_ENTER, "\r"},
    {K_XLATE, {}, KEY_F3, "\033[[C"},
    {K_MEDIUMRAW, {}, KEY_A, "\x1e\x9e"},
    {K_MEDIUMRAW, {}, KEY_ESC, "\x01\x81"},
    {K_MEDIUMRAW, {KEY_LEFTSHIFT}, KEY_A, "\x2a\x1e\x9e\xaa"},
    {K_MEDIUMRAW, {}, KEY_UP, "\x67\xe7"},
    {K_MEDIUMRAW, {}, KEY_KPENTER, "\x60\xe0"},
    {K_MEDIUMRAW, {}, KEY_F13, std::string("\x00\x81\xb7\x80\x81\xb7", 6)},  // 183: the three-byte form
    {K_RAW, {}, KEY_A, "\x1e\x9e"},
    {K_RAW, {}, KEY_F11, "\x57\xd7"},
    {K_RAW, {}, KEY_UP, "\xe0\x48\xe0\xc8"},
    {K_RAW, {}, KEY_RIGHTCTRL, "\xe0\x1d\xe0\x9d"},
    {K_RAW, {}, KEY_KPENTER, "\xe0\x1c\xe0\x9c"},
    {K_RAW, {}, KEY_KPSLASH, "\xe0\x35\xe0\xb5"},
    {K_RAW, {}, KEY_RIGHTALT, "\xe0\x38\xe0\xb8"},
    {K_RAW, {}, KEY_DELETE, "\xe0\x53\xe0\xd3"},
    {K_RAW, {}, KEY_LEFTMETA, "\xe0\x5b\xe0\xdb"},
    {K_RAW, {}, KEY_SYSRQ, "\xe0\x2a\xe0\x37\xe0\xaa\xe0\xb7"},
    {K_RAW, {KEY_LEFTALT}, KEY_SYSRQ, "\x38\x54\xd4\xb8"},
    {K_RAW, {}, KEY_PAUSE, "\xe1\x1d\x45\xe1\x9d\xc5"},
    {K_OFF, {}, KEY_A, ""},
    {K_OFF, {KEY_LEFTSHIFT}, KEY_ENTER, ""},
};

// One console serves the whole table, so each case must set its own mode. Locks would carry over
// as well; no case presses a lock key, and the keypad cases that expect cursor strings rely on Num
// Lock staying off.
TEST_F(Console, EncodesEachKeyAsTheLinuxConsoleInEachMode) {
    for (const key_case& c : key_cases) {
        set_mode(c.mode);
        // Forget held keys, so that a modifier left down by one case cannot select another keymap
        // in the next.
        keys = console_keys();
        EXPECT_EQ(type(c.held, c.key), c.expected) << "mode " << c.mode << " key " << c.key;
    }
}

// The lock acts on KT_LETTER entries only. Q is one, so the lock swaps its plain and shifted
// forms, and Shift with the lock gives q again; 1 is KT_LATIN and stays 1. Ctrl+Q still types
// 0x11, which is 'Q' (0x51) & 0x1f.
TEST_F(Console, CapsLockTogglesLettersOnlyAndShiftUndoesIt) {
    EXPECT_EQ(type({}, KEY_CAPSLOCK), "");
    EXPECT_EQ(type({}, KEY_Q), "Q");
    EXPECT_EQ(type({KEY_LEFTSHIFT}, KEY_Q), "q");
    EXPECT_EQ(type({}, KEY_1), "1");
    EXPECT_EQ(type({KEY_LEFTCTRL}, KEY_Q), "\x11");
    // KDGKBLED writes a single byte, so a char is the whole buffer. Comparing the full byte with
    // LED_CAP also shows that no other lock is on and that the default locks in the high four bits
    // are clear.
    char leds = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBLED, &leds), 0);
    EXPECT_EQ(leds, LED_CAP);
    // The lock toggles on press and its release does nothing, so one more press and release turns
    // it off.
    EXPECT_EQ(type({}, KEY_CAPSLOCK), "");
    EXPECT_EQ(type({}, KEY_Q), "q");
}

// Calls console_state_key directly, because the type helper sends only presses and releases, never
// value 2.
TEST_F(Console, RepeatTypesAgainAndInRawModesSendsTheMakeCode) {
    char out[64];
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 1, out)), "b");
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 2, out)), "b");
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 0, out)), "");
    // B is keycode 48, 0x30, and its raw scancode is the same number, so both raw modes send the
    // same make byte. A repeat has no code of its own: it is the make code again.
    set_mode(K_MEDIUMRAW);
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 1, out)), "\x30");
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 2, out)), "\x30");
    // The mode changes while B is held. The repeat and the release are encoded in the mode current
    // at that moment, not the one B was pressed in; the release is 0x30 | 0x80 = 0xb0.
    set_mode(K_RAW);
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 2, out)), "\x30");
    EXPECT_EQ(std::string(out, console_state_key(state.get(), &keys, KEY_B, 0, out)), "\xb0");
}

// With Num Lock off, keypad 1 and the dot type the strings of End and Delete. The lock key itself
// types nothing, and its effect lasts after release.
TEST_F(Console, NumLockTurnsTheKeypadToDigits) {
    EXPECT_EQ(type({}, KEY_KP1), "\033[4~");
    EXPECT_EQ(type({}, KEY_KPDOT), "\033[3~");
    EXPECT_EQ(type({}, KEY_NUMLOCK), "");
    EXPECT_EQ(type({}, KEY_KP1), "1");
    EXPECT_EQ(type({}, KEY_KPDOT), ".");
}

TEST_F(Console, MetaAsTheHighBitOnceAskedFor) {
    // Meta starts as an ESC prefix, so this call is what turns Alt+X from two bytes into one: 'x'
    // is 0x78, and 0x78 | 0x80 = 0xf8. It goes out as that bare byte even in K_UNICODE, not as the
    // UTF-8 pair c3 b8.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBMETA, reinterpret_cast<void*>(K_METABIT)), 0);
    EXPECT_EQ(type({KEY_LEFTALT}, KEY_X), "\xf8");
    // KDGKBMETA writes an int, unlike the LED requests, which write one byte; the variable must
    // have the size the request writes.
    int meta = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBMETA, &meta), 0);
    EXPECT_EQ(meta, K_METABIT);
}

// For requests whose argument is a number: it is passed in the pointer slot and is not an address
// to follow.
void* value(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

TEST_F(Console, ModesAreKeptAndReadBack) {
    // K_RAW and KD_TEXT are both 0, so a variable starting at 0 could hide a request that wrote
    // nothing. -1 is no mode at all.
    int mode = -1;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBMODE, &mode), 0);
    EXPECT_EQ(mode, K_UNICODE);
    // Each mode differs from the one before it, starting from the default K_UNICODE, so a set that
    // was ignored would be seen. The loop ends back on K_UNICODE.
    for (int set : {K_RAW, K_XLATE, K_MEDIUMRAW, K_OFF, K_UNICODE}) {
        ASSERT_EQ(console_state_ioctl(state.get(), KDSKBMODE, value(set)), 0);
        ASSERT_EQ(console_state_ioctl(state.get(), KDGKBMODE, &mode), 0);
        EXPECT_EQ(mode, set);
    }
    // K_OFF is 4, the highest mode, so 5 is the first value refused.
    EXPECT_EQ(console_state_ioctl(state.get(), KDSKBMODE, value(5)), -EINVAL);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGETMODE, &mode), 0);
    EXPECT_EQ(mode, KD_TEXT);
    ASSERT_EQ(console_state_ioctl(state.get(), KDSETMODE, value(KD_GRAPHICS)), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGETMODE, &mode), 0);
    EXPECT_EQ(mode, KD_GRAPHICS);
    // KD_TEXT1 is an obsolete name for text mode: it is accepted but stored as KD_TEXT, so a
    // reader sees just two display modes.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSETMODE, value(KD_TEXT1)), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGETMODE, &mode), 0);
    EXPECT_EQ(mode, KD_TEXT);
    EXPECT_EQ(console_state_ioctl(state.get(), KDSETMODE, value(7)), -EINVAL);
}

TEST_F(Console, VirtualTerminalOneAndItsMode) {
    vt_stat status = {};
    ASSERT_EQ(console_state_ioctl(state.get(), VT_GETSTATE, &status), 0);
    EXPECT_EQ(status.v_active, 1);
    // v_state has one bit for each console in use: bit 1 for VT 1, plus bit 0, which Linux always
    // sets for tty0. (1 << 1) | 1 = 3.
    EXPECT_EQ(status.v_state, 0x3);
    vt_mode mode = {};
    ASSERT_EQ(console_state_ioctl(state.get(), VT_GETMODE, &mode), 0);
    EXPECT_EQ(mode.mode, VT_AUTO);
    // Must run before VT_PROCESS is set below: releasing or acknowledging a switch has a meaning
    // only for a program that controls switching, so VT_AUTO refuses it.
    EXPECT_EQ(console_state_ioctl(state.get(), VT_RELDISP, value(1)), -EINVAL);
    mode.mode = VT_PROCESS;
    mode.relsig = 10;
    mode.acqsig = 12;
    // frsig gets a nonzero value so that the 0 read back shows it was cleared, while relsig and
    // acqsig come back as given.
    mode.frsig = 3;
    ASSERT_EQ(console_state_ioctl(state.get(), VT_SETMODE, &mode), 0);
    // A separate struct, so the values compared come from the console and not from what the test
    // itself filled in.
    vt_mode read = {};
    ASSERT_EQ(console_state_ioctl(state.get(), VT_GETMODE, &read), 0);
    EXPECT_EQ(read.mode, VT_PROCESS);
    EXPECT_EQ(read.relsig, 10);
    EXPECT_EQ(read.acqsig, 12);
    EXPECT_EQ(read.frsig, 0);
    EXPECT_EQ(console_state_ioctl(state.get(), VT_RELDISP, value(VT_ACKACQ)), 0);
    mode.mode = 5;
    EXPECT_EQ(console_state_ioctl(state.get(), VT_SETMODE, &mode), -EINVAL);
    // Console numbers start at 1 and there is one console, so both neighbours, 0 and 2, answer
    // -ENXIO.
    EXPECT_EQ(console_state_ioctl(state.get(), VT_ACTIVATE, value(1)), 0);
    EXPECT_EQ(console_state_ioctl(state.get(), VT_WAITACTIVE, value(1)), 0);
    EXPECT_EQ(console_state_ioctl(state.get(), VT_ACTIVATE, value(0)), -ENXIO);
    EXPECT_EQ(console_state_ioctl(state.get(), VT_ACTIVATE, value(2)), -ENXIO);
    int free_console = 0;
    // The answer is VT 1 although it is also the active one: a program that asks for a console to
    // open is led to the only one there is.
    ASSERT_EQ(console_state_ioctl(state.get(), VT_OPENQRY, &free_console), 0);
    EXPECT_EQ(free_console, 1);
    // A null pointer is answered with an error before anything is written through it.
    EXPECT_EQ(console_state_ioctl(state.get(), VT_GETSTATE, nullptr), -EFAULT);
}

TEST_F(Console, KeyboardTypeAndLights) {
    char type = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBTYPE, &type), 0);
    EXPECT_EQ(type, KB_101);
    // The low four bits are the current locks and the next four the defaults: LED_NUM | (LED_CAP
    // << 4) = 0x02 | 0x40 = 0x42. KDGKBLED returns both halves, KDGETLED only the lights, here
    // 0x02.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBLED, value(LED_NUM | (LED_CAP << 4))), 0);
    char leds = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBLED, &leds), 0);
    EXPECT_EQ(leds, LED_NUM | (LED_CAP << 4));
    ASSERT_EQ(console_state_ioctl(state.get(), KDGETLED, &leds), 0);
    EXPECT_EQ(leds, LED_NUM);
    // 0x88 sets bit 3 in each half, where there is no lock; the valid bits are 0x77.
    EXPECT_EQ(console_state_ioctl(state.get(), KDSKBLED, value(0x88)), -EINVAL);
    // KDSETLED changes what the lights show, not the locks beneath.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSETLED, value(LED_SCR)), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGETLED, &leds), 0);
    EXPECT_EQ(leds, LED_SCR);
    // A value with bits above the three lights hands them back to the locks. Num Lock shows again,
    // which also proves that the KDSETLED before did not disturb it.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSETLED, value(0xff)), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGETLED, &leds), 0);
    EXPECT_EQ(leds, LED_NUM);
    EXPECT_EQ(console_state_ioctl(state.get(), 0x4B99, &leds), -ENOTTY);
}

// A table's number is the sum of the modifiers held: Shift 1, AltGr 2, Ctrl 4, Alt 8. So 12 is
// Ctrl+Alt, where Delete is K_BOOT, and 3 is Shift+AltGr, which the default keymap lacks. Index 0
// tells whether a table exists: K_HOLE if it does, K_NOSUCHMAP if not; other indexes of a missing
// table read K_HOLE.
TEST_F(Console, KeymapEntriesAsTheDefaultKeymap) {
    struct entry_case {
        int table, index, value;
    };
    const entry_case cases[] = {
        {0, KEY_A, K(KT_LETTER, 'a')},
        {1, KEY_A, K(KT_LETTER, 'A')},
        {4, KEY_A, K(KT_LATIN, 1)},
        {8, KEY_A, K(KT_META, 'a')},
        {0, KEY_1, K(KT_LATIN, '1')},
        {1, KEY_1, K(KT_LATIN, '!')},
        {0, KEY_ENTER, K_ENTER},
        {0, KEY_LEFTSHIFT, K(KT_SHIFT, KG_SHIFT)},
        {0, KEY_LEFTCTRL, K(KT_SHIFT, KG_CTRL)},
        {0, KEY_RIGHTALT, K(KT_SHIFT, KG_ALTGR)},
        {0, KEY_CAPSLOCK, K_CAPS},
        {0, KEY_F1, K(KT_FN, 0)},
        {1, KEY_F1, K(KT_FN, 10)},
        {8, KEY_F1, K(KT_CONS, 0)},
        {0, KEY_UP, K(KT_CUR, 3)},
        {0, KEY_PAGEDOWN, K_PGDN},
        {1, KEY_PAGEUP, K_SCROLLBACK},
        {0, KEY_KP7, K_P7},
        {8, KEY_KP7, K(KT_ASCII, 7)},
        {12, KEY_DELETE, K_BOOT},
        {0, 0, K_HOLE},
        {3, 0, K_NOSUCHMAP},  // not allocated
        {3, KEY_A, K_HOLE},
    };
    for (const entry_case& c : cases) {
        // kb_value starts at 0, which no case expects, so an answer that wrote nothing cannot
        // pass.
        kbentry entry = {static_cast<unsigned char>(c.table), static_cast<unsigned char>(c.index), 0};
        ASSERT_EQ(console_state_ioctl(state.get(), KDGKBENT, &entry), 0);
        EXPECT_EQ(entry.kb_value, c.value) << "table " << c.table << " index " << c.index;
    }
}

TEST_F(Console, KeymapChangesAreKeptAndTyped) {
    kbentry entry = {0, KEY_A, K(KT_LATIN, 'z')};
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBENT, &entry), 0);
    // Cleared because the same struct is used for the read; otherwise the value just set would
    // match by itself.
    entry.kb_value = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBENT, &entry), 0);
    EXPECT_EQ(entry.kb_value, K(KT_LATIN, 'z'));
    EXPECT_EQ(type({}, KEY_A), "z");
    // A table the default lacks is made on first use, holes elsewhere.
    kbentry shifted_alt = {9, KEY_B, K(KT_LATIN, '!')};
    // Table 9 is Alt (8) + Shift (1). Before this entry is set, that pair of modifiers types
    // nothing.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBENT, &shifted_alt), 0);
    EXPECT_EQ(type({KEY_LEFTALT, KEY_LEFTSHIFT}, KEY_B), "!");
    kbentry hole = {9, KEY_C, 0};
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBENT, &hole), 0);
    EXPECT_EQ(hole.kb_value, K_HOLE);
    // KT_CUR has four values, 0 to 3, for the arrows, so 9 is out of range for its type. The type
    // and the value are checked together, not just the 16-bit number.
    kbentry bad = {0, KEY_A, K(KT_CUR, 9)};
    EXPECT_EQ(console_state_ioctl(state.get(), KDSKBENT, &bad), -EINVAL);
    // K_NOSUCHMAP at index 0 is a command rather than an entry: it removes the whole table.
    kbentry drop = {9, 0, K_NOSUCHMAP};
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBENT, &drop), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBENT, &hole), 0);
    EXPECT_EQ(hole.kb_value, K_HOLE);
    // C reads K_HOLE whether table 9 exists or not, so index 0 has to be asked to see that the
    // table is gone.
    hole.kb_index = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBENT, &hole), 0);
    EXPECT_EQ(hole.kb_value, K_NOSUCHMAP);
}

TEST_F(Console, FunctionStringsReadAndChanged) {
    kbsentry entry = {};
    // kb_func is the bare function number, so KVAL strips the KT_FN type from the entry. KDGKBSENT
    // reads the number and writes the string into the same struct.
    entry.kb_func = KVAL(K_F1);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBSENT, &entry), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(entry.kb_string), "\033[[A");
    entry.kb_func = KVAL(K_PGUP);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBSENT, &entry), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(entry.kb_string), "\033[5~");
    entry.kb_func = KVAL(K_F1);
    // The string with its end must fit console_state_string_bytes, 48; this one takes 6. Keys look
    // their string up when pressed, so F1 types the new text at once.
    strcpy(reinterpret_cast<char*>(entry.kb_string), "hello");
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBSENT, &entry), 0);
    EXPECT_EQ(type({}, KEY_F1), "hello");
}

}  // namespace

// The bytes the preload copies in and out for each request: a pointer request has
// some, a value request none, and the answer writes nothing past them.
TEST_F(Console, EveryPointerRequestSaysWhichBytesItCopies) {
    // With both counts at 0 nothing is copied, which matters because these arguments are numbers:
    // treating one as an address would fault.
    const unsigned int value_requests[] = {KDSETMODE,   KDSKBMODE,     KDSKBMETA,  KDSETLED,       KDSKBLED,
                                           VT_ACTIVATE, VT_WAITACTIVE, VT_RELDISP, VT_DISALLOCATE, KIOCSOUND};
    for (const unsigned int request : value_requests) {
        const console_argument_bytes bytes = console_state_argument_bytes(request);
        EXPECT_EQ(bytes.in + bytes.out, 0u) << std::hex << request;
    }
    const unsigned int written_requests[] = {VT_OPENQRY, VT_GETMODE, VT_GETSTATE, VT_GETHIFONTMASK, KDGETMODE,
                                             KDGKBMODE,  KDGKBMETA,  KDGKBTYPE,   KDGETLED,         KDGKBLED,
                                             KDGKBENT,   KDGKBSENT,  KDKBDREP,    KDGKBDIACR};
    for (const unsigned int request : written_requests) {
        const console_argument_bytes bytes = console_state_argument_bytes(request);
        ASSERT_GT(bytes.out, 0u) << std::hex << request;
        // The 0xaa filling shows any byte the answer touches. 2048 bytes hold the largest struct
        // listed, kbdiacrs, at 4 + 256 * 3 = 772; a KDGKBDIACRUC added to the list would need 4 +
        // 256 * 12 = 3076 and a larger buffer.
        std::vector<uint8_t> argument(2048, 0xaa);
        // Requests that also read their argument need a valid one, since 0xaa would be taken as a
        // table or function number.
        if (bytes.in != 0) {
            argument[0] = 0;  // table 0, key 30 for KDGKBENT; function 0 for KDGKBSENT
            argument[1] = 30;
        }
        ASSERT_GE(console_state_ioctl(state.get(), request, argument.data()), 0) << std::hex << request;
        // Start after the larger of the two counts: bytes below it belong to the struct, those
        // above it must still be 0xaa.
        for (size_t i = bytes.in > bytes.out ? bytes.in : bytes.out; i < argument.size(); i++) {
            ASSERT_EQ(argument[i], 0xaa) << std::hex << request << " wrote byte " << std::dec << i;
        }
    }
    EXPECT_EQ(console_state_argument_bytes(VT_SETMODE).in, sizeof(vt_mode));
    EXPECT_EQ(console_state_argument_bytes(KDSKBENT).in, sizeof(kbentry));
    EXPECT_EQ(console_state_argument_bytes(KDSKBSENT).in, sizeof(kbsentry));
}

// The accent table a console starts with is the kernel's default, in Unicode and in 8 bits.
TEST_F(Console, AccentTableIsTheKernelsDefault) {
    kbdiacrsuc unicode;
    // Filled first so that the count and entries checked below must come from the answer.
    memset(&unicode, 0xaa, sizeof unicode);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACRUC, &unicode), 0);
    ASSERT_EQ(unicode.kb_cnt, 68u);
    // The first, a middle and the last entry are compared, which catches a table that is shifted
    // or cut short. Results are octal character codes: 0300 is 0xc0, 0370 is 0xf8 and 0377 is
    // 0xff.
    EXPECT_EQ(unicode.kbdiacruc[0].diacr, static_cast<unsigned int>('`'));
    EXPECT_EQ(unicode.kbdiacruc[0].base, static_cast<unsigned int>('A'));
    EXPECT_EQ(unicode.kbdiacruc[0].result, 0300u);
    EXPECT_EQ(unicode.kbdiacruc[51].diacr, static_cast<unsigned int>('/'));
    EXPECT_EQ(unicode.kbdiacruc[51].base, static_cast<unsigned int>('o'));
    EXPECT_EQ(unicode.kbdiacruc[51].result, 0370u);
    EXPECT_EQ(unicode.kbdiacruc[67].diacr, static_cast<unsigned int>('i'));
    EXPECT_EQ(unicode.kbdiacruc[67].base, static_cast<unsigned int>('j'));
    EXPECT_EQ(unicode.kbdiacruc[67].result, 0377u);
    // 4 + 68 * 12 = 820 bytes, not the 3076 of the full struct: only the entries in use need
    // copying out.
    EXPECT_EQ(console_state_counted_bytes(KDGKBDIACRUC, &unicode), sizeof(unsigned int) + 68 * sizeof(kbdiacruc));
    kbdiacrs eight;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACR, &eight), 0);
    ASSERT_EQ(eight.kb_cnt, 68u);
    // The two forms agree throughout because no default result is above 0xff; the next test has
    // one that is.
    for (unsigned int i = 0; i < 68; i++) {
        EXPECT_EQ(eight.kbdiacr[i].diacr, unicode.kbdiacruc[i].diacr) << i;
        EXPECT_EQ(eight.kbdiacr[i].base, unicode.kbdiacruc[i].base) << i;
        EXPECT_EQ(eight.kbdiacr[i].result, unicode.kbdiacruc[i].result) << i;
    }
    EXPECT_EQ(console_state_counted_bytes(KDGKBDIACR, &eight), sizeof(unsigned int) + 68 * sizeof(kbdiacr));
}

// What a program sets, it gets back; a table of 256 or more is refused and the old one kept.
TEST_F(Console, AccentTableSetIsGivenBack) {
    kbdiacrsuc unicode = {};
    unicode.kb_cnt = 2;
    // 0x175 is chosen to exceed 8 bits. Through the old request it reads as 0xff, not as its low
    // byte 0x75.
    unicode.kbdiacruc[0] = {'^', 'w', 0x175};
    unicode.kbdiacruc[1] = {'\'', 'z', 0xfd};
    EXPECT_EQ(console_state_counted_bytes(KDSKBDIACRUC, &unicode), sizeof(unsigned int) + 2 * sizeof(kbdiacruc));
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBDIACRUC, &unicode), 0);
    kbdiacrsuc back;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACRUC, &back), 0);
    ASSERT_EQ(back.kb_cnt, 2u);
    // memcmp is valid here because kbdiacruc is three unsigned ints with no padding between them.
    EXPECT_EQ(memcmp(back.kbdiacruc, unicode.kbdiacruc, 2 * sizeof(kbdiacruc)), 0);
    kbdiacrs eight;
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACR, &eight), 0);
    ASSERT_EQ(eight.kb_cnt, 2u);
    EXPECT_EQ(eight.kbdiacr[0].result, 0xff);  // past 8 bits, as the kernel's look-up leaves it
    EXPECT_EQ(eight.kbdiacr[1].result, 0xfd);
    // A set replaces the whole table through either request, so two entries become one and the
    // 8-bit entry reads back in the Unicode form.
    eight.kb_cnt = 1;
    eight.kbdiacr[0] = {'~', 'n', 0xf1};
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBDIACR, &eight), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACRUC, &back), 0);
    ASSERT_EQ(back.kb_cnt, 1u);
    EXPECT_EQ(back.kbdiacruc[0].diacr, static_cast<unsigned int>('~'));
    EXPECT_EQ(back.kbdiacruc[0].result, 0xf1u);
    // 256 is the length of the array but one more than a table may hold. Just the 4 bytes of the
    // count are then asked for, so no entries are copied for a set that will be refused.
    unicode.kb_cnt = 256;
    EXPECT_EQ(console_state_counted_bytes(KDSKBDIACRUC, &unicode), sizeof(unsigned int));
    EXPECT_EQ(console_state_ioctl(state.get(), KDSKBDIACRUC, &unicode), -EINVAL);
    eight.kb_cnt = 300;
    EXPECT_EQ(console_state_ioctl(state.get(), KDSKBDIACR, &eight), -EINVAL);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACRUC, &back), 0);
    EXPECT_EQ(back.kb_cnt, 1u);
    // An empty table is valid, unlike one that is too long: it clears the accents.
    unicode.kb_cnt = 0;
    ASSERT_EQ(console_state_ioctl(state.get(), KDSKBDIACRUC, &unicode), 0);
    ASSERT_EQ(console_state_ioctl(state.get(), KDGKBDIACR, &eight), 0);
    EXPECT_EQ(eight.kb_cnt, 0u);
    // A request without a count gives 0 whatever the bytes hold.
    EXPECT_EQ(console_state_counted_bytes(KDGKBENT, &eight), 0u);
}

namespace {

// A KDFONTOP op; data stands for the program's pointer (the model reads only whether it is null).
console_font_op font_op(unsigned int op, unsigned int width, unsigned int height, unsigned int count, void* data) {
    // Zeroing the struct leaves flags at 0. The op is both input and output, so tests build a new
    // one before a call whose limits matter.
    console_font_op font = {};
    font.op = op;
    font.width = width;
    font.height = height;
    font.charcount = count;
    font.data = static_cast<unsigned char*>(data);
    return font;
}

// Glyphs of width x height in rows of pitch, each row's bytes telling its glyph and row.
std::vector<uint8_t> glyphs(unsigned int width, unsigned int height, unsigned int count, unsigned int pitch) {
    // Whole bytes for each row, rounded up: a 12-wide glyph takes (12 + 7) / 8 = 2.
    const unsigned int row = (width + 7) / 8;
    // pitch is the number of rows from one glyph to the next. Where it exceeds height, the extra
    // rows stay zero, as the classic layout pads them.
    std::vector<uint8_t> data(static_cast<size_t>(row) * pitch * count, 0);
    for (unsigned int glyph = 0; glyph < count; glyph++) {
        for (unsigned int line = 0; line < height; line++) {
            for (unsigned int byte = 0; byte < row; byte++) {
                data[(glyph * pitch + line) * row + byte] = static_cast<uint8_t>(glyph * 7 + line * 3 + byte + 1);
            }
        }
    }
    return data;
}

}  // namespace

// The font starts as 8x16 and blank; a set font comes back as it was given, in the
// classic 32-row glyphs and in rows as tall as the font; the picture is not ours to change.
TEST_F(Console, FontSetIsGivenBack) {
    std::vector<uint8_t> room(console_state_font_data_most, 0xaa);
    size_t out = 1;
    // For a get, the sizes going in are the most the caller can take; the font's real sizes
    // replace them in the answer.
    console_font_op op = font_op(KD_FONT_OP_GET, 32, 32, 512, room.data());
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    EXPECT_EQ(op.width, 8u);
    EXPECT_EQ(op.height, 16u);
    EXPECT_EQ(op.charcount, 256u);
    // Each glyph takes 32 rows in this layout although the font has 16: 256 * 32 * 1 = 8192 bytes.
    // The 0xaa after them must survive.
    ASSERT_EQ(out, 256u * 32);
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + out), std::vector<uint8_t>(out, 0));
    EXPECT_EQ(room[out], 0xaa);

    std::vector<uint8_t> font = glyphs(12, 22, 512, 32);
    op = font_op(KD_FONT_OP_SET, 12, 22, 512, font.data());
    // The same order as a device needs: console_state_font_in first says how many bytes to fetch,
    // here 2 * 32 * 512 = 32768, then console_state_font_op reads them. Kept without padding, the
    // font takes 2 * 22 * 512 = 22528.
    ASSERT_EQ(console_state_font_in(state.get(), &op), static_cast<long>(font.size()));
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, font.data(), &out), 0);
    EXPECT_EQ(out, 0u);
    op = font_op(KD_FONT_OP_GET, 32, 32, 512, room.data());
    EXPECT_EQ(console_state_font_in(state.get(), &op), 0);
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    EXPECT_EQ(op.width, 12u);
    EXPECT_EQ(op.height, 22u);
    EXPECT_EQ(op.charcount, 512u);
    ASSERT_EQ(out, font.size());
    // The ten padding rows of each glyph are not stored, so the get has to write them again as
    // zeros to match. Bits past the 12th pixel do come back, because rows are kept as whole bytes.
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + out), font);

    const std::vector<uint8_t> tall = glyphs(12, 22, 512, 22);
    // The same stored font in the other layout. Here the height passed in is also the row pitch,
    // so 22 gives glyphs with no padding.
    op = font_op(KD_FONT_OP_GET_TALL, 12, 22, 512, room.data());
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    ASSERT_EQ(out, tall.size());
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + out), tall);
    // Without data only the size.
    op = font_op(KD_FONT_OP_GET, 32, 32, 0, nullptr);
    // A room of 0 glyphs is no error when op.data is null, because no glyphs are to be written,
    // even though a buffer is passed to the call.
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(op.charcount, 512u);

    // A 48-wide font in rows as tall as it is.
    const std::vector<uint8_t> wide = glyphs(48, 20, 256, 20);
    // 6 bytes a row, 20 rows, 256 glyphs: 30720 bytes. The cast is needed since one parameter
    // serves both directions; it relies on a set only reading from data.
    op = font_op(KD_FONT_OP_SET_TALL, 48, 20, 256, const_cast<uint8_t*>(wide.data()));
    ASSERT_EQ(console_state_font_in(state.get(), &op), static_cast<long>(wide.size()));
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, const_cast<uint8_t*>(wide.data()), &out), 0);
    op = font_op(KD_FONT_OP_GET_TALL, 64, 20, 256, room.data());
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    EXPECT_EQ(op.width, 48u);
    ASSERT_EQ(out, wide.size());
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + out), wide);

    // The default back, by no name or by the one built in.
    op = font_op(KD_FONT_OP_SET_DEFAULT, 0, 0, 0, nullptr);
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    EXPECT_EQ(op.width, 8u);
    EXPECT_EQ(op.height, 16u);
    ASSERT_EQ(console_state_font_op(state.get(), &op, "VGA8x16", room.data(), &out), 0);
    // A name that is not built in is an error and does not fall back to the default.
    EXPECT_EQ(console_state_font_op(state.get(), &op, "SUN12x22", room.data(), &out), -ENOENT);
    op = font_op(KD_FONT_OP_GET, 8, 16, 256, room.data());
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, room.data(), &out), 0);
    // After the 48-wide font, zeros here show that the glyph bytes were blanked too, and not just
    // the sizes put back.
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + out), std::vector<uint8_t>(256 * 32, 0));
}

// Every size a program gives is checked as the kernel checks it, and nothing changes on a refusal.
TEST_F(Console, FontSizesCheckedAsTheKernelDoes) {
    std::vector<uint8_t> room(console_state_font_data_most, 0);
    size_t out = 0;
    struct refused {
        console_font_op op;
        int error;
    };
    uint8_t* data = room.data();
    // Most cases lie one step past a limit: 512 glyphs, 64 wide, 128 rows, and 32 rows in the
    // classic layout, where a taller glyph would run into the next one.
    const refused sets[] = {
        {font_op(KD_FONT_OP_SET, 8, 16, 256, nullptr), -EINVAL},     // no data
        {font_op(KD_FONT_OP_SET, 8, 16, 513, data), -EINVAL},        // too many glyphs
        {font_op(KD_FONT_OP_SET, 0, 16, 256, data), -EINVAL},        // no width
        {font_op(KD_FONT_OP_SET, 65, 16, 256, data), -EINVAL},       // too wide
        {font_op(KD_FONT_OP_SET, 8, 0, 256, data), -EINVAL},         // no height
        {font_op(KD_FONT_OP_SET_TALL, 8, 129, 256, data), -EINVAL},  // too tall
        {font_op(KD_FONT_OP_SET, 8, 33, 256, data), -EINVAL},        // taller than the 32 rows of a glyph
    };
    for (const refused& set : sets) {
        // A copy, because the call may update its op. Both functions must refuse alike: the first
        // decides whether anything is fetched, the second is what the program is told.
        console_font_op op = set.op;
        EXPECT_EQ(console_state_font_in(state.get(), &op), set.error) << op.width << "x" << op.height;
        EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), set.error);
    }
    // Past the kernel's checks, the framebuffer console's: 256 or 512 glyphs.
    console_font_op op = font_op(KD_FONT_OP_SET, 8, 16, 100, data);
    // The first function accepts and counts 100 * 32 = 3200 bytes, so a caller fetches them before
    // the second refuses the glyph count. A positive size is therefore no promise that the set
    // will succeed.
    EXPECT_EQ(console_state_font_in(state.get(), &op), 100 * 32);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -EINVAL);
    // A font the kernel takes but we have no room to keep.
    op = font_op(KD_FONT_OP_SET_TALL, 64, 128, 512, data);
    // This is exactly console_state_font_data_most, 524288 bytes, the largest transfer. It is far
    // above the 65536 bytes that can be kept, hence -ENOSPC rather than -EINVAL.
    EXPECT_EQ(console_state_font_in(state.get(), &op), 8 * 128 * 512);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -ENOSPC);
    // A get with too little room for the font, or too tall for its rows.
    op = font_op(KD_FONT_OP_GET, 32, 32, 255, data);
    // Each get below is one short in a single size, except the tall one, whose 8 rows cannot hold
    // 16. A pitch above 128 is invalid in itself, so it gives -EINVAL instead.
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -ENOSPC);
    op = font_op(KD_FONT_OP_GET, 7, 32, 256, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -ENOSPC);
    op = font_op(KD_FONT_OP_GET, 8, 15, 256, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -ENOSPC);
    op = font_op(KD_FONT_OP_GET_TALL, 8, 8, 256, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -ENOSPC);
    op = font_op(KD_FONT_OP_GET_TALL, 8, 129, 256, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -EINVAL);
    op = font_op(KD_FONT_OP_COPY, 8, 1, 256, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -EINVAL);
    // An op number outside the known ones is -ENOSYS, while KD_FONT_OP_COPY is known but refused
    // with -EINVAL.
    op = font_op(9, 8, 16, 256, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -ENOSYS);
    // Nothing but text mode has a font.
    ASSERT_EQ(console_state_ioctl(state.get(), KDSETMODE, reinterpret_cast<void*>(KD_GRAPHICS)), 0);
    op = font_op(KD_FONT_OP_GET, 32, 32, 512, data);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -EINVAL);
    op = font_op(KD_FONT_OP_SET, 8, 16, 256, data);
    // The mode is checked before the glyphs are fetched as well, so a set in graphics mode costs
    // no copy.
    EXPECT_EQ(console_state_font_in(state.get(), &op), -EINVAL);
    op = font_op(KD_FONT_OP_SET_DEFAULT, 0, 0, 0, nullptr);
    EXPECT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), -EINVAL);
    ASSERT_EQ(console_state_ioctl(state.get(), KDSETMODE, reinterpret_cast<void*>(KD_TEXT)), 0);
    // Limits equal to the font's own sizes are enough. Still finding 8x16 with 256 glyphs shows
    // that none of the refused sets changed the sizes.
    op = font_op(KD_FONT_OP_GET, 8, 16, 256, data);
    ASSERT_EQ(console_state_font_op(state.get(), &op, nullptr, data, &out), 0);
    EXPECT_EQ(op.width, 8u);
    EXPECT_EQ(op.height, 16u);
    EXPECT_EQ(op.charcount, 256u);
}

// The Unicode map: pairs kept by character, a later pair replacing an earlier one,
// listed in order, with the count beyond the room given.
TEST_F(Console, UnicodeMapKeptAndListed) {
    unipair none[1];
    // A new console has no pairs at all, so programs see only what was added.
    EXPECT_EQ(console_state_unimap_get(state.get(), none, 1), 0u);
    // Five pairs leave three characters: 0x41 is given twice and keeps 66, and 0x2588 is dropped
    // because glyph 600 is past 511. They are out of order on purpose, as the list must come back
    // sorted by character.
    const unipair pairs[] = {{0x263a, 1}, {0x41, 65}, {0xc5, 143}, {0x41, 66}, {0x2588, 600}};
    console_state_unimap_add(state.get(), pairs, 5);
    unipair listed[4] = {};
    ASSERT_EQ(console_state_unimap_get(state.get(), listed, 4), 3u);
    EXPECT_EQ(listed[0].unicode, 0x41);
    EXPECT_EQ(listed[0].fontpos, 66);
    EXPECT_EQ(listed[1].unicode, 0xc5);
    EXPECT_EQ(listed[1].fontpos, 143);
    EXPECT_EQ(listed[2].unicode, 0x263a);
    EXPECT_EQ(listed[2].fontpos, 1);
    // The second element is a marker outside the room of 1. The answer is still 3, so a caller can
    // tell that the list was cut and how much room to bring.
    unipair one[2] = {{0, 0}, {0x1234, 0x5678}};
    ASSERT_EQ(console_state_unimap_get(state.get(), one, 1), 3u);
    EXPECT_EQ(one[0].unicode, 0x41);
    EXPECT_EQ(one[1].unicode, 0x1234);  // nothing past the room
    console_state_unimap_clear(state.get());
    EXPECT_EQ(console_state_unimap_get(state.get(), listed, 4), 0u);
}
