#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/thread/event-loop.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "tests/support/vcpu_fixture.h"

namespace event_loop_test {

using namespace zelkor;
using zktest::run_until;
using zktest::VcpuTest;
using zktest::VcpuThread;

namespace {

// A loop whose callbacks follow a script: wait returns the scripted results in turn and then
// blocks on a semaphore until it is interrupted (it returns 0 then, as a callback whose sleep
// failed should).
struct Script {
    std::vector<int> results;
    size_t next = 0;
    int waits = 0;
    int events = 0;
    int interrupt_errno = 0;
    semaphore sem;

    static int wait(void* p, EventLoop*) {
        auto* s = static_cast<Script*>(p);
        s->waits++;
        if (s->next < s->results.size()) return s->results[s->next++];
        if (s->sem.wait(1) == 0) return 1;
        s->interrupt_errno = get_errno();
        return 0;
    }
    static int on_event(void* p, EventLoop*) {
        static_cast<Script*>(p)->events++;
        return 0;
    }
    EventLoop* make() { return new_event_loop({this, wait}, {this, on_event}); }
};

class EventLoopTest : public VcpuTest {};

TEST_F(EventLoopTest, WaitResultsDriveTheHandler) {
    struct Case {
        const char* why;
        std::vector<int> results;
        int events;
    } cases[] = {
        {"0, 0, then 1: exactly one handler call", {0, 0, 1, -1}, 1},
        {"-1 at once ends the loop", {-1}, 0},
        {"each positive result is one event", {1, 5, 0, 1, -3}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Script s;
        s.results = c.results;
        EventLoop* loop = s.make();
        ASSERT_NE(loop, nullptr);
        EXPECT_EQ(loop->state(), EventLoop::IDLE);
        EXPECT_EQ(loop->run(), 0);
        EXPECT_EQ(loop->state(), EventLoop::IDLE);
        EXPECT_EQ(s.events, c.events);
        EXPECT_EQ(s.waits, int(c.results.size()));
        delete loop;
    }
}

TEST_F(EventLoopTest, AsyncRunStartsOnceAndStopInterruptsTheWait) {
    Script s;
    EventLoop* loop = s.make();
    EXPECT_EQ(loop->async_run(), EventLoop::RUNNING);
    int n = current_vcpu()->nthreads.load();
    // Started but not yet scheduled: a second start starts nothing.
    EXPECT_EQ(loop->async_run(), EventLoop::RUNNING);
    ASSERT_TRUE(run_until([&] { return loop->state() == EventLoop::WAITING && s.waits == 1; }));
    EXPECT_EQ(loop->async_run(), EventLoop::WAITING);
    EXPECT_EQ(current_vcpu()->nthreads.load(), n);
    EXPECT_EQ(loop->run(), -1);
    EXPECT_EQ(errno, EBUSY);

    EXPECT_EQ(loop->stop(), 0);
    EXPECT_EQ(s.interrupt_errno, EINTR);
    EXPECT_EQ(loop->state(), EventLoop::IDLE);
    EXPECT_EQ(s.waits, 1);  // the STOP found after the wait ended the loop
    EXPECT_EQ(loop->stop(), EventLoop::IDLE);

    // An ended loop can be started again.
    s.interrupt_errno = 0;
    EXPECT_EQ(loop->async_run(), EventLoop::RUNNING);
    ASSERT_TRUE(run_until([&] { return loop->state() == EventLoop::WAITING; }));
    s.sem.signal(1);  // an event: the handler runs, the loop waits again
    ASSERT_TRUE(run_until([&] { return s.events == 1 && loop->state() == EventLoop::WAITING; }));
    delete loop;  // destroying a running loop stops it first
    EXPECT_EQ(s.interrupt_errno, EINTR);
}

TEST_F(EventLoopTest, StopBeforeTheCoroutineStarts) {
    Script s;
    EventLoop* loop = s.make();
    EXPECT_EQ(loop->stop(), EventLoop::IDLE);  // never ran
    EXPECT_EQ(loop->async_run(), EventLoop::RUNNING);
    EXPECT_EQ(loop->stop(), 0);  // the coroutine sees STOP when it starts and ends at once
    EXPECT_EQ(s.waits, 0);
    EXPECT_EQ(loop->state(), EventLoop::IDLE);
    delete loop;
}

TEST_F(EventLoopTest, WaitCallbackIsRequired) {
    errno = 0;
    EXPECT_EQ(new_event_loop({}, {}), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The handler may be empty: the loop only waits.
    Script s;
    s.results = {1, 1, -1};
    EventLoop* loop = new_event_loop({&s, Script::wait}, {});
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(s.waits, 3);
    delete loop;
}

// A stopper on another vCPU at every point of the loop's life: before its coroutine starts, while
// it runs on its way into the wait (the interrupt must stay pending for the wait's sleep), while it
// sleeps, and while the handler runs. No stop may be lost: each stop() returns with the loop IDLE.
// The rounds cycle through every combination of the three offsets below (105 rounds) a few times;
// on one core each round costs about 15 ms, so the whole test stays within seconds there.
TEST_F(EventLoopTest, StopsFromAnotherVcpuAreNeverLost) {
    constexpr int ROUNDS = 420;
    // Each round starts a coroutine with an 8-MiB stack; pooled stacks keep the sanitizer build's
    // cost of fresh mappings out of the way.
    struct PooledStacks {
        PooledStacks() { set_zelkor_thread_stack_allocator(nullptr, pooled_stack_alloc, nullptr, pooled_stack_dealloc); }
        ~PooledStacks() {
            set_zelkor_thread_stack_allocator(nullptr, default_zelkor_thread_stack_alloc, nullptr,
                                              default_zelkor_thread_stack_dealloc);
        }
    } pooled;
    struct Shared {
        EventLoop* loop = nullptr;
        semaphore go;
        semaphore done;
        semaphore work;
        std::atomic<int> handler_calls{0};
        std::atomic<bool> failed{false};
    } sh;
    auto wait = [](void* p, EventLoop*) -> int {
        auto* sh = static_cast<Shared*>(p);
        // Yielding first widens the window in which the loop is running, not sleeping: an
        // interrupt that arrives then must come out of the semaphore wait below.
        thread_yield();
        return sh->work.wait(1) == 0 ? 1 : 0;
    };
    auto handler = [](void* p, EventLoop*) -> int {
        auto* sh = static_cast<Shared*>(p);
        sh->handler_calls++;
        thread_yield();
        return 0;
    };
    sh.loop = new_event_loop({&sh, wait}, {&sh, handler});
    VcpuThread stopper([&] {
        for (int i = 0; i < ROUNDS; i++) {
            if (sh.go.wait(1) != 0) {
                sh.failed = true;
                break;
            }
            for (int spin = 0; spin < i % 7; spin++) thread_yield();
            if (sh.loop->stop() != 0 || sh.loop->state() != EventLoop::IDLE) sh.failed = true;
            sh.done.signal(1);
        }
    });
    for (int i = 0; i < ROUNDS && !sh.failed; i++) {
        ASSERT_EQ(sh.loop->async_run(), EventLoop::RUNNING);
        if (i % 3 == 1) sh.work.signal(1);  // some rounds are stopped around the handler
        sh.go.signal(1);
        if (i % 5 == 0) thread_yield();
        if (sh.done.wait(1, deadline_after(10'000'000)) != 0) {
            // The stopper is stuck in stop(): nothing can be joined any more.
            fprintf(stderr, "stop lost in round %d\n", i);
            abort();
        }
        ASSERT_EQ(sh.loop->state(), EventLoop::IDLE);
        while (sh.work.count()) sh.work.wait(1);
    }
    stopper.join();
    EXPECT_FALSE(sh.failed);
    delete sh.loop;
    pooled_stack_trim(0);
}

// Off a vCPU stop() polls until the loop has ended.
TEST_F(EventLoopTest, StopFromAPlainOsThread) {
    Script s;
    EventLoop* loop = s.make();
    ASSERT_EQ(loop->async_run(), EventLoop::RUNNING);
    ASSERT_TRUE(run_until([&] { return loop->state() == EventLoop::WAITING; }));
    std::atomic<int> result{-2};
    std::thread plain([&] { result = loop->stop(); });
    ASSERT_TRUE(run_until([&] { return result.load() != -2; }));
    plain.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(s.interrupt_errno, EINTR);
    delete loop;
}

}  // namespace

}  // namespace event_loop_test
