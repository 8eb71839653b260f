/*
 * Keeps two parallel arrays, a pollfd and a tag at each index, lets poll mark the entries, then
 * scans them from an index the caller holds.
 */
#include "common/poll_set.h"

#include <cerrno>

void poll_set_init(poll_set* set, pollfd* polled, int* tags, size_t capacity) {
    set->polled = polled;
    set->tags = tags;
    set->capacity = capacity;
    set->count = 0;
}

void poll_set_clear(poll_set* set) {
    set->count = 0;
}

bool poll_set_add(poll_set* set, int fd, short events, int tag) {
    if (set->count == set->capacity) {
        return false;
    }
    set->polled[set->count] = {fd, events, 0};
    set->tags[set->count] = tag;
    set->count++;
    return true;
}

bool poll_set_wait(poll_set* set, int timeout_ms) {
    if (poll(set->polled, static_cast<nfds_t>(set->count), timeout_ms) >= 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    // Results of an earlier wait may still be here, and poll_set_next_ready would report them
    // again.
    for (size_t i = 0; i < set->count; i++) {
        set->polled[i].revents = 0;
    }
    return true;
}

bool poll_set_next_ready(const poll_set* set, size_t* index) {
    // The index stays on the entry found; the caller must step past it.
    for (; *index < set->count; (*index)++) {
        if (set->polled[*index].revents != 0) {
            return true;
        }
    }
    return false;
}
