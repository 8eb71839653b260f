#include "console_preload.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console_state.h"
#include "fbdev_geometry.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

// The memfd's name, by which a program exec'd with the console finds its state.
static const char page_name[] = "vyx-fbdev-console";

// vyx-fbdev, which types into the console; empty when we were not started by it.
static char helper_path[4096];
static fbdev_size screen_size;

// The console's state, shared with every process of the command and the typist;
// null until this process image makes or finds it.
static console_state* state = nullptr;
static bool searched = false;

__attribute__((constructor)) static void read_console_helper() {
    const char* path = getenv("VYX_FBDEV_CONSOLE_HELPER");
    if (path != nullptr && strlen(path) < sizeof helper_path) {
        strcpy(helper_path, path);
    }
    const char* size = getenv("VYX_FBDEV_SIZE");
    if (size == nullptr || !fbdev_parse_size(size, &screen_size)) {
        screen_size = fbdev_size();
    }
}

bool console_preload_path(const char* path) {
    if (helper_path[0] == '\0' || path == nullptr) {
        return false;
    }
    if (strcmp(path, "/dev/console") == 0) {
        return true;
    }
    if (strncmp(path, "/dev/tty", 8) != 0) {
        return false;
    }
    const char* digits = path + 8;
    const size_t length = strlen(digits);
    if (length == 0 || length > 2 || digits[0] < '0' || digits[0] > '9' || (length == 2 && digits[0] == '0') ||
        (length == 2 && (digits[1] < '0' || digits[1] > '9'))) {
        return false;
    }
    return atoi(digits) <= 63;
}

static console_state* map_page(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(console_state))) {
        return nullptr;
    }
    void* mapped = mmap(nullptr, sizeof(console_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    console_state* found = static_cast<console_state*>(mapped);
    if (found->magic != console_state_magic || found->size != sizeof(console_state)) {
        munmap(mapped, sizeof(console_state));
        return nullptr;
    }
    return found;
}

// A console this image inherited (its page among our descriptors), looked for once.
static void find_inherited() {
    if (searched) {
        return;
    }
    searched = true;
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return;
    }
    char expected[64];
    snprintf(expected, sizeof expected, "/memfd:%s", page_name);
    while (const dirent* entry = readdir(descriptors)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char link[300], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        if (strncmp(target, expected, strlen(expected)) == 0) {
            state = map_page(atoi(entry->d_name));
            if (state != nullptr) {
                break;
            }
        }
    }
    closedir(descriptors);
}

// fstat itself, past our wrapper below, which would answer for the console.
static int real_fstat(int fd, struct stat* status) {
    return static_cast<int>(syscall(SYS_newfstatat, fd, "", status, AT_EMPTY_PATH));
}

static bool is_terminal_of(int fd, const console_state* console) {
    struct stat status;
    return console != nullptr && real_fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) &&
           static_cast<uint64_t>(status.st_rdev) == console->terminal;
}

bool console_preload_is_console(int fd) {
    if (helper_path[0] == '\0') {
        return false;
    }
    const int caller_errno = errno;
    find_inherited();
    const bool found = is_terminal_of(fd, state);
    errno = caller_errno;
    return found;
}

// fd moved up out of the way of the program's own numbers, and kept across exec.
static int move_high(int fd) {
    rlimit limit;
    int lowest = 512;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(lowest) + 64) {
        lowest = limit.rlim_cur > 128 ? static_cast<int>(limit.rlim_cur) - 64 : 3;
    }
    const int moved = fcntl(fd, F_DUPFD, lowest);
    close(fd);
    return moved;
}

// Starts the typist on the console's master side, the page and the file the
// console replaces; it is not our child, so the program's wait() never sees it.
static bool start_helper(int master, int page, int original) {
    static char setting[] = "VYX_FBDEV_CONSOLE=3:4:5";
    char* const arguments[] = {const_cast<char*>("vyx-fbdev"), nullptr};
    char* const environment[] = {setting, nullptr};
    const int highest = master > page ? (master > original ? master : original) : (page > original ? page : original);
    const pid_t middle = fork();
    if (middle == 0) {
        if (_Fork() != 0) {
            _exit(0);
        }
        // Only async-signal-safe calls from here to the exec, and raw system calls
        // rather than our own wrappers, which may look up the C library's first.
        const long lowest = highest > 5 ? highest + 1 : 6;
        const long moved[3] = {syscall(SYS_fcntl, master, F_DUPFD, lowest), syscall(SYS_fcntl, page, F_DUPFD, lowest),
                               syscall(SYS_fcntl, original, F_DUPFD, lowest)};
        for (int i = 0; i < 3; i++) {
            if (moved[i] < 0 || syscall(SYS_dup3, moved[i], 3 + i, 0) < 0) {
                _exit(127);
            }
        }
        syscall(SYS_close_range, 6, ~0U, 0);
        const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
        if (null >= 0) {
            syscall(SYS_dup3, null, 0, 0);
            syscall(SYS_dup3, null, 1, 0);
            if (null > 2) {
                syscall(SYS_close, null);
            }
        }
        execve(helper_path, arguments, environment);
        _exit(127);
    }
    if (middle < 0) {
        return false;
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Makes the console: its page, a pseudo-terminal sized as a text console on the
// screen, and its typist; the terminal's slave side, or -1 with errno set.
static int create_console(int original) {
    int page = -1, master = -1, slave = -1;
    void* mapped = MAP_FAILED;
    char name[128];
    page = static_cast<int>(syscall(SYS_memfd_create, page_name, 0));
    if (page < 0 || ftruncate(page, sizeof(console_state)) != 0) {
        goto failed;
    }
    mapped = mmap(nullptr, sizeof(console_state), PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
    if (mapped == MAP_FAILED) {
        goto failed;
    }
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        goto failed;
    }
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        goto failed;
    }
    {
        struct stat status;
        winsize size = {};
        size.ws_col = static_cast<unsigned short>(screen_size.width / 8);
        size.ws_row = static_cast<unsigned short>(screen_size.height / 16);
        if (real_fstat(slave, &status) != 0 || ioctl(slave, TIOCSWINSZ, &size) != 0) {
            goto failed;
        }
        console_state_init(static_cast<console_state*>(mapped), static_cast<uint64_t>(status.st_rdev));
    }
    if (!start_helper(master, page, original)) {
        goto failed;
    }
    close(master);
    // The page stays with every process of the command, so programs they exec
    // find the console; a slave side stays too, so the console outlives a close of
    // the program's standard descriptors.
    page = move_high(page);
    state = static_cast<console_state*>(mapped);
    {
        const int keeper = move_high(dup(slave));
        (void)keeper;
    }
    return slave;
failed:
    const int error = errno;
    if (slave >= 0) {
        close(slave);
    }
    if (master >= 0) {
        close(master);
    }
    if (mapped != MAP_FAILED) {
        munmap(mapped, sizeof(console_state));
    }
    if (page >= 0) {
        close(page);
    }
    errno = error;
    return -1;
}

static bool same_file(int a, int b) {
    struct stat first, second;
    return real_fstat(a, &first) == 0 && real_fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino && first.st_rdev == second.st_rdev;
}

// The console made in place of fd: fd and every standard descriptor that is the
// same file become it, and the file they were is passed through the console.
static bool take_over(int fd) {
    const int original = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (original < 0) {
        return false;
    }
    const int slave = create_console(original);
    if (slave < 0) {
        close(original);
        return false;
    }
    for (int standard = 0; standard <= 2; standard++) {
        if (standard != fd && same_file(standard, original)) {
            dup2(slave, standard);
        }
    }
    dup2(slave, fd);
    close(slave);
    close(original);
    return true;
}

int console_preload_open(int flags) {
    const int caller_errno = errno;
    find_inherited();
    if (state == nullptr) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int slave = null >= 0 ? create_console(null) : -1;
        if (null >= 0) {
            close(null);
        }
        if (slave < 0) {
            errno = ENXIO;
            return -1;
        }
        close(slave);
    }
    char name[64];
    snprintf(name, sizeof name, "/dev/pts/%u", minor(static_cast<dev_t>(state->terminal)));
    const int fd = open(name, flags & ~(O_CREAT | O_TRUNC | O_EXCL));
    if (fd >= 0) {
        errno = caller_errno;
    }
    return fd;
}

bool console_preload_ioctl(int fd, unsigned long request, void* argument, int* result) {
    const unsigned int code = static_cast<unsigned int>(request);
    if (helper_path[0] == '\0' || !console_state_is_request(code)) {
        return false;
    }
    const int caller_errno = errno;
    find_inherited();
    if (!is_terminal_of(fd, state)) {
        // The first request on a standard descriptor makes it the console; any
        // other descriptor is answered by the kernel.
        if (state != nullptr || fd < 0 || fd > 2 || fcntl(fd, F_GETFD) < 0 || !take_over(fd)) {
            errno = caller_errno;
            return false;
        }
    }
    const int answer = console_state_ioctl(state, code, argument);
    if (answer < 0) {
        errno = -answer;
        *result = -1;
    } else {
        errno = caller_errno;
        *result = answer;
    }
    return true;
}

using ttyname_r_function = int (*)(int, char*, size_t);

EXPORTED int ttyname_r(int fd, char* buffer, size_t size) __THROW {
    if (console_preload_is_console(fd)) {
        static const char name[] = "/dev/tty1";
        if (size < sizeof name) {
            return ERANGE;
        }
        memcpy(buffer, name, sizeof name);
        return 0;
    }
    static ttyname_r_function next = nullptr;
    if (next == nullptr) {
        next = reinterpret_cast<ttyname_r_function>(dlsym(RTLD_NEXT, "ttyname_r"));
    }
    return next(fd, buffer, size);
}

EXPORTED int __ttyname_r_chk(int fd, char* buffer, size_t size, size_t buffer_size) {
    if (size > buffer_size) {
        abort();  // what the C library's own check does, less its message
    }
    return ttyname_r(fd, buffer, size);
}

EXPORTED char* ttyname(int fd) __THROW {
    static char name[4096];
    const int error = ttyname_r(fd, name, sizeof name);
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    return name;
}

// The console is the character device of /dev/tty1 (4, 1) to fstat, as its name
// says: programs take their console's number from it (fbterm does, and would find
// its console inactive on another number).
template <typename stat_type>
static void as_console(stat_type* out) {
    out->st_rdev = makedev(4, 1);
}

using fstat_function = int (*)(int, struct stat*);
using fstat64_function = int (*)(int, struct stat64*);
using fxstat_function = int (*)(int, int, struct stat*);
using fxstat64_function = int (*)(int, int, struct stat64*);

template <typename function>
static function next_function(function* cache, const char* name) {
    if (*cache == nullptr) {
        *cache = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
    }
    return *cache;
}

extern "C" {
int __fxstat(int, int, struct stat*);
int __fxstat64(int, int, struct stat64*);
}

EXPORTED int fstat(int fd, struct stat* out) __THROW {
    static fstat_function next = nullptr;
    const int result = next_function(&next, "fstat")(fd, out);
    if (result == 0 && state != nullptr && console_preload_is_console(fd)) {
        as_console(out);
    }
    return result;
}

EXPORTED int fstat64(int fd, struct stat64* out) __THROW {
    static fstat64_function next = nullptr;
    const int result = next_function(&next, "fstat64")(fd, out);
    if (result == 0 && state != nullptr && console_preload_is_console(fd)) {
        as_console(out);
    }
    return result;
}

EXPORTED int __fxstat(int version, int fd, struct stat* out) {
    static fxstat_function next = nullptr;
    const int result = next_function(&next, "__fxstat")(version, fd, out);
    if (result == 0 && state != nullptr && console_preload_is_console(fd)) {
        as_console(out);
    }
    return result;
}

EXPORTED int __fxstat64(int version, int fd, struct stat64* out) {
    static fxstat64_function next = nullptr;
    const int result = next_function(&next, "__fxstat64")(version, fd, out);
    if (result == 0 && state != nullptr && console_preload_is_console(fd)) {
        as_console(out);
    }
    return result;
}
