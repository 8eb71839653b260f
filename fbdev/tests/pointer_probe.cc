// Hands every fb, evdev, console and KMS request that takes a pointer a bad one,
// as a careless or hostile program would: null, a small number, a page just
// unmapped and, for a request the driver writes, a read-only page holding a good
// argument; for some, an argument running off the end of its page too. Run under
// vyx-fbdev, where the kernel would answer EFAULT, the program lives on. One line
// per call: "REQUEST KIND: errno NAME" (or the result if it succeeded), then the
// same requests made right ("valid ..."), then "alive".
//
//   pointer_probe            as above
//   pointer_probe denied     first says how process_vm_readv and process_vm_writev
//                            answer here (under deny_process_vm: EPERM)
//   pointer_probe valid      the good requests alone
#include <fcntl.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The starting value is replaced by sysconf in main before the first probe runs. Every mapping,
// unmapping and protection change below is sized by it, so it must be the real page size for the
// holes to start where the probes expect them.
static long page_bytes = 4096;
// Set at most once, in main. bad_pointers and straddling return early on it, but bad calls written
// out directly, as in statuses and console, need their own check or they would run in "valid" mode
// too.
static bool only_valid = false;

// A negative result makes this read errno, so nothing that could change errno may run between the
// probed call and the report. Callers that want to show a field pass it on success and -1 on
// failure, which means the field itself must not be negative, or it would be printed as an error.
static void report(const char* name, const char* kind, int result) {
    if (result < 0) {
        printf("%s %s: errno %s\n", name, kind, strerrorname_np(errno));
    } else {
        printf("%s %s: %d\n", name, kind, result);
    }
    // Flushing each line keeps it in the output even if the next call kills the process, so the
    // last line printed tells how far the probe got.
    fflush(stdout);
}

// A page that was mapped and is no more.
static void* unmapped_page() {
    // Letting the kernel choose the address gives one that was valid a moment ago. It must be used
    // at once, because a later mmap may be handed the same range. If mmap fails, the null returned
    // merely repeats the null case.
    void* page =
        mmap(nullptr, static_cast<size_t>(page_bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
    munmap(page, static_cast<size_t>(page_bytes));
    return page;
}

// A request made on fd with the bad pointers; with a read-only page holding
// argument's length bytes too when it is given (the driver writes the argument).
static void bad_pointers(int fd, const char* name, unsigned long request, const void* argument = nullptr,
                         size_t length = 0) {
    if (only_valid) {
        return;
    }
    // Without this, a call that returned a negative result but left errno alone would be reported
    // with a stale code from earlier work.
    errno = 0;
    report(name, "null", ioctl(fd, request, nullptr));
    // Address 16 is not null, so it gets past a plain null check, yet it lies in the lowest page,
    // which Linux normally leaves unmapped.
    report(name, "wild", ioctl(fd, request, reinterpret_cast<void*>(16)));
    report(name, "unmapped", ioctl(fd, request, unmapped_page()));
    // Callers leave argument out for requests that only read it: a read-only page would be a
    // perfectly good pointer there and the call could succeed.
    if (argument == nullptr) {
        return;
    }
    void* page =
        mmap(nullptr, static_cast<size_t>(page_bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        printf("%s read-only: no page\n", name);
        return;
    }
    // The copy has to come before mprotect, while the page is still writable. length must fit in
    // one page; the largest argument passed here, kbdiacrs, is under 1 KiB.
    memcpy(page, argument, length);
    mprotect(page, static_cast<size_t>(page_bytes), PROT_READ);
    // Reading the argument works here and only writing the answer back can fault, so this reaches
    // a step that the three earlier pointers never get to.
    report(name, "read-only", ioctl(fd, request, page));
    munmap(page, static_cast<size_t>(page_bytes));
}

// The last bytes of a page whose next page is unmapped: the argument runs off its
// end, and the kernel copies what it can and answers EFAULT.
static void straddling(int fd, const char* name, unsigned long request) {
    if (only_valid) {
        return;
    }
    char* pages = static_cast<char*>(
        mmap(nullptr, static_cast<size_t>(2 * page_bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED) {
        printf("%s straddling: no page\n", name);
        return;
    }
    // Mapping both pages together and then dropping the second guarantees a hole right after the
    // first; a single page might have had some other mapping as its neighbour.
    munmap(pages + page_bytes, static_cast<size_t>(page_bytes));
    errno = 0;
    // Only the last 4 bytes are mapped. With 4096-byte pages the argument starts at offset 4092,
    // so of the 160 bytes of an fb_var_screeninfo 4 are reachable and 156 fall in the hole. A
    // request moving 4 bytes or fewer would not straddle at all.
    report(name, "straddling", ioctl(fd, request, pages + page_bytes - 4));
    munmap(pages, static_cast<size_t>(page_bytes));
}

// On failure the caller skips its whole section and the program carries on, so a missing device
// shows only as this line, not in the exit status.
static int open_or_say(const char* path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("open %s: errno %s\n", path, strerrorname_np(errno));
    }
    return fd;
}

static void framebuffer() {
    const int fd = open_or_say("/dev/fb0");
    if (fd < 0) {
        return;
    }
    fb_var_screeninfo mode = {};
    fb_fix_screeninfo fix = {};
    // Console 1 is the input; the framebuffer number is what FBIOGET_CON2FBMAP fills in.
    fb_con2fbmap map = {1, 0};
    uint16_t red[256], green[256], blue[256];
    fb_cmap colours = {0, 256, red, green, blue, nullptr};
    // This comes first because it fills mode, which then serves as the good argument for the
    // read-only FBIOPUT_VSCREENINFO and for the valid put and pan at the end.
    report("valid FBIOGET_VSCREENINFO", "xres", ioctl(fd, FBIOGET_VSCREENINFO, &mode) == 0 ? int(mode.xres) : -1);
    bad_pointers(fd, "FBIOGET_VSCREENINFO", FBIOGET_VSCREENINFO, &mode, sizeof mode);
    bad_pointers(fd, "FBIOGET_FSCREENINFO", FBIOGET_FSCREENINFO, &fix, sizeof fix);
    bad_pointers(fd, "FBIOPUT_VSCREENINFO", FBIOPUT_VSCREENINFO, &mode, sizeof mode);
    bad_pointers(fd, "FBIOPAN_DISPLAY", FBIOPAN_DISPLAY);
    bad_pointers(fd, "FBIOGET_CON2FBMAP", FBIOGET_CON2FBMAP, &map, sizeof map);
    bad_pointers(fd, "FBIOPUT_CON2FBMAP", FBIOPUT_CON2FBMAP);
    // No read-only page here although it is a get: the fb_cmap itself is only read, and the
    // colours are written through the pointers inside it.
    bad_pointers(fd, "FBIOGETCMAP", FBIOGETCMAP);
    bad_pointers(fd, "FBIOPUTCMAP", FBIOPUTCMAP);
    straddling(fd, "FBIOGET_VSCREENINFO", FBIOGET_VSCREENINFO);
    straddling(fd, "FBIOPAN_DISPLAY", FBIOPAN_DISPLAY);
    // The put writes the resulting mode back into its argument, so it works on a copy and the pan
    // below still uses the mode as first read.
    fb_var_screeninfo again = mode;
    report("valid FBIOPUT_VSCREENINFO", "yres", ioctl(fd, FBIOPUT_VSCREENINFO, &again) == 0 ? int(again.yres) : -1);
    report("valid FBIOGET_FSCREENINFO", "line_length",
           ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0 ? int(fix.line_length) : -1);
    report("valid FBIOGET_CON2FBMAP", "framebuffer",
           ioctl(fd, FBIOGET_CON2FBMAP, &map) == 0 ? int(map.framebuffer) : -1);
    report("valid FBIOPAN_DISPLAY", "result", ioctl(fd, FBIOPAN_DISPLAY, &mode));
    report("valid FBIOGETCMAP", "result", ioctl(fd, FBIOGETCMAP, &colours));
    close(fd);
}

// The pictures of a device the preload gives itself, into a bad out.
static void statuses() {
    // These are library calls rather than ioctls, so bad_pointers cannot make them. Each of the
    // four is a separate entry point and is tried on its own.
    if (!only_valid) {
        void* wild = reinterpret_cast<void*>(16);
        report("stat /dev/fb0", "wild", stat("/dev/fb0", static_cast<struct stat*>(wild)));
        report("stat64 /dev/fb0", "wild", stat64("/dev/fb0", static_cast<struct stat64*>(wild)));
        report("fstatat /dev/fb0", "wild", fstatat(AT_FDCWD, "/dev/fb0", static_cast<struct stat*>(wild), 0));
        report("statx /dev/fb0", "wild",
               statx(AT_FDCWD, "/dev/fb0", 0, STATX_BASIC_STATS, static_cast<struct statx*>(wild)));
    }
    struct stat status = {};
    report("valid stat /dev/fb0", "major", stat("/dev/fb0", &status) == 0 ? int(major(status.st_rdev)) : -1);
}

static void input() {
    const int keyboard = open_or_say("/dev/input/event0");
    const int pointer = open_or_say("/dev/input/event1");
    const int touch = open_or_say("/dev/input/event2");
    // All three are needed: the keyboard for most requests, the pointer for the absolute axis, and
    // the touch device for properties and slots.
    if (keyboard < 0 || pointer < 0 || touch < 0) {
        return;
    }
    int number = 0;
    input_id id = {};
    // Delay, then period, in milliseconds. The valid EVIOCSREP below sets this pair before
    // EVIOCGREP reads it back, so a working device reports a delay of 250.
    unsigned int repeat[2] = {250, 33};
    char text[256] = {};
    uint8_t bits[96] = {};
    input_absinfo axis = {};
    // The first element is an input, the axis code to look up, and the second has room for one
    // slot's value. The read-only page therefore carries a valid code and fails only on the
    // answer.
    int32_t slots[2] = {ABS_MT_POSITION_X, 0};
    bad_pointers(keyboard, "EVIOCGVERSION", EVIOCGVERSION, &number, sizeof number);
    bad_pointers(keyboard, "EVIOCGID", EVIOCGID, &id, sizeof id);
    bad_pointers(keyboard, "EVIOCGREP", EVIOCGREP, repeat, sizeof repeat);
    bad_pointers(keyboard, "EVIOCGEFFECTS", EVIOCGEFFECTS, &number, sizeof number);
    bad_pointers(keyboard, "EVIOCGNAME", EVIOCGNAME(sizeof text), text, sizeof text);
    bad_pointers(keyboard, "EVIOCGPHYS", EVIOCGPHYS(sizeof text), text, sizeof text);
    bad_pointers(touch, "EVIOCGPROP", EVIOCGPROP(sizeof bits), bits, sizeof bits);
    bad_pointers(keyboard, "EVIOCGKEY", EVIOCGKEY(sizeof bits), bits, sizeof bits);
    bad_pointers(keyboard, "EVIOCGLED", EVIOCGLED(sizeof bits), bits, sizeof bits);
    bad_pointers(keyboard, "EVIOCGSND", EVIOCGSND(sizeof bits), bits, sizeof bits);
    bad_pointers(keyboard, "EVIOCGSW", EVIOCGSW(sizeof bits), bits, sizeof bits);
    bad_pointers(keyboard, "EVIOCGBIT(0)", EVIOCGBIT(0, sizeof bits), bits, sizeof bits);
    bad_pointers(keyboard, "EVIOCGBIT(EV_KEY)", EVIOCGBIT(EV_KEY, sizeof bits), bits, sizeof bits);
    bad_pointers(pointer, "EVIOCGABS(ABS_X)", EVIOCGABS(ABS_X), &axis, sizeof axis);
    bad_pointers(touch, "EVIOCGMTSLOTS", EVIOCGMTSLOTS(sizeof slots), slots, sizeof slots);
    bad_pointers(pointer, "EVIOCSABS(ABS_X)", EVIOCSABS(ABS_X));
    bad_pointers(keyboard, "EVIOCSREP", EVIOCSREP);
    bad_pointers(keyboard, "EVIOCSCLOCKID", EVIOCSCLOCKID);
    straddling(keyboard, "EVIOCGNAME", EVIOCGNAME(sizeof text));
    memset(text, 0, sizeof text);
    // On success EVIOCGNAME returns the number of bytes copied, terminator included, not 0.
    const int length = ioctl(keyboard, EVIOCGNAME(sizeof text), text);
    printf("valid EVIOCGNAME: %d %s\n", length, length > 0 ? text : "");
    report("valid EVIOCGABS(ABS_X)", "maximum", ioctl(pointer, EVIOCGABS(ABS_X), &axis) == 0 ? axis.maximum : -1);
    report("valid EVIOCGMTSLOTS", "result", ioctl(touch, EVIOCGMTSLOTS(sizeof slots), slots));
    report("valid EVIOCSREP", "result", ioctl(keyboard, EVIOCSREP, repeat));
    report("valid EVIOCGREP", "delay", ioctl(keyboard, EVIOCGREP, repeat) == 0 ? int(repeat[0]) : -1);
    close(touch);
    close(pointer);
    close(keyboard);
}

static void console() {
    const int fd = open_or_say("/dev/tty1");
    if (fd < 0) {
        return;
    }
    int number = 0;
    vt_mode mode = {};
    vt_stat status = {};
    char byte = 0;
    unsigned short mask = 0;
    // Asks for key 30 in table 0, the plain one without modifiers; the last member receives the
    // answer.
    kbentry entry = {0, 30, 0};
    kbsentry string = {};
    kbd_repeat repeat = {};
    kbdiacrs accents = {};
    bad_pointers(fd, "VT_OPENQRY", VT_OPENQRY, &number, sizeof number);
    bad_pointers(fd, "VT_GETMODE", VT_GETMODE, &mode, sizeof mode);
    bad_pointers(fd, "VT_SETMODE", VT_SETMODE);
    bad_pointers(fd, "VT_GETSTATE", VT_GETSTATE, &status, sizeof status);
    bad_pointers(fd, "VT_GETHIFONTMASK", VT_GETHIFONTMASK, &mask, sizeof mask);
    bad_pointers(fd, "KDGETMODE", KDGETMODE, &number, sizeof number);
    bad_pointers(fd, "KDGKBMODE", KDGKBMODE, &number, sizeof number);
    bad_pointers(fd, "KDGKBMETA", KDGKBMETA, &number, sizeof number);
    bad_pointers(fd, "KDGKBTYPE", KDGKBTYPE, &byte, sizeof byte);
    bad_pointers(fd, "KDGETLED", KDGETLED, &byte, sizeof byte);
    bad_pointers(fd, "KDGKBLED", KDGKBLED, &byte, sizeof byte);
    bad_pointers(fd, "KDGKBENT", KDGKBENT, &entry, sizeof entry);
    bad_pointers(fd, "KDSKBENT", KDSKBENT);
    bad_pointers(fd, "KDGKBSENT", KDGKBSENT, &string, sizeof string);
    bad_pointers(fd, "KDSKBSENT", KDSKBSENT);
    bad_pointers(fd, "KDKBDREP", KDKBDREP, &repeat, sizeof repeat);
    bad_pointers(fd, "KDGKBDIACR", KDGKBDIACR, &accents, sizeof accents);
    straddling(fd, "KDGKBSENT", KDGKBSENT);
    if (!only_valid) {
        char* volatile wild = reinterpret_cast<char*>(16);  // a bad address the compiler cannot see
        const int failed = ttyname_r(fd, wild, 64);
        // ttyname_r returns its error number instead of a negative result, so it is moved into
        // errno for report to name.
        errno = failed;
        report("ttyname_r", "wild", failed != 0 ? -1 : 0);
    }
    char name[64] = {};
    printf("valid ttyname_r: %d %s\n", ttyname_r(fd, name, sizeof name), name);
    report("valid KDGKBENT", "value", ioctl(fd, KDGKBENT, &entry) == 0 ? entry.kb_value : -1);
    // Selects the first function-key string; its length is printed rather than its text.
    string.kb_func = 0;
    if (ioctl(fd, KDGKBSENT, &string) == 0) {
        printf("valid KDGKBSENT: %zu bytes\n", strlen(reinterpret_cast<char*>(string.kb_string)));
    } else {
        report("valid KDGKBSENT", "result", -1);
    }
    report("valid VT_GETSTATE", "v_active", ioctl(fd, VT_GETSTATE, &status) == 0 ? status.v_active : -1);
    report("valid KDGKBMODE", "mode", ioctl(fd, KDGKBMODE, &number) == 0 ? number : -1);
    close(fd);
}

static void card() {
    const int fd = open_or_say("/dev/dri/card0");
    if (fd < 0) {
        return;
    }
    // Zeroed counts and null array pointers make this and the resources query valid as they stand:
    // the driver then reports sizes and copies no lists.
    drm_version version = {};
    drm_mode_card_res resources = {};
    drm_get_cap capability = {DRM_CAP_DUMB_BUFFER, 0};
    bad_pointers(fd, "DRM_IOCTL_VERSION", DRM_IOCTL_VERSION, &version, sizeof version);
    bad_pointers(fd, "DRM_IOCTL_GET_CAP", DRM_IOCTL_GET_CAP, &capability, sizeof capability);
    bad_pointers(fd, "DRM_IOCTL_MODE_GETRESOURCES", DRM_IOCTL_MODE_GETRESOURCES, &resources, sizeof resources);
    straddling(fd, "DRM_IOCTL_MODE_GETRESOURCES", DRM_IOCTL_MODE_GETRESOURCES);
    report("valid DRM_IOCTL_GET_CAP", "value",
           ioctl(fd, DRM_IOCTL_GET_CAP, &capability) == 0 ? int(capability.value) : -1);
    report("valid DRM_IOCTL_MODE_GETRESOURCES", "count_crtcs",
           ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &resources) == 0 ? int(resources.count_crtcs) : -1);
    close(fd);
}

// How this process's own memory answers the calls a seccomp profile may deny.
static void say_process_vm() {
    char from[8] = "bytes", to[8] = {};
    iovec local = {to, sizeof to};
    iovec remote = {from, sizeof from};
    errno = 0;
    report("process_vm_readv", "self", static_cast<int>(process_vm_readv(getpid(), &local, 1, &remote, 1, 0)));
    // The two vectors swap roles, so this also copies from into to, as the read did. Each call
    // gives 8 when allowed, the full size of the arrays.
    report("process_vm_writev", "self", static_cast<int>(process_vm_writev(getpid(), &remote, 1, &local, 1, 0)));
}

int main(int argc, char** argv) {
    page_bytes = sysconf(_SC_PAGESIZE);
    // "denied" only adds its two lines and then runs everything, while "valid" drops the bad
    // calls.
    if (argc == 2 && strcmp(argv[1], "denied") == 0) {
        say_process_vm();
    } else if (argc == 2 && strcmp(argv[1], "valid") == 0) {
        only_valid = true;
    } else if (argc != 1) {
        fprintf(stderr, "usage: pointer_probe [denied | valid]\n");
        return 2;
    }
    framebuffer();
    statuses();
    input();
    console();
    card();
    // Reached only if no call above killed the process. The exit status is 0 whatever the calls
    // answered, so a test has to compare the printed lines.
    printf("alive\n");
    return 0;
}
