// The process that types vyx's window's keys into a program's console: it holds the
// console's master side and passes the file the console replaced (a terminal, a
// pipe, /dev/null) through both ways, and ends, leaving that terminal's modes as
// they were, once no process holds the console any more.
#pragma once

// The name of the variable the preload starts vyx-fbdev with to make it the typist:
// "MASTER:PAGE:ORIGINAL", three descriptor numbers.
#define CONSOLE_HELPER_VARIABLE "VYX_FBDEV_CONSOLE"

// Runs the typist on the descriptors text names until the console is closed or a
// SIGTERM or SIGHUP comes; the exit status: 0, or 1 after one line on stderr.
int console_helper_run(const char* text);
