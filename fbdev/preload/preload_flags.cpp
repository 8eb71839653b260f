// Open flags as a device reads them.
#include "preload/preload_flags.h"

#include <fcntl.h>

bool preload_fopen_flags(const char* mode, int* flags) {
    int access = 0;
    switch (mode[0]) {
        case 'r':
            access = O_RDONLY;
            break;
        case 'w':
        case 'a':
            access = O_WRONLY;
            break;
        default:
            return false;
    }
    int extra = 0;
    // As glibc: the modifiers end at a comma (",ccs="), unknown letters are ignored.
    for (const char* c = mode + 1; *c != '\0' && *c != ','; ++c) {
        if (*c == '+') {
            access = O_RDWR;
        } else if (*c == 'e') {
            extra |= O_CLOEXEC;
        }
    }
    *flags = access | extra;
    return true;
}

int preload_device_flags(int flags) {
    return flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_APPEND);
}
