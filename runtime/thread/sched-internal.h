#pragma once

// Scheduler internals shared by thread.cpp, switch.cpp, wait.cpp, vcpu.cpp and sync.cpp. Not for
// use outside runtime/thread.

#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {
namespace sched {

extern uint64_t page_size;
void init_page_size();

// Run-queue lock. The owner sets local_lock, then waits for a stealer to leave. A switch keeps it
// held: the thread that runs next releases it (after_switch), so a stealer never sees a thread
// whose registers are still being saved.
inline void rq_lock(vcpu* v) {
    if (v->vflags & 2) {
        // Stealers may take from this run queue: the store and the load must not be reordered,
        // or the owner and a stealer could both enter (Dekker's pattern with steal_lock).
        v->local_lock.store(1, std::memory_order_seq_cst);
        while (v->steal_lock.load(std::memory_order_seq_cst)) __builtin_ia32_pause();
    } else {
        // Nobody else ever sets steal_lock on a vCPU that cannot be stolen from.
        v->local_lock.store(1, std::memory_order_relaxed);
    }
}
inline void rq_unlock(vcpu* v) { v->local_lock.store(0, std::memory_order_release); }

// Circular doubly linked lists through prev/next; a thread in no list points to itself.
inline void list_unlink(thread* th) {
    th->prev->next = th->next;
    th->next->prev = th->prev;
    th->prev = th->next = th;
}
inline void list_insert_before(thread* pos, thread* th) {
    th->next = pos;
    th->prev = pos->prev;
    pos->prev->next = th;
    pos->prev = th;
}
// Appends `th` to the list whose head is *head.
inline void list_append(thread** head, thread* th) {
    if (!*head) {
        th->prev = th->next = th;
        __atomic_store_n(head, th, __ATOMIC_RELEASE);
    } else {
        list_insert_before(*head, th);
    }
}
// Removes `th` from the list whose head is *head.
inline void list_remove(thread** head, thread* th) {
    if (th->next == th) {
        __atomic_store_n(head, nullptr, __ATOMIC_RELEASE);
    } else {
        if (*head == th) __atomic_store_n(head, th->next, __ATOMIC_RELEASE);
        list_unlink(th);
    }
    th->prev = th->next = th;
}
// Moves the whole list `src` (circular, may be null) in front of `pos` (i.e. at the tail of the
// run queue when pos is CURRENT).
inline void list_splice_before(thread* pos, thread* src) {
    if (!src) return;
    thread* last = src->prev;
    thread* before = pos->prev;
    before->next = src;
    src->prev = before;
    last->next = pos;
    pos->prev = last;
}

// A vCPU's standby list is changed under its standby lock but peeked at without it (an atomic
// load: is there anything?), so its head is only ever written by an atomic store. Each change
// works on a local copy of the head and publishes it.
inline void standby_append(vcpu* v, thread* th) {
    thread* head = v->standby;
    list_append(&head, th);
    __atomic_store_n(&v->standby, head, __ATOMIC_RELEASE);
}

inline void standby_remove(vcpu* v, thread* th) {
    thread* head = v->standby;
    list_remove(&head, th);
    __atomic_store_n(&v->standby, head, __ATOMIC_RELEASE);
}

constexpr uint64_t BUSY_POLL_US = 1000;

// Whether the idle thread would find nothing to do if it ran now: no standby threads, no due
// sleeper, and its engine poll neither due nor asked for. A yield then skips it instead of
// switching to it only to have it yield again.
inline bool idle_has_nothing(vcpu* v, uint64_t now) {
    if (v->engine_poll_wanted) return false;
    if (__atomic_load_n(&v->standby, __ATOMIC_ACQUIRE)) return false;
    if (v->heap_size && v->sleep_heap[0]->wakeup <= now) return false;
    uint64_t last = v->idle_last_poll;
    return now >= last && now - last < BUSY_POLL_US;
}

// Sleep heap of the calling vCPU.
void heap_insert(vcpu* v, thread* th);
void heap_remove(vcpu* v, thread* th);
inline thread* heap_top(vcpu* v) { return v->heap_size ? v->sleep_heap[0] : nullptr; }
inline int32_t heap_index(thread* th) { return __atomic_load_n(&th->heap_index, __ATOMIC_RELAXED); }

// Switches from `old` (CURRENT, whose state and links the caller already set) to `next`, with the
// run-queue lock held. `leaving`: old never resumes (its stack may be freed by v->pending).
// Returns when `old` runs again, with the run-queue lock released and the pending action done.
void switch_to(vcpu* v, thread* old, thread* next, bool leaving = false);
// The thread sanitizer's context of a new thread's stack, made before its first run and destroyed
// once the thread has left its stack for good (no-ops in other builds).
void fiber_create(thread* th);
void fiber_destroy(thread* th);
// What a thread does first whenever it runs again (or for the first time): the sanitizers' side of
// the switch, the release of the run-queue lock and the pending action of the vCPU.
void after_switch(thread* self);

// Takes in the standby list and the due sleepers and links them at the tail of the run queue.
// Returns how many threads were made ready.
int vcpu_resume_threads(vcpu* v);

// Collects standby and due threads into a circular list (not linked to the run queue yet).
int collect_ready(vcpu* v, thread** out);

// Foreign wakes made while one of these is open on the calling OS thread append the thread to its
// vCPU's standby list as always, but call that vCPU's cancel_wait (a system call, which may have
// to wake a sleeping OS thread) only when the outermost one closes, after the caller has let go
// of its locks. Made under the wait primitive's lock and the woken thread's, that call kept them
// held for microseconds, and every worker that came for them meanwhile spun.
// The call is still made under the vCPU's standby lock, taken again for it: the woken OS thread
// cannot take the thread in before the call has returned. When it preempts its waker on a shared
// processor, it finds the lock taken and gives the processor back, so the waker goes on with its
// run instead of handing work over one item at a time (made without the lock, two reading
// processes on two processors made three times as many context switches per object).
// Each deferred wake pins its vCPU (pending_wakers, counted under the standby lock) until its
// cancel_wait is done, so the vCPU cannot take the thread in by itself, run it, end and free its
// engine under the call.
// Open one only where nothing in its extent can switch the calling thread away: a coroutine that
// slept inside would hold back the wakes of every other coroutine of its OS thread.
class DeferredWakes {
public:
    DeferredWakes();
    ~DeferredWakes();
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;
    // Under owner's standby lock, right after the append. False when no batch is open on this OS
    // thread or it is full: the caller then calls cancel_wait itself, still under the lock.
    static bool defer(vcpu* owner);

private:
    static constexpr int MAX = 8;
    vcpu* owners_[MAX];
    MasterEventEngine* engines_[MAX];
    int n_ = 0;
    bool outermost_;
};
// The owner's side: returns once no deferred wake pins `v` (before its engine or record goes).
void wait_for_deferred_wakers(vcpu* v);

// The wake of a locked thread: see thread_interrupt.
void thread_interrupt_locked(thread* th, int code);
// The same for a locked thread already taken out of its wait queue.
void make_ready_locked(thread* th, int code);
// The head of q, locked (the thread's own lock), or null when q is empty.
thread* lock_head(wait_queue* q);

// Queued or plain sleep of CURRENT. q may be null. unlock(arg) runs after the switch (at once
// when a pending code ends the sleep before it starts). 0 at the deadline; -1 with the wake-up
// code in errno.
int sleep_current(thread* self, Deadline d, wait_queue* q, void (*unlock)(void*), void* arg);
// Takes the code pending for CURRENT (0 when none): for callers that report it themselves.
int take_pending_code(thread* self);

// Creates the record of the calling OS thread's own stack (a vCPU's main thread).
thread* make_main_thread(vcpu* v);

}  // namespace sched
}  // namespace zelkor
