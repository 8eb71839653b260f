// Atomic mode setting: a property written into a copy of the state, the checks
// the kernel's atomic core and helpers make of the whole, and the ATOMIC request
// that commits it (test-only, nonblocking with a flip event, or blocking until
// the vblank that shows it).
#include <cerrno>
#include <cstring>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

// drm_atomic_set_property on state: 0 or -EINVAL.
long set_property(const drm_card* card, kms_state* state, uint32_t object, uint32_t prop, uint64_t value) {
    // Runs before anything is stored, because the at() lookups below and in check_state count on
    // the ids in the state naming real blobs and framebuffers.
    if (!value_valid(card, prop, value)) {
        return -EINVAL;
    }
    const uint32_t value32 = static_cast<uint32_t>(value);
    if (plane_of(state, object) != nullptr) {
        plane_state& plane = *plane_of(state, object);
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
                // CRTC positions are signed and arrive sign-extended to 64 bits: -1 comes as
                // 0xffffffffffffffff and is stored as -1, so a plane may start left of the CRTC.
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
            // MODE_ID alone decides enable, and ACTIVE is kept apart, so the two may come in
            // either order within one request; check_state judges the pair afterwards.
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
            // Written only once the blob has proved to be a usable mode, so a refused one leaves
            // the CRTC's fields as they were.
            state->crtc.mode_blob = value32;
            state->crtc.mode = mode;
            state->crtc.enable = true;
            return 0;
        }
        if (prop == prop_gamma_lut) {
            // drm_atomic_replace_property_blob_from_id: a table of whole drm_color_lut entries.
            if (value != 0 && card->blobs.at(value32).data.size() % sizeof(drm_color_lut) != 0) {
                return -EINVAL;
            }
            // Zero leaves no table. The exact entry count is checked in check_state, not here.
            state->gamma_blob = value32;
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

// True if the cursor's rectangle overlaps the mode by at least one pixel. It asks for enable, not
// active. The sums are 64-bit so a large width cannot overflow: a 64 wide cursor at x -10 ends at
// 54 and is visible, at x -64 it ends at 0 and is not.
bool cursor_visible(const kms_state& state) {
    const plane_state& cursor = state.cursor;
    const crtc_state& crtc = state.crtc;
    return cursor.fb != 0 && crtc.enable && cursor.crtc_x < crtc.mode.hdisplay && cursor.crtc_y < crtc.mode.vdisplay &&
           cursor.crtc_x + static_cast<int64_t>(cursor.crtc_w) > 0 &&
           cursor.crtc_y + static_cast<int64_t>(cursor.crtc_h) > 0;
}

// The same overlap test for the primary plane; check_state uses it to decide whether the plane
// must cover the mode. A plane of width 1 at x -1 ends at 0, so it is not visible.
bool plane_visible(const kms_state& state) {
    const plane_state& plane = state.plane;
    const crtc_state& crtc = state.crtc;
    return plane.fb != 0 && crtc.enable && plane.crtc_x < crtc.mode.hdisplay && plane.crtc_y < crtc.mode.vdisplay &&
           plane.crtc_x + static_cast<int64_t>(plane.crtc_w) > 0 &&
           plane.crtc_y + static_cast<int64_t>(plane.crtc_h) > 0;
}

// The checks of drm_atomic_check_only and the helpers our driver would use:
// 0, -EINVAL, -ERANGE or -ENOSPC. event: a flip event is asked for.
long check_state(const drm_card* card, const kms_state& old, const kms_state& next, bool allow_modeset, bool event) {
    // The old state matters only for the event and modeset questions near the end; the other
    // checks judge the next state alone, whichever properties the request wrote.
    const plane_state& plane = next.plane;
    const crtc_state& crtc = next.crtc;
    // Framebuffer and CRTC are set or cleared together: FB_ID 0 alone on a bound plane is refused.
    if ((plane.crtc != 0) != (plane.fb != 0)) {
        return -EINVAL;
    }
    if (plane.fb != 0) {
        const framebuffer& fb = card->framebuffers.at(plane.fb);
        // Each size is bounded before it is cast and subtracted, so the cast stays non-negative
        // and the subtraction cannot overflow.
        if (static_cast<uint64_t>(plane.crtc_w) > INT32_MAX ||
            plane.crtc_x > INT32_MAX - static_cast<int32_t>(plane.crtc_w) ||
            static_cast<uint64_t>(plane.crtc_h) > INT32_MAX ||
            plane.crtc_y > INT32_MAX - static_cast<int32_t>(plane.crtc_h)) {
            return -ERANGE;
        }
        // Source coordinates are 16.16 fixed point, so the framebuffer's size is shifted to match,
        // in 64 bits. Comparing by subtraction, after the size itself is known to fit, avoids a
        // wrapping sum. A 64 wide framebuffer gives 4194304, and a source 100 pixels wide
        // (6553600) gets ENOSPC.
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
        // An invisible plane passes, as the helper lets it: it is then not scanned out.
        if (plane_visible(next) && (plane.crtc_x != 0 || plane.crtc_y != 0 || plane.crtc_w != crtc.mode.hdisplay ||
                                    plane.crtc_h != crtc.mode.vdisplay)) {
            return -EINVAL;
        }
    }
    const long cursor = check_cursor(card, next);
    if (cursor != 0) {
        return cursor;
    }
    // Our driver's check of the table: exactly as many entries as GAMMA_LUT_SIZE says.
    if (next.gamma_blob != 0 && card->blobs.at(next.gamma_blob).data.size() != gamma_size * sizeof(drm_color_lut)) {
        return -EINVAL;
    }
    if (crtc.active && !crtc.enable) {
        return -EINVAL;
    }
    // A flip event needs a CRTC that is lit before or after the commit, so the commit that turns
    // it off may still ask for one.
    if (event && !crtc.active && !old.crtc.active) {
        return -EINVAL;
    }
    // An enabled CRTC drives the connector and only it; a disabled one none.
    if (crtc.enable != (next.connector_crtc == crtc_id)) {
        return -EINVAL;
    }
    // The modes themselves are compared rather than their blob ids. Plane, cursor and gamma
    // changes do not count as a modeset.
    const bool needs_modeset = crtc.enable != old.crtc.enable || crtc.active != old.crtc.active ||
                               !same_mode(crtc.mode, old.crtc.mode) || next.connector_crtc != old.connector_crtc;
    if (needs_modeset && !allow_modeset) {
        return -EINVAL;
    }
    return 0;
}

// Collects every property in a copy of the state and checks the result as a whole, so the order of
// properties does not matter and a failure on the way leaves the card untouched.
long do_atomic(request_context& r, void* data) {
    drm_mode_atomic* request = static_cast<drm_mode_atomic*>(data);
    if (!r.file->atomic) {
        return -EINVAL;
    }
    // The async flag is refused by name because it is part of the mask of known flags.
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
    // Runs on across objects, since the property and value arrays are flat: if the first object
    // has 3 properties, the second one's start at index 3, byte 12 of the ids and byte 24 of the
    // values.
    uint64_t copied_props = 0;
    for (uint32_t i = 0; i < request->count_objs; i++) {
        uint32_t object = 0, count_props = 0;
        if (!r.user.get(request->objs_ptr + 4ull * i, &object)) {
            return -EFAULT;
        }
        std::vector<uint32_t> props;
        // Looked up before the count is read, so an unknown object gives ENOENT even when the
        // count's address is bad.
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
            // A property that exists but belongs to another kind of object gives ENOENT, before
            // its value is read.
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
            // A property named twice for one object keeps its last value, but each value has to be
            // valid.
            const long result = set_property(r.card, &next, object, prop, value);
            if (result != 0) {
                return result;
            }
        }
    }
    // A request without objects gets no event, even if it asks for one.
    const bool wants_event = event && crtc_touched;
    const long check =
        check_state(r.card, r.card->state, next, (request->flags & DRM_MODE_ATOMIC_ALLOW_MODESET) != 0, wants_event);
    // A test-only request ends here, before the busy check, so a pending flip does not fail it.
    if (check != 0 || test_only) {
        return check;
    }
    if ((request->flags & DRM_MODE_ATOMIC_NONBLOCK) != 0 && r.card->flip_pending) {
        return -EBUSY;
    }
    if (wants_event) {
        // A pending flip is tested first so that no event space is reserved for a commit that is
        // refused. Blocking commits with an event are refused as well.
        if (r.card->flip_pending || !reserve_event(r.file, sizeof(drm_event_vblank))) {
            return r.card->flip_pending ? -EBUSY : -ENOMEM;
        }
        r.card->flip_pending = true;
        // Due at the next vblank: with the sequence at 41, the event is for 42.
        r.card->pending.push_back({r.file_id, r.card->sequence + 1, DRM_EVENT_FLIP_COMPLETE, request->user_data});
    }
    // Comes after everything that can fail, so EBUSY or ENOMEM leaves the picture unchanged. The
    // new state applies at once, without waiting for the vblank.
    commit_state(r.card, next);
    // A blocking commit returns once the vblank that shows it has come, as the
    // kernel's atomic helpers wait for it.
    if ((request->flags & DRM_MODE_ATOMIC_NONBLOCK) == 0 && r.wait != nullptr) {
        // The same vblank an event from this commit is due at. Nothing is written back to the
        // caller, so only the target matters.
        r.wait->target = r.card->sequence + 1;
        r.wait->write_back = false;
        return drm_card_waits;
    }
    return 0;
}

}  // namespace kms
