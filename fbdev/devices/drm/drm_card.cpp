// The card's interface (drm_card.h): its life, its files' open and close, the
// ioctl's request table and the copying of arguments in and out, mmap, vblanks
// and what is shown; and the requests of the file itself: its driver's version,
// GET_UNIQUE, magic and authentication, SET_VERSION, master, and caps.
#include "devices/drm/drm_card.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

// The caller's *length is the room in its buffer and comes back as the string's full length, so a
// caller can ask once with 0 to learn the size and again with a buffer. A short buffer gets a cut
// string: with room for 10, the 26-character description gives 10 bytes and a length of 26. No
// terminating NUL is copied or counted.
static long copy_string(const user_memory& user, uint64_t buffer, __kernel_size_t* length, const char* value) {
    const size_t actual = strlen(value);
    const size_t copied = actual < *length ? actual : *length;
    *length = actual;
    if (copied != 0 && buffer != 0 && !user.put_bytes(buffer, value, copied)) {
        return -EFAULT;
    }
    return 0;
}

// The name, date and desc fields hold addresses in the caller's memory, so they are passed on as
// numbers and written through r.user, not dereferenced here. The first string that cannot be
// written ends the filling; the lengths set up to then still go back to the caller.
static long do_version(request_context& r, void* data) {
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

static long do_get_unique(request_context& r, void* data) {
    drm_unique* unique = static_cast<drm_unique*>(data);
    // Empty until SET_VERSION ties the master to the device: libdrm's open by
    // name takes a card whose answer is empty as one nobody claimed yet.
    const bool set = r.file->master >= 0 && r.card->masters[r.file->master].unique_set;
    const size_t length = set ? strlen(DRM_CARD_DRIVER_NAME) : 0;
    // Unlike copy_string, a buffer that is too small gets nothing rather than a cut name; the
    // length is reported either way, so the caller can retry with enough room.
    if (unique->unique_len >= length && length != 0 &&
        !r.user.put_bytes(reinterpret_cast<uint64_t>(unique->unique), DRM_CARD_DRIVER_NAME, length)) {
        return -EFAULT;
    }
    unique->unique_len = length;
    return 0;
}

static long do_get_magic(request_context& r, void* data) {
    drm_auth* auth = static_cast<drm_auth*>(data);
    // A file gets its magic on the first request and the same one on each later request; 0 stands
    // for a file that has not asked.
    if (r.file->magic == 0) {
        r.file->magic = r.card->next_magic++;
    }
    auth->magic = r.file->magic;
    return 0;
}

// Looks for the open file that was given this magic and marks it authenticated. Both files must
// share a master record, so a master cannot vouch for a file that belongs to another one. The test
// for 0 keeps a request with magic 0 from matching a file that never asked for one. A second use
// of the same magic finds nothing and gets EINVAL.
static long do_auth_magic(request_context& r, void* data) {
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

static long do_set_version(request_context& r, void* data) {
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
    // The versions supported are filled in on failure too: drm_card_ioctl copies the argument out
    // whatever the result, so a refused caller learns what it could have asked for.
    version->drm_di_major = 1;
    version->drm_di_minor = 4;
    version->drm_dd_major = 1;
    version->drm_dd_minor = 0;
    return result;
}

// drm_master_check_perm: a file may take mastership back in the process that
// had it; anyone else needs CAP_SYS_ADMIN.
static long master_permission(const request_context& r) {
    // The pid compared is the one recorded when the file was opened, so a descriptor handed to
    // another process does not carry this right along.
    if (r.file->was_master && r.file->pid == r.caller.pid) {
        return 0;
    }
    return r.caller.privileged ? 0 : -EACCES;
}

static long do_set_master(request_context& r, void*) {
    const long permission = master_permission(r);
    if (permission != 0) {
        return permission;
    }
    // This comes after the permission check, so even the current master is refused when the call
    // comes from another process without the privilege.
    if (is_master(r.card, r.file_id)) {
        return 0;
    }
    if (r.card->current_master >= 0) {
        return -EBUSY;
    }
    // A file opened while another was master shares that one's record. Taking over with a new
    // record gives it an unset unique name and a separate group for AUTH_MAGIC; a file that was
    // master before goes on with the record it had. Files refer to records by index, which stays
    // right when push_back moves them.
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

static long do_drop_master(request_context& r, void*) {
    const long permission = master_permission(r);
    if (permission != 0) {
        return permission;
    }
    if (!is_master(r.card, r.file_id)) {
        return -EINVAL;
    }
    // Only the card's current master is cleared. The file keeps its record and was_master, which
    // is what lets the same process take mastership back without privilege.
    r.card->current_master = -1;
    return 0;
}

static long do_get_cap(request_context&, void* data) {
    drm_get_cap* cap = static_cast<drm_get_cap*>(data);
    // Clearing the value first lets the capabilities that are known but not offered share a plain
    // return of 0 below, while an unknown one is an error.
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
            cap->value = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT;
            return 0;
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

static long do_set_client_cap(request_context& r, void* data) {
    drm_set_client_cap* cap = static_cast<drm_set_client_cap*>(data);
    switch (cap->capability) {
        // The value is checked but not stored: accepting this capability changes nothing in the
        // file.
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
            // Atomic brings universal planes and aspect ratio with it, and a value of 0 turns all
            // three off, even those the file had set by their own capabilities.
            r.file->atomic = r.file->universal_planes = r.file->aspect_ratio = cap->value != 0;
            return 0;
        case DRM_CLIENT_CAP_ASPECT_RATIO:
            if (cap->value > 1) {
                return -EINVAL;
            }
            r.file->aspect_ratio = cap->value != 0;
            return 0;
        case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
            // Atomic must have been set on this file first; as with stereo, nothing is stored.
            return !r.file->atomic || cap->value > 1 ? -EINVAL : 0;
        default:
            return -EINVAL;
    }
}

// Answers requests that are accepted without effect; the table still asks for mastership before
// they succeed.
static long do_nothing(request_context&, void*) {
    return 0;
}

namespace {

// The kernel's table of core requests: the definition that fixes the argument's
// size and direction, who may make it, and what answers it.
enum : uint32_t { needs_master = 1 };
// A handler gets a zero-padded copy of the argument, not the caller's memory, and answers by
// changing it in place. Pointers inside the argument are still the caller's and have to go through
// the context's user memory.
struct request_entry {
    unsigned int request;
    uint32_t flags;
    long (*handler)(request_context&, void*);
};

// drm_card_ioctl finds an entry by its request number alone, so each number may stand here once.
// An entry marked needs_master is refused before its handler runs, which is why do_set_version and
// do_auth_magic use the file's master index unchecked.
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
    {DRM_IOCTL_PRIME_HANDLE_TO_FD, 0, do_prime_handle_to_fd},
    {DRM_IOCTL_PRIME_FD_TO_HANDLE, 0, do_prime_fd_to_handle},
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
    {DRM_IOCTL_MODE_SETPLANE, needs_master, do_set_plane},
    {DRM_IOCTL_MODE_ADDFB2, 0, do_add_fb2},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, 0, do_obj_get_properties},
    {DRM_IOCTL_MODE_OBJ_SETPROPERTY, needs_master, do_obj_set_property},
    {DRM_IOCTL_MODE_CURSOR2, needs_master, do_cursor},
    {DRM_IOCTL_MODE_ATOMIC, needs_master, do_atomic},
    {DRM_IOCTL_MODE_CREATEPROPBLOB, 0, do_create_blob},
    {DRM_IOCTL_MODE_DESTROYPROPBLOB, 0, do_destroy_blob},
};

}  // namespace

}  // namespace kms

// Returns null if the card cannot be allocated. The boot framebuffer and state come last because
// they build on the size, mode and storage set before them.
drm_card* drm_card_create(uint32_t width, uint32_t height, uint64_t memory_limit, drm_card_storage storage) {
    drm_card* card = new (std::nothrow) drm_card();
    if (card == nullptr) {
        return nullptr;
    }
    card->width = width;
    card->height = height;
    card->has_mode = kms::make_mode(width, height, &card->mode);
    // Without a mode the card's own size limits stay as they are; with one, they are only ever
    // raised, so that the mode's size fits within them.
    if (card->has_mode) {
        card->max_width = width > card->max_width ? width : card->max_width;
        card->max_height = height > card->max_height ? height : card->max_height;
    }
    card->memory_limit = memory_limit;
    card->storage = storage;
    // drm_mode_crtc_set_gamma_size's linear ramp.
    for (uint32_t i = 0; i < kms::gamma_size; i++) {
        // The store holds all of one channel before the next, so entry 5 of the third channel is
        // at 2 * gamma_size + 5. Entry 255 is 65280, which the rounding in drm_card_gamma would
        // turn back into 255.
        for (uint32_t channel = 0; channel < 3; channel++) {
            card->gamma_store[channel * kms::gamma_size + i] = static_cast<uint16_t>(i << 8);
        }
    }
    // A booted board's card: the kernel's fbdev emulation set the mode and shows
    // /dev/fb0 on it, so a program finds the pipe bound and on, as it does there.
    kms::make_boot_framebuffer(card);
    kms::restore_boot_state(card);
    return card;
}

void drm_card_destroy(drm_card* card) {
    if (card == nullptr) {
        return;
    }
    for (auto& entry : card->objects) {
        // A negative token means that the object has no storage to give back.
        if (entry.second.token >= 0) {
            card->storage.release(card->storage.context, entry.second.token);
        }
    }
    delete card;
}

// Returns the file's id, which is its index in card->files. The lowest closed slot is reused
// before the list grows, so an id can come back for a different file, and drm_card_close must
// leave nothing behind that still names it.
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
    kms::open_file& file = card->files[id];
    file = kms::open_file();
    file.open = true;
    file.pid = pid;
    // The first file to open while nobody is master becomes master with a new record, without any
    // privilege. Later files join the current master's record, which is what lets that master
    // authenticate them.
    if (card->current_master < 0) {
        card->masters.push_back(kms::master_record());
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
    kms::open_file* closing = kms::file_of(card, file);
    if (closing == nullptr) {
        return;
    }
    // The cursor its legacy requests set goes with it, as the console's restore
    // would take it off: the next program to light the CRTC does not find it.
    auto cursor = card->framebuffers.find(card->state.cursor.fb);
    if (cursor != card->framebuffers.end() && cursor->second.owner == kms::internal_owner(file)) {
        // The change is made on a copy of the whole state and handed to commit_state, rather than
        // written into the card's state directly.
        kms::kms_state next = card->state;
        next.cursor = kms::plane_state();
        kms::commit_state(card, next);
    }
    // The ids are collected first because removing a framebuffer changes the map this loop walks;
    // the blobs below are handled the same way.
    std::vector<uint32_t> owned_fbs;
    for (const auto& entry : card->framebuffers) {
        if (entry.second.owner == file) {
            owned_fbs.push_back(entry.first);
        }
    }
    for (const uint32_t id : owned_fbs) {
        kms::remove_framebuffer(card, id);
    }
    // This ends only because drop_handle erases the entry it is given; begin() is taken afresh
    // each time, since the old iterator is gone.
    while (!closing->handles.empty()) {
        kms::drop_handle(card, closing, closing->handles.begin());
    }
    std::vector<uint32_t> owned_blobs;
    for (auto& entry : card->blobs) {
        if (entry.second.owner == file) {
            // The owner is cleared before the release is tried, so that the closing file no longer
            // counts as a reason to keep the blob.
            entry.second.owner = -1;
            owned_blobs.push_back(entry.first);
        }
    }
    for (const uint32_t id : owned_blobs) {
        kms::release_blob_if_unused(card, id);
    }
    // The index moves on only when an entry stays: after an erase the next event has slid into the
    // same position. Events left with this id would otherwise go to whichever file reuses the
    // slot.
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
    *closing = kms::open_file();
    // drm_lastclose: with no file left, the fbdev emulation takes the CRTC back.
    bool any_open = false;
    // The closing slot has been reset by now, so it does not count itself as open.
    for (const kms::open_file& other : card->files) {
        any_open = any_open || other.open;
    }
    if (!any_open) {
        kms::restore_boot_state(card);
    }
}

// Runs one request: find its entry, copy the argument in, check mastership, call the handler, copy
// the argument out. Returns the handler's result, a negative errno, or drm_card_waits, after which
// the caller completes the request with drm_card_finish_wait.
long drm_card_ioctl(drm_card* card, int file, const drm_card_caller& caller, unsigned int request, uint64_t address,
                    const drm_card_memory& memory, drm_card_wait* wait) {
    kms::open_file* opened = kms::file_of(card, file);
    if (opened == nullptr) {
        return -EBADF;
    }
    // Not a DRM request at all (a terminal's, say): no driver of ours knows it.
    if (_IOC_TYPE(request) != DRM_IOCTL_BASE) {
        return -ENOTTY;
    }
    const kms::request_entry* entry = nullptr;
    for (const kms::request_entry& candidate : kms::requests) {
        // Only the number is compared, not the size or direction, so a program built with a
        // shorter or longer version of the argument still reaches the handler.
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
    // If a caller passes 16 bytes where the definition has 24, 16 are read, the handler sees the
    // other 8 as zeros, and 16 are written back.
    if ((request & entry->request & IOC_IN) == 0) {
        in_size = 0;
    }
    if ((request & entry->request & IOC_OUT) == 0) {
        out_size = 0;
    }
    size_t kernel_size = _IOC_SIZE(entry->request);
    kernel_size = in_size > kernel_size ? in_size : kernel_size;
    kernel_size = out_size > kernel_size ? out_size : kernel_size;
    // The zeros stand in for fields the caller did not send. The 8 spare bytes also cover the
    // difference between drm_mode_cursor (28 bytes) and drm_mode_cursor2 (36), whose requests
    // share do_cursor.
    std::vector<uint8_t> data(kernel_size + 8, 0);
    if (in_size != 0 && !memory.read(memory.context, address, data.data(), in_size)) {
        return -EFAULT;
    }
    long result;
    // Mastership is checked after the argument is read, so a bad address gives EFAULT even to a
    // file that is not master.
    if ((entry->flags & kms::needs_master) != 0 && !kms::is_master(card, file)) {
        result = -EACCES;
    } else {
        kms::request_context context = {card, file, opened, caller, kms::user_memory{memory}, wait};
        result = entry->handler(context, data.data());
    }
    // Nothing is copied out yet, as the reply is not known before the vblank; drm_card_finish_wait
    // fills it into the wait.
    if (result == drm_card_waits) {
        return result;
    }
    // This happens for failed requests too, and a failed write replaces the handler's own error
    // with EFAULT.
    if (out_size != 0 && !memory.write(memory.context, address, data.data(), out_size)) {
        result = -EFAULT;
    }
    return result;
}

long drm_card_map(drm_card* card, int file, uint64_t offset, uint64_t length, int64_t* token) {
    if (kms::file_of(card, file) == nullptr) {
        return -EBADF;
    }
    for (const auto& entry : card->objects) {
        const kms::buffer_object& object = entry.second;
        // The offset must be exactly where an object starts; one inside an object matches nothing
        // and ends in EINVAL.
        if (object.offset != offset) {
            continue;
        }
        // drm_vma_node_is_allowed: any file holding a handle to it may map it.
        bool allowed = false;
        for (const auto& handle : card->files[file].handles) {
            allowed = allowed || handle.second == entry.first;
        }
        if (!allowed) {
            return -EACCES;
        }
        // A mapping may be shorter than the object but not longer. The token is set only on
        // success.
        if (length == 0 || length > object.size) {
            return -EINVAL;
        }
        *token = object.token;
        return 0;
    }
    return -EINVAL;
}

void drm_card_shared_gone(drm_card* card, int64_t token) {
    for (auto& entry : card->objects) {
        if (entry.second.token == token) {
            entry.second.shared = false;
            // The object may be erased here, which would leave the loop's iterator invalid, hence
            // the return straight after.
            kms::release_object_if_unused(card, entry.first);
            return;
        }
    }
}

void drm_card_vblank(drm_card* card, int64_t now_ns) {
    // The count goes up before the events are looked at, so an event whose target is this very
    // vblank is delivered now. Those not yet due are kept in their order.
    card->sequence++;
    card->sequence_ns = now_ns;
    card->flip_pending = false;
    std::vector<kms::pending_event> later;
    for (const kms::pending_event& event : card->pending) {
        if (kms::vblank_passed(card->sequence, event.target)) {
            kms::deliver(card, event);
        } else {
            later.push_back(event);
        }
    }
    card->pending.swap(later);
}

bool drm_card_finish_wait(const drm_card* card, drm_card_wait* wait) {
    // False means that the target is still ahead and the caller has to ask again after a later
    // vblank.
    if (!kms::vblank_passed(card->sequence, wait->target)) {
        return false;
    }
    if (!wait->write_back) {
        return true;
    }
    // The reply shares a union with the request and overwrites it, which is why the target is kept
    // apart in the wait. A sequence time of 1234567890 ns becomes 1 s and 234567 us.
    wait->argument.reply.sequence = static_cast<uint32_t>(card->sequence);
    wait->argument.reply.tval_sec = card->sequence_ns / 1000000000;
    wait->argument.reply.tval_usec = card->sequence_ns % 1000000000 / 1000;
    return true;
}

// Hands over one whole event, or 0 if there is none or the oldest does not fit. An event that does
// not fit stays queued and holds up those behind it, so the order is kept. Taking one returns its
// size to the file's event space.
size_t drm_card_take_event(drm_card* card, int file, void* buffer, size_t capacity) {
    kms::open_file* opened = kms::file_of(card, file);
    if (opened == nullptr || opened->events.empty() || opened->events.front().size() > capacity) {
        return 0;
    }
    const std::vector<uint8_t> event = std::move(opened->events.front());
    opened->events.erase(opened->events.begin());
    memcpy(buffer, event.data(), event.size());
    opened->event_space_left += static_cast<uint32_t>(event.size());
    return event.size();
}

// The answer takes one of four forms: all fields zero when the CRTC or its power is off, black
// when the plane shows nothing, console for the boot framebuffer, and on with the storage and
// layout to read. Only the last carries a token.
drm_card_scanout drm_card_shown(const drm_card* card) {
    drm_card_scanout shown = {};
    const kms::kms_state& state = card->state;
    // A plane off the CRTC is not scanned out at all: its source's offset may be
    // a buffer's last pixel, with no mode's worth of rows after it.
    if (!state.crtc.active || state.dpms != DRM_MODE_DPMS_ON) {
        return shown;
    }
    if (!kms::plane_visible(state)) {
        shown.black = true;
        shown.width = state.crtc.mode.hdisplay;
        shown.height = state.crtc.mode.vdisplay;
        return shown;
    }
    // /dev/fb0's own framebuffer: what /dev/fb0 shows is the picture.
    if (state.plane.fb == card->boot_fb) {
        shown.console = true;
        shown.width = state.crtc.mode.hdisplay;
        shown.height = state.crtc.mode.vdisplay;
        return shown;
    }
    const kms::framebuffer& fb = card->framebuffers.at(state.plane.fb);
    const kms::buffer_object& object = card->objects.at(fb.object);
    // Source positions are 16.16 fixed point, so the shift drops the fraction. With x 20, y 10, a
    // pitch of 7680 and 4 bytes per pixel, the picture starts 10 * 7680 + 20 * 4 = 76880 bytes
    // after the framebuffer's own offset.
    const uint32_t x = state.plane.src_x >> 16, y = state.plane.src_y >> 16;
    shown.on = true;
    shown.token = object.token;
    shown.offset =
        fb.offset + static_cast<uint64_t>(y) * fb.pitch + static_cast<uint64_t>(x) * kms::info_of(fb.format).cpp;
    shown.pitch = fb.pitch;
    shown.format = fb.format;
    shown.cpp = kms::info_of(fb.format).cpp;
    shown.width = state.crtc.mode.hdisplay;
    shown.height = state.crtc.mode.vdisplay;
    return shown;
}

uint64_t drm_card_generation(const drm_card* card) {
    return card->generation;
}

drm_card_cursor drm_card_cursor_shown(const drm_card* card) {
    drm_card_cursor shown = {};
    const kms::kms_state& state = card->state;
    // The primary plane is not asked about: a cursor can be shown over a black screen or the
    // console.
    if (!state.crtc.active || state.dpms != DRM_MODE_DPMS_ON || !kms::cursor_visible(state)) {
        return shown;
    }
    const kms::framebuffer& fb = card->framebuffers.at(state.cursor.fb);
    shown.on = true;
    shown.token = card->objects.at(fb.object).token;
    // The cursor's pixels are taken as 4 bytes each, whatever the framebuffer's format says.
    shown.offset = fb.offset + static_cast<uint64_t>(state.cursor.src_y >> 16) * fb.pitch +
                   static_cast<uint64_t>(state.cursor.src_x >> 16) * 4;
    shown.pitch = fb.pitch;
    shown.width = state.cursor.crtc_w;
    shown.height = state.cursor.crtc_h;
    shown.x = state.cursor.crtc_x;
    shown.y = state.cursor.crtc_y;
    return shown;
}

// Returns true only if the table has to be applied. Without a gamma blob the table is left
// untouched; with one that changes nothing it is filled in, but the answer is still false.
bool drm_card_gamma(const drm_card* card, uint8_t table[3][256]) {
    if (card->state.gamma_blob == 0) {
        return false;
    }
    const std::vector<uint8_t>& data = card->blobs.at(card->state.gamma_blob).data;
    bool identity = true;
    for (uint32_t i = 0; i < kms::gamma_size; i++) {
        drm_color_lut entry;
        // The blob is plain bytes, so each entry is copied out rather than read through a cast
        // pointer. The loop relies on the blob holding gamma_size entries and on gamma_size not
        // exceeding the table's 256.
        memcpy(&entry, data.data() + i * sizeof entry, sizeof entry);
        const uint16_t channels[3] = {entry.red, entry.green, entry.blue};
        for (uint32_t c = 0; c < 3; c++) {
            // drm_color_lut_extract to 8 bits: rounded, and kept in range.
            const uint32_t value = (static_cast<uint32_t>(channels[c]) + 0x80) >> 8;
            // 0x80FF rounds up to 0x81; 0xFFFF would round to 256, which does not fit a byte, so
            // it is held at 255.
            table[c][i] = static_cast<uint8_t>(value > 255 ? 255 : value);
            identity = identity && table[c][i] == i;
        }
    }
    return !identity;
}
