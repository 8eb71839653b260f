// The CRTC's vblanks: the counter's events (WAIT_VBLANK, GET/QUEUE_SEQUENCE),
// the legacy PAGE_FLIP that completes at the next one, and the events each
// queues for its file.
#include <cerrno>
#include <cstring>

#include "devices/drm/drm_card_objects.h"
#include "devices/drm/drm_card_requests.h"

namespace kms {

// The queued event's bytes for file; false if its space is used up (ENOMEM).
bool reserve_event(open_file* file, uint32_t length) {
    // Space is taken when an event is accepted, not when it is delivered, so an accepted event
    // cannot lack room later. Each caller reserves before it calls deliver or adds to pending.
    if (file->event_space_left < length) {
        return false;
    }
    file->event_space_left -= length;
    return true;
}

// Builds the event from the counter and time as they stand now, so a pending event carries the
// vblank it arrives at, not the one at which it was asked for.
void deliver(drm_card* card, const pending_event& event) {
    open_file* file = file_of(card, event.file);
    // The file may have closed while its event was pending; the event is then dropped.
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
        // Vblank and flip events share this layout. Time is split into seconds and microseconds,
        // 2500000000 ns giving 2 and 500000, and the counter is cut to its low 32 bits; the
        // sequence event above keeps both whole.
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

// drm_vblank_get: a CRTC that is off has no vblanks to count.
static bool vblank_on(const drm_card* card) {
    return card->state.crtc.active;
}

// The unsigned difference wraps, so one comparison covers both directions. At sequence 5, target 5
// gives 0 and target 4 gives 1, both passed; target 6 gives 2^64 - 1, not passed. A target more
// than 2^23 behind counts as still to come.
bool vblank_passed(uint64_t sequence, uint64_t target) {
    return sequence - target <= (1ull << 23);
}

long do_page_flip(request_context& r, void* data) {
    drm_mode_crtc_page_flip_target* flip = static_cast<drm_mode_crtc_page_flip_target*>(data);
    // Of the flags DRM defines, this leaves only the event flag.
    if ((flip->flags & ~DRM_MODE_PAGE_FLIP_FLAGS) != 0 || (flip->flags & DRM_MODE_PAGE_FLIP_ASYNC) != 0 ||
        (flip->flags & DRM_MODE_PAGE_FLIP_TARGET) != 0) {
        return -EINVAL;
    }
    if (flip->crtc_id != crtc_id) {
        return -ENOENT;
    }
    const kms_state& state = r.card->state;
    // No framebuffer on the plane means there is nothing to flip from. Past this check, the at()
    // below relies on the shown framebuffer still being in the map.
    if (state.plane.fb == 0) {
        return -EBUSY;
    }
    auto found = r.card->framebuffers.find(flip->fb_id);
    if (found == r.card->framebuffers.end()) {
        return -ENOENT;
    }
    // The flip keeps the plane's source position, so the new framebuffer must cover the mode from
    // there. The position is 16.16 fixed point, hence the shifts.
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
    // Checked before the event is reserved, so a refused flip costs the file no event space.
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
    // The new framebuffer enters the card's state at once; only the event and the end of
    // flip_pending wait for the vblank.
    kms_state next = state;
    next.plane.fb = flip->fb_id;
    commit_state(r.card, next);
    return 0;
}

// The request's type is the caller's 32 bits in an enum's place: read and write
// them as an integer, since any value the enum cannot hold is undefined to load.
static uint32_t read_type(const drm_wait_vblank* wait) {
    uint32_t type;
    memcpy(&type, &wait->request.type, sizeof type);
    return type;
}

static void write_type(drm_wait_vblank* wait, uint32_t type) {
    memcpy(&wait->request.type, &type, sizeof type);
}

long do_wait_vblank(request_context& r, void* data) {
    static_assert(sizeof(drm_wait_vblank_request::type) == sizeof(uint32_t), "the uapi's type is 32 bits");
    drm_wait_vblank* wait = static_cast<drm_wait_vblank*>(data);
    const uint32_t type = read_type(wait);
    if ((type & _DRM_VBLANK_SIGNAL) != 0) {
        return -EINVAL;
    }
    if ((type & ~(_DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_FLAGS_MASK | _DRM_VBLANK_HIGH_CRTC_MASK)) != 0) {
        return -EINVAL;
    }
    const uint32_t high = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    // A nonzero high field wins over the older SECONDARY flag. The card has one CRTC, pipe 0, so
    // any other pipe is refused.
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
        // The request is rewritten as absolute, so a caller that repeats it waits for the same
        // vblank rather than counting again from a later one.
        wait->request.sequence = static_cast<uint32_t>(target);
        write_type(wait, read_type(wait) & ~_DRM_VBLANK_RELATIVE);
    } else {
        // widen_32_to_64: the 32-bit sequence taken as the one nearest the counter.
        target = sequence +
                 static_cast<uint64_t>(static_cast<int32_t>(wait->request.sequence - static_cast<uint32_t>(sequence)));
    }
    // A target already reached moves to the next vblank, so with the counter at 5 a request for 5
    // becomes 6. The flag is cleared, as the sequence written back is now exact.
    if ((type & _DRM_VBLANK_NEXTONMISS) != 0 && vblank_passed(sequence, target)) {
        target = sequence + 1;
        write_type(wait, read_type(wait) & ~_DRM_VBLANK_NEXTONMISS);
        wait->request.sequence = static_cast<uint32_t>(target);
    }
    if ((type & _DRM_VBLANK_EVENT) != 0) {
        if (!reserve_event(r.file, sizeof(drm_event_vblank))) {
            return -ENOMEM;
        }
        // The signal is copied before any reply field is written, because request and reply are
        // one union.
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
        // The wait is handed back instead of blocking here: drm_card_finish_wait completes it once
        // the counter reaches target. The saved argument already holds the rewritten, absolute
        // request.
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
    // active reports crtc.enable; crtc.active was already required by the check above.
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
    // The sequence is 64 bits wide here, so unlike WAIT_VBLANK it needs no widening.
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
        // The caller learns which vblank its event belongs to: the current one if it was delivered
        // at once, otherwise the target.
        request->sequence = sequence;
    } else {
        r.card->pending.push_back(event);
        request->sequence = target;
    }
    return 0;
}

}  // namespace kms
