// The console made up front for a command that runs on it, as a board's init runs
// a program on tty1: the page every process of the command finds it by, the
// pseudo-terminal that is /dev/tty1, and the typist that types the window's keys
// into it and passes the file it stands for through.
#pragma once

#include <sys/types.h>

#include "common/fbdev_size.h"

// What console_launch_open made: page and keeper are kept across exec (high up) for
// the command; slave is close-on-exec, for its standard descriptors; typist is our child.
struct console_launch {
    int page = -1;
    int slave = -1;
    int keeper = -1;
    pid_t typist = -1;
};

// Makes the console of a text console's size on screen and starts typist_path as
// its typist, passing original through (not taken); false with errno set, nothing left.
bool console_launch_open(console_launch* console, fbdev_size screen, int original, const char* typist_path);

// Closes our descriptors of the console; the command's own copies keep it.
void console_launch_close(console_launch* console);

// Stops the typist, which passes on what the console still holds first, and reaps it.
void console_launch_stop(console_launch* console);
