// The card's atomic commits: their checks, flips and blocking.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

TEST_F(DrmCardAtomic, AFullModesetNeedsAllowModesetAndTestOnlyChangesNothing) {
    ASSERT_EQ(crtc_off(master), 0);
    EXPECT_EQ(commit(full_modeset(fb), 0), -EINVAL);
    EXPECT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    EXPECT_FALSE(drm_card_shown(card).on);
    EXPECT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_PAGE_FLIP_EVENT), -EINVAL);
    EXPECT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    EXPECT_TRUE(drm_card_shown(card).on);
    // The blob the state holds outlives its creator's destroy.
    drm_mode_destroy_blob destroy = {mode_blob};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_DESTROYPROPBLOB, &destroy), 0);
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_DESTROYPROPBLOB, &destroy), -EPERM);
    drm_mode_modeinfo read_back = {};
    drm_mode_get_blob get = {mode_blob, sizeof read_back, address_of(&read_back)};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPROPBLOB, &get), 0);
    EXPECT_EQ(read_back.hdisplay, width);
}

TEST_F(DrmCardAtomic, PropertyWritesAreCheckedAsTheKernelChecksThem) {
    ASSERT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    drm_mode_modeinfo other = preferred;
    other.hdisplay = 800;
    drm_mode_create_blob create = {address_of(&other), sizeof other, 0};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_CREATEPROPBLOB, &create), 0);
    uint8_t short_mode[10] = {};
    drm_mode_create_blob short_create = {address_of(short_mode), sizeof short_mode, 0};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_CREATEPROPBLOB, &short_create), 0);
    const uint32_t small = framebuffer(master, dumb(master, 64, 64), 64, 64);
    const struct {
        std::vector<assignment> assignments;
        long result;
    } cases[] = {
        {{{connector, "DPMS", DRM_MODE_DPMS_OFF}}, -EINVAL},  // legacy only
        {{{plane, "type", 1}}, -EINVAL},                      // immutable
        {{{plane, "FB_ID", 999}}, -EINVAL},
        {{{crtc(), "ACTIVE", 2}}, -EINVAL},
        {{{crtc(), "MODE_ID", create.blob_id}}, -EINVAL},        // not vyx's size
        {{{crtc(), "MODE_ID", short_create.blob_id}}, -EINVAL},  // not a mode
        {{{plane, "FB_ID", small}}, -ENOSPC},                    // the source is outside it
        {{{plane, "CRTC_W", 100}}, -ERANGE},                     // the plane cannot scale
        {{{plane, "FB_ID", 0}}, -EINVAL},                        // a CRTC without a framebuffer
        {{{crtc(), "ACTIVE", 0}}, -EINVAL},                      // a modeset not allowed
        {{{plane, "FB_ID", fb}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commit(c.assignments, 0), c.result) << c.assignments[0].property << "=" << c.assignments[0].value;
    }
    // An object or property that is not there.
    uint32_t object = 999, count = 0;
    drm_mode_atomic request = {};
    request.count_objs = 1;
    request.objs_ptr = address_of(&object);
    request.count_props_ptr = address_of(&count);
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_ATOMIC, &request), -ENOENT);
    request.objs_ptr = 16;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_ATOMIC, &request), -EFAULT);
    // Without the client cap there is no atomic.
    const int other_file = drm_card_open(card, 101);
    EXPECT_EQ(call(other_file, DRM_IOCTL_MODE_ATOMIC, &request), -EACCES);
    drm_card_close(card, other_file);
    drm_set_client_cap off = {DRM_CLIENT_CAP_ATOMIC, 0};
    ASSERT_EQ(call(master, DRM_IOCTL_SET_CLIENT_CAP, &off), 0);
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_ATOMIC, &request), -EINVAL);
}

// A plane moved off the CRTC is not visible, as drm_atomic_helper_check_plane_state
// finds it: the commit is accepted, and nothing of its framebuffer is scanned
// out (vkms composes the CRTC without it), least of all a mode's worth of rows
// from its source's last pixel on.
TEST_F(DrmCardAtomic, APlaneOffTheCrtcIsAcceptedAndShowsNothing) {
    ASSERT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    ASSERT_TRUE(drm_card_shown(card).on);
    const uint64_t before = drm_card_generation(card);
    const struct {
        int32_t crtc_x, crtc_y;
        long result;
    } places[] = {
        {5000, 0, 0},                                  // right of the mode
        {0, static_cast<int32_t>(height), 0},          // below it
        {-1, 0, 0},                                    // ends left of it
        {0, -1, 0},                                    // ends above it
        {static_cast<int32_t>(width) - 1, 0, -EINVAL}  // on it without covering it
    };
    for (const auto& place : places) {
        const long result = commit({{plane, "SRC_X", uint64_t{width - 1} << 16},
                                    {plane, "SRC_Y", uint64_t{height - 1} << 16},
                                    {plane, "SRC_W", 1 << 16},
                                    {plane, "SRC_H", 1 << 16},
                                    {plane, "CRTC_X", static_cast<uint64_t>(static_cast<int64_t>(place.crtc_x))},
                                    {plane, "CRTC_Y", static_cast<uint64_t>(static_cast<int64_t>(place.crtc_y))},
                                    {plane, "CRTC_W", 1},
                                    {plane, "CRTC_H", 1}},
                                   0);
        ASSERT_EQ(result, place.result) << place.crtc_x << "," << place.crtc_y;
        if (result == 0) {
            // The CRTC still lit, its picture black over the whole mode.
            const drm_card_scanout off = drm_card_shown(card);
            EXPECT_FALSE(off.on) << place.crtc_x << "," << place.crtc_y;
            EXPECT_TRUE(off.black) << place.crtc_x << "," << place.crtc_y;
            EXPECT_EQ(off.width, width);
            EXPECT_EQ(off.height, height);
        }
    }
    EXPECT_GT(drm_card_generation(card), before);
    // Back on the CRTC, it shows its whole buffer again, every row inside it.
    ASSERT_EQ(commit(full_modeset(fb), 0), 0);
    const drm_card_scanout shown = drm_card_shown(card);
    ASSERT_TRUE(shown.on);
    EXPECT_EQ(shown.offset, 0u);
    EXPECT_EQ(shown.cpp, 4u);
    EXPECT_LE(shown.offset + uint64_t{shown.height - 1} * shown.pitch + uint64_t{shown.width} * shown.cpp,
              uint64_t{width} * height * 4);
}

TEST_F(DrmCardAtomic, ANonblockingFlipSendsItsEventAndABusyCrtcRefusesAnother) {
    ASSERT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    const uint32_t second = framebuffer(master, dumb(master, width, height), width, height);
    const uint32_t flags = DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT;
    ASSERT_EQ(commit({{plane, "FB_ID", second}}, flags), 0);
    EXPECT_EQ(commit({{plane, "FB_ID", fb}}, flags), -EBUSY);
    drm_card_vblank(card, 1016666666);
    const std::vector<uint8_t> bytes = event(master);
    ASSERT_EQ(bytes.size(), sizeof(drm_event_vblank));
    drm_event_vblank got;
    memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(got.user_data, 99u);
    EXPECT_EQ(commit({{plane, "FB_ID", fb}}, flags), 0);
}

TEST_F(DrmCardAtomic, ABlockingCommitReturnsAtTheVblankThatShowsIt) {
    atomic_request atomic;
    make_atomic(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET, &atomic);
    drm_mode_atomic& request = atomic.request;
    drm_card_wait wait = {};
    const drm_card_caller caller = {100, false};
    ASSERT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_MODE_ATOMIC, address_of(&request), memory, &wait),
              drm_card_waits);
    EXPECT_TRUE(drm_card_shown(card).on);  // applied at once, answered at the vblank
    EXPECT_FALSE(wait.write_back);
    EXPECT_FALSE(drm_card_finish_wait(card, &wait));
    drm_card_vblank(card, 1016666666);
    EXPECT_TRUE(drm_card_finish_wait(card, &wait));
    // A test-only commit and a nonblocking one answer at once.
    request.flags = DRM_MODE_ATOMIC_TEST_ONLY;
    EXPECT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_MODE_ATOMIC, address_of(&request), memory, &wait), 0);
    request.flags = DRM_MODE_ATOMIC_NONBLOCK;
    EXPECT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_MODE_ATOMIC, address_of(&request), memory, &wait), 0);
}

// From the state the card booted in, a commit that only puts the client's
// framebuffer on the plane needs no modeset, as on a board whose console is on.
TEST_F(DrmCardAtomic, TheBootedPipeTakesAFramebufferWithoutAModeset) {
    EXPECT_TRUE(drm_card_shown(card).console);
    ASSERT_EQ(commit({{plane, "FB_ID", fb}}, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT), 0);
    EXPECT_TRUE(drm_card_shown(card).on);
    EXPECT_FALSE(drm_card_shown(card).console);
    drm_card_vblank(card, 2000000000);
    EXPECT_EQ(event(master).size(), sizeof(drm_event_vblank));
}

}  // namespace
