// The card's display pipe: resources, the connector and its mode, SETCRTC and
// GETCRTC.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

TEST_F(DrmCard, ListsFollowTheTwoCallProtocolAndWriteOnlyWhatFits) {
    drm_mode_card_res res = {};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_crtcs, 1u);
    EXPECT_EQ(res.count_encoders, 1u);
    EXPECT_EQ(res.count_connectors, 1u);
    EXPECT_EQ(res.count_fbs, 0u);
    EXPECT_GE(res.max_width, width);
    // Two framebuffers, room for one: one written, the count says two.
    const uint32_t handle = dumb(master, 64, 64);
    framebuffer(master, handle, 64, 64);
    framebuffer(master, handle, 32, 32);
    uint32_t fbs[2] = {0, 0xdeadbeef};
    res = {};
    res.fb_id_ptr = address_of(fbs);
    res.count_fbs = 1;
    memory_state.writes.clear();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_fbs, 2u);
    EXPECT_NE(fbs[0], 0u);
    EXPECT_EQ(fbs[1], 0xdeadbeef);
    // Another file sees none of these framebuffers.
    const int other = drm_card_open(card, 101);
    res = {};
    ASSERT_EQ(call(other, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_fbs, 0u);
    drm_card_close(card, other);
}

TEST_F(DrmCard, TheConnectorIsVirtualConnectedWithVyxsSizeAsItsPreferredMode) {
    drm_mode_get_connector connector = mode_query();
    EXPECT_EQ(connector.connector_type, static_cast<uint32_t>(DRM_MODE_CONNECTOR_VIRTUAL));
    EXPECT_EQ(connector.connection, 1u);
    EXPECT_EQ(connector.count_modes, 1u);
    EXPECT_EQ(preferred.hdisplay, width);
    EXPECT_EQ(preferred.vdisplay, height);
    EXPECT_EQ(preferred.vrefresh, 60u);
    EXPECT_NE(preferred.type & DRM_MODE_TYPE_PREFERRED, 0u);
    // The refresh the kernel would compute from the timings is 60 Hz too.
    const double refresh = preferred.clock * 1000.0 / (preferred.htotal * preferred.vtotal);
    EXPECT_NEAR(refresh, 60.0, 0.5);
    EXPECT_STREQ(preferred.name, "640x480");
    // A count of 0 asks only how many: nothing is written.
    connector.count_modes = 0;
    connector.count_encoders = 0;
    connector.count_props = 0;
    memory_state.writes.clear();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCONNECTOR, &connector), 0);
    EXPECT_EQ(memory_state.writes.size(), 1u);  // only the struct itself
    EXPECT_EQ(connector.count_modes, 1u);
    EXPECT_EQ(connector.count_encoders, 1u);
    EXPECT_EQ(connector.count_props, 1u);  // DPMS; CRTC_ID is for atomic clients
    connector.connector_id = 999;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETCONNECTOR, &connector), -ENOENT);
}

TEST_F(DrmCard, ASideOver65535LeavesTheConnectorWithoutAMode) {
    fake_storage other_storage;
    drm_card* wide = drm_card_create(70000, 100, 1 << 20, {&other_storage, allocate, release, share, find});
    ASSERT_NE(wide, nullptr);
    const int file = drm_card_open(wide, 100);
    EXPECT_GE(file, 0);
    const drm_card_caller caller = {100, false};
    drm_mode_card_res res = {};
    uint32_t connectors[1] = {0};
    res.connector_id_ptr = address_of(connectors);
    res.count_connectors = 1;
    EXPECT_EQ(drm_card_ioctl(wide, file, caller, DRM_IOCTL_MODE_GETRESOURCES, address_of(&res), memory, nullptr), 0);
    drm_mode_get_connector connector = {};
    connector.connector_id = connectors[0];
    EXPECT_EQ(drm_card_ioctl(wide, file, caller, DRM_IOCTL_MODE_GETCONNECTOR, address_of(&connector), memory, nullptr),
              0);
    EXPECT_EQ(connector.count_modes, 0u);
    EXPECT_EQ(mode_query().count_modes, 1u);  // vyx's own size has its mode
    drm_card_close(wide, file);
    drm_card_destroy(wide);
}

TEST_F(DrmCard, SetCrtcShowsTheFramebufferFromItsOffsetAndRefusesOtherSizes) {
    const uint32_t handle = dumb(master, width + 100, height + 50);
    const uint32_t fb = framebuffer(master, handle, width + 100, height + 50);
    EXPECT_EQ(set_crtc(master, fb, 0, 0, width + 16), -EINVAL);
    EXPECT_EQ(set_crtc(master, fb, 101, 0), -ENOSPC);
    EXPECT_EQ(set_crtc(master, fb, 0x10000, 0), -ERANGE);
    EXPECT_EQ(set_crtc(master, 999), -ENOENT);
    EXPECT_FALSE(drm_card_shown(card).on);
    const uint64_t before = drm_card_generation(card);
    ASSERT_EQ(set_crtc(master, fb, 100, 50), 0);
    EXPECT_GT(drm_card_generation(card), before);
    const drm_card_scanout shown = drm_card_shown(card);
    EXPECT_TRUE(shown.on);
    EXPECT_EQ(shown.format, static_cast<uint32_t>(DRM_FORMAT_XRGB8888));
    EXPECT_EQ(shown.pitch, (width + 100) * 4);
    EXPECT_EQ(shown.offset, 50ull * (width + 100) * 4 + 100 * 4);
    EXPECT_EQ(shown.width, width);
    EXPECT_EQ(shown.height, height);
    drm_mode_crtc get = {};
    get.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCRTC, &get), 0);
    EXPECT_EQ(get.fb_id, fb);
    EXPECT_EQ(get.x, 100u);
    EXPECT_EQ(get.mode_valid, 1u);
    // Removing the framebuffer shown turns the CRTC off.
    uint32_t rm = fb;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_RMFB, &rm), 0);
    EXPECT_FALSE(drm_card_shown(card).on);
    EXPECT_FALSE(drm_card_shown(card).black);  // off, not lit black: the picture is left as it is
}

// SETPLANE as drm_mode_setplane answers through the atomic helpers (GStreamer's
// kmssink shows every buffer so): ENOENT for no such plane, framebuffer or CRTC,
// EINVAL for a format the plane lacks, ERANGE past INT_MAX, ENOSPC for a source
// outside the framebuffer, ERANGE for a primary plane that would scale, EINVAL for
// one that does not cover the mode; then the framebuffer shown from its source
// offset, and with framebuffer 0 the plane off, the CRTC left on.
TEST_F(DrmCard, SetPlaneShowsAFramebufferOnThePrimaryPlaneOrTurnsItOff) {
    const uint32_t handle = dumb(master, width + 100, height);
    const uint32_t fb = framebuffer(master, handle, width + 100, height);
    const auto set_plane = [&](uint32_t plane, uint32_t fb_id, uint32_t src_x, uint32_t crtc_w, uint32_t src_w,
                               uint32_t crtc_id = 32) {
        drm_mode_set_plane request = {};
        request.plane_id = plane;
        request.crtc_id = crtc_id;
        request.fb_id = fb_id;
        request.crtc_w = crtc_w;
        request.crtc_h = height;
        request.src_x = src_x << 16;
        request.src_w = src_w << 16;
        request.src_h = height << 16;
        return call(master, DRM_IOCTL_MODE_SETPLANE, &request);
    };
    EXPECT_EQ(set_plane(99, fb, 0, width, width), -ENOENT);
    EXPECT_EQ(set_plane(31, 999, 0, width, width), -ENOENT);
    EXPECT_EQ(set_plane(31, fb, 0, width, width, 99), -ENOENT);
    EXPECT_EQ(set_plane(35, fb, 0, 64, 64), -EINVAL);  // the cursor takes ARGB8888 alone
    EXPECT_EQ(set_plane(31, fb, 0, 0x80000000u, width), -ERANGE);
    EXPECT_EQ(set_plane(31, fb, 101, width, width), -ENOSPC);
    EXPECT_EQ(set_plane(31, fb, 0, width, width / 2), -ERANGE);
    EXPECT_EQ(set_plane(31, fb, 0, width - 1, width - 1), -EINVAL);
    const uint64_t before = drm_card_generation(card);
    ASSERT_EQ(set_plane(31, fb, 100, width, width), 0);
    EXPECT_GT(drm_card_generation(card), before);
    drm_card_scanout shown = drm_card_shown(card);
    EXPECT_TRUE(shown.on);
    EXPECT_EQ(shown.pitch, (width + 100) * 4);
    EXPECT_EQ(shown.offset, 100ull * 4);
    drm_mode_get_plane plane = {};
    plane.plane_id = 31;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANE, &plane), 0);
    EXPECT_EQ(plane.fb_id, fb);
    EXPECT_EQ(plane.crtc_id, 32u);
    // Another file may look but not set a plane.
    const int other = drm_card_open(card, 101);
    drm_mode_set_plane request = {};
    request.plane_id = 31;
    EXPECT_EQ(drm_card_ioctl(card, other, {101, false}, DRM_IOCTL_MODE_SETPLANE, address_of(&request), memory, nullptr),
              -EACCES);
    drm_card_close(card, other);
    ASSERT_EQ(set_plane(31, 0, 0, 0, 0, 0), 0);
    plane = {};
    plane.plane_id = 31;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANE, &plane), 0);
    EXPECT_EQ(plane.fb_id, 0u);
    EXPECT_EQ(plane.crtc_id, 0u);
    drm_mode_crtc get = {};
    get.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCRTC, &get), 0);
    EXPECT_EQ(get.mode_valid, 1u);
    EXPECT_FALSE(drm_card_shown(card).on);
}

// The mode a legacy SETCRTC hands the atomic state is a blob of the card's
// memory like any other: with too little memory left for it the mode set fails
// (ENOMEM) and nothing is shown, rather than the card going over its bound.
TEST_F(DrmCard, SetCrtcRefusesAModeBlobTheMemoryBoundHasNoRoomFor) {
    // The fixture's 64 MiB less a page in one buffer, its handle (64 bytes) and a
    // blob of 4000: 32 bytes left, fewer than a mode's 68.
    // Off first, so the mode the card started in holds no blob and the mode set needs a new one.
    ASSERT_EQ(crtc_off(master), 0);
    const uint32_t handle = dumb(master, 1024, 16383);
    const uint32_t fb = framebuffer(master, handle, width, height);
    std::vector<uint8_t> bytes(4000);
    drm_mode_create_blob create = {address_of(bytes.data()), 4000, 0};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_CREATEPROPBLOB, &create), 0);

    EXPECT_EQ(set_crtc(master, fb), -ENOMEM);
    EXPECT_FALSE(drm_card_shown(card).on);

    // With the blob gone there is room again.
    drm_mode_destroy_blob destroy = {create.blob_id};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_DESTROYPROPBLOB, &destroy), 0);
    EXPECT_EQ(set_crtc(master, fb), 0);
    EXPECT_TRUE(drm_card_shown(card).on);
}

// A booted board's card: the kernel's fbdev emulation left the pipe bound and on,
// its plane showing /dev/fb0's framebuffer, which no file owns or lists.
TEST_F(DrmCard, TheCardStartsBoundAndOnShowingDevFb0sFramebuffer) {
    const drm_mode_get_connector connector = mode_query();
    drm_mode_get_encoder encoder = {};
    encoder.encoder_id = connector.encoder_id;
    ASSERT_NE(connector.encoder_id, 0u);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETENCODER, &encoder), 0);
    EXPECT_EQ(encoder.crtc_id, crtc());
    drm_mode_crtc get = {};
    get.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCRTC, &get), 0);
    EXPECT_EQ(get.mode_valid, 1u);
    EXPECT_EQ(get.x, 0u);
    EXPECT_EQ(get.y, 0u);
    EXPECT_EQ(memcmp(&get.mode, &preferred, sizeof preferred), 0);
    ASSERT_NE(get.fb_id, 0u);
    const drm_card_scanout shown = drm_card_shown(card);
    EXPECT_TRUE(shown.console);
    EXPECT_FALSE(shown.on);
    EXPECT_FALSE(shown.black);
    EXPECT_EQ(shown.width, width);
    EXPECT_EQ(shown.height, height);
    drm_set_client_cap universal = {DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    ASSERT_EQ(call(master, DRM_IOCTL_SET_CLIENT_CAP, &universal), 0);
    uint32_t planes[1] = {0};
    drm_mode_get_plane_res plane_res = {};
    plane_res.plane_id_ptr = address_of(planes);
    plane_res.count_planes = 1;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANERESOURCES, &plane_res), 0);
    drm_mode_get_plane plane = {};
    plane.plane_id = planes[0];
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANE, &plane), 0);
    EXPECT_EQ(plane.fb_id, get.fb_id);
    EXPECT_EQ(plane.crtc_id, crtc());
    // No file's: listed by none, removed by none (RMFB looks in the caller's own list).
    drm_mode_card_res res = {};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_fbs, 0u);
    uint32_t rm = get.fb_id;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_RMFB, &rm), -ENOENT);
    EXPECT_TRUE(drm_card_shown(card).console);
    // GETFB: XRGB8888 of vyx's size and pitch; a handle for the master and the
    // privileged, and for anyone else 0 with success, as drm_mode_getfb answers.
    drm_mode_fb_cmd fb = {};
    fb.fb_id = get.fb_id;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETFB, &fb), 0);
    EXPECT_EQ(fb.width, width);
    EXPECT_EQ(fb.height, height);
    EXPECT_EQ(fb.bpp, 32u);
    EXPECT_EQ(fb.depth, 24u);
    EXPECT_EQ(fb.pitch, width * 4);
    EXPECT_NE(fb.handle, 0u);
    drm_gem_close close_handle = {fb.handle, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &close_handle), 0);
    const int other = drm_card_open(card, 101);
    fb = {};
    fb.fb_id = get.fb_id;
    ASSERT_EQ(call(other, DRM_IOCTL_MODE_GETFB, &fb), 0);
    EXPECT_EQ(fb.handle, 0u);
    EXPECT_EQ(fb.width, width);
    fb.handle = 0;
    ASSERT_EQ(call(other, DRM_IOCTL_MODE_GETFB, &fb, true), 0);
    EXPECT_NE(fb.handle, 0u);
    drm_card_close(card, other);  // its handle goes with it; the framebuffer stays
    EXPECT_TRUE(drm_card_shown(card).console);
}

// A program's own framebuffer takes over; when the last file closes, /dev/fb0's
// comes back as drm_fb_helper_lastclose brings it; a program may put it back itself.
TEST_F(DrmCard, DevFb0sFramebufferComesBackAtTheLastClose) {
    drm_mode_crtc booted = {};
    booted.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCRTC, &booted), 0);
    // Only the fb changes: no new mode blob for the same mode, and no modeset needed.
    const uint32_t fb = framebuffer(master, dumb(master, width, height), width, height);
    ASSERT_EQ(set_crtc(master, fb), 0);
    EXPECT_TRUE(drm_card_shown(card).on);
    EXPECT_FALSE(drm_card_shown(card).console);
    // SDL's restore of the CRTC it found: SETCRTC with the framebuffer GETCRTC gave.
    ASSERT_EQ(set_crtc(master, booted.fb_id), 0);
    EXPECT_TRUE(drm_card_shown(card).console);
    ASSERT_EQ(set_crtc(master, fb), 0);
    // Another file keeps the card open: the master's close turns its picture off only.
    const int other = drm_card_open(card, 101);
    drm_card_close(card, master);
    EXPECT_FALSE(drm_card_shown(card).on);
    EXPECT_FALSE(drm_card_shown(card).console);
    const uint64_t before = drm_card_generation(card);
    drm_card_close(card, other);
    EXPECT_GT(drm_card_generation(card), before);
    EXPECT_TRUE(drm_card_shown(card).console);
    master = drm_card_open(card, 100);
    drm_mode_crtc get = {};
    get.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCRTC, &get), 0);
    EXPECT_EQ(get.fb_id, booted.fb_id);
    EXPECT_EQ(get.mode_valid, 1u);
    EXPECT_NE(mode_query().encoder_id, 0u);
}

}  // namespace
