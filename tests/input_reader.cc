// Connects to the input socket of the vyx of our own user, as vyx-fbdev does, and
// prints what it gets as text lines, flushed each: "hello W H", then
// "DEVICE TYPE CODE VALUE" per record, "end" when vyx hangs up. Retries the
// connect for up to 10 seconds while no vyx listens yet.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/vyx_input_client.h"

int main() {
    vyx_input_hello hello = {};
    int fd = -1;
    for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
        fd = vyx_input_connect(&hello);
        if (fd < 0 && errno != ECONNREFUSED && errno != ENOENT) {
            break;
        }
        if (fd < 0) {
            usleep(50000);
        }
    }
    if (fd < 0) {
        fprintf(stderr, "input_reader: %s\n", strerror(errno));
        return 1;
    }
    printf("hello %u %u\n", hello.width, hello.height);
    fflush(stdout);
    for (;;) {
        vyx_input_record record;
        const ssize_t got = recv(fd, &record, sizeof record, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (got != static_cast<ssize_t>(sizeof record)) {
            fprintf(stderr, "input_reader: a message of %zd bytes\n", got);
            return 1;
        }
        printf("%u %u %u %d\n", record.device, record.type, record.code, record.value);
        fflush(stdout);
    }
    puts("end");
    return 0;
}
