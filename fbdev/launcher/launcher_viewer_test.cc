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
        launcher_viewer_close(&viewer_);
        for (const std::string& path : scripts_) {
            unlink(path.c_str());
        }
        rmdir(directory_.c_str());
    }
    // An executable shell script with body, standing in for vyx.
    std::string script(const std::string& body) {
        const std::string path = directory_ + "/vyx" + std::to_string(scripts_.size());
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        scripts_.push_back(path);
        return path;
    }
    // Opens the viewer on vyx_path and waits for it; its status, what it left on our stdout and stderr.
    int run(const std::string& vyx_path, std::string* out, std::string* err,
            const std::vector<std::string>& environment = {}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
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
    EXPECT_EQ(run(missing, &out, &err), 1);
    EXPECT_EQ(err, "vyx-fbdev: cannot execute " + missing + "\n");
}

// Sent to us, SIGTERM goes on to vyx; a vyx that has not yet set up its own handling dies of it.
TEST_F(LauncherViewer, ForwardsAStopSignalToVyx) {
    const std::string vyx = script("exec sleep 1000");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(launcher_viewer_open(&viewer_, vyx, fbdev_size{64, 48}, "/the/entry", {}));
    raise(SIGTERM);
    EXPECT_EQ(launcher_viewer_wait(&viewer_), 128 + SIGTERM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    signal(SIGTERM, SIG_DFL);
}
