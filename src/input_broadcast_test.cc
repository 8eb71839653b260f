// The input socket with real connections: what a new peer gets, a peer that never
// reads, another user's connection, hang-ups, many peers, a name already taken, and
// the present records a peer asks for.
#include "input_broadcast.h"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/vyx_input_client.h"
#include "harness.h"

namespace {

// A name of this test process's own, so that runs side by side do not meet.
std::string test_name(const char* tag) {
    return std::string("vyx-input-test-") + tag + "-" + std::to_string(getpid());
}

int connect_to(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One message; its size, 0 at the end, -1 when none came within timeout_ms.
ssize_t receive(int fd, void* buffer, size_t size, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return -1;
    }
    return recv(fd, buffer, size, MSG_DONTWAIT);
}

void expect_hello(int fd, uint32_t width, uint32_t height) {
    char buffer[64];
    ASSERT_EQ(receive(fd, buffer, sizeof buffer, 5000), static_cast<ssize_t>(sizeof(vyx_input_hello)));
    vyx_input_hello hello;
    memcpy(&hello, buffer, sizeof hello);
    EXPECT_EQ(hello.magic, VYX_INPUT_MAGIC);
    // Version 1 where peers of version 1 look, the version served after it.
    EXPECT_EQ(hello.version, 1u);
    EXPECT_EQ(hello.served, VYX_INPUT_VERSION);
    EXPECT_EQ(hello.width, width);
    EXPECT_EQ(hello.height, height);
}

// Reads records until none is waiting.
std::vector<vyx_input_record> drain(int fd) {
    std::vector<vyx_input_record> records;
    char buffer[64];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) {
            return records;
        }
        EXPECT_EQ(got, static_cast<ssize_t>(sizeof(vyx_input_record)));
        vyx_input_record record;
        memcpy(&record, buffer, sizeof record);
        records.push_back(record);
    }
}

bool is(const vyx_input_record& r, int device, int type, int code, int value) {
    return r.device == device && r.type == type && r.code == code && r.value == value;
}

// A frame of the pointer: the wheel turned by value.
input_batch wheel_batch(int value) {
    input_batch batch;
    batch.records[0] = vyx_input_record();
    batch.records[0].time_ns = value;
    batch.records[0].device = vyx_input_pointer;
    batch.records[0].type = EV_REL;
    batch.records[0].code = REL_WHEEL;
    batch.records[0].value = value;
    batch.records[1] = batch.records[0];
    batch.records[1].type = EV_SYN;
    batch.records[1].code = SYN_REPORT;
    batch.records[1].value = 0;
    batch.count = 2;
    return batch;
}

class Broadcast : public testing::Test {
protected:
    void SetUp() override {
        input_state_init(&state_, 640, 480);
        name_ = test_name(testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(input_broadcast_open(&broadcast_, name_.c_str(), 640, 480)) << strerror(errno);
    }
    void TearDown() override {
        for (int fd : clients_) {
            close(fd);
        }
        input_broadcast_close(&broadcast_);
        EXPECT_EQ(broadcast_.listener, -1);
    }
    int client() {
        const int fd = connect_to(name_);
        EXPECT_GE(fd, 0) << strerror(errno);
        clients_.push_back(fd);
        return fd;
    }

    input_state state_;
    input_broadcast broadcast_;
    std::string name_;
    std::vector<int> clients_;
};

TEST_F(Broadcast, ListenerIsNonBlockingAndCloseOnExec) {
    EXPECT_NE(fcntl(broadcast_.listener, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(broadcast_.listener, F_GETFD) & FD_CLOEXEC, 0);
    // Nobody waiting: serving returns at once and accepts nothing.
    input_broadcast_serve(&broadcast_, state_, 1);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 0);
}

TEST_F(Broadcast, NewPeerGetsTheHelloThenTheStateThenEachRecord) {
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_Q;
    input_batch ignored;
    input_translate(&state_, e, 1, &ignored);
    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 2);
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
    input_broadcast_send(&broadcast_, state_, wheel_batch(3));
    // Arrived by the time send returns: the same machine, the same socket.
    const std::vector<vyx_input_record> records = drain(fd);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_TRUE(is(records[0], vyx_input_keyboard, EV_KEY, KEY_Q, 1));
    EXPECT_TRUE(is(records[1], vyx_input_keyboard, EV_SYN, SYN_REPORT, 0));
    EXPECT_TRUE(is(records[2], vyx_input_pointer, EV_ABS, ABS_X, 0));
    EXPECT_TRUE(is(records[3], vyx_input_pointer, EV_ABS, ABS_Y, 0));
    EXPECT_TRUE(is(records[4], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    EXPECT_TRUE(is(records[5], vyx_input_pointer, EV_REL, REL_WHEEL, 3));
    EXPECT_TRUE(is(records[6], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    EXPECT_EQ(records[0].time_ns, 2);
    EXPECT_EQ(records[5].time_ns, 3);
}

TEST_F(Broadcast, PeerThatNeverReadsLosesRecordsThenGetsSynDroppedAndTheState) {
    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
    // Far more than any socket buffer holds; every call returns at once.
    const int sent = 20000;
    for (int i = 1; i <= sent; ++i) {
        input_broadcast_send(&broadcast_, state_, wheel_batch(i));
    }
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), 1);
    EXPECT_TRUE(broadcast_.peers[0].dropping);
    std::vector<vyx_input_record> records = drain(fd);
    // Room again: the next frame's serve resends the state, then records flow.
    input_broadcast_serve(&broadcast_, state_, sent + 1);
    EXPECT_FALSE(broadcast_.peers[0].dropping);
    input_broadcast_send(&broadcast_, state_, wheel_batch(sent + 2));
    const std::vector<vyx_input_record> more = drain(fd);
    records.insert(records.end(), more.begin(), more.end());

    // The state, then the wheel's frames 1, 2, ... up to where they stopped fitting.
    ASSERT_GT(records.size(), 10u);
    ASSERT_TRUE(is(records[0], vyx_input_pointer, EV_ABS, ABS_X, 0));
    ASSERT_TRUE(is(records[2], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    size_t i = 3;
    int expected = 1;
    while (i + 1 < records.size() && is(records[i], vyx_input_pointer, EV_REL, REL_WHEEL, expected) &&
           is(records[i + 1], vyx_input_pointer, EV_SYN, SYN_REPORT, 0)) {
        i += 2;
        ++expected;
    }
    ASSERT_GT(expected, 10) << "too few records fitted before the loss";
    ASSERT_LT(expected, sent) << "nothing was lost";
    // The frame cut short by the loss, if its first record still fitted.
    if (is(records[i], vyx_input_pointer, EV_REL, REL_WHEEL, expected)) {
        ++i;
    }
    // Then SYN_DROPPED for every device, the state again, and the records from there on.
    ASSERT_EQ(records.size(), i + 3 + 3 + 2);
    for (int device = 0; device < vyx_input_device_count; ++device) {
        EXPECT_TRUE(is(records[i + device], device, EV_SYN, SYN_DROPPED, 0)) << device;
    }
    EXPECT_TRUE(is(records[i + 3], vyx_input_pointer, EV_ABS, ABS_X, 0));
    EXPECT_TRUE(is(records[i + 4], vyx_input_pointer, EV_ABS, ABS_Y, 0));
    EXPECT_TRUE(is(records[i + 5], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    EXPECT_TRUE(is(records[i + 6], vyx_input_pointer, EV_REL, REL_WHEEL, sent + 2));
    EXPECT_TRUE(is(records[i + 7], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
}

TEST_F(Broadcast, ARecordAfterTheLossResendsTheStateInsteadOfItself) {
    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
    int i = 0;
    while (!broadcast_.peers[0].dropping) {
        input_broadcast_send(&broadcast_, state_, wheel_batch(++i));
        ASSERT_LT(i, 100000) << "the socket never filled";
    }
    // The state and every frame before the i-th, which may have lost only its end.
    const size_t before = drain(fd).size();
    EXPECT_GE(before, 3u + 2u * static_cast<size_t>(i - 1));
    EXPECT_LE(before, 3u + 2u * static_cast<size_t>(i - 1) + 1u);
    // The state sent holds this record's effect already: it is not sent again.
    input_broadcast_send(&broadcast_, state_, wheel_batch(-1));
    const std::vector<vyx_input_record> after = drain(fd);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_TRUE(is(after[0], vyx_input_keyboard, EV_SYN, SYN_DROPPED, 0));
    EXPECT_TRUE(is(after[5], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    EXPECT_FALSE(broadcast_.peers[0].dropping);
}

// How a peer ends: seen by the frame's serve, or by the next send.
class PeerHangUp : public Broadcast, public testing::WithParamInterface<bool> {};

TEST_P(PeerHangUp, ClosesThatPeerAndKeepsServingTheOthers) {
    const int leaving = client();
    const int staying = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), 2);
    close(leaving);
    clients_.erase(clients_.begin());
    if (GetParam()) {
        input_broadcast_serve(&broadcast_, state_, 2);
    } else {
        // MSG_NOSIGNAL: a send to the closed peer must not raise SIGPIPE.
        input_broadcast_send(&broadcast_, state_, wheel_batch(5));
    }
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 1);
    input_broadcast_send(&broadcast_, state_, wheel_batch(6));
    ASSERT_NO_FATAL_FAILURE(expect_hello(staying, 640, 480));
    const std::vector<vyx_input_record> records = drain(staying);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(is(records.back(), vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    EXPECT_TRUE(is(records[records.size() - 2], vyx_input_pointer, EV_REL, REL_WHEEL, 6));
}

INSTANTIATE_TEST_SUITE_P(Ways, PeerHangUp, testing::Values(true, false), [](const testing::TestParamInfo<bool>& row) {
    return std::string(row.param ? "SeenByServe" : "SeenBySend");
});

TEST_F(Broadcast, TwentyPeersEachGetEveryRecord) {
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        fds.push_back(client());
    }
    // A frame takes 16 at most; the rest wait for the next.
    input_broadcast_serve(&broadcast_, state_, 1);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 16);
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), 20);
    const int frames = 50;
    for (int i = 1; i <= frames; ++i) {
        input_broadcast_send(&broadcast_, state_, wheel_batch(i));
    }
    for (int fd : fds) {
        ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
        const std::vector<vyx_input_record> records = drain(fd);
        ASSERT_EQ(records.size(), 3u + 2u * frames);
        for (int i = 1; i <= frames; ++i) {
            EXPECT_TRUE(is(records[1 + 2 * i], vyx_input_pointer, EV_REL, REL_WHEEL, i));
        }
    }
}

TEST_F(Broadcast, PeersBeyondTheBoundAreClosedWithoutAWord) {
    for (int i = 0; i < input_broadcast_max_peers; ++i) {
        client();
    }
    for (int frame = 0; frame < 4; ++frame) {
        input_broadcast_serve(&broadcast_, state_, 1);
    }
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), input_broadcast_max_peers);
    const int extra = client();
    input_broadcast_serve(&broadcast_, state_, 2);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), input_broadcast_max_peers);
    char buffer[64];
    EXPECT_EQ(receive(extra, buffer, sizeof buffer, 5000), 0);
}

TEST_F(Broadcast, AnotherUsersConnectionIsClosedAndGetsNothing) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // Something to overhear: a key held and records sent while the stranger waits.
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_P;
    input_batch ignored;
    input_translate(&state_, e, 1, &ignored);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        const int fd = connect_to(name_);
        if (fd < 0) {
            _exit(11);
        }
        char buffer[64];
        // The end of the connection and not a byte before it.
        _exit(receive(fd, buffer, sizeof buffer, 20000) == 0 ? 0 : 12);
    }
    int status = -1;
    for (int i = 0; i < 2000; ++i) {
        input_broadcast_serve(&broadcast_, state_, 2);
        input_broadcast_send(&broadcast_, state_, wheel_batch(i));
        if (waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        usleep(10000);
    }
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 0);
}

TEST_F(Broadcast, ATakenNameIsRefusedAndFreedOnClose) {
    input_broadcast second;
    errno = 0;
    EXPECT_FALSE(input_broadcast_open(&second, name_.c_str(), 640, 480));
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(second.listener, -1);
    input_broadcast_close(&second);
    // The first still serves.
    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
    input_broadcast_close(&broadcast_);
    ASSERT_TRUE(input_broadcast_open(&second, name_.c_str(), 320, 200)) << strerror(errno);
    const int again = connect_to(name_);
    ASSERT_GE(again, 0);
    clients_.push_back(again);
    input_broadcast_serve(&second, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(again, 320, 200));
    input_broadcast_close(&second);
}

// The relay's own connect against us under the real name (this process has a
// network namespace of its own, from the harness).
TEST(BroadcastName, TheClientOfVyxFbdevConnectsAndReadsTheHello) {
    char name[64];
    input_socket_name(name, sizeof name);
    EXPECT_EQ(std::string(name), "vyx-input-" + std::to_string(getuid()));
    input_broadcast broadcast;
    ASSERT_TRUE(input_broadcast_open(&broadcast, name, 800, 600)) << strerror(errno);
    input_state state;
    input_state_init(&state, 800, 600);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        vyx_input_hello hello = {};
        const int fd = vyx_input_connect(&hello);
        vyx_input_record record = {};
        if (fd < 0 || recv(fd, &record, sizeof record, 0) != sizeof record) {
            _exit(1);
        }
        const uint32_t seen[] = {hello.width, hello.height, record.type, record.code};
        _exit(write(pipe_fds[1], seen, sizeof seen) == sizeof seen ? 0 : 2);
    }
    close(pipe_fds[1]);
    uint32_t seen[4] = {};
    ssize_t got = -1;
    for (int i = 0; i < 1000 && got < 0; ++i) {
        input_broadcast_serve(&broadcast, state, 1);
        pollfd p = {pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            got = read(pipe_fds[0], seen, sizeof seen);
        }
    }
    int status = -1;
    if (got < 0) {
        kill(child, SIGKILL);
    }
    waitpid(child, &status, 0);
    close(pipe_fds[0]);
    input_broadcast_close(&broadcast);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen[0], 800u);
    EXPECT_EQ(seen[1], 600u);
    EXPECT_EQ(seen[2], static_cast<uint32_t>(EV_ABS));
    EXPECT_EQ(seen[3], static_cast<uint32_t>(ABS_X));
}

}  // namespace

namespace {

TEST_F(Broadcast, AReleaseLostInTheDropIsSentAfterSynDropped) {
    SDL_Event press = {};
    press.type = SDL_KEYDOWN;
    press.key.type = SDL_KEYDOWN;
    press.key.keysym.scancode = SDL_SCANCODE_A;
    SDL_Event release = press;
    release.type = SDL_KEYUP;
    release.key.type = SDL_KEYUP;

    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
    input_batch pressed;
    input_translate(&state_, press, 2, &pressed);
    input_broadcast_send(&broadcast_, state_, pressed);
    for (int i = 0; !broadcast_.peers[0].dropping; ++i) {
        input_broadcast_send(&broadcast_, state_, wheel_batch(i));
        ASSERT_LT(i, 100000) << "the socket never filled";
    }
    // The release goes nowhere: the peer still has A held as far as its records say.
    input_batch released;
    input_translate(&state_, release, 3, &released);
    input_broadcast_send(&broadcast_, state_, released);
    const std::vector<vyx_input_record> before = drain(fd);
    ASSERT_GE(before.size(), 6u);
    EXPECT_TRUE(is(before[4], vyx_input_keyboard, EV_KEY, KEY_A, 1));
    for (const vyx_input_record& r : before) {
        EXPECT_FALSE(r.type == EV_KEY && r.value == 0);
    }
    input_broadcast_serve(&broadcast_, state_, 4);
    const std::vector<vyx_input_record> after = drain(fd);
    ASSERT_EQ(after.size(), 3u + 2u + 3u);
    EXPECT_TRUE(is(after[0], vyx_input_keyboard, EV_SYN, SYN_DROPPED, 0));
    EXPECT_TRUE(is(after[3], vyx_input_keyboard, EV_KEY, KEY_A, 0));
    EXPECT_TRUE(is(after[4], vyx_input_keyboard, EV_SYN, SYN_REPORT, 0));
    EXPECT_TRUE(is(after[5], vyx_input_pointer, EV_ABS, ABS_X, 0));
    EXPECT_TRUE(is(after[7], vyx_input_pointer, EV_SYN, SYN_REPORT, 0));
    EXPECT_FALSE(broadcast_.peers[0].dropping);
}

}  // namespace

namespace {

// What a peer sends to ask for present records (or to stop them).
void request(int fd, uint32_t kind) {
    const vyx_input_request message = {VYX_INPUT_MAGIC, kind};
    ASSERT_EQ(send(fd, &message, sizeof message, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof message));
}

bool is_present(const vyx_input_record& r, uint64_t sequence, int64_t time_ns, uint32_t next_read_ns = 0) {
    vyx_present_record present;
    static_assert(sizeof present == sizeof r, "a present record is as long as an input record");
    memcpy(&present, &r, sizeof present);
    return present.device == VYX_INPUT_PRESENTS && present.type == 0xFFFF && present.next_read_ns == next_read_ns &&
           present.sequence == sequence && present.time_ns == time_ns;
}

TEST_F(Broadcast, APresentRecordSaysWhenTheNextFrameReads) {
    const int asking = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(asking, 640, 480));
    drain(asking);
    ASSERT_NO_FATAL_FAILURE(request(asking, VYX_INPUT_ASK_PRESENTS));
    input_broadcast_serve(&broadcast_, state_, 2);
    input_broadcast_presented(&broadcast_, 1, 100, 16666567);
    input_broadcast_presented(&broadcast_, 2, 16666767, 1);
    const std::vector<vyx_input_record> records = drain(asking);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(is_present(records[0], 1, 100, 16666567));
    EXPECT_TRUE(is_present(records[1], 2, 16666767, 1));
}

TEST_F(Broadcast, PresentRecordsGoInOrderToThePeersThatAskedFromTheFrameAfterUntilTheyStop) {
    const int asking = client();
    const int quiet = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(asking, 640, 480));
    ASSERT_NO_FATAL_FAILURE(expect_hello(quiet, 640, 480));
    drain(asking);
    drain(quiet);
    ASSERT_NO_FATAL_FAILURE(request(asking, VYX_INPUT_ASK_PRESENTS));
    // Read at the next frame's serve: this frame's present goes to nobody.
    input_broadcast_presented(&broadcast_, 1, 100);
    EXPECT_TRUE(drain(asking).empty());
    input_broadcast_serve(&broadcast_, state_, 2);
    input_broadcast_send(&broadcast_, state_, wheel_batch(7));
    input_broadcast_presented(&broadcast_, 2, 200);
    input_broadcast_send(&broadcast_, state_, wheel_batch(8));
    input_broadcast_presented(&broadcast_, 3, 300);
    const std::vector<vyx_input_record> records = drain(asking);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_TRUE(is(records[0], vyx_input_pointer, EV_REL, REL_WHEEL, 7));
    EXPECT_TRUE(is_present(records[2], 2, 200));
    EXPECT_TRUE(is(records[3], vyx_input_pointer, EV_REL, REL_WHEEL, 8));
    EXPECT_TRUE(is_present(records[5], 3, 300));
    // The peer that never asked gets exactly the stream it got before there were presents.
    const std::vector<vyx_input_record> others = drain(quiet);
    ASSERT_EQ(others.size(), 4u);
    EXPECT_TRUE(is(others[0], vyx_input_pointer, EV_REL, REL_WHEEL, 7));
    EXPECT_TRUE(is(others[2], vyx_input_pointer, EV_REL, REL_WHEEL, 8));
    // Asking twice is asking once; stopping takes effect at the next serve.
    ASSERT_NO_FATAL_FAILURE(request(asking, VYX_INPUT_ASK_PRESENTS));
    input_broadcast_serve(&broadcast_, state_, 3);
    EXPECT_EQ(broadcast_.present_peers, 1);
    ASSERT_NO_FATAL_FAILURE(request(asking, VYX_INPUT_STOP_PRESENTS));
    input_broadcast_serve(&broadcast_, state_, 4);
    EXPECT_EQ(broadcast_.present_peers, 0);
    input_broadcast_presented(&broadcast_, 4, 400);
    EXPECT_TRUE(drain(asking).empty());
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 2);
}

// Whatever a peer sends that is no request ends it as a hang-up does, asking or not.
TEST_F(Broadcast, AMessageThatIsNoRequestEndsThePeerAndItsPresents) {
    struct message_case {
        const char* name;
        std::vector<uint32_t> words;
    };
    const message_case cases[] = {
        {"too short", {VYX_INPUT_MAGIC}},
        {"too long", {VYX_INPUT_MAGIC, VYX_INPUT_ASK_PRESENTS, 0}},
        {"another magic", {VYX_INPUT_MAGIC + 1, VYX_INPUT_ASK_PRESENTS}},
        {"no such kind", {VYX_INPUT_MAGIC, VYX_INPUT_PICTURE_READY + 1}},
        {"kind zero", {VYX_INPUT_MAGIC, 0}},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = client();
        input_broadcast_serve(&broadcast_, state_, 1);
        ASSERT_NO_FATAL_FAILURE(request(fd, VYX_INPUT_ASK_PRESENTS));
        input_broadcast_serve(&broadcast_, state_, 2);
        ASSERT_EQ(broadcast_.present_peers, 1);
        const size_t size = c.words.size() * sizeof(uint32_t);
        ASSERT_EQ(send(fd, c.words.data(), size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
        input_broadcast_serve(&broadcast_, state_, 3);
        EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 0);
        EXPECT_EQ(broadcast_.present_peers, 0);
        // Our end: the hello and the state, then the end of the stream.
        drain(fd);
        char buffer[64];
        EXPECT_EQ(receive(fd, buffer, sizeof buffer, 5000), 0);
    }
    // An asking peer that hangs up is no longer counted either.
    const int leaving = client();
    input_broadcast_serve(&broadcast_, state_, 4);
    ASSERT_NO_FATAL_FAILURE(request(leaving, VYX_INPUT_ASK_PRESENTS));
    input_broadcast_serve(&broadcast_, state_, 5);
    ASSERT_EQ(broadcast_.present_peers, 1);
    close(leaving);
    clients_.pop_back();
    input_broadcast_serve(&broadcast_, state_, 6);
    EXPECT_EQ(broadcast_.present_peers, 0);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 0);
}

// Requests in order, a bounded number a frame: a peer that sends without end
// neither holds the frame nor loses its last word.
TEST_F(Broadcast, RequestsAreTakenInOrderAFewEachFrame) {
    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    for (int i = 0; i < 41; ++i) {
        ASSERT_NO_FATAL_FAILURE(request(fd, i % 2 == 0 ? VYX_INPUT_ASK_PRESENTS : VYX_INPUT_STOP_PRESENTS));
    }
    input_broadcast_serve(&broadcast_, state_, 2);
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), 1);
    // Sixteen a frame: this frame's end in a stop, the last of all is an ask.
    EXPECT_FALSE(broadcast_.peers[0].presents);
    for (int frame = 3; frame < 8; ++frame) {
        input_broadcast_serve(&broadcast_, state_, frame);
    }
    EXPECT_EQ(broadcast_.present_peers, 1);
    EXPECT_TRUE(broadcast_.peers[0].presents);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 1);
}

TEST_F(Broadcast, APresentRecordThatDoesNotFitIsLostAloneAndNoneGoesWhileInputIsDropped) {
    const int fd = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(fd, 640, 480));
    ASSERT_NO_FATAL_FAILURE(request(fd, VYX_INPUT_ASK_PRESENTS));
    input_broadcast_serve(&broadcast_, state_, 2);
    // Presents alone fill the socket: the ones that do not fit are lost, the peer stays.
    const uint64_t sent = 20000;
    for (uint64_t sequence = 1; sequence <= sent; ++sequence) {
        input_broadcast_presented(&broadcast_, sequence, static_cast<int64_t>(sequence));
    }
    ASSERT_EQ(input_broadcast_peer_count(&broadcast_), 1);
    EXPECT_FALSE(broadcast_.peers[0].dropping);
    std::vector<vyx_input_record> records = drain(fd);
    ASSERT_GT(records.size(), 3u + 10u);
    ASSERT_LT(records.size(), 3u + sent) << "nothing was lost";
    // After the hello's state: 1, 2, ... as far as they fitted, then the next one in.
    const size_t fitted = records.size() - 3;
    for (size_t i = 0; i < fitted; ++i) {
        ASSERT_TRUE(is_present(records[3 + i], i + 1, static_cast<int64_t>(i + 1))) << i;
    }
    input_broadcast_presented(&broadcast_, sent + 1, 1);
    records = drain(fd);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(is_present(records[0], sent + 1, 1));

    // Input that no longer fits: no present goes until SYN_DROPPED has.
    int wheel = 0;
    while (!broadcast_.peers[0].dropping) {
        input_broadcast_send(&broadcast_, state_, wheel_batch(++wheel));
        ASSERT_LT(wheel, 100000) << "the socket never filled";
    }
    drain(fd);
    input_broadcast_presented(&broadcast_, sent + 2, 2);
    EXPECT_TRUE(drain(fd).empty());
    input_broadcast_serve(&broadcast_, state_, 3);
    input_broadcast_presented(&broadcast_, sent + 3, 3);
    records = drain(fd);
    ASSERT_EQ(records.size(), 3u + 3u + 1u);
    EXPECT_TRUE(is(records[0], vyx_input_keyboard, EV_SYN, SYN_DROPPED, 0));
    EXPECT_TRUE(is_present(records[6], sent + 3, 3));
}

// Opens broadcast for 800 x 600 under the real name, connects a peer as fd and
// serves it: its hello in hello, the rest of what it got read.
void open_named_with_peer(input_broadcast* broadcast, input_state* state, int* fd, vyx_input_hello* hello) {
    char name[64];
    input_socket_name(name, sizeof name);
    ASSERT_TRUE(input_broadcast_open(broadcast, name, 800, 600)) << strerror(errno);
    input_state_init(state, 800, 600);
    *fd = connect_to(name);
    ASSERT_GE(*fd, 0);
    input_broadcast_serve(broadcast, *state, 1);
    ASSERT_EQ(recv(*fd, hello, sizeof *hello, 0), static_cast<ssize_t>(sizeof *hello));
    drain(*fd);
}

// The client's call against us under the real name: a vyx of version 1 is never asked.
TEST(BroadcastName, TheClientAsksForPresentsOnlyWhereTheyAreServed) {
    input_broadcast broadcast;
    input_state state;
    int fd = -1;
    vyx_input_hello hello = {};
    ASSERT_NO_FATAL_FAILURE(open_named_with_peer(&broadcast, &state, &fd, &hello));
    vyx_input_hello old = hello;
    old.served = 1;
    errno = 0;
    EXPECT_FALSE(vyx_input_ask_presents(fd, old, true));
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    input_broadcast_serve(&broadcast, state, 2);
    EXPECT_EQ(broadcast.present_peers, 0);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast), 1);
    EXPECT_TRUE(vyx_input_ask_presents(fd, hello, true));
    input_broadcast_serve(&broadcast, state, 3);
    EXPECT_EQ(broadcast.present_peers, 1);
    input_broadcast_presented(&broadcast, 9, 90);
    std::vector<vyx_input_record> records = drain(fd);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(is_present(records[0], 9, 90));
    EXPECT_TRUE(vyx_input_ask_presents(fd, hello, false));
    input_broadcast_serve(&broadcast, state, 4);
    input_broadcast_presented(&broadcast, 10, 100);
    EXPECT_TRUE(drain(fd).empty());
    EXPECT_EQ(input_broadcast_peer_count(&broadcast), 1);
    close(fd);
    input_broadcast_close(&broadcast);
}

// The keyboard's holders: each peer counts once however often it says so, until it
// leaves or hangs up; a hold changes nothing in the records anyone gets.
TEST_F(Broadcast, APeerHoldsTheKeyboardUntilItLeavesOrHangsUp) {
    const int holding = client();
    const int other = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(holding, 640, 480));
    ASSERT_NO_FATAL_FAILURE(expect_hello(other, 640, 480));
    drain(holding);
    drain(other);
    EXPECT_FALSE(input_broadcast_keyboard_held(&broadcast_));
    ASSERT_NO_FATAL_FAILURE(request(holding, VYX_INPUT_HOLD_KEYBOARD));
    ASSERT_NO_FATAL_FAILURE(request(holding, VYX_INPUT_HOLD_KEYBOARD));
    input_broadcast_serve(&broadcast_, state_, 2);
    EXPECT_TRUE(input_broadcast_keyboard_held(&broadcast_));
    EXPECT_EQ(broadcast_.keyboard_holders, 1);
    ASSERT_NO_FATAL_FAILURE(request(other, VYX_INPUT_HOLD_KEYBOARD));
    input_broadcast_serve(&broadcast_, state_, 3);
    EXPECT_EQ(broadcast_.keyboard_holders, 2);
    input_broadcast_send(&broadcast_, state_, wheel_batch(4));
    EXPECT_EQ(drain(holding).size(), 2u);
    EXPECT_EQ(drain(other).size(), 2u);
    // Leaving twice is leaving once; the other still holds it.
    ASSERT_NO_FATAL_FAILURE(request(other, VYX_INPUT_LEAVE_KEYBOARD));
    ASSERT_NO_FATAL_FAILURE(request(other, VYX_INPUT_LEAVE_KEYBOARD));
    input_broadcast_serve(&broadcast_, state_, 4);
    EXPECT_EQ(broadcast_.keyboard_holders, 1);
    EXPECT_TRUE(input_broadcast_keyboard_held(&broadcast_));
    // A holder that hangs up holds nothing any more.
    close(holding);
    clients_.erase(clients_.begin());
    input_broadcast_serve(&broadcast_, state_, 5);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 1);
    EXPECT_EQ(broadcast_.keyboard_holders, 0);
    EXPECT_FALSE(input_broadcast_keyboard_held(&broadcast_));
    // One that holds and then sends what is no request is closed and counts no more.
    ASSERT_NO_FATAL_FAILURE(request(other, VYX_INPUT_HOLD_KEYBOARD));
    input_broadcast_serve(&broadcast_, state_, 6);
    ASSERT_TRUE(input_broadcast_keyboard_held(&broadcast_));
    ASSERT_NO_FATAL_FAILURE(request(other, VYX_INPUT_PICTURE_READY + 1));
    input_broadcast_serve(&broadcast_, state_, 7);
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 0);
    EXPECT_FALSE(input_broadcast_keyboard_held(&broadcast_));
}

// A picture ready is news taken once, from the serve after it was said; it changes
// nothing in the records anyone gets and leaves the peer connected.
TEST_F(Broadcast, APictureReadyIsTakenOnceFromTheServeAfterItIsSaid) {
    const int flipping = client();
    const int other = client();
    input_broadcast_serve(&broadcast_, state_, 1);
    ASSERT_NO_FATAL_FAILURE(expect_hello(flipping, 640, 480));
    ASSERT_NO_FATAL_FAILURE(expect_hello(other, 640, 480));
    drain(flipping);
    drain(other);
    int fds[input_broadcast_max_peers];
    ASSERT_EQ(input_broadcast_peer_fds(&broadcast_, fds, input_broadcast_max_peers), 2);
    EXPECT_EQ(input_broadcast_peer_fds(&broadcast_, fds, 1), 1);
    EXPECT_FALSE(input_broadcast_take_picture_ready(&broadcast_));
    ASSERT_NO_FATAL_FAILURE(request(flipping, VYX_INPUT_PICTURE_READY));
    ASSERT_NO_FATAL_FAILURE(request(flipping, VYX_INPUT_PICTURE_READY));
    // Not read before the serve.
    EXPECT_FALSE(input_broadcast_take_picture_ready(&broadcast_));
    input_broadcast_serve(&broadcast_, state_, 2);
    EXPECT_TRUE(input_broadcast_take_picture_ready(&broadcast_));
    // Two said before one serve are one picture; taken, it is gone.
    EXPECT_FALSE(input_broadcast_take_picture_ready(&broadcast_));
    input_broadcast_serve(&broadcast_, state_, 3);
    EXPECT_FALSE(input_broadcast_take_picture_ready(&broadcast_));
    EXPECT_EQ(input_broadcast_peer_count(&broadcast_), 2);
    EXPECT_EQ(broadcast_.present_peers, 0);
    EXPECT_FALSE(input_broadcast_keyboard_held(&broadcast_));
    input_broadcast_send(&broadcast_, state_, wheel_batch(4));
    EXPECT_EQ(drain(flipping).size(), 2u);
    EXPECT_EQ(drain(other).size(), 2u);
}

// The client's call against us under the real name: a vyx serving less than 4 is never told.
TEST(BroadcastName, TheClientSaysAPictureIsReadyOnlyWhereThatIsServed) {
    input_broadcast broadcast;
    input_state state;
    int fd = -1;
    vyx_input_hello hello = {};
    ASSERT_NO_FATAL_FAILURE(open_named_with_peer(&broadcast, &state, &fd, &hello));
    EXPECT_EQ(hello.served, 4u);
    for (uint32_t served : {1u, 2u, 3u}) {
        vyx_input_hello old = hello;
        old.served = served;
        errno = 0;
        EXPECT_FALSE(vyx_input_picture_ready(fd, old));
        EXPECT_EQ(errno, EPROTONOSUPPORT);
    }
    input_broadcast_serve(&broadcast, state, 2);
    EXPECT_FALSE(input_broadcast_take_picture_ready(&broadcast));
    EXPECT_TRUE(vyx_input_picture_ready(fd, hello));
    input_broadcast_serve(&broadcast, state, 3);
    EXPECT_TRUE(input_broadcast_take_picture_ready(&broadcast));
    EXPECT_EQ(input_broadcast_peer_count(&broadcast), 1);
    close(fd);
    input_broadcast_close(&broadcast);
}

// The client's call against us under the real name: a vyx serving less than 3 is never told.
TEST(BroadcastName, TheClientSaysItHoldsTheKeyboardOnlyWhereThatIsServed) {
    input_broadcast broadcast;
    input_state state;
    int fd = -1;
    vyx_input_hello hello = {};
    ASSERT_NO_FATAL_FAILURE(open_named_with_peer(&broadcast, &state, &fd, &hello));
    for (uint32_t served : {1u, 2u}) {
        vyx_input_hello old = hello;
        old.served = served;
        errno = 0;
        EXPECT_FALSE(vyx_input_hold_keyboard(fd, old, true));
        EXPECT_EQ(errno, EPROTONOSUPPORT);
    }
    input_broadcast_serve(&broadcast, state, 2);
    EXPECT_FALSE(input_broadcast_keyboard_held(&broadcast));
    EXPECT_EQ(input_broadcast_peer_count(&broadcast), 1);
    EXPECT_TRUE(vyx_input_hold_keyboard(fd, hello, true));
    input_broadcast_serve(&broadcast, state, 3);
    EXPECT_TRUE(input_broadcast_keyboard_held(&broadcast));
    EXPECT_TRUE(vyx_input_hold_keyboard(fd, hello, false));
    input_broadcast_serve(&broadcast, state, 4);
    EXPECT_FALSE(input_broadcast_keyboard_held(&broadcast));
    EXPECT_EQ(input_broadcast_peer_count(&broadcast), 1);
    close(fd);
    input_broadcast_close(&broadcast);
}

}  // namespace
