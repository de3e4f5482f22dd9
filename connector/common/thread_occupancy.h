#pragma once

// One thread at a time, enforced: the rule under which a dataset (and every iterator of it) is
// used, kept by a record that fails a second thread at once instead of letting it wait.
//
// Why a rule and not a lock: the caller holds the interpreter lock for the whole of every call,
// also while it waits for the dataset's threads. Two threads that each iterate over prefetching
// iterators of one dataset share its pool of blocks: one waits in next() for a block that only
// the other's objects could free, holding the lock the other needs to run. Nothing then ends the
// wait. So a thread occupies the dataset from its first call until it is out of every call and
// every iterator of the dataset it holds has ended or been deleted; another thread that enters
// meanwhile fails with EBUSY.
//
// Entering:
// - a call of the dataset: when no other thread occupies it;
// - a call of an iterator (next): also when the other thread's only hold is this very iterator,
//   which then passes to the entering thread (an iterator handed over to another thread).
// Leaving a call keeps the occupation while iterations remain. An iteration ends with the end of
// its stream or the deletion of its iterator, on whichever thread.
//
// Fork: in the child the forking thread is the only one; after_fork makes it the occupant of
// whatever another thread held (and drops that thread's calls, which never return there).
//
// Threading: any thread. The occupant's own entries and exits (every __next__ of an iteration in
// progress) touch one atomic word, the occupant and its call count; everything else (another
// thread entering, iterations beginning and ending) also takes a mutex.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class ThreadOccupancy {
public:
    // 0 when the calling thread may enter a call (it occupies the record until it leaves it and
    // its iterations end); -1 with errno EBUSY otherwise, *why (when given) saying so.
    int enter(std::string* why);
    // The same for a call of an iterator: `live` when the iterator's iteration has not ended.
    int enter_iteration(bool live, std::string* why);
    // Ends a call entered with 0.
    void leave();
    // An iteration (an iterator made by the current call) begins, held by the occupant.
    void iteration_started();
    // An iteration ends (its stream ended, or its iterator was deleted); any thread.
    void iteration_ended();
    // In a child after fork, on its only thread.
    void after_fork();

private:
    // state_: the occupant's thread token (high 32 bits, 0 when free), a flag set while
    // iterations_ is above 0 (bit 31) and the occupant's calls in progress (bits 0-30). The record
    // is free exactly when the word is 0.
    static constexpr uint64_t ITERATING = uint64_t(1) << 31;
    static constexpr uint64_t CALLS = ITERATING - 1;
    static uint64_t owner_of(uint64_t w) { return w >> 32; }

    // The slow way in, under lock_: whether the caller may take the record, taking it if so.
    bool take_locked(bool own_iteration, std::string* why);

    std::atomic<uint64_t> state_{0};
    std::mutex lock_;                      // serialises the slow entries and iterations_
    int32_t iterations_ = 0;               // guarded by lock_: iterations begun and not ended
    std::atomic<pid_t> occupant_tid_{0};   // for the refusal's text only
};
