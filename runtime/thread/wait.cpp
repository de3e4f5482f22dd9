#include <errno.h>
#include <sched.h>
#include <stdlib.h>

#include "runtime/common/ylog.h"
#include "runtime/thread/sched-internal.h"

// Sleeping and waking: the sleep heap, wait queues, interrupts and the standby hand-over to
// another vCPU.

namespace zelkor {
namespace sched {

// ---------------------------------------------------------------------------------------------
// Sleep heap: binary min-heap keyed by wakeup, each thread knowing its index.

static inline void heap_set(vcpu* v, uint32_t i, thread* th) {
    v->sleep_heap[i] = th;
    __atomic_store_n(&th->heap_index, int32_t(i), __ATOMIC_RELAXED);
}

static void sift_up(vcpu* v, uint32_t i) {
    thread* th = v->sleep_heap[i];
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        thread* p = v->sleep_heap[parent];
        if (!(th->wakeup < p->wakeup)) break;  // equal keys keep insertion order
        heap_set(v, i, p);
        i = parent;
    }
    heap_set(v, i, th);
}

static void sift_down(vcpu* v, uint32_t i) {
    thread* th = v->sleep_heap[i];
    uint32_t n = v->heap_size;
    for (;;) {
        uint32_t l = 2 * i + 1;
        if (l >= n) break;
        uint32_t c = l;
        uint32_t r = l + 1;
        if (r < n && v->sleep_heap[r]->wakeup < v->sleep_heap[l]->wakeup) c = r;
        if (!(v->sleep_heap[c]->wakeup < th->wakeup)) break;
        heap_set(v, i, v->sleep_heap[c]);
        i = c;
    }
    heap_set(v, i, th);
}

void heap_insert(vcpu* v, thread* th) {
    if (v->heap_size == v->heap_cap) {
        uint32_t cap = v->heap_cap ? v->heap_cap * 2 : 64;
        auto* h = static_cast<thread**>(realloc(v->sleep_heap, sizeof(thread*) * cap));
        if (!h) {
            // Nothing sensible is left for a scheduler that cannot track its sleepers.
            LOG_FATAL("cannot grow the sleep heap");
            abort();
        }
        v->sleep_heap = h;
        v->heap_cap = cap;
    }
    uint32_t i = v->heap_size++;
    heap_set(v, i, th);
    sift_up(v, i);
}

void heap_remove(vcpu* v, thread* th) {
    int32_t idx = heap_index(th);
    if (idx < 0) return;
    uint32_t i = uint32_t(idx);
    uint32_t last = --v->heap_size;
    __atomic_store_n(&th->heap_index, -1, __ATOMIC_RELAXED);
    if (i == last) return;
    thread* moved = v->sleep_heap[last];
    heap_set(v, i, moved);
    if (i > 0 && moved->wakeup < v->sleep_heap[(i - 1) / 2]->wakeup) sift_up(v, i);
    else sift_down(v, i);
}

// ---------------------------------------------------------------------------------------------
// Wakes

void make_ready_locked(thread* th, int code) {
    th->woke_with.store(code, std::memory_order_relaxed);  // published by the hand-over below
    thread* cur = current_thread();
    vcpu* owner = th->vcpu;
    if (cur && cur->vcpu == owner) {
        th->state.store(READY, std::memory_order_relaxed);
        heap_remove(owner, th);
        rq_lock(owner);
        list_insert_before(cur, th);
        rq_unlock(owner);
    } else {
        // Another OS thread never touches a foreign run queue or sleep heap: the owner takes the
        // thread in from its standby list (and out of its heap) when its engine wait returns.
        th->state.store(STANDBY, std::memory_order_release);
        if (cur) cur->vcpu->foreign_woke_ns = monotonic_ns();
        owner->standby_lock.lock();
        standby_append(owner, th);
        if (!DeferredWakes::defer(owner)) owner->master->cancel_wait();  // under the lock, as in migrate_ready
        owner->standby_lock.unlock();
    }
}

namespace {
thread_local DeferredWakes* t_deferred_wakes = nullptr;
}

DeferredWakes::DeferredWakes() : outermost_(t_deferred_wakes == nullptr) {
    if (outermost_) t_deferred_wakes = this;
}

DeferredWakes::~DeferredWakes() {
    if (!outermost_) return;
    t_deferred_wakes = nullptr;
    for (int i = 0; i < n_; i++) {
        owners_[i]->standby_lock.lock();
        engines_[i]->cancel_wait();
        owners_[i]->standby_lock.unlock();
        // Release: the owner may free the engine once it reads 0.
        owners_[i]->pending_wakers.fetch_sub(1, std::memory_order_release);
    }
}

bool DeferredWakes::defer(vcpu* owner) {
    DeferredWakes* b = t_deferred_wakes;
    if (!b) return false;
    for (int i = 0; i < b->n_; i++) {
        // One cancel_wait after the last append serves every thread appended before it.
        if (b->owners_[i] == owner) return true;
    }
    if (b->n_ == MAX) return false;
    owner->pending_wakers.fetch_add(1, std::memory_order_relaxed);  // ordered by the standby lock
    b->owners_[b->n_] = owner;
    b->engines_[b->n_] = owner->master;
    b->n_++;
    return true;
}

void wait_for_deferred_wakers(vcpu* v) {
    // A waker counts itself under the standby lock: once the lock has been taken here, every
    // waker that appended before is counted, and every later one reads the engine set by now.
    v->standby_lock.lock();
    v->standby_lock.unlock();
    while (v->pending_wakers.load(std::memory_order_acquire) != 0) sched_yield();
}

void thread_interrupt_locked(thread* th, int code) {
    if (wait_queue* q = th->waitq) {
        q->lock.lock();
        list_remove(&q->head, th);
        th->waitq = nullptr;
        q->lock.unlock();
    }
    make_ready_locked(th, code);
}

thread* lock_head(wait_queue* q) {
    for (;;) {
        if (!__atomic_load_n(&q->head, __ATOMIC_ACQUIRE)) return nullptr;
        // Lock the head while the queue lock pins it: a thread leaves a queue only under its own
        // lock, so once both are held it cannot be woken elsewhere, run, finish and be freed.
        // try_lock keeps the queue-then-thread order deadlock-free against sleepers.
        q->lock.lock();
        thread* th = q->head;
        if (!th) {
            q->lock.unlock();
            return nullptr;
        }
        bool got = th->lock.try_lock();
        q->lock.unlock();
        if (got) return th;
        __builtin_ia32_pause();
    }
}

int collect_ready(vcpu* v, thread** out) {
    thread* got = nullptr;
    int n = 0;
    if (__atomic_load_n(&v->standby, __ATOMIC_ACQUIRE)) {
        v->standby_lock.lock();
        thread* list = v->standby;
        __atomic_store_n(&v->standby, nullptr, __ATOMIC_RELEASE);
        v->standby_lock.unlock();
        while (list) {
            thread* th = list;
            list_remove(&list, th);
            th->lock.lock();
            th->state.store(READY, std::memory_order_relaxed);
            heap_remove(v, th);
            th->lock.unlock();
            list_append(&got, th);
            n++;
        }
    }
    if (v->heap_size) {
        refresh_runtime_clock_if_due();
        uint64_t now = now_us();
        while (thread* top = heap_top(v)) {
            if (top->wakeup > now) break;
            top->lock.lock();
            heap_remove(v, top);
            if (top->state.load(std::memory_order_relaxed) == SLEEPING) {
                if (wait_queue* q = top->waitq) {
                    q->lock.lock();
                    list_remove(&q->head, top);
                    top->waitq = nullptr;
                    q->lock.unlock();
                }
                top->state.store(READY, std::memory_order_relaxed);
                top->lock.unlock();
                list_append(&got, top);
                n++;
            } else {
                top->lock.unlock();
            }
        }
    }
    *out = got;
    return n;
}

int vcpu_resume_threads(vcpu* v) {
    thread* got;
    int n = collect_ready(v, &got);
    if (n) {
        rq_lock(v);
        list_splice_before(current_thread(), got);
        rq_unlock(v);
    }
    return n;
}

int sleep_current(thread* self, Deadline d, wait_queue* q, void (*unlock)(void*), void* arg) {
    vcpu* v = self->vcpu;
    if (q) q->lock.lock();
    self->lock.lock();
    // A code that came while this thread was not sleeping ends this sleep before it starts. Read
    // under the thread lock, which interrupters hold to store it, so none slips in between.
    if (int pending = self->error.exchange(0, std::memory_order_relaxed)) {
        self->lock.unlock();
        if (q) q->lock.unlock();
        if (unlock) unlock(arg);
        set_errno(pending);
        return -1;
    }
    // Open this sleep's result: 0 until a wake stores its code (or the deadline leaves it).
    self->woke_with.store(0, std::memory_order_relaxed);
    rq_lock(v);
    thread* next = self->next;
    list_unlink(self);
    // Skip an idle thread that would only yield again (as thread_yield does).
    if (next == v->idle && next->next != next && idle_has_nothing(v, now_us())) next = next->next;
    self->state.store(SLEEPING, std::memory_order_release);
    if (q) {
        list_append(&q->head, self);
        self->waitq = q;
    }
    refresh_runtime_clock_unless_updater();
    self->wakeup = d;
    heap_insert(v, self);
    if (q) q->lock.unlock();
    // The thread lock stays held until this thread is switched out: an interrupter on another
    // OS thread must not move it to a standby list while its registers are still being saved.
    v->pending = SwitchAction{&self->lock, unlock, arg};
    switch_to(v, self, next);
    // The wake that stored the code handed this thread over under locks (run queue or standby
    // list) that order it before this point. A code that came after a deadline wake stays pending
    // for the next sleep. The exchange closes the result against thread_wake_sleep.
    self = current_thread();
    int e = self->woke_with.exchange(WAKE_TAKEN, std::memory_order_relaxed);
    if (e == 0) return 0;
    set_errno(e);
    return -1;
}

int take_pending_code(thread* self) { return self->error.exchange(0, std::memory_order_relaxed); }

}  // namespace sched

using namespace sched;

namespace {

// A SLEEPING thread is woken with the code. Otherwise an interrupt keeps the code pending (the
// first code wins), while a targeted wake only turns a deadline result the thread has not taken
// yet into the code: anything else means the sleep it was meant for is over, or never began.
void wake_with_code(thread* th, int code, bool targeted) {
    if (!th) {
        LOG_ERROR("invalid parameter");
        set_errno(EINVAL);
        return;
    }
    if (th->state.load(std::memory_order_acquire) == DONE) return;
    DeferredWakes wakes;
    th->lock.lock();
    uint16_t st = th->state.load(std::memory_order_relaxed);
    if (st == SLEEPING) {
        thread_interrupt_locked(th, code);
    } else if (st != DONE) {
        // 0 is both an empty pending slot and a deadline result.
        std::atomic<int32_t>& slot = targeted ? th->woke_with : th->error;
        int32_t expected = 0;
        slot.compare_exchange_strong(expected, code, std::memory_order_relaxed);
    }
    th->lock.unlock();
}

}  // namespace

void thread_interrupt(thread* th, int code) { wake_with_code(th, code, false); }

void thread_wake_sleep(thread* th, int code) { wake_with_code(th, code, true); }

bool thread_take_back_interrupt(int code) {
    thread* cur = current_thread();
    if (!cur) return false;
    int32_t expected = code;
    return cur->error.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// wait_queue

int wait_queue::wait(Deadline deadline) {
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    if (deadline == 0 || deadline <= now_us()) {
        thread_yield();
        int e = take_pending_code(current_thread());
        set_errno(e ? e : ETIMEDOUT);
        return -1;
    }
    if (sleep_current(cur, deadline, this, nullptr, nullptr) == 0) {
        set_errno(ETIMEDOUT);
        return -1;
    }
    return get_errno() == -1 ? 0 : -1;
}

int wait_queue::sleep_unlocking(Deadline deadline, void (*unlock)(void*), void* arg) {
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    return sleep_current(cur, deadline, this, unlock, arg);
}

thread* wait_queue::wake_one(int code) {
    DeferredWakes wakes;
    thread* th = lock_head(this);
    if (!th) return nullptr;
    thread_interrupt_locked(th, code);
    th->lock.unlock();
    return th;
}

int wait_queue::wake_all(int code) {
    DeferredWakes wakes;  // one cancel_wait per vCPU for the whole queue
    int n = 0;
    while (wake_one(code)) n++;
    return n;
}

}  // namespace zelkor
