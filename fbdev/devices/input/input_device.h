// The input devices, /dev/input/event0..2, as the router sees them: an open
// becomes a stream the relay serves (a socket, so poll, select and epoll work on it
// natively), reads give whole frames of events, and the evdev ioctls answer from
// the page the relay shares. Only a process vyx-fbdev started with a relay has them.
#pragma once

#include "preload/preload_device.h"

// The devices' entry in the router's table: 13:64 .. 13:66.
extern const preload_device input_device;
