// The card's display pipe as the legacy requests see it: its resources, the
// Virtual connector and encoder, the CRTC (GETCRTC, SETCRTC, its legacy cursor
// and gamma table) and the primary and cursor planes with their formats.
#include <libdrm/drm_fourcc.h>

#include <cerrno>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

// The formats the primary plane takes, in the order GETPLANE lists them.
static const uint32_t plane_formats[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888,
                                         DRM_FORMAT_ABGR8888, DRM_FORMAT_RGB565};
static const uint32_t cursor_formats[] = {DRM_FORMAT_ARGB8888};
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
    out->gamma_size = gamma_size;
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

long check_cursor(const drm_card* card, const kms_state& state) {
    const plane_state& cursor = state.cursor;
    if ((cursor.crtc != 0) != (cursor.fb != 0)) {
        return -EINVAL;
    }
    if (cursor.fb == 0) {
        return 0;
    }
    const framebuffer& fb = card->framebuffers.at(cursor.fb);
    if (fb.format != DRM_FORMAT_ARGB8888) {
        return -EINVAL;
    }
    if (static_cast<uint64_t>(cursor.crtc_w) > INT32_MAX ||
        cursor.crtc_x > INT32_MAX - static_cast<int32_t>(cursor.crtc_w) ||
        static_cast<uint64_t>(cursor.crtc_h) > INT32_MAX ||
        cursor.crtc_y > INT32_MAX - static_cast<int32_t>(cursor.crtc_h)) {
        return -ERANGE;
    }
    const uint64_t fb_width = static_cast<uint64_t>(fb.width) << 16;
    const uint64_t fb_height = static_cast<uint64_t>(fb.height) << 16;
    if (cursor.src_w > fb_width || cursor.src_x > fb_width - cursor.src_w || cursor.src_h > fb_height ||
        cursor.src_y > fb_height - cursor.src_h) {
        return -ENOSPC;
    }
    // The cursor moves anywhere, even partly off the CRTC, but does not scale.
    if (cursor.crtc_w == 0 || cursor.crtc_h == 0 || cursor.src_w != static_cast<uint64_t>(cursor.crtc_w) << 16 ||
        cursor.src_h != static_cast<uint64_t>(cursor.crtc_h) << 16) {
        return -ERANGE;
    }
    if (cursor.crtc_w > cursor_size || cursor.crtc_h > cursor_size) {
        return -EINVAL;
    }
    return 0;
}

// Frees a framebuffer the legacy cursor made that its plane did not take.
static void drop_made_framebuffer(drm_card* card, uint32_t id) {
    const uint32_t object = card->framebuffers.at(id).object;
    card->framebuffers.erase(id);
    card->objects[object].users--;
    release_object_if_unused(card, object);
}

// drm_mode_cursor_universal: the image becomes a framebuffer of its own (held
// by the plane alone), set on the cursor plane at the position asked for or the
// last one; no image turns the plane off. CURSOR's argument is CURSOR2's without
// the hot spot, which only a host's own pointer would use: the picture is drawn
// from the image's top left at x, y either way.
long do_cursor(request_context& r, void* data) {
    const drm_mode_cursor* request = static_cast<const drm_mode_cursor*>(data);
    if (request->flags == 0 || (request->flags & ~DRM_MODE_CURSOR_FLAGS) != 0) {
        return -EINVAL;
    }
    if (request->crtc_id != crtc_id) {
        return -ENOENT;
    }
    kms_state next = r.card->state;
    uint32_t fb_id = next.cursor.fb;
    bool made = false;
    if ((request->flags & DRM_MODE_CURSOR_BO) != 0) {
        fb_id = 0;
        if (request->handle != 0) {
            drm_mode_fb_cmd2 image = {};
            image.width = request->width;
            image.height = request->height;
            image.pixel_format = DRM_FORMAT_ARGB8888;
            image.pitches[0] = request->width * 4;
            image.handles[0] = request->handle;
            const long result = do_add_fb2(r, &image);
            if (result != 0) {
                return result;
            }
            fb_id = image.fb_id;
            made = true;
            // Not the file's to list or remove: the plane holds it; the file that made it is remembered.
            r.card->framebuffers.at(fb_id).owner = internal_owner(r.file_id);
        }
    }
    const bool move = (request->flags & DRM_MODE_CURSOR_MOVE) != 0;
    const int32_t x = move ? request->x : r.card->cursor_x;
    const int32_t y = move ? request->y : r.card->cursor_y;
    if (fb_id == 0) {
        next.cursor = plane_state();
    } else {
        const framebuffer& fb = r.card->framebuffers.at(fb_id);
        next.cursor.fb = fb_id;
        next.cursor.crtc = crtc_id;
        next.cursor.src_x = next.cursor.src_y = 0;
        next.cursor.src_w = fb.width << 16;
        next.cursor.src_h = fb.height << 16;
        next.cursor.crtc_x = x;
        next.cursor.crtc_y = y;
        next.cursor.crtc_w = fb.width;
        next.cursor.crtc_h = fb.height;
        const long check = check_cursor(r.card, next);
        if (check != 0) {
            if (made) {
                drop_made_framebuffer(r.card, fb_id);
            }
            return check;
        }
    }
    commit_state(r.card, next);
    if (move) {
        r.card->cursor_x = request->x;
        r.card->cursor_y = request->y;
    }
    return 0;
}

// The table GETGAMMA reads is the one SETGAMMA last wrote, as the kernel's gamma store.
long do_get_gamma(request_context& r, void* data) {
    const drm_mode_crtc_lut* lut = static_cast<const drm_mode_crtc_lut*>(data);
    if (lut->crtc_id != crtc_id) {
        return -ENOENT;
    }
    if (lut->gamma_size != gamma_size) {
        return -EINVAL;
    }
    const size_t bytes = gamma_size * sizeof(uint16_t);
    const uint16_t* store = r.card->gamma_store;
    if (!r.user.put_bytes(lut->red, store, bytes) || !r.user.put_bytes(lut->green, store + gamma_size, bytes) ||
        !r.user.put_bytes(lut->blue, store + 2 * gamma_size, bytes)) {
        return -EFAULT;
    }
    return 0;
}

// drm_mode_gamma_set_ioctl: the tables are read straight into the store (a
// fault leaves what was read), then drm_crtc_legacy_gamma_set commits them as
// the CRTC's GAMMA_LUT, a blob of no file's.
long do_set_gamma(request_context& r, void* data) {
    const drm_mode_crtc_lut* lut = static_cast<const drm_mode_crtc_lut*>(data);
    if (lut->crtc_id != crtc_id) {
        return -ENOENT;
    }
    if (lut->gamma_size != gamma_size) {
        return -EINVAL;
    }
    const size_t bytes = gamma_size * sizeof(uint16_t);
    uint16_t* store = r.card->gamma_store;
    const drm_card_memory& memory = r.user.memory;
    if (!memory.read(memory.context, lut->red, store, bytes) ||
        !memory.read(memory.context, lut->green, store + gamma_size, bytes) ||
        !memory.read(memory.context, lut->blue, store + 2 * gamma_size, bytes)) {
        return -EFAULT;
    }
    drm_color_lut table[gamma_size];
    for (uint32_t i = 0; i < gamma_size; i++) {
        table[i] = {store[i], store[gamma_size + i], store[2 * gamma_size + i], 0};
    }
    if (sizeof table > r.card->memory_limit - r.card->memory_used) {
        return -ENOMEM;
    }
    kms_state next = r.card->state;
    next.gamma_blob = new_blob(r.card, -1, table, sizeof table);
    commit_state(r.card, next);
    return 0;
}

long do_get_plane_resources(request_context& r, void* data) {
    drm_mode_get_plane_res* res = static_cast<drm_mode_get_plane_res*>(data);
    // Without universal planes a client sees overlays only, and we have none.
    if (!r.file->universal_planes) {
        res->count_planes = 0;
        return 0;
    }
    const uint32_t planes[] = {plane_id, cursor_plane_id};
    uint32_t listed = 0;
    for (const uint32_t id : planes) {
        if (listed < res->count_planes && !r.user.put(res->plane_id_ptr + 4ull * listed, id)) {
            return -EFAULT;
        }
        listed++;
    }
    res->count_planes = listed;
    return 0;
}

long do_get_plane(request_context& r, void* data) {
    drm_mode_get_plane* out = static_cast<drm_mode_get_plane*>(data);
    const plane_state* plane = plane_of(&r.card->state, out->plane_id);
    if (plane == nullptr) {
        return -ENOENT;
    }
    out->crtc_id = plane->crtc;
    out->fb_id = plane->fb;
    out->possible_crtcs = 1;
    out->gamma_size = 0;
    const bool cursor = out->plane_id == cursor_plane_id;
    const uint32_t count =
        cursor ? sizeof cursor_formats / sizeof cursor_formats[0] : sizeof plane_formats / sizeof plane_formats[0];
    if (out->count_format_types >= count &&
        !r.user.put_bytes(out->format_type_ptr, cursor ? cursor_formats : plane_formats, count * sizeof(uint32_t))) {
        return -EFAULT;
    }
    out->count_format_types = count;
    return 0;
}

// drm_mode_setplane through the atomic helpers' update_plane and disable_plane:
// the lookups and __setplane_check's checks, then one blocking commit of the plane
// alone, answered at the vblank that shows it as the kernel's helpers wait for it.
long do_set_plane(request_context& r, void* data) {
    const drm_mode_set_plane* request = static_cast<const drm_mode_set_plane*>(data);
    kms_state next = r.card->state;
    plane_state* plane = plane_of(&next, request->plane_id);
    if (plane == nullptr) {
        return -ENOENT;
    }
    if (request->fb_id == 0) {
        plane->fb = 0;
        plane->crtc = 0;
    } else {
        const auto found = r.card->framebuffers.find(request->fb_id);
        if (found == r.card->framebuffers.end() || request->crtc_id != crtc_id) {
            return -ENOENT;
        }
        const bool cursor = request->plane_id == cursor_plane_id;
        if (cursor ? found->second.format != DRM_FORMAT_ARGB8888 : !plane_takes(found->second.format)) {
            return -EINVAL;
        }
        if (request->crtc_w > INT32_MAX || request->crtc_x > INT32_MAX - static_cast<int32_t>(request->crtc_w) ||
            request->crtc_h > INT32_MAX || request->crtc_y > INT32_MAX - static_cast<int32_t>(request->crtc_h)) {
            return -ERANGE;
        }
        plane->fb = request->fb_id;
        plane->crtc = crtc_id;
        plane->crtc_x = request->crtc_x;
        plane->crtc_y = request->crtc_y;
        plane->crtc_w = request->crtc_w;
        plane->crtc_h = request->crtc_h;
        plane->src_x = request->src_x;
        plane->src_y = request->src_y;
        plane->src_w = request->src_w;
        plane->src_h = request->src_h;
    }
    const long check = check_state(r.card, r.card->state, next, false, false);
    if (check != 0) {
        return check;
    }
    commit_state(r.card, next);
    if (r.wait != nullptr) {
        r.wait->target = r.card->sequence + 1;
        r.wait->write_back = false;
        return drm_card_waits;
    }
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
    // The restore turns off every plane but the primary, the cursor too (drm_client_modeset_commit_atomic).
    next.cursor = plane_state();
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
