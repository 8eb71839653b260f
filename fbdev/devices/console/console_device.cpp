#include "devices/console/console_device.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fbdev_descriptors.h"
#include "common/fbdev_device_numbers.h"
#include "common/fbdev_names.h"
#include "common/fbdev_size.h"
#include "devices/console/console_state.h"
#include "preload/preload_libc.h"
#include "preload/preload_user_copy.h"

// vyx-fbdev, which types into the console; empty when we were not started by it.
static char typist_path[4096];
static fbdev_size screen_size;

// The console's state, shared with every process of the command and the typist;
// null until this process image makes or inherits it.
static console_state* state = nullptr;

// Nodes: N for /dev/ttyN (0 .. 63), and /dev/console. A descriptor of the console
// is the node it was opened as, and a standard descriptor taken over is /dev/tty1:
// programs take their console's number from it (fbterm does, and would find its
// console inactive on another number).
static const int console_node = 64;
static const int opened_node = 1;

static void load() {
    const char* path = getenv(FBDEV_TYPIST_PATH_VARIABLE);
    if (path != nullptr && strlen(path) < sizeof typist_path) {
        strcpy(typist_path, path);
    }
    screen_size = fbdev_size_from_environment();
}

static int path_node(const char* path) {
    if (typist_path[0] == '\0') {
        return -1;
    }
    if (strcmp(path, "/dev/console") == 0) {
        return console_node;
    }
    if (strncmp(path, "/dev/tty", 8) != 0) {
        return -1;
    }
    const char* digits = path + 8;
    const size_t length = strlen(digits);
    if (length == 0 || length > 2 || digits[0] < '0' || digits[0] > '9' || (length == 2 && digits[0] == '0') ||
        (length == 2 && (digits[1] < '0' || digits[1] > '9'))) {
        return -1;
    }
    const int number = atoi(digits);
    return number <= 63 ? number : -1;
}

// The console's terminal, as the node it was opened as (a standard descriptor
// taken over, or copied from one: /dev/tty1's).
static int descriptor_node(int fd, const struct stat& real, int mark) {
    if (state == nullptr || !S_ISCHR(real.st_mode)) {
        return -1;
    }
    if (static_cast<uint64_t>(real.st_rdev) == state->terminal) {
        return mark >= 0 ? mark : opened_node;
    }
    // /dev/tty is the process's controlling terminal under its own number (5:0): the
    // console when that is it, as for a program a board's init runs on tty1 (--console),
    // which SDL 1.2 asks its keyboard modes of when it takes no VT of its own.
    unsigned int behind = 0;
    if (real.st_rdev == makedev(TTYAUX_MAJOR, 0) && libc_ioctl(fd, TIOCGDEV, &behind) == 0 &&
        behind == state->terminal) {
        return opened_node;
    }
    return -1;
}

static preload_identity identity(int node) {
    return node == console_node ? preload_identity{TTYAUX_MAJOR, fbdev_console_minor}
                                : preload_identity{TTY_MAJOR, static_cast<uint32_t>(node)};
}

// The name ttyname gives a descriptor of node: the path it is.
static const char* terminal_name(int node) {
    static char names[console_node + 1][16];
    if (node == console_node) {
        return "/dev/console";
    }
    if (node < 0 || node > console_node) {
        return nullptr;
    }
    snprintf(names[node], sizeof names[node], "/dev/tty%d", node);
    return names[node];
}

static console_state* map_page(int fd) {
    struct stat status;
    if (libc_fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(console_state))) {
        return nullptr;
    }
    void* mapped = libc_mmap(nullptr, sizeof(console_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    console_state* found = static_cast<console_state*>(mapped);
    if (found->magic != console_state_magic || found->size != sizeof(console_state)) {
        libc_munmap(mapped, sizeof(console_state));
        return nullptr;
    }
    return found;
}

// A console this image inherited: its page among our descriptors. Never marked:
// the terminal itself is recognised by its number.
static int inherited(int fd, const struct stat& real) {
    if (typist_path[0] == '\0' || state != nullptr || !S_ISREG(real.st_mode) ||
        real.st_size != static_cast<off_t>(sizeof(console_state))) {
        return -1;
    }
    char link[64], target[256], expected[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    snprintf(expected, sizeof expected, "/memfd:%s", console_state_page_name);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return -1;
    }
    target[length] = '\0';
    if (strncmp(target, expected, strlen(expected)) == 0) {
        state = map_page(fd);
    }
    return -1;
}

// fd moved high up, and kept across exec; -1 (fd closed) if it cannot be.
static int move_high(int fd) {
    if (!fbdev_descriptor_move_high(&fd, false)) {
        libc_close(fd);
        return -1;
    }
    return fd;
}

// from copied onto to, unless they are one already.
static void move_to(int from, int to) {
    if (from != to) {
        libc_dup3(from, to, 0);
    }
}

// Starts the typist on the console's master side, the page and the file the
// console replaces; it is not our child, so the program's wait() never sees it.
static bool start_helper(int master, int page, int original) {
    static char setting[] = FBDEV_TYPIST_VARIABLE "=3:4:5";
    char* const arguments[] = {const_cast<char*>("vyx-fbdev"), nullptr};
    char* const environment[] = {setting, nullptr};
    const int kept[3] = {master, page, original};
    const pid_t middle = fork();
    if (middle == 0) {
        if (_Fork() != 0) {
            _exit(0);
        }
        // Only async-signal-safe calls from here to the exec, and raw system calls
        // rather than our own wrappers, which may look up the C library's first.
        if (!fbdev_descriptors_to_slots(kept, 3)) {
            _exit(127);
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
        execve(typist_path, arguments, environment);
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
    page = static_cast<int>(syscall(SYS_memfd_create, console_state_page_name, 0));
    if (page < 0 || libc_ftruncate(page, sizeof(console_state)) != 0) {
        goto failed;
    }
    mapped = libc_mmap(nullptr, sizeof(console_state), PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
    if (mapped == MAP_FAILED) {
        goto failed;
    }
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        goto failed;
    }
    slave = libc_open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        goto failed;
    }
    {
        struct stat status;
        winsize size = {};
        size.ws_col = static_cast<unsigned short>(screen_size.width / 8);
        size.ws_row = static_cast<unsigned short>(screen_size.height / 16);
        if (libc_fstat(slave, &status) != 0 || libc_ioctl(slave, TIOCSWINSZ, &size) != 0) {
            goto failed;
        }
        console_state_init(static_cast<console_state*>(mapped), static_cast<uint64_t>(status.st_rdev));
    }
    if (!start_helper(master, page, original)) {
        goto failed;
    }
    libc_close(master);
    // The page stays with every process of the command, so programs they exec
    // find the console; a slave side stays too, so the console outlives a close of
    // the program's standard descriptors.
    page = move_high(page);
    state = static_cast<console_state*>(mapped);
    {
        const int keeper = move_high(libc_dup(slave));
        (void)keeper;
    }
    return slave;
failed:
    const int error = errno;
    if (slave >= 0) {
        libc_close(slave);
    }
    if (master >= 0) {
        libc_close(master);
    }
    if (mapped != MAP_FAILED) {
        libc_munmap(mapped, sizeof(console_state));
    }
    if (page >= 0) {
        libc_close(page);
    }
    errno = error;
    return -1;
}

static bool same_file(int a, int b) {
    struct stat first, second;
    return libc_fstat(a, &first) == 0 && libc_fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino && first.st_rdev == second.st_rdev;
}

// The console made in place of fd: fd and every standard descriptor that is the
// same file become it, and the file they were is passed through the console.
static bool take_over(int fd) {
    const int original = libc_fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (original < 0) {
        return false;
    }
    const int slave = create_console(original);
    if (slave < 0) {
        libc_close(original);
        return false;
    }
    for (int standard = 0; standard <= 2; standard++) {
        if (standard != fd && same_file(standard, original)) {
            move_to(slave, standard);
        }
    }
    move_to(slave, fd);
    if (slave != fd) {
        libc_close(slave);
    }
    libc_close(original);
    return true;
}

// A new descriptor of the console, made first if this command has none yet.
static long open_node(int, int flags) {
    if (state == nullptr) {
        const int null = libc_open("/dev/null", O_RDWR | O_CLOEXEC);
        const int slave = null >= 0 ? create_console(null) : -1;
        if (null >= 0) {
            libc_close(null);
        }
        if (slave < 0) {
            return -ENXIO;
        }
        libc_close(slave);
    }
    char name[64];
    snprintf(name, sizeof name, "/dev/pts/%u", minor(static_cast<dev_t>(state->terminal)));
    const int fd = libc_open(name, flags);
    return fd >= 0 ? fd : -errno;
}

// Room for any VT or KD request's argument, which the console's model answers into.
union console_argument {
    int number;
    vt_mode mode;
    vt_stat status;
    kbentry entry;
    kbsentry string;
    kbd_repeat repeat;
    kbdiacrs accents;
    kbdiacrsuc unicode_accents;
    console_font_op font;
};

// KDFONTOP: the op copied in and back as the kernel copies it, the glyphs (or a
// default font's name) through memory of our own while the model answers.
static long font_ioctl(console_font_op* argument) {
    console_font_op op;
    if (argument == nullptr || copy_from_user(&op, argument, sizeof op) != 0) {
        return -EFAULT;
    }
    char name[32] = "";
    const bool named = op.op == KD_FONT_OP_SET_DEFAULT && op.data != nullptr;
    for (size_t i = 0; named && i + 1 < sizeof name; i++) {
        if (copy_from_user(&name[i], op.data + i, 1) != 0) {
            return -EFAULT;
        }
        if (name[i] == '\0') {
            break;
        }
    }
    const long in = console_state_font_in(state, &op);
    if (in < 0) {
        return in;
    }
    void* glyphs =
        libc_mmap(nullptr, console_state_font_data_most, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (glyphs == MAP_FAILED) {
        return -ENOMEM;
    }
    size_t out = 0;
    long answer = copy_from_user(glyphs, op.data, static_cast<size_t>(in)) != 0 ? -EFAULT : 0;
    if (answer == 0) {
        answer = console_state_font_op(state, &op, named ? name : nullptr, glyphs, &out);
    }
    if (answer == 0 &&
        ((out > 0 && copy_to_user(op.data, glyphs, out) != 0) || copy_to_user(argument, &op, sizeof op) != 0)) {
        answer = -EFAULT;
    }
    libc_munmap(glyphs, console_state_font_data_most);
    return answer;
}

// PIO_UNIMAPCLR, PIO_UNIMAP and GIO_UNIMAP: the pairs through memory of our own.
static long unimap_ioctl(unsigned int request, unimapdesc* argument) {
    if (request == PIO_UNIMAPCLR) {
        console_state_unimap_clear(state);
        return 0;
    }
    unimapdesc table;
    if (argument == nullptr || copy_from_user(&table, argument, sizeof table) != 0) {
        return -EFAULT;
    }
    const size_t bytes = table.entry_ct * sizeof(unipair);
    void* pairs =
        bytes > 0 ? libc_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : nullptr;
    if (pairs == MAP_FAILED) {
        return -ENOMEM;
    }
    long answer = 0;
    if (request == PIO_UNIMAP) {
        answer = copy_from_user(pairs, table.entries, bytes) != 0 ? -EFAULT : 0;
        if (answer == 0) {
            console_state_unimap_add(state, static_cast<unipair*>(pairs), table.entry_ct);
        }
    } else {
        const size_t count = console_state_unimap_get(state, static_cast<unipair*>(pairs), table.entry_ct);
        const unsigned short listed = static_cast<unsigned short>(count);
        if (copy_to_user(table.entries, pairs, (count < table.entry_ct ? count : table.entry_ct) * sizeof(unipair)) !=
                0 ||
            copy_to_user(&argument->entry_ct, &listed, sizeof listed) != 0) {
            answer = -EFAULT;
        } else if (count > table.entry_ct) {
            answer = -ENOMEM;
        }
    }
    if (pairs != nullptr) {
        libc_munmap(pairs, bytes);
    }
    return answer;
}

// A VT or KD request on the console; the terminal's own requests are the kernel's.
// A pointer's bytes are copied in and out as the kernel's console copies them (a
// null one is the model's to refuse); an accent table as long as its count says.
static long ioctl_node(int, int, unsigned int request, void* argument) {
    if (!console_state_is_request(request)) {
        return preload_not_mine;
    }
    if (request == KDFONTOP) {
        return font_ioctl(static_cast<console_font_op*>(argument));
    }
    if (request == PIO_UNIMAPCLR || request == PIO_UNIMAP || request == GIO_UNIMAP) {
        return unimap_ioctl(request, static_cast<unimapdesc*>(argument));
    }
    const console_argument_bytes bytes = console_state_argument_bytes(request);
    if ((bytes.in == 0 && bytes.out == 0) || argument == nullptr) {
        return console_state_ioctl(state, request, argument);
    }
    console_argument local;
    memset(&local, 0, bytes.in > bytes.out ? bytes.in : bytes.out);
    if (copy_from_user(&local, argument, bytes.in) != 0) {
        return -EFAULT;
    }
    const size_t counted_in = bytes.in != 0 ? console_state_counted_bytes(request, &local) : 0;
    if (counted_in > bytes.in && copy_from_user(reinterpret_cast<char*>(&local) + bytes.in,
                                                static_cast<char*>(argument) + bytes.in, counted_in - bytes.in) != 0) {
        return -EFAULT;
    }
    const long answer = console_state_ioctl(state, request, &local);
    const size_t counted_out = bytes.out != 0 ? console_state_counted_bytes(request, &local) : 0;
    const size_t out = counted_out != 0 ? counted_out : bytes.out;
    return answer >= 0 && copy_to_user(argument, &local, out) != 0 ? -EFAULT : answer;
}

// The first VT or KD request on a standard descriptor makes it the console, with
// the file it was passed through; any other descriptor is answered by the kernel.
static int adopt(int fd, unsigned int request) {
    if (typist_path[0] == '\0' || state != nullptr || !console_state_is_request(request) || fd < 0 || fd > 2 ||
        libc_fcntl(fd, F_GETFD) < 0) {
        return -1;
    }
    const int caller_errno = errno;
    const bool taken = take_over(fd);
    errno = caller_errno;
    return taken ? opened_node : -1;
}

const preload_device console_device = {
    .load = load,
    .path_node = path_node,
    .descriptor_node = descriptor_node,
    .identity = identity,
    .open = open_node,
    .ioctl = ioctl_node,
    .adopt = adopt,
    .inherited = inherited,
    .terminal_name = terminal_name,
};
