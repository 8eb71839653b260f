#include "shared_framebuffer.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

const char framebuffer_path[] = "/tmp/fb0";

bool shared_framebuffer_open(shared_framebuffer* framebuffer, int32_t width, int32_t height) {
    // The command line bounds width * height * 4 to a signed 32-bit value.
    const int32_t size_bytes = width * height * 4;

    // No O_TRUNC: we resize in place. O_NOFOLLOW: a planted link must not redirect the write.
    // Not close-on-exec: the demo child closes every inherited descriptor itself.
    const int fd = open(framebuffer_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) {
        perror("open /tmp/fb0");
        return false;
    }
    if (ftruncate(fd, size_bytes) < 0) {
        perror("ftruncate");
        close(fd);
        return false;
    }
    void* pixels = mmap(nullptr, static_cast<size_t>(size_bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("mmap");
        close(fd);
        return false;
    }
    // Whatever an earlier run left behind is not this run's image.
    memset(pixels, 0, static_cast<size_t>(size_bytes));

    framebuffer->file_descriptor = fd;
    framebuffer->size_bytes = static_cast<size_t>(size_bytes);
    framebuffer->pixels = pixels;
    return true;
}

void shared_framebuffer_close(shared_framebuffer* framebuffer) {
    if (framebuffer->pixels != MAP_FAILED) {
        munmap(framebuffer->pixels, framebuffer->size_bytes);
        framebuffer->pixels = MAP_FAILED;
    }
    if (framebuffer->file_descriptor >= 0) {
        close(framebuffer->file_descriptor);
        framebuffer->file_descriptor = -1;
    }
}
