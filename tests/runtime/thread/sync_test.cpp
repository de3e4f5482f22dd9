#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/thread/watchdog.h"
#include "tests/support/vcpu_fixture.h"

namespace sync_test {

using namespace zelkor;
using zktest::VcpuTest;
using zktest::VcpuThread;

namespace {

class Sync : public VcpuTest {};

template <typename F>
thread* spawn(F* f) {
    return thread_create([](void* p) -> void* { return (*static_cast<F*>(p))(); }, f, 0, 0, JOINABLE);
}

TEST_F(Sync, MutexDeadlineZeroYieldsThenTimesOut) {
    mutex m;
    ASSERT_EQ(m.lock(), 0);
    std::atomic<int> yields{0};
    std::atomic<bool> stop{false};
    auto counter = [&]() -> void* {
        while (!stop) {
            yields++;
            thread_yield();
        }
        return nullptr;
    };
    thread* c = spawn(&counter);
    struct R {
        mutex* m;
        int rc, err;
    } r{&m, 0, 0};
    auto taker = [&]() -> void* {
        r.rc = m.lock(0);
        r.err = get_errno();
        stop = true;
        return nullptr;
    };
    thread* t = spawn(&taker);
    thread_join(t);
    thread_join(c);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ETIMEDOUT);
    EXPECT_GE(yields.load(), 100);  // it spun through its 100 yields first
    m.unlock();
}

TEST_F(Sync, MutexUnlockMisuse) {
    mutex m;
    errno = 0;
    m.unlock();  // free
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(m.lock(), 0);
    int err = 0;
    auto other = [&]() -> void* {
        errno = 0;
        m.unlock();
        err = get_errno();
        return nullptr;
    };
    thread_join(spawn(&other));
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(m.owner(), current_thread());
    m.unlock();
    EXPECT_EQ(m.owner(), nullptr);
    EXPECT_EQ(m.try_lock(), 0);
    m.unlock();
}

// Waiters get the mutex in arrival order: release hands it to the head directly.
TEST_F(Sync, MutexHandsOffInArrivalOrder) {
    mutex m(0);  // no spinning: every waiter goes straight to the queue
    ASSERT_EQ(m.lock(), 0);
    std::vector<int> order;
    struct W {
        mutex* m;
        std::vector<int>* order;
        int id;
    } w[3] = {{&m, &order, 0}, {&m, &order, 1}, {&m, &order, 2}};
    thread* th[3];
    for (int i = 0; i < 3; i++) {
        th[i] = thread_create(
            [](void* p) -> void* {
                auto* w = static_cast<W*>(p);
                w->m->lock();
                w->order->push_back(w->id);
                thread_yield();
                w->m->unlock();
                return nullptr;
            },
            &w[i], 0, 0, JOINABLE);
        thread_yield();  // let it queue before the next one
    }
    // A newcomer's try_lock cannot overtake the queue.
    m.unlock();
    EXPECT_EQ(m.try_lock(), -1);
    for (auto* t : th) thread_join(t);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(Sync, RecursiveMutex) {
    recursive_mutex m;
    ASSERT_EQ(m.lock(), 0);
    ASSERT_EQ(m.lock(), 0);
    ASSERT_EQ(m.try_lock(), 0);
    m.unlock();
    m.unlock();
    EXPECT_EQ(m.owner(), current_thread());
    m.unlock();
    EXPECT_EQ(m.owner(), nullptr);
}

// Counting across vCPUs: four vCPUs increment under one mutex; nothing is lost.
TEST_F(Sync, MutexAcrossVcpus) {
    mutex m;
    int64_t counter = 0;
    constexpr int N = 20000;
    std::vector<std::unique_ptr<VcpuThread>> vs;
    for (int i = 0; i < 4; i++) {
        vs.push_back(std::make_unique<VcpuThread>([&] {
            for (int k = 0; k < N; k++) {
                m.lock();
                int64_t c = counter;
                if (k % 64 == 0) thread_yield();
                counter = c + 1;
                m.unlock();
            }
        }));
    }
    for (auto& v : vs) v->join();
    EXPECT_EQ(counter, 4 * N);
}

// The waiter that a release hands the mutex to may free the object holding it at once, on its
// own vCPU: release must not touch the mutex after the new owner can run. The window is a few
// instructions wide, so this is a smoke test for the sanitizer trees, not a proof. The two sides
// wait for each other by sleeping once a short spin has not seen the other's step, and the
// releasing side goes on to its next round without waiting for the free: on a processor shared
// with other work every hand-over between them may cost a time slice.
TEST_F(Sync, NewOwnerMayFreeTheMutexAtOnce) {
    struct Guarded {
        mutex m;
        std::atomic<bool> asked{false};
    };
    constexpr int ROUNDS = 2000;
    std::atomic<Guarded*> slot{nullptr};
    std::atomic<int> freed{0};
    VcpuThread other([&] {
        for (int i = 0; i < ROUNDS; i++) {
            Guarded* g;
            zktest::wait_for_other_thread([&] { return (g = slot.load()) != nullptr; });
            slot.store(nullptr);
            g->asked.store(true);
            ASSERT_EQ(g->m.lock(), 0);
            g->m.unlock();
            delete g;
            freed++;
        }
    });
    for (int i = 0; i < ROUNDS; i++) {
        auto* g = new Guarded;
        ASSERT_EQ(g->m.lock(), 0);
        slot.store(g);
        zktest::wait_for_other_thread([&] { return g->asked.load(); });
        if (i % 2) thread_usleep(deadline_after(50));  // let the waiter go to sleep in lock()
        g->m.unlock();  // g may be gone from here on
    }
    other.join();
    EXPECT_EQ(freed.load(), ROUNDS);
}

TEST_F(Sync, RwlockRules) {
    rwlock rw;
    errno = 0;
    EXPECT_EQ(rw.lock(0x3000), -1);
    EXPECT_EQ(errno, EINVAL);

    std::vector<std::string> events;
    ASSERT_EQ(rw.lock(RWLOCK_READ), 0);  // a reader inside
    struct W {
        rwlock* rw;
        std::vector<std::string>* ev;
        int mode;
        std::string name;
    };
    auto body = [](void* p) -> void* {
        auto* w = static_cast<W*>(p);
        w->rw->lock(w->mode);
        w->ev->push_back(w->name + "+");
        thread_yield();
        w->ev->push_back(w->name + "-");
        w->rw->unlock();
        return reinterpret_cast<void*>(0x5a);
    };
    W writer{&rw, &events, RWLOCK_WRITE, "w"};
    W r1{&rw, &events, RWLOCK_READ, "r1"};
    W r2{&rw, &events, RWLOCK_READ, "r2"};
    W w2{&rw, &events, RWLOCK_WRITE, "w2"};
    thread* tw = thread_create(body, &writer, 0, 0, JOINABLE);
    thread_yield();
    // While the writer waits, its entry word (the function) and its result stay intact.
    EXPECT_EQ(thread_get_state(tw), SLEEPING);
    EXPECT_EQ(tw->entry, reinterpret_cast<uintptr_t>(+body));
    thread* t1 = thread_create(body, &r1, 0, 0, JOINABLE);
    thread* t2 = thread_create(body, &r2, 0, 0, JOINABLE);
    thread* t3 = thread_create(body, &w2, 0, 0, JOINABLE);
    thread_yield();
    thread_yield();
    EXPECT_TRUE(events.empty());  // a newcomer reader waits behind the writer
    rw.unlock();                   // last reader out: the writer alone
    EXPECT_EQ(thread_join(tw), reinterpret_cast<void*>(0x5a));
    thread_join(t1);
    thread_join(t2);
    thread_join(t3);
    // writer, then both readers together (up to the next writer), then the second writer
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0], "w+");
    EXPECT_EQ(events[1], "w-");
    EXPECT_EQ(events[2], "r1+");
    EXPECT_EQ(events[3], "r2+");
    EXPECT_EQ(events[6], "w2+");
}

TEST_F(Sync, ConditionVariable) {
    mutex m;
    condition_variable cv;
    m.lock();
    errno = 0;
    EXPECT_EQ(cv.wait(m, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(m.owner(), current_thread());  // still held after the timeout

    // A notify between the waiter's release and its sleep is not lost: the release happens
    // after the switch.
    bool flag = false;
    auto notifier = [&]() -> void* {
        m.lock();
        flag = true;
        cv.notify_one();
        m.unlock();
        return nullptr;
    };
    thread* t = spawn(&notifier);
    while (!flag) ASSERT_EQ(cv.wait(m, deadline_after(5'000'000)), 0);
    m.unlock();
    thread_join(t);

    spinlock sl;
    sl.lock();
    EXPECT_EQ(cv.wait_spin(sl, 0), -1);
    EXPECT_TRUE(sl.locked());
    sl.unlock();
    EXPECT_EQ(cvar_do_wait(*reinterpret_cast<wait_queue*>(&cv), nullptr, 0, spinlock_relock_cb, spinlock::unlock_cb), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Four plain OS threads signal; a waiter on this vCPU takes exactly the units signalled.
TEST_F(Sync, SemaphoreCountsWithForeignSignallers) {
    semaphore sem;
    constexpr int PER = 5000;
    std::vector<std::thread> sig;
    for (int i = 0; i < 4; i++) {
        sig.emplace_back([&] {
            for (int k = 0; k < PER; k++) sem.signal(1);
        });
    }
    int taken = 0;
    while (taken < 4 * PER) {
        ASSERT_EQ(sem.wait(1, deadline_after(10'000'000)), 0);
        taken++;
    }
    for (auto& t : sig) t.join();
    EXPECT_EQ(sem.count(), 0u);
    EXPECT_EQ(sem.wait(0), 0);
    errno = 0;
    EXPECT_EQ(sem.wait(1, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

// The lock a foreign waker holds across its system call (a vCPU's standby lock): each taker bumps
// a plain counter in two halves with system calls between them, so that a taker let in while the
// lock is held loses increments. On one processor a waiting taker gets the lock only once the
// holder, preempted there, has had the processor back; on two they contend for real.
TEST(SyscallSpinlock, ExcludesWhileTheHolderIsInASystemCall) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    ASSERT_FALSE(cpus.empty());
    struct Case {
        const char* why;
        int first_cpu, second_cpu;
    };
    std::vector<Case> cases = {{"both takers on one processor, the woken one preempting the holder", cpus[0], cpus[0]}};
    if (cpus.size() > 1) cases.push_back({"the takers on two processors", cpus[0], cpus[1]});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        constexpr int PER_TAKER = 20000;
        syscall_spinlock lock;
        long counter = 0;  // guarded by lock, and changed only in two halves
        int ev[2] = {eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
        ASSERT_GE(ev[0], 0);
        ASSERT_GE(ev[1], 0);
        std::atomic<int> progress{0};
        zktest::Watchdog dog(std::chrono::seconds(30), "a syscall_spinlock taker never got the lock", &progress);
        auto taker = [&](int cpu, int mine, int other) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
            eventfd_t drained;
            for (int i = 0; i < PER_TAKER; i++) {
                lock.lock();
                long seen = counter;
                eventfd_write(ev[other], 1);
                eventfd_read(ev[mine], &drained);
                counter = seen + 1;
                lock.unlock();
                progress.fetch_add(1, std::memory_order_relaxed);
            }
        };
        std::thread a(taker, c.first_cpu, 0, 1);
        std::thread b(taker, c.second_cpu, 1, 0);
        a.join();
        b.join();
        EXPECT_EQ(counter, 2L * PER_TAKER);
        EXPECT_FALSE(lock.locked());
        close(ev[0]);
        close(ev[1]);
    }
}

// Cross-vCPU wake: a waiter on another vCPU is woken through its standby list.
TEST_F(Sync, SemaphorePingPongAcrossVcpus) {
    semaphore ping, pong;
    constexpr int N = 2000;
    VcpuThread other([&] {
        for (int i = 0; i < N; i++) {
            ping.wait(1);
            pong.signal(1);
        }
    });
    for (int i = 0; i < N; i++) {
        ping.signal(1);
        ASSERT_EQ(pong.wait(1, deadline_after(10'000'000)), 0);
    }
    other.join();
}

// A head waiting for more units than there are holds up the waiters behind it in strict order;
// with resume_any a later waiter whose units fit goes ahead. When the head gives up (here it is
// interrupted with ETIMEDOUT, so the checks before do not race a clock), the waiter behind it is
// not stranded with units available. Then the same through a real timeout, where only the end
// state is checked: the head's deadline may pass before or after the units come.
TEST_F(Sync, SemaphoreQueueOrderAndResumeAny) {
    struct W {
        semaphore* s;
        uint64_t n;
        Deadline deadline;
        int rc = 99;
        int err = 0;
    };
    auto body = [](void* p) -> void* {
        auto* w = static_cast<W*>(p);
        w->rc = w->s->wait(w->n, w->deadline);
        w->err = errno;
        return nullptr;
    };
    for (bool any : {false, true}) {
        SCOPED_TRACE(any ? "resume_any" : "strict order");
        semaphore sem(0, any);
        W w3{&sem, 3, DEADLINE_NEVER}, w1{&sem, 1, DEADLINE_NEVER};
        thread* a = thread_create(body, &w3, 0, 0, JOINABLE);
        thread* b = thread_create(body, &w1, 0, 0, JOINABLE);
        thread_yield();
        thread_yield();
        ASSERT_EQ(thread_get_state(a), SLEEPING);
        ASSERT_EQ(thread_get_state(b), SLEEPING);
        sem.signal(2);
        thread_yield();
        thread_yield();
        EXPECT_EQ(w3.rc, 99);
        if (any) {
            EXPECT_EQ(w1.rc, 0);  // the second waiter's unit fits
        } else {
            EXPECT_EQ(w1.rc, 99);  // the head wants 3: nobody is woken
        }
        thread_interrupt(a, ETIMEDOUT);  // the head gives up
        thread_join(a);
        thread_join(b);
        EXPECT_EQ(w3.rc, -1);
        EXPECT_EQ(w3.err, ETIMEDOUT);
        EXPECT_EQ(w1.rc, 0);  // strict order: woken when the head left
        EXPECT_EQ(sem.count(), 1u);
    }
    {
        SCOPED_TRACE("strict order, the head times out");
        semaphore sem(0, false);
        W w3{&sem, 3, deadline_after(1000)}, w1{&sem, 1, deadline_after(60'000'000)};
        thread* a = thread_create(body, &w3, 0, 0, JOINABLE);
        thread* b = thread_create(body, &w1, 0, 0, JOINABLE);
        thread_yield();
        thread_yield();
        sem.signal(2);
        thread_join(a);
        thread_join(b);
        EXPECT_EQ(w3.rc, -1);
        EXPECT_EQ(w3.err, ETIMEDOUT);
        EXPECT_EQ(w1.rc, 0);
        EXPECT_EQ(sem.count(), 1u);
    }
}

// A semaphore waiter's entry word survives the wait (its units are kept elsewhere).
TEST_F(Sync, SemaphoreWaitKeepsEntryWord) {
    semaphore sem;
    auto body = [](void* p) -> void* {
        static_cast<semaphore*>(p)->wait(7);
        return reinterpret_cast<void*>(0x77);
    };
    thread* t = thread_create(body, &sem, 0, 0, JOINABLE);
    thread_yield();
    EXPECT_EQ(t->entry, reinterpret_cast<uintptr_t>(+body));
    EXPECT_EQ(t->wait_data, 7u);
    sem.signal(7);
    EXPECT_EQ(thread_join(t), reinterpret_cast<void*>(0x77));
}

struct TimerOwner {
    PeriodicTimer timer;
    std::atomic<int> calls{0};
    uint64_t next = 0;
    TimerOwner(uint64_t interval, bool repeating) : timer(this, &TimerOwner::tick, interval, repeating) {}
    static uint64_t tick(void* p) {
        auto* o = static_cast<TimerOwner*>(p);
        o->calls++;
        return o->next;
    }
};

TEST_F(Sync, PeriodicTimerRunsAndStops) {
    auto* o = new TimerOwner(1000, true);
    ASSERT_EQ(o->timer.start(), 0);
    EXPECT_TRUE(o->timer.waiting);  // reached its first sleep at once
    ASSERT_TRUE(zktest::run_until([&] { return o->calls >= 5; }));
    // EAGAIN restarts the wait with the reset interval (here: a long one) without a callback.
    int before = o->calls;
    o->timer.reset(60'000'000);
    thread_usleep(deadline_after(20000));
    EXPECT_EQ(o->calls, before);
    int threads_before = current_vcpu()->nthreads.load();
    delete o;  // stops and joins the timer thread
    EXPECT_EQ(current_vcpu()->nthreads.load(), threads_before - 1);
}

// A reset right before the destructor: the reset's wake is still pending when the stop comes, and
// the stop must win over it however the two meet (the timer asleep, or woken and not run yet).
TEST_F(Sync, PeriodicTimerResetThenDestroyed) {
    zktest::Watchdog watchdog(std::chrono::seconds(30), "a timer destroyed right after reset() hangs");
    for (int i = 0; i < 50; i++) {
        auto* o = new TimerOwner(60'000'000, true);
        ASSERT_EQ(o->timer.start(), 0);
        o->timer.reset(60'000'000);
        if (i % 2) thread_yield();  // the timer took the reset and sleeps again
        delete o;
    }
}

TEST_F(Sync, PeriodicTimerEndsByItselfAndIsStillJoined) {
    auto* o = new TimerOwner(1000, false);
    ASSERT_EQ(o->timer.start(), 0);
    ASSERT_TRUE(zktest::run_until([&] { return o->timer.th == nullptr; }));
    EXPECT_EQ(o->calls, 1);
    delete o;  // joins the finished thread: its stack is not leaked
}

// A timer torn down from its own callback must not join itself.
TEST_F(Sync, PeriodicTimerDestroyedFromItsCallback) {
    struct SelfDestruct {
        PeriodicTimer* timer = nullptr;
        std::atomic<bool> done{false};
        static uint64_t tick(void* p) {
            auto* s = static_cast<SelfDestruct*>(p);
            delete s->timer;
            s->done = true;
            return 0;
        }
    } s;
    s.timer = new PeriodicTimer(&s, &SelfDestruct::tick, 1000, true);
    ASSERT_EQ(s.timer->start(), 0);
    ASSERT_TRUE(zktest::run_until([&] { return s.done.load(); }));
    vcpu_wait_for_all_threads();  // the timer thread ends and frees its own stack
}

}  // namespace

}  // namespace sync_test
