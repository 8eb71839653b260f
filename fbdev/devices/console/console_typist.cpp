#include "devices/console/console_typist.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vyx/input_protocol.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fbdev_names.h"
#include "common/helper_process.h"
#include "common/vyx_input_client.h"
#include "devices/console/console_state.h"

// Set by SIGUSR1, which only the launcher of a command on the console sends, once its command has ended: the
// signals a command's process group gets are ignored, so this one asks the typist to stop.
static volatile sig_atomic_t stopping = 0;

static void stop(int) {
    stopping = 1;
}

static int64_t now_ms() {
    return vyx_monotonic_ns() / 1000000;
}

// Writes what fits; the console drops what a program does not read, as a tty does.
static void put(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t done = write(fd, bytes, count);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        bytes += done;
        count -= static_cast<size_t>(done);
    }
}

struct typist {
    int master = -1;
    int original = -1;
    bool reading_original = true;
    int vyx = -1;
    vyx_input_hello hello = {};  // the connected vyx's, for what it serves
    bool keyboard_said = false;  // vyx was told the console's program holds the keyboard
    int64_t next_try_ms = 0;
    bool replaying = false;  // the state vyx sends after its hello or a drop: keys already held
    console_state* state = nullptr;
    console_keys keys = {};
};

static void take_record(typist* typist, const vyx_input_record& record) {
    // vyx's state ends with the pointer's report, whether or not keys are held.
    if (record.type == EV_SYN) {
        if (record.code == SYN_DROPPED) {
            typist->keys = console_keys();
            typist->replaying = true;
        } else if (record.code == SYN_REPORT) {
            typist->replaying = false;
        }
        return;
    }
    if (record.device != vyx_input_keyboard || record.type != EV_KEY || record.code >= console_state_keys) {
        return;
    }
    if (typist->replaying) {
        if (record.value != 0) {
            typist->keys.down[record.code / 8] |= static_cast<uint8_t>(1 << (record.code % 8));
        }
        return;
    }
    char bytes[64];
    const size_t count = console_state_key(typist->state, &typist->keys, record.code, record.value, bytes);
    put(typist->master, bytes, count);
}

static void read_vyx(typist* typist) {
    vyx_input_record record;
    const ssize_t got = recv(typist->vyx, &record, sizeof record, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof record)) {
        take_record(typist, record);
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // vyx has gone: what it held is let go without typing anything.
    close(typist->vyx);
    typist->vyx = -1;
    typist->keys = console_keys();
    typist->next_try_ms = now_ms() + fbdev_connect_retry_ms;
}

static void try_vyx(typist* typist) {
    if (typist->vyx >= 0 || now_ms() < typist->next_try_ms) {
        return;
    }
    typist->vyx = vyx_input_connect(&typist->hello);
    typist->keyboard_said = false;  // a new vyx knows nothing of the old one's holders
    typist->replaying = true;
    typist->keys = console_keys();
    typist->next_try_ms = now_ms() + fbdev_connect_retry_ms;
}

// How often a change of the keyboard mode, made in the shared page without a word
// to us, is looked for while nothing else wakes the typist.
static const int keyboard_mode_check_ms = 100;

// While the typist runs the console is open; its program holds the keyboard unless it
// set K_OFF, in which the console reads no keys. Escape is then the program's.
static void tell_keyboard_held(typist* typist) {
    const bool held = typist->state->keyboard_mode != K_OFF;
    if (typist->vyx >= 0 && held != typist->keyboard_said &&
        vyx_input_hold_keyboard(typist->vyx, typist->hello, held)) {
        typist->keyboard_said = held;
    }
}

// Copies the program's output to the file the console replaced; false once no
// process holds the console.
static bool pass_output(typist* typist) {
    // A mode the program set before it wrote is told first: what it writes may be
    // what someone waits for before typing.
    tell_keyboard_held(typist);
    char buffer[4096];
    const ssize_t got = read(typist->master, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (got <= 0) {
        return false;
    }
    put(typist->original, buffer, static_cast<size_t>(got));
    return true;
}

// Stopped, what the program wrote before it ended still goes out.
static void pass_what_is_left(typist* typist) {
    char buffer[4096];
    ssize_t got;
    for (int reads = 0; reads < 256 && (got = read(typist->master, buffer, sizeof buffer)) > 0; reads++) {
        put(typist->original, buffer, static_cast<size_t>(got));
    }
}

static void pass_input(typist* typist) {
    char buffer[4096];
    const ssize_t got = read(typist->original, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        typist->reading_original = false;
        return;
    }
    put(typist->master, buffer, static_cast<size_t>(got));
}

// Whoever makes the terminal raw must put it back even if killed: a child that
// outlives the typist, holding only the terminal and the modes to put back, hears
// the typist's end on a pipe: a byte if the typist put the modes back itself, the
// pipe's end alone if it died first. The pipe's writing end in *told, the child's
// pid or -1 (then the typist goes on without one).
static pid_t start_restorer(int terminal, const termios& saved, int master, int* told) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls. The signals the typist ignores, this ignores
        // too; out of the command's session, a SIGKILL of its group leaves it here.
        setsid();
        close(master);
        close(pipe_ends[1]);
        char byte;
        ssize_t got;
        while ((got = read(pipe_ends[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got == 0) {
            tcsetattr(terminal, TCSANOW, &saved);
        }
        _exit(0);
    }
    close(pipe_ends[0]);
    if (child < 0) {
        close(pipe_ends[1]);
        return -1;
    }
    *told = pipe_ends[1];
    return child;
}

static bool parse(const char* text, int* numbers) {
    for (int i = 0; i < 3; i++) {
        char* end = nullptr;
        const long value = strtol(text, &end, 10);
        if (end == text || value < 0 || value > 65535 || *end != (i < 2 ? ':' : '\0')) {
            return false;
        }
        numbers[i] = static_cast<int>(value);
        text = end + 1;
    }
    return true;
}

int console_typist_run(const char* text) {
    int numbers[3];
    if (!parse(text, numbers)) {
        fprintf(stderr, "vyx-fbdev: started as a console without its descriptors\n");
        return 1;
    }
    // The program's signals, from its terminal or to its process group, are the
    // program's: the typist stays in the group (its reads of the terminal are then the
    // foreground job's, as the program's were) to pass the program's last output on and
    // put the terminal back once the program has let go of the console.
    helper_process_ignore_group_signals();
    // Taken only inside ppoll, so a request between two looks is not lost.
    sigset_t asked, waiting;
    sigemptyset(&asked);
    sigaddset(&asked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &asked, &waiting);
    sigdelset(&waiting, SIGUSR1);
    struct sigaction on_stop = {};
    on_stop.sa_handler = stop;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGUSR1, &on_stop, nullptr);
    typist typist;
    typist.master = numbers[0];
    typist.original = numbers[2];
    void* mapped = mmap(nullptr, sizeof(console_state), PROT_READ | PROT_WRITE, MAP_SHARED, numbers[1], 0);
    close(numbers[1]);
    if (mapped == MAP_FAILED) {
        fprintf(stderr, "vyx-fbdev: the console's state: %s\n", strerror(errno));
        return 1;
    }
    typist.state = static_cast<console_state*>(mapped);
    fcntl(typist.master, F_SETFL, fcntl(typist.master, F_GETFL) | O_NONBLOCK);
    // A terminal passes each key on as typed, and still makes the program's
    // signals from ^C and ^Z; the console's own modes do the rest.
    termios saved;
    const bool terminal = tcgetattr(typist.original, &saved) == 0;
    int told = -1;
    const pid_t restorer = terminal ? start_restorer(typist.original, saved, typist.master, &told) : -1;
    if (terminal) {
        termios raw = saved;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(typist.original, TCSANOW, &raw);
    }
    while (!stopping) {
        try_vyx(&typist);
        tell_keyboard_held(&typist);
        pollfd polled[3] = {{typist.master, POLLIN, 0},
                            {typist.reading_original ? typist.original : -1, POLLIN, 0},
                            {typist.vyx, POLLIN, 0}};
        const timespec check = {0, (typist.vyx >= 0 ? keyboard_mode_check_ms : fbdev_connect_retry_ms) * 1000000L};
        const int ready = ppoll(polled, 3, &check, &waiting);
        if (ready < 0) {
            continue;
        }
        if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pass_output(&typist)) {
            break;
        }
        if ((polled[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            pass_input(&typist);
        }
        if (typist.vyx >= 0 && (polled[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_vyx(&typist);
        }
    }
    if (stopping) {
        pass_what_is_left(&typist);
    }
    if (terminal) {
        tcsetattr(typist.original, TCSANOW, &saved);
    }
    if (restorer > 0) {
        const char restored = 'x';
        const ssize_t written = write(told, &restored, 1);
        (void)written;  // if not, the restorer puts back the same modes
        close(told);
        while (waitpid(restorer, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (typist.vyx >= 0) {
        close(typist.vyx);
    }
    munmap(mapped, sizeof(console_state));
    close(typist.original);
    close(typist.master);
    return 0;
}
