// A device's helper process (the input relay, the card's server), as the launcher
// starts it: twice forked, so it is not the command's child, with a shared page and
// a control socket that every process of the command inherits high up.
#pragma once

#include <cstddef>

// Runs in the helper with its end of the control socket and its mapping of the page; never returns.
using helper_process_main = void (*)(int control, void* page, void* context);

// A zeroed shared page of bytes in *page and *mapped; false with errno set (both left at -1 and MAP_FAILED).
bool helper_process_page(const char* name, size_t bytes, int* page, void** mapped);

// Forks the helper over page (mapped, bytes), sets variable to "control:inode:page" for the
// command, and unmaps the launcher's view; takes page either way. Null on success, else the
// step that failed with errno set.
const char* helper_process_start(int page, void* mapped, size_t bytes, const char* variable, helper_process_main helper,
                                 void* context);

// In the helper: named name, the command's terminal signals ignored, nothing blocked, out of
// the command's directory, stdin and stdout on /dev/null (stderr stays the command's).
void helper_process_detach(const char* name);
