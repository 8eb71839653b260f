// Extended attributes of a device node as devtmpfs keeps them: none. What the
// kernel answers a get of one by its name (pure), as fs/xattr.c checks the name's
// permission and then finds the file system's handler for it.
#pragma once

#include <cstddef>

// The most of a name the kernel reads, its terminating zero included (XATTR_NAME_MAX + 1).
constexpr size_t preload_xattr_name_room = 256;

// The answer to a get of name (length bytes before its zero; preload_xattr_name_room
// when none came within the room) on a node with no attributes, a directory or not,
// asked with CAP_SYS_ADMIN or not: -ERANGE, -EINVAL, -EOPNOTSUPP or -ENODATA.
long preload_xattr_get_answer(const char* name, size_t length, bool directory, bool privileged);
