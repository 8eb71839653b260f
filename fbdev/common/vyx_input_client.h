// The launcher's and the relay's side of vyx's input socket.
#pragma once

#include <sys/types.h>
#include <vyx/input_protocol.h>

// Connects to the vyx of our own uid and reads its hello into hello (served set to 1
// for a vyx of version 1); the socket (SOCK_SEQPACKET, close-on-exec, blocking) or -1
// with errno set: ECONNREFUSED or ENOENT when no vyx listens, EPERM when the listener
// is another user's, ECONNABORTED when it closed the connection before its hello
// (it serves VYX_INPUT_MOST_PEERS already), EPROTO when its hello is not ours,
// ETIMEDOUT when it says nothing within 2 s (stopped).
int vyx_input_connect(vyx_input_hello* hello);

// Asks the vyx connected on fd (whose hello is hello) for a record after each present,
// or, wanted false, to stop them; again after every new connection, a new vyx knowing
// nothing of the old one's peers. False with errno set: EPROTONOSUPPORT when that vyx
// serves version 1 only (asking would end the connection), else send's error.
bool vyx_input_ask_presents(int fd, const vyx_input_hello& hello, bool wanted);

// Tells the vyx connected on fd (whose hello is hello) that a program here holds the
// keyboard (Escape is then its key), or, held false, that none does; again after
// every new connection. Never waits: false with errno set: EPROTONOSUPPORT when that
// vyx serves less than version 3 (telling would end the connection), EAGAIN when it
// does not fit now (vyx not reading), else send's error.
bool vyx_input_hold_keyboard(int fd, const vyx_input_hello& hello, bool held);

// Tells the vyx connected on fd (whose hello is hello) that a new picture is whole in
// its pixel file, for it to show at once. Never waits: false with errno set:
// EPROTONOSUPPORT when that vyx serves less than version 4, EAGAIN when it does not
// fit now, else send's error.
bool vyx_input_picture_ready(int fd, const vyx_input_hello& hello);

// The process listening on vyx's input name, as the kernel names it (SO_PEERCRED),
// whoever it is; 0 when none listens or it cannot be named here.
pid_t vyx_input_listener();
