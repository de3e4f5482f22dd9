#pragma once


#include <atomic>
#include <cstdint>

#include "runtime/thread/thread.h"

// vCPUs: an OS thread that runs zelkor threads, with its run queue, sleep heap, standby list,
// idle thread and master event engine.

namespace zelkor {

constexpr uint32_t EVENT_READ = 0x1;
constexpr uint32_t EVENT_WRITE = 0x2;
constexpr uint32_t EVENT_ERROR = 0x4;
constexpr uint32_t ONE_SHOT = 0x8000;

// The engine a vCPU's idle thread blocks in. One per vCPU.
class MasterEventEngine {
public:
    virtual ~MasterEventEngine() = default;
    // Parks CURRENT until `fd` is ready for the single interest bit given, or the deadline.
    // 0 when ready; -1 with ETIMEDOUT or an interrupt's code.
    virtual int wait_for_fd(int fd, uint32_t interests, Deadline deadline) = 0;
    // Blocks the OS thread until an event, a cancel_wait or the relative timeout (microseconds)
    // and makes the threads whose events fired ready. The scheduler ignores the result.
    virtual int wait_and_fire_events(uint64_t timeout_us) = 0;
    // Any OS thread: makes a wait_and_fire_events that runs, or will run next, return promptly.
    virtual int cancel_wait() = 0;
};

// The placeholder engine: blocks on a futex word until the timeout (at most 100 ms) or a
// cancel_wait. A cancel_wait that arrives before the wait is remembered in the word, so no wake
// is lost.
class NullEventEngine final : public MasterEventEngine {
public:
    int wait_for_fd(int fd, uint32_t interests, Deadline deadline) override;
    int wait_and_fire_events(uint64_t timeout_us) override;
    int cancel_wait() override;

private:
    // 0: running, 1: notified, 2: blocked in the futex.
    std::atomic<uint32_t> word_{0};
};

// Deferred work that the next thread to run performs on its own stack, once the previous thread
// is completely switched out.
struct SwitchAction {
    spinlock* release_lock = nullptr;    // a thread lock held across the switch
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
};

struct alignas(64) vcpu {
    MasterEventEngine* master;
    uint64_t switch_count;
    // Sleep heap: min-heap keyed by wakeup. Owned by the vCPU's OS thread.
    thread** sleep_heap;
    uint32_t heap_size;
    uint32_t heap_cap;
    std::atomic<uint8_t> local_lock;  // set by the owner around run-queue changes and switches
    std::atomic<uint8_t> steal_lock;  // set by a stealer while it takes threads from the run queue
    uint8_t vflags;                   // bit 0: steals work; bit 1: may be stolen from
    std::atomic<uint8_t> vstate;      // 1 running, 4 stopping
    std::atomic<int32_t> nthreads;
    thread* idle;
    thread* standby;                  // guarded by standby_lock
    syscall_spinlock standby_lock;
    // Foreign wakers that appended to the standby list and have not yet called the engine's
    // cancel_wait (see sched::DeferredWakes): the engine and this record outlive them.
    std::atomic<int32_t> pending_wakers;
    vcpu* list_prev;                  // guarded by vcpu_list_spinlock
    vcpu* list_next;
    NullEventEngine null_engine;
    // Owned by the OS thread: what the next thread runs after a switch.
    SwitchAction pending;
    thread* main;                     // the record of the OS thread's own stack
    uint64_t idle_last_poll;          // runtime clock of the idle thread's last engine poll
    uint64_t yield_ticks;             // yields of this vCPU, switched or not (clock check cadence)
    // Owned by the OS thread: a busy-waiting thread asked for an engine poll on this turn of the
    // run queue (thread_yield_spinning); the idle thread clears it when it polls.
    bool engine_poll_wanted;
    // Owned by the OS thread: its involuntary context switches at the last look, and the runtime
    // clock until which its processor counts as wanted by other work (thread_yield_spinning).
    uint64_t preempted_seen;
    uint64_t contended_until;
    // Owned by the OS thread: CLOCK_MONOTONIC (ns) at its last wake of a thread that sleeps on
    // another OS thread, 0 before the first (producer_spin_deadline).
    int64_t foreign_woke_ns;
};

constexpr uint8_t VCPU_RUNNING = 1;
constexpr uint8_t VCPU_STOPPING = 4;

// Turns the calling OS thread into a vCPU. flags bit 0: this vCPU steals work; bit 1: other vCPUs
// may steal from it. The number of live vCPUs; -1 (no errno change) when the OS thread already is
// one; -1 EINVAL for flags above 3; -1 with the allocation's errno.
int vcpu_init(uint64_t flags = 0);
// Waits for the vCPU's threads, then undoes vcpu_init. Live vCPUs left; -1 ENOSYS without one.
int vcpu_fini();
// Returns when CURRENT's vCPU has no thread left but CURRENT and its idle thread.
void vcpu_wait_for_all_threads();
// As vcpu_wait_for_all_threads, for a vCPU that is ending: once nothing on it can run or come due
// and its engine has been polled, the threads that sleep with no deadline (parked on a descriptor,
// a semaphore, a join) are interrupted with ECANCELED, with one WARN line, and waited for again.
// Sleepers with a deadline are waited for.
void vcpu_end_all_threads();
// Whether `th` sleeps with no deadline right now (any OS thread; `th` must stay alive meanwhile).
bool thread_parked_for_ever(thread* th);
// Deletes CURRENT's vCPU master engine unless it is the embedded null engine, and restores it.
void restore_null_event_engine();
bool is_null_event_engine();
int get_vcpu_count();
inline vcpu* current_vcpu() {
    thread* t = current_thread();
    return t ? t->vcpu : nullptr;
}

}  // namespace zelkor
