// PRIME on the card: its answers as a probe sees them (shared descriptors, imports
// in other files and processes, the kernel's errors, a buffer's lifetime), and the
// programs that need it on Debian: kmscube's texture modes, whose textures are
// buffers shared and imported through EGL, and sway with wlroots' pixman
// renderer, whose dumb buffers are shared from the allocator's open of the card
// and imported into the display's, each shown in vyx's window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "harness.h"

namespace {

const uid_t normal_user = 1000;

// No vyx until the command's launcher starts one, of 640 x 480, as the command's
// user: a normal user's command shows only in a vyx of its own.
class FbdevPrimeBase : public FbdevBesideVyx {
protected:
    FbdevPrimeBase() {
        vyx_at_start_ = false;
    }
    // The command under vyx-fbdev as user, its stdin a pipe we hold when with_input,
    // vyx-fbdev's environment with environment added.
    void start_as(uid_t user, const std::vector<std::string>& arguments, bool with_input = false,
                  const std::vector<std::string>& environment = {}) {
        spawn_options options = fbdev_options();
        options.run_as = user;
        options.set_env.insert(options.set_env.end(), environment.begin(), environment.end());
        std::vector<std::string> command = {"--size", "640x480"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        if (!with_input) {
            start(command, options);
            return;
        }
        // The pipe's name is the user's, for it to open; we hold both ends, so the open never waits.
        const std::string fifo = "/tmp/command-input";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(fifo.c_str(), user, user), 0);
        }
        input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input_, 0);
        std::string line = "exec";
        for (const std::string& word : under_fbdev(command)) {
            line += " '" + word + "'";
        }
        program_ = spawn({"/bin/sh", "-c", line + " < " + fifo}, desktop_client_options(&desktop_, options));
    }
    // The launcher's vyx's window, in rect_; false if none came within timeout_ms.
    bool find_window(int timeout_ms) {
        return desktop_find_vyx_window(&desktop_, timeout_ms, &rect_) && rect_.width == width;
    }
};

class FbdevPrime : public FbdevPrimeBase, public testing::WithParamInterface<uid_t> {};

// Each line as the kernel's PRIME helpers and dma-buf answer: the cap (IMPORT |
// EXPORT), exports (EINVAL for a flag past DRM_CLOEXEC | DRM_RDWR, ENOENT for no
// handle), the descriptor's close-on-exec as DRM_CLOEXEC asks, one inode, its size,
// its pages shared with the card's mapping both ways, DMA_BUF_IOCTL_SYNC (EINVAL
// without a direction) and DMA_BUF_SET_NAME, imports (the exporter's own handle,
// one handle per file, EINVAL for a pipe, EBADF for no descriptor), a child's
// import, the buffer held by its descriptor alone after every handle closed, a
// read-only export (EACCES for a writable mapping), and a 600 MB buffer whose
// memory a second one gets only once its descriptor is closed.
TEST_P(FbdevPrime, TheCardSharesAndImportsBuffersAsTheKernelsPrimeHelpers) {
    if (GetParam() != 0 && geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    start_as(GetParam(), {PRIME_PROBE});
    ASSERT_EQ(wait_exit(&program_, 60000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "cap 0 3\n"
              "export 0\n"
              "export again 0\n"
              "export flag -22\n"
              "export no handle -2\n"
              "cloexec 1 0\n"
              "same inode 1\n"
              "size 16384\n"
              "shared pixel 11223344\n"
              "card pixel 55667788\n"
              "sync 0 0 -22\n"
              "name 0\n"
              "import own 0 1\n"
              "import other 0 0 same 1\n"
              "other sees 11223344\n"
              "import pipe -22\n"
              "import closed -9\n"
              "child import 0 11223344\n"
              "after close 0 11223344\n"
              "read-only write map -13 read map 0\n"
              "big 0 1\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

INSTANTIATE_TEST_SUITE_P(Users, FbdevPrime, testing::Values(uid_t{0}, normal_user),
                         [](const testing::TestParamInfo<uid_t>& row) {
                             return row.param == 0 ? std::string("Root") : std::string("NormalUser");
                         });

// kmscube clears to grey (0.5) around its cube.
const uint32_t kmscube_grey = 0x808080;

struct kmscube_row {
    const char* name;
    std::vector<std::string> arguments;
    uid_t user;
};

class FbdevKmscube : public FbdevPrimeBase, public testing::WithParamInterface<kmscube_row> {};

// The cube turning in vyx's window: grey in the corner, the cube in the middle, two
// pictures that differ. kmscube runs until its stdin has a line, then ends well.
// (-A, its atomic mode, waits on fences llvmpipe's EGL does not give: not here.)
TEST_P(FbdevKmscube, ShowsItsTurningCube) {
    if (GetParam().user != 0 && geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    std::vector<std::string> arguments = {"kmscube"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    start_as(GetParam().user, arguments, true);
    ASSERT_TRUE(find_window(20000)) << read_file(program_.stderr_path);
    screen_image first;
    const bool turning = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            const uint32_t middle = screen.at(rect_.x + width / 2, rect_.y + height / 2);
            if (!colour_near(screen.at(rect_.x + 4, rect_.y + 4), kmscube_grey, 2) ||
                colour_near(middle, kmscube_grey, 8)) {
                return false;
            }
            if (first.pixels.empty()) {
                first = screen;
                return false;
            }
            return first.pixels != screen.pixels;
        },
        20000, 50);
    EXPECT_TRUE(turning) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    ASSERT_EQ(write(input_, "\n", 1), 1);
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    const std::string said = read_file(program_.stdout_path) + read_file(program_.stderr_path);
    EXPECT_NE(said.find("user interrupted!"), std::string::npos) << said;
    EXPECT_EQ(said.find("PRIME"), std::string::npos) << said;
    EXPECT_EQ(said.find("failed to make image"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Modes, FbdevKmscube,
                         testing::Values(kmscube_row{"Smooth", {}, 0}, kmscube_row{"Rgba", {"-M", "rgba"}, 0},
                                         kmscube_row{"Nv12TwoImages", {"-M", "nv12-2img"}, 0},
                                         kmscube_row{"RgbaNormalUser", {"-M", "rgba"}, normal_user}),
                         [](const testing::TestParamInfo<kmscube_row>& row) { return std::string(row.param.name); });

// Mesa's EGL on GBM (kms_swrast on the card) offers dma-buf import only where the
// card imports PRIME buffers. eglinfo's GBM section, up to its next platform's.
TEST_F(FbdevPrimeBase, EglOnTheCardsGbmOffersDmaBufImport) {
    start_as(0, {"env", "-u", "WAYLAND_DISPLAY", "eglinfo"});
    wait_exit(&program_, 60000);  // its status is that of every platform, the X11 and Wayland ones too
    const std::string said = read_file(program_.stdout_path);
    const size_t gbm = said.find("GBM platform:\n");
    ASSERT_NE(gbm, std::string::npos) << said;
    const size_t next = said.find(" platform:\n", gbm + 14);
    const std::string section = said.substr(gbm, next == std::string::npos ? std::string::npos : next - gbm);
    EXPECT_NE(section.find("EGL driver name: kms_swrast\n"), std::string::npos) << section;
    EXPECT_NE(section.find(" EGL_EXT_image_dma_buf_import "), std::string::npos) << section;
}

// foot's background as sway's terminal shows it, and sway's around it.
const uint32_t terminal_orange = 0xff8000, sway_blue = 0x204080;

// sway refuses to start as root (it must be able to drop it), so it runs as a normal
// user, on libseat's builtin seat that needs no VT: the seat opens the devices in a
// process of its own and passes them to sway's libinput, which takes vyx's keyboard
// and pointer. Once sway holds both, super+Return typed once in vyx's window runs
// the binding that opens foot, whose background fills vyx's window but for sway's
// gaps, where sway's own shows; a command typed there once runs once.
TEST_F(FbdevPrimeBase, SwayShowsATerminalThatRunsATypedCommand) {
    FILE* config = fopen("/tmp/sway-config", "w");
    ASSERT_NE(config, nullptr);
    fprintf(config,
            "output * bg #204080 solid_color\ngaps outer 40\nbindsym Mod4+Return exec foot -o "
            "colors.background=ff8000\n");
    fclose(config);
    const std::string ran = "/tmp/typed-in-foot";
    write_file("/tmp/once", "echo typed >> " + ran + "\n");
    // sway refuses root; a normal user runs it as themself (0: no change of user).
    start_as(geteuid() == 0 ? normal_user : 0,
             {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SHELL=/bin/sh", "WLR_BACKENDS=drm,libinput",
              "WLR_RENDERER=pixman", "LIBSEAT_BACKEND=builtin", "SEATD_VTBOUND=0", "XDG_RUNTIME_DIR=/tmp", "HOME=/tmp",
              "sway", "-c", "/tmp/sway-config"},
             false, {fbdev_verbose});
    ASSERT_TRUE(find_window(20000)) << read_file(program_.stderr_path);
    // sway's background alone, before any key.
    const bool background = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            return colour_near(screen.at(rect_.x + 4, rect_.y + 4), sway_blue, 2) &&
                   colour_near(screen.at(rect_.x + width / 2, rect_.y + height - 60), sway_blue, 2);
        },
        20000, 50);
    ASSERT_TRUE(background) << read_file(program_.stderr_path);
    for (const int device : {0, 1}) {
        ASSERT_TRUE(wait_for_device_held(program_.stderr_path, device, 20000))
            << "sway never opened /dev/input/event" << device << ": " << read_file(program_.stderr_path);
    }
    ASSERT_TRUE(press_key(&desktop_.x, desktop_.window, "super+Return"));
    const bool shown = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            return colour_near(screen.at(rect_.x + 4, rect_.y + 4), sway_blue, 2) &&
                   colour_near(screen.at(rect_.x + width / 2, rect_.y + height - 60), terminal_orange, 2);
        },
        20000, 50);
    ASSERT_TRUE(shown) << "no terminal: " << read_file(program_.stderr_path);
    ASSERT_TRUE(wait_until([] { return terminals_shell_waits_for_input("foot"); }, 20000, 50))
        << read_file(program_.stderr_path);
    for (const char* key : {"s", "h", "space", "slash", "t", "m", "p", "slash", "o", "n", "c", "e", "Return"}) {
        ASSERT_TRUE(press_key(&desktop_.x, desktop_.window, key)) << key;
    }
    EXPECT_TRUE(wait_until([&] { return read_file(ran).find('\n') != std::string::npos; }, 20000))
        << "the typed command did not run: " << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(ran), "typed\n");
    EXPECT_TRUE(still_running(program_));
    EXPECT_EQ(read_file(program_.stderr_path).find("PRIME"), std::string::npos) << read_file(program_.stderr_path);
}

}  // namespace
