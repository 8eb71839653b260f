// The card's objects as its own files share them: the mode objects' ids, the
// state of the one plane, CRTC and connector, the buffers, framebuffers, blobs,
// open files and masters, the card that holds them all, and the helpers more
// than one file's requests use (each declared here, defined in the file named
// above it). Only drm_card*.cpp include it: the server and the preload reach the
// card through drm_card.h alone.
#pragma once

#include <libdrm/drm.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "devices/drm/drm_card.h"

namespace kms {

// Object ids, one space for all mode objects as in the kernel.
enum : uint32_t {
    prop_type = 1,
    prop_fb_id,
    prop_crtc_id,  // the plane's and the connector's alike
    prop_src_x,
    prop_src_y,
    prop_src_w,
    prop_src_h,
    prop_crtc_x,
    prop_crtc_y,
    prop_crtc_w,
    prop_crtc_h,
    prop_active,
    prop_mode_id,
    prop_dpms,
    prop_gamma_lut,
    prop_gamma_lut_size,
    prop_last = prop_gamma_lut_size,
    plane_id = 31,
    crtc_id = 32,
    encoder_id = 33,
    connector_id = 34,
    cursor_plane_id = 35,
    first_dynamic_id = 40,  // framebuffers and blobs, numbered from here
};

// Bytes of pending events per file, as the kernel's.
const uint32_t event_space = 4096;

// The cursor plane's largest image, as DRM_CAP_CURSOR_WIDTH/HEIGHT say it.
const uint32_t cursor_size = 64;

// Entries of the CRTC's gamma table, as most drivers have.
const uint32_t gamma_size = 256;

// What a plane scans out; the CRTC's x/y are the primary plane's source's.
struct plane_state {
    uint32_t fb = 0, crtc = 0;
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // 16.16 fixed point
    int32_t crtc_x = 0, crtc_y = 0;
    uint32_t crtc_w = 0, crtc_h = 0;
};

// The one CRTC: enabled with a mode, active when it also drives the output.
struct crtc_state {
    bool enable = false, active = false;
    uint32_t mode_blob = 0;
    drm_mode_modeinfo mode = {};
};

// Everything an atomic commit may change, swapped whole by commit_state.
struct kms_state {
    plane_state plane;
    crtc_state crtc;
    uint32_t connector_crtc = 0;
    uint64_t dpms = DRM_MODE_DPMS_ON;
    plane_state cursor;       // the cursor plane, placed anywhere on the CRTC
    uint32_t gamma_blob = 0;  // the CRTC's GAMMA_LUT: 0 for none (the identity)
};

// A dumb buffer: its storage, held while a handle, a framebuffer or a shared descriptor names it.
struct buffer_object {
    uint64_t size = 0;
    uint64_t offset = 0;  // its mmap offset on the card
    int64_t token = -1;
    int owner = -1;        // the file that made it
    uint32_t handles = 0;  // handles to it, in any file
    uint32_t users = 0;    // framebuffers on it
    bool shared = false;   // a descriptor of it (PRIME's dma-buf) is open somewhere
};

// A framebuffer: one plane of a buffer object with its size, format and pitch.
struct framebuffer {
    int owner;
    uint32_t width, height, format, pitch, offset;
    uint32_t object;  // key in drm_card::objects
};

// A property blob: kept while its creator or the state holds it.
struct blob {
    int owner;  // -1 once its creator let go of it
    std::vector<uint8_t> data;
};

// An event that waits for a vblank before it is queued for its file.
struct pending_event {
    int file;
    uint64_t target;  // vblank sequence it waits for
    uint32_t type;    // DRM_EVENT_VBLANK, DRM_EVENT_FLIP_COMPLETE or DRM_EVENT_CRTC_SEQUENCE
    uint64_t user_data;
};

// One open file of the card: its caps, authentication, handles and events.
struct open_file {
    bool open = false;
    int32_t pid = 0;
    int master = -1;  // the master record it belongs to
    bool was_master = false, authenticated = false;
    bool universal_planes = false, atomic = false, aspect_ratio = false;
    uint32_t magic = 0;
    bool magic_used = false;  // AUTH_MAGIC took it
    uint32_t event_space_left = event_space;
    std::map<uint32_t, uint32_t> handles;  // handle -> object key
    // The handles PRIME exported or imported, by object key: an import of a
    // buffer the file already knows so gives the same handle, as drm_prime_file_private.
    std::map<uint32_t, uint32_t> prime_handles;
    uint32_t next_handle = 1;
    std::vector<std::vector<uint8_t>> events;  // completed, not yet taken
};

// A master as drm_master is one: what its files share.
struct master_record {
    bool unique_set = false;  // SET_VERSION 1.1 or later tied it to the device
};

}  // namespace kms

// The card: its one mode, its memory, its files and masters, its objects and the state shown.
struct drm_card {
    uint32_t width = 0, height = 0;
    bool has_mode = false;
    drm_mode_modeinfo mode = {};
    uint32_t max_width = 8192, max_height = 8192;
    uint64_t memory_limit = 0, memory_used = 0;
    drm_card_storage storage = {};
    std::vector<kms::open_file> files;
    std::vector<kms::master_record> masters;
    int current_master = -1;  // the file that is master now
    uint32_t next_magic = 1;
    uint32_t next_id = kms::first_dynamic_id;
    uint32_t next_object = 1;
    uint64_t next_offset = 1ull << 32;  // where the kernel starts its mmap offsets
    std::map<uint32_t, kms::buffer_object> objects;
    std::map<uint32_t, kms::framebuffer> framebuffers;
    std::map<uint32_t, kms::blob> blobs;
    kms::kms_state state;
    bool flip_pending = false;
    std::vector<kms::pending_event> pending;
    uint64_t sequence = 0;
    int64_t sequence_ns = 0;
    uint64_t generation = 0;
    // The legacy cursor's position (drm_crtc's cursor_x/y) and the gamma table
    // GETGAMMA reads (its gamma_store): red, green then blue, a linear ramp at first.
    int32_t cursor_x = 0, cursor_y = 0;
    uint16_t gamma_store[3 * kms::gamma_size] = {};
    // The framebuffer of /dev/fb0's memory that the kernel's fbdev emulation
    // leaves on the CRTC: no file's, listed by none; 0 on a card without a mode.
    uint32_t boot_fb = 0;
};

namespace kms {

// Access to the caller's memory, one value at a time; false where it faults.
struct user_memory {
    const drm_card_memory& memory;
    template <typename value>
    bool get(uint64_t address, value* out) const {
        return memory.read(memory.context, address, out, sizeof *out);
    }
    template <typename value>
    bool put(uint64_t address, const value& in) const {
        return memory.write(memory.context, address, &in, sizeof in);
    }
    bool put_bytes(uint64_t address, const void* data, size_t length) const {
        return length == 0 || memory.write(memory.context, address, data, length);
    }
};

// ---- drm_card_objects.cpp: files, memory, blobs, the state, the mode ----

// The open file of that id, or null for one not open.
open_file* file_of(drm_card* card, int file);

// True if file is the master now.
bool is_master(const drm_card* card, int file);

// Frees the buffer object of key once no handle and no framebuffer hold it.
void release_object_if_unused(drm_card* card, uint32_t key);

// Frees the blob of id once neither its creator nor the state holds it.
void release_blob_if_unused(drm_card* card, uint32_t id);

// A new blob of owner (-1: the state's alone) holding a copy of data; its id.
uint32_t new_blob(drm_card* card, int owner, const void* data, size_t length);

// Makes next the state shown, letting go of the blob the old one held.
void commit_state(drm_card* card, const kms_state& next);

// The state with the CRTC, its plane and connector off.
kms_state disabled(kms_state state);

// The 60 Hz mode of vyx's size; false if a side does not fit a mode's 16 bits.
bool make_mode(uint32_t width, uint32_t height, drm_mode_modeinfo* mode);

// The owner given to a framebuffer that file's legacy cursor request made:
// below -1, so no file lists or removes it, and only the cursor plane holds it.
inline int internal_owner(int file) {
    return -2 - file;
}

// The state's plane of id (plane_id or cursor_plane_id), or null for no plane.
plane_state* plane_of(kms_state* state, uint32_t id);
const plane_state* plane_of(const kms_state* state, uint32_t id);

// True if two modes have the same timings, whatever their aspect ratios.
bool same_mode(const drm_mode_modeinfo& a, const drm_mode_modeinfo& b);

// A mode from user space, checked as drm_mode_convert_umode and our driver's
// mode_valid would: 0, -ERANGE or -EINVAL.
long check_user_mode(const drm_card* card, const drm_mode_modeinfo& mode);

// ---- drm_card_buffers.cpp: formats, handles, framebuffers ----

// Bytes per pixel and depth of a format the plane takes; {0, 0} for any other.
struct format_info {
    uint32_t cpp, depth;
};
format_info info_of(uint32_t format);

// Takes framebuffer id off the plane (turning the CRTC off) if shown, then frees it.
void remove_framebuffer(drm_card* card, uint32_t id);

// Drops file's handle (and its PRIME entry), freeing its buffer object if nothing else holds it.
void drop_handle(drm_card* card, open_file* file, std::map<uint32_t, uint32_t>::iterator handle);

// ---- drm_card_modeset.cpp: the CRTC, its plane and output ----

// True if the primary plane takes format.
bool plane_takes(uint32_t format);

// The cursor plane's checks of drm_atomic_plane_check and the helpers (no
// scaling, its size at most cursor_size, ARGB8888 alone): 0, -EINVAL, -ERANGE or -ENOSPC.
long check_cursor(const drm_card* card, const kms_state& state);

// drm_crtc_check_viewport: 0 if the mode fits the framebuffer from x, y, else -ENOSPC.
long check_viewport(const drm_mode_modeinfo& mode, uint32_t x, uint32_t y, const framebuffer& fb);

// Makes /dev/fb0's framebuffer (XRGB8888 of vyx's size, no storage of ours) on a
// card with a mode, which nothing frees before the card goes.
void make_boot_framebuffer(drm_card* card);

// drm_fb_helper_lastclose: connector, encoder and CRTC bound, the CRTC on in the
// card's mode, its plane showing /dev/fb0's framebuffer whole. Nothing on a card
// without a mode.
void restore_boot_state(drm_card* card);

// ---- drm_card_properties.cpp: properties and the objects they sit on ----

// The properties attached to a mode object, in the order the kernel lists them;
// false for an object that has none.
bool properties_of(uint32_t object, std::vector<uint32_t>* out);

// True if object exists with type (DRM_MODE_OBJECT_ANY: any type).
bool find_object(const drm_card* card, uint32_t id, uint32_t type);

// drm_property_change_valid_get: the value is one the property may take.
bool value_valid(const drm_card* card, uint32_t prop, uint64_t value);

// drm_mode_object_get_properties: the ids and values fit in count are written,
// count becomes how many there are; 0 or -EFAULT.
long put_properties(const drm_card* card, const user_memory& user, const open_file& file, uint32_t object, uint64_t ids,
                    uint64_t values, uint32_t* count);

// ---- drm_card_atomic.cpp: atomic state changes ----

// drm_atomic_set_property on state: 0 or -EINVAL.
long set_property(const drm_card* card, kms_state* state, uint32_t object, uint32_t prop, uint64_t value);

// The checks of drm_atomic_check_only and the helpers our driver would use:
// 0, -EINVAL, -ERANGE or -ENOSPC. event: a flip event is asked for.
long check_state(const drm_card* card, const kms_state& old, const kms_state& next, bool allow_modeset, bool event);

// drm_atomic_helper_check_plane_state's visible: the plane has a framebuffer, its
// CRTC is enabled and its CRTC rectangle overlaps the mode.
bool plane_visible(const kms_state& state);

// The same of the cursor plane.
bool cursor_visible(const kms_state& state);

// ---- drm_card_vblank.cpp: the vblank counter and its events ----

// True if the counter at sequence has reached target (within 2^23 behind it).
bool vblank_passed(uint64_t sequence, uint64_t target);

// Takes length bytes of file's event space; false if it is used up (ENOMEM).
bool reserve_event(open_file* file, uint32_t length);

// Queues event's bytes for its file, stamped with the card's last vblank.
void deliver(drm_card* card, const pending_event& event);

}  // namespace kms
