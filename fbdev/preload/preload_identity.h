// What stat, fstat and statx show of an emulated device: a character device node
// as devtmpfs has it (or a file of /proc), the same whichever way a program asks.
// Pure functions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

// A device's number, from which the rest of its picture follows.
struct preload_identity {
    uint32_t major;
    uint32_t minor;
    bool directory = false;  // the directory holding a device's nodes (0755, no device number)
    bool proc_file = false;  // a file of /proc: regular, 0444, root's, size 0, no device number
};

// Where device nodes live, and who asks: taken once from the real /dev and the process.
struct preload_node_home {
    dev_t device;       // st_dev of /dev
    uint64_t mount_id;  // statx's stx_mnt_id of /dev
    uid_t owner;        // the caller's uid and gid, so the mode lets it open the node
    gid_t group;
    dev_t proc_device;  // st_dev and stx_mnt_id of /proc
    uint64_t proc_mount_id;
};

// The inode number that stands for the device: distinct for every major and minor.
uint64_t preload_identity_inode(preload_identity identity);

// A character device of mode 0660, size 0, owned by home's owner, as stat fills it.
void preload_identity_stat(preload_identity identity, const preload_node_home& home, struct stat* out);

// The same as statx fills it, mask included (the basic fields and the mount id).
void preload_identity_statx(preload_identity identity, const preload_node_home& home, struct statx* out);

// Whether access(2) with mode would pass for the node: read and write do, execute does not.
bool preload_identity_allows(int mode);

// Whether it would for identity, a node, a directory or a file of /proc (written by the privileged alone).
bool preload_identity_allows_for(preload_identity identity, int mode, bool privileged);
