// The real binary's command line: the usage text, its exit statuses, and that
// nothing is acquired before the command line is accepted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_usage.h"
#include "harness.h"

struct usage_case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
};

static void PrintTo(const usage_case& c, std::ostream* out) {
    *out << c.name;
}

class CommandLine : public testing::TestWithParam<usage_case> {};

TEST_P(CommandLine, PrintsTheUsageTextAloneAndTouchesNothing) {
    remove_pixel_file();
    // No X server at all: the answer must come before the display is looked at.
    spawn_options options;
    options.unset_env = {"DISPLAY"};
    // argv[0] is whatever the user typed; the text names it as given.
    const std::string program_name = "./some/where/vyx";
    options.program = vyx_binary;
    std::vector<std::string> argv = {program_name};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    child_process vyx = spawn(argv, options);
    EXPECT_EQ(wait_exit(&vyx, 10000), GetParam().status);
    EXPECT_EQ(read_file(vyx.stderr_path), expected_usage(program_name));
    EXPECT_EQ(read_file(vyx.stdout_path), "");
    EXPECT_NE(access("/tmp/fb0", F_OK), 0) << "the pixel file must not be created";
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine,
                         testing::Values(usage_case{"Help", {"--help"}, 0},
                                         usage_case{"HelpAfterOptions", {"--windowed", "0", "0", "--help"}, 0},
                                         usage_case{"OneSize", {"800"}, 2},
                                         usage_case{"ThreeSizes", {"1", "2", "3", "--help"}, 2},
                                         usage_case{"UnknownOption", {"--verbose"}, 2},
                                         usage_case{"TooLarge", {"65536", "8192"}, 2}),
                         [](const testing::TestParamInfo<usage_case>& row) { return std::string(row.param.name); });
