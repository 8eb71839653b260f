// The loop's set over real pipes: which entries come back ready, under which tags,
// and that a full set takes no more (its storage is the caller's arrays).
#include "common/poll_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

class PollSet : public testing::Test {
protected:
    void SetUp() override {
        for (int* ends : pipes_) {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        }
    }
    void TearDown() override {
        for (int* ends : pipes_) {
            close(ends[0]);
            close(ends[1]);
        }
    }
    int pipes_[3][2] = {};
};

TEST_F(PollSet, ReadyEntriesComeInTheOrderAddedWithTheirTags) {
    pollfd polled[4];
    int tags[4];
    poll_set set;
    poll_set_init(&set, polled, tags, 4);
    ASSERT_TRUE(poll_set_add(&set, pipes_[0][0], POLLIN, 10));
    ASSERT_TRUE(poll_set_add(&set, pipes_[1][0], POLLIN, -2));
    ASSERT_TRUE(poll_set_add(&set, pipes_[2][0], POLLIN, 7));
    ASSERT_EQ(write(pipes_[2][1], "x", 1), 1);
    ASSERT_EQ(write(pipes_[0][1], "x", 1), 1);
    ASSERT_TRUE(poll_set_wait(&set, 5000));
    std::vector<int> ready;
    for (size_t i = 0; poll_set_next_ready(&set, &i); i++) {
        ready.push_back(set.tags[i]);
        EXPECT_EQ(set.polled[i].revents, POLLIN);
    }
    EXPECT_EQ(ready, (std::vector<int>{10, 7}));

    // The next turn starts empty: a pipe no longer added is not reported.
    poll_set_clear(&set);
    ASSERT_TRUE(poll_set_add(&set, pipes_[1][0], POLLIN, 3));
    ASSERT_TRUE(poll_set_wait(&set, 0));
    size_t index = 0;
    EXPECT_FALSE(poll_set_next_ready(&set, &index));
}

TEST_F(PollSet, AFullSetTakesNoMore) {
    pollfd polled[2];
    int tags[3] = {0, 0, 99};  // one beyond the set's storage, which must stay untouched
    poll_set set;
    poll_set_init(&set, polled, tags, 2);
    EXPECT_TRUE(poll_set_add(&set, pipes_[0][0], POLLIN, 1));
    EXPECT_TRUE(poll_set_add(&set, pipes_[1][0], POLLIN, 2));
    EXPECT_FALSE(poll_set_add(&set, pipes_[2][0], POLLIN, 3));
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(tags[2], 99);
}

}  // namespace
