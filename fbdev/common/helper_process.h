// A device's helper process (the input relay, the card's server), as the launcher
// starts it: twice forked, so it is not the command's child, with a shared page and
// a control socket that every process of the command inherits high up; and a door
// (an abstract Unix socket the kernel names) where a process of the command that
// closed what it inherited gets its own control socket and the page again.
#pragma once

#include <cstddef>

// Runs in the helper with its end of the control socket, its door, the page and its mapping; never returns.
using helper_process_main = void (*)(int control, int door, int page_fd, void* page, void* context);

// The most callers let in at the door at once: each is one process (and its forks) of the command.
const int helper_process_callers_most = 32;

// The control sockets the door has let in, -1 where free.
struct helper_process_callers {
    int fds[helper_process_callers_most] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

// A zeroed shared page of bytes in *page and *mapped; false with errno set (both left at -1 and MAP_FAILED).
bool helper_process_page(const char* name, size_t bytes, int* page, void** mapped);

// Forks the helper over page (mapped, bytes), sets variable to "control:inode:page:@door" for
// the command, and unmaps the launcher's view; takes page either way. Null on success, else the
// step that failed with errno set.
const char* helper_process_start(int page, void* mapped, size_t bytes, const char* variable, helper_process_main helper,
                                 void* context);

// Ignores what a command's process group is sent to end or stop it (SIGTERM, SIGINT, SIGHUP, SIGQUIT, the job
// control stops, SIGPIPE): a device's helper ends when the command's last process has let go of its device.
void helper_process_ignore_group_signals();

// In the helper: named name, those signals ignored, in a session and process group of its own (so even a SIGKILL of
// the command's group leaves its device to the command's processes outside that group), nothing blocked, out of the
// command's directory, stdin and stdout on /dev/null (stderr stays the command's).
void helper_process_detach(const char* name);

// In the helper: takes one caller waiting at door into callers, after handing it fds[0..count) (its page first, at
// most fd_passing_most), if it is a process of our own uid (SO_PEERCRED) and there is room; any other is turned away
// with nothing. False when none was let in.
bool helper_process_admit(int door, const int* fds, int count, helper_process_callers* callers);

// Whether any caller is still let in.
bool helper_process_callers_any(const helper_process_callers& callers);
