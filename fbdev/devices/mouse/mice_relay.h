// The input relay's part of /dev/input/mice: a mousedev client for each stream of
// it, fed from the frames of the pointer and the touchscreen and from the command
// bytes the program writes on its end, whose reads go to the stream a byte a
// message (mice_stream.h) while the stream has room; what does not fit waits in the
// client, where motion merges as in mousedev's own queue.
#pragma once

#include <vyx/input_protocol.h>

#include <cstdint>

#include "devices/input/input_model.h"
#include "devices/mouse/mousedev_model.h"

struct framebuffer_shared;

struct mice_relay {
    mousedev_mix mix;
    mousedev_client clients[input_stream_capacity];
    int fds[input_stream_capacity];       // the relay's end of each stream of the mice; -1 for any other
    bool waiting[input_stream_capacity];  // bytes to send wait for room
};

// No stream of the mice yet, nothing held.
void mice_relay_init(mice_relay* mice);

// The screen mousedev's positions live in: /dev/fb0's mode (framebuffer, or when
// null the image of width x height), one pixel one count.
mousedev_screen mice_relay_screen(framebuffer_shared* framebuffer, uint32_t width, uint32_t height);

// Stream index (the relay's end fd) is now one of the mice, a new opener in screen.
void mice_relay_open(mice_relay* mice, int index, int fd, mousedev_screen screen);

// Stream index is gone; the relay closes its fd.
void mice_relay_close(mice_relay* mice, int index);

// Whether stream index is one of the mice.
bool mice_relay_has(const mice_relay& mice, int index);

// A record of event1 or event2 that the input core passed on to its handlers, in
// the pixels of screen; the others are not the mice's.
void mice_relay_record(mice_relay* mice, const vyx_input_record& record, mousedev_screen screen);

// Stream index has something from the program: its writes, each answered.
void mice_relay_readable(mice_relay* mice, int index);

// Stream index has room again: what waited goes out.
void mice_relay_writable(mice_relay* mice, int index);

// Whether stream index waits for room (the relay then polls it for POLLOUT).
bool mice_relay_waiting(const mice_relay& mice, int index);
