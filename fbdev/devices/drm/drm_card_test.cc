#include "devices/drm/drm_card.h"

#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The test's own memory stands for the caller's; addresses below 64 KiB fault,
// and every write is recorded so a test can check none went past a buffer.
struct recorded_write {
    uint64_t address;
    size_t length;
};

struct fake_memory {
    std::vector<recorded_write> writes;
};

bool read_memory(void*, uint64_t address, void* into, size_t length) {
    if (address < 65536) {
        return false;
    }
    memcpy(into, reinterpret_cast<const void*>(address), length);
    return true;
}

bool write_memory(void* context, uint64_t address, const void* from, size_t length) {
    if (address < 65536) {
        return false;
    }
    static_cast<fake_memory*>(context)->writes.push_back({address, length});
    memcpy(reinterpret_cast<void*>(address), from, length);
    return true;
}

struct fake_storage {
    int64_t next = 0;
    std::set<int64_t> live;
};

int64_t allocate(void* context, uint64_t) {
    fake_storage* storage = static_cast<fake_storage*>(context);
    storage->live.insert(storage->next);
    return storage->next++;
}

void release(void* context, int64_t token) {
    static_cast<fake_storage*>(context)->live.erase(token);
}

uint64_t address_of(const void* pointer) {
    return reinterpret_cast<uint64_t>(pointer);
}

const uint32_t width = 640, height = 480;

class DrmCard : public ::testing::Test {
protected:
    void SetUp() override {
        card = drm_card_create(width, height, 64ull << 20, {&storage, allocate, release});
        ASSERT_NE(card, nullptr);
        master = drm_card_open(card, 100);
        drm_card_vblank(card, 1000000000);
    }
    void TearDown() override {
        drm_card_destroy(card);
        EXPECT_TRUE(storage.live.empty());
    }

    long call(int file, unsigned int request, void* argument, bool privileged = false) {
        const drm_card_caller caller = {100, privileged};
        return drm_card_ioctl(card, file, caller, request, address_of(argument), memory, nullptr);
    }

    uint32_t dumb(int file, uint32_t w, uint32_t h, uint32_t bpp = 32) {
        drm_mode_create_dumb create = {};
        create.width = w;
        create.height = h;
        create.bpp = bpp;
        EXPECT_EQ(call(file, DRM_IOCTL_MODE_CREATE_DUMB, &create), 0);
        return create.handle;
    }

    uint32_t framebuffer(int file, uint32_t handle, uint32_t w, uint32_t h, uint32_t format = DRM_FORMAT_XRGB8888,
                         uint32_t cpp = 4) {
        drm_mode_fb_cmd2 add = {};
        add.width = w;
        add.height = h;
        add.pixel_format = format;
        add.handles[0] = handle;
        add.pitches[0] = w * cpp;
        EXPECT_EQ(call(file, DRM_IOCTL_MODE_ADDFB2, &add), 0);
        return add.fb_id;
    }

    long set_crtc(int file, uint32_t fb, uint32_t x = 0, uint32_t y = 0, uint32_t mode_width = width) {
        drm_mode_get_connector connector = mode_query();
        drm_mode_crtc set = {};
        uint32_t connector_id = connector.connector_id;
        set.crtc_id = crtc();
        set.fb_id = fb;
        set.x = x;
        set.y = y;
        set.mode_valid = 1;
        set.mode = preferred;
        set.mode.hdisplay = static_cast<uint16_t>(mode_width);
        set.set_connectors_ptr = address_of(&connector_id);
        set.count_connectors = 1;
        return call(file, DRM_IOCTL_MODE_SETCRTC, &set);
    }

    uint32_t crtc() {
        drm_mode_card_res res = {};
        uint32_t crtcs[1];
        res.crtc_id_ptr = address_of(crtcs);
        res.count_crtcs = 1;
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
        return crtcs[0];
    }

    drm_mode_get_connector mode_query() {
        drm_mode_card_res res = {};
        uint32_t connectors[1];
        res.connector_id_ptr = address_of(connectors);
        res.count_connectors = 1;
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
        drm_mode_get_connector connector = {};
        connector.connector_id = connectors[0];
        connector.count_modes = 1;
        connector.modes_ptr = address_of(&preferred);
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETCONNECTOR, &connector), 0);
        return connector;
    }

    // The next event queued for file, or an empty vector.
    std::vector<uint8_t> event(int file) {
        std::vector<uint8_t> bytes(256);
        bytes.resize(drm_card_take_event(card, file, bytes.data(), bytes.size()));
        return bytes;
    }

    // Ids of properties of object, by name.
    uint32_t property_id(int file, uint32_t object, const char* name) {
        uint32_t ids[32];
        uint64_t values[32];
        drm_mode_obj_get_properties get = {};
        get.obj_id = object;
        get.props_ptr = address_of(ids);
        get.prop_values_ptr = address_of(values);
        get.count_props = 32;
        EXPECT_EQ(call(file, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), 0);
        for (uint32_t i = 0; i < get.count_props; i++) {
            drm_mode_get_property property = {};
            property.prop_id = ids[i];
            EXPECT_EQ(call(file, DRM_IOCTL_MODE_GETPROPERTY, &property), 0);
            if (strcmp(property.name, name) == 0) {
                return ids[i];
            }
        }
        return 0;
    }

    fake_memory memory_state;
    drm_card_memory memory = {&memory_state, read_memory, write_memory};
    fake_storage storage;
    drm_card* card = nullptr;
    int master = -1;
    drm_mode_modeinfo preferred = {};
};

TEST_F(DrmCard, VersionNamesTheDriverAndTellsItsFullLengthToAShortBuffer) {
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
    ASSERT_EQ(call(master, DRM_IOCTL_GET_UNIQUE, &get), 0);
    EXPECT_EQ(get.unique_len, 0u);
    const int other = drm_card_open(card, 101);
    drm_set_version version = {1, 4, -1, -1};
    EXPECT_EQ(call(other, DRM_IOCTL_SET_VERSION, &version), -EACCES);
    ASSERT_EQ(call(master, DRM_IOCTL_SET_VERSION, &version), 0);
    EXPECT_EQ(version.drm_dd_major, 1);
    get.unique_len = sizeof unique;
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
        {DRM_CAP_PRIME, 0, 0},
        {0x7777, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        drm_get_cap cap = {c.capability, 99};
        EXPECT_EQ(call(master, DRM_IOCTL_GET_CAP, &cap), c.result) << c.capability;
        EXPECT_EQ(cap.value, c.value) << c.capability;
    }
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
    drm_card* wide = drm_card_create(70000, 100, 1 << 20, {&other_storage, allocate, release});
    ASSERT_NE(wide, nullptr);
    EXPECT_FALSE(drm_card_has_mode(wide));
    EXPECT_TRUE(drm_card_has_mode(card));
    drm_card_destroy(wide);
}

TEST_F(DrmCard, DumbBuffersHaveTheGenericHelpersPitchAndPageAlignedSize) {
    const struct {
        uint32_t w, h, bpp;
        long result;
        uint32_t pitch;
        uint64_t size;
    } cases[] = {
        {640, 480, 32, 0, 2560, 1228800},
        {100, 3, 32, 0, 400, 4096},
        {101, 1, 16, 0, 202, 4096},
        {3, 3, 24, 0, 9, 4096},
        {7, 1, 12, 0, 11, 4096},  // 7 * 12 bits rounded up to whole bytes
        {0, 10, 32, -EINVAL, 0, 0},
        {10, 0, 32, -EINVAL, 0, 0},
        {10, 10, 0, -EINVAL, 0, 0},
        {0x40000000, 2, 32, -EINVAL, 0, 0},  // the pitch overflows 32 bits
        {65536, 65536, 32, -EINVAL, 0, 0},   // the size does
        {16384, 16384, 32, -ENOMEM, 0, 0},   // past the program's bound
        {10, 10, UINT32_MAX - 7, -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        drm_mode_create_dumb create = {};
        create.width = c.w;
        create.height = c.h;
        create.bpp = c.bpp;
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_CREATE_DUMB, &create), c.result) << c.w << "x" << c.h << "@" << c.bpp;
        EXPECT_EQ(create.pitch, c.pitch) << c.w << "x" << c.h << "@" << c.bpp;
        EXPECT_EQ(create.size, c.size) << c.w << "x" << c.h << "@" << c.bpp;
    }
}

TEST_F(DrmCard, MemoryGoesWhenNoHandleAndNoFramebufferHoldIt) {
    const uint32_t handle = dumb(master, 64, 64);
    drm_mode_map_dumb map = {};
    map.handle = handle;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_MAP_DUMB, &map), 0);
    EXPECT_EQ(map.offset % 4096, 0u);
    int64_t token = -1;
    EXPECT_EQ(drm_card_map(card, master, map.offset, 64 * 64 * 4, &token), 0);
    EXPECT_EQ(drm_card_map(card, master, map.offset, 64 * 64 * 4 + 1, &token), -EINVAL);
    EXPECT_EQ(drm_card_map(card, master, map.offset + 4096, 4096, &token), -EINVAL);
    const int other = drm_card_open(card, 101);
    EXPECT_EQ(drm_card_map(card, other, map.offset, 4096, &token), -EACCES);
    const uint32_t fb = framebuffer(master, handle, 64, 64);
    drm_mode_destroy_dumb destroy = {handle};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), 0);
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), -EINVAL);
    EXPECT_EQ(storage.live.size(), 1u);  // the framebuffer still holds it
    EXPECT_EQ(drm_card_map(card, master, map.offset, 4096, &token), -EACCES);
    uint32_t rm = fb;
    EXPECT_EQ(call(other, DRM_IOCTL_MODE_RMFB, &rm), -ENOENT);  // not its framebuffer
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_RMFB, &rm), 0);
    EXPECT_TRUE(storage.live.empty());
    drm_gem_close close = {12345, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &close), -EINVAL);
    drm_card_close(card, other);
}

TEST_F(DrmCard, ClosingAFileReleasesEverythingItHeld) {
    const int other = drm_card_open(card, 101);
    const uint32_t handle = dumb(other, 64, 64);
    framebuffer(other, handle, 64, 64);
    dumb(other, 32, 32);
    drm_mode_create_blob create = {};
    uint8_t bytes[8] = {1, 2, 3};
    create.data = address_of(bytes);
    create.length = sizeof bytes;
    ASSERT_EQ(call(other, DRM_IOCTL_MODE_CREATEPROPBLOB, &create), 0);
    EXPECT_EQ(storage.live.size(), 2u);
    drm_card_close(card, other);
    EXPECT_TRUE(storage.live.empty());
    drm_mode_get_blob get = {create.blob_id, 0, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETPROPBLOB, &get), -ENOENT);
}

TEST_F(DrmCard, AddFramebufferTakesThePlanesFormatsAndChecksTheBuffer) {
    const uint32_t handle = dumb(master, 64, 64);
    const struct {
        uint32_t format, w, h, pitch, offset, handle;
        long result;
    } cases[] = {
        {DRM_FORMAT_XRGB8888, 64, 64, 256, 0, handle, 0},
        {DRM_FORMAT_ARGB8888, 64, 64, 256, 0, handle, 0},
        {DRM_FORMAT_XBGR8888, 64, 64, 256, 0, handle, 0},
        {DRM_FORMAT_ABGR8888, 64, 64, 256, 0, handle, 0},
        {DRM_FORMAT_RGB565, 128, 64, 256, 0, handle, 0},
        {DRM_FORMAT_RGB888, 64, 64, 192, 0, handle, -EINVAL},  // known, but no plane takes it
        {0x12345678, 64, 64, 256, 0, handle, -EINVAL},
        {DRM_FORMAT_XRGB8888, 64, 64, 255, 0, handle, -EINVAL},   // pitch below width * cpp
        {DRM_FORMAT_XRGB8888, 64, 65, 256, 0, handle, -EINVAL},   // more than the buffer holds
        {DRM_FORMAT_XRGB8888, 64, 64, 256, 16, handle, -EINVAL},  // so with an offset
        {DRM_FORMAT_XRGB8888, 64, 64, 256, 0, 0, -EINVAL},
        {DRM_FORMAT_XRGB8888, 64, 64, 256, 0, 999, -ENOENT},
        {DRM_FORMAT_XRGB8888, 0, 64, 256, 0, handle, -EINVAL},
        {DRM_FORMAT_XRGB8888, 64, 64, 0x80000000u, 0, handle, -ERANGE},
    };
    for (const auto& c : cases) {
        drm_mode_fb_cmd2 add = {};
        add.width = c.w;
        add.height = c.h;
        add.pixel_format = c.format;
        add.handles[0] = c.handle;
        add.pitches[0] = c.pitch;
        add.offsets[0] = c.offset;
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_ADDFB2, &add), c.result)
            << std::hex << c.format << std::dec << " " << c.w << "x" << c.h << " " << c.pitch;
    }
    const struct {
        uint32_t bpp, depth;
        long result;
    } legacy[] = {{32, 24, 0}, {32, 32, 0}, {16, 16, 0}, {16, 15, -EINVAL}, {24, 24, -EINVAL}, {8, 8, -EINVAL}};
    for (const auto& c : legacy) {
        drm_mode_fb_cmd add = {};
        add.width = 16;
        add.height = 16;
        add.bpp = c.bpp;
        add.depth = c.depth;
        add.pitch = 64;
        add.handle = handle;
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_ADDFB, &add), c.result) << c.bpp << "/" << c.depth;
        EXPECT_EQ(add.fb_id != 0, c.result == 0);
    }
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
}

TEST_F(DrmCard, OnlyTheMasterSetsModesAndAClosedMasterPromotesNobody) {
    const int other = drm_card_open(card, 101);
    const uint32_t handle = dumb(other, width, height);
    const uint32_t fb = framebuffer(other, handle, width, height);
    EXPECT_EQ(set_crtc(other, fb), -EACCES);
    drm_mode_get_connector connector = mode_query();  // anyone may query
    EXPECT_EQ(connector.count_modes, 1u);
    EXPECT_EQ(call(other, DRM_IOCTL_DROP_MASTER, nullptr), -EACCES);
    drm_card_close(card, master);
    master = other;  // the helpers' queries go through a file still open
    EXPECT_EQ(set_crtc(other, fb), -EACCES);
    EXPECT_EQ(call(other, DRM_IOCTL_SET_MASTER, nullptr), -EACCES);  // never was master, no CAP_SYS_ADMIN
    const int third = drm_card_open(card, 102);                      // the next opener is master
    const uint32_t third_fb = framebuffer(third, dumb(third, width, height), width, height);
    EXPECT_EQ(set_crtc(third, third_fb), 0);
    EXPECT_EQ(call(third, DRM_IOCTL_DROP_MASTER, nullptr), -EACCES);  // another process than its opener
    const drm_card_caller opener = {102, false};
    EXPECT_EQ(drm_card_ioctl(card, third, opener, DRM_IOCTL_DROP_MASTER, 0, memory, nullptr), 0);
    EXPECT_EQ(call(other, DRM_IOCTL_SET_MASTER, nullptr, true), 0);  // CAP_SYS_ADMIN may
    EXPECT_EQ(set_crtc(other, fb), 0);
    EXPECT_EQ(drm_card_ioctl(card, third, opener, DRM_IOCTL_SET_MASTER, 0, memory, nullptr), -EBUSY);
    // A client of the new master is authenticated by it, once.
    const int client = drm_card_open(card, 103);
    drm_auth auth = {};
    ASSERT_EQ(call(client, DRM_IOCTL_GET_MAGIC, &auth), 0);
    EXPECT_NE(auth.magic, 0u);
    EXPECT_EQ(call(client, DRM_IOCTL_AUTH_MAGIC, &auth), -EACCES);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &auth), 0);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &auth), -EINVAL);
    ASSERT_EQ(call(client, DRM_IOCTL_GET_MAGIC, &auth), 0);  // the same magic, taken already
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &auth), -EINVAL);
    // The master authenticates its own magic, once: how weston's launcher tells it is master.
    drm_auth own = {};
    ASSERT_EQ(call(other, DRM_IOCTL_GET_MAGIC, &own), 0);
    EXPECT_NE(own.magic, auth.magic);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &own), 0);
    EXPECT_EQ(call(other, DRM_IOCTL_AUTH_MAGIC, &own), -EINVAL);
    drm_card_close(card, client);
    drm_card_close(card, third);
}

TEST_F(DrmCard, PageFlipCompletesAtTheNextVblankWithItsEvent) {
    const uint32_t a = framebuffer(master, dumb(master, width, height), width, height);
    const uint32_t b = framebuffer(master, dumb(master, width, height), width, height);
    const uint32_t c565 = framebuffer(master, dumb(master, width, height, 16), width, height, DRM_FORMAT_RGB565, 2);
    drm_mode_crtc_page_flip flip = {crtc(), a, DRM_MODE_PAGE_FLIP_EVENT, 0, 77};
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EBUSY);  // nothing shown yet
    ASSERT_EQ(set_crtc(master, a), 0);
    flip.fb_id = c565;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EINVAL);  // another format
    flip.fb_id = b;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_PAGE_FLIP_ASYNC;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EINVAL);
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    const drm_card_scanout before = drm_card_shown(card);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
    EXPECT_NE(drm_card_shown(card).token, before.token);
    EXPECT_TRUE(drm_card_waiting(card));
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EBUSY);
    EXPECT_TRUE(event(master).empty());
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
    EXPECT_FALSE(drm_card_waiting(card));
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
}

TEST_F(DrmCard, EventsStopAtTheFilesEventSpace) {
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    int accepted = 0;
    for (int i = 0; i < 200; i++) {
        drm_wait_vblank wait = {};
        wait.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT);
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

TEST_F(DrmCard, WaitVblankCountsRelativeAndAbsoluteSequences) {
    drm_wait_vblank wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
    EXPECT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), -EINVAL);  // the CRTC is off
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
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
    ASSERT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_WAIT_VBLANK, address_of(&wait), memory, &later),
              drm_card_waits);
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
    for (const uint32_t type : refused) {
        wait = {};
        wait.request.type = static_cast<drm_vblank_seq_type>(type);
        EXPECT_EQ(call(master, DRM_IOCTL_WAIT_VBLANK, &wait), -EINVAL) << std::hex << type;
    }
}

TEST_F(DrmCard, CrtcSequenceEventsArriveAtTheirSequence) {
    drm_crtc_get_sequence get = {crtc(), 0, 0, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_CRTC_GET_SEQUENCE, &get), -EINVAL);
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    ASSERT_EQ(call(master, DRM_IOCTL_CRTC_GET_SEQUENCE, &get), 0);
    EXPECT_EQ(get.active, 1u);
    EXPECT_EQ(get.sequence, 1u);
    EXPECT_EQ(get.sequence_ns, 1000000000);
    drm_crtc_queue_sequence queue = {crtc(), DRM_CRTC_SEQUENCE_RELATIVE, 1, 55};
    ASSERT_EQ(call(master, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &queue), 0);
    EXPECT_EQ(queue.sequence, 2u);
    queue.flags = 0x80;
    EXPECT_EQ(call(master, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &queue), -EINVAL);
    queue.crtc_id = 999;
    EXPECT_EQ(call(master, DRM_IOCTL_CRTC_QUEUE_SEQUENCE, &queue), -ENOENT);
    drm_card_vblank(card, 1016666666);
    const std::vector<uint8_t> bytes = event(master);
    ASSERT_EQ(bytes.size(), sizeof(drm_event_crtc_sequence));
    drm_event_crtc_sequence got;
    memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.user_data, 55u);
    EXPECT_EQ(got.sequence, 2u);
    EXPECT_EQ(got.time_ns, 1016666666);
}

class DrmCardAtomic : public DrmCard {
protected:
    void SetUp() override {
        DrmCard::SetUp();
        drm_set_client_cap cap = {DRM_CLIENT_CAP_ATOMIC, 1};
        ASSERT_EQ(call(master, DRM_IOCTL_SET_CLIENT_CAP, &cap), 0);
        drm_mode_get_plane_res res = {};
        uint32_t planes[1];
        res.plane_id_ptr = address_of(planes);
        res.count_planes = 1;
        ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANERESOURCES, &res), 0);
        ASSERT_EQ(res.count_planes, 1u);
        plane = planes[0];
        connector = mode_query().connector_id;
        fb = framebuffer(master, dumb(master, width, height), width, height);
        drm_mode_create_blob create = {address_of(&preferred), sizeof preferred, 0};
        ASSERT_EQ(call(master, DRM_IOCTL_MODE_CREATEPROPBLOB, &create), 0);
        mode_blob = create.blob_id;
    }

    struct assignment {
        uint32_t object;
        const char* property;
        uint64_t value;
    };

    long commit(const std::vector<assignment>& assignments, uint32_t flags) {
        std::vector<uint32_t> objects, counts, props;
        std::vector<uint64_t> values;
        for (const assignment& a : assignments) {
            if (objects.empty() || objects.back() != a.object) {
                objects.push_back(a.object);
                counts.push_back(0);
            }
            counts.back()++;
            props.push_back(property_id(master, a.object, a.property));
            values.push_back(a.value);
        }
        drm_mode_atomic request = {};
        request.flags = flags;
        request.count_objs = static_cast<uint32_t>(objects.size());
        request.objs_ptr = address_of(objects.data());
        request.count_props_ptr = address_of(counts.data());
        request.props_ptr = address_of(props.data());
        request.prop_values_ptr = address_of(values.data());
        request.user_data = 99;
        return call(master, DRM_IOCTL_MODE_ATOMIC, &request);
    }

    std::vector<assignment> full_modeset(uint32_t with_fb) {
        return {{connector, "CRTC_ID", crtc()},
                {crtc(), "MODE_ID", mode_blob},
                {crtc(), "ACTIVE", 1},
                {plane, "FB_ID", with_fb},
                {plane, "CRTC_ID", crtc()},
                {plane, "SRC_X", 0},
                {plane, "SRC_Y", 0},
                {plane, "SRC_W", uint64_t{width} << 16},
                {plane, "SRC_H", uint64_t{height} << 16},
                {plane, "CRTC_X", 0},
                {plane, "CRTC_Y", 0},
                {plane, "CRTC_W", width},
                {plane, "CRTC_H", height}};
    }

    uint32_t plane = 0, connector = 0, fb = 0, mode_blob = 0;
};

TEST_F(DrmCardAtomic, AFullModesetNeedsAllowModesetAndTestOnlyChangesNothing) {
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
    std::vector<uint32_t> objects, counts, props;
    std::vector<uint64_t> values;
    for (const assignment& a : full_modeset(fb)) {
        if (objects.empty() || objects.back() != a.object) {
            objects.push_back(a.object);
            counts.push_back(0);
        }
        counts.back()++;
        props.push_back(property_id(master, a.object, a.property));
        values.push_back(a.value);
    }
    drm_mode_atomic request = {};
    request.flags = DRM_MODE_ATOMIC_ALLOW_MODESET;
    request.count_objs = static_cast<uint32_t>(objects.size());
    request.objs_ptr = address_of(objects.data());
    request.count_props_ptr = address_of(counts.data());
    request.props_ptr = address_of(props.data());
    request.prop_values_ptr = address_of(values.data());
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

TEST_F(DrmCardAtomic, PropertiesListTheStandardOnesWithTheirValues) {
    ASSERT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    const char* plane_names[] = {"type",  "FB_ID",  "CRTC_ID", "SRC_X",  "SRC_Y", "SRC_W",
                                 "SRC_H", "CRTC_X", "CRTC_Y",  "CRTC_W", "CRTC_H"};
    for (const char* name : plane_names) {
        EXPECT_NE(property_id(master, plane, name), 0u) << name;
    }
    EXPECT_NE(property_id(master, crtc(), "ACTIVE"), 0u);
    EXPECT_NE(property_id(master, crtc(), "MODE_ID"), 0u);
    EXPECT_NE(property_id(master, connector, "CRTC_ID"), 0u);
    // The type is an enum whose names come with the two-call protocol.
    drm_mode_get_property type = {};
    type.prop_id = property_id(master, plane, "type");
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPROPERTY, &type), 0);
    EXPECT_EQ(type.count_enum_blobs, 3u);
    EXPECT_NE(type.flags & DRM_MODE_PROP_IMMUTABLE, 0u);
    drm_mode_property_enum enums[3];
    uint64_t values[3];
    type.enum_blob_ptr = address_of(enums);
    type.values_ptr = address_of(values);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPROPERTY, &type), 0);
    EXPECT_STREQ(enums[1].name, "Primary");
    // Values in a list too short are cut at its end.
    uint32_t ids[2] = {};
    uint64_t vals[3] = {0, 0, 0xabcdef};
    drm_mode_obj_get_properties get = {address_of(ids), address_of(vals), 2, plane, DRM_MODE_OBJECT_PLANE};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), 0);
    EXPECT_EQ(get.count_props, 11u);
    EXPECT_EQ(vals[0], uint64_t{1});
    EXPECT_EQ(vals[1], fb);
    EXPECT_EQ(vals[2], 0xabcdefu);
    get.obj_type = DRM_MODE_OBJECT_CRTC;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), -ENOENT);
    get.obj_id = fb;
    get.obj_type = DRM_MODE_OBJECT_FB;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), -EINVAL);
    // The plane offers the formats of the brief's list.
    uint32_t formats[8] = {};
    drm_mode_get_plane plane_info = {};
    plane_info.plane_id = plane;
    plane_info.count_format_types = 8;
    plane_info.format_type_ptr = address_of(formats);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANE, &plane_info), 0);
    EXPECT_EQ(plane_info.count_format_types, 5u);
    EXPECT_EQ(plane_info.fb_id, fb);
    const std::set<uint32_t> offered(formats, formats + 5);
    EXPECT_EQ(offered, (std::set<uint32_t>{DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888,
                                           DRM_FORMAT_ABGR8888, DRM_FORMAT_RGB565}));
}

TEST_F(DrmCard, LegacyDpmsTurnsTheOutputOffAndOn) {
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    const uint32_t connector = mode_query().connector_id;
    const uint32_t dpms = property_id(master, connector, "DPMS");
    ASSERT_NE(dpms, 0u);
    drm_mode_connector_set_property set = {DRM_MODE_DPMS_OFF, dpms, connector};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETPROPERTY, &set), 0);
    EXPECT_FALSE(drm_card_shown(card).on);
    set.value = 7;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_SETPROPERTY, &set), -EINVAL);
    set.value = DRM_MODE_DPMS_ON;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETPROPERTY, &set), 0);
    EXPECT_TRUE(drm_card_shown(card).on);
}

TEST_F(DrmCard, UnknownRequestsAndBadAddressesGetTheKernelsErrors) {
    const struct {
        unsigned int request;
        long result;
    } cases[] = {
        {DRM_IOWR(0x04, struct drm_map), -EINVAL},      // a legacy request
        {DRM_IOWR(0x45, struct drm_version), -EINVAL},  // a driver request; we have none
        {DRM_IOWR(0xCE, struct drm_mode_fb_cmd2), -EINVAL}, {_IOR('T', 1, int), -ENOTTY},
        {DRM_IOCTL_PRIME_HANDLE_TO_FD, -EOPNOTSUPP},
    };
    drm_mode_fb_cmd2 scratch = {};
    for (const auto& c : cases) {
        EXPECT_EQ(call(master, c.request, &scratch), c.result) << std::hex << c.request;
    }
    const drm_card_caller caller = {100, false};
    EXPECT_EQ(drm_card_ioctl(card, master, caller, DRM_IOCTL_VERSION, 8, memory, nullptr), -EFAULT);
    drm_mode_cursor cursor = {DRM_MODE_CURSOR_BO, crtc(), 0, 0, 64, 64, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &cursor), -ENXIO);
    cursor.flags = DRM_MODE_CURSOR_MOVE;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &cursor), -EFAULT);
    cursor.flags = 0;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &cursor), -EINVAL);
    // A connector query into arrays that fault.
    drm_mode_get_connector connector = mode_query();
    connector.count_modes = 1;
    connector.modes_ptr = 32;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETCONNECTOR, &connector), -EFAULT);
}

TEST_F(DrmCard, ARequestOfASmallerOlderStructIsCopiedOnlyAsFarAsItGoes) {
    // A caller's struct of 8 bytes where ours has more: we read and write 8 only.
    struct {
        uint32_t fields[2];
        uint32_t guard;
    } small = {{0, 0}, 0x5a5a5a5a};
    const unsigned int request = _IOC(_IOC_READ | _IOC_WRITE, DRM_IOCTL_BASE, _IOC_NR(DRM_IOCTL_MODE_GETRESOURCES), 8);
    memory_state.writes.clear();
    ASSERT_EQ(call(master, request, &small), 0);
    EXPECT_EQ(small.guard, 0x5a5a5a5au);
    for (const recorded_write& write : memory_state.writes) {
        EXPECT_LE(write.address + write.length, address_of(&small) + 8);
    }
}

}  // namespace
