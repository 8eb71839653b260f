#include "common/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "common/fbdev_descriptors.h"

bool helper_process_page(const char* name, size_t bytes, int* page, void** mapped) {
    *mapped = MAP_FAILED;
    *page = memfd_create(name, MFD_CLOEXEC);
    if (*page < 0) {
        return false;
    }
    if (ftruncate(*page, static_cast<off_t>(bytes)) != 0 ||
        (*mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, *page, 0)) == MAP_FAILED) {
        const int error = errno;
        close(*page);
        *page = -1;
        errno = error;
        return false;
    }
    return true;
}

// Closes both after a failure, keeping its errno.
static const char* give_up(const char* step, int first, int second) {
    const int error = errno;
    if (first >= 0) {
        close(first);
    }
    if (second >= 0) {
        close(second);
    }
    errno = error;
    return step;
}

const char* helper_process_start(int page, void* mapped, size_t bytes, const char* variable, helper_process_main helper,
                                 void* context) {
    int control[2] = {-1, -1};
    const int on = 1;
    // The helper learns who is asking from each request's credentials.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
        setsockopt(control[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        const int error = errno;
        if (control[0] >= 0) {
            close(control[1]);
        }
        munmap(mapped, bytes);
        errno = error;
        return give_up("control socket", control[0], page);
    }
    // Twice, so the helper is not the command's child: it would see it in wait().
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            close(control[0]);
            close(page);
            helper(control[1], mapped, context);
        }
        _exit(0);
    }
    const int error = errno;
    close(control[1]);
    munmap(mapped, bytes);
    if (middle < 0) {
        errno = error;
        return give_up("fork", control[0], page);
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Every process of the command inherits both, so its children can open the devices
    // too; high up, where a shell's redirections (exec 3<...) do not replace them.
    struct stat status;
    if (!fbdev_descriptor_move_high(&control[0], false) || !fbdev_descriptor_move_high(&page, false) ||
        fstat(control[0], &status) != 0) {
        return give_up("descriptors", control[0], page);
    }
    char value[64];
    snprintf(value, sizeof value, "%d:%" PRIu64 ":%d", control[0], static_cast<uint64_t>(status.st_ino), page);
    if (setenv(variable, value, 1) != 0) {
        return give_up("environment", control[0], page);
    }
    return nullptr;
}

void helper_process_detach(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    // The command's terminal signals are for the command; the helper ends when it has gone.
    for (const int ignored : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        signal(ignored, SIG_IGN);
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir("/") != 0) {
        // Only so no directory is held busy; staying where we are is harmless.
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDOUT_FILENO) {
            close(null);
        }
    }
}
