// The card's unit tests' shared fixture: the test's own memory standing for the
// caller's, storage that counts what is live, a card of 640x480 with its master
// open, the ioctl helper `call` and the queries the tests build on. Test-only:
// drm_card*_test.cc include it.
#pragma once

#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "devices/drm/drm_card.h"

// The test's own memory stands for the caller's; addresses below 64 KiB fault,
// and every write is recorded so a test can check none went past a buffer.
struct recorded_write {
    uint64_t address;
    size_t length;
};

struct fake_memory {
    std::vector<recorded_write> writes;
};

// An address is one of the test's own pointers as an integer, so one that passes the check is used
// as it stands. Null or a small number serves as a bad pointer.
inline bool read_memory(void*, uint64_t address, void* into, size_t length) {
    if (address < 65536) {
        return false;
    }
    memcpy(into, reinterpret_cast<const void*>(address), length);
    return true;
}

inline bool write_memory(void* context, uint64_t address, const void* from, size_t length) {
    if (address < 65536) {
        return false;
    }
    // The record holds the address and length exactly as the card asked, so a test can compare
    // them with the buffer it gave.
    static_cast<fake_memory*>(context)->writes.push_back({address, length});
    memcpy(reinterpret_cast<void*>(address), from, length);
    return true;
}

// Shared descriptors are numbered 1000 + the buffer's token; 0..999 stand for
// open descriptors that are no buffer's, and the rest for none at all.
struct fake_storage {
    int64_t next = 0;
    std::set<int64_t> live;
    std::vector<uint32_t> share_flags;  // each share's flags, in order
};

// Ignores the size asked for and hands out tokens 0, 1, 2 and so on. A released token does not
// come back, so live tells a leaked buffer from a later one.
inline int64_t allocate(void* context, uint64_t) {
    fake_storage* storage = static_cast<fake_storage*>(context);
    storage->live.insert(storage->next);
    return storage->next++;
}

inline void release(void* context, int64_t token) {
    static_cast<fake_storage*>(context)->live.erase(token);
}

// Opens no real descriptor: the number alone carries the token, so token 3 is shared as 1003 and
// find gets 3 back by subtracting 1000.
inline long share(void* context, int64_t token, uint32_t flags) {
    static_cast<fake_storage*>(context)->share_flags.push_back(flags);
    return 1000 + token;
}

// A shared number resolves only while its buffer is live: 1003 gives 3 until release(3), then
// -EINVAL. 5 gives -EINVAL, and -1 or 2000 gives -EBADF.
inline int64_t find(void* context, int32_t fd) {
    const fake_storage* storage = static_cast<fake_storage*>(context);
    if (fd >= 1000 && fd < 2000) {
        return storage->live.count(fd - 1000) != 0 ? fd - 1000 : -EINVAL;
    }
    return fd >= 0 && fd < 1000 ? -EINVAL : -EBADF;
}

inline uint64_t address_of(const void* pointer) {
    return reinterpret_cast<uint64_t>(pointer);
}

const uint32_t width = 640, height = 480;

class DrmCard : public ::testing::Test {
protected:
    void SetUp() override {
        // The card gets a pointer to storage, so storage has to outlive it; as a fixture member it
        // does, since TearDown destroys the card first.
        card = drm_card_create(width, height, 64ull << 20, {&storage, allocate, release, share, find});
        ASSERT_NE(card, nullptr);
        master = drm_card_open(card, 100);
        // One vblank at 1 s gives the tests a known start: the counter reads 1 and its time
        // 1000000000 ns, and later vblanks count on from there.
        drm_card_vblank(card, 1000000000);
    }
    void TearDown() override {
        drm_card_destroy(card);
        // Checked after the destroy, so a buffer that a test left open counts as leaked only if
        // the card did not release it.
        EXPECT_TRUE(storage.live.empty());
    }

    // Runs the ioctl as caller 100, the number master was opened with. The last argument is a null
    // wait, so a WAIT_VBLANK that would block returns -EBUSY here; a test that wants the wait
    // handed back calls drm_card_ioctl itself.
    long call(int file, unsigned int request, void* argument, bool privileged = false) {
        const drm_card_caller caller = {100, privileged};
        return drm_card_ioctl(card, file, caller, request, address_of(argument), memory, nullptr);
    }

    // A failure is reported but does not stop the test, so the handle returned is then the 0 that
    // create started with.
    uint32_t dumb(int file, uint32_t w, uint32_t h, uint32_t bpp = 32) {
        drm_mode_create_dumb create = {};
        create.width = w;
        create.height = h;
        create.bpp = bpp;
        EXPECT_EQ(call(file, DRM_IOCTL_MODE_CREATE_DUMB, &create), 0);
        return create.handle;
    }

    // The pitch is w * cpp with no padding, 2560 for 640 pixels of XRGB8888. A format of another
    // pixel size needs its own cpp, such as 2 for RGB565, which gives 1280.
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
        // Has to come before set.mode is filled in, since this query is what writes the
        // connector's mode into preferred.
        drm_mode_get_connector connector = mode_query();
        drm_mode_crtc set = {};
        uint32_t connector_id = connector.connector_id;
        set.crtc_id = crtc();
        set.fb_id = fb;
        set.x = x;
        set.y = y;
        set.mode_valid = 1;
        set.mode = preferred;
        // Only hdisplay changes and the other timings stay the preferred mode's, so a test can ask
        // for a width that does not match the connector's mode.
        set.mode.hdisplay = static_cast<uint16_t>(mode_width);
        set.set_connectors_ptr = address_of(&connector_id);
        set.count_connectors = 1;
        return call(file, DRM_IOCTL_MODE_SETCRTC, &set);
    }

    // SETCRTC with no mode: the CRTC, its plane and connector off.
    long crtc_off(int file) {
        drm_mode_crtc set = {};
        set.crtc_id = crtc();
        return call(file, DRM_IOCTL_MODE_SETCRTC, &set);
    }

    // Asks for one id only; the other counts stay 0 with null pointers, so no other list is
    // requested.
    uint32_t crtc() {
        drm_mode_card_res res = {};
        uint32_t crtcs[1];
        res.crtc_id_ptr = address_of(crtcs);
        res.count_crtcs = 1;
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
        return crtcs[0];
    }

    // Two steps: GETRESOURCES names the connector, then GETCONNECTOR reports on it. As a side
    // effect the mode lands in the member preferred, which set_crtc and the atomic fixture's mode
    // blob use afterwards.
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
    // Zero until mode_query has run.
    drm_mode_modeinfo preferred = {};
};

class DrmCardAtomic : public DrmCard {
protected:
    void SetUp() override {
        // The base comes first, because the steps below need the card and its master.
        DrmCard::SetUp();
        // Set before the planes are listed: in DRM, the primary and cursor planes and the atomic
        // properties are shown only to a file that asked for them, and this capability covers
        // both.
        drm_set_client_cap cap = {DRM_CLIENT_CAP_ATOMIC, 1};
        ASSERT_EQ(call(master, DRM_IOCTL_SET_CLIENT_CAP, &cap), 0);
        drm_mode_get_plane_res res = {};
        uint32_t planes[2];
        res.plane_id_ptr = address_of(planes);
        res.count_planes = 2;
        ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANERESOURCES, &res), 0);
        ASSERT_EQ(res.count_planes, 2u);
        plane = planes[0];
        cursor_plane = planes[1];
        // Also fills preferred, which the mode blob below is made from, so this line must stay
        // ahead of it.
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

    // An atomic request making assignments with flags, and the arrays it points into.
    struct atomic_request {
        std::vector<uint32_t> objects, counts, props;
        std::vector<uint64_t> values;
        drm_mode_atomic request = {};
    };
    // Flattens the list into the ioctl's parallel arrays. Neighbouring assignments to one object
    // share an entry: full_modeset gives three objects with counts 1, 2 and 10, and 13 properties
    // and values. It appends, so out must start empty.
    void make_atomic(const std::vector<assignment>& assignments, uint32_t flags, atomic_request* out) {
        for (const assignment& a : assignments) {
            if (out->objects.empty() || out->objects.back() != a.object) {
                out->objects.push_back(a.object);
                out->counts.push_back(0);
            }
            out->counts.back()++;
            out->props.push_back(property_id(master, a.object, a.property));
            out->values.push_back(a.value);
        }
        out->request.flags = flags;
        out->request.count_objs = static_cast<uint32_t>(out->objects.size());
        // The pointers are taken only after the last push_back, since a growing vector may move
        // its storage. The vectors must then stay unchanged until the ioctl returns.
        out->request.objs_ptr = address_of(out->objects.data());
        out->request.count_props_ptr = address_of(out->counts.data());
        out->request.props_ptr = address_of(out->props.data());
        out->request.prop_values_ptr = address_of(out->values.data());
        out->request.user_data = 99;
    }

    long commit(const std::vector<assignment>& assignments, uint32_t flags) {
        atomic_request atomic;
        make_atomic(assignments, flags, &atomic);
        return call(master, DRM_IOCTL_MODE_ATOMIC, &atomic.request);
    }

    // Turns everything on in one commit: connector to CRTC, mode and active on the CRTC, and the
    // plane over the whole screen. SRC_W and SRC_H are 16.16 fixed point, so 640 becomes 41943040,
    // while the CRTC_ values are whole pixels.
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

    uint32_t plane = 0, cursor_plane = 0, connector = 0, fb = 0, mode_blob = 0;
};
