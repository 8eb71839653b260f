// Runs a command in a private /tmp and network, with the tests' environment, for
// the checks written as scripts. Exits 77, which CTest reports as a skip, where no
// namespace can be had: the shared /tmp/fb0 is never the one used.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

static const int skip_status = 77;

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "Usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    if (!harness_private_tmp(0)) {
        printf("%s\n", harness_no_private_tmp);
        return skip_status;
    }
    harness_test_environment();
    // What runs inside may rely on it: its /tmp is its own.
    setenv("VYX_PRIVATE_TMP", "1", 1);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
    return 127;
}
