// Buffers and the fixed buffer pool: the kinds of buffer, the pool's stack order and waiting,
// its end of life through stop, and a stress run across vCPUs that stops the pool mid-way.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/objects/allocator.h"
#include "runtime/thread/thread.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace allocator_test {

namespace {

using zktest::LogCapture;
using zelkor::thread;

TEST(MemBuffer, KindsAndRelease) {
    std::unique_ptr<MemBuffer> owned(new_mem_buffer(100));
    ASSERT_NE(owned, nullptr);
    EXPECT_NE(owned->data, nullptr);
    EXPECT_EQ(owned->size, 100u);
    EXPECT_TRUE(owned->owned);
    EXPECT_EQ(owned->allocator, nullptr);
    memset(owned->data, 1, 100);  // usable (ASan checks the extent)

    std::unique_ptr<MemBuffer> empty(new_mem_buffer(0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);

    char text[] = "keep me";
    std::unique_ptr<MemBuffer> view(new_mem_buffer_view(text, 4));
    EXPECT_EQ(static_cast<void*>(view->data), static_cast<void*>(text));
    EXPECT_EQ(view->size, 4u);
    EXPECT_FALSE(view->owned);

    // Neither has a pool: release does nothing and leaves errno alone.
    for (MemBuffer* b : {owned.get(), view.get()}) {
        errno = 1234;
        EXPECT_EQ(b->release(), -1);
        EXPECT_EQ(errno, 1234);
    }
    view.reset();
    EXPECT_STREQ(text, "keep me") << "deleting a view frees and changes nothing";
}

TEST(MemAllocatorCreate, RefusesAPoolWithoutBlocks) {
    for (int32_t count : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(count);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(new_mem_allocator(4096, count), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.errors().size(), 1u);
    }
}

TEST(MemAllocatorCreate, ReportsMemoryThatRunsOut) {
#if defined(ZK_SANITIZE_ADDRESS) || defined(ZK_SANITIZE_THREAD)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an allocation this large instead of "
                    "returning null";
#else
    LogCapture log;
    errno = 0;
    EXPECT_EQ(new_mem_allocator(uint64_t(1) << 60, 2), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(log.errors().size(), 1u);
    errno = 0;
    EXPECT_EQ(new_mem_buffer(uint64_t(1) << 60), nullptr);
    EXPECT_EQ(errno, ENOMEM);
#endif
}

TEST(MemAllocatorCreate, RefusesASizeThatOverflows) {
    LogCapture log;
    errno = 0;
    EXPECT_EQ(new_mem_allocator(uint64_t(1) << 62, 8), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(log.errors().size(), 1u);
}

#if defined(ZK_SANITIZE_ADDRESS)
TEST(MemAllocatorGuard, AWritePastABlockIsReported) {
    EXPECT_DEATH(
        {
            MemAllocator* pool = new_mem_allocator(4096, 2);
            IBuffer* b = pool->alloc();
            volatile uint8_t* past = b->data + b->size;
            *past = 1;
        },
        "use-after-poison");
}
#endif

class MemAllocatorTest : public zktest::VcpuTest {};

// Blocks of a page or more start on a page and never overlap, whatever the unit; each holds its
// own bytes (a write to one is not seen in another).
TEST_F(MemAllocatorTest, BlocksArePageAlignedAndDisjoint) {
    for (uint64_t unit : {uint64_t(4096), uint64_t(5000), uint64_t(1) << 20}) {
        SCOPED_TRACE(unit);
        MemAllocator* pool = new_mem_allocator(unit, 4);
        ASSERT_NE(pool, nullptr);
        std::vector<IBuffer*> got;
        for (int i = 0; i < 4; i++) got.push_back(pool->alloc());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_NE(got[i], nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(got[i]->data) % 4096, 0u);
            memset(got[i]->data, int(i + 1), unit);
        }
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i]->data[0], uint8_t(i + 1));
            EXPECT_EQ(got[i]->data[unit - 1], uint8_t(i + 1));
        }
        for (IBuffer* b : got) EXPECT_EQ(b->release(), 0);
        pool->stop();
    }
}

// A block takes huge pages only for the 2 MiB spans a write fills at least half of: the first
// touch of a huge page zeroes all of it, which an object of a few KiB must not pay for (every
// block of a fresh process once), while a large write saves 511 of every 512 faults. The
// announced bytes are backed at once, the rest of the block is not.
TEST_F(MemAllocatorTest, ABlockTakesHugePagesOnlyForTheSpansAWriteFills) {
    if (std::string why = zktest::huge_pages_unusable(); !why.empty()) GTEST_SKIP() << why;
    constexpr uint64_t KIB = 1 << 10, MIB = 1 << 20, UNIT = 8 * MIB;
    struct Case {
        const char* why;
        uint64_t announced;  // the write will_write is told of (0: none)
        uint64_t touched;    // then one byte is written in every 64 KiB of this range
        int64_t resident;    // bytes of the block backed afterwards
        int64_t huge;        // of them in huge pages
    };
    const Case cases[] = {
        {"a small object backs its own pages only", 16 * KIB, 0, 16 * KIB, 0},
        {"less than half a huge page stays on small pages", MIB - 4 * KIB, 0, MIB - 4 * KIB, 0},
        {"a span filled by half or more takes a huge page", 3 * MIB, 0, 4 * MIB, 4 * MIB},
        {"a whole block on huge pages", UNIT, 0, UNIT, UNIT},
        {"a write nobody announced stays on small pages", 0, 4 * MIB, 64 * 4 * KIB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MemAllocator* pool = nullptr;
        IBuffer* b = zktest::one_block_pool(UNIT, &pool);
        ASSERT_NE(b, nullptr);
        if (c.announced) will_write_block(b, c.announced);
        for (uint64_t at = 0; at < c.touched; at += 64 * KIB) b->data[at] = 0x5a;
        EXPECT_EQ(zktest::resident_bytes(b->data, UNIT), c.resident);
        EXPECT_EQ(zktest::huge_bytes_at(b->data), c.huge);
        EXPECT_EQ(b->release(), 0);
        pool->stop();
    }
}

// The pages of an announced write are faulted in by one call, before it, the first time a block
// reaches them: the write itself takes no fault (each costs a trip through the hypervisor on a
// virtual machine), and a block's later writes cost nothing.
TEST_F(MemAllocatorTest, AnnouncedBytesAreBackedBeforeTheWriteOnce) {
    constexpr uint64_t KIB = 1 << 10;
    if (!zktest::kernel_backs_pages_on_request()) {
        GTEST_SKIP() << "this kernel cannot fault pages in ahead (MADV_POPULATE_WRITE, Linux 5.14)";
    }
    MemAllocator* pool = new_mem_allocator(256 * KIB, 2);
    ASSERT_NE(pool, nullptr);
    IBuffer* b = pool->alloc();
    ASSERT_NE(b, nullptr);
    struct Step {
        const char* why;
        uint64_t announced;
        int64_t resident;  // bytes of the block backed after the announcement
    } steps[] = {
        {"the first write's pages", 48 * KIB, 48 * KIB},
        {"a smaller write later adds nothing", 16 * KIB, 48 * KIB},
        {"a longer one adds its new pages only", 102 * KIB, 104 * KIB},
        {"a size past the block stops at its end", 1024 * KIB, 256 * KIB},
    };
    int64_t backed = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.why);
        will_write_block(b, s.announced);
        EXPECT_EQ(zktest::resident_bytes(b->data, 256 * KIB), s.resident);
        const int64_t faults = zktest::thread_minor_faults();
        memset(b->data, 0x5a, std::min<uint64_t>(s.announced, b->size));
        // Without the pages backed ahead the write takes one fault per new page. None is left for
        // it, but AddressSanitizer's shadow of the block takes a few faults of its own: a bound
        // of a quarter of the new pages tells the two apart in both trees.
        const int64_t new_pages = (s.resident - backed) / 4096;
#if defined(ZK_SANITIZE_THREAD)
        // ThreadSanitizer's shadow of the block takes more faults than the write itself would
        // without the pages backed (96 for 12 new pages): in its tree only the backing is checked.
        (void)faults;
        (void)new_pages;
#else
        EXPECT_LE(zktest::thread_minor_faults() - faults, new_pages / 4) << new_pages << " new pages";
#endif
        backed = s.resident;
    }
    EXPECT_EQ(b->release(), 0);
    pool->stop();
}

TEST_F(MemAllocatorTest, HandsOutTheLastReleasedBlockFirst) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    MemAllocator* pool = new_mem_allocator(64, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(log.has("new allocator [unit=64][total=3]")) << log.all();
    EXPECT_EQ(pool->total(), 3);
    EXPECT_EQ(pool->available(), 3);

    IBuffer* a = pool->alloc();
    IBuffer* b = pool->alloc();
    IBuffer* c = pool->alloc();
    ASSERT_TRUE(a && b && c);
    // Made in array order and stacked in that order: the first alloc gets the last record.
    EXPECT_GT(a, b);
    EXPECT_GT(b, c);
    for (IBuffer* x : {a, b, c}) {
        EXPECT_EQ(x->size, 64u);
        EXPECT_EQ(x->allocator, pool);
        EXPECT_FALSE(x->owned) << "the pool's one mapping holds every block's bytes";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(x->data) % 64, 0u) << "two blocks would share a cache line";
        memset(x->data, 0x5a, 64);
    }
    EXPECT_EQ(pool->available(), 0);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(a->release(), 0);
    EXPECT_EQ(pool->available(), 2);
    EXPECT_EQ(pool->alloc(), a);
    EXPECT_EQ(pool->alloc(), b);
    for (IBuffer* x : {a, b, c}) EXPECT_EQ(x->release(), 0);
    pool->stop();
}

struct Waiter {
    MemAllocator* pool;
    IBuffer* got = nullptr;
    int err = 0;
    bool done = false;
    thread* th = nullptr;

    static void* run(void* p) {
        auto* w = static_cast<Waiter*>(p);
        w->got = w->pool->alloc();
        w->err = errno;
        w->done = true;
        return nullptr;
    }
    void start() { th = zelkor::thread_create(&Waiter::run, this); }
};

// Lets the other coroutines of this vCPU run for a while.
void let_others_run(int n = 20) {
    for (int i = 0; i < n; i++) zelkor::thread_yield();
}

TEST_F(MemAllocatorTest, AnEmptyPoolMakesAllocWaitForExactlyTheReleasedBlock) {
    MemAllocator* pool = new_mem_allocator(16, 2);
    IBuffer* first = pool->alloc();
    IBuffer* second = pool->alloc();
    Waiter w{pool};
    w.start();
    let_others_run();
    EXPECT_FALSE(w.done) << "no block is free";
    ASSERT_EQ(first->release(), 0);
    ASSERT_TRUE(zktest::run_until([&] { return w.done; }));
    EXPECT_EQ(w.got, first);
    EXPECT_EQ(pool->available(), 0);
    second->release();
    w.got->release();
    pool->stop();
}

TEST_F(MemAllocatorTest, WaitersAreServedInArrivalOrder) {
    MemAllocator* pool = new_mem_allocator(16, 1);
    IBuffer* held = pool->alloc();
    std::vector<Waiter> ws(3, Waiter{pool});
    for (Waiter& w : ws) {
        w.start();
        let_others_run(5);  // each queues before the next starts
    }
    for (Waiter& w : ws) {
        EXPECT_FALSE(w.done);
        held->release();
        ASSERT_TRUE(zktest::run_until([&] { return w.done; }));
        held = w.got;
        ASSERT_NE(held, nullptr);
    }
    held->release();
    pool->stop();
}

TEST_F(MemAllocatorTest, StopWithEveryBlockHomeDeletesAtOnce) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    MemAllocator* pool = new_mem_allocator(16, 2);
    pool->alloc()->release();
    pool->stop();
    EXPECT_EQ(log.count("delete allocator in stop [this="), 1) << log.all();
    EXPECT_EQ(log.count("destruct allocator [available=2][total=2]"), 1) << log.all();
}

TEST_F(MemAllocatorTest, StopWithABlockOutDeletesAtItsRelease) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    MemAllocator* pool = new_mem_allocator(16, 2);
    IBuffer* out = pool->alloc();
    memset(out->data, 7, 16);
    pool->stop();
    EXPECT_EQ(log.count("allocator will be delete in release[this="), 1) << log.all();
    EXPECT_TRUE(log.has("][available=1][total=2]")) << log.all();
    EXPECT_EQ(log.count("destruct allocator"), 0) << "the block still out keeps the pool alive";
    EXPECT_EQ(out->data[15], 7);  // still usable after stop
    EXPECT_EQ(out->release(), 0);
    EXPECT_EQ(log.count("delete allocator in release [this="), 1) << log.all();
    EXPECT_EQ(log.count("destruct allocator [available=2][total=2]"), 1) << log.all();
}

TEST_F(MemAllocatorTest, AllocAfterStopReturnsNullAtOnce) {
    MemAllocator* pool = new_mem_allocator(16, 1);
    IBuffer* out = pool->alloc();
    pool->stop();
    errno = 0;
    EXPECT_EQ(pool->alloc(), nullptr);  // the block out keeps the pool alive for this call
    EXPECT_EQ(errno, ESHUTDOWN);
    out->release();
}

// More waiters than blocks: stop must wake them all, and the pool must outlive the last one.
TEST_F(MemAllocatorTest, StopWakesEveryWaiterWithNullAndTheLastOneOutFreesThePool) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    MemAllocator* pool = new_mem_allocator(16, 1);
    IBuffer* held = pool->alloc();
    std::vector<Waiter> ws(3, Waiter{pool});
    for (Waiter& w : ws) w.start();
    let_others_run();
    for (Waiter& w : ws) ASSERT_FALSE(w.done);
    pool->stop();
    // Home before the woken waiters have left: the pool must not go yet.
    held->release();
    EXPECT_EQ(log.count("destruct allocator"), 0) << log.all();
    ASSERT_TRUE(zktest::run_until([&] { return ws[0].done && ws[1].done && ws[2].done; }));
    for (Waiter& w : ws) {
        EXPECT_EQ(w.got, nullptr);
        EXPECT_EQ(w.err, ESHUTDOWN);
    }
    EXPECT_EQ(log.count("delete allocator in alloc [this="), 1) << log.all();
    EXPECT_EQ(log.count("destruct allocator [available=1][total=1]"), 1) << log.all();
}

TEST_F(MemAllocatorTest, AnInterruptedAllocReturnsNullAndThePoolGoesOn) {
    MemAllocator* pool = new_mem_allocator(16, 1);
    IBuffer* held = pool->alloc();
    Waiter w{pool};
    w.start();
    let_others_run();
    ASSERT_FALSE(w.done);
    zelkor::thread_interrupt(w.th, EINTR);
    ASSERT_TRUE(zktest::run_until([&] { return w.done; }));
    EXPECT_EQ(w.got, nullptr);
    EXPECT_EQ(w.err, EINTR);
    // The interrupted wait claimed nothing: the released block goes to the next caller.
    held->release();
    EXPECT_EQ(pool->available(), 1);
    IBuffer* again = pool->alloc();
    EXPECT_EQ(again, held);
    again->release();
    pool->stop();
}

// Coroutines on 4 vCPUs take and give back blocks as fast as they can while the test stops the
// pool part-way: no block may be handed to two holders, every block comes home exactly once,
// every caller gets out, and the pool is freed exactly once (AddressSanitizer watches the rest).
// As every owner must, the coroutines stop calling alloc once told to; the one block the test
// holds across stop keeps the pool alive for callers that were already on their way in.
TEST_F(MemAllocatorTest, StressAcrossVcpusWithStopMidway) {
    constexpr int VCPUS = 4, PER_VCPU = 8, BLOCKS = 6;
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    MemAllocator* pool = new_mem_allocator(32, BLOCKS);
    IBuffer* seen[BLOCKS];
    for (auto& s : seen) s = pool->alloc();
    for (auto& s : seen) s->release();
    std::atomic<int> holders[BLOCKS] = {};
    std::atomic<int64_t> allocs{0}, releases{0}, doubles{0}, strangers{0};
    std::atomic<bool> stopping{false};

    struct Ctx {
        MemAllocator* pool;
        IBuffer** seen;
        std::atomic<int>* holders;
        std::atomic<int64_t>* allocs;
        std::atomic<int64_t>* releases;
        std::atomic<int64_t>* doubles;
        std::atomic<int64_t>* strangers;
        std::atomic<bool>* stopping;
    } ctx{pool, seen, holders, &allocs, &releases, &doubles, &strangers, &stopping};

    auto body = [&ctx] {
        auto loop = [](void* p) -> void* {
            auto* c = static_cast<Ctx*>(p);
            for (uint64_t i = 0; !c->stopping->load(); i++) {
                IBuffer* b = c->pool->alloc();
                if (!b) break;
                c->allocs->fetch_add(1);
                int idx = -1;
                for (int k = 0; k < BLOCKS; k++) {
                    if (c->seen[k] == b) idx = k;
                }
                if (idx < 0) {
                    c->strangers->fetch_add(1);
                    continue;
                }
                if (c->holders[idx].fetch_add(1) != 0) c->doubles->fetch_add(1);
                b->data[i % 32] = uint8_t(i);
                if (i % 3 == 0) zelkor::thread_yield();  // hold it across a switch now and then
                c->holders[idx].fetch_sub(1);
                c->releases->fetch_add(1);
                b->release();
            }
            return nullptr;
        };
        std::vector<thread*> ths;
        for (int i = 0; i < PER_VCPU; i++) ths.push_back(zelkor::thread_create(loop, &ctx, 256 << 10, 0, zelkor::JOINABLE));
        for (thread* t : ths) zelkor::thread_join(t);
    };
    {
        std::vector<std::unique_ptr<zktest::VcpuThread>> vcpus;
        for (int i = 0; i < VCPUS; i++) vcpus.push_back(std::make_unique<zktest::VcpuThread>(body));
        for (auto& v : vcpus) ASSERT_FALSE(v->failed());
        ASSERT_TRUE(zktest::run_until([&] { return allocs.load() >= 200000; }, 60000));
        IBuffer* kept = pool->alloc();
        ASSERT_NE(kept, nullptr);
        stopping = true;
        pool->stop();  // only the block is touched from here on
        for (auto& v : vcpus) v->join();
        EXPECT_EQ(log.count("destruct allocator"), 0) << "the kept block holds the pool";
        kept->release();
    }
    EXPECT_EQ(doubles.load(), 0) << "a block was handed to two holders";
    EXPECT_EQ(strangers.load(), 0);
    EXPECT_EQ(allocs.load(), releases.load());
    EXPECT_EQ(log.count("destruct allocator"), 1) << log.all();
    EXPECT_EQ(log.count("destruct allocator [available=6][total=6]"), 1) << log.all();
}

}  // namespace

}  // namespace allocator_test
