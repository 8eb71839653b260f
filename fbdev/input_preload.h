// The preloaded library's side of the input devices: opens of /dev/input/event0..2
// become streams the relay serves (sockets, so read, poll, select and epoll work on
// them natively), and the evdev ioctls on those answer from the page the relay
// shares. Its own wrappers of read, write, dup, fcntl and stat live in its source.
#pragma once

#include <cstdio>

// The device (0 .. 2) path names, if this process has our devices (vyx-fbdev
// started it with a relay); else -1, and the path is the C library's.
int input_preload_device(const char* path);

// A new stream of device with open's flags (O_NONBLOCK, O_CLOEXEC honoured); -1
// with errno set: ENOENT when this process has no relay (not started by vyx-fbdev,
// or its descriptors are gone), EMFILE and the like as open gives them.
int input_preload_open(int device, int flags);

// The same as a stdio stream; null with errno set (EINVAL for a bad mode).
FILE* input_preload_fopen(int device, const char* mode);

// True if fd is one of our streams; then *result is what the ioctl gives (-1 with
// errno set on failure). False leaves the call to the C library.
bool input_preload_ioctl(int fd, unsigned long request, void* argument, int* result);

// access and faccessat on a device's path: 0, or -1 with errno EACCES for X_OK.
int input_preload_access(int mode);
