#include "connector/common/thread_occupancy.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

bool ThreadOccupancy::take_locked(bool own_iteration, std::string* why) {
    const pthread_t me = pthread_self();
    if (occupied_ && !pthread_equal(occupant_, me)) {
        // The other thread's only hold is the iteration being entered: it is handed over.
        const bool handed_over = own_iteration && calls_ == 0 && iterations_ == 1;
        if (calls_ != 0 || (iterations_ != 0 && !handed_over)) {
            std::string text = "a dataset is used from one thread at a time: thread " + std::to_string(occupant_tid_) +
                               (calls_ != 0 ? " is in a call of it" : " holds an iterator of it that has not ended") +
                               "; finish or delete its iterators there first";
            LOG_ERROR(text, ' ', zelkor::ERRNO(EBUSY));
            if (why) *why = std::move(text);
            zelkor::set_errno(EBUSY);
            return false;
        }
    }
    if (!occupied_ || !pthread_equal(occupant_, me)) {
        occupied_ = true;
        occupant_ = me;
        occupant_tid_ = gettid();
    }
    calls_++;
    return true;
}

int ThreadOccupancy::enter(std::string* why) {
    std::lock_guard<std::mutex> g(lock_);
    return take_locked(false, why) ? 0 : -1;
}

int ThreadOccupancy::enter_iteration(bool live, std::string* why) {
    std::lock_guard<std::mutex> g(lock_);
    return take_locked(live, why) ? 0 : -1;
}

void ThreadOccupancy::leave() {
    std::lock_guard<std::mutex> g(lock_);
    if (calls_ > 0) calls_--;
    if (calls_ == 0 && iterations_ == 0) occupied_ = false;
}

void ThreadOccupancy::iteration_started() {
    std::lock_guard<std::mutex> g(lock_);
    iterations_++;
}

void ThreadOccupancy::iteration_ended() {
    std::lock_guard<std::mutex> g(lock_);
    if (iterations_ > 0) iterations_--;
    if (calls_ == 0 && iterations_ == 0) occupied_ = false;
}

void ThreadOccupancy::after_fork() {
    // A thread of the parent may have held the lock at fork; none exists here to release it.
    new (&lock_) std::mutex;
    const pthread_t me = pthread_self();
    if (occupied_ && !pthread_equal(occupant_, me)) calls_ = 0;
    if (occupied_) {
        occupant_ = me;
        occupant_tid_ = gettid();
    }
    if (calls_ == 0 && iterations_ == 0) occupied_ = false;
}
