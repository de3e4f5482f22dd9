#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/common/clock.h"

namespace clock_test {

using namespace zelkor;

namespace {

// Refreshers race; a reader of the shared clock must never see it move backwards.
TEST(RuntimeClock, NeverMovesBackwardsUnderConcurrentRefresh) {
    std::atomic<bool> stop{false};
    std::atomic<int> regressions{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
        ts.emplace_back([&] {
            uint64_t last = 0;
            for (int k = 0; k < 200000 && !stop; k++) {
                refresh_runtime_clock();
                uint64_t now = now_us();
                if (now < last) regressions++;
                last = now;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(regressions.load(), 0);
}

TEST(RuntimeClock, DeadlineAfterSaturates) {
    refresh_runtime_clock();
    uint64_t now = now_us();
    EXPECT_GE(deadline_after(1000), now + 1000);
    EXPECT_EQ(deadline_after(~uint64_t(0) - 1), DEADLINE_NEVER);
    EXPECT_EQ(deadline_after(~uint64_t(0)), DEADLINE_NEVER);
}

TEST(RuntimeClock, TimestampUpdaterStartsOnceAndStops) {
    ASSERT_EQ(timestamp_updater_init(), 0);
    // the updater claims ownership from its own thread
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (timestamp_updater_owner.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_NE(timestamp_updater_owner.load(), 0);
    EXPECT_EQ(timestamp_updater_init(), -1);
    // Refreshed without anyone else calling refresh; on a loaded machine the updater may be
    // scheduled late, so wait for it rather than for a fixed time.
    uint64_t a = now_us();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (now_us() <= a && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(now_us(), a);
    EXPECT_EQ(timestamp_updater_fini(), 0);
    EXPECT_EQ(timestamp_updater_fini(), -1);
}

}  // namespace

}  // namespace clock_test
