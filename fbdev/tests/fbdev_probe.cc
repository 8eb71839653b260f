// Test helper, run under vyx-fbdev: calls each wrapped open function and each
// framebuffer ioctl the way a program would, and prints one line per call with
// what it got, for the tests to compare.
//
//   fbdev_probe opens     every way to open (or check) the device, and paths left alone
//   fbdev_probe ioctls    the ioctls on the device, on copies of it and on other files
//   fbdev_probe identities PATH...  every way of asking what a path is, by name and by descriptor
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The fortified entry points: what open() becomes under _FORTIFY_SOURCE.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __openat64_2(int, const char*, int);

static const char pixel_file[] = "/tmp/fb0";

// The kernel's own answer, past the library's fstat and stat.
static int kernel_stat(int fd, const char* path, struct stat* out) {
    return static_cast<int>(syscall(SYS_newfstatat, path == nullptr ? fd : AT_FDCWD, path == nullptr ? "" : path, out,
                                    path == nullptr ? AT_EMPTY_PATH : 0));
}

// "pixel file, N bytes" if fd is /tmp/fb0 (with its size now), and what fstat
// shows the program of it; else what it is.
static void report_open(const char* name, int fd) {
    if (fd < 0) {
        printf("%s: %s\n", name, strerror(errno));
        return;
    }
    struct stat opened, current, shown;
    if (kernel_stat(fd, nullptr, &opened) == 0 && kernel_stat(-1, pixel_file, &current) == 0 &&
        opened.st_dev == current.st_dev && opened.st_ino == current.st_ino && fstat(fd, &shown) == 0) {
        if (S_ISCHR(shown.st_mode)) {
            printf("%s: pixel file, %lld bytes, shown as character device %u:%u\n", name,
                   static_cast<long long>(current.st_size), major(shown.st_rdev), minor(shown.st_rdev));
        } else {
            printf("%s: pixel file, %lld bytes, shown as %s\n", name, static_cast<long long>(current.st_size),
                   S_ISREG(shown.st_mode) ? "a regular file" : "something else");
        }
    } else {
        printf("%s: another file\n", name);
    }
    close(fd);
}

static void report_stream(const char* name, FILE* stream) {
    if (stream == nullptr) {
        printf("%s: %s\n", name, strerror(errno));
        return;
    }
    report_open(name, dup(fileno(stream)));
    fclose(stream);
}

// The mode a file was created with, to see that the mode argument got through.
static void report_created(const char* name, const char* path, int fd) {
    struct stat status;
    if (fd < 0 || stat(path, &status) != 0) {
        printf("%s: %s\n", name, strerror(errno));
    } else {
        printf("%s: created with mode %03o\n", name, static_cast<unsigned>(status.st_mode & 0777));
    }
    if (fd >= 0) {
        close(fd);
    }
    unlink(path);  // so the next run creates it again
}

static int opens() {
    umask(0);
    const int etc = open("/etc", O_RDONLY | O_DIRECTORY);
    report_open("open", open("/dev/fb0", O_RDWR));
    report_open("open /dev/fb/0", open("/dev/fb/0", O_RDWR));
    report_open("open64", open64("/dev/fb0", O_RDONLY));
    report_open("openat", openat(etc, "/dev/fb0", O_RDWR));
    report_open("openat AT_FDCWD", openat(AT_FDCWD, "/dev/fb0", O_RDWR));
    report_open("openat64", openat64(etc, "/dev/fb0", O_RDWR));
    report_open("__open_2", __open_2("/dev/fb0", O_RDWR));
    report_open("__open64_2", __open64_2("/dev/fb0", O_RDWR));
    report_open("__openat_2", __openat_2(etc, "/dev/fb0", O_RDWR));
    report_open("__openat64_2", __openat64_2(etc, "/dev/fb0", O_RDWR));
    report_open("open O_CREAT|O_TRUNC", open("/dev/fb0", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    report_open("open O_CREAT|O_EXCL", open("/dev/fb0", O_RDWR | O_CREAT | O_EXCL, 0600));
    report_stream("fopen r+", fopen("/dev/fb0", "r+"));
    report_stream("fopen w", fopen("/dev/fb0", "w"));
    report_stream("fopen64 a", fopen64("/dev/fb0", "a"));
    report_stream("fopen bad mode", fopen("/dev/fb0", "q"));
    // Appending to a device writes where its position is: at the start.
    FILE* appending = fopen("/dev/fb0", "a");
    if (appending == nullptr || fputs("\x11\x22\x33", appending) < 0 || fclose(appending) != 0) {
        printf("fopen a, write: %s\n", strerror(errno));
    } else {
        report_open("fopen a, write", open(pixel_file, O_RDONLY));
    }
    printf("access: %s\n", access("/dev/fb0", R_OK | W_OK) == 0 ? "ok" : strerror(errno));
    printf("faccessat: %s\n", faccessat(etc, "/dev/fb/0", R_OK | W_OK, 0) == 0 ? "ok" : strerror(errno));
    // Not the device: these reach the C library as they are.
    report_open("open /dev/fb1", open("/dev/fb1", O_RDWR));
    report_open("open /dev/fb0/", open("/dev/fb0/", O_RDWR));
    report_open("openat fb0 in /etc", openat(etc, "fb0", O_RDWR));
    report_stream("fopen /etc/hostname", fopen("/etc/hostname", "r"));
    printf("access /dev/fb1: %s\n", access("/dev/fb1", F_OK) == 0 ? "ok" : strerror(errno));
    report_created("open other O_CREAT", "/tmp/probe-created", open("/tmp/probe-created", O_WRONLY | O_CREAT, 0640));
    const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY);
    report_created("openat other O_CREAT", "/tmp/probe-created-at",
                   openat(tmp, "probe-created-at", O_WRONLY | O_CREAT | O_EXCL, 0604));
    close(tmp);
    close(etc);

    // Drawn through the device is drawn into the pixel file: a red pixel at (1, 0).
    const int fd = open("/dev/fb0", O_RDWR);
    fb_fix_screeninfo fix;
    if (fd < 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        printf("map: %s\n", strerror(errno));
        return 1;
    }
    void* memory = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        printf("map: %s\n", strerror(errno));
        return 1;
    }
    static_cast<uint32_t*>(memory)[1] = 0x00FF0000;
    munmap(memory, fix.smem_len);
    close(fd);
    printf("map: drew at (1, 0)\n");
    return 0;
}

static void report_result(const char* name, int result) {
    printf("%s: %s\n", name, result == 0 ? "ok" : strerror(errno));
}

static void report_variable(const char* name, int fd) {
    fb_var_screeninfo var;
    memset(&var, 0xAB, sizeof var);
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        printf("%s: %s\n", name, strerror(errno));
        return;
    }
    printf("%s: %ux%u virtual %ux%u offset %u,%u, %u bpp, rgba %u/%u %u/%u %u/%u %u/%u, grayscale %u nonstd %u\n", name,
           var.xres, var.yres, var.xres_virtual, var.yres_virtual, var.xoffset, var.yoffset, var.bits_per_pixel,
           var.red.offset, var.red.length, var.green.offset, var.green.length, var.blue.offset, var.blue.length,
           var.transp.offset, var.transp.length, var.grayscale, var.nonstd);
}

static void report_fixed(const char* name, int fd) {
    fb_fix_screeninfo fix;
    memset(&fix, 0xAB, sizeof fix);
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        printf("%s: %s\n", name, strerror(errno));
        return;
    }
    printf("%s: id \"%.16s\", smem_len %u, line_length %u, type %u, visual %u, panstep %u,%u, ywrapstep %u\n", name,
           fix.id, fix.smem_len, fix.line_length, fix.type, fix.visual, fix.xpanstep, fix.ypanstep, fix.ywrapstep);
}

// A mode request: the current one changed by change, answered and read back.
static void report_mode_request(const char* name, int fd, void (*change)(fb_var_screeninfo*)) {
    fb_var_screeninfo var;
    ioctl(fd, FBIOGET_VSCREENINFO, &var);
    change(&var);
    // A driver writes its own values back over what it was asked for.
    var.red.offset = 0;
    const int result = ioctl(fd, FBIOPUT_VSCREENINFO, &var);
    if (result != 0) {
        printf("%s: %s\n", name, strerror(errno));
    } else {
        printf("%s: ok, now %ux%u %u bpp, red at %u\n", name, var.xres, var.yres, var.bits_per_pixel, var.red.offset);
    }
}

static void report_pan(const char* name, int fd, uint32_t xoffset, uint32_t yoffset) {
    fb_var_screeninfo var;
    ioctl(fd, FBIOGET_VSCREENINFO, &var);
    var.xoffset = xoffset;
    var.yoffset = yoffset;
    report_result(name, ioctl(fd, FBIOPAN_DISPLAY, &var));
}

static int ioctls() {
    const int fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        printf("open: %s\n", strerror(errno));
        return 1;
    }
    report_variable("FBIOGET_VSCREENINFO", fd);
    report_fixed("FBIOGET_FSCREENINFO", fd);
    report_mode_request("FBIOPUT_VSCREENINFO same mode", fd, [](fb_var_screeninfo*) {});
    report_mode_request("FBIOPUT_VSCREENINFO wider", fd, [](fb_var_screeninfo* v) { v->xres += 1; });
    report_mode_request("FBIOPUT_VSCREENINFO taller", fd, [](fb_var_screeninfo* v) { v->yres += 1; });
    report_mode_request("FBIOPUT_VSCREENINFO double buffer", fd, [](fb_var_screeninfo* v) { v->yres_virtual *= 2; });
    report_mode_request("FBIOPUT_VSCREENINFO 16 bpp", fd, [](fb_var_screeninfo* v) { v->bits_per_pixel = 16; });
    report_pan("FBIOPAN_DISPLAY 0,0", fd, 0, 0);
    report_pan("FBIOPAN_DISPLAY 0,1", fd, 0, 1);
    report_pan("FBIOPAN_DISPLAY 1,0", fd, 1, 0);
    uint32_t crtc = 0;
    report_result("FBIO_WAITFORVSYNC", ioctl(fd, FBIO_WAITFORVSYNC, &crtc));
    report_result("FBIOBLANK", ioctl(fd, FBIOBLANK, FB_BLANK_UNBLANK));
    uint16_t red[256], green[256], blue[256];
    fb_cmap cmap = {0, 256, red, green, blue, nullptr};
    report_result("FBIOGETCMAP", ioctl(fd, FBIOGETCMAP, &cmap));
    report_result("FBIOPUTCMAP", ioctl(fd, FBIOPUTCMAP, &cmap));
    fb_con2fbmap map = {1, 0};
    report_result("FBIOGET_CON2FBMAP", ioctl(fd, FBIOGET_CON2FBMAP, &map));
    termios terminal;
    report_result("TCGETS", ioctl(fd, TCGETS, &terminal));
    int readable = -1;
    report_result("FIONREAD", ioctl(fd, FIONREAD, &readable));
    report_result("FBIOGET_VSCREENINFO null", ioctl(fd, FBIOGET_VSCREENINFO, nullptr));

    // Other descriptors reach the real ioctl: a plain file and a pipe answer FIONREAD.
    const int other = open("/tmp/probe-other", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (write(other, "12345", 5) != 5 || lseek(other, 1, SEEK_SET) != 1) {
        printf("other file: %s\n", strerror(errno));
    }
    readable = -1;
    const int plain_result = ioctl(other, FIONREAD, &readable);
    printf("FIONREAD other file: %s, %d\n", plain_result == 0 ? "ok" : strerror(errno), readable);
    report_variable("FBIOGET_VSCREENINFO other file", other);
    close(other);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0 || write(pipe_fds[1], "abc", 3) != 3) {
        printf("pipe: %s\n", strerror(errno));
    }
    readable = -1;
    const int pipe_result = ioctl(pipe_fds[0], FIONREAD, &readable);
    printf("FIONREAD pipe: %s, %d\n", pipe_result == 0 ? "ok" : strerror(errno), readable);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    // A copy of the descriptor and a child's inherited one are the device too.
    const int copy = dup(fd);
    report_variable("FBIOGET_VSCREENINFO dup", copy);
    close(copy);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        report_fixed("FBIOGET_FSCREENINFO child", fd);
        fflush(stdout);
        _exit(0);
    }
    waitpid(child, nullptr, 0);

    // vyx recreated the file: the old descriptor is a plain file now, a new open is the device.
    // Of vyx's size, the visible size at 32 bpp: the memory a mode reports is the board's.
    fb_var_screeninfo var;
    ioctl(fd, FBIOGET_VSCREENINFO, &var);
    unlink(pixel_file);
    const int recreated = open(pixel_file, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (recreated < 0 || ftruncate(recreated, static_cast<off_t>(var.xres) * var.yres * 4) != 0) {
        printf("recreate: %s\n", strerror(errno));
    }
    close(recreated);
    report_variable("FBIOGET_VSCREENINFO old descriptor", fd);
    close(fd);
    const int reopened = open("/dev/fb0", O_RDWR);
    report_variable("FBIOGET_VSCREENINFO reopened", reopened);
    close(reopened);
    return 0;
}

// One line of what a stat call showed: the kind, the number, the mode and size,
// and the node's identity, for the test to compare across every way of asking.
template <typename stat_type>
static void report_status(const char* path, const char* how, int result, const stat_type& status) {
    if (result != 0) {
        printf("%s %s: %s\n", path, how, strerror(errno));
        return;
    }
    printf("%s %s: %s %u:%u mode %04o size %lld node %llu/%llu\n", path, how, S_ISCHR(status.st_mode) ? "chr" : "other",
           major(status.st_rdev), minor(status.st_rdev), static_cast<unsigned>(status.st_mode & 07777),
           static_cast<long long>(status.st_size), static_cast<unsigned long long>(status.st_dev),
           static_cast<unsigned long long>(status.st_ino));
}

static void report_statx(const char* path, const char* how, int result, const struct statx& extended) {
    struct stat status = {};
    status.st_mode = extended.stx_mode;
    status.st_rdev = makedev(extended.stx_rdev_major, extended.stx_rdev_minor);
    status.st_size = static_cast<off_t>(extended.stx_size);
    status.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    status.st_ino = extended.stx_ino;
    if (result == 0 && (extended.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
        printf("%s %s: mask %#x lacks the basic fields\n", path, how, extended.stx_mask);
        return;
    }
    report_status(path, how, result, status);
}

// Every way of asking what path is, by its name and through a descriptor of it.
static int identities(int count, char** paths) {
    for (int i = 0; i < count; i++) {
        const char* path = paths[i];
        struct stat status;
        struct stat64 status64;
        struct statx extended;
        int result = stat(path, &status);
        report_status(path, "stat", result, status);
        result = lstat(path, &status);
        report_status(path, "lstat", result, status);
        result = stat64(path, &status64);
        report_status(path, "stat64", result, status64);
        result = lstat64(path, &status64);
        report_status(path, "lstat64", result, status64);
        result = fstatat(AT_FDCWD, path, &status, 0);
        report_status(path, "fstatat", result, status);
        result = fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW);
        report_status(path, "fstatat nofollow", result, status);
        result = fstatat64(AT_FDCWD, path, &status64, 0);
        report_status(path, "fstatat64", result, status64);
        result = statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &extended);
        report_statx(path, "statx", result, extended);
        printf("%s access rw: %s\n", path, access(path, R_OK | W_OK) == 0 ? "ok" : strerror(errno));
        printf("%s access x: %s\n", path, access(path, X_OK) == 0 ? "ok" : strerror(errno));
        printf("%s faccessat rw: %s\n", path, faccessat(AT_FDCWD, path, R_OK | W_OK, 0) == 0 ? "ok" : strerror(errno));

        const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            printf("%s open: %s\n", path, strerror(errno));
            continue;
        }
        result = fstat(fd, &status);
        report_status(path, "fstat", result, status);
        result = fstat64(fd, &status64);
        report_status(path, "fstat64", result, status64);
        result = fstatat(fd, "", &status, AT_EMPTY_PATH);
        report_status(path, "fstatat empty", result, status);
        result = fstatat64(fd, "", &status64, AT_EMPTY_PATH);
        report_status(path, "fstatat64 empty", result, status64);
        result = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended);
        report_statx(path, "statx empty", result, extended);
        const int copy = dup(fd);
        result = fstat(copy, &status);
        report_status(path, "fstat of a dup", result, status);
        close(copy);
        close(fd);
        FILE* stream = fopen(path, "r+");
        if (stream == nullptr) {
            printf("%s fopen: %s\n", path, strerror(errno));
            continue;
        }
        result = fstat(fileno(stream), &status);
        report_status(path, "fopen, fstat", result, status);
        fclose(stream);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "opens") == 0) {
        return opens();
    }
    if (argc == 2 && strcmp(argv[1], "ioctls") == 0) {
        return ioctls();
    }
    if (argc >= 3 && strcmp(argv[1], "identities") == 0) {
        return identities(argc - 2, argv + 2);
    }
    fprintf(stderr, "Usage: %s opens|ioctls|identities PATH...\n", argv[0]);
    return 2;
}
