// One emulated device as the router sees it, as a kernel's driver sits behind
// its file operations: the paths and descriptors it claims, and its answers to
// the calls the router hands it. Answers follow the kernel's convention, >= 0 as
// the call returns it or -errno; the router alone turns that into the C
// library's -1 and errno, keeping the caller's errno on success.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

#include "preload/preload_identity.h"

// An answer that hands the call on: to the next device, and at last to the C library.
constexpr long preload_not_mine = LONG_MIN;

struct preload_device {
    // Required. Called once as the library loads, before any other entry, in table order.
    void (*load)();
    // Required. The node (>= 0, the device's own numbering) that path names, or -1.
    int (*path_node)(const char* path);
    // Required. The node an open descriptor is, from the kernel's stat of it and the
    // node the router marked it with (-1: unmarked), or -1.
    int (*descriptor_node)(int fd, const struct stat& real, int mark);
    // Required. The device number that stat, fstat and statx show for node.
    preload_identity (*identity)(int node);
    // Required. Opens node with open's flags, creation flags dropped: a descriptor or
    // -errno. The router marks it with node (< 255).
    long (*open)(int node, int flags);

    // The rest may be left out (null), and the kernel then answers for the file behind the descriptor.
    // ioctl on a descriptor of node; preload_not_mine for a request the kernel answers for the
    // file behind it. Never asked the requests the kernel answers for every file (FIOCLEX,
    // FIONCLEX, FIONBIO, FIOASYNC): the router hands those to the kernel itself.
    long (*ioctl)(int fd, int node, unsigned int request, void* argument) = nullptr;
    // Makes fd, claimed by no device, the device's because of request: the node, or -1.
    int (*adopt)(int fd, unsigned int request) = nullptr;
    // read and write on a marked descriptor of node.
    long (*read)(int fd, int node, void* buffer, size_t count) = nullptr;
    long (*write)(int fd, int node, const void* buffer, size_t count) = nullptr;
    // mmap of a descriptor of node: the address, or -errno.
    long (*map)(int fd, int node, void* address, size_t length, int protection, int flags, off_t offset) = nullptr;
    // fd, a descriptor of node, is about to be closed.
    void (*closing)(int fd, int node) = nullptr;
    // The node a descriptor new to the process is, to be marked with, or -1: one it
    // inherited, asked at load, or one recvmsg brought in SCM_RIGHTS.
    int (*inherited)(int fd, const struct stat& real) = nullptr;
    // The name ttyname gives a descriptor of node, or null for the kernel's.
    const char* (*terminal_name)(int node) = nullptr;

    // Positioned reads and writes and seeks, on a marked descriptor of node: pread and
    // pwrite at offset, without moving the descriptor's position; lseek's new position.
    long (*read_at)(int fd, int node, void* buffer, size_t count, off_t offset) = nullptr;
    long (*write_at)(int fd, int node, const void* buffer, size_t count, off_t offset) = nullptr;
    long (*seek)(int fd, int node, off_t offset, int whence) = nullptr;
};
