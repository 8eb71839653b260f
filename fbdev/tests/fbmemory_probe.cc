// Draws through mappings of /dev/fb0 made before a mode change, as SDL 1.2's fbcon
// does: it maps the device once and keeps drawing there in every mode it sets.
// Each step changes the mode, draws one colour over the whole picture through the
// first mapping, waits for two frames, prints a line and waits for a line on stdin,
// so the test reads the screen in between:
//   "own rgb565 red"      this process sets RGB565 over the mapping made in vyx's own mode;
//   "own native yellow"   it sets vyx's own mode again, after mapping a mode of three
//                         pictures, whose mapping then shows the same memory and keeps
//                         zero pages, not a SIGBUS, past the one picture vyx's mode has;
//   "other rgb565 blue"   another process (fbset) sets RGB565;
//   "other native green"  another process sets vyx's own mode again.
// Then, in RGB565 again, it prints what lseek, read, write, pread, pwrite and
// ftruncate answer at the edges of the mode's memory, one "call=answer" a line.
// Exits 1 on the first failed call.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static int fd = -1;

static bool fail(const char* what) {
    printf("%s: %s\n", what, strerror(errno));
    fflush(stdout);
    return false;
}

// Prints what was drawn, once shown, and waits for the go-ahead.
static bool shown(const char* name) {
    uint32_t crtc = 0;
    if (ioctl(fd, FBIO_WAITFORVSYNC, &crtc) != 0 || ioctl(fd, FBIO_WAITFORVSYNC, &crtc) != 0) {
        return fail("FBIO_WAITFORVSYNC");
    }
    printf("%s\n", name);
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != nullptr;
}

// Fills the visible picture of the mode in force, read from the device, with pixel.
static bool fill(uint8_t* memory, uint32_t pixel, uint32_t depth) {
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        return fail("FBIOGET_VSCREENINFO");
    }
    if (var.bits_per_pixel != depth) {
        printf("the mode has %u bits per pixel, not %u\n", var.bits_per_pixel, depth);
        return false;
    }
    const uint32_t bytes = depth / 8;
    for (uint32_t y = 0; y < var.yres; y++) {
        for (uint32_t x = 0; x < var.xres; x++) {
            memcpy(memory + static_cast<size_t>(y) * fix.line_length + x * bytes, &pixel, bytes);
        }
    }
    return true;
}

// Sets RGB565 with yres_virtual pictures of lines, or vyx's own mode (native) as it was at the start.
static bool set_mode(const fb_var_screeninfo& native, bool rgb565, uint32_t pictures) {
    fb_var_screeninfo var = native;
    if (rgb565) {
        var.bits_per_pixel = 16;
        var.red = {11, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {0, 5, 0};
        var.transp = {0, 0, 0};
        var.yres_virtual = native.yres * pictures;
    }
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &var) != 0) {
        return fail("FBIOPUT_VSCREENINFO");
    }
    return true;
}

// Runs fbset with its arguments in a process of its own, to its end.
static bool fbset(const char* first, const char* second) {
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        execlp("fbset", "fbset", first, second, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("fbset %s %s failed\n", first, second);
        return false;
    }
    return true;
}

// A call's answer as the C library gives it: the number, or the errno's name.
static void answer(const char* call, long result) {
    const int error = errno;
    if (result >= 0) {
        printf("%s=%ld\n", call, result);
    } else {
        printf("%s=%s\n", call,
               error == EINVAL   ? "EINVAL"
               : error == ENXIO  ? "ENXIO"
               : error == ENOSPC ? "ENOSPC"
               : error == EFBIG  ? "EFBIG"
               : error == EBADF  ? "EBADF"
                                 : strerror(error));
    }
}

// The edges of an RGB565 mode's memory, its smem_len bytes.
static bool edges() {
    fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        return fail("FBIOGET_FSCREENINFO");
    }
    const off_t size = fix.smem_len;
    printf("smem_len=%ld\n", static_cast<long>(size));
    std::vector<char> buffer(size + 1, 'a');
    char back[16] = {};
    answer("lseek 0 SEEK_END", lseek(fd, 0, SEEK_END));
    answer("lseek -1 SEEK_END", lseek(fd, -1, SEEK_END));
    answer("lseek 0 SEEK_DATA", lseek(fd, 0, SEEK_DATA));
    answer("lseek 0 SEEK_HOLE", lseek(fd, 0, SEEK_HOLE));
    answer("lseek end SEEK_SET", lseek(fd, size, SEEK_SET));
    answer("read at the end", read(fd, back, 10));
    answer("write at the end", write(fd, buffer.data(), 10));
    answer("write nothing at the end", write(fd, buffer.data(), 0));
    answer("lseek 1 SEEK_CUR", lseek(fd, 1, SEEK_CUR));
    answer("write past the end", write(fd, buffer.data(), 10));
    answer("read past the end", read(fd, back, 10));
    answer("lseek -11 SEEK_CUR", lseek(fd, -11, SEEK_CUR));
    answer("write up to the end", write(fd, "0123456789", 10));
    answer("position", lseek(fd, 0, SEEK_CUR));
    answer("pread over the end", pread(fd, back, 10, size - 10));
    printf("read back %.10s\n", back);
    answer("pwrite over the end", pwrite(fd, buffer.data(), 10, size - 5));
    answer("pwrite more than the memory", pwrite(fd, buffer.data(), size + 1, 0));
    answer("pwrite more than the memory at the end", pwrite(fd, buffer.data(), size + 1, size));
    answer("pread at -1", pread(fd, back, 1, -1));
    answer("pread past the end", pread(fd, back, 1, size + 100));
    answer("position after them", lseek(fd, 0, SEEK_CUR));
    answer("ftruncate", ftruncate(fd, 0));
    const int reading = open("/dev/fb0", O_RDONLY);
    answer("write to a read-only descriptor", write(reading, buffer.data(), 1));
    answer("pread from it", pread(reading, back, 4, 0));
    close(reading);
    return true;
}

static bool run() {
    fb_var_screeninfo native;
    fb_fix_screeninfo fix;
    if (ioctl(fd, FBIOGET_VSCREENINFO, &native) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        return fail("FBIOGET_VSCREENINFO");
    }
    void* first = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (first == MAP_FAILED) {
        return fail("mmap");
    }
    uint8_t* memory = static_cast<uint8_t*>(first);

    if (!set_mode(native, true, 1) || !fill(memory, 0xF800, 16) || !shown("own rgb565 red")) {
        return false;
    }

    fb_fix_screeninfo tall;
    if (!set_mode(native, true, 3) || ioctl(fd, FBIOGET_FSCREENINFO, &tall) != 0) {
        return fail("FBIOGET_FSCREENINFO");
    }
    void* second = mmap(nullptr, tall.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (second == MAP_FAILED) {
        return fail("mmap of three pictures");
    }
    uint8_t* three = static_cast<uint8_t*>(second);
    if (!set_mode(native, false, 1) || !fill(memory, 0xFFFF00, 32)) {
        return false;
    }
    uint32_t seen = 0;
    memcpy(&seen, three + fix.smem_len - 4, 4);
    three[tall.smem_len - 1] = 1;
    printf("the later mapping's last pixel %06x, past the picture %u\n", seen, three[fix.smem_len]);
    if (!shown("own native yellow")) {
        return false;
    }
    munmap(second, tall.smem_len);

    if (!fbset("-depth", "16") || !fill(memory, 0x001F, 16) || !shown("other rgb565 blue")) {
        return false;
    }
    if (!fbset("-depth", "32") || !fill(memory, 0x00FF00, 32) || !shown("other native green")) {
        return false;
    }
    munmap(first, fix.smem_len);
    return set_mode(native, true, 1) && edges();
}

int main() {
    fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        fail("open /dev/fb0");
        return 1;
    }
    const bool ok = run();
    close(fd);
    return ok ? 0 : 1;
}
