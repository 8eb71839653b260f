// The device numbers a board's kernel gives the nodes vyx-fbdev emulates: what
// stat shows of them (devices/*/..._device.cpp) and what sysfs and udev's database
// say of them (devices/udev) come from here, so the two agree. The majors are the
// kernel's own, from <linux/major.h>: FB_MAJOR, INPUT_MAJOR, TTY_MAJOR, TTYAUX_MAJOR.
#pragma once

#include <linux/major.h>

#include <cstdint>

// The kernel's DRM_MAJOR, which neither <linux/major.h> nor libdrm's headers export.
constexpr uint32_t fbdev_drm_major = 226;

// /dev/fb0 is FB_MAJOR:0, /dev/dri/card0 fbdev_drm_major:0.
constexpr uint32_t fbdev_fb0_minor = 0;
constexpr uint32_t fbdev_card0_minor = 0;

// /dev/input/eventN is INPUT_MAJOR:(64 + N): the kernel's EVDEV_MINOR_BASE.
constexpr uint32_t fbdev_first_event_minor = 64;

// /dev/console is TTYAUX_MAJOR:1; /dev/ttyN is TTY_MAJOR:N.
constexpr uint32_t fbdev_console_minor = 1;

// /dev/input/mice is INPUT_MAJOR:63: mousedev's first minor, 32, and its mix's, 31.
constexpr uint32_t fbdev_mice_minor = 63;
