// The process that serves a command's /dev/dri/card0: it holds the card's state
// (drm_card.h) per open file, the dumb buffers as memfds it hands out for mmap,
// and copies what the CRTC scans out into vyx's pixel file at each vblank: one of
// vyx's presents, or a tick of its own 60 Hz clock where no vyx of its size runs;
// while no CRTC shows anything, it converts /dev/fb0's memory there in the same
// way when the framebuffer's mode is not vyx's own (framebuffer_scanout.h).
#pragma once

#include <cstdint>

// Starts the card's server for a vyx of width x height (it ends once no process
// of the command can open the card or holds it) and puts what the preload needs
// into the environment, with /dev/fb0's shared mode and its wake-ups
// (framebuffer_shared_create.h), which it takes over; false, after one line on
// stderr, if it cannot. Says so in one line when the size fits no display mode
// (the card then has none).
bool drm_server_start(uint32_t width, uint32_t height, int framebuffer, int changed);
