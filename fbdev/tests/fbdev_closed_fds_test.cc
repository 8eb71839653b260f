// A child that closes every descriptor it inherited, as Python's subprocess does by
// default (close_fds=True) and many launchers and daemons do: it finds the devices'
// helpers again at their doors, so evtest, libinput and the card work in it as in
// its parent; and another user's process gets nothing at a door.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const char closed_fds_child[] = CLOSED_FDS_CHILD;
static const char python[] = "/usr/bin/python3";

// On a 1280 x 1024 screen with no vyx but the one the launcher starts.
class FbdevClosedFds : public FbdevBesideVyx {
protected:
    FbdevClosedFds() {
        screen_width_ = 1280;
        screen_height_ = 1024;
        vyx_at_start_ = false;
    }
    // What the script prints of a run of command in the command's shell (after setup, unless empty), then of the same
    // run in a child that closed what it inherited: the two parts, split at the line the script puts between them.
    void run_twice(const std::string& setup, const std::string& command, std::string* parent, std::string* child) {
        const std::string script = (setup.empty() ? "" : setup + " && ") + command + "; echo '--- child'; " + python +
                                   " " + closed_fds_child + " " + command;
        ASSERT_EQ(run({"--size", "320x240", "sh", "-c", script}), 0) << read_file(program_.stderr_path);
        const std::string out = read_file(program_.stdout_path);
        const size_t split = out.find("--- child\n");
        ASSERT_NE(split, std::string::npos) << out;
        *parent = out.substr(0, split);
        *child = out.substr(split + 10);
    }
};

// How often text holds part.
static int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        count++;
    }
    return count;
}

// evtest in such a child reads the keyboard: one key typed in the window is one press and one release.
TEST_F(FbdevClosedFds, EvtestInAChildThatClosedItsDescriptorsReadsOneKey) {
    start({"--size", "320x240", python, closed_fds_child, "stdbuf", "-oL", "evtest", "/dev/input/event0"});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    ASSERT_TRUE(wait_for_line(program_.stdout_path, "Testing ... (interrupt to exit)", 20000))
        << read_file(program_.stdout_path) << "\nstderr:\n"
        << read_file(program_.stderr_path);
    EXPECT_TRUE(has_line(program_.stdout_path, "Input device name: \"vyx keyboard\""))
        << read_file(program_.stdout_path);
    ASSERT_TRUE(desktop_press_key(&desktop_, "a"));
    const std::string press = ", type 1 (EV_KEY), code 30 (KEY_A), value 1\n";
    const std::string release = ", type 1 (EV_KEY), code 30 (KEY_A), value 0\n";
    ASSERT_TRUE(wait_until([&] { return read_file(program_.stdout_path).find(release) != std::string::npos; }, 20000))
        << read_file(program_.stdout_path);
    const std::string out = read_file(program_.stdout_path);
    EXPECT_EQ(count_of(out, press), 1) << out;
    EXPECT_EQ(count_of(out, release), 1) << out;
    EXPECT_LT(out.find(press), out.find(release)) << out;
}

// libinput in such a child lists the three devices, as its parent does.
TEST_F(FbdevClosedFds, LibinputInAChildThatClosedItsDescriptorsListsTheThreeDevices) {
    const std::string skip = namespace_skip_reason(geteuid());
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    std::string parent, child;
    run_twice("", "libinput list-devices", &parent, &child);
    for (const char* name : {"vyx keyboard", "vyx pointer", "vyx touchscreen"}) {
        EXPECT_EQ(count_of(parent, std::string("Device:           ") + name + "\n"), 1) << parent;
    }
    EXPECT_EQ(child, parent);
}

// The card opens in such a child: modetest lists the same connector there.
TEST_F(FbdevClosedFds, ModetestInAChildThatClosedItsDescriptorsListsTheConnector) {
    std::string parent, child;
    run_twice("", "modetest -M vyx -c", &parent, &child);
    EXPECT_NE(parent.find("connected\tVirtual-1"), std::string::npos) << parent;
    EXPECT_EQ(child, parent);
}

// Keystrokes are our user's alone: a process of another uid at the input relay's
// door, or the card's, is let in to nothing, not a byte nor a descriptor.
TEST_F(FbdevClosedFds, AnotherUsersProcessGetsNothingAtADoor) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    for (const char* variable : {"VYX_FBDEV_INPUT", "VYX_FBDEV_DRM"}) {
        ASSERT_EQ(run({"--size", "320x240", python, closed_fds_child, "--other-user", variable}), 0)
            << variable << ": " << read_file(program_.stderr_path);
        EXPECT_EQ(read_file(program_.stdout_path), "uid 65534 got 0 bytes and 0 descriptors\n") << variable;
        kill_child(&program_);
    }
}

// /dev/fb0's mode and memory stay the command's in such a child: fbset there reads
// back the 16-bit mode its parent set, whose memory the card's server hands out.
TEST_F(FbdevClosedFds, FbsetInAChildThatClosedItsDescriptorsReadsTheModeItsParentSet) {
    std::string parent, child;
    run_twice("fbset -depth 16", "fbset", &parent, &child);
    EXPECT_NE(parent.find("    geometry 320 240 320 240 16\n"), std::string::npos) << parent;
    EXPECT_EQ(child, parent);
}
