// The KMS card /dev/dri/card0 under vyx-fbdev, proven on Debian's own programs
// (modetest from libdrm-tests, mpv) and our probe of its error paths, against a
// running vyx in Xvfb; what they show is read back from the screen.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char drm_probe[] = DRM_PROBE;
static const char drm_hostile_probe[] = DRM_HOSTILE_PROBE;
static const char vblank_probe[] = VBLANK_PROBE;

// modetest's colour bars along the top of the picture, left to right.
static const uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0};

class FbdevKms : public FbdevBesideVyx {
protected:
    // Reaps and waits until no process of the command's is left but vyx; true if so within timeout_ms.
    bool only_vyx_left(int timeout_ms) {
        return wait_for_only({desktop_.x.xvfb, desktop_.x.window_manager, vyx_.pid}, timeout_ms).empty();
    }
    // Presses Enter for the program and waits for its end; its status.
    int finish() {
        if (write(input_, "\n", 1) != 1) {
            return -1;
        }
        close(input_);
        input_ = -1;
        return wait_exit(&program_, 20000);
    }
    // True once the bars are on screen within tolerance, within timeout_ms.
    bool bars_shown(int tolerance, int timeout_ms) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                bool all = true;
                for (int bar = 0; bar < 7; bar++) {
                    const int x = rect_.x + width * bar / 7 + width / 14;
                    all = all && colour_near(screen.at(x, rect_.y + 20), bars[bar], tolerance);
                }
                return all;
            },
            timeout_ms, 50);
    }
};

TEST_F(FbdevKms, ModetestListsTheVirtualConnectorWithVyxsMode) {
    program_ = spawn(under_fbdev({"modetest", "-M", "vyx", "-c"}), fbdev_options());
    ASSERT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "Connectors:\n"
              "id\tencoder\tstatus\t\tname\t\tsize (mm)\tmodes\tencoders\n"
              "34\t33\tconnected\tVirtual-1      \t0x0\t\t1\t33\n"
              "  modes:\n"
              "\tindex name refresh (Hz) hdisp hss hse htot vdisp vss vse vtot\n"
              "  #0 640x480 60.00 640 680 720 800 480 483 486 510 24480 flags: phsync, pvsync; type: preferred, "
              "driver\n"
              "  props:\n"
              "\t14 DPMS:\n"
              "\t\tflags: enum\n"
              "\t\tenums: On=0 Standby=1 Suspend=2 Off=3\n"
              "\t\tvalue: 0\n"
              "\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

// modetest -s through the legacy and the atomic paths, in both of the formats it
// is asked for: the same bars on screen. modetest 2.4's -a takes its plane from -P.
struct bars_case {
    const char* name;
    std::vector<std::string> arguments;
    int tolerance;
};

class FbdevKmsBars : public FbdevKms, public testing::WithParamInterface<bars_case> {};

TEST_P(FbdevKmsBars, ModetestShowsItsColourBars) {
    std::vector<std::string> arguments = {"modetest", "-M", "vyx"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    start_with_input(arguments);
    EXPECT_TRUE(bars_shown(GetParam().tolerance, 10000)) << read_file(program_.stderr_path);
    EXPECT_EQ(finish(), 0) << read_file(program_.stderr_path);
}

INSTANTIATE_TEST_SUITE_P(Formats, FbdevKmsBars,
                         testing::Values(bars_case{"Xrgb8888", {"-s", "34@32:640x480"}, 0},
                                         bars_case{"Rgb565", {"-s", "34@32:640x480@RG16"}, 8},
                                         bars_case{"Atomic", {"-a", "-s", "34@32:640x480", "-P", "31@32:640x480"}, 0}),
                         [](const testing::TestParamInfo<bars_case>& row) { return std::string(row.param.name); });

TEST_F(FbdevKms, ModetestFlipsPacedByVblanks) {
    start_with_input({"modetest", "-M", "vyx", "-v", "-s", "34@32:640x480"});
    // modetest says its flip rate on stderr every 5 s; the second report is of a steady run.
    std::vector<double> rates;
    wait_until(
        [&] {
            rates.clear();
            const std::string out = read_file(program_.stderr_path);
            for (size_t at = out.find("freq: "); at != std::string::npos; at = out.find("freq: ", at + 1)) {
                rates.push_back(atof(out.c_str() + at + 6));
            }
            return rates.size() >= 2;
        },
        20000, 100);
    ASSERT_GE(rates.size(), 2u) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    // Paced by vblanks (vyx's presents, or the card's 60 Hz clock): never faster.
    // How close to vyx's own rate it comes is the benchmark's to measure.
    EXPECT_GT(rates[1], 0.0);
    EXPECT_LT(rates[1], 65.0);
    EXPECT_TRUE(bars_shown(0, 5000));
    EXPECT_EQ(finish(), 0);
}

// Two seconds of vblanks, each asked for in advance: every one comes, at its own
// sequence, in order. vyx presents on a 60 Hz clock while the card follows its
// frames; the rate the vblanks' timestamps show is the benchmark's to measure, and
// is only recorded here.
TEST_F(FbdevKms, EveryVblankOfTwoSecondsComesAtItsSequenceInOrder) {
    start({vblank_probe, "120"});
    ASSERT_EQ(wait_exit(&program_, 30000), 0) << read_file(program_.stderr_path);
    const std::string out = read_file(program_.stdout_path);
    const std::string head = "events 120 in order one apart: yes\nrate ";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    RecordProperty("vblanks_per_second", out.substr(head.size(), out.find('\n', head.size()) - head.size()));
    printf("vblank_probe: %s", out.c_str());
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

TEST_F(FbdevKms, TheProbesRefusalsAreTheKernelsAndTheCardStillWorks) {
    start_with_input({drm_probe, std::to_string(width), std::to_string(height), "ff8000", "3050a0"});
    const auto whole = [&](uint32_t colour) {
        return wait_until(
            [&] {
                const screen_image screen = grab_screen(&desktop_.x);
                return screen.at(rect_.x + 1, rect_.y + 1) == colour &&
                       screen.at(rect_.x + width - 1, rect_.y + height - 1) == colour &&
                       screen.at(rect_.x + width / 2, rect_.y + height / 2) == colour;
            },
            10000, 50);
    };
    EXPECT_TRUE(whole(0xFF8000));
    // The CRTC's offset into the larger framebuffer skips its margins; drawn into
    // the buffer while it is shown, with no flip, the picture changes all the same.
    ASSERT_EQ(write(input_, "x", 1), 1);
    EXPECT_TRUE(whole(0x3050A0));
    ASSERT_EQ(finish(), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "node: char 226:0, same as open: yes, access: 0\n"
              "connector 999: ENOENT\n"
              "crtc 999: ENOENT\n"
              "resources at a bad address: EFAULT\n"
              "connector list at a bad address: EFAULT\n"
              "dumb buffer 2^30 x 2^30: EINVAL\n"
              "dumb buffer 30000 x 30000: ENOMEM\n"
              "map of handle 4242: ENOENT\n"
              "unknown request: EINVAL\n"
              "dumb buffer 64 x 64: ok\n"
              "its pitch 256, size 16384\n"
              "its map offset: ok\n"
              "mmap past its end: EINVAL\n"
              "mmap at an offset into it: EINVAL\n"
              "writable mmap of a card opened read-only: EACCES\n"
              "readable mmap of it: ok\n"
              "private mmap: EINVAL\n"
              "destroy: ok\n"
              "destroy again: EINVAL\n"
              "rmfb 4242: ENOENT\n"
              "second open sets a mode: EACCES\n"
              "dumb buffer of the mode's size: ok\n"
              "its map offset: ok\n"
              "mmap of it: ok\n"
              "framebuffer: ok\n"
              "connector: ok\n"
              "mode set by a forked child: ok\n"
              "blocking vblank waits: one vblank apart, on CLOCK_MONOTONIC\n"
              "vblank event asked: ok\n"
              "vblank event: at its sequence\n"
              "painted the buffer shown\n");
    EXPECT_TRUE(only_vyx_left(5000));
}

// Who asks is who the kernel says sent the request: a process without CAP_SYS_ADMIN
// that writes the request itself, claiming it and pid 1, is refused as the kernel refuses it.
TEST_F(FbdevKms, ARawRequestClaimingCapSysAdminGetsNoPrivilege) {
    ASSERT_EQ(run({drm_hostile_probe, "forge"}), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "second file takes mastership: EACCES\n"
              "second file takes mastership claiming pid 1 and CAP_SYS_ADMIN: EACCES\n"
              "the master drops mastership: ok\n");
}

// A process that never reads its answers loses them alone: another process of the
// command is still answered (the probe gives it 20 s, and says so if it was not).
TEST_F(FbdevKms, AProcessThatNeverReadsItsAnswersDoesNotHoldUpAnother) {
    ASSERT_EQ(run({drm_hostile_probe, "stall"}), 0)
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "the child sent its requests: yes\n"
              "the other process asks for a capability: ok\n"
              "dumb buffers: 1\n");
}

// An attacker's commit: the plane moved off the CRTC, its 1x1 source the red
// buffer's last pixel. The card accepts it, as the kernel does, and scans out
// black: vyx's picture shows not one pixel of the green buffer the server
// mapped beside it, nor the red one's, and the server goes on to show the plane once back.
TEST_F(FbdevKms, APlaneOffTheCrtcShowsNoOtherBuffersPixels) {
    start_with_input({drm_probe, "offscreen", std::to_string(width), std::to_string(height)});
    const auto printed = [&](const std::string& line) {
        return wait_until([&] { return read_file(program_.stdout_path).find(line + "\n") != std::string::npos; }, 10000,
                          20);
    };
    ASSERT_TRUE(printed("plane off the CRTC from the red buffer's last pixel: ok"))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    // The CRTC lit without its plane scans out black, as the kernel's does; the
    // first row is where a mode's worth from the last pixel would land.
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0x000000, 10000));
    const screen_image screen = grab_screen(&desktop_.x);
    for (int x : {0, 1, 2, width / 2, width - 1}) {
        for (int y : {0, 1, height - 1}) {
            EXPECT_EQ(screen.at(rect_.x + x, rect_.y + y), 0x000000u) << "at " << x << "," << y;
        }
    }
    ASSERT_EQ(write(input_, "\n", 1), 1);
    ASSERT_TRUE(printed("painted blue, plane back on the CRTC: ok")) << read_file(program_.stdout_path);
    EXPECT_TRUE(wait_for_pixel(&desktop_.x, rect_.x, rect_.y, 0x0000FF, 10000));
    EXPECT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width - 1, rect_.y + height - 1, 0x0000FF, 10000));
    ASSERT_EQ(finish(), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "green buffer shown: ok\n"
              "red buffer shown: ok\n"
              "atomic: ok\n"
              "plane off the CRTC from the red buffer's last pixel: ok\n"
              "painted blue, plane back on the CRTC: ok\n");
    EXPECT_TRUE(only_vyx_left(5000));
}

// vyx shows a flipped picture as soon as the card has it whole, rather than at its
// next frame: once the flip's event has come, the picture is vyx's whole window, no
// half of it the picture before; and the events come at vblanks in order.
TEST_F(FbdevKms, AFlipsPictureIsWholeOnScreenOnceItsEventHasCome) {
    start_with_input({drm_probe, "flips", std::to_string(width), std::to_string(height)});
    const auto printed = [&](const std::string& line) {
        return wait_until([&] { return read_file(program_.stdout_path).find(line + "\n") != std::string::npos; }, 10000,
                          20);
    };
    ASSERT_TRUE(printed("red buffer shown: ok")) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0xFF0000, 10000));
    const uint32_t colours[2] = {0xFF0000, 0x0000FF};
    for (int flip = 1; flip <= 4; flip++) {
        ASSERT_EQ(write(input_, "\n", 1), 1);
        ASSERT_TRUE(printed("flip " + std::to_string(flip) + " shown")) << read_file(program_.stdout_path);
        // The X server draws what vyx sent in its own time: its centre first, then the whole window at once.
        ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, colours[flip % 2], 10000));
        const screen_image screen = grab_screen(&desktop_.x);
        for (int x : {0, width / 2, width - 1}) {
            for (int y : {0, height / 2, height - 1}) {
                EXPECT_EQ(screen.at(rect_.x + x, rect_.y + y), colours[flip % 2])
                    << "flip " << flip << " at " << x << "," << y;
            }
        }
    }
    close(input_);
    input_ = -1;
    ASSERT_EQ(wait_exit(&program_, 10000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "red buffer shown: ok\nflip 1 shown\nflip 2 shown\nflip 3 shown\nflip 4 shown\n"
              "events each at a later vblank\n");
    EXPECT_TRUE(only_vyx_left(5000));
}

TEST_F(FbdevKms, AProgramKilledWhileShowingLeavesNoServerBehind) {
    start_with_input({drm_probe, std::to_string(width), std::to_string(height), "00ff00"});
    ASSERT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0x00FF00, 10000));
    ASSERT_EQ(kill(program_.pid, SIGKILL), 0);
    EXPECT_EQ(wait_exit(&program_, 5000), 128 + SIGKILL);
    EXPECT_TRUE(only_vyx_left(5000));
    // The next command has a card of its own, whose first opener is master again.
    start_with_input({drm_probe, std::to_string(width), std::to_string(height), "0000ff"});
    EXPECT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0x0000FF, 10000));
    EXPECT_EQ(finish(), 0) << read_file(program_.stderr_path);
}

// The card's server, ours as the command's helpers are (we are their subreaper); 0 if none runs.
static pid_t card_server() {
    for (const process_entry& child : processes_with_parent(getpid())) {
        if (child.name == "vyx-drm" && child.state != 'Z') {
            return child.pid;
        }
    }
    return 0;
}

// The pixel file cut short under the card's copy of each frame, as by vyx restarted
// at another size or by anyone who may write it: the server goes on answering.
TEST_F(FbdevKms, TheServerSurvivesThePixelFileCutShortWhileShowing) {
    start_with_input({"modetest", "-M", "vyx", "-v", "-s", "34@32:640x480"});
    ASSERT_TRUE(bars_shown(0, 10000)) << read_file(program_.stderr_path);
    pid_t server = 0;
    ASSERT_TRUE(wait_until([&] { return (server = card_server()) != 0; }, 5000));
    const auto reports = [&] {
        const std::string err = read_file(program_.stderr_path);
        size_t count = 0;
        for (size_t at = err.find("freq: "); at != std::string::npos; at = err.find("freq: ", at + 1)) {
            count++;
        }
        return count;
    };
    const size_t before = reports();
    const int fd = open("/tmp/fb0", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    // modetest's next flip rate report (every 5 s) says its flips were answered since.
    EXPECT_TRUE(wait_until([&] { return reports() > before; }, 15000)) << read_file(program_.stderr_path);
    EXPECT_EQ(card_server(), server);
    EXPECT_EQ(finish(), 0) << read_file(program_.stderr_path);
    EXPECT_TRUE(only_vyx_left(5000));
}

// A dumb buffer's memory is the program's to write, never to cut short: the memfd
// the server hands out for a mapping, asked for raw and truncated while it is
// shown, refuses (EPERM, as it is sealed) and the server goes on copying and answering.
TEST_F(FbdevKms, ABufferMemoryCutShortByTheProgramDoesNotKillTheServer) {
    start_with_input({drm_hostile_probe, "shrink", std::to_string(width), std::to_string(height)});
    const auto printed = [&](const std::string& line) {
        return wait_until([&] { return read_file(program_.stdout_path).find(line + "\n") != std::string::npos; }, 10000,
                          20);
    };
    ASSERT_TRUE(printed("two vblanks: ok")) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    pid_t server = 0;
    ASSERT_TRUE(wait_until([&] { return (server = card_server()) != 0; }, 5000));
    ASSERT_TRUE(wait_until([&] { return read_file(program_.stdout_path).find("capability: ") != std::string::npos; },
                           10000, 20))
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_EQ(card_server(), server);
    ASSERT_EQ(finish(), 0) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "buffer shown: ok\n"
              "two vblanks: ok\n"
              "its memory cut to nothing: EPERM\n"
              "three vblanks later: ok\n"
              "the card asked for a capability: ok\n");
    EXPECT_TRUE(only_vyx_left(5000));
}

// The peak of the process's resident memory (VmHWM in its status), in kB; 0 if unread.
static uint64_t peak_resident_kb(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// A request that names a great array of the caller's memory is read as the kernel
// reads it, element by element: the server's memory stays small (64 MB is far
// more than it needs; the arrays are 192 MB), and the answer is the card's.
TEST_F(FbdevKms, AnAtomicCommitNamingMillionsOfPropertiesKeepsTheServerSmall) {
    start_with_input({drm_hostile_probe, "flood"});
    pid_t server = 0;
    ASSERT_TRUE(wait_until([&] { return (server = card_server()) != 0; }, 10000));
    ASSERT_TRUE(wait_until([&] { return read_file(program_.stdout_path).find("\n") != std::string::npos; }, 60000, 50))
        << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path), "2^24 properties, the last unknown: ENOENT\n");
    const uint64_t peak = peak_resident_kb(server);
    EXPECT_NE(peak, 0u);
    EXPECT_LT(peak, 64u * 1024) << "the card's server peaked at " << peak << " kB";
    ASSERT_EQ(finish(), 0) << read_file(program_.stderr_path);
    EXPECT_TRUE(only_vyx_left(5000));
}

// How many times text is in what.
static size_t occurrences(const std::string& what, const std::string& text) {
    size_t count = 0;
    for (size_t at = what.find(text); at != std::string::npos; at = what.find(text, at + 1)) {
        count++;
    }
    return count;
}

// vyx serving its most programs already (64 connections of this test's, as vyx's
// own user): the command's relay and card server, refused, say so once each while
// they go on trying, and the card shows the picture by its own clock.
TEST_F(FbdevKms, HelpersRefusedByAFullVyxSaySoOnce) {
    const std::string name = "vyx-input-" + std::to_string(getuid());
    std::vector<int> peers;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        // Its hello: vyx has taken it before the next is made.
        char hello[64];
        pollfd polled = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&polled, 1, 10000), 1);
        ASSERT_GT(recv(fd, hello, sizeof hello, 0), 0);
    }
    // Without a size, the launcher has no hello to learn vyx's from, and says why it stops.
    child_process refused = spawn(under_fbdev({drm_probe, std::to_string(width), std::to_string(height), "00ff00"}),
                                  desktop_client_options(&desktop_, fbdev_options()));
    EXPECT_EQ(wait_exit(&refused, 20000), 1);
    EXPECT_EQ(read_file(refused.stderr_path),
              "vyx-fbdev: vyx refused the connection: it serves at most 64 programs; end one, or give --size\n");
    start_with_input({"--size", std::to_string(width) + "x" + std::to_string(height), drm_probe, std::to_string(width),
                      std::to_string(height), "00ff00"});
    const std::string relay_line =
        "vyx-fbdev: vyx refused the input connection: it serves at most 64 programs; no input until one ends\n";
    const std::string card_line =
        "vyx-fbdev: vyx refused the card's connection: it serves at most 64 programs; the card keeps its own clock\n";
    EXPECT_TRUE(wait_for_pixel(&desktop_.x, rect_.x + width / 2, rect_.y + height / 2, 0x00FF00, 10000));
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string err = read_file(program_.stderr_path);
            return occurrences(err, relay_line) != 0 && occurrences(err, card_line) != 0;
        },
        10000, 20))
        << read_file(program_.stderr_path);
    // Long enough for the relay (every 0.2 s) and the card (every 0.5 s) to have
    // tried again a few times, refused each time, in silence.
    usleep(1500000);
    ASSERT_EQ(finish(), 0) << read_file(program_.stderr_path);
    const std::string err = read_file(program_.stderr_path);
    EXPECT_EQ(occurrences(err, relay_line), 1u) << err;
    EXPECT_EQ(occurrences(err, card_line), 1u) << err;
    for (const int fd : peers) {
        close(fd);
    }
    EXPECT_TRUE(only_vyx_left(5000));
}

// vyx started after another program bound its input socket's name first.
class FbdevSquatted : public FbdevKms {
protected:
    FbdevSquatted() {
        vyx_at_start_ = false;
    }
};

// Both say that another program holds the name, vyx-fbdev instead of blaming the size.
TEST_F(FbdevSquatted, VyxAndVyxFbdevSayAnotherProgramHoldsTheInputSocketsName) {
    const std::string name = "vyx-input-" + std::to_string(getuid());
    const int squatter = squat_input_socket();
    ASSERT_GE(squatter, 0) << strerror(errno);
    ASSERT_TRUE(start_vyx({"--windowed", "--nearest", std::to_string(width), std::to_string(height)}, 10000))
        << read_file(vyx_.stderr_path);
    // vyx opens the socket just after its window.
    const std::string said =
        "Input socket " + name + " is held by another program; keys and pointer go to no program\n";
    EXPECT_TRUE(wait_until([&] { return !read_file(vyx_.stderr_path).empty(); }, 10000, 20));
    EXPECT_EQ(read_file(vyx_.stderr_path), said);
    EXPECT_EQ(run({"/bin/true"}), 1);
    EXPECT_EQ(read_file(program_.stderr_path), "vyx-fbdev: input socket " + name +
                                                   " is held by another program (process " + std::to_string(getpid()) +
                                                   "), not vyx; end it, or give --size\n");
    close(squatter);
}

// mpv given the card's path, and mpv finding it as libdrm lists cards (through
// the sysfs and /dev/dri that vyx-fbdev publishes).
TEST_F(FbdevKms, MpvPlaysAVideoOnTheCard) {
    program_ = spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=30",
                      "-t", "4", "-pix_fmt", "yuv420p", "/tmp/kms-video.mp4"});
    ASSERT_EQ(wait_exit(&program_, 60000), 0) << read_file(program_.stderr_path);
    // Plays the video once; what mpv said when it did not.
    const auto plays = [&](bool by_path, std::string* said) {
        // Its errors on stderr, and no reading of its standard input for keys.
        std::vector<std::string> arguments = {"mpv",       "--no-config",         "--vo=drm",
                                              "--ao=null", "--no-input-terminal", "--msg-level=all=error"};
        if (by_path) {
            arguments.push_back("--drm-device=/dev/dri/card0");
        }
        arguments.push_back("/tmp/kms-video.mp4");
        fill_black();
        start_with_input(arguments);
        const bool playing = wait_for_testsrc_playing(15000);
        const int status = wait_exit(&program_, 20000);
        *said = "status " + std::to_string(status) + ": " + read_file(program_.stderr_path);
        close(input_);
        input_ = -1;
        return playing && status == 0;
    };
    for (const bool by_path : {true, false}) {
        std::string said;
        EXPECT_TRUE(plays(by_path, &said)) << (by_path ? "by path: " : "listed: ") << said;
    }
}

TEST_F(FbdevKms, QtsLinuxfbDrawsTheCalculatorThroughTheCard) {
    spawn_options options = fbdev_options();
    options.set_env = {"QT_QPA_FB_DRM=1", "QT_QPA_PLATFORM=linuxfb", "QT_LOGGING_RULES=qt.qpa.fb=true",
                       "XDG_RUNTIME_DIR=/tmp"};
    program_ =
        spawn(under_fbdev({"/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets/calculator/calculator"}), options);
    // The window's grey around (at the top right: Qt draws its pointer at the top
    // left once libinput finds the mouse), and the calculator's row of grey buttons.
    const bool drawn = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            int buttons = 0;
            for (int x = 0; x < width; x++) {
                buttons += screen.at(rect_.x + x, rect_.y + 300) == 0x767676u ? 1 : 0;
            }
            return screen.at(rect_.x + width - 3, rect_.y + 2) == 0xEFEFEFu && buttons > width / 2;
        },
        15000, 50);
    EXPECT_TRUE(drawn) << read_file(program_.stderr_path);
    EXPECT_NE(read_file(program_.stderr_path).find("qt.qpa.fb: DRM device /dev/dri/card0 opened"), std::string::npos)
        << read_file(program_.stderr_path);
}

// A vyx too wide for a display mode (as the lock on its pixel file says one
// runs): the card has its connector without a mode, and vyx-fbdev says why.
TEST(FbdevKmsSize, ASideOver65535LeavesTheConnectorWithoutAModeAndSaysSoInOneLine) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    remove_pixel_file();
    const int fd = open("/tmp/fb0", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 70000 * 2 * 4), 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    child_process program = spawn(under_fbdev({"--size", "70000x2", "modetest", "-M", "vyx", "-c"}), fbdev_options());
    EXPECT_EQ(wait_exit(&program, 20000), 0);
    EXPECT_EQ(read_file(program.stderr_path),
              "vyx-fbdev: /dev/dri/card0 offers no mode: 70000x2 has a side over 65535, more than a display mode "
              "holds\n");
    EXPECT_NE(read_file(program.stdout_path).find("34\t0\tconnected\tVirtual-1      \t0x0\t\t0\t33\n"),
              std::string::npos)
        << read_file(program.stdout_path);
    close(fd);
    // The card's server ends with the command.
    EXPECT_TRUE(wait_for_only({}, 5000).empty());
}

// weston's DRM back end on the card, with the emulated VT and libinput through
// udev: its desktop is drawn, its panel's launcher opens a terminal, and a command
// typed into it in vyx's window runs, once.
TEST_F(FbdevKms, WestonShowsItsDesktopAndRunsACommandTypedInItsTerminal) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "weston's own launcher takes the VT and the card as root";
    }
    const std::string ran = "/tmp/weston-typed";
    unlink(ran.c_str());
    fill_black();
    spawn_options options = fbdev_options();
    options.set_env.push_back(fbdev_verbose);
    start_with_input({"weston", "--backend=drm-backend.so", "--use-pixman", "--tty=1", "--log=/tmp/weston.log"},
                     options);
    const auto weston_log = [] { return read_file("/tmp/weston.log"); };
    const bool desktop = wait_for_weston_desktop(20000);
    ASSERT_TRUE(desktop) << "no desktop on the screen: " << weston_log();
    const Window window = find_window(&desktop_.x, "vyx - Lumipane", 1000);
    ASSERT_NE(window, 0u);
    // libinput opens the devices on its own time: the click and the keys once it has.
    for (const int device : {0, 1}) {
        ASSERT_TRUE(wait_for_device_held(program_.stderr_path, device, 20000))
            << "weston never opened /dev/input/event" << device << ": " << read_file(program_.stderr_path);
    }
    type_into_a_weston_terminal(window, ran, weston_log);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(read_file(ran), "typed\n");
    EXPECT_TRUE(still_running(program_)) << weston_log();
    // Asked to end, weston takes its clients with it and leaves nothing of the command's.
    kill(program_.pid, SIGTERM);
    EXPECT_GE(wait_exit(&program_, 20000), 0);
    EXPECT_TRUE(only_vyx_left(10000));
}
