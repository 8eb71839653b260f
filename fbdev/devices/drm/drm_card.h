// The KMS card /dev/dri/card0 that vyx-fbdev pretends to have: one CRTC, one
// primary plane, one encoder and one Virtual connector whose one mode is vyx's
// size at 60 Hz; dumb buffers, framebuffers, property blobs, atomic and legacy
// mode setting, flips and vblank events, answered as the kernel's DRM core does.
// Pure logic: the caller's memory, the buffers' storage and the clock are
// reached through the functions given, so it runs alone under test.
#pragma once

#include <libdrm/drm.h>

#include <cstddef>
#include <cstdint>

struct drm_card;

// The calling process's memory: false for an address range it cannot reach (EFAULT).
struct drm_card_memory {
    void* context;
    bool (*read)(void* context, uint64_t address, void* into, size_t length);
    bool (*write)(void* context, uint64_t address, const void* from, size_t length);
};

// Where dumb buffers live: allocate gives a token >= 0 or -errno; release frees it.
// share makes a descriptor of token's memory that goes with the answer (flags:
// PRIME's DRM_CLOEXEC | DRM_RDWR): the number to write back (the caller's side
// puts its own there), or -errno. find names the buffer whose descriptor the
// caller passed as fd: its token, -EBADF when fd is no open descriptor, -EINVAL
// when it is not one of ours.
struct drm_card_storage {
    void* context;
    int64_t (*allocate)(void* context, uint64_t size);
    void (*release)(void* context, int64_t token);
    long (*share)(void* context, int64_t token, uint32_t flags);
    int64_t (*find)(void* context, int32_t fd);
};

// Who makes a request: the process and whether it holds CAP_SYS_ADMIN.
struct drm_card_caller {
    int32_t pid;
    bool privileged;
};

// What the CRTC scans out: the buffer's token, where the picture starts in it
// (the framebuffer's offset and the CRTC's x/y already applied), its pitch,
// format and bytes per pixel, and the mode's size. on is false when nothing is
// shown: the CRTC off or its plane without a framebuffer or not visible on it.
// black: the CRTC is lit but its plane is not on it, so the mode's picture
// (width x height) is black, as the kernel's CRTC scans out then.
// console: the CRTC shows the framebuffer the kernel's fbdev emulation left on
// it at boot, whose memory is /dev/fb0's: /dev/fb0 is what is shown (on and
// black are false, width x height the mode's).
struct drm_card_scanout {
    bool on;
    bool black;
    int64_t token;
    uint64_t offset;
    uint32_t pitch, format, cpp, width, height;
    bool console;
};

// Where the cursor plane's image is shown: its buffer's token, where the image
// starts in it, its pitch (ARGB8888, 4 bytes a pixel), its size and the
// position of its top left on the CRTC (partly off it maybe). on is false when
// no cursor is shown.
struct drm_card_cursor {
    bool on;
    int64_t token;
    uint64_t offset;
    uint32_t pitch, width, height;
    int32_t x, y;
};

// A request that blocks until a vblank, left for later: a WAIT_VBLANK's union to
// write back once the sequence reaches target (drm_card_finish_wait fills it),
// or a blocking atomic commit, which writes nothing and answers 0.
struct drm_card_wait {
    uint64_t target;
    bool write_back;
    union drm_wait_vblank argument;
};

// drm_card_ioctl's answer for a request that blocks until a vblank: the caller holds the reply.
const long drm_card_waits = 1L << 40;

// Our driver's name, as DRM_IOCTL_VERSION says it and modetest -M finds it.
#define DRM_CARD_DRIVER_NAME "vyx"

// Bytes of dumb buffers and blobs one command's card holds at most; more gives ENOMEM.
const uint64_t drm_card_default_memory_limit = 1ull << 30;

// A card showing width x height; a side over 65535 leaves the connector without a
// mode. Null if out of memory. Storage is used for every dumb buffer. With a
// mode the card starts as a booted board's is left: connector, encoder and CRTC
// bound, the CRTC on in that mode showing /dev/fb0's framebuffer (console).
drm_card* drm_card_create(uint32_t width, uint32_t height, uint64_t memory_limit, drm_card_storage storage);

// Releases every buffer still held (through storage) and the card itself.
void drm_card_destroy(drm_card* card);

// A new open file of process pid; the first while no master exists becomes master.
// Its id (>= 0), or -1 when out of memory.
int drm_card_open(drm_card* card, int32_t pid);

// The file's last reference went: everything it held is released, its mastership
// too; the last file's close brings /dev/fb0's framebuffer back on the CRTC.
void drm_card_close(drm_card* card, int file);

// An ioctl on file with its argument at address in memory: the result or -errno,
// exactly what the kernel's DRM core answers; drm_card_waits with *wait filled
// for a blocking WAIT_VBLANK or atomic commit (wait may be null: then the wait
// answers EBUSY and the commit returns at once).
long drm_card_ioctl(drm_card* card, int file, const drm_card_caller& caller, unsigned int request, uint64_t address,
                    const drm_card_memory& memory, drm_card_wait* wait);

// An mmap of the card by file at offset for length bytes: 0 with the buffer's
// token, or -errno (EINVAL outside every buffer, EACCES for another file's).
long drm_card_map(drm_card* card, int file, uint64_t offset, uint64_t length, int64_t* token);

// The last descriptor share gave for token's buffer is gone: the buffer goes too
// unless a handle or a framebuffer still holds it.
void drm_card_shared_gone(drm_card* card, int64_t token);

// One vblank at now_ns on CLOCK_MONOTONIC: the sequence grows by one, pending
// flips complete and due events are queued for their files.
void drm_card_vblank(drm_card* card, int64_t now_ns);

// True if wait's target has passed; then its argument holds the reply.
bool drm_card_finish_wait(const drm_card* card, drm_card_wait* wait);

// Moves file's next queued event (a drm_event and its body) into buffer; its
// length, or 0 when none is queued or it does not fit capacity.
size_t drm_card_take_event(drm_card* card, int file, void* buffer, size_t capacity);

// What is shown now; changes whenever drm_card_generation does.
drm_card_scanout drm_card_shown(const drm_card* card);

// Grows with every change of what is shown or of what it shows (a dirty framebuffer).
uint64_t drm_card_generation(const drm_card* card);

// The cursor shown over what drm_card_shown gives; changes with drm_card_generation too.
drm_card_cursor drm_card_cursor_shown(const drm_card* card);

// The CRTC's gamma table at 8 bits a channel (red, green, blue): false, table
// untouched, when there is none or it is the identity.
bool drm_card_gamma(const drm_card* card, uint8_t table[3][256]);
