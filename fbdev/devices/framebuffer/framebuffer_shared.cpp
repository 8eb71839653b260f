// The shared page's lock: a word in shared memory, so it works across processes.
#include "devices/framebuffer/framebuffer_shared.h"

#include <sched.h>

void framebuffer_shared_lock(framebuffer_shared* shared) {
    for (int tries = 0; tries < 100000; tries++) {
        if (__atomic_exchange_n(&shared->lock, 1u, __ATOMIC_ACQUIRE) == 0) {
            return;
        }
        sched_yield();
    }
    __atomic_store_n(&shared->lock, 1u, __ATOMIC_SEQ_CST);
}

void framebuffer_shared_unlock(framebuffer_shared* shared) {
    __atomic_store_n(&shared->lock, 0u, __ATOMIC_RELEASE);
}
