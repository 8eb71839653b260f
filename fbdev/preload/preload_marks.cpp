#include "preload/preload_marks.h"

#include <cstdint>

// One byte a descriptor, the node plus one (0: unmarked), for every number a
// process may have by default and then some; untouched pages cost nothing.
static const int marked_capacity = 1 << 20;
static uint8_t marked[marked_capacity];

static bool in_range(int fd) {
    return fd >= 0 && fd < marked_capacity;
}

void preload_mark(int fd, int node) {
    if (in_range(fd) && node >= 0 && node < 255) {
        __atomic_store_n(&marked[fd], static_cast<uint8_t>(node + 1), __ATOMIC_RELAXED);
    }
}

void preload_unmark(int fd) {
    if (in_range(fd)) {
        __atomic_store_n(&marked[fd], static_cast<uint8_t>(0), __ATOMIC_RELAXED);
    }
}

int preload_marked(int fd) {
    return in_range(fd) ? static_cast<int>(__atomic_load_n(&marked[fd], __ATOMIC_RELAXED)) - 1 : -1;
}

void preload_copy_mark(int from, int to) {
    if (to < 0 || to == from || !in_range(to)) {
        return;
    }
    const int node = preload_marked(from);
    if (node >= 0) {
        preload_mark(to, node);
    } else {
        preload_unmark(to);
    }
}
