// The demo child: launched once, polled each frame, stopped and reaped at shutdown.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The supervised child; demo_child is -1 when there is none (never started or reaped).
struct demo_supervisor {
    pid_t demo_child = -1;
};

// demo_poll's result while the demo is still running.
constexpr int demo_running = -1;

// Forks; the child execs demo_path with descriptors 0-2 only, or _exits 127.
// Returns false, after a "fork" diagnostic, when no child could be made.
bool demo_launch(demo_supervisor* demo, const char* demo_path);

// Non-blocking look at the child: demo_running, or the status to end with (its exit
// status, 128 + its signal, or 1 after a "waitpid" diagnostic, the child then still kept).
int demo_poll(demo_supervisor* demo);

// Sends SIGTERM, waits for the child (SIGKILL after a bounded wait) and reaps it.
void demo_stop(demo_supervisor* demo);

// Closes descriptors 3 and up in a fresh child: close_range_call(3, ~0U, 0), and when
// that does not return 0, close() on each of 3 .. descriptor_limit - 1. Async-signal-safe.
void demo_close_descriptors(int64_t descriptor_limit, long (*close_range_call)(unsigned, unsigned, unsigned));
