/* vblank_rate: the KMS card's vblank rate while a command is connected. Run under
 * vyx-fbdev: it is that command. Waits for each of the next COUNT vblanks in turn
 * (DRM_IOCTL_WAIT_VBLANK, relative, one on) and prints
 *   "vblanks COUNT seconds S rate PER_SECOND"
 * from the vblanks' own timestamps, first to last. Status 1 on a refusal.
 *
 *   vblank_rate COUNT
 */
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int count = argc == 2 ? atoi(argv[1]) : 0;
    if (count < 2) {
        fprintf(stderr, "usage: vblank_rate COUNT (at least 2)\n");
        return 2;
    }
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        perror("vblank_rate: /dev/dri/card0");
        return 1;
    }
    double first = 0, last = 0;
    for (int i = 0; i < count; i++) {
        union drm_wait_vblank wait;
        memset(&wait, 0, sizeof wait);
        wait.request.type = _DRM_VBLANK_RELATIVE;
        wait.request.sequence = 1;
        int result;
        do {
            result = ioctl(card, DRM_IOCTL_WAIT_VBLANK, &wait);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            perror("vblank_rate: WAIT_VBLANK");
            return 1;
        }
        last = wait.reply.tval_sec + wait.reply.tval_usec / 1e6;
        if (i == 0) {
            first = last;
        }
    }
    close(card);
    const double seconds = last - first;
    printf("vblanks %d seconds %.6f rate %.3f\n", count - 1, seconds, seconds > 0 ? (count - 1) / seconds : 0.0);
    return 0;
}
