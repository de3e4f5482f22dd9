#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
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
// try_push and pop never wait (false on a full or an empty ring).
//
// RingSleepers: the sleep and wake-up protocol between a ring's consumers and its senders, for
// rings whose consumers block (WaitableRingQueue, the iterators' item ring).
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
// Each turn of the busy phase polls the vCPU's event engine, and the phase ends as soon as the
// processors turn out to be busy with other work, as soon as another thread took the consumer's
// processor (most likely the producer), and early when the consumer's vCPU has just woken a thread
// of another OS thread (thread_yield_spinning, producer_spin_deadline). (On such processors
// about one phase in seven catches its item, against nine in ten on idle ones. Skipping most
// phases while fewer than half caught cut an executor's engine polls from 6.6 to 1.0 per 8 KiB
// read, but measured no less processor time per read and slower 64 KiB reads: the wake-ups it
// needed instead cost as much as the turns it saved.)
struct QueueIdleOptions {
    int64_t max_yields = -1;
    uint64_t max_yield_usec = 1024;
};

// The work a consumer has started itself and that runs on its own vCPU (an executor's task
// coroutines) may be handed to WaitableRingQueue::recv as a count of what is unfinished. While
// that count is above zero, the work mostly waits for I/O (a reply streaming in), and a busy phase
// would burn a processor all that time and take it from the peer that produces the reply: the
// consumer then sleeps at once, and its vCPU blocks in its engine until the I/O or a sender wakes
// it. (A short busy phase first, to catch quick replies without a wake-up, measured no faster on
// loopback and cost more processor time than it saved.) The owner of the work calls
// WaitableRingQueue::wake_consumer when the last of it finishes, and the consumer busy-waits again
// for the next item: between items is where the busy phase saves a wake-up.

namespace ring_detail {

// Zeroed memory for a ring's cells that costs no write: a large block is mapped straight from the
// kernel, whose pages come zeroed and fault in when first touched; a small one comes from calloc.
// (calloc alone does not do for large blocks: a block carved from an arena's fresh top is cleared
// by a memset that touches every page.) Under AddressSanitizer every block comes from calloc, so
// that the leak checker still sees the pointers that rings hold. Throws std::bad_alloc.
inline constexpr size_t MAPPED_CELLS_MIN = 64 * 1024;

inline void* alloc_cells(size_t bytes) {
#if !defined(ZK_SANITIZE_ADDRESS)
    if (bytes >= MAPPED_CELLS_MIN) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
#endif
    void* p = std::calloc(1, bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void free_cells(void* p, [[maybe_unused]] size_t bytes) {
#if !defined(ZK_SANITIZE_ADDRESS)
    if (bytes >= MAPPED_CELLS_MIN) {
        munmap(p, bytes);
        return;
    }
#endif
    std::free(p);
}

// See ring_busy_phases_ignore_taken_processor. Relaxed: it guards no data, and a consumer that
// reads it late ends one more phase at the cut.
inline std::atomic<bool> ignore_taken_processor{false};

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

// Tests only (production code never calls it): while `on`, the busy phases of every
// WaitableRingQueue consumer no longer end when the processor turns out to be taken. On a
// processor shared with other work that cut ends nearly every phase at its first turn, and so
// hides the absence of any other rule that ends or bounds a phase (the consumer's own work, a
// recent wake of another OS thread, the idle policy's bounds): a test of such a rule turns the cut
// off to see that rule's decision alone.
inline void ring_busy_phases_ignore_taken_processor(bool on) {
    ring_detail::ignore_taken_processor.store(on, std::memory_order_relaxed);
}

// Memory orders: a slot's sequence word carries all ordering of the item's bytes (release after
// writing or reading them, acquire before); the counters only claim slots, so they are relaxed,
// and a stale counter value only costs one more round of the loop.
//
// Layout: a slot's sequence word and its item share one cell, so that a hand-over touches one
// cache line instead of two. (Spreading neighbouring slots over different lines, and taking
// producer tickets with fetch_add instead of a compare-exchange, both measured slower with 4
// producers and 4 consumers on 2 and 4 cores: a preempted ticket holder stalls every consumer.)
// The cells live apart from the ring, in memory that comes zeroed (ring_detail::alloc_cells), so
// that the slots' "free for lap 0" state costs no write: an executor's or a work pool's ring is
// 1-2 MiB, and touching every page of it when the ring was made cost a short-lived process
// several milliseconds of page faults per ring. Pages now fault in as the counters reach them,
// each by a write (touch_ahead).
template <typename T, size_t N>
class RingQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "the slot count must be a power of two");

    static constexpr size_t cell_align() {
        size_t a = 8;
        while (a < 64 && a < sizeof(uint64_t) + sizeof(T)) a *= 2;
        return a;
    }
    // A plain aggregate, so that zeroed memory holds valid cells without a write; the sequence
    // word is accessed through atomic_ref.
    struct alignas(cell_align()) Cell {
        uint64_t seq;
        T item;
    };
    static_assert(std::is_trivially_copyable_v<T>, "ring items are copied as bytes");
    using Seq = std::atomic_ref<uint64_t>;

public:
    static constexpr size_t SLOTS = N;

    // Throws std::bad_alloc when the cells cannot be had, as a ring held by value would have.
    RingQueue() : raw_(ring_detail::alloc_cells(CELL_BYTES)), cells_(aligned_cells(raw_)) {
        Seq(cells_[0].seq).store(0, std::memory_order_relaxed);  // the first page, as touch_ahead
    }
    ~RingQueue() { ring_detail::free_cells(raw_, CELL_BYTES); }
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    // Never fails; waits out a full ring (see the file comment).
    void push(const T& item) {
        while (!try_push(item)) ring_detail::yield_caller();  // full: a whole lap waits to be taken
    }

    // Never waits: false when the ring is full (a whole lap waits to be taken), and then nothing
    // was claimed.
    bool try_push(const T& item) {
        // Relaxed: the counter only claims a slot; the slot's sequence word orders the data.
        uint64_t t = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cell(t);
            uint64_t lap = t / N;
            // Acquire: the last lap's consumer has finished copying out of the slot.
            if (Seq(c.seq).load(std::memory_order_acquire) == 2 * lap) {
                // Relaxed on both outcomes: the acquire load above already saw the slot freed.
                if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
                    if (t < N) touch_ahead(t);
                    c.item = item;
                    Seq(c.seq).store(2 * lap + 1, std::memory_order_release);  // publishes the item
                    return true;
                }
                continue;  // t holds the value found
            }
            // Only for the full test: a stale value costs one more round.
            uint64_t h = head_.load(std::memory_order_acquire);
            uint64_t t2 = tail_.load(std::memory_order_relaxed);
            if (t2 != t) {
                t = t2;
                continue;
            }
            if (t - h >= N) return false;  // a whole lap waits to be taken
            __builtin_ia32_pause();  // the consumer of this slot's last lap is copying out
            t = tail_.load(std::memory_order_relaxed);
        }
    }

    // false when the ring is empty, or when the item at its head has been claimed by a producer
    // that has not yet published it (a consumer then tries again later, as on an empty ring).
    bool pop(T& out) {
        uint64_t h = head_.load(std::memory_order_relaxed);  // as in try_push: the sequence word orders
        for (;;) {
            Cell& c = cell(h);
            uint64_t lap = h / N;
            uint64_t s = Seq(c.seq).load(std::memory_order_acquire);  // the item's bytes come with it
            if (s == 2 * lap + 1) {
                if (head_.compare_exchange_weak(h, h + 1, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
                    out = c.item;
                    Seq(c.seq).store(2 * lap + 2, std::memory_order_release);  // free only after the copy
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

    // Items queued or claimed by producers: a snapshot, exact only while nobody pushes or pops
    // (hence no stronger order). The head is read first: it never passes the tail.
    uint64_t size() const {
        uint64_t h = head_.load(std::memory_order_acquire);
        uint64_t t = tail_.load(std::memory_order_acquire);
        return t - h;
    }

private:
    Cell& cell(uint64_t ticket) { return cells_[size_t(ticket) & (N - 1)]; }

    // In the first lap the cells' pages fault in as the counters reach them, and a page's first
    // touch was a read (a producer's or an idle consumer's look at the next slot): the kernel maps
    // its shared zero page, and the write that follows replaces it, which flushes that address
    // from the TLB of every processor that runs a thread of the process, by interrupt. So the
    // producer that claims the first cell starting in a page writes to the next page first (an
    // atomic add of 0 to its first cell's sequence word, which changes nothing another thread can
    // see), a page before anybody looks at it: a first write faults a fresh page in without a flush.
    void touch_ahead(uint64_t t) {
        constexpr uintptr_t PAGE = 4096;
        uintptr_t base = reinterpret_cast<uintptr_t>(cells_);
        uintptr_t a = base + t * sizeof(Cell);
        if (t != 0 && (a - sizeof(Cell)) / PAGE == a / PAGE) return;
        uint64_t k = ((a / PAGE + 1) * PAGE - base + sizeof(Cell) - 1) / sizeof(Cell);
        if (k < N) Seq(cells_[k].seq).fetch_add(0, std::memory_order_relaxed);
    }
    // One cell more than N, so that calloc's block holds N aligned cells whatever its alignment.
    static constexpr size_t CELL_BYTES = sizeof(Cell) * (N + 1);
    static Cell* aligned_cells(void* raw) {
        uintptr_t p = reinterpret_cast<uintptr_t>(raw);
        return reinterpret_cast<Cell*>((p + alignof(Cell) - 1) & ~uintptr_t(alignof(Cell) - 1));
    }

    // Read-only after construction: its line is shared by every cache, apart from the counters'.
    void* const raw_;  // what alloc_cells returned
    // Slot s in lap r: 2r free for lap r's producer, 2r+1 holds lap r's item, 2r+2 taken.
    Cell* const cells_;
    alignas(64) std::atomic<uint64_t> tail_{0};  // producer counter
    alignas(64) std::atomic<uint64_t> head_{0};  // consumer counter
};

// The consumers of a ring that sleep on a semaphore, and the senders that wake them. A sleeping
// consumer costs nothing and a sender wakes only consumers that sleep, one per item at most, so
// no wake-up is banked for later and none is lost:
// - a consumer announces itself, then looks at the ring once more (pop), then sleeps;
// - a sender publishes its item (push), then claims one announcement, if any, and signals one
//   unit;
// - a consumer that found an item after all takes its announcement back.
// Every change of the count, the sender's look included, is a read-modify-write, so they fall in
// one order: either the sender's comes after the announcement (and sees it), or the announcement
// reads from the sender's and the consumer's look at the ring that follows sees the item. (A
// fence with a plain load would spare the senders the write, but ThreadSanitizer cannot check
// fences, and making the ring's own publication sequentially consistent instead measured two to
// four times slower with 4 producers and 4 consumers.)
class RingSleepers {
public:
    // Any OS thread, after publishing an item.
    void wake_one() {
        uint64_t n = sleepers_.fetch_add(0, std::memory_order_acq_rel);  // see the class comment
        while (n != 0) {
            // Claiming a sleeper (the decrement) and signalling go together: one unit per claim.
            if (sleepers_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
                sem.signal(1);
                return;
            }
        }
    }

    // In a coroutine, before the last look at the ring.
    void announce() { sleepers_.fetch_add(1, std::memory_order_acq_rel); }  // see the class comment

    // Undoes this consumer's announcement. When a sender has claimed it already, its unit is on
    // the way (or there) and is taken here, so that no unit is left in the semaphore. Units are
    // anonymous, though: another sleeping consumer may take this one, and a consumer that waited
    // for it for ever would keep the item it holds for ever. So it waits one slice at most; the
    // consumer that took the unit leaves its own announcement behind, for which a later sender
    // signals once more.
    void take_back() {
        uint64_t n = sleepers_.load(std::memory_order_acquire);
        while (n != 0) {
            if (sleepers_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
        }
        sleep(deadline_after(SLICE_US));
    }

    // Sleeps until a sender's unit is taken (true: the announcement is used up) or until `until`
    // (false: still announced). A stray interrupt waits on to the same deadline; a vCPU that shuts
    // down (ESHUTDOWN) or none (ENOSYS) ends the sleep at once.
    bool sleep(Deadline until) {
        for (;;) {
            if (sem.wait(1, until) == 0) return true;
            int e = get_errno();
            if (e == ETIMEDOUT) {
                // Relaxed: a statistic; it orders nothing.
                timeouts_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            if (e == ESHUTDOWN || e == ENOSYS) return false;
        }
    }

    // Consumers announced as sleeping that no sender has claimed yet (a snapshot).
    uint64_t sleepers() const { return sleepers_.load(std::memory_order_relaxed); }
    // Sleep slices that expired without a wake-up: with items coming, a sign of lost wakes.
    uint64_t timeouts() const { return timeouts_.load(std::memory_order_relaxed); }

    // How long one sleep lasts before the consumer looks at the ring by itself.
    static constexpr uint64_t SLICE_US = 100000;

    semaphore sem;

private:
    alignas(64) std::atomic<uint64_t> sleepers_{0};  // every change is a read-modify-write
    std::atomic<uint64_t> timeouts_{0};
};

// A snapshot of how a waitable ring's consumers wait, for owners that report it.
struct RingIdleState {
    uint64_t sleepers = 0;        // consumers announced as sleeping that no sender has claimed
    uint64_t sleep_timeouts = 0;  // sleep slices that expired without a wake-up, so far
    uint64_t banked_wakeups = 0;  // wake-up units signalled and not yet taken: 0 when idle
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
        sleepers_.wake_one();
    }

    // Any OS thread. Wakes a consumer that sleeps on the semaphore, without an item: it looks at
    // the ring again and starts a new busy phase (the end of its own work, see recv's `own_work`).
    // A consumer that is busy-polling is left alone.
    void wake_consumer() { sleepers_.wake_one(); }

    // In a coroutine. Returns only with an item, following the queue's idle policy while the ring
    // is empty.
    T recv() { return recv(idle); }

    // As recv, with the idle policy given for this call; while `own_work` (may be null) counts
    // unfinished work of the consumer's own, it has no busy phase (see above).
    T recv(const QueueIdleOptions& policy, const std::atomic<int32_t>* own_work = nullptr) {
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
            int64_t since_wake = -1;
            Deadline until =
                policy.max_yield_usec ? producer_spin_deadline(policy.max_yield_usec, &since_wake) : 0;
            phase_since_wake_ns_.store(since_wake, std::memory_order_relaxed);
            bool for_own_work = false;  // the phase ended while the consumer's own work runs
            for (;;) {
                if (queue.pop(item)) return item;
                refresh_runtime_clock_if_due();
                if (budget == 0 || until == 0 || now_us() >= until) break;
                if (unfinished(own_work)) {
                    for_own_work = true;
                    break;
                }
                if (budget > 0) budget--;
                // Each turn polls the vCPU's engine: the consumer's own tasks may be parked on
                // replies that arrive during this phase, and they run the moment one does. On
                // processors busy with other work the consumer sleeps instead.
                // (The tests' switch is read only once the phase would end: it costs a phase nothing.)
                if (thread_yield_spinning(SpinWait::producer) &&
                    !ring_detail::ignore_taken_processor.load(std::memory_order_relaxed)) {
                    break;
                }
            }
            sleepers_.announce();
            // A slice that expires leaves the announcement standing; the ring is looked at again
            // in case a wake-up went astray.
            for (;;) {
                if (queue.pop(item)) {
                    sleepers_.take_back();
                    return item;
                }
                // The owner's wake_consumer may have come before the announcement: its decrement
                // is seen here (the announcement orders after its claim), and the consumer goes
                // back to busy-waiting instead of sleeping through the gap between items. Only
                // once: a phase that ran out with no work of its own running ends in sleep.
                if (for_own_work && !unfinished(own_work)) {
                    sleepers_.take_back();
                    break;
                }
                if (sleepers_.sleep(deadline_after(RingSleepers::SLICE_US))) break;
                refresh_runtime_clock_if_due();
            }
        }
    }

    // Consumers announced as sleeping that no sender has claimed yet (a snapshot).
    uint64_t sleepers() const { return sleepers_.sleepers(); }
    // Sleep slices that expired without a wake-up: with items coming, a sign of lost wakes.
    uint64_t sleep_timeouts() const { return sleepers_.timeouts(); }
    // Wake-up units signalled and not yet taken (a snapshot): 0 whenever the ring is idle.
    uint64_t banked_wakeups() const { return sleepers_.sem.count(); }
    // The three above at once (each read on its own: a snapshot of a ring that is idle).
    RingIdleState idle_state() const { return {sleepers(), sleep_timeouts(), banked_wakeups()}; }
    // For the last busy phase begun: the time from the consumer's last wake of a thread asleep on
    // another OS thread to the clock read that set the phase's end; -1 with no such wake, or with
    // no busy phase; NO_PHASE before the first wait.
    static constexpr int64_t NO_PHASE = INT64_MIN;
    int64_t phase_since_wake_ns() const { return phase_since_wake_ns_.load(std::memory_order_relaxed); }

    RingQueue<T, N> queue;
    QueueIdleOptions idle;

private:
    // Relaxed: a stale count only makes the busy phase end a turn early or late; the wake-up that
    // matters is ordered by the announcement (see recv).
    static bool unfinished(const std::atomic<int32_t>* own_work) {
        return own_work && own_work->load(std::memory_order_relaxed) > 0;
    }

    RingSleepers sleepers_;
    std::atomic<int64_t> phase_since_wake_ns_{NO_PHASE};
};

}  // namespace zelkor
