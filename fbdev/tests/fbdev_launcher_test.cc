// vyx-fbdev as a user runs it, without a display: against a pixel file of our
// own making locked as vyx locks it (vyx's stand-in, with an input socket that
// says hello when a test needs one), with our probe program and ordinary commands.
// Its refusals, usage text and exit statuses are compared exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fbdev_test_support.h"
#include "harness.h"
#include "vyx/input_protocol.h"

// Path of the probe program, fixed when the tests are built. Its first argument picks what it
// tries: opens, ioctls or identities, and its standard output is then compared as text.
static const char probe[] = FBDEV_PROBE;
// FbdevUsage compares this with the launcher's standard error character by character, so a change
// to the launcher's wording, line breaks or column alignment has to be made here as well.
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

// The bytes start as zero, so the few that the probe draws stand out: after its opens run, byte 3
// and bytes 4, 5 and 7 are expected to be zero still.
static void make_pixel_file(size_t bytes) {
    write_file("/tmp/fb0", std::string(bytes, '\0'));
}

// vyx's lock on the whole pixel file, held by this process until the fd closes
// (or until this process closes any other descriptor of that file).
static int lock_pixel_file() {
    // The file must already exist, as there is no O_CREAT. O_NOFOLLOW makes a symbolic link at
    // this path an error, and O_CLOEXEC keeps the descriptor out of the programs the tests start.
    const int fd = open("/tmp/fb0", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // l_start and l_len stay zero. A length of zero means up to the end of the file however large
    // it becomes, so the lock covers an empty pixel file too.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait: a conflicting lock of another process is an error at once. The lock
    // belongs to the process and is not inherited over fork, so the kernel names this test process
    // as its holder; the test of another user's vyx expects this process's number in the message.
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A child that answers on vyx's input socket with a hello of width x height, as
// vyx would, and nothing more; -1 if the socket could not be made.
static pid_t serve_hello(uint32_t width, uint32_t height) {
    // SOCK_SEQPACKET keeps message boundaries, so the hello arrives as one record with its own
    // length and is not merged or split as on a stream.
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace:
    // there is no socket file to remove. The uid at the end gives each user a name of their own.
    const int name_length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%u", VYX_INPUT_SOCKET_PREFIX,
                                     static_cast<unsigned>(getuid()));
    // An abstract name is measured by its length, not ended by a zero byte. The length is
    // therefore the offset of sun_path, one for the leading zero, and the characters printed.
    // Passing sizeof address would bind another name, padded with zeros.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
    // Listening starts before the fork, so a launcher started as soon as this function returns can
    // connect; it waits in the backlog until the child accepts. bind also fails if a socket of
    // this name is already bound, such as that of a real vyx of the same user.
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener, 8) != 0) {
        if (listener >= 0) {
            close(listener);
        }
        return -1;
    }
    // As a vyx of version 1 says it, in 16 bytes: the launcher still takes its size.
    const vyx_input_hello hello = {VYX_INPUT_MAGIC, VYX_INPUT_HELLO_VERSION, width, height, 0, 0};
    // The size stops just before the served field, so the last two values of the initializer are
    // not sent.
    const size_t hello_size = offsetof(vyx_input_hello, served);
    // A failed fork returns -1 through the same path as success: the listener is closed below and
    // the caller sees a pid that is not positive.
    const pid_t child = fork();
    if (child == 0) {
        // Only system calls from here on.
        for (;;) {
            // The loop has no exit: the child serves one peer after another until TearDown kills
            // it.
            const int peer = accept(listener, nullptr, nullptr);
            if (peer >= 0) {
                // MSG_NOSIGNAL matters when the peer has already gone: without it SIGPIPE would
                // end the child, and later connections would get no hello.
                send(peer, &hello, hello_size, MSG_NOSIGNAL);
                close(peer);
            }
        }
    }
    // The child's copy keeps the socket listening. As the parent holds none, the name becomes free
    // when the child is gone, and the next test can bind it.
    close(listener);
    return child;
}

// State shared by the tests: the pixel file at /tmp/fb0, the lock on it, an optional hello server
// and the last program started. A test first prepares the file, then the hello if it wants one,
// then calls run and reads out and err. The members are public because the refusal rows prepare
// the file through a pointer to the fixture.
class FbdevLauncher : public testing::Test {
public:
    // Both paths are fixed, so a test could find what an earlier one left. A leftover /tmp/ran in
    // particular would look as if the refused command had run. unlink's failure on a missing file
    // is the normal case and is ignored.
    void SetUp() override {
        remove_pixel_file();
        unlink("/tmp/ran");
    }
    // GoogleTest calls this after a failed assertion or a skip in the test body too, so each part
    // must cope with something that was not set up.
    void TearDown() override {
        kill_child(&child_);
        // The guard is essential: the field starts at -1 and serve_hello returns -1 on failure,
        // and kill(-1, SIGKILL) would go to every process this user may signal.
        if (hello_server_ > 0) {
            kill(hello_server_, SIGKILL);
            // Waiting makes sure the server is gone and its socket name free before the next test
            // binds the same name.
            waitpid(hello_server_, nullptr, 0);
        }
        // Closing the descriptor also releases the lock. The pixel file itself stays until the
        // next SetUp removes it.
        if (lock_ >= 0) {
            close(lock_);
        }
    }
    // A pixel file of bytes, locked as a running vyx holds it.
    void hold_pixel_file(size_t bytes) {
        // The file comes first because lock_pixel_file does not create one.
        make_pixel_file(bytes);
        lock_ = lock_pixel_file();
        // A fatal assertion in a helper returns from the helper alone. The test body goes on with
        // the failure recorded.
        ASSERT_GE(lock_, 0);
    }
    // A pixel file of bytes holding content, as another user (nobody) plants it for
    // all to write, and locked as a running vyx holds it.
    void hold_foreign_pixel_file(size_t bytes, const std::string& content) {
        // GTEST_SKIP, too, leaves only this helper, so callers have to test IsSkipped() before
        // they go on.
        if (geteuid() != 0) {
            GTEST_SKIP() << "only root can give a file to another user";
        }
        make_pixel_file(bytes);
        // The content is written before the lock is taken. The other way round, closing the
        // descriptor used for writing would drop this process's lock, and the file would look like
        // a leftover that no vyx holds.
        write_file("/tmp/fb0", content);
        // planted_refusal expects the name nobody, so the system's user database has to give uid
        // 65534 that name.
        ASSERT_EQ(chown("/tmp/fb0", 65534, 65534), 0);
        // chmod sets the mode exactly, while the mode given when a file is created is cut by the
        // umask.
        ASSERT_EQ(chmod("/tmp/fb0", 0666), 0);
        lock_ = lock_pixel_file();
        ASSERT_GE(lock_, 0);
    }
    // vyx's input socket, saying hello with width x height.
    void say_hello(uint32_t width, uint32_t height) {
        hello_server_ = serve_hello(width, height);
        // Zero is refused as well as -1, so the test goes on with a server only when there is a
        // real child to kill later.
        ASSERT_GT(hello_server_, 0);
    }
    // Runs vyx-fbdev with arguments; returns its status, output kept in child_.
    int run(const std::vector<std::string>& arguments, spawn_options options = fbdev_options()) {
        // child_ is replaced on each run, so out() and err() speak of the latest program. A test
        // that needs an earlier run's output has to read it before running again.
        child_ = spawn(under_fbdev(arguments), options);
        return wait_exit(&child_, 30000);
    }
    std::string out() const {
        return read_file(child_.stdout_path);
    }
    std::string err() const {
        return read_file(child_.stderr_path);
    }
    child_process child_;
    int lock_ = -1;
    // -1 stands for no server here and for no lock in lock_; TearDown relies on both.
    pid_t hello_server_ = -1;
};

// What the probe prints at 64x48, where 64 * 48 * 4 = 12288 bytes. Character device 29:0 is
// Linux's number for the first framebuffer. The lines about other files show that calls which are
// not for the device keep their ordinary results, down to the creation mode: 640 and 604 are both
// left whole by the common umask 022.
static const std::string opens_at_64x48 =
    "open: pixel file, 12288 bytes, shown as character device 29:0\n"
    "open /dev/fb/0: pixel file, 12288 bytes, shown as character device 29:0\n"
    "open64: pixel file, 12288 bytes, shown as character device 29:0\n"
    "openat: pixel file, 12288 bytes, shown as character device 29:0\n"
    "openat AT_FDCWD: pixel file, 12288 bytes, shown as character device 29:0\n"
    "openat64: pixel file, 12288 bytes, shown as character device 29:0\n"
    "__open_2: pixel file, 12288 bytes, shown as character device 29:0\n"
    "__open64_2: pixel file, 12288 bytes, shown as character device 29:0\n"
    "__openat_2: pixel file, 12288 bytes, shown as character device 29:0\n"
    "__openat64_2: pixel file, 12288 bytes, shown as character device 29:0\n"
    "open O_CREAT|O_TRUNC: pixel file, 12288 bytes, shown as character device 29:0\n"
    "open O_CREAT|O_EXCL: pixel file, 12288 bytes, shown as character device 29:0\n"
    "fopen r+: pixel file, 12288 bytes, shown as character device 29:0\n"
    "fopen w: pixel file, 12288 bytes, shown as character device 29:0\n"
    "fopen64 a: pixel file, 12288 bytes, shown as character device 29:0\n"
    "fopen bad mode: Invalid argument\n"
    "fopen a, write: pixel file, 12288 bytes, shown as a regular file\n"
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

// The probe's ioctls: it sets a double-buffered 16 bpp mode and pans to the
// second buffer, and its child and later opens see that mode, the device's.
static std::string ioctls_at(int width, int height) {
    // h2 is the virtual height of the double-buffered mode, twice the visible one: 960 for a
    // height of 480.
    const std::string w = std::to_string(width), h = std::to_string(height), h2 = std::to_string(2 * height);
    const std::string var =
        w + "x" + h + " virtual " + w + "x" + h + " offset 0,0, 32 bpp, rgba 16/8 8/8 0/8 24/8, grayscale 0 nonstd 0\n";
    // At four bytes a pixel, 800x480 gives smem_len 1536000 and line_length 3200. The memory is
    // exactly the pixel file's size as long as the mode is vyx's own.
    const std::string fix = "id \"vyx\", smem_len " + std::to_string(width * height * 4) + ", line_length " +
                            std::to_string(width * 4) + ", type 0, visual 2, panstep 1,1, ywrapstep 0\n";
    // Each rgba pair is the bit offset and the length of a channel, so 11/5 5/6 0/5 0/0 is rgb565
    // without alpha. The offset 0,1 comes from the last pan that succeeded; the pan to 1,0 is
    // refused, as the virtual width is no more than the visible one, and must leave the offset
    // alone.
    const std::string set =
        w + "x" + h + " virtual " + w + "x" + h2 + " offset 0,1, 16 bpp, rgba 11/5 5/6 0/5 0/0, grayscale 0 nonstd 0\n";
    // Outside vyx's own mode the memory is the board's: twice vyx's picture, whole pages.
    const uint64_t memory = (static_cast<uint64_t>(width) * height * 8 + 4095) / 4096 * 4096;
    // The line length halves with the pixel size, to 1600 for a width of 800. The memory is
    // rounded up to 4096: 1x1 gives (8 + 4095) / 4096 = 1 page, 333x222 needs 591408 bytes and
    // gets 145 pages or 593920, and 800x480 is exactly 750 pages or 3072000 bytes.
    const std::string set_fix = "id \"vyx\", smem_len " + std::to_string(memory) + ", line_length " +
                                std::to_string(width * 2) + ", type 0, visual 2, panstep 1,1, ywrapstep 0\n";
    // The order is the probe's own and matters, as the calls change the mode. The first two
    // answers show the starting mode, while the copied descriptor, the child and the reopened
    // device must show the 16 bpp one. The refused requests in between must not have changed it.
    return "FBIOGET_VSCREENINFO: " + var + "FBIOGET_FSCREENINFO: " + fix + "FBIOPUT_VSCREENINFO same mode: ok, now " +
           w + "x" + h +
           " 32 bpp, red at 16\n"
           "FBIOPUT_VSCREENINFO wider: Invalid argument\n"
           "FBIOPUT_VSCREENINFO taller: Invalid argument\n"
           "FBIOPUT_VSCREENINFO double buffer: ok, now " +
           w + "x" + h +
           " 32 bpp, red at 16\n"
           "FBIOPUT_VSCREENINFO 16 bpp: ok, now " +
           w + "x" + h +
           " 16 bpp, red at 11\n"
           "FBIOPAN_DISPLAY 0,0: ok\n"
           "FBIOPAN_DISPLAY 0,1: ok\n"
           "FBIOPAN_DISPLAY 1,0: Invalid argument\n"
           "FBIO_WAITFORVSYNC: ok\n"
           "FBIOBLANK: ok\n"
           "FBIOGETCMAP: ok\n"
           "FBIOPUTCMAP: ok\n"
           "FBIOGET_CON2FBMAP: ok\n"
           "TCGETS: Inappropriate ioctl for device\n"
           "FIONREAD: Inappropriate ioctl for device\n"
           "FBIOGET_VSCREENINFO null: Bad address\n"
           "FIONREAD other file: ok, 4\n"
           "FBIOGET_VSCREENINFO other file: Inappropriate ioctl for device\n"
           "FIONREAD pipe: ok, 3\n"
           "FBIOGET_VSCREENINFO dup: " +
           set + "FBIOGET_FSCREENINFO child: " + set_fix +
           "FBIOGET_VSCREENINFO old descriptor: Inappropriate ioctl for device\n"
           "FBIOGET_VSCREENINFO reopened: " +
           set;
}

// One run of the probe. The width and height make the pixel file, so they must agree with --size
// in the arguments, or with 1024x768 if there is neither a --size nor a hello.
struct probe_case {
    const char* name;
    std::vector<std::string> arguments;  // to vyx-fbdev
    int width, height;                   // of the pixel file
    // The whole standard output, compared exactly; the opens rows are also recognised by it.
    std::string expected_out;
    bool hello = false;  // the stand-in says its size on the input socket
};

// GoogleTest finds this overload by the type's namespace and prints the name in its messages
// instead of the raw bytes of the struct.
static void PrintTo(const probe_case& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second testing::Test
// beside the one FbdevLauncher already has.
class FbdevProbe : public FbdevLauncher, public testing::WithParamInterface<probe_case> {};

TEST_P(FbdevProbe, SeesTheDeviceWhereItOpensTheDeviceAndNowhereElse) {
    const probe_case& c = GetParam();
    // The cast comes first so that the whole product is computed as size_t.
    const size_t bytes = static_cast<size_t>(c.width) * c.height * 4;
    // The lock has to be in place before run: without a held file the launcher tries to start a
    // vyx of its own.
    hold_pixel_file(bytes);
    if (c.hello) {
        say_hello(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height));
    }
    ASSERT_EQ(run(c.arguments), 0) << err();
    EXPECT_EQ(out(), c.expected_out);
    EXPECT_EQ(err(), "");
    // Opening the device never resized the pixel file, whatever the flags.
    const std::string after = read_file("/tmp/fb0");
    // Reading the file here can cost this process its lock, as closing any descriptor of it does,
    // which is harmless once the launcher has ended. The size is asserted before the first bytes
    // are looked at.
    ASSERT_EQ(after.size(), bytes);
    // Only the opens rows draw. Pixel 1 is bytes 4 to 7, and 0x00FF0000 in little-endian order is
    // 00 00 FF 00. The expected string is built with its length of 8, because its zero bytes would
    // otherwise end it early.
    if (c.expected_out == opens_at_64x48) {
        // The probe wrote three bytes at the start through a stream opened for
        // appending, and drew red (0x00FF0000) at (1, 0) through its mapping.
        EXPECT_EQ(after.substr(0, 8), std::string("\x11\x22\x33\0\0\0\xFF\0", 8));
    }
}

// In the shell row, sh -c takes the first word after the script as $0, so the probe's path needs
// no quoting inside the script. The one-pixel row also checks that -- ends the launcher's options.
// Row names become test names, so they must be unique and made of letters and digits.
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
                    probe_case{"IoctlsAtOnePixel", {"--size", "1x1", "--", probe, "ioctls"}, 1, 1, ioctls_at(1, 1)},
                    // No --size: the running vyx's, from its hello.
                    probe_case{"IoctlsAtTheSizeVyxSays", {probe, "ioctls"}, 800, 480, ioctls_at(800, 480), true},
                    probe_case{"IoctlsAtTheSizeGivenAndSaid",
                               {"--size", "333x222", probe, "ioctls"},
                               333,
                               222,
                               ioctls_at(333, 222),
                               true}),
    [](const testing::TestParamInfo<probe_case>& row) { return std::string(row.param.name); });

// The nodes a board's kernel gives the emulated devices.
struct identity_case {
    const char* name;
    const char* path;
    // The pair a stat call must report in st_rdev. The input nodes count up from 13:64, so
    // /dev/input/event2 is 13:66.
    unsigned major, minor;
};

static void PrintTo(const identity_case& c, std::ostream* out) {
    *out << c.path;
}

class FbdevIdentity : public FbdevLauncher, public testing::WithParamInterface<identity_case> {};

// Every stat call, by name and through a descriptor (opened, copied, a stream's),
// shows one character device with the board's number, and access agrees with it.
TEST_P(FbdevIdentity, EveryWayOfAskingShowsTheBoardsNode) {
    const identity_case& c = GetParam();
    // These rows give the size on the command line, so no hello is needed: 64 * 48 * 4 bytes match
    // --size 64x48.
    hold_pixel_file(64 * 48 * 4);
    ASSERT_EQ(run({"--size", "64x48", probe, "identities", c.path}), 0) << err();
    // The probe puts the path it was given in front of each line, then the way of asking, a colon
    // and a space, and the answer.
    const std::string prefix = std::string(c.path) + " ";
    const std::vector<std::string> asked = {
        "stat",        "lstat",          "stat64",      "lstat64", "fstatat",       "fstatat nofollow",
        "fstatat64",   "statx",          "fstat",       "fstat64", "fstatat empty", "fstatat64 empty",
        "statx empty", "fstat of a dup", "fopen, fstat"};
    std::map<std::string, std::string> answers;
    std::istringstream lines(out());
    // Splits a line such as "/dev/fb0 stat: chr 29:0 mode 0660 size 0". The prefix is 9 characters
    // and the colon is at 13, so the key is the 4 characters from 9, "stat", and the answer starts
    // at 15. The search is for a colon with a space, which the one in 29:0 does not match.
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        const size_t colon = line.find(": ");
        // This has to be fatal, as the substr calls below would work with npos.
        ASSERT_NE(colon, std::string::npos) << line;
        answers[line.substr(prefix.size(), colon - prefix.size())] = line.substr(colon + 2);
    }
    // Only the start of the answer is fixed here. Whatever the probe prints after it is checked by
    // comparing the other answers with the first.
    const std::string expected = "chr " + std::to_string(c.major) + ":" + std::to_string(c.minor) + " mode 0660 size 0";
    // operator[] gives an empty string for a missing key, so a probe that printed no stat line
    // fails in the next assertion.
    const std::string first = answers["stat"];
    ASSERT_EQ(first.compare(0, expected.size(), expected), 0) << first;
    for (const std::string& how : asked) {
        EXPECT_EQ(answers[how], first) << how;
    }
    EXPECT_EQ(answers["access rw"], "ok");
    EXPECT_EQ(answers["faccessat rw"], "ok");
    // Mode 0660 has no execute bit for anyone, so execute access is refused even to root.
    EXPECT_EQ(answers["access x"], "Permission denied");
    // The lookups above insert missing keys, so this count does not find a missing answer; the
    // comparisons do that. It finds an extra one: 15 ways of asking and 3 access checks make 18.
    EXPECT_EQ(answers.size(), asked.size() + 3) << out();
    EXPECT_EQ(err(), "");
}

// The two framebuffer paths must give the same node, 29:0, though they are asked about separately.
INSTANTIATE_TEST_SUITE_P(Devices, FbdevIdentity,
                         testing::Values(identity_case{"Framebuffer", "/dev/fb0", 29, 0},
                                         identity_case{"FramebufferByItsOtherName", "/dev/fb/0", 29, 0},
                                         identity_case{"Keyboard", "/dev/input/event0", 13, 64},
                                         identity_case{"Pointer", "/dev/input/event1", 13, 65},
                                         identity_case{"Touchscreen", "/dev/input/event2", 13, 66},
                                         identity_case{"CurrentConsole", "/dev/tty0", 4, 0},
                                         identity_case{"FirstConsole", "/dev/tty1", 4, 1},
                                         identity_case{"SystemConsole", "/dev/console", 5, 1}),
                         [](const testing::TestParamInfo<identity_case>& row) { return std::string(row.param.name); });

// A state of /tmp/fb0 that the launcher must refuse, and the exact text it gives as the reason.
struct refusal_case {
    const char* name;
    // A function, because the rows are built when the tests are registered, before there is a
    // fixture to prepare.
    std::function<void(FbdevLauncher*)> prepare;  // what is at /tmp/fb0
    std::vector<std::string> size_arguments;
    std::string diagnostic;
};

static void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.name;
}

class FbdevRefusal : public FbdevLauncher, public testing::WithParamInterface<refusal_case> {};

TEST_P(FbdevRefusal, SaysWhyInOneLineExitsOneAndRunsNothing) {
    const refusal_case& c = GetParam();
    // A row may skip itself while preparing, when it needs root. That ends the helper but not this
    // body, hence the check that follows.
    c.prepare(this);
    if (IsSkipped()) {
        return;
    }
    std::vector<std::string> arguments = c.size_arguments;
    // The command goes after the size options, as in --size 800x480 touch /tmp/ran. The file it
    // would create is the evidence that it ran.
    arguments.insert(arguments.end(), {"touch", "/tmp/ran"});
    // Where vyx-fbdev starts a vyx of its own, this one finds no display.
    spawn_options options = fbdev_options();
    // SDL_VIDEODRIVER goes too, since it could name a driver that works without a display, and the
    // vyx would then start.
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    EXPECT_EQ(run(arguments, options), 1);
    EXPECT_EQ(err(), c.diagnostic);
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
}

// What the launcher says of a pixel file another user left (nobody, uid 65534).
static const char planted_refusal[] =
    "vyx-fbdev: /tmp/fb0 belongs to user nobody, not you: have its owner or root remove it, or run with a private "
    "/tmp\n";

// Only a vyx's own diagnostic: that vyx-fbdev started one shows in the windowed tests.
static const char no_display[] = "SDL_Init failed: No available video device\n";

// The file's size must match to the byte, in both directions: one pixel short is 800 * 480 * 4 - 4
// = 1535996 bytes, and one byte over the default is 3145729. The rows that expect no_display have
// no held file, so the launcher goes on to start a vyx, which then fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, FbdevRefusal,
    testing::Values(
        refusal_case{"NoVyxStartsOneWhichNeedsADisplay", [](FbdevLauncher*) {}, {"--size", "800x480"}, no_display},
        refusal_case{"NoVyxAtTheDefaultSize", [](FbdevLauncher*) {}, {}, no_display},
        // A file of the right size that no vyx holds is not a running vyx.
        refusal_case{"LeftoverFileOfTheRightSize",
                     [](FbdevLauncher*) { make_pixel_file(800 * 480 * 4); },
                     {"--size", "800x480"},
                     no_display},
        refusal_case{"OnePixelShort",
                     [](FbdevLauncher* test) { test->hold_pixel_file(800 * 480 * 4 - 4); },
                     {"--size", "800x480"},
                     "vyx-fbdev: /tmp/fb0 holds 1535996 bytes but 800x480 needs 1536000; start vyx with the same "
                     "size (vyx 800 480)\n"},
        refusal_case{"VyxAtTheDefaultSize",
                     [](FbdevLauncher* test) { test->hold_pixel_file(1024 * 768 * 4); },
                     {"--size", "800x480"},
                     "vyx-fbdev: /tmp/fb0 holds 3145728 bytes but 800x480 needs 1536000; start vyx with the same "
                     "size (vyx 800 480)\n"},
        refusal_case{"VyxSaysItsSizeAndItDiffers",
                     [](FbdevLauncher* test) {
                         // The hello agrees with the file here, so only --size is wrong, and the
                         // text is the same as in the row without a hello.
                         test->hold_pixel_file(1024 * 768 * 4);
                         test->say_hello(1024, 768);
                     },
                     {"--size", "800x480"},
                     "vyx-fbdev: /tmp/fb0 holds 3145728 bytes but 800x480 needs 1536000; start vyx with the same "
                     "size (vyx 800 480)\n"},
        // As many pixels, another shape: only the hello tells.
        refusal_case{"VyxSaysItIsOfAnotherShape",
                     [](FbdevLauncher* test) {
                         // 1024 * 768 and 768 * 1024 are both 786432 pixels or 3145728 bytes, so
                         // the byte count cannot tell the two shapes apart.
                         test->hold_pixel_file(1024 * 768 * 4);
                         test->say_hello(1024, 768);
                     },
                     {"--size", "768x1024"},
                     "vyx-fbdev: vyx shows 1024x768, not 768x1024; leave --size out or start vyx with that size "
                     "(vyx 768 1024)\n"},
        refusal_case{"LargerThanTheDefault",
                     [](FbdevLauncher* test) { test->hold_pixel_file(1024 * 768 * 4 + 1); },
                     {},
                     "vyx-fbdev: /tmp/fb0 holds 3145729 bytes but 1024x768 needs 3145728; start vyx with the same "
                     "size (vyx 1024 768)\n"},
        refusal_case{"EmptyFile",
                     [](FbdevLauncher* test) { test->hold_pixel_file(0); },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 holds 0 bytes but 2x2 needs 16; start vyx with the same size (vyx 2 2)\n"},
        refusal_case{"Directory",
                     [](FbdevLauncher*) { mkdir("/tmp/fb0", 0755); },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 is not a regular file; remove it and start vyx (vyx 2 2)\n"},
        // A link to a file that vyx does hold, of the right size: still not vyx's path.
        refusal_case{"SymbolicLinkToAHeldFile",
                     [](FbdevLauncher* test) {
                         // The lock belongs to the file and not to its name, so it survives the
                         // rename: what the link leads to is held and has the right 16 bytes,
                         // which leaves the link itself as the one reason to refuse.
                         test->hold_pixel_file(16);
                         rename("/tmp/fb0", "/tmp/elsewhere");
                         symlink("/tmp/elsewhere", "/tmp/fb0");
                     },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 is not a regular file; remove it and start vyx (vyx 2 2)\n"},
        // What another user left in the shared /tmp, locked as vyx's is: they would read what we draw.
        refusal_case{"AnotherUsersFile",
                     [](FbdevLauncher* test) { test->hold_foreign_pixel_file(16, std::string(16, '\0')); },
                     {"--size", "2x2"},
                     planted_refusal},
        // Ours, but others may write it.
        refusal_case{"GroupWritable",
                     [](FbdevLauncher* test) {
                         // The mode is changed after the file is made, so the umask has no say in
                         // it. 0664 differs from an acceptable 0644 in the group's write bit
                         // alone.
                         test->hold_pixel_file(16);
                         chmod("/tmp/fb0", 0664);
                     },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 is writable by other users (mode 0664): run chmod go-w /tmp/fb0, or "
                     "remove it and start vyx again\n"},
        refusal_case{"WritableByAll",
                     [](FbdevLauncher* test) {
                         // 0606 gives the group nothing and others write access, so a check of the
                         // group's bit alone would miss it.
                         test->hold_pixel_file(16);
                         chmod("/tmp/fb0", 0606);
                     },
                     {"--size", "2x2"},
                     "vyx-fbdev: /tmp/fb0 is writable by other users (mode 0606): run chmod go-w /tmp/fb0, or "
                     "remove it and start vyx again\n"}),
    [](const testing::TestParamInfo<refusal_case>& row) { return std::string(row.param.name); });

// A planted file of the size the probe asks for, its content the other user's:
// the probe's colour never reaches it, through the launcher or the library alone.
TEST_F(FbdevLauncher, AnotherUsersPixelFileIsNeverDrawnInto) {
    // A byte other than zero, so that clearing the file would show as well as drawing in it.
    const std::string planted(64 * 48 * 4, '\x5A');
    hold_foreign_pixel_file(planted.size(), planted);
    if (IsSkipped()) {
        return;
    }
    // The opens run is the one that writes: had it been let through, the file would begin with 11
    // 22 33.
    EXPECT_EQ(run({"--size", "64x48", probe, "opens"}), 1);
    EXPECT_EQ(err(), planted_refusal);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(read_file("/tmp/fb0"), planted);
}

// root's vyx holds /tmp/fb0 (readable by all, as vyx makes it, or by root alone under
// umask 077): a normal user's vyx-fbdev says whose vyx holds it, not a size to
// restart vyx at, and runs nothing, attached or in a vyx of its own.
class FbdevHeldByAnotherUser : public FbdevLauncher, public testing::WithParamInterface<mode_t> {};

TEST_P(FbdevHeldByAnotherUser, ANormalUserIsToldAnotherUsersVyxHoldsThePixelFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can hold a file as another user's vyx does";
    }
    // The file has the default size and the run below gives no --size, so the holder's identity is
    // the one thing left to refuse.
    hold_pixel_file(1024 * 768 * 4);
    // With 0600 the other user cannot even open the file, and the message must still be the same
    // as with 0644.
    ASSERT_EQ(chmod("/tmp/fb0", GetParam()), 0);
    spawn_options options = fbdev_options();
    options.run_as = 1000;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    EXPECT_EQ(run({"touch", "/tmp/ran"}, options), 1);
    // The lock was taken by this test process, so its own number is the one to expect, and its
    // user is root because of the check above.
    EXPECT_EQ(err(), "vyx-fbdev: /tmp/fb0 is held by another user's vyx (user root, process " +
                         std::to_string(getpid()) +
                         "): it cannot show your programs; run yours with a private /tmp, or once that vyx has "
                         "ended\n");
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
}

// The name function knows two modes: a third would also be called OwnerOnly and clash with 0600.
INSTANTIATE_TEST_SUITE_P(Modes, FbdevHeldByAnotherUser, testing::Values(0644, 0600),
                         [](const testing::TestParamInfo<mode_t>& row) {
                             return row.param == 0644 ? std::string("ReadableByAll") : std::string("OwnerOnly");
                         });

TEST_F(FbdevLauncher, TheLibraryRefusesAnotherUsersPixelFileAsTheKernelANodeOfTheirs) {
    const std::string planted(64 * 48 * 4, '\x5A');
    hold_foreign_pixel_file(planted.size(), planted);
    if (IsSkipped()) {
        return;
    }
    spawn_options options = fbdev_options();
    // The library is preloaded by hand and the probe started directly, without the launcher, so
    // the library's own check is what refuses the file.
    options.set_env.push_back(std::string("LD_PRELOAD=") + FBDEV_LIBRARY);
    // The variable the launcher would have set, with the size that matches the planted file, so
    // that the size is no reason to fail.
    options.set_env.push_back("VYX_FBDEV_SIZE=64x48");
    child_ = spawn({probe, "ioctls"}, options);
    EXPECT_EQ(wait_exit(&child_, 30000), 1);
    EXPECT_EQ(out(), "open: Permission denied\n");
    EXPECT_EQ(read_file("/tmp/fb0"), planted);
}

// A command line that must end in the usage text: status 0 when it was asked for, 2 when the
// arguments are wrong.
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
    hold_pixel_file(1024 * 768 * 4);
    std::vector<std::string> arguments = GetParam().arguments;
    // The pixel file above fits the default size, so a launcher that overlooked the bad arguments
    // would run touch and leave /tmp/ran behind.
    EXPECT_EQ(run(arguments), GetParam().status);
    EXPECT_EQ(err(), usage);
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
}

// 65536x65536 is 2^32 pixels, which a 32-bit product would turn into 0. MalformedSize has no x and
// no height, and EqualsForm shows that a value must be a separate argument. Help is asked for with
// a command present, and the command must still not run.
INSTANTIATE_TEST_SUITE_P(Cases, FbdevUsage,
                         testing::Values(usage_case{"Help", {"--help", "touch", "/tmp/ran"}, 0},
                                         usage_case{"NoCommand", {}, 2},
                                         usage_case{"OnlyASize", {"--size", "1024x768"}, 2},
                                         usage_case{"MalformedSize", {"--size", "1024", "touch", "/tmp/ran"}, 2},
                                         usage_case{"ZeroWidth", {"--size", "0x768", "touch", "/tmp/ran"}, 2},
                                         usage_case{"SizeTooLarge", {"--size", "65536x65536", "touch", "/tmp/ran"}, 2},
                                         usage_case{"EqualsForm", {"--size=1024x768", "touch", "/tmp/ran"}, 2},
                                         usage_case{"UnknownOption", {"--windowed", "touch", "/tmp/ran"}, 2}),
                         [](const testing::TestParamInfo<usage_case>& row) { return std::string(row.param.name); });

// A command with the status and the standard error that the launcher must end with; an empty
// diagnostic means that nothing may be printed.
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
    hold_pixel_file(16);
    // The file exists but has no execute bit, so starting it fails with EACCES even for root. That
    // is status 126, while a command that is not found is 127, the convention of shells.
    write_file("/tmp/not-executable", "#!/bin/sh\n");
    chmod("/tmp/not-executable", 0644);
    std::vector<std::string> arguments = {"--size", "2x2"};
    // 2x2 at four bytes a pixel is the 16 bytes held above, so the launcher gets as far as
    // starting the command.
    arguments.insert(arguments.end(), GetParam().command.begin(), GetParam().command.end());
    EXPECT_EQ(run(arguments), GetParam().status);
    EXPECT_EQ(err(), GetParam().diagnostic);
}

// In the signal row $$ is the shell's own process number. As the launcher became that shell, the
// death by signal is seen directly by the test, as 128 + 15 = 143.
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
                         [](const testing::TestParamInfo<status_case>& row) { return std::string(row.param.name); });

TEST_F(FbdevLauncher, PutsItsLibraryFirstAndKeepsOnesAlreadyPreloaded) {
    hold_pixel_file(64 * 48 * 4);
    char library[PATH_MAX];
    // The launcher is expected to write the library's resolved absolute path, so the build's path,
    // which may contain links or dots, is resolved the same way before comparing.
    ASSERT_NE(realpath(FBDEV_LIBRARY, library), nullptr);
    spawn_options options = fbdev_options();
    // Any library that is sure to load will do; it has to appear after ours, joined by a colon.
    // The loader searches preloaded libraries in order, so the first one's functions win.
    options.set_env.push_back("LD_PRELOAD=libm.so.6");
    // The shell prints the variables from inside the command, so this is what a program really
    // receives, not what the launcher meant to set.
    EXPECT_EQ(run({"--size", "64x48", "sh", "-c", "printf '%s\\n%s\\n' \"$LD_PRELOAD\" \"$VYX_FBDEV_SIZE\""}, options),
              0);
    EXPECT_EQ(out(), std::string(library) + ":libm.so.6\n64x48\n");
    EXPECT_EQ(err(), "");
}

TEST_F(FbdevLauncher, WithoutItsLibraryRefusesInOneLine) {
    hold_pixel_file(1024 * 768 * 4);
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char directory[] = "/tmp/lonely-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string lonely = std::string(directory) + "/vyx-fbdev";
    // The launcher looks for its library relative to where it lies itself, so a copy alone in an
    // empty directory finds none.
    std::filesystem::copy_file(vyx_fbdev, lonely);
    // Started directly, because run would use the ordinary launcher and not this copy.
    child_ = spawn({lonely, "touch", "/tmp/ran"}, fbdev_options());
    EXPECT_EQ(wait_exit(&child_, 30000), 1);
    EXPECT_EQ(err(), "vyx-fbdev: libvyx-fbdev.so is neither in " + std::string(directory) +
                         "/" VYX_FBDEV_LIBRARY_DIRECTORY " nor beside " + lonely + "\n");
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
    std::filesystem::remove_all(directory);
}

TEST_F(FbdevLauncher, CommandsArgumentsReachItUnchanged) {
    hold_pixel_file(1024 * 768 * 4);
    // The first word that is not an option is the command, and what follows is left alone even if
    // it looks like --size or --help. printf repeats its format for each argument, so the brackets
    // show the space kept inside "a b" and the empty last argument as [].
    EXPECT_EQ(run({"printf", "[%s]", "--size", "8x8", "--help", "a b", ""}), 0);
    EXPECT_EQ(out(), "[--size][8x8][--help][a b][]");
    EXPECT_EQ(err(), "");
}

// The dynamic loader splits LD_PRELOAD at spaces and colons: such a path would
// quietly not be preloaded and the command would reach the real device.
TEST_F(FbdevLauncher, RefusesALibraryPathThatPreloadingWouldSplit) {
    hold_pixel_file(1024 * 768 * 4);
    // One directory for each of the two separators. LD_PRELOAD has no way to quote them, so the
    // launcher can only refuse.
    for (const std::string directory : {"/tmp/with space", "/tmp/with:colon"}) {
        std::filesystem::create_directory(directory);
        const std::string launcher = directory + "/vyx-fbdev";
        std::filesystem::copy_file(vyx_fbdev, launcher);
        // The library lies beside the launcher and can be found, so the character in the path is
        // the one thing wrong.
        std::filesystem::copy_file(FBDEV_LIBRARY, directory + "/libvyx-fbdev.so");
        child_ = spawn({launcher, "touch", "/tmp/ran"}, fbdev_options());
        EXPECT_EQ(wait_exit(&child_, 30000), 1) << directory;
        EXPECT_EQ(err(), "vyx-fbdev: " + directory +
                             "/libvyx-fbdev.so: LD_PRELOAD cannot hold a path with a space or a colon; install vyx "
                             "elsewhere\n");
        EXPECT_EQ(out(), "");
        EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran from " << directory;
        std::filesystem::remove_all(directory);
    }
}

// SetUp has removed the pixel file and this test makes none, so the launcher has to look for a vyx
// to start.
TEST_F(FbdevLauncher, WithNoVyxRunningAndNoneBesideItRefusesInOneLine) {
    char directory[] = "/tmp/lonely-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string lonely = std::string(directory) + "/vyx-fbdev";
    std::filesystem::copy_file(vyx_fbdev, lonely);
    // With the library in place the launcher gets past that search and fails at the next one, for
    // a vyx beside itself. The size in its advice, 64 48, is taken from --size.
    std::filesystem::copy_file(FBDEV_LIBRARY, std::string(directory) + "/libvyx-fbdev.so");
    child_ = spawn({lonely, "--size", "64x48", "touch", "/tmp/ran"}, fbdev_options());
    EXPECT_EQ(wait_exit(&child_, 30000), 1);
    EXPECT_EQ(err(), "vyx-fbdev: no vyx is running and there is none to start beside " + lonely +
                         "; start vyx first (vyx 64 48)\n");
    EXPECT_EQ(out(), "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the command ran";
    std::filesystem::remove_all(directory);
}

// Python's os.environ writes through to the C library's environment.
TEST_F(FbdevLauncher, SizeStaysWhatTheCommandWasStartedWithWhenItChangesItsEnvironment) {
    hold_pixel_file(800 * 480 * 4);
    // The 160 bytes are the size of the kernel's fb_var_screeninfo, whose first two 32-bit fields
    // are the visible width and height; II unpacks those. The size is asked for at the start, with
    // the environment emptied, and with VYX_FBDEV_SIZE changed to 2x2, which would show in the
    // last line if the variable were read again.
    const char script[] =
        "import fcntl, os, struct\n"
        "fd = os.open('/dev/fb0', os.O_RDWR)\n"
        "def size():\n"
        "    info = fcntl.ioctl(fd, 0x4600, bytes(160))  # FBIOGET_VSCREENINFO\n"
        "    print('%dx%d' % struct.unpack_from('II', info))\n"
        "size()\n"
        "os.environ.clear()\n"
        "size()\n"
        "os.environ['VYX_FBDEV_SIZE'] = '2x2'\n"
        "size()\n";
    EXPECT_EQ(run({"--size", "800x480", "python3", "-c", script}), 0) << err();
    // Three equal lines: neither the missing nor the changed variable may have an effect.
    EXPECT_EQ(out(), "800x480\n800x480\n800x480\n");
    EXPECT_EQ(err(), "");
}

// errno after ioctls on other files is what the kernel left: untouched by a call
// that succeeds, also with the pixel file gone, and the kernel's own on failure.
TEST_F(FbdevLauncher, IoctlsOnOtherFilesLeaveErrnoAsTheKernelDoes) {
    hold_pixel_file(64 * 48 * 4);
    // Four bytes, read from the start, so FIONREAD on this file must answer 4.
    write_file("/tmp/other", "four");
    // With use_errno, ctypes puts its own copy of errno in place before the call and takes it back
    // afterwards, so the 18 set beforehand is what the library under test sees. TCGETS gets a
    // buffer of 64 bytes, since a terminal's settings would not fit in an int; its value therefore
    // stays at -1.
    const char script[] =
        "import ctypes, os\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "fd = os.open('/tmp/other', os.O_RDONLY)\n"
        "def ioctl(request):\n"
        "    value = ctypes.c_int(-1)\n"
        "    buffer = ctypes.create_string_buffer(64)\n"
        "    ctypes.set_errno(18)  # EXDEV, which nothing here sets\n"
        "    result = libc.ioctl(fd, request, buffer if request == 0x5401 else ctypes.byref(value))\n"
        "    print(result, value.value, ctypes.get_errno())\n"
        "ioctl(0x541B)  # FIONREAD\n"
        "ioctl(0x5401)  # TCGETS\n"
        "os.unlink('/tmp/fb0')\n"
        "ioctl(0x541B)\n"
        "ioctl(0x5401)\n";
    EXPECT_EQ(run({"--size", "64x48", "python3", "-c", script}), 0) << err();
    // A line is the result, the value and errno. FIONREAD succeeds with 4 and leaves 18 as it was;
    // TCGETS fails with 25, ENOTTY. The second pair, after the pixel file is unlinked, must equal
    // the first.
    EXPECT_EQ(out(), "0 4 18\n-1 -1 25\n0 4 18\n-1 -1 25\n");
    EXPECT_EQ(err(), "");
}
