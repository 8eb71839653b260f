// What the preloaded library and the card's server say to each other. A program's
// /dev/dri/card0 is one end of a socket pair whose other end the server holds:
// the server writes the card's events there (so read and poll are native), and
// the library sends each request on it with a fresh reply socket, over which the
// server reaches the caller's memory and finally answers.
#pragma once

#include <cstdint>

// Card files the server serves at once; more opens fail with EMFILE.
const int drm_file_capacity = 256;

// The page the server writes and every preloaded process maps read-only: the
// inodes of the programs' ends of the open card sockets (0 when free).
struct drm_shared {
    uint64_t inodes[drm_file_capacity];
};

// Requests: on the control socket, open (with the program's end of the new pair
// and the reply socket); on a card socket, ioctl and map (with the reply socket).
enum drm_request_kind : uint32_t {
    drm_request_open = 1,
    drm_request_ioctl,
    drm_request_map,
};
struct drm_request {
    uint32_t kind;
    uint32_t request;  // the ioctl's
    uint64_t address;  // the ioctl's argument
    uint64_t offset;   // map: the offset and length of the mapping
    uint64_t length;
    uint64_t inode;  // open: of the program's end
    // The caller is who the kernel says sent it (SCM_CREDENTIALS), never what it writes here.
};

// The server's messages on the reply socket: read the caller's memory (answered
// by a drm_memory_answer and the bytes), write it (the bytes follow; answered by a
// drm_memory_answer), or done (the result; a map's memfd comes with it).
enum drm_reply_kind : uint32_t {
    drm_reply_read = 1,
    drm_reply_write,
    drm_reply_done,
};
struct drm_reply {
    uint32_t kind;
    uint32_t pad;
    uint64_t address;
    uint64_t length;
    int64_t result;  // done: the ioctl's result or -errno
};
struct drm_memory_answer {
    int32_t error;  // 0 or EFAULT
    uint32_t pad;
};

// The most bytes one read or write moves.
const uint64_t drm_memory_chunk = 65536;
