#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/common/delegate.h"

// A fixed set of OS threads, each a vCPU with its own event engine, serving one shared ring of
// tasks (65536 slots). A task runs on whichever worker takes it first: inline on the worker's loop
// (thread mode < 0: one task at a time per worker), in a fresh coroutine with an 8 MiB stack
// (mode 0), or in a coroutine of the worker's own thread pool of `thread_mode` coroutines
// (mode > 0). Tasks on one worker interleave at blocking points; tasks on different workers run in
// parallel. A worker whose own running tasks are more than its share of the pool's work (the
// tasks running on all workers and those queued, over the workers) leaves new tasks to the others
// until one of its own ends, so that each worker's peak of concurrent tasks, and with it the
// coroutine stacks and connections it keeps, stays near its share.
//
// Contract:
// - Any OS thread may queue tasks. Queueing never fails: while the ring is full a coroutine
//   caller yields its coroutine, a plain thread its OS thread, and retries.
// - A task is a Delegate<void>; its result is ignored and it reports its own errors. What its
//   context points to must stay valid until it returns.
// - The destructor stops every worker after the tasks queued before it, waits until every task a
//   worker started has returned, and joins the workers. It must not run on a worker of the pool.
//   Tasks in coroutines (modes >= 0) that all wait with no deadline, where nothing but another OS
//   thread could wake them (on a descriptor, say), are interrupted with ECANCELED; an inline task
//   is the worker loop itself and is waited for.
// - A worker whose runtime initialisation fails logs an ERROR line and does not serve; the
//   constructor still returns, logs how many workers failed, and get_vcpu_num() counts only the
//   workers that serve. When workers were asked for and none serves (a host that refuses the
//   event engine, say), start_error() is the errno of the first failure and every way of queueing
//   a task refuses it with that errno: nothing is queued for nobody to run.

namespace zelkor {

struct thread;
struct RingIdleState;  // runtime/thread/ring-queue.h

class WorkPool {
public:
    WorkPool(size_t vcpu_num, uint64_t event_flags, uint64_t io_flags, int thread_mode);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the task and returns. 0; -1 with start_error() (nothing queued) when no worker
    // serves.
    [[nodiscard]] int async_call(Delegate<void> task);
    // Runs the task on the pool and waits for it to return. The caller must be a coroutine. 0; -1
    // ENOSYS (and nothing queued) on a plain OS thread; -1 with start_error() when no worker serves.
    int call(Delegate<void> task);
    // As call, for any caller: a coroutine waits on a runtime semaphore, a plain thread on a future.
    int blocking_call_any(Delegate<void> task);
    // As call, waiting on a future (blocks the calling OS thread). 0; -1 with start_error() when
    // no worker serves.
    int blocking_call_std(Delegate<void> task);
    // 0 while the pool can run tasks; the errno of the first worker that failed to start when
    // workers were asked for and none serves.
    int start_error() const;

    // Moves `th` (the calling coroutine, or a READY one of the caller's vCPU) to worker `index`, or
    // to the next worker in turn when index is out of range. The result of zelkor::thread_migrate;
    // -1 ENODEV when no worker serves. Not while the destructor runs.
    int thread_migrate(thread* th, size_t index);
    // The number of workers that serve.
    int get_vcpu_num();
    // The calling vCPU joins the pool as one more worker until it takes a null task. 0; -1 ENOSYS
    // when the caller is not a runtime thread.
    int join_current_vcpu();
    // How the workers wait on the shared ring (a snapshot): each idle worker counts as one
    // sleeper once its busy phase has ended.
    RingIdleState idle_state() const;

    struct impl;

private:
    impl* pImpl = nullptr;
};

}  // namespace zelkor
