// The shared pixel file /tmp/fb0: created, sized to one image, mapped shared, cleared.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

// The fixed path drawing programs write to.
extern const char framebuffer_path[];

// One open, mapped pixel file; fields hold their sentinels until the open succeeds.
struct shared_framebuffer {
    int file_descriptor = -1;   // open descriptor of framebuffer_path, or -1
    size_t size_bytes = 0;      // width * height * 4
    void* pixels = MAP_FAILED;  // start of the shared mapping, or MAP_FAILED
};

// Opens (creating if missing), locks, sizes, reserves, maps and clears the file; on
// failure prints one line (perror, or who holds the lock), releases what it took and
// returns false. From then on a SIGBUS from reading past a shrunken file's end is
// absorbed: those pixels read 0. The lock lasts until the close or our end.
bool shared_framebuffer_open(shared_framebuffer* framebuffer, int32_t width, int32_t height);

// Maps the file back over pages that faulted, as far as it is long enough now. Call
// once a frame; it makes no system call unless a fault happened.
void shared_framebuffer_repair(shared_framebuffer* framebuffer);

// When another regular file of ours has been moved over the path, maps, locks and
// shows that one instead (not cleared, not resized) and lets the old one go; returns
// true then. Otherwise, or when the new file cannot be taken, keeps the current one.
bool shared_framebuffer_follow(shared_framebuffer* framebuffer);

// Unmaps, then closes; the file stays in place. Safe on a half-open record.
void shared_framebuffer_close(shared_framebuffer* framebuffer);
