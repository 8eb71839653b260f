// vyx-fbdev's command line: which words are ours, which start the command, and
// when the usage text ends the process instead.
#include "launcher/launcher_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Compared whole with what lands on stderr, so a change to the launcher's text, a space or line
// break included, must be made here as well. Help and usage errors are expected to print the same
// text and differ only in the exit status.
static const char usage[] =
    "Usage: vyx-fbdev [--size WIDTHxHEIGHT] [--format FORMAT] [--touch | --mouse] [--console]\n"
    "                 [--as-root] COMMAND [ARG...]\n"
    "Runs COMMAND in the running vyx, or in a vyx window of its own that ends with it.\n"
    "  --size WIDTHxHEIGHT  the image size (default: the running vyx's; 1024x768 for a new one)\n"
    "  --format FORMAT      the pixels /dev/fb0 starts with, as a board's: xrgb8888 (default),\n"
    "                       argb8888, xbgr8888, abgr8888, rgb888, bgr888, rgb565, bgr565\n"
    "  --touch              the window's pointer is a touchscreen only (/dev/input/event2)\n"
    "  --mouse              the window's pointer is a mouse only (/dev/input/event1)\n"
    "  --console            COMMAND runs on the console, /dev/tty1, as a board's init runs it:\n"
    "                       its terminal and its standard input, output and error\n"
    "  --as-root            COMMAND runs as uid and gid 0 of a user namespace of its own, so\n"
    "                       programs that insist on root run; it gains nothing outside\n"
    "While a program holds the keyboard, Escape is the program's; Ctrl+Alt+End or closing\n"
    "the window ends vyx.\n";

// One row of the table. exit_status is checked only when run is false; width, height and command
// only when run is true, so rows fill the unused ones with zeros or nothing. A row that runs must
// name a non-empty command, because the test calls command.front().
struct command_line_case {
    const char* name;
    std::vector<std::string> arguments;  // after the program name
    bool run;
    int exit_status;
    uint32_t width, height;
    std::vector<std::string> command;
};

// GoogleTest finds this by the argument's type and prints the row's name in its messages, where it
// would otherwise dump the bytes of the struct.
static void PrintTo(const command_line_case& c, std::ostream* out) {
    *out << c.name;
}

// The words as main gets them: a pointer to each, then a null one.
static std::vector<char*> null_terminated(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    // By reference, since a copy would die at the end of each turn and leave its pointer dangling.
    // The result points into the caller's strings: they must outlive it, and must not be resized
    // or reassigned while it is in use.
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

class LauncherCommandLine : public testing::TestWithParam<command_line_case> {};

TEST_P(LauncherCommandLine, DecidesAsAUserExpects) {
    const command_line_case& c = GetParam();
    std::vector<std::string> words = {"vyx-fbdev"};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv = null_terminated(words);
    testing::internal::CaptureStderr();
    // words.size() leaves out the closing null pointer, just as main's argc does: {"--size",
    // "2x3", "--", "-app"} gives argc 5 and six pointers.
    const launcher_command_line result = launcher_parse_command_line(static_cast<int>(words.size()), argv.data());
    const std::string printed = testing::internal::GetCapturedStderr();
    // Fatal on purpose: the command is a valid pointer only when run is true, so the checks below
    // must not be reached when the decision itself is wrong.
    ASSERT_EQ(result.run, c.run);
    if (!c.run) {
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(printed, usage);
        return;
    }
    EXPECT_EQ(printed, "");
    EXPECT_EQ(result.size.width, c.width);
    EXPECT_EQ(result.size.height, c.height);
    // Only an explicit --size counts as given, the default's own value too.
    bool size_given = false;
    // Works out the expected flag from the row's own arguments, stopping where the launcher's
    // options end. With {"app", "--size", "1x1", "--help"} the scan stops at "app" and the flag
    // stays false; with {"--", "--size"} it stops at "--", before the word that is the command. In
    // {"--size", "800x480", "app", "-v", "x"} the first word sets it, and the size's value passes
    // through without effect.
    for (const std::string& word : c.arguments) {
        if (word == "--") {
            break;
        }
        size_given = size_given || word == "--size";
        if (word == c.command.front()) {
            break;
        }
    }
    EXPECT_EQ(result.size_given, size_given);
    std::vector<std::string> command;
    // Walks to the null pointer, so a command cut short or running on past its last argument shows
    // up as a different list. The pointers lead into words, which is still alive here.
    for (char** word = result.command; *word != nullptr; ++word) {
        command.push_back(*word);
    }
    EXPECT_EQ(command, c.command);
}

// The last argument turns each row's name into part of the test's name, so names must be unique
// and made of letters and digits. Some rows guard less obvious cases: 65536 times 65536 is
// 4294967296, which wraps to 0 in 32 bits, and "800" "480" must fail on "800" as a size, not run
// "480" as a command. The last two rows show that touch and mouse exclude each other in either
// order.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherCommandLine,
    testing::Values(
        command_line_case{"CommandAlone", {"./app"}, true, 0, 1024, 768, {"./app"}},
        command_line_case{
            "SizeAndArguments", {"--size", "800x480", "app", "-v", "x"}, true, 0, 800, 480, {"app", "-v", "x"}},
        command_line_case{"DefaultSizeGiven", {"--size", "1024x768", "app"}, true, 0, 1024, 768, {"app"}},
        command_line_case{"LaterSizeWins", {"--size", "800x480", "--size", "64x48", "app"}, true, 0, 64, 48, {"app"}},
        command_line_case{"CommandOptionsAreItsOwn",
                          {"app", "--size", "1x1", "--help"},
                          true,
                          0,
                          1024,
                          768,
                          {"app", "--size", "1x1", "--help"}},
        command_line_case{"DoubleDashEndsOptions", {"--", "--size"}, true, 0, 1024, 768, {"--size"}},
        command_line_case{"SizeThenDoubleDash", {"--size", "2x3", "--", "-app"}, true, 0, 2, 3, {"-app"}},
        command_line_case{"Help", {"--help"}, false, 0, 0, 0, {}},
        command_line_case{"HelpBeforeCommand", {"--help", "app"}, false, 0, 0, 0, {}},
        command_line_case{"Nothing", {}, false, 2, 0, 0, {}},
        command_line_case{"OnlyASize", {"--size", "800x480"}, false, 2, 0, 0, {}},
        command_line_case{"OnlyDoubleDash", {"--"}, false, 2, 0, 0, {}},
        command_line_case{"SizeWithoutValue", {"--size"}, false, 2, 0, 0, {}},
        command_line_case{"MalformedSize", {"--size", "800x", "app"}, false, 2, 0, 0, {}},
        command_line_case{"ZeroSize", {"--size", "0x480", "app"}, false, 2, 0, 0, {}},
        command_line_case{"TooLarge", {"--size", "65536x65536", "app"}, false, 2, 0, 0, {}},
        command_line_case{"SizeAsTwoNumbers", {"--size", "800", "480", "app"}, false, 2, 0, 0, {}},
        command_line_case{"EqualsForm", {"--size=800x480", "app"}, false, 2, 0, 0, {}},
        command_line_case{"UnknownOption", {"--windowed", "app"}, false, 2, 0, 0, {}},
        command_line_case{"ShortOption", {"-s", "800x480", "app"}, false, 2, 0, 0, {}},
        command_line_case{"TouchAndMouse", {"--touch", "--mouse", "app"}, false, 2, 0, 0, {}},
        command_line_case{"MouseAndTouch", {"--mouse", "--touch", "app"}, false, 2, 0, 0, {}}),
    [](const testing::TestParamInfo<command_line_case>& row) { return std::string(row.param.name); });

// Has no field for run, since each row is a valid command line, and no size, which the table above
// covers.
struct device_option_case {
    std::vector<std::string> arguments;
    launcher_pointer pointer;
    bool console;
    std::string first_word;  // of the command
};

// The pointer's and the console's options, wherever they stand among ours; never the command's.
TEST(LauncherCommandLineDevices, PointerAndConsoleOptionsAreOursOnlyBeforeTheCommand) {
    // Giving --touch twice is accepted, unlike --touch together with --mouse. The last two rows
    // hold the same words as options that count elsewhere, but after the command or after "--", so
    // pointer and console must keep their defaults.
    const device_option_case cases[] = {
        {{"app"}, launcher_pointer::both, false, "app"},
        {{"--touch", "app"}, launcher_pointer::touch, false, "app"},
        {{"--mouse", "--size", "8x8", "app"}, launcher_pointer::mouse, false, "app"},
        {{"--touch", "--touch", "app"}, launcher_pointer::touch, false, "app"},
        {{"--console", "--mouse", "fbterm"}, launcher_pointer::mouse, true, "fbterm"},
        {{"app", "--touch", "--console"}, launcher_pointer::both, false, "app"},
        {{"--", "--console"}, launcher_pointer::both, false, "--console"},
    };
    for (const device_option_case& c : cases) {
        std::vector<std::string> words = {"vyx-fbdev"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv = null_terminated(words);
        const launcher_command_line result = launcher_parse_command_line(static_cast<int>(words.size()), argv.data());
        // Ends the test before command[0] is read through a null pointer. The message names the
        // first argument, so each row needs at least one.
        ASSERT_TRUE(result.run) << words[1];
        EXPECT_EQ(result.pointer, c.pointer) << words[1];
        EXPECT_EQ(result.console, c.console) << words[1];
        EXPECT_EQ(std::string(result.command[0]), c.first_word) << words[1];
    }
}

// --as-root among ours, wherever it stands; after the command's first word it is the command's.
TEST(LauncherCommandLineAsRoot, IsOursOnlyBeforeTheCommand) {
    // Each pair is the arguments and the as_root expected from them. In the last row "--as-root"
    // is itself the command to run.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"app"}, false},
        {{"--as-root", "weston"}, true},
        {{"--size", "8x8", "--as-root", "--console", "app"}, true},
        {{"app", "--as-root"}, false},
        {{"--", "--as-root"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"vyx-fbdev"};
        words.insert(words.end(), c.first.begin(), c.first.end());
        std::vector<char*> argv = null_terminated(words);
        const launcher_command_line result = launcher_parse_command_line(static_cast<int>(words.size()), argv.data());
        ASSERT_TRUE(result.run) << words[1];
        EXPECT_EQ(result.as_root, c.second) << words[1];
    }
}

TEST(LauncherPackedCommand, UnpacksToTheSameWordsWhateverTheyHold) {
    // Words chosen to confuse a parser that looks for separators: "12:ab" packs as "5:12:ab" and
    // "3:" as "2:3:", so only the length may decide where a word ends. The empty word packs as
    // "0:", and the word of 1000 letters needs a length of four digits.
    const std::vector<std::vector<std::string>> commands = {
        {"true"},
        {"printf", "[%s]", "a b", "", "--size", "8x8"},
        {"sh", "-c", "echo \"$0\" 'x'; exit 3", "12:ab", "3:", ":", "0:"},
        {"x", "line\nbreak", "tab\there", "\xff\x01 bytes", std::string(1000, 'z')},
    };
    // A copy of each command, because null_terminated needs strings it can hand out as writable
    // and the table is const.
    for (std::vector<std::string> command : commands) {
        std::vector<char*> argv = null_terminated(command);
        const std::string packed = launcher_pack_command(argv.data());
        // The packed text travels as a C string, as in c_str() below, where a NUL byte would cut
        // off the rest.
        EXPECT_EQ(packed.find('\0'), std::string::npos);
        std::vector<std::string> words;
        ASSERT_TRUE(launcher_unpack_command(packed.c_str(), &words)) << packed;
        EXPECT_EQ(words, command);
    }
}

TEST(LauncherPackedCommand, PacksAsLengthColonWord) {
    std::vector<std::string> command = {"sh", "", "a:b c"};
    std::vector<char*> argv = null_terminated(command);
    // The last word counts 5 bytes, its colon and space included, and nothing separates one word
    // from the next length.
    EXPECT_EQ(launcher_pack_command(argv.data()), "2:sh0:5:a:b c");
}

TEST(LauncherPackedCommand, RefusesWhatPackingCannotMake) {
    // Among these, "3:sh" promises more bytes than are left, and "2:sh1" and "2:sh3" end in a
    // length without its colon. 18446744073709551617 is 2 to the 64th plus 1: in unchecked 64-bit
    // arithmetic it would wrap to 1 and fit the single "x".
    for (const char* text : {"", "2:sh1", "3:sh", "x:sh", ":sh", "2sh", "2:sh-1:x", "99999999999999999999:x",
                             "18446744073709551617:x", "2:sh3"}) {
        // Filled beforehand, so that a failure that clears the list or leaves the words parsed so
        // far, such as "sh" from "2:sh1", is noticed.
        std::vector<std::string> words = {"untouched"};
        EXPECT_FALSE(launcher_unpack_command(text, &words)) << text;
        EXPECT_EQ(words, std::vector<std::string>{"untouched"}) << text;
    }
}
