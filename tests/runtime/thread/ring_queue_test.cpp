#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/thread/ring-queue.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/support/busy_phases.h"
#include "tests/support/vcpu_fixture.h"

namespace ring_queue_test {

using namespace zelkor;
using namespace std::chrono_literals;
using zktest::VcpuTest;
using zktest::VcpuThread;

namespace {

// Waits (sleeping a millisecond between looks) until pred() holds or the limit passes: for tests
// whose subject must have the processors to itself.
template <typename P>
bool poll_until(P pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits (spinning the OS thread) until pred() holds or the limit passes.
template <typename P>
bool spin_until(P pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Several laps through a small ring: exactly N pushes fit, pops come back in order, and the pop
// after the last item reports empty.
TEST(RingQueue, ExactFullAndEmptyOverManyLaps) {
    RingQueue<uint64_t, 8> q;
    uint64_t out = 0;
    EXPECT_FALSE(q.pop(out));
    uint64_t next_in = 0, next_out = 0;
    for (int lap = 0; lap < 5; lap++) {
        for (int i = 0; i < 8; i++) q.push(next_in++);
        EXPECT_EQ(q.size(), 8u);
        // Half out, half in again, so the counters do not stay lap-aligned.
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(q.pop(out));
            EXPECT_EQ(out, next_out++);
        }
        for (int i = 0; i < 3; i++) q.push(next_in++);
        for (int i = 0; i < 8; i++) {
            ASSERT_TRUE(q.pop(out));
            EXPECT_EQ(out, next_out++);
        }
        EXPECT_FALSE(q.pop(out));
        EXPECT_EQ(q.size(), 0u);
    }
}

long minor_faults() {
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// A ring of an executor's size (1 MiB of cells) costs no page when it is made: a short-lived
// process makes several, and touching them all up front cost it milliseconds of page faults. Its
// cells, left to the kernel's zeroed pages, still carry items in order over a whole lap and on.
TEST(RingQueue, ALargeRingTouchesNoPageUntilItIsUsed) {
    struct Item {
        uint64_t a, b;
    };
    using Big = RingQueue<Item, 32768>;
    const long pages = long(32768 * 32 / 4096);
    const long before = minor_faults();
    auto q = std::make_unique<Big>();
    const long made = minor_faults() - before;
    // Not zero: the allocator's own bookkeeping (AddressSanitizer's shadow is an eighth of the
    // block) may fault in a few pages; every cell written would be all of them.
    EXPECT_LT(made, pages / 4) << "faults taken to make a ring of " << pages << " pages";
    Item out{};
    EXPECT_FALSE(q->pop(out));
    uint64_t next_out = 0;
    for (uint64_t i = 0; i < Big::SLOTS + 100; i++) {
        q->push(Item{i, ~i});
        if (i % 3 == 0) {
            ASSERT_TRUE(q->pop(out));
            ASSERT_EQ(out.a, next_out);
            ASSERT_EQ(out.b, ~next_out);
            next_out++;
        }
    }
    while (q->pop(out)) {
        ASSERT_EQ(out.a, next_out);
        ASSERT_EQ(out.b, ~next_out);
        next_out++;
    }
    EXPECT_EQ(next_out, Big::SLOTS + 100);
}

long thread_minor_faults() {
    rusage ru = {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// In the first lap each page of the cells faults in once. A consumer that finds the ring empty
// has read the next slot, and a producer reads its slot before it claims it: when that read is a
// page's first touch the kernel maps its zero page, and the write that follows takes a second
// fault that flushes the page from every processor running the process (by interrupt).
TEST(RingQueue, FirstLapFaultsEachPageInOnce) {
#if defined(ZK_SANITIZE_THREAD)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the cells faults in pages of its own";
#endif
    struct Item {
        uint64_t a, b;
    };
    using Big = RingQueue<Item, 32768>;
    const long pages = long(32768 * 32 / 4096);
    auto q = std::make_unique<Big>();
    Item out{};
    const long before = thread_minor_faults();
    for (uint64_t i = 0; i < Big::SLOTS; i++) {
        q->push(Item{i, ~i});
        ASSERT_TRUE(q->pop(out));
        ASSERT_EQ(out.a, i);
        ASSERT_FALSE(q->pop(out));  // the idle consumer's look at the next slot
    }
    const long faults = thread_minor_faults() - before;
    // AddressSanitizer's shadow adds an eighth; twice the pages is the fault.
    EXPECT_LE(faults, pages + pages / 4 + 8) << "faults over a first lap of " << pages << " pages";
}

// The push that finds the ring full waits until one item is taken, then lands behind the others.
TEST(RingQueue, PushIntoFullRingWaitsForOnePop) {
    RingQueue<uint64_t, 4> q;
    for (uint64_t i = 0; i < 4; i++) q.push(i);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        q.push(4);
        pushed = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(pushed.load()) << "a fifth push fitted into four slots";
    EXPECT_EQ(q.size(), 4u) << "the waiting push counted as queued";
    uint64_t out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(spin_until([&] { return pushed.load(); }));
    producer.join();
    for (uint64_t want = 1; want <= 4; want++) {
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out, want);
    }
    EXPECT_FALSE(q.pop(out));
}

// 8 producers and 8 consumers on plain threads through a ring much smaller than the traffic:
// every item arrives exactly once, and each consumer sees each producer's items in order.
TEST(RingQueue, EightProducersEightConsumersEveryItemOnce) {
    constexpr int P = 8, C = 8;
#if defined(ZK_SANITIZE_ADDRESS)
    constexpr uint64_t PER = 20000;
#else
    constexpr uint64_t PER = 100000;
#endif
    auto q = std::make_unique<RingQueue<uint64_t, 256>>();
    std::vector<std::atomic<uint8_t>> seen(P * PER);
    std::atomic<uint64_t> taken{0};
    std::atomic<int> order_errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < C; c++) {
        threads.emplace_back([&] {
            uint64_t last[P];
            for (auto& l : last) l = ~uint64_t(0);
            uint64_t v;
            while (taken.load(std::memory_order_relaxed) < P * PER) {
                if (!q->pop(v)) {
                    std::this_thread::yield();
                    continue;
                }
                taken.fetch_add(1, std::memory_order_relaxed);
                uint64_t p = v >> 32, i = v & 0xffffffff;
                if (last[p] != ~uint64_t(0) && i <= last[p]) order_errors++;
                last[p] = i;
                seen[p * PER + i].fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int p = 0; p < P; p++) {
        threads.emplace_back([&, p] {
            for (uint64_t i = 0; i < PER; i++) q->push((uint64_t(p) << 32) | i);
        });
    }
    for (auto& t : threads) t.join();
    uint64_t missing = 0, duplicated = 0;
    for (auto& s : seen) {
        if (s.load() == 0) missing++;
        if (s.load() > 1) duplicated++;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(duplicated, 0u);
    EXPECT_EQ(order_errors.load(), 0);
    uint64_t v;
    EXPECT_FALSE(q->pop(v));
}

class RingOnVcpu : public VcpuTest {};

// A coroutine that pushes into a full ring drained by another coroutine of its own vCPU must let
// that consumer run: yielding the OS thread instead would spin for ever.
TEST_F(RingOnVcpu, CoroutineProducerIntoFullRingLetsSameVcpuConsumerRun) {
    struct Shared {
        RingQueue<uint64_t, 4> q;
        uint64_t sum = 0;
        uint64_t count = 0;
    } s;
    constexpr uint64_t N = 1000;
    thread* consumer = thread_create(
        [](void* p) -> void* {
            auto* s = static_cast<Shared*>(p);
            uint64_t v;
            while (s->count < N) {
                if (s->q.pop(v)) {
                    s->sum += v;
                    s->count++;
                } else {
                    thread_yield();
                }
            }
            return nullptr;
        },
        &s, 0, 0, JOINABLE);
    ASSERT_NE(consumer, nullptr);
    for (uint64_t i = 1; i <= N; i++) s.q.push(i);
    thread_join(consumer);
    EXPECT_EQ(s.count, N);
    EXPECT_EQ(s.sum, N * (N + 1) / 2);
}

// Idle consumers (coroutines on two vCPUs that sleep on the semaphore at once) get every item that
// plain threads send, each exactly once; a sentinel per consumer ends them.
TEST(WaitableRingQueue, PlainSendersCoroutineReceiversEveryItemOnce) {
    constexpr int SENDERS = 4, RECEIVERS = 2;
    constexpr uint64_t PER = 20000;
    constexpr uint64_t STOP = ~uint64_t(0);
    auto q = std::make_unique<WaitableRingQueue<uint64_t, 128>>(QueueIdleOptions{-1, 0});
    std::vector<std::atomic<uint8_t>> seen(SENDERS * PER);
    std::vector<std::unique_ptr<VcpuThread>> receivers;
    for (int r = 0; r < RECEIVERS; r++) {
        receivers.push_back(std::make_unique<VcpuThread>([&] {
            for (;;) {
                uint64_t v = q->recv();
                if (v == STOP) break;
                seen[v].fetch_add(1, std::memory_order_relaxed);
            }
        }));
        ASSERT_FALSE(receivers.back()->failed());
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; s++) {
        senders.emplace_back([&, s] {
            for (uint64_t i = 0; i < PER; i++) q->send(s * PER + i);
        });
    }
    for (auto& t : senders) t.join();
    for (int r = 0; r < RECEIVERS; r++) q->send(STOP);
    receivers.clear();  // joins
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// A consumer that sleeps on the semaphore is woken by each send: with an idle policy that never
// busy-yields, every round trip goes through a sleep, and a lost wake shows as a 100 ms slice that
// expires.
TEST(WaitableRingQueue, SendWakesSleepingConsumer) {
    constexpr int ROUNDS = 100;
    auto q = std::make_unique<WaitableRingQueue<uint64_t, 16>>(QueueIdleOptions{-1, 0});
    std::atomic<uint64_t> echoed{0};
    VcpuThread consumer([&] {
        for (;;) {
            uint64_t v = q->recv();
            echoed.store(v);
            if (v == ROUNDS) break;
        }
    });
    ASSERT_FALSE(consumer.failed());
    for (uint64_t i = 1; i <= ROUNDS; i++) {
        // Let the consumer announce itself as a sleeper, so that the send must wake it.
        ASSERT_TRUE(spin_until([&] { return q->sleepers() == 1; }));
        q->send(i);
        ASSERT_TRUE(spin_until([&] { return echoed.load() == i; }));
    }
    consumer.join();
    EXPECT_EQ(q->sleep_timeouts(), 0u) << "sleep slices that expired: lost wakes";
    EXPECT_EQ(q->banked_wakeups(), 0u);
    EXPECT_EQ(q->sleepers(), 0u);
}

// Sends to a consumer that is still busy-polling bank nothing: after a burst of round trips no
// unit is left in the semaphore (each would buy the idle consumer another busy phase), whatever
// the idle policy.
TEST(WaitableRingQueue, BusyConsumerBanksNoWakeUps) {
    struct Case {
        QueueIdleOptions idle;
        const char* why;
    };
    const Case cases[] = {
        {{-1, 1024}, "the default: polls for about a millisecond, then sleeps"},
        {{3, 100000}, "polls three times, then sleeps"},
        {{-1, 0}, "sleeps at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        constexpr uint64_t ROUNDS = 2000;
        auto q = std::make_unique<WaitableRingQueue<uint64_t, 16>>(c.idle);
        std::atomic<uint64_t> echoed{0};
        VcpuThread consumer([&] {
            for (;;) {
                uint64_t v = q->recv();
                echoed.store(v, std::memory_order_release);
                if (v == ROUNDS) break;
            }
        });
        ASSERT_FALSE(consumer.failed());
        for (uint64_t i = 1; i <= ROUNDS; i++) {
            q->send(i);
            while (echoed.load(std::memory_order_acquire) != i) std::this_thread::yield();
        }
        consumer.join();
        EXPECT_EQ(q->banked_wakeups(), 0u) << "units banked for a consumer that never slept on them";
        EXPECT_EQ(q->sleepers(), 0u);
    }
}

// A consumer whose own work is unfinished sleeps instead of busy-waiting, however long its
// policy's busy phase; the end of that work (wake_consumer) has it busy-wait again for the next
// item, for one busy phase, after which it sleeps again instead of spinning on. Its first wait has
// a busy phase longer than the test may wait, and a processor taken by other work does not end it
// here (on a shared processor that cut alone put such a consumer to sleep, without the rule): only
// the decision for its own work can put it to sleep.
TEST(WaitableRingQueue, NoBusyPhaseWhileOwnWorkIsUnfinished) {
    zktest::BusyPhasesIgnoreTakenProcessor only_this_rule;
    constexpr QueueIdleOptions ENDLESS{-1, 600000000};
    auto q = std::make_unique<WaitableRingQueue<uint64_t, 16>>(QueueIdleOptions{-1, 2000000});
    std::atomic<int32_t> running{1};
    std::atomic<uint64_t> got{0};
    VcpuThread consumer([&] {
        for (;;) {
            uint64_t v = q->recv(got.load() == 0 ? ENDLESS : q->idle, &running);
            got.store(v);
            if (v == 2) break;
        }
    });
    ASSERT_FALSE(consumer.failed());
    if (!poll_until([&] { return q->sleepers() == 1; }, 30s)) {
        q->send(2);  // ends the consumer's endless phase
        consumer.join();
        FAIL() << "the consumer busy-waited through its own work's wait";
    }

    running.store(0);
    q->wake_consumer();
    EXPECT_TRUE(spin_until([&] { return q->sleepers() == 0; }, 5s)) << "the end of its work did not wake it";
    uint64_t slept = q->sleep_timeouts();
    q->send(1);
    ASSERT_TRUE(spin_until([&] { return got.load() == 1; }));

    // Idle now, with nothing of its own running: one busy phase, then sleep slices that expire.
    EXPECT_TRUE(spin_until([&] { return q->sleep_timeouts() >= slept + 2; }, 10s)) << "the consumer never slept again";
    q->send(2);
    consumer.join();
    EXPECT_EQ(q->banked_wakeups(), 0u);
    EXPECT_EQ(q->sleepers(), 0u);
}

// A consumer whose vCPU has just woken a thread that sleeps on another OS thread (an executor
// handing a caller its reply) keeps its busy phase short: the kernel often queues the woken thread
// on the consumer's own processor, where it could not run, nor send the next item, until a long
// busy phase ended. Here the phase would last longer than the test may wait, and a processor
// taken by other work (or by the woken thread) does not end it here (on a shared processor that
// cut alone put such a consumer to sleep, without the rule): a consumer that sleeps has had its
// phase cut for the wake. The phase is cut only when the wait begins within a short window of the
// wake, and on a loaded machine the consumer can be preempted between the two for longer than
// that: so a round counts only when the clock read that set the phase's end (as the queue tells
// it) fell well inside the window, and the rounds are repeated (a bounded number of times) until
// one counts. Without the cut the consumer of a round that counts never sleeps.
TEST(WaitableRingQueue, BusyPhaseIsShortAfterWakingAThreadOfAnotherOsThread) {
    zktest::BusyPhasesIgnoreTakenProcessor only_this_rule;
    constexpr uint64_t PHASE_US = 600000000;
    constexpr int ROUNDS = 8;
    // Two processors of their own: the woken thread runs beside the consumer, not in its place,
    // so that the consumer can begin its wait within the window.
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two processors";
    cpu_set_t first, second;
    CPU_ZERO(&first);
    CPU_ZERO(&second);
    for (int cpu = 0, found = 0; found < 2; cpu++) {
        if (!CPU_ISSET(cpu, &mine)) continue;
        CPU_SET(cpu, found++ == 0 ? &first : &second);
    }
    int counted = 0;
    for (int round = 0; round < ROUNDS && counted == 0; round++) {
        SCOPED_TRACE(round);
        auto q = std::make_unique<WaitableRingQueue<uint64_t, 16>>(QueueIdleOptions{-1, PHASE_US});
        semaphore caller_sem;
        std::atomic<thread*> caller{nullptr};
        VcpuThread caller_side([&] {
            EXPECT_EQ(sched_setaffinity(0, sizeof(second), &second), 0);
            caller.store(current_thread());
            caller_sem.wait(1);
        });
        ASSERT_FALSE(caller_side.failed());
        ASSERT_TRUE(poll_until([&] { return caller.load() && thread_parked_for_ever(caller.load()); }));

        VcpuThread consumer([&] {
            EXPECT_EQ(sched_setaffinity(0, sizeof(first), &first), 0);
            caller_sem.signal(1);  // a wake of a thread asleep on another OS thread
            EXPECT_EQ(q->recv(), 7u);
        });
        ASSERT_FALSE(consumer.failed());
        // Failures below still send the item: the consumer's phase would outlast the test.
        using Queue = std::remove_reference_t<decltype(*q)>;
        EXPECT_TRUE(poll_until([&] { return q->phase_since_wake_ns() != Queue::NO_PHASE; }, 30s))
            << "the consumer never began its wait";
        int64_t since = q->phase_since_wake_ns();
        EXPECT_NE(since, -1) << "the consumer's wake of the caller was not seen";
        if (since >= 0 && since < int64_t(SPIN_AFTER_FOREIGN_WAKE_US) * 1000 / 2) {
            counted++;
            EXPECT_TRUE(poll_until([&] { return q->sleepers() == 1; }, 30s))
                << "the consumer kept busy-waiting after waking a thread of another OS thread";
        }
        q->send(7);
        consumer.join();
        caller_side.join();
        EXPECT_EQ(q->banked_wakeups(), 0u);
    }
    EXPECT_EQ(counted, 1) << "no round began its wait within the window after the wake";
}

// A consumer whose processor another thread takes for a moment ends its busy phase and sleeps:
// that thread is most likely the producer, woken onto the consumer's processor, and it would wait
// for the end of the phase to send. Both OS threads are pinned to one processor; the other one
// wakes every few milliseconds for a brief turn (far below a time slice, so the processors do not
// count as busy). The consumer's phase would last longer than the test may wait: a consumer that
// sleeps has had its phase cut by its check of the processor. (On a processor shared with other
// work that check also ends the phase, for the long preemptions; the brief turns end it on a
// processor of its own.)
TEST(WaitableRingQueue, BusyPhaseEndsWhenAnotherThreadTakesItsProcessor) {
    constexpr uint64_t PHASE_US = 600000000;
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine)) cpu++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    auto q = std::make_unique<WaitableRingQueue<uint64_t, 16>>(QueueIdleOptions{-1, PHASE_US});
    std::atomic<bool> pinned{false}, stop{false};
    VcpuThread consumer([&] {
        pinned.store(sched_setaffinity(0, sizeof(one), &one) == 0);
        EXPECT_EQ(q->recv(), 7u);
    });
    ASSERT_FALSE(consumer.failed());
    ASSERT_TRUE(poll_until([&] { return pinned.load(); }));
    std::atomic<int> other_pinned{-1};
    std::thread other([&] {
        other_pinned.store(sched_setaffinity(0, sizeof(one), &one) == 0);
        if (!other_pinned.load()) return;
        while (!stop.load()) {
            std::this_thread::sleep_for(5ms);
            auto until = std::chrono::steady_clock::now() + 10us;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    bool slept = poll_until([&] { return other_pinned.load() == 0 || q->sleepers() == 1; }, 30s);
    stop.store(true);
    other.join();
    q->send(7);
    consumer.join();
    ASSERT_EQ(other_pinned.load(), 1) << "the other thread could not share the consumer's processor";
    EXPECT_TRUE(slept) << "the consumer kept its processor through another thread's turns";
}

}  // namespace

}  // namespace ring_queue_test
