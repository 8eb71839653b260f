// vyx's pixel file as the launcher, the preload and the card's server open it:
// only a regular file of the caller's own that no one else may write, so a file
// another user planted in the shared /tmp is never drawn into or read as vyx's.
#pragma once

#include <sys/types.h>

#include <string>

// Why pixel_file_open_own gave no descriptor.
enum class pixel_file_refusal { none, absent, unopened, not_regular, foreign, shared_writable };

// What pixel_file_open_own found when it refused.
struct pixel_file_check {
    pixel_file_refusal refusal = pixel_file_refusal::none;
    int error = 0;    // the open's errno, for absent and unopened
    uid_t owner = 0;  // the file's owner, for foreign
    mode_t mode = 0;  // its permission bits, for shared_writable
};

// Opens FBDEV_PIXEL_FILE with flags, never through a link and never blocking on what
// is not a regular file; the descriptor if the file is regular, owned by our
// effective uid and writable by no group or other user, else -1 and *check says why.
// Raw system calls only, so the preload can use it.
int pixel_file_open_own(int flags, pixel_file_check* check);

// The one line (no newline) saying why a foreign, shared-writable or unopened file is
// refused and what to do: another user's file locked by a process of theirs is their
// running vyx's. Names the owner by user name where the system knows it. Not for the
// preload: it looks the name up and reads /proc.
std::string pixel_file_refusal_line(const pixel_file_check& check);
