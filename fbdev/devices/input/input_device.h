// The input devices, /dev/input/event0..2, as the router sees them: an open
// becomes a stream the relay serves (a socket, so poll, select and epoll work on it
// natively), reads give whole frames of events, and the evdev ioctls answer from
// the page the relay shares. Only a process vyx-fbdev started with a relay has them.
#pragma once

#include "preload/preload_device.h"

// The devices' entry in the router's table: 13:64 .. 13:66.
extern const preload_device input_device;

// For the other device the relay serves, /dev/input/mice: whether this process has the relay,
bool input_device_has_relay();
// a new stream of stream_device (opened with open's flags): a descriptor or -errno,
long input_device_open_stream(int stream_device, int flags);
// and the stream device a socket is, or -1.
int input_device_stream(const struct stat& real);
