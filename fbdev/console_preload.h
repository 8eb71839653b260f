// The preloaded library's side of the console: the first VT or KD request on the
// standard input, output or error (or an open of /dev/tty0, /dev/tty1 .. /dev/tty63
// or /dev/console) makes a pseudo-terminal the program's console, with a process of
// vyx-fbdev's typing the window's keys into it and passing the terminal it replaces
// through. A program that makes neither keeps its descriptors untouched.
#pragma once

// True if path names a console the kernel would have (and this process was started
// by vyx-fbdev); false leaves the path to the C library.
bool console_preload_path(const char* path);

// A new descriptor of the console with open's flags; -1 with errno set (ENXIO when
// it cannot be made).
int console_preload_open(int flags);

// True if request on fd is the console's; then *result is what the ioctl gives
// (-1 with errno set on failure). False leaves the call to the C library.
bool console_preload_ioctl(int fd, unsigned long request, void* argument, int* result);

// True if fd is the console; then its name, as a virtual console's, is "/dev/tty1".
bool console_preload_is_console(int fd);
