// A program under vyx-fbdev that hands the devices bad pointers, beside a running
// vyx: every fb, evdev, console and KMS request that takes a pointer answers
// EFAULT for null, a small number, an unmapped page and (for a request the driver
// writes) a read-only page or one its argument runs off, as the kernel does; the
// program lives on, its good requests answered as before; also where a seccomp
// profile denies process_vm_readv and process_vm_writev.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fbdev_beside_vyx.h"

static const char pointer_probe[] = POINTER_PROBE;
static const char deny_process_vm[] = DENY_PROCESS_VM;

// The probe's bad calls: 3 kinds of pointer for each request, a 4th (read-only)
// for those the driver writes. fb: 8 requests, 4 written; evdev: 18, 15 written;
// console: 17, 14 written; KMS: 3, 3 written. Then 4 ways to stat /dev/fb0 and a
// ttyname_r of the console, into a small number; and 5 arguments running off their
// page (2 fb, 1 evdev, 1 console, 1 KMS).
static const int bad_calls = 3 * (8 + 18 + 17 + 3) + (4 + 15 + 14 + 3) + 5 + 5;

// The same requests made right, in a 640 x 480 vyx.
static const char valid_answers[] =
    "valid FBIOGET_VSCREENINFO xres: 640\n"
    "valid FBIOPUT_VSCREENINFO yres: 480\n"
    "valid FBIOGET_FSCREENINFO line_length: 2560\n"
    "valid FBIOGET_CON2FBMAP framebuffer: 0\n"
    "valid FBIOPAN_DISPLAY result: 0\n"
    "valid FBIOGETCMAP result: 0\n"
    "valid stat /dev/fb0 major: 29\n"
    "valid EVIOCGNAME: 13 vyx keyboard\n"
    "valid EVIOCGABS(ABS_X) maximum: 639\n"
    "valid EVIOCGMTSLOTS result: 0\n"
    "valid EVIOCSREP result: 0\n"
    "valid EVIOCGREP delay: 250\n"
    "valid ttyname_r: 0 /dev/tty1\n"
    "valid KDGKBENT value: 2913\n"
    "valid KDGKBSENT: 4 bytes\n"
    "valid VT_GETSTATE v_active: 1\n"
    "valid KDGKBMODE mode: 3\n"
    "valid DRM_IOCTL_GET_CAP value: 1\n"
    "valid DRM_IOCTL_MODE_GETRESOURCES count_crtcs: 1\n";

class FbdevPointers : public FbdevBesideVyx {
protected:
    // Checks the probe's output after its first skip lines: every bad call EFAULT,
    // the good ones answered, the program alive at the end.
    void expect_probe_output(const std::string& out, int skip) {
        std::istringstream lines(out);
        std::string line, valid;
        int efaults = 0;
        const std::string efault = ": errno EFAULT";
        for (int i = 0; i < skip && std::getline(lines, line); i++) {
        }
        while (std::getline(lines, line)) {
            if (line.rfind("valid ", 0) == 0 || line == "alive") {
                valid += line + "\n";
            } else if (line.size() > efault.size() &&
                       line.compare(line.size() - efault.size(), efault.size(), efault) == 0) {
                efaults++;
            } else {
                ADD_FAILURE() << "not EFAULT: " << line;
            }
        }
        EXPECT_EQ(efaults, bad_calls) << out;
        EXPECT_EQ(valid, std::string(valid_answers) + "alive\n") << out;
    }
};

TEST_F(FbdevPointers, GoodPointersAreAnsweredAsTheyAlwaysWere) {
    ASSERT_EQ(run({pointer_probe, "valid"}), 0) << read_file(program_.stderr_path);
    EXPECT_EQ(read_file(program_.stdout_path), std::string(valid_answers) + "alive\n");
}

TEST_F(FbdevPointers, EveryBadPointerIsEfaultAndTheProgramLives) {
    ASSERT_EQ(run({pointer_probe}), 0) << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    expect_probe_output(read_file(program_.stdout_path), 0);
}

TEST_F(FbdevPointers, WhereProcessVmCallsAreDeniedTheAnswersAreTheSame) {
    ASSERT_EQ(run({deny_process_vm, pointer_probe, "denied"}), 0)
        << read_file(program_.stdout_path) << read_file(program_.stderr_path);
    const std::string out = read_file(program_.stdout_path);
    // The filter holds: our copies cannot have used them.
    const std::string denied = "process_vm_readv self: errno EPERM\nprocess_vm_writev self: errno EPERM\n";
    ASSERT_EQ(out.substr(0, denied.size()), denied) << out;
    expect_probe_output(out, 2);
}
