// The process that types vyx's window's keys into a program's console: it holds the
// console's master side and passes the file the console replaced (a terminal, a
// pipe, /dev/null) through both ways, and ends, leaving that terminal's modes as
// they were, once no process holds the console any more (killed, a child of its
// own puts them back).
#pragma once

// Runs the typist on the descriptors text (FBDEV_TYPIST_VARIABLE's value) names until the console is closed, or
// until a SIGUSR1 (from the launcher of a command on the console, once it has ended), after passing on what the
// console still holds; what is sent to the program's process group, SIGTERM and SIGHUP too, is ignored. The exit
// status: 0, or 1 after one line on stderr.
int console_typist_run(const char* text);
