#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/common/ylog.h"
#include "runtime/thread/identity-pool.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace thread_pool_test {

using namespace zelkor;
using zktest::run_until;
using zktest::VcpuTest;

namespace {

// Items are counted ints.
struct Counts {
    int made = 0;
    int destroyed = 0;
};

int counting_ctor(void* c, void** slot) {
    static_cast<Counts*>(c)->made++;
    *slot = new int(0);
    return 0;
}
int counting_dtor(void* c, void* item) {
    static_cast<Counts*>(c)->destroyed++;
    delete static_cast<int*>(item);
    return 0;
}

class IdentityPoolTest : public VcpuTest {
protected:
    IdentityPool<int>* make(uint32_t capacity) {
        return IdentityPool<int>::create(capacity, IdentityPoolBase::Ctor(&counts, &counting_ctor),
                                         IdentityPoolBase::Dtor(&counts, &counting_dtor));
    }
    void fill(IdentityPool<int>* pool, int n) {
        std::vector<int*> out;
        for (int i = 0; i < n; i++) out.push_back(pool->get());
        for (int* p : out) pool->put(p);
    }
    Counts counts;
};

TEST_F(IdentityPoolTest, KeepsUpToCapacityAndReusesLastReturnedFirst) {
    IdentityPool<int>* pool = make(2);
    int* a = pool->get();
    int* b = pool->get();
    int* c = pool->get();
    EXPECT_EQ(counts.made, 3);
    EXPECT_EQ(pool->in_use(), 3);
    pool->put(a);
    pool->put(b);
    pool->put(c);  // a third idle item is destroyed at once
    EXPECT_EQ(counts.destroyed, 1);
    EXPECT_EQ(pool->idle_count(), 2u);
    EXPECT_EQ(pool->in_use(), 0);
    EXPECT_EQ(pool->get(), b);  // last in, first out
    pool->put(b);
    pool->put(nullptr);  // ignored
    EXPECT_EQ(pool->in_use(), 0);
    delete pool;
    EXPECT_EQ(counts.destroyed, 3);
}

// A ctor that cannot make an item: get reports it, and the item does not count as in use, so the
// destructor does not wait for it.
TEST_F(IdentityPoolTest, FailedCtorIsNotCountedInUse) {
    IdentityPool<int>* pool = IdentityPool<int>::create(
        4, IdentityPoolBase::Ctor(nullptr, [](void*, void**) -> int {
            errno = ENOMEM;
            return 0;
        }));
    pool->destroy_wait_slice_us = 10000;
    zktest::LogCapture log(LOG_LEVEL_WARN);
    errno = 0;
    EXPECT_EQ(pool->get(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(pool->in_use(), 0);
    delete pool;
    EXPECT_EQ(log.count("still in use"), 0);
}

// scale_in destroys half (rounded up) of the items that stayed idle since the previous call; the
// first call after filling only records the idle count, and items in steady use stay.
TEST_F(IdentityPoolTest, ScaleInHalvesItemsIdleForAWholeInterval) {
    IdentityPool<int>* pool = make(8);
    fill(pool, 8);
    struct Step {
        int reuse;           // items taken and returned before the tick
        uint32_t idle_after;
    };
    const Step idle_steps[] = {{0, 8}, {0, 4}, {0, 2}, {0, 1}, {0, 0}};
    for (const Step& s : idle_steps) {
        fill(pool, s.reuse);
        pool->scale_in();
        EXPECT_EQ(pool->idle_count(), s.idle_after);
    }
    fill(pool, 8);
    // With two items reused every interval, the pool shrinks towards those two and keeps them.
    const Step busy_steps[] = {{0, 8}, {2, 5}, {2, 3}, {2, 2}, {2, 2}, {2, 2}};
    for (const Step& s : busy_steps) {
        fill(pool, s.reuse);
        pool->scale_in();
        EXPECT_EQ(pool->idle_count(), s.idle_after) << "reuse " << s.reuse;
    }
    delete pool;
    EXPECT_EQ(counts.made, counts.destroyed);
}

TEST_F(IdentityPoolTest, AutoscaleTimerTrimsIdleItems) {
    set_identity_pool_scale_interval(5000);
    IdentityPool<int>* pool = make(8);
    IdentityPool<int>* other = make(8);
    fill(pool, 8);
    ASSERT_EQ(pool->enable_autoscale(), 0);
    EXPECT_EQ(pool->enable_autoscale(), -1);
    ASSERT_EQ(other->enable_autoscale(), 0);  // shares the vCPU's scaler
    EXPECT_TRUE(run_until([&] { return pool->idle_count() == 0; }));
    EXPECT_EQ(other->disable_autoscale(), 0);
    EXPECT_EQ(other->disable_autoscale(), -1);
    delete other;
    delete pool;  // the last autoscaled pool stops the scaler
    set_identity_pool_scale_interval(1'000'000);
    EXPECT_EQ(counts.made, counts.destroyed);
}

// A pool autoscaled on one vCPU and destroyed on another leaves its scaler's list (the scaler then
// ticks over freed memory no more), and the scaler, left without pools, ends on its own vCPU.
TEST_F(IdentityPoolTest, AutoscaledPoolDestroyedOnAnotherVcpu) {
    set_identity_pool_scale_interval(2000);
    std::atomic<IdentityPool<int>*> handed{nullptr};
    std::atomic<bool> destroyed{false};
    zktest::VcpuThread owner([&] {
        IdentityPool<int>* pool = make(8);
        fill(pool, 8);
        if (pool->enable_autoscale() == 0) handed = pool;
        // Ticks go on here while the pool is destroyed elsewhere; then the scaler ends by itself.
        run_until([&] { return destroyed.load(); });
        run_until([&] { return current_vcpu()->nthreads.load() <= 2; });  // main and idle
    });
    ASSERT_FALSE(owner.failed());
    ASSERT_TRUE(run_until([&] { return handed.load() != nullptr; }));
    IdentityPool<int>* pool = handed.load();
    EXPECT_EQ(pool->disable_autoscale(), 0);
    delete pool;
    destroyed = true;
    owner.join();
    set_identity_pool_scale_interval(1'000'000);
    EXPECT_EQ(counts.made, counts.destroyed);
}

// The destructor waits for an item still out, warning after every slice, and says when it is done.
TEST_F(IdentityPoolTest, DestructorWaitsForItemsInUse) {
    IdentityPool<int>* pool = make(4);
    pool->destroy_wait_slice_us = 20000;
    struct Holder {
        IdentityPool<int>* pool;
        int* item;
        bool returned = false;
    } h{pool, pool->get()};
    thread* holder = thread_create(
        [](void* p) -> void* {
            auto* h = static_cast<Holder*>(p);
            thread_usleep(deadline_after(90000));
            h->returned = true;
            h->pool->put(h->item);
            return nullptr;
        },
        &h, 0, 0, JOINABLE);
    zktest::LogCapture log(LOG_LEVEL_WARN);
    delete pool;
    EXPECT_TRUE(h.returned);
    EXPECT_GE(log.count("IdentityPool is still in use! Waiting for destruction."), 2);
    EXPECT_EQ(log.count("IdentityPool destructed"), 1);
    thread_join(holder);
    EXPECT_EQ(counts.made, counts.destroyed);
}

// ---------------------------------------------------------------------------------------------
// Thread pools

// Stack hooks that count every block and catch a block released twice.
struct StackLedger {
    std::map<void*, int> live;  // block -> 1 live, 0 released
    int allocated = 0, released = 0, double_released = 0;

    static StackLedger* current;
    static void* alloc(void*, uint64_t size) {
        void* b = default_zelkor_thread_stack_alloc(nullptr, size);
        if (b && current) {
            current->live[b] = 1;
            current->allocated++;
        }
        return b;
    }
    static void dealloc(void*, void* block, uint64_t size) {
        if (current) {
            auto it = current->live.find(block);
            if (it != current->live.end()) {
                if (it->second == 0) current->double_released++;
                else current->released++;
                it->second = 0;
            }
        }
        default_zelkor_thread_stack_dealloc(nullptr, block, size);
    }
};
StackLedger* StackLedger::current = nullptr;

class ThreadPoolTest : public VcpuTest {
protected:
    void SetUp() override {
        VcpuTest::SetUp();
        StackLedger::current = &ledger;
        set_zelkor_thread_stack_allocator(nullptr, &StackLedger::alloc, nullptr, &StackLedger::dealloc);
    }
    void TearDown() override {
        vcpu_wait_for_all_threads();
        EXPECT_EQ(ledger.allocated, ledger.released) << "a coroutine stack was not returned";
        EXPECT_EQ(ledger.double_released, 0);
        set_zelkor_thread_stack_allocator(nullptr, default_zelkor_thread_stack_alloc, nullptr,
                                          default_zelkor_thread_stack_dealloc);
        StackLedger::current = nullptr;
        VcpuTest::TearDown();
    }
    StackLedger ledger;
};

struct Job {
    int runs = 0;
    bool block = false;   // sleep until released
    bool release = false;
};

void* job_fn(void* p) {
    auto* j = static_cast<Job*>(p);
    while (j->block && !j->release) thread_usleep(deadline_after(1000));
    j->runs++;
    return nullptr;
}

// Joins that arrive before and after the function returned, and a function nobody joins: the
// control block goes back to the pool exactly once in each case, so one coroutine serves them all.
TEST_F(ThreadPoolTest, JoinBookkeepingReturnsEachCoroutineOnce) {
    ThreadPool* pool = ThreadPool::new_thread_pool(4, 256 * 1024);
    struct Case {
        const char* name;
        bool joinable;
        bool join_before_finish;
    };
    const Case cases[] = {
        {"joiner waits for the function", true, true},
        {"joiner arrives after the function", true, false},
        {"not joinable", false, false},
    };
    PooledThreadControl* first = nullptr;
    for (const Case& c : cases) {
        Job job;
        job.block = c.join_before_finish;
        PooledThreadControl* ctl = ThreadPool::thread_create(pool, &job_fn, &job, c.joinable);
        ASSERT_NE(ctl, nullptr) << c.name;
        if (!first) first = ctl;
        EXPECT_EQ(ctl, first) << c.name << ": the idle coroutine was not reused";
        EXPECT_EQ(pool->in_use(), 1) << c.name;
        if (c.join_before_finish) {
            thread* releaser = thread_create(
                [](void* p) -> void* {
                    thread_usleep(deadline_after(5000));
                    static_cast<Job*>(p)->release = true;
                    return nullptr;
                },
                &job, 0, 0, 0);
            ASSERT_NE(releaser, nullptr);
            EXPECT_EQ(ThreadPool::join(pool, ctl), 0) << c.name;
            EXPECT_EQ(job.runs, 1) << c.name;
        } else if (c.joinable) {
            ASSERT_TRUE(run_until([&] { return job.runs == 1; })) << c.name;
            thread_yield();  // the coroutine reaches the hand-over and waits for its joiner
            EXPECT_EQ(ThreadPool::join(pool, ctl), 0) << c.name;
        } else {
            ASSERT_TRUE(run_until([&] { return job.runs == 1; })) << c.name;
        }
        ASSERT_TRUE(run_until([&] { return pool->in_use() == 0; })) << c.name;
        EXPECT_EQ(pool->idle_count(), 1u) << c.name;
    }
    EXPECT_EQ(ledger.allocated, 2);  // one pooled coroutine did all three, plus the releaser
    delete pool;
}

TEST_F(ThreadPoolTest, JoinMisuseFailsWithEinval) {
    ThreadPool* pool = ThreadPool::new_thread_pool(2, 256 * 1024);
    Job job;
    job.block = true;
    PooledThreadControl* ctl = ThreadPool::thread_create(pool, &job_fn, &job, false);
    ASSERT_NE(ctl, nullptr);
    zktest::LogCapture log(LOG_LEVEL_WARN);
    errno = 0;
    EXPECT_EQ(ThreadPool::join(pool, ctl), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.count("thread is not joinable"), 1);
    job.release = true;
    ASSERT_TRUE(run_until([&] { return pool->in_use() == 0; }));

    Job second;
    ctl = ThreadPool::thread_create(pool, &job_fn, &second, true);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ThreadPool::join(pool, ctl), 0);
    errno = 0;
    EXPECT_EQ(ThreadPool::join(pool, ctl), -1);  // already joined: idle again
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.count("thread is not joinable"), 2);
    EXPECT_EQ(pool->idle_count(), 1u);
    delete pool;
}

TEST_F(ThreadPoolTest, CapacityZeroStartsFreshJoinableCoroutines) {
    ThreadPool* pool = ThreadPool::new_thread_pool(0, 256 * 1024);
    Job a, b;
    PooledThreadControl* ca = ThreadPool::thread_create(pool, &job_fn, &a, true);
    PooledThreadControl* cb = ThreadPool::thread_create(pool, &job_fn, &b, true);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(ca->pool, nullptr);
    EXPECT_NE(ca->th, cb->th);
    EXPECT_EQ(ThreadPool::join(pool, ca), 0);
    EXPECT_EQ(ThreadPool::join(pool, cb), 0);
    EXPECT_EQ(a.runs + b.runs, 2);
    EXPECT_EQ(pool->in_use(), 0);
    EXPECT_EQ(ledger.allocated, 2);
    delete pool;
}

// Each function starts without keys, and the destructors of the keys it set run when it returns,
// even though its coroutine lives on.
TEST_F(ThreadPoolTest, FunctionsStartWithNoThreadKeys) {
    static int destroyed;
    destroyed = 0;
    uint64_t key;
    ASSERT_EQ(thread_key_create(&key, [](void*) { destroyed++; }), 0);
    ThreadPool* pool = ThreadPool::new_thread_pool(1, 256 * 1024);
    struct KeyJob {
        uint64_t key;
        void* seen = reinterpret_cast<void*>(1);
    } first{key}, second{key};
    auto fn = [](void* p) -> void* {
        auto* j = static_cast<KeyJob*>(p);
        j->seen = thread_getspecific(j->key);
        thread_setspecific(j->key, j);
        return nullptr;
    };
    ThreadPool::join(pool, ThreadPool::thread_create(pool, fn, &first, true));
    EXPECT_EQ(destroyed, 1);
    ThreadPool::join(pool, ThreadPool::thread_create(pool, fn, &second, true));
    EXPECT_EQ(first.seen, nullptr);
    EXPECT_EQ(second.seen, nullptr);
    EXPECT_EQ(destroyed, 2);
    delete pool;
    thread_key_delete(key);
}

// The bypass switch is process-wide and never cleared, so it is tried in a child process.
TEST_F(ThreadPoolTest, BypassSwitchNeverTouchesThePool) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        set_bypass_threadpool();
        ThreadPool* pool = ThreadPool::new_thread_pool(4, 256 * 1024);
        Job job;
        PooledThreadControl* ctl = ThreadPool::thread_create(pool, &job_fn, &job, true);
        bool ok = ctl && ctl->pool == nullptr && pool->in_use() == 0;
        ok = ok && ThreadPool::join(pool, ctl) == 0 && job.runs == 1;
        ok = ok && pool->in_use() == 0 && pool->idle_count() == 0;
        delete pool;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Deleting a pool while a function runs waits for it, then stops every pooled coroutine.
TEST_F(ThreadPoolTest, DeleteWaitsForRunningFunctions) {
    ThreadPool* pool = ThreadPool::new_thread_pool(4, 256 * 1024);
    Job job;
    job.block = true;
    ASSERT_NE(ThreadPool::thread_create(pool, &job_fn, &job, false), nullptr);
    thread* releaser = thread_create(
        [](void* p) -> void* {
            thread_usleep(deadline_after(20000));
            static_cast<Job*>(p)->release = true;
            return nullptr;
        },
        &job, 0, 0, 0);
    ASSERT_NE(releaser, nullptr);
    delete pool;
    EXPECT_EQ(job.runs, 1);
}

}  // namespace

}  // namespace thread_pool_test
