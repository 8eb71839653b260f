// The usage text as the tests expect it, written out literally so that a change
// to what vyx prints shows up as a failure.
#pragma once

#include <string>

inline std::string expected_usage(const std::string& program_name) {
    return "Usage: " + program_name +
           " [options] [width height]\n"
           "  --fullscreen     fullscreen with aspect-preserving black bars (default)\n"
           "  --windowed       open a normal window\n"
           "  --display N      use display N\n"
           "  --linear         smooth scaling (default)\n"
           "  --nearest        sharp nearest-neighbor scaling\n"
           "  --demo PATH      launch and manage the demo process\n";
}
