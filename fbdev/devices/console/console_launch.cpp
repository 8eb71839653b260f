/*
 * Builds a pseudo-terminal and a shared memory page, hands both to a forked helper, and later ends
 * that helper. console_launch_open sizes the terminal, fills the page, duplicates the slave side
 * and forks last, so the child starts with everything in place; a failure on the way is undone
 * through console_launch_close. Closing and stopping are separate steps: the first drops
 * descriptors, the second signals the child and waits for it.
 */
#include "devices/console/console_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/fbdev_descriptors.h"
#include "common/fbdev_names.h"
#include "devices/console/console_state.h"

static void close_if_open(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The typist on the master side, the page and original as its fds 3, 4 and 5.
static pid_t start_typist(const char* typist_path, int master, int page, int original) {
    // The numbers are the slots that kept[] is moved to in order, so master is 3, page 4 and
    // original 5. Change the array and this string together.
    static char setting[] = FBDEV_TYPIST_VARIABLE "=3:4:5";
    char* const arguments[] = {const_cast<char*>("vyx-fbdev"), nullptr};
    char* const environment[] = {setting, nullptr};
    const int kept[3] = {master, page, original};
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (!fbdev_descriptors_to_slots(kept, 3)) {
            _exit(127);
        }
        syscall(SYS_close_range, 6, ~0U, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            if (null > 2) {
                close(null);
            }
        }
        execve(typist_path, arguments, environment);
        _exit(127);
    }
    return child;
}

bool console_launch_open(console_launch* console, fbdev_size screen, int original, const char* typist_path) {
    int master = -1;
    void* mapped = MAP_FAILED;
    struct stat status;
    winsize size = {};
    // Cells are 8 by 16 pixels and a partial cell is dropped: 1920x1080 gives 240 columns and 67
    // rows.
    size.ws_col = static_cast<unsigned short>(screen.width / 8);
    size.ws_row = static_cast<unsigned short>(screen.height / 16);
    console->page = static_cast<int>(syscall(SYS_memfd_create, console_state_page_name, MFD_CLOEXEC));
    // Each step runs only if those before it succeeded, which leaves errno from the step that
    // failed. The slave can be opened only after unlockpt.
    bool made = console->page >= 0 && ftruncate(console->page, sizeof(console_state)) == 0 &&
                (mapped = mmap(nullptr, sizeof(console_state), PROT_READ | PROT_WRITE, MAP_SHARED, console->page, 0)) !=
                    MAP_FAILED;
    made = made && (master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0 && grantpt(master) == 0 &&
           unlockpt(master) == 0;
    char name[128];
    made = made && ptsname_r(master, name, sizeof name) == 0 &&
           (console->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0 && fstat(console->slave, &status) == 0 &&
           ioctl(console->slave, TIOCSWINSZ, &size) == 0;
    if (made) {
        console_state_init(static_cast<console_state*>(mapped), static_cast<uint64_t>(status.st_rdev));
        // A slave side kept by every process of the command, as the preload keeps
        // one: the console outlives a close of the program's standard descriptors.
        console->keeper = fcntl(console->slave, F_DUPFD_CLOEXEC, 3);
        made = console->keeper >= 0 && fbdev_descriptor_move_high(&console->keeper, false) &&
               fbdev_descriptor_move_high(&console->page, false);
    }
    made = made && (console->typist = start_typist(typist_path, master, console->page, original)) > 0;
    // Saved here because the munmap and close calls below may overwrite errno before the caller
    // sees it.
    const int error = errno;
    if (mapped != MAP_FAILED) {
        munmap(mapped, sizeof(console_state));
    }
    close_if_open(&master);
    if (!made) {
        console->typist = -1;
        console_launch_close(console);
        errno = error;
    }
    return made;
}

void console_launch_close(console_launch* console) {
    close_if_open(&console->keeper);
    close_if_open(&console->slave);
    close_if_open(&console->page);
}

void console_launch_stop(console_launch* console) {
    // A pid of 0 or -1 would make kill signal our process group or every process we may signal, so
    // a console without a typist stops here.
    if (console->typist <= 0) {
        return;
    }
    // It ignores what the command's process group is sent; this asks it alone.
    kill(console->typist, SIGUSR1);
    while (waitpid(console->typist, nullptr, 0) < 0 && errno == EINTR) {
    }
    console->typist = -1;
}
