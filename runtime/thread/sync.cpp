#include "runtime/thread/sync.h"

#include <errno.h>

#include "runtime/common/ylog.h"
#include "runtime/thread/sched-internal.h"

namespace zelkor {

using namespace sched;

// ---------------------------------------------------------------------------------------------
// mutex

int mutex::try_lock() {
    thread* expected = nullptr;
    return owner_.compare_exchange_strong(expected, current_thread(), std::memory_order_acquire) ? 0 : -1;
}

int mutex::lock(Deadline deadline) {
    if (try_lock() == 0) return 0;
    for (uint16_t i = 0; i < retries_; i++) {
        thread_yield();
        if (int e = take_pending_code(current_thread())) {
            set_errno(e);
            return -1;
        }
        if (try_lock() == 0) return 0;
    }
    splock_.lock();
    if (try_lock() == 0) {
        splock_.unlock();
        return 0;
    }
    if (deadline == 0 || deadline <= now_us()) {
        splock_.unlock();
        set_errno(ETIMEDOUT);
        return -1;
    }
    int r = q_.sleep_unlocking(deadline, spinlock::unlock_cb, &splock_);
    if (r == 0) {
        set_errno(ETIMEDOUT);
        return -1;
    }
    // Woken with -1: release() handed the mutex over and we own it already.
    return get_errno() == -1 ? 0 : -1;
}

void mutex::release() {
    DeferredWakes wakes;  // after both unlocks below
    splock_.lock();
    thread* th = lock_head(&q_);
    owner_.store(th, std::memory_order_release);
    if (!th) {
        splock_.unlock();
        return;
    }
    thread_interrupt_locked(th, -1);
    // The new owner may free the object holding this mutex as soon as it runs, and nothing runs
    // it while its lock is held here (a foreign vCPU takes it in from standby under that lock):
    // the mutex's own memory is let go first, the thread's lock last.
    splock_.unlock();
    th->lock.unlock();
}

void mutex::unlock() {
    thread* cur = current_thread();
    thread* own = owner_.load(std::memory_order_acquire);
    if (own && own == cur) {
        release();
        return;
    }
    if (!cur) return;
    if (own) {
        LOG_ERROR("the mutex was not locked by current thread");
    } else {
        LOG_ERROR("the mutex was not locked");
    }
    set_errno(EINVAL);
}

int recursive_mutex::lock(Deadline deadline) {
    if (owner_.load(std::memory_order_acquire) == current_thread() && current_thread()) {
        count_++;
        return 0;
    }
    if (mutex::lock(deadline) < 0) return -1;
    count_ = 1;
    return 0;
}

int recursive_mutex::try_lock() {
    if (owner_.load(std::memory_order_acquire) == current_thread() && current_thread()) {
        count_++;
        return 0;
    }
    if (mutex::try_lock() < 0) return -1;
    count_ = 1;
    return 0;
}

void recursive_mutex::unlock() {
    thread* cur = current_thread();
    if (cur && owner_.load(std::memory_order_acquire) == cur) {
        if (--count_ <= 0) {
            count_ = 0;
            release();
        }
        return;
    }
    mutex::unlock();  // reports the misuse
}

// ---------------------------------------------------------------------------------------------
// condition variables

int spinlock_relock_cb(void* l) {
    static_cast<spinlock*>(l)->lock();
    return 0;
}

int cvar_do_wait(wait_queue& q, void* lock, Deadline deadline, int (*relock)(void*), void (*unlock)(void*)) {
    if (!lock) LOG_ERROR_RETURN(EINVAL, -1, "there must be a lock");
    int r = q.sleep_unlocking(deadline, unlock, lock);
    int saved = get_errno();
    for (;;) {
        int rr = relock(lock);
        if (rr == 0) break;
        LOG_ERROR("failed to get mutex lock, ", "[ret=", rr, "] ", ERRNO(), ", try again");
        thread_usleep(deadline_after(1000));
    }
    if (r == 0) {
        set_errno(ETIMEDOUT);
        return -1;
    }
    set_errno(saved);
    return saved == -1 ? 0 : -1;
}

int condition_variable::wait(mutex& m, Deadline deadline) {
    return cvar_do_wait(q_, &m, deadline, mutex::lock_cb, mutex::release_cb);
}

int condition_variable::wait_spin(spinlock& l, Deadline deadline) {
    return cvar_do_wait(q_, &l, deadline, spinlock_relock_cb, spinlock::unlock_cb);
}

// ---------------------------------------------------------------------------------------------
// rwlock

int rwlock::lock(int mode, Deadline deadline) {
    if (mode != RWLOCK_READ && mode != RWLOCK_WRITE) LOG_ERROR_RETURN(EINVAL, -1, "mode unknow");
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    while (m_.lock() != 0) {
    }
    cur->wait_data = uint64_t(mode);
    int64_t mask = (mode == RWLOCK_READ) ? INT64_MIN : -1;
    if (!q_.empty() || (state_ & mask) != 0) {
        for (;;) {
            if (cvar_do_wait(q_, &m_, deadline, mutex::lock_cb, mutex::release_cb) < 0) {
                ErrnoSaver keep;
                current_thread()->wait_data = 0;
                m_.unlock();
                return -1;
            }
            if ((state_ & mask) == 0) break;
        }
    }
    if (mode == RWLOCK_READ) state_++;
    else state_ = -1;
    current_thread()->wait_data = 0;
    m_.unlock();
    return 0;
}

int rwlock::unlock() {
    while (m_.lock() != 0) {
    }
    DeferredWakes wakes;  // after m_ is let go
    if (state_ > 0) state_--;
    else if (state_ < 0) state_ = 0;
    if (state_ == 0) {
        bool first = true;
        for (;;) {
            thread* th = lock_head(&q_);
            if (!th) break;
            uint64_t want = th->wait_data;
            if (want == uint64_t(RWLOCK_WRITE) && !first) {
                th->lock.unlock();
                break;
            }
            thread_interrupt_locked(th, -1);
            th->lock.unlock();
            if (want == uint64_t(RWLOCK_WRITE)) break;  // a writer is woken alone
            first = false;
        }
    }
    m_.unlock();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// semaphore

void semaphore::wake_locked(uint64_t avail) {
    for (;;) {
        thread* th = lock_head(&q_);
        if (!th) return;
        uint64_t want = th->wait_data;
        if (want > avail) {
            th->lock.unlock();
            break;
        }
        thread_interrupt_locked(th, -1);
        th->lock.unlock();
        avail -= want;
    }
    if (!resume_any_ || avail == 0) return;
    // Walk once around the rest of the queue and wake every waiter whose units fit.
    q_.lock.lock();
    thread* head = q_.head;
    if (head) {
        thread* th = head->next;
        while (th != head && avail > 0) {
            thread* following = th->next;
            if (th->lock.try_lock()) {
                uint64_t want = th->wait_data;
                if (want <= avail && th->waitq == &q_) {
                    list_remove(&q_.head, th);
                    th->waitq = nullptr;
                    make_ready_locked(th, -1);
                    avail -= want;
                }
                th->lock.unlock();
            }
            th = following;
        }
    }
    q_.lock.unlock();
}

void semaphore::signal(uint64_t n) {
    DeferredWakes wakes;  // after splock_ is let go
    splock_.lock();
    uint64_t c = count_.fetch_add(n, std::memory_order_acq_rel) + n;
    wake_locked(c);
    splock_.unlock();
}

int semaphore::wait(uint64_t n, Deadline deadline) {
    if (n == 0) return 0;
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    splock_.lock();
    cur->wait_data = n;
    int err;
    for (;;) {
        uint64_t c = count_.load(std::memory_order_acquire);
        if (c >= n) {
            if (count_.compare_exchange_weak(c, c - n, std::memory_order_acq_rel)) {
                current_thread()->wait_data = 0;
                splock_.unlock();
                return 0;
            }
            continue;
        }
        int r = q_.sleep_unlocking(deadline, spinlock::unlock_cb, &splock_);
        int e = get_errno();
        splock_.lock();
        if (r == 0) {
            err = ETIMEDOUT;
            break;
        }
        if (e != -1) {
            err = e;
            break;
        }
    }
    {
        DeferredWakes wakes;  // after splock_ is let go; nothing below sleeps
        // Waiters queued behind one that gave up must not be stranded with units available.
        uint64_t c = count_.load(std::memory_order_acquire);
        if (!resume_any_ && c != 0) wake_locked(c);
        current_thread()->wait_data = 0;
        splock_.unlock();
    }
    set_errno(err);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// PeriodicTimer

int PeriodicTimer::start() {
    th = thread_create(&PeriodicTimer::thread_entry, this, 8ull << 20, 0, 0);
    if (!th) return -1;
    joinable_ = th;
    thread_enable_join(th, true);
    thread_yield_to(th);
    return 0;
}

void PeriodicTimer::reset(uint64_t interval_us) {
    reset_interval_us = interval_us;
    reset_pending_ = true;
    if (th) thread_interrupt(th, EAGAIN);
}

void* PeriodicTimer::thread_entry(void* p) {
    auto* t = static_cast<PeriodicTimer*>(p);
    // Set when the timer is destroyed from inside its own callback: the object is gone then, and
    // the loop must not touch it again.
    bool destroyed = false;
    t->destroyed_flag_ = &destroyed;
    uint64_t interval = t->default_interval_us;
    Deadline d = interval ? deadline_after(interval) : 0;
    for (;;) {
        t->waiting = true;
        t->wq.wake_all(-1);
        int r = thread_usleep(d);
        int e = get_errno();
        t->waiting = false;
        // The flags are checked after every wake, whatever ended the sleep: a stop or a reset may
        // meet another code already pending (the first code wins), or a deadline that expired.
        if (t->stopping_ || (r < 0 && e == ECANCELED)) break;
        if (t->reset_pending_.exchange(false)) {
            interval = t->reset_interval_us;
            d = interval ? deadline_after(interval) : 0;
            continue;
        }
        if (r < 0 && d != 0) continue;  // a code whose reset was taken already: the same wait again
        uint64_t next = t->callback ? t->callback(t->arg) : 0;
        if (destroyed) return nullptr;
        interval = next ? next : t->default_interval_us;
        d = interval ? deadline_after(interval) : 0;
        if (!t->repeating) break;
    }
    t->destroyed_flag_ = nullptr;
    t->th = nullptr;
    return nullptr;
}

PeriodicTimer::~PeriodicTimer() {
    if (!joinable_) return;
    thread* cur = current_thread();
    if (cur == joinable_) {
        // Torn down from its own callback: nobody can join the timer thread, so it frees its own
        // stack when the loop ends right after the callback returns.
        repeating = false;
        if (destroyed_flag_) *destroyed_flag_ = true;
        thread_enable_join(cur, false);
        return;
    }
    if (th) {
        while (!waiting) wq.wait(DEADLINE_NEVER);
        stopping_ = true;
        repeating = false;
        thread_interrupt(th, ECANCELED);
    }
    thread_join(joinable_);
}

}  // namespace zelkor
