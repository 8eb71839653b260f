// Messages on Unix sockets with descriptors passed alongside (SCM_RIGHTS), and the
// sender's credentials where the socket asks for them (SO_PASSCRED): how the
// preload, the launcher and the helpers hand each other sockets and memory. It
// reaches the kernel by raw system calls alone, so the preload may use it without
// coming back into its own wrappers (its close is one).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

// The most descriptors one message carries, sent or taken.
const int fd_passing_most = 4;

// Sends parts (part_count of them) on fd as one message, with fds[0..fd_count) passed alongside but for any that is
// -1 (at most fd_passing_most); flags as sendmsg's. The bytes sent, or -1 with errno set (an interrupted call is made
// again).
ssize_t fd_passing_send(int fd, const iovec* parts, size_t part_count, const int* fds, int fd_count, int flags);

// Receives one message on fd into parts, flags as recvmsg's. The descriptors passed with it arrive close-on-exec:
// the first max_fds (at most fd_passing_most) in fds, their number in *fd_count, the others closed. *own_user, unless
// null, says whether the sender's credentials came and name our own uid. Returns the message's whole length, more
// than parts hold if it did not fit; 0 at the end; -1 with errno set, EMSGSIZE (no descriptor taken, those that
// came closed) when the descriptors did not all fit.
ssize_t fd_passing_receive(int fd, const iovec* parts, size_t part_count, int flags, int* fds, int max_fds,
                           int* fd_count, bool* own_user);

// The same, with the sender's credentials as the kernel vouches for them in *sender: pid 0 (and no uid to trust)
// when none came, as on a socket that does not ask for them (SO_PASSCRED) or for a message sent before it asked.
ssize_t fd_passing_receive_from(int fd, const iovec* parts, size_t part_count, int flags, int* fds, int max_fds,
                                int* fd_count, ucred* sender);
