// The demo and every process it starts: launched once, reaped each frame, stopped
// as one tree at shutdown.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The supervised child; demo_child is -1 when there is none (never started or
// reaped). supervising stays true from the launch until demo_stop has run.
struct demo_supervisor {
    pid_t demo_child = -1;
    bool supervising = false;
};

// demo_poll's result while the demo is still running.
constexpr int demo_running = -1;

// Makes us the subreaper of what the demo starts, then forks; the child execs
// demo_path with descriptors 0-2 only, or _exits 127. Returns false, after a
// "fork" diagnostic, when no child could be made.
bool demo_launch(demo_supervisor* demo, const char* demo_path);

// Reaps every ended child without blocking: demo_running, or the status to end with
// (the demo's exit status, 128 + its signal, or 1 after a "waitpid" diagnostic, the
// child then still kept). Other descendants' statuses are dropped.
int demo_poll(demo_supervisor* demo);

// Sends SIGTERM and SIGCONT to the demo and each process it started, waits up to 5 s
// for all of them, SIGKILLs what is left, and reaps everything. Does nothing when
// no demo is supervised; safe to call again, and from an exit handler.
void demo_stop(demo_supervisor* demo);

// The processes below pid that have not ended (zombies excluded), read from /proc.
// Fills at most capacity pids and returns how many there are in all.
size_t demo_descendants(pid_t pid, pid_t* found, size_t capacity);

// Closes descriptors 3 and up in a fresh child: close_range_call(3, ~0U, 0), and when
// that does not return 0, close() on each of 3 .. descriptor_limit - 1. Async-signal-safe.
void demo_close_descriptors(int64_t descriptor_limit, long (*close_range_call)(unsigned, unsigned, unsigned));
