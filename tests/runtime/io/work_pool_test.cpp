#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/io_test_util.h"
#include "tests/runtime/thread/watchdog.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/vcpu_fixture.h"

namespace work_pool_test {

using namespace zelkor;
using namespace std::chrono_literals;
using zktest::spin_until;
using zktest::task_of;

namespace {

using WorkPoolTest = zktest::OwnThreadsTest;

// Tasks that record where they ran and how many ran at once.
struct Probe {
    std::atomic<int> ran{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    std::mutex m;
    std::map<vcpu*, int> per_vcpu;
    uint64_t sleep_us = 0;
    int wait_for_peers = 0;  // block (up to 100 ms) until this many tasks run at once

    void operator()() {
        int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> g(m);
            per_vcpu[current_vcpu()]++;
        }
        if (sleep_us) thread_usleep(deadline_after(sleep_us));
        for (int i = 0; i < 100 && max_in_flight.load() < wait_for_peers; i++) thread_usleep(deadline_after(1000));
        in_flight--;
        ran++;
    }
};

class WorkPoolModes : public WorkPoolTest, public ::testing::WithParamInterface<int> {};

// Every way of queueing, from a plain thread and from a coroutine, in every thread mode: each task
// runs once, on a worker's vCPU.
TEST_P(WorkPoolModes, CallsFromPlainThreadsAndCoroutines) {
    auto pool = std::make_unique<WorkPool>(2, INIT_EVENT_EPOLL, INIT_IO_NONE, GetParam());
    ASSERT_EQ(pool->get_vcpu_num(), 2);
    Probe probe;
    for (int i = 0; i < 300; i++) EXPECT_EQ(pool->async_call(task_of(&probe)), 0);
    ASSERT_TRUE(spin_until([&] { return probe.ran.load() == 300; }));
    EXPECT_EQ(pool->blocking_call_std(task_of(&probe)), 0);
    EXPECT_EQ(probe.ran.load(), 301);
    EXPECT_EQ(pool->blocking_call_any(task_of(&probe)), 0);  // plain thread: waits on a future
    EXPECT_EQ(probe.ran.load(), 302);
    errno = 0;
    EXPECT_EQ(pool->call(task_of(&probe)), -1);  // a plain thread has no coroutine to park
    EXPECT_EQ(errno, ENOSYS);

    ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
    vcpu* caller = current_vcpu();
    probe.sleep_us = 1000;  // the caller's coroutine parks while the task sleeps on the worker
    EXPECT_EQ(pool->call(task_of(&probe)), 0);
    EXPECT_EQ(probe.ran.load(), 303);
    EXPECT_EQ(pool->blocking_call_any(task_of(&probe)), 0);
    EXPECT_EQ(probe.ran.load(), 304);
    for (int i = 0; i < 100; i++) EXPECT_EQ(pool->async_call(task_of(&probe)), 0);
    // A deadline, not a window: 100 fresh coroutines took more than 5 s in a loaded sanitizer run.
    EXPECT_TRUE(zktest::run_until([&] { return probe.ran.load() == 404; }, 60000));

    EXPECT_EQ(probe.per_vcpu.count(nullptr), 0u) << "a task ran outside the runtime";
    EXPECT_EQ(probe.per_vcpu.count(caller), 0u) << "a task ran on the caller's vCPU";
    EXPECT_LE(probe.per_vcpu.size(), 2u);
    fini();
    pool.reset();
}

INSTANTIATE_TEST_SUITE_P(ThreadModes, WorkPoolModes, ::testing::Values(-1, 0, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param < 0 ? std::string("Inline")
                                                : i.param == 0 ? std::string("FreshCoroutines")
                                                               : std::string("ThreadPool") + std::to_string(i.param);
                         });

// With one worker, inline mode runs one task at a time; the coroutine modes interleave tasks that
// block.
// Idle workers cost no CPU after a burst, in every thread mode: each sleeps on the ring.
TEST_P(WorkPoolModes, IdleAfterABurstCostsNoCpu) {
    WorkPool pool(2, INIT_EVENT_EPOLL, INIT_IO_NONE, GetParam());
    zktest::expect_asleep_after_a_burst([&](Delegate<void> t) { EXPECT_EQ(pool.async_call(t), 0); },
                                        [&] { return pool.idle_state(); }, 2);
}

// Destroying a pool while a task in a coroutine (fresh or pooled) is parked on a descriptor for
// ever neither hangs nor leaves the task in a freed engine: the task is cancelled. (An inline task
// is the worker loop itself; the destructor waits for it.)
TEST_F(WorkPoolTest, DestroyedWhileATaskIsParkedOnADescriptor) {
    zktest::Watchdog watchdog(std::chrono::seconds(60), "work pool destructor hangs on a parked task");
    for (int mode : {0, 4}) {
        SCOPED_TRACE(mode);
        zktest::ParkedReader r;
        auto task = [&] { r.run(); };
        {
            WorkPool pool(2, INIT_EVENT_EPOLL, INIT_IO_NONE, mode);
            EXPECT_EQ(pool.async_call(task_of(&task)), 0);
            ASSERT_TRUE(spin_until([&] { return r.parked.load(); }));
        }
        EXPECT_EQ(r.rc.load(), -1);
        EXPECT_EQ(r.err.load(), ECANCELED);
    }
}

TEST_F(WorkPoolTest, InlineModeSerialisesBlockingTasks) {
    struct Case {
        int mode;
        int want_max_in_flight;
    };
    for (Case c : {Case{-1, 1}, Case{0, 4}, Case{4, 4}}) {
        SCOPED_TRACE(c.mode);
        Probe probe;
        probe.wait_for_peers = 4;
        {
            WorkPool pool(1, INIT_EVENT_EPOLL, INIT_IO_NONE, c.mode);
            for (int i = 0; i < 4; i++) EXPECT_EQ(pool.async_call(task_of(&probe)), 0);
            ASSERT_TRUE(spin_until([&] { return probe.ran.load() == 4; }));
        }
        EXPECT_EQ(probe.max_in_flight.load(), c.want_max_in_flight);
    }
}

// With N tasks kept in flight (a new one queued as each ends, as the dataset's prefetch does), no
// worker runs much more than its share of them at once: each worker's peak is what its coroutine
// stacks and connections grow to. Taking whatever the ring held, one worker's peak came near N.
TEST_F(WorkPoolTest, TasksInFlightSpreadEvenlyOverTheWorkers) {
    struct Case {
        int mode;
        size_t workers;
        int in_flight;
        int tasks;
    };
#if defined(ZK_SANITIZE_ADDRESS) || defined(ZK_SANITIZE_THREAD)
    // A fresh coroutine stack per task, which AddressSanitizer poisons and unpoisons whole and
    // ThreadSanitizer gives fiber state and a clean shadow: 2000 of them took a minute under the
    // one and three under the other on two loaded processors. Pooled coroutines cost neither, and
    // their cases, at full length, are where a sanitizer's slow loop still shows a worker that
    // takes more than its share.
    constexpr int FRESH_TASKS = 500;
#else
    constexpr int FRESH_TASKS = 2000;
#endif
    for (Case c : {Case{0, 2, 24, FRESH_TASKS}, Case{0, 4, 24, FRESH_TASKS}, Case{8, 2, 16, 2000},
                   Case{8, 4, 24, 2000}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.workers << " workers, " << c.in_flight
                                        << " in flight, " << c.tasks << " tasks");
        struct Spread {
            std::mutex m;
            std::map<vcpu*, std::pair<int, int>> per_vcpu;  // running now, peak
            std::atomic<int> in_flight{0};
            std::atomic<int> started{0};
            std::atomic<int> ran{0};
            void operator()() {
                vcpu* v = current_vcpu();
                {
                    std::lock_guard<std::mutex> g(m);
                    auto& [now, peak] = per_vcpu[v];
                    peak = std::max(peak, ++now);
                }
                // Replies that take unequal times, as reads from a store do.
                thread_usleep(deadline_after(100 + uint64_t(started++ % 7) * 100));
                {
                    std::lock_guard<std::mutex> g(m);
                    per_vcpu[v].first--;
                }
                in_flight--;
                ran++;
            }
        } spread;
        {
            WorkPool pool(c.workers, INIT_EVENT_EPOLL, INIT_IO_NONE, c.mode);
            for (int i = 0; i < c.tasks; i++) {
                while (spread.in_flight.load() >= c.in_flight) std::this_thread::sleep_for(20us);
                spread.in_flight++;
                ASSERT_EQ(pool.async_call(task_of(&spread)), 0);
            }
            ASSERT_TRUE(spin_until([&] { return spread.ran.load() == c.tasks; }));
        }
        // The share, the task a worker may take on a count a moment old, and one more it takes
        // when it was already waiting for one as its count rose.
        const int bound = (c.in_flight + int(c.workers) - 1) / int(c.workers) + 2;
        EXPECT_EQ(spread.per_vcpu.size(), c.workers);
        for (auto& [v, counts] : spread.per_vcpu) EXPECT_LE(counts.second, bound) << "peak of one worker";
    }
}

TEST_F(WorkPoolTest, DestructorWaitsForRunningTasks) {
    for (int mode : {-1, 0, 4}) {
        SCOPED_TRACE(mode);
        Probe probe;
        probe.sleep_us = 30000;
        {
            WorkPool pool(2, INIT_EVENT_EPOLL, INIT_IO_NONE, mode);
            for (int i = 0; i < 8; i++) EXPECT_EQ(pool.async_call(task_of(&probe)), 0);
            std::this_thread::sleep_for(5ms);  // let the workers start some of them
        }
        EXPECT_EQ(probe.ran.load(), 8);
    }
}

TEST_F(WorkPoolTest, ThreadMigrateSpreadsCoroutinesInTurn) {
    WorkPool pool(3, INIT_EVENT_EPOLL, INIT_IO_NONE, 0);
    ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
    struct Mover {
        WorkPool* pool;
        size_t index;
        vcpu* landed = nullptr;
        std::atomic<bool> done{false};
    };
    std::vector<std::unique_ptr<Mover>> movers;
    auto body = [](void* p) -> void* {
        auto* m = static_cast<Mover*>(p);
        if (m->pool->thread_migrate(current_thread(), m->index) == 0) m->landed = current_vcpu();
        m->done = true;
        return nullptr;
    };
    for (size_t i = 0; i < 6; i++) {
        movers.push_back(std::make_unique<Mover>());
        movers.back()->pool = &pool;
        movers.back()->index = 3;  // out of range: the next worker in turn
        ASSERT_NE(thread_create(body, movers.back().get(), 0, 0, 0), nullptr);
    }
    movers.push_back(std::make_unique<Mover>());
    movers.back()->pool = &pool;
    movers.back()->index = 1;
    ASSERT_NE(thread_create(body, movers.back().get(), 0, 0, 0), nullptr);
    EXPECT_TRUE(zktest::run_until([&] {
        return std::all_of(movers.begin(), movers.end(), [](auto& m) { return m->done.load(); });
    }));
    std::map<vcpu*, int> per;
    for (size_t i = 0; i < 6; i++) per[movers[i]->landed]++;
    EXPECT_EQ(per.size(), 3u);
    for (auto& [v, n] : per) {
        EXPECT_NE(v, nullptr);
        EXPECT_NE(v, current_vcpu());
        EXPECT_EQ(n, 2);
    }
    EXPECT_NE(movers[6]->landed, nullptr);
    fini();
}

// 65536 queued tasks fill the ring while the only worker is held up; the next async_call from a
// plain thread waits until the worker takes one.
TEST_F(WorkPoolTest, FullRingBlocksTheNextAsyncCall) {
    WorkPool pool(1, INIT_EVENT_EPOLL, INIT_IO_NONE, -1);
    std::atomic<bool> holding{false}, release{false};
    auto holder = [&] {
        holding = true;
        while (!release) thread_usleep(deadline_after(1000));
    };
    std::atomic<int> ran{0};
    auto count = [&] { ran++; };
    EXPECT_EQ(pool.async_call(task_of(&holder)), 0);
    ASSERT_TRUE(spin_until([&] { return holding.load(); }));
    for (int i = 0; i < 65536; i++) EXPECT_EQ(pool.async_call(task_of(&count)), 0);
    std::atomic<bool> queued{false};
    std::thread late([&] {
        EXPECT_EQ(pool.async_call(task_of(&count)), 0);
        queued = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(queued.load()) << "a task fitted into a full ring";
    release = true;
    EXPECT_TRUE(spin_until([&] { return queued.load(); }));
    late.join();
    EXPECT_TRUE(spin_until([&] { return ran.load() == 65537; }));
}

TEST_F(WorkPoolTest, JoinCurrentVcpu) {
    auto pool = std::make_unique<WorkPool>(1, INIT_EVENT_EPOLL, INIT_IO_NONE, 0);
    errno = 0;
    EXPECT_EQ(pool->join_current_vcpu(), -1);  // a plain thread
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(pool->get_vcpu_num(), 1);
    std::atomic<int> joined_rc{1};
    std::thread extra([&] {
        if (init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) return;
        joined_rc = pool->join_current_vcpu();  // until the pool's destructor stops it
        fini();
    });
    ASSERT_TRUE(spin_until([&] { return pool->get_vcpu_num() == 2; }));
    Probe probe;
    for (int i = 0; i < 200; i++) EXPECT_EQ(pool->async_call(task_of(&probe)), 0);
    EXPECT_TRUE(spin_until([&] { return probe.ran.load() == 200; }));
    pool.reset();  // stops the joined vCPU too
    extra.join();
    EXPECT_EQ(joined_rc.load(), 0);
}

// A worker whose runtime cannot start reports it; the constructor returns and the pool counts only
// the workers that serve.
TEST_F(WorkPoolTest, WorkerInitFailureIsReported) {
    zktest::LogCapture log(LOG_LEVEL_WARN);
    constexpr uint64_t NO_SUCH_ENGINE = 0x4;
    {
        WorkPool pool(2, NO_SUCH_ENGINE, INIT_IO_NONE, 0);
        EXPECT_EQ(pool.get_vcpu_num(), 0);
        EXPECT_NE(pool.start_error(), 0);
    }
    EXPECT_TRUE(log.has("failed to init zelkor on a work pool worker"));
    EXPECT_TRUE(log.has("2 of 2 work pool workers failed to start"));
}

// A pool none of whose workers starts refuses every task with the cause instead of queueing it for
// nobody (a caller waiting for it would hang for ever). Run in a child process: on a host that
// refuses io_uring set-up, and on one that refuses new threads. Each way of queueing, from a plain
// thread and from a coroutine.
TEST_F(WorkPoolTest, PoolWithoutWorkersRefusesTasksWithTheCause) {
    struct Case {
        const char* host;
        bool (*restrict_host)();
        uint64_t event_flags;
        int err;
    };
    const Case cases[] = {
        {"io_uring refused", &zktest::refuse_io_uring, INIT_EVENT_IOURING, EPERM},
        {"threads refused", &zktest::forbid_new_threads, INIT_EVENT_EPOLL, EAGAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
            register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine);
            // The coroutine caller's vCPU starts before the host is restricted.
            if (init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) _exit(11);
            if (!c.restrict_host()) _exit(10);
            std::atomic<int> ran{0};
            auto task = [&] { ran++; };
            int code = 0;
            {
                WorkPool pool(2, c.event_flags, INIT_IO_NONE, 0);
                if (pool.get_vcpu_num() != 0) code = 1;
                if (!code && pool.start_error() != c.err) code = 2;
                errno = 0;
                if (!code && (pool.async_call(task_of(&task)) != -1 || errno != c.err)) code = 3;
                errno = 0;
                if (!code && (pool.blocking_call_std(task_of(&task)) != -1 || errno != c.err)) code = 4;
                errno = 0;
                if (!code && (pool.call(task_of(&task)) != -1 || errno != c.err)) code = 5;  // coroutine
                errno = 0;
                if (!code && (pool.blocking_call_any(task_of(&task)) != -1 || errno != c.err)) code = 6;
            }
            if (!code && ran.load() != 0) code = 7;
            fini();
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (SIGALRM: a hang)";
        int code = WEXITSTATUS(status);
        if (code == 10) GTEST_SKIP() << "no seccomp";
        EXPECT_EQ(code, 0) << "1: a worker serves; 2: wrong start_error; 3-6: a way of queueing took the task or "
                              "set the wrong errno; 7: a task ran";
    }
}

}  // namespace

}  // namespace work_pool_test
