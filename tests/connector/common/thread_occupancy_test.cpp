// One thread at a time: who may enter a dataset's calls, when an iteration is handed over, and
// that two threads are never inside at once while they race for it.

#include "connector/common/thread_occupancy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace thread_occupancy_test {

namespace {

// What `fn` returns when run on another thread.
int on_other_thread(const std::function<int()>& fn) {
    int r = 0;
    std::thread t([&] { r = fn(); });
    t.join();
    return r;
}

// enter (or enter_iteration) on another thread, leaving again when it got in; its errno and text.
struct Attempt {
    int result = 0, err = 0;
    std::string why;
};
Attempt other_enters(ThreadOccupancy& occ, bool iteration) {
    Attempt a;
    std::thread t([&] {
        errno = 0;
        a.result = iteration ? occ.enter_iteration(true, &a.why) : occ.enter(&a.why);
        a.err = errno;
        if (a.result == 0) occ.leave();
    });
    t.join();
    return a;
}

TEST(ThreadOccupancyTest, OneThreadAtATime) {
    zktest::LogCapture log;
    ThreadOccupancy occ;
    // In a call (nested too): another thread fails at once.
    ASSERT_EQ(occ.enter(nullptr), 0);
    ASSERT_EQ(occ.enter(nullptr), 0);
    occ.leave();
    Attempt a = other_enters(occ, false);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.err, EBUSY);
    EXPECT_NE(a.why.find("is in a call of it"), std::string::npos) << a.why;
    occ.leave();
    // Out of every call with no iteration: free for anybody.
    EXPECT_EQ(other_enters(occ, false).result, 0);

    // An iteration keeps the record after its call ends.
    ASSERT_EQ(occ.enter(nullptr), 0);
    occ.iteration_started();
    occ.leave();
    a = other_enters(occ, false);
    EXPECT_EQ(a.err, EBUSY);
    EXPECT_NE(a.why.find("holds an iterator of it that has not ended"), std::string::npos) << a.why;
    // The holder's own calls go on without a word.
    ASSERT_EQ(occ.enter_iteration(true, nullptr), 0);
    occ.leave();

    // A second iteration: neither passes to another thread.
    ASSERT_EQ(occ.enter(nullptr), 0);
    occ.iteration_started();
    occ.leave();
    EXPECT_EQ(other_enters(occ, true).err, EBUSY);
    // One ended on another thread (its iterator deleted there): the other one is handed over, and
    // then the first thread is the one refused.
    EXPECT_EQ(on_other_thread([&] {
                  occ.iteration_ended();
                  return 0;
              }),
              0);
    std::thread taker([&] {
        ASSERT_EQ(occ.enter_iteration(true, nullptr), 0);
        occ.leave();
    });
    taker.join();
    errno = 0;
    EXPECT_EQ(occ.enter(nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    // Its last iteration ended, on whichever thread: free again.
    occ.iteration_ended();
    ASSERT_EQ(occ.enter(nullptr), 0);
    occ.leave();
    EXPECT_EQ(other_enters(occ, false).result, 0);
}

// Threads race for the record, free between calls, or held by one iteration that passes between
// the threads that enter it: whoever gets in must be alone inside, nested calls included.
TEST(ThreadOccupancyTest, RacingThreadsAreNeverInsideTogether) {
    zktest::LogCapture log;
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "one iteration handed back and forth" : "free between calls");
        ThreadOccupancy occ;
        if (held) {
            ASSERT_EQ(occ.enter(nullptr), 0);
            occ.iteration_started();
            occ.leave();
        }
        std::atomic<int> inside{0}, overlaps{0};
        std::atomic<int> entered[4] = {};
        constexpr int ROUNDS = 20000;
        auto racer = [&](int n) {
            for (int i = 0; i < ROUNDS; i++) {
                if ((held ? occ.enter_iteration(true, nullptr) : occ.enter(nullptr)) != 0) continue;
                if (inside.fetch_add(1) != 0) overlaps++;
                entered[n]++;
                if (i % 7 == 0) {  // a nested call now and then
                    EXPECT_EQ(occ.enter(nullptr), 0);
                    occ.leave();
                }
                inside.fetch_sub(1);
                occ.leave();
            }
        };
        std::vector<std::thread> threads;
        for (int n = 0; n < 4; n++) threads.emplace_back(racer, n);
        for (auto& t : threads) t.join();
        EXPECT_EQ(overlaps.load(), 0);
        int got_in = 0;
        for (auto& e : entered) got_in += e.load() > 0;
        EXPECT_GE(got_in, 1);
        // Whoever holds the iteration now, its end frees the record.
        if (held) occ.iteration_ended();
        EXPECT_EQ(other_enters(occ, false).result, 0);
    }
}

}  // namespace

}  // namespace thread_occupancy_test
