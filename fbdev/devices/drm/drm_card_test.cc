// The card's interface and its file's own requests: the driver's version,
// GET_UNIQUE, caps, master and authentication, closing a file, and the ioctl's
// dispatch and copying of arguments.
#include "devices/drm/drm_card.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

TEST_F(DrmCard, VersionNamesTheDriverAndTellsItsFullLengthToAShortBuffer) {
    // One character shorter than the driver's name, which the length query at the end gives as
    // three.
    char name[2] = {'?', '?'};
    char date[64] = {}, desc[64] = {};
    drm_version version = {};
    version.name = name;
    version.name_len = 2;
    version.date = date;
    version.date_len = sizeof date;
    version.desc = desc;
    version.desc_len = sizeof desc;
    ASSERT_EQ(call(master, DRM_IOCTL_VERSION, &version), 0);
    // The length returned is that of the whole name, while only the two characters that fit were
    // written.
    EXPECT_EQ(version.name_len, strlen(DRM_CARD_DRIVER_NAME));
    EXPECT_EQ(std::string(name, 2), std::string(DRM_CARD_DRIVER_NAME, 2));
    EXPECT_EQ(version.date_len, strlen(date));
    EXPECT_GT(version.desc_len, 0u);
    version.name = nullptr;  // a length query writes no name
    version.name_len = 0;
    EXPECT_EQ(call(master, DRM_IOCTL_VERSION, &version), 0);
    EXPECT_EQ(version.name_len, 3u);
}

TEST_F(DrmCard, UniqueIsEmptyUntilSetVersionTiesTheMaster) {
    char unique[16] = {};
    drm_unique get = {};
    get.unique = unique;
    get.unique_len = sizeof unique;
    // The length goes in as the room and comes back as 0, so it has to be set again before the
    // next query.
    ASSERT_EQ(call(master, DRM_IOCTL_GET_UNIQUE, &get), 0);
    EXPECT_EQ(get.unique_len, 0u);
    const int other = drm_card_open(card, 101);
    // Interface version 1.4 is asked for; -1 in the driver's fields asks for no particular
    // version, and the driver's own is returned there.
    drm_set_version version = {1, 4, -1, -1};
    EXPECT_EQ(call(other, DRM_IOCTL_SET_VERSION, &version), -EACCES);
    ASSERT_EQ(call(master, DRM_IOCTL_SET_VERSION, &version), 0);
    EXPECT_EQ(version.drm_dd_major, 1);
    get.unique_len = sizeof unique;
    // Read through the other file: the name set by the master is seen by the files that share it,
    // not just by the one that made the request.
    ASSERT_EQ(call(other, DRM_IOCTL_GET_UNIQUE, &get), 0);
    EXPECT_EQ(std::string(unique, get.unique_len), DRM_CARD_DRIVER_NAME);
    drm_set_version wrong = {2, 0, -1, -1};
    EXPECT_EQ(call(master, DRM_IOCTL_SET_VERSION, &wrong), -EINVAL);
    EXPECT_EQ(wrong.drm_di_major, 1);  // the answer is written back even on refusal
    drm_card_close(card, other);
}

TEST_F(DrmCard, CapsAnswerAsTheDriverDeclares) {
    const struct {
        uint64_t capability;
        long result;
        uint64_t value;
    } cases[] = {
        {DRM_CAP_DUMB_BUFFER, 0, 1},
        {DRM_CAP_DUMB_PREFERRED_DEPTH, 0, 24},
        {DRM_CAP_DUMB_PREFER_SHADOW, 0, 0},
        {DRM_CAP_TIMESTAMP_MONOTONIC, 0, 1},
        {DRM_CAP_CRTC_IN_VBLANK_EVENT, 0, 1},
        {DRM_CAP_ADDFB2_MODIFIERS, 0, 0},
        {DRM_CAP_ASYNC_PAGE_FLIP, 0, 0},
        {DRM_CAP_PRIME, 0, DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT},
        {0x7777, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        // 99 is a marker no case expects, so each value compared must have been written by the
        // call. That includes the unknown capability, which fails and still gives 0.
        drm_get_cap cap = {c.capability, 99};
        EXPECT_EQ(call(master, DRM_IOCTL_GET_CAP, &cap), c.result) << c.capability;
        EXPECT_EQ(cap.value, c.value) << c.capability;
    }
    // Each known capability is tried with a value it takes, and the first two also with one just
    // too large.
    const struct {
        uint64_t capability, value;
        long result;
    } client_cases[] = {
        {DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1, 0}, {DRM_CLIENT_CAP_UNIVERSAL_PLANES, 2, -EINVAL},
        {DRM_CLIENT_CAP_ATOMIC, 1, 0},           {DRM_CLIENT_CAP_ATOMIC, 3, -EINVAL},
        {DRM_CLIENT_CAP_ASPECT_RATIO, 1, 0},     {0x99, 1, -EINVAL},
    };
    for (const auto& c : client_cases) {
        drm_set_client_cap cap = {c.capability, c.value};
        EXPECT_EQ(call(master, DRM_IOCTL_SET_CLIENT_CAP, &cap), c.result) << c.capability << " " << c.value;
    }
}

TEST_F(DrmCard, ClosingAFileReleasesEverythingItHeld) {
    const int other = drm_card_open(card, 101);
    // Two buffers are made, one held by a handle and a framebuffer, the other by its handle alone,
    // so that closing has to drop both kinds of hold.
    const uint32_t handle = dumb(other, 64, 64);
    framebuffer(other, handle, 64, 64);
    dumb(other, 32, 32);
    drm_mode_create_blob create = {};
    uint8_t bytes[8] = {1, 2, 3};
    create.data = address_of(bytes);
    create.length = sizeof bytes;
    ASSERT_EQ(call(other, DRM_IOCTL_MODE_CREATEPROPBLOB, &create), 0);
    // One for each buffer; the framebuffer refers to the first and adds no storage of its own.
    EXPECT_EQ(storage.live.size(), 2u);
    drm_card_close(card, other);
    EXPECT_TRUE(storage.live.empty());
    // The master can ask for a blob by its id whoever made it, so -ENOENT shows that the blob is
    // gone and not merely out of reach.
    drm_mode_get_blob get = {create.blob_id, 0, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETPROPBLOB, &get), -ENOENT);
}

TEST_F(DrmCard, OnlyTheMasterSetsModesAndAClosedMasterPromotesNobody) {
    const int other = drm_card_open(card, 101);
    const uint32_t handle = dumb(other, width, height);
    const uint32_t fb = framebuffer(other, handle, width, height);
    // The framebuffer is the file's own and fits the mode, so only the lack of master can be the
    // reason for the refusal.
    EXPECT_EQ(set_crtc(other, fb), -EACCES);
    drm_mode_get_connector connector = mode_query();  // anyone may query
    EXPECT_EQ(connector.count_modes, 1u);
    EXPECT_EQ(call(other, DRM_IOCTL_DROP_MASTER, nullptr), -EACCES);
    drm_card_close(card, master);
    master = other;  // the helpers' queries go through a file still open
    // The master's place is now vacant, and a file that was already open does not move up into it.
    EXPECT_EQ(set_crtc(other, fb), -EACCES);
    EXPECT_EQ(call(other, DRM_IOCTL_SET_MASTER, nullptr), -EACCES);  // never was master, no CAP_SYS_ADMIN
    const int third = drm_card_open(card, 102);                      // the next opener is master
    const uint32_t third_fb = framebuffer(third, dumb(third, width, height), width, height);
    EXPECT_EQ(set_crtc(third, third_fb), 0);
    EXPECT_EQ(call(third, DRM_IOCTL_DROP_MASTER, nullptr), -EACCES);  // another process than its opener
    // The process that opened the third file, without privilege. Dropping master frees the place
    // for the other file's SET_MASTER below.
    const drm_card_caller opener = {102, false};
    EXPECT_EQ(drm_card_ioctl(card, third, opener, DRM_IOCTL_DROP_MASTER, 0, memory, nullptr), 0);
    EXPECT_EQ(call(other, DRM_IOCTL_SET_MASTER, nullptr, true), 0);  // CAP_SYS_ADMIN may
    EXPECT_EQ(set_crtc(other, fb), 0);
    // This file was master before and may ask again, but the place is taken, so the error is
    // -EBUSY and not -EACCES.
    EXPECT_EQ(drm_card_ioctl(card, third, opener, DRM_IOCTL_SET_MASTER, 0, memory, nullptr), -EBUSY);
    // A client of the new master is authenticated by it, once.
    const int client = drm_card_open(card, 103);
    drm_auth auth = {};
    ASSERT_EQ(call(client, DRM_IOCTL_GET_MAGIC, &auth), 0);
    EXPECT_NE(auth.magic, 0u);
    // A client cannot authenticate itself; the magic has to be handed to the master.
    EXPECT_EQ(call(client, DRM_IOCTL_AUTH_MAGIC, &auth), -EACCES);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &auth), 0);
    // A magic is used up by the first success, so the same number is unknown the second time.
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &auth), -EINVAL);
    ASSERT_EQ(call(client, DRM_IOCTL_GET_MAGIC, &auth), 0);  // the same magic, taken already
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &auth), -EINVAL);
    // The master authenticates its own magic, once: how weston's launcher tells it is master.
    drm_auth own = {};
    ASSERT_EQ(call(other, DRM_IOCTL_GET_MAGIC, &own), 0);
    // Each file has a magic of its own, so using up the client's leaves the master's still valid.
    EXPECT_NE(own.magic, auth.magic);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &own), 0);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &own), -EINVAL);
    drm_card_close(card, client);
    drm_card_close(card, third);
}

TEST_F(DrmCard, UnknownRequestsAndBadAddressesGetTheKernelsErrors) {
    const struct {
        unsigned int request;
        long result;
    } cases[] = {
        {DRM_IOWR(0x04, struct drm_map), -EINVAL},      // a legacy request
        {DRM_IOWR(0x45, struct drm_version), -EINVAL},  // a driver request; we have none
        {DRM_IOWR(0xCE, struct drm_mode_fb_cmd2), -EINVAL},
        {_IOR('T', 1, int), -ENOTTY},
        {DRM_IOCTL_PRIME_HANDLE_TO_FD, -ENOENT},  // handle 0 is no buffer's
    };
    // One zeroed argument serves all the cases, and for the PRIME request its zeros are the handle
    // 0.
    drm_mode_fb_cmd2 scratch = {};
    for (const auto& c : cases) {
        EXPECT_EQ(call(master, c.request, &scratch), c.result) << std::hex << c.request;
    }
    const drm_card_caller caller = {100, false};
    // The request is valid but its argument lies at address 8, which the test's memory refuses, so
    // the copy in fails.
    EXPECT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_VERSION, 8, memory, nullptr), -EFAULT);
    drm_mode_cursor cursor = {DRM_MODE_CURSOR_BO, crtc(), 0, 0, 64, 64, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &cursor), 0);  // no image: the cursor off
    // A move alone is accepted with no image set, while flags of 0 ask for neither an image nor a
    // move and are refused.
    cursor.flags = DRM_MODE_CURSOR_MOVE;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &cursor), 0);
    cursor.flags = 0;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &cursor), -EINVAL);
    // A connector query into arrays that fault.
    drm_mode_get_connector connector = mode_query();
    // Room for one mode is needed for the bad address to matter: with a count of 0 nothing would
    // be written there, and the call would succeed.
    connector.count_modes = 1;
    connector.modes_ptr = 32;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETCONNECTOR, &connector), -EFAULT);
}

TEST_F(DrmCard, ARequestOfASmallerOlderStructIsCopiedOnlyAsFarAsItGoes) {
    // A caller's struct of 8 bytes where ours has more: we read and write 8 only.
    struct {
        // The eight bytes the request declares, with the guard directly behind them where a longer
        // copy would land.
        uint32_t fields[2];
        uint32_t guard;
    } small = {{0, 0}, 0x5a5a5a5a};
    // The number is that of GETRESOURCES but the size field says 8, so the call succeeds only if
    // requests are matched by number and not by the whole code.
    const unsigned int request = _IOC(_IOC_READ | _IOC_WRITE, DRM_IOCTL_BASE, _IOC_NR(DRM_IOCTL_MODE_GETRESOURCES), 8);
    // Writes recorded while the fixture was set up are dropped, so the loop below judges this call
    // alone.
    memory_state.writes.clear();
    ASSERT_EQ(call(master, request, &small), 0);
    EXPECT_EQ(small.guard, 0x5a5a5a5au);
    // The guard covers only the four bytes behind the struct; the record of writes also shows one
    // that lands further on.
    for (const recorded_write& write : memory_state.writes) {
        EXPECT_LE(write.address + write.length, address_of(&small) + 8);
    }
}

}  // namespace
