// Devices' descriptors passed over a socket, as a seat manager passes them to a
// compositor: a probe that gets the input devices from another process and asks
// them what they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fbdev_beside_vyx.h"
#include "harness.h"

namespace {

const char passed_device_probe[] = PASSED_DEVICE_PROBE;

// Each line as the kernel would answer for the real devices: the keyboard and the
// pointer are themselves (their names, character device 13:64, close-on-exec as
// recvmsg was asked), when two were sent with room for one the first is the
// keyboard and the other never became a descriptor, a pipe and a plain socket get
// ENOTTY, and recvmsg's EBADF and ENOTSOCK are the kernel's.
TEST_F(FbdevBesideVyx, DescriptorsPassedOverASocketAreTheDevicesTheyWere) {
    ASSERT_EQ(run({passed_device_probe}), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path),
              "keyboard vyx keyboard\n"
              "keyboard node 1 13:64 cloexec 1\n"
              "pointer vyx pointer cloexec 0\n"
              "truncated 1 new descriptors 1 first vyx keyboard\n"
              "pipe -25\n"
              "socket -25\n"
              "closed -9\n"
              "no socket -88\n");
    EXPECT_EQ(read_file(program_.stderr_path), "");
}

}  // namespace
