// The card's dumb buffers, handles and framebuffers.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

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

// Handles cost the card's memory as buffers do: GETFB's handles run out at the
// command's bound, and come back as they are closed, or with their file.
TEST_F(DrmCard, HandlesCountAgainstTheMemoryBound) {
    const uint32_t fb = framebuffer(master, dumb(master, 64, 16), 64, 16);
    // Almost all of the fixture's 64 MiB in one buffer: 16 KiB less, in all.
    dumb(master, 4096, 4095);
    const auto take_handles = [&](int file, bool privileged, std::vector<uint32_t>* taken) {
        for (int i = 0; i < 100000; i++) {
            drm_mode_fb_cmd get = {};
            get.fb_id = fb;
            const long result = call(file, DRM_IOCTL_MODE_GETFB, &get, privileged);
            if (result != 0) {
                return result;
            }
            taken->push_back(get.handle);
        }
        return 0l;
    };
    std::vector<uint32_t> handles;
    EXPECT_EQ(take_handles(master, false, &handles), -ENOMEM);
    ASSERT_GT(handles.size(), 0u);
    EXPECT_LT(handles.size(), 16384u);
    drm_mode_create_dumb page = {};
    page.width = page.height = 32;
    page.bpp = 32;
    EXPECT_EQ(call(master, DRM_IOCTL_MODE_CREATE_DUMB, &page), -ENOMEM);
    // One handle closed makes room for one more.
    drm_gem_close close = {handles.back(), 0};
    ASSERT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &close), 0);
    handles.pop_back();
    std::vector<uint32_t> again;
    EXPECT_EQ(take_handles(master, false, &again), -ENOMEM);
    EXPECT_EQ(again.size(), 1u);
    // Another file's handles go with it.
    for (const uint32_t handle : handles) {
        close = {handle, 0};
        ASSERT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &close), 0);
    }
    const int other = drm_card_open(card, 101);
    std::vector<uint32_t> others;
    EXPECT_EQ(take_handles(other, true, &others), -ENOMEM);
    EXPECT_EQ(others.size(), handles.size());
    drm_card_close(card, other);
    std::vector<uint32_t> after;
    EXPECT_EQ(take_handles(master, false, &after), -ENOMEM);
    EXPECT_EQ(after.size(), handles.size());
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

// Each row: what drm_prime.c answers (drm_prime_handle_to_fd_ioctl's flag check,
// drm_gem_prime_handle_to_fd's lookup, dma_buf_get's EBADF and EINVAL).
TEST_F(DrmCard, PrimeExportsAndImportsAsTheKernelsGemHelpers) {
    const uint32_t handle = dumb(master, 64, 64);
    const struct {
        uint32_t handle, flags;
        long result;
        int32_t fd;
    } exports[] = {
        {handle, DRM_CLOEXEC | DRM_RDWR, 0, 1000},  // the buffer's descriptor (token 0)
        {handle, 0, 0, 1000},                       // again: the same buffer
        {handle, 4, -EINVAL, -7},                   // a flag past DRM_CLOEXEC | DRM_RDWR
        {handle + 1, DRM_CLOEXEC, -ENOENT, -7},     // a handle the file lacks
    };
    for (const auto& c : exports) {
        drm_prime_handle prime = {c.handle, c.flags, -7};
        EXPECT_EQ(call(master, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), c.result) << c.handle << " " << c.flags;
        EXPECT_EQ(prime.fd, c.fd) << c.handle << " " << c.flags;
    }
    EXPECT_EQ(storage.share_flags, (std::vector<uint32_t>{static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR), 0}));
    const int other = drm_card_open(card, 101);
    const struct {
        int file;
        int32_t fd;
        long result;
        uint32_t handle;
    } imports[] = {
        {master, 1000, 0, handle},  // the exporting file gets its own handle back
        {other, 1000, 0, 1},        // another file a handle of its own
        {other, 1000, 0, 1},        // and the same one again
        {other, 5, -EINVAL, 0},     // an open descriptor that is no buffer's
        {other, -1, -EBADF, 0},     // no descriptor at all
        {other, 1001, -EINVAL, 0},  // no buffer of ours has it
    };
    for (const auto& c : imports) {
        drm_prime_handle prime = {0, 0, c.fd};
        EXPECT_EQ(call(c.file, DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime), c.result) << c.file << " " << c.fd;
        EXPECT_EQ(prime.handle, c.handle) << c.file << " " << c.fd;
    }
    // The importing file may map the buffer and make framebuffers on it.
    drm_mode_map_dumb map = {};
    map.handle = 1;
    ASSERT_EQ(call(other, DRM_IOCTL_MODE_MAP_DUMB, &map), 0);
    int64_t token = -1;
    EXPECT_EQ(drm_card_map(card, other, map.offset, 4096, &token), 0);
    EXPECT_EQ(token, 0);
    EXPECT_NE(framebuffer(other, 1, 64, 64), 0u);
    drm_card_close(card, other);
    EXPECT_EQ(storage.live.size(), 1u);
}

TEST_F(DrmCard, APrimeBufferLivesWhileItsSharedDescriptorDoes) {
    const uint32_t handle = dumb(master, 64, 64);
    drm_prime_handle prime = {handle, DRM_CLOEXEC, -1};
    ASSERT_EQ(call(master, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
    drm_gem_close close_handle = {handle, 0};
    ASSERT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &close_handle), 0);
    EXPECT_EQ(storage.live.size(), 1u);  // the descriptor holds it
    // Imported again in the file that closed its handle: a new handle, not the old one's PRIME entry.
    drm_prime_handle import = {0, 0, prime.fd};
    ASSERT_EQ(call(master, DRM_IOCTL_PRIME_FD_TO_HANDLE, &import), 0);
    EXPECT_EQ(import.handle, handle + 1);
    ASSERT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &(close_handle = {import.handle, 0})), 0);
    EXPECT_EQ(storage.live.size(), 1u);
    drm_card_shared_gone(card, 0);
    EXPECT_TRUE(storage.live.empty());  // nothing holds it now
    EXPECT_EQ(call(master, DRM_IOCTL_PRIME_FD_TO_HANDLE, &import), -EINVAL);
    // With a handle still open, the descriptor's end leaves the buffer to it.
    const uint32_t kept = dumb(master, 64, 64);
    drm_prime_handle second = {kept, 0, -1};
    ASSERT_EQ(call(master, DRM_IOCTL_PRIME_HANDLE_TO_FD, &second), 0);
    drm_card_shared_gone(card, 1);
    EXPECT_EQ(storage.live.size(), 1u);
    ASSERT_EQ(call(master, DRM_IOCTL_GEM_CLOSE, &(close_handle = {kept, 0})), 0);
    EXPECT_TRUE(storage.live.empty());
}

}  // namespace
