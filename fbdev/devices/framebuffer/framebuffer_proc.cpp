#include "devices/framebuffer/framebuffer_proc.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devices/framebuffer/framebuffer_model.h"
#include "preload/preload_libc.h"

static const char proc_fb_path[] = "/proc/fb";
// The name of the memory behind an open of it, by which its descriptors are known.
static const char memory_name[] = "vyx-proc-fb";

static void load() {}

static int path_node(const char* path) {
    return strcmp(path, proc_fb_path) == 0 ? 0 : -1;
}

// Ours if marked and the memory we made for an open: its link names it.
static int descriptor_node(int fd, const struct stat& real, int mark) {
    if (mark < 0 || !S_ISREG(real.st_mode)) {
        return -1;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[64];
    const long length = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
    if (length <= 0) {
        return -1;
    }
    target[length] = '\0';
    static const char expected[] = "/memfd:vyx-proc-fb (deleted)";
    return strcmp(target, expected) == 0 ? 0 : -1;
}

static preload_identity identity(int) {
    preload_identity file = {0, 0};
    file.proc_file = true;
    return file;
}

// Whether the caller may write a file whatever its mode: CAP_DAC_OVERRIDE in its effective set.
static bool overrides_modes() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_DAC_OVERRIDE / 32].effective & (1u << (CAP_DAC_OVERRIDE % 32))) != 0;
}

// The text in a memory of its own, opened again with the caller's access so that its
// offset starts at 0 and a read-only descriptor refuses writes as the kernel's does.
static long open_node(int, int flags) {
    const int access = flags & O_ACCMODE;
    if ((flags & O_DIRECTORY) != 0) {
        return -ENOTDIR;
    }
    if (access != O_RDONLY && !overrides_modes()) {
        return -EACCES;
    }
    char text[64];
    const size_t length = framebuffer_proc_text(text, sizeof text);
    const int memory = static_cast<int>(syscall(SYS_memfd_create, memory_name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory < 0) {
        return -errno;
    }
    long answer = -EIO;
    if (libc_write(memory, text, length) == static_cast<ssize_t>(length) &&
        libc_fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", memory);
        const int fd = libc_open(link, access | (flags & (O_CLOEXEC | O_NONBLOCK)));
        answer = fd >= 0 ? fd : -errno;
    }
    libc_close(memory);
    return answer;
}

// A seq_file of /proc with no write of its own: EIO, once the descriptor may write at all.
static long write_node(int fd, int, const void*, size_t) {
    const int flags = libc_fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? -EBADF : -EIO;
}

const preload_device framebuffer_proc_device = {
    .load = load,
    .path_node = path_node,
    .descriptor_node = descriptor_node,
    .identity = identity,
    .open = open_node,
    .write = write_node,
};
