/* A KMS program's start and end as the shutdown tests need them:
 *   reopen N      N times: asks for master, and closes the card and opens it again
 *                 while the server is held up by another file's request, so that it
 *                 finds the close and the open waiting together, without
 *                 CAP_SYS_ADMIN (a root run has it); status 0 if every
 *                 SET_MASTER succeeded, else how many did not on stderr (status 1).
 *   show RRGGBB   shows a picture of that colour on the card's CRTC, says "shown",
 *                 and at the end of its stdin takes it all down again as a program
 *                 ends: the CRTC off, its framebuffer and its buffer gone; status 0
 *                 if the card took every step, else the refusals on stderr (status 1).
 */
#include <errno.h>
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static int card = -1;
static int refusals = 0;

/* The request, retried as libdrm does on EINTR; a refusal is said on stderr. */
static int call(const char* what, unsigned long request, void* argument) {
    int result;
    do {
        result = ioctl(card, request, argument);
    } while (result != 0 && (errno == EINTR || errno == EAGAIN));
    if (result != 0) {
        fprintf(stderr, "%s: %s\n", what, strerror(errno));
        refusals++;
    }
    return result;
}

// The card's request as the library sends it on a card file (see devices/drm/drm_protocol.h).
struct card_request {
    uint32_t kind;
    uint32_t request;
    uint64_t address;
    uint64_t offset;
    uint64_t length;
    uint64_t inode;
};
static const uint32_t request_ioctl = 2;

// The control socket on which the library sends each open: the first number of the card's variable.
static int control_socket(void) {
    const char* value = getenv("VYX_FBDEV_DRM");
    return value != NULL ? atoi(value) : -1;
}

static int control = -1;
static int held_reply = -1;

// Holds the server in its wait for our answer until the next open waits unread on the
// control socket, then lets it go (the reply socket hung up, it gives the request up).
static void* release_when_open_waits(void* unused) {
    (void)unused;
    int queued = 0;
    while (ioctl(control, SIOCOUTQ, &queued) == 0 && queued == 0) {
        sched_yield();
    }
    close(held_reply);
    return NULL;
}

// Each time: the master file closed while the server is busy with another file's
// request, and the card opened again before the server has looked at either; the
// new file asks for master. As a kernel's close, the first must be gone by then.
static int reopen(int times) {
    // Without CAP_SYS_ADMIN (a root run has it), as a normal user's program: only
    // a file that is master on its own, the first one open, may become master.
    struct __user_cap_header_struct cap_header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct cap_data[2];
    memset(cap_data, 0, sizeof cap_data);
    if (syscall(SYS_capget, &cap_header, cap_data) != 0) {
        perror("capget");
        return 1;
    }
    cap_data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    if (syscall(SYS_capset, &cap_header, cap_data) != 0) {
        perror("capset");
        return 1;
    }
    control = control_socket();
    card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const int other = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (control < 0 || card < 0 || other < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < times; i++) {
        if (ioctl(card, DRM_IOCTL_SET_MASTER, 0) != 0) {
            if (failed == 0) {
                fprintf(stderr, "SET_MASTER on open %d: %s\n", i + 1, strerror(errno));
            }
            failed++;
        }
        // A request on the other file whose argument the server must read from us:
        // once it asks, it waits for our answer.
        struct drm_get_cap cap = {DRM_CAP_DUMB_BUFFER, 0};
        struct card_request request = {request_ioctl, DRM_IOCTL_GET_CAP, (uint64_t)(uintptr_t)&cap, 0, 0, 0};
        int reply[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
            perror("socketpair");
            return 1;
        }
        struct iovec part = {&request, sizeof request};
        union {
            struct cmsghdr header;
            char bytes[CMSG_SPACE(sizeof(int))];
        } passed;
        memset(&passed, 0, sizeof passed);
        struct msghdr message = {0};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = passed.bytes;
        message.msg_controllen = sizeof passed.bytes;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &reply[1], sizeof(int));
        char asked[64];
        if (sendmsg(other, &message, MSG_NOSIGNAL) != (ssize_t)sizeof request ||
            recv(reply[0], asked, sizeof asked, 0) <= 0) {
            fprintf(stderr, "the server did not ask for the request's argument\n");
            return 1;
        }
        close(reply[1]);
        held_reply = reply[0];
        pthread_t releaser;
        if (pthread_create(&releaser, NULL, release_when_open_waits, NULL) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
        close(card);
        card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        pthread_join(releaser, NULL);
        if (card < 0) {
            perror("/dev/dri/card0");
            return 1;
        }
    }
    if (failed != 0) {
        fprintf(stderr, "%d of %d opens did not become master\n", failed, times);
        return 1;
    }
    printf("%d of %d opens became master\n", times, times);
    return 0;
}

static int show(uint32_t colour) {
    card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    uint32_t crtc_id = 0, connector_id = 0;
    struct drm_mode_card_res resources = {0};
    resources.crtc_id_ptr = (uint64_t)(uintptr_t)&crtc_id;
    resources.connector_id_ptr = (uint64_t)(uintptr_t)&connector_id;
    resources.count_crtcs = 1;
    resources.count_connectors = 1;
    struct drm_mode_modeinfo mode = {0};
    struct drm_mode_get_connector connector = {0};
    if (call("GETRESOURCES", DRM_IOCTL_MODE_GETRESOURCES, &resources) != 0) {
        return 1;
    }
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
    struct drm_mode_map_dumb map = {0};
    map.handle = dumb.handle;
    if (call("MAP_DUMB", DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        return 1;
    }
    uint32_t* pixels = mmap(NULL, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, card, (off_t)map.offset);
    if (pixels == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    for (uint64_t i = 0; i < dumb.size / 4; i++) {
        pixels[i] = colour;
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
    if (call("SETCRTC", DRM_IOCTL_MODE_SETCRTC, &crtc) != 0) {
        return 1;
    }
    printf("shown\n");
    fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // Taken down as a program ends: each step on a card that is still there.
    struct drm_mode_crtc off = {0};
    off.crtc_id = crtc_id;
    call("SETCRTC off", DRM_IOCTL_MODE_SETCRTC, &off);
    munmap(pixels, dumb.size);
    call("RMFB", DRM_IOCTL_MODE_RMFB, &framebuffer.fb_id);
    struct drm_mode_destroy_dumb destroy = {0};
    destroy.handle = dumb.handle;
    call("DESTROY_DUMB", DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    close(card);
    if (refusals == 0) {
        printf("taken down\n");
    }
    return refusals == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "reopen") == 0) {
        return reopen(atoi(argv[2]));
    }
    if (argc == 3 && strcmp(argv[1], "show") == 0) {
        return show((uint32_t)strtoul(argv[2], NULL, 16));
    }
    fprintf(stderr, "usage: drm_shutdown_probe reopen N | show RRGGBB\n");
    return 2;
}
