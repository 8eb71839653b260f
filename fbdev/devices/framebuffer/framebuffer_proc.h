// /proc/fb, where the kernel lists its framebuffers: ours alone, as a file of /proc
// (regular, read-only, size 0, root's). Each open reads the text anew from its
// start; root may open it for writing, as on a kernel, and its writes fail there too.
#pragma once

#include "preload/preload_device.h"

// The file's entry in the router's table.
extern const preload_device framebuffer_proc_device;
