// Hands vyx-fbdev's standard output and error to the command's entry point, which
// a vyx of its own starts with vyx's streams: over an abstract Unix socket named
// after the launcher's pid, to and from processes of our own uid only.
#pragma once

#include <sys/types.h>

// Listens under our pid's name; the socket (close-on-exec, non-blocking) or -1 with errno set.
int launcher_handoff_listen();

// Accepts one waiting peer and, if it is of our uid, sends it our fds 1 and 2; true once sent.
bool launcher_handoff_give(int listener);

// Takes launcher's streams (checked: that process, our uid) as fds 1 and 2; false with errno set.
bool launcher_handoff_take(pid_t launcher);
