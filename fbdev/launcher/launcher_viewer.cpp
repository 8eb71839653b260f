#include "launcher/launcher_viewer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vyx/viewer_contract.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_command_line.h"
#include "launcher/launcher_handoff.h"

extern char** environ;

// Where the stop signals go; 0 before the fork and after the end, when they are dropped.
static volatile pid_t forward_to = 0;

static void forward_signal(int signal_number) {
    const pid_t pid = forward_to;
    if (pid > 0) {
        kill(pid, signal_number);
    }
}

static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Carries what vyx must not see through vyx to the entry, packed as a command is.
static const char held_variable[] = "VYX_FBDEV_PROGRAM_ENVIRONMENT";

bool launcher_viewer_program_only(const char* entry) {
    // SDL 1.2's and SDL 2's driver choices, the devices SDL 1.2's fbcon and DirectFB
    // drivers and SDL 2's KMS driver open, and the renderer and GL libraries.
    static const char* const names[] = {"SDL_VIDEODRIVER",    "SDL_VIDEO_DRIVER",     "SDL_RENDER_DRIVER",
                                        "SDL_FBDEV",          "SDL_FBACCEL",          "SDL_MOUSEDEV",
                                        "SDL_MOUSEDEV_IMPS2", "SDL_MOUSEDRV",         "SDL_NOMOUSE",
                                        "SDL_NO_RAWKBD",      "SDL_VIDEO_EGL_DRIVER", "SDL_VIDEO_GL_DRIVER"};
    static const char* const prefixes[] = {"SDL_DIRECTFB_", "SDL_FBCON_", "SDL_KMSDRM_"};
    const char* equals = strchr(entry, '=');
    if (equals == nullptr) {
        return false;
    }
    const size_t length = static_cast<size_t>(equals - entry);
    for (const char* name : names) {
        if (strlen(name) == length && strncmp(entry, name, length) == 0) {
            return true;
        }
    }
    for (const char* prefix : prefixes) {
        if (strncmp(entry, prefix, strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

bool launcher_viewer_restore_environment() {
    const char* packed = getenv(held_variable);
    std::vector<std::string> entries;
    if (packed == nullptr || !launcher_unpack_command(packed, &entries)) {
        return false;
    }
    unsetenv(held_variable);
    for (const std::string& entry : entries) {
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
    }
    return true;
}

// Runs in the fresh child: only async-signal-safe calls until the exec.
[[noreturn]] static void exec_vyx(const char* path, char* const* argv, char* const* envp, int null_fd, int error_fd,
                                  const sigset_t* original_mask, pid_t parent, const char* failure,
                                  size_t failure_length) {
    // Should we be killed, vyx stops the command as on a quit rather than showing it on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(1);
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number : stop_signals) {
        struct sigaction current = {};
        sigaction(signal_number, nullptr, &current);
        // `nohup vyx-fbdev` asked to go on: vyx and the command keep ignoring hangups.
        if (current.sa_handler != SIG_IGN) {
            sigaction(signal_number, &default_action, nullptr);
        }
    }
    dup2(null_fd, STDOUT_FILENO);
    dup2(error_fd, STDERR_FILENO);
    sigprocmask(SIG_SETMASK, original_mask, nullptr);
    execve(path, argv, envp);
    ssize_t ignored = write(STDERR_FILENO, failure, failure_length);
    (void)ignored;
    _exit(1);
}

bool launcher_viewer_open(launcher_viewer* viewer, const std::string& vyx_path, fbdev_size size,
                          const std::string& entry_path, const std::vector<std::string>& environment) {
    // Everything the child needs, made before the fork.
    const std::string width = std::to_string(size.width), height = std::to_string(size.height);
    const char* argv[] = {vyx_path.c_str(), "--windowed",       width.c_str(), height.c_str(),
                          "--demo",         entry_path.c_str(), nullptr};
    std::vector<const char*> envp;
    std::vector<char*> held;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (launcher_viewer_program_only(*entry)) {
            held.push_back(*entry);
        } else if (strncmp(*entry, held_variable, sizeof held_variable - 1) != 0 ||
                   (*entry)[sizeof held_variable - 1] != '=') {
            envp.push_back(*entry);
        }
    }
    for (const std::string& entry : environment) {
        envp.push_back(entry.c_str());
    }
    std::string held_entry;
    if (!held.empty()) {
        held.push_back(nullptr);
        held_entry = std::string(held_variable) + "=" + launcher_pack_command(held.data());
        envp.push_back(held_entry.c_str());
    }
    envp.push_back(nullptr);
    const std::string failure = "vyx-fbdev: cannot execute " + vyx_path + "\n";

    viewer->listener = launcher_handoff_listen();
    if (viewer->listener < 0) {
        fprintf(stderr, "vyx-fbdev: listening for the command: %s\n", strerror(errno));
        return false;
    }
    int pipe_fds[2] = {-1, -1};
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "vyx-fbdev: pipe: %s\n", strerror(errno));
        launcher_viewer_close(viewer);
        return false;
    }
    viewer->diagnostics = pipe_fds[0];
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        fprintf(stderr, "vyx-fbdev: /dev/null: %s\n", strerror(errno));
        close(pipe_fds[1]);
        launcher_viewer_close(viewer);
        return false;
    }

    // Started with SIGCHLD ignored, the kernel would reap vyx for us and its status would be lost.
    signal(SIGCHLD, SIG_DFL);
    struct sigaction forward = {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    sigset_t blocked, original_mask;
    sigemptyset(&blocked);
    for (int signal_number : stop_signals) {
        sigaddset(&blocked, signal_number);
    }
    // Until forward_to is set, a stop would be lost; in the child it would run our handler.
    sigprocmask(SIG_BLOCK, &blocked, &original_mask);
    for (int signal_number : stop_signals) {
        struct sigaction current = {};
        sigaction(signal_number, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            sigaction(signal_number, &forward, nullptr);
        }
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        exec_vyx(vyx_path.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()), null_fd,
                 pipe_fds[1], &original_mask, parent, failure.c_str(), failure.size());
    }
    const int fork_error = errno;
    if (child > 0) {
        viewer->pid = child;
        forward_to = child;
    }
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    close(null_fd);
    close(pipe_fds[1]);
    if (child < 0) {
        fprintf(stderr, "vyx-fbdev: fork: %s\n", strerror(fork_error));
        launcher_viewer_close(viewer);
        return false;
    }
    // Our stderr gone must not kill us while vyx runs.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Writes a line of vyx's stderr to ours, unless it is the demo status we pass on as ours.
static void pass_line(const std::string& line) {
    static const char demo_status[] = VYX_DEMO_STATUS_TEXT;
    const size_t prefix = sizeof demo_status - 1;
    if (line.compare(0, prefix, demo_status) == 0 && line.size() > prefix + 1 && line.back() == '\n' &&
        line.find_first_not_of("0123456789", prefix) == line.size() - 1) {
        return;
    }
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

// Reads what the pipe has; false at its end (or on an error, which ends it too).
static bool pass_diagnostics(int fd, std::string* pending) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n <= 0) {
        if (!pending->empty()) {
            pass_line(*pending);
            pending->clear();
        }
        return false;
    }
    pending->append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending->find('\n')) != std::string::npos) {
        pass_line(pending->substr(0, end + 1));
        pending->erase(0, end + 1);
    }
    return true;
}

// Hands our streams to the entry, passes vyx's stderr on but for its "Demo exited
// with status N" (our status says it); SIGINT, SIGTERM and SIGHUP go on to vyx.
int launcher_viewer_wait(launcher_viewer* viewer) {
    std::string pending;
    // vyx holds its stderr until it ends, and what it starts gets ours instead, so
    // the pipe's end is vyx's end.
    while (viewer->diagnostics >= 0) {
        pollfd fds[2] = {{viewer->diagnostics, POLLIN, 0}, {viewer->listener, POLLIN, 0}};
        const int count = viewer->listener >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "vyx-fbdev: poll: %s\n", strerror(errno));
            break;
        }
        if (count == 2 && fds[1].revents != 0 && launcher_handoff_give(viewer->listener)) {
            close(viewer->listener);
            viewer->listener = -1;
        }
        if (fds[0].revents != 0 && !pass_diagnostics(viewer->diagnostics, &pending)) {
            close(viewer->diagnostics);
            viewer->diagnostics = -1;
        }
    }
    int wait_status = 0;
    pid_t result;
    do {
        result = waitpid(viewer->pid, &wait_status, 0);
    } while (result < 0 && errno == EINTR);
    forward_to = 0;
    if (result != viewer->pid) {
        fprintf(stderr, "vyx-fbdev: waitpid: %s\n", strerror(errno));
        return 1;
    }
    viewer->pid = -1;
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

void launcher_viewer_close(launcher_viewer* viewer) {
    if (viewer->pid > 0) {
        forward_to = 0;
        kill(viewer->pid, SIGTERM);
        while (waitpid(viewer->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        viewer->pid = -1;
    }
    if (viewer->diagnostics >= 0) {
        close(viewer->diagnostics);
        viewer->diagnostics = -1;
    }
    if (viewer->listener >= 0) {
        close(viewer->listener);
        viewer->listener = -1;
    }
}
