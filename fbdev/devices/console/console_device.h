// The console, /dev/tty0 .. /dev/tty63 and /dev/console, as the router sees it:
// the first VT or KD request on a standard descriptor (or an open of one of those
// paths) makes a pseudo-terminal the program's console, with a process of
// vyx-fbdev's (the typist) typing the window's keys into it and passing the
// terminal it replaces through. A program that makes neither keeps its
// descriptors untouched. Only a process vyx-fbdev started has the console.
#pragma once

#include "preload/preload_device.h"

// The console's entry in the router's table: 4:0 .. 4:63 and 5:1.
extern const preload_device console_device;
