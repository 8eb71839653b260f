/* fbdev_quadrants: a classic Linux framebuffer program, written against
 * <linux/fb.h> and nothing else. It knows nothing of vyx: run it on a console
 * with a real /dev/fb0, or on the desktop under vyx-fbdev:
 *
 *   vyx --windowed 800 480 &
 *   vyx-fbdev --size 800x480 ./fbdev_quadrants
 *
 * It asks the driver for the geometry, maps the memory and draws four quadrants
 * (red, green, blue, white) inside a 1-pixel yellow border, honouring the row
 * length and the colour offsets the driver gives; then it exits and the image
 * stays. */
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

/* One colour in the driver's layout, from 8-bit components. */
static uint32_t pack(const struct fb_var_screeninfo* var, uint32_t r, uint32_t g, uint32_t b) {
    return (r >> (8 - var->red.length)) << var->red.offset | (g >> (8 - var->green.length)) << var->green.offset |
           (b >> (8 - var->blue.length)) << var->blue.offset;
}

int main(void) {
    const char* device = "/dev/fb0";
    int fd = open(device, O_RDWR);
    if (fd < 0) {
        perror(device);
        return 1;
    }
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        perror("FBIOGET_VSCREENINFO/FBIOGET_FSCREENINFO");
        close(fd);
        return 1;
    }
    if (var.bits_per_pixel != 32 || fix.visual != FB_VISUAL_TRUECOLOR || var.red.length > 8 || var.green.length > 8 ||
        var.blue.length > 8) {
        fprintf(stderr, "%s: %u bits per pixel, visual %u: only 32-bit truecolour is drawn\n", device,
                var.bits_per_pixel, fix.visual);
        close(fd);
        return 1;
    }
    uint8_t* memory = mmap(NULL, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        perror("mmap");
        close(fd);
        return 1;
    }
    const uint32_t quadrants[4] = {pack(&var, 255, 0, 0), pack(&var, 0, 255, 0), pack(&var, 0, 0, 255),
                                   pack(&var, 255, 255, 255)};
    const uint32_t border = pack(&var, 255, 255, 0);
    /* The visible area starts at the panning offset; rows are line_length apart. */
    for (uint32_t y = 0; y < var.yres; y++) {
        uint32_t* row = (uint32_t*)(memory + (size_t)(y + var.yoffset) * fix.line_length) + var.xoffset;
        for (uint32_t x = 0; x < var.xres; x++) {
            uint32_t pixel = quadrants[(y >= var.yres / 2) * 2 + (x >= var.xres / 2)];
            if (x == 0 || y == 0 || x == var.xres - 1 || y == var.yres - 1) {
                pixel = border;
            }
            row[x] = pixel;
        }
    }
    munmap(memory, fix.smem_len);
    close(fd);
    return 0;
}
