// libFuzzer target: the KMS card model (devices/drm/drm_card.h) driven by a
// sequence of operations a hostile command could make: opens and closes of the
// card, any of its ioctls with an argument taken from the input, mmaps, vblanks
// and reads of events. After every operation it aborts unless what the card
// scans out lies inside the buffer it names, its memory accounting is within
// its limit, every buffer it maps is live, and every event it hands fits.
//
// The caller's memory is an arena of bytes at a fake address that the input
// fills; each buffer of the storage is an exact-size heap allocation, so that
// AddressSanitizer sees any access past one, and the fuzzer reads the first and
// last byte of every row shown.
//
// Input: four bytes of the card's size, then operations, each an opcode byte
// and its operands (see the op_ enumeration); a short operand reads as zeros.
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/drm/drm_card.h"
#include "devices/drm/drm_card_objects.h"
#include "fuzz_reader.h"

namespace {

// Where the caller's memory starts; everything below and past it faults.
const uint64_t arena_base = 0x10000;
const size_t arena_bytes = 16384;
// An ioctl's argument goes into one of these slots at the arena's start, so
// that the answers of earlier requests stay for later ones to copy from.
const size_t argument_slot_bytes = 256;
const size_t argument_slots = 4;

const uint64_t memory_limit = 8ull << 20;
const size_t max_files = 8;
const size_t max_waits = 8;

// Every request the card answers, as libdrm sends them.
const unsigned int requests[] = {
    DRM_IOCTL_VERSION,
    DRM_IOCTL_GET_UNIQUE,
    DRM_IOCTL_GET_MAGIC,
    DRM_IOCTL_SET_VERSION,
    DRM_IOCTL_GEM_CLOSE,
    DRM_IOCTL_GET_CAP,
    DRM_IOCTL_SET_CLIENT_CAP,
    DRM_IOCTL_AUTH_MAGIC,
    DRM_IOCTL_SET_MASTER,
    DRM_IOCTL_DROP_MASTER,
    DRM_IOCTL_PRIME_HANDLE_TO_FD,
    DRM_IOCTL_PRIME_FD_TO_HANDLE,
    DRM_IOCTL_WAIT_VBLANK,
    DRM_IOCTL_CRTC_GET_SEQUENCE,
    DRM_IOCTL_CRTC_QUEUE_SEQUENCE,
    DRM_IOCTL_MODE_GETRESOURCES,
    DRM_IOCTL_MODE_GETCRTC,
    DRM_IOCTL_MODE_SETCRTC,
    DRM_IOCTL_MODE_CURSOR,
    DRM_IOCTL_MODE_GETGAMMA,
    DRM_IOCTL_MODE_SETGAMMA,
    DRM_IOCTL_MODE_GETENCODER,
    DRM_IOCTL_MODE_GETCONNECTOR,
    DRM_IOCTL_MODE_ATTACHMODE,
    DRM_IOCTL_MODE_DETACHMODE,
    DRM_IOCTL_MODE_GETPROPERTY,
    DRM_IOCTL_MODE_SETPROPERTY,
    DRM_IOCTL_MODE_GETPROPBLOB,
    DRM_IOCTL_MODE_GETFB,
    DRM_IOCTL_MODE_ADDFB,
    DRM_IOCTL_MODE_RMFB,
    DRM_IOCTL_MODE_PAGE_FLIP,
    DRM_IOCTL_MODE_DIRTYFB,
    DRM_IOCTL_MODE_CREATE_DUMB,
    DRM_IOCTL_MODE_MAP_DUMB,
    DRM_IOCTL_MODE_DESTROY_DUMB,
    DRM_IOCTL_MODE_GETPLANERESOURCES,
    DRM_IOCTL_MODE_GETPLANE,
    DRM_IOCTL_MODE_ADDFB2,
    DRM_IOCTL_MODE_OBJ_GETPROPERTIES,
    DRM_IOCTL_MODE_OBJ_SETPROPERTY,
    DRM_IOCTL_MODE_CURSOR2,
    DRM_IOCTL_MODE_ATOMIC,
    DRM_IOCTL_MODE_CREATEPROPBLOB,
    DRM_IOCTL_MODE_DESTROYPROPBLOB,
};
const size_t request_count = sizeof requests / sizeof requests[0];

enum opcode {
    op_open,        // pid byte
    op_close,       // file byte
    op_fill,        // arena offset u16, length byte, that many bytes
    op_ioctl,       // see run_ioctl
    op_vblank,      // milliseconds byte, since the last one
    op_take_event,  // file byte, capacity byte
    op_map,         // file byte, source byte, offset u64 or arena offset u16, length u32
    op_count
};

// DRM_CARD_FUZZ_TRACE set in the environment: each ioctl's answer and each
// change of what is shown go to stderr, to check that a seed reaches its state.
const bool tracing = getenv("DRM_CARD_FUZZ_TRACE") != nullptr;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "drm_card_fuzz: %s\n", what);
    abort();
}

struct arena {
    uint8_t bytes[arena_bytes];
};

bool arena_read(void* context, uint64_t address, void* into, size_t length) {
    if (address < arena_base || address - arena_base > arena_bytes || length > arena_bytes - (address - arena_base)) {
        return false;
    }
    memcpy(into, static_cast<arena*>(context)->bytes + (address - arena_base), length);
    return true;
}

bool arena_write(void* context, uint64_t address, const void* from, size_t length) {
    if (address < arena_base || address - arena_base > arena_bytes || length > arena_bytes - (address - arena_base)) {
        return false;
    }
    memcpy(static_cast<arena*>(context)->bytes + (address - arena_base), from, length);
    return true;
}

struct buffer {
    uint8_t* data;
    uint64_t size;
    bool live;
};

struct storage {
    std::vector<buffer> buffers;
    uint64_t live_bytes = 0;
};

int64_t storage_allocate(void* context, uint64_t size) {
    storage* s = static_cast<storage*>(context);
    if (size > memory_limit - s->live_bytes) {
        fail("the card allocated more buffer memory than its limit");
    }
    uint8_t* data = static_cast<uint8_t*>(calloc(size != 0 ? size : 1, 1));
    if (data == nullptr) {
        return -12;
    }
    s->buffers.push_back({data, size, true});
    s->live_bytes += size;
    return static_cast<int64_t>(s->buffers.size() - 1);
}

void storage_release(void* context, int64_t token) {
    storage* s = static_cast<storage*>(context);
    if (token < 0 || static_cast<uint64_t>(token) >= s->buffers.size() || !s->buffers[token].live) {
        fail("the card released a token that is not live");
    }
    buffer& b = s->buffers[token];
    free(b.data);
    b.data = nullptr;
    b.live = false;
    s->live_bytes -= b.size;
}

// A shared buffer's descriptor, as the card hands it out: 1000 + its token.
long storage_share(void* context, int64_t token, uint32_t) {
    const storage* s = static_cast<storage*>(context);
    if (token < 0 || static_cast<uint64_t>(token) >= s->buffers.size() || !s->buffers[token].live) {
        fail("the card shared a token that is not live");
    }
    return 1000 + static_cast<long>(token);
}

// The buffer a passed descriptor is: a live one's share, else what the kernel gives.
int64_t storage_find(void* context, int32_t fd) {
    const storage* s = static_cast<storage*>(context);
    if (fd >= 1000 && static_cast<uint64_t>(fd - 1000) < s->buffers.size()) {
        return s->buffers[fd - 1000].live ? fd - 1000 : -22;
    }
    return fd >= 0 ? -22 : -9;
}

const buffer& live_buffer(const storage& s, int64_t token, const char* what) {
    if (token < 0 || static_cast<uint64_t>(token) >= s.buffers.size() || !s.buffers[token].live) {
        fail(what);
    }
    return s.buffers[token];
}

struct session {
    drm_card* card = nullptr;
    storage store;
    arena memory_arena;
    drm_card_memory memory = {&memory_arena, arena_read, arena_write};
    int files[max_files];
    size_t file_count = 0;
    drm_card_wait waits[max_waits];
    bool waiting[max_waits] = {};
    int64_t now_ns = 1000000000;
    drm_card_scanout last_shown = {};
    uint64_t last_generation = 0;
};

int file_of(session& s, uint8_t index) {
    // One index past the open files names a file that was never opened.
    if (s.file_count == 0 || index % (s.file_count + 1) == s.file_count) {
        return static_cast<int>(max_files) + index;
    }
    return s.files[index % (s.file_count + 1)];
}

bool same_scanout(const drm_card_scanout& a, const drm_card_scanout& b) {
    if (a.on != b.on) {
        return false;
    }
    return !a.on || (a.token == b.token && a.offset == b.offset && a.pitch == b.pitch && a.format == b.format &&
                     a.cpp == b.cpp && a.width == b.width && a.height == b.height);
}

void check(session& s) {
    if (s.card->memory_used > s.card->memory_limit) {
        fail("the card's memory accounting is over its limit");
    }
    if (s.store.live_bytes > s.card->memory_used) {
        fail("the card holds more buffer memory than it accounts for");
    }
    const drm_card_scanout shown = drm_card_shown(s.card);
    const uint64_t generation = drm_card_generation(s.card);
    if (generation == s.last_generation && !same_scanout(shown, s.last_shown)) {
        fail("what is shown changed without a new generation");
    }
    if (tracing && generation != s.last_generation) {
        fprintf(stderr, "generation %llu: %s, token %lld, offset %llu, pitch %u, %ux%u\n",
                static_cast<unsigned long long>(generation), shown.on ? "on" : "off",
                static_cast<long long>(shown.token), static_cast<unsigned long long>(shown.offset), shown.pitch,
                shown.width, shown.height);
    }
    s.last_shown = shown;
    s.last_generation = generation;
    if (!shown.on) {
        return;
    }
    const buffer& b = live_buffer(s.store, shown.token, "the scan-out names a buffer that is not live");
    if (shown.width == 0 || shown.height == 0 || shown.cpp == 0) {
        fail("the scan-out is on with an empty picture");
    }
    // In 128 bits: every factor is at most 64 bits wide.
    const unsigned __int128 end = static_cast<unsigned __int128>(shown.offset) +
                                  static_cast<unsigned __int128>(shown.height - 1) * shown.pitch +
                                  static_cast<unsigned __int128>(shown.width) * shown.cpp;
    if (end > b.size) {
        fprintf(stderr, "offset %llu pitch %u width %u height %u cpp %u, buffer of %llu bytes\n",
                static_cast<unsigned long long>(shown.offset), shown.pitch, shown.width, shown.height, shown.cpp,
                static_cast<unsigned long long>(b.size));
        fail("the scan-out runs past the end of its buffer");
    }
    // Read what a scan-out reads at each row's ends, for AddressSanitizer.
    volatile uint8_t sink = 0;
    for (uint32_t y = 0; y < shown.height; y++) {
        const uint64_t row = shown.offset + static_cast<uint64_t>(y) * shown.pitch;
        sink = sink + b.data[row] + b.data[row + static_cast<uint64_t>(shown.width) * shown.cpp - 1];
    }
}

// file byte, flags byte (1 privileged, 2 may wait, 4 another pid), request byte
// (one past the table: a raw request u32 follows), slot byte, patch count byte,
// patches, then the argument's bytes. A patch is a byte of where in the argument
// (its top bit set: a copy of four bytes from the arena; clear: the address of
// a place in the arena as a u64) and the arena offset u16.
void run_ioctl(session& s, fuzz_reader& in) {
    const int file = file_of(s, in.byte());
    const uint8_t flags = in.byte();
    const uint8_t which = in.byte() % (request_count + 1);
    // A raw request keeps the card's type, so that it reaches the table.
    const unsigned int request = which < request_count
                                     ? requests[which]
                                     : (static_cast<unsigned int>(in.number(4)) & ~(_IOC_TYPEMASK << _IOC_TYPESHIFT)) |
                                           (DRM_IOCTL_BASE << _IOC_TYPESHIFT);
    const size_t slot = (in.byte() % argument_slots) * argument_slot_bytes;
    uint8_t* argument = s.memory_arena.bytes + slot;
    size_t size = _IOC_SIZE(request);
    if (size > arena_bytes - slot) {
        size = arena_bytes - slot;
    }
    const uint8_t patch_count = in.byte() % 5;
    struct patch {
        uint8_t where;
        uint16_t from;
    } patches[4];
    for (uint8_t i = 0; i < patch_count; i++) {
        patches[i].where = in.byte();
        patches[i].from = static_cast<uint16_t>(in.number(2) % arena_bytes);
    }
    in.bytes(argument, size);
    for (uint8_t i = 0; i < patch_count; i++) {
        const bool copy = (patches[i].where & 0x80) != 0;
        const size_t width = copy ? 4 : 8;
        const size_t at = (patches[i].where & 0x7f) * 4u;
        if (at + width > size) {
            continue;
        }
        if (copy) {
            if (patches[i].from + 4u <= arena_bytes) {
                memmove(argument + at, s.memory_arena.bytes + patches[i].from, 4);
            }
        } else {
            const uint64_t address = arena_base + patches[i].from;
            memcpy(argument + at, &address, 8);
        }
    }
    const drm_card_caller caller = {(flags & 4) != 0 ? 200 : 100, (flags & 1) != 0};
    size_t free_wait = max_waits;
    for (size_t i = 0; i < max_waits && (flags & 2) != 0; i++) {
        if (!s.waiting[i]) {
            free_wait = i;
            break;
        }
    }
    drm_card_wait* wait = free_wait < max_waits ? &s.waits[free_wait] : nullptr;
    const long result = drm_card_ioctl(s.card, file, caller, request, arena_base + slot, s.memory, wait);
    if (tracing) {
        fprintf(stderr, "ioctl %u (nr 0x%x) on file %d: %ld\n", which, _IOC_NR(request), file, result);
    }
    if (result == drm_card_waits) {
        if (wait == nullptr) {
            fail("a request waits without a place for its wait");
        }
        s.waiting[free_wait] = true;
    }
}

void run(session& s, fuzz_reader& in) {
    switch (in.byte() % op_count) {
        case op_open: {
            const int32_t pid = in.byte() % 2 == 0 ? 100 : 200;
            if (s.file_count < max_files) {
                const int file = drm_card_open(s.card, pid);
                if (file < 0) {
                    fail("an open failed with memory to spare");
                }
                s.files[s.file_count++] = file;
            }
            break;
        }
        case op_close: {
            if (s.file_count == 0) {
                break;
            }
            const size_t index = in.byte() % s.file_count;
            drm_card_close(s.card, s.files[index]);
            s.files[index] = s.files[--s.file_count];
            break;
        }
        case op_fill: {
            const size_t at = in.number(2) % arena_bytes;
            size_t length = in.byte();
            length = length < arena_bytes - at ? length : arena_bytes - at;
            in.bytes(s.memory_arena.bytes + at, length);
            break;
        }
        case op_ioctl:
            run_ioctl(s, in);
            break;
        case op_vblank:
            s.now_ns += (1 + static_cast<int64_t>(in.byte())) * 1000000;
            drm_card_vblank(s.card, s.now_ns);
            for (size_t i = 0; i < max_waits; i++) {
                if (s.waiting[i] && drm_card_finish_wait(s.card, &s.waits[i])) {
                    s.waiting[i] = false;
                }
            }
            break;
        case op_take_event: {
            const int file = file_of(s, in.byte());
            const size_t capacity = in.byte();
            uint8_t* event = static_cast<uint8_t*>(malloc(capacity != 0 ? capacity : 1));
            const size_t length = drm_card_take_event(s.card, file, event, capacity);
            if (tracing) {
                fprintf(stderr, "event of %zu bytes on file %d\n", length, file);
            }
            if (length > capacity) {
                fail("an event longer than the room given");
            }
            if (length != 0) {
                drm_event header;
                if (length < sizeof header) {
                    fail("an event shorter than its header");
                }
                memcpy(&header, event, sizeof header);
                if (header.length != length) {
                    fail("an event whose header gives another length");
                }
            }
            free(event);
            break;
        }
        case op_map: {
            const int file = file_of(s, in.byte());
            uint64_t offset;
            if (in.byte() % 2 == 0) {
                offset = in.number(8);
            } else {
                const size_t from = in.number(2) % (arena_bytes - 7);
                memcpy(&offset, s.memory_arena.bytes + from, 8);
            }
            const uint64_t length = in.number(4);
            int64_t token = -1;
            const long mapped = drm_card_map(s.card, file, offset, length, &token);
            if (tracing) {
                fprintf(stderr, "map of 0x%llx on file %d: %ld\n", static_cast<unsigned long long>(offset), file,
                        mapped);
            }
            if (mapped == 0) {
                const buffer& b = live_buffer(s.store, token, "a map gives a token that is not live");
                if (length > b.size) {
                    fail("a map longer than its buffer");
                }
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_reader in = {data, size};
    session* s = new session();
    memset(s->memory_arena.bytes, 0, arena_bytes);
    // A raw side of 0xffff is one the connector has no mode for.
    const uint64_t raw_width = in.number(2), raw_height = in.number(2);
    const uint32_t width = raw_width == 0xffff ? 70000 : 1 + static_cast<uint32_t>(raw_width % 2048);
    const uint32_t height = raw_height == 0xffff ? 70000 : 1 + static_cast<uint32_t>(raw_height % 2048);
    s->card = drm_card_create(width, height, memory_limit,
                              {&s->store, storage_allocate, storage_release, storage_share, storage_find});
    if (s->card == nullptr) {
        fail("no card");
    }
    s->last_shown = drm_card_shown(s->card);
    s->last_generation = drm_card_generation(s->card);
    for (int steps = 0; !in.done() && steps < 256; steps++) {
        run(*s, in);
        check(*s);
    }
    drm_card_destroy(s->card);
    for (const buffer& b : s->store.buffers) {
        if (b.live) {
            fail("a buffer outlived its card");
        }
    }
    delete s;
    return 0;
}
