#include "demo_supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // Started with SIGCHLD ignored, the kernel would reap the demo for us and
    // its status would be lost; we want to report it.
    signal(SIGCHLD, SIG_DFL);

    // Between fork and exec the child still runs our handler, which would swallow
    // a stop meant for the demo; keep both signals blocked across the fork.
    sigset_t stop_signals;
    sigset_t original_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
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
    int wait_status = 0;
    const pid_t result = waitpid(demo->demo_child, &wait_status, WNOHANG);
    if (result == demo->demo_child) {
        demo->demo_child = -1;
        const int status = demo_status(wait_status);
        if (status != 0) {
            fprintf(stderr, "Demo exited with status %d\n", status);
        }
        return status;
    }
    if (result == 0 || (result < 0 && errno == EINTR)) {
        return demo_running;
    }
    perror("waitpid");
    return 1;
}

static int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the child to end; false if it has not after timeout_ms.
static bool demo_wait(pid_t child, int timeout_ms) {
    const struct timespec pause = {0, stop_poll_ms * 1000000L};
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        const pid_t result = waitpid(child, nullptr, WNOHANG);
        if (result == child || (result < 0 && errno != EINTR)) {
            return true;
        }
        if (monotonic_ms() >= deadline) {
            return false;
        }
        nanosleep(&pause, nullptr);
    }
}

void demo_stop(demo_supervisor* demo) {
    kill(demo->demo_child, SIGTERM);
    if (!demo_wait(demo->demo_child, stop_timeout_ms)) {
        kill(demo->demo_child, SIGKILL);
        fprintf(stderr, "Demo did not stop within 5 seconds; sent SIGKILL\n");
        while (waitpid(demo->demo_child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    demo->demo_child = -1;
}
