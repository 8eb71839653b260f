#include "devices/framebuffer/framebuffer_device.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fb.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <vyx/input_protocol.h>

#include <cerrno>
#include <cstdlib>

#include "common/fbdev_device_numbers.h"
#include "common/fbdev_names.h"
#include "common/fbdev_size.h"
#include "common/pixel_file.h"
#include "devices/framebuffer/framebuffer_memory.h"
#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"
#include "preload/preload_helper.h"
#include "preload/preload_libc.h"
#include "preload/preload_user_copy.h"

// The size vyx-fbdev was given, read once as we are loaded: the program may clear
// or change its environment later.
static fbdev_size pretended_size;

// The mode, shared by the command's processes as a board's driver holds it, and
// the memory of modes other than vyx's own (framebuffer_shared.h). Without them
// (the library loaded by another launcher) the mode is this process's own and
// only vyx's own mode can be set.
static framebuffer_shared* shared = nullptr;
static framebuffer_shared own_state;
static int memory_fd = -1;
static int changed_fd = -1;
// The memory this process's shared mappings of the device were last moved to: the
// pixel file's slot or the modes' one (follow_mode).
static uint32_t slot_followed = framebuffer_pixel_file_slot;

// Maps the shared page at memory, with changed its eventfd; false if it is not ours.
static bool attach(int memory, int changed) {
    struct stat status;
    if (memory < 0 || changed < 0 || memory > 65535 || changed > 65535 || libc_fstat(memory, &status) != 0 ||
        status.st_size < static_cast<off_t>(framebuffer_slots_offset)) {
        return false;
    }
    void* mapped = libc_mmap(nullptr, framebuffer_slots_offset, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    framebuffer_shared* page = static_cast<framebuffer_shared*>(mapped);
    if (page->width != pretended_size.width || page->height != pretended_size.height ||
        static_cast<uint64_t>(status.st_size) < framebuffer_shared_bytes(page->slot_bytes)) {
        libc_munmap(mapped, framebuffer_slots_offset);
        return false;
    }
    shared = page;
    memory_fd = memory;
    changed_fd = changed;
    return true;
}

// Finds the shared page vyx-fbdev left us, once: the program may clear its environment later. A program that
// closed what it inherited gets it again from the card's server.
static void attach_shared() {
    const char* text = getenv(FBDEV_FRAMEBUFFER_VARIABLE);
    if (text == nullptr) {
        return;
    }
    char* end = nullptr;
    const long memory = strtol(text, &end, 10);
    if (*end != ':') {
        return;
    }
    const long changed = strtol(end + 1, &end, 10);
    if (*end != '\0' || attach(static_cast<int>(memory), static_cast<int>(changed))) {
        return;
    }
    int fds[2] = {-1, -1};
    if (preload_helper_fetch(FBDEV_DRM_VARIABLE, fds, 2) && !attach(fds[0], fds[1])) {
        libc_close(fds[0]);
        libc_close(fds[1]);
    }
}

static void load() {
    pretended_size = fbdev_size_from_environment();
    own_state.slot = framebuffer_pixel_file_slot;
    own_state.width = pretended_size.width;
    own_state.height = pretended_size.height;
    own_state.mode = framebuffer_variable_info(pretended_size);
    framebuffer_default_colour_map(&own_state.colours);
    attach_shared();
    if (shared != nullptr) {
        framebuffer_shared_lock(shared);
        slot_followed = shared->slot;
        framebuffer_shared_unlock(shared);
    }
}

static framebuffer_shared* state() {
    return shared != nullptr ? shared : &own_state;
}

// The mode in force and its memory's slot, read whole.
static fb_var_screeninfo current_mode(uint32_t* slot = nullptr) {
    framebuffer_shared* page = state();
    framebuffer_shared_lock(page);
    const fb_var_screeninfo mode = page->mode;
    if (slot != nullptr) {
        *slot = page->slot;
    }
    framebuffer_shared_unlock(page);
    return mode;
}

// The native mode's memory, in whole pages: what mmap gives of the pixel file.
static uint64_t native_memory_bytes() {
    const uint64_t page = 4096;
    const fb_fix_screeninfo fix = framebuffer_mode_fixed_info(framebuffer_variable_info(pretended_size));
    return (static_cast<uint64_t>(fix.smem_len) + page - 1) / page * page;
}

// A shared mapping of the device's memory found in /proc/self/maps, and where in that memory it starts.
struct device_mapping {
    framebuffer_mapping mapping;
    uint64_t within;
};

// At most this many mappings are moved at one mode change; a program has one or two.
static const int mappings_most = 64;

// The shared mappings of the memory that is not slot's (the pixel file's, or the
// modes' slot's), from /proc/self/maps, so that what the program has unmapped or
// mapped anew there is never touched; how many, up to mappings_most.
static int find_device_mappings(uint32_t slot, const struct stat& pixels, const struct stat& memory,
                                device_mapping* found) {
    const int maps = libc_open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        return 0;
    }
    static char chunk[8192];
    static char line[256];  // enough for the fields before the path
    size_t line_length = 0;
    int count = 0;
    for (;;) {
        const ssize_t got = libc_read(maps, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] != '\n') {
                if (line_length < sizeof line) {
                    line[line_length++] = chunk[i];
                }
                continue;
            }
            framebuffer_mapping mapping;
            // A line cut short still holds its fields; only its path is lost.
            if (count < mappings_most && framebuffer_parse_mapping(line, line_length, &mapping) && mapping.shared) {
                const bool of_pixels = mapping.major == major(pixels.st_dev) && mapping.minor == minor(pixels.st_dev) &&
                                       mapping.inode == pixels.st_ino;
                const bool of_memory = mapping.major == major(memory.st_dev) && mapping.minor == minor(memory.st_dev) &&
                                       mapping.inode == memory.st_ino && mapping.offset >= framebuffer_slots_offset &&
                                       mapping.offset < framebuffer_slots_offset + shared->slot_bytes;
                if (of_pixels && slot != framebuffer_pixel_file_slot) {
                    found[count++] = {mapping, mapping.offset};
                } else if (of_memory && slot == framebuffer_pixel_file_slot) {
                    found[count++] = {mapping, mapping.offset - framebuffer_slots_offset};
                }
            }
            line_length = 0;
        }
    }
    libc_close(maps);
    return count;
}

// Moves this process's shared mappings of the device onto slot's memory, in place:
// the same addresses, protection and offset into the memory, as a board's memory
// stays mapped across a mode change. What lies past the end of the new memory
// becomes zero pages of its own rather than a SIGBUS.
static void move_mappings(uint32_t slot) {
    struct stat pixels, memory;
    if (libc_stat(FBDEV_PIXEL_FILE, &pixels) != 0 || libc_fstat(memory_fd, &memory) != 0) {
        return;
    }
    static device_mapping found[mappings_most];
    const int count = find_device_mappings(slot, pixels, memory, found);
    if (count == 0) {
        return;
    }
    int target = memory_fd;
    uint64_t base = framebuffer_slots_offset + static_cast<uint64_t>(slot) * shared->slot_bytes;
    uint64_t size = shared->slot_bytes;
    int pixel_fd = -1;
    if (slot == framebuffer_pixel_file_slot) {
        pixel_file_check check;
        pixel_fd = pixel_file_open_own(O_RDWR | O_CLOEXEC, &check);
        struct stat opened;
        if (pixel_fd < 0 || libc_fstat(pixel_fd, &opened) != 0 || opened.st_dev != pixels.st_dev ||
            opened.st_ino != pixels.st_ino) {
            if (pixel_fd >= 0) {
                libc_close(pixel_fd);
            }
            return;
        }
        target = pixel_fd;
        base = 0;
        size = native_memory_bytes();
    }
    for (int i = 0; i < count; i++) {
        const framebuffer_mapping& mapping = found[i].mapping;
        const uint64_t within = found[i].within;
        const uint64_t length = mapping.end - mapping.start;
        const uint64_t kept = within >= size ? 0 : length < size - within ? length : size - within;
        void* start = reinterpret_cast<void*>(mapping.start);
        if (kept > 0) {
            libc_mmap(start, kept, mapping.protection, MAP_SHARED | MAP_FIXED, target,
                      static_cast<off_t>(base + within));
        }
        if (kept < length) {
            libc_mmap(reinterpret_cast<void*>(mapping.start + kept), length - kept, mapping.protection,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        }
    }
    if (pixel_fd >= 0) {
        libc_close(pixel_fd);
    }
}

// Brings this process's mappings of the device to the memory of the mode in force,
// if another process changed it since: each call into the device does, first.
static void follow_mode() {
    if (shared == nullptr) {
        return;
    }
    uint32_t slot = framebuffer_pixel_file_slot;
    current_mode(&slot);
    if (slot != slot_followed) {
        move_mappings(slot);
        slot_followed = slot;
    }
}

static int path_node(const char* path) {
    return framebuffer_is_device_path(path) ? 0 : -1;
}

// Ours if opened as the device (marked) and still the pixel file as it is now: the
// file is recognised by device and inode on every call, never by remembered
// numbers, so dup, fork and exec keep working and a file that vyx has since
// replaced is no longer taken for it. The pixel file opened by its own name is
// the regular file it is.
static int descriptor_node(int, const struct stat& real, int mark) {
    struct stat current;
    if (mark < 0 || !S_ISREG(real.st_mode) || libc_stat(FBDEV_PIXEL_FILE, &current) != 0) {
        return -1;
    }
    return real.st_dev == current.st_dev && real.st_ino == current.st_ino ? 0 : -1;
}

static int inherited(int fd, const struct stat& real) {
    return descriptor_node(fd, real, 0);
}

static preload_identity identity(int) {
    return {FB_MAJOR, fbdev_fb0_minor};
}

// The pixel file, opened as the device would be: never created or truncated, never
// through a link planted at the shared path in /tmp (vyx refuses one too), and only
// our own (pixel_file.h): another user's file there is a node we may not open.
static long open_node(int, int flags) {
    pixel_file_check check;
    const int fd = pixel_file_open_own(flags, &check);
    return fd >= 0 ? fd : -errno;
}

// Sleeps until the next 1/60 s boundary; a signal does not shorten the wait.
static void wait_for_clock() {
    const int64_t boundary = framebuffer_next_vsync_ns(vyx_monotonic_ns());
    timespec until;
    until.tv_sec = static_cast<time_t>(boundary / 1000000000);
    until.tv_nsec = static_cast<long>(boundary % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

static void signal_change();

// Returns once the next frame is shown: the server's next frame, which follows
// vyx's presents (or its own 60 Hz clock where no vyx of our size runs); if none
// comes within 100 ms, the next 1/60 s boundary of our own clock.
static void wait_for_vsync() {
    if (shared == nullptr) {
        wait_for_clock();
        return;
    }
    uint32_t slot = framebuffer_pixel_file_slot;
    current_mode(&slot);
    if (slot == framebuffer_pixel_file_slot) {
        // The server counts frames in vyx's own mode only while someone waits for them.
        const int64_t now_ns = vyx_monotonic_ns();
        const int64_t before = __atomic_exchange_n(&shared->vsync_wanted_ns, now_ns, __ATOMIC_ACQ_REL);
        if (before == 0 || now_ns - before >= 500000000) {
            signal_change();
        }
    }
    const uint32_t seen = __atomic_load_n(&shared->frames, __ATOMIC_ACQUIRE);
    const int64_t deadline = vyx_monotonic_ns() + 100000000;
    for (;;) {
        if (__atomic_load_n(&shared->frames, __ATOMIC_ACQUIRE) != seen) {
            return;
        }
        const int64_t left = deadline - vyx_monotonic_ns();
        if (left <= 0) {
            wait_for_clock();
            return;
        }
        const timespec timeout = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        syscall(SYS_futex, &shared->frames, FUTEX_WAIT, seen, &timeout, nullptr, 0);
    }
}

// Tells the server the mode changed, so it starts or stops converting.
static void signal_change() {
    if (changed_fd >= 0) {
        const uint64_t one = 1;
        if (libc_write(changed_fd, &one, sizeof one) < 0) {
            // A full counter has a wake-up pending already.
        }
    }
}

// FBIOPUT_VSCREENINFO: the request checked and rounded, then (unless only tested)
// set for the whole device, with fresh memory unless it only pans; the mode set in *argument.
static long put_mode(fb_var_screeninfo* argument) {
    fb_var_screeninfo request = *argument;
    if (!framebuffer_check_mode(&request, pretended_size)) {
        return -EINVAL;
    }
    const uint32_t activate = request.activate;
    if ((activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_TEST) {
        *argument = request;
        return 0;
    }
    const bool native = framebuffer_mode_is_native(request, pretended_size);
    framebuffer_shared* page = state();
    framebuffer_shared_lock(page);
    bool changed = false;
    if (framebuffer_same_mode(request, page->mode)) {
        page->mode.xoffset = request.xoffset;
        page->mode.yoffset = request.yoffset;
    } else if (native || shared != nullptr) {
        uint32_t slot = framebuffer_pixel_file_slot;
        if (!native) {
            slot = framebuffer_modes_slot;
            // The slot's old contents go: a new mode starts black. Mappings of it
            // stay, and show the new mode.
            syscall(SYS_fallocate, memory_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(framebuffer_slots_offset + slot * page->slot_bytes),
                    static_cast<off_t>(page->slot_bytes));
        }
        page->mode = request;
        page->mode.activate = 0;
        page->slot = slot;
        __atomic_add_fetch(&page->generation, 1u, __ATOMIC_RELEASE);
        changed = true;
    } else {
        framebuffer_shared_unlock(page);
        return -EINVAL;
    }
    framebuffer_shared_unlock(page);
    if (changed) {
        signal_change();
        follow_mode();
    }
    *argument = request;
    if ((activate & FB_ACTIVATE_VBL) != 0) {
        wait_for_vsync();
    }
    return 0;
}

// FBIOPAN_DISPLAY: the offsets shown from the next frame on.
static long pan(const fb_var_screeninfo& request) {
    framebuffer_shared* page = state();
    framebuffer_shared_lock(page);
    if (!framebuffer_accepts_pan(request, page->mode)) {
        framebuffer_shared_unlock(page);
        return -EINVAL;
    }
    page->mode.xoffset = request.xoffset;
    page->mode.yoffset = request.yoffset;
    framebuffer_shared_unlock(page);
    if ((request.activate & FB_ACTIVATE_VBL) != 0) {
        wait_for_vsync();
    }
    return 0;
}

// Reads count entries of the caller's array at from, the first kept of them into
// into (the rest only read, as the kernel copies them all): 0, or -EFAULT.
static long read_colours(const uint16_t* from, uint32_t count, uint16_t* into, uint32_t kept) {
    uint16_t chunk[1024];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < 1024 ? count - done : 1024;
        if (copy_from_user(chunk, from + done, n * sizeof(uint16_t)) != 0) {
            return -EFAULT;
        }
        for (uint32_t i = 0; i < n && done + i < kept; i++) {
            into[done + i] = chunk[i];
        }
        done += n;
    }
    return 0;
}

// FBIOPUTCMAP, as fb_set_user_cmap and a driver's setcolreg answer it: the arrays
// read whole before any register is set, and the registers of the map kept; the
// map is the board's, in every mode (a truecolour mode keeps it as its
// pseudo-palette), and a changed map tells the server to look it up again.
static long put_colours(const fb_cmap& request) {
    const int length = framebuffer_colour_put_length(request.len);
    if (length != 0) {
        return length;
    }
    // The registers it sets; a bad start is answered only after the reads, as the kernel answers it.
    uint32_t first = 0, count = 0;
    const int range = framebuffer_colour_put_range(request.start, request.len, &first, &count);
    framebuffer_colour_map wanted;
    if (read_colours(request.red, request.len, wanted.red, count) != 0 ||
        read_colours(request.green, request.len, wanted.green, count) != 0 ||
        read_colours(request.blue, request.len, wanted.blue, count) != 0 ||
        (request.transp != nullptr && read_colours(request.transp, request.len, wanted.transp, count) != 0)) {
        return -EFAULT;
    }
    if (range != 0 || count == 0) {
        return range;
    }
    framebuffer_shared* page = state();
    framebuffer_shared_lock(page);
    for (uint32_t i = 0; i < count; i++) {
        page->colours.red[first + i] = wanted.red[i];
        page->colours.green[first + i] = wanted.green[i];
        page->colours.blue[first + i] = wanted.blue[i];
        if (request.transp != nullptr) {
            page->colours.transp[first + i] = wanted.transp[i];
        }
    }
    page->colours_generation++;
    framebuffer_shared_unlock(page);
    return 0;
}

// FBIOGETCMAP, as fb_cmap_to_user answers it: the registers asked for that the
// map has, into the caller's arrays from their first entry; transparency only
// where an array for it is given.
static long get_colours(const fb_cmap& request) {
    uint32_t count = 0;
    const int range = framebuffer_colour_get_range(request.start, request.len, &count);
    if (range != 0) {
        return range;
    }
    framebuffer_shared* page = state();
    framebuffer_shared_lock(page);
    const framebuffer_colour_map colours = page->colours;
    framebuffer_shared_unlock(page);
    const size_t bytes = count * sizeof(uint16_t);
    const uint32_t first = request.start;
    if (copy_to_user(request.red, colours.red + first, bytes) != 0 ||
        copy_to_user(request.green, colours.green + first, bytes) != 0 ||
        copy_to_user(request.blue, colours.blue + first, bytes) != 0 ||
        (request.transp != nullptr && copy_to_user(request.transp, colours.transp + first, bytes) != 0)) {
        return -EFAULT;
    }
    return 0;
}

// A driver's answer to request, the argument copied in and out as the kernel's
// fbmem.c copies it (EFAULT for an address the program cannot reach).
static long ioctl_node(int, int, unsigned int request, void* argument) {
    follow_mode();
    switch (request) {
        case FBIOGET_VSCREENINFO: {
            const fb_var_screeninfo mode = current_mode();
            return copy_to_user(argument, &mode, sizeof mode);
        }
        case FBIOGET_FSCREENINFO: {
            const fb_fix_screeninfo fix = framebuffer_board_fixed_info(current_mode(), pretended_size);
            return copy_to_user(argument, &fix, sizeof fix);
        }
        case FBIOPUT_VSCREENINFO: {
            fb_var_screeninfo mode;
            if (copy_from_user(&mode, argument, sizeof mode) != 0) {
                return -EFAULT;
            }
            const long answer = put_mode(&mode);
            return answer == 0 ? copy_to_user(argument, &mode, sizeof mode) : answer;
        }
        case FBIOPAN_DISPLAY: {
            fb_var_screeninfo mode;
            return copy_from_user(&mode, argument, sizeof mode) != 0 ? -EFAULT : pan(mode);
        }
        case FBIO_WAITFORVSYNC:
            wait_for_vsync();
            return 0;
        case FBIOGET_CON2FBMAP:
        case FBIOPUT_CON2FBMAP: {
            // Every console shows on framebuffer 0, the one there is.
            fb_con2fbmap map;
            if (copy_from_user(&map, argument, sizeof map) != 0) {
                return -EFAULT;
            }
            if (map.console < 1 || map.console > 63) {
                return -EINVAL;
            }
            if (request == FBIOGET_CON2FBMAP) {
                map.framebuffer = 0;
                return copy_to_user(argument, &map, sizeof map);
            }
            return map.framebuffer == 0 ? 0 : map.framebuffer < FB_MAX ? -ENODEV : -EINVAL;
        }
        case FBIOGETCMAP:
        case FBIOPUTCMAP: {
            fb_cmap map;
            if (copy_from_user(&map, argument, sizeof map) != 0) {
                return -EFAULT;
            }
            return request == FBIOPUTCMAP ? put_colours(map) : get_colours(map);
        }
        case FBIOBLANK:
            return 0;
        default:
            return -ENOTTY;
    }
}

// mmap of the device: the memory of the mode in force, as much of it as the mode
// has: the pixel file itself in vyx's own mode, else the mode's slot.
static long map_node(int fd, int, void* address, size_t length, int protection, int flags, off_t offset) {
    follow_mode();
    uint32_t slot = framebuffer_pixel_file_slot;
    const fb_fix_screeninfo fix = framebuffer_board_fixed_info(current_mode(&slot), pretended_size);
    const uint64_t page = 4096;
    const uint64_t memory = (static_cast<uint64_t>(fix.smem_len) + page - 1) / page * page;
    if (offset < 0 || length == 0 || static_cast<uint64_t>(offset) > memory ||
        length > memory - static_cast<uint64_t>(offset)) {
        return -EINVAL;
    }
    void* mapped = MAP_FAILED;
    if (slot == framebuffer_pixel_file_slot || shared == nullptr) {
        mapped = libc_mmap(address, length, protection, flags, fd, offset);
    } else {
        const int access = libc_fcntl(fd, F_GETFL) & O_ACCMODE;
        const int type = flags & MAP_TYPE;
        if ((protection & PROT_WRITE) != 0 && access == O_RDONLY &&
            (type == MAP_SHARED || type == MAP_SHARED_VALIDATE)) {
            return -EACCES;
        }
        mapped = libc_mmap(address, length, protection, flags, memory_fd,
                           static_cast<off_t>(framebuffer_slots_offset + slot * shared->slot_bytes) + offset);
    }
    return mapped == MAP_FAILED ? -errno : reinterpret_cast<long>(mapped);
}

// The most one read or write moves, as the kernel's MAX_RW_COUNT.
static const uint64_t transfer_most = 0x7ffff000;

// read, write, pread and pwrite: count bytes between buffer and the memory of the
// mode in force at position (the descriptor's own when advance), as the kernel's
// fb_read and fb_write cut them at the memory's end.
static long transfer(int fd, void* buffer, size_t count, int64_t position, bool writing, bool advance) {
    follow_mode();
    if (position < 0) {
        return -EINVAL;
    }
    const int access = libc_fcntl(fd, F_GETFL) & O_ACCMODE;
    if (access == (writing ? O_RDONLY : O_WRONLY)) {
        return -EBADF;
    }
    if (count > static_cast<uint64_t>(INT64_MAX - position)) {
        return -EINVAL;  // its end would be past the largest position
    }
    uint32_t slot = framebuffer_pixel_file_slot;
    const fb_fix_screeninfo fix = framebuffer_board_fixed_info(current_mode(&slot), pretended_size);
    const uint64_t wanted = count < transfer_most ? count : transfer_most;
    const uint64_t at = static_cast<uint64_t>(position);
    const framebuffer_span span =
        writing ? framebuffer_write_span(at, wanted, fix.smem_len) : framebuffer_read_span(at, wanted, fix.smem_len);
    if (span.count == 0) {
        return span.error;
    }
    // vyx's own mode's memory is the pixel file, which the descriptor is; any other is the slot.
    const bool own = slot == framebuffer_pixel_file_slot || shared == nullptr;
    const int memory = own ? fd : memory_fd;
    const off_t offset = static_cast<off_t>((own ? 0 : framebuffer_slots_offset + slot * shared->slot_bytes) + at);
    const ssize_t moved =
        writing ? libc_pwrite(memory, buffer, span.count, offset) : libc_pread(memory, buffer, span.count, offset);
    if (moved < 0) {
        return -errno;
    }
    if (advance && moved > 0) {
        libc_lseek(fd, static_cast<off_t>(at + static_cast<uint64_t>(moved)), SEEK_SET);
    }
    return moved;
}

// The descriptor's position: the pixel file's own, which every copy of the descriptor shares.
static int64_t position_of(int fd) {
    return static_cast<int64_t>(libc_lseek(fd, 0, SEEK_CUR));
}

static long read_node(int fd, int, void* buffer, size_t count) {
    const int64_t position = position_of(fd);
    return position < 0 ? -errno : transfer(fd, buffer, count, position, false, true);
}

static long write_node(int fd, int, const void* buffer, size_t count) {
    const int64_t position = position_of(fd);
    return position < 0 ? -errno : transfer(fd, const_cast<void*>(buffer), count, position, true, true);
}

static long read_at_node(int fd, int, void* buffer, size_t count, off_t offset) {
    return transfer(fd, buffer, count, offset, false, false);
}

static long write_at_node(int fd, int, const void* buffer, size_t count, off_t offset) {
    return transfer(fd, const_cast<void*>(buffer), count, offset, true, false);
}

// lseek as on the device node, whose size is 0, not the pixel file's.
static long seek_node(int fd, int, off_t offset, int whence) {
    follow_mode();
    const int64_t position = position_of(fd);
    if (position < 0) {
        return -errno;
    }
    const int64_t target = framebuffer_seek(position, offset, whence);
    if (target < 0 || target == position) {
        return target;
    }
    return libc_lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0 ? -errno : target;
}

void framebuffer_device_visible_size(uint32_t* width, uint32_t* height) {
    const fb_var_screeninfo mode = current_mode();
    *width = mode.xres;
    *height = mode.yres;
}

const preload_device framebuffer_device = {
    .load = load,
    .path_node = path_node,
    .descriptor_node = descriptor_node,
    .identity = identity,
    .open = open_node,
    .ioctl = ioctl_node,
    .read = read_node,
    .write = write_node,
    .map = map_node,
    .inherited = inherited,
    .read_at = read_at_node,
    .write_at = write_at_node,
    .seek = seek_node,
};
