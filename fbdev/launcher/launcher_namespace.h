// The command's own view of its devices: a mount namespace (for a normal user in a
// user namespace that maps only the user's own uid and gid) where sysfs, udev's
// database, /dev/input and /dev/dri show the published entries in place of the
// machine's. A directory that holds a published entry, or whose real parent lacks
// one, is covered by a read-only tmpfs with the real entries bound back; a layer
// directory (/dev, /run) by a writable one, so that what a program makes there is
// the view's. Nothing is made on the real file system, and the view ends with the
// last process in it.
#pragma once

#include <string>
#include <vector>

#include "devices/udev/udev_model.h"

enum class launcher_namespace_result {
    entered,      // this process (and what it execs) sees the view
    unavailable,  // no namespace could be had: said in one line, the process unchanged
    failed,       // said why in one line; the process's view is half-built, so it must not run the command
};

// Puts this process into a view with entries in place of any real entry of the same
// path, without the real entries hidden names, and with new entries of the layers'
// directories its own; as_root: a normal user is uid and gid 0 there (root stays root).
launcher_namespace_result launcher_namespace_enter(const std::vector<udev_entry>& entries,
                                                   const std::vector<udev_hidden>& hidden,
                                                   const std::vector<std::string>& layers, bool as_root);
