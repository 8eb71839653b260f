// vyx-fbdev's command line: the size to pretend, the framebuffer's first format, and the command to run; and the
// command packed into one environment value for the entry point vyx starts.
#pragma once

#include <string>
#include <vector>

#include "common/fbdev_size.h"

// Which devices the window's pointer drives: both the mouse (event1) and the touchscreen (event2), or one alone.
enum class launcher_pointer { both, touch, mouse };

// What the command line decided: run command at size, or end with exit_status.
struct launcher_command_line {
    bool run = false;                 // false: end the process with exit_status
    int exit_status = 2;              // 0 after --help, 2 after a usage error
    bool size_given = false;          // --size was there; else size is the default
    fbdev_size size;                  // valid when run is true
    const char* format = "xrgb8888";  // /dev/fb0's format at the start, a name framebuffer_mode_of_format takes
    launcher_pointer pointer = launcher_pointer::both;  // --touch, --mouse
    bool console = false;                               // --console: the command runs on /dev/tty1
    bool as_root = false;      // --as-root: a normal user's command is uid 0 of a user namespace of its own
    char** command = nullptr;  // null-terminated, points into argv; valid when run is true
};

// Parses argv; prints the usage text to stderr when it decides to end the process.
launcher_command_line launcher_parse_command_line(int argc, char** argv);

// The null-terminated words as one string without NUL bytes: each as its length in decimal, ':', itself.
std::string launcher_pack_command(char* const* command);

// Reverses launcher_pack_command; false (words untouched) if text is not such a string of at least one word.
bool launcher_unpack_command(const char* text, std::vector<std::string>* words);
