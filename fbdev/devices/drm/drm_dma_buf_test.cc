// A shared buffer's dma-buf requests, as dma_buf_ioctl answers them.
#include "devices/drm/drm_dma_buf.h"

#include <gtest/gtest.h>
#include <linux/dma-buf.h>

#include <cerrno>

#include "devices/drm/drm_card_test_fixture.h"

namespace {

// Calls drm_dma_buf_ioctl directly on the test's own variables, through a memory whose reads and
// writes are plain functions, so each errno is checked without a card or a server.
TEST(DrmDmaBuf, SyncAndNameAreCheckedAsDmaBufIoctlChecksThem) {
    fake_memory recorded;
    const drm_card_memory memory = {&recorded, read_memory, write_memory};
    // START is 0, so alone it leaves flags & RW at 0; END alone is 4 and names no direction
    // either. 1 << 3 is 8, past the mask's 7, and fails though READ is there.
    const struct {
        uint64_t flags;
        long result;
    } syncs[] = {
        {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ, 0},
        {DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW, 0},
        {DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE, 0},
        {DMA_BUF_SYNC_START, -EINVAL},            // no direction
        {DMA_BUF_SYNC_END, -EINVAL},              // no direction
        {DMA_BUF_SYNC_READ | (1 << 3), -EINVAL},  // a flag past the mask
    };
    for (const auto& c : syncs) {
        dma_buf_sync sync = {c.flags};
        EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_IOCTL_SYNC, address_of(&sync), memory), c.result) << c.flags;
    }
    // EFAULT comes only from a failed read, so read_memory must refuse this low address.
    EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_IOCTL_SYNC, 8, memory), -EFAULT);
    const char short_name[] = "wlroots";
    const char longest[] = "0123456789abcdef0123456789abcde";  // 31 bytes and its end: fits 32
    // 32 characters put the end at index 32, but set_name stops after index 31.
    const char too_long[] = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_SET_NAME_B, address_of(short_name), memory), 0);
    EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_SET_NAME_A, address_of(longest), memory), 0);
    EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_SET_NAME_B, address_of(too_long), memory), -EINVAL);
    EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_SET_NAME_B, 16, memory), -EFAULT);
    // The address is readable, so ENOTTY can only come from the request number.
    EXPECT_EQ(drm_dma_buf_ioctl(DMA_BUF_IOCTL_EXPORT_SYNC_FILE, address_of(short_name), memory), -ENOTTY);
    EXPECT_EQ(drm_dma_buf_ioctl(_IOW('b', 9, int), address_of(short_name), memory), -ENOTTY);
    EXPECT_TRUE(recorded.writes.empty());  // none of them writes back
}

}  // namespace
