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

// The mode a legacy SETCRTC hands the atomic state is a blob of the card's
// memory like any other: with too little memory left for it the mode set fails
// (ENOMEM) and nothing is shown, rather than the card going over its bound.
TEST_F(DrmCard, SetCrtcRefusesAModeBlobTheMemoryBoundHasNoRoomFor) {
    // The fixture's 64 MiB less a page in one buffer, its handle (64 bytes) and a
    // blob of 4000: 32 bytes left, fewer than a mode's 68.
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

}  // namespace
