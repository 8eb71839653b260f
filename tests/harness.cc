/*
 * Runs programs and whole display sessions for the tests, and observes them from outside through
 * exit statuses, output files, screen pixels and the mapped pixel file. spawn starts a program,
 * and wait_exit or kill_child reaps it and sets its pid to -1, so later calls on the same child do
 * nothing. Above that sit two kinds of session: an X server with openbox, and a headless sway
 * driven through its command-line clients. The desktop_ functions choose between them by
 * session->kind, which desktop_open sets first. Waiting is done by polling against a now_ms
 * deadline. Input and close requests on X need the window that desktop_find_vyx_window stored.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

const char vyx_binary[] = VYX_BINARY;

// The steady clock keeps deadlines right when the system's time of day is changed during a test.
static int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The first path component below /tmp of path, or "" when path is not there.
static std::string component_below_tmp(const std::string& path) {
    // "/tmp/ci/build" gives "ci": the next slash is at 7, so two characters are taken from 5.
    // "/tmp/tool" has no further slash and gives "tool"; "/tmp" itself gives "".
    if (path.compare(0, 5, "/tmp/") != 0) {
        return "";
    }
    return path.substr(5, path.find('/', 5) == std::string::npos ? std::string::npos : path.find('/', 5) - 5);
}

// Covers /tmp with an empty tmpfs that this process and its later children see, then binds back
// the directories the tests run from. The namespaces are made on the first successful call; a
// later call mounts another tmpfs on top, perhaps of another size. It needs the right to mount.
// Namespaces belong to the calling thread and what it starts, so call this before other threads
// exist.
bool harness_private_tmp(uint64_t tmpfs_bytes) {
    static bool unshared = false;
    // The real /tmp, still reachable once covered, and what of it the tests need.
    static int real_tmp = -1;
    static std::vector<std::string> needed;
    if (!unshared) {
        // The new network namespace also has its own abstract Unix sockets, so X servers started
        // here do not meet the host's display sockets.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            return false;
        }
        // Keep our mounts from leaking back to the host's namespace.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        unshared = true;
        // A checkout or build tree under /tmp (a CI clone, say) must stay visible.
        char resolved[PATH_MAX];
        // The test binary, vyx and the working directory. They are resolved first, so that a
        // symbolic link leading into /tmp is recognised too.
        std::vector<std::string> paths;
        if (realpath("/proc/self/exe", resolved) != nullptr) {
            paths.push_back(resolved);
        }
        if (realpath(vyx_binary, resolved) != nullptr) {
            paths.push_back(resolved);
        }
        if (getcwd(resolved, sizeof resolved) != nullptr) {
            paths.push_back(resolved);
        }
        for (const std::string& path : paths) {
            const std::string component = component_below_tmp(path);
            // Each component may be listed once: a second mkdir of the same mount point would fail
            // and with it the whole call.
            if (!component.empty() && std::find(needed.begin(), needed.end(), component) == needed.end()) {
                needed.push_back(component);
            }
        }
        // This must come before the tmpfs is mounted. The descriptor keeps pointing at the covered
        // directory, which the path /tmp no longer reaches, and it stays open for later calls.
        real_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // World-writable and sticky like an ordinary /tmp, so programs run as another user can create
    // files there. With tmpfs_bytes 0 the kernel's default size applies.
    std::string options = "mode=1777";
    if (tmpfs_bytes > 0) {
        options += ",size=" + std::to_string(tmpfs_bytes);
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0) {
        return false;
    }
    for (const std::string& component : needed) {
        const std::string target = "/tmp/" + component;
        // Going through /proc/self/fd leads to the directory behind the descriptor, below the
        // tmpfs. The mount point made next is a directory, so the component has to be one too.
        const std::string source = "/proc/self/fd/" + std::to_string(real_tmp) + "/" + component;
        if (mkdir(target.c_str(), 0755) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

// The process id keeps test processes running side by side apart, the counter the calls within
// one. The first spawn of process 1234 gets /tmp/vyx-test-1234-1.out and /tmp/vyx-test-1234-2.err.
static std::string fresh_output_path(const char* kind) {
    static int counter = 0;
    return "/tmp/vyx-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + kind;
}

// Starts argv with its output going to two fresh files, whose paths are returned with the pid.
// Strings and pointer arrays are built before the fork, so the child allocates no memory. A
// program that cannot be executed is not reported here: it shows up as exit status 127 in
// wait_exit.
child_process spawn(const std::vector<std::string>& argv, const spawn_options& options) {
    child_process child;
    child.stdout_path = fresh_output_path("out");
    child.stderr_path = fresh_output_path("err");

    std::vector<std::string> environment;
    // Copies the test's environment without the names in unset_env and without those set_env is
    // about to define. The set_env entries are appended afterwards, so a name in both lists ends
    // up set.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string name(*entry, strcspn(*entry, "="));
        bool drop = false;
        for (const std::string& unset : options.unset_env) {
            drop = drop || unset == name;
        }
        for (const std::string& set : options.set_env) {
            // The comparison includes the equals sign: for DISPLAY it looks for "DISPLAY=" in the
            // first 8 characters, so an entry "DISPLAY_X=1" does not count as a new value for it.
            drop = drop || set.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!drop) {
            environment.push_back(*entry);
        }
    }
    environment.insert(environment.end(), options.set_env.begin(), options.set_env.end());

    std::vector<char*> argv_pointers;
    for (const std::string& arg : argv) {
        // execve takes non-const pointers but does not write through them. They point into the
        // caller's strings, which outlive the fork.
        argv_pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    argv_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (const std::string& entry : environment) {
        env_pointers.push_back(const_cast<char*>(entry.c_str()));
    }
    env_pointers.push_back(nullptr);

    // Close-on-exec applies to these descriptors, not to the copies dup2 makes, so the program
    // starts with 0, 1 and 2 and no strays from here.
    const int out = open(child.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = open(child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The inherited descriptors would work for any user. Ownership matters to a program that opens
    // its output again by name, as through /dev/stderr. A group of -1 leaves the group unchanged.
    if (options.run_as != 0) {
        fchown(out, options.run_as, static_cast<gid_t>(-1));
        fchown(err, options.run_as, static_cast<gid_t>(-1));
    }

    child.pid = fork();
    if (child.pid == 0) {
        // Never outlive the test, even if it crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Blocked and ignored signals survive execve. Without this reset the program would inherit
        // whatever the test runner had set, and a stop signal might have no effect on it.
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // An ignored SIGCHLD stays ignored in the new program: the kernel then reaps its children
        // itself, and waiting for one of them ends in ECHILD.
        signal(SIGCHLD, options.ignore_sigchld ? SIG_IGN : SIG_DFL);
        signal(SIGHUP, options.ignore_sighup ? SIG_IGN : SIG_DFL);
        dup2(in, 0);
        // With a stdout_fd from the caller, the file at stdout_path is still created but stays
        // empty.
        dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
        dup2(err, 2);
        // Clearing the descriptor flags removes close-on-exec, so this descriptor reaches the
        // program under its own number.
        if (options.extra_fd >= 0) {
            fcntl(options.extra_fd, F_SETFD, 0);
        }
        // After the dup2 calls, so that 0, 1 or 2 can be listed too, to start a program without
        // that stream.
        for (const int fd : options.closed_fds) {
            close(fd);
        }
        // The group's id is then the child's pid, so a signal to -pid reaches the program and the
        // children that stay in its group.
        if (options.own_process_group) {
            setpgid(0, 0);
        }
        // setsid also makes a new process group with the child's pid as its id. It fails for a
        // process that already leads a group, so choose either this or own_process_group.
        if (options.new_session) {
            setsid();
        }
        if (options.run_as != 0) {
            // The order matters: once setuid has given up root, groups and group id can no longer
            // be changed. Status 126 tells a failure here from a failed execve, which gives 127.
            if (setgroups(0, nullptr) != 0 || setgid(options.run_as) != 0 || setuid(options.run_as) != 0) {
                _exit(126);
            }
            // The change of user cleared it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        }
        // options.program lets the executed file differ from the argv[0] it is shown. execve does
        // not search PATH, so the name used has to be a path.
        execve(options.program.empty() ? argv_pointers[0] : options.program.c_str(), argv_pointers.data(),
               env_pointers.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process; exit would
        // run and flush them a second time.
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    return child;
}

// Follows the shell's convention: an exit status of 0 to 255 is passed on, and death by a signal
// gives 128 plus its number, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
static int decode_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

// Polls until the child ends and returns its status as decode_status gives it. The result is -1,
// which no real status can be, when there is no child to wait for or when time runs out; in the
// second case the child is killed and reaped first. In each case the pid is -1 afterwards.
int wait_exit(child_process* child, int timeout_ms) {
    if (child->pid <= 0) {
        return -1;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int wait_status = 0;
        const pid_t result = waitpid(child->pid, &wait_status, WNOHANG);
        if (result == child->pid) {
            child->pid = -1;
            return decode_status(wait_status);
        }
        // Typically ECHILD: the process is not ours or was reaped elsewhere. Its pid may be
        // reused, so it must not be signalled any more.
        if (result < 0 && errno != EINTR) {
            child->pid = -1;
            return -1;
        }
        // Checked after waitpid, so a child that has already ended is reported with its status
        // even when the timeout is 0.
        if (now_ms() >= deadline) {
            kill_child(child);
            return -1;
        }
        sleep_ms(5);
    }
}

bool still_running(const child_process& child) {
    if (child.pid <= 0) {
        return false;
    }
    siginfo_t info = {};
    // WNOWAIT leaves an ended child to be reaped, so wait_exit can still fetch its status
    // afterwards. With WNOHANG, waitid also returns 0 while the child runs; the zeroed si_pid
    // tells the two cases apart.
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// SIGKILL cannot be caught, so the wait has no time limit. Because reaping sets the pid to -1, a
// TearDown can call this even after the test has used wait_exit.
void kill_child(child_process* child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child->pid = -1;
    }
}

// Signal 0 only asks whether the process exists. EPERM means that it does, under another user, so
// only ESRCH counts as gone. A zombie still exists until its parent reaps it.
bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<pid_t> read_pid_file(const std::string& path) {
    std::vector<pid_t> pids;
    const std::string text = read_file(path);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its newline may still be being written, so it is left out: "12\n34"
        // gives just 12.
        if (end == std::string::npos) {
            break;
        }
        pids.push_back(atoi(text.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return pids;
}

void kill_listed_processes(const std::string& path) {
    for (const pid_t pid : read_pid_file(path)) {
        // Zero and negative numbers address process groups in kill, so a line that atoi turns into
        // 0 must not get through.
        if (pid > 0 && !process_gone(pid)) {
            kill(pid, SIGKILL);
            // Reaps the process if it is a child of this one; for any other, waitpid fails at once
            // instead of blocking.
            waitpid(pid, nullptr, 0);
        }
    }
}

// remove_all also takes away a directory of that name, and an absent file is no error.
void remove_pixel_file() {
    std::error_code ignored;
    std::filesystem::remove_all("/tmp/fb0", ignored);
}

// Gives "" for a file that is missing or unreadable as well as for an empty one, so a caller that
// must tell these apart has to check separately.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces any earlier content. The stream closes as the function returns, so a program spawned
// next sees the whole text.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// For the servers and window manager behind a session: found through PATH, with all output
// discarded. keep_fd, unless -1, stays open in the program under the same number, which is how the
// X server gets the pipe named in its arguments.
static pid_t start_background(const std::vector<std::string>& argv, int keep_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (keep_fd >= 0) {
            fcntl(keep_fd, F_SETFD, 0);
        }
        std::vector<char*> pointers;
        for (const std::string& arg : argv) {
            pointers.push_back(const_cast<char*>(arg.c_str()));
        }
        pointers.push_back(nullptr);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM comes first so that an X server can remove its socket and lock file; after 3 seconds
// SIGKILL follows. A pid of zero or below is ignored, so stopping twice does no harm.
static void stop_background(pid_t* pid) {
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        const int64_t deadline = now_ms() + 3000;
        while (waitpid(*pid, nullptr, WNOHANG) == 0) {
            if (now_ms() >= deadline) {
                kill(*pid, SIGKILL);
                waitpid(*pid, nullptr, 0);
                break;
            }
            sleep_ms(5);
        }
        *pid = -1;
    }
}

// A window manager following the EWMH convention sets this property on the root window to a window
// of its own. Where it is missing the call still returns Success but with count 0, so both are
// checked.
static bool window_manager_ready(Display* connection) {
    const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    const int result = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &remaining, &data);
    const bool ready = result == Success && count == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return ready;
}

// openbox announces itself (the check above) before it answers every map request:
// a window mapped just then may never be mapped, and SDL then waits for it forever.
// Maps a probe window, again if need be, until the window manager has mapped it.
static bool window_manager_maps_windows(Display* connection, int timeout_ms) {
    const Window probe = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 1, 1, 0, 0, 0);
    // Selected before the first XMapWindow; otherwise a quick MapNotify could go by unseen.
    XSelectInput(connection, probe, StructureNotifyMask);
    const int64_t deadline = now_ms() + timeout_ms;
    bool mapped = false;
    while (!mapped && now_ms() < deadline) {
        // Asked again about every 100 ms until MapNotify arrives: a request the window manager
        // missed is not repeated by anyone else, and mapping an already mapped window does
        // nothing.
        XMapWindow(connection, probe);
        XFlush(connection);
        const int64_t retry_at = now_ms() + 100;
        XEvent event;
        while (!mapped && now_ms() < retry_at) {
            mapped = XCheckTypedWindowEvent(connection, probe, MapNotify, &event) == True;
            if (!mapped) {
                sleep_ms(5);
            }
        }
    }
    XDestroyWindow(connection, probe);
    XSync(connection, False);
    return mapped;
}

// Connects to the X server started as session->xvfb once it has written its display
// number to display_fd, then starts openbox if asked.
static bool x_session_connect(x_session* session, int display_fd, bool with_window_manager) {
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    // Reads up to the newline: "99\n" becomes display ":99". If the server dies first, read
    // returns 0 at end of file and the empty number is taken as failure.
    while (read(display_fd, &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(display_fd);
    if (number.empty()) {
        x_session_close(session);
        return false;
    }
    session->display_name = ":" + number;
    // Programs started later without a DISPLAY of their own, openbox and press_key's xdotool among
    // them, inherit it from here. It stays set after the session is closed.
    setenv("DISPLAY", session->display_name.c_str(), 1);
    // Windows may vanish under our feet (vyx quitting); Xlib's default would exit the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    session->connection = XOpenDisplay(session->display_name.c_str());
    if (session->connection == nullptr) {
        x_session_close(session);
        return false;
    }
    if (with_window_manager) {
        session->window_manager = start_background({"openbox", "--sm-disable"}, -1);
        const int64_t deadline = now_ms() + 10000;
        // Readiness is tested in two steps, the announcement first and then a real window, each
        // with 10 seconds of its own.
        while (!window_manager_ready(session->connection)) {
            if (now_ms() >= deadline) {
                x_session_close(session);
                return false;
            }
            sleep_ms(20);
        }
        if (!window_manager_maps_windows(session->connection, 10000)) {
            x_session_close(session);
            return false;
        }
    }
    return true;
}

// Starts Xvfb with one screen and leaves the rest to x_session_connect. Depth 24 makes pixel
// values read as 0xRRGGBB. With -noreset the server keeps its state when its last client
// disconnects.
bool x_session_open(x_session* session, int width, int height, bool with_window_manager) {
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    session->xvfb = start_background({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", screen,
                                      "-nolisten", "tcp", "-noreset"},
                                     display_pipe[1]);
    // Our copy of the write end has to go: while it is open, the read in x_session_connect would
    // see no end of file from a dead server and would block forever.
    close(display_pipe[1]);
    return x_session_connect(session, display_pipe[0], with_window_manager);
}

// A monitor section giving an output one mode of width x height at (x, y). The
// dummy driver shows nothing, so only the timings' ranges matter: about 60 Hz.
static std::string dummy_monitor(const char* name, int width, int height, int x, int y) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    // Sync starts 8 pixels after the image, lasts 8 and is followed by 8 more; vertically each
    // step is one line. For 1024x768 the totals are 1048 and 771, and 1048 * 771 * 60 / 1e6 gives
    // a clock of 48.48 MHz. That is a line rate of about 46.3 kHz, inside the HorizSync range.
    const int h_total = width + 24, v_total = height + 3;
    char clock[32];
    snprintf(clock, sizeof clock, "%.2f", h_total * static_cast<double>(v_total) * 60 / 1e6);
    return std::string("Section \"Monitor\"\n  Identifier \"") + name +
           "\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n  Modeline \"" + mode + "\" " + clock + " " +
           std::to_string(width) + " " + std::to_string(width + 8) + " " + std::to_string(width + 16) + " " +
           std::to_string(h_total) + " " + std::to_string(height) + " " + std::to_string(height + 1) + " " +
           std::to_string(height + 2) + " " + std::to_string(v_total) + "\n  Option \"PreferredMode\" \"" + mode +
           "\"\n  Option \"Position\" \"" + std::to_string(x) + " " + std::to_string(y) +
           "\"\n  Option \"Enable\" \"true\"\nEndSection\n";
}

// Starts Xorg with a generated configuration in which the dummy driver offers two outputs: the
// first at the origin, the second where the caller wants it. A window manager is started as well.
bool x_session_open_two_outputs(x_session* session, int width, int height, const screen_rect& second) {
    // Xorg accepts a configuration file at an absolute path only from root.
    if (geteuid() != 0) {
        return false;
    }
    static int counter = 0;
    const std::string base = "/tmp/vyx-xorg-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    session->config_path = base + ".conf";
    // The virtual screen is the box around both outputs. A 1024x768 first output and an 800x600
    // second at (1024, 0) need max(1024, 1824) by max(768, 600), which is 1824x768.
    const int virtual_width = std::max(width, second.x + second.width);
    const int virtual_height = std::max(height, second.y + second.height);
    write_file(session->config_path,
               "Section \"Device\"\n  Identifier \"card\"\n  Driver \"dummy\"\n  VideoRam 256000\n"
               "  Option \"Monitor-DUMMY0\" \"first\"\n  Option \"Monitor-DUMMY1\" \"second\"\nEndSection\n" +
                   dummy_monitor("first", width, height, 0, 0) +
                   dummy_monitor("second", second.width, second.height, second.x, second.y) +
                   "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"card\"\n  Monitor \"first\"\n"
                   "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual " +
                   std::to_string(virtual_width) + " " + std::to_string(virtual_height) +
                   "\n  EndSubSection\nEndSection\n");
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    // The dummy driver needs no console: Xorg leaves the virtual terminals alone.
    session->xvfb = start_background({"Xorg", "-config", session->config_path, "-logfile", base + ".log", "-displayfd",
                                      std::to_string(display_pipe[1]), "-nolisten", "tcp", "-noreset"},
                                     display_pipe[1]);
    close(display_pipe[1]);
    return x_session_connect(session, display_pipe[0], true);
}

// Clients go before the server: our connection, then the window manager, then the X server. Each
// field is reset as it is dealt with, so the failure paths of x_session_connect and a later
// TearDown may both call this.
void x_session_close(x_session* session) {
    if (session->connection != nullptr) {
        XCloseDisplay(session->connection);
        session->connection = nullptr;
    }
    stop_background(&session->window_manager);
    stop_background(&session->xvfb);
    if (!session->config_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(session->config_path, ignored);
        // The log shares the configuration's base name: cutting the 5 characters of ".conf" and
        // adding ".log" gives the path that was passed to Xorg.
        std::filesystem::remove(session->config_path.substr(0, session->config_path.size() - 5) + ".log", ignored);
        session->config_path.clear();
    }
}

// Searches depth first for a window whose name equals title exactly. Looking at the root's direct
// children would not do, because a reparenting window manager such as openbox puts the window
// inside a frame of its own.
static Window find_window_below(Display* connection, Window parent, const char* title) {
    char* name = nullptr;
    if (XFetchName(connection, parent, &name) != 0 && name != nullptr) {
        const bool match = strcmp(name, title) == 0;
        XFree(name);
        if (match) {
            return parent;
        }
    }
    Window root = 0, parent_of = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // A window can vanish between being listed and being queried. The query then fails, its
    // subtree counts as empty and the search goes on.
    if (XQueryTree(connection, parent, &root, &parent_of, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            found = find_window_below(connection, children[i], title);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return found;
}

// Returns the window once it has been viewable with the same id and rectangle for settle_ms, or 0
// at the deadline. The timeout must therefore leave 300 ms beyond the window's last change.
Window find_window(x_session* session, const char* title, int timeout_ms) {
    // SDL may replace its first window when the renderer needs another visual, and
    // the window manager moves it into place: wait until id and geometry settle.
    const int settle_ms = 300;
    const int64_t deadline = now_ms() + timeout_ms;
    Window candidate = 0;
    screen_rect candidate_rect;
    int64_t candidate_since = 0;
    for (;;) {
        XSync(session->connection, False);
        Window found = find_window_below(session->connection, DefaultRootWindow(session->connection), title);
        XWindowAttributes attributes;
        // A window that exists but is not yet shown counts as not found, which also restarts the
        // settling time.
        if (found != 0 &&
            (XGetWindowAttributes(session->connection, found, &attributes) == 0 || attributes.map_state != IsViewable)) {
            found = 0;
        }
        const screen_rect rect = found != 0 ? window_rect(session, found) : screen_rect{};
        // Any change restarts the clock: a window that last moved at 100 ms is returned at 400 ms
        // at the earliest. With found at 0 this branch is taken each time, so 0 is not returned as
        // a settled window.
        if (found == 0 || found != candidate || rect.x != candidate_rect.x || rect.y != candidate_rect.y ||
            rect.width != candidate_rect.width || rect.height != candidate_rect.height) {
            candidate = found;
            candidate_rect = rect;
            candidate_since = now_ms();
        } else if (now_ms() - candidate_since >= settle_ms) {
            return candidate;
        }
        if (now_ms() >= deadline) {
            return 0;
        }
        sleep_ms(20);
    }
}

// The window's content area in screen coordinates, without the frame. If the window is gone, the
// rectangle keeps its default values.
screen_rect window_rect(x_session* session, Window window) {
    screen_rect rect;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(session->connection, window, &attributes) == 0) {
        return rect;
    }
    Window child = 0;
    // The attributes give a position relative to the parent, which is the window manager's frame,
    // so the window's corner (0, 0) is translated to the root instead.
    XTranslateCoordinates(session->connection, window, DefaultRootWindow(session->connection), 0, 0, &rect.x,
                          &rect.y, &child);
    rect.width = attributes.width;
    rect.height = attributes.height;
    return rect;
}

// Copies the root window, including the windows visible on it, into rows of 0xRRGGBB values from
// the top left. If the grab fails, the image is returned as constructed.
screen_image grab_screen(x_session* session) {
    screen_image image;
    Display* connection = session->connection;
    const Window root = DefaultRootWindow(connection);
    XWindowAttributes attributes;
    XGetWindowAttributes(connection, root, &attributes);
    XImage* grabbed =
        XGetImage(connection, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (grabbed == nullptr) {
        return image;
    }
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            image.pixels[static_cast<size_t>(y) * image.width + x] =
                static_cast<uint32_t>(XGetPixel(grabbed, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(grabbed);
    return image;
}

// Fetches a single pixel, which keeps the polling in wait_for_pixel cheap compared with a grab of
// the whole screen.
static uint32_t screen_pixel(x_session* session, int x, int y) {
    XImage* grabbed = XGetImage(session->connection, DefaultRootWindow(session->connection), x, y, 1, 1, AllPlanes,
                                ZPixmap);
    if (grabbed == nullptr) {
        // A grabbed pixel is masked to 24 bits, so this value matches no colour and the caller
        // keeps trying.
        return 0xFFFFFFFF;
    }
    const uint32_t rgb = static_cast<uint32_t>(XGetPixel(grabbed, 0, 0) & 0xFFFFFF);
    XDestroyImage(grabbed);
    return rgb;
}

// The pixel is looked at before the clock, so even a timeout of 0 makes one comparison.
bool wait_for_pixel(x_session* session, int x, int y, uint32_t rgb, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    while (screen_pixel(session, x, y) != rgb) {
        if (now_ms() >= deadline) {
            return false;
        }
        sleep_ms(10);
    }
    return true;
}

// Sends the message a window manager sends when the user clicks the close button. The program is
// asked to quit and is not cut off from the server, so its own shutdown code runs.
void send_close_request(x_session* session, Window window) {
    Display* connection = session->connection;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, window, False, NoEventMask, &event);
    XFlush(connection);
}

bool press_key(x_session* session, Window window, const char* key) {
    (void)session;
    // windowfocus --sync returns once the window has the focus; without waiting, the key could go
    // to another window. xdotool finds the display through the DISPLAY that x_session_connect set.
    child_process xdotool = spawn({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(window), "key", key});
    const int status = wait_exit(&xdotool, 10000);
    if (status != 0) {
        fprintf(stderr, "xdotool %s: status %d: %s\n", key, status, read_file(xdotool.stderr_path).c_str());
    }
    return status == 0;
}

// Moves the pointer to (x, y) and looks at the cursor image shown there. It counts as hidden when
// every pixel is fully transparent. The test is repeated up to 20 times at 25 ms intervals, so a
// visible cursor is reported after about half a second.
bool pointer_hidden_at(x_session* session, int x, int y) {
    Display* connection = session->connection;
    // With no source window and the root as destination, x and y are absolute screen coordinates.
    XWarpPointer(connection, None, DefaultRootWindow(connection), 0, 0, 0, 0, x, y);
    XSync(connection, False);
    // The server may take a moment to switch to the window's cursor.
    bool hidden = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        sleep_ms(25);
        XFixesCursorImage* cursor = XFixesGetCursorImage(connection);
        if (cursor == nullptr) {
            return false;
        }
        hidden = true;
        for (int i = 0; i < cursor->width * cursor->height; ++i) {
            // The top byte of each cursor pixel is its alpha; one pixel that is not fully
            // transparent makes the cursor visible.
            if ((cursor->pixels[i] >> 24) != 0) {
                hidden = false;
            }
        }
        XFree(cursor);
        if (hidden) {
            break;
        }
    }
    return hidden;
}

// Maps /tmp/fb0 shared, so writes on either side are seen at once by the other. pixels keeps its
// default when the file cannot be opened or mapped. The file must really hold size_bytes: mmap
// accepts a longer length, but touching pages beyond the file's end raises SIGBUS.
pixel_file pixel_file_map(size_t size_bytes) {
    pixel_file file;
    const int fd = open("/tmp/fb0", O_RDWR);
    if (fd < 0) {
        return file;
    }
    void* mapped = mmap(nullptr, size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the file in use by itself, so the descriptor is not needed any longer.
    close(fd);
    if (mapped != MAP_FAILED) {
        file.pixels = static_cast<uint32_t*>(mapped);
        file.size_bytes = size_bytes;
    }
    return file;
}

// Clearing the pointer makes a second call do nothing; munmap of the same range again could hit
// memory mapped there since.
void pixel_file_unmap(pixel_file* file) {
    if (file->pixels != nullptr) {
        munmap(file->pixels, file->size_bytes);
        file->pixels = nullptr;
    }
}

void fill_pixels(pixel_file* file, uint32_t pixel) {
    for (size_t i = 0; i < file->size_bytes / 4; ++i) {
        file->pixels[i] = pixel;
    }
}

const char* back_end_name(back_end kind) {
    return kind == back_end::x11 ? "X11" : "Wayland";
}

void PrintTo(back_end kind, std::ostream* out) {
    *out << back_end_name(kind);
}

// sway will not run as root; as root we hand the session to nobody.
static const uid_t unprivileged_user = 65534;

// Runs program with args as a client of the Wayland session; its stdout in out.
static int run_client(const desktop* session, const std::vector<std::string>& argv, std::string* out = nullptr) {
    // desktop_client_options supplies the session's sockets and the user it runs as; without them
    // the client could not connect.
    child_process client = spawn(argv, desktop_client_options(session));
    const int status = wait_exit(&client, 10000);
    if (out != nullptr) {
        *out = read_file(client.stdout_path);
    }
    if (status != 0) {
        fprintf(stderr, "%s: status %d: %s\n", argv[0].c_str(), status, read_file(client.stderr_path).c_str());
    }
    // desktop_wait_for_pixel and the window search come through here in each round of their
    // polling, so the output files would otherwise pile up in /tmp.
    unlink(client.stdout_path.c_str());
    unlink(client.stderr_path.c_str());
    return status;
}

// The socket is named explicitly, so SWAYSOCK need not be set. The status is that of run_client: 0
// on success, -1 on a timeout.
static int swaymsg(const desktop* session, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/swaymsg", "-s", session->ipc_socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_client(session, argv, out);
}

// The names in dir starting with prefix, sockets only.
static std::string socket_in(const std::string& dir, const std::string& prefix) {
    // Passing an error code makes a missing or unreadable directory look empty instead of
    // throwing, which suits a caller that polls.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        // The type matters: next to the socket wayland-1 lies an ordinary file wayland-1.lock with
        // the same prefix.
        if (name.compare(0, prefix.size(), prefix) == 0 && entry.is_socket(error)) {
            return name;
        }
    }
    return "";
}

// Starts sway on a virtual output and waits until it answers a command. After a false return sway
// may still be running and its files exist; desktop_close removes both.
static bool wayland_session_open(desktop* session, int width, int height) {
    static int counter = 0;
    const std::string base = "/tmp/vyx-wayland-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // A user of 0 means no change of user, as run_as reads it in spawn.
    session->user = geteuid() == 0 ? unprivileged_user : 0;
    session->runtime_dir = base + ".run";
    session->config_path = base + ".conf";
    // The directory holds the session's sockets and must belong to the user sway runs as, with
    // access for nobody else.
    if (mkdir(session->runtime_dir.c_str(), 0700) != 0 ||
        (session->user != 0 && chown(session->runtime_dir.c_str(), session->user, session->user) != 0)) {
        return false;
    }
    // Borderless and floating, so that a window shows its image 1:1 where sway puts it.
    write_file(session->config_path, "output HEADLESS-1 resolution " + std::to_string(width) + "x" +
                                         std::to_string(height) + " position 0 0\n"
                                         "xwayland disable\n"
                                         "default_border none\n"
                                         "default_floating_border none\n"
                                         "for_window [app_id=\"vyx\"] floating enable\n");
    spawn_options options;
    // The headless back end and the pixman renderer let sway run without a screen or a graphics
    // card, and it is told not to expect input devices.
    options.set_env = {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                       "XDG_RUNTIME_DIR=" + session->runtime_dir};
    // Keeps sway apart from any session around it. DISPLAY can also be left over from an X session
    // opened earlier in this process.
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"};
    options.run_as = session->user;
    // Whatever sway starts stays in its process group, for desktop_close to find.
    options.new_session = true;
    session->compositor = spawn({"/usr/bin/sway", "-c", session->config_path}, options);

    const int64_t deadline = now_ms() + 10000;
    // The loop ends early if sway dies, so its error output is reported without waiting out the 10
    // seconds.
    while (now_ms() < deadline && still_running(session->compositor)) {
        session->wayland_display = socket_in(session->runtime_dir, "wayland-");
        const std::string ipc = socket_in(session->runtime_dir, "sway-ipc.");
        if (!session->wayland_display.empty() && !ipc.empty()) {
            session->ipc_socket = session->runtime_dir + "/" + ipc;
            // The sockets can appear before sway serves requests; a successful query shows that it
            // does. wayland_display is a bare name within the runtime directory, while ipc_socket
            // is a full path.
            if (swaymsg(session, {"-t", "get_outputs"}) == 0) {
                return true;
            }
        }
        sleep_ms(20);
    }
    fprintf(stderr, "sway did not come up: %s\n", read_file(session->compositor.stderr_path).c_str());
    return false;
}

static bool wayland_add_output(desktop* session, int width, int height, int x, int y) {
    std::string outputs;
    if (swaymsg(session, {"-t", "get_outputs", "-r"}, &outputs) != 0) {
        return false;
    }
    // The headless back end numbers its outputs from HEADLESS-1 on.
    int count = 0;
    // Counting the names tells what the next output will be called: with HEADLESS-1 alone the
    // count is 1 and the new one is HEADLESS-2. The opening quote in the search ties a match to
    // the start of a JSON string.
    for (size_t at = outputs.find("\"HEADLESS-"); at != std::string::npos; at = outputs.find("\"HEADLESS-", at + 1)) {
        ++count;
    }
    const std::string name = "HEADLESS-" + std::to_string(count + 1);
    return swaymsg(session, {"create_output"}) == 0 &&
           swaymsg(session, {"output", name, "resolution", std::to_string(width) + "x" + std::to_string(height),
                             "position", std::to_string(x), std::to_string(y)}) == 0;
}

// Opens a session of the given kind, with a second output if second is not null. kind is stored
// first because the other desktop_ functions, desktop_close included, decide by it even after a
// failed open.
bool desktop_open(desktop* session, back_end kind, int width, int height, const screen_rect* second) {
    session->kind = kind;
    if (kind == back_end::x11) {
        return second == nullptr ? x_session_open(&session->x, width, height, true)
                                 : x_session_open_two_outputs(&session->x, width, height, *second);
    }
    return wayland_session_open(session, width, height) &&
           (second == nullptr || wayland_add_output(session, second->width, second->height, second->x, second->y));
}

// Ends the session and removes its files. On Wayland the result is false if a process that sway
// started was still there after sway had ended; on X it is true.
bool desktop_close(desktop* session) {
    if (session->kind == back_end::x11) {
        x_session_close(&session->x);
        return true;
    }
    bool all_gone = true;
    // Kept in a variable because wait_exit sets the pid to -1. It is also the group's id, since
    // sway was started with new_session.
    const pid_t group = session->compositor.pid;
    if (group > 0) {
        kill(-group, SIGTERM);
        // sway has to be reaped before the group is probed: as a zombie it would still count as a
        // member, and the session would seem to have left something behind.
        wait_exit(&session->compositor, 5000);
        // Anything left in its group outlived sway: a fault of the session, ended here.
        if (kill(-group, 0) == 0) {
            all_gone = false;
            kill(-group, SIGKILL);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(session->runtime_dir, ignored);
    std::filesystem::remove(session->config_path, ignored);
    return all_gone;
}

// Adds to the caller's options what a program needs to reach this session. The variables for the
// other display system are unset, so that SDL cannot pick the wrong one.
spawn_options desktop_client_options(const desktop* session, spawn_options options) {
    if (session->kind == back_end::x11) {
        options.set_env.push_back("DISPLAY=" + session->x.display_name);
        options.unset_env.push_back("WAYLAND_DISPLAY");
        return options;
    }
    // Without DISPLAY, SDL takes Wayland.
    options.set_env.push_back("XDG_RUNTIME_DIR=" + session->runtime_dir);
    options.set_env.push_back("WAYLAND_DISPLAY=" + session->wayland_display);
    options.unset_env.push_back("DISPLAY");
    // The sanitizer build's leak check knows what SDL's Wayland back end keeps.
    if (const char* lsan_options = getenv("VYX_WAYLAND_LSAN_OPTIONS")) {
        options.set_env.push_back(std::string("LSAN_OPTIONS=") + lsan_options);
    }
    // A user chosen by the caller is kept. Otherwise the client runs as the session's user, who
    // may enter the runtime directory with the sockets.
    if (options.run_as == 0) {
        options.run_as = session->user;
    }
    return options;
}

// vyx's native Wayland window in sway's tree: its content area, or nothing.
static const char find_in_tree[] = R"(
import json, sys
def walk(node):
    if node.get("app_id") == "vyx" and node.get("shell") == "xdg_shell" and node.get("visible"):
        r, w = node["rect"], node["window_rect"]
        print(r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"], r["x"], r["y"], r["width"], r["height"])
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(open(sys.argv[1])))
)";

// Asks sway for its window tree and has a short Python program pick out vyx's window. It prints
// eight numbers, the content area and then the frame. window_rect is relative to rect, so a rect
// at (100, 50) with a window_rect at (2, 20) gives content at (102, 70).
static bool wayland_window_rect(desktop* session, screen_rect* rect, screen_rect* frame) {
    std::string tree;
    if (swaymsg(session, {"-t", "get_tree", "-r"}, &tree) != 0) {
        return false;
    }
    const std::string tree_path = fresh_output_path("tree");
    write_file(tree_path, tree);
    // The tree goes through a file named in the arguments, because spawn connects standard input
    // to /dev/null.
    child_process python = spawn({"/usr/bin/python3", "-c", find_in_tree, tree_path});
    const int status = wait_exit(&python, 10000);
    const std::string found = read_file(python.stdout_path);
    unlink(tree_path.c_str());
    unlink(python.stdout_path.c_str());
    unlink(python.stderr_path.c_str());
    // With no matching window the output is empty and sscanf converts nothing, so fewer than 8
    // values means not found.
    return status == 0 && sscanf(found.c_str(), "%d %d %d %d %d %d %d %d", &rect->x, &rect->y, &rect->width,
                                 &rect->height, &frame->x, &frame->y, &frame->width, &frame->height) == 8;
}

// The frame openbox put around window: the window grown by _NET_FRAME_EXTENTS.
static screen_rect x_frame_rect(x_session* session, Window window, const screen_rect& content) {
    const Atom extents = XInternAtom(session->connection, "_NET_FRAME_EXTENTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // Without the property, as when no window manager has framed the window, the frame equals the
    // content.
    screen_rect frame = content;
    if (XGetWindowProperty(session->connection, window, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        count == 4) {
        // Xlib hands over 32-bit properties as an array of long, whatever the size of long. Sides
        // of 1, 1, 20 and 5 around 640x480 at (100, 100) give a frame of 642x505 at (99, 80).
        const long* sides = reinterpret_cast<const long*>(data);  // left, right, top, bottom
        frame.x -= static_cast<int>(sides[0]);
        frame.y -= static_cast<int>(sides[2]);
        frame.width += static_cast<int>(sides[0] + sides[1]);
        frame.height += static_cast<int>(sides[2] + sides[3]);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return frame;
}

// Waits for vyx's window to settle and returns its content area and, if wanted, its frame. On X it
// also stores the window in the session, so call it before desktop_press_key or
// desktop_send_close_request.
bool desktop_find_vyx_window(desktop* session, int timeout_ms, screen_rect* rect, screen_rect* frame) {
    screen_rect ignored_frame;
    if (frame == nullptr) {
        frame = &ignored_frame;
    }
    if (session->kind == back_end::x11) {
        session->window = find_window(&session->x, "vyx - Lumipane", timeout_ms);
        if (session->window == 0) {
            return false;
        }
        *rect = window_rect(&session->x, session->window);
        *frame = x_frame_rect(&session->x, session->window, *rect);
        return true;
    }
    // As on X: wait until the window has stopped moving and resizing.
    const int settle_ms = 300;
    const int64_t deadline = now_ms() + timeout_ms;
    bool have_candidate = false;
    screen_rect candidate;
    int64_t candidate_since = 0;
    while (now_ms() < deadline) {
        screen_rect current;
        // A failed query, or a tree without the window, drops the candidate, so the 300 ms start
        // afresh when the window is back. frame is written in each round and ends up from the
        // query that confirmed the candidate.
        if (!wayland_window_rect(session, &current, frame)) {
            have_candidate = false;
        } else if (!have_candidate || current.x != candidate.x || current.y != candidate.y ||
                   current.width != candidate.width || current.height != candidate.height) {
            have_candidate = true;
            candidate = current;
            candidate_since = now_ms();
        } else if (now_ms() - candidate_since >= settle_ms) {
            *rect = candidate;
            return true;
        }
        sleep_ms(30);
    }
    return false;
}

// grim's picture of the given region ("x,y wxh"; empty: everything), as PPM.
static screen_image wayland_grab(desktop* session, const std::string& region) {
    screen_image image;
    std::vector<std::string> argv = {"/usr/bin/grim", "-t", "ppm"};
    if (!region.empty()) {
        argv.insert(argv.end(), {"-g", region});
    }
    argv.push_back("-");
    std::string ppm;
    if (run_client(session, argv, &ppm) != 0) {
        return image;
    }
    int width = 0, height = 0, max_value = 0, header_length = 0;
    // %n stores how many characters were read and is not counted in the result, hence 3. For
    // "P6\n64 48\n255\n" it stores 12, and with the newline the pixels start at 13.
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max_value, &header_length) != 3 || max_value != 255) {
        return image;
    }
    // One whitespace byte ends the header.
    const size_t data = static_cast<size_t>(header_length) + 1;
    // Three bytes per pixel must be there before they are read below: 64x48 needs 13 + 9216 = 9229
    // bytes.
    if (ppm.size() < data + static_cast<size_t>(width) * height * 3) {
        return image;
    }
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const unsigned char* rgb = reinterpret_cast<const unsigned char*>(ppm.data()) + data + i * 3;
        // Packs red, green and blue into 0xRRGGBB, the same form grab_screen gives, so tests can
        // compare both back ends with the same constants.
        image.pixels[i] = static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
    }
    return image;
}

screen_image desktop_grab_screen(desktop* session) {
    return session->kind == back_end::x11 ? grab_screen(&session->x) : wayland_grab(session, "");
}

// On Wayland each look runs grim on a region of one pixel and so costs a process. The clock is
// read after the comparison, so at least one look is taken.
bool desktop_wait_for_pixel(desktop* session, int x, int y, uint32_t rgb, int timeout_ms) {
    if (session->kind == back_end::x11) {
        return wait_for_pixel(&session->x, x, y, rgb, timeout_ms);
    }
    const std::string region = std::to_string(x) + "," + std::to_string(y) + " 1x1";
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const screen_image pixel = wayland_grab(session, region);
        // The size is checked first because a failed grab gives an image with no pixel to read.
        if (pixel.width == 1 && pixel.height == 1 && pixel.at(0, 0) == rgb) {
            return true;
        }
        if (now_ms() >= deadline) {
            return false;
        }
        sleep_ms(20);
    }
}

void desktop_send_close_request(desktop* session) {
    if (session->kind == back_end::x11) {
        send_close_request(&session->x, session->window);
        return;
    }
    // Despite its name, sway's kill command asks the window to close, like the message sent on X.
    // The window is found by its app_id, so none need be stored.
    swaymsg(session, {"[app_id=vyx] kill"});
}

// key is a key name, optionally with modifiers joined by plus signs in front. On X, xdotool takes
// the whole text; for wtype it is split into separate arguments. The result tells whether the tool
// succeeded, not whether vyx reacted.
bool desktop_press_key(desktop* session, const char* key) {
    if (session->kind == back_end::x11) {
        return press_key(&session->x, session->window, key);
    }
    // wtype's keyboard appears only as it starts: a key sent at once is lost, so
    // wait first, and send press and release together (a key held down as the
    // keyboard appears can crash SDL 2.26 in xkbcommon).
    std::vector<std::string> argv = {"/usr/bin/wtype", "-s", "100"};
    std::vector<std::string> modifiers;
    std::string rest = key;
    // "ctrl+shift+f" leaves the modifiers ctrl and shift and the key "f", which becomes -M ctrl -M
    // shift -k f -m ctrl -m shift. Without a plus sign, the whole text is the key.
    for (size_t plus = rest.find('+'); plus != std::string::npos; plus = rest.find('+')) {
        modifiers.push_back(rest.substr(0, plus));
        rest = rest.substr(plus + 1);
    }
    for (const std::string& modifier : modifiers) {
        argv.insert(argv.end(), {"-M", modifier});
    }
    argv.insert(argv.end(), {"-k", rest});
    // -m releases what -M pressed, so that no modifier is still held when wtype exits.
    for (const std::string& modifier : modifiers) {
        argv.insert(argv.end(), {"-m", modifier});
    }
    return run_client(session, argv) == 0;
}

void PrintTo(const quit_way& way, std::ostream* out) {
    *out << way.name;
}

// Becomes part of the test's name, for which googletest allows no spaces or dashes and requires
// names that differ within a suite.
std::string quit_way_name(const testing::TestParamInfo<quit_way>& info) {
    return info.param.name;
}

// The ways to end vyx that a test can run through: two act on the window and three signal the
// process. The window ones need desktop_find_vyx_window to have succeeded on X. A failed
// ASSERT_TRUE in the Escape entry leaves just that function; the calling test goes on unless it
// checks for failure.
std::vector<quit_way> quit_ways() {
    return {
        {"Escape", [](desktop* d, pid_t) { ASSERT_TRUE(desktop_press_key(d, "Escape")); }},
        {"CloseRequest", [](desktop* d, pid_t) { desktop_send_close_request(d); }},
        {"Sigint", [](desktop*, pid_t pid) { kill(pid, SIGINT); }},
        {"Sigterm", [](desktop*, pid_t pid) { kill(pid, SIGTERM); }},
        {"Sighup", [](desktop*, pid_t pid) { kill(pid, SIGHUP); }},
    };
}
