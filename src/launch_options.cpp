// The command line parser: turns argv into launch_options or an exit status.
#include "launch_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Largest pixel count whose byte size (four bytes a pixel) fits a signed 32-bit int.
static const int32_t max_pixel_count = 0x1FFFFFFF;

// Base-10 text to int32_t. strtol saturates instead of reporting range errors
// and ignores trailing text; the low 32 bits are kept on purpose, so the
// result is always defined and the size checks later reject nonsense.
static int32_t parse_number(const char* text) {
    int64_t wide = strtol(text, nullptr, 10);
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(wide));
    int32_t narrow;
    memcpy(&narrow, &low, sizeof narrow);
    return narrow;
}

void print_usage(const char* program_name) {
    if (program_name == nullptr) {
        program_name = "vyx";
    }
    fprintf(stderr,
            "Usage: %s [options] [width height]\n"
            "  --fullscreen     fullscreen with aspect-preserving black bars (default)\n"
            "  --windowed       open a normal window\n"
            "  --display N      use display N\n"
            "  --linear         smooth scaling (default)\n"
            "  --nearest        sharp nearest-neighbor scaling\n"
            "  --demo PATH      launch and manage the demo process\n",
            program_name);
}

static command_line_result stop(const char* program_name, int status) {
    print_usage(program_name);
    command_line_result result;
    result.run = false;
    result.exit_status = status;
    return result;
}

command_line_result parse_command_line(int argc, char** argv) {
    const char* program_name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "vyx";
    command_line_result result;
    if (argc <= 1) {
        return result;
    }
    launch_options& options = result.options;
    int positional_count = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(arg, "--fullscreen") == 0) {
            options.fullscreen = true;
        } else if (strcmp(arg, "--windowed") == 0) {
            options.fullscreen = false;
        } else if (strcmp(arg, "--linear") == 0) {
            options.smooth_scaling = true;
        } else if (strcmp(arg, "--nearest") == 0) {
            options.smooth_scaling = false;
        } else if (strcmp(arg, "--display") == 0 && has_value) {
            options.display_index = parse_number(argv[++i]);
        } else if (strcmp(arg, "--demo") == 0 && has_value) {
            options.demo_path = argv[++i];
        } else if (strcmp(arg, "--help") == 0) {
            return stop(program_name, 0);
        } else if (arg[0] == '-') {
            // Also catches "--display"/"--demo" with nothing after them.
            return stop(program_name, 2);
        } else if (positional_count >= 2) {
            return stop(program_name, 2);
        } else if (positional_count == 0) {
            options.width = parse_number(arg);
            ++positional_count;
        } else {
            options.height = parse_number(arg);
            ++positional_count;
        }
    }
    // A size comes as a pair or not at all.
    if (positional_count == 1) {
        return stop(program_name, 2);
    }
    if (options.width <= 0 || options.height <= 0) {
        return stop(program_name, 2);
    }
    if (options.width > max_pixel_count / options.height) {
        return stop(program_name, 2);
    }
    return result;
}
