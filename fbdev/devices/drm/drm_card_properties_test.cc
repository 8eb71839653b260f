// The card's properties: those listed for each object, their values, and DPMS.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

TEST_F(DrmCardAtomic, PropertiesListTheStandardOnesWithTheirValues) {
    // The modeset comes first so that the plane has a framebuffer, and FB_ID a value other than 0
    // to compare below.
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
    // Both counts are still 0, so this first call only reports how many entries there are.
    type.prop_id = property_id(master, plane, "type");
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPROPERTY, &type), 0);
    EXPECT_EQ(type.count_enum_blobs, 3u);
    EXPECT_NE(type.flags & DRM_MODE_PROP_IMMUTABLE, 0u);
    drm_mode_property_enum enums[3];
    uint64_t values[3];
    type.enum_blob_ptr = address_of(enums);
    type.values_ptr = address_of(values);
    // The counts left by the first call now serve as the room, three entries in each array.
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPROPERTY, &type), 0);
    EXPECT_STREQ(enums[1].name, "Primary");
    // Values in a list too short are cut at its end.
    uint32_t ids[2] = {};
    // The third value is a marker just past the room of two given below; it must survive the call.
    uint64_t vals[3] = {0, 0, 0xabcdef};
    drm_mode_obj_get_properties get = {address_of(ids), address_of(vals), 2, plane, DRM_MODE_OBJECT_PLANE};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), 0);
    // The count tells of all eleven properties though only two were written: the type, 1 for a
    // primary plane, and FB_ID.
    EXPECT_EQ(get.count_props, 11u);
    EXPECT_EQ(vals[0], uint64_t{1});
    EXPECT_EQ(vals[1], fb);
    EXPECT_EQ(vals[2], 0xabcdefu);
    // The plane's id with another type counts as not found, whereas the framebuffer below exists
    // under its type but has no properties, hence the different error.
    get.obj_type = DRM_MODE_OBJECT_CRTC;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), -ENOENT);
    get.obj_id = fb;
    get.obj_type = DRM_MODE_OBJECT_FB;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), -EINVAL);
    // The plane offers the five formats it takes.
    uint32_t formats[8] = {};
    drm_mode_get_plane plane_info = {};
    plane_info.plane_id = plane;
    plane_info.count_format_types = 8;
    plane_info.format_type_ptr = address_of(formats);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANE, &plane_info), 0);
    EXPECT_EQ(plane_info.count_format_types, 5u);
    EXPECT_EQ(plane_info.fb_id, fb);
    // Compared as sets, so the order in which the formats are offered does not matter.
    const std::set<uint32_t> offered(formats, formats + 5);
    EXPECT_EQ(offered, (std::set<uint32_t>{DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888,
                                           DRM_FORMAT_ABGR8888, DRM_FORMAT_RGB565}));
}

TEST_F(DrmCard, LegacyDpmsTurnsTheOutputOffAndOn) {
    // The connector needs a CRTC with a mode set, or DPMS would change only its stored value and
    // no output.
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    const uint32_t connector = mode_query().connector_id;
    // DPMS is not an atomic property, so this file finds it without asking for the atomic
    // capability.
    const uint32_t dpms = property_id(master, connector, "DPMS");
    ASSERT_NE(dpms, 0u);
    drm_mode_connector_set_property set = {DRM_MODE_DPMS_OFF, dpms, connector};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETPROPERTY, &set), 0);
    EXPECT_FALSE(drm_card_shown(card).on);
    EXPECT_FALSE(drm_card_shown(card).black);  // off, not lit black: the picture is left as it is
    // The enum ends at 3, so 7 is refused before any change, and the output is still off for the
    // next step.
    set.value = 7;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_SETPROPERTY, &set), -EINVAL);
    // Turning it on needs no new modeset: off cleared only the active flag, and the CRTC stayed
    // enabled.
    set.value = DRM_MODE_DPMS_ON;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETPROPERTY, &set), 0);
    EXPECT_TRUE(drm_card_shown(card).on);
}

}  // namespace
