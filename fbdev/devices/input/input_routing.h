// Which streams get the window's pointer: one click in vyx's window is both the
// pointer's (event1) and the touchscreen's (event2), and a process holding both
// would see it twice. Pure logic, for the relay; and which devices a command
// has at all (--touch, --mouse), for the relay, the preload and the launcher.
#pragma once

#include <sys/types.h>

// One stream as the choice sees it.
struct input_route_stream {
    pid_t opener;    // the process that opened it
    int device;      // vyx_input_keyboard, _pointer or _touch; anything else gets nothing
    bool reachable;  // open, not revoked, and not shut out by another stream's grab of its device
    bool absolute;   // a pointer stream whose reader asked its axes' ranges: it takes positions as a tablet's
};

// Fills receives[i] for each of the count streams: whether it gets its device's events. Each reachable stream
// does, but where one process holds reachable streams of both the pointer and the touchscreen, one device is
// left out: the touchscreen if the process reads one of those pointer streams as absolute (libinput, Xorg, Qt's
// mouse handler told "abs"), else the pointer, whose positions it would take as a touchpad's moves (Qt's mouse
// handler by default). Keyboard streams are never left out.
void input_routing_choose(const input_route_stream* streams, int count, bool* receives);

// The devices a command lacks, one bit (1 << device) each, from FBDEV_POINTER_VARIABLE's value:
// "touch" leaves out the pointer, "mouse" the touchscreen; anything else (or null) neither.
unsigned int input_routing_absent_devices(const char* choice);

// The variable's value for a choice of the launcher's: "touch", "mouse" or "both".
const char* input_routing_choice_name(bool touch_only, bool mouse_only);
