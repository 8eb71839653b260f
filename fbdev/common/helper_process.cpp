#include "common/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/fbdev_descriptors.h"
#include "common/fd_passing.h"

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

// A listening socket at a name the kernel picks in the abstract namespace, so no one can
// take it first, asking every caller's credentials; its name in name (without the
// leading NUL). -1 with errno set.
static int open_door(char* name, size_t size) {
    const int door = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t);
    if (door < 0 || setsockopt(door, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(door, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(door, 16) != 0 ||
        (length = sizeof address, getsockname(door, reinterpret_cast<sockaddr*>(&address), &length)) != 0) {
        give_up("door", door, -1);
        return -1;
    }
    const size_t name_length = length - offsetof(sockaddr_un, sun_path) - 1;
    if (length <= offsetof(sockaddr_un, sun_path) + 1 || address.sun_path[0] != '\0' || name_length >= size) {
        errno = EADDRNOTAVAIL;
        give_up("door", door, -1);
        return -1;
    }
    memcpy(name, address.sun_path + 1, name_length);
    name[name_length] = '\0';
    for (size_t i = 0; i < name_length; i++) {
        if (name[i] == ':' || name[i] < '!' || name[i] > '~') {
            errno = EADDRNOTAVAIL;
            give_up("door", door, -1);
            return -1;
        }
    }
    return door;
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
    char door_name[sizeof(sockaddr_un::sun_path)];
    const int door = open_door(door_name, sizeof door_name);
    if (door < 0) {
        const int error = errno;
        close(control[1]);
        munmap(mapped, bytes);
        errno = error;
        return give_up("door", control[0], page);
    }
    // Twice, so the helper is not the command's child: it would see it in wait().
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            close(control[0]);
            helper(control[1], door, page, mapped, context);
        }
        _exit(0);
    }
    const int error = errno;
    close(control[1]);
    close(door);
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
    char value[64 + sizeof door_name];
    snprintf(value, sizeof value, "%d:%" PRIu64 ":%d:@%s", control[0], static_cast<uint64_t>(status.st_ino), page,
             door_name);
    if (setenv(variable, value, 1) != 0) {
        return give_up("environment", control[0], page);
    }
    return nullptr;
}

bool helper_process_admit(int door, const int* fds, int count, helper_process_callers* callers) {
    const int caller = accept4(door, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0) {
        return false;
    }
    ucred peer = {};
    socklen_t length = sizeof peer;
    int* slot = nullptr;
    for (int& fd : callers->fds) {
        if (fd < 0) {
            slot = &fd;
            break;
        }
    }
    // Keystrokes and the card are our user's alone: another's process gets nothing, not even a reply.
    const char hello = 1;
    const iovec part = {const_cast<char*>(&hello), sizeof hello};
    if (slot == nullptr || getsockopt(caller, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.pid == 0 || peer.uid != getuid() ||
        fd_passing_send(caller, &part, 1, fds, count, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof hello) {
        close(caller);
        return false;
    }
    *slot = caller;
    return true;
}

bool helper_process_callers_any(const helper_process_callers& callers) {
    for (const int fd : callers.fds) {
        if (fd >= 0) {
            return true;
        }
    }
    return false;
}

void helper_process_ignore_group_signals() {
    // What ends or stops the command is for the command: a device that went first would fail its clean-up (a card
    // gone under a program taking its picture down, as a board's kernel never does). vyx stopping its demo's tree
    // sends SIGTERM to each of its processes, ours too.
    for (const int ignored : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        signal(ignored, SIG_IGN);
    }
}

void helper_process_detach(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    helper_process_ignore_group_signals();
    // Not a process group leader (it was forked twice), so this cannot fail.
    setsid();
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
