#include "preload/preload_identity.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

static const mode_t node_mode = S_IFCHR | 0660;
static const mode_t directory_mode = S_IFDIR | 0755;
static const uint32_t block_size = 4096;

uint64_t preload_identity_inode(preload_identity identity) {
    return (identity.directory ? 0x200000000ull : 0x100000000ull) | (static_cast<uint64_t>(identity.major) << 20) |
           identity.minor;
}

void preload_identity_stat(preload_identity identity, const preload_node_home& home, struct stat* out) {
    memset(out, 0, sizeof *out);
    out->st_dev = home.device;
    out->st_ino = static_cast<ino_t>(preload_identity_inode(identity));
    out->st_mode = identity.directory ? directory_mode : node_mode;
    out->st_nlink = identity.directory ? 2 : 1;
    out->st_uid = home.owner;
    out->st_gid = home.group;
    out->st_rdev = identity.directory ? 0 : makedev(identity.major, identity.minor);
    out->st_blksize = block_size;
}

void preload_identity_statx(preload_identity identity, const preload_node_home& home, struct statx* out) {
    memset(out, 0, sizeof *out);
    out->stx_mask = STATX_BASIC_STATS | STATX_MNT_ID;
    out->stx_blksize = block_size;
    out->stx_nlink = identity.directory ? 2 : 1;
    out->stx_uid = home.owner;
    out->stx_gid = home.group;
    out->stx_mode = identity.directory ? directory_mode : node_mode;
    out->stx_ino = preload_identity_inode(identity);
    out->stx_rdev_major = identity.directory ? 0 : identity.major;
    out->stx_rdev_minor = identity.directory ? 0 : identity.minor;
    out->stx_dev_major = major(home.device);
    out->stx_dev_minor = minor(home.device);
    out->stx_mnt_id = home.mount_id;
}

bool preload_identity_allows(int mode) {
    return (mode & X_OK) == 0;
}
