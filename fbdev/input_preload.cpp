/*
 * Lets sockets served by a relay pass for evdev devices by standing between the program and the C
 * library. At load, a constructor takes the relay's control socket and shared page from the
 * environment; until that page is mapped, the wrappers pass calls on. An open makes a socket pair,
 * sends one end to the relay and marks the other, which later calls recognise by its mark and by
 * its inode in the page. Queries are answered from a consistent copy of the page, while changes
 * such as a grab go to the relay and wait for its reply.
 */
#include "input_preload.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "input_devices.h"
#include "preload_next.h"

// C linkage and default visibility give each wrapper the C library's own symbol name, so the
// dynamic linker can bind the program's calls to it.
#define EXPORTED extern "C" __attribute__((visibility("default")))

// The relay's control socket and shared page, found as we are loaded; -1 and null
// when this process has none.
static int control_fd = -1;
// Inode of the control socket as it was at load. The program may close that descriptor and get the
// same number back for something else, which the number alone would not show.
static uint64_t control_inode = 0;
static const input_shared* shared = nullptr;

// Descriptors that may be our streams (opened or copied here, or inherited): only
// those are looked at on read and write, which every program calls all the time.
static const int marked_capacity = 1 << 20;
// One bit per descriptor: fd 10 is bit 2 of byte 1. Bits are not cleared on close, so a set bit
// means only "maybe a stream" and find_stream has to confirm it.
static uint8_t marked[marked_capacity / 8];

// The atomic OR keeps two threads that mark neighbours in one byte from losing each other's bit. A
// descriptor outside the table is ignored and so is not treated as a stream.
static void mark(int fd) {
    if (fd >= 0 && fd < marked_capacity) {
        __atomic_fetch_or(&marked[fd / 8], static_cast<uint8_t>(1u << (fd % 8)), __ATOMIC_RELAXED);
    }
}

static bool is_marked(int fd) {
    return fd >= 0 && fd < marked_capacity &&
           ((__atomic_load_n(&marked[fd / 8], __ATOMIC_RELAXED) >> (fd % 8)) & 1) != 0;
}


using read_function = ssize_t (*)(int, void*, size_t);
using write_function = ssize_t (*)(int, const void*, size_t);
using dup_function = int (*)(int);
using dup2_function = int (*)(int, int);
using dup3_function = int (*)(int, int, int);
using fcntl_function = int (*)(int, int, ...);
using ioctl_function = int (*)(int, unsigned long, ...);

// A copy of what the relay last wrote, taken between its writes. A relay killed
// while writing never finishes: after a while the copy is taken as it is.
template <typename copy_function>
static void read_shared(copy_function copy) {
    // The sequence is odd while the relay writes, and it moves on with each write. Read 6 before
    // and 6 after, the copy is whole; read 8 after, it may be mixed and is taken again. So copy
    // may run several times and must reset whatever it sets.
    for (int tries = 0; tries < 10000; tries++) {
        const uint32_t before = __atomic_load_n(&shared->sequence, __ATOMIC_ACQUIRE);
        if ((before & 1) == 0) {
            copy();
            // Keeps the loads made by copy ahead of the second look at sequence; otherwise a
            // change during the copy could go unnoticed.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&shared->sequence, __ATOMIC_RELAXED) == before) {
                return;
            }
        }
        sched_yield();
    }
    copy();
}

// The stream fd is, as the relay registered it; false for any other descriptor.
static bool find_stream(int fd, int* device, bool* revoked) {
    // The cheap tests come first: an unmarked descriptor costs no system call here.
    if (shared == nullptr || !is_marked(fd)) {
        return false;
    }
    // The mark may be left over from a closed descriptor whose number now belongs to a file, so
    // what fd is at this moment is checked each time.
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    bool found = false;
    read_shared([&] {
        // Cleared on each run, since an earlier, discarded attempt may have set it.
        found = false;
        for (const input_stream_entry& entry : shared->streams) {
            // Matching by inode rather than by number also finds copies made by dup, as they refer
            // to the same socket.
            if (__atomic_load_n(&entry.inode, __ATOMIC_RELAXED) == status.st_ino) {
                *device = entry.device;
                *revoked = entry.revoked != 0;
                found = true;
                return;
            }
        }
    });
    return found;
}

// The inherited control socket, if it is still the one the relay listens on.
static bool control_usable() {
    struct stat status;
    return control_fd >= 0 && fstat(control_fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_ino == control_inode;
}

// Asks the relay and waits for its answer: 0 or an errno value.
static int ask_relay(const input_request& request, int stream_fd) {
    if (!control_usable()) {
        return ENOENT;
    }
    // Each request brings its own reply socket, so answers to threads asking at the same time
    // cannot be mixed up.
    int reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
        return errno;
    }
    // The stream's end goes first and the reply end last. Without a stream (stream_fd is -1) only
    // the second element is sent, which is why the copy below starts at fds + 1.
    const int fds[2] = {stream_fd, reply[1]};
    const int fd_count = stream_fd >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec part = {const_cast<input_request*>(&request), sizeof request};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // The buffer has room for two descriptors, but the length covers only those sent.
    message.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
    memcpy(CMSG_DATA(header), stream_fd >= 0 ? fds : fds + 1, fd_count * sizeof(int));
    ssize_t sent;
    do {
        sent = sendmsg(control_fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Our copy of the relay's end has to go before the wait: while it stayed open, recv would
    // block for good if the relay died without answering.
    close(reply[1]);
    int32_t error = ENODEV;
    if (sent == static_cast<ssize_t>(sizeof request)) {
        ssize_t got;
        do {
            got = recv(reply[0], &error, sizeof error, 0);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof error)) {
            error = ENODEV;  // the relay has gone
        }
    } else {
        // A control socket with nobody behind it (EPIPE, ECONNREFUSED) reads as ENOENT, as if the
        // device did not exist. Other send errors are passed on as they are.
        error = sent < 0 && errno != EPIPE && errno != ECONNREFUSED ? errno : ENOENT;
    }
    close(reply[0]);
    return error;
}

// Keeps one end of a new socket pair as the stream and hands the other to the relay with the
// request. The caller's errno is put back on success, since the steps between may change it.
int input_preload_open(int device, int flags) {
    const int caller_errno = errno;
    int pair[2];
    struct stat status;
    if (shared == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // Both ends start close-on-exec, so an exec from another thread does not inherit them half set
    // up. The flag is taken off our end further down unless the caller asked for O_CLOEXEC.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    if (fstat(pair[0], &status) != 0) {
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        errno = error;
        return -1;
    }
    input_request request = {};
    request.kind = input_request_open;
    request.device = device;
    // The inode of the end we keep, not of the one sent: find_stream later looks for this number
    // in the shared page.
    request.inode = status.st_ino;
    const int error = ask_relay(request, pair[1]);
    // The message carried its own reference to this end. Closing ours lets a read on the stream
    // see the end of it once the relay is gone.
    close(pair[1]);
    // Our end only reads: a write would otherwise fill a buffer the relay drains.
    if (error == 0 && (((flags & O_CLOEXEC) == 0 && fcntl(pair[0], F_SETFD, 0) != 0) ||
                       ((flags & O_NONBLOCK) != 0 && fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0))) {
        close(pair[0]);
        return -1;
    }
    if (error != 0) {
        close(pair[0]);
        errno = error;
        return -1;
    }
    // Marked only after the relay has accepted the stream and the flags are set, so failed opens
    // leave no mark.
    mark(pair[0]);
    errno = caller_errno;
    return pair[0];
}

// Checks the mode before anything is opened, then wraps the descriptor from input_preload_open. Of
// the letters after the first, only 'e' and '+' change anything.
FILE* input_preload_fopen(int device, const char* mode) {
    int flags = O_RDONLY;
    if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    for (const char* c = mode + 1; *c != '\0'; c++) {
        flags |= *c == 'e' ? O_CLOEXEC : 0;
    }
    const int fd = input_preload_open(device, flags);
    if (fd < 0) {
        return nullptr;
    }
    // There is nothing to truncate or append to, so "w" and "a" become "r+" like "r+" itself; "r",
    // "rb" and "re" give a read-only stream.
    FILE* stream = fdopen(fd, mode[0] == 'r' && strchr(mode, '+') == nullptr ? "r" : "r+");
    if (stream == nullptr) {
        // When fdopen fails the descriptor is still ours to close, and close may change errno, so
        // the error is kept across it.
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

// Only execute permission is refused: R_OK | W_OK and F_OK give 0, while R_OK | X_OK fails.
int input_preload_access(int mode) {
    if ((mode & X_OK) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Sorts a request on a stream into four cases: left to the kernel, refused because the stream is
// revoked, sent to the relay because it changes state, or answered from a copy of the shared page.
// answer is 0 or more, or a negated errno value, until the end turns it into the usual -1 and
// errno.
bool input_preload_ioctl(int fd, unsigned long request, void* argument, int* result) {
    const int caller_errno = errno;
    int device = 0;
    bool revoked = false;
    if (!find_stream(fd, &device, &revoked)) {
        errno = caller_errno;
        return false;
    }
    // Request codes fit in 32 bits. A caller that kept one in a signed int passes it
    // sign-extended, 0x80044501 as 0xffffffff80044501, and the cast makes both compare equal.
    const unsigned int code = static_cast<unsigned int>(request);
    // What the kernel answers for every file, before the driver sees the request.
    if (code == FIOCLEX || code == FIONCLEX || code == FIONBIO || code == FIOASYNC) {
        errno = caller_errno;
        return false;
    }
    int answer;
    if (revoked) {
        answer = -ENODEV;
    } else if (code == EVIOCGRAB || code == EVIOCSCLOCKID || code == EVIOCSREP || code == EVIOCREVOKE) {
        struct stat status;
        // The relay knows the stream by its inode, which find_stream does not hand back.
        fstat(fd, &status);
        input_request ask = {};
        ask.device = device;
        ask.inode = status.st_ino;
        if (code == EVIOCGRAB) {
            ask.kind = input_request_grab;
            // The pointer itself is the value here and is not followed: non-null grabs, null lets
            // go.
            ask.values[0] = argument != nullptr ? 1 : 0;
            answer = -ask_relay(ask, -1);
        } else if (code == EVIOCREVOKE) {
            ask.kind = input_request_revoke;
            // Like a grab, this takes no data through the pointer; anything but null is an error.
            answer = argument != nullptr ? -EINVAL : -ask_relay(ask, -1);
        } else if (argument == nullptr) {
            answer = -EFAULT;
        } else if (code == EVIOCSCLOCKID) {
            ask.kind = input_request_clock;
            memcpy(&ask.values[0], argument, sizeof(int));
            answer = -ask_relay(ask, -1);
        } else {
            ask.kind = input_request_repeat;
            // Two ints, the repeat delay and then the period.
            memcpy(ask.values, argument, 2 * sizeof(int));
            answer = -ask_relay(ask, -1);
        }
    } else {
        // The request is answered from a private copy, after the retry loop: that loop may run its
        // body more than once, and the ioctl should act on the caller's argument only once.
        input_device_state copy;
        uint32_t width = 0, height = 0;
        read_shared([&] {
            copy = shared->devices[device];
            width = shared->width;
            height = shared->height;
        });
        answer = input_device_ioctl(device, copy, width, height, code, argument);
    }
    if (answer < 0) {
        errno = -answer;
        *result = -1;
    } else {
        errno = caller_errno;
        *result = answer;
    }
    return true;
}

// Reads whole events: at least one (waiting for it unless the stream is
// non-blocking), then as many more as are there and fit.
static ssize_t read_events(int fd, void* buffer, size_t count, bool revoked) {
    if (revoked) {
        errno = ENODEV;
        return -1;
    }
    // Too small for a single event is an error, not a short read, so a successful read always
    // holds whole events.
    if (count < sizeof(input_event)) {
        errno = EINVAL;
        return -1;
    }
    const int caller_errno = errno;
    char* out = static_cast<char*>(buffer);
    // The flags are 0, so this waits or not as the descriptor's own O_NONBLOCK says. Each recv
    // takes one message from the SEQPACKET socket, so events are expected one to a message.
    const ssize_t first = recv(fd, out, sizeof(input_event), 0);
    if (first <= 0) {
        if (first == 0) {
            errno = ENODEV;  // the relay has gone, as a device unplugged
        }
        return -1;
    }
    size_t done = static_cast<size_t>(first);
    // With 24-byte events and a count of 60, the second event fits (24 + 24 <= 60) and a third
    // does not (48 + 24 > 60), so 48 bytes are returned.
    while (done + sizeof(input_event) <= count) {
        ssize_t more = recv(fd, out + done, sizeof(input_event), MSG_DONTWAIT);
        // The relay sends a frame back to back: the rest of one begun is a moment
        // away, and a reader gets whole frames, as from the kernel.
        input_event last;
        // The newest event already in the buffer; anything but EV_SYN means its frame is still
        // open.
        memcpy(&last, out + done - sizeof last, sizeof last);
        if (more < 0 && errno == EAGAIN && last.type != EV_SYN) {
            pollfd rest = {fd, POLLIN, 0};
            // The wait is bounded: if the rest does not come within 100 ms, the reader gets what
            // has arrived.
            if (poll(&rest, 1, 100) == 1) {
                more = recv(fd, out + done, sizeof(input_event), MSG_DONTWAIT);
            }
        }
        // An error or end of stream is not reported now, as events already taken would be lost;
        // the next read meets it.
        if (more <= 0) {
            break;
        }
        done += static_cast<size_t>(more);
    }
    // The last probe usually fails with EAGAIN, which must not show after a successful read.
    errno = caller_errno;
    return static_cast<ssize_t>(done);
}

EXPORTED ssize_t read(int fd, void* buffer, size_t count) {
    // The lookup may change errno through fstat, so it is put back before the real read, which
    // then sets it only for its own failures.
    const int caller_errno = errno;
    int device;
    bool revoked;
    if (find_stream(fd, &device, &revoked)) {
        return read_events(fd, buffer, count, revoked);
    }
    errno = caller_errno;
    return NEXT(read_function, read)(fd, buffer, count);
}

// Programs built with fortified headers call this instead of read; without it their reads would go
// past the wrapper above.
EXPORTED ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
    if (count > buffer_size) {
        abort();  // what the C library's own check does, less its message
    }
    return read(fd, buffer, count);
}

// Writes to the devices (a program setting its LEDs) are taken and ignored.
EXPORTED ssize_t write(int fd, const void* buffer, size_t count) {
    const int caller_errno = errno;
    int device;
    bool revoked;
    if (find_stream(fd, &device, &revoked)) {
        if (revoked) {
            errno = ENODEV;
            return -1;
        }
        // An empty write succeeds with 0. Otherwise at least one event is needed, and only whole
        // ones are counted: with 24-byte events, 60 bytes return 48.
        if (count != 0 && count < sizeof(input_event)) {
            errno = EINVAL;
            return -1;
        }
        errno = caller_errno;
        return static_cast<ssize_t>(count - count % sizeof(input_event));
    }
    errno = caller_errno;
    return NEXT(write_function, write)(fd, buffer, count);
}

// Copies of a stream are streams too.
static int copied(int from, int to) {
    // A failed copy (-1) leaves no mark, and the result passes through unchanged either way.
    if (to >= 0 && is_marked(from)) {
        mark(to);
    }
    return to;
}

EXPORTED int dup(int fd) __THROW {
    return copied(fd, NEXT(dup_function, dup)(fd));
}

// If to carried a mark from an earlier stream it keeps it, even when fd is no stream; find_stream
// then rejects it by type or inode.
EXPORTED int dup2(int fd, int to) __THROW {
    return copied(fd, NEXT(dup2_function, dup2)(fd, to));
}

EXPORTED int dup3(int fd, int to, int flags) __THROW {
    return copied(fd, NEXT(dup3_function, dup3)(fd, to, flags));
}

// F_DUPFD and F_DUPFD_CLOEXEC are the commands here that make a new descriptor, so only their
// result is a candidate for a mark; other results may be flags or plain numbers.
static int fcntl_through(fcntl_function next, int fd, int command, void* argument) {
    const int result = next(fd, command, argument);
    return command == F_DUPFD || command == F_DUPFD_CLOEXEC ? copied(fd, result) : result;
}

// Every fcntl argument is an int or a pointer, passed alike on our targets.
EXPORTED int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return fcntl_through(NEXT(fcntl_function, fcntl), fd, command, argument);
}

// Programs built for 64-bit file offsets may call fcntl under this name, and copies they make need
// marking too.
EXPORTED int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return fcntl_through(NEXT(fcntl_function, fcntl64), fd, command, argument);
}

// The devices' paths look like the kernel's character devices 13:64..66, ours to read and write.
template <typename stat_type>
static int device_status(int device, stat_type* out) {
    memset(out, 0, sizeof *out);
    // Device 0:6 and the inodes from 1000 must agree with what statx reports below, or one path
    // would look like two different files.
    out->st_dev = makedev(0, 6);
    out->st_ino = static_cast<decltype(out->st_ino)>(1000 + device);
    out->st_mode = S_IFCHR | 0660;
    out->st_nlink = 1;
    // Owned by the calling user with mode 0660, so a program that judges access from these fields
    // finds it may read and write.
    out->st_uid = getuid();
    out->st_gid = getgid();
    // Device 1 becomes 13:65 with inode 1001, so the three paths stay distinct.
    out->st_rdev = makedev(13, 64 + device);
    out->st_blksize = 4096;
    return 0;
}

// shared is null until the constructor has succeeded, so without a relay every path is left to the
// C library.
int input_preload_device(const char* path) {
    return shared != nullptr ? input_device_of_path(path) : -1;
}

static int stat_device(const char* path) {
    return input_preload_device(path);
}

using stat_function = int (*)(const char*, struct stat*);
using stat64_function = int (*)(const char*, struct stat64*);
using fstatat_function = int (*)(int, const char*, struct stat*, int);
using fstatat64_function = int (*)(int, const char*, struct stat64*, int);
using xstat_function = int (*)(int, const char*, struct stat*);
using xstat64_function = int (*)(int, const char*, struct stat64*);
using fxstatat_function = int (*)(int, int, const char*, struct stat*, int);
using fxstatat64_function = int (*)(int, int, const char*, struct stat64*, int);
using statx_function = int (*)(int, const char*, int, unsigned int, struct statx*);

extern "C" {
// Older C library headers turn stat calls into these, and programs built with them still call
// them. Newer headers may not declare them, hence the declarations.
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
}

EXPORTED int stat(const char* path, struct stat* out) __THROW {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(stat_function, stat)(path, out);
}

EXPORTED int stat64(const char* path, struct stat64* out) __THROW {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(stat64_function, stat64)(path, out);
}

// Same answer as stat: a device path is reported as the device itself, not as a link.
EXPORTED int lstat(const char* path, struct stat* out) __THROW {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(stat_function, lstat)(path, out);
}

EXPORTED int lstat64(const char* path, struct stat64* out) __THROW {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(stat64_function, lstat64)(path, out);
}

// directory and flags matter only to the C library's call; a device path gets the same answer
// whatever they are.
EXPORTED int fstatat(int directory, const char* path, struct stat* out, int flags) __THROW {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(fstatat_function, fstatat)(directory, path, out, flags);
}

EXPORTED int fstatat64(int directory, const char* path, struct stat64* out, int flags) __THROW {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(fstatat64_function, fstatat64)(directory, path, out, flags);
}

// version names the struct layout the caller was built with. It is passed on, but the device
// answer does not depend on it.
EXPORTED int __xstat(int version, const char* path, struct stat* out) {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(xstat_function, __xstat)(version, path, out);
}

EXPORTED int __xstat64(int version, const char* path, struct stat64* out) {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(xstat64_function, __xstat64)(version, path, out);
}

EXPORTED int __lxstat(int version, const char* path, struct stat* out) {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(xstat_function, __lxstat)(version, path, out);
}

EXPORTED int __lxstat64(int version, const char* path, struct stat64* out) {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out) : NEXT(xstat64_function, __lxstat64)(version, path, out);
}

EXPORTED int __fxstatat(int version, int directory, const char* path, struct stat* out, int flags) {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out)
                       : NEXT(fxstatat_function, __fxstatat)(version, directory, path, out, flags);
}

EXPORTED int __fxstatat64(int version, int directory, const char* path, struct stat64* out, int flags) {
    const int device = stat_device(path);
    return device >= 0 ? device_status(device, out)
                       : NEXT(fxstatat64_function, __fxstatat64)(version, directory, path, out, flags);
}

// Has its own struct, so it repeats the values of device_status by hand; change both together.
// mask is not consulted for a device: the basic fields are reported whatever was asked for.
EXPORTED int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* out) __THROW {
    const int device = stat_device(path);
    if (device < 0) {
        return NEXT(statx_function, statx)(directory, path, flags, mask, out);
    }
    memset(out, 0, sizeof *out);
    out->stx_mask = STATX_BASIC_STATS;
    out->stx_blksize = 4096;
    out->stx_nlink = 1;
    out->stx_uid = getuid();
    out->stx_gid = getgid();
    out->stx_mode = S_IFCHR | 0660;
    out->stx_ino = static_cast<uint64_t>(1000 + device);
    out->stx_rdev_major = 13;
    out->stx_rdev_minor = static_cast<uint32_t>(64 + device);
    out->stx_dev_minor = 6;
    return 0;
}

// Finds the relay vyx-fbdev left us, once: the program may clear its environment
// later. Streams inherited across exec are marked so reads on them are ours.
__attribute__((constructor)) static void find_relay() {
    // The text is control:inode:page, so "5:81234:6" means control socket 5 with inode 81234 and
    // the page on descriptor 6. Text that does not parse leaves shared null, and with it the
    // wrappers passing calls on.
    const char* text = getenv(INPUT_RELAY_VARIABLE);
    if (text == nullptr) {
        return;
    }
    char* end = nullptr;
    const long control = strtol(text, &end, 10);
    if (*end != ':') {
        return;
    }
    const unsigned long long inode = strtoull(end + 1, &end, 10);
    if (*end != ':') {
        return;
    }
    const long page = strtol(end + 1, &end, 10);
    struct stat status;
    // A file shorter than input_shared is refused, because touching a mapping beyond the file's
    // last page raises SIGBUS.
    if (*end != '\0' || control < 0 || page < 0 || control > 65535 || page > 65535 ||
        fstat(static_cast<int>(page), &status) != 0 || status.st_size < static_cast<off_t>(sizeof(input_shared))) {
        return;
    }
    control_fd = static_cast<int>(control);
    control_inode = inode;
    if (!control_usable()) {
        control_fd = -1;
        return;
    }
    // MAP_SHARED is what makes the relay's later writes visible here; a reader needs no more than
    // PROT_READ.
    void* mapped = mmap(nullptr, sizeof(input_shared), PROT_READ, MAP_SHARED, static_cast<int>(page), 0);
    if (mapped == MAP_FAILED) {
        control_fd = -1;
        return;
    }
    // Set only once the control socket and the mapping are both good, as the other functions take
    // a non-null shared to mean there is a relay.
    shared = static_cast<const input_shared*>(mapped);
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(descriptors)) {
        const int fd = atoi(entry->d_name);
        // Skips "." and ".." and the descriptor opened for this listing. Every other socket is
        // marked, whether a stream or not, and find_stream tells them apart by inode.
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd != dirfd(descriptors) && fstat(fd, &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
            mark(fd);
        }
    }
    closedir(descriptors);
}
