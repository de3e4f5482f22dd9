#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"

namespace master_engines_test {

using namespace zelkor;
using zktest::Co;

namespace {

struct EngineCase {
    const char* name;
    uint64_t flag;
    bool sleeps_to_deadline;  // the waiter's own sleep carries the deadline (not the kernel's)
};

// The master-engine contract, the same for every engine runtime initialisation can install.
class MasterEngine : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
        register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
        register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine);
        register_master_engine(INIT_EVENT_EPOLL_NG, &epoll_ng_master_engine_factory);
        if (init(GetParam().flag, INIT_IO_NONE) < 0) {
            int e = errno;
            if (e == ENOSYS || e == EPERM) GTEST_SKIP() << GetParam().name << " refused here: " << strerror(e);
            FAIL() << strerror(e);
        }
        inited_ = true;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        if (inited_) fini();
    }
    void pipe_pair(int* r, int* w) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        fds_.push_back(*r = p[0]);
        fds_.push_back(*w = p[1]);
    }
    MasterEventEngine* engine() { return current_vcpu()->master; }
    std::vector<int> fds_;
    bool inited_ = false;
};

TEST_P(MasterEngine, ReadyTimeoutAndInterrupt) {
    int r, w;
    pipe_pair(&r, &w);
    EXPECT_EQ(engine()->wait_for_fd(r, EVENT_READ, deadline_after(20000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(engine()->wait_for_fd(w, EVENT_WRITE, deadline_after(1000000)), 0);

    int rc = 1, err = 0;
    Co waiter([&] {
        rc = engine()->wait_for_fd(r, EVENT_READ, deadline_after(10000000));
        err = errno;
    });
    thread_usleep_for(2000);
    ASSERT_FALSE(waiter.done());
    thread_interrupt(waiter.th(), EINTR);
    ASSERT_TRUE(waiter.wait());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);

    // Neither the timeout nor the interruption left anything behind that a new wait trips on.
    Co again([&] { rc = engine()->wait_for_fd(r, EVENT_READ, deadline_after(5000000)); });
    thread_usleep_for(1000);
    ASSERT_EQ(write(w, "x", 1), 1);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(rc, 0);
}

// Many coroutines wait for many descriptors at once; each wakes for its own.
TEST_P(MasterEngine, ManyWaiters) {
    constexpr int N = 64;
    std::vector<int> rs(N), ws(N), rcs(N, 1);
    for (int i = 0; i < N; i++) pipe_pair(&rs[i], &ws[i]);
    std::vector<std::unique_ptr<Co>> cos;
    for (int i = 0; i < N; i++) {
        cos.emplace_back(new Co([&, i] { rcs[i] = engine()->wait_for_fd(rs[i], EVENT_READ, deadline_after(10000000)); }));
    }
    thread_usleep_for(2000);
    for (int i = 0; i < N; i += 2) ASSERT_EQ(write(ws[i], "x", 1), 1);
    for (int i = 0; i < N; i += 2) ASSERT_TRUE(cos[size_t(i)]->wait());
    for (int i = 1; i < N; i += 2) EXPECT_FALSE(cos[size_t(i)]->done()) << i << " woke without data";
    for (int i = 1; i < N; i += 2) ASSERT_EQ(write(ws[i], "x", 1), 1);
    for (auto& c : cos) ASSERT_TRUE(c->wait());
    for (int i = 0; i < N; i++) EXPECT_EQ(rcs[i], 0) << i;
}

// A descriptor wait, then a sleep that must run its whole length.
struct WaitThenSleep {
    int rc = 7, err = 0;
    zktest::NextSleep next;
    void run(MasterEventEngine* engine, int fd, Deadline d) {
        rc = engine->wait_for_fd(fd, EVENT_READ, d);
        err = errno;
        next.run();
    }
};

// The descriptor fires in the same engine pass as an interrupt woke the waiter, before the
// waiter runs: the interrupt's code is the wait's result, and the event leaves nothing behind.
TEST_P(MasterEngine, EventAfterAnInterruptWakeLeavesNothingPending) {
    int r, w;
    pipe_pair(&r, &w);
    WaitThenSleep ws;
    Co waiter([&] { ws.run(engine(), r, DEADLINE_NEVER); });
    thread_yield();
    engine()->wait_and_fire_events(0);  // submits what the waiter queued (ring engines)
    ASSERT_EQ(thread_get_state(waiter.th()), SLEEPING);
    ASSERT_EQ(write(w, "x", 1), 1);
    thread_interrupt(waiter.th(), EINTR);
    ASSERT_EQ(thread_get_state(waiter.th()), READY);
    engine()->wait_and_fire_events(0);
    engine()->wait_and_fire_events(0);  // engines that harvest in one pass and fire in the next
    ASSERT_TRUE(waiter.wait());
    if (ws.rc < 0) {
        EXPECT_EQ(ws.err, EINTR);
    }
    ws.next.expect_full();
}

// The waiter's deadline made it ready, and its descriptor fires before it runs: the data came in
// time, so the wait reports it ready, and nothing stays pending for the next sleep.
TEST_P(MasterEngine, EventAfterTheDeadlineWakeCountsAndLeavesNothingPending) {
    int r, w;
    pipe_pair(&r, &w);
    WaitThenSleep ws;
    Co waiter([&] { ws.run(engine(), r, deadline_after(3000)); });
    thread_yield();
    engine()->wait_and_fire_events(0);
    ASSERT_EQ(thread_get_state(waiter.th()), SLEEPING);
    bool ready_when_fired = false;
    Co firer([&] {
        // Queued before the waiter is made ready by its deadline, so this runs first once it is:
        // the data comes and the engine fires before the waiter resumes.
        while (thread_get_state(waiter.th()) == SLEEPING) thread_yield();
        ready_when_fired = thread_get_state(waiter.th()) == READY;
        ASSERT_EQ(write(w, "x", 1), 1);
        engine()->wait_and_fire_events(0);
        engine()->wait_and_fire_events(0);
    });
    ASSERT_TRUE(waiter.wait());
    ASSERT_TRUE(firer.wait());
    if (GetParam().sleeps_to_deadline) {
        EXPECT_TRUE(ready_when_fired) << "the race was not opened";
        EXPECT_EQ(ws.rc, 0) << strerror(ws.err);
    } else if (ws.rc < 0) {
        // The kernel ends the wait by its own timer; the data came after that.
        EXPECT_EQ(ws.err, ETIMEDOUT);
    }
    ws.next.expect_full();
}

// The idle loop blocks in the engine until the first sleeper's deadline. A wait that ends before
// its timeout with nothing to fire sends the loop back for the remainder, and a wait longer than
// its timeout wakes the sleeper late: each cost up to a millisecond per sleep (a 5 ms timeout was
// waited as 4 ms, then the last microseconds as one more whole millisecond). Lower bounds per
// wait; the upper bound against nanosleep of the same length on the same OS thread, in the
// median of several rounds, so that a loaded machine slows both alike.
TEST_P(MasterEngine, TimedWaitLastsItsTimeoutAndLittleMore) {
    using Clock = std::chrono::steady_clock;
    auto elapsed_us = [](Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    };
    // Whatever set-up left behind (a cancel_wait, a first arming) may end a wait early.
    for (int i = 0; i < 3; i++) engine()->wait_and_fire_events(0);
    for (uint64_t timeout : {1500u, 3000u, 5000u}) {
        for (int round = 0; round < 3; round++) {
            auto t0 = Clock::now();
            engine()->wait_and_fire_events(timeout);
            EXPECT_GE(elapsed_us(t0), int64_t(timeout)) << "a wait of " << timeout << " us ended early";
        }
    }
    constexpr uint64_t SHORT_US = 200;
    constexpr int ROUNDS = 15;
    std::vector<int64_t> engine_us, nanosleep_us;
    for (int round = 0; round < ROUNDS; round++) {
        auto t0 = Clock::now();
        engine()->wait_and_fire_events(SHORT_US);
        engine_us.push_back(elapsed_us(t0));
        struct timespec ts = {0, long(SHORT_US) * 1000};
        t0 = Clock::now();
        nanosleep(&ts, nullptr);
        nanosleep_us.push_back(elapsed_us(t0));
    }
    std::sort(engine_us.begin(), engine_us.end());
    std::sort(nanosleep_us.begin(), nanosleep_us.end());
    EXPECT_LT(engine_us[ROUNDS / 2], nanosleep_us[ROUNDS / 2] + 500)
        << "median of waits of " << SHORT_US << " us: " << engine_us[ROUNDS / 2] << " us, nanosleep "
        << nanosleep_us[ROUNDS / 2] << " us";
}

TEST_P(MasterEngine, ForeignWakes) {
    EXPECT_EQ(zktest::foreign_wake_rounds(200), 200);
}

// One signal that wakes sleepers on more vCPUs than one batch of deferred wakes holds: the engine
// of every vCPU is still woken. A vCPU whose wake went missing would sleep in its engine until the
// idle loop's cap (over 10 s); a woken one runs its waiter within microseconds.
TEST_P(MasterEngine, OneSignalWakesWaitersOnManyVcpus) {
    constexpr int N = 12;
    using Clock = std::chrono::steady_clock;
    semaphore sem;
    std::atomic<thread*> waiters[N] = {};
    std::atomic<int64_t> woke_ns[N] = {};
    std::atomic<int> failed{0};
    std::vector<std::thread> owners;
    for (int i = 0; i < N; i++) {
        owners.emplace_back([&, i] {
            if (init(GetParam().flag, INIT_IO_NONE) < 0) {
                failed++;
                waiters[i] = reinterpret_cast<thread*>(1);
                return;
            }
            waiters[i] = current_thread();
            EXPECT_EQ(sem.wait(1), 0);
            woke_ns[i] = Clock::now().time_since_epoch().count();
            fini();
        });
    }
    for (int i = 0; i < N; i++) {
        while (!waiters[i].load()) std::this_thread::yield();
    }
    if (failed.load() == 0) {
        for (int i = 0; i < N; i++) {
            while (thread_get_state(waiters[i].load()) != SLEEPING) std::this_thread::yield();
        }
    }
    const int64_t signalled = Clock::now().time_since_epoch().count();
    sem.signal(N);
    for (auto& t : owners) t.join();
    ASSERT_EQ(failed.load(), 0);
    for (int i = 0; i < N; i++) {
        EXPECT_LT(woke_ns[i].load() - signalled, int64_t(5e9)) << "vCPU " << i << " was not woken";
    }
}

const EngineCase ENGINES[] = {
    {"epoll", INIT_EVENT_EPOLL, true},
    {"iouring", INIT_EVENT_IOURING, false},
    {"epoll_ng", INIT_EVENT_EPOLL_NG, true},
};

INSTANTIATE_TEST_SUITE_P(Engines, MasterEngine, ::testing::ValuesIn(ENGINES),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace master_engines_test
