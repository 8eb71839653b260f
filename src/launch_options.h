// The command line: the settings record and the parser that fills it.
#pragma once

#include <cstdint>

// Settings for one run; read-only once parsed.
struct launch_options {
    int32_t width = 1024;             // image width in pixels, > 0 after parsing
    int32_t height = 768;             // image height in pixels, > 0 after parsing
    int32_t display_index = 0;        // any value; the display checks it
    bool fullscreen = true;           // desktop fullscreen, else a normal window
    bool smooth_scaling = true;       // linear filtering, else nearest neighbour
    const char* demo_path = nullptr;  // program to launch, or null; points into argv
};

// What the command line decided: run with options, or end at once with exit_status.
struct command_line_result {
    bool run = true;         // false: end the process with exit_status
    int exit_status = 0;     // 0 after --help, 2 after a usage error
    launch_options options;  // valid when run is true
};

// Parses argv; prints the usage text to stderr when it decides to end the process.
command_line_result parse_command_line(int argc, char** argv);

// Writes the seven-line usage text to stderr, naming the program program_name.
void print_usage(const char* program_name);
