// The one picture of a device node, through stat and statx alike.
#include "preload/preload_identity.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Owner differs from group, and /dev's device and mount differ from /proc's, so a filler that
// picked the wrong field would show up in the comparisons.
static const preload_node_home home = {makedev(0, 6), 28, 1000, 1001, makedev(0, 24), 22};

struct identity_case {
    uint32_t major, minor;
};

class PreloadIdentity : public testing::TestWithParam<identity_case> {};

// Both pictures are built from one identity; stat is checked against fixed values, then most statx
// fields against stat, so the two cannot drift apart unnoticed.
TEST_P(PreloadIdentity, StatAndStatxShowTheSameCharacterDevice) {
    const preload_identity identity = {GetParam().major, GetParam().minor};
    struct stat status;
    struct statx extended;
    // Stale bytes stand in for a caller's uninitialised buffer: a field the filler neither sets
    // nor clears would read as 0xAB bytes instead of zero.
    memset(&status, 0xAB, sizeof status);
    memset(&extended, 0xAB, sizeof extended);
    preload_identity_stat(identity, home, &status);
    preload_identity_statx(identity, home, &extended);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(major(status.st_rdev), identity.major);
    EXPECT_EQ(minor(status.st_rdev), identity.minor);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_blocks, 0);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, 1000u);
    EXPECT_EQ(status.st_gid, 1001u);
    EXPECT_EQ(status.st_dev, home.device);
    // No filler assigns times, so this holds only through the clearing of the whole struct.
    EXPECT_EQ(status.st_atim.tv_nsec, 0);

    // The mask tells callers which fields are filled in; without STATX_MNT_ID in it they could not
    // rely on the mount id checked below.
    EXPECT_EQ(extended.stx_mask, static_cast<uint32_t>(STATX_BASIC_STATS | STATX_MNT_ID));
    EXPECT_EQ(extended.stx_mode, status.st_mode);
    EXPECT_EQ(extended.stx_ino, status.st_ino);
    EXPECT_EQ(extended.stx_rdev_major, identity.major);
    EXPECT_EQ(extended.stx_rdev_minor, identity.minor);
    // statx carries the device in two halves, here 0 and 6, which are joined again to compare with
    // stat's single value.
    EXPECT_EQ(makedev(extended.stx_dev_major, extended.stx_dev_minor), status.st_dev);
    EXPECT_EQ(extended.stx_uid, status.st_uid);
    EXPECT_EQ(extended.stx_gid, status.st_gid);
    EXPECT_EQ(extended.stx_size, 0u);
    EXPECT_EQ(extended.stx_mnt_id, 28u);
    EXPECT_EQ(extended.stx_blksize, static_cast<uint32_t>(status.st_blksize));
}

// The numbers a board's kernel gives these nodes.
INSTANTIATE_TEST_SUITE_P(BoardNodes, PreloadIdentity,
                         testing::Values(identity_case{29, 0}, identity_case{13, 64}, identity_case{13, 66},
                                         identity_case{4, 0}, identity_case{4, 1}, identity_case{5, 1},
                                         identity_case{226, 0}));

// The list mixes nodes that share a major (4:0, 4:1, 4:63) with nodes that share a minor (4:1,
// 5:1), so dropping either number from the inode would cause a clash.
TEST(PreloadIdentity, EveryDeviceHasAnInodeOfItsOwn) {
    const preload_identity nodes[] = {{29, 0}, {13, 64}, {13, 65}, {13, 66}, {4, 0}, {4, 1}, {4, 63}, {5, 1}, {226, 0}};
    for (const preload_identity& a : nodes) {
        for (const preload_identity& b : nodes) {
            // Checked in both directions: a node compared with itself must give the same inode,
            // and two different nodes must not.
            EXPECT_EQ(preload_identity_inode(a) == preload_identity_inode(b), a.major == b.major && a.minor == b.minor);
        }
    }
}

TEST(PreloadIdentity, ReadAndWriteAreAllowedButNotExecute) {
    // F_OK is 0 and asks only for existence, so it has no execute bit to refuse.
    EXPECT_TRUE(preload_identity_allows(F_OK));
    EXPECT_TRUE(preload_identity_allows(R_OK | W_OK));
    EXPECT_FALSE(preload_identity_allows(X_OK));
    // One refused bit fails the whole request, even though reading alone would pass.
    EXPECT_FALSE(preload_identity_allows(R_OK | X_OK));
}

// A file of /proc (/proc/fb): regular, read-only for all, root's, on /proc's device and mount.
TEST(PreloadIdentityProc, StatAndStatxShowARegularReadOnlyFileOfProc) {
    // The numbers play no part for this kind except in the inode, which here is the bare kind tag
    // 0x300000000.
    preload_identity identity = {0, 0};
    identity.proc_file = true;
    struct stat status;
    struct statx extended;
    memset(&status, 0xAB, sizeof status);
    memset(&extended, 0xAB, sizeof extended);
    preload_identity_stat(identity, home, &status);
    preload_identity_statx(identity, home, &extended);
    EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0444));
    EXPECT_EQ(status.st_size, 0);
    // Root's ids are expected although home holds 1000 and 1001: the owner in home applies only
    // outside /proc.
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_rdev, 0u);
    EXPECT_EQ(status.st_dev, makedev(0, 24));
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(extended.stx_mode, S_IFREG | 0444);
    EXPECT_EQ(extended.stx_size, 0u);
    EXPECT_EQ(extended.stx_uid, 0u);
    EXPECT_EQ(extended.stx_dev_major, 0u);
    // Device 24 and mount 22 are home's /proc pair; 6 and 28 would mean the /dev pair had been
    // used.
    EXPECT_EQ(extended.stx_dev_minor, 24u);
    EXPECT_EQ(extended.stx_mnt_id, 22u);
    EXPECT_EQ(extended.stx_ino, static_cast<uint64_t>(status.st_ino));
}

// The same W_OK request is tried with and without privilege, since that is the only bit whose
// answer depends on it.
TEST(PreloadIdentityProc, AccessReadsForAllWritesForThePrivilegedAndNeverExecutes) {
    preload_identity identity = {0, 0};
    identity.proc_file = true;
    EXPECT_TRUE(preload_identity_allows_for(identity, R_OK, false));
    EXPECT_FALSE(preload_identity_allows_for(identity, W_OK, false));
    EXPECT_TRUE(preload_identity_allows_for(identity, R_OK | W_OK, true));
    EXPECT_FALSE(preload_identity_allows_for(identity, X_OK, true));
    // A device node ignores privilege: writing passes without it and executing fails even with it.
    const preload_identity node = {29, 0};
    EXPECT_TRUE(preload_identity_allows_for(node, R_OK | W_OK, false));
    EXPECT_FALSE(preload_identity_allows_for(node, X_OK, true));
    preload_identity directory = {0, 0};
    directory.directory = true;
    // On a directory the execute bit means searching, so it passes here where the other two kinds
    // refuse it.
    EXPECT_TRUE(preload_identity_allows_for(directory, X_OK, false));
}
