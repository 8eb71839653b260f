// libvyx-fbdev.so, preloaded by vyx-fbdev: opens of the framebuffer device open
// vyx's pixel file instead (and access checks check it), and the framebuffer ioctls
// on that file answer as a driver of the size in VYX_FBDEV_SIZE (as it was when the
// library was loaded) would. Opens of /dev/input/event0..2 get the relay's input
// streams (input_preload.h), and the console's paths and requests reach the
// console (console_preload.h). Everything else reaches the C library untouched.
//
// The pixel file is recognised by device and inode on every ioctl, never by
// remembered descriptors, so dup, fork and exec keep working and a file that vyx
// has since replaced is no longer taken for it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "console_preload.h"
#include "fbdev_geometry.h"
#include "input_preload.h"
#include "preload_next.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

static const char pixel_file_path[] = "/tmp/fb0";

using open_function = int (*)(const char*, int, ...);
using openat_function = int (*)(int, const char*, int, ...);
using open_2_function = int (*)(const char*, int);
using openat_2_function = int (*)(int, const char*, int);
using fopen_function = FILE* (*)(const char*, const char*);
using ioctl_function = int (*)(int, unsigned long, ...);
using access_function = int (*)(const char*, int);
using faccessat_function = int (*)(int, const char*, int, int);

// The mode argument exists only when the flags create a file.
static mode_t mode_argument(int flags, va_list arguments) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return static_cast<mode_t>(va_arg(arguments, int));
    }
    return 0;
}

// The pixel file, opened as the device would be: never created or truncated.
static int open_pixel_file(int flags) {
    return NEXT(open_function, open64)(pixel_file_path, fbdev_device_open_flags(flags));
}

EXPORTED int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(open_function, open)(path, flags, mode);
}

EXPORTED int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(open_function, open64)(path, flags, mode);
}

// Only absolute paths are redirected, so the directory descriptor plays no part.
EXPORTED int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(openat_function, openat)(directory, path, flags, mode);
}

EXPORTED int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(openat_function, openat64)(directory, path, flags, mode);
}

// What calls to open compiled with _FORTIFY_SOURCE reach.
EXPORTED int __open_2(const char* path, int flags) {
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(open_2_function, __open_2)(path, flags);
}

EXPORTED int __open64_2(const char* path, int flags) {
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(open_2_function, __open64_2)(path, flags);
}

EXPORTED int __openat_2(int directory, const char* path, int flags) {
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(openat_2_function, __openat_2)(directory, path, flags);
}

EXPORTED int __openat64_2(int directory, const char* path, int flags) {
    if (fbdev_is_device_path(path)) {
        return open_pixel_file(flags);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_open(input_preload_device(path), flags);
    }
    if (console_preload_path(path)) {
        return console_preload_open(flags);
    }
    return NEXT(openat_2_function, __openat64_2)(directory, path, flags);
}

// The C library's fopen opens files internally, out of our reach: open the pixel
// file ourselves and wrap it. The stream's mode is restated without "w"'s
// truncation or "a"'s appending, which a device does not do either.
static FILE* open_pixel_stream(const char* mode) {
    int flags = 0;
    if (!fbdev_fopen_flags(mode, &flags)) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open_pixel_file(flags);
    if (fd < 0) {
        return nullptr;
    }
    const int access = flags & O_ACCMODE;
    FILE* stream = fdopen(fd, access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : "r+");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

EXPORTED FILE* fopen(const char* path, const char* mode) {
    if (fbdev_is_device_path(path)) {
        return open_pixel_stream(mode);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_fopen(input_preload_device(path), mode);
    }
    return NEXT(fopen_function, fopen)(path, mode);
}

EXPORTED FILE* fopen64(const char* path, const char* mode) {
    if (fbdev_is_device_path(path)) {
        return open_pixel_stream(mode);
    }
    if (input_preload_device(path) >= 0) {
        return input_preload_fopen(input_preload_device(path), mode);
    }
    return NEXT(fopen_function, fopen64)(path, mode);
}

// Programs that check the device before opening it (Qt's linuxfb does) are
// told about the file the open will reach.
EXPORTED int access(const char* path, int mode) __THROW {
    if (input_preload_device(path) >= 0) {
        return input_preload_access(mode);
    }
    return NEXT(access_function, access)(fbdev_is_device_path(path) ? pixel_file_path : path, mode);
}

EXPORTED int faccessat(int directory, const char* path, int mode, int flags) __THROW {
    if (input_preload_device(path) >= 0) {
        return input_preload_access(mode);
    }
    return NEXT(faccessat_function, faccessat)(directory, fbdev_is_device_path(path) ? pixel_file_path : path, mode,
                                               flags);
}

// True if fd is the pixel file as it is now. Not a regular file (a terminal, a
// socket, a device) is decided by the first call alone.
static bool is_pixel_file(int fd) {
    struct stat opened, current;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    return stat(pixel_file_path, &current) == 0 && opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

// The size vyx-fbdev was given, read once as we are loaded: the program may clear
// or change its environment later. The default if the variable is missing or garbled.
static fbdev_size pretended_size;

__attribute__((constructor)) static void read_pretended_size() {
    const char* text = getenv("VYX_FBDEV_SIZE");
    if (text == nullptr || !fbdev_parse_size(text, &pretended_size)) {
        pretended_size = fbdev_size();
    }
}

static int fail(int error) {
    errno = error;
    return -1;
}

// Sleeps until the next 1/60 s boundary; a signal does not shorten the wait.
static void wait_for_vsync() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t boundary = fbdev_next_vsync_ns(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
    timespec until;
    until.tv_sec = static_cast<time_t>(boundary / 1000000000);
    until.tv_nsec = static_cast<long>(boundary % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// A driver's answer to request on the pixel file.
static int answer(unsigned int request, void* argument) {
    const fbdev_size size = pretended_size;
    switch (request) {
        case FBIOGET_VSCREENINFO:
        case FBIOGET_FSCREENINFO:
        case FBIOPUT_VSCREENINFO:
        case FBIOPAN_DISPLAY:
            if (argument == nullptr) {
                return fail(EFAULT);
            }
            break;
        default:
            break;
    }
    switch (request) {
        case FBIOGET_VSCREENINFO:
            *static_cast<fb_var_screeninfo*>(argument) = fbdev_variable_info(size);
            return 0;
        case FBIOGET_FSCREENINFO:
            *static_cast<fb_fix_screeninfo*>(argument) = fbdev_fixed_info(size);
            return 0;
        case FBIOPUT_VSCREENINFO:
            if (!fbdev_accepts_mode(*static_cast<fb_var_screeninfo*>(argument), size)) {
                return fail(EINVAL);
            }
            *static_cast<fb_var_screeninfo*>(argument) = fbdev_variable_info(size);
            return 0;
        case FBIOPAN_DISPLAY:
            return fbdev_accepts_pan(*static_cast<fb_var_screeninfo*>(argument)) ? 0 : fail(EINVAL);
        case FBIO_WAITFORVSYNC:
            wait_for_vsync();
            return 0;
        case FBIOGET_CON2FBMAP:
        case FBIOPUT_CON2FBMAP: {
            // Every console shows on framebuffer 0, the one there is.
            fb_con2fbmap* map = static_cast<fb_con2fbmap*>(argument);
            if (map == nullptr) {
                return fail(EFAULT);
            }
            if (map->console < 1 || map->console > 63) {
                return fail(EINVAL);
            }
            if (request == FBIOGET_CON2FBMAP) {
                map->framebuffer = 0;
                return 0;
            }
            return map->framebuffer == 0 ? 0 : map->framebuffer < FB_MAX ? fail(ENODEV) : fail(EINVAL);
        }
        case FBIOBLANK:
        case FBIOGETCMAP:
        case FBIOPUTCMAP:
            return 0;
        default:
            return fail(ENOTTY);
    }
}

EXPORTED int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    int input_result;
    if (input_preload_ioctl(fd, request, argument, &input_result)) {
        return input_result;
    }
    if (console_preload_ioctl(fd, request, argument, &input_result)) {
        return input_result;
    }
    // Our checks must not leave their errno behind: a call that succeeds keeps the caller's.
    const int caller_errno = errno;
    if (!is_pixel_file(fd)) {
        const ioctl_function next = NEXT(ioctl_function, ioctl);
        errno = caller_errno;
        return next(fd, request, argument);
    }
    errno = caller_errno;
    // The kernel reads the request as 32 bits; callers passing an int may sign-extend it.
    return answer(static_cast<unsigned int>(request), argument);
}
