#include "runtime/thread/vcpu.h"

#include <errno.h>
#include <stdlib.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "runtime/common/ylog.h"
#include "runtime/thread/sched-internal.h"

// Lock order of the scheduler (runtime/thread: vcpu.cpp, wait.cpp, thread.cpp, sync.cpp). A lock
// on the left may be held while one on its right is taken, never the other way round; a walk
// over threads it does not own takes their locks only with try_lock.
//
//   vcpu list read lock (stealers; try only)
//     > wait_queue::lock          (sleep_current takes it before its own thread lock)
//     > thread::lock              (a waker holds it for the whole wake)
//     > wait_queue::lock          (a waker takes the queue again to unlink the thread)
//     > run-queue lock (rq_lock)  (owner only; a switch keeps it until after_switch)
//     > vcpu::standby_lock        (foreign wakes and migrations append under it)
//
// The queue lock appears twice: a sleeper holds queue then own thread lock only while it is
// RUNNING. A waker that unlinks a thread from a queue locks only SLEEPING threads (lock_head tries
// the head's lock under the queue lock); an interrupter that finds a thread not sleeping only
// leaves its code pending and takes no queue lock. The engine's cancel_wait, called under a
// standby_lock, takes no scheduler lock.
//
// Stealers break the order and therefore never wait: the standby walk holds the victim's
// standby_lock and tries each thread's lock; the run-queue walk holds the victim's steal_lock
// (which makes the victim's owner wait in rq_lock) and skips every thread that is not READY before
// it tries its lock. The owner may hold a thread lock (sleep_current, thread_finish) while it
// waits for the steal_lock, so a stealer that waited for that thread lock would never finish.

namespace zelkor {

using namespace sched;

// ---------------------------------------------------------------------------------------------
// NullEventEngine

int NullEventEngine::wait_for_fd(int, uint32_t, Deadline) {
    set_errno(ENOSYS);  // nothing here can watch a descriptor
    return -1;
}

int NullEventEngine::wait_and_fire_events(uint64_t timeout_us) {
    if (timeout_us != 0) {
        uint32_t expected = 0;
        if (word_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
            if (timeout_us > 100000) timeout_us = 100000;
            struct timespec ts = {time_t(timeout_us / 1000000), long(timeout_us % 1000000) * 1000};
            // Returns at once when cancel_wait already changed the word from 2.
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 2, &ts, nullptr, 0);
        }
    }
    word_.store(0, std::memory_order_release);
    return 0;
}

int NullEventEngine::cancel_wait() {
    if (word_.exchange(1, std::memory_order_acq_rel) == 2) {
        syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// syscall_spinlock (the standby lock): a futex word, 0 free, HELD, or HELD_WITH_SLEEPERS once a
// taker may sleep on it, which the holder's unlock then wakes.

void syscall_spinlock::lock_contended() {
    // 64 pauses take 4-5 us on this project's hosts: about as long as a holder running on another
    // processor needs to leave its call (the wake of a sleeping OS thread).
    constexpr int SPIN_PAUSES = 64;
    for (int i = 0; i < SPIN_PAUSES; i++) {
        uint32_t free = 0;
        if (word_.load(std::memory_order_relaxed) == 0 &&
            word_.compare_exchange_strong(free, HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        __builtin_ia32_pause();
    }
    // Taken as HELD_WITH_SLEEPERS from here on: another taker may sleep already, and the unlock
    // that follows must wake it.
    while (word_.exchange(HELD_WITH_SLEEPERS, std::memory_order_acquire) != 0) {
        // Returns at once when the word changed since (EAGAIN), or on a signal (EINTR): look again.
        syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, HELD_WITH_SLEEPERS, nullptr, nullptr, 0);
    }
}

void syscall_spinlock::wake_one() { syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// ---------------------------------------------------------------------------------------------
// The process-wide list of vCPUs

namespace {

spinlock vcpu_list_spinlock;
vcpu* vcpu_list_head = nullptr;
std::atomic<int> vcpu_count{0};

// Readers are stealers, the writer is vcpu_fini. A stealer never waits for it: with a writer
// inside, it skips stealing this round. (A blocking runtime lock could switch the idle thread
// away while it holds its own run-queue lock.)
std::atomic<int32_t> vcpu_list_readers{0};
constexpr int32_t LIST_WRITER = INT32_MIN / 2;

bool list_read_trylock() {
    if (vcpu_list_readers.fetch_add(1, std::memory_order_acquire) < 0) {
        vcpu_list_readers.fetch_sub(1, std::memory_order_release);
        return false;
    }
    return true;
}
void list_read_unlock() { vcpu_list_readers.fetch_sub(1, std::memory_order_release); }
void list_write_lock() {
    for (;;) {
        int32_t expected = 0;
        if (vcpu_list_readers.compare_exchange_weak(expected, LIST_WRITER, std::memory_order_acquire)) return;
        __builtin_ia32_pause();
    }
}
void list_write_unlock() { vcpu_list_readers.fetch_sub(LIST_WRITER, std::memory_order_release); }

// In a child after fork only the forking OS thread is left. The other vCPUs' records stay in its
// memory but nothing runs them any more, so the list is rebuilt with the child's own vCPU alone:
// no stealer of the child walks into them and the count is the child's. Locks that another OS thread held at fork time
// (the list locks, this vCPU's standby lock) start over free.
void vcpu_list_after_fork_child() {
    new (&vcpu_list_spinlock) spinlock();
    vcpu_list_readers.store(0, std::memory_order_relaxed);
    vcpu* v = current_vcpu();
    if (!v) {
        vcpu_list_head = nullptr;
        vcpu_count.store(0);
        return;
    }
    v->list_prev = v->list_next = v;
    vcpu_list_head = v;
    vcpu_count.store(1);
    new (&v->standby_lock) syscall_spinlock();
    v->pending_wakers.store(0, std::memory_order_relaxed);  // the wakers were other OS threads
}

struct ForkChildHandler {
    ForkChildHandler() { pthread_atfork(nullptr, nullptr, vcpu_list_after_fork_child); }
} g_fork_child_handler;

// Takes a vCPU out of the process-wide list; the write lock keeps stealers out of it meanwhile.
void unlink_vcpu(vcpu* v) {
    list_write_lock();
    vcpu_list_spinlock.lock();
    if (v->list_next == v) {
        vcpu_list_head = nullptr;
    } else {
        v->list_prev->list_next = v->list_next;
        v->list_next->list_prev = v->list_prev;
        if (vcpu_list_head == v) vcpu_list_head = v->list_next;
    }
    vcpu_list_spinlock.unlock();
    list_write_unlock();
}

vcpu* list_next_of(vcpu* v) {
    vcpu_list_spinlock.lock();
    vcpu* n = v->list_next;
    vcpu_list_spinlock.unlock();
    return n;
}

constexpr uint64_t IDLE_MAX_WAIT_US = 10485760;

inline bool stealable(thread* th) {
    // Relaxed: re-read under the thread's lock before the thread is taken.
    uint32_t f = th->flags.load(std::memory_order_relaxed);
    return (f & STEALABLE) && !(f & NO_STEAL);
}

// Moves a locked thread of `victim` onto the stolen list of `thief`.
void take_thread(thread* th, vcpu* victim, vcpu* thief, thread** stolen) {
    victim->nthreads.fetch_sub(1, std::memory_order_relaxed);
    __atomic_store_n(&th->vcpu, thief, __ATOMIC_RELEASE);
    thief->nthreads.fetch_add(1, std::memory_order_relaxed);
    th->state.store(READY, std::memory_order_relaxed);
    list_append(stolen, th);
}

// Takes stealable threads from the first other vCPU that has some. Called by the idle thread with
// its own run-queue lock held; never waits for a lock another vCPU may hold (see the lock order at
// the top of this file), so stealers, owners and wakers cannot wait on each other.
thread* steal_work(vcpu* thief) {
    if (!list_read_trylock()) return nullptr;
    thread* stolen = nullptr;
    for (vcpu* victim = list_next_of(thief); victim && victim != thief; victim = list_next_of(victim)) {
        if (!(victim->vflags & 2)) continue;
        // Standby threads. One that is still in the victim's sleep heap (made ready by another
        // OS thread's interrupt) is left to its owner: only the owner may touch its heap.
        if (__atomic_load_n(&victim->standby, __ATOMIC_ACQUIRE)) {
            victim->standby_lock.lock();
            // Each thread is visited once: counted first, since taking the head leaves a list
            // whose walk would never come back to it.
            int n = 0;
            if (thread* head = victim->standby) {
                thread* th = head;
                do {
                    n++;
                    th = th->next;
                } while (th != head);
            }
            thread* th = victim->standby;
            for (; n > 0; n--) {
                thread* following = th->next;
                // A waker holds the thread lock while it waits for this standby lock.
                if (th->lock.try_lock()) {
                    if (stealable(th) && heap_index(th) == -1) {
                        standby_remove(victim, th);
                        take_thread(th, victim, thief, &stolen);
                    }
                    th->lock.unlock();
                }
                th = following;
            }
            victim->standby_lock.unlock();
        }
        if (!stolen) {
            if (victim->local_lock.load(std::memory_order_seq_cst)) continue;
            if (victim->steal_lock.exchange(1, std::memory_order_seq_cst)) continue;
            if (victim->local_lock.load(std::memory_order_seq_cst)) {
                victim->steal_lock.store(0, std::memory_order_release);
                continue;
            }
            // The run queue holds still now, the running thread included. Its owner may hold the
            // running thread's lock while it waits for the steal_lock, so that thread is skipped
            // unlocked; the others are only tried.
            thread* idle = victim->idle;
            thread* th = idle->next;
            while (th != idle) {
                thread* following = th->next;
                if (th->state.load(std::memory_order_acquire) == READY && stealable(th) && th->lock.try_lock()) {
                    if (th->state.load(std::memory_order_relaxed) == READY && stealable(th)) {
                        list_unlink(th);
                        take_thread(th, victim, thief, &stolen);
                    }
                    th->lock.unlock();
                }
                th = following;
            }
            victim->steal_lock.store(0, std::memory_order_release);
        }
        if (stolen) break;
    }
    list_read_unlock();
    return stolen;
}

void* idle_loop(void*) {
    thread* self = current_thread();
    vcpu* v = self->vcpu;
    v->idle_last_poll = now_us();
    while (v->vstate.load(std::memory_order_acquire) != VCPU_STOPPING) {
        thread* got = nullptr;
        bool ran = false;
        if (collect_ready(v, &got)) {
            rq_lock(v);
            list_splice_before(self, got);
            rq_unlock(v);
            thread_yield();
            ran = true;
        } else {
            rq_lock(v);
            if (self->next != self) {
                rq_unlock(v);
                thread_yield();
                ran = true;
            } else if ((v->vflags & 1) && (got = steal_work(v))) {
                list_splice_before(self, got);
                rq_unlock(v);
                thread_yield();
                ran = true;
            } else {
                rq_unlock(v);
            }
        }
        if (v->vstate.load(std::memory_order_acquire) == VCPU_STOPPING) break;
        if (!ran) {
            uint64_t timeout = IDLE_MAX_WAIT_US;
            if (thread* top = heap_top(v)) {
                refresh_runtime_clock_unless_updater();
                uint64_t now = now_us();
                timeout = top->wakeup > now ? top->wakeup - now : 0;
                if (timeout > IDLE_MAX_WAIT_US) timeout = IDLE_MAX_WAIT_US;
            }
            v->master->wait_and_fire_events(timeout);
            refresh_runtime_clock_unless_updater();
            v->idle_last_poll = now_us();
            continue;
        }
        // A busy vCPU polls its engine without blocking at most once per millisecond, unless a
        // thread that only waits for work asked for a poll (thread_yield_spinning): a vCPU whose
        // threads are all parked but that one is idle, and a reply that arrived must not wait
        // for the cadence of a busy one.
        uint64_t now = now_us();
        if (!v->engine_poll_wanted && (now < v->idle_last_poll || now - v->idle_last_poll < BUSY_POLL_US)) continue;
        v->engine_poll_wanted = false;
        v->master->wait_and_fire_events(0);
        v->idle_last_poll = now_us();
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// vCPU life cycle

int vcpu_init(uint64_t flags) {
    if (flags > 3) LOG_ERROR_RETURN(EINVAL, -1, "invalid flags ", HEX(flags));
    init_page_size();
    if (current_thread()) return -1;
    void* mem = aligned_alloc(64, (sizeof(vcpu) + 63) & ~size_t(63));
    if (!mem) {
        int e = get_errno();
        LOG_ERROR("Failed to allocate vcpu ", ERRNO(e));
        set_errno(e);
        return -1;
    }
    auto* v = new (mem) vcpu{};
    thread* main = make_main_thread(v);
    if (!main) {
        int e = get_errno();
        v->~vcpu();
        free(mem);
        LOG_ERROR("Failed to allocate vcpu ", ERRNO(e));
        set_errno(e);
        return -1;
    }
    v->master = &v->null_engine;
    v->vflags = uint8_t(flags);
    v->vstate.store(VCPU_RUNNING, std::memory_order_relaxed);
    v->nthreads.store(1, std::memory_order_relaxed);
    v->main = main;
    set_current_thread(main);

    v->idle = thread_create(idle_loop, nullptr, 0, 0, 0);
    if (!v->idle) {
        int e = get_errno();
        LOG_ERROR("Failed to create the idle thread of a vcpu ", ERRNO(e));
        set_current_thread(nullptr);
        free(main);
        v->~vcpu();
        free(mem);
        set_errno(e);
        return -1;
    }
    thread_enable_join(v->idle, true);

    // Stealers walk the list and start at a victim's idle thread: the vCPU joins it complete.
    vcpu_list_spinlock.lock();
    if (!vcpu_list_head) {
        v->list_prev = v->list_next = v;
        vcpu_list_head = v;
    } else {
        vcpu* tail = vcpu_list_head->list_prev;
        v->list_prev = tail;
        v->list_next = vcpu_list_head;
        tail->list_next = v;
        vcpu_list_head->list_prev = v;
    }
    vcpu_list_spinlock.unlock();
    refresh_runtime_clock_unless_updater();
    return vcpu_count.fetch_add(1) + 1;
}

void vcpu_wait_for_all_threads() {
    thread* cur = current_thread();
    if (!cur) return;
    vcpu* v = cur->vcpu;
    for (;;) {
        rq_lock(v);
        bool alone = cur->prev == cur->next && v->heap_size == 0 && !__atomic_load_n(&v->standby, __ATOMIC_ACQUIRE);
        rq_unlock(v);
        if (alone) return;
        if (v->heap_size == 0) thread_yield();
        else thread_usleep(deadline_after(1000));
    }
}

bool thread_parked_for_ever(thread* th) {
    th->lock.lock();
    bool parked = th->state.load(std::memory_order_relaxed) == SLEEPING && th->wakeup == DEADLINE_NEVER;
    th->lock.unlock();
    return parked;
}

void vcpu_end_all_threads() {
    thread* cur = current_thread();
    if (!cur) return;
    vcpu* v = cur->vcpu;
    int stuck = 0;
    for (;;) {
        rq_lock(v);
        bool alone = cur->prev == cur->next && v->heap_size == 0 && !__atomic_load_n(&v->standby, __ATOMIC_ACQUIRE);
        // Nothing here can run or come due: only the engine or another OS thread could still wake
        // the sleepers, and the engine has been polled in between (see below).
        bool parked = !alone && cur->next == v->idle && v->idle->next == cur && v->heap_size &&
                      heap_top(v)->wakeup == DEADLINE_NEVER && !__atomic_load_n(&v->standby, __ATOMIC_ACQUIRE);
        rq_unlock(v);
        if (alone) return;
        if (parked && ++stuck >= 2) {
            // Every sleeper left has no deadline (the heap's top has none). Copied first: each
            // interrupt takes its thread out of the heap.
            uint32_t n = v->heap_size;
            auto** ths = static_cast<thread**>(malloc(sizeof(thread*) * n));
            if (ths) {
                for (uint32_t i = 0; i < n; i++) ths[i] = v->sleep_heap[i];
                LOG_WARN("ending a vCPU: ", n, " coroutines wait with no deadline, interrupting them with ECANCELED");
                for (uint32_t i = 0; i < n; i++) thread_interrupt(ths[i], ECANCELED);
                free(ths);
            }
            stuck = 0;
            continue;
        }
        if (!parked) stuck = 0;
        // A sleep (not a yield) lets the idle thread poll the engine, whose events still wake
        // coroutines parked on descriptors.
        if (v->heap_size == 0) thread_yield();
        else thread_usleep(deadline_after(1000));
    }
}

int vcpu_fini() {
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "vcpu not initialized");
    vcpu* v = cur->vcpu;
    vcpu_wait_for_all_threads();
    thread_key_run_destructors(&v->main->arg);

    unlink_vcpu(v);

    v->vstate.store(VCPU_STOPPING, std::memory_order_release);
    thread_join(v->idle);

    wait_for_deferred_wakers(v);
    thread* main = v->main;
    set_current_thread(nullptr);
    main->~thread();
    free(main);
    free(v->sleep_heap);
    v->~vcpu();
    free(v);
    return vcpu_count.fetch_sub(1) - 1;
}

void restore_null_event_engine() {
    vcpu* v = current_vcpu();
    if (!v) return;
    if (v->master != &v->null_engine) {
        MasterEventEngine* old = v->master;
        // Foreign wakers read the engine under the standby lock.
        v->standby_lock.lock();
        v->master = &v->null_engine;
        v->standby_lock.unlock();
        wait_for_deferred_wakers(v);
        delete old;
    }
}

bool is_null_event_engine() {
    vcpu* v = current_vcpu();
    return v && v->master == &v->null_engine;
}

int get_vcpu_count() { return vcpu_count.load(); }

}  // namespace zelkor
