/* For drawing programs: open and map the pixel file that vyx shows.
 *
 *   struct vyx_framebuffer fb;
 *   if (vyx_framebuffer_open(&fb, 1024, 768) != 0) { perror("/tmp/fb0"); return 1; }
 *   vyx_put_pixel(&fb, 10, 20, 0x00FF0000);   // 0xAARRGGBB, alpha ignored
 *   vyx_framebuffer_close(&fb);
 *
 * Header only, C99 or C++. Start vyx first (it creates the file at the size it
 * was given) and open with the same width and height. */
#ifndef VYX_FRAMEBUFFER_CLIENT_H
#define VYX_FRAMEBUFFER_CLIENT_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define VYX_FRAMEBUFFER_PATH "/tmp/fb0"

/* One mapping of the pixel file; pixels is null when not open. */
struct vyx_framebuffer {
    uint32_t* pixels; /* width * height words, row after row */
    int width;
    int height;
    size_t size_bytes;
};

/* Maps the file shared; 0 on success, -1 with errno set (ENOENT: vyx is not
 * running; EINVAL: the file is smaller than width x height pixels). */
static inline int vyx_framebuffer_open(struct vyx_framebuffer* fb, int width, int height) {
    struct stat status;
    void* mapped;
    int saved_errno;
    const int fd = open(VYX_FRAMEBUFFER_PATH, O_RDWR);
    fb->pixels = NULL;
    if (fd < 0) {
        return -1;
    }
    fb->width = width;
    fb->height = height;
    fb->size_bytes = (size_t)width * (size_t)height * 4;
    /* Writing past the file's end through a mapping would fault. */
    if (width <= 0 || height <= 0 || fstat(fd, &status) != 0 || (size_t)status.st_size < fb->size_bytes) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    mapped = mmap(NULL, fb->size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    saved_errno = errno;
    close(fd); /* the mapping keeps the file */
    if (mapped == MAP_FAILED) {
        errno = saved_errno;
        return -1;
    }
    fb->pixels = (uint32_t*)mapped;
    return 0;
}

/* The first pixel of row y (0 at the top). */
static inline uint32_t* vyx_row(struct vyx_framebuffer* fb, int y) {
    return fb->pixels + (size_t)y * (size_t)fb->width;
}

/* Stores 0xAARRGGBB at (x, y); outside the image it does nothing. */
static inline void vyx_put_pixel(struct vyx_framebuffer* fb, int x, int y, uint32_t argb) {
    if (x >= 0 && y >= 0 && x < fb->width && y < fb->height) {
        vyx_row(fb, y)[x] = argb;
    }
}

/* Packs a colour; the alpha byte is left 0, which vyx ignores. */
static inline uint32_t vyx_rgb(uint8_t red, uint8_t green, uint8_t blue) {
    return (uint32_t)red << 16 | (uint32_t)green << 8 | (uint32_t)blue;
}

static inline void vyx_framebuffer_close(struct vyx_framebuffer* fb) {
    if (fb->pixels != NULL) {
        munmap(fb->pixels, fb->size_bytes);
        fb->pixels = NULL;
    }
}

#endif
