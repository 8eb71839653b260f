// vyx-fbdev: runs a command whose opens of /dev/fb0 reach vyx's /tmp/fb0 instead.
//
// With a vyx running (it holds a lock on /tmp/fb0), checks that its size is the
// command's, puts the preload library and the size into the environment, and
// execs the command, so its status is ours. With none, starts a windowed vyx of
// its own whose demo is this program again (the entry point below), which runs
// the command in it; vyx ends with the command and its status is passed on.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vyx/input_protocol.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fbdev_names.h"
#include "common/pixel_file.h"
#include "common/vyx_input_client.h"
#include "devices/console/console_launch.h"
#include "devices/console/console_typist.h"
#include "devices/drm/drm_server.h"
#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"
#include "devices/framebuffer/framebuffer_shared_create.h"
#include "devices/input/input_relay.h"
#include "devices/input/input_routing.h"
#include "launcher/launcher_command_line.h"
#include "launcher/launcher_handoff.h"
#include "launcher/launcher_namespace.h"
#include "launcher/launcher_viewer.h"

static const char pixel_file_path[] = FBDEV_PIXEL_FILE;
static const char library_name[] = "libvyx-fbdev.so";

static const char command_variable[] = FBDEV_COMMAND_VARIABLE;
static const char launcher_variable[] = FBDEV_LAUNCHER_VARIABLE;
static const char preload_variable[] = FBDEV_PRELOAD_VARIABLE;
// Set (to "1") for the entry point of a vyx of our own when the command runs on the console.
static const char on_console_variable[] = "VYX_FBDEV_ON_CONSOLE";
// Set (to "1") for the entry point of a vyx of our own under --as-root.
static const char as_root_variable[] = "VYX_FBDEV_AS_ROOT";

extern char** environ;

enum class viewer_state { absent, running, refused };

// Whether a vyx shows /tmp/fb0 now: it holds a write lock on the whole file for as
// long as it runs, and the kernel drops it however vyx ends. Says why in one line
// when the path holds what no vyx could show; the file's size in *bytes, the
// vyx's pid in *holder (0 when it cannot be named here).
static viewer_state find_viewer(fbdev_size size, int64_t* bytes, pid_t* holder) {
    // Not followed, as vyx does not: a link must not pass for vyx's file. Nor another
    // user's file: what we drew there they would read.
    pixel_file_check check;
    const int fd = pixel_file_open_own(O_RDONLY | O_CLOEXEC, &check);
    struct stat status;
    if (check.refusal == pixel_file_refusal::absent) {
        return viewer_state::absent;
    }
    if (check.refusal == pixel_file_refusal::unopened) {
        // Refused another user's file, it may be their running vyx's: the line says so.
        fprintf(stderr, "%s\n", pixel_file_refusal_line(check).c_str());
        return viewer_state::refused;
    }
    if (check.refusal == pixel_file_refusal::not_regular) {
        fprintf(stderr, "vyx-fbdev: %s is not a regular file; remove it and start vyx (vyx %" PRIu32 " %" PRIu32 ")\n",
                pixel_file_path, size.width, size.height);
        return viewer_state::refused;
    }
    if (fd < 0) {
        fprintf(stderr, "%s\n", pixel_file_refusal_line(check).c_str());
        return viewer_state::refused;
    }
    if (fstat(fd, &status) != 0) {
        fprintf(stderr, "vyx-fbdev: %s: %s\n", pixel_file_path, strerror(errno));
        close(fd);
        return viewer_state::refused;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    *bytes = static_cast<int64_t>(status.st_size);
    *holder = locked ? lock.l_pid : 0;
    close(fd);
    return locked ? viewer_state::running : viewer_state::absent;
}

// True if the running vyx's file holds one image of size and its hello (when it
// answers on the input socket) names that size; else says why, in one line.
static bool viewer_fits(fbdev_size size, int64_t bytes, const vyx_input_hello* hello) {
    const uint64_t expected = fbdev_file_bytes(size);
    if (static_cast<uint64_t>(bytes) != expected) {
        fprintf(stderr,
                "vyx-fbdev: %s holds %jd bytes but %" PRIu32 "x%" PRIu32 " needs %" PRIu64
                "; start vyx with the same size (vyx %" PRIu32 " %" PRIu32 ")\n",
                pixel_file_path, static_cast<intmax_t>(bytes), size.width, size.height, expected, size.width,
                size.height);
        return false;
    }
    if (hello != nullptr && (hello->width != size.width || hello->height != size.height)) {
        fprintf(stderr,
                "vyx-fbdev: vyx shows %" PRIu32 "x%" PRIu32 ", not %" PRIu32 "x%" PRIu32
                "; leave --size out or start vyx with that size (vyx %" PRIu32 " %" PRIu32 ")\n",
                hello->width, hello->height, size.width, size.height, size.width, size.height);
        return false;
    }
    return true;
}

// This program's own path and directory, from /proc/self/exe; empty after one line on stderr.
static std::string own_path() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "vyx-fbdev: readlink /proc/self/exe: %s\n", strerror(errno));
        return "";
    }
    return std::string(self, static_cast<size_t>(length));
}

static std::string directory_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The preload library: where the install puts it relative to this program, or
// beside it as in the build tree. Empty, after one line on stderr, if neither, or
// if its path holds what LD_PRELOAD cannot carry.
static std::string find_library(const std::string& self) {
    const std::string directory = directory_of(self);
    const std::string candidates[] = {directory + "/" VYX_FBDEV_LIBRARY_DIRECTORY "/" + library_name,
                                      directory + "/" + library_name};
    for (const std::string& candidate : candidates) {
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved) == nullptr) {
            continue;
        }
        // The dynamic loader splits LD_PRELOAD at spaces and colons: the library
        // would silently not be loaded, and the command would open the real device.
        if (strpbrk(resolved, " :") != nullptr) {
            fprintf(stderr,
                    "vyx-fbdev: %s: LD_PRELOAD cannot hold a path with a space or a colon; install vyx elsewhere\n",
                    resolved);
            return "";
        }
        return resolved;
    }
    fprintf(stderr, "vyx-fbdev: %s is neither in %s nor beside %s\n", library_name,
            (directory + "/" VYX_FBDEV_LIBRARY_DIRECTORY).c_str(), self.c_str());
    return "";
}

// vyx itself: beside this program as installed, or one directory up as in the
// build tree. Empty, after one line on stderr, if neither.
static std::string find_vyx(const std::string& self, fbdev_size size) {
    const std::string directory = directory_of(self);
    const std::string candidates[] = {directory + "/vyx", directory + "/../vyx"};
    for (const std::string& candidate : candidates) {
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved) != nullptr && access(resolved, X_OK) == 0) {
            return resolved;
        }
    }
    fprintf(stderr,
            "vyx-fbdev: no vyx is running and there is none to start beside %s; start vyx first (vyx %" PRIu32
            " %" PRIu32 ")\n",
            self.c_str(), size.width, size.height);
    return "";
}

// LD_PRELOAD for the command: ours first; any library the user preloads already stays.
static std::string preload_for(const std::string& library) {
    std::string preload = library;
    const char* existing = getenv("LD_PRELOAD");
    if (existing != nullptr && existing[0] != '\0') {
        preload += ":";
        preload += existing;
    }
    return preload;
}

static std::string size_text(fbdev_size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The devices as udev and sysfs show them, in the command's own view; false if
// that view could only be half-built. Without a namespace it goes on as before.
// as_root: a normal user's command is uid 0 there.
static bool publish_devices(fbdev_size size, bool as_root) {
    const uint64_t usec = static_cast<uint64_t>(vyx_monotonic_ns()) / 1000;
    // The KMS card (devices/drm), published as libdrm lists one: card0, 226:0, on a
    // platform device; /dev/dri; its udev entry.
    const bool with_card = true;
    // --touch or --mouse leaves one input device out of the view altogether.
    const unsigned int absent = input_routing_absent_devices(getenv(FBDEV_POINTER_VARIABLE));
    std::vector<udev_entry> entries = udev_published_entries(size, usec, with_card, absent);
    // The console the VT layer names active (plymouth reads it): ours, not the machine's serial one.
    for (const char* tty : {"console", "tty0"}) {
        entries.push_back(
            {std::string("/sys/devices/virtual/tty/") + tty + "/active", udev_entry_kind::file, "tty1\n"});
    }
    // Where programs make sockets, locks and state of their own (seatd, plymouth): theirs in the view alone.
    const std::vector<std::string> layers = {"/dev", "/run"};
    const launcher_namespace_result view = launcher_namespace_enter(entries, udev_hidden_entries(), layers, as_root);
    if (view == launcher_namespace_result::failed) {
        return false;
    }
    // Our device directories are on tmpfs, not sysfs: libudev's documented switch
    // for that check.
    if (view == launcher_namespace_result::entered && setenv("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 1) != 0) {
        fprintf(stderr, "vyx-fbdev: setenv: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// The file execvp would run for name, searched here since the child may not
// allocate; name itself if it has a slash, or if no directory has it (execve then says why).
static std::string command_path(const char* name) {
    const char* path = getenv("PATH");
    if (strchr(name, '/') != nullptr) {
        return name;
    }
    const std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= directories.size();) {
        size_t end = directories.find(':', start);
        end = end == std::string::npos ? directories.size() : end;
        const std::string directory = end > start ? directories.substr(start, end - start) : ".";
        const std::string candidate = directory + "/" + name;
        struct stat status;
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

// The command on the console: where the stop signals go, 0 when there is none.
static volatile pid_t console_command = 0;

static void forward_to_console_command(int signal_number) {
    const pid_t pid = console_command;
    const int caller_errno = errno;
    // Its process group, as the console's ^C reaches; itself if it left that group.
    if (pid > 0 && kill(-pid, signal_number) != 0) {
        kill(pid, signal_number);
    }
    errno = caller_errno;
}

static const int forwarded_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// In the fresh child: a session of its own with the console as its controlling
// terminal and standard descriptors, then the command. Only async-signal-safe calls;
// an exec that fails writes its errno on report.
[[noreturn]] static void exec_on_console(const char* path, char* const* command, int slave, int report,
                                         const sigset_t* original_mask) {
    prctl(PR_SET_PDEATHSIG, SIGHUP);  // as the console hangs up, should we die
    int error = 0;
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
        error = errno;
    }
    for (int fd = 0; fd <= 2 && error == 0; fd++) {
        if (dup2(slave, fd) != fd) {
            error = errno;
        }
    }
    if (error == 0) {
        sigprocmask(SIG_SETMASK, original_mask, nullptr);
        execve(path, command, environ);
        error = errno;
    }
    ssize_t written = write(report, &error, sizeof error);
    (void)written;
    _exit(127);
}

// Runs command on a console made now, as a board's init runs a program on tty1, and
// waits for it; its status (128 + signal when killed), or env(1)'s when it cannot
// be run (1 if the console could not be made). What the console shows goes to our
// standard output, and the keys typed there come in with the window's.
static int run_on_console(char* const* command, fbdev_size size, const std::string& self) {
    const std::string path = command_path(command[0]);
    const int original = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    console_launch console;
    if (original < 0 || !console_launch_open(&console, size, original, self.c_str())) {
        fprintf(stderr, "vyx-fbdev: the console: %s\n", strerror(errno));
        if (original >= 0) {
            close(original);
        }
        return 1;
    }
    close(original);
    int report[2];
    sigset_t stops, original_mask;
    sigemptyset(&stops);
    for (int signal_number : forwarded_signals) {
        sigaddset(&stops, signal_number);
    }
    // Until the handlers are in place, a stop signal waits.
    sigprocmask(SIG_BLOCK, &stops, &original_mask);
    pid_t child = -1;
    const bool piped = pipe2(report, O_CLOEXEC) == 0;
    if (piped) {
        child = fork();
        if (child == 0) {
            exec_on_console(path.c_str(), command, console.slave, report[1], &original_mask);
        }
        close(report[1]);
    }
    const int fork_error = errno;
    console_launch_close(&console);
    if (child < 0) {
        if (piped) {
            close(report[0]);
        }
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        fprintf(stderr, "vyx-fbdev: starting %s: %s\n", command[0], strerror(fork_error));
        console_launch_stop(&console);
        return 1;
    }
    console_command = child;
    struct sigaction forward = {};
    forward.sa_handler = forward_to_console_command;
    sigemptyset(&forward.sa_mask);
    for (int signal_number : forwarded_signals) {
        struct sigaction current = {};
        sigaction(signal_number, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {  // `nohup` asked the command to go on
            sigaction(signal_number, &forward, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    console_command = 0;
    console_launch_stop(&console);
    if (got == static_cast<ssize_t>(sizeof error)) {
        // As env(1): 127 when there is no such command, 126 when it cannot be run.
        fprintf(stderr, "vyx-fbdev: %s: %s\n", command[0], strerror(error));
        return error == ENOENT ? 127 : 126;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Execs command with the preload and the input devices' relay in place; returns
// only on failure, with env(1)'s status (1 if the relay could not be started). On the
// console, runs it there and returns its status.
static int exec_command(char* const* command, const char* preload, fbdev_size size, bool on_console, bool as_root) {
    if (setenv("LD_PRELOAD", preload, 1) != 0 || setenv(FBDEV_SIZE_VARIABLE, size_text(size).c_str(), 1) != 0) {
        fprintf(stderr, "vyx-fbdev: setenv: %s\n", strerror(errno));
        return 1;
    }
    fb_var_screeninfo first_mode = framebuffer_variable_info(size);
    const char* format = getenv(FBDEV_FORMAT_VARIABLE);
    if (format != nullptr) {
        framebuffer_mode_of_format(format, size, &first_mode);
    }
    unsetenv(FBDEV_FORMAT_VARIABLE);
    // /dev/fb0's mode, which the input relay reads too (the pointer reports the
    // mode's pixels) and the card's server converts.
    int framebuffer = -1, changed = -1;
    void* page = MAP_FAILED;
    if (!framebuffer_shared_create(size.width, size.height, first_mode, &framebuffer, &changed) ||
        (page = mmap(nullptr, framebuffer_slots_offset, PROT_READ | PROT_WRITE, MAP_SHARED, framebuffer, 0)) ==
            MAP_FAILED) {
        fprintf(stderr, "vyx-fbdev: /dev/fb0's memory: %s\n", strerror(errno));
        return 1;
    }
    if (!input_relay_start(size.width, size.height, static_cast<framebuffer_shared*>(page)) ||
        !drm_server_start(size.width, size.height, framebuffer, changed)) {
        return 1;
    }
    // Who types into a console, should the command ask for one.
    const std::string self = own_path();
    if (self.empty() || setenv(FBDEV_TYPIST_PATH_VARIABLE, self.c_str(), 1) != 0) {
        return 1;
    }
    if (!publish_devices(size, as_root)) {
        return 1;
    }
    unsetenv(FBDEV_POINTER_VARIABLE);  // the relay and the view have it; the preload reads the relay's page
    if (on_console) {
        return run_on_console(command, size, self);
    }
    execvp(command[0], command);
    // As env(1): 127 when there is no such command, 126 when it cannot be run.
    const int error = errno;
    fprintf(stderr, "vyx-fbdev: %s: %s\n", command[0], strerror(error));
    return error == ENOENT ? 127 : 126;
}

// The demo of a vyx that the launcher started: takes the launcher's streams back
// from vyx's and runs the command. Nothing of ours is left in its environment.
static int run_entry(const char* packed) {
    const std::string launcher_text = getenv(launcher_variable) != nullptr ? getenv(launcher_variable) : "";
    const std::string preload = getenv(preload_variable) != nullptr ? getenv(preload_variable) : "";
    const char* size_value = getenv(FBDEV_SIZE_VARIABLE);
    const bool on_console = getenv(on_console_variable) != nullptr;
    const bool as_root = getenv(as_root_variable) != nullptr;
    unsetenv(on_console_variable);
    unsetenv(as_root_variable);
    std::vector<std::string> words;
    const bool unpacked = launcher_unpack_command(packed, &words);
    unsetenv(command_variable);
    unsetenv(launcher_variable);
    unsetenv(preload_variable);
    // SDL's driver choices were the command's, kept from vyx: they are its again.
    launcher_viewer_restore_environment();
    char* end = nullptr;
    const long launcher = strtol(launcher_text.c_str(), &end, 10);
    if (!unpacked || launcher <= 0 || *end != '\0' || preload.empty() || size_value == nullptr) {
        fprintf(stderr, "vyx-fbdev: started without a command\n");
        return 1;
    }
    if (!launcher_handoff_take(static_cast<pid_t>(launcher))) {
        fprintf(stderr, "vyx-fbdev: taking the streams of process %ld: %s\n", launcher, strerror(errno));
        return 1;
    }
    std::vector<char*> command;
    for (std::string& word : words) {
        command.push_back(word.data());
    }
    command.push_back(nullptr);
    fbdev_size size;
    if (!fbdev_parse_size(size_value, &size)) {
        fprintf(stderr, "vyx-fbdev: started without a size\n");
        return 1;
    }
    return exec_command(command.data(), preload.c_str(), size, on_console, as_root);
}

// Started with 0, 1 or 2 closed, we would hand the command nothing to take as its
// own: it gets /dev/null there instead, as vyx's demo would.
static void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number is fd itself.
            const int opened = open("/dev/null", O_RDWR);
            if (opened > 2) {
                close(opened);
            }
        }
    }
}

// No vyx running: one of our own, windowed at size, ending with the command.
static int run_in_own_viewer(const std::string& self, const std::string& preload, fbdev_size size, char* const* command,
                             bool on_console, bool as_root) {
    open_missing_standard_descriptors();
    const std::string vyx = find_vyx(self, size);
    if (vyx.empty()) {
        return 1;
    }
    std::vector<std::string> environment = {
        std::string(command_variable) + "=" + launcher_pack_command(command),
        std::string(launcher_variable) + "=" + std::to_string(getpid()),
        std::string(preload_variable) + "=" + preload,
        std::string(FBDEV_SIZE_VARIABLE) + "=" + size_text(size),
    };
    if (on_console) {
        environment.push_back(std::string(on_console_variable) + "=1");
    }
    if (as_root) {
        environment.push_back(std::string(as_root_variable) + "=1");
    }
    launcher_viewer viewer;
    if (!launcher_viewer_open(&viewer, vyx, size, self, environment)) {
        return 1;
    }
    const int status = launcher_viewer_wait(&viewer);
    launcher_viewer_close(&viewer);
    return status;
}

int main(int argc, char** argv) {
    // vyx starts its demo with no arguments; a user cannot reach here without them.
    const char* packed = getenv(command_variable);
    if (argc == 1 && packed != nullptr) {
        return run_entry(packed);
    }
    const char* console = getenv(FBDEV_TYPIST_VARIABLE);
    if (argc == 1 && console != nullptr) {
        return console_typist_run(console);
    }
    launcher_command_line command_line = launcher_parse_command_line(argc, argv);
    if (!command_line.run) {
        return command_line.exit_status;
    }
    // For the card's server and the input relay of the command, here or in the vyx we start.
    const char* pointer = input_routing_choice_name(command_line.pointer == launcher_pointer::touch,
                                                    command_line.pointer == launcher_pointer::mouse);
    if (setenv(FBDEV_FORMAT_VARIABLE, command_line.format, 1) != 0 || setenv(FBDEV_POINTER_VARIABLE, pointer, 1) != 0) {
        fprintf(stderr, "vyx-fbdev: setenv: %s\n", strerror(errno));
        return 1;
    }
    const std::string self = own_path();
    const std::string library = self.empty() ? "" : find_library(self);
    if (library.empty()) {
        return 1;
    }
    int64_t bytes = 0;
    pid_t holder = 0;
    const viewer_state state = find_viewer(command_line.size, &bytes, &holder);
    if (state == viewer_state::refused) {
        return 1;
    }
    const std::string preload = preload_for(library);
    if (state == viewer_state::absent) {
        return run_in_own_viewer(self, preload, command_line.size, command_line.command, command_line.console,
                                 command_line.as_root);
    }
    // The running vyx says its size in its hello; one that does not answer is
    // taken to be at the size given, or the default.
    vyx_input_hello hello = {};
    const int socket = vyx_input_connect(&hello);
    if (socket < 0 && errno == ECONNABORTED && !command_line.size_given) {
        // No hello, so no size: the pixel file's would be a guess.
        fprintf(stderr,
                "vyx-fbdev: vyx refused the connection: it serves at most %d programs; end one, or give --size\n",
                VYX_INPUT_MOST_PEERS);
        return 1;
    }
    if (socket < 0 && !command_line.size_given) {
        // vyx never answers on a name another program bound first: its size
        // cannot be learned, and guessing it would blame the size.
        const pid_t listener = vyx_input_listener();
        if (holder != 0 && listener != 0 && listener != holder) {
            char name[64];
            snprintf(name, sizeof name, "%s%u", VYX_INPUT_SOCKET_PREFIX, static_cast<unsigned>(getuid()));
            fprintf(stderr,
                    "vyx-fbdev: input socket %s is held by another program (process %d), not vyx; end it, or give "
                    "--size\n",
                    name, static_cast<int>(listener));
            return 1;
        }
    }
    if (socket >= 0) {
        close(socket);
        if (!command_line.size_given) {
            command_line.size.width = hello.width;
            command_line.size.height = hello.height;
        }
    }
    if (!viewer_fits(command_line.size, bytes, socket >= 0 ? &hello : nullptr)) {
        return 1;
    }
    return exec_command(command_line.command, preload.c_str(), command_line.size, command_line.console,
                        command_line.as_root);
}
