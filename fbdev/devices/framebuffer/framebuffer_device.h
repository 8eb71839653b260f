// The framebuffer device, /dev/fb0 (and /dev/fb/0), as the router sees it: an open
// reaches vyx's pixel file, which the program then maps and writes as the device's
// memory, and the fbdev ioctls on it answer as a driver of vyx's size (as it was
// when the library loaded) would.
#pragma once

#include "preload_device.h"

// The device's entry in the router's table: 29:0.
extern const preload_device framebuffer_device;
