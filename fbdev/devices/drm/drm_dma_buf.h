// What a buffer the card shared through PRIME answers as a dma-buf file does
// (drivers/dma-buf/dma-buf.c's dma_buf_ioctl): its CPU-access brackets and its
// name. Pure: the caller's memory is reached through the functions given.
#pragma once

#include <cstdint>

#include "devices/drm/drm_card.h"

// An ioctl on a shared buffer's descriptor with its argument at address: 0 or
// -errno as dma_buf_ioctl answers (EFAULT, EINVAL, ENOTTY for what it lacks).
long drm_dma_buf_ioctl(unsigned int request, uint64_t address, const drm_card_memory& memory);
