// The preload's side of a device's helper process (the input relay, the card's
// server): the control socket and page the launcher left every process of the
// command (or, where a program closed them, its own from the helper's door), and
// the socket pairs a device's descriptors are. (Its messages, with
// their descriptors, go through common/fd_passing.)
#pragma once

#include <cstddef>
#include <cstdint>

// A helper's control socket (its inode, to tell it from a number the program reused) and its page.
struct preload_helper {
    int control = -1;
    uint64_t inode = 0;
    const void* page = nullptr;
};

// The helper named in variable ("control:inode:page:@door"), its page of bytes mapped read-only: the inherited
// descriptors if they are still there, else a control socket and page of our own from its door (a helper of our own
// uid only); false, leaving *helper, if neither is so.
bool preload_helper_find(const char* variable, size_t bytes, preload_helper* helper);

// The count descriptors the helper named in variable hands at its door after its page (the card's server: /dev/fb0's
// memfd and eventfd), close-on-exec and high up, the door left again; false, fds left, unless exactly those came.
bool preload_helper_fetch(const char* variable, int* fds, int count);

// Whether helper's control socket is still the one the helper listens on.
bool preload_helper_usable(const preload_helper& helper);

// A new socket pair for a device's descriptor, close-on-exec, with the inode of pair[0]; 0 or an errno value.
int preload_helper_pair(int pair[2], uint64_t* inode);

// The open flags O_CLOEXEC (its absence) and O_NONBLOCK applied to a descriptor made by preload_helper_pair; 0 or an
// errno value.
int preload_helper_take_flags(int fd, int flags);
