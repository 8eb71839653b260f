// The command's own view of its devices: a mount namespace (for a normal user in a
// user namespace that maps only the user's own uid and gid) where sysfs, udev's
// database, /dev/input and /dev/dri show the published entries in place of the
// machine's. A directory that holds a published entry, or whose real parent lacks
// one, is covered by a read-only tmpfs with the real entries bound back; nothing
// is made on the real file system, and the view ends with the last process in it.
#pragma once

#include <vector>

#include "devices/udev/udev_model.h"

enum class launcher_namespace_result {
    entered,      // this process (and what it execs) sees the view
    unavailable,  // no namespace could be had: said in one line, the process unchanged
    failed,       // said why in one line; the process's view is half-built, so it must not run the command
};

// Puts this process into a view with entries in place of any real entry of the same
// path and without the real entries hidden names.
launcher_namespace_result launcher_namespace_enter(const std::vector<udev_entry>& entries,
                                                   const std::vector<udev_hidden>& hidden);
