// vyx --demo: how the demo's end is passed on, how a quit stops the demo, and what
// the demo is started with. demo_child reports how it was started and ends as its
// environment says.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

// Runs the real vyx binary with --demo and compares its exit status, standard error and standard
// output with exact expected text. The Demo fixture makes the test process a subreaper and opens a
// desktop; start() then spawns vyx, and start_and_read_report() also waits until the demo has
// described itself in a report file. Environment variables choose the demo's behaviour, and fixed
// files under /tmp carry its answers back, so leftovers are unlinked before vyx is spawned. The
// derived fixtures add a table of cases to this base, for endings, quits, start conditions, setup
// failures and whole process trees.
static const char demo_child[] = DEMO_CHILD;
static const char report_path[] = "/tmp/demo-report";
static const char term_marker_path[] = "/tmp/demo-got-sigterm";
static const char not_executable_path[] = "/tmp/not-executable";
// The complete standard output of a run that reached its window. The 64x48 in it has to agree with
// the size that start() passes.
static const std::string both_lines = "vyx: Displaying /tmp/fb0 (64x48), windowed on display 0\nvyx: Exited\n";

// The report's lines, keyed by their first word.
static std::map<std::string, std::string> parse_report(const std::string& text) {
    std::map<std::string, std::string> report;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed still counts: it runs to the end of the text, and start
        // then moves past the end and stops the loop.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const size_t space = line.find(' ');
        // Only the first space splits, so "fds 0 1 2" is stored as "fds" with the value "0 1 2". A
        // line without a space becomes a key with an empty value, and a repeated key keeps its
        // last value.
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        start = end + 1;
    }
    return report;
}

// Our children running demo_child: demos that vyx left behind when it ended.
static std::vector<pid_t> orphaned_demos() {
    // This finds something only because SetUp made us a subreaper; otherwise orphans would go to
    // another ancestor or to init.
    std::vector<pid_t> found;
    for (const process_entry& child : processes_with_parent(getpid())) {
        // The match is by program name, so a shell that ran a demo script is not found here.
        // DemoTree goes by its list of pids instead.
        if (child.name == "demo_child") {
            found.push_back(child.pid);
        }
    }
    return found;
}

// Holds one vyx and one desktop per test. A derived fixture that overrides TearDown has to call
// this one too, or vyx and the desktop stay behind.
class Demo : public testing::Test {
protected:
    void SetUp() override {
        // A demo that a faulty vyx leaves behind becomes our child: TearDown can
        // end it, and until then it is not "gone".
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // A report or marker from an earlier test would satisfy a wait at once, or look like a
        // signal that this demo never got.
        remove_pixel_file();
        unlink(report_path);
        unlink(term_marker_path);
        ASSERT_TRUE(desktop_open(&desktop_, back_end::x11, 320, 240));
    }
    void TearDown() override {
        // vyx goes first, because a demo is handed to us only once its parent is dead. The desktop
        // that vyx draws on closes last.
        kill_child(&vyx_);
        for (const pid_t demo : orphaned_demos()) {
            // SIGKILL, since the demo may be one that ignores SIGTERM. The waitpid after it keeps
            // a zombie from showing up among our children in the next test.
            kill(demo, SIGKILL);
            waitpid(demo, nullptr, 0);
        }
        desktop_close(&desktop_);
    }

    // The size given here is also assumed by both_lines and by the expected fb0_size. An empty
    // demo_path is still passed on, as an empty argument.
    void start(const std::string& demo_path, const spawn_options& options = {}) {
        vyx_ = spawn({vyx_binary, "--windowed", "64", "48", "--demo", demo_path}, options);
    }

    // Starts vyx with demo_child, waits for the window and for the demo's report.
    void start_and_read_report(spawn_options options) {
        // options is taken by value, so this addition does not reach the caller's copy.
        options.set_env.push_back(std::string("DEMO_REPORT=") + report_path);
        start(demo_child, options);
        screen_rect rect;
        // A failed ASSERT returns from this helper only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 10000, &rect))
            << "no window; stderr: " << read_file(vyx_.stderr_path);
        // The demo renames the finished report into place after setting its handlers. Once the
        // file exists it can be read whole, and the demo can be signalled without racing its
        // startup.
        ASSERT_TRUE(wait_for_file(report_path, 10000)) << "no report; stderr: " << read_file(vyx_.stderr_path);
        report_ = parse_report(read_file(report_path));
        // A missing pid line gives atoi("") = 0, which the next check refuses. With pid 0, a later
        // kill or waitpid would address our own process group.
        demo_pid_ = atoi(report_["pid"].c_str());
        ASSERT_GT(demo_pid_, 0);
    }

    // Returns vyx's exit status after a SIGTERM. The 10 s limit leaves room for the 5 s that vyx
    // grants a demo.
    int terminate() {
        kill(vyx_.pid, SIGTERM);
        return wait_exit(&vyx_, 10000);
    }

    desktop desktop_;
    child_process vyx_;
    std::map<std::string, std::string> report_;
    // Set by start_and_read_report() only; tests that call start() alone must not use it.
    pid_t demo_pid_ = -1;
};

struct ending_case {
    const char* name;
    std::string demo_path;
    std::vector<std::string> demo_env;
    bool ignore_sigchld;  // vyx itself started with SIGCHLD ignored
    // The whole of standard error, not a part of it; empty means vyx must stay silent there.
    std::string diagnostic;
    int status;
};

// googletest calls this to name the case in its messages; without it, it would dump the struct's
// bytes.
static void PrintTo(const ending_case& c, std::ostream* out) {
    *out << c.name;
}

// Demo already derives from testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class DemoEnding : public Demo, public testing::WithParamInterface<ending_case> {};

TEST_P(DemoEnding, EndsVyxWithTheDemosStatus) {
    const ending_case& c = GetParam();
    // Would exit 0 if vyx managed to run it.
    write_file(not_executable_path, "#!/bin/sh\nexit 0\n");
    // Without any execute bit the exec is refused even for root, so the case does not depend on
    // who runs the tests.
    ASSERT_EQ(chmod(not_executable_path, 0644), 0);
    spawn_options options;
    options.set_env = c.demo_env;
    // While SIGCHLD is ignored, the kernel discards the status of ended children and a wait fails
    // with ECHILD. Status 5 can only come through if vyx copes with inheriting that setting.
    options.ignore_sigchld = c.ignore_sigchld;
    start(c.demo_path, options);
    EXPECT_EQ(wait_exit(&vyx_, 10000), c.status);
    EXPECT_EQ(read_file(vyx_.stderr_path), c.diagnostic);
    // The window lines are expected even when the demo could not be run, as vyx reports its
    // display before the demo's failure ends it.
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines);
}

// A demo killed by a signal is reported as 128 plus the signal number, so SIGKILL gives 128 + 9 =
// 137. A demo that cannot be run gives 127, whether the file is missing, unnamed or not
// executable.
INSTANTIATE_TEST_SUITE_P(
    Cases, DemoEnding,
    testing::Values(
        ending_case{"ExitsZero", demo_child, {"DEMO_EXIT=0"}, false, "", 0},
        ending_case{"ExitsThree", demo_child, {"DEMO_EXIT=3"}, false, "Demo exited with status 3\n", 3},
        ending_case{"KilledBySigkill", demo_child, {"DEMO_KILL=9"}, false, "Demo exited with status 137\n", 137},
        ending_case{"MissingFile", "/tmp/no-such-demo", {}, false, "Demo exited with status 127\n", 127},
        ending_case{"EmptyPath", "", {}, false, "Demo exited with status 127\n", 127},
        ending_case{"NotExecutable", not_executable_path, {}, false, "Demo exited with status 127\n", 127},
        ending_case{"ExitsFiveWithSigchldIgnored", demo_child, {"DEMO_EXIT=5"}, true, "Demo exited with status 5\n", 5},
        ending_case{"ExitsZeroWithSigchldIgnored", demo_child, {"DEMO_EXIT=0"}, true, "", 0}),
    [](const testing::TestParamInfo<ending_case>& row) { return std::string(row.param.name); });

class DemoQuit : public Demo, public testing::WithParamInterface<quit_way> {};

TEST_P(DemoQuit, SendsTheDemoSigtermAndReapsIt) {
    spawn_options options;
    options.set_env = {std::string("DEMO_TERM_FILE=") + term_marker_path};
    ASSERT_NO_FATAL_FAILURE(start_and_read_report(options));
    // The marker must be absent until now, so that finding it later proves the quit caused the
    // SIGTERM.
    ASSERT_NE(access(term_marker_path, F_OK), 0);
    GetParam().quit(&desktop_, vyx_.pid);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 0);
    EXPECT_EQ(read_file(term_marker_path), "SIGTERM\n");
    // A demo that was ended but not reaped would pass to us as a zombie and would not count as
    // gone.
    EXPECT_TRUE(process_gone(demo_pid_));
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines);
}

// The same expectations hold for every way of quitting that the harness lists.
INSTANTIATE_TEST_SUITE_P(Ways, DemoQuit, testing::ValuesIn(quit_ways()), quit_way_name);

TEST_F(Demo, KillsADemoThatIgnoresSigtermAfterFiveSeconds) {
    spawn_options options;
    options.set_env = {"DEMO_IGNORE_TERM=1"};
    ASSERT_NO_FATAL_FAILURE(start_and_read_report(options));
    kill(vyx_.pid, SIGTERM);
    // It gives the demo its time instead of killing it at once.
    sleep_ms(1000);
    EXPECT_TRUE(still_running(vyx_));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(demo_pid_, 0), 0);
    // About 4 of the 5 seconds are left here, so 15 s is ample. The forced kill changes the
    // diagnostic but not the status, which stays 0 for a quit.
    EXPECT_EQ(wait_exit(&vyx_, 15000), 0);
    EXPECT_TRUE(process_gone(demo_pid_));
    EXPECT_EQ(read_file(vyx_.stderr_path), "Demo did not stop within 5 seconds; sent SIGKILL\n");
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines);
}

// With vyx gone before it can act, the signal must come from something arranged beforehand, such
// as the kernel's parent-death signal.
TEST_F(Demo, IsSentSigtermWhenVyxDiesWithoutStoppingIt) {
    spawn_options options;
    options.set_env = {std::string("DEMO_TERM_FILE=") + term_marker_path};
    ASSERT_NO_FATAL_FAILURE(start_and_read_report(options));
    // SIGKILL leaves vyx no chance to stop the demo itself.
    kill_child(&vyx_);
    // Orphaned, it is ours to reap (we are its subreaper); its own alarm bounds the wait.
    int wait_status = 0;
    ASSERT_EQ(waitpid(demo_pid_, &wait_status, 0), demo_pid_);
    // The demo's SIGTERM handler ends in _exit(0), so a normal exit with 0 shows that the handler
    // ran; death by a signal would fail here.
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "wait status " << wait_status;
    EXPECT_EQ(read_file(term_marker_path), "SIGTERM\n");
}

struct environment_case {
    const char* name;
    bool inherited_descriptor;  // vyx itself started with one more descriptor open
};

static void PrintTo(const environment_case& c, std::ostream* out) {
    *out << c.name;
}

class DemoEnvironment : public Demo, public testing::WithParamInterface<environment_case> {};

TEST_P(DemoEnvironment, StartsWithItsPathTheStandardDescriptorsAndDefaultStopSignals) {
    spawn_options options;
    int inherited = -1;
    if (GetParam().inherited_descriptor) {
        // Close-on-exec here; the harness clears that in vyx's process only.
        inherited = open("/tmp/inherited", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Also catches a failed open, which gives -1. A number below 3 would be one of the
        // standard descriptors that the demo is supposed to have.
        ASSERT_GE(inherited, 3);
        options.extra_fd = inherited;
    }
    ASSERT_NO_FATAL_FAILURE(start_and_read_report(options));
    // Without this check the case could pass for the wrong reason: the demo would also lack the
    // descriptor if vyx had never received it.
    if (inherited >= 0) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(vyx_.pid) + "/fd/" + std::to_string(inherited);
        // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
        EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/tmp/inherited") << "vyx itself must have it";
        close(inherited);
    }
    char cwd[PATH_MAX] = {};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

    EXPECT_EQ(report_["argc"], "1");
    EXPECT_EQ(report_["argv0"], demo_child);
    EXPECT_EQ(report_["fds"], "0 1 2");
    EXPECT_EQ(report_["cwd"], cwd);
    // vyx must be the direct parent, with no shell or helper process in between.
    EXPECT_EQ(report_["ppid"], std::to_string(vyx_.pid));
    // Caught signals return to their default on exec, but ignored and blocked ones stay so. A
    // setting that leaked from vyx would therefore read "ignored" or "blocked" here.
    EXPECT_EQ(report_["SIGINT"], "default unblocked");
    EXPECT_EQ(report_["SIGTERM"], "default unblocked");
    EXPECT_EQ(report_["SIGHUP"], "default unblocked");
    EXPECT_EQ(report_["SIGPIPE"], "default unblocked");
    // Started only once the pixel file is there at full size.
    EXPECT_EQ(report_["fb0_size"], std::to_string(64 * 48 * 4));
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoEnvironment,
                         testing::Values(environment_case{"Plain", false},
                                         environment_case{"VyxInheritedADescriptor", true}),
                         [](const testing::TestParamInfo<environment_case>& row) {
                             return std::string(row.param.name);
                         });

struct setup_failure_case {
    const char* name;
    // Runs before vyx is spawned and may change the file system or the spawn options.
    std::function<void(spawn_options*)> prepare;
    std::string diagnostic;
};

static void PrintTo(const setup_failure_case& c, std::ostream* out) {
    *out << c.name;
}

class DemoAfterSetup : public Demo, public testing::WithParamInterface<setup_failure_case> {};

TEST_P(DemoAfterSetup, IsNotStartedWhenThePixelFileOrTheDisplayFails) {
    spawn_options options;
    options.set_env = {std::string("DEMO_REPORT=") + report_path};
    GetParam().prepare(&options);
    // The ASSERT inside a prepare function returns from that function only, so a failure there has
    // to be noticed here before vyx is started.
    if (HasFatalFailure()) {
        return;
    }
    start(demo_child, options);
    EXPECT_EQ(wait_exit(&vyx_, 10000), 1);
    EXPECT_EQ(read_file(vyx_.stderr_path), GetParam().diagnostic);
    // Even the line announcing the display must be missing, because setup failed before it was
    // due.
    EXPECT_EQ(read_file(vyx_.stdout_path), "");
    // One started all the same would outlive vyx, as our child by now.
    EXPECT_TRUE(orphaned_demos().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoAfterSetup,
    testing::Values(setup_failure_case{"PixelFileIsADirectory",
                                       [](spawn_options*) { ASSERT_EQ(mkdir("/tmp/fb0", 0755), 0); },
                                       "open /tmp/fb0: Is a directory\n"},
                    setup_failure_case{"NoDisplay",
                                       [](spawn_options* o) {
                                           // Naming the driver keeps SDL from falling back to
                                           // another one when DISPLAY is missing, and it fixes the
                                           // wording of the message.
                                           o->set_env.push_back("SDL_VIDEODRIVER=x11");
                                           o->unset_env = {"DISPLAY"};
                                       },
                                       "SDL_Init failed: x11 not available\n"}),
    [](const testing::TestParamInfo<setup_failure_case>& row) { return std::string(row.param.name); });

// The demo's whole tree: scripts that leave their program behind, background
// helpers, a stopped demo, orphans by the hundred. Every process the tree writes
// into pids_path must be gone when vyx has ended.
static const char pids_path[] = "/tmp/tree-pids";
static const char script_path[] = "/tmp/demo.sh";
static const char orphans_done_path[] = "/tmp/orphans-done";

// How the run is brought to its end: the demo finishes unprompted, vyx alone gets SIGTERM, the
// listed processes are stopped before that, or the whole process group gets SIGINT.
enum class tree_ending { by_itself, sigterm, stopped_then_sigterm, sigint_to_group };

struct tree_case {
    const char* name;
    std::string script;  // run as the demo by /bin/sh; empty: demo_child itself
    std::vector<std::string> env;
    tree_ending ending;
    // An exact count, checked again after vyx has ended. It covers only processes that the script
    // or demo_child writes down.
    size_t processes;  // lines expected in pids_path
    int status;
    std::string diagnostic;
    std::string term_marker;  // what DEMO_TERM_FILE holds afterwards
    // Empty means the file is not looked at, unlike term_marker, which is compared in every case.
    std::string int_marker;   // what DEMO_INT_FILE holds afterwards
};

static void PrintTo(const tree_case& c, std::ostream* out) {
    *out << c.name;
}

static std::vector<pid_t> read_pids() {
    return read_pid_file(pids_path);
}

// The state letter of /proc/PID/stat, or 0.
static char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    // The text reads "PID (name) STATE ...", and the name may itself hold spaces or parentheses,
    // so the search runs from the end. In "42 (a) b) T 1" the last ')' is followed by a space and
    // then T.
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// Zombies whose parent is pid: ended children nobody reaped.
static int zombies_of(pid_t pid) {
    int zombies = 0;
    for (const process_entry& child : processes_with_parent(pid)) {
        // Only state Z counts; children that are still running are not a reaping failure.
        zombies += child.state == 'Z' ? 1 : 0;
    }
    return zombies;
}

class DemoTree : public Demo, public testing::WithParamInterface<tree_case> {
protected:
    void TearDown() override {
        // Whatever a faulty vyx left behind is ours (subreaper): end it.
        kill_listed_processes(pids_path);
        // The base then ends vyx and closes the desktop. It could not have found the script's
        // shell, as it looks for demo_child by name.
        Demo::TearDown();
    }
};

TEST_P(DemoTree, LeavesNoProcessOfTheDemoBehind) {
    const tree_case& c = GetParam();
    // Pids are appended to this file, so old lines would spoil the count and name processes that
    // are not ours.
    unlink(pids_path);
    unlink(orphans_done_path);
    spawn_options options;
    options.set_env = c.env;
    options.set_env.push_back(std::string("CHILD=") + demo_child);
    // Deliberately a different name from DEMO_PIDS. A helper that the script records through $!
    // would otherwise add its own pid as well and be counted twice.
    options.set_env.push_back(std::string("PIDS=") + pids_path);
    options.set_env.push_back(std::string("DEMO_TERM_FILE=") + term_marker_path);
    // The group signal is sent to -vyx_.pid, so vyx has to lead a group of its own that does not
    // contain the test.
    options.own_process_group = c.ending == tree_ending::sigint_to_group;
    std::string demo_path = demo_child;
    if (!c.script.empty()) {
        write_file(script_path, "#!/bin/sh\n" + c.script);
        ASSERT_EQ(chmod(script_path, 0755), 0);
        demo_path = script_path;
    }
    start(demo_path, options);

    // A demo that ends by itself may already have taken vyx with it, so there is no window to wait
    // for in that case.
    if (c.ending != tree_ending::by_itself) {
        // The whole tree is up before vyx is told to quit.
        wait_until([&] { return read_pids().size() >= c.processes; }, 10000, 10);
        // The wait accepts more lines than expected and may also time out; this check settles the
        // exact number.
        ASSERT_EQ(read_pids().size(), c.processes) << read_file(vyx_.stderr_path);
        screen_rect rect;
        ASSERT_TRUE(desktop_find_vyx_window(&desktop_, 10000, &rect)) << read_file(vyx_.stderr_path);
    }
    switch (c.ending) {
        case tree_ending::by_itself:
            break;
        case tree_ending::sigterm:
            kill(vyx_.pid, SIGTERM);
            break;
        case tree_ending::stopped_then_sigterm:
            for (const pid_t pid : read_pids()) {
                kill(pid, SIGSTOP);
                // SIGSTOP takes effect asynchronously, so each process is seen in state T before
                // vyx gets its signal.
                wait_until([&] { return process_state(pid) == 'T'; }, 5000, 10);
                ASSERT_EQ(process_state(pid), 'T');
            }
            // A stopped process keeps SIGTERM pending until it is continued. The expected marker
            // and the absence of the SIGKILL diagnostic show that the demo was resumed in time to
            // handle it.
            kill(vyx_.pid, SIGTERM);
            break;
        // demo_child notes SIGINT and goes on running, so it still needs the SIGTERM from vyx;
        // that is why this case expects both markers.
        case tree_ending::sigint_to_group:
            // The interrupt key: the terminal signals its whole foreground group.
            kill(-vyx_.pid, SIGINT);
            break;
    }
    // Within the 5 s bound and its SIGKILL, with time to spare.
    EXPECT_EQ(wait_exit(&vyx_, 15000), c.status);
    EXPECT_EQ(read_file(vyx_.stderr_path), c.diagnostic);
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines);
    const std::vector<pid_t> pids = read_pids();
    EXPECT_EQ(pids.size(), c.processes);
    for (const pid_t pid : pids) {
        // Covers zombies too: one that vyx left unreaped would now be our child and still exist.
        EXPECT_TRUE(process_gone(pid)) << "process " << pid << " outlived vyx";
    }
    EXPECT_EQ(read_file(term_marker_path), c.term_marker);
    if (!c.int_marker.empty()) {
        EXPECT_EQ(read_file("/tmp/demo-got-sigint"), c.int_marker);
    }
}

static const std::string killed_line = "Demo did not stop within 5 seconds; sent SIGKILL\n";

// WrapperWithoutExec counts 2 because the shell writes $$ and demo_child adds itself through
// DEMO_PIDS. Its "echo after" would spoil the exact standard output if the shell outlived its
// child, so the shell must be ended as well. After a quit the status is 0 whatever became of the
// shell, while a script that exits 3 by itself still gives 3 although a helper had to be stopped.
INSTANTIATE_TEST_SUITE_P(Kinds, DemoTree,
                         testing::Values(
                             // The real program is the script's child: the script dies on SIGTERM first.
                             tree_case{"WrapperWithoutExec",
                                       "echo $$ >> \"$PIDS\"\nDEMO_PIDS=\"$PIDS\" \"$CHILD\"\necho after\n",
                                       {},
                                       tree_ending::sigterm,
                                       2,
                                       0,
                                       "",
                                       "SIGTERM\n",
                                       ""},
                             tree_case{"BackgroundHelperThenExitZero",
                                       "\"$CHILD\" &\necho $! >> \"$PIDS\"\nexit 0\n",
                                       {},
                                       tree_ending::by_itself,
                                       1,
                                       0,
                                       "",
                                       "SIGTERM\n",
                                       ""},
                             tree_case{"WrapperExitsThreeLeavingAHelper",
                                       "\"$CHILD\" &\necho $! >> \"$PIDS\"\nexit 3\n",
                                       {},
                                       tree_ending::by_itself,
                                       1,
                                       3,
                                       "Demo exited with status 3\n",
                                       "SIGTERM\n",
                                       ""},
                             tree_case{
                                 "DescendantIgnoresSigterm",
                                 "echo $$ >> \"$PIDS\"\nDEMO_IGNORE_TERM=1 \"$CHILD\" &\necho $! >> \"$PIDS\"\nwait\n",
                                 {},
                                 tree_ending::sigterm,
                                 2,
                                 0,
                                 killed_line,
                                 "",
                                 ""},
                             tree_case{"StoppedDemo",
                                       "",
                                       {std::string("DEMO_PIDS=") + pids_path},
                                       tree_ending::stopped_then_sigterm,
                                       1,
                                       0,
                                       "",
                                       "SIGTERM\n",
                                       ""},
                             tree_case{"StoppedWrapperAndProgram",
                                       "echo $$ >> \"$PIDS\"\nDEMO_PIDS=\"$PIDS\" \"$CHILD\"\n",
                                       {},
                                       tree_ending::stopped_then_sigterm,
                                       2,
                                       0,
                                       "",
                                       "SIGTERM\n",
                                       ""},
                             tree_case{"InterruptKeyReachesTheDemoToo",
                                       "",
                                       {std::string("DEMO_PIDS=") + pids_path, "DEMO_INT_FILE=/tmp/demo-got-sigint"},
                                       tree_ending::sigint_to_group,
                                       1,
                                       0,
                                       "",
                                       "SIGTERM\n",
                                       "SIGINT\n"}),
                         [](const testing::TestParamInfo<tree_case>& row) { return std::string(row.param.name); });

TEST_F(Demo, ReapsOrphansAsTheyEnd) {
    unlink(orphans_done_path);
    // Each subshell exits at once and orphans its sleep, 100 times over. The final exec keeps the
    // script's pid, so the demo vyx started goes on running while the orphans end.
    write_file(script_path, std::string("#!/bin/sh\n") +
                                "i=0\nwhile [ $i -lt 100 ]; do (sleep 0.01 &); i=$((i+1)); done\n"
                                "echo done > " +
                                orphans_done_path + "\nexec \"$CHILD\"\n");
    ASSERT_EQ(chmod(script_path, 0755), 0);
    spawn_options options;
    options.set_env = {std::string("CHILD=") + demo_child};
    start(script_path, options);
    // The file is written after the loop, so by then all 100 sleeps have been launched.
    ASSERT_TRUE(wait_for_file(orphans_done_path, 20000)) << read_file(vyx_.stderr_path);
    // Each orphan came to vyx and ended within 10 ms; a few frames reap them all.
    int zombies = 0;
    // Polls every 50 ms for up to 3 s, as a zombie may be seen briefly before vyx gets round to
    // it. The last count is kept for the check below.
    wait_until(
        [&] {
            zombies = zombies_of(vyx_.pid);
            return zombies <= 0;
        },
        3000, 50);
    EXPECT_EQ(zombies, 0);
    // They came to vyx, not past it to us (we are the next subreaper up).
    EXPECT_EQ(zombies_of(getpid()), 0);
    // Reaping an orphan must not be mistaken for the end of the demo itself, which would make vyx
    // exit.
    EXPECT_TRUE(still_running(vyx_));
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(read_file(vyx_.stderr_path), "");
    EXPECT_EQ(read_file(vyx_.stdout_path), both_lines);
}
