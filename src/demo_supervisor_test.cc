// demo_close_descriptors in a forked child: what the close() fallback reaches when
// close_range is unavailable, and that it stays out of the way when close_range works.
// demo_descendants on a real little tree of processes.
#include "demo_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// Opened in the child before the call. fd 1 carries the answer back: neither
// close_range nor the fallback starts below 3.
static const int probes[] = {0, 2, 3, 4, 100, 1023, 1024, 2000};
static const int highest_probe = 2000;

// What the stand-in for close_range was called with, in the child.
static int calls = 0;
static unsigned called_first = 0, called_last = 0, called_flags = 0;

static void record(unsigned first, unsigned last, unsigned flags) {
    ++calls;
    called_first = first;
    called_last = last;
    called_flags = flags;
}

static long close_range_unavailable(unsigned first, unsigned last, unsigned flags) {
    record(first, last, flags);
    errno = ENOSYS;
    return -1;
}

// Claims success without closing anything: whatever closes then was the fallback.
static long close_range_does_nothing(unsigned first, unsigned last, unsigned flags) {
    record(first, last, flags);
    return 0;
}

static long close_range_real(unsigned first, unsigned last, unsigned flags) {
    record(first, last, flags);
    return syscall(SYS_close_range, first, last, flags);
}

struct close_case {
    const char* name;
    int64_t descriptor_limit;
    long (*close_range_call)(unsigned, unsigned, unsigned);
    std::string still_open;  // among the probes
};

static void PrintTo(const close_case& c, std::ostream* out) {
    *out << c.name;
}

// The probes that are open, ascending, space-separated.
static std::string open_probes() {
    std::string list;
    for (const int fd : probes) {
        if (fcntl(fd, F_GETFD) != -1) {
            list += (list.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    return list;
}

// In a fresh child with every probe open: the probes open before the call, the
// call it made, and the probes open after it, one per line.
static std::string run_in_child(const close_case& c) {
    int answer[2];
    if (pipe(answer) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        dup2(answer[1], 1);
        if (answer[1] != 1) {
            close(answer[1]);
        }
        rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur <= static_cast<rlim_t>(highest_probe)) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int null_fd = open("/dev/null", O_RDONLY);
        bool null_fd_is_probe = false;
        for (const int fd : probes) {
            null_fd_is_probe = null_fd_is_probe || fd == null_fd;
            if (fd != null_fd) {
                dup2(null_fd, fd);
            }
        }
        if (!null_fd_is_probe) {
            close(null_fd);
        }
        std::string text = open_probes() + "\n";
        demo_close_descriptors(c.descriptor_limit, c.close_range_call);
        text += std::to_string(calls) + " call(s): " + std::to_string(called_first) + " " +
                std::to_string(called_last) + " " + std::to_string(called_flags) + "\n";
        text += open_probes() + "\n";
        const ssize_t written = write(1, text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(answer[1]);
    std::string text;
    char buffer[256];
    ssize_t count = 0;
    while ((count = read(answer[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        text.append(buffer, count > 0 ? count : 0);
    }
    close(answer[0]);
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child || !WIFEXITED(wait_status) ||
        WEXITSTATUS(wait_status) != 0) {
        return "child failed: " + text;
    }
    return text;
}

static const char all_probes[] = "0 2 3 4 100 1023 1024 2000";

class CloseDescriptors : public testing::TestWithParam<close_case> {};

TEST_P(CloseDescriptors, ClosesExactlyWhatItShould) {
    const close_case& c = GetParam();
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= static_cast<rlim_t>(highest_probe)) {
        GTEST_SKIP() << "the descriptor limit does not allow descriptor " << highest_probe;
    }
    // First above last: closes nothing, only tells whether the kernel has the call.
    if (c.close_range_call == close_range_real && syscall(SYS_close_range, ~0U, ~0U, 0) != 0) {
        GTEST_SKIP() << "this kernel has no close_range";
    }
    EXPECT_EQ(run_in_child(c), std::string(all_probes) + "\n1 call(s): 3 4294967295 0\n" + c.still_open + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseDescriptors,
    testing::Values(close_case{"FallbackToFourClosesOnlyThree", 4, close_range_unavailable, "0 2 4 100 1023 1024 2000"},
                    close_case{"FallbackTo1024ClosesBelowIt", 1024, close_range_unavailable, "0 2 1024 2000"},
                    close_case{"FallbackTo2001ClosesAllButTheStandardOnes", 2001, close_range_unavailable, "0 2"},
                    close_case{"FallbackToThreeClosesNothing", 3, close_range_unavailable, all_probes},
                    close_case{"WorkingCloseRangeSkipsTheFallback", 2001, close_range_does_nothing, all_probes},
                    close_case{"RealCloseRangeReachesPastTheLimit", 4, close_range_real, "0 2"}),
    [](const testing::TestParamInfo<close_case>& row) { return std::string(row.param.name); });

// A child that has a child of its own, and a zombie beside them: the tree below us
// is the two running ones, wherever they sit, and never the zombie.
TEST(DemoDescendants, FindsGrandchildrenAndSkipsZombies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t zombie = fork();
    if (zombie == 0) {
        _exit(0);
    }
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(ready[0]);
            close(ready[1]);
            pause();
            _exit(0);
        }
        const ssize_t written = write(ready[1], &grandchild, sizeof grandchild);
        (void)written;
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    close(ready[0]);
    // The zombie has certainly ended once waitid sees it, without reaping it.
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

    pid_t found[8] = {};
    const size_t count = demo_descendants(getpid(), found, 8);
    std::vector<pid_t> tree(found, found + std::min<size_t>(count, 8));
    std::sort(tree.begin(), tree.end());
    std::vector<pid_t> expected = {child, grandchild};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree, expected);
    // Capacity bounds what is written, not what is counted.
    EXPECT_EQ(demo_descendants(getpid(), found, 1), 2u);

    kill(grandchild, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    waitpid(zombie, nullptr, 0);
}
