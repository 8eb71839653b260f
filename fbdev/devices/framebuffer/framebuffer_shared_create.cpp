// Made with the C library's own calls: this runs in the launcher, never in the
// preloaded library.
#include "devices/framebuffer/framebuffer_shared_create.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"

bool framebuffer_shared_create(uint32_t width, uint32_t height, const fb_var_screeninfo& first, int* framebuffer,
                               int* changed) {
    const fbdev_size size = {width, height};
    const uint64_t slot_bytes = framebuffer_memory_limit(size);
    const int memory = memfd_create("vyx-fb", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) {
        return false;
    }
    void* mapped = MAP_FAILED;
    // Its size is fixed for good: the card's server maps it whole, and every
    // process of the command holds it.
    if (ftruncate(memory, static_cast<off_t>(framebuffer_shared_bytes(slot_bytes))) != 0 ||
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        (mapped = mmap(nullptr, framebuffer_slots_offset, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0)) ==
            MAP_FAILED) {
        close(memory);
        return false;
    }
    framebuffer_shared* page = static_cast<framebuffer_shared*>(mapped);
    page->slot_bytes = slot_bytes;
    page->width = width;
    page->height = height;
    page->mode = first;
    page->slot = framebuffer_mode_is_native(first, size) ? framebuffer_pixel_file_slot : 0;
    framebuffer_default_colour_map(&page->colours);
    munmap(mapped, framebuffer_slots_offset);
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
        close(memory);
        return false;
    }
    *framebuffer = memory;
    *changed = event;
    return true;
}
