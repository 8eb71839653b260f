// The listening socket that hands the window's input to programs of our own
// user, and the connections it accepted; see <vyx/input_protocol.h>.
#pragma once

#include <vyx/input_protocol.h>

#include <cstddef>
#include <cstdint>

#include "input_translation.h"

// Connections served at once; more are closed as they come.
const int input_broadcast_max_peers = VYX_INPUT_MOST_PEERS;

// One accepted connection; fd -1 when the slot is free.
struct input_peer {
    int fd = -1;
    bool dropping = false;        // a record did not fit: resend the state once one does
    bool presents = false;        // it asked for a record after each present
    bool holds_keyboard = false;  // it said a program of its takes every key
    input_state seen;             // what the records it was sent say is held
};

// The listener (-1 until open) and its peers; the image size goes in each hello.
struct input_broadcast {
    int listener = -1;
    input_peer peers[input_broadcast_max_peers];
    uint32_t width = 0, height = 0;
    int present_peers = 0;       // how many peers asked for present records
    int keyboard_holders = 0;    // how many peers hold the keyboard
    bool picture_ready = false;  // a peer said a new picture is in the pixel file, not yet taken
    // Refusals past the most peers are said once until a peer leaves, at most once a second.
    bool refusal_said = false;
    int64_t refusal_said_ns = 0;
};

// Writes the abstract name vyx serves for this real uid, "vyx-input-<uid>", into name.
void input_socket_name(char* name, size_t size);

// Listens on the abstract name (non-blocking, close-on-exec); false with errno set
// (EADDRINUSE: the name is taken) and nothing left open.
bool input_broadcast_open(input_broadcast* broadcast, const char* name, uint32_t width, uint32_t height);

// Once a frame (and again before acting on Escape) and never waiting: takes the peers'
// requests, closes peers that hung
// up or sent what is no request, resends the state to
// peers whose records were dropped where it now fits, accepts up to 16 waiting connections,
// closing other users' at once, and sends each new one the hello and state. One
// past the most peers is closed before its hello, with a line on stderr (once
// while full, at most once a second).
void input_broadcast_serve(input_broadcast* broadcast, const input_state& state, int64_t time_ns);

// Sends the records (state already includes them) to every peer without waiting: one
// that cannot take them is marked dropping, one that fails is closed.
void input_broadcast_send(input_broadcast* broadcast, const input_state& state, const input_batch& batch);

// Sends each peer that asked for them the record of the present of frame sequence,
// returned at time_ns, without waiting: one that does not fit is lost, a peer that
// fails is closed. Nothing to do, and nothing done, when no peer asked. next_read_ns:
// how long after time_ns the next frame reads the pixel file (0: not said).
void input_broadcast_presented(input_broadcast* broadcast, uint64_t sequence, int64_t time_ns,
                               uint32_t next_read_ns = 0);

// True while a connected peer holds the keyboard (as of the last serve): Escape is then
// the programs' and does not end vyx.
bool input_broadcast_keyboard_held(const input_broadcast* broadcast);

// Whether a peer said, since the last call, that a new picture is in the pixel file
// (as of the last serve); the call takes the news.
bool input_broadcast_take_picture_ready(input_broadcast* broadcast);

// Writes the open peers' descriptors into fds (at most most), for waiting on their
// requests with poll; returns how many.
int input_broadcast_peer_fds(const input_broadcast* broadcast, int* fds, int most);

// How many connections are open.
int input_broadcast_peer_count(const input_broadcast* broadcast);

// Closes every peer, then the listener; safe on one never opened.
void input_broadcast_close(input_broadcast* broadcast);
