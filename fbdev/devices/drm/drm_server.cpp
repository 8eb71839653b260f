#include "devices/drm/drm_server.h"

#include <fcntl.h>
#include <libdrm/drm_fourcc.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include <vyx/input_protocol.h>
#include <vyx/viewer_contract.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "common/fbdev_descriptors.h"
#include "common/fbdev_names.h"
#include "common/fd_passing.h"
#include "common/helper_process.h"
#include "common/pixel_blend.h"
#include "common/pixel_file_mapping.h"
#include "common/pixel_format.h"
#include "common/poll_set.h"
#include "common/vyx_input_client.h"
#include "devices/drm/drm_card.h"
#include "devices/drm/drm_protocol.h"
#include "devices/framebuffer/framebuffer_scanout.h"

// How long the server waits for a caller to answer about its memory: a caller
// that stops answering (stopped, or killed mid-request) is given up on.
static const int caller_timeout_ms = 2000;

// How long a blocking WAIT_VBLANK may wait, as the kernel's 3 s.
static const int64_t wait_timeout_ns = 3000000000;

static const int64_t frame_ns = 1000000000 / 60;

// How long without a present record the server waits before its own clock takes
// over (a vyx stopped or gone must not hold vblanks back for ever).
static const int64_t presents_stale_ns = 50000000;
// vyx reads the pixel file at the top of its frame, which its present record says
// how long after the present comes (a vyx that does not say pauses this long): a
// copy must end before then, with this to spare, or it may be read half done.
static const int64_t vyx_frame_pause_ns = int64_t{VYX_FRAME_PAUSE_MS} * 1000000;
static const int64_t copy_margin_ns = 2000000;

struct card_file {
    int fd = -1;  // the server's end; -1 when free
    int file = -1;
    uint64_t inode = 0;
    uint32_t access = O_RDWR;  // the open's access mode
};

// A dumb buffer's memory. PRIME shares it as descriptors of its own (opened anew
// through /proc/self/fd, each an open file of the memfd's inode), and the buffer
// must live while any is open: the kernel tells us when the last reference to an
// open file goes (a descriptor in any process, a mapping, one in flight in a
// socket) by inotify's IN_CLOSE on the inode, and each open by IN_OPEN. So the
// server counts the files open besides its own memfd: its shares as it makes
// them, whatever else opens the inode as IN_OPEN says (a program reopening
// /proc/self/fd), each IN_CLOSE one less; at none the card learns it.
struct dumb_memory {
    int fd = -1;
    void* mapped = MAP_FAILED;
    uint64_t size = 0;
    dev_t device = 0;  // its inode, which a descriptor passed back must have
    ino_t inode = 0;
    int watch = -1;                // its inotify watch, once shared
    uint32_t open_files = 0;       // shared files not yet closed
    uint32_t own_opens = 0;        // our shares whose IN_OPEN is still to come
    int shared_access = O_RDONLY;  // what the shares open now give: the first's, as the kernel's one dma-buf file
};

// A blocking WAIT_VBLANK whose answer waits for its vblank.
struct waiting_call {
    int reply = -1;
    uint64_t address = 0;
    int64_t deadline_ns = 0;
    drm_card_wait wait = {};
};

// What the server keeps: the card's state and its files, the dumb buffers'
// memory, the blocking waits, its clock, vyx's pixel file and present records;
// and /dev/fb0's scan-out (framebuffer_scanout.h), which it drives at each frame.
struct server {
    int control = -1;  // -1 once every process holding the other end has gone
    int door = -1;     // where a process that closed what it inherited comes back
    // What it is handed there: the page, then /dev/fb0's memfd and eventfd while the scan-out has them.
    int handed[3] = {-1, -1, -1};
    int handed_count = 0;
    helper_process_callers callers;  // the control sockets of those let in
    int timer = -1;
    drm_shared* shared = nullptr;
    drm_card* card = nullptr;
    card_file files[drm_file_capacity];
    std::map<int64_t, dumb_memory> memory;
    int64_t next_token = 0;
    int notify = -1;             // inotify, watching each shared buffer's inode
    bool notify_lost = false;    // its queue overflowed: shared buffers are kept for good
    int passed = -1;             // the descriptor that came with the request being served, or -1
    int sharing = -1;            // the descriptor PRIME shares in its answer, or -1
    uint32_t* pixels = nullptr;  // vyx's pixel file, mapped; null when it was not there or was lost
    uint64_t pixel_bytes = 0;
    pixel_file_mapping pixel_file;  // what pixels is, guarded
    uint32_t width = 0, height = 0;
    uint64_t shown_generation = ~0ull;
    std::vector<waiting_call> waits;
    bool clock_running = false;
    // /dev/fb0's scan-out, shown while the card shows nothing or /dev/fb0's own framebuffer.
    framebuffer_scanout framebuffer;
    int vyx = -1;                // vyx's input socket, asked for a record after each present; -1 when none
    bool vyx_full_said = false;  // said once that vyx refused us, serving its most programs
    int64_t next_connect_ns = 0;
    int64_t last_present_ns = 0;       // when the last present record came
    int64_t last_present_time_ns = 0;  // when, by the record, that present returned
    int64_t next_read_ns = 0;          // how long after it, by the record, vyx reads again
    int64_t copy_ns = 0;               // how long the last copy of a picture took
    bool copied = false;               // the last show copied a picture into the pixel file
    vyx_input_hello vyx_hello = {};    // what vyx said on connecting: whether it takes a picture ready
    // A flipped picture vyx was told is ready: vyx may read the pixel file until its next present record.
    bool ready_told = false;
    // Whether the card showed /dev/fb0's own framebuffer at the last show (it starts so), and /dev/fb0's
    // picture in vyx's own mode, kept while a program's covers the pixel file that is its memory.
    bool console_shown = true;
    std::vector<uint32_t> console_picture;
};

// ---- Buffers' storage --------------------------------------------------------

static int64_t allocate_memory(void* context, uint64_t size) {
    server* state = static_cast<server*>(context);
    // Sealed at its size: the program maps this very memfd (and may ask for it raw),
    // and one it could cut short would fault the server's copy of each frame.
    const int fd = memfd_create("vyx-drm-dumb", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -errno;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return -ENOMEM;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return -ENOMEM;
    }
    const int64_t token = state->next_token++;
    dumb_memory& made = state->memory[token];
    made.fd = fd;
    made.size = size;
    made.device = status.st_dev;
    made.inode = status.st_ino;
    return token;
}

static void release_memory(void* context, int64_t token) {
    server* state = static_cast<server*>(context);
    auto found = state->memory.find(token);
    if (found == state->memory.end()) {
        return;
    }
    if (found->second.mapped != MAP_FAILED) {
        munmap(found->second.mapped, found->second.size);
    }
    if (found->second.watch >= 0) {
        inotify_rm_watch(state->notify, found->second.watch);
    }
    close(found->second.fd);
    state->memory.erase(found);
}

// The memfd reached by its /proc/self/fd name, which opens a new file of its inode.
static void self_path(int fd, char* path, size_t length) {
    snprintf(path, length, "/proc/self/fd/%d", fd);
}

// PRIME's descriptor of token's buffer: a file of its own, read-only unless
// DRM_RDWR asks (so a program mapping it writable gets EACCES, as from a dma-buf
// exported without it), sent with the answer. While one is open, the kernel hands
// out that same dma-buf again whatever the flags: so do we its access.
static long share_memory(void* context, int64_t token, uint32_t flags) {
    server* state = static_cast<server*>(context);
    auto found = state->memory.find(token);
    if (found == state->memory.end() || state->notify < 0) {
        return -ENOMEM;
    }
    dumb_memory& memory = found->second;
    char path[64];
    self_path(memory.fd, path, sizeof path);
    if (memory.watch < 0) {
        memory.watch = inotify_add_watch(state->notify, path, IN_OPEN | IN_CLOSE);
        if (memory.watch < 0) {
            return -ENOMEM;
        }
    }
    if (memory.open_files == 0) {
        memory.shared_access = (flags & DRM_RDWR) != 0 ? O_RDWR : O_RDONLY;
    }
    const int fd = open(path, memory.shared_access | O_CLOEXEC);
    if (fd < 0) {
        return -ENOMEM;
    }
    memory.open_files++;
    memory.own_opens++;
    if (state->sharing >= 0) {
        close(state->sharing);
    }
    state->sharing = fd;
    return 0;
}

// The buffer whose memory the descriptor passed with the request is: by its inode, nothing else.
static int64_t find_memory(void* context, int32_t) {
    server* state = static_cast<server*>(context);
    struct stat status;
    if (state->passed < 0 || fstat(state->passed, &status) != 0) {
        return -EBADF;
    }
    for (const auto& entry : state->memory) {
        if (S_ISREG(status.st_mode) && entry.second.device == status.st_dev && entry.second.inode == status.st_ino) {
            return entry.first;
        }
    }
    return -EINVAL;
}

// inotify's word on the shared buffers: opens and last closes counted; a buffer
// whose files are all closed is told to the card, which frees it if nothing
// else holds it.
static void read_notify(server* state) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(state->notify, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        std::vector<int64_t> gone;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                state->notify_lost = true;  // counts unknown: nothing shared is freed early
            }
            for (auto& entry : state->memory) {
                dumb_memory& memory = entry.second;
                if (memory.watch != event.wd) {
                    continue;
                }
                if ((event.mask & IN_OPEN) != 0) {
                    if (memory.own_opens > 0) {
                        memory.own_opens--;
                    } else {
                        memory.open_files++;
                    }
                }
                if ((event.mask & IN_CLOSE) != 0 && memory.open_files > 0 && --memory.open_files == 0) {
                    gone.push_back(entry.first);
                }
            }
        }
        for (const int64_t token : gone) {
            auto found = state->memory.find(token);
            if (!state->notify_lost && found != state->memory.end() && found->second.open_files == 0) {
                drm_card_shared_gone(state->card, token);
            }
        }
    }
}

// ---- Showing -----------------------------------------------------------------

// Copies what the CRTC scans out into the pixel file, if anything is shown; a lit
// CRTC without its plane blacks the picture once as it changes to that (what is
// drawn into the pixel file after is left alone). True if the picture was drawn anew.
static bool copy_shown(server* state) {
    const drm_card_scanout shown = drm_card_shown(state->card);
    const bool changed = state->shown_generation != drm_card_generation(state->card);
    state->shown_generation = drm_card_generation(state->card);
    if (state->pixels == nullptr || shown.width != state->width || shown.height != state->height) {
        return false;
    }
    if (shown.black && changed) {
        memset(state->pixels, 0, static_cast<size_t>(shown.width) * shown.height * 4);
    }
    if (!shown.on) {
        return shown.black && changed;
    }
    auto found = state->memory.find(shown.token);
    if (found == state->memory.end()) {
        return false;
    }
    dumb_memory& memory = found->second;
    if (memory.mapped == MAP_FAILED) {
        memory.mapped = mmap(nullptr, memory.size, PROT_READ, MAP_SHARED, memory.fd, 0);
        if (memory.mapped == MAP_FAILED) {
            return false;
        }
    }
    // Every row inside the buffer, its last one's end too (offset + (height - 1) x
    // pitch + width x cpp), reckoned by subtraction so nothing wraps; else nothing
    // is copied. The card checks its framebuffers; this keeps its slips harmless.
    const uint64_t row_bytes = static_cast<uint64_t>(shown.width) * shown.cpp;
    if (shown.cpp == 0 || shown.width == 0 || shown.height == 0 || shown.offset > memory.size ||
        row_bytes > memory.size - shown.offset ||
        (shown.height > 1 &&
         (shown.pitch == 0 || shown.height - 1 > (memory.size - shown.offset - row_bytes) / shown.pitch))) {
        return false;
    }
    const uint8_t* base = static_cast<const uint8_t*>(memory.mapped);
    const bool native = shown.format == DRM_FORMAT_XRGB8888 || shown.format == DRM_FORMAT_ARGB8888;
    if (native && shown.pitch == row_bytes) {
        // The whole picture in one copy, its stores past this core's cache: vyx reads
        // the pixel file on another core, and memcpy's ordinary stores each first
        // fetched their line back from vyx's cache (most of this server's CPU per flip).
        pixel_format_copy(state->pixels, base + shown.offset, static_cast<size_t>(row_bytes) * shown.height);
        return true;
    }
    for (uint32_t y = 0; y < shown.height; y++) {
        const uint64_t start = shown.offset + static_cast<uint64_t>(y) * shown.pitch;
        pixel_format_convert_row(shown.format, base + start, state->pixels + static_cast<size_t>(y) * state->width,
                                 shown.width);
    }
    return true;
}

// A dumb buffer's memory mapped for reading, and its size; null if it cannot be.
static const uint8_t* mapped_memory(server* state, int64_t token, uint64_t* size) {
    auto found = state->memory.find(token);
    if (found == state->memory.end()) {
        return nullptr;
    }
    dumb_memory& memory = found->second;
    if (memory.mapped == MAP_FAILED) {
        memory.mapped = mmap(nullptr, memory.size, PROT_READ, MAP_SHARED, memory.fd, 0);
        if (memory.mapped == MAP_FAILED) {
            return nullptr;
        }
    }
    *size = memory.size;
    return static_cast<const uint8_t*>(memory.mapped);
}

// What the CRTC does after its primary plane, over a picture just drawn anew:
// the cursor plane blended on, then the gamma table (none, the identity, leaves
// the copy as it was). Each copy redraws the whole picture, so the cursor's old
// place is never left behind.
static void draw_over_shown(server* state) {
    const drm_card_cursor cursor = drm_card_cursor_shown(state->card);
    uint64_t size = 0;
    const uint8_t* base = cursor.on ? mapped_memory(state, cursor.token, &size) : nullptr;
    // The image's rows inside its buffer, reckoned as the copy's are.
    const uint64_t row_bytes = static_cast<uint64_t>(cursor.width) * 4;
    if (base != nullptr && cursor.width != 0 && cursor.height != 0 && cursor.offset <= size &&
        row_bytes <= size - cursor.offset &&
        (cursor.height == 1 ||
         (cursor.pitch != 0 && cursor.height - 1 <= (size - cursor.offset - row_bytes) / cursor.pitch))) {
        pixel_blend_over(state->pixels, state->width, state->height, base + cursor.offset, cursor.pitch, cursor.width,
                         cursor.height, cursor.x, cursor.y);
    }
    uint8_t table[3][256];
    if (drm_card_gamma(state->card, table)) {
        pixel_apply_table(state->pixels, static_cast<size_t>(state->width) * state->height, table);
    }
}

// Once a copy met the pixel file's end (it shrank: vyx restarted at another size),
// what it wrote went nowhere and so would every later one: the mapping is let go.
static void drop_lost_pixels(server* state) {
    if (pixel_file_mapping_lost(&state->pixel_file)) {
        pixel_file_mapping_close(&state->pixel_file);
        state->pixels = nullptr;
        state->pixel_bytes = 0;
    }
}

// In vyx's own mode /dev/fb0's memory is the pixel file itself, which a program's
// picture overwrites: it is kept as the program takes the CRTC and put back when
// /dev/fb0's framebuffer is shown again, as a kernel's separate fbdev memory keeps
// it. In a converted mode the mode's memory is untouched: its next conversion
// shows it, black around it as a new mode's first frame.
static void follow_console(server* state) {
    const bool console = drm_card_shown(state->card).console;
    if (console == state->console_shown) {
        return;
    }
    state->console_shown = console;
    const size_t count = static_cast<size_t>(state->width) * state->height;
    if (state->pixels == nullptr || state->pixel_bytes < count * 4) {
        state->console_picture.clear();
        return;
    }
    const bool converting = framebuffer_scanout_converting(&state->framebuffer);
    if (!console) {
        if (!converting) {
            state->console_picture.assign(state->pixels, state->pixels + count);
        }
        return;
    }
    if (converting) {
        memset(state->pixels, 0, count * 4);
    } else if (state->console_picture.size() == count) {
        memcpy(state->pixels, state->console_picture.data(), count * 4);
    }
    state->console_picture.clear();
}

// The same, timed: how long a copy takes tells how late in vyx's frame one may start.
static void show(server* state) {
    const int64_t started = vyx_monotonic_ns();
    follow_console(state);
    state->copied = copy_shown(state);
    if (state->copied) {
        draw_over_shown(state);
    }
    drop_lost_pixels(state);
    state->copy_ns = vyx_monotonic_ns() - started;
}

// One frame: the card's CRTC if it shows a program's framebuffer (black without its
// plane), else /dev/fb0 in a mode that needs converting, whether the CRTC shows
// /dev/fb0's own framebuffer (from the start and after the last close) or is off;
// then whoever waits for the frame on /dev/fb0 is woken.
static void show_frame(server* state) {
    show(state);
    const drm_card_scanout shown = drm_card_shown(state->card);
    if ((shown.console || (!shown.on && !shown.black)) && framebuffer_scanout_converting(&state->framebuffer)) {
        framebuffer_scanout_show(&state->framebuffer, state->pixels, state->pixel_bytes, state->width, state->height);
    }
    drop_lost_pixels(state);
    framebuffer_scanout_frame_done(&state->framebuffer);
}

// ---- Talking to callers ------------------------------------------------------

// Never waits: a reply socket has room for the one message of a caller that reads
// its answers, and one that does not (or shares one socket among requests) loses its
// own answer instead of holding up the server for everyone else.
static bool send_all(int fd, const void* head, size_t head_length, const void* body, size_t body_length,
                     int passed_fd = -1) {
    const iovec parts[2] = {{const_cast<void*>(head), head_length}, {const_cast<void*>(body), body_length}};
    const ssize_t sent =
        fd_passing_send(fd, parts, body_length != 0 ? 2 : 1, &passed_fd, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(head_length + body_length);
}

// The caller's answer about its memory, within the time it is given.
static bool receive_answer(int fd, drm_memory_answer* answer, void* body, size_t body_length) {
    pollfd polled = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&polled, 1, caller_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    iovec parts[2] = {{answer, sizeof *answer}, {body, body_length}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = body_length != 0 ? 2 : 1;
    const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(sizeof *answer)) {
        return false;
    }
    return answer->error != 0 || static_cast<size_t>(got) == sizeof *answer + body_length;
}

// Pages of the caller's memory kept at once: a few chunks of each array a request
// reads side by side. Past them the oldest page goes, so a request that names
// arrays of any size costs the server no more than this.
static const size_t cached_pages_most = 256;

// The caller's memory seen through its reply socket. Reads fetch whole pages
// (if one byte of a page can be read, all can), so a request's struct and its
// small arrays cost one round trip; writes go straight through.
struct caller_memory {
    int reply = -1;
    bool broken = false;               // the caller stopped answering: every access fails
    std::map<uint64_t, size_t> pages;  // a page's address, and its slot in slots
    std::vector<uint8_t> slots;        // the pages kept, a page's bytes each, up to cached_pages_most
    std::vector<uint64_t> slot_pages;  // which page each slot holds
    size_t oldest = 0;                 // the slot filled longest ago, once all are
    std::vector<uint8_t> run;          // a fetch's bytes, on their way to slots
    uint64_t sent_address = 0;         // the argument's bytes that came with the request
    std::vector<uint8_t> sent;
    // The argument written back as a whole, held to go with the answer (one round
    // trip fewer): what the kernel copies out last.
    uint64_t held_address = 0;
    std::vector<uint8_t> held;
};

static bool caller_write_now(caller_memory* caller, uint64_t address, const void* from, size_t length);

// Sends what is held, before any other write reaches the caller.
static bool flush_held(caller_memory* caller) {
    if (caller->held.empty()) {
        return true;
    }
    std::vector<uint8_t> held;
    held.swap(caller->held);
    return caller_write_now(caller, caller->held_address, held.data(), held.size());
}

static const uint64_t page_bytes = 4096;

static bool fetch(caller_memory* caller, uint64_t address, size_t length, uint8_t* into) {
    if (caller->broken) {
        return false;
    }
    const drm_reply ask = {drm_reply_read, 0, address, length, 0};
    drm_memory_answer answer = {};
    if (!send_all(caller->reply, &ask, sizeof ask, nullptr, 0) ||
        !receive_answer(caller->reply, &answer, into, length)) {
        caller->broken = true;
        return false;
    }
    return answer.error == 0;
}

// Keeps a page's bytes read at page, in a new slot or the oldest one's.
static void keep_page(caller_memory* caller, uint64_t page, const uint8_t* bytes) {
    size_t slot;
    if (caller->slot_pages.size() < cached_pages_most) {
        slot = caller->slot_pages.size();
        caller->slot_pages.push_back(page);
        caller->slots.resize(caller->slots.size() + page_bytes);
    } else {
        slot = caller->oldest;
        caller->oldest = (caller->oldest + 1) % cached_pages_most;
        caller->pages.erase(caller->slot_pages[slot]);
        caller->slot_pages[slot] = page;
    }
    memcpy(caller->slots.data() + slot * page_bytes, bytes, page_bytes);
    caller->pages[page] = slot;
}

static bool caller_read(void* context, uint64_t address, void* into, size_t length) {
    caller_memory* caller = static_cast<caller_memory*>(context);
    if (length == 0) {
        return true;
    }
    if (address + length < address) {
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(into);
    if (address >= caller->sent_address && address + length <= caller->sent_address + caller->sent.size()) {
        memcpy(out, caller->sent.data() + (address - caller->sent_address), length);
        return true;
    }
    uint64_t at = address;
    const uint64_t end = address + length;
    while (at < end) {
        const uint64_t page = at & ~(page_bytes - 1);
        auto found = caller->pages.find(page);
        if (found == caller->pages.end()) {
            // Up to a chunk of pages at once, all of which the request touches.
            const uint64_t last = (end - 1) & ~(page_bytes - 1);
            uint64_t count = (last - page) / page_bytes + 1;
            count = count > drm_memory_chunk / page_bytes ? drm_memory_chunk / page_bytes : count;
            std::vector<uint8_t>& bytes = caller->run;
            bytes.resize(count * page_bytes);
            if (!fetch(caller, page, count * page_bytes, bytes.data())) {
                // The whole run could not be read; try the first page alone.
                if (count == 1 || caller->broken) {
                    return false;
                }
                count = 1;
                if (!fetch(caller, page, page_bytes, bytes.data())) {
                    return false;
                }
            }
            for (uint64_t i = 0; i < count; i++) {
                keep_page(caller, page + i * page_bytes, bytes.data() + i * page_bytes);
            }
            found = caller->pages.find(page);
        }
        const uint64_t within = at - page;
        const uint64_t take = end - at < page_bytes - within ? end - at : page_bytes - within;
        memcpy(out + (at - address), caller->slots.data() + found->second * page_bytes + within, take);
        at += take;
    }
    return true;
}

static bool caller_write_now(caller_memory* caller, uint64_t address, const void* from, size_t length) {
    if (length == 0) {
        return true;
    }
    if (caller->broken || address + length < address) {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(from);
    for (uint64_t done = 0; done < length;) {
        const uint64_t take = length - done < drm_memory_chunk ? length - done : drm_memory_chunk;
        const drm_reply put = {drm_reply_write, 0, address + done, take, 0};
        drm_memory_answer answer = {};
        if (!send_all(caller->reply, &put, sizeof put, bytes + done, take) ||
            !receive_answer(caller->reply, &answer, nullptr, 0)) {
            caller->broken = true;
            return false;
        }
        if (answer.error != 0) {
            return false;
        }
        done += take;
    }
    // Later reads of these pages see what was written.
    for (uint64_t at = address; at < address + length; at++) {
        auto found = caller->pages.find(at & ~(page_bytes - 1));
        if (found != caller->pages.end()) {
            caller->slots[found->second * page_bytes + (at & (page_bytes - 1))] = bytes[at - address];
        }
        if (at >= caller->sent_address && at < caller->sent_address + caller->sent.size()) {
            caller->sent[at - caller->sent_address] = bytes[at - address];
        }
    }
    return true;
}

static bool caller_write(void* context, uint64_t address, const void* from, size_t length) {
    caller_memory* caller = static_cast<caller_memory*>(context);
    if (!flush_held(caller)) {
        return false;
    }
    // The whole argument, as it came: held for the answer, and seen by later reads.
    if (length != 0 && address == caller->sent_address && length == caller->sent.size() && !caller->broken) {
        caller->held_address = address;
        caller->held.assign(static_cast<const uint8_t*>(from), static_cast<const uint8_t*>(from) + length);
        memcpy(caller->sent.data(), from, length);
        return true;
    }
    return caller_write_now(caller, address, from, length);
}

// The last message of a request: its result, what is held to be written at
// address first (the caller answers EFAULT if it cannot), a map's memfd.
static void answer_done(int reply, long result, int passed_fd = -1, const caller_memory* caller = nullptr) {
    drm_reply done = {drm_reply_done, 0, 0, 0, result};
    const bool holding = caller != nullptr && !caller->held.empty();
    if (holding) {
        done.address = caller->held_address;
        done.length = caller->held.size();
    }
    send_all(reply, &done, sizeof done, holding ? caller->held.data() : nullptr, holding ? caller->held.size() : 0,
             passed_fd);
}

// Sends every queued event to its file's socket, where the program reads it.
static void send_events(server* state) {
    for (card_file& file : state->files) {
        if (file.fd < 0) {
            continue;
        }
        uint8_t event[256];
        size_t length;
        while ((length = drm_card_take_event(state->card, file.file, event, sizeof event)) != 0) {
            send(file.fd, event, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}

static void after_request(server* state) {
    if (drm_card_generation(state->card) != state->shown_generation) {
        show(state);
    }
    send_events(state);
}

static void serve_ioctl(server* state, card_file* file, const drm_request& request, const drm_card_caller& who,
                        const uint8_t* sent, size_t sent_length, int reply) {
    caller_memory caller;
    caller.reply = reply;
    state->sharing = -1;
    caller.sent_address = request.address;
    caller.sent.assign(sent, sent + sent_length);
    const drm_card_memory memory = {&caller, caller_read, caller_write};
    waiting_call waiting;
    const long result =
        drm_card_ioctl(state->card, file->file, who, request.request, request.address, memory, &waiting.wait);
    if (result == drm_card_waits) {
        waiting.reply = reply;
        waiting.address = request.address;
        waiting.deadline_ns = vyx_monotonic_ns() + wait_timeout_ns;
        state->waits.push_back(waiting);
        return;
    }
    answer_done(reply, caller.broken ? -EFAULT : result, result == 0 ? state->sharing : -1, &caller);
    close(reply);
    if (state->sharing >= 0) {
        close(state->sharing);  // the answer holds it now, or it never left: inotify says which
        state->sharing = -1;
    }
}

static void serve_map(server* state, card_file* file, const drm_request& request, int reply) {
    // A shared writable mapping of a file opened for reading only, as mmap refuses it.
    if ((request.request & PROT_WRITE) != 0 && file->access == O_RDONLY) {
        answer_done(reply, -EACCES);
        close(reply);
        return;
    }
    int64_t token = -1;
    const long result = drm_card_map(state->card, file->file, request.offset, request.length, &token);
    auto found = state->memory.find(token);
    if (result == 0 && found != state->memory.end()) {
        answer_done(reply, 0, found->second.fd);
    } else {
        answer_done(reply, result != 0 ? result : -EINVAL);
    }
    close(reply);
}

// The blocking waits whose vblank came (or whose time ran out) are answered.
static void finish_waits(server* state, int64_t now_ns) {
    std::vector<waiting_call> later;
    for (waiting_call& waiting : state->waits) {
        const bool passed = drm_card_finish_wait(state->card, &waiting.wait);
        if (!passed && now_ns < waiting.deadline_ns) {
            later.push_back(waiting);
            continue;
        }
        caller_memory caller;
        caller.reply = waiting.reply;
        long result = passed ? 0 : -EBUSY;
        if (passed && waiting.wait.write_back &&
            !caller_write(&caller, waiting.address, &waiting.wait.argument, sizeof waiting.wait.argument)) {
            result = -EFAULT;
        }
        answer_done(waiting.reply, result, -1, &caller);
        close(waiting.reply);
    }
    state->waits.swap(later);
}

static bool has_files(const server* state) {
    for (const card_file& file : state->files) {
        if (file.fd >= 0) {
            return true;
        }
    }
    return false;
}

// Whether anything of the command's follows the frames: a program holding the card,
// /dev/fb0 in a mode to convert, or a program waiting for its vsync.
static bool wants_frames(const server* state) {
    return has_files(state) || framebuffer_scanout_converting(&state->framebuffer) ||
           framebuffer_scanout_vsync_wanted(&state->framebuffer, vyx_monotonic_ns());
}

// The clock runs only while something follows the frames or waits on the card: a
// command that needs none costs no wake-ups.
static void update_clock(server* state) {
    const bool wanted = wants_frames(state) || !state->waits.empty();
    if (wanted == state->clock_running) {
        return;
    }
    itimerspec every = {};
    if (wanted) {
        every.it_interval.tv_nsec = frame_ns;
        every.it_value.tv_nsec = frame_ns;
    }
    timerfd_settime(state->timer, 0, &every, nullptr);
    state->clock_running = wanted;
}

static void publish(server* state, int index, uint64_t inode) {
    __atomic_store_n(&state->shared->inodes[index], inode, __ATOMIC_RELEASE);
}

static void close_file(server* state, int index) {
    card_file& file = state->files[index];
    publish(state, index, 0);
    drm_card_close(state->card, file.file);
    close(file.fd);
    file = card_file();
    after_request(state);
}

// Receives one message with up to max_fds descriptors, and its sender as the kernel names it (pid 0 when it did
// not); its whole length (more than length if it did not fit), 0 at the end, -1 if none is there or its
// descriptors did not all fit.
static ssize_t receive(int fd, void* buffer, size_t length, int* fds, int max_fds, int* fd_count, ucred* sender) {
    const iovec part = {buffer, length};
    const ssize_t got = fd_passing_receive_from(fd, &part, 1, MSG_DONTWAIT, fds, max_fds, fd_count, sender);
    if (got < 0) {
        return errno == EAGAIN || errno == EMSGSIZE ? -1 : 0;
    }
    return got;
}

// Whether the sender holds CAP_SYS_ADMIN, which the card's master rules ask for: read from the process itself
// (its own capability set, which is what it would be checked by), never taken from its word. The process must
// still be the sender's user, so a pid reused by another user's process since the request lends it nothing.
static bool sender_privileged(const ucred& sender) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(sender.pid));
    FILE* status = fopen(path, "re");
    if (status == nullptr) {
        return false;
    }
    bool same_user = false;
    unsigned long long effective = 0;
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr) {
        unsigned int real_uid;
        if (sscanf(line, "Uid: %u", &real_uid) == 1) {
            same_user = real_uid == sender.uid;
        }
        sscanf(line, "CapEff: %llx", &effective);
    }
    fclose(status);
    return same_user && (effective & (1ull << CAP_SYS_ADMIN)) != 0;
}

static void read_file(server* state, int index);
static bool waits_for_present(const server* state, const card_file& file);

// The files whose program end is already closed: their last requests done and then
// closed, as the kernel's close is over when close returns. A program that closes
// the card and opens it again (kmscon does) then finds the first file's mastership
// gone, as on a kernel, and not still held by a hangup not yet read.
static void finish_closed_files(server* state) {
    for (int index = 0; index < drm_file_capacity; index++) {
        pollfd polled = {state->files[index].fd, POLLIN, 0};
        if (polled.fd < 0 || poll(&polled, 1, 0) != 1 || (polled.revents & POLLHUP) == 0) {
            continue;
        }
        // Each read takes one request; the end of them closes the file.
        for (int requests = 0;
             requests < 256 && state->files[index].fd >= 0 && !waits_for_present(state, state->files[index]);
             requests++) {
            read_file(state, index);
        }
    }
}

// An open: the program's end came with the request, ours before the reply socket. control is the socket every
// process inherited or one let in at the door.
static void read_control(server* state, int* control) {
    drm_request request = {};
    int fds[2] = {-1, -1};
    int fd_count = 0;
    ucred sender;
    const ssize_t got = receive(*control, &request, sizeof request, fds, 2, &fd_count, &sender);
    if (got < 0) {
        return;
    }
    if (got == 0) {
        close(*control);
        *control = -1;
        return;
    }
    if (fd_count != 2) {
        for (int i = 0; i < fd_count; i++) {
            close(fds[i]);
        }
        return;
    }
    const int reply = fds[1];
    int32_t error = 0;
    int index = -1;
    if (sender.pid == 0 || sender.uid != getuid() || got != sizeof request || request.kind != drm_request_open) {
        error = EACCES;
    } else {
        for (int i = 0; i < drm_file_capacity && index < 0; i++) {
            index = state->files[i].fd < 0 ? i : -1;
        }
        error = index < 0 ? EMFILE : 0;
    }
    // Each request on the file comes with its sender, a forked child's its own.
    const int on = 1;
    if (error == 0 && setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        error = errno;
    }
    if (error == 0) {
        finish_closed_files(state);
        const int file = drm_card_open(state->card, sender.pid);
        if (file < 0) {
            error = ENOMEM;
        } else {
            card_file& opened = state->files[index];
            opened.fd = fds[0];
            opened.file = file;
            opened.inode = request.inode;
            opened.access = request.request & O_ACCMODE;
            publish(state, index, request.inode);
            fds[0] = -1;
        }
    }
    if (fds[0] >= 0) {
        close(fds[0]);
    }
    send(reply, &error, sizeof error, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(reply);
}

// The request, and the argument's bytes that may come with it (an ioctl's size has 14 bits).
static const size_t message_most = sizeof(drm_request) + (1 << 14);

static void serve_request(server* state, int index, const uint8_t* message, ssize_t got, const ucred& sender,
                          int reply);

static void read_file(server* state, int index) {
    static uint8_t message[message_most];
    int fds[2] = {-1, -1};
    int fd_count = 0;
    ucred sender;
    const ssize_t got = receive(state->files[index].fd, message, sizeof message, fds, 2, &fd_count, &sender);
    if (got < 0) {
        return;
    }
    if (got == 0) {
        close_file(state, index);
        return;
    }
    if (fd_count == 0) {
        return;  // not ours: what a program writes to the card goes nowhere
    }
    // The reply socket comes last; before it, a descriptor the request passes (PRIME_FD_TO_HANDLE's).
    const int reply = fds[fd_count - 1];
    state->passed = fd_count == 2 ? fds[0] : -1;
    serve_request(state, index, message, got, sender, reply);
    if (state->passed >= 0) {
        close(state->passed);
        state->passed = -1;
    }
}

static void serve_request(server* state, int index, const uint8_t* message, ssize_t got, const ucred& sender,
                          int reply) {
    drm_request request = {};
    if (sender.pid == 0) {
        answer_done(reply, -EACCES);  // no one the kernel can name: a message from before the file was served
        close(reply);
        return;
    }
    if (got < static_cast<ssize_t>(sizeof request) || got > static_cast<ssize_t>(message_most)) {
        answer_done(reply, -EINVAL);
        close(reply);
        return;
    }
    memcpy(&request, message, sizeof request);
    if (request.kind == drm_request_ioctl) {
        const drm_card_caller who = {sender.pid, sender_privileged(sender)};
        state->copied = false;
        serve_ioctl(state, &state->files[index], request, who, message + sizeof request,
                    static_cast<size_t>(got) - sizeof request, reply);
        after_request(state);
        // A flip's picture is whole in the pixel file now: vyx may show it at once rather than at its next frame.
        if (state->copied &&
            (request.request == DRM_IOCTL_MODE_PAGE_FLIP || request.request == DRM_IOCTL_MODE_ATOMIC) &&
            state->vyx >= 0 && !state->ready_told && vyx_input_picture_ready(state->vyx, state->vyx_hello)) {
            state->ready_told = true;
        }
        return;
    } else if (request.kind == drm_request_map) {
        serve_map(state, &state->files[index], request, reply);
    } else {
        answer_done(reply, -EINVAL);
        close(reply);
    }
    after_request(state);
}

// Requests whose picture is copied into the pixel file as they are answered.
static bool changes_what_is_shown(uint32_t code) {
    return code == DRM_IOCTL_MODE_PAGE_FLIP || code == DRM_IOCTL_MODE_ATOMIC || code == DRM_IOCTL_MODE_SETCRTC ||
           code == DRM_IOCTL_MODE_SETPLANE || code == DRM_IOCTL_MODE_DIRTYFB;
}

// Whether the file's next request (peeked, left where it is) changes what is shown
// too late in vyx's frame for the copy to end before vyx reads: it waits for vyx's
// next present, right after which it is served and copied whole, and its flip
// completes at the present that shows it.
static bool waits_for_present(const server* state, const card_file& file) {
    const int64_t now = vyx_monotonic_ns();
    if (state->vyx < 0 || now - state->last_present_ns >= presents_stale_ns ||
        (!state->ready_told &&
         now - state->last_present_time_ns + state->copy_ns + copy_margin_ns < state->next_read_ns)) {
        return false;
    }
    drm_request request = {};
    const ssize_t got = recv(file.fd, &request, sizeof request, MSG_PEEK | MSG_DONTWAIT);
    return got == static_cast<ssize_t>(sizeof request) && request.kind == drm_request_ioctl &&
           changes_what_is_shown(request.request);
}

// The card's 60 Hz clock: the front buffer is copied again (programs draw into it
// while it is shown), then the vblank completes flips and events.
static void vblank_at(server* state, int64_t when_ns) {
    show_frame(state);
    drm_card_vblank(state->card, when_ns);
    send_events(state);
    finish_waits(state, vyx_monotonic_ns());
}

// The card's own clock, when no vyx of its size sends present records (or they stopped).
static void tick(server* state) {
    uint64_t expirations = 0;
    if (read(state->timer, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) {
        return;
    }
    const int64_t now = vyx_monotonic_ns();
    if (state->vyx >= 0 && now - state->last_present_ns < presents_stale_ns) {
        return;
    }
    vblank_at(state, now);
}

static void disconnect_vyx(server* state) {
    if (state->vyx >= 0) {
        close(state->vyx);
        state->vyx = -1;
    }
    state->ready_told = false;
    state->next_connect_ns = vyx_monotonic_ns() + int64_t{fbdev_presents_retry_ms} * 1000000;
}

// While a program holds the card: vyx's presents are its vblanks, if a vyx of the
// card's size runs and serves present records.
static void connect_vyx(server* state) {
    if (state->vyx >= 0 || !wants_frames(state) || vyx_monotonic_ns() < state->next_connect_ns) {
        return;
    }
    vyx_input_hello hello = {};
    state->vyx = vyx_input_connect(&hello);
    state->vyx_hello = hello;
    if (state->vyx < 0) {
        if (errno == ECONNABORTED && !state->vyx_full_said) {
            fprintf(stderr,
                    "vyx-fbdev: vyx refused the card's connection: it serves at most %d programs; the card keeps its "
                    "own clock\n",
                    VYX_INPUT_MOST_PEERS);
            state->vyx_full_said = true;
        }
        disconnect_vyx(state);
        return;
    }
    state->vyx_full_said = false;
    if (hello.width != state->width || hello.height != state->height ||
        !vyx_input_ask_presents(state->vyx, hello, true)) {
        disconnect_vyx(state);
        return;
    }
    state->last_present_ns = vyx_monotonic_ns();
}

// A present of vyx's is a vblank: the picture shown was copied before it, and the
// next one is copied right after it, before vyx's next upload. Input records are
// not the card's business.
static void read_vyx(server* state) {
    for (int taken = 0; taken < 64; taken++) {
        vyx_present_record record;
        const ssize_t got = recv(state->vyx, &record, sizeof record, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            disconnect_vyx(state);
            return;
        }
        if (got == static_cast<ssize_t>(sizeof record) && record.device == VYX_INPUT_PRESENTS) {
            state->last_present_ns = vyx_monotonic_ns();
            state->last_present_time_ns = record.time_ns;
            state->next_read_ns = record.next_read_ns != 0 ? int64_t{record.next_read_ns} : vyx_frame_pause_ns;
            state->ready_told = false;  // the present that showed it, or one after
            vblank_at(state, record.time_ns);
        }
    }
}

// What a descriptor of the loop's is, besides a card file (tagged with its index); a caller let in at the door is
// caller_tag less its index.
enum : int {
    control_tag = -1,
    timer_tag = -2,
    vyx_tag = -3,
    framebuffer_changed_tag = -4,
    door_tag = -5,
    notify_tag = -6,
    caller_tag = -7
};

static void run(server* state) {
    const int most = drm_file_capacity + 6 + helper_process_callers_most;
    static pollfd polled[most];
    static int tags[most];
    poll_set set;
    poll_set_init(&set, polled, tags, most);
    while (state->control >= 0 || helper_process_callers_any(state->callers) || has_files(state)) {
        poll_set_clear(&set);
        if (state->control >= 0) {
            poll_set_add(&set, state->control, POLLIN, control_tag);
        }
        poll_set_add(&set, state->door, POLLIN, door_tag);
        for (int i = 0; i < helper_process_callers_most; i++) {
            if (state->callers.fds[i] >= 0) {
                poll_set_add(&set, state->callers.fds[i], POLLIN, caller_tag - i);
            }
        }
        poll_set_add(&set, state->timer, POLLIN, timer_tag);
        if (state->notify >= 0) {
            poll_set_add(&set, state->notify, POLLIN, notify_tag);
        }
        connect_vyx(state);
        if (state->vyx >= 0) {
            poll_set_add(&set, state->vyx, POLLIN, vyx_tag);
        }
        if (framebuffer_scanout_changed_fd(&state->framebuffer) >= 0) {
            poll_set_add(&set, framebuffer_scanout_changed_fd(&state->framebuffer), POLLIN, framebuffer_changed_tag);
        }
        for (int i = 0; i < drm_file_capacity; i++) {
            // A file left out waits for vyx's record or the clock, which are polled.
            if (state->files[i].fd >= 0 && !waits_for_present(state, state->files[i])) {
                poll_set_add(&set, state->files[i].fd, POLLIN, i);
            }
        }
        if (!poll_set_wait(&set, -1)) {
            return;
        }
        for (size_t i = 0; poll_set_next_ready(&set, &i); i++) {
            const int tag = set.tags[i];
            if (tag == control_tag && state->control >= 0) {
                read_control(state, &state->control);
            } else if (tag == door_tag) {
                helper_process_admit(state->door, state->handed, state->handed_count, &state->callers);
            } else if (tag <= caller_tag && state->callers.fds[caller_tag - tag] == set.polled[i].fd) {
                read_control(state, &state->callers.fds[caller_tag - tag]);
            } else if (tag == timer_tag) {
                tick(state);
            } else if (tag == notify_tag) {
                read_notify(state);
            } else if (tag == vyx_tag && state->vyx >= 0) {
                read_vyx(state);
            } else if (tag == framebuffer_changed_tag) {
                framebuffer_scanout_drain_changed(&state->framebuffer);
            } else if (tag >= 0 && state->files[tag].fd == set.polled[i].fd) {
                if ((set.polled[i].revents & POLLIN) != 0) {
                    if (!waits_for_present(state, state->files[tag])) {
                        read_file(state, tag);
                    }
                } else {
                    close_file(state, tag);
                }
            }
        }
        update_clock(state);
        if (!wants_frames(state) && state->vyx >= 0) {
            disconnect_vyx(state);  // nobody follows the frames: vyx need not tell us its presents
        }
    }
}

// The pixel file vyx shows, if it is our own and holds one picture of our size;
// guarded, as vyx restarted at another size shrinks it under us.
static void map_pixels(server* state) {
    if (pixel_file_mapping_open(&state->pixel_file, uint64_t{state->width} * state->height * 4)) {
        state->pixels = state->pixel_file.pixels;
        state->pixel_bytes = state->pixel_file.bytes;
    }
}

// What the server is started with, besides its socket and page.
struct server_start {
    int framebuffer, changed;
    uint32_t width, height;
};

// The server process: nothing of the command's but its control socket, its door and
// the shared page, so it keeps no pipe or file of the command's open.
static void server_main(int control, int door, int page_fd, void* page, void* context) {
    const server_start start = *static_cast<const server_start*>(context);
    drm_shared* shared = static_cast<drm_shared*>(page);
    const uint32_t width = start.width, height = start.height;
    int framebuffer = start.framebuffer, changed = start.changed;
    helper_process_detach("vyx-drm");
    // Not high up as the command's are, but at fixed numbers the server knows, the rest closed.
    const int kept[5] = {control, framebuffer, changed, door, page_fd};
    if (!fbdev_descriptors_to_slots(kept, 5)) {
        _exit(1);
    }
    close_range(8, ~0u, 0);
    static server state;
    state.control = 3;
    state.door = 6;
    state.handed[0] = 7;
    state.handed_count = 1;
    state.shared = shared;
    state.width = width;
    state.height = height;
    // Without /dev/fb0's memory the card is still served; with it, the memory is handed at the door too.
    if (framebuffer_scanout_open(4, 5, &state.framebuffer)) {
        state.handed[1] = 4;
        state.handed[2] = 5;
        state.handed_count = 3;
    } else {
        close(4);
    }
    state.card = drm_card_create(width, height, drm_card_default_memory_limit,
                                 {&state, allocate_memory, release_memory, share_memory, find_memory});
    state.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    // Without inotify the card still serves, but shares no buffer (PRIME_HANDLE_TO_FD says ENOMEM).
    state.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state.card == nullptr || state.timer < 0) {
        _exit(1);
    }
    state.console_shown = drm_card_shown(state.card).console;  // false on a card without a mode
    drm_card_vblank(state.card, vyx_monotonic_ns());
    map_pixels(&state);
    update_clock(&state);
    run(&state);
    drm_card_destroy(state.card);
    framebuffer_scanout_close(&state.framebuffer);
    _exit(0);
}

static bool fail(const char* what) {
    fprintf(stderr, "vyx-fbdev: /dev/dri/card0: %s: %s\n", what, strerror(errno));
    return false;
}

bool drm_server_start(uint32_t width, uint32_t height, int framebuffer, int changed) {
    if (width > 65535 || height > 65535) {
        fprintf(stderr,
                "vyx-fbdev: /dev/dri/card0 offers no mode: %" PRIu32 "x%" PRIu32
                " has a side over 65535, more than a display mode holds\n",
                width, height);
    }
    int page = -1;
    void* mapped = MAP_FAILED;
    if (!helper_process_page("vyx-drm", sizeof(drm_shared), &page, &mapped)) {
        return fail("shared page");
    }
    server_start start = {framebuffer, changed, width, height};
    if (const char* failed =
            helper_process_start(page, mapped, sizeof(drm_shared), FBDEV_DRM_VARIABLE, server_main, &start)) {
        return fail(failed);
    }
    char value[64];
    if (!fbdev_descriptor_move_high(&framebuffer, false) || !fbdev_descriptor_move_high(&changed, false)) {
        return fail("/dev/fb0's descriptors");
    }
    snprintf(value, sizeof value, "%d:%d", framebuffer, changed);
    if (setenv(FBDEV_FRAMEBUFFER_VARIABLE, value, 1) != 0) {
        return fail("environment");
    }
    return true;
}
