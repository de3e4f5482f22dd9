#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(ZK_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread.h"
#include "tests/support/memory_pages.h"
#include "tests/support/vcpu_fixture.h"

namespace stack_allocator_test {

using namespace zelkor;

namespace {

constexpr uint64_t MiB = 1ull << 20;

// Each test starts and ends with an empty pool on its OS thread and the default limit.
class StackPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pooled_stack_trim(0);
        pooled_stack_set_limit(1ull << 30);
    }
    void TearDown() override {
        pooled_stack_trim(0);
        pooled_stack_set_limit(1ull << 30);
    }
};

TEST_F(StackPoolTest, SizeClassTable) {
    struct Case {
        const char* why;
        uint64_t size;
        uint64_t pooled;  // bytes kept after one alloc + dealloc; 0: bypasses the pool
    } cases[] = {
        {"zero goes to the smallest class", 0, 4096},
        {"one byte", 1, 4096},
        {"exactly one page", 4096, 4096},
        {"one byte above a page rounds up to 8 KiB", 4097, 8192},
        {"5000 bytes get an 8 KiB stack", 5000, 8192},
        {"a power of two keeps its size", 65536, 65536},
        {"the default coroutine stack", 8 * MiB, 8 * MiB},
        {"between classes rounds up", 8 * MiB + 4096, 16 * MiB},
        {"the largest class", 64 * MiB, 64 * MiB},
        {"above the largest class bypasses the pool", 64 * MiB + 1, 0},
    };
    long page = getpagesize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        void* block = pooled_stack_alloc(nullptr, c.size);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % uint64_t(page), 0u);
        // The whole class is usable above the guard page (the sanitizer build checks the bound).
        uint64_t usable = c.pooled ? c.pooled : c.size;
        if (usable > uint64_t(page)) {
            static_cast<volatile char*>(block)[page] = 1;
            static_cast<volatile char*>(block)[usable - 1] = 1;
        }
        pooled_stack_dealloc(nullptr, block, c.size);
        EXPECT_EQ(pooled_stack_trim(0), c.pooled);
    }
}

TEST_F(StackPoolTest, ReuseIsLastReleasedFirst) {
    void* a = pooled_stack_alloc(nullptr, 8 * MiB);
    void* b = pooled_stack_alloc(nullptr, 8 * MiB);
    ASSERT_TRUE(a && b);
    pooled_stack_dealloc(nullptr, a, 8 * MiB);
    pooled_stack_dealloc(nullptr, b, 8 * MiB);
    // Both kept (16 MiB); handed out again in reverse order of release.
    EXPECT_EQ(pooled_stack_alloc(nullptr, 8 * MiB), b);
    EXPECT_EQ(pooled_stack_alloc(nullptr, 8 * MiB), a);
    // A request of another size within the class reuses the same blocks.
    pooled_stack_dealloc(nullptr, a, 8 * MiB);
    EXPECT_EQ(pooled_stack_alloc(nullptr, 5 * MiB), a);
    pooled_stack_dealloc(nullptr, a, 5 * MiB);
    pooled_stack_dealloc(nullptr, b, 8 * MiB);
    EXPECT_EQ(pooled_stack_trim(0), 16 * MiB);
}

TEST_F(StackPoolTest, LimitTable) {
    struct Case {
        const char* why;
        uint64_t limit;
        int released;      // 8-MiB stacks released in a row
        uint64_t kept;
    } cases[] = {
        {"16 MiB keeps one: 8 + 8 is not below 16", 16 * MiB, 3, 8 * MiB},
        {"16 MiB + 1 keeps two", 16 * MiB + 1, 3, 16 * MiB},
        {"8 MiB keeps none", 8 * MiB, 2, 0},
        {"the default 1 GiB keeps all", 1ull << 30, 3, 24 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(pooled_stack_set_limit(c.limit), c.limit);
        std::vector<void*> blocks;
        for (int i = 0; i < c.released; i++) blocks.push_back(pooled_stack_alloc(nullptr, 8 * MiB));
        for (void* b : blocks) pooled_stack_dealloc(nullptr, b, 8 * MiB);
        EXPECT_EQ(pooled_stack_trim(0), c.kept);
    }
}

TEST_F(StackPoolTest, TrimCyclesOverClassesUntilKeep) {
    void* small[3];
    for (auto& s : small) s = pooled_stack_alloc(nullptr, 16384);
    void* big = pooled_stack_alloc(nullptr, 1 * MiB);
    for (auto& s : small) pooled_stack_dealloc(nullptr, s, 16384);
    pooled_stack_dealloc(nullptr, big, 1 * MiB);
    // One from each non-empty class per round, smallest first: 16 KiB, then 1 MiB.
    EXPECT_EQ(pooled_stack_trim(2 * 16384), 16384 + MiB);
    EXPECT_EQ(pooled_stack_trim(2 * 16384), 0u);
    EXPECT_EQ(pooled_stack_trim(0), 2 * 16384u);
    EXPECT_EQ(pooled_stack_trim(0), 0u);
}

// A stack released on another OS thread joins that thread's pool, and a thread's pool is freed
// when it exits (the sanitizer build reports a leak otherwise).
TEST_F(StackPoolTest, PoolsArePerOsThread) {
    void* block = pooled_stack_alloc(nullptr, 8 * MiB);
    uint64_t other_trim = 0;
    std::thread([&] {
        pooled_stack_dealloc(nullptr, block, 8 * MiB);
        other_trim = pooled_stack_trim(8 * MiB);  // keeps it
    }).join();
    EXPECT_EQ(other_trim, 0u);
    EXPECT_EQ(pooled_stack_trim(0), 0u);
    std::thread([] {
        for (int i = 0; i < 4; i++) {
            void* b = pooled_stack_alloc(nullptr, 65536 << i);
            pooled_stack_dealloc(nullptr, b, 65536 << i);
        }
    }).join();
}

// The guard page stays inaccessible while a stack sits in the pool and after it is handed out
// again.
TEST_F(StackPoolTest, GuardPageDeathTest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* block = pooled_stack_alloc(nullptr, 65536);
    ASSERT_NE(block, nullptr);
    pooled_stack_dealloc(nullptr, block, 65536);
    void* again = pooled_stack_alloc(nullptr, 65536);
    ASSERT_EQ(again, block);
    static_cast<volatile char*>(again)[getpagesize()] = 1;  // just above the guard: fine
    EXPECT_DEATH(static_cast<volatile char*>(again)[getpagesize() - 1] = 1, "");
    EXPECT_DEATH(static_cast<volatile char*>(again)[0] = 1, "");
    pooled_stack_dealloc(nullptr, again, 65536);
}

// The leak checker reads every live heap block, pooled stacks included: their guard pages must
// stay readable to it (a process that ended with stacks in a pool crashed at exit), yet guarded.
TEST_F(StackPoolTest, LeakCheckReadsPooledStacks) {
#if defined(ZK_SANITIZE_ADDRESS)
    void* held = pooled_stack_alloc(nullptr, 65536);
    void* pooled = pooled_stack_alloc(nullptr, 65536);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(pooled, nullptr);
    pooled_stack_dealloc(nullptr, pooled, 65536);
    __lsan_do_recoverable_leak_check();
    EXPECT_TRUE(__asan_address_is_poisoned(held));
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(pooled) + getpagesize() - 1));
    pooled_stack_dealloc(nullptr, held, 65536);
#else
    GTEST_SKIP() << "the leak checker exists only in the sanitizer build";
#endif
}

// The hooks may be switched while coroutines live, so a stack can go back through another
// allocator than the one that made it (a dataset installs the pooled pair in a process whose
// runtime already runs): both kinds of block must come and go through either.
TEST_F(StackPoolTest, BlocksCrossBetweenTheDefaultAndThePooledAllocator) {
    void* from_default = default_zelkor_thread_stack_alloc(nullptr, 65536);
    void* from_pool = pooled_stack_alloc(nullptr, 65536);
    ASSERT_NE(from_default, nullptr);
    ASSERT_NE(from_pool, nullptr);
    pooled_stack_dealloc(nullptr, from_default, 65536);  // pooled now
#if defined(ZK_SANITIZE_ADDRESS)
    __lsan_do_recoverable_leak_check();
#endif
    EXPECT_GE(pooled_stack_trim(0), 65536u);  // back to the heap
    default_zelkor_thread_stack_dealloc(nullptr, from_pool, 65536);
}

// A coroutine runs from the top of its stack downwards; on a new block the pages it reaches first
// must not cost a fault each (a trip through the hypervisor on a virtual machine).
TEST_F(StackPoolTest, NewBlocksHaveTheirTopBacked) {
#if defined(ZK_SANITIZE_THREAD)
    GTEST_SKIP() << "ThreadSanitizer's shadow of each page touched faults in pages of its own";
#endif
    if (!zktest::kernel_backs_pages_on_request()) {
        GTEST_SKIP() << "this kernel cannot fault pages in ahead (MADV_POPULATE_WRITE, Linux 5.14)";
    }
    constexpr int BLOCKS = 8;
    constexpr uint64_t DEPTH = 24 << 10;  // about what a request of the object store's client reaches
    static_assert(DEPTH <= STACK_TOP_BACKED);
    const uint64_t page = uint64_t(getpagesize());
    struct Case {
        const char* why;
        uint64_t size;
    } cases[] = {
        {"the coroutine stack of the runtime", 8 * MiB},
        {"a small class backs all but its guard page", 16 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        void* blocks[BLOCKS];
        for (void*& b : blocks) {
            b = pooled_stack_alloc(nullptr, c.size);  // all live at once: each is a new block
            ASSERT_NE(b, nullptr);
        }
        const uint64_t depth = std::min(DEPTH, c.size - page);
        int64_t before = zktest::thread_minor_faults();
        for (void* b : blocks) {
            auto* top = static_cast<volatile char*>(b) + c.size;
            for (uint64_t off = 1; off <= depth; off += page) top[-int64_t(off)] = 1;
        }
        int64_t taken = zktest::thread_minor_faults() - before;
        // Faulted page by page this was BLOCKS * depth / page faults; allow a few from elsewhere
        // (the runtime's clock, the sanitizers' shadow memory).
        EXPECT_LE(taken, int64_t(BLOCKS)) << "of " << BLOCKS * depth / page << " pages touched";
        for (void* b : blocks) pooled_stack_dealloc(nullptr, b, c.size);
        pooled_stack_trim(0);
    }
}

// Coroutines created and finished with the pooled hooks reuse one stack.
class PooledCoroutines : public zktest::VcpuTest {
protected:
    void SetUp() override {
        zktest::VcpuTest::SetUp();
        pooled_stack_trim(0);
        set_zelkor_thread_stack_allocator(nullptr, pooled_stack_alloc, nullptr, pooled_stack_dealloc);
    }
    void TearDown() override {
        set_zelkor_thread_stack_allocator(nullptr, default_zelkor_thread_stack_alloc, nullptr,
                                          default_zelkor_thread_stack_dealloc);
        pooled_stack_trim(0);
        zktest::VcpuTest::TearDown();
    }
};

TEST_F(PooledCoroutines, FinishedStacksAreReused) {
    void* first_base = nullptr;
    for (int i = 0; i < 100; i++) {
        thread* th = thread_create([](void* p) -> void* { return p; }, reinterpret_cast<void*>(uintptr_t(i)), 0, 0,
                                   JOINABLE);
        ASSERT_NE(th, nullptr);
        if (i == 0) first_base = th->stack_base;
        EXPECT_EQ(th->stack_base, first_base);
        EXPECT_EQ(thread_join(th), reinterpret_cast<void*>(uintptr_t(i)));
    }
    // Not joinable: freed by the deferred action of the next thread, into the same pool.
    thread* th = thread_create([](void*) -> void* { return nullptr; }, nullptr);
    EXPECT_EQ(th->stack_base, first_base);
    thread_yield();
    EXPECT_EQ(pooled_stack_trim(0), 8 * MiB);
}

// Installing the hooks a dataset wants is done again by every creation, while coroutines of
// other OS threads start and end through them: the hooks those coroutines use stay the pooled
// ones throughout (one reused stack), and the setting races with none of their reads.
TEST_F(PooledCoroutines, SettingTheSameHooksAgainWhileOtherThreadsRunCoroutines) {
    constexpr int ROUNDS = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> ran{0}, other_stacks{0};
    {
        zktest::VcpuThread worker([&] {
            void* first_base = nullptr;
            for (int i = 0; i < ROUNDS; i++) {
                thread* th = thread_create([](void* p) -> void* { return p; }, nullptr, 0, 0, JOINABLE);
                if (!th) break;
                if (!first_base) first_base = th->stack_base;
                if (th->stack_base != first_base) other_stacks++;
                thread_join(th);
                ran++;
            }
            pooled_stack_trim(0);
            done.store(true);
        });
        while (!done.load()) {
            set_zelkor_thread_stack_allocator(nullptr, pooled_stack_alloc, nullptr, pooled_stack_dealloc);
        }
    }
    EXPECT_EQ(ran.load(), ROUNDS);
    EXPECT_EQ(other_stacks.load(), 0);
}

}  // namespace

}  // namespace stack_allocator_test
