#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread/sched-internal.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/thread/watchdog.h"
#include "tests/support/vcpu_fixture.h"

namespace scheduler_test {

using namespace zelkor;
using zktest::VcpuTest;
using zktest::VcpuThread;

namespace {

// The sleep heap against an ordered model: random keys (with many duplicates), arbitrary
// removals, and pops in key order with equal keys in any order but each exactly once.
TEST(SleepHeap, MatchesOrderedModel) {
    std::mt19937_64 rng(42);
    auto* v = new vcpu{};
    std::vector<thread> recs(2000);
    std::multimap<uint64_t, thread*> model;
    for (auto& r : recs) r.heap_index = -1;
    for (int round = 0; round < 20000; round++) {
        int op = int(rng() % 3);
        thread* t = &recs[rng() % recs.size()];
        if (op < 2 && t->heap_index == -1) {
            t->wakeup = rng() % 500;
            sched::heap_insert(v, t);
            model.emplace(t->wakeup, t);
        } else if (t->heap_index != -1) {
            sched::heap_remove(v, t);
            for (auto it = model.lower_bound(t->wakeup); it != model.end(); ++it) {
                if (it->second == t) {
                    model.erase(it);
                    break;
                }
            }
            ASSERT_EQ(t->heap_index, -1);
        }
        ASSERT_EQ(v->heap_size, model.size());
        // every element's index is right and the heap property holds
        for (uint32_t i = 0; i < v->heap_size; i++) {
            ASSERT_EQ(v->sleep_heap[i]->heap_index, int32_t(i));
            if (i) {
                ASSERT_LE(v->sleep_heap[(i - 1) / 2]->wakeup, v->sleep_heap[i]->wakeup);
            }
        }
    }
    uint64_t last = 0;
    while (thread* top = sched::heap_top(v)) {
        ASSERT_GE(top->wakeup, last);
        last = top->wakeup;
        auto it = model.find(top->wakeup);
        ASSERT_NE(it, model.end());
        sched::heap_remove(v, top);
        bool found = false;
        for (; it != model.end() && it->first == last; ++it) {
            if (it->second == top) {
                model.erase(it);
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found);
    }
    EXPECT_TRUE(model.empty());
    free(v->sleep_heap);
    delete v;
}

TEST(Vcpu, InitAndFiniRules) {
    EXPECT_EQ(current_thread(), nullptr);
    EXPECT_EQ(vcpu_fini(), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(vcpu_init(4), -1);
    EXPECT_EQ(errno, EINVAL);
    int n = vcpu_init();
    ASSERT_GE(n, 1);
    thread* main = current_thread();
    errno = 1234;
    EXPECT_EQ(vcpu_init(), -1);  // second init on the same OS thread
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(current_thread(), main);
    {
        std::atomic<int> second{0};
        VcpuThread other([&] { second = get_vcpu_count(); });
        other.join();
        EXPECT_EQ(second.load(), n + 1);
    }
    EXPECT_EQ(get_vcpu_count(), n);
    EXPECT_EQ(vcpu_fini(), n - 1);
    EXPECT_EQ(current_thread(), nullptr);
}

TEST(Thread, CreateWithoutVcpuFails) {
    errno = 0;
    EXPECT_EQ(thread_create([](void*) -> void* { return nullptr; }, nullptr), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(thread_usleep(0), -1);
    EXPECT_EQ(errno, ENOSYS);
}

class Scheduler : public VcpuTest {};

void* noop(void*) { return nullptr; }

TEST_F(Scheduler, CreateArgumentTable) {
    struct Case {
        const char* why;
        uint64_t stack;
        uint32_t reserved;
        uint64_t flags;
        int err;           // 0: success
        uint64_t size;     // expected stack size on success
    } cases[] = {
        {"zero stack means 8 MiB", 0, 0, 0, 0, 8ull << 20},
        {"reserved above half of the default stack", 0, (4u << 20) + 1, 0, EINVAL, 0},
        {"reserved above half of the given stack", 65536, 32769, 0, EINVAL, 0},
        {"flag bit 4 is not allowed", 0, 0, 4, EINVAL, 0},
        {"joinable and stealable are allowed", 0, 0, 3, 0, 8ull << 20},
        {"tiny stack raised to the minimum", 4096, 0, 0, 0, 16384},
        {"odd size rounded up to pages", 100000, 0, 0, 0, 102400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        errno = 0;
        thread* th = thread_create(noop, nullptr, c.stack, c.reserved, c.flags);
        if (c.err) {
            EXPECT_EQ(th, nullptr);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_NE(th, nullptr);
        EXPECT_EQ(th->stack_size, c.size);
        EXPECT_EQ(th->flags.load(), uint32_t(c.flags));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(th) % 64, 0u);
        bool joinable = c.flags & JOINABLE;
        if (joinable) {
            thread_join(th);
        } else {
            thread_yield();
        }
    }
}

// New threads run after the creator yields and after everything already queued, in order.
TEST_F(Scheduler, RunsInFifoOrder) {
    std::vector<int> order;
    struct Arg {
        std::vector<int>* order;
        int id;
    } args[4];
    for (int i = 0; i < 4; i++) {
        args[i] = {&order, i};
        thread_create(
            [](void* p) -> void* {
                auto* a = static_cast<Arg*>(p);
                a->order->push_back(a->id);
                thread_yield();
                a->order->push_back(a->id + 10);
                return nullptr;
            },
            &args[i]);
    }
    EXPECT_TRUE(order.empty());
    vcpu_wait_for_all_threads();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13}));
}

TEST_F(Scheduler, ReservedSpaceReachesTheNewThread) {
    thread* th = thread_create(
        [](void*) -> void* {
            auto* p = static_cast<uint64_t*>(thread_reserved_space(current_thread(), 16));
            return reinterpret_cast<void*>(p[0] + p[1]);
        },
        nullptr, 0, 16, JOINABLE);
    ASSERT_NE(th, nullptr);
    auto* p = static_cast<uint64_t*>(thread_reserved_space(th, 16));
    p[0] = 40;
    p[1] = 2;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(thread_join(th)), 42u);
}

TEST_F(Scheduler, SleepsWakeByDeadlineInInsertionOrder) {
    std::vector<int> order;
    // All three must be asleep before the first deadline: on a loaded processor the OS thread
    // can be held off for a good part of a second between two of them going to sleep.
    Deadline d = deadline_after(2000000);
    struct Arg {
        std::vector<int>* order;
        int id;
        Deadline d;
        int rc;
    } args[3] = {{&order, 0, d, 9}, {&order, 1, d, 9}, {&order, 2, d - 1000000, 9}};
    for (auto& a : args) {
        thread_create(
            [](void* p) -> void* {
                auto* a = static_cast<Arg*>(p);
                a->rc = thread_usleep(a->d);
                a->order->push_back(a->id);
                return nullptr;
            },
            &a);
    }
    vcpu_wait_for_all_threads();
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
    for (auto& a : args) EXPECT_EQ(a.rc, 0);
    EXPECT_GE(now_us(), d);
}

// A coroutine spinning on thread_yield with nothing else runnable must still let the clock move,
// so that a timed sleeper of the same vCPU wakes.
TEST_F(Scheduler, YieldLoopDoesNotStarveATimedSleeper) {
    std::atomic<bool> woke{false};
    thread* s = thread_create(
        [](void* p) -> void* {
            thread_usleep(deadline_after(1000));
            static_cast<std::atomic<bool>*>(p)->store(true);
            return nullptr;
        },
        &woke, 0, 0, JOINABLE);
    thread_yield();
    auto t0 = std::chrono::steady_clock::now();
    while (!woke && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) thread_yield();
    EXPECT_TRUE(woke.load());
    thread_join(s);
}

TEST_F(Scheduler, UsleepZeroOnlyYields) {
    bool ran = false;
    thread_create(
        [](void* p) -> void* {
            *static_cast<bool*>(p) = true;
            return nullptr;
        },
        &ran);
    EXPECT_EQ(thread_usleep(0), 0);
    EXPECT_TRUE(ran);
}

struct Sleeper {
    Deadline d = DEADLINE_NEVER;
    int rc = 99;
    int err = 0;
    std::atomic<bool> done{false};
    static void* run(void* p) {
        auto* s = static_cast<Sleeper*>(p);
        s->rc = thread_usleep(s->d);
        s->err = get_errno();
        s->done = true;
        return nullptr;
    }
};

TEST_F(Scheduler, InterruptRules) {
    // A sleeping thread of the same vCPU is woken with the code.
    Sleeper s;
    thread* th = thread_create(Sleeper::run, &s, 0, 0, JOINABLE);
    thread_yield();
    EXPECT_EQ(thread_get_state(th), SLEEPING);
    thread_interrupt(th, ECANCELED);
    thread_join(th);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, ECANCELED);

    // A thread suspended in thread_usleep(0) is READY: it keeps the first code and its sleep
    // reports it when it runs.
    Sleeper r;
    r.d = 0;
    th = thread_create(Sleeper::run, &r, 0, 0, JOINABLE);
    thread_yield();
    ASSERT_EQ(thread_get_state(th), READY);
    thread_interrupt(th, EINTR);
    thread_interrupt(th, EAGAIN);
    thread_join(th);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EINTR);

    // The running thread's own interrupt stays pending: yields show it, the next sleep takes it.
    thread_interrupt(current_thread(), EINTR);
    EXPECT_EQ(thread_yield(), EINTR);
    EXPECT_EQ(thread_yield(), EINTR);
    EXPECT_EQ(thread_usleep(deadline_after(5'000'000)), -1);
    EXPECT_EQ(get_errno(), EINTR);
    EXPECT_EQ(thread_yield(), 0);

    errno = 0;
    thread_interrupt(nullptr, EINTR);
    EXPECT_EQ(errno, EINVAL);
}

// An interrupt that reaches a thread before it sleeps (new, ready after a yield, ready after a sleep
// that expired) is never lost and never comes out of a later sleep: the next sleep or wait returns
// it at once, and only that one.
TEST_F(Scheduler, InterruptBeforeTheSleepEndsTheNextSleepOnly) {
    enum Before { NOTHING, YIELD, EXPIRED_SLEEP };
    struct Case {
        const char* why;
        Before before;
        bool semaphore_wait;
    };
    const Case cases[] = {
        {"a new thread that never ran", NOTHING, false},
        {"a thread ready after a yield, then waiting on a semaphore", YIELD, true},
        {"a thread ready after a yield, then sleeping", YIELD, false},
        {"a thread woken by its deadline but not run yet", EXPIRED_SLEEP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        struct Probe {
            const Case* c;
            semaphore sem;
            int before_rc = 99;
            int rc = 99, err = 0;
            uint64_t took_us = 0;
            int after_rc = 99;
        } p;
        p.c = &c;
        thread* th = thread_create(
            [](void* a) -> void* {
                auto* p = static_cast<Probe*>(a);
                if (p->c->before == YIELD) thread_yield();
                if (p->c->before == EXPIRED_SLEEP) p->before_rc = thread_usleep(deadline_after(2000));
                auto t0 = std::chrono::steady_clock::now();
                p->rc = p->c->semaphore_wait ? p->sem.wait(1, deadline_after(2'000'000))
                                             : thread_usleep(deadline_after(2'000'000));
                p->err = get_errno();
                p->took_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
                p->after_rc = thread_usleep(deadline_after(1000));  // the code was taken
                return nullptr;
            },
            &p, 0, 0, JOINABLE);
        ASSERT_NE(th, nullptr);
        if (c.before != NOTHING) thread_yield();  // the thread runs its first step
        if (c.before == EXPIRED_SLEEP) {
            ASSERT_EQ(thread_get_state(th), SLEEPING);
            // Past its deadline without a switch; the yield lets the idle thread make it READY
            // behind this thread, which runs again first.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
            refresh_runtime_clock_if_due();
            thread_yield();
        }
        ASSERT_EQ(thread_get_state(th), READY);
        thread_interrupt(th, EINTR);
        thread_interrupt(th, EAGAIN);  // the first code wins
        thread_join(th);
        if (c.before == EXPIRED_SLEEP) {
            EXPECT_EQ(p.before_rc, 0) << "the expired sleep took the later code";
        }
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err, EINTR);
        EXPECT_LT(p.took_us, 1'000'000u) << "the sleep waited for its deadline";
        EXPECT_EQ(p.after_rc, 0) << "the code came out of a later sleep too";
    }
}

// A wake for a particular sleep reaches that sleep or nothing: a still sleeping thread is woken
// with the code, a thread its deadline already woke (not run yet) gets the code from that sleep,
// and in every other state the wake is dropped. The sleep after it always runs its whole length.
TEST_F(Scheduler, WakeSleepReachesOnlyTheSleepItTargets) {
    enum Before { NEW, YIELDED, SLEEPING_NOW, EXPIRED, INTERRUPTED };
    struct Case {
        const char* why;
        Before before;
        int first_rc, first_err;  // what the targeted sleep returns
    };
    const Case cases[] = {
        {"a thread asleep in the sleep", SLEEPING_NOW, -1, ENXIO},
        {"a thread its deadline woke, not run yet", EXPIRED, -1, ENXIO},
        {"a thread another interrupt woke, not run yet", INTERRUPTED, -1, EINTR},
        {"a thread ready after a yield", YIELDED, 0, 0},
        {"a new thread that never ran", NEW, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        struct Probe {
            const Case* c;
            int rc = 99, err = 0;
            int next_rc = 99, next_err = 0;
            uint64_t next_us = 0;
        } p;
        p.c = &c;
        thread* th = thread_create(
            [](void* a) -> void* {
                auto* p = static_cast<Probe*>(a);
                if (p->c->before == YIELDED) thread_yield();
                bool short_sleep = p->c->before == EXPIRED || p->c->before == YIELDED || p->c->before == NEW;
                p->rc = thread_usleep(deadline_after(short_sleep ? 2000 : 2'000'000));
                p->err = p->rc < 0 ? get_errno() : 0;
                auto t0 = std::chrono::steady_clock::now();
                // The deadline counts from the runtime clock, which lags by however long the OS
                // thread was kept off its processor since its last refresh (12 ms seen on a loaded
                // host): refreshed here, the sleep is measured against the same start as t0.
                refresh_runtime_clock();
                p->next_rc = thread_usleep(deadline_after(20000));
                p->next_err = get_errno();
                p->next_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
                return nullptr;
            },
            &p, 0, 0, JOINABLE);
        ASSERT_NE(th, nullptr);
        if (c.before != NEW) thread_yield();  // the thread runs its first step
        if (c.before == EXPIRED) {
            ASSERT_EQ(thread_get_state(th), SLEEPING);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
            refresh_runtime_clock_if_due();
            thread_yield();  // the idle thread makes it READY behind this thread
        }
        if (c.before == INTERRUPTED) thread_interrupt(th, EINTR);
        if (c.before == SLEEPING_NOW) {
            ASSERT_EQ(thread_get_state(th), SLEEPING);
        } else {
            ASSERT_EQ(thread_get_state(th), READY);
        }
        thread_wake_sleep(th, ENXIO);
        thread_join(th);
        EXPECT_EQ(p.rc, c.first_rc);
        EXPECT_EQ(p.err, c.first_err);
        EXPECT_EQ(p.next_rc, 0) << "the wake came out of the next sleep: " << strerror(p.next_err);
        EXPECT_GE(p.next_us, 15000u);
    }

    // The running thread is not in the sleep any wake could target.
    thread_wake_sleep(current_thread(), ENXIO);
    EXPECT_EQ(thread_yield(), 0);
    errno = 0;
    thread_wake_sleep(nullptr, ENXIO);
    EXPECT_EQ(errno, EINVAL);
}

// An interrupt taken back is gone; a different code pending stays for the next sleep.
TEST_F(Scheduler, TakeBackOnlyTheGivenCode) {
    thread_interrupt(current_thread(), EINTR);
    EXPECT_FALSE(thread_take_back_interrupt(EAGAIN));
    EXPECT_EQ(thread_yield(), EINTR);
    EXPECT_TRUE(thread_take_back_interrupt(EINTR));
    EXPECT_EQ(thread_yield(), 0);
    EXPECT_EQ(thread_usleep(deadline_after(2000)), 0);
    EXPECT_FALSE(thread_take_back_interrupt(EINTR));
}

// A plain OS thread interrupts a sleeper: the wake goes through the standby list and the
// engine's cancel_wait, and is not lost even when it arrives before the vCPU blocks.
TEST_F(Scheduler, ForeignInterruptWakesSleeperThroughStandby) {
    for (int i = 0; i < 200; i++) {
        Sleeper s;
        thread* th = thread_create(Sleeper::run, &s, 0, 0, JOINABLE);
        thread_yield();
        ASSERT_EQ(thread_get_state(th), SLEEPING);
        std::thread other([th] { thread_interrupt(th, EINTR); });
        thread_join(th);  // the main thread sleeps; the idle thread blocks in the engine
        other.join();
        ASSERT_EQ(s.rc, -1);
        ASSERT_EQ(s.err, EINTR);
    }
}

// A wake made while a batch of deferred wakes is open leaves the owner's cancel_wait until the
// batch closes. Meanwhile the owner may take the thread in by itself (the null engine's wait ends
// every 100 ms), run it to its end and end the vCPU: vcpu_fini must wait for the batch, whose
// cancel_wait still goes to the engine inside the vCPU's record.
TEST_F(Scheduler, AVcpuOutlivesADeferredWakeOfItsThread) {
    semaphore sem;
    std::atomic<thread*> waiter{nullptr};
    std::atomic<bool> ran{false}, ended{false};
    std::thread owner([&] {
        if (vcpu_init() < 1) return;
        waiter = current_thread();
        sem.wait(1);
        ran = true;
        vcpu_fini();
        ended = true;
    });
    while (!waiter.load() || thread_get_state(waiter.load()) != SLEEPING) std::this_thread::yield();
    {
        sched::DeferredWakes wakes;
        sem.signal(1);
        while (!ran.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(ended.load()) << "the vCPU ended while a wake of it was still to be sent";
    }
    owner.join();
    EXPECT_TRUE(ended.load());
}

TEST_F(Scheduler, ShutdownRules) {
    Sleeper s;
    thread* th = thread_create(Sleeper::run, &s, 0, 0, JOINABLE);
    thread_yield();
    EXPECT_EQ(thread_shutdown(th, true), 0);
    thread_join(th);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.err, EPERM);

    // Later sleeps of a SHUTDOWN thread end within about 10 ms with EPERM.
    struct R {
        int rc, err;
        uint64_t took;
    } r{};
    th = thread_create(
        [](void* p) -> void* {
            auto* r = static_cast<R*>(p);
            thread_shutdown(current_thread(), true);
            uint64_t t0 = now_us();
            r->rc = thread_usleep(deadline_after(10'000'000));
            r->err = get_errno();
            r->took = now_us() - t0;
            return nullptr;
        },
        &r, 0, 0, JOINABLE);
    thread_join(th);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EPERM);
    EXPECT_LT(r.took, 1'000'000u);
    EXPECT_EQ(thread_shutdown(nullptr, true), -1);
}

TEST_F(Scheduler, JoinRules) {
    thread* th = thread_create(noop, nullptr);
    errno = 0;
    EXPECT_EQ(thread_join(th), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    thread_yield();  // let it finish (its stack is freed by itself)

    // Joining a thread that already finished returns its result at once.
    th = thread_create([](void*) -> void* { return reinterpret_cast<void*>(7); }, nullptr, 0, 0, JOINABLE);
    thread_yield();
    EXPECT_EQ(thread_get_state(th), DONE);
    EXPECT_EQ(thread_join(th), reinterpret_cast<void*>(7));

    // thread_exit's result reaches the joiner; key destructors run at the end of the thread.
    static int destroyed;
    destroyed = 0;
    uint64_t key;
    ASSERT_EQ(thread_key_create(&key, [](void* v) { destroyed += int(reinterpret_cast<uintptr_t>(v)); }), 0);
    th = thread_create(
        [](void* k) -> void* {
            thread_setspecific(*static_cast<uint64_t*>(k), reinterpret_cast<void*>(5));
            thread_exit(reinterpret_cast<void*>(9));
        },
        &key, 0, 0, JOINABLE);
    EXPECT_EQ(thread_join(th), reinterpret_cast<void*>(9));
    EXPECT_EQ(destroyed, 5);
    thread_key_delete(key);
}

TEST_F(Scheduler, CreateAndJoinThreads) {
    std::atomic<int> n{0};
    create_and_join_threads(
        10,
        [](void* p) -> void* {
            thread_yield();
            static_cast<std::atomic<int>*>(p)->fetch_add(1);
            return nullptr;
        },
        &n, 64 * 1024);
    EXPECT_EQ(n.load(), 10);
}

TEST_F(Scheduler, YieldToRules) {
    std::vector<int> order;
    struct Arg {
        std::vector<int>* order;
        int id;
    } a{&order, 1}, b{&order, 2};
    auto fn = [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        a->order->push_back(a->id);
        return nullptr;
    };
    thread* t1 = thread_create(fn, &a, 0, 0, JOINABLE);
    thread* t2 = thread_create(fn, &b, 0, 0, JOINABLE);
    // t2 jumps the queue; the caller goes to the tail, so t1 also runs before it resumes.
    EXPECT_EQ(thread_yield_to(t2), 0);
    EXPECT_EQ(thread_yield_to(current_thread()), 0);
    thread_join(t1);
    thread_join(t2);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    // A finished thread is not READY.
    thread* t3 = thread_create(noop, nullptr, 0, 0, JOINABLE);
    thread_yield();
    errno = 0;
    EXPECT_EQ(thread_yield_to(t3), -1);
    EXPECT_EQ(errno, EINVAL);
    thread_join(t3);
}

TEST_F(Scheduler, UsleepDeferRunsAfterSwitchOut) {
    struct S {
        thread* sleeper;
        ThreadState seen;
    } s{nullptr, READY};
    s.sleeper = current_thread();
    int rc = thread_usleep_defer(
        deadline_after(100000),
        [](void* p) {
            auto* s = static_cast<S*>(p);
            s->seen = thread_get_state(s->sleeper);
        },
        &s);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s.seen, SLEEPING);
}

// pthread_self() is declared const, so the compiler may reuse its value across a migration.
__attribute__((noinline)) long os_tid() { return syscall(SYS_gettid); }

// Migration moves the thread to another OS thread; CURRENT and errno follow it.
TEST_F(Scheduler, MigrateAcrossVcpusAndBack) {
    std::atomic<bool> stop{false};
    VcpuThread other([&] { zktest::run_until([&] { return stop.load(); }, 20000); });
    vcpu* home = current_vcpu();
    struct R {
        vcpu* target;
        vcpu* home;
        long before, during, after;
        thread* cur_during;
        int err_during;
        vcpu* vcpu_during;
    } r{other.vcpu(), home, {}, {}, {}, nullptr, 0, nullptr};
    thread* th = thread_create(
        [](void* p) -> void* {
            auto* r = static_cast<R*>(p);
            thread* me = current_thread();
            r->before = os_tid();
            if (thread_migrate(me, r->target) != 0) return nullptr;
            r->during = os_tid();
            r->cur_during = current_thread() == me ? me : nullptr;
            set_errno(EXDEV);
            thread_yield();
            r->err_during = get_errno();
            r->vcpu_during = current_vcpu();
            thread_migrate(me, r->home);
            r->after = os_tid();
            return nullptr;
        },
        &r, 0, 0, JOINABLE);
    thread_join(th);
    stop = true;
    other.join();
    EXPECT_EQ(r.before, os_tid());
    EXPECT_NE(r.during, r.before);
    EXPECT_NE(r.cur_during, nullptr);
    EXPECT_EQ(r.err_during, EXDEV);
    EXPECT_EQ(r.vcpu_during, r.target);
    EXPECT_EQ(r.after, os_tid());

    EXPECT_EQ(thread_migrate(nullptr, home), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A coroutine migrates to a vCPU that ends as soon as the coroutine has run there: the migration's
// last touch of the target (its engine's cancel_wait) comes before the target can take the
// coroutine in, so it never reaches a freed vCPU (the sanitizer trees would see that). The window
// is a few instructions wide: this is a smoke run of the race, not a reliable trap for it.
TEST_F(Scheduler, MigrateRacesTheTargetsEnd) {
    for (int i = 0; i < 200; i++) {
        std::atomic<bool> arrived{false};
        // The target takes the coroutine in as soon as it can, and ends right after.
        VcpuThread target([&] {
            while (!arrived.load()) thread_yield();
        });
        ASSERT_FALSE(target.failed());
        struct Mover {
            vcpu* to;
            std::atomic<bool>* arrived;
            int rc = 99;
        } m{target.vcpu(), &arrived};
        thread* th = thread_create(
            [](void* p) -> void* {
                auto* m = static_cast<Mover*>(p);
                m->rc = thread_migrate(current_thread(), m->to);
                m->arrived->store(true);  // the target ends right after this coroutine does
                return nullptr;
            },
            &m, 64 << 10, 0, 0);
        ASSERT_NE(th, nullptr);
        thread_yield();
        target.join();
        EXPECT_EQ(m.rc, 0);
    }
}

TEST_F(Scheduler, MigrateSleepingThreadFails) {
    std::atomic<bool> stop{false};
    VcpuThread other([&] { zktest::run_until([&] { return stop.load(); }, 20000); });
    Sleeper s;
    thread* sl = thread_create(Sleeper::run, &s, 0, 0, JOINABLE);
    thread_yield();
    errno = 0;
    EXPECT_EQ(thread_migrate(sl, other.vcpu()), -1);
    EXPECT_EQ(errno, EINVAL);
    thread_interrupt(sl, EINTR);
    thread_join(sl);
    stop = true;
}

TEST_F(Scheduler, StackPagesGc) {
    thread* th = thread_create(noop, nullptr, 0, 0, JOINABLE);
    EXPECT_EQ(stack_pages_gc(th), 0);
    EXPECT_EQ(stack_pages_gc(current_thread()), 0);
    thread_join(th);
}

TEST_F(Scheduler, ThreadKeys) {
    uint64_t keys[THREAD_KEYS_MAX];
    uint64_t made = 0;
    while (made < THREAD_KEYS_MAX && thread_key_create(&keys[made], nullptr) == 0) made++;
    uint64_t extra;
    EXPECT_EQ(thread_key_create(&extra, nullptr), EAGAIN);
    ASSERT_GT(made, 64u);
    uint64_t k = keys[made - 1];
    EXPECT_EQ(thread_setspecific(k, reinterpret_cast<void*>(1)), 0);
    EXPECT_EQ(thread_getspecific(k), reinterpret_cast<void*>(1));
    EXPECT_EQ(thread_key_delete(k), 0);
    EXPECT_EQ(thread_key_delete(k), EINVAL);
    uint64_t again;
    ASSERT_EQ(thread_key_create(&again, nullptr), 0);
    EXPECT_EQ(again, k);  // the slot is reused with a new sequence
    EXPECT_EQ(thread_getspecific(again), nullptr);  // the old value is stale
    EXPECT_EQ(thread_setspecific(THREAD_KEYS_MAX, nullptr), EINVAL);
    for (uint64_t i = 0; i < made; i++) thread_key_delete(keys[i]);
}

TEST_F(Scheduler, KeyDestructorPassesAreBounded) {
    static int calls;
    static uint64_t key;
    calls = 0;
    ASSERT_EQ(thread_key_create(&key, [](void* v) {
                  calls++;
                  thread_setspecific(key, v);  // sets itself again every time
              }),
              0);
    thread* th = thread_create(
        [](void*) -> void* {
            thread_setspecific(key, reinterpret_cast<void*>(1));
            return nullptr;
        },
        nullptr, 0, 0, JOINABLE);
    thread_join(th);
    EXPECT_EQ(calls, 4);
    thread_key_delete(key);
}

// Work stealing: an idle vCPU that steals takes STEALABLE threads of a vCPU that allows it, and
// leaves threads without STEALABLE or parked with NO_STEAL.
TEST(WorkStealing, MovesOnlyStealableThreads) {
    ASSERT_GE(vcpu_init(2), 1);  // this vCPU may be stolen from
    std::atomic<bool> stop{false};
    VcpuThread thief([&] { zktest::run_until([&] { return stop.load(); }, 20000); }, 1);
    struct Spot {
        std::atomic<vcpu*> ran_on{nullptr};
    };
    auto record = [](void* p) -> void* {
        static_cast<Spot*>(p)->ran_on = current_vcpu();
        return nullptr;
    };
    Spot stealable, plain, parked;
    thread* ts = thread_create(record, &stealable, 0, 0, STEALABLE | JOINABLE);
    thread* tp = thread_create(record, &plain, 0, 0, JOINABLE);
    // Stealable and parked in one store: made stealable first, the thief could take it before
    // NO_STEAL is set.
    thread* tn = thread_create(record, &parked, 0, 0, JOINABLE);
    tn->flags |= STEALABLE | NO_STEAL;
    // Stay busy on this vCPU (no yield) until the thief took the stealable thread.
    auto t0 = std::chrono::steady_clock::now();
    while (get_vcpu(ts) == current_vcpu() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(get_vcpu(tp), current_vcpu());
    EXPECT_EQ(get_vcpu(tn), current_vcpu());
    thread_join(tp);
    tn->flags &= ~uint32_t(NO_STEAL);
    thread_join(tn);
    EXPECT_EQ(plain.ran_on.load(), current_vcpu());
    EXPECT_EQ(parked.ran_on.load(), current_vcpu());
    // The stolen thread ran on the thief; wait for it to finish there.
    ASSERT_TRUE(zktest::run_until([&] { return stealable.ran_on.load() != nullptr; }));
    EXPECT_EQ(stealable.ran_on.load(), thief.vcpu());
    stop = true;
    thief.join();
    // Its joinable stack was left behind: join it now that it is DONE.
    EXPECT_EQ(thread_get_state(ts), DONE);
    thread_join(ts);
    EXPECT_EQ(vcpu_fini(), 0);
}

// Stealing under load: two vCPUs that steal from each other, 64 stealable coroutines that sleep,
// wake each other through semaphores and start short-lived children that finish at once, and a
// plain OS thread that interrupts them all the while. The run must end: a stealer that waits for
// a lock its victim holds while the victim waits for the stealer locks both vCPUs up for good,
// which the watchdog reports (abort) instead of letting the test hang.
TEST(WorkStealing, SleepingWakingFinishingAndInterruptedCoroutines) {
    constexpr int PER_VCPU = 32;
#if defined(ZK_SANITIZE_THREAD) || defined(ZK_SANITIZE_ADDRESS)
    constexpr int ROUNDS = 1000;  // a sanitizer's run of 3000 took 60-90 s on two loaded cores
#else
    constexpr int ROUNDS = 3000;
#endif
    struct Shared {
        std::atomic<int> rounds{0};
        std::atomic<int> loops_done{0};
        std::atomic<int> children{0};
        std::atomic<int> exited{0};
        std::atomic<bool> release{false};
        std::atomic<thread*> ths[2 * PER_VCPU] = {};
        semaphore sems[2 * PER_VCPU];
    } sh;
    struct Arg {
        Shared* sh;
        int i;
    };
    static auto child = [](void* p) -> void* {
        thread_usleep(deadline_after(5));
        static_cast<Shared*>(p)->children.fetch_sub(1);
        return nullptr;
    };
    static auto body = [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        Shared* sh = a->sh;
        int partner = a->i ^ 1;
        for (int r = 0; r < ROUNDS; r++) {
            thread_usleep(deadline_after(5));
            sh->rounds.fetch_add(1, std::memory_order_relaxed);
            sh->sems[partner].signal(1);
            sh->sems[a->i].wait(1, deadline_after(200));
            if (r % 16 == 0) {
                sh->children.fetch_add(1);
                if (!thread_create(child, sh, 64 << 10, 0, STEALABLE)) sh->children.fetch_sub(1);
            }
        }
        sh->loops_done.fetch_add(1);
        // Stay alive (and interruptible) until the interrupter is done with this record.
        while (!sh->release.load()) thread_usleep(deadline_after(200));
        sh->exited.fetch_add(1);
        return nullptr;
    };
    Arg args[2 * PER_VCPU];
    zktest::Watchdog watchdog(std::chrono::seconds(30), "work stealing locked up (no round done for 30 s)", &sh.rounds);
    auto vcpu_body = [&](int base) {
        for (int i = base; i < base + PER_VCPU; i++) {
            args[i] = {&sh, i};
            sh.ths[i] = thread_create(body, &args[i], 256 << 10, 0, STEALABLE);
        }
        zktest::run_until([&] { return sh.exited.load() == 2 * PER_VCPU && sh.children.load() == 0; }, 90000);
    };
    {
        VcpuThread a([&] { vcpu_body(0); }, 3);
        VcpuThread b([&] { vcpu_body(PER_VCPU); }, 3);
        std::thread interrupter([&] {
            std::mt19937 rng(7);
            while (sh.loops_done.load() < 2 * PER_VCPU) {
                thread* th = sh.ths[rng() % (2 * PER_VCPU)].load();
                if (th) thread_interrupt(th, EINTR);
                std::this_thread::yield();
            }
        });
        interrupter.join();
        sh.release = true;
    }
    EXPECT_EQ(sh.loops_done.load(), 2 * PER_VCPU);
    EXPECT_EQ(sh.exited.load(), 2 * PER_VCPU);
    EXPECT_EQ(sh.children.load(), 0);
}

}  // namespace

}  // namespace scheduler_test
