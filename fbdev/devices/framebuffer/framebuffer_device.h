// The framebuffer device, /dev/fb0 (and /dev/fb/0), as the router sees it: an open
// reaches vyx's pixel file, and the fbdev ioctls on it answer as a driver of vyx's
// size (as it was when the library loaded) would, with the modes it can set. The
// mode is the command's, shared with its other processes: in vyx's own mode the
// device's memory is the pixel file itself, in any other the card's server
// converts the mode's own memory into it.
#pragma once

#include <cstdint>

#include "preload/preload_device.h"

// The device's entry in the router's table: 29:0.
extern const preload_device framebuffer_device;

// The visible size of the mode in force, which the pointer's and touchscreen's ranges follow.
void framebuffer_device_visible_size(uint32_t* width, uint32_t* height);
