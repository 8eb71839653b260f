// Entry point of the black-box tests: each test process gets its own /tmp (so
// /tmp/fb0 and the X sockets are private) and a known environment before any test
// runs. Without a private /tmp no test runs at all: none may touch the user's /tmp/fb0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "harness.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    }
    testing::InitGoogleTest(&argc, argv);
    if (!listing) {
        if (!harness_private_tmp(0)) {
            // gtest's own mark, which CTest reads as a skip (a skip in a global
            // environment would still count the tests as passed).
            printf("[  SKIPPED ] %s\n", harness_no_private_tmp);
            return 0;
        }
        harness_test_environment();
    }
    return RUN_ALL_TESTS();
}
