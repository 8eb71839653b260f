// The launcher's and the relay's side of vyx's input socket.
#pragma once

#include <vyx/input_protocol.h>

// Connects to the vyx of our own uid and reads its hello into hello; the socket
// (SOCK_SEQPACKET, close-on-exec, blocking) or -1 with errno set: ECONNREFUSED or
// ENOENT when no vyx listens, EPERM when the listener is another user's, EPROTO
// when its hello is not ours, ETIMEDOUT when it says nothing within 2 s (stopped).
int vyx_input_connect(vyx_input_hello* hello);
