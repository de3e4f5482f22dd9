/*
 * Tracks running coroutines in a vector under a spinlock, which the owner polls until it is empty.
 */
#include "runtime/io/task-set.h"

#include <errno.h>

#include <algorithm>

#include "runtime/common/ylog.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {

void TaskSet::add(thread* th) {
    spin_guard g(lock_);
    ths_.push_back(th);
}

void TaskSet::remove(thread* th) {
    spin_guard g(lock_);
    auto it = std::find(ths_.begin(), ths_.end(), th);
    if (it != ths_.end()) ths_.erase(it);
}

void TaskSet::wait_all() {
    int stuck = 0;
    for (;;) {
        lock_.lock();
        if (ths_.empty()) {
            lock_.unlock();
            return;
        }
        bool all_parked = true;
        for (thread* th : ths_) {
            if (!thread_parked_for_ever(th)) {
                all_parked = false;
                break;
            }
        }
        if (!all_parked) {
            // One task that can still wake by itself restarts the count, so only consecutive stuck
            // passes lead to an interrupt.
            stuck = 0;
        } else if (++stuck >= 2) {
            LOG_WARN(ths_.size(), " tasks wait with no deadline at the end, interrupting them with ECANCELED");
            // Holding lock_ keeps these pointers valid, since a task must take it in remove()
            // before it ends.
            for (thread* th : ths_) thread_interrupt(th, ECANCELED);
            stuck = 0;
        }
        // Released before sleeping, or no task could remove itself.
        lock_.unlock();
        thread_usleep(deadline_after(1000));
    }
}

}  // namespace zelkor
