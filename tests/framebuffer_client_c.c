/* The client header must stay plain C: drawing programs are often C. */
#include <vyx/framebuffer_client.h>

int framebuffer_client_compiles_as_c(void) {
    struct vyx_framebuffer fb;
    if (vyx_framebuffer_open(&fb, 2, 2) != 0) {
        return -1;
    }
    vyx_put_pixel(&fb, 1, 1, vyx_rgb(255, 0, 0));
    vyx_framebuffer_close(&fb);
    return 0;
}
