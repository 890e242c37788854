// The waiters the Linux backends' `whenPasteboardRead` is made of, on the fake's main queue and
// clock.
#include "fake_desktop.h"
#include "read_waiters.h"

#include <gtest/gtest.h>

namespace {

class ReadWaitersTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // Work that records each time it runs and with what.
    ReadWork recorder() {
        return ReadWork([this](bool read) { runs.push_back(read); });
    }
    std::vector<bool> runs;
};

TEST_F(ReadWaitersTest, TheReadAndTheTimeoutRunTheWorkOnceAndNeverInline) {
    ReadWaiters waiters;
    waiters.wait(3, 2.0, recorder());
    waiters.settle([](std::int64_t) { return std::optional<bool>(true); });
    EXPECT_TRUE(runs.empty()) << "ran inside the code that learned of the read";
    fake::runMain();
    EXPECT_EQ(runs, std::vector<bool>{true});
    fake::advance(2.0); // the timeout finds the work done
    waiters.settle([](std::int64_t) { return std::optional<bool>(false); });
    fake::runMain();
    EXPECT_EQ(runs, std::vector<bool>{true});
}

TEST_F(ReadWaitersTest, AWaiterWithoutAVerdictWaitsOnUntilItsTimeout) {
    ReadWaiters waiters;
    waiters.wait(3, 2.0, recorder());
    waiters.wait(4, 2.0, recorder());
    // Contents 4 are current and unread: only the waiter for 3, whose contents are gone, runs.
    waiters.settle(
        [](std::int64_t count) { return count == 4 ? std::nullopt : std::optional<bool>(false); });
    fake::runMain();
    EXPECT_EQ(runs, std::vector<bool>{false});
    fake::advance(2.0);
    EXPECT_EQ(runs, (std::vector<bool>{false, false}));
}

TEST_F(ReadWaitersTest, APostedCopyRunsTheSharedWorkOnce) {
    const ReadWork work = recorder();
    work.post(true);
    work(false);
    fake::runMain();
    EXPECT_EQ(runs, std::vector<bool>{false});
}

} // namespace
