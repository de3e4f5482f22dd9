#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/thread/thread.h"

// Blocking primitives for zelkor threads. They block coroutines, never OS threads. A waiter
// sleeps in the object's wait_queue with a Deadline: a normal wake (-1) is success, expiry is
// ETIMEDOUT, any other wake-up code becomes errno. Only semaphore::signal may be called from OS
// threads that are no vCPU; everything else needs a vCPU on the calling OS thread.

namespace zelkor {

class mutex {
public:
    explicit mutex(uint16_t retries = 100) : retries_(retries) {}
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    // Spins with thread_yield up to `retries` times, then sleeps. A released mutex is handed to
    // its first waiter directly, so waiters are served in arrival order and a newcomer cannot
    // overtake them. 0; -1 ETIMEDOUT; -1 with an interrupt's code.
    int lock(Deadline deadline = DEADLINE_NEVER);
    // 0 or -1 (errno untouched).
    int try_lock();
    // EINVAL with an ERROR line when CURRENT does not own the mutex.
    void unlock();
    // The hand-off without the owner check.
    void release();
    thread* owner() const { return owner_.load(std::memory_order_acquire); }

    static int lock_cb(void* m) { return static_cast<mutex*>(m)->lock(); }
    static void release_cb(void* m) { static_cast<mutex*>(m)->release(); }

protected:
    wait_queue q_;
    std::atomic<thread*> owner_{nullptr};
    uint16_t retries_;
    spinlock splock_;
};

class recursive_mutex : public mutex {
public:
    int lock(Deadline deadline = DEADLINE_NEVER);
    int try_lock();
    void unlock();

private:
    int32_t count_ = 0;  // owned by the owning thread
};

constexpr int RWLOCK_READ = 0x1000;
constexpr int RWLOCK_WRITE = 0x2000;

// Readers share, a writer excludes; a newcomer never overtakes waiting threads.
class rwlock {
public:
    int lock(int mode, Deadline deadline = DEADLINE_NEVER);
    int unlock();

private:
    int64_t state_ = 0;  // 0 free, n > 0 readers, -1 writer; guarded by m_
    wait_queue q_;
    mutex m_;
};

class condition_variable {
public:
    // Releases `m` only after the caller sleeps, relocks it before returning (also on failure).
    // 0 when notified; -1 ETIMEDOUT; -1 with an interrupt's code.
    int wait(mutex& m, Deadline deadline = DEADLINE_NEVER);
    int wait_spin(spinlock& l, Deadline deadline = DEADLINE_NEVER);
    thread* notify_one() { return q_.wake_one(-1); }
    int notify_all() { return q_.wake_all(-1); }

private:
    wait_queue q_;
};

// Counting semaphore. signal may be called from any OS thread; waiters of another vCPU are woken
// through its standby list.
class semaphore {
public:
    explicit semaphore(uint64_t count = 0, bool resume_any = false) : count_(count), resume_any_(resume_any) {}
    void signal(uint64_t n);
    // 0 when n units were taken; -1 ETIMEDOUT or an interrupt's code. n == 0 returns 0 at once.
    int wait(uint64_t n, Deadline deadline = DEADLINE_NEVER);
    uint64_t count() const { return count_.load(std::memory_order_acquire); }

private:
    void wake_locked(uint64_t avail);

    wait_queue q_;
    std::atomic<uint64_t> count_;
    bool resume_any_;
    spinlock splock_;
};

// Sleeps in `q` releasing `lock` after the switch, then relocks it with relock(lock) (retried,
// logged). 0 when woken with -1; -1 ETIMEDOUT; -1 with another code; EINVAL for a null lock.
int cvar_do_wait(wait_queue& q, void* lock, Deadline deadline, int (*relock)(void*), void (*unlock)(void*));
int spinlock_relock_cb(void* l);

// Runs a callback in a thread of its own every interval. Embedded in its owner, which fills the
// public fields and calls start() on a vCPU; the timer runs on that vCPU. The destructor stops and
// joins the timer thread; it may also run from inside the callback.
class PeriodicTimer {
public:
    using Callback = uint64_t (*)(void* arg);  // returns the next interval in us (0: the default)

    PeriodicTimer() = default;
    PeriodicTimer(void* arg, Callback cb, uint64_t default_interval_us, bool repeating = true)
        : arg(arg), callback(cb), default_interval_us(default_interval_us), repeating(repeating) {}
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Creates the joinable timer thread on the calling vCPU and lets it reach its first sleep.
    // 0, or -1 with errno of thread_create.
    int start();
    // Restarts the current wait with reset_interval_us, skipping the callback once.
    void reset(uint64_t interval_us);
    static void* thread_entry(void* timer);

    thread* th = nullptr;  // null once the loop ended
    void* arg = nullptr;
    Callback callback = nullptr;
    uint64_t default_interval_us = 0;
    uint64_t reset_interval_us = 0;
    bool repeating = true;
    bool waiting = false;
    wait_queue wq;

private:
    thread* joinable_ = nullptr;      // the timer thread until joined, even after its loop ended
    bool* destroyed_flag_ = nullptr;  // on the timer thread's stack while the loop runs
    bool stopping_ = false;           // set by the destructor; the loop ends at its next wake
    std::atomic<bool> reset_pending_{false};  // set by reset; taken by the loop at its next wake
};

}  // namespace zelkor
