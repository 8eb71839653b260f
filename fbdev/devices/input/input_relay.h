// The process that serves a command's /dev/input/event0..2: it stays connected to
// the vyx of our user (and reconnects when a vyx of the same size comes back), and
// copies that vyx's events to every stream the preloaded library opened for the
// command's processes.
#pragma once

#include <cstdint>

struct framebuffer_shared;

// Starts the process that serves this command's input devices (it ends once no
// process holds them any more) and puts what the preload needs into the
// environment; false, after one line on stderr, if it cannot. With framebuffer
// (/dev/fb0's shared mode, mapped), the pointer and the touchscreen report the
// pixels of the mode in force, shown centred, as a panel calibrated to it does.
bool input_relay_start(uint32_t width, uint32_t height, framebuffer_shared* framebuffer = nullptr);
