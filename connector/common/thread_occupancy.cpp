#include "connector/common/thread_occupancy.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

namespace {

// A token per thread, never 0 and never given twice in a process (a thread's pthread_t and tid
// may be reused once it has ended, and a tid does not fit beside the counts). The forking
// thread keeps its token in the child, where it is the same thread.
std::atomic<uint32_t> next_token{1};

uint64_t my_token() {
    thread_local uint32_t token = 0;
    if (token == 0) {
        do {
            // Relaxed: only uniqueness matters, which the read-modify-write gives.
            token = next_token.fetch_add(1, std::memory_order_relaxed);
        } while (token == 0);
    }
    return token;
}

}  // namespace

bool ThreadOccupancy::take_locked(bool own_iteration, std::string* why) {
    const uint64_t me = my_token();
    uint64_t w = state_.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t next;
        if (w == 0) {
            next = (me << 32) | 1;  // free: no call and no iteration is left in it
        } else if (owner_of(w) == me) {
            next = w + 1;
        } else {
            // The other thread's only hold is the iteration being entered: it is handed over.
            // iterations_ cannot change meanwhile (lock_), the other thread's calls can: the
            // exchange below fails then, and the word is looked at again.
            const uint64_t calls = w & CALLS;
            const bool handed_over = own_iteration && calls == 0 && iterations_ == 1;
            if (!handed_over) {
                std::string text = "a dataset is used from one thread at a time: thread " +
                                   std::to_string(occupant_tid_.load(std::memory_order_relaxed)) +
                                   (calls != 0 ? " is in a call of it" : " holds an iterator of it that has not ended") +
                                   "; finish or delete its iterators there first";
                LOG_ERROR(text, ' ', zelkor::ERRNO(EBUSY));
                if (why) *why = std::move(text);
                zelkor::set_errno(EBUSY);
                return false;
            }
            next = (me << 32) | ITERATING | 1;
        }
        // Acquire: the new occupant sees what the previous one did with the dataset.
        if (state_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    if (owner_of(w) != me) occupant_tid_.store(gettid(), std::memory_order_relaxed);
    return true;
}

int ThreadOccupancy::enter(std::string* why) { return enter_iteration(false, why); }

int ThreadOccupancy::enter_iteration(bool live, std::string* why) {
    // The occupant's own entry, the common case, needs no lock: only this thread makes it the
    // occupant's, and the exchange fails if anything else changed the word meanwhile.
    const uint64_t me = my_token();
    uint64_t w = state_.load(std::memory_order_relaxed);
    while (w != 0 && owner_of(w) == me) {
        if (state_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return 0;
    }
    std::lock_guard<std::mutex> g(lock_);
    return take_locked(live, why) ? 0 : -1;
}

void ThreadOccupancy::leave() {
    uint64_t w = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((w & CALLS) == 0) return;  // not in a call (after fork dropped it)
        const uint64_t next = w - 1;
        // The last call of a thread with no iteration left frees the record. Release: the next
        // occupant sees what this one did.
        const uint64_t target = (next & (CALLS | ITERATING)) == 0 ? 0 : next;
        if (state_.compare_exchange_weak(w, target, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    }
}

void ThreadOccupancy::iteration_started() {
    std::lock_guard<std::mutex> g(lock_);
    iterations_++;
    // Called in a call of the occupant, whose word it marks; a free record becomes the caller's.
    uint64_t w = state_.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t next = w == 0 ? (my_token() << 32) | ITERATING : w | ITERATING;
        if (state_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    if (w == 0) occupant_tid_.store(gettid(), std::memory_order_relaxed);
}

void ThreadOccupancy::iteration_ended() {
    std::lock_guard<std::mutex> g(lock_);
    if (iterations_ > 0) iterations_--;
    if (iterations_ != 0) return;
    uint64_t w = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (w == 0) return;
        // With no call in progress the record is free; else the last call frees it.
        const uint64_t target = (w & CALLS) == 0 ? 0 : (w & ~ITERATING);
        if (state_.compare_exchange_weak(w, target, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    }
}

void ThreadOccupancy::after_fork() {
    // A thread of the parent may have held the lock at fork; none exists here to release it.
    new (&lock_) std::mutex;
    const uint64_t me = my_token();
    uint64_t w = state_.load(std::memory_order_relaxed);
    // Another thread's calls never return here; its iterations pass to this thread.
    if (w != 0 && owner_of(w) != me) w &= ~CALLS;
    if (w != 0) {
        w = (me << 32) | (w & (CALLS | ITERATING));
        occupant_tid_.store(gettid(), std::memory_order_relaxed);
    }
    if ((w & (CALLS | ITERATING)) == 0) w = 0;
    state_.store(w, std::memory_order_relaxed);
}
