// libFuzzer target: any argument vector given to parse_command_line either ends
// the process with the usage text (status 0 or 2) or yields a size that the
// pixel file can hold, silently. Any other outcome aborts.
//
// The input is split on NUL bytes into the arguments after argv[0] ("vyx"); an
// empty input is a bare "vyx". Each argument is its own exact-size allocation so
// that AddressSanitizer sees a read past any terminator.
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "expected_usage.h"
#include "launch_options.h"

static const char program_name[] = "vyx";

static const std::string usage_text = expected_usage(program_name);

// Largest width * height whose byte size fits a signed 32-bit int.
static const int64_t max_pixel_count = 536870911;

// The real standard error, kept while fd 2 points at the capture file.
static int saved_stderr = -1;
// Receives whatever the parser writes to fd 2; emptied before every input.
static int capture = -1;
// What the parser wrote for the current input.
static char captured[4096];
static size_t captured_length = 0;

static void fail(const char* what) {
    dprintf(saved_stderr, "parse_command_line_fuzz: %s\n", what);
    dprintf(saved_stderr, "stderr received (%zu bytes): \"%.*s\"\n", captured_length, static_cast<int>(captured_length),
            captured);
    abort();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    saved_stderr = dup(2);
    capture = memfd_create("parser-stderr", MFD_CLOEXEC);
    if (saved_stderr < 0 || capture < 0) {
        perror("parse_command_line_fuzz: set-up");
        abort();
    }
    // A sanitizer report raised inside the parser must not vanish into the capture.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_stderr)));
    return 0;
}

// Runs the parser with fd 2 redirected into the capture file, then reads it back.
// A crash inside the parser still shows its sanitizer report and saves the input,
// but libFuzzer's own closing lines then land in the capture.
static command_line_result parse_captured(int argc, char** argv) {
    if (ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0) {
        fail("cannot reset the capture file");
    }
    fflush(stderr);
    dup2(capture, 2);
    const command_line_result result = parse_command_line(argc, argv);
    fflush(stderr);
    dup2(saved_stderr, 2);

    const off_t written = lseek(capture, 0, SEEK_CUR);
    captured_length = 0;
    if (written > 0) {
        const size_t wanted =
            static_cast<size_t>(written) < sizeof captured ? static_cast<size_t>(written) : sizeof captured;
        const ssize_t got = pread(capture, captured, wanted, 0);
        captured_length = got > 0 ? static_cast<size_t>(got) : 0;
        if (static_cast<size_t>(written) > sizeof captured) {
            fail("far more than the usage text on stderr");
        }
    }
    return result;
}

static void check(const command_line_result& result, int argc, char** argv) {
    const size_t usage_length = usage_text.size();
    if (!result.run) {
        if (result.exit_status != 0 && result.exit_status != 2) {
            fail("stopped with a status other than 0 or 2");
        }
        if (captured_length != usage_length || memcmp(captured, usage_text.data(), usage_length) != 0) {
            fail("stopped without exactly the usage text on stderr");
        }
        return;
    }
    if (captured_length != 0) {
        fail("wrote to stderr but decided to run");
    }
    const launch_options& options = result.options;
    if (options.width <= 0 || options.height <= 0) {
        fail("runs with a width or height that is not positive");
    }
    if (static_cast<int64_t>(options.width) * options.height > max_pixel_count) {
        fail("runs with more pixels than the pixel file can hold");
    }
    // The path is not copied: it must be one of the arguments given.
    if (options.demo_path != nullptr) {
        bool from_argv = false;
        for (int i = 1; i < argc; ++i) {
            from_argv = from_argv || options.demo_path == argv[i];
        }
        if (!from_argv) {
            fail("demo path does not point at an argument");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int argc = 1;
    if (size > 0) {
        argc += 1 + static_cast<int>(std::count(data, data + size, '\0'));
    }
    char** argv = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(argc + 1)));
    argv[0] = static_cast<char*>(malloc(sizeof program_name));
    memcpy(argv[0], program_name, sizeof program_name);
    size_t start = 0;
    for (int i = 1; i < argc; ++i) {
        const uint8_t* end = static_cast<const uint8_t*>(memchr(data + start, '\0', size - start));
        const size_t length = end != nullptr ? static_cast<size_t>(end - (data + start)) : size - start;
        argv[i] = static_cast<char*>(malloc(length + 1));
        memcpy(argv[i], data + start, length);
        argv[i][length] = '\0';
        start += length + 1;
    }
    argv[argc] = nullptr;

    const command_line_result result = parse_captured(argc, argv);
    check(result, argc, argv);

    for (int i = 0; i < argc; ++i) {
        free(argv[i]);
    }
    free(argv);
    return 0;
}
