// The card's display pipe as the legacy requests see it: its resources, the
// Virtual connector and encoder, the CRTC (GETCRTC, SETCRTC, the cursor it does
// not have, its empty gamma table) and the primary plane with its formats.
#include <libdrm/drm_fourcc.h>

#include <cerrno>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

// The formats the primary plane takes, in the order GETPLANE lists them.
static const uint32_t plane_formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888,
                                         DRM_FORMAT_ABGR8888, DRM_FORMAT_RGB565};
static const uint32_t connector_connected = 1;  // the kernel's connector_status_connected
static const uint32_t subpixel_unknown = 0;     // the kernel's SubPixelUnknown

// Writes the one id of a list when count has room; count becomes 1 either way.
static long put_one_id(const user_memory& user, uint64_t array, uint32_t* count, uint32_t id) {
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
    // The legacy path hands the mode to the atomic state as an anonymous blob,
    // which counts against the card's memory as every blob does.
    if (r.card->state.crtc.mode_blob == 0 || !same_mode(r.card->state.crtc.mode, mode)) {
        if (sizeof mode > r.card->memory_limit - r.card->memory_used) {
            return -ENOMEM;
        }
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

}  // namespace kms

namespace kms {

void make_boot_framebuffer(drm_card* card) {
    if (!card->has_mode) {
        return;
    }
    // The fbdev emulation's buffer: its memory is /dev/fb0's, not a dumb buffer's,
    // so it has no storage token and counts against no command's memory. Its one
    // user, the framebuffer, never goes, so nothing ever frees it.
    const uint32_t pitch = card->width * 4;
    const uint32_t key = card->next_object++;
    buffer_object& object = card->objects[key];
    object.size = static_cast<uint64_t>(pitch) * card->height;
    object.offset = card->next_offset;
    card->next_offset += (object.size + 4095) & ~uint64_t{4095};
    object.users = 1;
    const uint32_t id = card->next_id++;
    card->framebuffers[id] = {-1, card->width, card->height, DRM_FORMAT_XRGB8888, pitch, 0, key};
    card->boot_fb = id;
}

void restore_boot_state(drm_card* card) {
    if (card->boot_fb == 0) {
        return;
    }
    kms_state next = card->state;
    next.plane = plane_state();
    next.plane.fb = card->boot_fb;
    next.plane.crtc = crtc_id;
    next.plane.src_w = card->width << 16;
    next.plane.src_h = card->height << 16;
    next.plane.crtc_w = card->width;
    next.plane.crtc_h = card->height;
    // As drm_atomic_set_mode_for_crtc: the mode blob is kept if it holds the mode already.
    if (next.crtc.mode_blob == 0 || !same_mode(next.crtc.mode, card->mode)) {
        next.crtc.mode_blob = new_blob(card, -1, &card->mode, sizeof card->mode);
    }
    next.crtc.enable = next.crtc.active = true;
    next.crtc.mode = card->mode;
    next.connector_crtc = crtc_id;
    next.dpms = DRM_MODE_DPMS_ON;
    commit_state(card, next);
}

}  // namespace kms
