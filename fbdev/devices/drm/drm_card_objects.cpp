// The card's shared helpers: its files and masters, the memory its buffers and
// blobs hold, the state shown, and the one mode vyx's size gives.
#include "devices/drm/drm_card_objects.h"

#include <cerrno>
#include <cstdio>

namespace kms {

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
    if (found == card->objects.end() || found->second.handles != 0 || found->second.users != 0 ||
        found->second.shared) {
        return;
    }
    card->memory_used -= found->second.size;
    card->storage.release(card->storage.context, found->second.token);
    card->objects.erase(found);
}

void release_blob_if_unused(drm_card* card, uint32_t id) {
    auto found = card->blobs.find(id);
    if (found != card->blobs.end() && found->second.owner < 0 && card->state.crtc.mode_blob != id &&
        card->state.gamma_blob != id) {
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

// Makes next the state shown, letting go of the blobs the old one held and of
// the framebuffer a legacy cursor made, which only its plane holds.
void commit_state(drm_card* card, const kms_state& next) {
    const uint32_t old_blob = card->state.crtc.mode_blob;
    const uint32_t old_gamma = card->state.gamma_blob;
    const uint32_t old_cursor = card->state.cursor.fb;
    card->state = next;
    if (old_blob != next.crtc.mode_blob) {
        release_blob_if_unused(card, old_blob);
    }
    if (old_gamma != next.gamma_blob) {
        release_blob_if_unused(card, old_gamma);
    }
    auto cursor_fb = card->framebuffers.find(old_cursor);
    if (old_cursor != next.cursor.fb && cursor_fb != card->framebuffers.end() && cursor_fb->second.owner < 0) {
        const uint32_t object = cursor_fb->second.object;
        card->framebuffers.erase(cursor_fb);
        card->objects[object].users--;
        release_object_if_unused(card, object);
    }
    card->generation++;
}

plane_state* plane_of(kms_state* state, uint32_t id) {
    return id == plane_id ? &state->plane : id == cursor_plane_id ? &state->cursor : nullptr;
}

const plane_state* plane_of(const kms_state* state, uint32_t id) {
    return plane_of(const_cast<kms_state*>(state), id);
}

// The state with the CRTC, its plane and connector off.
kms_state disabled(kms_state state) {
    state.plane = plane_state();
    state.crtc = crtc_state();
    state.connector_crtc = 0;
    return state;
}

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

}  // namespace kms
