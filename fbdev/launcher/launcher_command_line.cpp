// Options come first; the first word that is not one starts the command, so the
// command's own options are never read as ours.
#include "launcher/launcher_command_line.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "devices/framebuffer/framebuffer_model.h"

// Prints the usage and returns a result that carries only the exit status: 0 when help was asked
// for, 2 for a bad command line. run keeps its default.
static launcher_command_line stop(int status) {
    fprintf(stderr,
            "Usage: vyx-fbdev [--size WIDTHxHEIGHT] [--format FORMAT] [--touch | --mouse] [--console]\n"
            "                 [--as-root] COMMAND [ARG...]\n"
            "Runs COMMAND in the running vyx, or in a vyx window of its own that ends with it.\n"
            "  --size WIDTHxHEIGHT  the image size (default: the running vyx's; %ux%u for a new one)\n"
            "  --format FORMAT      the pixels /dev/fb0 starts with, as a board's: xrgb8888 (default),\n"
            "                       argb8888, xbgr8888, abgr8888, rgb888, bgr888, rgb565, bgr565\n"
            "  --touch              the window's pointer is a touchscreen only (/dev/input/event2)\n"
            "  --mouse              the window's pointer is a mouse only (/dev/input/event1)\n"
            "  --console            COMMAND runs on the console, /dev/tty1, as a board's init runs it:\n"
            "                       its terminal and its standard input, output and error\n"
            "  --as-root            COMMAND runs as uid and gid 0 of a user namespace of its own, so\n"
            "                       programs that insist on root run; it gains nothing outside\n"
            "While a program holds the keyboard, Escape is the program's; Ctrl+Alt+End or closing\n"
            "the window ends vyx.\n",
            fbdev_default_width, fbdev_default_height);
    launcher_command_line result;
    result.exit_status = status;
    return result;
}

// Reads options into result until the command word. Any mistake leaves through stop, so run is set
// only when the whole line was good and a command is present.
launcher_command_line launcher_parse_command_line(int argc, char** argv) {
    launcher_command_line result;
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--size") == 0) {
            if (i + 1 >= argc || !fbdev_parse_size(argv[i + 1], &result.size)) {
                return stop(2);
            }
            result.size_given = true;
            // Steps over the value; the loop's own increment steps over the option.
            ++i;
        } else if (strcmp(arg, "--format") == 0) {
            // Filled only to find out whether the name is known. The mode is dropped and the name
            // is kept.
            fb_var_screeninfo mode;
            if (i + 1 >= argc || !framebuffer_mode_of_format(argv[i + 1], fbdev_size(), &mode)) {
                return stop(2);
            }
            result.format = argv[i + 1];
            ++i;
        } else if (strcmp(arg, "--touch") == 0 || strcmp(arg, "--mouse") == 0) {
            // The first letter after the dashes tells the two apart, as only these two words get
            // here.
            const launcher_pointer pointer = arg[2] == 't' ? launcher_pointer::touch : launcher_pointer::mouse;
            // One of the two, as often as given; both would leave the window's pointer nothing to drive.
            if (result.pointer != launcher_pointer::both && result.pointer != pointer) {
                return stop(2);
            }
            result.pointer = pointer;
        } else if (strcmp(arg, "--console") == 0) {
            result.console = true;
        } else if (strcmp(arg, "--as-root") == 0) {
            result.as_root = true;
        } else if (strcmp(arg, "--help") == 0) {
            return stop(0);
        } else if (strcmp(arg, "--") == 0) {
            // Moves past the "--", so the next word is the command even if it starts with a dash:
            // "-- -x" runs "-x".
            ++i;
            break;
        } else if (arg[0] == '-') {
            return stop(2);
        } else {
            break;
        }
    }
    // Reached with options alone, or with nothing after "--".
    if (i >= argc) {
        return stop(2);
    }
    result.run = true;
    result.exit_status = 0;
    // Points into argv, which must outlive the result. argv ends with a null pointer, and that
    // also ends the list for launcher_pack_command.
    result.command = argv + i;
    return result;
}

// Lengths rather than separators: a word may hold any byte but NUL.
std::string launcher_pack_command(char* const* command) {
    // Each word becomes its length in bytes, a colon and the bytes: "ls" and "-l" give "2:ls2:-l",
    // and an empty word gives "0:".
    std::string packed;
    for (char* const* word = command; *word != nullptr; ++word) {
        packed += std::to_string(strlen(*word));
        packed += ':';
        packed += *word;
    }
    return packed;
}

// The reverse of launcher_pack_command. Words gather in a local vector, so *words is unchanged
// when the text turns out to be malformed.
bool launcher_unpack_command(const char* text, std::vector<std::string>* words) {
    std::vector<std::string> unpacked;
    const size_t total = strlen(text);
    size_t at = 0;
    while (at < total) {
        size_t length = 0;
        const size_t digits_start = at;
        while (at < total && text[at] >= '0' && text[at] <= '9') {
            // Nineteen digits cannot overflow; no text is that long anyway.
            if (at - digits_start >= 19) {
                return false;
            }
            length = length * 10 + static_cast<size_t>(text[at] - '0');
            ++at;
        }
        // at stands on the colon here. For "2:ls", 4 - 1 - 1 leaves 2 bytes and the word fits;
        // "3:ls" is refused. Testing at >= total first keeps the subtraction from wrapping, and
        // subtracting avoids a sum that a huge length could overflow.
        if (at == digits_start || at >= total || text[at] != ':' || length > total - at - 1) {
            return false;
        }
        ++at;
        unpacked.emplace_back(text + at, length);
        at += length;
    }
    // Empty text holds no words, and a command needs at least one.
    if (unpacked.empty()) {
        return false;
    }
    *words = std::move(unpacked);
    return true;
}
