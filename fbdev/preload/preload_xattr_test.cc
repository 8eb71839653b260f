// A device node's extended attributes, none, asked by name as the kernel answers on tmpfs.
#include "preload/preload_xattr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// Checks preload_xattr_get_answer against a table of names and against the length limit. Each row
// holds the inputs of one call and the negative errno expected; the parameterized test passes the
// name's real length, while the last test passes lengths of its own choosing.
struct xattr_case {
    const char* name;
    bool directory;
    bool privileged;
    long answer;
};

class PreloadXattr : public testing::TestWithParam<xattr_case> {};

TEST_P(PreloadXattr, GetAnswersAsTmpfsDoesForANodeWithoutAttributes) {
    const xattr_case& asked = GetParam();
    EXPECT_EQ(preload_xattr_get_answer(asked.name, strlen(asked.name), asked.directory, asked.privileged), asked.answer)
        << asked.name;
}

// Some rows pin the order of the checks: "trusted." is a bare prefix and gives -EINVAL to the
// privileged, but -ENODATA to others, as permission is judged first. "user" lacks the dot, so no
// prefix matches.
INSTANTIATE_TEST_SUITE_P(
    Names, PreloadXattr,
    testing::Values(xattr_case{"security.selinux", false, true, -ENODATA},
                    xattr_case{"security.selinux", false, false, -ENODATA},
                    xattr_case{"security.capability", false, true, -ENODATA},
                    xattr_case{"system.posix_acl_access", false, false, -ENODATA},
                    xattr_case{"system.posix_acl_default", true, true, -ENODATA},
                    xattr_case{"system.nfs4_acl", false, true, -EOPNOTSUPP},
                    xattr_case{"system.", false, true, -EOPNOTSUPP},
                    xattr_case{"user.mime_type", false, true, -ENODATA},
                    xattr_case{"user.mime_type", true, true, -ENODATA}, xattr_case{"user.", false, true, -ENODATA},
                    xattr_case{"user.", true, true, -EINVAL}, xattr_case{"trusted.x", false, true, -ENODATA},
                    xattr_case{"trusted.", false, true, -EINVAL}, xattr_case{"trusted.", false, false, -ENODATA},
                    xattr_case{"security.", true, false, -EINVAL}, xattr_case{"bogus.x", false, true, -EOPNOTSUPP},
                    xattr_case{"user", false, true, -EOPNOTSUPP}, xattr_case{"", false, true, -ERANGE}));

TEST(PreloadXattrName, OneNotEndedWithinTheKernelsRoomIsOutOfRange) {
    const std::string longest(preload_xattr_name_room - 1, 'a');
    const std::string name = "user." + longest;
    // The name has 5 + 255 = 260 characters, but the length argument decides: 256 is out of range,
    // 255 passes and then meets the permission rule for user names.
    EXPECT_EQ(preload_xattr_get_answer(name.c_str(), preload_xattr_name_room, false, true), -ERANGE);
    EXPECT_EQ(preload_xattr_get_answer(name.c_str(), preload_xattr_name_room - 1, false, true), -ENODATA);
}
