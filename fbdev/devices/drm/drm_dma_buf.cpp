#include "devices/drm/drm_dma_buf.h"

#include <linux/dma-buf.h>

#include <cerrno>

// dma_buf_ioctl's DMA_BUF_IOCTL_SYNC: flags within the mask, a direction named.
// The memory is the CPU's own, so the bracket itself has nothing to do.
static long sync(uint64_t address, const drm_card_memory& memory) {
    dma_buf_sync request = {};
    if (!memory.read(memory.context, address, &request, sizeof request)) {
        return -EFAULT;
    }
    if ((request.flags & ~static_cast<uint64_t>(DMA_BUF_SYNC_VALID_FLAGS_MASK)) != 0 ||
        (request.flags & DMA_BUF_SYNC_RW) == 0) {
        return -EINVAL;
    }
    return 0;
}

// dma_buf_set_name: strndup_user of DMA_BUF_NAME_LEN, so EFAULT for a string that
// cannot be read up to its end, EINVAL for one without its end in that length.
static long set_name(uint64_t address, const drm_card_memory& memory) {
    for (uint64_t i = 0; i < DMA_BUF_NAME_LEN; i++) {
        char byte = 0;
        if (!memory.read(memory.context, address + i, &byte, 1)) {
            return -EFAULT;
        }
        if (byte == '\0') {
            return 0;
        }
    }
    return -EINVAL;
}

long drm_dma_buf_ioctl(unsigned int request, uint64_t address, const drm_card_memory& memory) {
    switch (request) {
        case DMA_BUF_IOCTL_SYNC:
            return sync(address, memory);
        case DMA_BUF_SET_NAME_A:
        case DMA_BUF_SET_NAME_B:
            return set_name(address, memory);
        default:
            // Sync files need fences, which this memory has none of: as a kernel without them.
            return -ENOTTY;
    }
}
