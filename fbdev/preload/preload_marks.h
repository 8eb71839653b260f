// The descriptors that may be a device's (opened through the router, copied from
// one, or inherited across exec), each with the node it was opened as: only those
// are looked at on read and write, which every program calls all the time. A mark
// is a hint; each device still checks the descriptor itself.
#pragma once

// Marks fd as opened as node (0 .. 254); ignored out of range.
void preload_mark(int fd, int node);

// Clears fd's mark: it was closed, or replaced.
void preload_unmark(int fd);

// The node fd was marked with, or -1 when it is not marked.
int preload_marked(int fd);

// to, a new copy of from, gets from's mark (or loses a stale one); to < 0 is ignored.
void preload_copy_mark(int from, int to);
