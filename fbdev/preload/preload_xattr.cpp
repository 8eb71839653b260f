#include "preload/preload_xattr.h"

#include <cerrno>
#include <cstring>

static bool starts_with(const char* name, size_t length, const char* prefix) {
    const size_t prefix_length = strlen(prefix);
    return length >= prefix_length && strncmp(name, prefix, prefix_length) == 0;
}

long preload_xattr_get_answer(const char* name, size_t length, bool directory, bool privileged) {
    if (length == 0 || length >= preload_xattr_name_room) {
        return -ERANGE;
    }
    // The permission check comes first: a trusted name is hidden from the unprivileged,
    // a user name from all but regular files and directories.
    if ((starts_with(name, length, "trusted.") && !privileged) || (starts_with(name, length, "user.") && !directory)) {
        return -ENODATA;
    }
    // tmpfs's system handlers are the two access lists only.
    if (strcmp(name, "system.posix_acl_access") == 0 || strcmp(name, "system.posix_acl_default") == 0) {
        return -ENODATA;
    }
    static const char* const prefixes[] = {"security.", "trusted.", "user."};
    for (const char* prefix : prefixes) {
        if (starts_with(name, length, prefix)) {
            return length == strlen(prefix) ? -EINVAL : -ENODATA;  // a bare prefix names nothing
        }
    }
    return -EOPNOTSUPP;
}
