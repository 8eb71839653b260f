// libvyx-fbdev.so, preloaded by vyx-fbdev into the command and everything it
// starts. Start reading here: every C library entry point the library exports is
// below, and each hands its call to the router (preload_router.h), which finds the
// emulated device that claims the path or descriptor (devices/*/..._device.h). What
// no device claims reaches the next definition, the C library's, untouched.
//
// Nothing in the library calls these names itself (preload_libc.h), so a device's
// own open or fstat never comes back through a wrapper.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preload/preload_libc.h"
#include "preload/preload_router.h"
#include "preload/preload_user_copy.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

// struct stat64 is struct stat on the targets we build for; one answer serves both.
static_assert(sizeof(struct stat) == sizeof(struct stat64), "stat64 differs from stat");

// The router's answer, or the next definition's when no device claims the call.
#define ROUTE(routed, next)               \
    do {                                  \
        const long answer = (routed);     \
        if (answer != preload_not_mine) { \
            return answer;                \
        }                                 \
        return next;                      \
    } while (0)

// The mode argument exists only when the flags create a file.
#define MODE_ARGUMENT(flags, mode)                                    \
    mode_t mode = 0;                                                  \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
        va_list arguments;                                            \
        va_start(arguments, flags);                                   \
        mode = static_cast<mode_t>(va_arg(arguments, int));           \
        va_end(arguments);                                            \
    }

// Every ioctl and fcntl argument is an int or a pointer, passed alike on our targets.
#define POINTER_ARGUMENT(last, argument)       \
    va_list arguments;                         \
    va_start(arguments, last);                 \
    void* argument = va_arg(arguments, void*); \
    va_end(arguments)

using open_function = int (*)(const char*, int, ...);
using openat_function = int (*)(int, const char*, int, ...);
using open_2_function = int (*)(const char*, int);
using openat_2_function = int (*)(int, const char*, int);
using fopen_function = FILE* (*)(const char*, const char*);
using access_function = int (*)(const char*, int);
using faccessat_function = int (*)(int, const char*, int, int);
using ioctl_function = int (*)(int, unsigned long, ...);
using read_function = ssize_t (*)(int, void*, size_t);
using write_function = ssize_t (*)(int, const void*, size_t);
using close_function = int (*)(int);
using fclose_function = int (*)(FILE*);
using dup_function = int (*)(int);
using dup2_function = int (*)(int, int);
using dup3_function = int (*)(int, int, int);
using fcntl_function = int (*)(int, int, ...);
using mmap_function = void* (*)(void*, size_t, int, int, int, off_t);
using pread_function = ssize_t (*)(int, void*, size_t, off_t);
using pwrite_function = ssize_t (*)(int, const void*, size_t, off_t);
using lseek_function = off_t (*)(int, off_t, int);
using copy_file_range_function = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int);
using ftruncate_function = int (*)(int, off_t);
using stat_function = int (*)(const char*, struct stat*);
using stat64_function = int (*)(const char*, struct stat64*);
using fstat_function = int (*)(int, struct stat*);
using fstat64_function = int (*)(int, struct stat64*);
using fstatat_function = int (*)(int, const char*, struct stat*, int);
using fstatat64_function = int (*)(int, const char*, struct stat64*, int);
using xstat_function = int (*)(int, const char*, struct stat*);
using xstat64_function = int (*)(int, const char*, struct stat64*);
using fxstat_function = int (*)(int, int, struct stat*);
using fxstat64_function = int (*)(int, int, struct stat64*);
using fxstatat_function = int (*)(int, int, const char*, struct stat*, int);
using fxstatat64_function = int (*)(int, int, const char*, struct stat64*, int);
using statx_function = int (*)(int, const char*, int, unsigned int, struct statx*);
using ttyname_r_function = int (*)(int, char*, size_t);
using getxattr_function = ssize_t (*)(const char*, const char*, void*, size_t);
using fgetxattr_function = ssize_t (*)(int, const char*, void*, size_t);
using listxattr_function = ssize_t (*)(const char*, char*, size_t);
using flistxattr_function = ssize_t (*)(int, char*, size_t);
using recvmsg_function = ssize_t (*)(int, struct msghdr*, int);

// The C library's old stat entry points, which older programs still call.
extern "C" {
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstat(int, int, struct stat*);
int __fxstat64(int, int, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
}

// fstat as the C library answers it, unless the descriptor is a device's.
template <typename stat_type, typename next_call>
static int described(int fd, stat_type* out, next_call next) {
    const int result = next();
    if (result == 0) {
        struct stat status;
        memcpy(&status, out, sizeof status);
        preload_route_fstat(fd, &status);
        memcpy(out, &status, sizeof status);
    }
    return result;
}

// A device's answer made as struct stat and given as struct stat64, which has its layout.
template <typename route>
static long as_stat64(struct stat64* out, route routed) {
    struct stat status;
    const long answer = routed(&status);
    if (answer == 0 && copy_to_user(out, &status, sizeof status) != 0) {
        errno = EFAULT;
        return -1;
    }
    return answer;
}

// Opening.

EXPORTED int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    ROUTE(preload_route_open(path, flags), NEXT(open_function, open)(path, flags, mode));
}

EXPORTED int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    ROUTE(preload_route_open(path, flags), NEXT(open_function, open64)(path, flags, mode));
}

EXPORTED int openat(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    ROUTE(preload_route_open(path, flags), NEXT(openat_function, openat)(directory, path, flags, mode));
}

EXPORTED int openat64(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    ROUTE(preload_route_open(path, flags), NEXT(openat_function, openat64)(directory, path, flags, mode));
}

// What calls to open compiled with _FORTIFY_SOURCE reach.
EXPORTED int __open_2(const char* path, int flags) {
    ROUTE(preload_route_open(path, flags), NEXT(open_2_function, __open_2)(path, flags));
}

EXPORTED int __open64_2(const char* path, int flags) {
    ROUTE(preload_route_open(path, flags), NEXT(open_2_function, __open64_2)(path, flags));
}

EXPORTED int __openat_2(int directory, const char* path, int flags) {
    ROUTE(preload_route_open(path, flags), NEXT(openat_2_function, __openat_2)(directory, path, flags));
}

EXPORTED int __openat64_2(int directory, const char* path, int flags) {
    ROUTE(preload_route_open(path, flags), NEXT(openat_2_function, __openat64_2)(directory, path, flags));
}

// The C library's fopen opens files internally, out of our reach: the router opens
// the device itself and wraps the descriptor.
EXPORTED FILE* fopen(const char* path, const char* mode) {
    bool claimed = false;
    FILE* stream = preload_route_fopen(path, mode, &claimed);
    return claimed ? stream : NEXT(fopen_function, fopen)(path, mode);
}

EXPORTED FILE* fopen64(const char* path, const char* mode) {
    bool claimed = false;
    FILE* stream = preload_route_fopen(path, mode, &claimed);
    return claimed ? stream : NEXT(fopen_function, fopen64)(path, mode);
}

// Programs that check the device before opening it (Qt's linuxfb does).
EXPORTED int access(const char* path, int mode) __THROW {
    ROUTE(preload_route_access(path, mode), NEXT(access_function, access)(path, mode));
}

EXPORTED int faccessat(int directory, const char* path, int mode, int flags) __THROW {
    ROUTE(preload_route_access(path, mode), NEXT(faccessat_function, faccessat)(directory, path, mode, flags));
}

// Using a descriptor.

EXPORTED int ioctl(int fd, unsigned long request, ...) __THROW {
    POINTER_ARGUMENT(request, argument);
    ROUTE(preload_route_ioctl(fd, request, argument), NEXT(ioctl_function, ioctl)(fd, request, argument));
}

static ssize_t routed_read(int fd, void* buffer, size_t count) {
    ROUTE(preload_route_read(fd, buffer, count), NEXT(read_function, read)(fd, buffer, count));
}

EXPORTED ssize_t read(int fd, void* buffer, size_t count) {
    return routed_read(fd, buffer, count);
}

EXPORTED ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
    if (count > buffer_size) {
        abort();  // what the C library's own check does, less its message
    }
    return routed_read(fd, buffer, count);
}

EXPORTED ssize_t write(int fd, const void* buffer, size_t count) {
    ROUTE(preload_route_write(fd, buffer, count), NEXT(write_function, write)(fd, buffer, count));
}

EXPORTED void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) __THROW {
    const long answer = preload_route_map(address, length, protection, flags, fd, offset);
    return answer != preload_not_mine ? reinterpret_cast<void*>(answer)
                                      : NEXT(mmap_function, mmap)(address, length, protection, flags, fd, offset);
}

EXPORTED void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) __THROW {
    const long answer = preload_route_map(address, length, protection, flags, fd, offset);
    return answer != preload_not_mine ? reinterpret_cast<void*>(answer)
                                      : NEXT(mmap_function, mmap64)(address, length, protection, flags, fd, offset);
}

// Positioned reads and writes and seeks: a device's memory is not its file's.
// off_t is 64 bits on our targets, so the 64 variants are the same calls.
static_assert(sizeof(off_t) == sizeof(off64_t), "off_t is not 64 bits");

static ssize_t routed_pread(pread_function next, int fd, void* buffer, size_t count, off_t offset) {
    ROUTE(preload_route_read_at(fd, buffer, count, offset), next(fd, buffer, count, offset));
}

EXPORTED ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return routed_pread(NEXT(pread_function, pread), fd, buffer, count, offset);
}

EXPORTED ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return routed_pread(NEXT(pread_function, pread64), fd, buffer, count, offset);
}

EXPORTED ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t buffer_size) {
    if (count > buffer_size) {
        abort();  // what the C library's own check does, less its message
    }
    return routed_pread(NEXT(pread_function, pread), fd, buffer, count, offset);
}

EXPORTED ssize_t __pread64_chk(int fd, void* buffer, size_t count, off_t offset, size_t buffer_size) {
    if (count > buffer_size) {
        abort();
    }
    return routed_pread(NEXT(pread_function, pread64), fd, buffer, count, offset);
}

EXPORTED ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    ROUTE(preload_route_write_at(fd, buffer, count, offset), NEXT(pwrite_function, pwrite)(fd, buffer, count, offset));
}

EXPORTED ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    ROUTE(preload_route_write_at(fd, buffer, count, offset),
          NEXT(pwrite_function, pwrite64)(fd, buffer, count, offset));
}

EXPORTED off_t lseek(int fd, off_t offset, int whence) __THROW {
    ROUTE(preload_route_seek(fd, offset, whence), NEXT(lseek_function, lseek)(fd, offset, whence));
}

EXPORTED off_t lseek64(int fd, off_t offset, int whence) __THROW {
    ROUTE(preload_route_seek(fd, offset, whence), NEXT(lseek_function, lseek64)(fd, offset, whence));
}

// cat copies files by copy_file_range, which the kernel refuses for a device.
EXPORTED ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t count,
                                 unsigned int flags) {
    ROUTE(preload_route_copy_range(in, out),
          NEXT(copy_file_range_function, copy_file_range)(in, in_offset, out, out_offset, count, flags));
}

EXPORTED int ftruncate(int fd, off_t length) __THROW {
    ROUTE(preload_route_truncate(fd), NEXT(ftruncate_function, ftruncate)(fd, length));
}

EXPORTED int ftruncate64(int fd, off_t length) __THROW {
    ROUTE(preload_route_truncate(fd), NEXT(ftruncate_function, ftruncate64)(fd, length));
}

static int routed_ttyname_r(int fd, char* buffer, size_t size) {
    ROUTE(preload_route_ttyname(fd, buffer, size), NEXT(ttyname_r_function, ttyname_r)(fd, buffer, size));
}

EXPORTED int ttyname_r(int fd, char* buffer, size_t size) __THROW {
    return routed_ttyname_r(fd, buffer, size);
}

EXPORTED int __ttyname_r_chk(int fd, char* buffer, size_t size, size_t buffer_size) __THROW {
    if (size > buffer_size) {
        abort();  // what the C library's own check does, less its message
    }
    return routed_ttyname_r(fd, buffer, size);
}

EXPORTED char* ttyname(int fd) __THROW {
    static char name[4096];
    const int error = routed_ttyname_r(fd, name, sizeof name);
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    return name;
}

// What follows a descriptor: copies are the same device's, and a closed one is no longer.

EXPORTED int close(int fd) {
    preload_route_closing(fd);
    return NEXT(close_function, close)(fd);
}

// The C library closes a stream's descriptor internally, out of our reach.
EXPORTED int fclose(FILE* stream) {
    if (stream != nullptr) {
        preload_route_closing(fileno(stream));
    }
    return NEXT(fclose_function, fclose)(stream);
}

static int copied(int from, int to) {
    if (to >= 0) {
        preload_route_copied(from, to);
    }
    return to;
}

EXPORTED int dup(int fd) __THROW {
    return copied(fd, NEXT(dup_function, dup)(fd));
}

EXPORTED int dup2(int fd, int to) __THROW {
    return copied(fd, NEXT(dup2_function, dup2)(fd, to));
}

EXPORTED int dup3(int fd, int to, int flags) __THROW {
    return copied(fd, NEXT(dup3_function, dup3)(fd, to, flags));
}

static int routed_fcntl(fcntl_function next, int fd, int command, void* argument) {
    const int result = next(fd, command, argument);
    return command == F_DUPFD || command == F_DUPFD_CLOEXEC ? copied(fd, result) : result;
}

EXPORTED int fcntl(int fd, int command, ...) {
    POINTER_ARGUMENT(command, argument);
    return routed_fcntl(NEXT(fcntl_function, fcntl), fd, command, argument);
}

EXPORTED int fcntl64(int fd, int command, ...) {
    POINTER_ARGUMENT(command, argument);
    return routed_fcntl(NEXT(fcntl_function, fcntl64), fd, command, argument);
}

// Descriptors passed over a socket: a device's, opened in another process (a seat
// manager opens them for a compositor), is that device here too. The flags reach the
// kernel as given, MSG_CMSG_CLOEXEC with them.
EXPORTED ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    const ssize_t got = NEXT(recvmsg_function, recvmsg)(fd, message, flags);
    if (got >= 0) {
        preload_route_received(message);
    }
    return got;
}

// What a path or a descriptor is: a device's answers one picture of it however asked.

EXPORTED int stat(const char* path, struct stat* out) __THROW {
    ROUTE(preload_route_stat(path, out), NEXT(stat_function, stat)(path, out));
}

EXPORTED int stat64(const char* path, struct stat64* out) __THROW {
    ROUTE(as_stat64(out, [&](struct stat* status) { return preload_route_stat(path, status); }),
          NEXT(stat64_function, stat64)(path, out));
}

EXPORTED int lstat(const char* path, struct stat* out) __THROW {
    ROUTE(preload_route_stat(path, out), NEXT(stat_function, lstat)(path, out));
}

EXPORTED int lstat64(const char* path, struct stat64* out) __THROW {
    ROUTE(as_stat64(out, [&](struct stat* status) { return preload_route_stat(path, status); }),
          NEXT(stat64_function, lstat64)(path, out));
}

EXPORTED int fstat(int fd, struct stat* out) __THROW {
    return described(fd, out, [&] { return NEXT(fstat_function, fstat)(fd, out); });
}

EXPORTED int fstat64(int fd, struct stat64* out) __THROW {
    return described(fd, out, [&] { return NEXT(fstat64_function, fstat64)(fd, out); });
}

EXPORTED int fstatat(int directory, const char* path, struct stat* out, int flags) __THROW {
    ROUTE(preload_route_fstatat(directory, path, out, flags),
          NEXT(fstatat_function, fstatat)(directory, path, out, flags));
}

EXPORTED int fstatat64(int directory, const char* path, struct stat64* out, int flags) __THROW {
    ROUTE(as_stat64(out, [&](struct stat* status) { return preload_route_fstatat(directory, path, status, flags); }),
          NEXT(fstatat64_function, fstatat64)(directory, path, out, flags));
}

EXPORTED int __xstat(int version, const char* path, struct stat* out) {
    ROUTE(preload_route_stat(path, out), NEXT(xstat_function, __xstat)(version, path, out));
}

EXPORTED int __xstat64(int version, const char* path, struct stat64* out) {
    ROUTE(as_stat64(out, [&](struct stat* status) { return preload_route_stat(path, status); }),
          NEXT(xstat64_function, __xstat64)(version, path, out));
}

EXPORTED int __lxstat(int version, const char* path, struct stat* out) {
    ROUTE(preload_route_stat(path, out), NEXT(xstat_function, __lxstat)(version, path, out));
}

EXPORTED int __lxstat64(int version, const char* path, struct stat64* out) {
    ROUTE(as_stat64(out, [&](struct stat* status) { return preload_route_stat(path, status); }),
          NEXT(xstat64_function, __lxstat64)(version, path, out));
}

EXPORTED int __fxstat(int version, int fd, struct stat* out) {
    return described(fd, out, [&] { return NEXT(fxstat_function, __fxstat)(version, fd, out); });
}

EXPORTED int __fxstat64(int version, int fd, struct stat64* out) {
    return described(fd, out, [&] { return NEXT(fxstat64_function, __fxstat64)(version, fd, out); });
}

EXPORTED int __fxstatat(int version, int directory, const char* path, struct stat* out, int flags) {
    ROUTE(preload_route_fstatat(directory, path, out, flags),
          NEXT(fxstatat_function, __fxstatat)(version, directory, path, out, flags));
}

EXPORTED int __fxstatat64(int version, int directory, const char* path, struct stat64* out, int flags) {
    ROUTE(as_stat64(out, [&](struct stat* status) { return preload_route_fstatat(directory, path, status, flags); }),
          NEXT(fxstatat64_function, __fxstatat64)(version, directory, path, out, flags));
}

EXPORTED int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* out) __THROW {
    ROUTE(preload_route_statx(directory, path, flags, out),
          NEXT(statx_function, statx)(directory, path, flags, mask, out));
}

// Extended attributes: a device node has none (ls -l asks for its security label and access list).

EXPORTED ssize_t getxattr(const char* path, const char* name, void* value, size_t size) __THROW {
    ROUTE(preload_route_getxattr(path, name), NEXT(getxattr_function, getxattr)(path, name, value, size));
}

EXPORTED ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) __THROW {
    ROUTE(preload_route_getxattr(path, name), NEXT(getxattr_function, lgetxattr)(path, name, value, size));
}

EXPORTED ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) __THROW {
    ROUTE(preload_route_fgetxattr(fd, name), NEXT(fgetxattr_function, fgetxattr)(fd, name, value, size));
}

EXPORTED ssize_t listxattr(const char* path, char* list, size_t size) __THROW {
    ROUTE(preload_route_listxattr(path), NEXT(listxattr_function, listxattr)(path, list, size));
}

EXPORTED ssize_t llistxattr(const char* path, char* list, size_t size) __THROW {
    ROUTE(preload_route_listxattr(path), NEXT(listxattr_function, llistxattr)(path, list, size));
}

EXPORTED ssize_t flistxattr(int fd, char* list, size_t size) __THROW {
    ROUTE(preload_route_flistxattr(fd), NEXT(flistxattr_function, flistxattr)(fd, list, size));
}
