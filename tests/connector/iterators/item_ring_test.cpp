#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/objects/connector.h"
#include "runtime/common/ylog.h"
#include "tests/connector/iterators/iterators_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace item_ring_test {

namespace {

using zktest::Watchdog;

std::atomic<int> g_deleted{0};

// An object that counts its deletions and carries a number.
class Tagged final : public IDataObjectRO {
public:
    explicit Tagged(uint64_t id, std::string key = "k") : IDataObjectRO(key, 1, ""), id(id) {}
    ~Tagged() override { g_deleted++; }
    uint64_t id;
};

class ItemRingTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        VcpuTest::SetUp();
        g_deleted = 0;
    }
    ItemRing* ring = new ItemRing;  // 256 KiB: not on the test's stack
    void TearDown() override {
        ring->drain();
        delete ring;
        VcpuTest::TearDown();
    }
};

TEST_F(ItemRingTest, TheRingHoldsExactly16384AndTheNextPushWaitsForOnePop) {
    Watchdog dog;
    std::atomic<uint64_t> pushed{0};
    std::thread producer([&] {
        for (uint64_t i = 0; i <= ItemRing::SLOTS; i++) {
            ring->push(new Tagged(i));
            pushed++;
        }
    });
    ASSERT_TRUE(zktest::run_until([&] { return pushed.load() == ItemRing::SLOTS; }));
    // The 16385th push finds the ring full and keeps sleeping while nobody pops.
    zelkor::thread_usleep(zelkor::deadline_after(50000));
    EXPECT_EQ(pushed.load(), ItemRing::SLOTS);
    EXPECT_EQ(ring->size(), ItemRing::SLOTS);

    IDataObject* first = nullptr;
    ASSERT_TRUE(ring->try_pop(first));
    EXPECT_EQ(static_cast<Tagged*>(first)->id, 0u);
    delete first;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(zktest::run_until([&] { return pushed.load() == ItemRing::SLOTS + 1; }, 2000));
    auto waited = std::chrono::steady_clock::now() - t0;
    producer.join();
    // One 10 ms sleep, plus scheduling slack on a loaded machine.
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    // Order is kept across the lap: 1 .. 16384 follow.
    for (uint64_t want = 1; want <= ItemRing::SLOTS; want++) {
        IDataObject* o = nullptr;
        ASSERT_TRUE(ring->try_pop(o));
        ASSERT_EQ(static_cast<Tagged*>(o)->id, want);
        delete o;
    }
    IDataObject* none = nullptr;
    EXPECT_FALSE(ring->try_pop(none));
}

TEST_F(ItemRingTest, FourProducersAndFourConsumersSeeEveryItemOnce) {
    Watchdog dog;
    constexpr int P = 4, C = 4;
    constexpr uint64_t PER = 50000;  // several laps of the ring
    std::vector<std::atomic<int>> seen(P * PER);
    std::vector<std::thread> producers;
    for (int p = 0; p < P; p++) {
        producers.emplace_back([&, p] {
            for (uint64_t i = 0; i < PER; i++) ring->push(new Tagged(p * PER + i));
        });
    }
    std::vector<std::unique_ptr<zktest::VcpuThread>> consumers;
    for (int c = 0; c < C; c++) {
        consumers.push_back(std::make_unique<zktest::VcpuThread>([&] {
            for (;;) {
                IDataObject* o = ring->pop_wait();
                auto* t = static_cast<Tagged*>(o);
                if (t->key.empty()) {  // one stop item per consumer
                    delete o;
                    return;
                }
                seen[t->id]++;
                delete o;
            }
        }));
    }
    for (auto& t : producers) t.join();
    for (int c = 0; c < C; c++) ring->push(new Tagged(0, ""));
    for (auto& c : consumers) c->join();
    for (uint64_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    EXPECT_EQ(ring->size(), 0u);
}

// A consumer asleep on the ring is woken by the push, not by the end of its 100 ms slice: the
// push claims its announcement, and the consumer's sleep ends on the unit instead of expiring. The
// counts are the ring's own, so a loaded machine that delays the wake-up cannot fail the test.
TEST_F(ItemRingTest, AWaitingConsumerIsWokenByThePushNotByItsSlice) {
    Watchdog dog;
    constexpr int ROUNDS = 41;
    std::atomic<int> taken{0};
    zktest::VcpuThread consumer([&] {
        for (int i = 0; i < ROUNDS; i++) {
            delete ring->pop_wait();
            taken++;
        }
    });
    int woken_by_push = 0;
    for (int i = 0; i < ROUNDS; i++) {
        // The consumer has passed its yield and is asleep on the semaphore.
        ASSERT_TRUE(zktest::run_until([&] { return ring->sleepers() == 1; })) << "round " << i;
        const uint64_t expired = ring->sleep_timeouts();
        ring->push(new Tagged(i));
        // The push claimed the announcement, unless the consumer, woken, has already taken the
        // object and announced itself for the next one (read in that order: a new announcement
        // comes after the count it raised).
        const uint64_t left = ring->sleepers();
        EXPECT_TRUE(left == 0 || taken.load() > i) << "round " << i << ": the push left the sleeper unclaimed";
        ASSERT_TRUE(zktest::run_until([&] { return taken.load() == i + 1; })) << "round " << i;
        // A slice may end on its own while the consumer is on its way to the object, but only one
        // that happened to run out just then.
        if (ring->sleep_timeouts() == expired) woken_by_push++;
    }
    consumer.join();
    EXPECT_GT(woken_by_push, ROUNDS / 2) << "rounds whose consumer the push woke before its slice ran out";
}

// Two consumers asleep and two objects pushed at once: each push wakes a consumer of its own. A
// push that skipped its wake-up because the first one was still pending left the second object
// waiting for a sleeper's 100 ms slice while the first consumer was busy with its object.
TEST_F(ItemRingTest, EachPushWakesAConsumerOfItsOwn) {
    Watchdog dog;
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    auto consume_one = [&] {
        IDataObject* o = ring->pop_wait();
        delete o;
        taken++;
        // Busy elsewhere: this consumer does not come back to the ring.
        while (!done.load()) zelkor::thread_usleep(zelkor::deadline_after(1000));
    };
    zktest::VcpuThread a(consume_one), b(consume_one);
    ASSERT_TRUE(zktest::run_until([&] { return ring->sleepers() == 2; }));
    ring->push(new Tagged(1));
    ring->push(new Tagged(2));
    EXPECT_EQ(ring->sleepers(), 0u) << "a push left a sleeper unclaimed";
    EXPECT_TRUE(zktest::run_until([&] { return taken.load() == 2; }));
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(ring->size(), 0u);
}

TEST_F(ItemRingTest, ClearQueueDeletesEverythingAndLogsTheCount) {
    for (int i = 0; i < 1000; i++) ring->push(new Tagged(i));
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    clear_queue(*ring);
    EXPECT_EQ(g_deleted.load(), 1000);
    EXPECT_EQ(ring->size(), 0u);
    EXPECT_EQ(zktest::drained_count(log.lines()), 1000u);
    // An empty ring drains at once.
    clear_queue(*ring);
    EXPECT_EQ(log.count("[count=0]"), 1);
}

// A consumer's give-up test runs with the ring seen empty, and a producer may publish at that very
// moment: whatever lands then comes out, first in first, and nothing is given up while it waits.
// On a plain thread the object found by the look after the test was left in the consumer's hands
// while the loop took the next one over it, or gave up: lost, with the pool block it held.
class LandsWhileAsked {
public:
    LandsWhileAsked(ItemRing* ring, int landing) : ring_(ring), landing_(landing) {}
    // Always says "give up"; the first time, the objects land just before it answers.
    bool give_up() {
        if (asked_++ == 0) {
            for (int i = 0; i < landing_; i++) ring_->push(new Tagged(uint64_t(i)));
        }
        return true;
    }

private:
    ItemRing* ring_;
    const int landing_;
    int asked_ = 0;
};

TEST_F(ItemRingTest, ObjectsThatLandWhileTheConsumerAsksWhetherToGiveUpAreNotLost) {
    Watchdog dog;
    struct Case {
        const char* why;
        bool plain_thread;  // polls with 1 ms sleeps instead of sleeping on the ring
        int landing;
    };
    // A lambda per case, so that a case that fails stops only itself.
    auto check = [&](const Case& c) {
        SCOPED_TRACE(c.why);
        g_deleted = 0;
        LandsWhileAsked producer(ring, c.landing);
        const auto give_up = zelkor::Delegate<bool>::bind<&LandsWhileAsked::give_up>(&producer);
        IDataObject* first = nullptr;
        if (c.plain_thread) {
            std::thread([&] { first = ring->pop_wait(give_up); }).join();
        } else {
            first = ring->pop_wait(give_up);
        }
        ASSERT_NE(first, nullptr) << "gave up with an object in the ring";
        EXPECT_EQ(static_cast<Tagged*>(first)->id, 0u);
        delete first;
        // The rest wait in the ring, in order; none was dropped on the way.
        for (int i = 1; i < c.landing; i++) {
            IDataObject* o = nullptr;
            ASSERT_TRUE(ring->try_pop(o));
            EXPECT_EQ(static_cast<Tagged*>(o)->id, uint64_t(i));
            delete o;
        }
        EXPECT_EQ(ring->size(), 0u);
        EXPECT_EQ(g_deleted.load(), c.landing);
        // Nothing left to land: now it gives up.
        EXPECT_EQ(ring->pop_wait(give_up), nullptr);
    };
    for (const Case& c : {Case{"plain thread, one object lands", true, 1}, Case{"plain thread, two land", true, 2},
                          Case{"runtime thread, one object lands", false, 1},
                          Case{"runtime thread, two land", false, 2}}) {
        check(c);
    }
}

TEST(ItemRingPlainThread, APlainThreadPushesAndPops) {
    Watchdog dog;
    auto* ring = new ItemRing;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ring->push(new Tagged(7));
    });
    IDataObject* o = ring->pop_wait();  // polls: this thread is no runtime thread
    producer.join();
    EXPECT_EQ(static_cast<Tagged*>(o)->id, 7u);
    delete o;
    delete ring;
}

}  // namespace

}  // namespace item_ring_test
