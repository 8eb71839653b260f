// A process of the command that talks to the card's server as no library of ours
// would, run under vyx-fbdev. One line per check: what was asked and what came back.
//
//   drm_hostile_probe forge   without CAP_SYS_ADMIN, writes a raw request on a
//                             card file that claims pid 1 and the capability
//   drm_hostile_probe stall   a child sends request after request, all with
//                             one reply socket it never reads; then this
//                             process asks the card something
//   drm_hostile_probe shrink WIDTH HEIGHT
//                             shows a dumb buffer, asks the server raw for its
//                             mapping's memory and cuts it to nothing; after a
//                             few vblanks asks the card something; then waits
//                             for a newline
//   drm_hostile_probe flood   a TEST_ONLY atomic commit naming 2^24 properties
//                             of the plane, the last one unknown; then waits
//                             for a newline
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A request as the card's library sent it while the request carried its sender:
// kind, ioctl, address, offset, length, inode, then pid and CAP_SYS_ADMIN.
struct claimed_request {
    uint32_t kind;
    uint32_t request;
    uint64_t address;
    uint64_t offset;
    uint64_t length;
    uint64_t inode;
    int32_t pid;
    uint32_t privileged;
};
struct server_reply {
    uint32_t kind;
    uint32_t pad;
    uint64_t address;
    uint64_t length;
    int64_t result;
};
static const uint32_t request_ioctl = 2;
static const uint32_t request_map = 3;
static const uint32_t reply_done = 3;

// "name: ok" or "name: errno NAME" for a result that is 0 or -errno.
static void report(const char* name, long result) {
    if (result == 0) {
        printf("%s: ok\n", name);
    } else {
        printf("%s: %s\n", name, strerrorname_np(static_cast<int>(-result)));
    }
}

// Leaves CAP_SYS_ADMIN out of this process's effective set (a root test run has it).
static bool drop_sys_admin() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Sends length bytes of request on the card's socket with reply_end passed beside
// them, as the library sends each request; sendmsg's result.
static ssize_t send_with_reply(int card, const void* request, size_t length, int reply_end, int flags) {
    iovec part = {const_cast<void*>(request), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &reply_end, sizeof(int));
    return sendmsg(card, &message, flags | MSG_NOSIGNAL);
}

// Sends the ioctl code raw on card with reply_end as its reply socket, as the
// flags of sendmsg say; sendmsg's result.
static ssize_t send_raw(int card, uint32_t code, int32_t pid, uint32_t privileged, int reply_end, int flags) {
    claimed_request request = {};
    request.kind = request_ioctl;
    request.request = code;
    request.pid = pid;
    request.privileged = privileged;
    return send_with_reply(card, &request, sizeof request, reply_end, flags);
}

// The ioctl code sent raw on card with a reply socket; its result, or a line on stderr and 1.
static long raw_request(int card, uint32_t code, int32_t pid, uint32_t privileged) {
    int reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
        perror("socketpair");
        return 1;
    }
    const ssize_t sent = send_raw(card, code, pid, privileged, reply[1], 0);
    close(reply[1]);
    server_reply answer = {};
    const ssize_t got =
        sent == static_cast<ssize_t>(sizeof(claimed_request)) ? recv(reply[0], &answer, sizeof answer, 0) : -1;
    close(reply[0]);
    if (got != static_cast<ssize_t>(sizeof answer) || answer.kind != reply_done) {
        fprintf(stderr, "no answer to the raw request\n");
        return 1;
    }
    return static_cast<long>(answer.result);
}

static int forge() {
    if (!drop_sys_admin()) {
        perror("capset");
        return 1;
    }
    const int master = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const int other = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (master < 0 || other < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    report("second file takes mastership", ioctl(other, DRM_IOCTL_SET_MASTER, 0) == 0 ? 0 : -errno);
    const long forged = raw_request(other, DRM_IOCTL_SET_MASTER, 1, 1);
    if (forged == 1) {
        return 1;
    }
    report("second file takes mastership claiming pid 1 and CAP_SYS_ADMIN", forged);
    report("the master drops mastership", ioctl(master, DRM_IOCTL_DROP_MASTER, 0) == 0 ? 0 : -errno);
    return 0;
}

// The child that never reads its answers: requests on its own card file until
// the server stops taking them or enough are sent; then it says so on told and
// waits to be killed, its reply socket unread.
static void stall_child(int told) {
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    int reply[2];
    if (card < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
        _exit(1);
    }
    for (int sent = 0; sent < 4000; sent++) {
        if (send_raw(card, DRM_IOCTL_SET_MASTER, 0, 0, reply[1], MSG_DONTWAIT) >= 0) {
            continue;
        }
        // Full: the server is busy, or stuck on our unread answers; given time, it has room again unless stuck.
        pollfd polled = {card, POLLOUT, 0};
        if (errno != EAGAIN || poll(&polled, 1, 1000) != 1) {
            break;
        }
    }
    const char done = 'x';
    if (write(told, &done, 1) != 1) {
        _exit(1);
    }
    for (;;) {
        pause();
    }
}

static pid_t stalling_child = -1;

static void no_answer(int) {
    kill(stalling_child, SIGKILL);
    static const char line[] = "the other process got no answer within 20 s\n";
    ssize_t written = write(STDOUT_FILENO, line, sizeof line - 1);
    (void)written;
    _exit(1);
}

static int stall() {
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    int told[2];
    if (card < 0 || pipe2(told, O_CLOEXEC) != 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        stall_child(told[1]);
    }
    stalling_child = child;
    close(told[1]);
    char done = 0;
    const bool stalled = read(told[0], &done, 1) == 1;
    printf("the child sent its requests: %s\n", stalled ? "yes" : "no");
    fflush(stdout);
    signal(SIGALRM, no_answer);
    alarm(20);
    drm_get_cap cap = {DRM_CAP_DUMB_BUFFER, 0};
    report("the other process asks for a capability", ioctl(card, DRM_IOCTL_GET_CAP, &cap) == 0 ? 0 : -errno);
    alarm(0);
    printf("dumb buffers: %llu\n", static_cast<unsigned long long>(cap.value));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 0;
}

// The memory behind the mapping at offset of card, as the server hands it to the
// library: asked raw, its memfd kept; -1 and a line on stderr if none came.
static int raw_map(int card, uint64_t offset, uint64_t length) {
    int reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
        perror("socketpair");
        return -1;
    }
    // kind, protection, address, offset, length, inode: the map request as the library writes it.
    uint64_t request[5] = {};
    const uint32_t head[2] = {request_map, PROT_READ | PROT_WRITE};
    memcpy(request, head, sizeof head);
    request[2] = offset;
    request[3] = length;
    const ssize_t sent = send_with_reply(card, request, sizeof request, reply[1], 0);
    close(reply[1]);
    server_reply answer = {};
    iovec into = {&answer, sizeof answer};
    alignas(cmsghdr) char received[CMSG_SPACE(sizeof(int))] = {};
    msghdr got_message = {};
    got_message.msg_iov = &into;
    got_message.msg_iovlen = 1;
    got_message.msg_control = received;
    got_message.msg_controllen = sizeof received;
    const ssize_t got =
        sent == static_cast<ssize_t>(sizeof request) ? recvmsg(reply[0], &got_message, MSG_CMSG_CLOEXEC) : -1;
    close(reply[0]);
    const cmsghdr* passed = got > 0 ? CMSG_FIRSTHDR(&got_message) : nullptr;
    if (got != static_cast<ssize_t>(sizeof answer) || answer.kind != reply_done || answer.result != 0 ||
        passed == nullptr || passed->cmsg_type != SCM_RIGHTS) {
        fprintf(stderr, "no memory came with the raw map\n");
        return -1;
    }
    int memory = -1;
    memcpy(&memory, CMSG_DATA(passed), sizeof memory);
    return memory;
}

// Waits for the card's next vblanks; the wait's result.
static long wait_vblanks(int card, uint32_t count) {
    drm_wait_vblank wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
    wait.request.sequence = count;
    return ioctl(card, DRM_IOCTL_WAIT_VBLANK, &wait) == 0 ? 0 : -errno;
}

static int shrink(uint32_t width, uint32_t height) {
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    drm_mode_modeinfo mode = {};
    drm_mode_get_connector connector = {};
    connector.connector_id = 34;
    connector.count_modes = 1;
    connector.modes_ptr = reinterpret_cast<uint64_t>(&mode);
    drm_mode_create_dumb made = {};
    made.width = width;
    made.height = height;
    made.bpp = 32;
    drm_mode_map_dumb map = {};
    drm_mode_fb_cmd add = {};
    if (ioctl(card, DRM_IOCTL_MODE_GETCONNECTOR, &connector) != 0 ||
        ioctl(card, DRM_IOCTL_MODE_CREATE_DUMB, &made) != 0) {
        perror("the buffer");
        return 1;
    }
    map.handle = made.handle;
    add.width = width;
    add.height = height;
    add.pitch = made.pitch;
    add.bpp = 32;
    add.depth = 24;
    add.handle = made.handle;
    if (ioctl(card, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0 || ioctl(card, DRM_IOCTL_MODE_ADDFB, &add) != 0) {
        perror("the buffer");
        return 1;
    }
    uint32_t connector_id = 34;
    drm_mode_crtc set = {};
    set.crtc_id = 32;
    set.fb_id = add.fb_id;
    set.mode = mode;
    set.mode_valid = 1;
    set.count_connectors = 1;
    set.set_connectors_ptr = reinterpret_cast<uint64_t>(&connector_id);
    report("buffer shown", ioctl(card, DRM_IOCTL_MODE_SETCRTC, &set) == 0 ? 0 : -errno);
    report("two vblanks", wait_vblanks(card, 2));
    fflush(stdout);
    const int memory = raw_map(card, map.offset, (made.size + 4095) & ~uint64_t{4095});
    if (memory < 0) {
        return 1;
    }
    report("its memory cut to nothing", ftruncate(memory, 0) == 0 ? 0 : -errno);
    report("three vblanks later", wait_vblanks(card, 3));
    drm_get_cap cap = {DRM_CAP_DUMB_BUFFER, 0};
    report("the card asked for a capability", ioctl(card, DRM_IOCTL_GET_CAP, &cap) == 0 ? 0 : -errno);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr ? 0 : 1;
}

// The id of the plane's property of that name, 0 if none.
static uint32_t plane_property(int card, uint32_t plane, const char* name) {
    uint32_t ids[32];
    uint64_t values[32];
    drm_mode_obj_get_properties get = {};
    get.obj_id = plane;
    get.obj_type = DRM_MODE_OBJECT_PLANE;
    get.props_ptr = reinterpret_cast<uint64_t>(ids);
    get.prop_values_ptr = reinterpret_cast<uint64_t>(values);
    get.count_props = 32;
    if (ioctl(card, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < get.count_props && i < 32; i++) {
        drm_mode_get_property got = {};
        got.prop_id = ids[i];
        if (ioctl(card, DRM_IOCTL_MODE_GETPROPERTY, &got) == 0 && strcmp(got.name, name) == 0) {
            return ids[i];
        }
    }
    return 0;
}

static int flood() {
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    drm_set_client_cap atomic = {DRM_CLIENT_CAP_ATOMIC, 1};
    uint32_t plane = 31;
    const bool atomic_on = ioctl(card, DRM_IOCTL_SET_CLIENT_CAP, &atomic) == 0;
    const uint32_t crtc_x = atomic_on ? plane_property(card, plane, "CRTC_X") : 0;
    if (crtc_x == 0) {
        perror("the plane's CRTC_X");
        return 1;
    }
    // Every property CRTC_X set to 0 (the values' pages never written, so zero),
    // but the last, which the plane has not: the card reads them all, then refuses.
    uint32_t count = 1u << 24;
    void* ids = mmap(nullptr, uint64_t{count} * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* values = mmap(nullptr, uint64_t{count} * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ids == MAP_FAILED || values == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    uint32_t* props = static_cast<uint32_t*>(ids);
    for (uint32_t i = 0; i < count; i++) {
        props[i] = crtc_x;
    }
    props[count - 1] = 0xFFFFFFFF;
    drm_mode_atomic commit = {};
    commit.flags = DRM_MODE_ATOMIC_TEST_ONLY;
    commit.count_objs = 1;
    commit.objs_ptr = reinterpret_cast<uint64_t>(&plane);
    commit.count_props_ptr = reinterpret_cast<uint64_t>(&count);
    commit.props_ptr = reinterpret_cast<uint64_t>(props);
    commit.prop_values_ptr = reinterpret_cast<uint64_t>(values);
    report("2^24 properties, the last unknown", ioctl(card, DRM_IOCTL_MODE_ATOMIC, &commit) == 0 ? 0 : -errno);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "flood") == 0) {
        return flood();
    }
    if (argc == 4 && strcmp(argv[1], "shrink") == 0) {
        return shrink(static_cast<uint32_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])));
    }
    if (argc == 2 && strcmp(argv[1], "forge") == 0) {
        return forge();
    }
    if (argc == 2 && strcmp(argv[1], "stall") == 0) {
        return stall();
    }
    fprintf(stderr, "usage: drm_hostile_probe forge|stall|flood|shrink WIDTH HEIGHT\n");
    return 2;
}
