// How the preloaded library's own code reaches the C library and the kernel. The
// library exports libc's names, so a plain open() or fstat() of ours would come
// back into our own wrapper: our code calls these instead, which are raw system
// calls or the next definition after ours. (tests/no_reentry_check.sh proves it.)
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The next definition of name after ours, looked up once. Lookups racing in two
// threads store the same pointer.
template <typename function>
static function next_definition(function* cache, const char* name) {
    function found = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (found == nullptr) {
        found = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(cache, found, __ATOMIC_RELAXED);
    }
    return found;
}

// The wrapped function name of type type, cached per call site.
#define NEXT(type, name)                             \
    ([] {                                            \
        static type cache = nullptr;                 \
        return next_definition<type>(&cache, #name); \
    }())

// The kernel's calls, each -1 with errno set on failure as the C library's are.
inline int libc_open(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
inline int libc_close(int fd) {
    return static_cast<int>(syscall(SYS_close, fd));
}
inline int libc_fstat(int fd, struct stat* out) {
    return static_cast<int>(syscall(SYS_newfstatat, fd, "", out, AT_EMPTY_PATH));
}
inline int libc_stat(const char* path, struct stat* out) {
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, out, 0));
}
inline int libc_fcntl(int fd, int command, long argument = 0) {
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}
inline int libc_ioctl(int fd, unsigned long request, void* argument) {
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
inline int libc_dup(int fd) {
    return static_cast<int>(syscall(SYS_dup, fd));
}
inline int libc_dup3(int fd, int to, int flags) {
    return static_cast<int>(syscall(SYS_dup3, fd, to, flags));
}
inline ssize_t libc_write(int fd, const void* buffer, size_t count) {
    return static_cast<ssize_t>(syscall(SYS_write, fd, buffer, count));
}
inline int libc_ftruncate(int fd, off_t length) {
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}
inline ssize_t libc_read(int fd, void* buffer, size_t count) {
    return static_cast<ssize_t>(syscall(SYS_read, fd, buffer, count));
}
inline ssize_t libc_pread(int fd, void* buffer, size_t count, off_t offset) {
    return static_cast<ssize_t>(syscall(SYS_pread64, fd, buffer, count, offset));
}
inline ssize_t libc_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buffer, count, offset));
}
inline off_t libc_lseek(int fd, off_t offset, int whence) {
    return static_cast<off_t>(syscall(SYS_lseek, fd, offset, whence));
}
inline void* libc_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    const long mapped = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    return mapped == -1 ? MAP_FAILED : reinterpret_cast<void*>(mapped);
}
inline int libc_munmap(void* address, size_t length) {
    return static_cast<int>(syscall(SYS_munmap, address, length));
}
