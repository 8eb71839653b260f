// Table-driven checks of the command line parser, including what it writes to stderr.
#include "launch_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "expected_usage.h"

namespace {

// A negative number is no argv index, so it can stand for a demo_path that must stay null.
const int no_demo = -1;

// One row of the table. exit_status is compared only when run is false, so a row reads one side or
// the other, and runs and ends fill the unused side with placeholders.
struct parse_case {
    std::vector<std::string> args;  // without the program name
    bool run;
    int exit_status;
    // The fields below are only checked when run is true.
    int32_t width;
    int32_t height;
    int32_t display_index;
    bool fullscreen;
    bool smooth_scaling;
    // Counted with the program name at 0: for {"--demo", "./demo"} the path is argument 2.
    int demo_arg;  // argv index demo_path must point at, or no_demo
};

parse_case runs(std::vector<std::string> args, int32_t width, int32_t height, int32_t display_index, bool fullscreen,
                bool smooth_scaling, int demo_arg) {
    return {std::move(args), true, 0, width, height, display_index, fullscreen, smooth_scaling, demo_arg};
}

// The zeros and false values are fillers that the loop below never compares.
parse_case ends(std::vector<std::string> args, int exit_status) {
    return {std::move(args), false, exit_status, 0, 0, 0, false, false, no_demo};
}

// Used both as argv[0] and as the name in the expected usage text; the two must agree for the
// comparison to hold.
const char* const program_name = "./vyx";

// The brackets keep empty arguments and blanks visible in a failure message: {"--demo", ""}
// becomes "args: [--demo] []".
std::string joined(const std::vector<std::string>& args) {
    std::string text = "args:";
    for (const std::string& arg : args) {
        text += " [" + arg + "]";
    }
    return text;
}

}  // namespace

TEST(ParseCommandLine, MatchesExpectedOutcome) {
    // The size limit is 2147483647 bytes at 4 per pixel: 65535 x 8192 needs 2147450880 and fits,
    // 65536 x 8192 needs 2147483648 and does not. The huge numbers expect clamping to 64 bits,
    // then the low 32 bits: 4294968320 is 2^32 + 1024 and gives 1024, while 99999999999999999999
    // clamps to 2^63 - 1 and gives -1.
    const std::vector<parse_case> cases = {
        runs({}, 1024, 768, 0, true, true, no_demo),
        runs({"--fullscreen"}, 1024, 768, 0, true, true, no_demo),
        runs({"--windowed"}, 1024, 768, 0, false, true, no_demo),
        runs({"--linear"}, 1024, 768, 0, true, true, no_demo),
        runs({"--nearest"}, 1024, 768, 0, true, false, no_demo),
        runs({"--display", "3"}, 1024, 768, 3, true, true, no_demo),
        runs({"--demo", "./demo"}, 1024, 768, 0, true, true, 2),
        ends({"--help"}, 0),
        // Later options override earlier ones.
        runs({"--windowed", "--fullscreen"}, 1024, 768, 0, true, true, no_demo),
        runs({"--nearest", "--linear"}, 1024, 768, 0, true, true, no_demo),
        runs({"--demo", "a", "--demo", "b"}, 1024, 768, 0, true, true, 4),
        runs({"--display", "1", "--display", "2"}, 1024, 768, 2, true, true, no_demo),
        // Sizes.
        ends({"800"}, 2),
        runs({"800", "600"}, 800, 600, 0, true, true, no_demo),
        ends({"800", "600", "400"}, 2),
        ends({"-800", "600"}, 2),
        ends({"abc", "def"}, 2),
        runs({"800x600", "600"}, 800, 600, 0, true, true, no_demo),
        runs({"  +640", "\t480"}, 640, 480, 0, true, true, no_demo),
        runs({"800", "--windowed", "600"}, 800, 600, 0, false, true, no_demo),
        runs({"65535", "8192"}, 65535, 8192, 0, true, true, no_demo),
        ends({"65536", "8192"}, 2),
        runs({"4294968320", "768"}, 1024, 768, 0, true, true, no_demo),
        ends({"18446744073709552416", "600"}, 2),
        // --help stops at once, but only if nothing before it failed.
        ends({"0", "0", "--help"}, 0),
        ends({"1", "2", "3", "--help"}, 2),
        // Option values are taken whatever they look like.
        ends({"--display"}, 2),
        ends({"--demo"}, 2),
        runs({"--display", "x"}, 1024, 768, 0, true, true, no_demo),
        runs({"--demo", "--help"}, 1024, 768, 0, true, true, 2),
        runs({"--display", "--help"}, 1024, 768, 0, true, true, no_demo),
        runs({"--display", "-1"}, 1024, 768, -1, true, true, no_demo),
        runs({"--demo", ""}, 1024, 768, 0, true, true, 2),
        runs({"--display", "99999999999999999999"}, 1024, 768, -1, true, true, no_demo),
        runs({"--display", "-99999999999999999999"}, 1024, 768, 0, true, true, no_demo),
        // Unknown dashed arguments.
        ends({"--"}, 2),
        ends({"--width=5"}, 2),
        ends({"-"}, 2),
    };

    for (const parse_case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // The row is const and argv needs writable characters, so the parser works on a copy.
        std::vector<std::string> storage = c.args;
        storage.insert(storage.begin(), program_name);
        std::vector<char*> argv;
        for (std::string& arg : storage) {
            // These pointers lead into the strings of storage, which must not grow or change from
            // here until the last check; that is why the program name went in first.
            argv.push_back(&arg[0]);
        }
        // main's argv ends with a null pointer as well. The count passed below comes from storage,
        // so it leaves this entry out.
        argv.push_back(nullptr);

        testing::internal::CaptureStderr();
        command_line_result result = parse_command_line(static_cast<int>(storage.size()), argv.data());
        std::string printed = testing::internal::GetCapturedStderr();

        // A mismatch here ends the whole test, because the remaining checks depend on which side
        // was taken; the rows after it do not run.
        ASSERT_EQ(result.run, c.run);
        if (!c.run) {
            EXPECT_EQ(result.exit_status, c.exit_status);
            // Both --help and a usage error must print exactly this text and nothing else.
            EXPECT_EQ(printed, expected_usage(program_name));
            continue;
        }
        // An accepted command line stays silent, even where a value such as "x" for --display was
        // read as 0.
        EXPECT_EQ(printed, "");
        const launch_options& o = result.options;
        EXPECT_EQ(o.width, c.width);
        EXPECT_EQ(o.height, c.height);
        EXPECT_EQ(o.display_index, c.display_index);
        EXPECT_EQ(o.fullscreen, c.fullscreen);
        EXPECT_EQ(o.smooth_scaling, c.smooth_scaling);
        if (c.demo_arg == no_demo) {
            EXPECT_EQ(o.demo_path, nullptr);
        } else {
            // Compares addresses, not text: demo_path must point into argv itself. For "--demo a
            // --demo b" that is argv[4], the later value.
            EXPECT_EQ(o.demo_path, argv[c.demo_arg]);
        }
    }
}
