// libFuzzer target: /dev/fb0's model (devices/framebuffer/framebuffer_model.h)
// and the server's scan-out of its shared page (framebuffer_scanout.h). The
// input is a sequence of operations: modes requested as FBIOPUT_VSCREENINFO
// asks, pans, raw stores into the shared page and its slots as a hostile
// process of the command could make, and frames shown into pixel buffers of any
// size. It aborts unless every accepted mode's memory fits the limit, a refused
// request is left untouched, a pan keeps the picture inside the virtual area,
// and every frame writes only inside the pixels it was given: guard bytes
// around them are checked, and AddressSanitizer watches the rest.
//
// Input: four bytes of vyx's size, then operations, each an opcode byte and its
// operands (see the op_ enumeration); a short operand reads as zeros.
#include <libdrm/drm_fourcc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_scanout.h"
#include "devices/framebuffer/framebuffer_shared.h"
#include "devices/framebuffer/framebuffer_shared_create.h"
#include "fuzz_reader.h"

namespace {

// Bytes checked on each side of the pixels a frame is shown into.
const size_t guard_bytes = 64;
const uint8_t guard_value = 0xa5;

enum opcode {
    op_set_mode,    // a fb_var_screeninfo's bytes
    op_pan,         // xoffset u32, yoffset u32
    op_tamper,      // page offset byte, length byte, that many bytes
    op_draw,        // slot memory offset u32, length byte, that many bytes
    op_show,        // width u16 (mod 256), height u16 (mod 256), byte difference of the pixels' size i16
    op_check_mode,  // width u32, height u32, a fb_var_screeninfo's bytes: the model alone at any size
    op_count
};

// FRAMEBUFFER_FUZZ_TRACE set in the environment: each mode's fate and whether
// each frame drew go to stderr, to check that a seed reaches its state.
const bool tracing = getenv("FRAMEBUFFER_FUZZ_TRACE") != nullptr;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "framebuffer_fuzz: %s\n", what);
    abort();
}

bool is_mode_format(uint32_t format) {
    return format == DRM_FORMAT_RGB565 || format == DRM_FORMAT_BGR565 || format == DRM_FORMAT_RGB888 ||
           format == DRM_FORMAT_BGR888 || format == DRM_FORMAT_XRGB8888 || format == DRM_FORMAT_XBGR8888 ||
           format == DRM_FORMAT_C8;
}

// Checks the model's answers for a request to a framebuffer of size; true with
// *requested the mode set if it was accepted.
bool check_request(fb_var_screeninfo* requested, fbdev_size size, int32_t point_x, int32_t point_y) {
    const fb_var_screeninfo asked = *requested;
    const bool accepted = framebuffer_check_mode(requested, size);
    if (tracing) {
        fprintf(stderr, "%ux%u at %u bpp on %ux%u: %s\n", asked.xres, asked.yres, asked.bits_per_pixel, size.width,
                size.height, accepted ? "accepted" : "refused");
    }
    if (!accepted) {
        if (memcmp(&asked, requested, sizeof asked) != 0) {
            fail("a refused mode request was changed");
        }
        return false;
    }
    const fb_var_screeninfo& mode = *requested;
    const uint64_t limit = framebuffer_memory_limit(size);
    const fb_fix_screeninfo fixed = framebuffer_mode_fixed_info(mode);
    if (static_cast<uint64_t>(fixed.line_length) * mode.yres_virtual > limit) {
        fail("an accepted mode's line_length x yres_virtual exceeds the memory limit");
    }
    if (fixed.line_length != static_cast<uint64_t>(mode.xres_virtual) * (mode.bits_per_pixel / 8)) {
        fail("an accepted mode's line length wrapped");
    }
    if (fixed.smem_len != static_cast<uint64_t>(fixed.line_length) * mode.yres_virtual) {
        fail("an accepted mode's memory length is not its lines'");
    }
    if (!framebuffer_memory_holds(mode, limit)) {
        fail("an accepted mode does not fit the memory limit");
    }
    if (mode.xres == 0 || mode.yres == 0 || mode.xres > size.width || mode.yres > size.height) {
        fail("an accepted mode is empty or larger than vyx's image");
    }
    if (static_cast<uint64_t>(mode.xoffset) + mode.xres > mode.xres_virtual ||
        static_cast<uint64_t>(mode.yoffset) + mode.yres > mode.yres_virtual) {
        fail("an accepted mode's picture leaves its virtual area");
    }
    if (!is_mode_format(framebuffer_mode_format(mode))) {
        fail("an accepted mode has no format");
    }
    fb_var_screeninfo again = mode;
    if (!framebuffer_check_mode(&again, size) || memcmp(&again, &mode, sizeof mode) != 0) {
        fail("the mode set is not accepted unchanged when asked for again");
    }
    int32_t x = point_x, y = point_y;
    framebuffer_point_in_mode(mode, size, &x, &y);
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= mode.xres || static_cast<uint32_t>(y) >= mode.yres) {
        fail("a point lands outside the mode");
    }
    return true;
}

struct session {
    fbdev_size size;
    int memory = -1, changed = -1;
    // The hostile process's own mapping of the whole memfd.
    uint8_t* mapped = static_cast<uint8_t*>(MAP_FAILED);
    uint64_t mapped_bytes = 0;
    framebuffer_scanout scanout;
    fb_var_screeninfo mode = {};  // what the library last set
};

// Stores a mode as the library does on FBIOPUT_VSCREENINFO: under the lock, a new slot.
void library_sets_mode(session& s, const fb_var_screeninfo& mode) {
    framebuffer_shared* page = reinterpret_cast<framebuffer_shared*>(s.mapped);
    framebuffer_shared_lock(page);
    page->mode = mode;
    page->slot = framebuffer_mode_is_native(mode, s.size)
                     ? framebuffer_pixel_file_slot
                     : (page->slot == framebuffer_pixel_file_slot ? 0 : (page->slot + 1) % framebuffer_slot_count);
    page->generation++;
    framebuffer_shared_unlock(page);
    s.mode = mode;
}

void show(session& s, fuzz_reader& in) {
    const uint32_t width = static_cast<uint32_t>(in.number(2) % 256);
    const uint32_t height = static_cast<uint32_t>(in.number(2) % 256);
    const int16_t difference = static_cast<int16_t>(in.number(2));
    const int64_t wanted = static_cast<int64_t>(width) * height * 4 + difference;
    const uint64_t pixel_bytes = wanted > 0 ? static_cast<uint64_t>(wanted) : 0;
    // Whole words for the pixels, then the guard after the bytes given.
    const uint64_t words = (pixel_bytes + 3) / 4;
    const size_t total = guard_bytes + words * 4 + guard_bytes;
    uint8_t* block = static_cast<uint8_t*>(malloc(total));
    if (block == nullptr) {
        fail("out of memory");
    }
    memset(block, guard_value, total);
    uint32_t* pixels = reinterpret_cast<uint32_t*>(block + guard_bytes);
    framebuffer_scanout_show(&s.scanout, pixels, pixel_bytes, width, height);
    if (tracing) {
        uint64_t drawn = 0;
        for (uint64_t i = 0; i < pixel_bytes; i++) {
            drawn += block[guard_bytes + i] != guard_value;
        }
        fprintf(stderr, "frame of %ux%u: %llu of %llu bytes drawn\n", width, height,
                static_cast<unsigned long long>(drawn), static_cast<unsigned long long>(pixel_bytes));
    }
    for (size_t i = 0; i < guard_bytes; i++) {
        if (block[i] != guard_value) {
            fail("a frame wrote before its pixels");
        }
    }
    for (size_t i = guard_bytes + pixel_bytes; i < total; i++) {
        if (block[i] != guard_value) {
            fail("a frame wrote past its pixels");
        }
    }
    free(block);
}

void run(session& s, fuzz_reader& in) {
    framebuffer_shared* page = reinterpret_cast<framebuffer_shared*>(s.mapped);
    switch (in.byte() % op_count) {
        case op_set_mode: {
            fb_var_screeninfo requested;
            in.bytes(&requested, sizeof requested);
            const int32_t x = static_cast<int32_t>(in.number(4)), y = static_cast<int32_t>(in.number(4));
            if (check_request(&requested, s.size, x, y)) {
                library_sets_mode(s, requested);
            }
            break;
        }
        case op_pan: {
            fb_var_screeninfo requested = s.mode;
            requested.xoffset = static_cast<uint32_t>(in.number(4));
            requested.yoffset = static_cast<uint32_t>(in.number(4));
            if (!framebuffer_same_mode(requested, s.mode)) {
                fail("a pan is not the same mode");
            }
            if (framebuffer_accepts_pan(requested, s.mode)) {
                if (static_cast<uint64_t>(requested.xoffset) + s.mode.xres > s.mode.xres_virtual ||
                    static_cast<uint64_t>(requested.yoffset) + s.mode.yres > s.mode.yres_virtual) {
                    fail("an accepted pan leaves the virtual area");
                }
                framebuffer_shared_lock(page);
                page->mode.xoffset = requested.xoffset;
                page->mode.yoffset = requested.yoffset;
                framebuffer_shared_unlock(page);
                s.mode = requested;
            }
            break;
        }
        case op_tamper: {
            // Anything but the lock word, whose holder the scan-out waits a second for.
            const size_t first = sizeof page->lock;
            const size_t at = first + in.byte() % (sizeof(framebuffer_shared) - first);
            size_t length = in.byte();
            length = length < sizeof(framebuffer_shared) - at ? length : sizeof(framebuffer_shared) - at;
            in.bytes(s.mapped + at, length);
            break;
        }
        case op_draw: {
            const uint64_t slots = s.mapped_bytes - framebuffer_slots_offset;
            const uint64_t at = framebuffer_slots_offset + in.number(4) % slots;
            uint64_t length = in.byte();
            length = length < s.mapped_bytes - at ? length : s.mapped_bytes - at;
            in.bytes(s.mapped + at, static_cast<size_t>(length));
            break;
        }
        case op_show:
            show(s, in);
            break;
        case op_check_mode: {
            fbdev_size size;
            size.width = static_cast<uint32_t>(in.number(4));
            size.height = static_cast<uint32_t>(in.number(4));
            fb_var_screeninfo requested;
            in.bytes(&requested, sizeof requested);
            check_request(&requested, size, static_cast<int32_t>(in.number(4)), static_cast<int32_t>(in.number(4)));
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_reader in = {data, size};
    session s;
    // Small, so that each input's memfd and frames cost little; the model alone
    // is tried at any size by op_check_mode.
    s.size.width = 1 + static_cast<uint32_t>(in.number(2) % 160);
    s.size.height = 1 + static_cast<uint32_t>(in.number(2) % 120);
    s.mode = framebuffer_variable_info(s.size);
    if (!framebuffer_shared_create(s.size.width, s.size.height, s.mode, &s.memory, &s.changed)) {
        perror("framebuffer_fuzz: framebuffer_shared_create");
        abort();
    }
    s.mapped_bytes = framebuffer_shared_bytes(framebuffer_memory_limit(s.size));
    void* mapped = mmap(nullptr, s.mapped_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, s.memory, 0);
    if (mapped == MAP_FAILED || !framebuffer_scanout_open(s.memory, s.changed, &s.scanout)) {
        perror("framebuffer_fuzz: mapping the shared memory");
        abort();
    }
    s.mapped = static_cast<uint8_t*>(mapped);
    for (int steps = 0; !in.done() && steps < 64; steps++) {
        run(s, in);
    }
    framebuffer_scanout_close(&s.scanout);
    munmap(s.mapped, s.mapped_bytes);
    close(s.memory);
    return 0;
}
