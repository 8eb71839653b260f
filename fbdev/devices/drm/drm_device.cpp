#include "devices/drm/drm_device.h"

#include <fcntl.h>
#include <libdrm/drm.h>
#include <linux/dma-buf.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fbdev_device_numbers.h"
#include "common/fbdev_names.h"
#include "common/fd_passing.h"
#include "devices/drm/drm_dma_buf.h"
#include "devices/drm/drm_protocol.h"
#include "preload/preload_helper.h"
#include "preload/preload_libc.h"
#include "preload/preload_user_copy.h"

// The server's control socket and shared page, found as we are loaded; -1 and
// null when this process has none.
static preload_helper server;
static const drm_shared* shared = nullptr;

// Whether /dev/dri is ours to show: only where the machine has none.
static bool own_directory = false;

// dma_buf_node: a buffer the card shared through PRIME, claimed only for dma-buf requests.
enum : int { card_node = 0, directory_node = 1, dma_buf_node = 2 };

static int path_node(const char* path) {
    if (shared == nullptr) {
        return -1;
    }
    if (strcmp(path, "/dev/dri/card0") == 0) {
        return card_node;
    }
    return own_directory && (strcmp(path, "/dev/dri") == 0 || strcmp(path, "/dev/dri/") == 0) ? directory_node : -1;
}

// A socket is a card file if the server registered its inode.
static int descriptor_node(int, const struct stat& real, int) {
    if (shared == nullptr || !S_ISSOCK(real.st_mode)) {
        return -1;
    }
    for (const uint64_t& inode : shared->inodes) {
        if (__atomic_load_n(&inode, __ATOMIC_ACQUIRE) == real.st_ino) {
            return card_node;
        }
    }
    return -1;
}

static int inherited(int fd, const struct stat& real) {
    return descriptor_node(fd, real, -1);
}

static preload_identity identity(int node) {
    preload_identity made = {fbdev_drm_major, fbdev_card0_minor};
    made.directory = node == directory_node;
    return made;
}

// Sends parts and the descriptors fds (those not -1) on fd as one message, waiting for room if fd does not block.
static bool send_waiting(int fd, const iovec* parts, size_t part_count, const int* fds, int fd_count, size_t length) {
    for (;;) {
        const ssize_t sent = fd_passing_send(fd, parts, part_count, fds, fd_count, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(length)) {
            return true;
        }
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
        if (errno == EAGAIN) {
            pollfd polled = {fd, POLLOUT, 0};
            poll(&polled, 1, 100);
        }
    }
}

// Sends request and the reply socket's other end over fd, and with them the
// argument's first bytes when given and readable (saving the server a round
// trip); false if the server is gone.
static bool send_request(int fd, const drm_request& request, int reply_end, int passed_fd,
                         const void* argument = nullptr, size_t argument_length = 0) {
    const iovec parts[2] = {{const_cast<drm_request*>(&request), sizeof request},
                            {const_cast<void*>(argument), argument_length}};
    const int passed[2] = {passed_fd, reply_end};
    if (argument_length != 0 && send_waiting(fd, parts, 2, passed, 2, sizeof request + argument_length)) {
        return true;
    }
    if (argument_length != 0 && errno != EFAULT) {
        return false;
    }
    // Not readable: the server asks for it and hears EFAULT, as the kernel would say.
    return send_waiting(fd, parts, 1, passed, 2, sizeof request);
}

// The caller's memory, read for the server: sent straight from where it is, so
// an address the process cannot read gives EFAULT instead of a crash.
static bool answer_read(int reply, const drm_reply& ask) {
    drm_memory_answer answer = {};
    const iovec parts[2] = {{&answer, sizeof answer}, {reinterpret_cast<void*>(ask.address), ask.length}};
    if (ask.length <= drm_memory_chunk &&
        send_waiting(reply, parts, ask.length != 0 ? 2 : 1, nullptr, 0, sizeof answer + ask.length)) {
        return true;
    }
    if (errno != EFAULT && ask.length <= drm_memory_chunk) {
        return false;
    }
    answer.error = EFAULT;
    return send_waiting(reply, parts, 1, nullptr, 0, sizeof answer);
}

// Copies into the caller's memory through the kernel, which says EFAULT where a
// plain copy would crash the program.
static bool copy_out(uint64_t address, const void* from, size_t length) {
    return copy_to_user(reinterpret_cast<void*>(address), from, length) == 0;
}

static bool answer_write(int reply, const drm_reply& put, const uint8_t* bytes, size_t length) {
    drm_memory_answer answer = {};
    if (length != put.length || !copy_out(put.address, bytes, length)) {
        answer.error = EFAULT;
    }
    return send(reply, &answer, sizeof answer, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof answer);
}

// One request answered by the server: its result or -errno (-ENODEV when the
// server has gone); a map's memfd in *received.
static long ask_server(int fd, const drm_request& request, int passed_fd, int* received, const void* argument = nullptr,
                       size_t argument_length = 0) {
    int reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
        return -errno;
    }
    const bool sent = send_request(fd, request, reply[1], passed_fd, argument, argument_length);
    libc_close(reply[1]);
    long result = -ENODEV;
    // Room for the largest write the server sends, off the caller's stack.
    const size_t room = sizeof(drm_reply) + drm_memory_chunk;
    void* buffer =
        sent ? libc_mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    while (buffer != MAP_FAILED) {
        const iovec part = {buffer, room};
        int memory = -1;
        int memory_count = 0;
        const ssize_t got = fd_passing_receive(reply[0], &part, 1, 0, &memory, 1, &memory_count, nullptr);
        if (got < static_cast<ssize_t>(sizeof(drm_reply)) || got > static_cast<ssize_t>(room)) {
            if (memory_count != 0) {
                libc_close(memory);
            }
            break;
        }
        drm_reply header;
        memcpy(&header, buffer, sizeof header);
        const uint8_t* body = static_cast<const uint8_t*>(buffer) + sizeof header;
        if (header.kind != drm_reply_done && memory_count != 0) {
            libc_close(memory);  // only the last message brings one
        }
        if (header.kind == drm_reply_read && !answer_read(reply[0], header)) {
            break;
        }
        if (header.kind == drm_reply_write &&
            !answer_write(reply[0], header, body, static_cast<size_t>(got) - sizeof header)) {
            break;
        }
        if (header.kind == drm_reply_done) {
            result = header.result;
            // The argument as the server wrote it back, last, as the kernel copies it out.
            const size_t held = static_cast<size_t>(got) - sizeof header;
            if (held != 0 && (held != header.length || !copy_out(header.address, body, held))) {
                result = -EFAULT;
            }
            if (memory_count != 0) {
                if (received != nullptr) {
                    *received = memory;
                } else {
                    libc_close(memory);
                }
            }
            break;
        }
    }
    if (buffer != MAP_FAILED) {
        libc_munmap(buffer, room);
    }
    libc_close(reply[0]);
    return result;
}

static drm_request request_of(drm_request_kind kind) {
    drm_request request = {};
    request.kind = kind;
    return request;
}

// A new card file: a socket pair whose other end the server serves.
static long open_node(int node, int flags) {
    if (shared == nullptr || !preload_helper_usable(server)) {
        return -ENOENT;
    }
    if (node == directory_node) {
        return -ENOENT;  // listing the directory is beyond us
    }
    int pair[2];
    uint64_t inode = 0;
    if (const int failed = preload_helper_pair(pair, &inode)) {
        return -failed;
    }
    drm_request request = request_of(drm_request_open);
    request.inode = inode;
    request.request = static_cast<uint32_t>(flags & O_ACCMODE);
    int reply[2];
    long error = ENODEV;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) == 0) {
        const bool sent = send_request(server.control, request, reply[1], pair[1]);
        libc_close(reply[1]);
        int32_t answer = ENODEV;
        ssize_t got = -1;
        while (sent && (got = recv(reply[0], &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
        }
        error = got == static_cast<ssize_t>(sizeof answer) ? answer : ENODEV;
        libc_close(reply[0]);
    }
    libc_close(pair[1]);
    if (error == 0) {
        error = preload_helper_take_flags(pair[0], flags);
    }
    if (error != 0) {
        libc_close(pair[0]);
        return -error;
    }
    return pair[0];
}

// The caller's memory for the dma-buf requests, through the kernel's copy.
static bool read_user(void*, uint64_t address, void* into, size_t length) {
    return copy_from_user(into, reinterpret_cast<const void*>(address), length) == 0;
}

static bool write_user(void*, uint64_t address, const void* from, size_t length) {
    return copy_out(address, from, length);
}

// PRIME_HANDLE_TO_FD's answer: the buffer's descriptor came with it, close-on-exec
// unless DRM_CLOEXEC is left out; its number is ours to write back, as the
// kernel's fd_install picks it in the caller.
static long take_shared(void* argument, long result, int buffer) {
    if (buffer < 0) {
        // Answered, but no descriptor came: our table had no room for it, as get_unused_fd_flags says.
        return result == 0 ? -EMFILE : result;
    }
    drm_prime_handle prime;
    if (result != 0 || copy_from_user(&prime, argument, sizeof prime) != 0) {
        libc_close(buffer);
        return result != 0 ? result : -EFAULT;
    }
    if ((prime.flags & DRM_CLOEXEC) == 0) {
        libc_fcntl(buffer, F_SETFD, 0);
    }
    prime.fd = buffer;
    if (!copy_out(reinterpret_cast<uint64_t>(argument), &prime, sizeof prime)) {
        libc_close(buffer);
        return -EFAULT;
    }
    return 0;
}

static long ioctl_node(int fd, int node, unsigned int code, void* argument) {
    if (node == dma_buf_node) {
        const drm_card_memory memory = {nullptr, read_user, write_user};
        return drm_dma_buf_ioctl(code, reinterpret_cast<uint64_t>(argument), memory);
    }
    drm_request request = request_of(drm_request_ioctl);
    request.request = code;
    request.address = reinterpret_cast<uint64_t>(argument);
    // What the kernel copies in first: the argument, when the request reads it.
    const size_t in_length = (_IOC_DIR(code) & _IOC_WRITE) != 0 ? _IOC_SIZE(code) : 0;
    const size_t sent_length = argument != nullptr ? in_length : 0;
    if (code == DRM_IOCTL_PRIME_FD_TO_HANDLE) {
        // The descriptor named goes along, for the server to tell whose buffer it is;
        // none when it names no open descriptor (the server then says EBADF).
        drm_prime_handle prime;
        int passed = -1;
        if (copy_from_user(&prime, argument, sizeof prime) == 0 && prime.fd >= 0 &&
            libc_fcntl(prime.fd, F_GETFD) >= 0) {
            passed = prime.fd;
        }
        return ask_server(fd, request, passed, nullptr, argument, sent_length);
    }
    if (code == DRM_IOCTL_PRIME_HANDLE_TO_FD) {
        int buffer = -1;
        const long result = ask_server(fd, request, -1, &buffer, argument, sent_length);
        return take_shared(argument, result, buffer);
    }
    return ask_server(fd, request, -1, nullptr, argument, sent_length);
}

// The memfd's name the card's server gives every dumb buffer, as /proc shows it.
static const char shared_buffer_link[] = "/memfd:vyx-drm-dumb (deleted)";

// A dma-buf request on a descriptor of one of the card's buffers (a memfd of the
// server's, as PRIME shared it) makes it a dma-buf for that request; every other
// call on it is the memfd's own (mmap, lseek, fstat).
static int adopt(int fd, unsigned int request) {
    if (shared == nullptr || _IOC_TYPE(request) != DMA_BUF_BASE) {
        return -1;
    }
    struct stat status;
    if (libc_fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 0) {
        return -1;
    }
    char path[64], link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const long length = syscall(SYS_readlinkat, AT_FDCWD, path, link, sizeof link - 1);
    if (length != static_cast<long>(sizeof shared_buffer_link - 1) ||
        memcmp(link, shared_buffer_link, sizeof shared_buffer_link - 1) != 0) {
        return -1;
    }
    return dma_buf_node;
}

// A dumb buffer mapped: the server's memfd of it, shared as GEM's mappings are.
static long map_node(int fd, int, void* address, size_t length, int protection, int flags, off_t offset) {
    const int type = flags & MAP_TYPE;
    if (type != MAP_SHARED && type != MAP_SHARED_VALIDATE) {
        return -EINVAL;  // a private copy of a buffer is what the kernel refuses too
    }
    drm_request request = request_of(drm_request_map);
    request.request = static_cast<uint32_t>(protection);
    request.offset = static_cast<uint64_t>(offset);
    request.length = (static_cast<uint64_t>(length) + 4095) & ~uint64_t{4095};
    int memory = -1;
    const long result = ask_server(fd, request, -1, &memory);
    if (result != 0 || memory < 0) {
        if (memory >= 0) {
            libc_close(memory);
        }
        return result != 0 ? result : -EINVAL;
    }
    void* mapped = libc_mmap(address, length, protection, flags, memory, 0);
    const int error = errno;
    libc_close(memory);
    return mapped == MAP_FAILED ? -error : reinterpret_cast<long>(mapped);
}

// Finds the server vyx-fbdev left us, once: the program may clear its environment later.
static void load() {
    if (!preload_helper_find(FBDEV_DRM_VARIABLE, sizeof(drm_shared), &server)) {
        return;
    }
    shared = static_cast<const drm_shared*>(server.page);
    struct stat status;
    own_directory = libc_stat("/dev/dri", &status) != 0;
}

const preload_device drm_device = {
    .load = load,
    .path_node = path_node,
    .descriptor_node = descriptor_node,
    .identity = identity,
    .open = open_node,
    .ioctl = ioctl_node,
    .adopt = adopt,
    .map = map_node,
    .inherited = inherited,
};
