// The names vyx-fbdev's launcher, its preloaded library and its helper processes
// share: the variables one leaves for another, the paths, the defaults.
#pragma once

#include <vyx/framebuffer_client.h>

// The pixel file vyx shows, which /dev/fb0 opens.
#define FBDEV_PIXEL_FILE VYX_FRAMEBUFFER_PATH

// The size the launcher gives the command, "WIDTHxHEIGHT", read by the preload as it loads.
#define FBDEV_SIZE_VARIABLE "VYX_FBDEV_SIZE"
// What the launcher tells the entry point vyx starts, in vyx's environment:
#define FBDEV_COMMAND_VARIABLE "VYX_FBDEV_COMMAND"    // the packed command (launcher_pack_command)
#define FBDEV_LAUNCHER_VARIABLE "VYX_FBDEV_LAUNCHER"  // its pid, which has our streams
#define FBDEV_PRELOAD_VARIABLE "VYX_FBDEV_PRELOAD"    // LD_PRELOAD for the command, not for vyx
// The format /dev/fb0 starts in (a --format name), for the command's card server.
#define FBDEV_FORMAT_VARIABLE "VYX_FBDEV_FORMAT"
// The relay of the input devices: "<control socket fd>:<its inode>:<shared page fd>:@<door>", the door an
// abstract socket name where a process that closed those gets its own (helper_process.h).
#define FBDEV_INPUT_VARIABLE "VYX_FBDEV_INPUT"
// The card's server, likewise: "<control socket fd>:<its inode>:<shared page fd>:@<door>".
#define FBDEV_DRM_VARIABLE "VYX_FBDEV_DRM"
// /dev/fb0's mode and memory as the command's processes and the card's server share
// them: "<memfd>:<eventfd>".
#define FBDEV_FRAMEBUFFER_VARIABLE "VYX_FBDEV_FRAMEBUFFER"
// vyx-fbdev's own path, which the preload starts as the console's typist.
#define FBDEV_TYPIST_PATH_VARIABLE "VYX_FBDEV_TYPIST_PATH"
// What makes vyx-fbdev the typist: "MASTER:PAGE:ORIGINAL", three descriptor numbers.
#define FBDEV_TYPIST_VARIABLE "VYX_FBDEV_TYPIST"

// Which devices the window's pointer drives (--touch, --mouse): "touch" leaves the command no /dev/input/event1,
// "mouse" no /dev/input/event2, "both" (or unset) both. The launcher lays out the view by it, the input relay
// refuses the missing device and tells the preload through its page.
#define FBDEV_POINTER_VARIABLE "VYX_FBDEV_POINTER"

// Set (to anything but "" or "0") by whoever starts vyx-fbdev: the helpers say on stderr, one line each, when a
// process of the command opens or lets go of a device ("vyx-fbdev: process PID opened /dev/input/event0"), so
// that a user or a test can tell when a program has taken its devices.
#define FBDEV_VERBOSE_VARIABLE "VYX_FBDEV_VERBOSE"

// The size of a vyx the launcher starts when none runs and no --size is given.
static const unsigned fbdev_default_width = 1024;
static const unsigned fbdev_default_height = 768;

// The kernel's default key repeat, which the devices and the console start with (ms).
static const unsigned fbdev_repeat_delay_ms = 250;
static const unsigned fbdev_repeat_period_ms = 33;

// How long the helpers wait before trying vyx's input socket again: the input
// relay and the console's typist, whose programs wait for keys, and the card's
// server, whose own 60 Hz clock paces the card meanwhile.
static const int fbdev_connect_retry_ms = 200;
static const int fbdev_presents_retry_ms = 500;
