#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/clock.h"
#include "runtime/common/ylog.h"
#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/executor.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/io_test_util.h"
#include "tests/runtime/thread/watchdog.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/vcpu_fixture.h"

namespace executor_test {

using namespace zelkor;
using namespace std::chrono_literals;
using zktest::spin_until;
using zktest::task_of;

namespace {

class ExecutorTest : public zktest::OwnThreadsTest {
protected:
    std::unique_ptr<Executor> make() {
        return std::make_unique<Executor>(INIT_EVENT_EPOLL, INIT_IO_NONE, ZelkorOptions(), QueueIdleOptions());
    }
};

TEST_F(ExecutorTest, EachTaskRunsOnceOnTheExecutorThreadInItsOwnCoroutine) {
    auto ex = make();
    constexpr int N = 200;
    struct Seen {
        pthread_t os;
        thread* th;
        int runs = 0;
    };
    std::vector<Seen> seen(N);
    std::atomic<int> done{0};
    struct Task {
        Seen* s;
        std::atomic<int>* done;
    };
    std::vector<Task> tasks(N);
    for (int i = 0; i < N; i++) {
        tasks[i] = {&seen[i], &done};
        ex->issue(Delegate<void>(&tasks[i], [](void* p) {
            auto* t = static_cast<Task*>(p);
            t->s->os = pthread_self();
            t->s->th = current_thread();
            t->s->runs++;
            t->done->fetch_add(1);
        }));
    }
    ASSERT_TRUE(spin_until([&] { return done.load() == N; }));
    ex.reset();
    for (const Seen& s : seen) {
        EXPECT_EQ(s.runs, 1);
        EXPECT_TRUE(pthread_equal(s.os, seen[0].os));
        EXPECT_NE(s.th, nullptr);
    }
    EXPECT_FALSE(pthread_equal(seen[0].os, pthread_self()));
}

// A task that blocks lets later tasks run: the second task releases the first.
// An executor that went idle after a burst costs no CPU: its loop sleeps instead of polling the
// ring again and again on wake-ups banked during the burst.
TEST_F(ExecutorTest, IdleAfterABurstCostsNoCpu) {
    auto ex = make();
    zktest::expect_asleep_after_a_burst([&](Delegate<void> t) { EXPECT_EQ(ex->issue(t), 0); },
                                        [&] { return ex->idle_state(); }, 1);
}

// Destroying an executor (its own thread, or hosted on a vCPU) while a task is parked on a
// descriptor for ever neither hangs nor leaves the task in a freed engine: the task is cancelled,
// in pooled and in fresh coroutines alike.
TEST_F(ExecutorTest, DestroyedWhileATaskIsParkedOnADescriptor) {
    zktest::Watchdog watchdog(std::chrono::seconds(60), "executor destructor hangs on a parked task");
    for (bool bypass : {false, true}) {
        for (bool hosted : {false, true}) {
            SCOPED_TRACE(std::string(bypass ? "fresh coroutines" : "pooled coroutines") +
                         (hosted ? ", hosted" : ", own thread"));
            if (bypass) set_bypass_threadpool();
            else g_bypass_threadpool.store(false);
            zktest::ParkedReader r;
            auto task = [&] { r.run(); };
            if (hosted) {
                ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
                Executor* ex = Executor::serve_on_current_vcpu();
                ASSERT_NE(ex, nullptr);
                ex->issue(task_of(&task));
                ASSERT_TRUE(zktest::run_until([&] { return r.parked.load(); }));
                delete ex;
                EXPECT_EQ(fini(), 0);
            } else {
                auto ex = make();
                ex->issue(task_of(&task));
                ASSERT_TRUE(spin_until([&] { return r.parked.load(); }));
                ex.reset();
            }
            EXPECT_EQ(r.rc.load(), -1);
            EXPECT_EQ(r.err.load(), ECANCELED);
        }
    }
    g_bypass_threadpool.store(false);
}

// An executor whose thread cannot start refuses tasks with the start's error instead of queueing
// tasks nobody runs. In a child process whose seccomp filter fails every thread creation with
// EAGAIN, as the kernel does at its thread limit.
TEST_F(ExecutorTest, ThreadThatFailedToStartRefusesTasks) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        if (!zktest::forbid_new_threads()) _exit(10);
        bool ran = false;
        auto task = [&] { ran = true; };
        int rc, err;
        {
            Executor ex(INIT_EVENT_EPOLL, INIT_IO_NONE, ZelkorOptions(), QueueIdleOptions());
            errno = 0;
            rc = ex.issue(task_of(&task));
            err = errno;
        }
        if (rc != -1) _exit(1);
        if (err != EAGAIN) _exit(2);
        if (ran) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the task was queued; 2: wrong errno; 3: it ran; 10: no seccomp";
}

TEST_F(ExecutorTest, BlockingTasksInterleave) {
    auto ex = make();
    semaphore gate;
    std::atomic<int> order{0};
    std::atomic<int> first_end{0}, second_start{0};  // written after `order` moved on
    auto first = [&] {
        gate.wait(1);
        first_end = ++order;
    };
    auto second = [&] {
        second_start = ++order;
        gate.signal(1);
    };
    ex->issue(task_of(&first));
    ex->issue(task_of(&second));
    ASSERT_TRUE(spin_until([&] { return first_end.load() != 0 && second_start.load() != 0; }));
    EXPECT_LT(second_start.load(), first_end.load());
}

TEST_F(ExecutorTest, NullTaskStopsTheLoop) {
    auto ex = make();
    std::atomic<int> before{0}, after{0};
    auto count_before = [&] { before++; };
    auto count_after = [&] { after++; };
    ex->issue(task_of(&count_before));
    ex->issue(Delegate<void>());
    ex->issue(task_of(&count_after));
    ex.reset();
    EXPECT_EQ(before.load(), 1);
    EXPECT_EQ(after.load(), 0);
}

// The destructor returns only after the tasks issued before it were started and have finished
// (their coroutines end before the executor's thread does).
TEST_F(ExecutorTest, DestructorWaitsForStartedTasks) {
    auto ex = make();
    std::atomic<int> finished{0};
    auto sleeper = [&] {
        thread_usleep(deadline_after(20000));
        finished++;
    };
    for (int i = 0; i < 10; i++) ex->issue(task_of(&sleeper));
    ex.reset();
    EXPECT_EQ(finished.load(), 10);
}

// Tasks queued while the loop is held up start in issue order, also when the loop takes several
// at a time, and each runs up to its first block before the loop takes more: the tasks that
// block on the gate all wait at once, and the last task opens it for them.
TEST_F(ExecutorTest, QueuedTasksStartInIssueOrder) {
    auto ex = make();
    std::promise<void> hold;
    std::shared_future<void> released = hold.get_future().share();
    std::atomic<bool> holding{false};
    auto holder = [&] {
        holding = true;
        released.wait();  // blocks the executor's OS thread: everything below queues up
    };
    constexpr int N = 100;
    std::vector<int> started;  // the executor's thread only, read after it ended
    semaphore gate;
    struct Task {
        int i;
        std::vector<int>* started;
        semaphore* gate;
    };
    std::vector<Task> tasks(N);
    ex->issue(task_of(&holder));
    ASSERT_TRUE(spin_until([&] { return holding.load(); }));
    for (int i = 0; i < N; i++) {
        tasks[i] = {i, &started, &gate};
        ex->issue(Delegate<void>(&tasks[i], [](void* p) {
            auto* t = static_cast<Task*>(p);
            t->started->push_back(t->i);
            if (t->i == N - 1) t->gate->signal(N - 1);
            else t->gate->wait(1);
        }));
    }
    hold.set_value();
    ex.reset();
    ASSERT_EQ(started.size(), size_t(N));
    for (int i = 0; i < N; i++) EXPECT_EQ(started[i], i);
}

// 32768 tasks fill the ring while the loop's OS thread is blocked; the next issue waits until the
// loop takes one, and then every task runs once.
TEST_F(ExecutorTest, FullRingBlocksTheNextIssue) {
    auto ex = make();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> blocking{false};
    auto blocker = [&] {
        blocking = true;
        opened.wait();  // blocks the executor's OS thread outright
    };
    std::atomic<int> ran{0};
    auto count = [&] { ran++; };
    ex->issue(task_of(&blocker));
    ASSERT_TRUE(spin_until([&] { return blocking.load(); }));
    for (int i = 0; i < 32768; i++) ex->issue(task_of(&count));
    std::atomic<bool> issued{false};
    std::thread late([&] {
        ex->issue(task_of(&count));
        issued = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(issued.load()) << "a task fitted into a full ring";
    gate.set_value();
    EXPECT_TRUE(spin_until([&] { return issued.load(); }));
    late.join();
    ASSERT_TRUE(spin_until([&] { return ran.load() == 32769; }));
    ex.reset();
    EXPECT_EQ(ran.load(), 32769);
}

// A task that issues more tasks to its own executor than the ring holds must yield its coroutine
// while the ring is full, so that the loop drains it.
TEST_F(ExecutorTest, SelfIssueIntoFullRingFinishes) {
    auto ex = make();
    constexpr int N = 40000;
    std::atomic<int> ran{0};
    std::atomic<bool> issued_all{false};
    auto count = [&] { ran++; };
    auto flood = [&] {
        for (int i = 0; i < N; i++) ex->issue(task_of(&count));
        issued_all = true;
    };
    ex->issue(task_of(&flood));
    ASSERT_TRUE(spin_until([&] { return issued_all.load() && ran.load() == N; }, 60s));
    ex.reset();
}

// An executor hosted by a vCPU runs its tasks there, from any issuer; its destructor, called from
// another coroutine of that vCPU, yields until the loop has finished.
TEST_F(ExecutorTest, ServeOnCurrentVcpu) {
    ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
    Executor* hosted = Executor::serve_on_current_vcpu();
    ASSERT_NE(hosted, nullptr);
    vcpu* me = current_vcpu();
    std::atomic<int> here{0}, elsewhere{0};
    auto where = [&] { (current_vcpu() == me ? here : elsewhere)++; };
    hosted->issue(task_of(&where));
    std::thread outsider([&] {
        for (int i = 0; i < 10; i++) hosted->issue(task_of(&where));
    });
    outsider.join();
    EXPECT_TRUE(zktest::run_until([&] { return here.load() == 11; }));
    auto sleeper = [&] {
        thread_usleep(deadline_after(10000));
        here++;
    };
    hosted->issue(task_of(&sleeper));
    delete hosted;
    EXPECT_EQ(here.load(), 12);
    EXPECT_EQ(elsewhere.load(), 0);
    fini();

    errno = 0;
    EXPECT_EQ(Executor::serve_on_current_vcpu(), nullptr);  // not a runtime thread
    EXPECT_EQ(errno, ENOSYS);
}

// Flags the runtime cannot start on: the failure is reported, and the tasks still run (on a vCPU
// without an event engine) instead of never.
TEST_F(ExecutorTest, InitFailureIsReportedAndTasksStillRun) {
    zktest::LogCapture log(LOG_LEVEL_WARN);
    constexpr uint64_t NO_SUCH_ENGINE = 0x4;
    Executor ex(NO_SUCH_ENGINE, INIT_IO_NONE, ZelkorOptions(), QueueIdleOptions());
    std::atomic<int> ran{0};
    auto count = [&] {
        thread_usleep(deadline_after(1000));
        ran++;
    };
    ex.issue(task_of(&count));
    EXPECT_TRUE(spin_until([&] { return ran.load() == 1; }));
    EXPECT_TRUE(log.has("failed to init zelkor on the executor thread"));
    // Its tasks can tell why they run without an engine; a healthy executor's see 0.
    const int err = ex.engine_error();
    EXPECT_GT(err, 0);
    EXPECT_TRUE(log.has("errno=" + std::to_string(err) + "(")) << log.all();
    Executor healthy(INIT_EVENT_EPOLL, INIT_IO_NONE, ZelkorOptions(), QueueIdleOptions());
    std::atomic<int> seen{-1};
    auto ask = [&] { seen = healthy.engine_error(); };
    healthy.issue(task_of(&ask));
    EXPECT_TRUE(spin_until([&] { return seen.load() >= 0; }));
    EXPECT_EQ(seen.load(), 0);
}

// Holds the runtime clock still: while an updater is registered nothing else refreshes the clock,
// and none runs. No deadline of the runtime clock passes meanwhile.
struct RuntimeClockHeld {
    RuntimeClockHeld() { timestamp_updater_owner.store(-1); }
    ~RuntimeClockHeld() {
        timestamp_updater_owner.store(0);
        refresh_runtime_clock();
    }
};

struct EngineCase {
    const char* name;
    uint64_t flag;
};

class ExecutorEngine : public ExecutorTest, public ::testing::WithParamInterface<EngineCase> {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine);
        register_master_engine(INIT_EVENT_EPOLL_NG, &epoll_ng_master_engine_factory);
    }
    // An executor on the parameter's engine with the connector's idle policy; null when that
    // engine cannot start here.
    std::unique_ptr<Executor> make_on_engine() {
        auto ex = std::make_unique<Executor>(GetParam().flag, INIT_IO_NONE, ZelkorOptions(), QueueIdleOptions{-1, 1024});
        std::atomic<int> has_engine{-1};
        auto probe = [&] { has_engine = is_null_event_engine() ? 0 : 1; };
        ex->issue(task_of(&probe));
        EXPECT_TRUE(spin_until([&] { return has_engine.load() >= 0; })) << "the executor ran no task";
        if (has_engine.load() != 1) return nullptr;
        return ex;
    }
};

// A reply that arrives while the executor's loop waits for its next task is taken up at once: the
// task parked on it runs, not only when the idle policy's busy phase or a busy vCPU's engine poll
// cadence is over. The runtime clock is held still from before the task
// is issued, so that neither ever ends by itself: the task can only finish if the loop's own turns
// poll the engine. Hosted executors run the same loop.
TEST_P(ExecutorEngine, ReplyDuringTheBusyPhaseRunsAtOnce) {
    zktest::Watchdog watchdog(std::chrono::seconds(120), "executor test hangs");
    auto ex = make_on_engine();
    if (!ex) GTEST_SKIP() << GetParam().name << " cannot start here";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop sleeps on its ring
    zktest::ParkedReader r;
    auto task = [&] { r.run(); };
    bool ran;
    {
        RuntimeClockHeld held;
        ex->issue(task_of(&task));
        ASSERT_TRUE(spin_until([&] { return r.parked.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // well into the busy phase
        ASSERT_EQ(write(r.fds[1], "x", 1), 1);
        ran = spin_until([&] { return r.rc.load() != 99; }, std::chrono::seconds(10));
    }
    ASSERT_TRUE(ran) << "the reply waited for the busy phase to end";
    EXPECT_EQ(r.rc.load(), 0);
    ex.reset();
}

// While its task waits for a reply, the executor's loop leaves the processor: it sleeps, and the
// vCPU blocks in its engine until the reply wakes it. Each round trip is a task
// of its own, issued once the last one finished, as a reader's calls are, so every wait falls in
// the idle policy's busy phase (1024 us) that the loop used to spin through whole. The task reads
// its OS thread's processor time around each wait: what the thread used meanwhile is the loop's.
TEST_P(ExecutorEngine, SleepsWhileItsTaskWaitsForAReply) {
    zktest::Watchdog watchdog(std::chrono::seconds(120), "executor test hangs");
    auto ex = make_on_engine();
    if (!ex) GTEST_SKIP() << GetParam().name << " cannot start here";

    // The peer answers each request 600 us after it came.
    int req[2], rep[2];
    ASSERT_EQ(pipe(req), 0);
    ASSERT_EQ(pipe2(rep, O_NONBLOCK), 0);
    std::thread peer([&] {
        char c;
        while (read(req[0], &c, 1) == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(600));
            if (write(rep[1], &c, 1) != 1) break;
        }
    });
    auto ns_of = [](clockid_t clock) {
        struct timespec ts;
        clock_gettime(clock, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    int64_t waited_ns = 0, busy_ns = 0;  // written by the tasks, one after another
    std::atomic<int> answered{0}, failed{0};
    auto round_trip = [&] {
        char c = 'q';
        bool ok = write(req[1], &c, 1) == 1;
        int64_t cpu = ns_of(CLOCK_THREAD_CPUTIME_ID), wall = ns_of(CLOCK_MONOTONIC);
        ok = ok && current_vcpu()->master->wait_for_fd(rep[0], EVENT_READ, deadline_after(10000000)) == 0;
        busy_ns += ns_of(CLOCK_THREAD_CPUTIME_ID) - cpu;
        waited_ns += ns_of(CLOCK_MONOTONIC) - wall;
        if (!ok || read(rep[0], &c, 1) != 1) failed++;
        answered.fetch_add(1, std::memory_order_release);
    };
    constexpr int ROUNDS = 200;
    for (int i = 1; i <= ROUNDS; i++) {
        ex->issue(task_of(&round_trip));
        while (answered.load(std::memory_order_acquire) != i) std::this_thread::yield();
    }
    ex.reset();
    close(req[1]);
    peer.join();
    close(req[0]);
    close(rep[0]);
    close(rep[1]);
    EXPECT_EQ(failed.load(), 0);
    // Spinning through the waits keeps the thread on a processor most of the time (a fifth to
    // nearly all of it, on a shared machine); sleeping through them costs a few percent (the
    // wake-up), a fifth under a sanitizer, whose wake-up path is many times slower.
#if defined(ZK_SANITIZE_THREAD) || defined(ZK_SANITIZE_ADDRESS)
    constexpr double BOUND = 0.5;
#else
    constexpr double BOUND = 0.15;
#endif
    EXPECT_LT(double(busy_ns) / double(waited_ns), BOUND) << "share of its task's waits the executor's thread spent on a processor";
}

INSTANTIATE_TEST_SUITE_P(Engines, ExecutorEngine,
                         ::testing::Values(EngineCase{"epoll", INIT_EVENT_EPOLL}, EngineCase{"iouring", INIT_EVENT_IOURING},
                                           EngineCase{"epoll_ng", INIT_EVENT_EPOLL_NG}),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace executor_test
