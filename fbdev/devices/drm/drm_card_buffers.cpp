// The card's memory as programs see it: dumb buffers and the GEM handles that
// name them, and the framebuffers made on them (CREATE/MAP/DESTROY_DUMB,
// GEM_CLOSE, ADDFB, ADDFB2, GETFB, RMFB, DIRTYFB), with the formats they take;
// and PRIME, which shares a buffer as a descriptor (HANDLE_TO_FD) that any file
// of the card turns back into a handle (FD_TO_HANDLE), as drm_prime.c does.
#include <fcntl.h>
#include <libdrm/drm_fourcc.h>

#include <cerrno>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

// Bytes per mmap page: a dumb buffer's size is rounded up to it.
static const uint64_t page_size = 4096;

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
static bool kernel_knows_format(uint32_t format) {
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
    if (card->state.cursor.fb == id) {
        kms_state next = card->state;
        next.cursor = plane_state();
        commit_state(card, next);
    }
    const uint32_t object = found->second.object;
    card->framebuffers.erase(found);
    card->objects[object].users--;
    release_object_if_unused(card, object);
}

// What a handle costs the card's memory (its entry in the file's map, with the
// allocator's share): counted against the command's bound as the buffers are,
// so a program that takes handle after handle runs out of memory, not the server.
static const uint64_t handle_bytes = 64;

void drop_handle(drm_card* card, open_file* file, std::map<uint32_t, uint32_t>::iterator handle) {
    const uint32_t object = handle->second;
    // drm_gem_remove_prime_handles: the file forgets what PRIME knew of the handle.
    auto prime = file->prime_handles.find(object);
    if (prime != file->prime_handles.end() && prime->second == handle->first) {
        file->prime_handles.erase(prime);
    }
    file->handles.erase(handle);
    card->memory_used -= handle_bytes;
    card->objects[object].handles--;
    release_object_if_unused(card, object);
}

// Handles of one file, refused past 2^31 as idr does, and past the memory bound as idr_alloc fails.
static long new_handle(drm_card* card, open_file* file, uint32_t object, uint32_t* handle) {
    if (file->next_handle > INT32_MAX) {
        return -ENOSPC;
    }
    if (handle_bytes > card->memory_limit - card->memory_used) {
        return -ENOMEM;
    }
    *handle = file->next_handle++;
    file->handles[*handle] = object;
    card->memory_used += handle_bytes;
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

static long add_framebuffer(request_context& r, drm_mode_fb_cmd2* request) {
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
static uint32_t legacy_format(uint32_t bpp, uint32_t depth) {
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

// drm_prime_handle_to_fd_ioctl and drm_gem_prime_handle_to_fd: flags past
// DRM_CLOEXEC | DRM_RDWR are refused, a handle the file lacks is ENOENT; the
// buffer is then held by its descriptor too, and an import in this file gives
// this handle back.
long do_prime_handle_to_fd(request_context& r, void* data) {
    drm_prime_handle* request = static_cast<drm_prime_handle*>(data);
    if ((request->flags & ~static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR)) != 0) {
        return -EINVAL;
    }
    auto handle = r.file->handles.find(request->handle);
    if (handle == r.file->handles.end()) {
        return -ENOENT;
    }
    buffer_object& object = r.card->objects.at(handle->second);
    const long fd = r.card->storage.share(r.card->storage.context, object.token, request->flags);
    if (fd < 0) {
        return fd;
    }
    object.shared = true;
    r.file->prime_handles.emplace(handle->second, handle->first);
    request->fd = static_cast<int32_t>(fd);
    return 0;
}

// drm_gem_prime_fd_to_handle: dma_buf_get's EBADF or EINVAL for a descriptor
// that is none or not a buffer's; the handle the file already has for the
// buffer; else a new one (the self-import of a buffer of this card).
long do_prime_fd_to_handle(request_context& r, void* data) {
    drm_prime_handle* request = static_cast<drm_prime_handle*>(data);
    const int64_t token = r.card->storage.find(r.card->storage.context, request->fd);
    if (token < 0) {
        return static_cast<long>(token);
    }
    uint32_t key = 0;
    for (const auto& entry : r.card->objects) {
        if (entry.second.token == token) {
            key = entry.first;
        }
    }
    if (key == 0) {
        return -EINVAL;  // its buffer is gone: a descriptor of nothing we hold
    }
    auto known = r.file->prime_handles.find(key);
    if (known != r.file->prime_handles.end()) {
        request->handle = known->second;
        return 0;
    }
    uint32_t handle = 0;
    const long result = new_handle(r.card, r.file, key, &handle);
    if (result != 0) {
        return result;
    }
    r.file->prime_handles[key] = handle;
    request->handle = handle;
    return 0;
}

}  // namespace kms
