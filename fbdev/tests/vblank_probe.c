/* Counts the KMS card's vblanks while a picture is shown: asks at once for an event
 * at each of the next COUNT vblanks (absolute sequences, two on from now, so that
 * none is already past when asked), then reads them all. Prints
 *   "events COUNT in order one apart: yes" (or "no", with the first that was not)
 *   "rate PER_SECOND"  the vblanks' own timestamps, first to last
 * Status 0 if the card took every request, else the refusal on stderr (status 1).
 */
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int card = -1;

/* The request, retried as libdrm does on EINTR; a refusal is said on stderr. */
static int call(const char* what, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(card, request, argument);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
    if (result != 0) {
        fprintf(stderr, "%s: %s\n", what, strerror(errno));
    }
    return result;
}

/* A black picture on the card's one CRTC, in its one mode; 0 once shown. */
static int show(void) {
    uint32_t crtc_id = 0, connector_id = 0;
    struct drm_mode_card_res resources = {0};
    resources.crtc_id_ptr = (uint64_t)(uintptr_t)&crtc_id;
    resources.connector_id_ptr = (uint64_t)(uintptr_t)&connector_id;
    resources.count_crtcs = 1;
    resources.count_connectors = 1;
    if (call("GETRESOURCES", DRM_IOCTL_MODE_GETRESOURCES, &resources) != 0) {
        return 1;
    }
    struct drm_mode_modeinfo mode = {0};
    struct drm_mode_get_connector connector = {0};
    connector.connector_id = connector_id;
    connector.count_modes = 1;
    connector.modes_ptr = (uint64_t)(uintptr_t)&mode;
    if (call("GETCONNECTOR", DRM_IOCTL_MODE_GETCONNECTOR, &connector) != 0 || connector.count_modes == 0) {
        return 1;
    }
    struct drm_mode_create_dumb dumb = {0};
    dumb.width = mode.hdisplay;
    dumb.height = mode.vdisplay;
    dumb.bpp = 32;
    if (call("CREATE_DUMB", DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0) {
        return 1;
    }
    struct drm_mode_fb_cmd framebuffer = {0};
    framebuffer.width = dumb.width;
    framebuffer.height = dumb.height;
    framebuffer.pitch = dumb.pitch;
    framebuffer.bpp = 32;
    framebuffer.depth = 24;
    framebuffer.handle = dumb.handle;
    if (call("ADDFB", DRM_IOCTL_MODE_ADDFB, &framebuffer) != 0) {
        return 1;
    }
    struct drm_mode_crtc crtc = {0};
    crtc.crtc_id = crtc_id;
    crtc.fb_id = framebuffer.fb_id;
    crtc.set_connectors_ptr = (uint64_t)(uintptr_t)&connector_id;
    crtc.count_connectors = 1;
    crtc.mode = mode;
    crtc.mode_valid = 1;
    return call("SETCRTC", DRM_IOCTL_MODE_SETCRTC, &crtc);
}

int main(int argc, char** argv) {
    const int count = argc == 2 ? atoi(argv[1]) : 0;
    if (count < 2 || count > 120) { /* 120 events fit the kernel's 4 KiB of pending events */
        fprintf(stderr, "usage: vblank_probe COUNT (2 to 120)\n");
        return 2;
    }
    card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    if (show() != 0) {
        return 1;
    }
    union drm_wait_vblank now = {0};
    now.request.type = _DRM_VBLANK_RELATIVE;
    now.request.sequence = 0;
    if (call("WAIT_VBLANK now", DRM_IOCTL_WAIT_VBLANK, &now) != 0) {
        return 1;
    }
    const uint32_t first = now.reply.sequence + 2;
    for (int i = 0; i < count; i++) {
        union drm_wait_vblank ask = {0};
        ask.request.type = (enum drm_vblank_seq_type)(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_EVENT);
        ask.request.sequence = first + (uint32_t)i;
        ask.request.signal = (unsigned long)i;
        if (call("WAIT_VBLANK event", DRM_IOCTL_WAIT_VBLANK, &ask) != 0) {
            return 1;
        }
    }
    int seen = 0, wrong = -1;
    double first_s = 0, last_s = 0;
    while (seen < count) {
        char buffer[4096];
        const ssize_t got = read(card, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            perror("read");
            return 1;
        }
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct drm_event_vblank) <= got;) {
            struct drm_event_vblank event;
            memcpy(&event, buffer + at, sizeof event);
            at += event.base.length;
            if (event.base.type != DRM_EVENT_VBLANK) {
                continue;
            }
            if (wrong < 0 && (event.user_data != (uint64_t)seen || event.sequence != first + (uint32_t)seen)) {
                wrong = seen;
            }
            const double when = event.tv_sec + event.tv_usec / 1e6;
            if (seen == 0) {
                first_s = when;
            }
            last_s = when;
            seen++;
        }
    }
    if (wrong < 0) {
        printf("events %d in order one apart: yes\n", count);
    } else {
        printf("events %d in order one apart: no, from %d\n", count, wrong);
    }
    printf("rate %.1f\n", last_s > first_s ? (count - 1) / (last_s - first_s) : 0.0);
    return 0;
}
