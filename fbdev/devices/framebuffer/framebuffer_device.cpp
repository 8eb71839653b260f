#include "framebuffer_device.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cerrno>

#include "fbdev_names.h"
#include "fbdev_size.h"
#include "framebuffer_model.h"
#include "preload_libc.h"

// The size vyx-fbdev was given, read once as we are loaded: the program may clear
// or change its environment later.
static fbdev_size pretended_size;

static void load() {
    pretended_size = fbdev_size_from_environment();
}

static int path_node(const char* path) {
    return framebuffer_is_device_path(path) ? 0 : -1;
}

// Ours if opened as the device (marked) and still the pixel file as it is now: the
// file is recognised by device and inode on every call, never by remembered
// numbers, so dup, fork and exec keep working and a file that vyx has since
// replaced is no longer taken for it. The pixel file opened by its own name is
// the regular file it is.
static int descriptor_node(int, const struct stat& real, int mark) {
    struct stat current;
    if (mark < 0 || !S_ISREG(real.st_mode) || libc_stat(FBDEV_PIXEL_FILE, &current) != 0) {
        return -1;
    }
    return real.st_dev == current.st_dev && real.st_ino == current.st_ino ? 0 : -1;
}

static int inherited(int fd, const struct stat& real) {
    return descriptor_node(fd, real, 0);
}

static preload_identity identity(int) {
    return {29, 0};
}

// The pixel file, opened as the device would be: never created or truncated, and
// never through a link planted at the shared path in /tmp (vyx refuses one too).
static long open_node(int, int flags) {
    const int fd = libc_open(FBDEV_PIXEL_FILE, flags | O_NOFOLLOW);
    return fd >= 0 ? fd : -errno;
}

// Sleeps until the next 1/60 s boundary; a signal does not shorten the wait.
static void wait_for_vsync() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t boundary = framebuffer_next_vsync_ns(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
    timespec until;
    until.tv_sec = static_cast<time_t>(boundary / 1000000000);
    until.tv_nsec = static_cast<long>(boundary % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// A driver's answer to request.
static long ioctl_node(int, int, unsigned int request, void* argument) {
    const fbdev_size size = pretended_size;
    switch (request) {
        case FBIOGET_VSCREENINFO:
        case FBIOGET_FSCREENINFO:
        case FBIOPUT_VSCREENINFO:
        case FBIOPAN_DISPLAY:
            if (argument == nullptr) {
                return -EFAULT;
            }
            break;
        default:
            break;
    }
    switch (request) {
        case FBIOGET_VSCREENINFO:
            *static_cast<fb_var_screeninfo*>(argument) = framebuffer_variable_info(size);
            return 0;
        case FBIOGET_FSCREENINFO:
            *static_cast<fb_fix_screeninfo*>(argument) = framebuffer_fixed_info(size);
            return 0;
        case FBIOPUT_VSCREENINFO:
            if (!framebuffer_accepts_mode(*static_cast<fb_var_screeninfo*>(argument), size)) {
                return -EINVAL;
            }
            *static_cast<fb_var_screeninfo*>(argument) = framebuffer_variable_info(size);
            return 0;
        case FBIOPAN_DISPLAY:
            return framebuffer_accepts_pan(*static_cast<fb_var_screeninfo*>(argument)) ? 0 : -EINVAL;
        case FBIO_WAITFORVSYNC:
            wait_for_vsync();
            return 0;
        case FBIOGET_CON2FBMAP:
        case FBIOPUT_CON2FBMAP: {
            // Every console shows on framebuffer 0, the one there is.
            fb_con2fbmap* map = static_cast<fb_con2fbmap*>(argument);
            if (map == nullptr) {
                return -EFAULT;
            }
            if (map->console < 1 || map->console > 63) {
                return -EINVAL;
            }
            if (request == FBIOGET_CON2FBMAP) {
                map->framebuffer = 0;
                return 0;
            }
            return map->framebuffer == 0 ? 0 : map->framebuffer < FB_MAX ? -ENODEV : -EINVAL;
        }
        case FBIOBLANK:
        case FBIOGETCMAP:
        case FBIOPUTCMAP:
            return 0;
        default:
            // What the kernel answers for every file, before the driver sees the request.
            if (request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC) {
                return preload_not_mine;
            }
            return -ENOTTY;
    }
}

const preload_device framebuffer_device = {
    load,    path_node, descriptor_node, identity, open_node, ioctl_node, nullptr,
    nullptr, nullptr,   nullptr,         nullptr,  inherited, nullptr,
};
