// Entry point of the black-box tests: each test process gets its own /tmp (so
// /tmp/fb0 and the X sockets are private) before any test runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "harness.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    }
    if (!listing && !harness_private_tmp(0)) {
        // Without namespaces the tests share the real /tmp; CTest serialises them.
        fprintf(stderr, "note: no private /tmp (needs root); using the shared one\n");
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
