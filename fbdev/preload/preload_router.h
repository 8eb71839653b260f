// The router the exported wrappers hand every call to: it finds the emulated device
// that claims a path or a descriptor, in the order of its table, and hands the call
// on. Each call returns preload_not_mine when no device claims it, and the wrapper
// then calls the C library; otherwise the call's result, -1 with errno set on
// failure, the caller's errno kept on success.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include "preload/preload_device.h"

// open and its relatives, for an absolute path a device names.
long preload_route_open(const char* path, int flags);

// fopen of such a path; null with errno set on failure. *claimed false: not a device's.
FILE* preload_route_fopen(const char* path, const char* mode, bool* claimed);

// access and faccessat of such a path.
long preload_route_access(const char* path, int mode);

// stat and lstat of such a path (a device node is no link).
long preload_route_stat(const char* path, struct stat* out);

// fstat, once the C library has filled out for fd: a device's descriptor gets its picture instead.
void preload_route_fstat(int fd, struct stat* out);

// fstatat: a device's path, or with AT_EMPTY_PATH and "" its descriptor.
long preload_route_fstatat(int directory, const char* path, struct stat* out, int flags);

// statx, likewise.
long preload_route_statx(int directory, const char* path, int flags, struct statx* out);

// ioctl on a device's descriptor, or on one a request makes a device's; never the
// requests the kernel answers for every file (FIOCLEX, FIONCLEX, FIONBIO, FIOASYNC).
long preload_route_ioctl(int fd, unsigned long request, void* argument);

// read and write on a device's marked descriptor.
long preload_route_read(int fd, void* buffer, size_t count);
long preload_route_write(int fd, const void* buffer, size_t count);

// pread, pwrite and lseek on a device's marked descriptor.
long preload_route_read_at(int fd, void* buffer, size_t count, off_t offset);
long preload_route_write_at(int fd, const void* buffer, size_t count, off_t offset);
long preload_route_seek(int fd, off_t offset, int whence);

// copy_file_range between two descriptors: EINVAL when either is a device's, as
// for any file that is not a regular one, so the program copies by read and write.
long preload_route_copy_range(int in, int out);

// ftruncate of a descriptor: EINVAL for a device's, which has no size to change (dd
// truncates its output at seek= and goes on when it cannot).
long preload_route_truncate(int fd);

// mmap of a device's descriptor, the address as a number.
long preload_route_map(void* address, size_t length, int protection, int flags, int fd, off_t offset);

// ttyname_r of a device's descriptor: 0 or an errno value, as ttyname_r returns them.
long preload_route_ttyname(int fd, char* buffer, size_t size);

// getxattr and lgetxattr of such a path (a node is no link), and fgetxattr of a
// device's descriptor: the kernel's answer for a node without the attribute.
long preload_route_getxattr(const char* path, const char* name);
long preload_route_fgetxattr(int fd, const char* name);

// listxattr and llistxattr of such a path, and flistxattr of a descriptor: an empty list.
long preload_route_listxattr(const char* path);
long preload_route_flistxattr(int fd);

// to (>= 0) is now a copy of from: it follows from's device (dup, dup2, dup3, F_DUPFD).
void preload_route_copied(int from, int to);

// fd is about to be closed.
void preload_route_closing(int fd);

// recvmsg filled message in: each descriptor its SCM_RIGHTS carried (as many as fit in
// its control data) becomes the device it is, as an inherited one does at load.
void preload_route_received(const struct msghdr* message);
