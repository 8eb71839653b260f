// The card's vblanks: page flips, WAIT_VBLANK, CRTC sequences and their events.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

// Goes through the refusals first, then follows one flip from the call to its event. The refused
// calls must leave no flip pending, or the accepted one would get -EBUSY.
TEST_F(DrmCard, PageFlipCompletesAtTheNextVblankWithItsEvent) {
    const uint32_t a = framebuffer(master, dumb(master, width, height), width, height);
    const uint32_t b = framebuffer(master, dumb(master, width, height), width, height);
    const uint32_t c565 = framebuffer(master, dumb(master, width, height, 16), width, height, DRM_FORMAT_RGB565, 2);
    drm_mode_crtc_page_flip flip = {crtc(), a, DRM_MODE_PAGE_FLIP_EVENT, 0, 77};
    ASSERT_EQ(crtc_off(master), 0);
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EBUSY);  // nothing shown
    ASSERT_EQ(set_crtc(master, a), 0);
    // Same size but 16 bits a pixel, so the viewport check passes and the format comparison is
    // what refuses it.
    flip.fb_id = c565;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EINVAL);  // another format
    flip.fb_id = b;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_PAGE_FLIP_ASYNC;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EINVAL);
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    const drm_card_scanout before = drm_card_shown(card);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
    // The shown buffer changes with the call itself, before any vblank.
    EXPECT_NE(drm_card_shown(card).token, before.token);
    // The flip waits for the next vblank: another is refused, and its event is not queued yet.
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EBUSY);
    EXPECT_TRUE(event(master).empty());
    // The second vblank after the fixture's first, hence sequence 2 below; 2.5 s comes back as 2 s
    // and 500000 us.
    drm_card_vblank(card, 2500000000);
    const std::vector<uint8_t> bytes = event(master);
    ASSERT_EQ(bytes.size(), sizeof(drm_event_vblank));
    drm_event_vblank completed;
    memcpy(&completed, bytes.data(), sizeof completed);
    EXPECT_EQ(completed.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(completed.user_data, 77u);
    EXPECT_EQ(completed.sequence, 2u);
    EXPECT_EQ(completed.tv_sec, 2u);
    EXPECT_EQ(completed.tv_usec, 500000u);
    EXPECT_EQ(completed.crtc_id, crtc());
    // Nothing waits for a vblank any more: no other event is queued, a flip is taken
    // again, and the next vblank brings that flip's event alone.
    EXPECT_TRUE(event(master).empty());
    // Flips to b, which is already shown: the same framebuffer is accepted as long as no flip is
    // pending.
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
    drm_card_vblank(card, 2516666666);
    EXPECT_EQ(event(master).size(), sizeof(drm_event_vblank));
    EXPECT_TRUE(event(master).empty());
}

// No vblank comes during the loop, so each accepted event stays pending and keeps its space. The
// event is 32 bytes, so 4096 bytes hold 128 and the 129th request gets -ENOMEM, well inside the
// 200 tries.
TEST_F(DrmCard, EventsStopAtTheFilesEventSpace) {
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    int accepted = 0;
    for (int i = 0; i < 200; i++) {
        drm_wait_vblank wait = {};
        wait.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT);
        // Five past the current 1 is target 6, which has not passed, so each event is queued
        // rather than delivered at once.
        wait.request.sequence = 5;
        const long result = call(master, DRM_IOCTL_WAIT_VBLANK, &wait);
        if (result != 0) {
            EXPECT_EQ(result, -ENOMEM);
            break;
        }
        accepted++;
    }
    EXPECT_EQ(accepted, 4096 / static_cast<int>(sizeof(drm_event_vblank)));
}

// Follows the counter through the whole test: 1 from the fixture, 2 and 3 for the blocking wait, 4
// and 5 for the event. A vblank added or removed shifts each number after it.
TEST_F(DrmCard, WaitVblankCountsRelativeAndAbsoluteSequences) {
    drm_wait_vblank wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
    ASSERT_EQ(crtc_off(master), 0);
    EXPECT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), -EINVAL);  // the CRTC is off
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    // Cleared before each use, since an accepted call writes its reply over the request in the
    // same union.
    wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
    // Zero vblanks from now has already passed, so the call answers at once with the current count
    // and its time.
    wait.request.sequence = 0;
    ASSERT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), 0);
    EXPECT_EQ(wait.reply.sequence, 1u);
    EXPECT_EQ(wait.reply.tval_sec, 1);
    // A blocking wait for a later vblank is handed back to be finished later.
    drm_card_wait later = {};
    wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
    wait.request.sequence = 2;
    const drm_card_caller caller = {100, false};
    // Called directly, since the call helper passes no wait and would get -EBUSY.
    ASSERT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_WAIT_VBLANK, address_of(&wait), memory, &later),
              drm_card_waits);
    // Relative 2 from the current 1 gives 3, so the vblank to 2 leaves the wait unfinished and the
    // one to 3 ends it.
    EXPECT_EQ(later.target, 3u);
    drm_card_vblank(card, 1016666666);
    EXPECT_FALSE(drm_card_finish_wait(card, &later));
    drm_card_vblank(card, 1033333333);
    ASSERT_TRUE(drm_card_finish_wait(card, &later));
    EXPECT_EQ(later.argument.reply.sequence, 3u);
    // Absolute with an event: queued for sequence 5, delivered at it.
    wait = {};
    wait.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_EVENT);
    wait.request.sequence = 5;
    wait.request.signal = 1234;
    ASSERT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), 0);
    // The reply names the vblank the event will come at, not the current one, which is 3.
    EXPECT_EQ(wait.reply.sequence, 5u);
    drm_card_vblank(card, 1050000000);
    EXPECT_TRUE(event(master).empty());
    drm_card_vblank(card, 1066666666);
    const std::vector<uint8_t> bytes = event(master);
    ASSERT_EQ(bytes.size(), sizeof(drm_event_vblank));
    drm_event_vblank got;
    memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.base.type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
    EXPECT_EQ(got.user_data, 1234u);
    EXPECT_EQ(got.sequence, 5u);
    // Refused flags and pipes.
    const uint32_t refused[] = {_DRM_VBLANK_SIGNAL, _DRM_VBLANK_SECONDARY | _DRM_VBLANK_RELATIVE, 1u << 1, 0x100};
    // The CRTC is on, so -EINVAL comes from the type itself. SECONDARY and 1u << 1 both select
    // pipe 1, and 0x100 lies outside the masks.
    for (const uint32_t type : refused) {
        wait = {};
        wait.request.type = static_cast<drm_vblank_seq_type>(type);
        EXPECT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), -EINVAL) << std::hex << type;
    }
}

TEST_F(DrmCard, WaitVblankRefusesTypesOutsideTheEnum) {
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    // The caller's raw 32 bits, as a raw ioctl sends them: never loaded as the enum.
    const uint32_t refused[] = {0x7fffffff, 0x80000000, 0xffffffff,
                                0x80000000 | _DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 0xc0000001};
    // Each value has either the signal bit or bit 31, which no mask covers, so it is refused
    // before the sequence is looked at.
    for (const uint32_t type : refused) {
        drm_wait_vblank wait = {};
        // Copied as bytes, since a cast to the enum could not carry these values in a defined way.
        memcpy(&wait.request.type, &type, sizeof type);
        wait.request.sequence = 1;
        EXPECT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), -EINVAL) << std::hex << type;
    }
    EXPECT_TRUE(event(master).empty());
}

// One event is queued and two requests are refused before the vblank, so the event read at the end
// has to be the accepted one.
TEST_F(DrmCard, CrtcSequenceEventsArriveAtTheirSequence) {
    drm_crtc_get_sequence get = {crtc(), 0, 0, 0};
    ASSERT_EQ(crtc_off(master), 0);
    EXPECT_EQ(call(master, DRM_IOCTL_CRTC_GET_SEQUENCE, &get), -EINVAL);
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    ASSERT_EQ(call(master, DRM_IOCTL_CRTC_GET_SEQUENCE, &get), 0);
    EXPECT_EQ(get.active, 1u);
    EXPECT_EQ(get.sequence, 1u);
    EXPECT_EQ(get.sequence_ns, 1000000000);
    // Relative 1 from the current 1: the call writes the absolute 2 back into the request.
    drm_crtc_queue_sequence queue = {crtc(), DRM_CRTC_SEQUENCE_RELATIVE, 1, 55};
    ASSERT_EQ(call(master, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &queue), 0);
    EXPECT_EQ(queue.sequence, 2u);
    queue.flags = 0x80;
    EXPECT_EQ(call(master, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &queue), -EINVAL);
    // The bad flags are still set, yet the answer is -ENOENT, because the CRTC id is checked
    // before the flags.
    queue.crtc_id = 999;
    EXPECT_EQ(call(master, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &queue), -ENOENT);
    drm_card_vblank(card, 1016666666);
    const std::vector<uint8_t> bytes = event(master);
    ASSERT_EQ(bytes.size(), sizeof(drm_event_crtc_sequence));
    drm_event_crtc_sequence got;
    memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.user_data, 55u);
    EXPECT_EQ(got.sequence, 2u);
    // The event carries the time of the vblank that delivered it, not the 1000000000 that was
    // current when it was queued.
    EXPECT_EQ(got.time_ns, 1016666666);
}

}  // namespace
