// The relay against a stand-in for vyx's socket (in this test's own network
// namespace), read by python3-evdev with our library preloaded: what it does when
// vyx goes away with keys held, when a vyx of another size answers, when the next
// one of the right size comes, and that it ends once no process can use it.
#include "devices/input/input_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/input/input_model.h"
#include "harness.h"

static const char library[] = FBDEV_LIBRARY;

// Prints what a program sees of the keyboard: the keys held as it opens, then each key event.
static const char reader_script[] = R"(
import evdev
from evdev import ecodes as e
import time
keyboard = evdev.InputDevice('/dev/input/event0')
for tries in range(400):  # until the relay has taken in what vyx holds
    if keyboard.active_keys():
        break
    time.sleep(0.05)
print('held', keyboard.active_keys(), flush=True)
for ev in keyboard.read_loop():
    if ev.type == e.EV_KEY:
        print('key', ev.code, ev.value, flush=True)
    elif ev.type == e.EV_SYN and ev.code == e.SYN_DROPPED:
        print('dropped', flush=True)
)";

// Reads the touchscreen and, once a finger is down on it, opens the pointer and asks its ranges, as libinput
// does; prints each key event of either.
static const char switch_script[] = R"(
import evdev, select
from evdev import ecodes as e
touch = evdev.InputDevice('/dev/input/event2')
print('touch open', flush=True)
devices = {touch.fd: ('touch', touch)}
pointer = None
while True:
    ready, _, _ = select.select(list(devices), [], [])
    for fd in ready:
        name, device = devices[fd]
        for ev in device.read():
            if ev.type == e.EV_KEY:
                print(name, 'key', ev.code, ev.value, flush=True)
            if ev.type == e.EV_ABS and ev.code == e.ABS_MT_TRACKING_ID:
                print(name, 'tracking', ev.value, flush=True)
            if name == 'touch' and ev.type == e.EV_KEY and ev.value == 1 and pointer is None:
                pointer = evdev.InputDevice('/dev/input/event1')
                pointer.absinfo(e.ABS_X)
                devices[pointer.fd] = ('pointer', pointer)
                print('pointer open', flush=True)
)";

class InputRelay : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s%u", VYX_INPUT_SOCKET_PREFIX,
                                    static_cast<unsigned>(getuid()));
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)),
                  0);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    void TearDown() override {
        kill_child(&reader_);
        if (peer_ >= 0) {
            close(peer_);
        }
        close(listener_);
    }
    // The relay's next connection, greeted as a vyx of width x height.
    bool accept_relay(uint32_t width, uint32_t height) {
        if (peer_ >= 0) {
            close(peer_);
        }
        pollfd waiting = {listener_, POLLIN, 0};
        if (poll(&waiting, 1, 20000) != 1) {
            return false;
        }
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const vyx_input_hello hello = {VYX_INPUT_MAGIC, VYX_INPUT_HELLO_VERSION, width, height, VYX_INPUT_VERSION, 0};
        return peer_ >= 0 && send(peer_, &hello, sizeof hello, 0) == sizeof hello;
    }
    void send_record(uint16_t type, uint16_t code, int32_t value, uint16_t device = vyx_input_keyboard) {
        vyx_input_record record = {};
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        record.time_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        record.device = device;
        record.type = type;
        record.code = code;
        record.value = value;
        ASSERT_EQ(send(peer_, &record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
    }
    // A frame of one key or button of device: the key's event, then SYN_REPORT.
    void send_key(uint16_t code, int32_t value, uint16_t device = vyx_input_keyboard) {
        send_record(EV_KEY, code, value, device);
        send_record(EV_SYN, SYN_REPORT, 0, device);
    }
    void expect_line(const std::string& line) {
        EXPECT_TRUE(wait_for_line(reader_.stdout_path, line, 20000))
            << "no \"" << line << "\" in:\n"
            << read_file(reader_.stdout_path) << read_file(reader_.stderr_path);
    }
    int listener_ = -1;
    int peer_ = -1;
    child_process reader_;
};

TEST_F(InputRelay, FollowsVyxAwayAndBackAndEndsWithItsLastUser) {
    // The relay's one line goes where our stderr goes: a file, for the while.
    const std::string errors = "/tmp/relay-errors";
    const int saved_stderr = dup(STDERR_FILENO);
    const int errors_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errors_fd, 0);
    dup2(errors_fd, STDERR_FILENO);
    const bool started = input_relay_start(320, 240);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(errors_fd);
    ASSERT_TRUE(started);
    const char* relay_value = getenv(FBDEV_INPUT_VARIABLE);
    ASSERT_NE(relay_value, nullptr);
    int control = -1, page = -1;
    ASSERT_EQ(sscanf(relay_value, "%d:%*u:%d", &control, &page), 2);

    ASSERT_TRUE(accept_relay(320, 240));
    send_key(KEY_A, 1);  // held before any program opens the keyboard
    spawn_options options;
    options.set_env = {std::string("LD_PRELOAD=") + library};
    reader_ = spawn({"/usr/bin/python3", "-u", "-c", reader_script}, options);
    expect_line("held [30]");

    // vyx gone with A held: the program sees A released.
    close(peer_);
    peer_ = -1;
    expect_line("key 30 0");

    // A vyx of another size: not used, said once.
    ASSERT_TRUE(accept_relay(640, 480));
    char byte;
    EXPECT_EQ(recv(peer_, &byte, 1, 0), 0) << "the relay stayed connected to a vyx of another size";
    EXPECT_EQ(read_file(errors),
              "vyx-fbdev: vyx now shows 640x480, not 320x240; no input until a vyx of that size runs\n");

    // The next vyx of our size: its keys reach the same descriptor, and its
    // SYN_DROPPED too.
    ASSERT_TRUE(accept_relay(320, 240));
    send_key(KEY_B, 1);
    send_key(KEY_B, 0);
    expect_line("key 48 1");
    expect_line("key 48 0");
    send_record(EV_SYN, SYN_DROPPED, 0);
    send_key(KEY_C, 1);
    expect_line("dropped");
    expect_line("key 46 1");
    EXPECT_EQ(read_file(reader_.stdout_path).find("key 30 1"), std::string::npos) << "A pressed again";

    // The program ends, and with our own copies closed no process can open the
    // devices any more: the relay hangs up on vyx and is gone.
    kill_child(&reader_);
    close(control);
    close(page);
    unsetenv(FBDEV_INPUT_VARIABLE);
    pollfd hangup = {peer_, POLLIN, 0};
    ASSERT_EQ(poll(&hangup, 1, 20000), 1);
    // First it told this vyx, new to it, that the program held the keyboard, then that it let go.
    for (const uint32_t kind : {VYX_INPUT_HOLD_KEYBOARD, VYX_INPUT_LEAVE_KEYBOARD}) {
        vyx_input_request request = {};
        ASSERT_EQ(recv(peer_, &request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
        EXPECT_EQ(request.magic, VYX_INPUT_MAGIC);
        EXPECT_EQ(request.kind, kind);
    }
    EXPECT_EQ(recv(peer_, &byte, 1, 0), 0);
    const bool reaped = wait_until([] { return waitpid(-1, nullptr, WNOHANG) > 0; }, 20000);
    EXPECT_TRUE(reaped) << "the relay did not end";
}

// A process that opens the pointer while a finger is down on its touchscreen gets the click from the pointer from
// then on; its touchscreen gets the finger's release at once, so that nothing stays held there, and no more.
TEST_F(InputRelay, AProcessOpeningThePointerMidTouchGetsTheTouchReleasedAndThePointerAlone) {
    ASSERT_TRUE(input_relay_start(320, 240));
    ASSERT_TRUE(accept_relay(320, 240));
    spawn_options options;
    options.set_env = {std::string("LD_PRELOAD=") + library};
    reader_ = spawn({"/usr/bin/python3", "-u", "-c", switch_script}, options);
    expect_line("touch open");
    // The left button down at (10, 20): vyx reports it as the pointer and as a finger.
    const uint16_t pointer = vyx_input_pointer, touch = vyx_input_touch;
    send_record(EV_ABS, ABS_X, 10, pointer);
    send_record(EV_ABS, ABS_Y, 20, pointer);
    send_key(BTN_LEFT, 1, pointer);
    send_record(EV_ABS, ABS_MT_TRACKING_ID, 1, touch);
    send_record(EV_ABS, ABS_MT_POSITION_X, 10, touch);
    send_record(EV_ABS, ABS_MT_POSITION_Y, 20, touch);
    send_record(EV_KEY, BTN_TOUCH, 1, touch);
    send_record(EV_ABS, ABS_X, 10, touch);
    send_record(EV_ABS, ABS_Y, 20, touch);
    send_record(EV_SYN, SYN_REPORT, 0, touch);
    expect_line("touch key 330 1");
    expect_line("pointer open");
    expect_line("touch tracking -1");
    expect_line("touch key 330 0");
    // The button let go: the pointer's, and nothing more of the touchscreen's.
    send_key(BTN_LEFT, 0, pointer);
    send_record(EV_ABS, ABS_MT_TRACKING_ID, -1, touch);
    send_record(EV_KEY, BTN_TOUCH, 0, touch);
    send_record(EV_SYN, SYN_REPORT, 0, touch);
    // The next press too: after it, whatever the touchscreen would have had is there.
    send_key(BTN_LEFT, 1, pointer);
    send_record(EV_ABS, ABS_MT_TRACKING_ID, 2, touch);
    send_record(EV_KEY, BTN_TOUCH, 1, touch);
    send_record(EV_SYN, SYN_REPORT, 0, touch);
    send_key(KEY_A, 1);  // a frame of the keyboard, which no stream here reads, then the pointer's
    send_key(BTN_LEFT, 0, pointer);
    const auto releases = [&] {
        const std::string text = read_file(reader_.stdout_path);
        size_t count = 0;
        for (size_t at = text.find("pointer key 272 0"); at != std::string::npos;
             at = text.find("pointer key 272 0", at + 1)) {
            count++;
        }
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return releases() == 2; }, 20000)) << read_file(reader_.stdout_path);
    const std::string seen = read_file(reader_.stdout_path);
    EXPECT_EQ(seen,
              "touch open\ntouch tracking 1\ntouch key 330 1\npointer open\ntouch tracking -1\ntouch key 330 0\n"
              "pointer key 272 0\npointer key 272 1\npointer key 272 0\n");
}
