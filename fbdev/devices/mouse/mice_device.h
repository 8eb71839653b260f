// /dev/input/mice as the router sees it: an open becomes a stream the input relay
// serves (a socket, so poll, select and epoll work on it natively), reads give the
// bytes of one answer or packet at most, as mousedev's reads do, and writes carry
// the program's command bytes to the relay, which answers them on the stream.
#pragma once

#include "preload/preload_device.h"

// The mice's entry in the router's table: 13:63.
extern const preload_device mice_device;
