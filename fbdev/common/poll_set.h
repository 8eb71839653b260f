// One turn of a helper's loop: the descriptors it waits on, each under a tag of
// the caller's (what the descriptor is to it), in storage the caller owns; then
// the ones that became ready, in the order they were added.
#pragma once

#include <poll.h>

#include <cstddef>

struct poll_set {
    pollfd* polled = nullptr;
    int* tags = nullptr;
    size_t capacity = 0;
    size_t count = 0;
};

// An empty set over polled and tags, capacity entries each.
void poll_set_init(poll_set* set, pollfd* polled, int* tags, size_t capacity);

// Empties the set for the next turn.
void poll_set_clear(poll_set* set);

// Adds fd, waited on for events, under tag; false (nothing added) when the set is full.
bool poll_set_add(poll_set* set, int fd, short events, int tag);

// Waits until one is ready or timeout_ms passed (-1: no timeout); false on an error other than an interruption, with
// errno set. After an interruption none is ready.
bool poll_set_wait(poll_set* set, int timeout_ms);

// From *index on, the next entry with events (its index in *index); false when none is left.
bool poll_set_next_ready(const poll_set* set, size_t* index);
