/*
 * Works out the default entry for a key in each modifier table, using only constant lists and no
 * changing state, so calls can come in any order. A table number is a bit mask of held modifiers,
 * and a lookup tries the modifier keys first, then classifies the keycode as a letter, other latin
 * key, function key or listed key before the table picks the entry. Entries of type KT_FN carry an
 * index rather than text, and that index selects the escape sequence from the string list at the
 * end.
 */
#include "devices/console/console_keymap.h"

#include <linux/keyboard.h>

#include <cstring>

// The latin keys of the main block: keycode, plain character, shifted character.
struct latin_key {
    uint8_t keycode;
    // Only the Shift table reads the shifted character; the other tables that use this list start
    // from the plain one.
    char plain, shifted;
};

static const latin_key latin_keys[] = {
    {2, '1', '!'},  {3, '2', '@'},   {4, '3', '#'},  {5, '4', '$'},  {6, '5', '%'},  {7, '6', '^'},  {8, '7', '&'},
    {9, '8', '*'},  {10, '9', '('},  {11, '0', ')'}, {12, '-', '_'}, {13, '=', '+'}, {16, 'q', 'Q'}, {17, 'w', 'W'},
    {18, 'e', 'E'}, {19, 'r', 'R'},  {20, 't', 'T'}, {21, 'y', 'Y'}, {22, 'u', 'U'}, {23, 'i', 'I'}, {24, 'o', 'O'},
    {25, 'p', 'P'}, {26, '[', '{'},  {27, ']', '}'}, {30, 'a', 'A'}, {31, 's', 'S'}, {32, 'd', 'D'}, {33, 'f', 'F'},
    {34, 'g', 'G'}, {35, 'h', 'H'},  {36, 'j', 'J'}, {37, 'k', 'K'}, {38, 'l', 'L'}, {39, ';', ':'}, {40, '\'', '"'},
    {41, '`', '~'}, {43, '\\', '|'}, {44, 'z', 'Z'}, {45, 'x', 'X'}, {46, 'c', 'C'}, {47, 'v', 'V'}, {48, 'b', 'B'},
    {49, 'n', 'N'}, {50, 'm', 'M'},  {51, ',', '<'}, {52, '.', '>'}, {53, '/', '?'}, {57, ' ', ' '}, {86, '<', '>'},
};

// The keys that are the same in every table the default allocates.
struct fixed_key {
    uint8_t keycode;
    // The K() encoding has the type in the high byte and the value in the low one, so K(KT_LATIN,
    // 0x1b) is 0x001b.
    uint16_t entry;
};

// Both Shift keys share one entry, as do both Ctrl keys, but keycode 100 sets KG_ALTGR where 56
// sets KG_ALT, so the two Alt keys select different tables.
static const fixed_key modifier_keys[] = {
    {29, K(KT_SHIFT, KG_CTRL)},
    {42, K(KT_SHIFT, KG_SHIFT)},
    {54, K(KT_SHIFT, KG_SHIFT)},
    {56, K(KT_SHIFT, KG_ALT)},
    {97, K(KT_SHIFT, KG_CTRL)},
    {100, K(KT_SHIFT, KG_ALTGR)},
    {58, K_CAPS},
    {69, K_NUM},
};

// The keypad, cursor and editing keys as the plain table has them.
static const fixed_key plain_keys[] = {
    {1, K(KT_LATIN, 0x1b)},
    {14, K(KT_LATIN, 0x7f)},
    {15, K(KT_LATIN, '\t')},
    {28, K_ENTER},
    {55, K_PSTAR},
    {70, K_HOLD},
    {71, K_P7},
    {72, K_P8},
    {73, K_P9},
    {74, K_PMINUS},
    {75, K_P4},
    {76, K_P5},
    {77, K_P6},
    {78, K_PPLUS},
    {79, K_P1},
    {80, K_P2},
    {81, K_P3},
    {82, K_P0},
    {83, K_PDOT},
    {84, K_CONS},
    {96, K_PENTER},
    {98, K_PSLASH},
    {99, K(KT_LATIN, 0x1c)},
    {101, K_BREAK},
    {102, K_FIND},
    {103, K_UP},
    {104, K_PGUP},
    {105, K_LEFT},
    {106, K_RIGHT},
    {107, K_SELECT},
    {108, K_DOWN},
    {109, K_PGDN},
    {110, K_INSERT},
    {111, K_REMOVE},
    {112, K_MACRO},
    {113, K_F13},
    {114, K_F14},
    {115, K_HELP},
    {116, K_DO},
    {117, K_F17},
    {118, K_PPLUSMINUS},
    {119, K_PAUSE},
};

// Ctrl with the keys of the main block that are not letters.
static const fixed_key control_keys[] = {
    {3, K(KT_LATIN, 0)},     {4, K(KT_LATIN, 0x1b)},  {5, K(KT_LATIN, 0x1c)},  {6, K(KT_LATIN, 0x1d)},
    {7, K(KT_LATIN, 0x1e)},  {8, K(KT_LATIN, 0x1f)},  {9, K(KT_LATIN, 0x7f)},  {12, K(KT_LATIN, 0x1f)},
    {14, K(KT_LATIN, 0x08)}, {26, K(KT_LATIN, 0x1b)}, {27, K(KT_LATIN, 0x1d)}, {40, K(KT_LATIN, 0x07)},
    {41, K(KT_LATIN, 0)},    {43, K(KT_LATIN, 0x1c)}, {52, K_COMPOSE},         {53, K(KT_LATIN, 0x7f)},
    {57, K(KT_LATIN, 0)},    {70, K(KT_SPEC, 4)},
};

static const fixed_key altgr_keys[] = {
    {3, K(KT_LATIN, '@')},  {5, K(KT_LATIN, '$')},  {8, K(KT_LATIN, '{')},   {9, K(KT_LATIN, '[')},
    {10, K(KT_LATIN, ']')}, {11, K(KT_LATIN, '}')}, {12, K(KT_LATIN, '\\')}, {86, K(KT_LATIN, '|')},
};

static bool is_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// Returns the first match. The caller supplies the value for a missing key because 0 is a real
// entry: K(KT_LATIN, 0) is the NUL that Ctrl+2 sends.
static uint16_t from_list(const fixed_key* keys, int count, int keycode, uint16_t otherwise) {
    for (int i = 0; i < count; i++) {
        if (keys[i].keycode == keycode) {
            return keys[i].entry;
        }
    }
    return otherwise;
}

// The list must be a true array, since its length comes from sizeof; a pointer would give a wrong
// count.
#define FROM(list, keycode, otherwise) from_list(list, sizeof list / sizeof list[0], keycode, otherwise)

static const latin_key* latin_of(int keycode) {
    for (const latin_key& key : latin_keys) {
        if (key.keycode == keycode) {
            return &key;
        }
    }
    return nullptr;
}

// F1 .. F10 are keycodes 59 .. 68, F11 and F12 are 87 and 88: 0 .. 11, or -1.
static int function_index(int keycode) {
    if (keycode >= 59 && keycode <= 68) {
        return keycode - 59;
    }
    return keycode == 87 ? 10 : keycode == 88 ? 11 : -1;
}

// Each number is a sum of modifier bits: Shift is 1, AltGr 2, Ctrl 4 and Alt 8, so Shift+Ctrl is 5
// and Ctrl+Alt is 12. These are the same tables the switch in console_keymap_default has cases
// for.
static const int allocated_tables[] = {0,
                                       1 << KG_SHIFT,
                                       1 << KG_ALTGR,
                                       1 << KG_CTRL,
                                       (1 << KG_SHIFT) | (1 << KG_CTRL),
                                       1 << KG_ALT,
                                       (1 << KG_CTRL) | (1 << KG_ALT)};

bool console_keymap_allocated(int table) {
    for (int allocated : allocated_tables) {
        if (allocated == table) {
            return true;
        }
    }
    return false;
}

uint16_t console_keymap_default(int table, int keycode) {
    // Looked up before the table is considered, so a modifier has the same entry everywhere, even
    // for a table number that is not allocated. Otherwise, releasing a key while others are held
    // could find a different meaning from its press.
    const uint16_t modifier = FROM(modifier_keys, keycode, K_HOLE);
    if (modifier != K_HOLE) {
        return modifier;
    }
    const latin_key* latin = latin_of(keycode);
    const bool letter = latin != nullptr && is_letter(latin->plain);
    // Control codes follow the alphabet: 'a' gives 1, 'c' gives 3 and 'z' gives 26.
    const uint8_t control = letter ? static_cast<uint8_t>(latin->plain - 'a' + 1) : 0;
    const int function = function_index(keycode);
    const uint16_t plain = FROM(plain_keys, keycode, K_HOLE);
    switch (table) {
        case 0:
        case 1 << KG_SHIFT:
            if (latin != nullptr) {
                const char c = table == 0 ? latin->plain : latin->shifted;
                // KT_LETTER marks the characters Caps Lock acts on; digits and punctuation stay
                // KT_LATIN so it leaves them alone.
                return K(letter ? KT_LETTER : KT_LATIN, static_cast<uint8_t>(c));
            }
            if (function >= 0) {
                // Shift moves F1 .. F10 up by ten, so Shift+F1 gives index 10, the same string as
                // F11. F11 and F12 keep their own indexes, 10 and 11.
                return K(KT_FN, table == 0 || function >= 10 ? function : function + 10);
            }
            if (table != 0 && keycode == 70) {
                return K(KT_SPEC, 3);  // Show_Memory
            }
            if (table != 0 && (keycode == 104 || keycode == 109)) {
                return keycode == 104 ? K(KT_SPEC, 11) : K(KT_SPEC, 10);  // scroll back, forward
            }
            return plain;
        case 1 << KG_ALTGR:
            if (letter) {
                return K(KT_LETTER, static_cast<uint8_t>(latin->plain));
            }
            if (function >= 0) {
                // Continues where Alt's consoles stop: Alt+F1 is console index 0 and AltGr+F1 is
                // 12, up to 23 for F12.
                return K(KT_CONS, function + 12);
            }
            // Main block keys, including the extra one at 86, get a hole unless listed for AltGr;
            // keypad and cursor keys keep their plain entries.
            return keycode < 59 || keycode == 86 ? FROM(altgr_keys, keycode, K_HOLE) : plain;
        case 1 << KG_CTRL:
            if (letter) {
                return K(KT_LATIN, control);
            }
            if (function >= 0) {
                return K(KT_FN, function);
            }
            // Keycode 70 itself is left out of this test because control_keys has its own entry
            // for it.
            if (keycode == 28 || keycode > 70) {
                return plain;
            }
            return FROM(control_keys, keycode, K_HOLE);
        case (1 << KG_SHIFT) | (1 << KG_CTRL):
            if (letter) {
                return K(KT_LATIN, control);
            }
            return keycode == 3 ? K(KT_LATIN, 0) : keycode == 12 ? K(KT_LATIN, 0x1f) : K_HOLE;
        case 1 << KG_ALT:
            if (latin != nullptr) {
                return K(KT_META, static_cast<uint8_t>(latin->plain));
            }
            if (function >= 0) {
                return K(KT_CONS, function);
            }
            // The value limit drops keypad plus and minus, which lie inside this keycode range.
            // Keycode 71 is K_P7, so it becomes K(KT_ASCII, 7), a digit of a character code typed
            // in decimal.
            if (keycode >= 71 && keycode <= 82 && KTYP(plain) == KT_PAD && KVAL(plain) <= 9) {
                return K(KT_ASCII, KVAL(plain));
            }
            switch (keycode) {
                case 1:
                case 14:
                case 15:
                    return K(KT_META, KVAL(plain));
                case 28:
                    // Written out because K_ENTER is a KT_SPEC entry, whose value is not the
                    // carriage return character.
                    return K(KT_META, '\r');
                case 105:
                    return K_DECRCONSOLE;
                case 106:
                    return K_INCRCONSOLE;
                default:
                    return plain;
            }
        case (1 << KG_CTRL) | (1 << KG_ALT):
            if (letter) {
                // Alt adds Meta to the control code, so Ctrl+Alt+A is K(KT_META, 1).
                return K(KT_META, control);
            }
            if (function >= 0) {
                return K(KT_CONS, function);
            }
            return keycode == 83 || keycode == 111 ? K_BOOT : K_HOLE;
        default:
            return K_HOLE;
    }
}

// F1 .. F20, then Find, Insert, Remove, Select, Prior, Next, Macro, Help, Do, Pause.
static const char* const function_strings[] = {
    "\033[[A",  "\033[[B",  "\033[[C",  "\033[[D",  "\033[[E",  "\033[17~", "\033[18~", "\033[19~",
    "\033[20~", "\033[21~", "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~",
    "\033[31~", "\033[32~", "\033[33~", "\033[34~", "\033[1~",  "\033[2~",  "\033[3~",  "\033[4~",
    "\033[5~",  "\033[6~",  "\033[M",   "",         "",         "\033[P",
};

// An index outside the list gives an empty string, never null, just as the Help and Do slots do.
// The result is constant storage that the caller must not free.
const char* console_keymap_function(int function) {
    const int count = sizeof function_strings / sizeof function_strings[0];
    return function >= 0 && function < count ? function_strings[function] : "";
}
