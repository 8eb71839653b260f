#include "devices/drm/drm_card.h"

#include <libdrm/drm_fourcc.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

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
    prop_last = prop_dpms,
    plane_id = 31,
    crtc_id = 32,
    encoder_id = 33,
    connector_id = 34,
    first_dynamic_id = 40,
};

const uint32_t plane_formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_ABGR8888,
                                  DRM_FORMAT_RGB565};

// Bytes per pixel and depth of the formats the plane takes; 0 for any other.
struct format_info {
    uint32_t cpp, depth;
};
format_info info_of(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_XRGB8888:
        case DRM_FORMAT_XBGR8888:
            return {4, 24};
        case DRM_FORMAT_ARGB8888:
        case DRM_FORMAT_ABGR8888:
            return {4, 32};
        case DRM_FORMAT_RGB565:
            return {2, 16};
        default:
            return {0, 0};
    }
}

// Every format the kernel knows that ADDFB2 may name, even those no plane takes.
bool kernel_knows_format(uint32_t format) {
    switch (format) {
        case DRM_FORMAT_C8:
        case DRM_FORMAT_RGB332:
        case DRM_FORMAT_XRGB1555:
        case DRM_FORMAT_ARGB1555:
        case DRM_FORMAT_RGB888:
        case DRM_FORMAT_BGR888:
        case DRM_FORMAT_RGBX8888:
        case DRM_FORMAT_BGRX8888:
        case DRM_FORMAT_RGBA8888:
        case DRM_FORMAT_BGRA8888:
        case DRM_FORMAT_XRGB2101010:
        case DRM_FORMAT_ARGB2101010:
        case DRM_FORMAT_NV12:
        case DRM_FORMAT_YUYV:
            return true;
        default:
            return info_of(format).cpp != 0;
    }
}

const uint64_t page_size = 4096;
const uint64_t plane_type_primary = 1;   // the uapi's value of the plane's "type"
const uint32_t connector_connected = 1;  // the kernel's connector_status_connected
const uint32_t subpixel_unknown = 0;     // the kernel's SubPixelUnknown
const uint32_t event_space = 4096;       // bytes of pending events per file, as the kernel's
const uint32_t max_blob_bytes = 1u << 20;

struct plane_state {
    uint32_t fb = 0, crtc = 0;
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // 16.16 fixed point
    int32_t crtc_x = 0, crtc_y = 0;
    uint32_t crtc_w = 0, crtc_h = 0;
};

struct crtc_state {
    bool enable = false, active = false;
    uint32_t mode_blob = 0;
    drm_mode_modeinfo mode = {};
};

struct kms_state {
    plane_state plane;
    crtc_state crtc;
    uint32_t connector_crtc = 0;
    uint64_t dpms = DRM_MODE_DPMS_ON;
};

struct buffer_object {
    uint64_t size = 0;
    uint64_t offset = 0;  // its mmap offset on the card
    int64_t token = -1;
    int owner = -1;        // the one file that may map it
    uint32_t handles = 0;  // handles to it, in any file
    uint32_t users = 0;    // framebuffers on it
};

struct framebuffer {
    int owner;
    uint32_t width, height, format, pitch, offset;
    uint32_t object;  // key in buffer_objects
};

struct blob {
    int owner;  // -1 once its creator let go of it
    std::vector<uint8_t> data;
};

struct pending_event {
    int file;
    uint64_t target;  // vblank sequence it waits for
    uint32_t type;    // DRM_EVENT_VBLANK, DRM_EVENT_FLIP_COMPLETE or DRM_EVENT_CRTC_SEQUENCE
    uint64_t user_data;
};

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
    uint32_t next_handle = 1;
    std::vector<std::vector<uint8_t>> events;  // completed, not yet taken
};

struct master_record {
    bool unique_set = false;  // SET_VERSION 1.1 or later tied it to the device
};

}  // namespace

struct drm_card {
    uint32_t width = 0, height = 0;
    bool has_mode = false;
    drm_mode_modeinfo mode = {};
    uint32_t max_width = 8192, max_height = 8192;
    uint64_t memory_limit = 0, memory_used = 0;
    drm_card_storage storage = {};
    std::vector<open_file> files;
    std::vector<master_record> masters;
    int current_master = -1;  // the file that is master now
    uint32_t next_magic = 1;
    uint32_t next_id = first_dynamic_id;
    uint32_t next_object = 1;
    uint64_t next_offset = 1ull << 32;  // where the kernel starts its mmap offsets
    std::map<uint32_t, buffer_object> objects;
    std::map<uint32_t, framebuffer> framebuffers;
    std::map<uint32_t, blob> blobs;
    kms_state state;
    bool flip_pending = false;
    std::vector<pending_event> pending;
    uint64_t sequence = 0;
    int64_t sequence_ns = 0;
    uint64_t generation = 0;
};

namespace {

// Access to the caller's memory, one value at a time.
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

// The 60 Hz mode of vyx's size; false if a side does not fit a mode's 16 bits.
bool make_mode(uint32_t width, uint32_t height, drm_mode_modeinfo* mode) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        return false;
    }
    *mode = {};
    const uint32_t hblank = width + 160 <= 65535 ? 160 : 65535 - width;
    const uint32_t vblank = height + 30 <= 65535 ? 30 : 65535 - height;
    mode->hdisplay = static_cast<uint16_t>(width);
    mode->hsync_start = static_cast<uint16_t>(width + hblank / 4);
    mode->hsync_end = static_cast<uint16_t>(width + hblank / 2);
    mode->htotal = static_cast<uint16_t>(width + hblank);
    mode->vdisplay = static_cast<uint16_t>(height);
    mode->vsync_start = static_cast<uint16_t>(height + vblank / 10);
    mode->vsync_end = static_cast<uint16_t>(height + vblank / 5);
    mode->vtotal = static_cast<uint16_t>(height + vblank);
    // The pixel clock in kHz that makes the refresh 60 Hz, rounded as the kernel rounds it.
    const uint64_t pixels = static_cast<uint64_t>(mode->htotal) * mode->vtotal;
    mode->clock = static_cast<uint32_t>((pixels * 60 + 999) / 1000);
    mode->vrefresh = 60;
    mode->flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    mode->type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    snprintf(mode->name, sizeof mode->name, "%ux%u", width, height);
    return true;
}

bool same_mode(const drm_mode_modeinfo& a, const drm_mode_modeinfo& b) {
    return a.clock == b.clock && a.hdisplay == b.hdisplay && a.hsync_start == b.hsync_start &&
           a.hsync_end == b.hsync_end && a.htotal == b.htotal && a.hskew == b.hskew && a.vdisplay == b.vdisplay &&
           a.vsync_start == b.vsync_start && a.vsync_end == b.vsync_end && a.vtotal == b.vtotal && a.vscan == b.vscan &&
           (a.flags & ~DRM_MODE_FLAG_PIC_AR_MASK) == (b.flags & ~DRM_MODE_FLAG_PIC_AR_MASK);
}

// A mode from user space, checked as drm_mode_convert_umode and our driver's
// mode_valid would: 0, -ERANGE or -EINVAL.
long check_user_mode(const drm_card* card, const drm_mode_modeinfo& mode) {
    if (mode.clock > INT32_MAX || mode.vrefresh > INT32_MAX) {
        return -ERANGE;
    }
    switch (mode.flags & DRM_MODE_FLAG_PIC_AR_MASK) {
        case DRM_MODE_FLAG_PIC_AR_NONE:
        case DRM_MODE_FLAG_PIC_AR_4_3:
        case DRM_MODE_FLAG_PIC_AR_16_9:
        case DRM_MODE_FLAG_PIC_AR_64_27:
        case DRM_MODE_FLAG_PIC_AR_256_135:
            break;
        default:
            return -EINVAL;
    }
    if ((mode.flags & ~(DRM_MODE_FLAG_ALL | DRM_MODE_FLAG_PIC_AR_MASK)) != 0 || mode.clock == 0 || mode.hdisplay == 0 ||
        mode.hsync_start < mode.hdisplay || mode.hsync_end < mode.hsync_start || mode.htotal < mode.hsync_end ||
        mode.vdisplay == 0 || mode.vsync_start < mode.vdisplay || mode.vsync_end < mode.vsync_start ||
        mode.vtotal < mode.vsync_end) {
        return -EINVAL;
    }
    // vyx shows one size: any other is a mode this output cannot drive.
    if (!card->has_mode || mode.hdisplay != card->width || mode.vdisplay != card->height) {
        return -EINVAL;
    }
    return 0;
}

open_file* file_of(drm_card* card, int file) {
    if (file < 0 || static_cast<size_t>(file) >= card->files.size() || !card->files[file].open) {
        return nullptr;
    }
    return &card->files[file];
}

bool is_master(const drm_card* card, int file) {
    return card->current_master == file;
}

// Frees what nothing holds any more.
void release_object_if_unused(drm_card* card, uint32_t key) {
    auto found = card->objects.find(key);
    if (found == card->objects.end() || found->second.handles != 0 || found->second.users != 0) {
        return;
    }
    card->memory_used -= found->second.size;
    card->storage.release(card->storage.context, found->second.token);
    card->objects.erase(found);
}

void release_blob_if_unused(drm_card* card, uint32_t id) {
    auto found = card->blobs.find(id);
    if (found != card->blobs.end() && found->second.owner < 0 && card->state.crtc.mode_blob != id) {
        card->memory_used -= found->second.data.size();
        card->blobs.erase(found);
    }
}

uint32_t new_blob(drm_card* card, int owner, const void* data, size_t length) {
    const uint32_t id = card->next_id++;
    blob& made = card->blobs[id];
    made.owner = owner;
    made.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    card->memory_used += length;
    return id;
}

// Makes next the state shown, letting go of the blob the old one held.
void commit_state(drm_card* card, const kms_state& next) {
    const uint32_t old_blob = card->state.crtc.mode_blob;
    card->state = next;
    if (old_blob != next.crtc.mode_blob) {
        release_blob_if_unused(card, old_blob);
    }
    card->generation++;
}

// The state with the CRTC, its plane and connector off.
kms_state disabled(kms_state state) {
    state.plane = plane_state();
    state.crtc = crtc_state();
    state.connector_crtc = 0;
    return state;
}

void remove_framebuffer(drm_card* card, uint32_t id) {
    auto found = card->framebuffers.find(id);
    if (found == card->framebuffers.end()) {
        return;
    }
    // As the kernel: a framebuffer in use is first taken off the planes showing it,
    // which turns a CRTC whose primary plane it was off.
    if (card->state.plane.fb == id) {
        commit_state(card, disabled(card->state));
    }
    const uint32_t object = found->second.object;
    card->framebuffers.erase(found);
    card->objects[object].users--;
    release_object_if_unused(card, object);
}

void drop_handle(drm_card* card, open_file* file, std::map<uint32_t, uint32_t>::iterator handle) {
    const uint32_t object = handle->second;
    file->handles.erase(handle);
    card->objects[object].handles--;
    release_object_if_unused(card, object);
}

// The queued event's bytes for file; false if its space is used up (ENOMEM).
bool reserve_event(open_file* file, uint32_t length) {
    if (file->event_space_left < length) {
        return false;
    }
    file->event_space_left -= length;
    return true;
}

void deliver(drm_card* card, const pending_event& event) {
    open_file* file = file_of(card, event.file);
    if (file == nullptr) {
        return;
    }
    std::vector<uint8_t> bytes;
    if (event.type == DRM_EVENT_CRTC_SEQUENCE) {
        drm_event_crtc_sequence body = {};
        body.base.type = DRM_EVENT_CRTC_SEQUENCE;
        body.base.length = sizeof body;
        body.user_data = event.user_data;
        body.time_ns = card->sequence_ns;
        body.sequence = card->sequence;
        bytes.assign(reinterpret_cast<uint8_t*>(&body), reinterpret_cast<uint8_t*>(&body) + sizeof body);
    } else {
        drm_event_vblank body = {};
        body.base.type = event.type;
        body.base.length = sizeof body;
        body.user_data = event.user_data;
        body.tv_sec = static_cast<uint32_t>(card->sequence_ns / 1000000000);
        body.tv_usec = static_cast<uint32_t>(card->sequence_ns % 1000000000 / 1000);
        body.sequence = static_cast<uint32_t>(card->sequence);
        body.crtc_id = crtc_id;
        bytes.assign(reinterpret_cast<uint8_t*>(&body), reinterpret_cast<uint8_t*>(&body) + sizeof body);
    }
    file->events.push_back(std::move(bytes));
}

// ---- Properties ------------------------------------------------------------

struct property_enum {
    uint64_t value;
    const char* name;
};

struct property_info {
    const char* name;
    uint32_t flags;
    std::vector<uint64_t> values;  // range: min, max; object: its type; enum: the values
    std::vector<property_enum> enums;
};

const property_info* property(uint32_t id) {
    static const property_info table[] = {
        {"type",
         DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE,
         {0, 1, 2},
         {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}}},
        {"FB_ID", DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC, {DRM_MODE_OBJECT_FB}, {}},
        {"CRTC_ID", DRM_MODE_PROP_OBJECT | DRM_MODE_PROP_ATOMIC, {DRM_MODE_OBJECT_CRTC}, {}},
        {"SRC_X", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, UINT32_MAX}, {}},
        {"SRC_Y", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, UINT32_MAX}, {}},
        {"SRC_W", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, UINT32_MAX}, {}},
        {"SRC_H", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, UINT32_MAX}, {}},
        {"CRTC_X",
         DRM_MODE_PROP_SIGNED_RANGE | DRM_MODE_PROP_ATOMIC,
         {static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), INT32_MAX},
         {}},
        {"CRTC_Y",
         DRM_MODE_PROP_SIGNED_RANGE | DRM_MODE_PROP_ATOMIC,
         {static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), INT32_MAX},
         {}},
        {"CRTC_W", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, INT32_MAX}, {}},
        {"CRTC_H", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, INT32_MAX}, {}},
        {"ACTIVE", DRM_MODE_PROP_RANGE | DRM_MODE_PROP_ATOMIC, {0, 1}, {}},
        {"MODE_ID", DRM_MODE_PROP_BLOB | DRM_MODE_PROP_ATOMIC, {}, {}},
        {"DPMS",
         DRM_MODE_PROP_ENUM,
         {0, 1, 2, 3},
         {{DRM_MODE_DPMS_ON, "On"},
          {DRM_MODE_DPMS_STANDBY, "Standby"},
          {DRM_MODE_DPMS_SUSPEND, "Suspend"},
          {DRM_MODE_DPMS_OFF, "Off"}}},
    };
    return id >= prop_type && id <= prop_last ? &table[id - prop_type] : nullptr;
}

// The properties attached to a mode object, in the order the kernel lists them;
// false for an object that has none.
bool properties_of(uint32_t object, std::vector<uint32_t>* out) {
    switch (object) {
        case plane_id:
            *out = {prop_type,  prop_fb_id,  prop_crtc_id, prop_src_x,  prop_src_y, prop_src_w,
                    prop_src_h, prop_crtc_x, prop_crtc_y,  prop_crtc_w, prop_crtc_h};
            return true;
        case crtc_id:
            *out = {prop_active, prop_mode_id};
            return true;
        case connector_id:
            *out = {prop_dpms, prop_crtc_id};
            return true;
        default:
            return false;
    }
}

uint64_t property_value(const kms_state& state, uint32_t object, uint32_t prop) {
    const plane_state& plane = state.plane;
    switch (prop) {
        case prop_type:
            return plane_type_primary;
        case prop_fb_id:
            return plane.fb;
        case prop_crtc_id:
            return object == connector_id ? state.connector_crtc : plane.crtc;
        case prop_src_x:
            return plane.src_x;
        case prop_src_y:
            return plane.src_y;
        case prop_src_w:
            return plane.src_w;
        case prop_src_h:
            return plane.src_h;
        case prop_crtc_x:
            return static_cast<uint64_t>(static_cast<int64_t>(plane.crtc_x));
        case prop_crtc_y:
            return static_cast<uint64_t>(static_cast<int64_t>(plane.crtc_y));
        case prop_crtc_w:
            return plane.crtc_w;
        case prop_crtc_h:
            return plane.crtc_h;
        case prop_active:
            return state.crtc.active ? 1 : 0;
        case prop_mode_id:
            return state.crtc.mode_blob;
        case prop_dpms:
            return state.dpms;
        default:
            return 0;
    }
}

// The type of a mode object id, or 0 when there is none of that id.
uint32_t object_type(const drm_card* card, uint32_t id) {
    if (id >= prop_type && id <= prop_last) {
        return DRM_MODE_OBJECT_PROPERTY;
    }
    switch (id) {
        case plane_id:
            return DRM_MODE_OBJECT_PLANE;
        case crtc_id:
            return DRM_MODE_OBJECT_CRTC;
        case encoder_id:
            return DRM_MODE_OBJECT_ENCODER;
        case connector_id:
            return DRM_MODE_OBJECT_CONNECTOR;
        default:
            break;
    }
    if (card->framebuffers.count(id) != 0) {
        return DRM_MODE_OBJECT_FB;
    }
    if (card->blobs.count(id) != 0) {
        return DRM_MODE_OBJECT_BLOB;
    }
    return 0;
}

// True if object exists with type (DRM_MODE_OBJECT_ANY: any type).
bool find_object(const drm_card* card, uint32_t id, uint32_t type) {
    const uint32_t found = object_type(card, id);
    return found != 0 && (type == DRM_MODE_OBJECT_ANY || type == found);
}

// drm_mode_object_get_properties: the ids and values fit in count are written,
// count becomes how many there are.
long put_properties(const drm_card* card, const user_memory& user, const open_file& file, uint32_t object, uint64_t ids,
                    uint64_t values, uint32_t* count) {
    std::vector<uint32_t> props;
    properties_of(object, &props);
    uint32_t listed = 0;
    for (const uint32_t prop : props) {
        if ((property(prop)->flags & DRM_MODE_PROP_ATOMIC) != 0 && !file.atomic) {
            continue;
        }
        if (*count > listed) {
            if (!user.put(ids + 4ull * listed, prop) ||
                !user.put(values + 8ull * listed, property_value(card->state, object, prop))) {
                return -EFAULT;
            }
        }
        listed++;
    }
    *count = listed;
    return 0;
}

// drm_property_change_valid_get: the value is one the property may take.
bool value_valid(const drm_card* card, uint32_t prop, uint64_t value) {
    const property_info* info = property(prop);
    if ((info->flags & DRM_MODE_PROP_IMMUTABLE) != 0) {
        return false;
    }
    if ((info->flags & DRM_MODE_PROP_RANGE) != 0) {
        return value >= info->values[0] && value <= info->values[1];
    }
    if ((info->flags & DRM_MODE_PROP_EXTENDED_TYPE) == DRM_MODE_PROP_SIGNED_RANGE) {
        const int64_t signed_value = static_cast<int64_t>(value);
        return signed_value >= static_cast<int64_t>(info->values[0]) &&
               signed_value <= static_cast<int64_t>(info->values[1]);
    }
    if ((info->flags & DRM_MODE_PROP_ENUM) != 0) {
        for (const uint64_t allowed : info->values) {
            if (allowed == value) {
                return true;
            }
        }
        return false;
    }
    if ((info->flags & DRM_MODE_PROP_BLOB) != 0) {
        return value == 0 || (value <= UINT32_MAX && card->blobs.count(static_cast<uint32_t>(value)) != 0);
    }
    if ((info->flags & DRM_MODE_PROP_EXTENDED_TYPE) == DRM_MODE_PROP_OBJECT) {
        return value == 0 || (value <= UINT32_MAX &&
                              find_object(card, static_cast<uint32_t>(value), static_cast<uint32_t>(info->values[0])));
    }
    return false;
}

// drm_atomic_set_property on state: 0 or -EINVAL.
long set_property(const drm_card* card, kms_state* state, uint32_t object, uint32_t prop, uint64_t value) {
    if (!value_valid(card, prop, value)) {
        return -EINVAL;
    }
    plane_state& plane = state->plane;
    const uint32_t value32 = static_cast<uint32_t>(value);
    if (object == plane_id) {
        switch (prop) {
            case prop_fb_id:
                plane.fb = value32;
                return 0;
            case prop_crtc_id:
                plane.crtc = value32;
                return 0;
            case prop_src_x:
                plane.src_x = value32;
                return 0;
            case prop_src_y:
                plane.src_y = value32;
                return 0;
            case prop_src_w:
                plane.src_w = value32;
                return 0;
            case prop_src_h:
                plane.src_h = value32;
                return 0;
            case prop_crtc_x:
                plane.crtc_x = static_cast<int32_t>(static_cast<int64_t>(value));
                return 0;
            case prop_crtc_y:
                plane.crtc_y = static_cast<int32_t>(static_cast<int64_t>(value));
                return 0;
            case prop_crtc_w:
                plane.crtc_w = value32;
                return 0;
            case prop_crtc_h:
                plane.crtc_h = value32;
                return 0;
            default:
                return -EINVAL;
        }
    }
    if (object == crtc_id) {
        if (prop == prop_active) {
            state->crtc.active = value != 0;
            return 0;
        }
        if (prop == prop_mode_id) {
            if (value == 0) {
                state->crtc.mode_blob = 0;
                state->crtc.enable = false;
                state->crtc.mode = {};
                return 0;
            }
            const blob& mode_blob = card->blobs.at(value32);
            if (mode_blob.data.size() != sizeof(drm_mode_modeinfo)) {
                return -EINVAL;
            }
            drm_mode_modeinfo mode;
            memcpy(&mode, mode_blob.data.data(), sizeof mode);
            if (check_user_mode(card, mode) != 0) {
                return -EINVAL;
            }
            state->crtc.mode_blob = value32;
            state->crtc.mode = mode;
            state->crtc.enable = true;
            return 0;
        }
        return -EINVAL;
    }
    if (object == connector_id && prop == prop_crtc_id) {
        state->connector_crtc = value32;
        return 0;
    }
    // DPMS is the legacy path's alone: an atomic commit may not set it.
    return -EINVAL;
}

// The checks of drm_atomic_check_only and the helpers our driver would use:
// 0, -EINVAL, -ERANGE or -ENOSPC. event: a flip event is asked for.
long check_state(const drm_card* card, const kms_state& old, const kms_state& next, bool allow_modeset, bool event) {
    const plane_state& plane = next.plane;
    const crtc_state& crtc = next.crtc;
    if ((plane.crtc != 0) != (plane.fb != 0)) {
        return -EINVAL;
    }
    if (plane.fb != 0) {
        const framebuffer& fb = card->framebuffers.at(plane.fb);
        if (static_cast<uint64_t>(plane.crtc_w) > INT32_MAX ||
            plane.crtc_x > INT32_MAX - static_cast<int32_t>(plane.crtc_w) ||
            static_cast<uint64_t>(plane.crtc_h) > INT32_MAX ||
            plane.crtc_y > INT32_MAX - static_cast<int32_t>(plane.crtc_h)) {
            return -ERANGE;
        }
        const uint64_t fb_width = static_cast<uint64_t>(fb.width) << 16;
        const uint64_t fb_height = static_cast<uint64_t>(fb.height) << 16;
        if (plane.src_w > fb_width || plane.src_x > fb_width - plane.src_w || plane.src_h > fb_height ||
            plane.src_y > fb_height - plane.src_h) {
            return -ENOSPC;
        }
        // The primary plane neither scales nor moves: it covers the whole CRTC.
        if (plane.crtc_w == 0 || plane.crtc_h == 0 || plane.src_w != plane.crtc_w << 16 ||
            plane.src_h != plane.crtc_h << 16) {
            return -ERANGE;
        }
        if (crtc.enable) {
            const bool visible = plane.crtc_x < crtc.mode.hdisplay && plane.crtc_y < crtc.mode.vdisplay &&
                                 plane.crtc_x + static_cast<int64_t>(plane.crtc_w) > 0 &&
                                 plane.crtc_y + static_cast<int64_t>(plane.crtc_h) > 0;
            if (visible && (plane.crtc_x != 0 || plane.crtc_y != 0 || plane.crtc_w != crtc.mode.hdisplay ||
                            plane.crtc_h != crtc.mode.vdisplay)) {
                return -EINVAL;
            }
        }
    }
    if (crtc.active && !crtc.enable) {
        return -EINVAL;
    }
    if (event && !crtc.active && !old.crtc.active) {
        return -EINVAL;
    }
    // An enabled CRTC drives the connector and only it; a disabled one none.
    if (crtc.enable != (next.connector_crtc == crtc_id)) {
        return -EINVAL;
    }
    const bool needs_modeset = crtc.enable != old.crtc.enable || crtc.active != old.crtc.active ||
                               !same_mode(crtc.mode, old.crtc.mode) || next.connector_crtc != old.connector_crtc;
    if (needs_modeset && !allow_modeset) {
        return -EINVAL;
    }
    return 0;
}

// ---- The requests ----------------------------------------------------------

struct request_context {
    drm_card* card;
    int file_id;
    open_file* file;
    const drm_card_caller& caller;
    user_memory user;
    drm_card_wait* wait;
};

long copy_string(const user_memory& user, uint64_t buffer, __kernel_size_t* length, const char* value) {
    const size_t actual = strlen(value);
    const size_t copied = actual < *length ? actual : *length;
    *length = actual;
    if (copied != 0 && buffer != 0 && !user.put_bytes(buffer, value, copied)) {
        return -EFAULT;
    }
    return 0;
}

long do_version(request_context& r, void* data) {
    drm_version* version = static_cast<drm_version*>(data);
    version->version_major = 1;
    version->version_minor = 0;
    version->version_patchlevel = 0;
    long result =
        copy_string(r.user, reinterpret_cast<uint64_t>(version->name), &version->name_len, DRM_CARD_DRIVER_NAME);
    if (result == 0) {
        result = copy_string(r.user, reinterpret_cast<uint64_t>(version->date), &version->date_len, "20260101");
    }
    if (result == 0) {
        result = copy_string(r.user, reinterpret_cast<uint64_t>(version->desc), &version->desc_len,
                             "vyx's window as a KMS card");
    }
    return result;
}

long do_get_unique(request_context& r, void* data) {
    drm_unique* unique = static_cast<drm_unique*>(data);
    // Empty until SET_VERSION ties the master to the device: libdrm's open by
    // name takes a card whose answer is empty as one nobody claimed yet.
    const bool set = r.file->master >= 0 && r.card->masters[r.file->master].unique_set;
    const size_t length = set ? strlen(DRM_CARD_DRIVER_NAME) : 0;
    if (unique->unique_len >= length && length != 0 &&
        !r.user.put_bytes(reinterpret_cast<uint64_t>(unique->unique), DRM_CARD_DRIVER_NAME, length)) {
        return -EFAULT;
    }
    unique->unique_len = length;
    return 0;
}

long do_get_magic(request_context& r, void* data) {
    drm_auth* auth = static_cast<drm_auth*>(data);
    if (r.file->magic == 0) {
        r.file->magic = r.card->next_magic++;
    }
    auth->magic = r.file->magic;
    return 0;
}

long do_auth_magic(request_context& r, void* data) {
    drm_auth* auth = static_cast<drm_auth*>(data);
    for (open_file& other : r.card->files) {
        // A magic is good for one AUTH_MAGIC, whether or not its file was authenticated
        // already: a master authenticating itself (weston's check that it is master) succeeds.
        if (other.open && other.magic != 0 && other.magic == auth->magic && other.master == r.file->master &&
            !other.magic_used) {
            other.authenticated = true;
            other.magic_used = true;
            return 0;
        }
    }
    return -EINVAL;
}

long do_set_version(request_context& r, void* data) {
    drm_set_version* version = static_cast<drm_set_version*>(data);
    long result = 0;
    if (version->drm_di_major != -1) {
        if (version->drm_di_major != 1 || version->drm_di_minor < 0 || version->drm_di_minor > 4) {
            result = -EINVAL;
        } else if (version->drm_di_minor >= 1) {
            r.card->masters[r.file->master].unique_set = true;
        }
    }
    if (result == 0 && version->drm_dd_major != -1 &&
        (version->drm_dd_major != 1 || version->drm_dd_minor < 0 || version->drm_dd_minor > 0)) {
        result = -EINVAL;
    }
    version->drm_di_major = 1;
    version->drm_di_minor = 4;
    version->drm_dd_major = 1;
    version->drm_dd_minor = 0;
    return result;
}

// drm_master_check_perm: a file may take mastership back in the process that
// had it; anyone else needs CAP_SYS_ADMIN.
long master_permission(const request_context& r) {
    if (r.file->was_master && r.file->pid == r.caller.pid) {
        return 0;
    }
    return r.caller.privileged ? 0 : -EACCES;
}

long do_set_master(request_context& r, void*) {
    const long permission = master_permission(r);
    if (permission != 0) {
        return permission;
    }
    if (is_master(r.card, r.file_id)) {
        return 0;
    }
    if (r.card->current_master >= 0) {
        return -EBUSY;
    }
    if (!r.file->was_master) {
        // A master of its own, as drm_new_set_master makes one.
        r.card->masters.push_back(master_record());
        r.file->master = static_cast<int>(r.card->masters.size() - 1);
    }
    r.card->current_master = r.file_id;
    r.file->was_master = true;
    r.file->authenticated = true;
    return 0;
}

long do_drop_master(request_context& r, void*) {
    const long permission = master_permission(r);
    if (permission != 0) {
        return permission;
    }
    if (!is_master(r.card, r.file_id)) {
        return -EINVAL;
    }
    r.card->current_master = -1;
    return 0;
}

long do_get_cap(request_context&, void* data) {
    drm_get_cap* cap = static_cast<drm_get_cap*>(data);
    cap->value = 0;
    switch (cap->capability) {
        case DRM_CAP_TIMESTAMP_MONOTONIC:
        case DRM_CAP_DUMB_BUFFER:
        case DRM_CAP_VBLANK_HIGH_CRTC:
        case DRM_CAP_CRTC_IN_VBLANK_EVENT:
            cap->value = 1;
            return 0;
        case DRM_CAP_DUMB_PREFERRED_DEPTH:
            cap->value = 24;
            return 0;
        case DRM_CAP_CURSOR_WIDTH:
        case DRM_CAP_CURSOR_HEIGHT:
            cap->value = 64;
            return 0;
        case DRM_CAP_PRIME:
        case DRM_CAP_SYNCOBJ:
        case DRM_CAP_SYNCOBJ_TIMELINE:
        case DRM_CAP_DUMB_PREFER_SHADOW:  // the buffers are plain memory
        case DRM_CAP_ASYNC_PAGE_FLIP:
        case DRM_CAP_PAGE_FLIP_TARGET:
        case DRM_CAP_ADDFB2_MODIFIERS:
            return 0;
        default:
            return -EINVAL;
    }
}

long do_set_client_cap(request_context& r, void* data) {
    drm_set_client_cap* cap = static_cast<drm_set_client_cap*>(data);
    switch (cap->capability) {
        case DRM_CLIENT_CAP_STEREO_3D:
            return cap->value > 1 ? -EINVAL : 0;
        case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
            if (cap->value > 1) {
                return -EINVAL;
            }
            r.file->universal_planes = cap->value != 0;
            return 0;
        case DRM_CLIENT_CAP_ATOMIC:
            if (cap->value > 2) {
                return -EINVAL;
            }
            r.file->atomic = r.file->universal_planes = r.file->aspect_ratio = cap->value != 0;
            return 0;
        case DRM_CLIENT_CAP_ASPECT_RATIO:
            if (cap->value > 1) {
                return -EINVAL;
            }
            r.file->aspect_ratio = cap->value != 0;
            return 0;
        case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
            return !r.file->atomic || cap->value > 1 ? -EINVAL : 0;
        default:
            return -EINVAL;
    }
}

// Writes the one id of a list when count has room; count becomes 1 either way.
long put_one_id(const user_memory& user, uint64_t array, uint32_t* count, uint32_t id) {
    if (*count >= 1 && !user.put(array, id)) {
        return -EFAULT;
    }
    *count = 1;
    return 0;
}

long do_get_resources(request_context& r, void* data) {
    drm_mode_card_res* res = static_cast<drm_mode_card_res*>(data);
    uint32_t listed = 0;
    for (const auto& entry : r.card->framebuffers) {
        if (entry.second.owner != r.file_id) {
            continue;
        }
        if (listed < res->count_fbs && !r.user.put(res->fb_id_ptr + 4ull * listed, entry.first)) {
            return -EFAULT;
        }
        listed++;
    }
    res->count_fbs = listed;
    res->min_width = 1;
    res->min_height = 1;
    res->max_width = r.card->max_width;
    res->max_height = r.card->max_height;
    if (put_one_id(r.user, res->crtc_id_ptr, &res->count_crtcs, crtc_id) != 0 ||
        put_one_id(r.user, res->encoder_id_ptr, &res->count_encoders, encoder_id) != 0 ||
        put_one_id(r.user, res->connector_id_ptr, &res->count_connectors, connector_id) != 0) {
        return -EFAULT;
    }
    return 0;
}

long do_get_connector(request_context& r, void* data) {
    drm_mode_get_connector* out = static_cast<drm_mode_get_connector*>(data);
    if (out->connector_id != connector_id) {
        return -ENOENT;
    }
    // Arrays are filled only when they have room for all: the two-call protocol.
    if (out->count_encoders >= 1 && !r.user.put(out->encoders_ptr, static_cast<uint32_t>(encoder_id))) {
        return -EFAULT;
    }
    out->count_encoders = 1;
    out->connector_type = DRM_MODE_CONNECTOR_VIRTUAL;
    out->connector_type_id = 1;
    out->mm_width = 0;
    out->mm_height = 0;
    out->subpixel = subpixel_unknown;
    out->connection = connector_connected;
    const uint32_t modes = r.card->has_mode ? 1 : 0;
    if (modes != 0 && out->count_modes >= modes && !r.user.put(out->modes_ptr, r.card->mode)) {
        return -EFAULT;
    }
    out->count_modes = modes;
    out->encoder_id = r.card->state.connector_crtc != 0 ? static_cast<uint32_t>(encoder_id) : 0u;
    return put_properties(r.card, r.user, *r.file, connector_id, out->props_ptr, out->prop_values_ptr,
                          &out->count_props);
}

long do_get_encoder(request_context& r, void* data) {
    drm_mode_get_encoder* out = static_cast<drm_mode_get_encoder*>(data);
    if (out->encoder_id != encoder_id) {
        return -ENOENT;
    }
    out->crtc_id = r.card->state.connector_crtc;
    out->encoder_type = DRM_MODE_ENCODER_VIRTUAL;
    out->possible_crtcs = 1;
    out->possible_clones = 1;
    return 0;
}

long do_get_crtc(request_context& r, void* data) {
    drm_mode_crtc* out = static_cast<drm_mode_crtc*>(data);
    if (out->crtc_id != crtc_id) {
        return -ENOENT;
    }
    const kms_state& state = r.card->state;
    out->gamma_size = 0;
    out->fb_id = state.plane.fb;
    out->x = state.plane.src_x >> 16;
    out->y = state.plane.src_y >> 16;
    if (state.crtc.enable) {
        out->mode = state.crtc.mode;
        if (!r.file->aspect_ratio) {
            out->mode.flags &= ~DRM_MODE_FLAG_PIC_AR_MASK;
        }
        out->mode_valid = 1;
    } else {
        out->mode = {};
        out->mode_valid = 0;
    }
    return 0;
}

// drm_crtc_check_viewport: the mode fits the framebuffer from x, y.
long check_viewport(const drm_mode_modeinfo& mode, uint32_t x, uint32_t y, const framebuffer& fb) {
    if (mode.hdisplay > fb.width || mode.vdisplay > fb.height || x > fb.width - mode.hdisplay ||
        y > fb.height - mode.vdisplay) {
        return -ENOSPC;
    }
    return 0;
}

bool plane_takes(uint32_t format) {
    for (const uint32_t taken : plane_formats) {
        if (taken == format) {
            return true;
        }
    }
    return false;
}

long do_set_crtc(request_context& r, void* data) {
    drm_mode_crtc* request = static_cast<drm_mode_crtc*>(data);
    if ((request->x & 0xffff0000u) != 0 || (request->y & 0xffff0000u) != 0) {
        return -ERANGE;
    }
    if (request->crtc_id != crtc_id) {
        return -ENOENT;
    }
    kms_state next = r.card->state;
    uint32_t fb_id = 0;
    if (request->mode_valid != 0) {
        fb_id = request->fb_id == UINT32_MAX ? r.card->state.plane.fb : request->fb_id;
        if (request->fb_id == UINT32_MAX && fb_id == 0) {
            return -EINVAL;
        }
        if (r.card->framebuffers.count(fb_id) == 0) {
            return -ENOENT;
        }
        const long mode_check = check_user_mode(r.card, request->mode);
        if (mode_check != 0) {
            return mode_check;
        }
        const framebuffer& fb = r.card->framebuffers.at(fb_id);
        if (!plane_takes(fb.format)) {
            return -EINVAL;
        }
        const long viewport = check_viewport(request->mode, request->x, request->y, fb);
        if (viewport != 0) {
            return viewport;
        }
    }
    if (request->count_connectors == 0 && request->mode_valid != 0) {
        return -EINVAL;
    }
    if (request->count_connectors > 0 && request->mode_valid == 0) {
        return -EINVAL;
    }
    if (request->count_connectors > 1) {
        return -EINVAL;
    }
    if (request->count_connectors == 1) {
        uint32_t connector = 0;
        if (!r.user.get(request->set_connectors_ptr, &connector)) {
            return -EFAULT;
        }
        if (connector != connector_id) {
            return -ENOENT;
        }
    }
    if (request->mode_valid == 0) {
        next = disabled(next);
        commit_state(r.card, next);
        return 0;
    }
    const drm_mode_modeinfo& mode = request->mode;
    next.crtc.enable = next.crtc.active = true;
    next.crtc.mode = mode;
    next.plane.fb = fb_id;
    next.plane.crtc = crtc_id;
    next.plane.src_x = request->x << 16;
    next.plane.src_y = request->y << 16;
    next.plane.src_w = static_cast<uint32_t>(mode.hdisplay) << 16;
    next.plane.src_h = static_cast<uint32_t>(mode.vdisplay) << 16;
    next.plane.crtc_x = next.plane.crtc_y = 0;
    next.plane.crtc_w = mode.hdisplay;
    next.plane.crtc_h = mode.vdisplay;
    next.connector_crtc = crtc_id;
    next.dpms = DRM_MODE_DPMS_ON;
    // The legacy path hands the mode to the atomic state as an anonymous blob.
    if (r.card->state.crtc.mode_blob == 0 || !same_mode(r.card->state.crtc.mode, mode)) {
        next.crtc.mode_blob = new_blob(r.card, -1, &mode, sizeof mode);
    }
    commit_state(r.card, next);
    return 0;
}

long do_cursor(request_context&, void* data) {
    drm_mode_cursor* cursor = static_cast<drm_mode_cursor*>(data);
    if (cursor->flags == 0 || (cursor->flags & ~DRM_MODE_CURSOR_FLAGS) != 0) {
        return -EINVAL;
    }
    if (cursor->crtc_id != crtc_id) {
        return -ENOENT;
    }
    // A CRTC without a cursor: no image to set (ENXIO), no position to move to (EFAULT).
    if ((cursor->flags & DRM_MODE_CURSOR_BO) != 0) {
        return -ENXIO;
    }
    return -EFAULT;
}

// The CRTC has no gamma table: its size is 0, and setting one is not implemented.
long do_get_gamma(request_context&, void* data) {
    drm_mode_crtc_lut* lut = static_cast<drm_mode_crtc_lut*>(data);
    if (lut->crtc_id != crtc_id) {
        return -ENOENT;
    }
    return lut->gamma_size != 0 ? -EINVAL : 0;
}

long do_set_gamma(request_context&, void* data) {
    drm_mode_crtc_lut* lut = static_cast<drm_mode_crtc_lut*>(data);
    return lut->crtc_id != crtc_id ? -ENOENT : -ENOSYS;
}

long do_get_plane_resources(request_context& r, void* data) {
    drm_mode_get_plane_res* res = static_cast<drm_mode_get_plane_res*>(data);
    // Without universal planes a client sees overlays only, and we have none.
    if (!r.file->universal_planes) {
        res->count_planes = 0;
        return 0;
    }
    return put_one_id(r.user, res->plane_id_ptr, &res->count_planes, plane_id);
}

long do_get_plane(request_context& r, void* data) {
    drm_mode_get_plane* out = static_cast<drm_mode_get_plane*>(data);
    if (out->plane_id != plane_id) {
        return -ENOENT;
    }
    out->crtc_id = r.card->state.plane.crtc;
    out->fb_id = r.card->state.plane.fb;
    out->possible_crtcs = 1;
    out->gamma_size = 0;
    const uint32_t count = sizeof plane_formats / sizeof plane_formats[0];
    if (out->count_format_types >= count && !r.user.put(out->format_type_ptr, plane_formats)) {
        return -EFAULT;
    }
    out->count_format_types = count;
    return 0;
}

long do_get_property(request_context& r, void* data) {
    drm_mode_get_property* out = static_cast<drm_mode_get_property*>(data);
    const property_info* info = property(out->prop_id);
    if (info == nullptr) {
        return -ENOENT;
    }
    memset(out->name, 0, sizeof out->name);
    strncpy(out->name, info->name, sizeof out->name - 1);
    out->flags = info->flags;
    const uint32_t value_count = static_cast<uint32_t>(info->values.size());
    for (uint32_t i = 0; i < value_count; i++) {
        if (i < out->count_values && !r.user.put(out->values_ptr + 8ull * i, info->values[i])) {
            return -EFAULT;
        }
    }
    out->count_values = value_count;
    if ((info->flags & DRM_MODE_PROP_ENUM) != 0) {
        uint32_t listed = 0;
        for (const property_enum& entry : info->enums) {
            if (listed < out->count_enum_blobs) {
                drm_mode_property_enum written = {};
                written.value = entry.value;
                strncpy(written.name, entry.name, sizeof written.name - 1);
                if (!r.user.put(out->enum_blob_ptr + sizeof written * listed, written)) {
                    return -EFAULT;
                }
            }
            listed++;
        }
        out->count_enum_blobs = listed;
    }
    if ((info->flags & DRM_MODE_PROP_BLOB) != 0) {
        out->count_enum_blobs = 0;
    }
    return 0;
}

long do_get_blob(request_context& r, void* data) {
    drm_mode_get_blob* out = static_cast<drm_mode_get_blob*>(data);
    auto found = r.card->blobs.find(out->blob_id);
    if (found == r.card->blobs.end()) {
        return -ENOENT;
    }
    const std::vector<uint8_t>& bytes = found->second.data;
    if (out->length == bytes.size()) {
        return r.user.put_bytes(out->data, bytes.data(), bytes.size()) ? 0 : -EFAULT;
    }
    out->length = static_cast<uint32_t>(bytes.size());
    return 0;
}

long do_create_blob(request_context& r, void* data) {
    drm_mode_create_blob* request = static_cast<drm_mode_create_blob*>(data);
    if (request->length == 0 || request->length > INT32_MAX) {
        return -EINVAL;
    }
    if (request->length > max_blob_bytes || r.card->memory_used + request->length > r.card->memory_limit) {
        return -ENOMEM;
    }
    std::vector<uint8_t> bytes(request->length);
    if (!r.user.memory.read(r.user.memory.context, request->data, bytes.data(), bytes.size())) {
        return -EFAULT;
    }
    request->blob_id = new_blob(r.card, r.file_id, bytes.data(), bytes.size());
    return 0;
}

long do_destroy_blob(request_context& r, void* data) {
    drm_mode_destroy_blob* request = static_cast<drm_mode_destroy_blob*>(data);
    auto found = r.card->blobs.find(request->blob_id);
    if (found == r.card->blobs.end()) {
        return -EINVAL;
    }
    if (found->second.owner != r.file_id) {
        return -EPERM;
    }
    found->second.owner = -1;
    release_blob_if_unused(r.card, request->blob_id);
    return 0;
}

long do_obj_get_properties(request_context& r, void* data) {
    drm_mode_obj_get_properties* request = static_cast<drm_mode_obj_get_properties*>(data);
    if (!find_object(r.card, request->obj_id, request->obj_type)) {
        return -ENOENT;
    }
    std::vector<uint32_t> props;
    if (!properties_of(request->obj_id, &props)) {
        return -EINVAL;
    }
    return put_properties(r.card, r.user, *r.file, request->obj_id, request->props_ptr, request->prop_values_ptr,
                          &request->count_props);
}

// DPMS through the legacy path: off turns the CRTC's output off, on back on.
long set_dpms(drm_card* card, uint64_t value) {
    if (!value_valid(card, prop_dpms, value)) {
        return -EINVAL;
    }
    const uint64_t mode = value == DRM_MODE_DPMS_ON ? DRM_MODE_DPMS_ON : DRM_MODE_DPMS_OFF;
    if (card->state.dpms == mode) {
        return 0;
    }
    kms_state next = card->state;
    next.dpms = mode;
    if (next.connector_crtc != 0) {
        next.crtc.active = mode == DRM_MODE_DPMS_ON && next.crtc.enable;
    }
    commit_state(card, next);
    return 0;
}

long set_object_property(request_context& r, uint32_t object, uint32_t type, uint32_t prop, uint64_t value) {
    if (!find_object(r.card, object, type)) {
        return -ENOENT;
    }
    std::vector<uint32_t> props;
    if (!properties_of(object, &props)) {
        return -EINVAL;
    }
    bool attached = false;
    for (const uint32_t candidate : props) {
        attached = attached || candidate == prop;
    }
    if (!attached) {
        return -EINVAL;
    }
    if (object == connector_id && prop == prop_dpms) {
        return set_dpms(r.card, value);
    }
    kms_state next = r.card->state;
    long result = set_property(r.card, &next, object, prop, value);
    if (result == 0) {
        result = check_state(r.card, r.card->state, next, true, false);
    }
    if (result == 0) {
        commit_state(r.card, next);
    }
    return result;
}

long do_obj_set_property(request_context& r, void* data) {
    drm_mode_obj_set_property* request = static_cast<drm_mode_obj_set_property*>(data);
    return set_object_property(r, request->obj_id, request->obj_type, request->prop_id, request->value);
}

long do_connector_set_property(request_context& r, void* data) {
    drm_mode_connector_set_property* request = static_cast<drm_mode_connector_set_property*>(data);
    return set_object_property(r, request->connector_id, DRM_MODE_OBJECT_CONNECTOR, request->prop_id, request->value);
}

long do_atomic(request_context& r, void* data) {
    drm_mode_atomic* request = static_cast<drm_mode_atomic*>(data);
    if (!r.file->atomic) {
        return -EINVAL;
    }
    if ((request->flags & ~DRM_MODE_ATOMIC_FLAGS) != 0 || request->reserved != 0 ||
        (request->flags & DRM_MODE_PAGE_FLIP_ASYNC) != 0) {
        return -EINVAL;
    }
    const bool test_only = (request->flags & DRM_MODE_ATOMIC_TEST_ONLY) != 0;
    const bool event = (request->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
    if (test_only && event) {
        return -EINVAL;
    }
    kms_state next = r.card->state;
    bool crtc_touched = false;
    uint64_t copied_props = 0;
    for (uint32_t i = 0; i < request->count_objs; i++) {
        uint32_t object = 0, count_props = 0;
        if (!r.user.get(request->objs_ptr + 4ull * i, &object)) {
            return -EFAULT;
        }
        std::vector<uint32_t> props;
        if (!find_object(r.card, object, DRM_MODE_OBJECT_ANY) || !properties_of(object, &props)) {
            return -ENOENT;
        }
        if (!r.user.get(request->count_props_ptr + 4ull * i, &count_props)) {
            return -EFAULT;
        }
        crtc_touched = true;  // every object we have belongs to the one CRTC
        for (uint32_t j = 0; j < count_props; j++, copied_props++) {
            uint32_t prop = 0;
            uint64_t value = 0;
            if (!r.user.get(request->props_ptr + 4 * copied_props, &prop)) {
                return -EFAULT;
            }
            bool attached = false;
            for (const uint32_t candidate : props) {
                attached = attached || candidate == prop;
            }
            if (!attached) {
                return -ENOENT;
            }
            if (!r.user.get(request->prop_values_ptr + 8 * copied_props, &value)) {
                return -EFAULT;
            }
            const long result = set_property(r.card, &next, object, prop, value);
            if (result != 0) {
                return result;
            }
        }
    }
    const bool wants_event = event && crtc_touched;
    const long check =
        check_state(r.card, r.card->state, next, (request->flags & DRM_MODE_ATOMIC_ALLOW_MODESET) != 0, wants_event);
    if (check != 0 || test_only) {
        return check;
    }
    if ((request->flags & DRM_MODE_ATOMIC_NONBLOCK) != 0 && r.card->flip_pending) {
        return -EBUSY;
    }
    if (wants_event) {
        if (r.card->flip_pending || !reserve_event(r.file, sizeof(drm_event_vblank))) {
            return r.card->flip_pending ? -EBUSY : -ENOMEM;
        }
        r.card->flip_pending = true;
        r.card->pending.push_back({r.file_id, r.card->sequence + 1, DRM_EVENT_FLIP_COMPLETE, request->user_data});
    }
    commit_state(r.card, next);
    // A blocking commit returns once the vblank that shows it has come, as the
    // kernel's atomic helpers wait for it.
    if ((request->flags & DRM_MODE_ATOMIC_NONBLOCK) == 0 && r.wait != nullptr) {
        r.wait->target = r.card->sequence + 1;
        r.wait->write_back = false;
        return drm_card_waits;
    }
    return 0;
}

long do_page_flip(request_context& r, void* data) {
    drm_mode_crtc_page_flip_target* flip = static_cast<drm_mode_crtc_page_flip_target*>(data);
    if ((flip->flags & ~DRM_MODE_PAGE_FLIP_FLAGS) != 0 || (flip->flags & DRM_MODE_PAGE_FLIP_ASYNC) != 0 ||
        (flip->flags & DRM_MODE_PAGE_FLIP_TARGET) != 0) {
        return -EINVAL;
    }
    if (flip->crtc_id != crtc_id) {
        return -ENOENT;
    }
    const kms_state& state = r.card->state;
    if (state.plane.fb == 0) {
        return -EBUSY;
    }
    auto found = r.card->framebuffers.find(flip->fb_id);
    if (found == r.card->framebuffers.end()) {
        return -ENOENT;
    }
    const long viewport =
        check_viewport(state.crtc.mode, state.plane.src_x >> 16, state.plane.src_y >> 16, found->second);
    if (viewport != 0) {
        return viewport;
    }
    if (found->second.format != r.card->framebuffers.at(state.plane.fb).format) {
        return -EINVAL;
    }
    const bool event = (flip->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
    if (event && !state.crtc.active) {
        return -EINVAL;
    }
    if (r.card->flip_pending) {
        return -EBUSY;
    }
    if (event) {
        if (!reserve_event(r.file, sizeof(drm_event_vblank))) {
            return -ENOMEM;
        }
        r.card->pending.push_back({r.file_id, r.card->sequence + 1, DRM_EVENT_FLIP_COMPLETE, flip->user_data});
    }
    // The flip itself counts as pending until the next vblank, event or not.
    r.card->flip_pending = true;
    kms_state next = state;
    next.plane.fb = flip->fb_id;
    commit_state(r.card, next);
    return 0;
}

// Handles of one file, refused past 2^31 as idr does.
long new_handle(drm_card* card, open_file* file, uint32_t object, uint32_t* handle) {
    if (file->next_handle > INT32_MAX) {
        return -ENOSPC;
    }
    *handle = file->next_handle++;
    file->handles[*handle] = object;
    card->objects[object].handles++;
    return 0;
}

long do_create_dumb(request_context& r, void* data) {
    drm_mode_create_dumb* request = static_cast<drm_mode_create_dumb*>(data);
    if (request->width == 0 || request->height == 0 || request->bpp == 0) {
        return -EINVAL;
    }
    if (request->bpp > UINT32_MAX - 8) {
        return -EINVAL;
    }
    const uint32_t cpp = (request->bpp + 7) / 8;
    if (cpp > UINT32_MAX / request->width) {
        return -EINVAL;
    }
    const uint32_t stride = cpp * request->width;
    if (request->height > UINT32_MAX / stride) {
        return -EINVAL;
    }
    const uint64_t size = static_cast<uint64_t>(request->height) * stride;
    if (((size + page_size - 1) & ~(page_size - 1) & 0xffffffffull) == 0) {
        return -EINVAL;
    }
    request->handle = 0;
    request->pitch = 0;
    request->size = 0;
    // The generic dumb helpers' pitch: width * bpp bits rounded up to whole bytes,
    // no further alignment; the size is pitch * height rounded up to a page.
    const uint64_t pitch = (static_cast<uint64_t>(request->width) * request->bpp + 7) / 8;
    const uint64_t bytes = (pitch * request->height + page_size - 1) & ~(page_size - 1);
    if (bytes > r.card->memory_limit - r.card->memory_used) {
        return -ENOMEM;
    }
    const int64_t token = r.card->storage.allocate(r.card->storage.context, bytes);
    if (token < 0) {
        return static_cast<long>(token);
    }
    const uint32_t key = r.card->next_object++;
    buffer_object& object = r.card->objects[key];
    object.size = bytes;
    object.token = token;
    object.owner = r.file_id;
    object.offset = r.card->next_offset;
    r.card->next_offset += bytes;
    r.card->memory_used += bytes;
    uint32_t handle = 0;
    const long result = new_handle(r.card, r.file, key, &handle);
    if (result != 0) {
        release_object_if_unused(r.card, key);
        return result;
    }
    request->handle = handle;
    request->pitch = static_cast<uint32_t>(pitch);
    request->size = bytes;
    return 0;
}

long do_map_dumb(request_context& r, void* data) {
    drm_mode_map_dumb* request = static_cast<drm_mode_map_dumb*>(data);
    auto found = r.file->handles.find(request->handle);
    if (found == r.file->handles.end()) {
        return -ENOENT;
    }
    request->offset = r.card->objects.at(found->second).offset;
    return 0;
}

long do_destroy_dumb(request_context& r, void* data) {
    drm_mode_destroy_dumb* request = static_cast<drm_mode_destroy_dumb*>(data);
    auto found = r.file->handles.find(request->handle);
    if (found == r.file->handles.end()) {
        return -EINVAL;
    }
    drop_handle(r.card, r.file, found);
    return 0;
}

long do_gem_close(request_context& r, void* data) {
    drm_gem_close* request = static_cast<drm_gem_close*>(data);
    if (request->pad != 0) {
        return -EINVAL;
    }
    auto found = r.file->handles.find(request->handle);
    if (found == r.file->handles.end()) {
        return -EINVAL;
    }
    drop_handle(r.card, r.file, found);
    return 0;
}

long add_framebuffer(request_context& r, drm_mode_fb_cmd2* request) {
    if ((request->flags & ~(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS)) != 0) {
        return -EINVAL;
    }
    if (request->width < 1 || request->width > r.card->max_width || request->height < 1 ||
        request->height > r.card->max_height) {
        return -EINVAL;
    }
    // No modifiers here (ADDFB2_MODIFIERS is 0).
    if ((request->flags & DRM_MODE_FB_MODIFIERS) != 0) {
        return -EINVAL;
    }
    if (!kernel_knows_format(request->pixel_format)) {
        return -EINVAL;
    }
    const format_info info = info_of(request->pixel_format);
    if (info.cpp != 0) {
        const uint64_t min_pitch = static_cast<uint64_t>(request->width) * info.cpp;
        if (request->handles[0] == 0) {
            return -EINVAL;
        }
        if (min_pitch > UINT32_MAX) {
            return -ERANGE;
        }
        if (static_cast<uint64_t>(request->height) * request->pitches[0] + request->offsets[0] > UINT32_MAX) {
            return -ERANGE;
        }
        if (request->pitches[0] < min_pitch) {
            return -EINVAL;
        }
        if (request->modifier[0] != 0) {
            return -EINVAL;
        }
    }
    for (int i = 1; i < 4; i++) {
        if (request->modifier[i] != 0) {
            return -EINVAL;
        }
    }
    if (!plane_takes(request->pixel_format)) {
        return -EINVAL;
    }
    auto handle = r.file->handles.find(request->handles[0]);
    if (handle == r.file->handles.end()) {
        return -ENOENT;
    }
    const uint64_t min_size = static_cast<uint64_t>(request->height - 1) * request->pitches[0] +
                              static_cast<uint64_t>(request->width) * info.cpp + request->offsets[0];
    buffer_object& object = r.card->objects.at(handle->second);
    if (object.size < min_size) {
        return -EINVAL;
    }
    const uint32_t id = r.card->next_id++;
    r.card->framebuffers[id] = {r.file_id,           request->width,      request->height, request->pixel_format,
                                request->pitches[0], request->offsets[0], handle->second};
    object.users++;
    request->fb_id = id;
    return 0;
}

long do_add_fb2(request_context& r, void* data) {
    return add_framebuffer(r, static_cast<drm_mode_fb_cmd2*>(data));
}

// drm_driver_legacy_fb_format for the depths the plane takes; 0 for the rest.
uint32_t legacy_format(uint32_t bpp, uint32_t depth) {
    if (bpp == 32 && depth == 24) {
        return DRM_FORMAT_XRGB8888;
    }
    if (bpp == 32 && depth == 32) {
        return DRM_FORMAT_ARGB8888;
    }
    if (bpp == 16 && depth == 16) {
        return DRM_FORMAT_RGB565;
    }
    return 0;
}

long do_add_fb(request_context& r, void* data) {
    drm_mode_fb_cmd* legacy = static_cast<drm_mode_fb_cmd*>(data);
    drm_mode_fb_cmd2 request = {};
    request.pixel_format = legacy_format(legacy->bpp, legacy->depth);
    if (request.pixel_format == 0) {
        return -EINVAL;
    }
    request.width = legacy->width;
    request.height = legacy->height;
    request.pitches[0] = legacy->pitch;
    request.handles[0] = legacy->handle;
    const long result = add_framebuffer(r, &request);
    if (result == 0) {
        legacy->fb_id = request.fb_id;
    }
    return result;
}

long do_get_fb(request_context& r, void* data) {
    drm_mode_fb_cmd* out = static_cast<drm_mode_fb_cmd*>(data);
    auto found = r.card->framebuffers.find(out->fb_id);
    if (found == r.card->framebuffers.end()) {
        return -ENOENT;
    }
    const framebuffer& fb = found->second;
    out->width = fb.width;
    out->height = fb.height;
    out->depth = info_of(fb.format).depth;
    out->bpp = info_of(fb.format).cpp * 8;
    out->pitch = fb.pitch;
    out->handle = 0;
    // Only the master or the privileged get a handle to another's memory.
    if (is_master(r.card, r.file_id) || r.caller.privileged) {
        uint32_t handle = 0;
        const long result = new_handle(r.card, r.file, fb.object, &handle);
        if (result != 0) {
            return result;
        }
        out->handle = handle;
    }
    return 0;
}

long do_rm_fb(request_context& r, void* data) {
    const uint32_t id = *static_cast<uint32_t*>(data);
    auto found = r.card->framebuffers.find(id);
    if (found == r.card->framebuffers.end() || found->second.owner != r.file_id) {
        return -ENOENT;
    }
    remove_framebuffer(r.card, id);
    return 0;
}

long do_dirty_fb(request_context& r, void* data) {
    drm_mode_fb_dirty_cmd* request = static_cast<drm_mode_fb_dirty_cmd*>(data);
    if (r.card->framebuffers.count(request->fb_id) == 0) {
        return -ENOENT;
    }
    if (request->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS || (request->flags & ~DRM_MODE_FB_DIRTY_FLAGS) != 0 ||
        ((request->flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) != 0 && request->num_clips % 2 != 0) ||
        (request->num_clips != 0 && request->clips_ptr == 0)) {
        return -EINVAL;
    }
    if (r.card->state.plane.fb == request->fb_id) {
        r.card->generation++;
    }
    return 0;
}

// drm_vblank_get: a CRTC that is off has no vblanks to count.
bool vblank_on(const drm_card* card) {
    return card->state.crtc.active;
}

bool vblank_passed(uint64_t sequence, uint64_t target) {
    return sequence - target <= (1ull << 23);
}

long do_wait_vblank(request_context& r, void* data) {
    drm_wait_vblank* wait = static_cast<drm_wait_vblank*>(data);
    uint32_t type = wait->request.type;
    if ((type & _DRM_VBLANK_SIGNAL) != 0) {
        return -EINVAL;
    }
    if ((type & ~(_DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_FLAGS_MASK | _DRM_VBLANK_HIGH_CRTC_MASK)) != 0) {
        return -EINVAL;
    }
    const uint32_t high = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    const uint32_t pipe = high != 0 ? high : (type & _DRM_VBLANK_SECONDARY) != 0 ? 1 : 0;
    if (pipe >= 1) {
        return -EINVAL;
    }
    if (!vblank_on(r.card)) {
        return -EINVAL;
    }
    const uint64_t sequence = r.card->sequence;
    uint64_t target;
    if ((type & _DRM_VBLANK_RELATIVE) != 0) {
        target = sequence + wait->request.sequence;
        wait->request.sequence = static_cast<uint32_t>(target);
        wait->request.type = static_cast<drm_vblank_seq_type>(wait->request.type & ~_DRM_VBLANK_RELATIVE);
    } else {
        // widen_32_to_64: the 32-bit sequence taken as the one nearest the counter.
        target = sequence +
                 static_cast<uint64_t>(static_cast<int32_t>(wait->request.sequence - static_cast<uint32_t>(sequence)));
    }
    if ((type & _DRM_VBLANK_NEXTONMISS) != 0 && vblank_passed(sequence, target)) {
        target = sequence + 1;
        wait->request.type = static_cast<drm_vblank_seq_type>(wait->request.type & ~_DRM_VBLANK_NEXTONMISS);
        wait->request.sequence = static_cast<uint32_t>(target);
    }
    if ((type & _DRM_VBLANK_EVENT) != 0) {
        if (!reserve_event(r.file, sizeof(drm_event_vblank))) {
            return -ENOMEM;
        }
        const pending_event event = {r.file_id, target, DRM_EVENT_VBLANK, wait->request.signal};
        if (vblank_passed(sequence, target)) {
            deliver(r.card, event);
            wait->reply.sequence = static_cast<uint32_t>(sequence);
        } else {
            r.card->pending.push_back(event);
            wait->reply.sequence = static_cast<uint32_t>(target);
        }
        return 0;
    }
    if (!vblank_passed(sequence, target)) {
        if (r.wait == nullptr) {
            return -EBUSY;
        }
        r.wait->target = target;
        r.wait->write_back = true;
        r.wait->argument = *wait;
        return drm_card_waits;
    }
    wait->reply.sequence = static_cast<uint32_t>(sequence);
    wait->reply.tval_sec = r.card->sequence_ns / 1000000000;
    wait->reply.tval_usec = r.card->sequence_ns % 1000000000 / 1000;
    return 0;
}

long do_get_sequence(request_context& r, void* data) {
    drm_crtc_get_sequence* request = static_cast<drm_crtc_get_sequence*>(data);
    if (request->crtc_id != crtc_id) {
        return -ENOENT;
    }
    if (!vblank_on(r.card)) {
        return -EINVAL;
    }
    request->active = r.card->state.crtc.enable ? 1 : 0;
    request->sequence = r.card->sequence;
    request->sequence_ns = r.card->sequence_ns;
    return 0;
}

long do_queue_sequence(request_context& r, void* data) {
    drm_crtc_queue_sequence* request = static_cast<drm_crtc_queue_sequence*>(data);
    if (request->crtc_id != crtc_id) {
        return -ENOENT;
    }
    if ((request->flags & ~(DRM_CRTC_SEQUENCE_RELATIVE | DRM_CRTC_SEQUENCE_NEXT_ON_MISS)) != 0) {
        return -EINVAL;
    }
    if (!vblank_on(r.card)) {
        return -EINVAL;
    }
    const uint64_t sequence = r.card->sequence;
    uint64_t target = request->sequence;
    if ((request->flags & DRM_CRTC_SEQUENCE_RELATIVE) != 0) {
        target += sequence;
    }
    if ((request->flags & DRM_CRTC_SEQUENCE_NEXT_ON_MISS) != 0 && vblank_passed(sequence, target)) {
        target = sequence + 1;
    }
    if (!reserve_event(r.file, sizeof(drm_event_crtc_sequence))) {
        return -ENOMEM;
    }
    const pending_event event = {r.file_id, target, DRM_EVENT_CRTC_SEQUENCE, request->user_data};
    if (vblank_passed(sequence, target)) {
        deliver(r.card, event);
        request->sequence = sequence;
    } else {
        r.card->pending.push_back(event);
        request->sequence = target;
    }
    return 0;
}

long do_nothing(request_context&, void*) {
    return 0;
}

long do_not_supported(request_context&, void*) {
    return -EOPNOTSUPP;
}

// The kernel's table of core requests: the definition that fixes the argument's
// size and direction, who may make it, and what answers it.
enum : uint32_t { needs_master = 1 };
struct request_entry {
    unsigned int request;
    uint32_t flags;
    long (*handler)(request_context&, void*);
};

const request_entry requests[] = {
    {DRM_IOCTL_VERSION, 0, do_version},
    {DRM_IOCTL_GET_UNIQUE, 0, do_get_unique},
    {DRM_IOCTL_GET_MAGIC, 0, do_get_magic},
    {DRM_IOCTL_SET_VERSION, needs_master, do_set_version},
    {DRM_IOCTL_GEM_CLOSE, 0, do_gem_close},
    {DRM_IOCTL_GET_CAP, 0, do_get_cap},
    {DRM_IOCTL_SET_CLIENT_CAP, 0, do_set_client_cap},
    {DRM_IOCTL_AUTH_MAGIC, needs_master, do_auth_magic},
    {DRM_IOCTL_SET_MASTER, 0, do_set_master},
    {DRM_IOCTL_DROP_MASTER, 0, do_drop_master},
    {DRM_IOCTL_PRIME_HANDLE_TO_FD, 0, do_not_supported},
    {DRM_IOCTL_PRIME_FD_TO_HANDLE, 0, do_not_supported},
    {DRM_IOCTL_WAIT_VBLANK, 0, do_wait_vblank},
    {DRM_IOCTL_CRTC_GET_SEQUENCE, 0, do_get_sequence},
    {DRM_IOCTL_CRTC_QUEUE_SEQUENCE, 0, do_queue_sequence},
    {DRM_IOCTL_MODE_GETRESOURCES, 0, do_get_resources},
    {DRM_IOCTL_MODE_GETCRTC, 0, do_get_crtc},
    {DRM_IOCTL_MODE_SETCRTC, needs_master, do_set_crtc},
    {DRM_IOCTL_MODE_CURSOR, needs_master, do_cursor},
    {DRM_IOCTL_MODE_GETGAMMA, 0, do_get_gamma},
    {DRM_IOCTL_MODE_SETGAMMA, needs_master, do_set_gamma},
    {DRM_IOCTL_MODE_GETENCODER, 0, do_get_encoder},
    {DRM_IOCTL_MODE_GETCONNECTOR, 0, do_get_connector},
    {DRM_IOCTL_MODE_ATTACHMODE, needs_master, do_nothing},
    {DRM_IOCTL_MODE_DETACHMODE, needs_master, do_nothing},
    {DRM_IOCTL_MODE_GETPROPERTY, 0, do_get_property},
    {DRM_IOCTL_MODE_SETPROPERTY, needs_master, do_connector_set_property},
    {DRM_IOCTL_MODE_GETPROPBLOB, 0, do_get_blob},
    {DRM_IOCTL_MODE_GETFB, 0, do_get_fb},
    {DRM_IOCTL_MODE_ADDFB, 0, do_add_fb},
    {DRM_IOCTL_MODE_RMFB, 0, do_rm_fb},
    {DRM_IOCTL_MODE_PAGE_FLIP, needs_master, do_page_flip},
    {DRM_IOCTL_MODE_DIRTYFB, needs_master, do_dirty_fb},
    {DRM_IOCTL_MODE_CREATE_DUMB, 0, do_create_dumb},
    {DRM_IOCTL_MODE_MAP_DUMB, 0, do_map_dumb},
    {DRM_IOCTL_MODE_DESTROY_DUMB, 0, do_destroy_dumb},
    {DRM_IOCTL_MODE_GETPLANERESOURCES, 0, do_get_plane_resources},
    {DRM_IOCTL_MODE_GETPLANE, 0, do_get_plane},
    {DRM_IOCTL_MODE_ADDFB2, 0, do_add_fb2},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, 0, do_obj_get_properties},
    {DRM_IOCTL_MODE_OBJ_SETPROPERTY, needs_master, do_obj_set_property},
    {DRM_IOCTL_MODE_CURSOR2, needs_master, do_cursor},
    {DRM_IOCTL_MODE_ATOMIC, needs_master, do_atomic},
    {DRM_IOCTL_MODE_CREATEPROPBLOB, 0, do_create_blob},
    {DRM_IOCTL_MODE_DESTROYPROPBLOB, 0, do_destroy_blob},
};

}  // namespace

drm_card* drm_card_create(uint32_t width, uint32_t height, uint64_t memory_limit, drm_card_storage storage) {
    drm_card* card = new (std::nothrow) drm_card();
    if (card == nullptr) {
        return nullptr;
    }
    card->width = width;
    card->height = height;
    card->has_mode = make_mode(width, height, &card->mode);
    if (card->has_mode) {
        card->max_width = width > card->max_width ? width : card->max_width;
        card->max_height = height > card->max_height ? height : card->max_height;
    }
    card->memory_limit = memory_limit;
    card->storage = storage;
    return card;
}

void drm_card_destroy(drm_card* card) {
    if (card == nullptr) {
        return;
    }
    for (auto& entry : card->objects) {
        card->storage.release(card->storage.context, entry.second.token);
    }
    delete card;
}

bool drm_card_has_mode(const drm_card* card) {
    return card->has_mode;
}

int drm_card_open(drm_card* card, int32_t pid) {
    int id = -1;
    for (size_t i = 0; i < card->files.size(); i++) {
        if (!card->files[i].open) {
            id = static_cast<int>(i);
            break;
        }
    }
    if (id < 0) {
        card->files.emplace_back();
        id = static_cast<int>(card->files.size() - 1);
    }
    open_file& file = card->files[id];
    file = open_file();
    file.open = true;
    file.pid = pid;
    if (card->current_master < 0) {
        card->masters.push_back(master_record());
        file.master = static_cast<int>(card->masters.size() - 1);
        file.was_master = true;
        file.authenticated = true;
        card->current_master = id;
    } else {
        file.master = card->files[card->current_master].master;
    }
    return id;
}

void drm_card_close(drm_card* card, int file) {
    open_file* closing = file_of(card, file);
    if (closing == nullptr) {
        return;
    }
    std::vector<uint32_t> owned_fbs;
    for (const auto& entry : card->framebuffers) {
        if (entry.second.owner == file) {
            owned_fbs.push_back(entry.first);
        }
    }
    for (const uint32_t id : owned_fbs) {
        remove_framebuffer(card, id);
    }
    while (!closing->handles.empty()) {
        drop_handle(card, closing, closing->handles.begin());
    }
    std::vector<uint32_t> owned_blobs;
    for (auto& entry : card->blobs) {
        if (entry.second.owner == file) {
            entry.second.owner = -1;
            owned_blobs.push_back(entry.first);
        }
    }
    for (const uint32_t id : owned_blobs) {
        release_blob_if_unused(card, id);
    }
    for (size_t i = 0; i < card->pending.size();) {
        if (card->pending[i].file == file) {
            if (card->pending[i].type == DRM_EVENT_FLIP_COMPLETE) {
                // The flip still happens at the next vblank; only its event is gone.
                card->pending[i].file = -1;
                i++;
                continue;
            }
            card->pending.erase(card->pending.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    if (card->current_master == file) {
        card->current_master = -1;
    }
    *closing = open_file();
}

long drm_card_ioctl(drm_card* card, int file, const drm_card_caller& caller, unsigned int request, uint64_t address,
                    const drm_card_memory& memory, drm_card_wait* wait) {
    open_file* opened = file_of(card, file);
    if (opened == nullptr) {
        return -EBADF;
    }
    // Not a DRM request at all (a terminal's, say): no driver of ours knows it.
    if (_IOC_TYPE(request) != DRM_IOCTL_BASE) {
        return -ENOTTY;
    }
    const request_entry* entry = nullptr;
    for (const request_entry& candidate : requests) {
        if (_IOC_NR(candidate.request) == _IOC_NR(request)) {
            entry = &candidate;
        }
    }
    // Driver requests (we define none), unused numbers and the legacy requests
    // a modern kernel keeps only as stubs: all EINVAL.
    if (entry == nullptr) {
        return -EINVAL;
    }
    // Sizes as drm_ioctl takes them: the caller's, copied only in the directions
    // both definitions agree on, into room for the larger of the two.
    size_t in_size = _IOC_SIZE(request), out_size = _IOC_SIZE(request);
    if ((request & entry->request & IOC_IN) == 0) {
        in_size = 0;
    }
    if ((request & entry->request & IOC_OUT) == 0) {
        out_size = 0;
    }
    size_t kernel_size = _IOC_SIZE(entry->request);
    kernel_size = in_size > kernel_size ? in_size : kernel_size;
    kernel_size = out_size > kernel_size ? out_size : kernel_size;
    std::vector<uint8_t> data(kernel_size + 8, 0);
    if (in_size != 0 && !memory.read(memory.context, address, data.data(), in_size)) {
        return -EFAULT;
    }
    long result;
    if ((entry->flags & needs_master) != 0 && !is_master(card, file)) {
        result = -EACCES;
    } else {
        request_context context = {card, file, opened, caller, user_memory{memory}, wait};
        result = entry->handler(context, data.data());
    }
    if (result == drm_card_waits) {
        return result;
    }
    if (out_size != 0 && !memory.write(memory.context, address, data.data(), out_size)) {
        result = -EFAULT;
    }
    return result;
}

long drm_card_map(drm_card* card, int file, uint64_t offset, uint64_t length, int64_t* token) {
    if (file_of(card, file) == nullptr) {
        return -EBADF;
    }
    for (const auto& entry : card->objects) {
        const buffer_object& object = entry.second;
        if (object.offset != offset) {
            continue;
        }
        if (object.owner != file || object.handles == 0) {
            return -EACCES;
        }
        if (length == 0 || length > object.size) {
            return -EINVAL;
        }
        *token = object.token;
        return 0;
    }
    return -EINVAL;
}

void drm_card_vblank(drm_card* card, int64_t now_ns) {
    card->sequence++;
    card->sequence_ns = now_ns;
    card->flip_pending = false;
    std::vector<pending_event> later;
    for (const pending_event& event : card->pending) {
        if (vblank_passed(card->sequence, event.target)) {
            deliver(card, event);
        } else {
            later.push_back(event);
        }
    }
    card->pending.swap(later);
}

bool drm_card_finish_wait(const drm_card* card, drm_card_wait* wait) {
    if (!vblank_passed(card->sequence, wait->target)) {
        return false;
    }
    if (!wait->write_back) {
        return true;
    }
    wait->argument.reply.sequence = static_cast<uint32_t>(card->sequence);
    wait->argument.reply.tval_sec = card->sequence_ns / 1000000000;
    wait->argument.reply.tval_usec = card->sequence_ns % 1000000000 / 1000;
    return true;
}

size_t drm_card_take_event(drm_card* card, int file, void* buffer, size_t capacity) {
    open_file* opened = file_of(card, file);
    if (opened == nullptr || opened->events.empty() || opened->events.front().size() > capacity) {
        return 0;
    }
    const std::vector<uint8_t> event = std::move(opened->events.front());
    opened->events.erase(opened->events.begin());
    memcpy(buffer, event.data(), event.size());
    opened->event_space_left += static_cast<uint32_t>(event.size());
    return event.size();
}

drm_card_scanout drm_card_shown(const drm_card* card) {
    drm_card_scanout shown = {};
    const kms_state& state = card->state;
    if (!state.crtc.active || state.plane.fb == 0 || state.dpms != DRM_MODE_DPMS_ON) {
        return shown;
    }
    const framebuffer& fb = card->framebuffers.at(state.plane.fb);
    const buffer_object& object = card->objects.at(fb.object);
    const uint32_t x = state.plane.src_x >> 16, y = state.plane.src_y >> 16;
    shown.on = true;
    shown.token = object.token;
    shown.offset = fb.offset + static_cast<uint64_t>(y) * fb.pitch + static_cast<uint64_t>(x) * info_of(fb.format).cpp;
    shown.pitch = fb.pitch;
    shown.format = fb.format;
    shown.width = state.crtc.mode.hdisplay;
    shown.height = state.crtc.mode.vdisplay;
    return shown;
}

uint64_t drm_card_generation(const drm_card* card) {
    return card->generation;
}

bool drm_card_waiting(const drm_card* card) {
    return card->flip_pending || !card->pending.empty();
}
