// How opens of an emulated device are read: fopen's mode as open's flags, and
// the flags a device ignores. Pure functions.
#pragma once

// Open flags for an fopen mode ("r", "w+", "re"...); false where fopen says EINVAL.
bool preload_fopen_flags(const char* mode, int* flags);

// Open flags as a device sees them: creating, truncating and appending have no effect on it.
int preload_device_flags(int flags);
