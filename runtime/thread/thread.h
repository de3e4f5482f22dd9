#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/delegate.h"

// The scheduler: cooperative threads (coroutines), `zelkor::thread`, multiplexed on OS threads.
// An OS thread that runs them is a vCPU (vcpu_init, runtime/thread/vcpu.h). A thread runs until it
// yields, sleeps, waits or finishes; nothing preempts it.
//
// Threading contract:
// - Every operation acts on the calling OS thread's vCPU and requires one, except
//   thread_interrupt, wait_queue::wake_one and wait_queue::wake_all, which any OS thread may call
//   (their wakes reach a foreign vCPU through its standby list and the engine's cancel_wait).
// - A thread may resume on another OS thread after thread_migrate: read CURRENT and errno through
//   current_thread() / get_errno() (runtime/common/current.h), never through cached addresses.
// - Results: 0 or a pointer on success, -1 or null with errno set on failure, plus one ERROR line.
//
// Wake-up codes: -1 is a normal wake; ENXIO means a descriptor became ready; EPERM comes from
// thread_shutdown; other users pick EINTR, ECANCELED, EAGAIN. A sleep that reaches its deadline is
// reported as ETIMEDOUT by the waiting primitives.

namespace zelkor {

struct thread;
struct vcpu;
class MasterEventEngine;

// One-byte lock. Held only across a few instructions, never across a switch except where a
// comment says so. A waiter spins briefly, then gives its processor away between looks: when
// runnable OS threads outnumber processors the holder may have been preempted, and spinning on
// would only burn the time slice it needs to run.
struct spinlock {
    std::atomic<uint8_t> v{0};

    void lock() {
        if (v.exchange(1, std::memory_order_acquire)) lock_contended();
    }
    bool try_lock() { return v.exchange(1, std::memory_order_acquire) == 0; }
    void unlock() { v.store(0, std::memory_order_release); }
    bool locked() const { return v.load(std::memory_order_relaxed) != 0; }

    // Adapters for the "function taking the lock as its argument" callbacks.
    static void lock_cb(void* l) { static_cast<spinlock*>(l)->lock(); }
    static void unlock_cb(void* l) { static_cast<spinlock*>(l)->unlock(); }

private:
    void lock_contended();
};

// The lock under which its holder makes a system call that wakes another OS thread, most often
// the very one that comes for the lock next (a vCPU's standby lock: a foreign waker calls the
// vCPU's cancel_wait under it, and the woken vCPU takes the lock to take its threads in). The
// kernel often runs the woken thread on its waker's processor, where it preempts the waker inside
// that call: a taker that spun there would keep the holder from running until the spin ended, and
// one that yielded would hand the processor to whatever else is runnable there, for a whole time
// slice on busy processors. So a taker looks for a few microseconds (a holder running elsewhere
// leaves its call in that time), then sleeps in the kernel until the holder lets go.
struct syscall_spinlock {
    void lock() {
        uint32_t free = 0;
        if (!word_.compare_exchange_strong(free, HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
            lock_contended();
        }
    }
    // The wake follows the release, so it may reach the word after a taker has taken the lock and
    // ended the vCPU that holds it: a futex wake at a freed address wakes nobody, or wakes a
    // waiter of a later futex there early, which every futex wait tolerates (it looks again).
    void unlock() {
        if (word_.exchange(0, std::memory_order_release) == HELD_WITH_SLEEPERS) wake_one();
    }
    bool locked() const { return word_.load(std::memory_order_relaxed) != 0; }

private:
    static constexpr uint32_t HELD = 1;
    static constexpr uint32_t HELD_WITH_SLEEPERS = 2;  // a taker sleeps, or is about to
    void lock_contended();
    void wake_one();
    std::atomic<uint32_t> word_{0};  // 0 free; a futex word
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "the futex word is 32 bits");

// Fair lock: lock takes the next ticket and spins until it is served.
struct ticket_spinlock {
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> serving{0};

    void lock() {
        uint32_t t = next.fetch_add(1, std::memory_order_relaxed);
        while (serving.load(std::memory_order_acquire) != t) __builtin_ia32_pause();
    }
    void unlock() { serving.fetch_add(1, std::memory_order_release); }
};

class spin_guard {
public:
    explicit spin_guard(spinlock& l) : lock_(&l), held_(true) { l.lock(); }
    ~spin_guard() {
        if (held_) lock_->unlock();
    }
    void unlock() {
        if (held_) lock_->unlock();
        held_ = false;
    }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    spinlock* lock_;
    bool held_;
};

// FIFO of sleeping threads: sleepers are appended at the tail of the circular list whose first
// element is `head`; waking takes `head`. Base of every blocking primitive.
struct wait_queue {
    thread* head = nullptr;
    spinlock lock;

    // 0 when woken with -1; -1 ETIMEDOUT at expiry; -1 with any other wake-up code as errno.
    int wait(Deadline deadline);
    // Sleeps in the queue; `unlock(arg)` releases the caller's lock only after the caller is
    // switched out, so a wake between the release and the sleep cannot be lost. A past deadline
    // is found by the next due-sleeper scan. 0 at expiry; -1 when woken, with the wake-up code
    // (-1 for a normal wake) in errno.
    int sleep_unlocking(Deadline deadline, void (*unlock)(void*), void* arg);
    // Any OS thread. The woken thread or null.
    thread* wake_one(int code = -1);
    // Any OS thread. Number woken.
    int wake_all(int code = -1);
    bool empty() const { return __atomic_load_n(&head, __ATOMIC_ACQUIRE) == nullptr; }
};

enum ThreadFlags : uint32_t {
    JOINABLE = 1,
    STEALABLE = 2,
    NO_STEAL = 4,
    SHUTDOWN = 8,
};

enum ThreadState : uint16_t {
    READY = 0,
    RUNNING = 1,
    SLEEPING = 2,
    DONE = 4,
    STANDBY = 8,
};

using thread_entry = void* (*)(void*);

// woke_with of a thread whose last sleep's result has been taken (or that never slept).
constexpr int32_t WAKE_TAKEN = INT32_MIN;

// The record of one coroutine. It lives at the top of the thread's own stack (a vCPU's main
// thread has it on the heap). Fields are owned by the thread's vCPU unless marked otherwise.
struct thread {
    thread* prev;  // links of the run queue, a wait_queue or a standby list; self when in none
    thread* next;
    struct vcpu* vcpu;          // owning vCPU (release store on migration)
    void* saved_sp;             // stack pointer at the last switch-out
    int32_t heap_index;         // index in the owner's sleep heap, -1 when not in it; changed under `lock`
    // Pending wake-up code (0 none). Others store it under `lock`; the owner takes it (exchange)
    // while it runs, without the lock.
    std::atomic<int32_t> error;
    // The code a wake ended the last sleep with (0: its deadline); set by the waker under `lock`
    // before the hand-over, taken (exchanged for WAKE_TAKEN) by the thread when it resumes. A
    // deadline result not yet taken may still be turned into an event by thread_wake_sleep.
    std::atomic<int32_t> woke_with{WAKE_TAKEN};
    wait_queue* waitq;          // queue the thread sleeps in; guarded by that queue's lock
    // ThreadFlags; changed under `lock`, read without it (stealers, the owner).
    std::atomic<uint32_t> flags;
    std::atomic<uint16_t> state;  // ThreadState; release stores where other OS threads read it
    spinlock lock;              // guards state, error, heap membership against other threads
    Deadline wakeup;            // sleep-heap key
    void* arg;                  // entry argument until start; then the ThreadKeyTable*
    uintptr_t entry;            // entry function until the thread returns, then its result
    void* stack_base;           // block from the alloc hook (null for a main thread)
    void* stack_bottom;         // lowest usable address (above the guard page)
    uint64_t stack_size;
    wait_queue joiners;
    // What the thread waits for inside a primitive (reader/writer mode, semaphore units). A field
    // of its own, so that a waiting thread's entry and result words are never touched.
    uint64_t wait_data;
    void* asan_fake_stack;      // sanitizer bookkeeping of the switched-out stack
    void* tsan_fiber;           // the thread sanitizer's context of this stack (its builds only)
};

// Creates a READY thread at the tail of the calling vCPU's run queue. stack_size 0 means 8 MiB;
// reserved_space bytes just below the record belong to the creator (see thread_reserved_space);
// flags: JOINABLE and STEALABLE only. Null with EINVAL (bad reserved_space or flags), ENOSYS
// (no vCPU) or the stack hook's errno.
thread* thread_create(thread_entry entry, void* arg, uint64_t stack_size = 0,
                      uint32_t reserved_space = 0, uint64_t flags = 0);
// The creator's reserved area of a new thread: `reserved_space` bytes ending at the record.
inline void* thread_reserved_space(thread* th, uint32_t reserved_space) {
    return reinterpret_cast<char*>(th) - reserved_space;
}

// 0, or the wake-up code pending for the thread once it runs again. The code stays pending: the
// next sleep or wait returns it at once.
int thread_yield();
// The turn of a thread that busy-waits for work to come from elsewhere (a ring consumer in the
// busy phase of its idle policy, a caller watching for a task's completion): as thread_yield, and
// the vCPU's event engine is polled (without blocking) on this very turn, whatever the cadence of
// a busy vCPU's polls, so that I/O completing for this vCPU runs now instead of up to a
// millisecond later. Outside a vCPU it is sched_yield, and false.
// True when the processors are busy with other work: the vCPU's OS thread lost its processor to
// another thread for a time slice since its last turn (a preemption in a turn of 200 us or more),
// or did so within the last 20 ms. A busy wait should then end and
// sleep: a thread that spins is queued behind the others for a whole time slice when it loses its
// processor (4 ms measured), where a sleeper that is woken runs at once.
// A wait for a producer (SpinWait::producer: a ring consumer between items) is also told to end
// when any thread took its processor since the last turn, even for a moment: that thread is most
// likely the producer itself, woken onto this processor, and a consumer that keeps spinning there
// holds back the very item it waits for until its busy phase ends (measured: a caller woken onto
// its executor's processor handed over its next request 1-1.5 ms late).
enum class SpinWait { completion, producer };
bool thread_yield_spinning(SpinWait kind = SpinWait::completion);
// The deadline of a busy wait for a producer that may last up to max_us (> 0) from now. Once this
// vCPU has woken a thread that sleeps on another OS thread (a caller blocked for its reply), the
// kernel often queues that thread on this very processor, where it cannot run while the waiter
// spins; so a busy wait that begins soon after such a wake ends at most SPIN_AFTER_FOREIGN_WAKE_US
// after it, and the waiter sleeps. Outside a vCPU: max_us from now. `since_wake_ns` (may be null)
// is set to the time from that wake to the clock read that decided, -1 with no such wake.
constexpr uint64_t SPIN_AFTER_FOREIGN_WAKE_US = 256;
Deadline producer_spin_deadline(uint64_t max_us, int64_t* since_wake_ns = nullptr);
// CLOCK_MONOTONIC in nanoseconds, read now (the runtime clock, now_us, moves in coarse steps).
int64_t monotonic_ns();
// Yields to `target` (same vCPU, READY or STANDBY); null yields normally.
int thread_yield_to(thread* target);
// 0 when the deadline passed; -1 with the interrupt's code; EPERM for a SHUTDOWN thread; ENOSYS
// without a vCPU. Deadline 0 only yields.
int thread_usleep(Deadline deadline);
// Relative convenience over thread_usleep.
inline int thread_usleep_for(uint64_t us) { return thread_usleep(deadline_after(us)); }
// As thread_usleep; fn(arg) runs once after the caller has been switched out.
int thread_usleep_defer(Deadline deadline, void (*fn)(void*), void* arg);
// Any OS thread. Wakes a SLEEPING thread with `code` (-1 is reserved for normal wakes). A thread
// that is not sleeping (new, ready, running, on its way to another vCPU) keeps the code pending
// when none is pending yet (the first code wins): its next sleep or wait returns it at once, so
// an interrupt is never lost. Nothing for a finished thread.
void thread_interrupt(thread* th, int code);
// Any OS thread. Ends `th`'s current sleep with `code`, for a waker that fires the very sleep a
// waiter registered for: a thread still SLEEPING is woken as by thread_interrupt; a thread whose
// sleep has already ended by its deadline, and that has not resumed yet, returns `code` from that
// sleep instead (the event came in time); otherwise (woken by something else, running, new) the
// wake is dropped and nothing stays pending. For wakers that cannot fire before the waiter sleeps
// (the waiter's own vCPU), or whose waiter checks its condition under a lock the waker holds and
// that it keeps until it sleeps: the waiter then finds the condition met by itself.
void thread_wake_sleep(thread* th, int code);
// Takes back `code` if it is pending for the calling thread (the interrupt meant for a sleep that
// ended, or never began, before it came); a different pending code is left alone. True if taken.
bool thread_take_back_interrupt(int code);
// Sets or clears SHUTDOWN; a sleeping thread is interrupted with EPERM.
int thread_shutdown(thread* th, bool flag = true);
void thread_enable_join(thread* th, bool flag = true);
// The thread's result once it finished (its stack is freed here); null with ENOSYS when the
// thread is not JOINABLE.
void* thread_join(thread* th);
[[noreturn]] void thread_exit(void* result);
ThreadState thread_get_state(thread* th);
// Moves `th` (CURRENT, or a READY thread of this vCPU) to `target`'s standby list.
int thread_migrate(thread* th, struct vcpu* target);
// Gives back the unused pages below a switched-out thread's stack pointer.
int stack_pages_gc(thread* th);
// Creates up to n joinable threads running entry(arg) and joins them all.
void create_and_join_threads(uint64_t n, thread_entry entry, void* arg, uint64_t stack_size = 0);

// Take n bytes from the low end of CURRENT's stack / give them back. No caller in this system.
void* thread_stack_carve(uint32_t n);
void thread_stack_restore();

// Read-only accessors; null or 0 for a null argument.
inline thread* CURRENT() { return current_thread(); }
struct vcpu* get_vcpu(thread* th);
uint64_t get_sleeping_count(struct vcpu* v);
thread* get_sleeping_thread(struct vcpu* v, uint64_t i);

// Stack allocation hooks (process-wide).
using stack_alloc_fn = void* (*)(void* arg, uint64_t size);
using stack_dealloc_fn = void (*)(void* arg, void* block, uint64_t size);
void set_zelkor_thread_stack_allocator(void* alloc_arg, stack_alloc_fn alloc, void* dealloc_arg,
                                       stack_dealloc_fn dealloc);
void* default_zelkor_thread_stack_alloc(void* arg, uint64_t size);
void default_zelkor_thread_stack_dealloc(void* arg, void* block, uint64_t size);

// Thread-local keys: up to 1024 process-wide keys, a value per thread, destructors run when the
// thread ends. Errors are returned as error numbers, not through errno.
constexpr uint64_t THREAD_KEYS_MAX = 1024;
int thread_key_create(uint64_t* key, void (*destructor)(void*));
int thread_key_delete(uint64_t key);
int thread_setspecific(uint64_t key, void* value);
void* thread_getspecific(uint64_t key);
// Runs the destructors of the table in `*table_field` (null: CURRENT's) and frees it.
void thread_key_run_destructors(void** table_field);

}  // namespace zelkor
