// The viewer module with stand-ins for vyx: scripts that say what vyx would say
// and end as it would. What reaches our stderr and the status are compared exactly.
#include "launcher/launcher_viewer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

class LauncherViewer : public testing::Test {
protected:
    void SetUp() override {
        char directory[] = "/tmp/fbdev-viewer-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        directory_ = directory;
    }
    void TearDown() override {
        // Closed first, so that a child still running after a failed assertion is ended and reaped
        // before its script goes.
        launcher_viewer_close(&viewer_);
        for (const std::string& path : scripts_) {
            unlink(path.c_str());
        }
        rmdir(directory_.c_str());
    }
    // An executable shell script with body, standing in for vyx.
    std::string script(const std::string& body) {
        const std::string path = directory_ + "/vyx" + std::to_string(scripts_.size());
        // The temporary stream closes the file at the end of this statement; executing a file
        // still open for writing would fail with ETXTBSY.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        scripts_.push_back(path);
        return path;
    }
    // Opens the viewer on vyx_path and waits for it; its status, what it left on our stdout and stderr.
    int run(const std::string& vyx_path, std::string* out, std::string* err,
            const std::vector<std::string>& environment = {}) {
        // The capture redirects descriptors 1 and 2 themselves, so it also catches what the viewer
        // writes with plain write() and what a child inherits.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Stays -1 if the open fails, a value no exit status or 128+N can equal.
        int status = -1;
        if (launcher_viewer_open(&viewer_, vyx_path, fbdev_size{64, 48}, "/the/entry", environment)) {
            status = launcher_viewer_wait(&viewer_);
        }
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return status;
    }
    std::string directory_;
    std::vector<std::string> scripts_;
    launcher_viewer viewer_;
};

TEST_F(LauncherViewer, StartsVyxWindowedAtTheSizeWithTheEntryAsItsDemoAndTheEnvironmentAdded) {
    std::string out, err;
    EXPECT_EQ(run(script("echo \"$*\" \"$ADDED\" >&2"), &out, &err, {"ADDED=yes it is"}), 0);
    EXPECT_EQ(err, "--windowed 64 48 --demo /the/entry yes it is\n");
    EXPECT_EQ(out, "");
}

TEST_F(LauncherViewer, PassesVyxsStderrOnButItsDemoStatusAndHidesItsStdout) {
    std::string out, err;
    // With this input the "status 3" and "status 12" lines are dropped. The one with words after
    // the number and the one with no number do not match and stay, and the unfinished last line is
    // passed on when the pipe ends.
    const std::string vyx = script(
        "echo 'vyx: Displaying /tmp/fb0 (64x48), windowed on display 0'\n"
        "printf 'Demo exited with status 3\\nSDL_Init failed: x\\nDemo exited with status 3 and more\\n' >&2\n"
        "printf 'Demo exited with status \\nDemo exited with status 12\\nno newline at the end' >&2\n"
        "echo 'vyx: Exited'\n"
        "exit 3");
    EXPECT_EQ(run(vyx, &out, &err), 3);
    EXPECT_EQ(
        err, "SDL_Init failed: x\nDemo exited with status 3 and more\nDemo exited with status \nno newline at the end");
    EXPECT_EQ(out, "");
}

TEST_F(LauncherViewer, StatusOfAVyxKilledBySignalNIs128PlusN) {
    std::string out, err;
    EXPECT_EQ(run(script("kill -KILL $$"), &out, &err), 128 + SIGKILL);
    EXPECT_EQ(err, "");
}

TEST_F(LauncherViewer, AVyxThatCannotBeExecutedSaysSoInOneLine) {
    std::string out, err;
    const std::string missing = directory_ + "/no-vyx-here";
    // The exec fails in the child, after the open has returned true: the message comes through the
    // diagnostics pipe and 1 is the child's exit status.
    EXPECT_EQ(run(missing, &out, &err), 1);
    EXPECT_EQ(err, "vyx-fbdev: cannot execute " + missing + "\n");
}

// Sent to us, SIGTERM goes on to vyx; a vyx that has not yet set up its own handling dies of it.
TEST_F(LauncherViewer, ForwardsAStopSignalToVyx) {
    // exec makes sleep the process that gets the signal. As a child of the shell it would outlive
    // it and hold the stderr pipe open, and the wait would last until sleep ended.
    const std::string vyx = script("exec sleep 1000");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(launcher_viewer_open(&viewer_, vyx, fbdev_size{64, 48}, "/the/entry", {}));
    // The open has already installed the forwarding handler and set its target, so this process
    // survives the signal.
    raise(SIGTERM);
    EXPECT_EQ(launcher_viewer_wait(&viewer_), 128 + SIGTERM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Waiting leaves the forwarding handler installed, so the default action is put back here.
    signal(SIGTERM, SIG_DFL);
}

// SDL's driver choices in our environment are the command's: vyx starts without
// them and the entry it starts puts them back, values intact; the rest reaches vyx.
TEST_F(LauncherViewer, KeepsSdlsDriverChoicesFromVyxAndHandsThemToTheEntry) {
    setenv("SDL_VIDEODRIVER", "fbcon", 1);
    setenv("SDL_FBDEV", "/dev/fb0 = the board's", 1);
    // Begins with a held name but is longer, so it must reach vyx.
    setenv("SDL_VIDEODRIVER_NOT", "kept", 1);
    std::string out, err;
    const std::string vyx = script(
        "echo \"[${SDL_VIDEODRIVER-unset}] [${SDL_FBDEV-unset}] [$SDL_VIDEODRIVER_NOT]\" >&2\n"
        "echo \"$VYX_FBDEV_PROGRAM_ENVIRONMENT\" > " +
        directory_ + "/held");
    // Not a script, but listed so that TearDown unlinks it; rmdir fails on a directory that is not
    // empty.
    scripts_.push_back(directory_ + "/held");
    EXPECT_EQ(run(vyx, &out, &err), 0);
    EXPECT_EQ(err, "[unset] [unset] [kept]\n");
    // Cleared so that the values checked below can only come from the packed variable.
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("SDL_FBDEV");
    unsetenv("SDL_VIDEODRIVER_NOT");
    std::ifstream held_file(directory_ + "/held");
    std::string held;
    std::getline(held_file, held);
    // Each entry follows its length in bytes and a colon: 15 for the name, 1 for the equals sign
    // and 5 for the value make 21. The length delimits the entry, so spaces and a second equals
    // sign need no escaping.
    EXPECT_EQ(held, "21:SDL_VIDEODRIVER=fbcon32:SDL_FBDEV=/dev/fb0 = the board's");
    ASSERT_EQ(setenv("VYX_FBDEV_PROGRAM_ENVIRONMENT", held.c_str(), 1), 0);
    EXPECT_TRUE(launcher_viewer_restore_environment());
    EXPECT_STREQ(getenv("SDL_VIDEODRIVER"), "fbcon");
    EXPECT_STREQ(getenv("SDL_FBDEV"), "/dev/fb0 = the board's");
    EXPECT_EQ(getenv("VYX_FBDEV_PROGRAM_ENVIRONMENT"), nullptr);
    // The first call unset the carrier, so a second finds nothing to restore.
    EXPECT_FALSE(launcher_viewer_restore_environment());
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("SDL_FBDEV");
}

TEST(LauncherViewerProgramOnly, IsSdlsVideoDriverDeviceAndRendererChoicesByWholeName) {
    for (const char* entry :
         {"SDL_VIDEODRIVER=fbcon", "SDL_VIDEO_DRIVER=kmsdrm", "SDL_RENDER_DRIVER=software", "SDL_FBDEV=/dev/fb1",
          "SDL_FBACCEL=0", "SDL_MOUSEDEV=/dev/input/mice", "SDL_MOUSEDEV_IMPS2=1", "SDL_MOUSEDRV=TSLIB",
          "SDL_NOMOUSE=1", "SDL_NO_RAWKBD=1", "SDL_VIDEO_EGL_DRIVER=libEGL.so", "SDL_VIDEO_GL_DRIVER=libGL.so",
          "SDL_DIRECTFB_LINUX_INPUT=1", "SDL_FBCON_DONT_CLEAR=1", "SDL_KMSDRM_DEVICE_INDEX=0", "SDL_NOMOUSE="}) {
        EXPECT_TRUE(launcher_viewer_program_only(entry)) << entry;
    }
    // Near misses: a longer name, other SDL variables, a prefix that is not at the start, and held
    // names without an equals sign, which are not entries.
    for (const char* entry : {"SDL_VIDEODRIVERS=x", "SDL_VIDEO_X11_VISUALID=0x21", "SDL_AUDIODRIVER=dummy",
                              "DISPLAY=:0", "XSDL_FBDEV=x", "SDL_FBDEV", "SDL_VIDEODRIVER"}) {
        EXPECT_FALSE(launcher_viewer_program_only(entry)) << entry;
    }
}
