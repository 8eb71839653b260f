// A normal user's command under --as-root: uid and gid 0 in a user namespace of its
// own, where programs that insist on root run (weston's DRM back end), and nothing
// gained outside; and the view's /run and /dev, where what a program makes is the
// view's alone. Run as root, which runs the command as a normal user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/nsfs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "fbdev_test_support.h"
#include "harness.h"

static const uid_t normal_user = 1000;

// The names in a directory.
static std::set<std::string> names_in(const std::string& path) {
    std::set<std::string> names;
    DIR* directory = opendir(path.c_str());
    while (const dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        names.insert(entry->d_name);
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return names;
}

// What a command makes in directory (/run, /dev): a name of this test's own, as
// a socket's directory (/run/plymouth, say) would be.
static std::string made_name(const std::string& directory) {
    return directory + "/vyx-as-root-test-" + std::to_string(getpid());
}

// The line of /proc/PID/status that starts with field, as read here, outside the command's namespace.
static std::string status_line(pid_t pid, const std::string& field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// The command runs in a vyx of its own, as the user, in the user's own home.
class FbdevAsRoot : public FbdevAsNormalUser {
protected:
    FbdevAsRoot() : FbdevAsNormalUser(normal_user, "/tmp/as-root-home") {}
    spawn_options user_options() const {
        spawn_options options = fbdev_options();
        options.run_as = normal_user;
        options.set_env.push_back("HOME=" + home_);
        options.set_env.push_back("XDG_RUNTIME_DIR=" + home_);
        options.set_env.push_back(fbdev_verbose);
        return options;
    }
};

// One run proves: uid and gid 0 inside with every capability there; outside, its
// credentials are the user's, its user namespace one the user owns, and it can
// neither read root's files nor signal root's processes; what it writes in the
// user's home is the user's. It makes a socket's directory and a lock in /run and a
// directory in /dev, which the real ones never see; the published trees stay read-only.
TEST_F(FbdevAsRoot, ANormalUsersCommandIsRootInsideAndGainsNothingOutside) {
    const std::set<std::string> real_run = names_in("/run"), real_dev = names_in("/dev");
    const std::string fifo = home_ + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), normal_user, normal_user), 0);
    const std::string script =
        "id -u; id -g; grep CapEff /proc/self/status; "
        "cat /etc/shadow > /dev/null || echo shadow refused; "
        "kill -0 1 2> /dev/null || echo init refused; "
        "echo made > \"$HOME/made\"; "
        "mkdir " +
        made_name("/run") + " && touch " + made_name("/run") + ".lock && mkdir " + made_name("/dev") +
        " && echo made in /run and /dev; "
        "ls " +
        made_name("/run") + " " + made_name("/dev") +
        " > /dev/null && echo still there; "
        "touch /dev/input/mine 2> /dev/null || echo /dev/input read-only; "
        "touch /run/udev/data/mine 2> /dev/null || echo /run/udev read-only; "
        "echo $$ > \"$HOME/pid\"; read line < \"$HOME/go\"; echo done";
    start({"--as-root", "--size", "320x240", "sh", "-c", script}, user_options());
    // Its pid once it waits: then its credentials as the machine sees them.
    ASSERT_TRUE(wait_until([&] { return read_file(home_ + "/pid").find('\n') != std::string::npos; }, 30000))
        << read_file(program_.stderr_path);
    const pid_t command = atoi(read_file(home_ + "/pid").c_str());
    ASSERT_GT(command, 0);
    const std::string user = std::to_string(normal_user);
    EXPECT_EQ(status_line(command, "Uid"), "Uid:\t" + user + "\t" + user + "\t" + user + "\t" + user);
    EXPECT_EQ(status_line(command, "Gid"), "Gid:\t" + user + "\t" + user + "\t" + user + "\t" + user);
    const int its_namespace = open(("/proc/" + std::to_string(command) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(its_namespace, 0);
    uid_t owner = 0;
    EXPECT_EQ(ioctl(its_namespace, NS_GET_OWNER_UID, &owner), 0);
    EXPECT_EQ(owner, normal_user);
    struct stat its, ours;
    EXPECT_EQ(fstat(its_namespace, &its), 0);
    ASSERT_EQ(stat("/proc/self/ns/user", &ours), 0);
    EXPECT_NE(its.st_ino, ours.st_ino);
    close(its_namespace);
    const int go = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(go, 0);
    ASSERT_EQ(write(go, "\n", 1), 1);
    close(go);
    EXPECT_EQ(wait_exit(&program_, 30000), 0) << read_file(program_.stderr_path);
    // Every capability the kernel has, as a new user namespace's root gets them there.
    const int last = atoi(read_file("/proc/sys/kernel/cap_last_cap").c_str());
    char every[32];
    snprintf(every, sizeof every, "\t%016llx", (1ULL << (last + 1)) - 1);
    EXPECT_EQ(read_file(program_.stdout_path),
              std::string("0\n0\nCapEff:") + every +
                  "\nshadow refused\ninit refused\nmade in /run and /dev\nstill there\n"
                  "/dev/input read-only\n/run/udev read-only\ndone\n");
    struct stat made;
    ASSERT_EQ(stat((home_ + "/made").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, normal_user);
    EXPECT_EQ(made.st_gid, normal_user);
    EXPECT_EQ(read_file(home_ + "/made"), "made\n");
    EXPECT_EQ(names_in("/run"), real_run);
    EXPECT_EQ(names_in("/dev"), real_dev);
    EXPECT_TRUE(wait_for_only(desktop_processes(), 10000).empty());
}

// weston's renderers: pixman's, and GL's (Mesa's, through GBM on the card).
class FbdevAsRootWeston : public FbdevAsRoot, public testing::WithParamInterface<const char*> {};

// weston's DRM back end, which a normal user cannot start without a seat manager,
// runs as root of its namespace: its desktop is drawn, one click opens its terminal,
// and a command typed there once runs once, leaving a file that is the user's.
TEST_P(FbdevAsRootWeston, DrmBackEndDrawsItsDesktopAndRunsACommandTypedInItsTerminal) {
    const std::string ran = "/tmp/weston-typed";
    std::vector<std::string> weston = {"--as-root",
                                       "--size",
                                       "640x480",
                                       "weston",
                                       "--backend=drm-backend.so",
                                       "--tty=1",
                                       "--log=" + home_ + "/weston.log"};
    if (std::string(GetParam()) == "Pixman") {
        weston.push_back("--use-pixman");
    }
    start(weston, user_options());
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    const auto weston_log = [&] { return read_file(home_ + "/weston.log") + read_file(program_.stderr_path); };
    ASSERT_TRUE(wait_for_weston_desktop(20000)) << "no desktop on the screen: " << weston_log();
    const Window window = find_window(&desktop_.x, "vyx - Lumipane", 1000);
    ASSERT_NE(window, 0u);
    for (const int device : {0, 1}) {
        ASSERT_TRUE(wait_for_device_held(program_.stderr_path, device, 20000))
            << "weston never opened /dev/input/event" << device << ": " << weston_log();
    }
    type_into_a_weston_terminal(window, ran, weston_log);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(read_file(ran), "typed\n");
    struct stat typed;
    ASSERT_EQ(stat(ran.c_str(), &typed), 0);
    EXPECT_EQ(typed.st_uid, normal_user);
    EXPECT_TRUE(still_running(program_)) << weston_log();
    kill(program_.pid, SIGTERM);
    EXPECT_GE(wait_exit(&program_, 20000), 0);
    EXPECT_TRUE(wait_for_only(desktop_processes(), 10000).empty());
}

// Whether rgb is far from grey: one channel at least half the scale above another, as
// the corners of weston-simple-egl's triangle and the colours between them are.
static bool saturated(uint32_t rgb) {
    const int red = (rgb >> 16) & 0xFF, green = (rgb >> 8) & 0xFF, blue = rgb & 0xFF;
    return std::max({red, green, blue}) - std::min({red, green, blue}) >= 128;
}

// weston's GL renderer, run by a normal user under --as-root, shows a GL client's
// frames: weston-simple-egl, fullscreen on it, draws its turning triangle on black,
// and a later read of the screen finds the triangle's pixels in other places.
TEST_F(FbdevAsRoot, WestonsGlRendererShowsAnEglClientsFrames) {
    const std::string script = "weston --backend=drm-backend.so --tty=1 --socket=wayland-vyx --log=" + home_ +
                               "/weston.log & "
                               "until [ -S \"$XDG_RUNTIME_DIR/wayland-vyx\" ]; do sleep 0.1; done; "
                               "WAYLAND_DISPLAY=wayland-vyx exec weston-simple-egl -f";
    start({"--as-root", "--size", "640x480", "sh", "-c", script}, user_options());
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    const auto weston_log = [&] { return read_file(home_ + "/weston.log") + read_file(program_.stderr_path); };
    // Where the picture is saturated; black_pixels its black ones.
    int black_pixels = 0;
    const auto triangle = [&] {
        const screen_image screen = grab_screen(&desktop_.x);
        std::vector<bool> inside;
        black_pixels = 0;
        for (int y = 0; y < rect_.height; y++) {
            for (int x = 0; x < rect_.width; x++) {
                const uint32_t rgb = screen.at(rect_.x + x, rect_.y + y);
                inside.push_back(saturated(rgb));
                black_pixels += rgb == 0 ? 1 : 0;
            }
        }
        return inside;
    };
    // The triangle on the client's black, which covers the desktop: a fair part of
    // the picture in colour, half of it black.
    const auto shown = [&](const std::vector<bool>& inside) {
        return std::count(inside.begin(), inside.end(), true) >= 10000 && black_pixels >= width * height / 2;
    };
    std::vector<bool> first;
    ASSERT_TRUE(wait_until(
        [&] {
            first = triangle();
            return shown(first);
        },
        30000, 100))
        << black_pixels << " black pixels; " << weston_log();
    std::vector<bool> later;
    EXPECT_TRUE(wait_until(
        [&] {
            later = triangle();
            return shown(later) && later != first;
        },
        10000, 100))
        << "the triangle stayed where it was; " << weston_log();
    EXPECT_TRUE(still_running(program_)) << weston_log();
    kill(program_.pid, SIGTERM);
    EXPECT_GE(wait_exit(&program_, 20000), 0);
    EXPECT_TRUE(wait_for_only(desktop_processes(), 10000).empty());
}

// On the console under --as-root the window's keys reach the command: the console's
// typist, uid 0 there too, finds the user's vyx by the user's uid, and vyx takes it.
TEST_F(FbdevAsRoot, TheWindowsKeysReachTheConsoleOfACommandAsRoot) {
    start({"--as-root", "--console", "--size", "320x240", "sh", "-c", "echo ready; read line; echo \"got $line\""},
          user_options());
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    ASSERT_NE(wait_for_text(program_.stdout_path, "ready", 0, 20000), std::string::npos)
        << read_file(program_.stderr_path);
    // The typist is the one vyx-fbdev holding a connection vyx has accepted.
    ASSERT_TRUE(wait_until(
        [] {
            for (const pid_t process : processes_named("vyx-fbdev")) {
                if (holds_input_connection(process, normal_user)) {
                    return true;
                }
            }
            return false;
        },
        20000))
        << "the console's typist never reached vyx: " << read_file(program_.stderr_path);
    for (const char* key : {"o", "k", "Return"}) {
        ASSERT_TRUE(desktop_press_key(&desktop_, key));
    }
    EXPECT_EQ(wait_exit(&program_, 20000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path), "ready\r\nok\r\ngot ok\r\n");
    EXPECT_TRUE(wait_for_only(desktop_processes(), 10000).empty());
}

INSTANTIATE_TEST_SUITE_P(Renderers, FbdevAsRootWeston, testing::Values("Pixman", "Gl"),
                         [](const testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

// plymouthd, which runs only as root and keeps its socket's state in /run/plymouth,
// shows its splash through the card for a normal user under --as-root.
TEST_F(FbdevAsRoot, PlymouthShowsItsSplashForANormalUser) {
    const std::string script =
        "set -e; plymouthd --no-daemon --tty=/dev/tty1 --mode=boot --no-boot-log --pid-file=/tmp/plymouthd.pid "
        "--kernel-command-line='splash plymouth.splash=spinner' & "
        "until plymouth --ping; do sleep 0.1; done; "
        "plymouth show-splash; echo shown; "
        "until [ -e /tmp/seen ]; do sleep 0.1; done; "
        "plymouth quit; wait";
    start({"--as-root", "--size", "320x240", "sh", "-c", script}, user_options());
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &rect_)) << read_file(program_.stderr_path);
    ASSERT_NE(wait_for_text(program_.stdout_path, "shown\n", 0, 30000), std::string::npos)
        << read_file(program_.stderr_path);
    // The theme draws on black: its pictures are what is not black.
    int drawn = 0;
    const bool shown = wait_until(
        [&] {
            const screen_image screen = grab_screen(&desktop_.x);
            drawn = 0;
            for (int y = 0; y < rect_.height; y++) {
                for (int x = 0; x < rect_.width; x++) {
                    drawn += (screen.at(rect_.x + x, rect_.y + y) & 0xFFFFFF) != 0 ? 1 : 0;
                }
            }
            return drawn >= 100;
        },
        20000, 100);
    EXPECT_TRUE(shown) << drawn << " pixels drawn; " << read_file(program_.stderr_path);
    write_file("/tmp/seen", "");
    EXPECT_EQ(wait_exit(&program_, 30000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path), "shown\n");
    EXPECT_TRUE(wait_for_only(desktop_processes(), 10000).empty());
}

// seatd, run in the command, binds its socket in the view's /run, and a libseat
// client (sway's DRM back end) opens the seat through it and is handed the card.
// (sway itself then stops: it refuses to run as root.)
TEST_F(FbdevAsRoot, SeatdInTheCommandHandsItsClientTheCard) {
    const std::string script =
        "seatd -l debug 2> /tmp/seatd.log & seatd=$!; "
        "until [ -S /run/seatd.sock ]; do sleep 0.1; done; echo socket; "
        "env -u DISPLAY -u WAYLAND_DISPLAY WLR_BACKENDS=drm LIBSEAT_BACKEND=seatd sway -d 2> /tmp/sway.log & sway=$!; "
        "until grep -q 'Opening device /dev/dri/card0 for client' /tmp/seatd.log; do sleep 0.1; done; "
        "kill $sway 2> /dev/null; wait $sway; kill $seatd; wait $seatd; echo done";
    start({"--as-root", "--size", "320x240", "sh", "-c", script}, user_options());
    EXPECT_EQ(wait_exit(&program_, 30000), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path), "socket\ndone\n");
    EXPECT_NE(read_file("/tmp/sway.log").find("Seat opened with backend 'seatd'"), std::string::npos)
        << read_file("/tmp/sway.log");
    EXPECT_NE(read_file("/tmp/seatd.log").find("New client connected"), std::string::npos)
        << read_file("/tmp/seatd.log");
    EXPECT_TRUE(wait_for_only(desktop_processes(), 10000).empty());
}

struct layer_row {
    const char* name;
    uid_t user;    // who runs the command
    bool as_root;  // with --as-root
};

static void PrintTo(const layer_row& row, std::ostream* out) {
    *out << row.name;
}

class FbdevViewLayers : public FbdevAsRoot, public testing::WithParamInterface<layer_row> {};

// Without --as-root a normal user keeps their uid, and root under --as-root stays
// root in the machine's own user namespace; either way what the command makes in
// /run and /dev is there for it and never in the real ones, and the published trees
// stay read-only.
TEST_P(FbdevViewLayers, TheViewsRunAndDevTakeWhatTheCommandMakesAndTheRealOnesNever) {
    const std::set<std::string> real_run = names_in("/run"), real_dev = names_in("/dev");
    const std::string script =
        "id -u; readlink /proc/self/ns/user; "
        "mkdir " +
        made_name("/run") + " && touch " + made_name("/run") + ".lock && mkdir " + made_name("/dev") +
        " && echo made in /run and /dev; "
        "touch /dev/input/mine 2> /dev/null || echo /dev/input read-only";
    spawn_options options = user_options();
    options.run_as = GetParam().user;
    std::vector<std::string> arguments = {"--size", "320x240", "sh", "-c", script};
    if (GetParam().as_root) {
        arguments.insert(arguments.begin(), "--as-root");
    }
    ASSERT_EQ(run(arguments, options), 0) << read_file(program_.stderr_path);
    char ours[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/user", ours, sizeof ours - 1), 0);
    const std::string out = read_file(program_.stdout_path);
    const size_t first_line = out.find('\n');
    ASSERT_NE(first_line, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, first_line), GetParam().user == 0 ? "0" : std::to_string(GetParam().user));
    const std::string rest = out.substr(first_line + 1);
    const std::string namespace_line = rest.substr(0, rest.find('\n'));
    if (GetParam().user == 0) {
        EXPECT_EQ(namespace_line, ours);
    } else {
        EXPECT_NE(namespace_line, ours);
    }
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), "made in /run and /dev\n/dev/input read-only\n");
    EXPECT_EQ(names_in("/run"), real_run);
    EXPECT_EQ(names_in("/dev"), real_dev);
}

INSTANTIATE_TEST_SUITE_P(Rows, FbdevViewLayers,
                         testing::Values(layer_row{"NormalUser", normal_user, false}, layer_row{"RootAsRoot", 0, true}),
                         [](const testing::TestParamInfo<layer_row>& row) { return std::string(row.param.name); });

// root's vyx beside: a normal user who is uid 0 of a user namespace, as a command
// under --as-root is, connects to root's input name and gets nothing, not even a hello.
class FbdevAsRootBesideRootsVyx : public FbdevBesideVyx {};

TEST_F(FbdevAsRootBesideRootsVyx, UidZeroOfAUsersNamespaceGetsNoKeyOfRoots) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    if (!namespace_skip_reason(normal_user).empty()) {
        GTEST_SKIP() << namespace_skip_reason(normal_user);
    }
    const std::string client =
        "import os, socket\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        "s.connect('\\0vyx-input-0')\n"
        "print(os.getuid(), repr(s.recv(64)))\n";
    spawn_options options;
    options.run_as = normal_user;
    child_process probe = spawn({"/usr/bin/unshare", "--map-root-user", "/usr/bin/python3", "-c", client}, options);
    EXPECT_EQ(wait_exit(&probe, 30000), 0) << read_file(probe.stderr_path);
    EXPECT_EQ(read_file(probe.stdout_path), "0 b''\n");
    EXPECT_TRUE(still_running(vyx_));
}
