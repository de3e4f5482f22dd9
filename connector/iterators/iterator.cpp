#include "connector/iterators/iterator.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/thread/thread.h"

using zelkor::NAMED;

namespace {

// One sleep of a caller that must wait for the ring: as a coroutine on a runtime thread (so the
// vCPU runs its other coroutines, one of which may be the consumer), as an OS thread otherwise.
void sleep_caller(uint64_t us) {
    if (zelkor::current_thread()) {
        zelkor::refresh_runtime_clock_if_due();
        zelkor::thread_usleep(zelkor::deadline_after(us));
    } else {
        usleep(useconds_t(us));
    }
}

}  // namespace

IDataObject* IDataObjectIterator::next_or_refusal(Refusal* why) {
    why->err = 0;
    why->text.clear();
    refusal_ = why;
    IDataObject* obj = next();
    refusal_ = nullptr;
    return obj;
}

IDataObject* IDataObjectIterator::refuse(int err, std::string text, bool log) {
    if (log) LOG_ERROR(text, ' ', zelkor::ERRNO(err));
    if (refusal_) {
        refusal_->err = err;
        refusal_->text = std::move(text);
    }
    zelkor::set_errno(err);
    return nullptr;
}

ItemRing::ItemRing() {
    for (auto& t : turn_) t.store(0, std::memory_order_relaxed);  // not shared yet
}

bool ItemRing::try_push(IDataObject* obj) {
    // Relaxed: the counter only claims a slot; the slot's turn word orders the pointer.
    uint64_t t = tail_.load(std::memory_order_relaxed);
    for (;;) {
        std::atomic<uint64_t>& turn = turn_[t % SLOTS];
        const uint64_t lap = t / SLOTS;
        // Acquire: the last lap's consumer has finished reading the slot.
        if (turn.load(std::memory_order_acquire) == 2 * lap) {
            if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
                items_[t % SLOTS] = obj;
                turn.store(2 * lap + 1, std::memory_order_release);  // publishes the pointer
                return true;
            }
            continue;  // t holds the tail found
        }
        // Acquire on the head only for the full test; a stale value costs one more round.
        const uint64_t h = head_.load(std::memory_order_acquire);
        const uint64_t t2 = tail_.load(std::memory_order_relaxed);
        if (t2 != t) {
            t = t2;
            continue;
        }
        if (h != t && h % SLOTS == t % SLOTS) return false;  // a whole lap waits to be taken
        // The consumer of this slot's last lap has claimed it and is reading it out.
        __builtin_ia32_pause();
        t = tail_.load(std::memory_order_relaxed);
    }
}

void ItemRing::push(IDataObject* obj) {
    while (!try_push(obj)) sleep_caller(FULL_SLEEP_US);
    // Pairs with the fence in pop_wait: either this load sees the consumer registered, or the
    // consumer's pop after registering sees the pointer just published (a store-load order that
    // only sequentially consistent fences give). A wake-up already pending is not doubled: the
    // consumer it wakes pops until the ring is empty before it sleeps again, so a burst costs one
    // wake-up instead of one per object.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idle_.load(std::memory_order_relaxed) != 0 && sem_.count() == 0) sem_.signal(1);
}

bool ItemRing::try_pop(IDataObject*& out) {
    uint64_t h = head_.load(std::memory_order_relaxed);  // as in push: the turn word orders
    for (;;) {
        std::atomic<uint64_t>& turn = turn_[h % SLOTS];
        const uint64_t lap = h / SLOTS;
        if (turn.load(std::memory_order_acquire) == 2 * lap + 1) {
            if (head_.compare_exchange_weak(h, h + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
                out = items_[h % SLOTS];
                turn.store(2 * lap + 2, std::memory_order_release);  // free only after the read
                return true;
            }
            continue;
        }
        // Nothing published at the head. Only another consumer moving the head on leaves more to
        // look at; the producers' counter is not read, so that an idle consumer does not pull
        // its cache line away from them.
        const uint64_t h2 = head_.load(std::memory_order_relaxed);
        if (h2 == h) return false;
        h = h2;
    }
}

IDataObject* ItemRing::pop_wait(zelkor::Delegate<bool> give_up) {
    IDataObject* obj = nullptr;
    if (try_pop(obj)) return obj;
    // Asked only with the ring seen empty; null when it says so and the ring is still empty.
    auto giving_up = [&] { return give_up && give_up() && !try_pop(obj); };
    if (!zelkor::current_thread()) {
        // No runtime wait exists here; a caller outside the runtime polls.
        while (!try_pop(obj)) {
            if (giving_up()) return nullptr;
            usleep(1000);
        }
        return obj;
    }
    zelkor::thread_yield();
    idle_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // see push
    while (!try_pop(obj)) {
        if (giving_up()) {
            idle_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        zelkor::refresh_runtime_clock_if_due();
        const zelkor::Deadline until = zelkor::deadline_after(IDLE_SLICE_US);
        // Any other failure (a stray interrupt) waits on to the same deadline rather than spin.
        while (sem_.wait(1, until) != 0) {
            int e = zelkor::get_errno();
            if (e == ETIMEDOUT || e == ESHUTDOWN || e == ENOSYS) break;
        }
    }
    idle_.fetch_sub(1, std::memory_order_relaxed);  // only a hint for producers
    return obj;
}

uint64_t ItemRing::drain() {
    uint64_t count = 0;
    for (;;) {
        IDataObject* obj = nullptr;
        if (try_pop(obj)) {
            delete obj;
            count++;
            continue;
        }
        // Empty unless a producer claimed a slot and has not published it yet: wait for that one.
        if (tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire)) break;
        if (zelkor::current_thread()) zelkor::thread_yield();
        else sched_yield();
    }
    return count;
}

uint64_t ItemRing::size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
}

void clear_queue(ItemRing& ring) {
    uint64_t count = ring.drain();
    LOG_INFO(NAMED{"count", count});
}
