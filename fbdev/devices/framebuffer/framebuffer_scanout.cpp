// The server's side of /dev/fb0: the preload's wrappers are not in this process,
// so the C library's own calls are used directly.
#include "devices/framebuffer/framebuffer_scanout.h"

#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "common/pixel_format.h"
#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"

// How long after a program's last vsync wait in vyx's own mode the frames go on.
static const int64_t vsync_interest_ns = 1000000000;

bool framebuffer_scanout_open(int memfd, int changed_eventfd, framebuffer_scanout* out) {
    *out = framebuffer_scanout();
    out->changed = changed_eventfd;
    struct stat status;
    // Every process of the command holds the memfd: one it could shrink would
    // fault the server's reads past its new end.
    const int seals = fcntl(memfd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(memfd, &status) != 0 ||
        static_cast<uint64_t>(status.st_size) < framebuffer_shared_bytes(1)) {
        return false;
    }
    void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    out->shared = static_cast<framebuffer_shared*>(mapped);
    out->mapped_bytes = static_cast<uint64_t>(status.st_size);
    out->memory = static_cast<const uint8_t*>(mapped) + framebuffer_slots_offset;
    out->slot_bytes = (out->mapped_bytes - framebuffer_slots_offset) / framebuffer_slot_count;
    out->generation_shown = out->shared->generation - 1;  // the first frame clears around the mode
    return true;
}

void framebuffer_scanout_close(framebuffer_scanout* scanout) {
    if (scanout->shared != nullptr) {
        munmap(scanout->shared, static_cast<size_t>(scanout->mapped_bytes));
    }
    if (scanout->changed >= 0) {
        close(scanout->changed);
    }
    *scanout = framebuffer_scanout();
}

bool framebuffer_scanout_converting(const framebuffer_scanout* scanout) {
    if (scanout->shared == nullptr) {
        return false;
    }
    return __atomic_load_n(&scanout->shared->slot, __ATOMIC_ACQUIRE) != framebuffer_pixel_file_slot;
}

// True if mode, read from the page that every process of the command may
// write, is one FBIOPUT_VSCREENINFO could have set, and its picture from the
// offsets panned to lies inside a slot of slot_bytes and pixels of width x height.
static bool mode_fits(const fb_var_screeninfo& mode, uint64_t slot_bytes, uint32_t width, uint32_t height) {
    const uint32_t depth = mode.bits_per_pixel;
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32) {
        return false;
    }
    if (mode.xres == 0 || mode.yres == 0 || mode.xres > width || mode.yres > height) {
        return false;
    }
    if (static_cast<uint64_t>(mode.xoffset) + mode.xres > mode.xres_virtual ||
        static_cast<uint64_t>(mode.yoffset) + mode.yres > mode.yres_virtual) {
        return false;
    }
    return framebuffer_memory_holds(mode, slot_bytes);
}

void framebuffer_scanout_show(framebuffer_scanout* scanout, uint32_t* pixels, uint64_t pixel_bytes, uint32_t width,
                              uint32_t height) {
    framebuffer_shared* page = scanout->shared;
    if (page == nullptr || pixels == nullptr || scanout->memory == nullptr ||
        pixel_bytes < static_cast<uint64_t>(width) * height * 4) {
        return;
    }
    framebuffer_shared_lock(page);
    const fb_var_screeninfo mode = page->mode;
    const uint32_t slot = page->slot;
    const uint32_t generation = page->generation;
    // The map's registers are read whole, so a change shows at once; only when it changed.
    const bool colours_changed =
        mode.bits_per_pixel == 8 && (!scanout->lookup_built || page->colours_generation != scanout->colours_generation);
    framebuffer_colour_map colours;
    if (colours_changed) {
        colours = page->colours;
        scanout->colours_generation = page->colours_generation;
    }
    framebuffer_shared_unlock(page);
    if (colours_changed) {
        framebuffer_colour_lookup(colours, scanout->lookup);
        scanout->lookup_built = true;
    }
    // Checked again on every frame, against the memory mapped here: the page's
    // own slot size is not trusted either.
    if (slot >= framebuffer_slot_count || !mode_fits(mode, scanout->slot_bytes, width, height)) {
        return;
    }
    if (generation != scanout->generation_shown) {
        memset(pixels, 0, pixel_bytes);
        scanout->generation_shown = generation;
    }
    const uint32_t format = framebuffer_mode_format(mode);
    const uint64_t bytes_per_pixel = mode.bits_per_pixel / 8;
    const uint64_t line = mode.xres_virtual * bytes_per_pixel;
    const uint8_t* memory = scanout->memory + slot * scanout->slot_bytes;
    const uint32_t left = (width - mode.xres) / 2, top = (height - mode.yres) / 2;
    for (uint32_t y = 0; y < mode.yres; y++) {
        const uint8_t* source =
            memory + (static_cast<uint64_t>(mode.yoffset) + y) * line + mode.xoffset * bytes_per_pixel;
        uint32_t* row = pixels + static_cast<size_t>(top + y) * width + left;
        if (format == DRM_FORMAT_C8) {
            pixel_format_convert_row_indexed(source, scanout->lookup, row, mode.xres);
        } else {
            pixel_format_convert_row(format, source, row, mode.xres);
        }
    }
}

void framebuffer_scanout_frame_done(framebuffer_scanout* scanout) {
    if (scanout->shared == nullptr) {
        return;
    }
    __atomic_add_fetch(&scanout->shared->frames, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, &scanout->shared->frames, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

bool framebuffer_scanout_vsync_wanted(const framebuffer_scanout* scanout, int64_t now_ns) {
    if (scanout->shared == nullptr) {
        return false;
    }
    const int64_t wanted = __atomic_load_n(&scanout->shared->vsync_wanted_ns, __ATOMIC_ACQUIRE);
    return wanted != 0 && now_ns - wanted < vsync_interest_ns;
}

int framebuffer_scanout_changed_fd(const framebuffer_scanout* scanout) {
    return scanout->changed;
}

void framebuffer_scanout_drain_changed(framebuffer_scanout* scanout) {
    uint64_t changes = 0;
    if (read(scanout->changed, &changes, sizeof changes) < 0) {
        // Already read: nothing pending.
    }
}
