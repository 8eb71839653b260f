// The KMS card /dev/dri/card0 as the router sees it: an open becomes a socket
// whose other end the card's server holds (so read and poll of DRM events are
// native), every request on it is answered by the server, which reaches the
// caller's memory over a reply socket, and mmap of a dumb buffer's offset maps the
// server's memfd of it. Only a process vyx-fbdev started with the server has it.
#pragma once

#include "preload/preload_device.h"

// The card's entry in the router's table: 226:0, and /dev/dri as its directory
// where the machine has none.
extern const preload_device drm_device;
