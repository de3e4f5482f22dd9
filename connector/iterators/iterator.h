#pragma once

// The dataset iterators' common ground: the iterator interface, the conventions by which a stream
// of data objects ends or reports a failure, and the item ring through which producer threads
// hand objects to the consumer.
//
// Stream conventions, kept by every iterator:
// - the end marker (new_end_marker_dataobject: empty key, size 0) is pushed last; next() never
//   returns it, it deletes it and returns null;
// - the listing-failure object (new_list_failure_dataobject: empty key, negative size, label
//   "failed to list objects") ends the stream too, but next() returns it;
// - an object with a key and a negative size reports one failed object; the stream goes on;
// - an object with a key and size 0 is an empty object;
// - after the end every further next() returns null at once, without waiting;
// - a null that is not the end is a refusal (see refuse()): no object can come now, the stream
//   has not ended.

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/common/delegate.h"
#include "runtime/common/object.h"
#include "runtime/thread/ring-queue.h"
#include "runtime/thread/sync.h"

class IDataObject;

// A stream of data objects that producers fill and one caller drains with next(). Made by the
// factories of the concrete iterators, which run init() and delete the iterator when it fails.
// The destructor may run in any state: it stops the producers, waits for them (every such wait
// ends: a producer blocked on a full ring is freed by draining it) and deletes every object still
// queued.
class IDataObjectIterator : public Object {
public:
    // Failed objects are handed out as objects instead of being skipped or raised.
    bool include_errors = false;
    // The number of objects the stream will carry when known in advance, else 0.
    uint64_t length = 0;

    // Starts production: 0, or -1 with errno. Called by the factories only.
    virtual int init() = 0;
    // The next object, owned by the caller; null once the stream has ended (at once on every
    // later call). Called by one thread at a time, a runtime thread (it waits with runtime waits).
    virtual IDataObject* next() = 0;
    // Puts an object into the stream (ownership passes to the iterator).
    virtual void push(IDataObject* obj) = 0;

    // Why next() gave no object although the stream has not ended.
    struct Refusal {
        int err = 0;       // 0: the null was the end of the stream
        std::string text;  // what the caller can do about it
    };
    // next(), telling the end of the stream (null, why->err 0) from a refusal (null, why->err
    // and why->text set; errno is why->err): ENOBUFS while every pool block is held by objects
    // the caller keeps, ESRCH in another process than the one the iterator was made in. The
    // stream goes on after a refusal once its cause is gone.
    IDataObject* next_or_refusal(Refusal* why);

protected:
    // For next(): records the refusal `err` with `text`, writes it as one ERROR line (unless
    // `log` is false: an iterator passing on another's refusal), sets errno and returns null.
    IDataObject* refuse(int err, std::string text, bool log = true);

private:
    Refusal* refusal_ = nullptr;  // where next_or_refusal collects one; caller's thread only
};

// The bounded lock-free ring of object pointers between producers and the consumer of one
// iterator: 16384 slots, any number of producers and consumers on any threads.
//
// push never fails and never drops: while the ring is full the producer sleeps 10 ms at a time (a
// full ring means nobody consumes, so polling it faster only burns a CPU). pop_wait is the
// consumer's wait: after yielding its vCPU once it announces itself and sleeps on a semaphore in
// slices of 100 ms; each push that finds consumers asleep wakes one of them, so with several
// consumers a burst wakes as many as it has objects, and no sleeper stays away from objects that
// wait while another consumer is busy elsewhere. drain() deletes whatever is queued.
class ItemRing {
public:
    static constexpr uint64_t SLOTS = 16384;

    // `to_consumer`: next() takes from this ring, so what it queues waits for the consumer alone.
    // The pool block of every object pushed is then marked as held by the caller
    // (IAllocator::mark_with_caller) before the object can be taken: a prefetch that waits for a
    // block while every block is marked waits for the caller, in whichever iterator's ring of the
    // pool the blocks are queued. False for a ring between producers (the tar shuffle's staging).
    explicit ItemRing(bool to_consumer = true) : to_consumer_(to_consumer) {}
    ItemRing(const ItemRing&) = delete;
    ItemRing& operator=(const ItemRing&) = delete;

    // Any thread; a runtime thread sleeps as a coroutine, any other thread as an OS thread.
    void push(IDataObject* obj);
    // false when the ring is empty or its head has been claimed but not yet published.
    bool try_pop(IDataObject*& out) { return pop_one(out); }
    // Waits without limit for an object. On a runtime thread it sleeps on the ring's semaphore;
    // a plain OS thread polls in 1 ms sleeps.
    IDataObject* pop_wait() { return pop_wait({}); }
    // The same, but gives up (null) when `give_up` (when set) says so while the ring is empty:
    // it is asked before each sleep, so at least once per slice.
    IDataObject* pop_wait(zelkor::Delegate<bool> give_up);
    // Deletes every queued object until the ring is empty (waiting only for a producer that has
    // claimed a slot and not yet filled it). Returns the number deleted. Not concurrently with
    // another consumer.
    uint64_t drain();
    // A snapshot of the objects queued.
    uint64_t size() const { return queue_.size(); }
    // A snapshot of the pool blocks held by objects queued in a ring towards the consumer,
    // counted from before an object is published until it is taken: the ring may look empty to a
    // pop while an object is still being published, and its block is then counted here.
    int64_t queued_blocks() const { return queued_blocks_.load(); }
    // Consumers asleep that no push has woken yet (a snapshot).
    uint64_t sleepers() const { return sleepers_.sleepers(); }
    // Consumers' sleep slices that expired without a wake-up: with objects coming, lost wakes.
    uint64_t sleep_timeouts() const { return sleepers_.timeouts(); }

    // How long a producer sleeps between looks at a full ring.
    static constexpr uint64_t FULL_SLEEP_US = 10000;
    // The slice of a consumer's wait; a lost wake-up costs at most this.
    static constexpr uint64_t IDLE_SLICE_US = zelkor::RingSleepers::SLICE_US;

private:
    // queue_.pop, keeping queued_blocks_.
    bool pop_one(IDataObject*& out);

    const bool to_consumer_;  // immutable
    std::atomic<int64_t> queued_blocks_{0};
    zelkor::RingQueue<IDataObject*, SLOTS> queue_;
    zelkor::RingSleepers sleepers_;
};

// Drains `ring` (ItemRing::drain): deletes every queued object, then one INFO line with the field
// "count". Used by the iterators' destructors and teardown tasks.
void clear_queue(ItemRing& ring);

// A listing that failed before it started, for a call that refuses its arguments and whose
// failures travel through the stream: next() hands out the listing-failure object once (empty
// key, size -err, label `text`), then null. Objects pushed are deleted. Owned by the caller.
IDataObjectIterator* new_failed_listing(int err, std::string text);
