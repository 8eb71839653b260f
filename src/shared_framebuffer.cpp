#include "shared_framebuffer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

const char framebuffer_path[] = "/tmp/fb0";

// Another process may shrink the file while we read the mapping: reading a page
// past the file's end raises SIGBUS. The handler puts anonymous zero pages over
// the rest of our mapping (the read then sees black) and the frame loop maps the
// file back once it is long enough. One pixel file per process, so one guard.
static char* volatile guard_start = nullptr;
static volatile size_t guard_size = 0;
static volatile sig_atomic_t guard_tripped = 0;
static struct sigaction guard_previous_action;
static size_t page_size = 4096;

static void sigbus_handler(int signal_number, siginfo_t* info, void* context) {
    char* const start = guard_start;
    char* const address = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && start != nullptr && address >= start && address < start + guard_size) {
        char* const page = start + (static_cast<size_t>(address - start) & ~(page_size - 1));
        const size_t length = static_cast<size_t>(start + guard_size - page);
        if (mmap(page, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            guard_tripped = 1;
            return;  // the faulting read is retried and now sees zeros
        }
    }
    // Not ours: behave as if we had never been installed.
    sigaction(SIGBUS, &guard_previous_action, nullptr);
    if (guard_previous_action.sa_flags & SA_SIGINFO) {
        if (guard_previous_action.sa_sigaction != nullptr) {
            guard_previous_action.sa_sigaction(signal_number, info, context);
        }
    } else if (guard_previous_action.sa_handler != SIG_DFL && guard_previous_action.sa_handler != SIG_IGN) {
        guard_previous_action.sa_handler(signal_number);
    } else if (info->si_code <= 0) {
        raise(signal_number);  // sent by a process: returning would not repeat it
    }
    // A real fault repeats on return and meets the previous disposition.
}

static void guard_install(void* pixels, size_t size_bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        page_size = static_cast<size_t>(page);
    }
    guard_size = size_bytes;
    guard_start = static_cast<char*>(pixels);
    guard_tripped = 0;
    struct sigaction action = {};
    action.sa_sigaction = sigbus_handler;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &guard_previous_action);
}

static void guard_remove() {
    sigaction(SIGBUS, &guard_previous_action, nullptr);
    guard_start = nullptr;
    guard_size = 0;
}

// One viewer per file: a second one would resize and clear the image under the
// first one's writer. 1 when locked (or locks are not supported here: then we work
// unlocked as before), 0 when another process holds it (*holder: its pid).
static int lock_file(int fd, pid_t* holder) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lock) == 0) {
            return 1;
        }
        if (errno != EACCES && errno != EAGAIN) {
            return 1;
        }
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
            *holder = probe.l_pid;
            return 0;
        }
        // Released in between: try again.
    }
    *holder = 0;
    return 0;
}

bool shared_framebuffer_open(shared_framebuffer* framebuffer, int32_t width, int32_t height) {
    // The command line bounds width * height * 4 to a signed 32-bit value.
    const int32_t size_bytes = width * height * 4;

    // No O_TRUNC: we resize in place. O_NOFOLLOW: a planted link must not redirect the write.
    // Not close-on-exec: the demo child closes every inherited descriptor itself.
    // Writable by us alone, whatever the umask: vyx-fbdev takes no file others may write.
    const int fd = open(framebuffer_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0) {
        perror("open /tmp/fb0");
        return false;
    }
    // Another user's file left in the shared /tmp: they would read what we show.
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid != geteuid()) {
        const passwd* owner = getpwuid(opened.st_uid);
        const std::string name =
            owner != nullptr ? std::string("user ") + owner->pw_name : "uid " + std::to_string(opened.st_uid);
        fprintf(stderr, "%s belongs to %s, not you: have its owner or root remove it, or run with a private /tmp\n",
                framebuffer_path, name.c_str());
        close(fd);
        return false;
    }
    pid_t holder = 0;
    if (lock_file(fd, &holder) == 0) {
        fprintf(stderr, "%s is in use by process %d\n", framebuffer_path, static_cast<int>(holder));
        close(fd);
        return false;
    }
    if (ftruncate(fd, size_bytes) < 0) {
        perror("ftruncate");
        close(fd);
        return false;
    }
    // A sparse file on a full tmpfs maps fine and then faults on first touch;
    // reserving the blocks turns that into a diagnostic here.
    const int reserve_error = posix_fallocate(fd, 0, size_bytes);
    if (reserve_error != 0) {
        errno = reserve_error;
        perror("posix_fallocate");
        close(fd);
        return false;
    }
    void* pixels = mmap(nullptr, static_cast<size_t>(size_bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("mmap");
        close(fd);
        return false;
    }
    framebuffer->file_descriptor = fd;
    framebuffer->size_bytes = static_cast<size_t>(size_bytes);
    framebuffer->pixels = pixels;

    // Guarded already: a writer may cut the file between the reserve and the clear.
    guard_install(pixels, framebuffer->size_bytes);
    // Whatever an earlier run left behind is not this run's image.
    memset(pixels, 0, framebuffer->size_bytes);
    return true;
}

void shared_framebuffer_repair(shared_framebuffer* framebuffer) {
    if (!guard_tripped) {
        return;
    }
    struct stat file_status;
    if (fstat(framebuffer->file_descriptor, &file_status) != 0) {
        return;
    }
    const size_t file_bytes = file_status.st_size > 0 ? static_cast<size_t>(file_status.st_size) : 0;
    // A partial last page is fine to map: only whole pages past the end fault.
    size_t backed = (file_bytes + page_size - 1) & ~(page_size - 1);
    if (backed >= framebuffer->size_bytes) {
        backed = framebuffer->size_bytes;
        // Cleared before the remap, so that a fault in between is not forgotten.
        guard_tripped = 0;
    }
    if (backed > 0) {
        mmap(framebuffer->pixels, backed, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, framebuffer->file_descriptor,
             0);
    }
}

bool shared_framebuffer_follow(shared_framebuffer* framebuffer) {
    struct stat at_path;
    struct stat ours;
    if (lstat(framebuffer_path, &at_path) != 0 || !S_ISREG(at_path.st_mode) ||
        fstat(framebuffer->file_descriptor, &ours) != 0) {
        return false;  // gone, or something we would not open: keep the last image
    }
    if (at_path.st_dev == ours.st_dev && at_path.st_ino == ours.st_ino) {
        return false;
    }
    // Same rules as the first open, but no creation and no truncation: the new
    // file is the writer's image.
    const int fd = open(framebuffer_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat opened;
    pid_t holder = 0;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != geteuid() ||
        lock_file(fd, &holder) == 0) {
        close(fd);
        return false;
    }
    void* pixels = mmap(nullptr, framebuffer->size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return false;
    }
    // A shorter file faults past its end like a truncated one: the guard moves along.
    guard_remove();
    munmap(framebuffer->pixels, framebuffer->size_bytes);
    close(framebuffer->file_descriptor);
    framebuffer->file_descriptor = fd;
    framebuffer->pixels = pixels;
    guard_install(pixels, framebuffer->size_bytes);
    return true;
}

void shared_framebuffer_close(shared_framebuffer* framebuffer) {
    if (framebuffer->pixels != MAP_FAILED) {
        guard_remove();
        munmap(framebuffer->pixels, framebuffer->size_bytes);
        framebuffer->pixels = MAP_FAILED;
    }
    if (framebuffer->file_descriptor >= 0) {
        close(framebuffer->file_descriptor);
        framebuffer->file_descriptor = -1;
    }
}
