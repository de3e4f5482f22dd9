#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread/object-cache.h"
#include "runtime/thread/thread.h"
#include "tests/support/vcpu_fixture.h"

namespace object_cache_test {

using namespace zelkor;
using zktest::VcpuTest;
using zktest::VcpuThread;

namespace {

struct Value {
    explicit Value(int v, std::atomic<int>* alive = nullptr) : v(v), alive(alive) {
        if (alive) (*alive)++;
    }
    ~Value() {
        if (alive) (*alive)--;
    }
    int v;
    std::atomic<int>* alive;
};

using Cache = ObjectCache<std::string, Value>;

class ObjectCacheTest : public VcpuTest {};

// Many coroutines on several vCPUs ask for one uncached key at once: it is built once and shared.
TEST_F(ObjectCacheTest, ConcurrentFirstAcquireConstructsOnce) {
    struct Ctx {
        std::unique_ptr<Cache> cache = std::make_unique<Cache>(1'000'000, 1000);
        std::atomic<int> built{0};
        std::atomic<Value*> seen{nullptr};
        std::atomic<int> mismatches{0};
    } ctx;
    auto body = [](void* p) -> void* {
        auto* x = static_cast<Ctx*>(p);
        Value* v = x->cache->acquire("k", [x] {
            x->built.fetch_add(1);
            thread_yield();  // let the others pile up on the item
            return new Value(7);
        });
        Value* expected = nullptr;
        if (!x->seen.compare_exchange_strong(expected, v) && expected != v) x->mismatches.fetch_add(1);
        thread_yield();
        x->cache->release("k");
        return nullptr;
    };
    auto worker = [&] {
        for (int i = 0; i < 8; i++) thread_create(body, &ctx);
        vcpu_wait_for_all_threads();
    };
    {
        // Not on this vCPU: it owns the cache's timer, which never lets its thread list drain.
        VcpuThread a(worker), b(worker), c(worker), d(worker);
    }
    EXPECT_EQ(ctx.built.load(), 1);
    EXPECT_EQ(ctx.mismatches.load(), 0);
    EXPECT_EQ(ctx.cache->size(), 1u);
}

TEST_F(ObjectCacheTest, ReusedBeforeExpiryRebuiltAfter) {
    std::atomic<int> alive{0};
    Cache cache(20000, 1000);
    int built = 0;
    auto make = [&] {
        built++;
        return new Value(built, &alive);
    };
    Value* v1 = cache.acquire("a", make);
    ASSERT_NE(v1, nullptr);
    cache.release("a");
    Value* v2 = cache.acquire("a", make);
    EXPECT_EQ(v2, v1);  // same object, not rebuilt
    EXPECT_EQ(built, 1);
    cache.release("a");
    // The timer deletes the idle item after its deadline.
    ASSERT_TRUE(zktest::run_until([&] { return alive.load() == 0; }));
    EXPECT_EQ(cache.size(), 0u);
    Value* v3 = cache.acquire("a", make);
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(built, 2);
    cache.release("a");
}

TEST_F(ObjectCacheTest, RecycleWaitsForOtherHoldersThenNewcomersRebuild) {
    Cache cache(1'000'000, 1000);
    int built = 0;
    auto make = [&] { return new Value(++built); };
    Value* v = cache.acquire("r", make);
    ASSERT_NE(cache.acquire("r", make), nullptr);
    ASSERT_NE(cache.acquire("r", make), nullptr);  // three holds
    struct State {
        Cache* cache;
        bool recycled = false;
        Value* newcomer = nullptr;
        int* built;
    } st{&cache, false, nullptr, &built};
    thread* recycler = thread_create(
        [](void* p) -> void* {
            auto* s = static_cast<State*>(p);
            s->cache->release("r", true);
            s->recycled = true;
            return nullptr;
        },
        &st, 0, 0, JOINABLE);
    thread_yield();
    EXPECT_FALSE(st.recycled);  // two holds remain
    thread* newcomer = thread_create(
        [](void* p) -> void* {
            auto* s = static_cast<State*>(p);
            s->newcomer = s->cache->acquire("r", [s] { return new Value(++*s->built); });
            return nullptr;
        },
        &st, 0, 0, JOINABLE);
    thread_yield();
    EXPECT_EQ(st.newcomer, nullptr);  // waits while the item is leaving
    cache.release("r");
    thread_yield();
    EXPECT_FALSE(st.recycled);
    cache.release("r");  // last other hold: the recycler finishes
    thread_join(recycler);
    thread_join(newcomer);
    EXPECT_TRUE(st.recycled);
    ASSERT_NE(st.newcomer, nullptr);
    EXPECT_EQ(st.newcomer->v, 2);  // a fresh object
    (void)v;
    cache.release("r");
}

// A second acquirer that waited on the item mutex while the first acquirer's construction failed
// gets null without trying again within the cooldown; after the cooldown it tries again.
TEST_F(ObjectCacheTest, FailureCooldown) {
    Cache cache(1'000'000, 1000);
    int calls = 0;
    struct S {
        Cache* cache;
        int* calls;
        Value* got = reinterpret_cast<Value*>(1);
    } a{&cache, &calls}, b{&cache, &calls};
    auto body = [](void* p) -> void* {
        auto* s = static_cast<S*>(p);
        s->got = s->cache->acquire(
            "f",
            [s]() -> Value* {
                ++*s->calls;
                thread_yield();
                return nullptr;
            },
            1'000'000);
        return nullptr;
    };
    thread* ta = thread_create(body, &a, 0, 0, JOINABLE);
    thread* tb = thread_create(body, &b, 0, 0, JOINABLE);
    thread_join(ta);
    thread_join(tb);
    EXPECT_EQ(a.got, nullptr);
    EXPECT_EQ(b.got, nullptr);
    EXPECT_EQ(calls, 1);
    // Nobody holds it now: the next acquire tries again (the cooldown spares only overlaps).
    Value* v = cache.acquire("f", [&] {
        calls++;
        return new Value(1);
    });
    EXPECT_NE(v, nullptr);
    EXPECT_EQ(calls, 2);
    cache.release("f");
    // Without a constructor nothing is built.
    EXPECT_EQ(cache.acquire("g", [] { return static_cast<Value*>(nullptr); }), nullptr);
}

// A caller whose construction failed looks at the item's object again after letting go of the
// item's mutex, while a caller of another OS thread that queued behind it builds and publishes
// it: the first gets null (its failure) or that object whole, never another, and the look races
// with nothing.
TEST_F(ObjectCacheTest, FailedBuilderLooksAgainWhileTheNextOnePublishes) {
    constexpr int ROUNDS = 200;
    Cache cache(1'000'000, 1000);
    for (int r = 0; r < ROUNDS; r++) {
        const std::string key = "k" + std::to_string(r);
        std::atomic<bool> failing{false};
        Value* looked = reinterpret_cast<Value*>(1);
        Value* built = nullptr;
        {
            VcpuThread first([&] {
                looked = cache.acquire(
                    key,
                    [&]() -> Value* {
                        failing.store(true);
                        thread_usleep_for(2000);  // the second caller queues on the item meanwhile
                        return nullptr;
                    },
                    0);
            });
            VcpuThread second([&] {
                while (!failing.load()) std::this_thread::yield();
                built = cache.acquire(key, [r] { return new Value(r); }, 0);
            });
        }
        ASSERT_NE(built, nullptr) << "round " << r;
        EXPECT_EQ(built->v, r);
        EXPECT_TRUE(looked == nullptr || looked == built) << "round " << r;
        if (looked) cache.release(key);
        cache.release(key);
    }
}

// An object whose destructor uses the cache again does not deadlock: deletion runs outside the lock.
struct Reentrant;
using ReCache = ObjectCache<std::string, Reentrant>;
struct Reentrant {
    ReCache* cache;
    std::atomic<int>* destroyed;
    ~Reentrant() {
        cache->release("other");  // not cached: does nothing
        EXPECT_EQ(cache->acquire("other", [] { return static_cast<Reentrant*>(nullptr); }), nullptr);
        (*destroyed)++;
    }
};

TEST_F(ObjectCacheTest, DestructorMayReenterTheCache) {
    std::atomic<int> destroyed{0};
    ReCache cache(1000, 1000);
    ASSERT_NE(cache.acquire("x", [&] { return new Reentrant{&cache, &destroyed}; }), nullptr);
    cache.release("x");
    ASSERT_TRUE(zktest::run_until([&] { return destroyed.load() == 1; }));
}

}  // namespace

}  // namespace object_cache_test
