// What a command under vyx-fbdev finds of its devices by asking udev, as real
// programs ask: udevadm, libinput, Qt's calculator and kmscon, driven through vyx's
// window, as root and as a normal user. Then that nothing else of the machine
// changes for it, that it gains no privilege, and that nothing is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fbdev_test_support.h"
#include "harness.h"

static const char without_namespaces[] = WITHOUT_NAMESPACES;
static const uid_t normal_user = 1000;

// Whom a row runs the command as, on which desktop.
struct udev_row {
    back_end kind;
    uid_t user;  // 0: ourselves (root on CI); on Wayland the desktop's own user
};

static std::string row_name(const testing::TestParamInfo<udev_row>& row) {
    return std::string(back_end_name(row.param.kind)) + (row.param.user != 0 ? "NormalUser" : "");
}

static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The names in a directory as the test (outside any view of vyx-fbdev's) sees them.
static std::set<std::string> real_names(const std::string& path) {
    std::set<std::string> names;
    DIR* directory = opendir(path.c_str());
    while (dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.insert(entry->d_name);
        }
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    return names;
}

class FbdevUdev : public testing::TestWithParam<udev_row> {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        remove_pixel_file();
        if (GetParam().user != 0 && geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a process as another user";
        }
        ASSERT_TRUE(desktop_open(&desktop_, GetParam().kind, 1280, 1024));
        if (needs_view() && !namespace_skip_reason(user()).empty()) {
            GTEST_SKIP() << namespace_skip_reason(user());
        }
        // The user's own home, where what the command writes must land.
        home_ = "/tmp/udev-home-" + std::to_string(user());
        mkdir(home_.c_str(), 0700);
        ASSERT_EQ(chown(home_.c_str(), user(), user()), 0);
    }
    void TearDown() override {
        for (child_process& program : programs_) {
            kill_child(&program);
        }
        kill_children_besides(desktop_processes());
        desktop_close(&desktop_);
    }
    std::vector<pid_t> desktop_processes() const {
        return desktop_.kind == back_end::x11 ? std::vector<pid_t>{desktop_.x.xvfb, desktop_.x.window_manager}
                                              : std::vector<pid_t>{desktop_.compositor.pid};
    }
    // Whether the test needs the devices' view, which a normal user gets only where the kernel gives it a user
    // namespace.
    virtual bool needs_view() const {
        return true;
    }
    // Who the command runs as.
    uid_t user() const {
        if (GetParam().user != 0) {
            return GetParam().user;
        }
        return desktop_.user != 0 ? desktop_.user : geteuid();  // 0 there: ourselves
    }
    spawn_options options() const {
        spawn_options options = fbdev_options();
        options.run_as = GetParam().user;
        options.set_env.push_back("HOME=" + home_);
        return desktop_client_options(&desktop_, options);
    }
    // vyx-fbdev at 320x240 (with choices, such as --touch) running the shell script, in a vyx of its own; its
    // index. environment: added to vyx-fbdev's own.
    size_t start(const std::string& script, const std::vector<std::string>& prefix = {},
                 const std::vector<std::string>& choices = {}, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv = prefix;
        std::vector<std::string> arguments = choices;
        for (const char* word : {"--size", "320x240", "sh", "-c"}) {
            arguments.push_back(word);
        }
        arguments.push_back(script);
        for (const std::string& word : under_fbdev(arguments)) {
            argv.push_back(word);
        }
        spawn_options chosen = options();
        chosen.set_env.insert(chosen.set_env.end(), environment.begin(), environment.end());
        if (!prefix.empty()) {
            chosen.run_as = 0;  // the prefix becomes the user
        }
        programs_.push_back(spawn(argv, chosen));
        return programs_.size() - 1;
    }
    // Runs the script to its end; its status.
    int run(const std::string& script, const std::vector<std::string>& prefix = {}) {
        const size_t program = start(script, prefix);
        return wait_exit(&programs_[program], 30000);
    }
    std::string out(size_t program = 0) const {
        return read_file(programs_[program].stdout_path);
    }
    std::string err(size_t program = 0) const {
        return read_file(programs_[program].stderr_path);
    }
    desktop desktop_;
    screen_rect area_;
    std::string home_;
    std::vector<child_process> programs_;
};

// ls -l shows each node in one line and says nothing else: a device node has no
// extended attributes (ls asks for its security label and its access list), and
// every way of asking for one answers as the kernel does on devtmpfs.
TEST_P(FbdevUdev, LsShowsEachNodeInOneLineAndNoNodeHasExtendedAttributes) {
    // In the order ls sorts them.
    const std::vector<std::string> nodes = {"/dev/dri/card0",    "/dev/fb0",          "/dev/input/event0",
                                            "/dev/input/event1", "/dev/input/event2", "/dev/input/mice"};
    std::string listed;
    for (const std::string& node : nodes) {
        listed += " " + node;
    }
    const std::string asked =
        "import errno, os\n"
        "for path in ['/dev/fb0', '/dev/input/event0', '/dev/dri/card0']:\n"
        "    fd = os.open(path, os.O_RDWR)\n"
        "    row = [path]\n"
        "    for name in ['security.selinux', 'system.posix_acl_access', 'user.x', 'bogus.x', '']:\n"
        "        for target, follow in ((path, True), (path, False), (fd, True)):\n"
        "            try:\n"
        "                row.append(repr(os.getxattr(target, name, follow_symlinks=follow)))\n"
        "            except OSError as error:\n"
        "                row.append(errno.errorcode[error.errno])\n"
        "    row += [repr(os.listxattr(path)), repr(os.listxattr(path, follow_symlinks=False)), "
        "repr(os.listxattr(fd))]\n"
        "    print(' '.join(row))\n";
    ASSERT_EQ(run("ls -l" + listed + " && python3 - <<'EOF'\n" + asked + "EOF\n"), 0) << err();
    const std::vector<std::string> lines = lines_of(out());
    ASSERT_EQ(lines.size(), nodes.size() + 3) << out();
    for (size_t i = 0; i < nodes.size(); i++) {
        EXPECT_EQ(lines[i][0], 'c') << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - nodes[i].size() - 1), " " + nodes[i]) << lines[i];
    }
    const std::string none =
        " ENODATA ENODATA ENODATA ENODATA ENODATA ENODATA ENODATA ENODATA ENODATA "
        "ENOTSUP ENOTSUP ENOTSUP ERANGE ERANGE ERANGE [] [] []";
    EXPECT_EQ(lines[nodes.size()], "/dev/fb0" + none);
    EXPECT_EQ(lines[nodes.size() + 1], "/dev/input/event0" + none);
    EXPECT_EQ(lines[nodes.size() + 2], "/dev/dri/card0" + none);
    EXPECT_EQ(err(), "");
}

// /proc/fb lists the framebuffer as the kernel does: its number and its id, in a
// file of /proc (regular, read-only, size 0) that root may open for writing but
// not write, and no one else may open for writing.
TEST_P(FbdevUdev, ProcFbListsTheFramebufferAsAReadOnlyFileOfProc) {
    const std::string asked =
        "import errno, os, stat\n"
        "status = os.stat('/proc/fb')\n"
        "print(stat.filemode(status.st_mode), status.st_size, status.st_dev == os.stat('/proc').st_dev)\n"
        "print(os.access('/proc/fb', os.R_OK), os.access('/proc/fb', os.W_OK), os.access('/proc/fb', os.X_OK))\n"
        "fd = os.open('/proc/fb', os.O_RDONLY)\n"
        "print(stat.filemode(os.fstat(fd).st_mode), repr(os.read(fd, 100)), repr(os.read(fd, 100)))\n"
        "try:\n"
        "    os.write(fd, b'x')\n"
        "except OSError as error:\n"
        "    print('read-only write', errno.errorcode[error.errno])\n"
        "try:\n"
        "    writing = os.open('/proc/fb', os.O_WRONLY)\n"
        "    try:\n"
        "        os.write(writing, b'x')\n"
        "    except OSError as error:\n"
        "        print('write', errno.errorcode[error.errno])\n"
        "except OSError as error:\n"
        "    print('open for writing', errno.errorcode[error.errno])\n";
    ASSERT_EQ(run("cat /proc/fb && python3 - <<'EOF'\n" + asked + "EOF\n"), 0) << err();
    const bool root = user() == 0;
    EXPECT_EQ(out(), std::string("0 vyx\n-r--r--r-- 0 True\nTrue ") + (root ? "True" : "False") +
                         " False\n-r--r--r-- b'0 vyx\\n' b''\nread-only write EBADF\n" +
                         (root ? "write EIO\n" : "open for writing EACCES\n"));
    EXPECT_EQ(err(), "");
}

// udevadm's record of a device with its time of initialization taken out and its
// properties in order (udevadm prints them in the order it read them).
static std::string settled_records(const std::string& text) {
    std::string out;
    std::vector<std::string> properties;
    const auto flush = [&] {
        std::sort(properties.begin(), properties.end());
        for (const std::string& property : properties) {
            out += property + "\n";
        }
        properties.clear();
    };
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("E: ", 0) == 0) {
            const std::string time = "E: USEC_INITIALIZED=";
            properties.push_back(line.rfind(time, 0) == 0 &&
                                         line.find_first_not_of("0123456789", time.size()) == std::string::npos
                                     ? time + "N"
                                     : line);
            continue;
        }
        flush();
        out += line + "\n";
    }
    flush();
    return out;
}

static std::string input_record(int n, const char* kinds) {
    const std::string event = "event" + std::to_string(n), input = "input" + std::to_string(n);
    const std::string minor = std::to_string(64 + n);
    return "P: /devices/virtual/input/" + input + "/" + event + "\nM: " + event + "\nR: " + std::to_string(n) +
           "\nU: input\nD: c 13:" + minor + "\nN: input/" + event + "\nL: 0\nE: CURRENT_TAGS=:seat:\n" +
           "E: DEVNAME=/dev/input/" + event + "\nE: DEVPATH=/devices/virtual/input/" + input + "/" + event +
           "\nE: ID_INPUT=1\n" + kinds + "E: ID_SEAT=seat0\nE: MAJOR=13\nE: MINOR=" + minor +
           "\nE: SUBSYSTEM=input\nE: TAGS=:seat:\nE: USEC_INITIALIZED=N\n\n";
}

// udevadm info of each node shows the device as udev shows one on a board.
TEST_P(FbdevUdev, UdevadmShowsEachNodesDevice) {
    ASSERT_EQ(run("for node in /dev/input/event0 /dev/input/event1 /dev/input/event2; do udevadm info $node; done; "
                  "udevadm info /dev/fb0"),
              0)
        << err();
    const std::string expected =
        input_record(0, "E: ID_INPUT_KEY=1\nE: ID_INPUT_KEYBOARD=1\n") + input_record(1, "E: ID_INPUT_MOUSE=1\n") +
        input_record(2, "E: ID_INPUT_TOUCHSCREEN=1\n") +
        "P: /devices/virtual/graphics/fb0\nM: fb0\nR: 0\nU: graphics\nD: c 29:0\nN: fb0\nL: 0\n"
        "E: CURRENT_TAGS=:seat:\nE: DEVNAME=/dev/fb0\nE: DEVPATH=/devices/virtual/graphics/fb0\nE: ID_SEAT=seat0\n"
        "E: MAJOR=29\nE: MINOR=0\nE: SUBSYSTEM=graphics\nE: TAGS=:seat:\nE: USEC_INITIALIZED=N\n\n";
    EXPECT_EQ(settled_records(out()), expected) << out();
    EXPECT_EQ(err(), "");
}

// udevadm info of the mice shows mousedev's mix as udev shows it on a board: the
// input class's, with no parent input device, so no ID_INPUT, no seat and no tag.
TEST_P(FbdevUdev, UdevadmShowsTheMiceWithoutInputProperties) {
    ASSERT_EQ(run("udevadm info /dev/input/mice"), 0) << err();
    EXPECT_EQ(settled_records(out()),
              "P: /devices/virtual/input/mice\nM: mice\nU: input\nD: c 13:63\nN: input/mice\nL: 0\n"
              "E: DEVNAME=/dev/input/mice\nE: DEVPATH=/devices/virtual/input/mice\nE: MAJOR=13\nE: MINOR=63\n"
              "E: SUBSYSTEM=input\nE: USEC_INITIALIZED=N\n\n")
        << out();
    EXPECT_EQ(err(), "");
}

// The devices are the only change: the directories that hold them list the real
// entries as before (less the machine's own input devices) and ours; what the
// command writes lands where it really is; ours cannot be written.
TEST_P(FbdevUdev, OnlyTheDevicesChangeAndTheyCannotBeWritten) {
    const std::vector<std::string> listed = {"/sys/class", "/sys/class/input", "/sys/dev/char", "/sys/devices/virtual",
                                             "/dev",       "/dev/input",       "/run",          "/run/udev/data"};
    std::string script;
    for (const std::string& path : listed) {
        script += "echo '# " + path + "'; ls -A " + path + "; ";
    }
    script += "echo '# writes'; ";
    for (const char* path : {"/sys/class/input/x", "/run/udev/data/c13:64", "/run/udev/data/x", "/dev/input/x"}) {
        script += std::string("(: > ") + path + ") 2>/dev/null && echo wrote " + path + "; ";
    }
    script += "echo own > \"$HOME/own\" && echo shared > /dev/shm/vyx-udev-test-$(id -u) && echo tmp > /tmp/own; ";
    script += "echo '# done'";
    ASSERT_EQ(run(script), 0) << err();
    std::map<std::string, std::set<std::string>> seen;
    std::string section;
    for (const std::string& line : lines_of(out())) {
        if (line.rfind("# ", 0) == 0) {
            section = line.substr(2);
            seen[section];
        } else {
            seen[section].insert(line);
        }
    }
    const auto with = [](std::set<std::string> names, std::initializer_list<const char*> added) {
        names.insert(added.begin(), added.end());
        return names;
    };
    std::set<std::string> char_devices;
    for (const std::string& name : real_names("/sys/dev/char")) {
        if (name.rfind("13:", 0) != 0 && name != "29:0" && name != "226:0") {
            char_devices.insert(name);
        }
    }
    EXPECT_EQ(seen["/sys/class"], with(real_names("/sys/class"), {"drm", "graphics", "input"}));
    EXPECT_EQ(seen["/sys/class/input"],
              (std::set<std::string>{"event0", "event1", "event2", "input0", "input1", "input2", "mice"}));
    EXPECT_EQ(seen["/sys/dev/char"], with(char_devices, {"13:63", "13:64", "13:65", "13:66", "29:0", "226:0"}));
    EXPECT_EQ(seen["/sys/devices/virtual"], with(real_names("/sys/devices/virtual"), {"input", "graphics"}));
    // (Where the machine has them, /dev and /run stay the real ones.)
    const bool dev_covered = access("/dev/input", F_OK) != 0 || access("/dev/dri", F_OK) != 0;
    EXPECT_EQ(seen["/dev"], dev_covered ? with(real_names("/dev"), {"input", "dri"}) : real_names("/dev"));
    EXPECT_EQ(seen["/dev/input"], (std::set<std::string>{"event0", "event1", "event2", "mice"}));
    EXPECT_EQ(seen["/run"], with(real_names("/run"), {"udev"}));
    std::set<std::string> database;
    for (const std::string& name : real_names("/run/udev/data")) {
        if (name.rfind("c13:", 0) != 0 && name.rfind("+input:", 0) != 0 && name != "c226:0") {
            database.insert(name);
        }
    }
    EXPECT_EQ(seen["/run/udev/data"], with(database, {"+input:input0", "+input:input1", "+input:input2", "c13:63",
                                                      "c13:64", "c13:65", "c13:66", "c29:0", "c226:0"}));
    EXPECT_EQ(seen["writes"], std::set<std::string>{});
    EXPECT_EQ(seen.count("done"), 1u) << out();
    // What it wrote is in the real places, the user's own.
    struct stat status;
    ASSERT_EQ(stat((home_ + "/own").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user());
    EXPECT_EQ(read_file(home_ + "/own"), "own\n");
    const std::string shared = "/dev/shm/vyx-udev-test-" + std::to_string(user());
    EXPECT_EQ(read_file(shared), "shared\n");
    unlink(shared.c_str());
    EXPECT_EQ(read_file("/tmp/own"), "tmp\n");
    // And nothing of the view outside it.
    EXPECT_EQ(access("/run/udev/data/c13:64", F_OK), -1);
    EXPECT_EQ(read_file("/proc/self/mountinfo").find("vyx-fbdev"), std::string::npos);
}

// A device node of the machine's that the view hides (an input node 13:127 made
// for the test) is nowhere in the view, by any name, and cannot be opened; ptys
// still open, for a terminal program and for Python's pty module alike.
TEST_P(FbdevUdev, HiddenHostNodesAreNowhereInTheViewAndPtysStillOpen) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a device node of the machine's";
    }
    // Named for this process, as tests of other checkouts may run beside it.
    const bool made_directory = mkdir("/dev/input", 0755) == 0;
    const std::string hidden = "/dev/input/event-vyx-test-" + std::to_string(getpid());
    ASSERT_EQ(mknod(hidden.c_str(), S_IFCHR, makedev(13, 127)), 0) << strerror(errno);
    EXPECT_EQ(chmod(hidden.c_str(), 0666), 0);
    const std::string name = hidden.substr(hidden.rfind('/') + 1);
    const int status = run(std::string("sh ") + HIDDEN_NODE_CHECK + " " + name);
    unlink(hidden.c_str());
    if (made_directory) {
        rmdir("/dev/input");
    }
    ASSERT_EQ(status, 0) << err();
    EXPECT_EQ(out(), "# listed\n# opened\n# ptys\n/dev/pts/N\ntyped\n") << err();
}

// The view is the command's processes' own: killed with SIGKILL, the command ends
// as before (its status passed on), and no process is left in its namespace.
TEST_P(FbdevUdev, TheViewEndsWithTheCommandKilled) {
    unlink("/tmp/command-pid");
    const size_t program = start("echo $$ > /tmp/command-pid; exec sleep 100");
    std::string pid;
    wait_until(
        [&] {
            const std::string text = read_file("/tmp/command-pid");
            pid = text.find('\n') != std::string::npos ? text.substr(0, text.find('\n')) : "";
            return !pid.empty();
        },
        20000);
    ASSERT_FALSE(pid.empty()) << err(program);
    char own[64] = {}, theirs[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/mnt", own, sizeof own - 1), 0);
    ASSERT_GT(readlink(("/proc/" + pid + "/ns/mnt").c_str(), theirs, sizeof theirs - 1), 0)
        << strerror(errno) << " " << pid;
    ASSERT_STRNE(own, theirs) << "the command shares our mount namespace";
    ASSERT_EQ(kill(static_cast<pid_t>(std::stoi(pid)), SIGKILL), 0);
    EXPECT_EQ(wait_exit(&programs_[program], 20000), 128 + SIGKILL);
    std::vector<pid_t> left;
    wait_until(
        [&] {
            left.clear();
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            DIR* proc = opendir("/proc");
            while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
                char ns[64] = {};
                if (atoi(entry->d_name) > 0 &&
                    readlink(("/proc/" + std::string(entry->d_name) + "/ns/mnt").c_str(), ns, sizeof ns - 1) > 0 &&
                    strcmp(ns, theirs) == 0) {
                    left.push_back(atoi(entry->d_name));
                }
            }
            if (proc != nullptr) {
                closedir(proc);
            }
            return left.empty();
        },
        20000);
    for (pid_t orphan : left) {
        kill(orphan, SIGKILL);
        waitpid(orphan, nullptr, 0);
    }
    EXPECT_EQ(left, std::vector<pid_t>{});
    EXPECT_EQ(read_file("/proc/self/mountinfo").find("vyx-fbdev"), std::string::npos);
    EXPECT_EQ(access("/run/udev/data/c13:64", F_OK), -1);
}

// The command keeps its user and gains nothing: no capability, its own uid and
// groups, the user's own files as before.
TEST_P(FbdevUdev, TheCommandGainsNoPrivilege) {
    const std::string own = home_ + "/mine";
    write_file(own, "before\n");
    ASSERT_EQ(chown(own.c_str(), user(), user()), 0);
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    ASSERT_EQ(run("grep -E '^(Uid|Gid|CapInh|CapPrm|CapEff|CapAmb):' /proc/self/status | tr '\\t' ' '; "
                  "stat -c '%u %g %a' \"$HOME/mine\"; cat \"$HOME/mine\"; echo after >> \"$HOME/mine\""),
              0)
        << err();
    const std::string id = std::to_string(user());
    const std::vector<std::string> seen = lines_of(out());
    ASSERT_EQ(seen.size(), 8u) << out();
    EXPECT_EQ(seen[0], "Uid: " + id + " " + id + " " + id + " " + id);
    EXPECT_EQ(seen[1], "Gid: " + id + " " + id + " " + id + " " + id);
    // Root keeps what it had; anyone else has nothing.
    std::vector<std::string> ours;
    for (const std::string& line : lines_of(read_file("/proc/self/status"))) {
        if (line.rfind("Cap", 0) == 0 && line.rfind("CapBnd", 0) != 0) {
            ours.push_back(line.substr(line.find('\t') + 1));
        }
    }
    ASSERT_EQ(ours.size(), 4u);
    for (size_t line = 2; line < 6; line++) {
        EXPECT_EQ(seen[line].substr(seen[line].find(' ') + 1), user() == 0 ? ours[line - 2] : "0000000000000000")
            << seen[line];
    }
    EXPECT_EQ(seen[6], id + " " + id + " 600");
    EXPECT_EQ(seen[7], "before");
    EXPECT_EQ(read_file(own), "before\nafter\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, FbdevUdev,
                         testing::Values(udev_row{back_end::x11, 0}, udev_row{back_end::x11, normal_user},
                                         udev_row{back_end::wayland, 0}),
                         row_name);

// libinput list-devices' record of a device; group 0: the device's number and one.
static std::string libinput_device(const char* name, int n, const char* capability, bool pointer, bool calibration,
                                   int group = 0) {
    return std::string("Device:           ") + name + "\nKernel:           /dev/input/event" + std::to_string(n) +
           "\nGroup:            " + std::to_string(group != 0 ? group : n + 1) +
           "\nSeat:             seat0, default\nCapabilities:     " + capability +
           " \nTap-to-click:     n/a\nTap-and-drag:     n/a\nTap drag lock:    n/a\nLeft-handed:      " +
           (pointer ? "disabled" : "n/a") + "\nNat.scrolling:    " + (pointer ? "disabled" : "n/a") +
           "\nMiddle emulation: " + (pointer ? "disabled" : "n/a") +
           "\nCalibration:      " + (calibration ? "identity matrix" : "n/a") +
           "\nScroll methods:   none\nClick methods:    none\nDisable-w-typing: n/a\n"
           "Disable-w-trackpointing: n/a\nAccel profiles:   n/a\nRotation:         n/a\n\n";
}

// libinput, as every compositor and Qt use it, finds the three devices on seat0.
TEST_P(FbdevUdev, LibinputListsTheThreeDevices) {
    ASSERT_EQ(run("libinput list-devices"), 0) << err();
    EXPECT_EQ(out(), libinput_device("vyx keyboard", 0, "keyboard", false, false) +
                         libinput_device("vyx pointer", 1, "pointer", true, true) +
                         libinput_device("vyx touchscreen", 2, "touch", false, true));
    EXPECT_EQ(err(), "");
}

// Whether the text has a line with each of the words, in order; from offset on.
static bool has_line_with(const std::string& text, const std::vector<std::string>& words) {
    for (const std::string& line : lines_of(text)) {
        size_t at = 0;
        bool all = true;
        for (const std::string& word : words) {
            at = line.find(word, at);
            all = all && at != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// How many lines of the text have each of the words, in order.
static int lines_with(const std::string& text, const std::vector<std::string>& words) {
    int count = 0;
    for (const std::string& line : lines_of(text)) {
        count += has_line_with(line, words) ? 1 : 0;
    }
    return count;
}

// A click at the middle of vyx's window, through the X server.
static void click_in(const desktop* session, const screen_rect& area) {
    const std::string x = std::to_string(area.x + area.width / 2), y = std::to_string(area.y + area.height / 2);
    child_process click = spawn({"/usr/bin/xdotool", "mousemove", x, y, "click", "1"}, desktop_client_options(session));
    EXPECT_EQ(wait_exit(&click, 20000), 0);
}

// libinput's events from vyx's window: a key, and on X11 a click, which one process holding the pointer and the
// touchscreen gets once, from the pointer; with --touch the window's pointer is a touchscreen alone, and the click
// a touch.
class FbdevUdevLibinput : public FbdevUdev {
protected:
    void events_of_a_key_and_a_click(const std::vector<std::string>& choices, const char* clicked,
                                     const std::vector<std::string>& devices, const std::vector<std::string>& down,
                                     const std::vector<std::string>& up) {
        const size_t program = start("exec stdbuf -oL libinput debug-events --show-keycodes", {}, choices);
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &area_)) << err(program);
        const auto wait_for = [&](const std::vector<std::string>& words) {
            return wait_until([&] { return has_line_with(out(program), words); }, 20000);
        };
        for (const std::string& device : devices) {
            ASSERT_TRUE(wait_for({"DEVICE_ADDED", device, "seat0"})) << out(program) << err(program);
        }
        EXPECT_TRUE(desktop_press_key(&desktop_, "a"));
        EXPECT_TRUE(wait_for({"event0", "KEYBOARD_KEY", "KEY_A (30) pressed"})) << out(program);
        EXPECT_TRUE(wait_for({"event0", "KEYBOARD_KEY", "KEY_A (30) released"})) << out(program);
        if (desktop_.kind == back_end::x11) {
            click_in(&desktop_, area_);
            EXPECT_TRUE(wait_for(up)) << out(program);
            // A key after the click: once libinput has it, it has read whatever the click gave any device.
            EXPECT_TRUE(desktop_press_key(&desktop_, "b"));
            EXPECT_TRUE(wait_for({"event0", "KEYBOARD_KEY", "KEY_B (48) released"})) << out(program);
            const std::string seen = out(program);
            EXPECT_EQ(lines_with(seen, down), 1) << seen;
            EXPECT_EQ(lines_with(seen, up), 1) << seen;
            for (const char* device : {"event1", "event2"}) {
                if (strcmp(device, clicked) != 0) {
                    EXPECT_EQ(lines_with(seen, {device, "POINTER_"}) + lines_with(seen, {device, "TOUCH_"}), 0) << seen;
                }
            }
        }
        EXPECT_TRUE(still_running(programs_[program]));
    }
};

TEST_P(FbdevUdevLibinput, DebugEventsSeesAKeyAndAClickOnceFromThePointer) {
    events_of_a_key_and_a_click({}, "event1", {"vyx keyboard", "vyx pointer", "vyx touchscreen"},
                                {"event1", "POINTER_BUTTON", "BTN_LEFT (272) pressed"},
                                {"event1", "POINTER_BUTTON", "BTN_LEFT (272) released"});
}

TEST_P(FbdevUdevLibinput, DebugEventsSeesAKeyAndAClickAsATouchWithTouch) {
    events_of_a_key_and_a_click({"--touch"}, "event2", {"vyx keyboard", "vyx touchscreen"}, {"event2", "TOUCH_DOWN"},
                                {"event2", "TOUCH_UP"});
}

// How many times text has word.
static int count_of(const std::string& text, const std::string& word) {
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        count++;
    }
    return count;
}

// Xorg with its libinput driver, which opens the pointer and the touchscreen in one process, and xev as its one
// client: a click in vyx's window is one press and one release of button 1.
TEST_P(FbdevUdevLibinput, XorgSeesOneButtonPressAndOneReleasePerClick) {
    if (desktop_.kind != back_end::x11) {
        GTEST_SKIP() << "clicks: X11 only";
    }
    // A display of the row's own: the rows may run at once.
    const std::string display = ":" + std::to_string(55 + (GetParam().user != 0 ? 1 : 0));
    spawn_options chosen = options();
    chosen.set_env.push_back("VYX_FBDEV_VERBOSE=1");
    std::vector<std::string> arguments = {
        "--size", "320x240", "xinit",    "/usr/bin/xev",     "--", "/usr/lib/xorg/Xorg",
        display,  "vt1",     "-logfile", home_ + "/Xorg.log"};
    // A normal user's Xorg on /dev/fb0: the card refuses it DRM_IOCTL_SET_MASTER, which modesetting needs.
    if (GetParam().user != 0) {
        const std::string config = home_ + "/xorg.conf";
        FILE* file = fopen(config.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs("Section \"Device\"\n    Identifier \"board\"\n    Driver \"fbdev\"\nEndSection\n", file);
        fclose(file);
        arguments.push_back("-config");
        arguments.push_back(config);
    }
    programs_.push_back(spawn(under_fbdev(arguments), chosen));
    const size_t program = programs_.size() - 1;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &area_)) << err(program);
    // xev's window is mapped, and Xorg holds the three devices (it opens each, lets go and opens it again).
    const auto holds_all = [&] {
        const std::string said = err(program);
        for (const char* device : {"event0", "event1", "event2"}) {
            const std::string node = std::string(" /dev/input/") + device + "\n";
            if (count_of(said, "opened" + node) <= count_of(said, "closed" + node)) {
                return false;
            }
        }
        return has_line_with(out(program), {"MapNotify event"});
    };
    ASSERT_TRUE(wait_until(holds_all, 30000)) << out(program) << err(program) << read_file(home_ + "/Xorg.log");
    // Into xev's window at the top left of Xorg's screen.
    const std::string x = std::to_string(area_.x + 50 * area_.width / 320);
    const std::string y = std::to_string(area_.y + 50 * area_.height / 240);
    child_process click =
        spawn({"/usr/bin/xdotool", "mousemove", x, y, "click", "1"}, desktop_client_options(&desktop_));
    EXPECT_EQ(wait_exit(&click, 20000), 0);
    EXPECT_TRUE(wait_until([&] { return has_line_with(out(program), {"ButtonRelease event"}); }, 20000))
        << out(program) << err(program);
    // A key after the click: once xev has it, Xorg has read whatever the click gave any device.
    EXPECT_TRUE(desktop_press_key(&desktop_, "a"));
    EXPECT_TRUE(wait_until([&] { return has_line_with(out(program), {"KeyRelease event"}); }, 20000)) << out(program);
    const std::string seen = out(program);
    EXPECT_EQ(count_of(seen, "ButtonPress event"), 1) << seen;
    EXPECT_EQ(count_of(seen, "ButtonRelease event"), 1) << seen;
    EXPECT_EQ(count_of(seen, "button 1, same_screen YES"), 2) << seen;
    EXPECT_TRUE(still_running(programs_[program])) << err(program);
}

// tslib on the touchscreen alone, as a board's touch UI reads it: a click is one press and one release.
TEST_P(FbdevUdevLibinput, TslibOnTheTouchscreenAloneGetsAClickAsOnePressAndOneRelease) {
    if (desktop_.kind != back_end::x11) {
        GTEST_SKIP() << "clicks: X11 only";
    }
    spawn_options chosen = options();
    chosen.set_env.push_back("VYX_FBDEV_VERBOSE=1");
    chosen.set_env.push_back("TSLIB_TSDEVICE=/dev/input/event2");
    programs_.push_back(spawn(under_fbdev({"--size", "320x240", "stdbuf", "-oL", "ts_print_raw"}), chosen));
    const size_t program = programs_.size() - 1;
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &area_)) << err(program);
    ASSERT_TRUE(wait_until([&] { return has_line_with(err(program), {"opened /dev/input/event2"}); }, 20000))
        << err(program);
    click_in(&desktop_, area_);
    // Two samples: the press, and the release (pressure 0, and tslib's 0, 0 for a lifted finger).
    EXPECT_TRUE(wait_until([&] { return lines_of(out(program)).size() >= 2; }, 20000)) << out(program) << err(program);
    const std::vector<std::string> seen = lines_of(out(program));
    ASSERT_EQ(seen.size(), 2u) << out(program);
    EXPECT_EQ(seen[0].substr(seen[0].find(':')), ":    160    120    255") << out(program);
    EXPECT_EQ(seen[1].substr(seen[1].find(':')), ":      0      0      0") << out(program);
    EXPECT_TRUE(still_running(programs_[program])) << err(program);
}

INSTANTIATE_TEST_SUITE_P(Rows, FbdevUdevLibinput,
                         testing::Values(udev_row{back_end::x11, 0}, udev_row{back_end::x11, normal_user},
                                         udev_row{back_end::wayland, 0}),
                         row_name);

// --touch leaves the command no pointer and --mouse no touchscreen: not in libinput's list, not in the
// view's /dev/input or sysfs, and the node does not open. The mice stay, fed from the device that is left.
TEST_P(FbdevUdev, TouchAndMouseLeaveOutTheOtherDevice) {
    const auto script = [](const char* absent) {
        return std::string("libinput list-devices; ls /dev/input /sys/class/input; exec cat /dev/input/") + absent;
    };
    const size_t touch = start(script("event1"), {}, {"--touch"});
    EXPECT_EQ(wait_exit(&programs_[touch], 30000), 1) << err(touch);
    EXPECT_EQ(out(touch),
              libinput_device("vyx keyboard", 0, "keyboard", false, false) +
                  libinput_device("vyx touchscreen", 2, "touch", false, true, 2) +
                  "/dev/input:\nevent0\nevent2\nmice\n\n/sys/class/input:\nevent0\nevent2\ninput0\ninput2\nmice\n");
    EXPECT_EQ(err(touch), "cat: /dev/input/event1: No such file or directory\n");
    const size_t mouse = start(script("event2"), {}, {"--mouse"});
    EXPECT_EQ(wait_exit(&programs_[mouse], 30000), 1) << err(mouse);
    EXPECT_EQ(out(mouse),
              libinput_device("vyx keyboard", 0, "keyboard", false, false) +
                  libinput_device("vyx pointer", 1, "pointer", true, true) +
                  "/dev/input:\nevent0\nevent1\nmice\n\n/sys/class/input:\nevent0\nevent1\ninput0\ninput1\nmice\n");
    EXPECT_EQ(err(mouse), "cat: /dev/input/event2: No such file or directory\n");
}

// evtest on the touchscreen alone, the pointer untouched: a click in the window is one touch.
TEST_P(FbdevUdev, EvtestOnTheTouchscreenAloneGetsAClickAsATouch) {
    if (desktop_.kind != back_end::x11) {
        GTEST_SKIP() << "clicks: X11 only";
    }
    const size_t program = start("exec stdbuf -oL evtest /dev/input/event2");
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &area_)) << err(program);
    ASSERT_TRUE(wait_until([&] { return has_line_with(out(program), {"Testing ... (interrupt to exit)"}); }, 20000))
        << out(program) << err(program);
    click_in(&desktop_, area_);
    const std::vector<std::string> up = {"type 1 (EV_KEY), code 330 (BTN_TOUCH), value 0"};
    EXPECT_TRUE(wait_until([&] { return has_line_with(out(program), up); }, 20000)) << out(program);
    const std::string seen = out(program);
    EXPECT_EQ(lines_with(seen, {"type 1 (EV_KEY), code 330 (BTN_TOUCH), value 1"}), 1) << seen;
    EXPECT_EQ(lines_with(seen, up), 1) << seen;
    EXPECT_EQ(lines_with(seen, {"(ABS_MT_TRACKING_ID), value -1"}), 1) << seen;
    EXPECT_TRUE(still_running(programs_[program]));
}

// How many pixels of the image's top left (where a console's first line is) are
// not black on the screen now.
static int lit_pixels_at_top_left(desktop* session, const screen_rect& area, int width, int height) {
    const screen_image screen = desktop_grab_screen(session);
    const double scale = std::min(static_cast<double>(area.width) / width, static_cast<double>(area.height) / height);
    const int left = area.x + static_cast<int>((area.width - width * scale) / 2);
    const int top = area.y + static_cast<int>((area.height - height * scale) / 2);
    int lit = 0;
    for (int y = top; y < top + static_cast<int>(16 * scale); y++) {
        for (int x = left; x < left + static_cast<int>(40 * scale); x++) {
            lit += (screen.at(x, y) & 0xffffff) != 0 ? 1 : 0;
        }
    }
    return lit;
}

// kmscon finds the framebuffer, the KMS card and the keyboard through udev, draws
// its console on both (one picture, as two displays of one size) and runs what is
// typed in vyx's window in its shell.
TEST_P(FbdevUdev, KmsconDrawsItsConsoleAndRunsACommandTypedInTheWindow) {
    const size_t program =
        start("exec kmscon --verbose --vt=1 --no-switchvt --login -- /bin/sh", {}, {}, {fbdev_verbose});
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &area_)) << err(program);
    int lit = 0;
    wait_until(
        [&] {
            lit = lit_pixels_at_top_left(&desktop_, area_, 320, 240);
            return lit != 0;
        },
        20000, 100);
    ASSERT_GT(lit, 0) << "no console on the screen: " << err(program);
    // Its shell gets no HOME: the file goes to the test's own /tmp.
    const std::string ran = "/tmp/typed-" + std::to_string(user());
    unlink(ran.c_str());  // rows run by one process share its /tmp: an earlier row's line is not this one's
    // Its keyboard is opened on its own time: the command is typed once it has been.
    ASSERT_TRUE(wait_for_device_held(programs_[program].stderr_path, 0, 20000))
        << "kmscon never opened the keyboard: " << err(program);
    // A script of one line that appends to the file: typed once, the file holds it once.
    write_file("/tmp/once", "echo typed >> " + ran + "\n");
    const std::vector<std::string> keys = {"s",     "h", "space", "slash", "t", "m",     "p",
                                           "slash", "o", "n",     "c",     "e", "Return"};
    for (const std::string& key : keys) {
        EXPECT_TRUE(desktop_press_key(&desktop_, key.c_str())) << key;
    }
    // Its one line, once the shell has written it.
    EXPECT_TRUE(wait_until([&] { return read_file(ran).find('\n') != std::string::npos; }, 20000))
        << "the typed command did not run: " << err(program);
    EXPECT_EQ(read_file(ran), "typed\n");
    struct stat status;
    ASSERT_EQ(stat(ran.c_str(), &status), 0) << "the typed command did not run: " << err(program);
    EXPECT_EQ(status.st_uid, user());
    EXPECT_TRUE(still_running(programs_[program]));
    // Its log names each display it set a mode on and anything the card refused.
    const std::string log = err(program);
    EXPECT_NE(log.find("video_fbdev: activating display /dev/fb0 to 320x240 32 bpp"), std::string::npos) << log;
    EXPECT_NE(log.find("drm_shared: new drm device via /dev/dri/card0"), std::string::npos) << log;
    EXPECT_NE(log.find("video_drm2d: activating display"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Without user namespaces (as where they are disabled) the command runs as before,
// with one line on why it finds nothing through udev: the devices open by path.
class FbdevUdevNoNamespace : public FbdevUdev {
protected:
    bool needs_view() const override {
        return false;
    }
};

TEST_P(FbdevUdevNoNamespace, SaysSoInOneLineAndTheDevicesStillOpenByPath) {
    // Where the machine already refuses the user a namespace (a chroot), it is that
    // machine as it is; elsewhere one that disables them, made so for the command.
    const bool refused_here = namespace_refusal(normal_user) != 0;
    const std::vector<std::string> prefix = {without_namespaces, std::to_string(normal_user)};
    const size_t program =
        start("grep -qsx 'vyx keyboard' /sys/class/input/event0/device/name && echo published; exec " EVDEV_CLIENT
              " /dev/input/event0",
              refused_here ? std::vector<std::string>{} : prefix);
    ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 20000, &area_)) << err(program);
    wait_until([&] { return out(program).find("ready\n") != std::string::npos; }, 20000);
    EXPECT_EQ(out(program), "device 0 \"vyx keyboard\" direct=0\nready\n");
    EXPECT_TRUE(desktop_press_key(&desktop_, "k"));
    wait_until([&] { return out(program).find("0 EV_KEY KEY_K 0\n") != std::string::npos; }, 20000);
    EXPECT_NE(out(program).find("0 EV_KEY KEY_K 1\n"), std::string::npos) << out(program);
    EXPECT_EQ(err(program),
              refused_here
                  ? namespace_notice(normal_user)
                  : "vyx-fbdev: no namespace to publish the devices in (No space left on device): programs that "
                    "ask udev find none; /dev/fb0 and /dev/input/event0..2 still open by path\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, FbdevUdevNoNamespace, testing::Values(udev_row{back_end::x11, normal_user}), row_name);
