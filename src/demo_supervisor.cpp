#include "demo_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vyx/input_protocol.h>
#include <vyx/viewer_contract.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#ifndef SYS_close_range
#define SYS_close_range 436  // x86-64; older C libraries lack the name
#endif

// A demo that ignores SIGTERM must not hold the shutdown forever.
static const int stop_timeout_ms = 5000;
static const int stop_poll_ms = 5;

static long close_range_syscall(unsigned first, unsigned last, unsigned flags) {
    return syscall(SYS_close_range, first, last, flags);
}

void demo_close_descriptors(int64_t descriptor_limit, long (*close_range_call)(unsigned, unsigned, unsigned)) {
    if (close_range_call(3, 0xFFFFFFFFu, 0) != 0) {
        // Kernels before 5.9 lack close_range: close what the limit says can exist.
        for (int64_t fd = 3; fd < descriptor_limit; ++fd) {
            close(static_cast<int>(fd));
        }
    }
}

// Runs in the fresh child: only async-signal-safe calls until the exec.
[[noreturn]] static void demo_exec(const char* demo_path, int64_t descriptor_limit, const sigset_t* original_mask,
                                   pid_t supervisor) {
    // Should vyx die without stopping us (SIGKILL, a lost X connection), the demo
    // is asked to stop as on a quit instead of drawing on unseen.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor) {
        _exit(127);  // it died before that took hold
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGINT, &default_action, nullptr);
    sigaction(SIGTERM, &default_action, nullptr);
    // Hangups reach the demo as they would without us, unless we were started
    // ignoring them (nohup), which the demo then inherits as before.
    struct sigaction hangup = {};
    sigaction(SIGHUP, nullptr, &hangup);
    if (hangup.sa_handler != SIG_IGN) {
        sigaction(SIGHUP, &default_action, nullptr);
    }
    // A stop that arrived since the fork is pending; with the default disposition
    // back in place, unblocking delivers it to the demo as it would be after exec.
    sigprocmask(SIG_SETMASK, original_mask, nullptr);
    demo_close_descriptors(descriptor_limit, close_range_syscall);
    execl(demo_path, demo_path, static_cast<char*>(nullptr));
    _exit(127);
}

bool demo_launch(demo_supervisor* demo, const char* demo_path) {
    long descriptor_limit = sysconf(_SC_OPEN_MAX);
    if (descriptor_limit <= 3) {
        descriptor_limit = 1024;
    }

    // A demo started through a script leaves its real program behind when the
    // script dies: orphans come to us instead of init, so that we can stop them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // Started with SIGCHLD ignored, the kernel would reap the demo for us and
    // its status would be lost; we want to report it.
    signal(SIGCHLD, SIG_DFL);

    // Between fork and exec the child still runs our handler, which would swallow
    // a stop meant for the demo; keep the stop signals blocked across the fork.
    sigset_t stop_signals;
    sigset_t original_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, &original_mask);

    const pid_t supervisor = getpid();
    const pid_t child = fork();
    if (child == 0) {
        demo_exec(demo_path, descriptor_limit, &original_mask, supervisor);
    }
    const int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    if (child < 0) {
        errno = fork_errno;
        perror("fork");
        return false;
    }
    demo->demo_child = child;
    demo->supervising = true;
    return true;
}

// The exit status vyx passes on for a child's wait status.
static int demo_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

int demo_poll(demo_supervisor* demo) {
    // Orphans of the demo's tree end up as our children: reap them all as they end.
    int demo_status_found = demo_running;
    for (;;) {
        int wait_status = 0;
        const pid_t result = waitpid(-1, &wait_status, WNOHANG);
        if (result > 0) {
            if (result == demo->demo_child) {
                demo->demo_child = -1;
                demo_status_found = demo_status(wait_status);
            }
            continue;
        }
        if (result == 0 || errno == EINTR || demo->demo_child <= 0) {
            break;
        }
        // No child left while the demo is unreaped: someone else took its status.
        perror("waitpid");
        return 1;
    }
    if (demo_status_found != demo_running && demo_status_found != 0) {
        fprintf(stderr, VYX_DEMO_STATUS_TEXT "%d\n", demo_status_found);
    }
    return demo_status_found;
}

static int64_t monotonic_ms() {
    return vyx_monotonic_ns() / 1000000;
}

// One process as /proc/PID/stat tells it.
struct process_entry {
    pid_t pid;
    pid_t parent;
    bool ended;  // a zombie, or dead
};

// Reads "PID (comm) STATE PPID ..."; comm may hold spaces and parentheses.
static bool read_process_entry(pid_t pid, process_entry* entry) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    const char* name_end = nullptr;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ')') {
            name_end = c;
        }
    }
    char state = 0;
    int parent = 0;
    if (name_end == nullptr || sscanf(name_end + 1, " %c %d", &state, &parent) != 2) {
        return false;
    }
    entry->pid = pid;
    entry->parent = parent;
    entry->ended = state == 'Z' || state == 'X' || state == 'x';
    return true;
}

size_t demo_descendants(pid_t pid, pid_t* found, size_t capacity) {
    std::vector<process_entry> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* directory_entry = readdir(proc)) {
        char* end = nullptr;
        const long number = strtol(directory_entry->d_name, &end, 10);
        process_entry entry;
        if (number > 0 && *end == '\0' && read_process_entry(static_cast<pid_t>(number), &entry)) {
            processes.push_back(entry);
        }
    }
    closedir(proc);

    // Breadth first from pid: each round takes the children of the last round.
    std::vector<pid_t> tree = {pid};
    size_t count = 0;
    for (size_t next = 0; next < tree.size(); ++next) {
        for (const process_entry& entry : processes) {
            if (entry.parent == tree[next] && entry.pid != pid) {
                tree.push_back(entry.pid);
                if (!entry.ended) {
                    if (count < capacity) {
                        found[count] = entry.pid;
                    }
                    ++count;
                }
            }
        }
    }
    return count;
}

// Reaps every ended child; the demo's own status is no longer wanted here.
static void reap_ended(demo_supervisor* demo) {
    pid_t ended = 0;
    while ((ended = waitpid(-1, nullptr, WNOHANG)) > 0 || (ended < 0 && errno == EINTR)) {
        if (ended == demo->demo_child) {
            demo->demo_child = -1;
        }
    }
}

void demo_stop(demo_supervisor* demo) {
    if (!demo->supervising) {
        return;
    }
    const pid_t self = getpid();
    std::vector<pid_t> signalled;
    std::vector<pid_t> tree(256);
    const int64_t deadline = monotonic_ms() + stop_timeout_ms;
    bool killing = false;
    for (;;) {
        reap_ended(demo);
        size_t count = demo_descendants(self, tree.data(), tree.size());
        if (count > tree.size()) {
            tree.resize(count * 2);
            count = std::min(demo_descendants(self, tree.data(), tree.size()), tree.size());
        }
        // Without /proc we still know the demo itself.
        if (count == 0 && demo->demo_child > 0) {
            tree[0] = demo->demo_child;
            count = 1;
        }
        if (count == 0) {
            break;
        }
        if (!killing && monotonic_ms() >= deadline) {
            fprintf(stderr, "Demo did not stop within 5 seconds; sent SIGKILL\n");
            killing = true;
        }
        for (size_t i = 0; i < count; ++i) {
            if (killing) {
                kill(tree[i], SIGKILL);
            } else if (std::find(signalled.begin(), signalled.end(), tree[i]) == signalled.end()) {
                // Once each: a demo that cleans up on SIGTERM must not be interrupted again.
                // SIGCONT lets a stopped one act on it now rather than when continued.
                kill(tree[i], SIGTERM);
                kill(tree[i], SIGCONT);
                signalled.push_back(tree[i]);
            }
        }
        const struct timespec pause = {0, stop_poll_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
    demo->demo_child = -1;
    demo->supervising = false;
}
