/*
 * Builds the metadata of an emulated node by calculation alone, from its numbers, its kind and the
 * home the caller passes in. The stat and statx fillers clear the caller's buffer, then take mode
 * and inode from the same helpers and choose owner, device and block size by the same tests. A
 * change to one filler therefore needs its twin in the other, or programs would see two different
 * files. The access checks go by the kind of node and do not read these mode bits.
 */
#include "preload/preload_identity.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

static const mode_t node_mode = S_IFCHR | 0660;
static const mode_t directory_mode = S_IFDIR | 0755;
static const mode_t proc_file_mode = S_IFREG | 0444;
static const uint32_t block_size = 4096;
static const uint32_t proc_block_size = 1024;

static mode_t mode_of(preload_identity identity) {
    return identity.proc_file ? proc_file_mode : identity.directory ? directory_mode : node_mode;
}

// Only plain nodes carry a device number; for the other kinds both fillers report 0 whatever major
// and minor hold.
static bool numbered(preload_identity identity) {
    return !identity.directory && !identity.proc_file;
}

uint64_t preload_identity_inode(preload_identity identity) {
    // The kind sits above bit 31, the major from bit 20 and the minor below it, so 13:64 gives
    // 0x100D00040. Minors must stay under 1 << 20, or they would run into the major.
    return (identity.proc_file   ? 0x300000000ull
            : identity.directory ? 0x200000000ull
                                 : 0x100000000ull) |
           (static_cast<uint64_t>(identity.major) << 20) | identity.minor;
}

void preload_identity_stat(preload_identity identity, const preload_node_home& home, struct stat* out) {
    // Size, blocks and times are not set below, so this is what makes them zero.
    memset(out, 0, sizeof *out);
    out->st_dev = identity.proc_file ? home.proc_device : home.device;
    out->st_ino = static_cast<ino_t>(preload_identity_inode(identity));
    out->st_mode = mode_of(identity);
    out->st_nlink = identity.directory ? 2 : 1;
    out->st_uid = identity.proc_file ? 0 : home.owner;
    out->st_gid = identity.proc_file ? 0 : home.group;
    out->st_rdev = numbered(identity) ? makedev(identity.major, identity.minor) : 0;
    out->st_blksize = identity.proc_file ? proc_block_size : block_size;
}

void preload_identity_statx(preload_identity identity, const preload_node_home& home, struct statx* out) {
    memset(out, 0, sizeof *out);
    out->stx_mask = STATX_BASIC_STATS | STATX_MNT_ID;
    out->stx_blksize = identity.proc_file ? proc_block_size : block_size;
    out->stx_nlink = identity.directory ? 2 : 1;
    out->stx_uid = identity.proc_file ? 0 : home.owner;
    out->stx_gid = identity.proc_file ? 0 : home.group;
    out->stx_mode = static_cast<uint16_t>(mode_of(identity));
    out->stx_ino = preload_identity_inode(identity);
    out->stx_rdev_major = numbered(identity) ? identity.major : 0;
    out->stx_rdev_minor = numbered(identity) ? identity.minor : 0;
    const dev_t device = identity.proc_file ? home.proc_device : home.device;
    out->stx_dev_major = major(device);
    out->stx_dev_minor = minor(device);
    out->stx_mnt_id = identity.proc_file ? home.proc_mount_id : home.mount_id;
}

bool preload_identity_allows(int mode) {
    return (mode & X_OK) == 0;
}

bool preload_identity_allows_for(preload_identity identity, int mode, bool privileged) {
    if (identity.directory) {
        return true;  // searched as well as read
    }
    if (identity.proc_file) {
        // Privilege lifts the refusal of writing but not that of executing.
        return (mode & X_OK) == 0 && ((mode & W_OK) == 0 || privileged);
    }
    return preload_identity_allows(mode);
}
