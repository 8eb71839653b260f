// vyx-fbdev as a user runs it, without a display: against a pixel file of our
// own making (vyx's stand-in), with our probe program and ordinary commands.
// Its refusals, usage text and exit statuses are compared exactly.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fbdev_test_support.h"
#include "harness.h"

// Each test arranges what is at /tmp/fb0, starts the launcher as a child process, waits for it to
// end, and then compares its status and captured output with exact text. The tables of cases feed
// parameterised suites that share one fixture, which holds the child and clears the fixed paths
// before each test. The file /tmp/ran is the witness: commands that must not run would create it.
// Those paths are shared by all the tests, so two of them running at once in one /tmp would
// disturb each other.
static const char probe[] = FBDEV_PROBE;
// Must equal the text that stop() in fbdev_command_line.cpp prints, byte for byte; change both
// together.
static const char usage[] =
    "Usage: vyx-fbdev [--size WIDTHxHEIGHT] COMMAND [ARG...]\n"
    "  --size WIDTHxHEIGHT  the size vyx was started with (default 1024x768)\n";

// The size is what the launcher judges. The zero fill also lets a test tell the bytes the probe
// wrote from those it left alone.
static void make_pixel_file(size_t bytes) {
    write_file("/tmp/fb0", std::string(bytes, '\0'));
}

// Holds one child at a time: a second run() in the same test would overwrite child_, and with it
// the way to the first one's output.
class FbdevLauncher : public testing::Test {
protected:
    // Cleans before the test, not after, so leftovers of an interrupted run do no harm either. A
    // stale /tmp/ran would make a correct refusal look as if the command had run.
    void SetUp() override {
        remove_pixel_file();
        unlink("/tmp/ran");
    }
    // Called after a failed ASSERT too, so child_ is dealt with on each way out of a test body.
    void TearDown() override {
        kill_child(&child_);
    }
    // Runs vyx-fbdev with arguments; returns its status, output kept in child_.
    int run(const std::vector<std::string>& arguments, spawn_options options = fbdev_options()) {
        child_ = spawn(under_fbdev(arguments), options);
        // A death by signal comes back as 128 plus the signal number, which the KilledBySigterm
        // case relies on.
        return wait_exit(&child_, 30000);
    }
    // Read it after run() has returned; before that the child may still be writing.
    std::string out() const {
        return read_file(child_.stdout_path);
    }
    std::string err() const {
        return read_file(child_.stderr_path);
    }
    child_process child_;
};

// 64 * 48 * 4 = 12288 bytes, also after O_TRUNC and "w", which must not shorten the file.
// O_CREAT|O_EXCL would fail on an existing file if it were passed on, so its success shows that
// the flag was dropped. The relative fb0 in /etc is not redirected. The two other files get
// different modes, 640 and 604, to show that the optional mode argument gets through both open and
// openat.
static const std::string opens_at_64x48 =
    "open: pixel file, 12288 bytes\n"
    "open /dev/fb/0: pixel file, 12288 bytes\n"
    "open64: pixel file, 12288 bytes\n"
    "openat: pixel file, 12288 bytes\n"
    "openat AT_FDCWD: pixel file, 12288 bytes\n"
    "openat64: pixel file, 12288 bytes\n"
    "__open_2: pixel file, 12288 bytes\n"
    "__open64_2: pixel file, 12288 bytes\n"
    "__openat_2: pixel file, 12288 bytes\n"
    "__openat64_2: pixel file, 12288 bytes\n"
    "open O_CREAT|O_TRUNC: pixel file, 12288 bytes\n"
    "open O_CREAT|O_EXCL: pixel file, 12288 bytes\n"
    "fopen r+: pixel file, 12288 bytes\n"
    "fopen w: pixel file, 12288 bytes\n"
    "fopen64 a: pixel file, 12288 bytes\n"
    "fopen bad mode: Invalid argument\n"
    "fopen a, write: pixel file, 12288 bytes\n"
    "access: ok\n"
    "faccessat: ok\n"
    "open /dev/fb1: No such file or directory\n"
    "open /dev/fb0/: No such file or directory\n"
    "openat fb0 in /etc: No such file or directory\n"
    "fopen /etc/hostname: another file\n"
    "access /dev/fb1: No such file or directory\n"
    "open other O_CREAT: created with mode 640\n"
    "openat other O_CREAT: created with mode 604\n"
    "map: drew at (1, 0)\n";

// The int products suffice: the largest size the parser accepts, 536870911 pixels, gives
// 2147483644 bytes, which still fits.
static std::string ioctls_at(int width, int height) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    // The virtual size equals the visible one, so there is nothing to pan to but 0,0. Colours are
    // offset/length in bits: red 16/8 is the third byte of a pixel in little-endian memory.
    const std::string var =
        w + "x" + h + " virtual " + w + "x" + h + " offset 0,0, 32 bpp, rgba 16/8 8/8 0/8 24/8, grayscale 0 nonstd 0\n";
    // At 800x480 a line is 3200 bytes and the whole image 1536000.
    const std::string fix = "id \"vyx\", smem_len " + std::to_string(width * height * 4) + ", line_length " +
                            std::to_string(width * 4) + ", type 0, visual 2, panstep 0,0, ywrapstep 0\n";
    // The var and fix texts are used again for the duplicated descriptor, the child and the
    // reopened file, which must all see the same device. The old descriptor is refused because the
    // library compares its device and inode with what /tmp/fb0 is at the time of the call.
    return "FBIOGET_VSCREENINFO: " + var + "FBIOGET_FSCREENINFO: " + fix + "FBIOPUT_VSCREENINFO same mode: ok, now " +
           w + "x" + h +
           " 32 bpp, red at 16\n"
           "FBIOPUT_VSCREENINFO wider: Invalid argument\n"
           "FBIOPUT_VSCREENINFO taller: Invalid argument\n"
           "FBIOPUT_VSCREENINFO double buffer: Invalid argument\n"
           "FBIOPUT_VSCREENINFO 16 bpp: Invalid argument\n"
           "FBIOPAN_DISPLAY 0,0: ok\n"
           "FBIOPAN_DISPLAY 0,1: Invalid argument\n"
           "FBIOPAN_DISPLAY 1,0: Invalid argument\n"
           "FBIO_WAITFORVSYNC: ok\n"
           "FBIOBLANK: ok\n"
           "FBIOGETCMAP: ok\n"
           "FBIOPUTCMAP: ok\n"
           "FBIOGET_CON2FBMAP: Inappropriate ioctl for device\n"
           "TCGETS: Inappropriate ioctl for device\n"
           "FIONREAD: Inappropriate ioctl for device\n"
           "FBIOGET_VSCREENINFO null: Bad address\n"
           "FIONREAD other file: ok, 4\n"
           "FBIOGET_VSCREENINFO other file: Inappropriate ioctl for device\n"
           "FIONREAD pipe: ok, 3\n"
           "FBIOGET_VSCREENINFO dup: " +
           var + "FBIOGET_FSCREENINFO child: " + fix +
           "FBIOGET_VSCREENINFO old descriptor: Inappropriate ioctl for device\n"
           "FBIOGET_VSCREENINFO reopened: " +
           var;
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// Width and height must agree with --size in arguments, or with 1024x768 when that is absent.
struct probe_case {
    const char* name;
    std::vector<std::string> arguments;  // to vyx-fbdev
    int width, height;                   // of the pixel file
    std::string expected_out;
};

// GoogleTest finds this overload by the parameter's type; without it, it would print the struct as
// raw bytes.
static void PrintTo(const probe_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevProbe : public FbdevLauncher, public testing::WithParamInterface<probe_case> {};

TEST_P(FbdevProbe, SeesTheDeviceWhereItOpensTheDeviceAndNowhereElse) {
    const probe_case& c = GetParam();
    // The cast comes first so that the whole product is computed as size_t.
    const size_t bytes = static_cast<size_t>(c.width) * c.height * 4;
    make_pixel_file(bytes);
    // Stops here on failure, showing the child's stderr, since the later comparisons would only
    // add noise.
    ASSERT_EQ(run(c.arguments), 0) << err();
    EXPECT_EQ(out(), c.expected_out);
    EXPECT_EQ(err(), "");
    // Opening the device never resized the pixel file, whatever the flags.
    const std::string after = read_file("/tmp/fb0");
    ASSERT_EQ(after.size(), bytes);
    // Compares by value, so both cases that run the opens probe get this check. Pixel (1, 0)
    // starts at byte 4 and reads 00 00 FF 00 in little-endian order. The expected string needs its
    // explicit length of 8 because it contains zero bytes.
    if (c.expected_out == opens_at_64x48) {
        // The probe wrote three bytes at the start through a stream opened for
        // appending, and drew red (0x00FF0000) at (1, 0) through its mapping.
        EXPECT_EQ(after.substr(0, 8), std::string("\x11\x22\x33\0\0\0\xFF\0", 8));
    }
}

// In the shell case the word after the script becomes $0, so the probe's path needs no quoting
// inside the script. The one-pixel case also covers "--" as the end of the options.
INSTANTIATE_TEST_SUITE_P(
    Cases, FbdevProbe,
    testing::Values(probe_case{"Opens", {"--size", "64x48", probe, "opens"}, 64, 48, opens_at_64x48},
                    // Found on PATH and started by a shell: a grandchild of the launcher.
                    probe_case{"OpensInAProcessTheCommandStarts",
                               {"--size", "64x48", "sh", "-c", "\"$0\" opens", probe},
                               64,
                               48,
                               opens_at_64x48},
                    probe_case{"IoctlsAtTheDefaultSize", {probe, "ioctls"}, 1024, 768, ioctls_at(1024, 768)},
                    probe_case{
                        "IoctlsAtAGivenSize", {"--size", "800x480", probe, "ioctls"}, 800, 480, ioctls_at(800, 480)},
                    probe_case{"IoctlsAtOnePixel", {"--size", "1x1", "--", probe, "ioctls"}, 1, 1, ioctls_at(1, 1)}),
    [](const testing::TestParamInfo<probe_case>& info) { return std::string(info.param.name); });

// An empty prepare leaves nothing at /tmp/fb0, since SetUp has just cleared it. Empty
// size_arguments mean the default size.
struct refusal_case {
    const char* name;
    std::function<void()> prepare;  // what is at /tmp/fb0
    std::vector<std::string> size_arguments;
    std::string diagnostic;
};

static void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevRefusal : public FbdevLauncher, public testing::WithParamInterface<refusal_case> {};

TEST_P(FbdevRefusal, SaysWhyInOneLineExitsOneAndRunsNothing) {
    const refusal_case& c = GetParam();
    // Has to happen in the body: the cases are built before SetUp runs, which would remove
    // anything made earlier.
    c.prepare();
    std::vector<std::string> arguments = c.size_arguments;
    arguments.insert(arguments.end(), {"touch", "/tmp/ran"});
    // Status 1 keeps a refused pixel file apart from a usage error, which gives 2.
    EXPECT_EQ(run(arguments), 1);
    EXPECT_EQ(err(), c.diagnostic);
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
}

// The size must match exactly: one pixel short (1536000 - 4 = 1535996) is refused, and so is a
// single byte too many (3145729 against 3145728). The advice names the size that was asked for,
// not the one the file has.
INSTANTIATE_TEST_SUITE_P(
    Cases, FbdevRefusal,
    testing::Values(
        refusal_case{"NoPixelFile",
                     [] {},
                     {"--size", "800x480"},
                     "vyx-fbdev: /tmp/fb0 does not exist; start vyx first with the same size (vyx 800 480)\n"},
        refusal_case{"NoPixelFileAtTheDefaultSize",
                     [] {},
                     {},
                     "vyx-fbdev: /tmp/fb0 does not exist; start vyx first with the same size (vyx 1024 768)\n"},
        refusal_case{"OnePixelShort",
                     [] { make_pixel_file(800 * 480 * 4 - 4); },
                     {"--size", "800x480"},
                     "vyx-fbdev: /tmp/fb0 holds 1535996 bytes but 800x480 needs 1536000; start vyx with the same "
                     "size (vyx 800 480)\n"},
        refusal_case{"VyxAtTheDefaultSize",
                     [] { make_pixel_file(1024 * 768 * 4); },
                     {"--size", "800x480"},
                     "vyx-fbdev: /tmp/fb0 holds 3145728 bytes but 800x480 needs 1536000; start vyx with the same "
                     "size (vyx 800 480)\n"},
        refusal_case{"LargerThanTheDefault",
                     [] { make_pixel_file(1024 * 768 * 4 + 1); },
                     {},
                     "vyx-fbdev: /tmp/fb0 holds 3145729 bytes but 1024x768 needs 3145728; start vyx with the same "
                     "size (vyx 1024 768)\n"},
        refusal_case{"EmptyFile",
                     [] { make_pixel_file(0); },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 holds 0 bytes but 2x2 needs 16; start vyx with the same size (vyx 2 2)\n"},
        refusal_case{"Directory",
                     [] { mkdir("/tmp/fb0", 0755); },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 is not a regular file; remove it and start vyx (vyx 2 2)\n"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

struct usage_case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
};

static void PrintTo(const usage_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevUsage : public FbdevLauncher, public testing::WithParamInterface<usage_case> {};

// Before looking at the pixel file: a good one is there and still not used.
TEST_P(FbdevUsage, PrintsTheUsageTextOnStderrAndRunsNothing) {
    make_pixel_file(1024 * 768 * 4);
    // Passed whole, without a --size put in front as in the other suites, because the options
    // themselves are under test.
    std::vector<std::string> arguments = GetParam().arguments;
    EXPECT_EQ(run(arguments), GetParam().status);
    EXPECT_EQ(err(), usage);
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
}

// With --help the parser returns at once and never reaches touch. "1024" fails for want of an x,
// and 65536x65536 is 4294967296 pixels, over the limit and 0 if cut to 32 bits. "--size=1024x768"
// is not equal to "--size", so it falls to the branch for unknown options. A valid size alone
// still leaves no command.
INSTANTIATE_TEST_SUITE_P(Cases, FbdevUsage,
                         testing::Values(usage_case{"Help", {"--help", "touch", "/tmp/ran"}, 0},
                                         usage_case{"NoCommand", {}, 2},
                                         usage_case{"OnlyASize", {"--size", "1024x768"}, 2},
                                         usage_case{"MalformedSize", {"--size", "1024", "touch", "/tmp/ran"}, 2},
                                         usage_case{"ZeroWidth", {"--size", "0x768", "touch", "/tmp/ran"}, 2},
                                         usage_case{"SizeTooLarge", {"--size", "65536x65536", "touch", "/tmp/ran"}, 2},
                                         usage_case{"EqualsForm", {"--size=1024x768", "touch", "/tmp/ran"}, 2},
                                         usage_case{"UnknownOption", {"--windowed", "touch", "/tmp/ran"}, 2}),
                         [](const testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

// The command leaves out --size, which the test puts in front of it.
struct status_case {
    const char* name;
    std::vector<std::string> command;
    int status;
    std::string diagnostic;
};

static void PrintTo(const status_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevExitStatus : public FbdevLauncher, public testing::WithParamInterface<status_case> {};

TEST_P(FbdevExitStatus, IsTheCommandsOwnAsAfterExec) {
    // 2 * 2 * 4 bytes, to match the --size 2x2 below; otherwise the launcher would refuse before
    // trying the command.
    make_pixel_file(16);
    write_file("/tmp/not-executable", "#!/bin/sh\n");
    // Sets the mode outright, whatever the umask. With no execute bit at all, exec fails even for
    // root.
    chmod("/tmp/not-executable", 0644);
    std::vector<std::string> arguments = {"--size", "2x2"};
    arguments.insert(arguments.end(), GetParam().command.begin(), GetParam().command.end());
    EXPECT_EQ(run(arguments), GetParam().status);
    EXPECT_EQ(err(), GetParam().diagnostic);
}

// 127 and 126 follow the shell's convention: command not found, and found but not executable.
INSTANTIATE_TEST_SUITE_P(Cases, FbdevExitStatus,
                         testing::Values(status_case{"Zero", {"true"}, 0, ""}, status_case{"One", {"false"}, 1, ""},
                                         status_case{"Seven", {"sh", "-c", "exit 7"}, 7, ""},
                                         // exec: the process is the command, so its own signal shows as ours.
                                         status_case{"KilledBySigterm", {"sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
                                         status_case{"NoSuchCommand",
                                                     {"no-such-command-here"},
                                                     127,
                                                     "vyx-fbdev: no-such-command-here: No such file or directory\n"},
                                         status_case{"NotExecutable",
                                                     {"/tmp/not-executable"},
                                                     126,
                                                     "vyx-fbdev: /tmp/not-executable: Permission denied\n"}),
                         [](const testing::TestParamInfo<status_case>& info) { return std::string(info.param.name); });

TEST_F(FbdevLauncher, PutsItsLibraryFirstAndKeepsOnesAlreadyPreloaded) {
    make_pixel_file(64 * 48 * 4);
    char library[PATH_MAX];
    // The launcher hands on the resolved path, so the expected text must be resolved too.
    ASSERT_NE(realpath(FBDEV_LIBRARY, library), nullptr);
    spawn_options options = fbdev_options();
    // A library the loader finds by name: one it could not load would bring a warning on stderr,
    // which must stay empty here.
    options.set_env.push_back("LD_PRELOAD=libm.so.6");
    // The variables are expanded by the shell under the launcher, so this shows what a command
    // really inherits.
    EXPECT_EQ(run({"--size", "64x48", "sh", "-c", "printf '%s\\n%s\\n' \"$LD_PRELOAD\" \"$VYX_FBDEV_SIZE\""}, options),
              0);
    // The order matters: the loader searches preloaded libraries in turn, so the first one's open
    // wins.
    EXPECT_EQ(out(), std::string(library) + ":libm.so.6\n64x48\n");
    EXPECT_EQ(err(), "");
}

TEST_F(FbdevLauncher, WithoutItsLibraryRefusesInOneLine) {
    make_pixel_file(1024 * 768 * 4);
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char directory[] = "/tmp/lonely-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string lonely = std::string(directory) + "/vyx-fbdev";
    std::filesystem::copy_file(vyx_fbdev, lonely);
    // Uses spawn directly, since run() would start the built launcher, which has its library,
    // instead of the lonely copy.
    child_ = spawn({lonely, "touch", "/tmp/ran"}, fbdev_options());
    EXPECT_EQ(wait_exit(&child_, 30000), 1);
    EXPECT_EQ(err(), "vyx-fbdev: libvyx-fbdev.so is neither in " + std::string(directory) +
                         "/" VYX_FBDEV_LIBRARY_DIRECTORY " nor beside " + lonely + "\n");
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
    // SetUp does not know this random name, so the test removes it itself; the EXPECTs above do
    // not return early, so a failed one still gets here.
    std::filesystem::remove_all(directory);
}

TEST_F(FbdevLauncher, CommandsArgumentsReachItUnchanged) {
    // Fits the default size on purpose: if the later --size 8x8 were read as the launcher's own,
    // it would need 256 bytes and refuse this file.
    make_pixel_file(1024 * 768 * 4);
    // printf repeats its format for each argument, so the brackets show where each begins and
    // ends: "a b" stays one word and the empty one is not lost.
    EXPECT_EQ(run({"printf", "[%s]", "--size", "8x8", "--help", "a b", ""}), 0);
    EXPECT_EQ(out(), "[--size][8x8][--help][a b][]");
    EXPECT_EQ(err(), "");
}
