#pragma once

#include <errno.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

// Bounded lock-free multi-producer multi-consumer rings of fixed-size items: the hand-over of
// work between OS threads (executors, work pools, listing iterators).
//
// RingQueue<T, N>: N slots (a power of two), one sequence word per slot. Any number of producers
// and consumers on any OS thread, runtime or not. push never fails: while the ring is full the
// caller yields (its coroutine on a runtime thread, its OS thread otherwise) and retries, so a
// coroutine that pushes into a ring drained by a coroutine of its own vCPU lets that consumer run.
// pop never waits.
//
// WaitableRingQueue<T, N>: a RingQueue plus a semaphore on which idle consumers sleep. send may be
// called from any OS thread; recv must run in a coroutine (it yields and sleeps) and returns only
// with an item. A consumer that sleeps costs nothing: senders signal only consumers that sleep,
// so no wake-up is banked for later.
//
// T is copied in and out by assignment; it should be small and trivially copyable.

namespace zelkor {

// How a consumer of a WaitableRingQueue waits on an empty ring: it busy-yields its vCPU for up to
// max_yield_usec microseconds (and at most max_yields times; -1: no count limit), then sleeps on
// the semaphore until a sender wakes it. max_yield_usec 0 or max_yields 0 skips the busy phase.
struct QueueIdleOptions {
    int64_t max_yields = -1;
    uint64_t max_yield_usec = 1024;
};

namespace ring_detail {

// One turn of a caller that must wait for the ring: a coroutine yields to the other coroutines of
// its vCPU (one of which may be the consumer it waits for), a plain OS thread yields the CPU.
inline void yield_caller() {
    if (current_thread()) {
        // thread_yield does not refresh the clock when it finds nothing else to run, and a
        // sleeper of this vCPU is only woken once the clock has passed its deadline.
        refresh_runtime_clock_if_due();
        thread_yield();
    } else {
        sched_yield();
    }
}

}  // namespace ring_detail

// Memory orders: a slot's sequence word carries all ordering of the item's bytes (release after
// writing or reading them, acquire before); the counters only claim slots, so they are relaxed,
// and a stale counter value only costs one more round of the loop.
template <typename T, size_t N>
class RingQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "the slot count must be a power of two");

public:
    static constexpr size_t SLOTS = N;

    RingQueue() {
        for (auto& s : seq_) s.store(0, std::memory_order_relaxed);  // not shared yet
    }
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    // Never fails; waits out a full ring (see the file comment).
    void push(const T& item) {
        // Relaxed: the counter only claims a slot; the slot's sequence word orders the data.
        uint64_t t = tail_.load(std::memory_order_relaxed);
        for (;;) {
            std::atomic<uint64_t>& sq = seq_[t & (N - 1)];
            uint64_t lap = t / N;
            // Acquire: the last lap's consumer has finished copying out of the slot.
            if (sq.load(std::memory_order_acquire) == 2 * lap) {
                // Relaxed on both outcomes: the acquire load above already saw the slot freed.
                if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
                    item_[t & (N - 1)] = item;
                    sq.store(2 * lap + 1, std::memory_order_release);  // publishes the item
                    return;
                }
                continue;  // t holds the value found
            }
            // Only for the full test: a stale value makes the caller yield once more.
            uint64_t h = head_.load(std::memory_order_acquire);
            uint64_t t2 = tail_.load(std::memory_order_relaxed);
            if (t2 == t) {
                if (h != t && (h & (N - 1)) == (t & (N - 1))) {
                    ring_detail::yield_caller();  // full: a whole lap is waiting to be taken
                } else {
                    __builtin_ia32_pause();  // the consumer of this slot's last lap is copying out
                }
                t = tail_.load(std::memory_order_relaxed);
            } else {
                t = t2;
            }
        }
    }

    // false when the ring is empty, or when the item at its head has been claimed by a producer
    // that has not yet published it (a consumer then tries again later, as on an empty ring).
    bool pop(T& out) {
        uint64_t h = head_.load(std::memory_order_relaxed);  // as in push: the sequence word orders
        for (;;) {
            std::atomic<uint64_t>& sq = seq_[h & (N - 1)];
            uint64_t lap = h / N;
            uint64_t s = sq.load(std::memory_order_acquire);  // the item's bytes come with it
            if (s == 2 * lap + 1) {
                if (head_.compare_exchange_weak(h, h + 1, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
                    out = item_[h & (N - 1)];
                    sq.store(2 * lap + 2, std::memory_order_release);  // free only after the copy
                    return true;
                }
                continue;
            }
            // Not published for this lap. Only when another consumer has moved the head on is
            // there more to look at; the producers' counter is not read, so that consumers polling
            // an empty ring do not pull its cache line away from the producers.
            uint64_t h2 = head_.load(std::memory_order_relaxed);
            if (h2 == h) return false;
            h = h2;
        }
    }

    // A snapshot; exact only while nobody pushes or pops (hence no stronger order).
    uint64_t size() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

private:
    alignas(64) std::atomic<uint64_t> tail_{0};  // producer counter
    alignas(64) std::atomic<uint64_t> head_{0};  // consumer counter
    // Slot s in lap r: 2r free for lap r's producer, 2r+1 holds lap r's item, 2r+2 taken.
    alignas(64) std::atomic<uint64_t> seq_[N];
    T item_[N];
};

template <typename T, size_t N>
class WaitableRingQueue {
public:
    WaitableRingQueue() = default;
    explicit WaitableRingQueue(const QueueIdleOptions& idle) : idle(idle) {}
    WaitableRingQueue(const WaitableRingQueue&) = delete;
    WaitableRingQueue& operator=(const WaitableRingQueue&) = delete;

    // Any OS thread. Push, then wake one consumer that sleeps on the semaphore, if there is one.
    // A consumer that is still busy-polling is never signalled: it takes the item by itself, and
    // a unit banked for it would buy another busy phase later, long after the ring went idle.
    void send(const T& item) {
        queue.push(item);
        // A read-modify-write, not a load: either it comes after a consumer's announcement in
        // the order of `sleepers` (and sees it), or that announcement reads from it and the
        // consumer's pop that follows sees the item just published.
        uint64_t n = sleepers_.fetch_add(0, std::memory_order_acq_rel);
        while (n != 0) {
            // Claiming a sleeper (the decrement) and signalling go together: one unit per claim.
            if (sleepers_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
                sem.signal(1);
                return;
            }
        }
    }

    // In a coroutine. Returns only with an item, following the queue's idle policy while the ring
    // is empty.
    T recv() { return recv(idle); }

    // As recv, with the idle policy given for this call.
    T recv(const QueueIdleOptions& policy) {
        T item;
        if (queue.pop(item)) return item;
        if (!current_thread()) {
            // Outside the contract: nothing can sleep here, so at least leave the CPU to others.
            while (!queue.pop(item)) sched_yield();
            return item;
        }
        thread_yield();
        for (;;) {
            int64_t budget = policy.max_yields;
            refresh_runtime_clock_if_due();
            Deadline until = policy.max_yield_usec ? deadline_after(policy.max_yield_usec) : 0;
            for (;;) {
                if (queue.pop(item)) return item;
                refresh_runtime_clock_if_due();
                if (budget == 0 || until == 0 || now_us() >= until) break;
                if (budget > 0) budget--;
                thread_yield();
            }
            // Announced before the last look at the ring (see send).
            sleepers_.fetch_add(1, std::memory_order_acq_rel);
            if (queue.pop(item)) {
                take_back_announcement();
                return item;
            }
            sleep_until_claimed();
        }
    }

    // Consumers announced as sleeping that no sender has claimed yet (a snapshot).
    uint64_t sleepers() const { return sleepers_.load(std::memory_order_relaxed); }
    // Sleep slices that expired without a wake-up: with items coming, a sign of lost wakes.
    uint64_t sleep_timeouts() const { return timeouts_.load(std::memory_order_relaxed); }

    RingQueue<T, N> queue;
    semaphore sem;
    QueueIdleOptions idle;

private:
    // Undoes this consumer's announcement. When a sender has claimed it already, its unit is on
    // the way (or there) and is taken here, so that no unit is left in the semaphore. Units are
    // anonymous, though: another sleeping consumer may take this one, and a consumer that waited
    // for it for ever would keep the item it holds for ever. So it waits one slice at most; the
    // consumer that took the unit leaves its own announcement behind, for which a later sender
    // signals once more.
    void take_back_announcement() {
        uint64_t n = sleepers_.load(std::memory_order_acquire);
        while (n != 0) {
            if (sleepers_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
        }
        if (sem.wait(1, deadline_after(100000)) < 0 && get_errno() == ETIMEDOUT) {
            // Relaxed: a statistic; it orders nothing.
            timeouts_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Sleeps until a sender's unit is taken. The wait goes in slices of 100 ms and a stray
    // interrupt only starts the next slice, so an idle consumer neither spins nor stays away
    // when a unit comes.
    void sleep_until_claimed() {
        while (sem.wait(1, deadline_after(100000)) < 0) {
            // Relaxed: a statistic; it orders nothing.
            if (get_errno() == ETIMEDOUT) timeouts_.fetch_add(1, std::memory_order_relaxed);
            refresh_runtime_clock_if_due();
        }
    }

    // Every change is a read-modify-write (see send).
    std::atomic<uint64_t> sleepers_{0};
    std::atomic<uint64_t> timeouts_{0};
};

}  // namespace zelkor
