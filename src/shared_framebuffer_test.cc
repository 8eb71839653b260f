// The pixel file module in-process: sizing, clearing, sharing, and surviving a
// writer that shrinks the file under the mapping. Runs in a private /tmp.
#include "shared_framebuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

// One image is 262144 bytes, which is 64 pages of 4096 bytes with 1024 pixels each. The page
// arithmetic in the tests below counts on that page size.
static const int32_t width = 256, height = 256;
static const size_t size_bytes = width * height * 4;

// Returns -1 for a missing file, which no real size can equal.
static off_t file_size() {
    struct stat file_status = {};
    return stat("/tmp/fb0", &file_status) == 0 ? file_status.st_size : -1;
}

// Writes a whole image with plain writes, as `cat picture.raw > /tmp/fb0` would.
static void rewrite_file(uint32_t pixel, int extra_flags) {
    const std::vector<uint32_t> image(size_bytes / 4, pixel);
    // Without O_CREAT the file must exist already. With no extra flags the bytes are replaced in
    // place and the length stays; O_TRUNC empties the file first.
    const int fd = open("/tmp/fb0", O_WRONLY | extra_flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, image.data(), size_bytes), static_cast<ssize_t>(size_bytes));
    close(fd);
}

// from and to count pixels, not bytes, and to is excluded; an empty range gives 0.
static uint64_t sum_pixels(const shared_framebuffer& framebuffer, size_t from, size_t to) {
    // volatile forces a real load for each pixel, so every page in the range is touched and a
    // missing one faults.
    const volatile uint32_t* pixels = static_cast<const uint32_t*>(framebuffer.pixels);
    // 64 bits wide because a full image of 0x03030303 already exceeds 32 bits. The sum cannot wrap
    // at this size, so a total of 0 proves that each pixel is 0.
    uint64_t sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum += pixels[i];
    }
    return sum;
}

class SharedFramebuffer : public testing::Test {
protected:
    void SetUp() override {
        remove_pixel_file();
    }
    // Also runs after a failed assertion, so the process-wide SIGBUS guard does not outlast its
    // mapping. A record that was never opened or is already closed holds its sentinels and passes
    // through untouched.
    void TearDown() override {
        shared_framebuffer_close(&framebuffer_);
    }
    shared_framebuffer framebuffer_;
};

TEST_F(SharedFramebuffer, ResizesAndClearsALeftoverAndSharesItsPages) {
    const int fd = open("/tmp/fb0", O_WRONLY | O_CREAT, 0644);
    // Twice the image size and nonzero throughout, so the open has to both shorten the file and
    // clear it.
    const std::string leftover(size_bytes * 2, '\x5A');
    ASSERT_EQ(write(fd, leftover.data(), leftover.size()), static_cast<ssize_t>(leftover.size()));
    close(fd);

    ASSERT_TRUE(shared_framebuffer_open(&framebuffer_, width, height));
    EXPECT_EQ(framebuffer_.size_bytes, size_bytes);
    EXPECT_EQ(file_size(), static_cast<off_t>(size_bytes));
    EXPECT_EQ(sum_pixels(framebuffer_, 0, size_bytes / 4), 0u);

    // A plain write by another program shows in our mapping at once.
    rewrite_file(0x00ABCDEF, 0);
    // The last pixel, index 65535, shows that the write reached the end of the mapping.
    EXPECT_EQ(static_cast<const uint32_t*>(framebuffer_.pixels)[size_bytes / 4 - 1], 0x00ABCDEFu);

    shared_framebuffer_close(&framebuffer_);
    EXPECT_EQ(file_size(), static_cast<off_t>(size_bytes)) << "the file stays after close";
}

struct shrink_case {
    const char* name;
    off_t length;
};

// Makes gtest print the row's name instead of its raw bytes.
static void PrintTo(const shrink_case& c, std::ostream* out) {
    *out << c.name;
}

class SharedFramebufferShrink : public SharedFramebuffer, public testing::WithParamInterface<shrink_case> {};

TEST_P(SharedFramebufferShrink, ReadsZerosPastTheEndAndRecoversWhenTheFileIsWhole) {
    ASSERT_TRUE(shared_framebuffer_open(&framebuffer_, width, height));
    rewrite_file(0x01010101, 0);
    // Cuts the file while the mapping stays at full length; the reads that follow run past the new
    // end.
    ASSERT_EQ(truncate("/tmp/fb0", GetParam().length), 0);

    // Read on another thread too, as a renderer may: neither read may fault.
    uint64_t other_thread_sum = 1;
    std::thread reader([&] { other_thread_sum = sum_pixels(framebuffer_, 0, size_bytes / 4); });
    // Joined before the main thread reads, so other_thread_sum is settled when it is compared.
    reader.join();
    const uint64_t sum = sum_pixels(framebuffer_, 0, size_bytes / 4);
    // Whole pages past the end read as black; what the file still holds may show.
    const uint64_t most = static_cast<uint64_t>(GetParam().length + 4095) / 4096 * 1024 * 0x01010101u;
    // The bound rounds the length up to whole pages: 87381 bytes give 22 pages, so at most 22528
    // pixels may still hold 0x01010101. It is only an upper bound because the bytes cut from the
    // last page read as 0.
    EXPECT_LE(sum, most);
    EXPECT_LE(other_thread_sum, most);
    EXPECT_EQ(sum_pixels(framebuffer_, (GetParam().length + 4095) / 4096 * 1024, size_bytes / 4), 0u);
    shared_framebuffer_repair(&framebuffer_);
    // The file is still short, so the repair maps back only the pages it covers and the guard
    // stays tripped for the next attempt.
    EXPECT_EQ(sum_pixels(framebuffer_, (GetParam().length + 4095) / 4096 * 1024, size_bytes / 4), 0u);

    // Whole again, the way `cat` writes it: the next repair brings the file's pixels back.
    rewrite_file(0x02020202, O_TRUNC);
    shared_framebuffer_repair(&framebuffer_);
    EXPECT_EQ(sum_pixels(framebuffer_, 0, size_bytes / 4), uint64_t{0x02020202} * (size_bytes / 4));
    // And the mapping is the file's again, not a copy: later writes show too.
    rewrite_file(0x03030303, 0);
    // No repair comes between this write and the read, so a private copy would still show the old
    // pixels.
    EXPECT_EQ(sum_pixels(framebuffer_, 0, size_bytes / 4), uint64_t{0x03030303} * (size_bytes / 4));
}

// The lengths sit around page edges. OnePageShort leaves 63 pages and the last one faults;
// OneByteShort still rounds up to 64, so nothing faults and the repair has nothing to do.
INSTANTIATE_TEST_SUITE_P(Lengths, SharedFramebufferShrink,
                         testing::Values(shrink_case{"Empty", 0}, shrink_case{"OneByte", 1},
                                         shrink_case{"AThird", static_cast<off_t>(size_bytes / 3)},
                                         shrink_case{"OnePageShort", static_cast<off_t>(size_bytes - 4096)},
                                         shrink_case{"OneByteShort", static_cast<off_t>(size_bytes - 1)}),
                         [](const testing::TestParamInfo<shrink_case>& row) { return std::string(row.param.name); });

TEST_F(SharedFramebuffer, RecoversPartlyWhileTheFileIsStillShort) {
    ASSERT_TRUE(shared_framebuffer_open(&framebuffer_, width, height));
    ASSERT_EQ(truncate("/tmp/fb0", 0), 0);
    // This read is also what trips the guard; without a fault the repair below would return at
    // once.
    EXPECT_EQ(sum_pixels(framebuffer_, 0, size_bytes / 4), 0u);
    // Half an image written so far: that half shows, the rest stays black.
    const std::vector<uint32_t> half(size_bytes / 8, 0x01010101);
    const int fd = open("/tmp/fb0", O_WRONLY);
    // Half an image is 131072 bytes, exactly 32 pages, so the border between picture and black
    // falls on a page edge.
    ASSERT_EQ(write(fd, half.data(), size_bytes / 2), static_cast<ssize_t>(size_bytes / 2));
    close(fd);
    shared_framebuffer_repair(&framebuffer_);
    EXPECT_EQ(sum_pixels(framebuffer_, 0, size_bytes / 8), uint64_t{0x01010101} * (size_bytes / 8));
    EXPECT_EQ(sum_pixels(framebuffer_, size_bytes / 8, size_bytes / 4), 0u);
}

// SIGBUS that is not about our mapping must keep its usual meaning.
struct foreign_fault {
    const char* name;
    // A plain function pointer, so the lambdas given for it cannot capture anything.
    void (*cause)();
};

static void PrintTo(const foreign_fault& c, std::ostream* out) {
    *out << c.name;
}

class SharedFramebufferForeignFault : public SharedFramebuffer, public testing::WithParamInterface<foreign_fault> {};

TEST_P(SharedFramebufferForeignFault, StillEndsTheProcess) {
    // The signal is meant to kill, so it happens in a child. The child opens the file itself
    // because its own process must hold the file lock and install the guard.
    const pid_t child = fork();
    if (child == 0) {
        shared_framebuffer framebuffer;
        if (!shared_framebuffer_open(&framebuffer, width, height)) {
            // Status 3 tells a failed open from status 0, which means the cause did not end the
            // process. _exit skips the exit handlers and buffers copied from the test runner.
            _exit(3);
        }
        GetParam().cause();
        _exit(0);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status)) << "exit status " << WEXITSTATUS(wait_status);
    // The handler puts the previous action back in both cases. For kill it raises the signal
    // again, since returning would not repeat it; for the other mapping it returns and the read
    // faults once more.
    EXPECT_EQ(WTERMSIG(wait_status), SIGBUS);
}

INSTANTIATE_TEST_SUITE_P(Causes, SharedFramebufferForeignFault,
                         testing::Values(foreign_fault{"SentByKill", [] { kill(getpid(), SIGBUS); }},
                                         foreign_fault{"AnotherMapping",
                                                       [] {
                                                           const int fd = open("/tmp/other", O_RDWR | O_CREAT, 0600);
                                                           ftruncate(fd, 8192);
                                                           volatile char* other = static_cast<char*>(
                                                               mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
                                                           // With the file now empty, both mapped pages lie
                                                           // past its end. Offset 4096 is the first byte of the
                                                           // second page, at an address outside the guarded
                                                           // pixels.
                                                           ftruncate(fd, 0);
                                                           (void)other[4096];
                                                       }}),
                         [](const testing::TestParamInfo<foreign_fault>& row) { return std::string(row.param.name); });
