#include "preload/preload_router.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/console/console_device.h"
#include "devices/drm/drm_device.h"
#include "devices/framebuffer/framebuffer_device.h"
#include "devices/framebuffer/framebuffer_proc.h"
#include "devices/input/input_device.h"
#include "devices/mouse/mice_device.h"
#include "preload/preload_flags.h"
#include "preload/preload_libc.h"
#include "preload/preload_marks.h"
#include "preload/preload_user_copy.h"
#include "preload/preload_xattr.h"

// The emulated devices, asked in this order.
static const preload_device* const devices[] = {&framebuffer_device, &input_device, &mice_device,
                                                &console_device,     &drm_device,   &framebuffer_proc_device};

// Where the nodes seem to live, and who owns them: the caller.
static preload_node_home home;

// A device and one of its nodes; device null when no device claims the thing asked about.
struct claim {
    const preload_device* device = nullptr;
    int node = -1;
};

// Whether capability is in this process's effective set.
static bool has_capability(unsigned int capability) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

static claim claim_path(const char* path) {
    claim found;
    if (path == nullptr || path[0] != '/') {
        return found;  // only absolute names are ours, so the directory plays no part
    }
    for (const preload_device* device : devices) {
        const int node = device->path_node(path);
        if (node >= 0) {
            found.device = device;
            found.node = node;
            return found;
        }
    }
    return found;
}

// The device fd is, from the kernel's stat of it: known, or asked for here.
static claim claim_descriptor(int fd, const struct stat* known = nullptr) {
    claim found;
    struct stat status;
    if (known != nullptr) {
        status = *known;
    } else if (fd < 0 || libc_fstat(fd, &status) != 0) {
        return found;
    }
    const int mark = preload_marked(fd);
    for (const preload_device* device : devices) {
        const int node = device->descriptor_node(fd, status, mark);
        if (node >= 0) {
            found.device = device;
            found.node = node;
            return found;
        }
    }
    return found;
}

// A device's answer as the C library gives it: -1 and errno, or the result with
// the caller's errno untouched.
static long finish(long answer, int caller_errno) {
    if (answer < 0) {
        errno = static_cast<int>(-answer);
        return -1;
    }
    errno = caller_errno;
    return answer;
}

long preload_route_open(const char* path, int flags) {
    const int caller_errno = errno;
    const claim found = claim_path(path);
    if (found.device == nullptr) {
        errno = caller_errno;
        return preload_not_mine;
    }
    const long fd = found.device->open(found.node, preload_device_flags(flags));
    if (fd >= 0) {
        preload_mark(static_cast<int>(fd), found.node);
    }
    return finish(fd, caller_errno);
}

FILE* preload_route_fopen(const char* path, const char* mode, bool* claimed) {
    *claimed = claim_path(path).device != nullptr;
    if (!*claimed) {
        return nullptr;
    }
    int flags = 0;
    if (mode == nullptr || !preload_fopen_flags(mode, &flags)) {
        errno = EINVAL;
        return nullptr;
    }
    const long fd = preload_route_open(path, flags);
    if (fd < 0) {
        return nullptr;
    }
    // The stream's mode restated without "w"'s truncation or "a"'s appending,
    // which a device does not do either.
    const int access = flags & O_ACCMODE;
    FILE* stream = fdopen(static_cast<int>(fd), access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : "r+");
    if (stream == nullptr) {
        const int error = errno;
        preload_route_closing(static_cast<int>(fd));
        libc_close(static_cast<int>(fd));
        errno = error;
    }
    return stream;
}

// Whether this process may write a file whatever its mode: CAP_DAC_OVERRIDE.
static bool may_override_modes() {
    return has_capability(CAP_DAC_OVERRIDE);
}

long preload_route_access(const char* path, int mode) {
    const claim found = claim_path(path);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    const bool allowed = preload_identity_allows_for(found.device->identity(found.node), mode, may_override_modes());
    return finish(allowed ? 0 : -EACCES, errno);
}

// A device's picture given to the caller's out as the kernel copies it: EFAULT where out cannot be written.
static long give_status(const claim& found, struct stat* out, int caller_errno) {
    struct stat status;
    preload_identity_stat(found.device->identity(found.node), home, &status);
    return finish(copy_to_user(out, &status, sizeof status), caller_errno);
}

long preload_route_stat(const char* path, struct stat* out) {
    const claim found = claim_path(path);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    return give_status(found, out, errno);
}

void preload_route_fstat(int fd, struct stat* out) {
    const int caller_errno = errno;
    const claim found = claim_descriptor(fd, out);
    if (found.device != nullptr) {
        preload_identity_stat(found.device->identity(found.node), home, out);
    }
    errno = caller_errno;
}

static long descriptor_status(int fd, struct stat* out) {
    const int caller_errno = errno;
    const claim found = claim_descriptor(fd);
    errno = caller_errno;
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    return give_status(found, out, caller_errno);
}

static bool names_the_descriptor(const char* path, int flags) {
    return path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0;
}

long preload_route_fstatat(int directory, const char* path, struct stat* out, int flags) {
    return names_the_descriptor(path, flags) ? descriptor_status(directory, out) : preload_route_stat(path, out);
}

long preload_route_statx(int directory, const char* path, int flags, struct statx* out) {
    const int caller_errno = errno;
    const claim found = names_the_descriptor(path, flags) ? claim_descriptor(directory) : claim_path(path);
    errno = caller_errno;
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    struct statx status;
    preload_identity_statx(found.device->identity(found.node), home, &status);
    return finish(copy_to_user(out, &status, sizeof status), caller_errno);
}

// The requests the kernel answers for every file before any driver sees them
// (fs/ioctl.c): the descriptor's flags, which live on the real file, where a
// device's reads and writes find O_NONBLOCK too.
static bool every_files_request(unsigned int code) {
    return code == FIOCLEX || code == FIONCLEX || code == FIONBIO || code == FIOASYNC;
}

long preload_route_ioctl(int fd, unsigned long request, void* argument) {
    // The kernel reads the request as 32 bits; callers passing an int may sign-extend it.
    const unsigned int code = static_cast<unsigned int>(request);
    if (every_files_request(code)) {
        return preload_not_mine;  // the kernel's, on the real descriptor
    }
    const int caller_errno = errno;
    claim found = claim_descriptor(fd);
    if (found.device == nullptr) {
        for (const preload_device* device : devices) {
            const int node = device->adopt != nullptr ? device->adopt(fd, code) : -1;
            if (node >= 0) {
                found.device = device;
                found.node = node;
                break;
            }
        }
    }
    errno = caller_errno;
    if (found.device == nullptr || found.device->ioctl == nullptr) {
        return preload_not_mine;
    }
    const long answer = found.device->ioctl(fd, found.node, code, argument);
    return answer == preload_not_mine ? answer : finish(answer, caller_errno);
}

// The device of a marked descriptor whose calls it answers itself.
template <typename operation>
static claim claim_marked(int fd, operation preload_device::*op) {
    claim found;
    if (preload_marked(fd) < 0) {
        return found;
    }
    const int caller_errno = errno;
    found = claim_descriptor(fd);
    errno = caller_errno;
    if (found.device != nullptr && found.device->*op == nullptr) {
        found.device = nullptr;
    }
    return found;
}

long preload_route_read(int fd, void* buffer, size_t count) {
    const claim found = claim_marked(fd, &preload_device::read);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    const int caller_errno = errno;
    return finish(found.device->read(fd, found.node, buffer, count), caller_errno);
}

long preload_route_write(int fd, const void* buffer, size_t count) {
    const claim found = claim_marked(fd, &preload_device::write);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    const int caller_errno = errno;
    return finish(found.device->write(fd, found.node, buffer, count), caller_errno);
}

long preload_route_read_at(int fd, void* buffer, size_t count, off_t offset) {
    const claim found = claim_marked(fd, &preload_device::read_at);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    const int caller_errno = errno;
    return finish(found.device->read_at(fd, found.node, buffer, count, offset), caller_errno);
}

long preload_route_write_at(int fd, const void* buffer, size_t count, off_t offset) {
    const claim found = claim_marked(fd, &preload_device::write_at);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    const int caller_errno = errno;
    return finish(found.device->write_at(fd, found.node, buffer, count, offset), caller_errno);
}

long preload_route_seek(int fd, off_t offset, int whence) {
    const claim found = claim_marked(fd, &preload_device::seek);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    const int caller_errno = errno;
    return finish(found.device->seek(fd, found.node, offset, whence), caller_errno);
}

// Whether fd is a device's marked descriptor.
static bool a_devices(int fd) {
    if (preload_marked(fd) < 0) {
        return false;
    }
    const int caller_errno = errno;
    const bool found = claim_descriptor(fd).device != nullptr;
    errno = caller_errno;
    return found;
}

long preload_route_copy_range(int in, int out) {
    return a_devices(in) || a_devices(out) ? finish(-EINVAL, errno) : preload_not_mine;
}

long preload_route_truncate(int fd) {
    return a_devices(fd) ? finish(-EINVAL, errno) : preload_not_mine;
}

// Whether any device maps its descriptors itself; until one does, mmap costs nothing.
static bool any_device_maps() {
    for (const preload_device* device : devices) {
        if (device->map != nullptr) {
            return true;
        }
    }
    return false;
}

long preload_route_map(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (fd < 0 || (flags & MAP_ANONYMOUS) != 0 || !any_device_maps()) {
        return preload_not_mine;
    }
    const int caller_errno = errno;
    const claim found = claim_descriptor(fd);
    errno = caller_errno;
    if (found.device == nullptr || found.device->map == nullptr) {
        return preload_not_mine;
    }
    return finish(found.device->map(fd, found.node, address, length, protection, flags, offset), caller_errno);
}

long preload_route_ttyname(int fd, char* buffer, size_t size) {
    const int caller_errno = errno;
    const claim found = claim_descriptor(fd);
    errno = caller_errno;
    const char* name = found.device != nullptr && found.device->terminal_name != nullptr
                           ? found.device->terminal_name(found.node)
                           : nullptr;
    if (name == nullptr) {
        return preload_not_mine;
    }
    if (size < strlen(name) + 1) {
        return ERANGE;
    }
    return copy_to_user(buffer, name, strlen(name) + 1) == 0 ? 0 : EFAULT;
}

// Whether this process may see trusted attributes: CAP_SYS_ADMIN.
static bool may_administer() {
    return has_capability(CAP_SYS_ADMIN);
}

// The kernel's answer for an attribute of the claimed node: the name copied in as
// the kernel reads it, a piece at a time so that a short name near the end of the
// caller's memory is read no further than it goes.
static long absent_attribute(const claim& found, const char* name, int caller_errno) {
    char copied[preload_xattr_name_room];
    size_t length = 0;
    while (length < sizeof copied) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(name) + length;
        const size_t to_page_end = 4096 - at % 4096;
        const size_t piece = to_page_end < sizeof copied - length ? to_page_end : sizeof copied - length;
        if (copy_from_user(copied + length, name + length, piece) != 0) {
            return finish(-EFAULT, caller_errno);
        }
        const void* end = memchr(copied + length, '\0', piece);
        if (end != nullptr) {
            length = static_cast<size_t>(static_cast<const char*>(end) - copied);
            break;
        }
        length += piece;
    }
    const preload_identity identity = found.device->identity(found.node);
    const long answer = preload_xattr_get_answer(copied, length, identity.directory, may_administer());
    // /proc has no attribute handlers: any well-formed name is unsupported there.
    return finish(identity.proc_file && answer != -ERANGE ? -EOPNOTSUPP : answer, caller_errno);
}

long preload_route_getxattr(const char* path, const char* name) {
    const claim found = claim_path(path);
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    return absent_attribute(found, name, errno);
}

long preload_route_fgetxattr(int fd, const char* name) {
    const int caller_errno = errno;
    const claim found = claim_descriptor(fd);
    errno = caller_errno;
    if (found.device == nullptr) {
        return preload_not_mine;
    }
    return absent_attribute(found, name, caller_errno);
}

long preload_route_listxattr(const char* path) {
    return claim_path(path).device == nullptr ? preload_not_mine : 0;
}

long preload_route_flistxattr(int fd) {
    const int caller_errno = errno;
    const claim found = claim_descriptor(fd);
    errno = caller_errno;
    return found.device == nullptr ? preload_not_mine : 0;
}

void preload_route_copied(int from, int to) {
    preload_copy_mark(from, to);
}

// fd, new to this process (inherited across exec, or passed over a socket), marked as
// the device whose inherited hook takes it. Its number was free until now, so a mark
// left there by a descriptor closed out of our sight goes.
static void recognise_arrived(int fd, const struct stat& real) {
    for (const preload_device* device : devices) {
        const int node = device->inherited != nullptr ? device->inherited(fd, real) : -1;
        if (node >= 0) {
            preload_mark(fd, node);
            return;
        }
    }
    preload_unmark(fd);
}

void preload_route_received(const struct msghdr* message) {
    if (message->msg_control == nullptr || message->msg_controllen < sizeof(cmsghdr)) {
        return;  // no descriptors came: the cost of every other message is this test
    }
    const int caller_errno = errno;
    const unsigned char* control = static_cast<const unsigned char*>(message->msg_control);
    const size_t control_length = message->msg_controllen;
    // msg_controllen is what the kernel wrote; under MSG_CTRUNC a header's own length
    // may reach past it, and only the descriptors within it were installed.
    for (const cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(header))) {
        const size_t at = static_cast<size_t>(reinterpret_cast<const unsigned char*>(header) - control);
        const size_t data_at = static_cast<size_t>(CMSG_DATA(header) - control);
        const size_t end = at + (header->cmsg_len < control_length - at ? header->cmsg_len : control_length - at);
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || end < data_at) {
            continue;
        }
        for (size_t place = data_at; place + sizeof(int) <= end; place += sizeof(int)) {
            int fd;
            memcpy(&fd, control + place, sizeof fd);
            struct stat status;
            if (fd >= 0 && libc_fstat(fd, &status) == 0) {
                recognise_arrived(fd, status);
            }
        }
    }
    errno = caller_errno;
}

void preload_route_closing(int fd) {
    const int caller_errno = errno;
    const claim found = preload_marked(fd) >= 0 ? claim_descriptor(fd) : claim();
    if (found.device != nullptr && found.device->closing != nullptr) {
        found.device->closing(fd, found.node);
    }
    preload_unmark(fd);
    errno = caller_errno;
}

// Reads where the nodes live, lets each device find what vyx-fbdev left it, then
// marks what this image inherited: the environment may be cleared later.
__attribute__((constructor)) static void load_devices() {
    const int caller_errno = errno;
    struct stat dev;
    home.device = libc_stat("/dev", &dev) == 0 ? dev.st_dev : 0;
    struct statx extended;
    home.mount_id = syscall(SYS_statx, AT_FDCWD, "/dev", 0, STATX_MNT_ID, &extended) == 0 ? extended.stx_mnt_id : 0;
    struct stat proc;
    home.proc_device = libc_stat("/proc", &proc) == 0 ? proc.st_dev : 0;
    home.proc_mount_id =
        syscall(SYS_statx, AT_FDCWD, "/proc", 0, STATX_MNT_ID, &extended) == 0 ? extended.stx_mnt_id : 0;
    home.owner = getuid();
    home.group = getgid();
    for (const preload_device* device : devices) {
        device->load();
    }
    const int directory = libc_open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* descriptors = directory >= 0 ? fdopendir(directory) : nullptr;
    if (descriptors == nullptr) {
        if (directory >= 0) {
            libc_close(directory);
        }
        errno = caller_errno;
        return;
    }
    while (const dirent* entry = readdir(descriptors)) {
        const int fd = atoi(entry->d_name);
        struct stat status;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == directory || libc_fstat(fd, &status) != 0) {
            continue;
        }
        recognise_arrived(fd, status);
    }
    closedir(descriptors);
    errno = caller_errno;
}
