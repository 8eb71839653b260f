// The Linux console's default US keymap and function key strings, as the kernel
// starts with them and KDGKBENT / KDGKBSENT read them: each entry is K(type, value)
// of <linux/keyboard.h>. Pure tables, no state.
#pragma once

#include <cstdint>

// The tables the default keymap allocates (plain, shift, altgr, ctrl, shift+ctrl,
// alt, ctrl+alt); true for those, false for every other table number.
bool console_keymap_allocated(int table);

// The entry of keycode (0 .. 255) in an allocated table; K_HOLE where the
// default has nothing. Not meaningful for other tables.
uint16_t console_keymap_default(int table, int keycode);

// The string the function key KT_FN value sends by default; "" when there is none.
const char* console_keymap_function(int function);
