// Descriptors passed over real socket pairs: what arrives, what is closed, and
// whose credentials a message carries.
#include "common/fd_passing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// A pipe, both ends closed when it goes.
struct test_pipe {
    int read_end = -1;
    int write_end = -1;
    // A copy would close the same two numbers a second time.
    test_pipe(const test_pipe&) = delete;
    test_pipe& operator=(const test_pipe&) = delete;
    test_pipe() {
        int ends[2];
        // If this fails both ends stay -1, which the destructor skips.
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read_end = ends[0];
            write_end = ends[1];
        }
    }
    ~test_pipe() {
        close_write_end();
        if (read_end >= 0) {
            close(read_end);
        }
    }
    void close_write_end() {
        if (write_end >= 0) {
            close(write_end);
            // Forgotten once closed, so that neither a second call nor the destructor closes a
            // number that may since belong to another descriptor.
            write_end = -1;
        }
    }
    // True once no write end is open anywhere: the read end sees the end of the file.
    bool writers_gone() const {
        // Doesn't wait: with a writer left and nothing written, poll gives 0 and the answer is
        // false. A hangup counts as ready though only POLLIN is asked for, and read then returns
        // 0. A byte still in the pipe would be consumed and also give false.
        pollfd ready = {read_end, POLLIN, 0};
        char byte;
        return poll(&ready, 1, 0) == 1 && read(read_end, &byte, 1) == 0;
    }
};

// Gives each test a fresh connected pair: pair_[0] sends and pair_[1] receives. SOCK_SEQPACKET
// keeps message boundaries, so one send answers to one receive.
class FdPassing : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void TearDown() override {
        for (const int fd : pair_) {
            // A test that closes an end itself sets it to -1 to have it skipped here.
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Sends text with fds by sendmsg itself, so more of them go than fd_passing_send takes.
    void send_raw(const char* text, const std::vector<int>& fds) {
        iovec part = {const_cast<char*>(text), strlen(text)};
        std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
        msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
        // A failed assertion returns only from this helper; the test goes on with nothing sent.
        ASSERT_EQ(sendmsg(pair_[0], &message, 0), static_cast<ssize_t>(part.iov_len));
    }
    int pair_[2] = {-1, -1};
};

TEST_F(FdPassing, DescriptorsArriveUsableAndCloseOnExec) {
    test_pipe first, second;
    const char head[] = "head", body[] = "body";
    // Two parts going out, one buffer coming in: they must arrive as a single message of 8 bytes.
    const iovec parts[2] = {{const_cast<char*>(head), 4}, {const_cast<char*>(body), 4}};
    // The -1 sits in the middle, so it must be dropped without ending the list or leaving a gap in
    // what arrives.
    const int fds[3] = {first.write_end, -1, second.write_end};
    ASSERT_EQ(fd_passing_send(pair_[0], parts, 2, fds, 3, 0), 8);

    char got_text[16] = {};
    const iovec into = {got_text, sizeof got_text};
    int got[fd_passing_most] = {-1, -1, -1, -1};
    int count = -1;
    ASSERT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, got, fd_passing_most, &count, nullptr), 8);
    EXPECT_STREQ(got_text, "headbody");
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(fcntl(got[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // In the order given, -1 left out: each writes into its own pipe.
    ASSERT_EQ(write(got[0], "1", 1), 1);
    // Writing through each and reading from its own pipe shows which descriptor came in which
    // place; the numbers themselves may differ from those sent.
    ASSERT_EQ(write(got[1], "2", 1), 1);
    char byte = 0;
    ASSERT_EQ(read(first.read_end, &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    ASSERT_EQ(read(second.read_end, &byte, 1), 1);
    EXPECT_EQ(byte, '2');
    close(got[0]);
    close(got[1]);
}

TEST_F(FdPassing, MoreThanItCarriesIsNotSent) {
    test_pipe pipes[fd_passing_most + 1];
    int fds[fd_passing_most + 1];
    for (int i = 0; i <= fd_passing_most; i++) {
        fds[i] = pipes[i].write_end;
    }
    const iovec part = {const_cast<char*>("x"), 1};
    errno = 0;
    // MSG_DONTWAIT on both calls keeps the test from hanging should the message be sent after all
    // or, as expected, never arrive.
    EXPECT_EQ(fd_passing_send(pair_[0], &part, 1, fds, fd_passing_most + 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EINVAL);
    char byte;
    EXPECT_EQ(recv(pair_[1], &byte, 1, MSG_DONTWAIT), -1);
}

TEST_F(FdPassing, DescriptorsBeyondThoseAskedForAreClosed) {
    test_pipe pipes[3];
    // Three are within the receiver's control room, so nothing is truncated; the two too many have
    // to be closed by the loop that reads the control data.
    send_raw("abc", {pipes[0].write_end, pipes[1].write_end, pipes[2].write_end});
    char text[8] = {};
    const iovec into = {text, sizeof text};
    int got = -1;
    int count = -1;
    ASSERT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, &got, 1, &count, nullptr), 3);
    ASSERT_EQ(count, 1);
    // Our own write ends go first. After that a pipe has a writer only if the receiver kept its
    // duplicate open.
    for (test_pipe& each : pipes) {
        each.close_write_end();
    }
    EXPECT_FALSE(pipes[0].writers_gone());  // the one taken is still open
    EXPECT_TRUE(pipes[1].writers_gone());
    EXPECT_TRUE(pipes[2].writers_gone());
    close(got);
    EXPECT_TRUE(pipes[0].writers_gone());
}

TEST_F(FdPassing, TruncatedDescriptorsCloseWhatCameAndFail) {
    // Far more than the receiver has room for: the kernel cuts the list short.
    const int sent = 32;
    // Built in place at its full size, since test_pipe can't be copied.
    std::vector<test_pipe> pipes(sent);
    std::vector<int> fds;
    for (const test_pipe& each : pipes) {
        fds.push_back(each.write_end);
    }
    send_raw("many", fds);
    char text[8] = {};
    const iovec into = {text, sizeof text};
    int got[fd_passing_most] = {-1, -1, -1, -1};
    int count = -1;
    errno = 0;
    EXPECT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, got, fd_passing_most, &count, nullptr), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(count, 0);
    // As above, any write end still open after this is one the receiver leaked. Those that fitted
    // were closed by fd_passing_receive, and the rest were dropped by the kernel with the message.
    for (test_pipe& each : pipes) {
        each.close_write_end();
    }
    for (int i = 0; i < sent; i++) {
        EXPECT_TRUE(pipes[i].writers_gone()) << "pipe " << i << " has a write end open";
    }
}

TEST_F(FdPassing, AMessageLongerThanThePartsGivesItsWholeLength) {
    const iovec part = {const_cast<char*>("0123456789abcdef"), 16};
    ASSERT_EQ(fd_passing_send(pair_[0], &part, 1, nullptr, 0, 0), 16);
    char text[8] = {};
    const iovec into = {text, sizeof text};
    int got = -1;
    int count = -1;
    // 16 is the length sent, not the 8 bytes stored; a caller finds a cut message by comparing the
    // result with the room it gave.
    EXPECT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, &got, 1, &count, nullptr), 16);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(memcmp(text, "01234567", 8), 0);
}

TEST_F(FdPassing, TheEndIsZeroAndNothingWaitingIsEagain) {
    char byte;
    const iovec into = {&byte, 1};
    int got = -1;
    int count = -1;
    errno = 0;
    // The peer is still open here, so without MSG_DONTWAIT this would block.
    EXPECT_EQ(fd_passing_receive(pair_[1], &into, 1, MSG_DONTWAIT, &got, 1, &count, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(pair_[0]);
    // Keeps TearDown from closing the number again.
    pair_[0] = -1;
    // No MSG_DONTWAIT needed: with the peer closed the call returns at once.
    EXPECT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, &got, 1, &count, nullptr), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(FdPassing, OurOwnUserIsKnownOnlyFromCredentials) {
    test_pipe piped;
    const iovec part = {const_cast<char*>("x"), 1};
    char byte;
    const iovec into = {&byte, 1};
    int got = -1;
    int count = -1;
    // Starts out true, so the false expected below must have been written by the call.
    bool own_user = true;
    // Without SO_PASSCRED no credentials come: not known to be ours.
    ASSERT_EQ(fd_passing_send(pair_[0], &part, 1, &piped.write_end, 1, 0), 1);
    ASSERT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, &got, 1, &count, &own_user), 1);
    EXPECT_FALSE(own_user);
    ASSERT_EQ(count, 1);
    close(got);

    const int on = 1;
    // Set on the receiving end and before the second send, because a message sent earlier may
    // carry no credentials.
    ASSERT_EQ(setsockopt(pair_[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    ASSERT_EQ(fd_passing_send(pair_[0], &part, 1, &piped.write_end, 1, 0), 1);
    ASSERT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, &got, 1, &count, &own_user), 1);
    EXPECT_TRUE(own_user);
    ASSERT_EQ(count, 1);
    close(got);
}

TEST_F(FdPassing, ASenderOfAnotherUidIsNotOurOwnButItsDescriptorsArrive) {
    // Also needed for the false below to mean anything: the receiver compares the sender's uid
    // with its own, which is 0 here and 65534 in the child.
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root: the kernel stamps a sender's own uid on its credentials, so only a process "
                        "that may change its uid can send as another user";
    }
    const int on = 1;
    ASSERT_EQ(setsockopt(pair_[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    test_pipe piped;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const iovec part = {const_cast<char*>("x"), 1};
        // Changes the real, effective and saved uid in the child alone; the parent stays root. The
        // send comes after it, so the credentials carry the new uid.
        const bool sent =
            setresuid(65534, 65534, 65534) == 0 && fd_passing_send(pair_[0], &part, 1, &piped.write_end, 1, 0) == 1;
        // _exit leaves without running the parent's test teardown or flushing its copied output a
        // second time.
        _exit(sent ? 0 : 1);
    }
    int status = -1;
    // Waiting first means the message is already queued when we receive. Had the child failed, the
    // receive would block for good, as this process holds pair_[0] open itself.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char byte;
    const iovec into = {&byte, 1};
    int got = -1;
    int count = -1;
    bool own_user = true;
    ASSERT_EQ(fd_passing_receive(pair_[1], &into, 1, 0, &got, 1, &count, &own_user), 1);
    EXPECT_FALSE(own_user);
    // Still there, so the receiver can answer the refusal on it.
    ASSERT_EQ(count, 1);
    // The descriptor works on although its sender has exited, and the pipe's read end is still
    // open here to take the byte.
    EXPECT_EQ(write(got, "r", 1), 1);
    close(got);
}

}  // namespace
