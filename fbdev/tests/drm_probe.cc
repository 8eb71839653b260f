// Makes the KMS card's requests that real programs rarely make wrong, wrong on
// purpose, then shows a picture to prove the card still works; run under
// vyx-fbdev. One line per check: what was asked and what came back.
//
//   drm_probe WIDTH HEIGHT RRGGBB [RRGGBB]   the picture is the colour, over the
//   whole mode; an "x" on stdin paints the second colour into the buffer shown,
//   with no flip (front-buffer drawing), a newline ends
//   drm_probe offscreen WIDTH HEIGHT         shows a green buffer, then a red
//   one, then moves the plane off the CRTC with a 1x1 source at the red one's
//   last pixel; after a newline, paints it blue and puts the plane back; a
//   newline ends. A line after each step.
//   drm_probe gamma WIDTH HEIGHT             shows 0x204080 with a 64x64 cursor
//   of half-covering white at 100, 100; after each newline, the next step: the
//   cursor moved to 300, 200; a legacy gamma table (red inverted, green as it
//   was, blue 0); an atomic GAMMA_LUT (red as it was, green inverted, blue
//   255); a newline ends. A line after each step.
//   drm_probe flips WIDTH HEIGHT             shows a red buffer; after each
//   newline, flips with an event to the other of two buffers (blue, then red
//   again, ...) and once the event has come says "flip N shown"; at the end of
//   stdin, whether every event came at a later vblank than the one before.
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static int card = -1;

// "name: ok" or "name: errno NAME".
static void report(const char* name, int result) {
    if (result == 0) {
        printf("%s: ok\n", name);
    } else {
        printf("%s: %s\n", name, strerrorname_np(errno));
    }
}

static int call(unsigned long request, void* argument) {
    return ioctl(card, request, argument);
}

// Waits for the card's next vblanks.
static void wait_vblanks(uint32_t count) {
    drm_wait_vblank wait = {};
    wait.request.type = _DRM_VBLANK_RELATIVE;
    wait.request.sequence = count;
    call(DRM_IOCTL_WAIT_VBLANK, &wait);
}

// The id of object's property of that name, 0 if none.
static uint32_t property(uint32_t object, const char* name) {
    uint32_t ids[32];
    uint64_t values[32];
    drm_mode_obj_get_properties get = {};
    get.obj_id = object;
    get.props_ptr = reinterpret_cast<uint64_t>(ids);
    get.prop_values_ptr = reinterpret_cast<uint64_t>(values);
    get.count_props = 32;
    if (call(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &get) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < get.count_props && i < 32; i++) {
        drm_mode_get_property got = {};
        got.prop_id = ids[i];
        if (call(DRM_IOCTL_MODE_GETPROPERTY, &got) == 0 && strcmp(got.name, name) == 0) {
            return ids[i];
        }
    }
    return 0;
}

// A blocking atomic commit of the plane's source and CRTC rectangles.
static int place_plane(uint32_t plane, uint32_t fb, uint32_t crtc_id, uint64_t src_x, uint64_t src_y, uint64_t src_w,
                       uint64_t src_h, int64_t crtc_x, int64_t crtc_y, uint64_t crtc_w, uint64_t crtc_h) {
    const char* names[] = {"FB_ID", "CRTC_ID", "SRC_X",  "SRC_Y",  "SRC_W",
                           "SRC_H", "CRTC_X",  "CRTC_Y", "CRTC_W", "CRTC_H"};
    uint64_t values[] = {
        fb,     crtc_id, src_x, src_y, src_w, src_h, static_cast<uint64_t>(crtc_x), static_cast<uint64_t>(crtc_y),
        crtc_w, crtc_h};
    uint32_t props[10];
    for (int i = 0; i < 10; i++) {
        props[i] = property(plane, names[i]);
    }
    uint32_t count = 10;
    drm_mode_atomic commit = {};
    commit.count_objs = 1;
    commit.objs_ptr = reinterpret_cast<uint64_t>(&plane);
    commit.count_props_ptr = reinterpret_cast<uint64_t>(&count);
    commit.props_ptr = reinterpret_cast<uint64_t>(props);
    commit.prop_values_ptr = reinterpret_cast<uint64_t>(values);
    return call(DRM_IOCTL_MODE_ATOMIC, &commit);
}

// A dumb buffer of width x height at 32 bpp, mapped, its framebuffer made; false if any step fails.
static bool buffer(uint32_t width, uint32_t height, drm_mode_create_dumb* made, uint32_t** pixels, uint32_t* fb) {
    *made = {};
    made->width = width;
    made->height = height;
    made->bpp = 32;
    drm_mode_map_dumb map = {};
    drm_mode_fb_cmd add = {};
    if (call(DRM_IOCTL_MODE_CREATE_DUMB, made) != 0) {
        return false;
    }
    map.handle = made->handle;
    if (call(DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        return false;
    }
    void* mapped = mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, card, static_cast<off_t>(map.offset));
    if (mapped == MAP_FAILED) {
        return false;
    }
    *pixels = static_cast<uint32_t*>(mapped);
    add.width = width;
    add.height = height;
    add.pitch = made->pitch;
    add.bpp = 32;
    add.depth = 24;
    add.handle = made->handle;
    if (call(DRM_IOCTL_MODE_ADDFB, &add) != 0) {
        return false;
    }
    *fb = add.fb_id;
    return true;
}

static void paint_all(uint32_t* pixels, const drm_mode_create_dumb& made, uint32_t colour) {
    for (uint64_t i = 0; i < made.size / 4; i++) {
        pixels[i] = colour;
    }
}

// Shows fb on the CRTC with the connector's mode, as modetest -s does.
static int show_on_crtc(uint32_t fb, const drm_mode_modeinfo& mode) {
    uint32_t connector_id = 34;
    drm_mode_crtc set = {};
    set.crtc_id = 32;
    set.fb_id = fb;
    set.mode = mode;
    set.mode_valid = 1;
    set.count_connectors = 1;
    set.set_connectors_ptr = reinterpret_cast<uint64_t>(&connector_id);
    return call(DRM_IOCTL_MODE_SETCRTC, &set);
}

// Waits for a newline on stdin; false at its end.
static bool go_ahead() {
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr;
}

// An attacker's plane: moved off the CRTC, its source the last pixel of a buffer
// that lies just below another in the server's memory (each mapped as first shown).
static int offscreen(uint32_t width, uint32_t height) {
    drm_mode_modeinfo mode = {};
    drm_mode_get_connector connector = {};
    connector.connector_id = 34;
    connector.count_modes = 1;
    connector.modes_ptr = reinterpret_cast<uint64_t>(&mode);
    drm_mode_create_dumb other_made, shown_made;
    uint32_t *other = nullptr, *shown = nullptr;
    uint32_t other_fb = 0, shown_fb = 0;
    if (call(DRM_IOCTL_MODE_GETCONNECTOR, &connector) != 0 || !buffer(width, height, &other_made, &other, &other_fb)) {
        perror("the green buffer");
        return 1;
    }
    paint_all(other, other_made, 0x00FF00);
    report("green buffer shown", show_on_crtc(other_fb, mode));
    wait_vblanks(2);
    if (!buffer(width, height, &shown_made, &shown, &shown_fb)) {
        perror("the red buffer");
        return 1;
    }
    paint_all(shown, shown_made, 0xFF0000);
    report("red buffer shown", show_on_crtc(shown_fb, mode));
    wait_vblanks(2);
    drm_set_client_cap atomic = {DRM_CLIENT_CAP_ATOMIC, 1};
    report("atomic", call(DRM_IOCTL_SET_CLIENT_CAP, &atomic));
    report("plane off the CRTC from the red buffer's last pixel",
           place_plane(31, shown_fb, 32, uint64_t{width - 1} << 16, uint64_t{height - 1} << 16, 1 << 16, 1 << 16, 5000,
                       0, 1, 1));
    wait_vblanks(2);
    fflush(stdout);
    if (!go_ahead()) {
        return 1;
    }
    paint_all(shown, shown_made, 0x0000FF);
    report("painted blue, plane back on the CRTC",
           place_plane(31, shown_fb, 32, 0, 0, uint64_t{width} << 16, uint64_t{height} << 16, 0, 0, width, height));
    wait_vblanks(2);
    fflush(stdout);
    return go_ahead() ? 0 : 1;
}

// The cursor and the gamma table over a plain picture, a step after each newline.
static int gamma_and_cursor(uint32_t width, uint32_t height) {
    drm_mode_modeinfo mode = {};
    drm_mode_get_connector connector = {};
    connector.connector_id = 34;
    connector.count_modes = 1;
    connector.modes_ptr = reinterpret_cast<uint64_t>(&mode);
    drm_mode_create_dumb made, cursor_made;
    uint32_t *pixels = nullptr, *cursor = nullptr;
    uint32_t fb = 0, cursor_fb = 0;
    if (call(DRM_IOCTL_MODE_GETCONNECTOR, &connector) != 0 || !buffer(width, height, &made, &pixels, &fb) ||
        !buffer(64, 64, &cursor_made, &cursor, &cursor_fb)) {
        perror("the buffers");
        return 1;
    }
    paint_all(pixels, made, 0x204080);
    paint_all(cursor, cursor_made, 0x80808080);  // white at half alpha, premultiplied
    report("shown", show_on_crtc(fb, mode));
    drm_mode_cursor set = {DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, 32, 100, 100, 64, 64, cursor_made.handle};
    report("cursor at 100, 100", call(DRM_IOCTL_MODE_CURSOR, &set));
    wait_vblanks(2);
    fflush(stdout);
    if (!go_ahead()) {
        return 1;
    }
    drm_mode_cursor move = {DRM_MODE_CURSOR_MOVE, 32, 300, 200, 0, 0, 0};
    report("cursor at 300, 200", call(DRM_IOCTL_MODE_CURSOR, &move));
    wait_vblanks(2);
    fflush(stdout);
    if (!go_ahead()) {
        return 1;
    }
    uint16_t red[256], green[256], blue[256];
    for (int i = 0; i < 256; i++) {
        red[i] = static_cast<uint16_t>((255 - i) << 8);
        green[i] = static_cast<uint16_t>(i << 8);
        blue[i] = 0;
    }
    drm_mode_crtc_lut lut = {32, 256, reinterpret_cast<uint64_t>(red), reinterpret_cast<uint64_t>(green),
                             reinterpret_cast<uint64_t>(blue)};
    report("legacy gamma", call(DRM_IOCTL_MODE_SETGAMMA, &lut));
    wait_vblanks(2);
    fflush(stdout);
    if (!go_ahead()) {
        return 1;
    }
    drm_color_lut table[256];
    for (int i = 0; i < 256; i++) {
        table[i] = {static_cast<uint16_t>(i << 8), static_cast<uint16_t>((255 - i) << 8), 0xffff, 0};
    }
    drm_set_client_cap atomic = {DRM_CLIENT_CAP_ATOMIC, 1};
    drm_mode_create_blob blob = {reinterpret_cast<uint64_t>(table), sizeof table, 0};
    uint32_t crtc = 32, count = 1, prop = 0;
    uint64_t value = 0;
    drm_mode_atomic commit = {};
    if (call(DRM_IOCTL_SET_CLIENT_CAP, &atomic) != 0 || call(DRM_IOCTL_MODE_CREATEPROPBLOB, &blob) != 0) {
        perror("the table's blob");
        return 1;
    }
    prop = property(crtc, "GAMMA_LUT");
    value = blob.blob_id;
    commit.count_objs = 1;
    commit.objs_ptr = reinterpret_cast<uint64_t>(&crtc);
    commit.count_props_ptr = reinterpret_cast<uint64_t>(&count);
    commit.props_ptr = reinterpret_cast<uint64_t>(&prop);
    commit.prop_values_ptr = reinterpret_cast<uint64_t>(&value);
    report("atomic gamma", call(DRM_IOCTL_MODE_ATOMIC, &commit));
    wait_vblanks(2);
    fflush(stdout);
    return go_ahead() ? 0 : 1;
}

// Flips between two buffers, one flip after each newline, each awaited by its event.
static int flips(uint32_t width, uint32_t height) {
    drm_mode_modeinfo mode = {};
    drm_mode_get_connector connector = {};
    connector.connector_id = 34;
    connector.count_modes = 1;
    connector.modes_ptr = reinterpret_cast<uint64_t>(&mode);
    drm_mode_create_dumb made[2];
    uint32_t* pixels[2] = {nullptr, nullptr};
    uint32_t fbs[2] = {0, 0};
    if (call(DRM_IOCTL_MODE_GETCONNECTOR, &connector) != 0 || !buffer(width, height, &made[0], &pixels[0], &fbs[0]) ||
        !buffer(width, height, &made[1], &pixels[1], &fbs[1])) {
        perror("the buffers");
        return 1;
    }
    paint_all(pixels[0], made[0], 0xFF0000);
    paint_all(pixels[1], made[1], 0x0000FF);
    report("red buffer shown", show_on_crtc(fbs[0], mode));
    fflush(stdout);
    bool in_order = true;
    uint32_t last_sequence = 0;
    for (int flip = 1; go_ahead(); flip++) {
        drm_mode_crtc_page_flip request = {};
        request.crtc_id = 32;
        request.fb_id = fbs[flip % 2];
        request.flags = DRM_MODE_PAGE_FLIP_EVENT;
        request.user_data = static_cast<uint64_t>(flip);
        if (call(DRM_IOCTL_MODE_PAGE_FLIP, &request) != 0) {
            report("page flip", -1);
            return 1;
        }
        drm_event_vblank event = {};
        pollfd polled = {card, POLLIN, 0};
        if (poll(&polled, 1, 3000) != 1 || read(card, &event, sizeof event) != static_cast<ssize_t>(sizeof event) ||
            event.base.type != DRM_EVENT_FLIP_COMPLETE || event.user_data != static_cast<uint64_t>(flip)) {
            printf("flip %d: no event\n", flip);
            return 1;
        }
        in_order = in_order && (flip == 1 || event.sequence > last_sequence);
        last_sequence = event.sequence;
        printf("flip %d shown\n", flip);
        fflush(stdout);
    }
    printf("events %s\n", in_order ? "each at a later vblank" : "out of order");
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "gamma") == 0) {
        card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        if (card < 0) {
            perror("/dev/dri/card0");
            return 1;
        }
        return gamma_and_cursor(static_cast<uint32_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])));
    }
    if (argc == 4 && strcmp(argv[1], "flips") == 0) {
        card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        if (card < 0) {
            perror("/dev/dri/card0");
            return 1;
        }
        return flips(static_cast<uint32_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])));
    }
    if (argc == 4 && strcmp(argv[1], "offscreen") == 0) {
        card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        if (card < 0) {
            perror("/dev/dri/card0");
            return 1;
        }
        return offscreen(static_cast<uint32_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])));
    }
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: drm_probe WIDTH HEIGHT RRGGBB [RRGGBB]\n");
        return 2;
    }
    const uint32_t width = static_cast<uint32_t>(atoi(argv[1])), height = static_cast<uint32_t>(atoi(argv[2]));
    const uint32_t colour = static_cast<uint32_t>(strtoul(argv[3], nullptr, 16));
    const uint32_t second_colour = argc == 5 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 16)) : colour;
    struct stat by_path, by_descriptor;
    card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0 || stat("/dev/dri/card0", &by_path) != 0 || fstat(card, &by_descriptor) != 0) {
        perror("/dev/dri/card0");
        return 1;
    }
    printf("node: %s %u:%u, same as open: %s, access: %d\n", S_ISCHR(by_path.st_mode) ? "char" : "other",
           major(by_path.st_rdev), minor(by_path.st_rdev),
           by_path.st_rdev == by_descriptor.st_rdev && by_path.st_ino == by_descriptor.st_ino ? "yes" : "no",
           access("/dev/dri/card0", R_OK | W_OK));

    drm_mode_get_connector connector = {};
    connector.connector_id = 999;
    report("connector 999", call(DRM_IOCTL_MODE_GETCONNECTOR, &connector));
    drm_mode_crtc crtc = {};
    crtc.crtc_id = 999;
    report("crtc 999", call(DRM_IOCTL_MODE_GETCRTC, &crtc));
    report("resources at a bad address", call(DRM_IOCTL_MODE_GETRESOURCES, reinterpret_cast<void*>(16)));
    drm_mode_card_res res = {};
    res.count_connectors = 1;
    res.connector_id_ptr = 16;
    report("connector list at a bad address", call(DRM_IOCTL_MODE_GETRESOURCES, &res));
    drm_mode_create_dumb absurd = {};
    absurd.width = 0x40000000;
    absurd.height = 0x40000000;
    absurd.bpp = 32;
    report("dumb buffer 2^30 x 2^30", call(DRM_IOCTL_MODE_CREATE_DUMB, &absurd));
    absurd.width = 30000;
    absurd.height = 30000;
    report("dumb buffer 30000 x 30000", call(DRM_IOCTL_MODE_CREATE_DUMB, &absurd));
    drm_mode_map_dumb unknown_map = {};
    unknown_map.handle = 4242;
    report("map of handle 4242", call(DRM_IOCTL_MODE_MAP_DUMB, &unknown_map));
    report("unknown request", call(DRM_IOWR(0x9f, struct drm_mode_crtc), &crtc));

    // A small buffer: mapped past its end and at an offset into it, then destroyed twice.
    drm_mode_create_dumb small = {};
    small.width = 64;
    small.height = 64;
    small.bpp = 32;
    report("dumb buffer 64 x 64", call(DRM_IOCTL_MODE_CREATE_DUMB, &small));
    printf("its pitch %u, size %llu\n", small.pitch, static_cast<unsigned long long>(small.size));
    drm_mode_map_dumb small_map = {};
    small_map.handle = small.handle;
    report("its map offset", call(DRM_IOCTL_MODE_MAP_DUMB, &small_map));
    void* past = mmap(nullptr, small.size + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, card,
                      static_cast<off_t>(small_map.offset));
    report("mmap past its end", past == MAP_FAILED ? -1 : 0);
    void* inside =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, card, static_cast<off_t>(small_map.offset + 4096));
    report("mmap at an offset into it", inside == MAP_FAILED ? -1 : 0);
    const int reader = open("/dev/dri/card0", O_RDONLY | O_CLOEXEC);
    drm_mode_create_dumb readers_buffer = {};
    readers_buffer.width = 16;
    readers_buffer.height = 16;
    readers_buffer.bpp = 32;
    drm_mode_map_dumb readers_map = {};
    ioctl(reader, DRM_IOCTL_MODE_CREATE_DUMB, &readers_buffer);
    readers_map.handle = readers_buffer.handle;
    ioctl(reader, DRM_IOCTL_MODE_MAP_DUMB, &readers_map);
    void* writable = mmap(nullptr, readers_buffer.size, PROT_READ | PROT_WRITE, MAP_SHARED, reader,
                          static_cast<off_t>(readers_map.offset));
    report("writable mmap of a card opened read-only", writable == MAP_FAILED ? -1 : 0);
    void* readable =
        mmap(nullptr, readers_buffer.size, PROT_READ, MAP_SHARED, reader, static_cast<off_t>(readers_map.offset));
    report("readable mmap of it", readable == MAP_FAILED ? -1 : 0);
    close(reader);
    void* privately =
        mmap(nullptr, small.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, card, static_cast<off_t>(small_map.offset));
    report("private mmap", privately == MAP_FAILED ? -1 : 0);
    drm_mode_destroy_dumb destroy = {small.handle};
    report("destroy", call(DRM_IOCTL_MODE_DESTROY_DUMB, &destroy));
    report("destroy again", call(DRM_IOCTL_MODE_DESTROY_DUMB, &destroy));
    uint32_t no_fb = 4242;
    report("rmfb 4242", call(DRM_IOCTL_MODE_RMFB, &no_fb));

    // Another open of the card may look but not set modes; a forked child shares our file.
    const int second = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    drm_mode_crtc unset = {};
    unset.crtc_id = 32;
    const int refused = ioctl(second, DRM_IOCTL_MODE_SETCRTC, &unset);
    report("second open sets a mode", refused);
    close(second);

    // After all that, the card works: a buffer of the colour, shown on the CRTC
    // from an offset into it, with magenta in the margins the CRTC skips.
    const uint32_t left = 64, top = 32, margin = 0xFF00FF;
    drm_mode_create_dumb frame = {};
    frame.width = width + left;
    frame.height = height + top;
    frame.bpp = 32;
    report("dumb buffer of the mode's size", call(DRM_IOCTL_MODE_CREATE_DUMB, &frame));
    drm_mode_map_dumb frame_map = {};
    frame_map.handle = frame.handle;
    report("its map offset", call(DRM_IOCTL_MODE_MAP_DUMB, &frame_map));
    void* pixels =
        mmap(nullptr, frame.size, PROT_READ | PROT_WRITE, MAP_SHARED, card, static_cast<off_t>(frame_map.offset));
    report("mmap of it", pixels == MAP_FAILED ? -1 : 0);
    if (pixels == MAP_FAILED) {
        return 1;
    }
    const auto paint = [&](uint32_t with) {
        for (uint32_t y = 0; y < frame.height; y++) {
            uint32_t* row =
                reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + static_cast<size_t>(y) * frame.pitch);
            for (uint32_t x = 0; x < frame.width; x++) {
                row[x] = x < left || y < top ? margin : with;
            }
        }
    };
    paint(colour);
    drm_mode_fb_cmd add = {};
    add.width = frame.width;
    add.height = frame.height;
    add.pitch = frame.pitch;
    add.bpp = 32;
    add.depth = 24;
    add.handle = frame.handle;
    report("framebuffer", call(DRM_IOCTL_MODE_ADDFB, &add));
    drm_mode_modeinfo mode = {};
    connector = {};
    connector.connector_id = 34;
    connector.count_modes = 1;
    connector.modes_ptr = reinterpret_cast<uint64_t>(&mode);
    report("connector", call(DRM_IOCTL_MODE_GETCONNECTOR, &connector));
    uint32_t connector_id = 34;
    drm_mode_crtc set = {};
    set.crtc_id = 32;
    set.fb_id = add.fb_id;
    set.x = left;
    set.y = top;
    set.mode = mode;
    set.mode_valid = 1;
    set.count_connectors = 1;
    set.set_connectors_ptr = reinterpret_cast<uint64_t>(&connector_id);
    // The child sets the mode through the file it inherited: the same file, still master.
    const pid_t child = fork();
    if (child == 0) {
        _exit(ioctl(card, DRM_IOCTL_MODE_SETCRTC, &set) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("mode set by a forked child: %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");

    // Blocking vblank waits: each the next vblank, stamped on CLOCK_MONOTONIC
    // (no later than now and within a second of it: CLOCK_REALTIME is decades off).
    bool one_apart = true, monotonic = true;
    uint32_t last = 0;
    int64_t last_us = 0;
    for (int i = 0; i < 5; i++) {
        drm_wait_vblank wait = {};
        wait.request.type = _DRM_VBLANK_RELATIVE;
        wait.request.sequence = 1;
        if (call(DRM_IOCTL_WAIT_VBLANK, &wait) != 0) {
            one_apart = monotonic = false;
            break;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t now_us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        const int64_t stamp_us = static_cast<int64_t>(wait.reply.tval_sec) * 1000000 + wait.reply.tval_usec;
        one_apart = one_apart && (i == 0 || wait.reply.sequence == last + 1);
        monotonic = monotonic && stamp_us <= now_us && now_us - stamp_us < 1000000 && stamp_us > last_us;
        last = wait.reply.sequence;
        last_us = stamp_us;
    }
    printf("blocking vblank waits: %s, %s\n", one_apart ? "one vblank apart" : "not one apart",
           monotonic ? "on CLOCK_MONOTONIC" : "not on CLOCK_MONOTONIC");
    // A vblank event two vblanks on: read from the card, at the sequence the reply said.
    drm_wait_vblank ask = {};
    ask.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT);
    ask.request.sequence = 2;
    ask.request.signal = 77;
    report("vblank event asked", call(DRM_IOCTL_WAIT_VBLANK, &ask));
    pollfd ready = {card, POLLIN, 0};
    drm_event_vblank event = {};
    const bool arrived = poll(&ready, 1, 5000) == 1 && read(card, &event, sizeof event) == sizeof event;
    printf("vblank event: %s\n", arrived && event.base.type == DRM_EVENT_VBLANK && event.user_data == 77 &&
                                         event.sequence == ask.reply.sequence && event.crtc_id == 32
                                     ? "at its sequence"
                                     : "wrong");
    fflush(stdout);
    // Held until told to end, so the picture can be looked at.
    char command;
    while (read(STDIN_FILENO, &command, 1) > 0 && command != '\n') {
        if (command == 'x') {
            paint(second_colour);
            printf("painted the buffer shown\n");
            fflush(stdout);
        }
    }
    return 0;
}
