#pragma once

#include <cstdint>

#include "runtime/common/delegate.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/ring-queue.h"

// An executor runs tasks issued from any OS thread or coroutine on one vCPU of its own, each task
// in a coroutine of its own, so tasks that block interleave there.
//
//   zelkor::Executor ex(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
//   ex.issue({&job, [](void* p) { static_cast<Job*>(p)->run(); }});
//
// Guarantees:
// - Each issued task is called exactly once, on the executor's thread, in a coroutine of its own,
//   in the order in which issues claimed ring slots. The delegate is copied; what its context
//   points to must stay valid until the task is done with it (the issuer waits for that by its
//   own means, usually a semaphore or future the task signals last).
// - A task starts with no thread-local keys; it may block on anything the runtime offers. It must
//   not delete the executor that runs it (the destructor would wait for itself).
// - issue never waits for the task. While the ring (32768 tasks) is full, a coroutine caller
//   yields its coroutine and a plain thread its OS thread, then retries. It fails only when the
//   executor's thread could not be started (nothing would run the task).
// - A task with a null function stops the loop; tasks queued behind it are never called.
// - The destructor returns after every task issued before it has been started and the
//   executor's thread (and with it every task coroutine) has ended. A task still waiting with no
//   deadline when nothing else can wake it (on a descriptor, say) is interrupted with ECANCELED.
// - When the executor's thread cannot initialise the runtime with the given flags, it logs an
//   ERROR line and serves its tasks on a vCPU without an event engine, so that they still run
//   (and whatever needs descriptor waits fails in them) instead of never running.

namespace zelkor {

class ThreadPool;

class Executor {
public:
    // Starts the executor's OS thread and returns at once. The flags and options are those of
    // zelkor::init; the idle options are copied into the ring.
    Executor(uint64_t event_flags, uint64_t io_flags, const ZelkorOptions& options,
             const QueueIdleOptions& idle);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // 0 when queued; -1 with pthread_create's errno (and an ERROR line) when the executor's
    // thread failed to start.
    int issue(Delegate<void> task);
    // 0 while the executor's thread runs with the event engine it was asked for; the errno of
    // the failed initialisation when it serves its tasks without one (EMFILE when no descriptor
    // was left for the engine, say). Settled before the first task runs: tasks may ask it.
    int engine_error() const;
    // How the loop waits on its ring (a snapshot): an idle loop counts as one sleeper once its
    // busy phase has ended.
    RingIdleState idle_state() const;

    // An executor whose loop is a coroutine of the calling vCPU (default idle options). The caller
    // deletes it normally, from a coroutine of that vCPU. Null with ENOSYS when the caller is not
    // a runtime thread, or with thread_create's errno.
    static Executor* serve_on_current_vcpu();

    struct ExecutorImpl;

private:
    Executor() = default;
    ExecutorImpl* impl_ = nullptr;
};

}  // namespace zelkor
