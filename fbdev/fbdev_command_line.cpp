// Options come first; the first word that is not one starts the command, so the
// command's own options are never read as ours.
#include "fbdev_command_line.h"

#include <cstdio>
#include <cstring>

static fbdev_command_line stop(int status) {
    fputs(
        "Usage: vyx-fbdev [--size WIDTHxHEIGHT] COMMAND [ARG...]\n"
        "  --size WIDTHxHEIGHT  the size vyx was started with (default 1024x768)\n",
        stderr);
    fbdev_command_line result;
    result.exit_status = status;
    return result;
}

fbdev_command_line fbdev_parse_command_line(int argc, char** argv) {
    fbdev_command_line result;
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--size") == 0) {
            if (i + 1 >= argc || !fbdev_parse_size(argv[i + 1], &result.size)) {
                return stop(2);
            }
            ++i;
        } else if (strcmp(arg, "--help") == 0) {
            return stop(0);
        } else if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        } else if (arg[0] == '-') {
            return stop(2);
        } else {
            break;
        }
    }
    if (i >= argc) {
        return stop(2);
    }
    result.run = true;
    result.exit_status = 0;
    result.command = argv + i;
    return result;
}
