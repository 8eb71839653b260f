// The launcher's side of /dev/fb0's shared mode (framebuffer_shared.h): it makes
// the memfd and the eventfd once per command, before the helpers that use them.
#pragma once

#include <linux/fb.h>

#include <cstdint>

// Makes the memfd, its first page the mode first of a framebuffer of width x
// height, its slots sparse until drawn into, its size sealed, and the eventfd: both close-on-exec,
// in *memory and *changed; false (errno set, nothing left open) if it cannot.
bool framebuffer_shared_create(uint32_t width, uint32_t height, const fb_var_screeninfo& first, int* memory,
                               int* changed);
