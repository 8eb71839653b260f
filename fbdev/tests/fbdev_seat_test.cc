// Devices' descriptors passed over a socket, as a seat manager passes them to a
// compositor: a probe that gets the input devices from another process and asks
// them what they are, and cage on libseat's seats, typed into through vyx's window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "harness.h"

namespace {

const char passed_device_probe[] = PASSED_DEVICE_PROBE;

// Each line as the kernel would answer for the real devices: the keyboard and the
// pointer are themselves (their names, character device 13:64, close-on-exec as
// recvmsg was asked, the pointer behind the sender's credentials), when two were sent with room for one the first is
// the keyboard and the other never became a descriptor, a pipe and a plain socket get ENOTTY, and recvmsg's EBADF and
// ENOTSOCK are the kernel's.
TEST_F(FbdevBesideVyx, DescriptorsPassedOverASocketAreTheDevicesTheyWere) {
    ASSERT_EQ(run({passed_device_probe}), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "keyboard vyx keyboard\n"
              "keyboard node 1 13:64 cloexec 1\n"
              "pointer vyx pointer cloexec 0 credentials first 1\n"
              "truncated 1 new descriptors 1 first vyx keyboard\n"
              "pipe -25\n"
              "socket -25\n"
              "closed -9\n"
              "no socket -88\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

const uid_t normal_user = 1000;

// foot's background, as the compositors show it.
const uint32_t terminal_orange = 0xff8000;

// No vyx until the command's launcher starts one as the command's user, of 640 x 480.
class FbdevSeat : public FbdevAsNormalUser {
protected:
    FbdevSeat() : FbdevAsNormalUser(normal_user, "/tmp/seat-home") {}
    // The command under vyx-fbdev as the normal user, the relay saying who opens the devices.
    void start_as_user(const std::vector<std::string>& arguments) {
        spawn_options options = fbdev_options();
        options.run_as = normal_user;
        options.set_env.push_back(fbdev_verbose);
        std::vector<std::string> command = {"--size", "640x480"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        start(command, options);
    }
};

// The seat cage's libseat opens: its builtin one (a process of cage's own) or seatd's,
// the daemon run in the command as the same user.
class FbdevSeatCage : public FbdevSeat, public testing::WithParamInterface<const char*> {};

// cage, which refuses root, as a normal user: its libseat opens the card and the
// devices in another process and passes them, and its libinput takes vyx's keyboard
// and pointer. Debian 12's cage starts Xwayland, whose socket directory wlroots
// takes only if root or the user owns it: the test's /tmp/.X11-unix (Xvfb's, made
// as root, which the command's user namespace shows as nobody's) is given to the
// user. foot fills cage's output; once cage holds both devices and foot's shell
// waits, a command typed once in vyx's window runs once.

TEST_P(FbdevSeatCage, ShowsFootThatRunsATypedCommand) {
    ASSERT_EQ(chown("/tmp/.X11-unix", normal_user, normal_user), 0);
    const std::string ran = "/tmp/typed-in-foot";
    write_file("/tmp/once", "echo typed >> " + ran + "\n");
    const std::string cage = "cage -d -- foot -o colors.background=ff8000";
    const std::string script =
        std::string(GetParam()) == "Seatd"
            ? "seatd -l debug 2> " + home_ +
                  "/seatd.log & until [ -S /run/seatd.sock ]; do sleep 0.1; done; LIBSEAT_BACKEND=seatd exec " + cage
            : "LIBSEAT_BACKEND=builtin exec " + cage;
    start_as_user({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SHELL=/bin/sh", "WLR_BACKENDS=drm,libinput",
                   "WLR_RENDERER=pixman", "SEATD_VTBOUND=0", "XDG_RUNTIME_DIR=/tmp", "HOME=/tmp", "sh", "-c", script});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_))
        << read_file(home_ + "/seatd.log") + read_file(program_.stderr_path);
    const bool shown = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            return colour_near(screen.at(rect_.x + width / 2, rect_.y + height - 20), terminal_orange, 2);
        },
        20000, 50);
    ASSERT_TRUE(shown) << "no terminal: " << read_file(home_ + "/seatd.log") + read_file(program_.stderr_path);
    for (const int device : {0, 1}) {
        ASSERT_TRUE(wait_for_device_held(program_.stderr_path, device, 20000))
            << "cage never opened /dev/input/event" << device << ": "
            << read_file(home_ + "/seatd.log") + read_file(program_.stderr_path);
    }
    ASSERT_TRUE(wait_until([] { return terminals_shell_waits_for_input("foot"); }, 20000, 50))
        << read_file(home_ + "/seatd.log") + read_file(program_.stderr_path);
    for (const char* key : {"s", "h", "space", "slash", "t", "m", "p", "slash", "o", "n", "c", "e", "Return"}) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key)) << key;
    }
    EXPECT_TRUE(wait_until([&] { return read_file(ran).find('\n') != std::string::npos; }, 20000))
        << "the typed command did not run: " << read_file(home_ + "/seatd.log") + read_file(program_.stderr_path);
    EXPECT_EQ(read_file(ran), "typed\n");
    EXPECT_TRUE(still_running(program_));
    if (std::string(GetParam()) == "Seatd") {
        // The daemon, a process of its own, opened the devices cage's libinput used.
        EXPECT_NE(read_file(home_ + "/seatd.log").find("Opening device /dev/input/event0 for client 0 on seat0"),
                  std::string::npos)
            << read_file(home_ + "/seatd.log");
    }
}

INSTANTIATE_TEST_SUITE_P(Seats, FbdevSeatCage, testing::Values("Builtin", "Seatd"),
                         [](const testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

}  // namespace
