// The card's cursor (legacy CURSOR/CURSOR2 and its plane) and its gamma table
// (legacy GETGAMMA/SETGAMMA and GAMMA_LUT).
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

// Drives the card through its ioctls and checks what a display would then see: where the cursor
// stands, which storage stays alive, and the gamma table to apply. The legacy cursor tests start
// from a lit CRTC and a 64x64 image, so a single request is enough to show or hide the cursor. The
// atomic tests light the CRTC with a commit of their own before they touch the cursor plane or
// GAMMA_LUT. Refusals are tabulated with the exact errno expected, and the state is read back
// afterwards to show that a refused request changed nothing.
class DrmCardCursor : public DrmCard {
protected:
    // The CRTC has to be lit first, because no cursor is shown on a dark one. The framebuffer made
    // here is also the single one that later GETRESOURCES counts expect.
    void SetUp() override {
        DrmCard::SetUp();
        ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
        image = dumb(master, 64, 64);
    }

    // Returns what the ioctl returns, 0 or a negative errno. x and y count only with
    // DRM_MODE_CURSOR_MOVE in flags, and handle only with DRM_MODE_CURSOR_BO. The trailing 5 and 7
    // are a hot spot, which do_cursor does not use, so they must not shift any expected position.
    long cursor2(uint32_t flags, uint32_t handle, int32_t x, int32_t y, uint32_t w = 64, uint32_t h = 64) {
        drm_mode_cursor2 request = {flags, crtc(), x, y, w, h, handle, 5, 7};
        return call(master, DRM_IOCTL_MODE_CURSOR2, &request);
    }

    // Handle of the 64x64 dumb buffer, valid only in the master file.
    uint32_t image = 0;
};

TEST_F(DrmCardCursor, ALegacyCursorIsShownWhereItIsMovedAndHiddenWithoutAnImage) {
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
    // A move before any image is kept for it, as the CRTC's cursor_x/y are.
    drm_mode_cursor move = {DRM_MODE_CURSOR_MOVE, crtc(), 100, -10, 0, 0, 0};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &move), 0);
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
    drm_mode_cursor set = {DRM_MODE_CURSOR_BO, crtc(), 0, 0, 64, 64, image};
    // Without the MOVE flag the 0, 0 in this request is ignored and the position stored by the
    // earlier move, 100, -10, is used.
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &set), 0);
    drm_card_cursor shown = drm_card_cursor_shown(card);
    ASSERT_TRUE(shown.on);
    EXPECT_EQ(shown.x, 100);
    EXPECT_EQ(shown.y, -10);
    EXPECT_EQ(shown.width, 64u);
    EXPECT_EQ(shown.height, 64u);
    // Four bytes a pixel: 64 * 4 = 256.
    EXPECT_EQ(shown.pitch, 256u);
    EXPECT_EQ(shown.offset, 0u);
    // Moving alone changes what is shown: the next frame shows it.
    const uint64_t before = drm_card_generation(card);
    move.x = -20;
    move.y = 470;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_CURSOR, &move), 0);
    EXPECT_GT(drm_card_generation(card), before);
    shown = drm_card_cursor_shown(card);
    EXPECT_EQ(shown.x, -20);
    EXPECT_EQ(shown.y, 470);
    // With no request in between, two reads must name the same storage.
    EXPECT_EQ(shown.token, drm_card_cursor_shown(card).token);
    // The framebuffer the image became is the plane's, not the file's to list.
    drm_mode_card_res res = {};
    // The zeroed counts ask for no ids, so the null array pointers are not written through and
    // only the totals come back.
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_fbs, 1u);
    // CURSOR2 with a hot spot sets image and place at once; handle 0 hides it.
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, image, 3, 4, 32, 16), 0);
    shown = drm_card_cursor_shown(card);
    EXPECT_TRUE(shown.on);
    EXPECT_EQ(shown.x, 3);
    // The size is the request's and not the buffer's: a 32x16 cursor is cut from the 64x64 image.
    EXPECT_EQ(shown.width, 32u);
    EXPECT_EQ(shown.height, 16u);
    // The pitch follows the requested width, 32 * 4 = 128, although the buffer was made 64 pixels
    // wide.
    EXPECT_EQ(shown.pitch, 128u);
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_BO, 0, 0, 0), 0);
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
    // A place wholly off the CRTC shows nothing, and so does the CRTC off.
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, image, 640, 0), 0);
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
    // A move alone keeps the image set while the cursor was out of sight, and its handle of 0 is
    // not looked at. 576 + 64 = 640 and 416 + 64 = 480 put the cursor in the bottom right corner.
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_MOVE, 0, 576, 416), 0);
    EXPECT_TRUE(drm_card_cursor_shown(card).on);
    drm_mode_crtc off = {};
    // The zeroed mode_valid and count_connectors ask for the CRTC to be turned off; only its id
    // has to be right, or the answer is -ENOENT.
    off.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETCRTC, &off), 0);
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
}

TEST_F(DrmCardCursor, BadCursorRequestsGetTheKernelsErrors) {
    const uint32_t small = dumb(master, 16, 16);
    // Big enough to back a 128x128 framebuffer, so its refusal comes from the cursor's size limit
    // and not from the buffer.
    const uint32_t large = dumb(master, 128, 128);
    // do_cursor checks the flags, then the CRTC, then makes the framebuffer, and only then checks
    // the placement. The last two rows therefore fail after a framebuffer was made, which is
    // dropped again. In the last one x is INT32_MAX, above the limit of INT32_MAX - 64, hence
    // -ERANGE.
    const struct {
        uint32_t flags, handle;
        int32_t x;
        uint32_t w, h;
        long result;
    } cases[] = {
        {0, image, 0, 64, 64, -EINVAL},                                                  // neither image nor move
        {0x8, image, 0, 64, 64, -EINVAL},                                                // an unknown flag
        {DRM_MODE_CURSOR_BO, 999, 0, 64, 64, -ENOENT},                                   // no such handle
        {DRM_MODE_CURSOR_BO, image, 0, 0, 64, -EINVAL},                                  // no width
        {DRM_MODE_CURSOR_BO, small, 0, 64, 64, -EINVAL},                                 // the buffer is too small
        {DRM_MODE_CURSOR_BO, large, 0, 128, 128, -EINVAL},                               // over the cursor's 64x64
        {DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, image, INT32_MAX, 64, 64, -ERANGE},  // its end overflows
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cursor2(c.flags, c.handle, c.x, 0, c.w, c.h), c.result) << c.flags << " " << c.w;
        // Nothing set a cursor before the loop and a refusal returns before the commit, so it has
        // to stay hidden after every row.
        EXPECT_FALSE(drm_card_cursor_shown(card).on);
    }
    // The image handle is good here, so -ENOENT can only mean the CRTC id.
    drm_mode_cursor2 elsewhere = {DRM_MODE_CURSOR_BO, 999, 0, 0, 64, 64, image, 0, 0};
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CURSOR2, &elsewhere), -ENOENT);
    const int other = drm_card_open(card, 101);
    drm_mode_cursor2 not_master = {DRM_MODE_CURSOR_BO, crtc(), 0, 0, 64, 64, image, 0, 0};
    EXPECT_EQ(call(other, DRM_IOCTL_MODE_CURSOR2, &not_master), -EACCES);
    drm_card_close(card, other);
    // The refused requests made no framebuffer of their own that stays.
    drm_mode_card_res res = {};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_fbs, 1u);
}

TEST_F(DrmCardCursor, TheImageOutlivesItsHandleUntilTheCursorLetsGoOfIt) {
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_BO, image, 0, 0), 0);
    // Counted once the cursor is set, so the cursor's own hold on the image is already in place.
    const size_t live = storage.live.size();
    drm_mode_destroy_dumb destroy = {image};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), 0);
    // Destroying the handle drops one user of the buffer; the framebuffer made for the cursor is
    // another and keeps the storage.
    EXPECT_EQ(storage.live.size(), live);
    EXPECT_TRUE(drm_card_cursor_shown(card).on);
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_BO, 0, 0, 0), 0);
    // Exactly one buffer goes, the image; the one the CRTC scans out stays.
    EXPECT_EQ(storage.live.size(), live - 1);
}

// The cursor's framebuffer is not listed as the file's, but its owner still records which file
// made it, so closing that file can take it away along with the file's own buffers.
TEST_F(DrmCardCursor, TheCursorGoesWithTheFileThatSetIt) {
    ASSERT_EQ(cursor2(DRM_MODE_CURSOR_BO, image, 0, 0), 0);
    drm_card_close(card, master);
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
    EXPECT_TRUE(storage.live.empty());
}

TEST_F(DrmCardAtomic, TheCursorPlaneTakesArgb8888UpTo64x64AnywhereUnscaled) {
    // Listed only to a file with universal planes.
    const int legacy = drm_card_open(card, 101);
    drm_mode_get_plane_res res = {};
    ASSERT_EQ(call(legacy, DRM_IOCTL_MODE_GETPLANERESOURCES, &res), 0);
    EXPECT_EQ(res.count_planes, 0u);
    drm_card_close(card, legacy);
    uint32_t formats[4] = {};
    drm_mode_get_plane info = {};
    info.plane_id = cursor_plane;
    // Room for more formats than the plane has: the list is copied only if it fits whole, and the
    // count comes back as the real one.
    info.count_format_types = 4;
    info.format_type_ptr = address_of(formats);
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETPLANE, &info), 0);
    EXPECT_EQ(info.count_format_types, 1u);
    EXPECT_EQ(formats[0], DRM_FORMAT_ARGB8888);
    // A bit mask: bit 0 stands for the first CRTC.
    EXPECT_EQ(info.possible_crtcs, 1u);
    uint64_t type = 0;
    uint32_t type_id = property_id(master, cursor_plane, "type");
    drm_mode_obj_get_properties get = {address_of(&type_id), address_of(&type), 1, cursor_plane, DRM_MODE_OBJECT_PLANE};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get), 0);
    EXPECT_EQ(type, 2u);  // Cursor
    // The modeset comes first so that the cursor commits below, made without ALLOW_MODESET, change
    // a plane on a CRTC that is already on.
    ASSERT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    const uint32_t argb = framebuffer(master, dumb(master, 64, 64), 64, 64, DRM_FORMAT_ARGB8888);
    const uint32_t xrgb = framebuffer(master, dumb(master, 64, 64), 64, 64);
    const uint32_t big = framebuffer(master, dumb(master, 128, 128), 128, 128, DRM_FORMAT_ARGB8888);
    // Builds a whole cursor placement. SRC_W and SRC_H are 16.16 fixed point, hence the shifts.
    // src_w is separate from w so that a row can ask for scaling, while the source height always
    // follows h. A negative x travels as its two's complement in the 64-bit property value.
    const auto place = [&](uint32_t with_fb, uint64_t w, uint64_t h, uint64_t src_w, int64_t x) {
        return std::vector<assignment>{{cursor_plane, "FB_ID", with_fb},
                                       {cursor_plane, "CRTC_ID", with_fb != 0 ? crtc() : 0},
                                       {cursor_plane, "SRC_W", src_w << 16},
                                       {cursor_plane, "SRC_H", h << 16},
                                       {cursor_plane, "CRTC_X", static_cast<uint64_t>(x)},
                                       {cursor_plane, "CRTC_Y", 20},
                                       {cursor_plane, "CRTC_W", w},
                                       {cursor_plane, "CRTC_H", h}};
    };
    // check_cursor tests format, range, source, scaling and size in that order, which decides the
    // errno. At 64x128 the source is taller than the 64-line framebuffer, so -ENOSPC comes before
    // the size limit; the 128x128 one fits its source unscaled and reaches that limit. The
    // accepted row must stay last, since the checks after the loop read its state.
    const struct {
        std::vector<assignment> assignments;
        long result;
    } cases[] = {
        {place(xrgb, 64, 64, 64, 0), -EINVAL},                                     // not a cursor's format
        {place(big, 128, 128, 128, 0), -EINVAL},                                   // over 64x64
        {place(argb, 32, 32, 64, 0), -ERANGE},                                     // scaled
        {place(argb, 64, 128, 64, 0), -ENOSPC},                                    // the source is outside it
        {{{cursor_plane, "FB_ID", argb}, {cursor_plane, "CRTC_ID", 0}}, -EINVAL},  // no CRTC
        {place(argb, 64, 64, 64, -30), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commit(c.assignments, 0), c.result) << c.assignments[0].value;
    }
    const drm_card_cursor shown = drm_card_cursor_shown(card);
    ASSERT_TRUE(shown.on);
    // The position and width are reported unclipped, although only 64 - 30 = 34 columns are on the
    // CRTC.
    EXPECT_EQ(shown.x, -30);
    EXPECT_EQ(shown.y, 20);
    EXPECT_EQ(shown.width, 64u);
    EXPECT_TRUE(drm_card_shown(card).on);  // the primary plane as it was
    // Its framebuffer removed, the cursor goes and the CRTC stays lit.
    uint32_t removed = argb;
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_RMFB, &removed), 0);
    EXPECT_FALSE(drm_card_cursor_shown(card).on);
    EXPECT_TRUE(drm_card_shown(card).on);
}

// The three channels of a gamma table in the legacy layout.
struct legacy_table {
    // Three arrays of one type leave no padding, so the whole struct can be compared with memcmp.
    uint16_t red[256], green[256], blue[256];
};

TEST_F(DrmCard, TheLegacyGammaTableHas256EntriesARampAtFirst) {
    ASSERT_EQ(set_crtc(master, framebuffer(master, dumb(master, width, height), width, height)), 0);
    drm_mode_crtc get_crtc = {};
    get_crtc.crtc_id = crtc();
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETCRTC, &get_crtc), 0);
    EXPECT_EQ(get_crtc.gamma_size, 256u);
    legacy_table table = {};
    drm_mode_crtc_lut lut = {crtc(), 256, address_of(table.red), address_of(table.green), address_of(table.blue)};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETGAMMA, &lut), 0);
    // The first ramp is i << 8, so it ends at 0xff00 and not at 0xffff.
    EXPECT_EQ(table.red[1], 0x100);
    EXPECT_EQ(table.green[255], 0xff00);
    EXPECT_EQ(table.blue[128], 0x8000);
    // Indexed by channel (red, green, blue) and then by the 8-bit input level.
    uint8_t applied[3][256];
    EXPECT_FALSE(drm_card_gamma(card, applied));
    // Each channel its own way: red inverted, green halved, blue as it was.
    for (int i = 0; i < 256; i++) {
        table.red[i] = static_cast<uint16_t>((255 - i) << 8);
        table.green[i] = static_cast<uint16_t>(i << 7);
        table.blue[i] = static_cast<uint16_t>(i << 8 | i);
    }
    const uint64_t before = drm_card_generation(card);
    // lut still points at the arrays of table, so the same request now carries the edited values.
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETGAMMA, &lut), 0);
    EXPECT_GT(drm_card_generation(card), before);
    ASSERT_TRUE(drm_card_gamma(card, applied));
    EXPECT_EQ(applied[0][0], 255);
    EXPECT_EQ(applied[0][255], 0);
    // 200 << 7 is 25600, and 25600 / 256 = 100: the applied level is the high byte of the 16-bit
    // entry.
    EXPECT_EQ(applied[1][200], 100);
    EXPECT_EQ(applied[2][77], 77);
    legacy_table read_back = {};
    drm_mode_crtc_lut get = {crtc(), 256, address_of(read_back.red), address_of(read_back.green),
                             address_of(read_back.blue)};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_GETGAMMA, &get), 0);
    // The read-back is exact to 16 bits: blue's entry 77 must return as 0x4d4d, low byte included,
    // though only 8 bits are applied.
    EXPECT_EQ(memcmp(&read_back, &table, sizeof table), 0);
    // A legacy client sees the table as the CRTC's GAMMA_LUT, of GAMMA_LUT_SIZE 256.
    EXPECT_NE(property_id(master, crtc(), "GAMMA_LUT"), 0u);
    EXPECT_NE(property_id(master, crtc(), "GAMMA_LUT_SIZE"), 0u);
    // The ramp again: nothing to apply.
    for (int i = 0; i < 256; i++) {
        table.red[i] = table.green[i] = table.blue[i] = static_cast<uint16_t>(i << 8);
    }
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_SETGAMMA, &lut), 0);
    // SETGAMMA still commits a table here; false means that it would change no level.
    EXPECT_FALSE(drm_card_gamma(card, applied));
}

TEST_F(DrmCard, BadGammaRequestsGetTheKernelsErrors) {
    legacy_table table = {};
    const uint64_t r = address_of(table.red), g = address_of(table.green), b = address_of(table.blue);
    // The CRTC is checked before the size, and the size before the memory is touched, so each row
    // spoils one thing only. The address 32 stands in for a channel that cannot be reached.
    const struct {
        unsigned int request;
        drm_mode_crtc_lut lut;
        long result;
    } cases[] = {
        {DRM_IOCTL_MODE_GETGAMMA, {999, 256, r, g, b}, -ENOENT},
        {DRM_IOCTL_MODE_GETGAMMA, {crtc(), 0, r, g, b}, -EINVAL},
        {DRM_IOCTL_MODE_GETGAMMA, {crtc(), 256, r, 32, b}, -EFAULT},
        {DRM_IOCTL_MODE_SETGAMMA, {999, 256, r, g, b}, -ENOENT},
        {DRM_IOCTL_MODE_SETGAMMA, {crtc(), 1024, r, g, b}, -EINVAL},
        {DRM_IOCTL_MODE_SETGAMMA, {crtc(), 256, r, g, 32}, -EFAULT},
    };
    for (const auto& c : cases) {
        drm_mode_crtc_lut lut = c.lut;
        EXPECT_EQ(call(master, c.request, &lut), c.result) << c.lut.crtc_id << " " << c.lut.gamma_size;
    }
    uint8_t applied[3][256];
    // The row with the bad blue address had red and green copied into the store before the fault,
    // but it returned before the commit, so no table is applied.
    EXPECT_FALSE(drm_card_gamma(card, applied));
    const int other = drm_card_open(card, 101);
    drm_mode_crtc_lut lut = {crtc(), 256, r, g, b};
    EXPECT_EQ(call(other, DRM_IOCTL_MODE_SETGAMMA, &lut), -EACCES);
    // Reading the table does not need the master, unlike setting it.
    EXPECT_EQ(call(other, DRM_IOCTL_MODE_GETGAMMA, &lut), 0);
    drm_card_close(card, other);
}

TEST_F(DrmCardAtomic, GammaLutTakesATableOfGammaLutSizeEntries) {
    ASSERT_EQ(commit(full_modeset(fb), DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    std::vector<drm_color_lut> table(256);
    for (uint16_t i = 0; i < 256; i++) {
        // Red is a ramp, green is black and blue is full, so a mix-up of channels would show in
        // the checks below.
        table[i] = {static_cast<uint16_t>(i << 8), 0, 0xffff, 0};
    }
    // The length is in bytes. EXPECT is used because ASSERT returns without a value, which a
    // lambda returning an id cannot do.
    const auto blob_of = [&](const void* data, uint32_t length) {
        drm_mode_create_blob create = {address_of(data), length, 0};
        EXPECT_EQ(call(master, DRM_IOCTL_MODE_CREATEPROPBLOB, &create), 0);
        return create.blob_id;
    };
    const uint32_t whole = blob_of(table.data(), 256 * sizeof(drm_color_lut));
    const uint32_t half = blob_of(table.data(), 128 * sizeof(drm_color_lut));
    // 7 bytes is not a whole number of 8-byte entries, whereas half is whole entries but only 128
    // of them.
    const uint32_t ragged = blob_of(table.data(), 7);
    const struct {
        uint64_t value;
        long result;
    } cases[] = {{ragged, -EINVAL}, {half, -EINVAL}, {999, -EINVAL}, {whole, 0}};
    // An unknown blob id gives -EINVAL here, not -ENOENT. The valid blob comes last so that its
    // table is the one in force afterwards.
    for (const auto& c : cases) {
        EXPECT_EQ(commit({{crtc(), "GAMMA_LUT", c.value}}, 0), c.result) << c.value;
    }
    uint8_t applied[3][256];
    ASSERT_TRUE(drm_card_gamma(card, applied));
    // Entry 9 is 9 << 8, whose high byte is 9; blue's 0xffff gives 255 at any level.
    EXPECT_EQ(applied[0][9], 9);
    EXPECT_EQ(applied[1][9], 0);
    EXPECT_EQ(applied[2][9], 255);
    EXPECT_EQ(commit({{crtc(), "GAMMA_LUT_SIZE", 256}}, 0), -EINVAL);  // immutable
    // The state holds the blob past its creator's destroy; 0 takes the table off.
    drm_mode_destroy_blob destroy = {whole};
    ASSERT_EQ(call(master, DRM_IOCTL_MODE_DESTROYPROPBLOB, &destroy), 0);
    EXPECT_TRUE(drm_card_gamma(card, applied));
    ASSERT_EQ(commit({{crtc(), "GAMMA_LUT", 0}}, 0), 0);
    EXPECT_FALSE(drm_card_gamma(card, applied));
}

}  // namespace
