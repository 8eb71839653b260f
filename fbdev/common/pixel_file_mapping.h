// The pixel file mapped for writing by the card's server, guarded: should the file
// shrink under the mapping (vyx restarted at another size, or anyone truncating it),
// a write past its end lands in private zero pages instead of raising SIGBUS. One
// mapping per process, as the guard is the process's SIGBUS handler.
#pragma once

#include <cstdint>

// One guarded mapping; pixels is null when none.
struct pixel_file_mapping {
    uint32_t* pixels = nullptr;
    uint64_t bytes = 0;
};

// Maps FBDEV_PIXEL_FILE (pixel_file_open_own's rules) if it holds exactly bytes, and
// guards it; false, with nothing mapped, otherwise.
bool pixel_file_mapping_open(pixel_file_mapping* mapping, uint64_t bytes);

// True once a write has met the file's end since the open: what was written since
// went nowhere, and the mapping is worth no more than its close.
bool pixel_file_mapping_lost(const pixel_file_mapping* mapping);

// Unmaps and drops the guard; safe on a mapping never opened.
void pixel_file_mapping_close(pixel_file_mapping* mapping);
