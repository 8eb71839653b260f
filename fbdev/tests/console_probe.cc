// Test helper, run under vyx-fbdev: makes the console requests a console program
// makes and prints one line per answer, for the tests to compare.
//
//   console_probe requests          the VT, KD and framebuffer requests, on every path to the console
//   console_probe keys MODE COUNT   sets keyboard mode MODE (a K_* number), says "ready", then
//                                   prints the first COUNT bytes typed into the console in hex
// The C library's headers first: the kernel's would take their names.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
// clang-format off
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/keyboard.h>
#include <linux/vt.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Makes console requests on descriptor 0 and prints what comes back. main sets up stdout, then
// runs either requests or keys. The first is a fixed sequence in which later lines depend on state
// set by earlier ones; it returns 0 even when requests fail, since failures are part of the text.
// The second needs a console that answers, and stops with 1 if it cannot set the keyboard mode or
// read a byte.
static const char* kind(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return strerror(errno);
    }
    return S_ISCHR(status.st_mode)    ? (isatty(fd) ? "terminal" : "device")
           : S_ISREG(status.st_mode)  ? "regular file"
           : S_ISFIFO(status.st_mode) ? "pipe"
                                      : "other";
}

// Reads errno itself, so the call being reported must be the last one made before it.
static void report(const char* name, int result) {
    if (result < 0) {
        printf("%s: %s\n", name, strerror(errno));
    } else {
        printf("%s: ok\n", name);
    }
}

// The K_* modes are not negative, so the sign tells a mode from an error: K_MEDIUMRAW comes back
// as 2, ENOTTY as -25.
static int keyboard_mode(int fd) {
    int mode = -1;
    return ioctl(fd, KDGKBMODE, &mode) == 0 ? mode : -errno;
}

static int requests() {
    printf("stdin: %s\n", kind(0));
    vt_stat status = {};
    report("VT_GETSTATE", ioctl(0, VT_GETSTATE, &status));
    // Bit n of the state stands for /dev/ttyn being open: 0x3 is tty0 and tty1.
    printf("active %d state 0x%x\n", status.v_active, status.v_state);
    // The kind is asked again after a console request, to show whether the request changed what
    // the descriptor is.
    printf("stdin: %s, %s\n", kind(0), ttyname(0) != nullptr ? ttyname(0) : strerror(errno));
    struct stat console_status;
    fstat(0, &console_status);
    printf("stdin: device %u:%u\n", major(console_status.st_rdev), minor(console_status.st_rdev));
    printf("stdout: %s\n", kind(1));
    report("VT_GETSTATE on stdout", ioctl(1, VT_GETSTATE, &status));
    printf("stdout: %s\n", kind(1));
    vt_mode mode = {};
    mode.mode = VT_PROCESS;
    mode.relsig = SIGUSR1;
    mode.acqsig = SIGUSR2;
    report("VT_SETMODE", ioctl(0, VT_SETMODE, &mode));
    // Cleared, so that the values printed next come from the console and not from what was just
    // sent.
    mode = vt_mode();
    report("VT_GETMODE", ioctl(0, VT_GETMODE, &mode));
    printf("mode %d relsig %d acqsig %d\n", mode.mode, mode.relsig, mode.acqsig);
    report("VT_RELDISP", ioctl(0, VT_RELDISP, VT_ACKACQ));
    report("VT_ACTIVATE 1", ioctl(0, VT_ACTIVATE, 1));
    report("VT_WAITACTIVE 1", ioctl(0, VT_WAITACTIVE, 1));
    int free_console = 0;
    report("VT_OPENQRY", ioctl(0, VT_OPENQRY, &free_console));
    printf("free %d\n", free_console);
    report("KDSETMODE", ioctl(0, KDSETMODE, KD_GRAPHICS));
    int display = -1;
    report("KDGETMODE", ioctl(0, KDGETMODE, &display));
    printf("display %d\n", display);
    char type = 0;
    report("KDGKBTYPE", ioctl(0, KDGKBTYPE, &type));
    printf("type %d\n", type);
    // The low bits are the current lock flags, those from bit 4 up the defaults: 4 | (2 << 4) =
    // 0x24, to compare with KDGKBLED's answer.
    report("KDSKBLED", ioctl(0, KDSKBLED, LED_CAP | (LED_NUM << 4)));
    char leds = 0;
    report("KDGKBLED", ioctl(0, KDGKBLED, &leds));
    printf("leds 0x%x\n", leds);
    kbentry entry = {0, 30, 0};
    report("KDGKBENT", ioctl(0, KDGKBENT, &entry));
    printf("entry 0x%x\n", entry.kb_value);
    report("KDSKBMODE", ioctl(0, KDSKBMODE, K_MEDIUMRAW));
    // Every path to a console reaches the same one, with the mode just set.
    for (const char* path : {"/dev/tty0", "/dev/tty1", "/dev/tty63", "/dev/console"}) {
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            printf("%s: %s\n", path, strerror(errno));
            continue;
        }
        printf("%s: %s, keyboard mode %d\n", path, kind(fd), keyboard_mode(fd));
        close(fd);
    }
    // A child's change is the console's, as the parent sees it.
    const pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and stdio buffers the child has inherited from its parent.
        _exit(ioctl(0, KDSKBMODE, K_RAW) == 0 ? 0 : 1);
    }
    int child_status = 0;
    // Without the wait the mode could be read too early. The parent set 2 (K_MEDIUMRAW), the child
    // sets 0 (K_RAW).
    waitpid(child, &child_status, 0);
    printf("after the child: keyboard mode %d\n", keyboard_mode(0));
    report("KDSKBMODE 9", ioctl(0, KDSKBMODE, 9));
    report("KDSKBMODE", ioctl(0, KDSKBMODE, K_UNICODE));
    report("KDSETMODE", ioctl(0, KDSETMODE, KD_TEXT));
    const int framebuffer = open("/dev/fb0", O_RDWR | O_CLOEXEC);
    // The 7 is a preset: if it is still printed below, no other framebuffer number was written.
    fb_con2fbmap map = {1, 7};
    report("FBIOGET_CON2FBMAP 1", ioctl(framebuffer, FBIOGET_CON2FBMAP, &map));
    printf("console 1 on fb %u\n", map.framebuffer);
    map.console = 0;
    report("FBIOGET_CON2FBMAP 0", ioctl(framebuffer, FBIOGET_CON2FBMAP, &map));
    map = {1, 0};
    report("FBIOPUT_CON2FBMAP 1 0", ioctl(framebuffer, FBIOPUT_CON2FBMAP, &map));
    close(framebuffer);
    return 0;
}

static int keys(int mode, int count) {
    vt_stat status = {};
    // Comes before any change to the terminal, so a descriptor that is no console keeps its
    // settings.
    if (ioctl(0, VT_GETSTATE, &status) != 0) {
        printf("VT_GETSTATE: %s\n", strerror(errno));
        return 1;
    }
    termios saved, raw;
    tcgetattr(0, &saved);
    raw = saved;
    // Line editing would alter the codes: 0x0d could arrive as 0x0a, and 0x03 could raise SIGINT
    // instead of being read.
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
    if (ioctl(0, KDSKBMODE, mode) != 0) {
        printf("KDSKBMODE: %s\n", strerror(errno));
        return 1;
    }
    // Said only once both modes are set, so bytes typed in response are read under them.
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < count; i++) {
        // Unsigned, as a negative char 0x9e would print as ffffff9e.
        unsigned char byte;
        if (read(0, &byte, 1) != 1) {
            printf("\nread: %s\n", strerror(errno));
            return 1;
        }
        printf("%02x", byte);
    }
    printf("\n");
    ioctl(0, KDSKBMODE, K_UNICODE);
    tcsetattr(0, TCSANOW, &saved);
    return 0;
}

int main(int argc, char** argv) {
    // Must precede all output; on a pipe, lines would otherwise be held back until the buffer
    // fills or is flushed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "requests") == 0) {
        return requests();
    }
    if (argc == 4 && strcmp(argv[1], "keys") == 0) {
        return keys(atoi(argv[2]), atoi(argv[3]));
    }
    fprintf(stderr, "usage: console_probe requests | keys MODE COUNT\n");
    return 2;
}
