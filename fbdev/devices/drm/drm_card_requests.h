// The requests the card's files answer, for the request table in drm_card.cpp:
// each handler gets the request's context and the argument copied in (room for
// the larger of the caller's and the kernel's definition), and gives the result
// or -errno as the kernel's DRM core answers. Only drm_card*.cpp include it.
#pragma once

#include "devices/drm/drm_card.h"
#include "devices/drm/drm_card_objects.h"

namespace kms {

// Who asks, on which file, with which memory, and where a blocking request leaves its wait.
struct request_context {
    drm_card* card;
    int file_id;
    open_file* file;
    const drm_card_caller& caller;
    user_memory user;
    drm_card_wait* wait;
};

// ---- drm_card_modeset.cpp ----

// GETRESOURCES: the file's own framebuffers and the one CRTC, encoder and connector.
long do_get_resources(request_context& r, void* data);
// GETCONNECTOR: the Virtual connector, its one mode and its properties.
long do_get_connector(request_context& r, void* data);
// GETENCODER: the Virtual encoder and the CRTC it is driven by.
long do_get_encoder(request_context& r, void* data);
// GETCRTC: the framebuffer shown, from where, and the mode set.
long do_get_crtc(request_context& r, void* data);
// SETCRTC: the legacy mode set, or the CRTC off.
long do_set_crtc(request_context& r, void* data);
// CURSOR and CURSOR2: an image, a move or both, through the cursor plane.
long do_cursor(request_context& r, void* data);
// GETGAMMA: the CRTC's legacy gamma table of 256 entries.
long do_get_gamma(request_context& r, void* data);
// SETGAMMA: a new table, committed as the CRTC's GAMMA_LUT.
long do_set_gamma(request_context& r, void* data);
// GETPLANERESOURCES: the primary and cursor planes, for a file with universal planes.
long do_get_plane_resources(request_context& r, void* data);
// GETPLANE: a plane's CRTC, framebuffer and formats.
long do_get_plane(request_context& r, void* data);
// SETPLANE: a plane's framebuffer and place, or the plane off, committed alone.
long do_set_plane(request_context& r, void* data);

// ---- drm_card_buffers.cpp ----

// CREATE_DUMB: a buffer with the generic helpers' pitch and size, and a handle to it.
long do_create_dumb(request_context& r, void* data);
// MAP_DUMB: the buffer's mmap offset.
long do_map_dumb(request_context& r, void* data);
// DESTROY_DUMB: drops the handle.
long do_destroy_dumb(request_context& r, void* data);
// GEM_CLOSE: drops the handle.
long do_gem_close(request_context& r, void* data);
// ADDFB: a framebuffer of a legacy bpp and depth.
long do_add_fb(request_context& r, void* data);
// ADDFB2: a framebuffer of a fourcc format.
long do_add_fb2(request_context& r, void* data);
// GETFB: a framebuffer's size and format, and a handle for the master or the privileged.
long do_get_fb(request_context& r, void* data);
// RMFB: removes one of the file's framebuffers.
long do_rm_fb(request_context& r, void* data);
// DIRTYFB: the framebuffer shown is shown again.
long do_dirty_fb(request_context& r, void* data);
// PRIME_HANDLE_TO_FD: a descriptor of the handle's buffer.
long do_prime_handle_to_fd(request_context& r, void* data);
// PRIME_FD_TO_HANDLE: a handle to the buffer a descriptor shares.
long do_prime_fd_to_handle(request_context& r, void* data);

// ---- drm_card_properties.cpp ----

// GETPROPERTY: a property's name, flags, values and enum names.
long do_get_property(request_context& r, void* data);
// GETPROPBLOB: a blob's length, or its bytes when the length given is right.
long do_get_blob(request_context& r, void* data);
// CREATEPROPBLOB: a blob of the file's.
long do_create_blob(request_context& r, void* data);
// DESTROYPROPBLOB: the file lets go of its blob.
long do_destroy_blob(request_context& r, void* data);
// OBJ_GETPROPERTIES: an object's properties and their values.
long do_obj_get_properties(request_context& r, void* data);
// OBJ_SETPROPERTY: one property set as a commit of its own.
long do_obj_set_property(request_context& r, void* data);
// SETPROPERTY: one of the connector's properties (DPMS) set.
long do_connector_set_property(request_context& r, void* data);

// ---- drm_card_atomic.cpp ----

// ATOMIC: checks and commits a set of property writes.
long do_atomic(request_context& r, void* data);

// ---- drm_card_vblank.cpp ----

// WAIT_VBLANK: answers at once, queues an event, or leaves a wait for a later vblank.
long do_wait_vblank(request_context& r, void* data);
// CRTC_GET_SEQUENCE: the vblank counter and its time.
long do_get_sequence(request_context& r, void* data);
// CRTC_QUEUE_SEQUENCE: an event at a sequence.
long do_queue_sequence(request_context& r, void* data);
// PAGE_FLIP: shows another framebuffer, complete at the next vblank.
long do_page_flip(request_context& r, void* data);

}  // namespace kms
