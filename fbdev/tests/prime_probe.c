/* PRIME on the card, as a program sees it: one line per fact, for the test to
 * compare whole. Buffers shared as descriptors (their pages, size, inode, access,
 * dma-buf requests), imported in another file and in a child, the kernel's errors
 * for descriptors that are none or no buffer's, and a buffer held by its
 * descriptor alone until that closes. */
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <linux/dma-buf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int call(int fd, unsigned long request, void* argument) {
    return ioctl(fd, request, argument) == 0 ? 0 : -errno;
}

static uint32_t dumb(int card, uint32_t width, uint32_t height) {
    struct drm_mode_create_dumb create = {height, width, 32, 0, 0, 0, 0};
    return call(card, DRM_IOCTL_MODE_CREATE_DUMB, &create) == 0 ? create.handle : 0;
}

static int export_fd(int card, uint32_t handle, uint32_t flags, int* fd) {
    struct drm_prime_handle prime = {handle, flags, -1};
    const int result = call(card, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime);
    *fd = prime.fd;
    return result;
}

static int import_fd(int card, int fd, uint32_t* handle) {
    struct drm_prime_handle prime = {0, 0, fd};
    const int result = call(card, DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime);
    *handle = prime.handle;
    return result;
}

static void gem_close(int card, uint32_t handle) {
    struct drm_gem_close close_handle = {handle, 0};
    call(card, DRM_IOCTL_GEM_CLOSE, &close_handle);
}

/* The first pixel as the card's own mapping of handle shows it. */
static uint32_t first_pixel_on_card(int card, uint32_t handle) {
    struct drm_mode_map_dumb map = {handle, 0, 0};
    if (call(card, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        return 0;
    }
    uint32_t* pixels = mmap(NULL, 4096, PROT_READ, MAP_SHARED, card, (off_t)map.offset);
    if (pixels == MAP_FAILED) {
        return 0;
    }
    const uint32_t pixel = pixels[0];
    munmap(pixels, 4096);
    return pixel;
}

int main(void) {
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const int other = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    struct drm_get_cap cap = {DRM_CAP_PRIME, 0};
    const int cap_result = call(card, DRM_IOCTL_GET_CAP, &cap);
    printf("cap %d %llu\n", cap_result, (unsigned long long)cap.value);
    const uint32_t handle = dumb(card, 64, 64);
    struct drm_mode_map_dumb map = {handle, 0, 0};
    call(card, DRM_IOCTL_MODE_MAP_DUMB, &map);
    uint32_t* pixels = mmap(NULL, 64 * 64 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, card, (off_t)map.offset);
    if (card < 0 || other < 0 || handle == 0 || pixels == MAP_FAILED) {
        printf("no buffer\n");
        return 1;
    }
    pixels[0] = 0x11223344;

    int first = -1, second = -1;
    printf("export %d\n", export_fd(card, handle, DRM_CLOEXEC | DRM_RDWR, &first));
    printf("export again %d\n", export_fd(card, handle, 0, &second));
    printf("export flag %d\n", export_fd(card, handle, 1u << 4, &(int){0}));
    printf("export no handle %d\n", export_fd(card, handle + 100, 0, &(int){0}));
    printf("cloexec %d %d\n", (fcntl(first, F_GETFD) & FD_CLOEXEC) != 0, (fcntl(second, F_GETFD) & FD_CLOEXEC) != 0);
    struct stat a, b;
    fstat(first, &a);
    fstat(second, &b);
    printf("same inode %d\n", a.st_ino == b.st_ino && a.st_dev == b.st_dev);
    printf("size %lld\n", (long long)lseek(first, 0, SEEK_END));
    uint32_t* shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, second, 0);
    printf("shared pixel %08x\n", shared != MAP_FAILED ? shared[0] : 0);
    if (shared != MAP_FAILED) {
        shared[1] = 0x55667788;
        munmap(shared, 4096);
    }
    printf("card pixel %08x\n", pixels[1]);
    struct dma_buf_sync sync = {DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW};
    printf("sync %d", call(first, DMA_BUF_IOCTL_SYNC, &sync));
    sync.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW;
    printf(" %d", call(first, DMA_BUF_IOCTL_SYNC, &sync));
    sync.flags = DMA_BUF_SYNC_END;
    printf(" %d\n", call(first, DMA_BUF_IOCTL_SYNC, &sync));
    printf("name %d\n", call(first, DMA_BUF_SET_NAME, "probe"));

    /* Imports: the exporting file's own handle, another file's one handle. */
    uint32_t got = 0, again = 0;
    const int own = import_fd(card, first, &got);
    printf("import own %d %d\n", own, got == handle);
    printf("import other %d", import_fd(other, first, &got));
    const int repeated = import_fd(other, second, &again);
    printf(" %d same %d\n", repeated, got == again);
    printf("other sees %08x\n", first_pixel_on_card(other, got));
    const int pipe_fds[2] = {-1, -1};
    pipe((int*)pipe_fds);
    printf("import pipe %d\n", import_fd(other, pipe_fds[0], &(uint32_t){0}));
    printf("import closed %d\n", import_fd(other, 999, &(uint32_t){0}));

    /* A child imports in its own open of the card. */
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int its_card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        uint32_t its = 0;
        const int result = import_fd(its_card, first, &its);
        printf("child import %d %08x\n", result, first_pixel_on_card(its_card, its));
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);

    /* Held by its descriptor alone: every handle closed, still importable. */
    munmap(pixels, 64 * 64 * 4);
    gem_close(card, handle);
    gem_close(other, got);
    close(second);
    printf("after close %d", import_fd(other, first, &got));
    printf(" %08x\n", first_pixel_on_card(other, got));
    gem_close(other, got);

    /* Exported without DRM_RDWR: read-only. */
    const uint32_t plain = dumb(card, 64, 64);
    int read_only = -1;
    export_fd(card, plain, 0, &read_only);
    printf("read-only write map %d", mmap(NULL, 4096, PROT_WRITE, MAP_SHARED, read_only, 0) == MAP_FAILED ? -errno : 0);
    void* readable = mmap(NULL, 4096, PROT_READ, MAP_SHARED, read_only, 0);
    printf(" read map %d\n", readable == MAP_FAILED ? -errno : 0);
    gem_close(card, plain);
    close(read_only);
    munmap(readable, 4096);

    /* The card's memory (1 GiB) holds one buffer of 600 MB: a second fits only once
     * the first is gone, which its descriptor delays until it closes. */
    const uint32_t big = dumb(card, 16384, 9600);
    int big_fd = -1;
    export_fd(card, big, DRM_CLOEXEC, &big_fd);
    gem_close(card, big);
    const uint32_t refused = dumb(card, 16384, 9600);
    close(big_fd);
    const uint32_t made = dumb(card, 16384, 9600);
    printf("big %d %d\n", refused != 0, made != 0);
    close(first);
    return 0;
}
