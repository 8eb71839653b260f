// The card's properties: the standard ones of the plane, the CRTC and the
// connector, their values in the state, the blobs MODE_ID names (GETPROPBLOB,
// CREATE/DESTROYPROPBLOB), and the legacy requests that list and set them
// (GETPROPERTY, OBJ_GETPROPERTIES, OBJ_SETPROPERTY, SETPROPERTY with DPMS).
#include <cerrno>
#include <cstring>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

static const uint64_t plane_type_primary = 1;     // the uapi's value of the plane's "type"
static const uint64_t plane_type_cursor = 2;      // and of a cursor plane's
static const uint32_t max_blob_bytes = 1u << 20;  // the largest blob CREATEPROPBLOB makes

namespace {

struct property_enum {
    uint64_t value;
    const char* name;
};

// The flags decide how values is read: value_valid takes values[0] and values[1] as the bounds of
// either kind of range, and values[0] as the wanted type of an object property. A new row must
// fill values to match its flags.
struct property_info {
    const char* name;
    uint32_t flags;
    std::vector<uint64_t> values;  // range: min, max; object: its type; enum: the values
    std::vector<property_enum> enums;
};

}  // namespace

// The row is found by position, so the rows must stand in the order of the prop_ ids with no gap:
// prop_type gives row 0, the next id row 1. A property added to the ids needs its row at the same
// place, or the later ones answer with a neighbour's name and flags.
static const property_info* property(uint32_t id) {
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
        // Not atomic-only, as the kernel's color management properties are not.
        {"GAMMA_LUT", DRM_MODE_PROP_BLOB, {}, {}},
        {"GAMMA_LUT_SIZE", DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_RANGE, {0, UINT32_MAX}, {}},
    };
    // The lower bound is tested before the subtraction, which on an unsigned id below prop_type
    // would wrap to a huge index.
    return id >= prop_type && id <= prop_last ? &table[id - prop_type] : nullptr;
}

// The properties attached to a mode object, in the order the kernel lists them;
// false for an object that has none.
bool properties_of(uint32_t object, std::vector<uint32_t>* out) {
    // An object without properties leaves *out as it was, so callers pass in an empty vector.
    switch (object) {
        case plane_id:
        case cursor_plane_id:
            *out = {prop_type,  prop_fb_id,  prop_crtc_id, prop_src_x,  prop_src_y, prop_src_w,
                    prop_src_h, prop_crtc_x, prop_crtc_y,  prop_crtc_w, prop_crtc_h};
            return true;
        case crtc_id:
            *out = {prop_active, prop_mode_id, prop_gamma_lut, prop_gamma_lut_size};
            return true;
        // CRTC_ID here is the same property id the planes carry; property_value tells the two
        // apart by the object.
        case connector_id:
            *out = {prop_dpms, prop_crtc_id};
            return true;
        default:
            return false;
    }
}

// Gives each property as the raw 64 bits a caller reads. Any object but the cursor plane selects
// state.plane, which matters only for the properties read from a plane; those of the CRTC and
// connector come from other parts of the state.
static uint64_t property_value(const kms_state& state, uint32_t object, uint32_t prop) {
    const plane_state& plane = object == cursor_plane_id ? state.cursor : state.plane;
    switch (prop) {
        case prop_type:
            return object == cursor_plane_id ? plane_type_cursor : plane_type_primary;
        case prop_fb_id:
            return plane.fb;
        case prop_crtc_id:
            // On the connector this is the CRTC it is tied to, on a plane the CRTC the plane is
            // shown on.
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
            // Widened as a signed number, so that a position of -5 is given as 0xfffffffffffffffb,
            // the form value_valid turns back into -5 for its signed range.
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
        case prop_gamma_lut:
            return state.gamma_blob;
        case prop_gamma_lut_size:
            // A constant and not part of the state, in keeping with the property's immutable flag.
            return gamma_size;
        default:
            return 0;
    }
}

// The type of a mode object id, or 0 when there is none of that id.
static uint32_t object_type(const drm_card* card, uint32_t id) {
    // Fixed ids are settled first, and only then are the card's maps of framebuffers and blobs
    // searched, so a fixed id wins over an entry of the same number.
    if (id >= prop_type && id <= prop_last) {
        return DRM_MODE_OBJECT_PROPERTY;
    }
    switch (id) {
        case plane_id:
        case cursor_plane_id:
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
    // A missing object has to be ruled out first: DRM_MODE_OBJECT_ANY is 0 too, and the second
    // half alone would let any id pass for it.
    return found != 0 && (type == DRM_MODE_OBJECT_ANY || type == found);
}

// drm_mode_object_get_properties: the ids and values fit in count are written,
// count becomes how many there are.
long put_properties(const drm_card* card, const user_memory& user, const open_file& file, uint32_t object, uint64_t ids,
                    uint64_t values, uint32_t* count) {
    std::vector<uint32_t> props;
    // The result may be ignored: for an object without properties props stays empty, and the count
    // comes out as 0.
    properties_of(object, &props);
    uint32_t listed = 0;
    for (const uint32_t prop : props) {
        // A file that has not asked for atomic is not told of these, nor are they counted. Such a
        // file sees one property on a plane, "type", where an atomic one sees eleven.
        if ((property(prop)->flags & DRM_MODE_PROP_ATOMIC) != 0 && !file.atomic) {
            continue;
        }
        // On entry *count is the caller's room. The offsets follow listed and not the place in
        // props, so skipped properties leave no holes: the third one listed puts its id at byte 8
        // and its value at byte 16.
        if (*count > listed) {
            if (!user.put(ids + 4ull * listed, prop) ||
                !user.put(values + 8ull * listed, property_value(card->state, object, prop))) {
                return -EFAULT;
            }
        }
        // Counted even when there was no room, so a caller can ask with a count of 0, allocate,
        // and ask again. After a fault *count keeps the caller's number.
        listed++;
    }
    *count = listed;
    return 0;
}

// drm_property_change_valid_get: the value is one the property may take.
bool value_valid(const drm_card* card, uint32_t prop, uint64_t value) {
    // The id must be one of the table's, since the row is used without a null test.
    const property_info* info = property(prop);
    // This comes before the tests by kind because immutable properties have a kind as well: "type"
    // is an enum and GAMMA_LUT_SIZE a range, and their values would otherwise pass.
    if ((info->flags & DRM_MODE_PROP_IMMUTABLE) != 0) {
        return false;
    }
    if ((info->flags & DRM_MODE_PROP_RANGE) != 0) {
        return value >= info->values[0] && value <= info->values[1];
    }
    // The extended types are numbers in a field of the flags, not single bits, so the field is
    // masked out and compared whole. The bounds are compared as signed: -5 as an unsigned number
    // would lie far above INT32_MAX.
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
        // Zero means no blob. The upper bound is tested before the cast, which would otherwise cut
        // 0x100000001 down to id 1 and accept a blob the caller did not name.
        return value == 0 || (value <= UINT32_MAX && card->blobs.count(static_cast<uint32_t>(value)) != 0);
    }
    if ((info->flags & DRM_MODE_PROP_EXTENDED_TYPE) == DRM_MODE_PROP_OBJECT) {
        // The object must also be of the right type: a framebuffer's id is refused for CRTC_ID,
        // though the object exists.
        return value == 0 || (value <= UINT32_MAX &&
                              find_object(card, static_cast<uint32_t>(value), static_cast<uint32_t>(info->values[0])));
    }
    return false;
}

// Both counts go in as the caller's room and come back as the totals, so a first call with zeros
// learns the sizes and a second one fetches the lists.
long do_get_property(request_context& r, void* data) {
    drm_mode_get_property* out = static_cast<drm_mode_get_property*>(data);
    const property_info* info = property(out->prop_id);
    if (info == nullptr) {
        return -ENOENT;
    }
    // The whole field is cleared and one byte is held back from the copy, so the name always ends
    // in a zero.
    memset(out->name, 0, sizeof out->name);
    strncpy(out->name, info->name, sizeof out->name - 1);
    out->flags = info->flags;
    const uint32_t value_count = static_cast<uint32_t>(info->values.size());
    for (uint32_t i = 0; i < value_count; i++) {
        if (i < out->count_values && !r.user.put(out->values_ptr + 8ull * i, info->values[i])) {
            return -EFAULT;
        }
    }
    // Replaced only after the loop, which still reads it as the caller's room.
    out->count_values = value_count;
    if ((info->flags & DRM_MODE_PROP_ENUM) != 0) {
        uint32_t listed = 0;
        for (const property_enum& entry : info->enums) {
            if (listed < out->count_enum_blobs) {
                // Starts as zeros because strncpy is not given the last byte of the name, which
                // has to end the string.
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
        // A blob property lists no blobs here; its current blob is the property's value, read with
        // do_obj_get_properties.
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
    // Bytes are copied only when the length matches exactly. Any other length, shorter or longer,
    // gets the true size and still succeeds: for a blob of 68 bytes, a call with 0 returns 68, and
    // a second with 68 fetches them.
    if (out->length == bytes.size()) {
        return r.user.put_bytes(out->data, bytes.data(), bytes.size()) ? 0 : -EFAULT;
    }
    out->length = static_cast<uint32_t>(bytes.size());
    return 0;
}

long do_create_blob(request_context& r, void* data) {
    drm_mode_create_blob* request = static_cast<drm_mode_create_blob*>(data);
    // A length of zero or above INT32_MAX is an invalid argument, while one merely over the
    // limits, such as 2 MiB, is reported as lack of memory. Both are settled before anything is
    // allocated.
    if (request->length == 0 || request->length > INT32_MAX) {
        return -EINVAL;
    }
    if (request->length > max_blob_bytes || r.card->memory_used + request->length > r.card->memory_limit) {
        return -ENOMEM;
    }
    std::vector<uint8_t> bytes(request->length);
    // The caller's bytes are all read before the blob is made, so a fault leaves no blob behind.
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
    // The owner is cleared before the release is tried, since an owned blob is still in use. One
    // that the state still names can thus outlast the file's hold on it.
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
    // The object exists but has no properties, as with the encoder or a framebuffer; a missing
    // object or a wrong type was answered with -ENOENT above.
    if (!properties_of(request->obj_id, &props)) {
        return -EINVAL;
    }
    return put_properties(r.card, r.user, *r.file, request->obj_id, request->props_ptr, request->prop_values_ptr,
                          &request->count_props);
}

// DPMS through the legacy path: off turns the CRTC's output off, on back on.
static long set_dpms(drm_card* card, uint64_t value) {
    if (!value_valid(card, prop_dpms, value)) {
        return -EINVAL;
    }
    // Standby and suspend are stored as off, so a later read gives 3 (off) after a caller set 1 or
    // 2.
    const uint64_t mode = value == DRM_MODE_DPMS_ON ? DRM_MODE_DPMS_ON : DRM_MODE_DPMS_OFF;
    if (card->state.dpms == mode) {
        return 0;
    }
    kms_state next = card->state;
    next.dpms = mode;
    // With no CRTC tied to the connector only the DPMS value is recorded. Otherwise "on" makes the
    // CRTC active only if it is enabled, so it cannot light one that has no mode set.
    if (next.connector_crtc != 0) {
        next.crtc.active = mode == DRM_MODE_DPMS_ON && next.crtc.enable;
    }
    commit_state(card, next);
    return 0;
}

// Shared by both legacy set requests. The change is made on a copy of the state, checked against
// the current one, and committed only if both steps succeed, so a refused value leaves the card as
// it was.
static long set_object_property(request_context& r, uint32_t object, uint32_t type, uint32_t prop, uint64_t value) {
    if (!find_object(r.card, object, type)) {
        return -ENOENT;
    }
    std::vector<uint32_t> props;
    if (!properties_of(object, &props)) {
        return -EINVAL;
    }
    // A property that exists but belongs to another kind of object is refused here, such as
    // MODE_ID on the connector.
    bool attached = false;
    for (const uint32_t candidate : props) {
        attached = attached || candidate == prop;
    }
    if (!attached) {
        return -EINVAL;
    }
    // DPMS goes its own way because it changes the CRTC's active flag along with its own value.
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
    // The type is fixed, so the id of a plane or CRTC gets -ENOENT here, where OBJ_SETPROPERTY
    // would accept it with its own type.
    return set_object_property(r, request->connector_id, DRM_MODE_OBJECT_CONNECTOR, request->prop_id, request->value);
}

}  // namespace kms
