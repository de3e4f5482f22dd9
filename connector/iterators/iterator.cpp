#include "connector/iterators/iterator.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "connector/iterators/object_helpers.h"
#include "connector/objects/object_basic.h"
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

void ItemRing::push(IDataObject* obj) {
    // Before the object is in the ring: once there, the consumer may take and delete it, and a
    // mark set after its block went home would stay for ever.
    if (to_consumer_ && mark_block_with_caller(obj)) queued_blocks_++;
    while (!queue_.try_push(obj)) sleep_caller(FULL_SLEEP_US);
    sleepers_.wake_one();
}

bool ItemRing::pop_one(IDataObject*& out) {
    if (!queue_.pop(out)) return false;
    if (to_consumer_ && holds_pool_block(out)) queued_blocks_--;
    return true;
}

IDataObject* ItemRing::pop_wait(zelkor::Delegate<bool> give_up) {
    IDataObject* obj = nullptr;
    if (pop_one(obj)) return obj;
    if (!zelkor::current_thread()) {
        // No runtime wait exists here; a caller outside the runtime polls.
        while (!pop_one(obj)) {
            // Asked only with the ring seen empty; null when it says so and the ring is still empty.
            // An object that landed meanwhile is returned at once: another look would take the next
            // one over it.
            if (give_up && give_up()) return pop_one(obj) ? obj : nullptr;
            usleep(1000);
        }
        return obj;
    }
    zelkor::thread_yield();
    bool announced = false;
    for (;;) {
        if (!announced) {
            // A consumer just woken looks before it announces itself again: its item is most
            // likely there, and an announcement made only to be taken back could be claimed
            // meanwhile by a sender that meant to wake another sleeper.
            if (pop_one(obj)) return obj;
            sleepers_.announce();  // before the last look at the ring (see RingSleepers)
            announced = true;
        }
        if (pop_one(obj)) break;
        if (give_up && give_up()) {
            if (pop_one(obj)) break;
            sleepers_.take_back();
            return nullptr;
        }
        zelkor::refresh_runtime_clock_if_due();
        // A wake-up uses the announcement up; a slice that expires leaves it standing.
        if (sleepers_.sleep(zelkor::deadline_after(IDLE_SLICE_US))) announced = false;
    }
    if (announced) sleepers_.take_back();
    return obj;
}

uint64_t ItemRing::drain() {
    uint64_t count = 0;
    for (;;) {
        IDataObject* obj = nullptr;
        if (pop_one(obj)) {
            delete obj;
            count++;
            continue;
        }
        // Empty unless a producer claimed a slot and has not published it yet: wait for that one.
        if (queue_.size() == 0) break;
        if (zelkor::current_thread()) zelkor::thread_yield();
        else sched_yield();
    }
    return count;
}

void clear_queue(ItemRing& ring) {
    uint64_t count = ring.drain();
    LOG_INFO(NAMED{"count", count});
}

namespace {

class FailedListing final : public IDataObjectIterator {
public:
    FailedListing(int err, std::string text) : err_(err > 0 ? err : EIO), text_(std::move(text)) {}

    int init() override { return 0; }
    IDataObject* next() override {
        if (handed_out_) return nullptr;
        handed_out_ = true;
        return new_basic_dataobject({}, -int64_t(err_), text_, nullptr);
    }
    void push(IDataObject* obj) override { delete obj; }

private:
    const int err_;
    const std::string text_;
    bool handed_out_ = false;
};

}  // namespace

IDataObjectIterator* new_failed_listing(int err, std::string text) { return new FailedListing(err, std::move(text)); }
