// vyx-fbdev's command line: the size to pretend and the command to run.
#pragma once

#include "fbdev_geometry.h"

// What the command line decided: run command at size, or end with exit_status.
struct fbdev_command_line {
    bool run = false;          // false: end the process with exit_status
    int exit_status = 2;       // 0 after --help, 2 after a usage error
    fbdev_size size;           // valid when run is true
    char** command = nullptr;  // null-terminated, points into argv; valid when run is true
};

// Parses argv; prints the usage text to stderr when it decides to end the process.
fbdev_command_line fbdev_parse_command_line(int argc, char** argv);
