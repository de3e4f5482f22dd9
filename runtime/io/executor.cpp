#include "runtime/io/executor.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "runtime/common/ylog.h"
#include "runtime/io/task-set.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"

namespace zelkor {

namespace {

constexpr uint64_t TASK_STACK = 8ull << 20;
constexpr uint32_t TASK_POOL_CAPACITY = 32;
// Tasks started per turn of the loop: at most the pool's capacity, so that a round of tasks that
// all return at once never makes a coroutine the pool cannot keep.
constexpr int TASKS_PER_ROUND = 16;
static_assert(TASKS_PER_ROUND <= int(TASK_POOL_CAPACITY));

// What the loop hands a new task coroutine; it lives on the loop's stack only until the task
// has copied it.
struct TaskRecord {
    Delegate<void> task;
    Executor::ExecutorImpl* impl;
};

}  // namespace

struct alignas(64) Executor::ExecutorImpl {
    explicit ExecutorImpl(const QueueIdleOptions& idle) : queue(idle) {}

    static void* launch(void* impl);
    void do_loop();
    static void* run_task(void* record);
    static void* vcpu_loop_entry(void*);

    // Immutable after construction.
    pthread_t thread{};
    bool has_thread = false;  // false when hosted by an existing vCPU (or the thread failed)
    int start_error = 0;      // pthread_create's error when the thread failed to start
    // The errno of the runtime initialisation that failed on the executor's thread, which then
    // serves without an event engine; 0 while it has the one it was asked for. Written by launch
    // before the loop runs any task. Relaxed: a task reads it on the thread that wrote it.
    std::atomic<int> engine_error{0};
    uint64_t event_flags = 0;
    uint64_t io_flags = 0;
    ZelkorOptions options;

    WaitableRingQueue<Delegate<void>, 32768> queue;
    TaskSet tasks;  // the task coroutines running, waited for before the loop ends
    // Tasks started and not finished: while there are any, the loop sleeps instead of
    // busy-waiting for the next task, and its vCPU blocks in its engine (see WaitableRingQueue::recv).
    std::atomic<int32_t> running{0};
    // The loop's task pool while the loop runs; cleared as the loop's very last access to this
    // object, which a hosted executor's destructor waits for.
    std::atomic<ThreadPool*> pool{nullptr};
};

namespace {

// The two words a hosted loop coroutine finds in its reserved space.
struct HostedLoop {
    void (*loop)(Executor::ExecutorImpl*);
    Executor::ExecutorImpl* impl;
};

void run_loop(Executor::ExecutorImpl* impl) { impl->do_loop(); }

}  // namespace

void* Executor::ExecutorImpl::launch(void* p) {
    auto* impl = static_cast<ExecutorImpl*>(p);
    if (init(impl->event_flags, impl->io_flags, impl->options) < 0) {
        int e = get_errno();
        impl->engine_error.store(e > 0 ? e : EIO, std::memory_order_relaxed);
        LOG_ERROR("failed to init zelkor on the executor thread ", NAMED{"event_flags", impl->event_flags},
                  NAMED{"io_flags", impl->io_flags}, ' ', ERRNO(e), ", serving tasks without an event engine");
        if (init(INIT_EVENT_NONE, INIT_IO_NONE, impl->options) < 0) {
            LOG_ERROR("failed to init zelkor on the executor thread, its tasks will not run ", ERRNO());
            return nullptr;
        }
    }
    impl->do_loop();
    fini();
    return nullptr;
}

void* Executor::ExecutorImpl::run_task(void* record) {
    // The loop resumes only after this coroutine ran (see do_loop), so the copy is taken while
    // the record is still valid.
    TaskRecord rec = *static_cast<TaskRecord*>(record);
    zelkor::thread* self = current_thread();
    ExecutorImpl* impl = rec.impl;
    impl->tasks.add(self);
    // Relaxed: the count only shapes the loop's idle policy; the wake-up below is ordered by the
    // ring's sleeper protocol.
    impl->running.fetch_add(1, std::memory_order_relaxed);
    rec.task();
    // The last task done: a loop that sleeps while it waited busy-waits again for the next task.
    if (impl->running.fetch_sub(1, std::memory_order_relaxed) == 1) impl->queue.wake_consumer();
    impl->tasks.remove(self);  // the last touch of the executor
    return nullptr;
}

void Executor::ExecutorImpl::do_loop() {
    ThreadPool* tp = ThreadPool::new_thread_pool(TASK_POOL_CAPACITY, TASK_STACK);
    pool.store(tp, std::memory_order_release);  // read by a hosted executor's destructor
    LOG_INFO("worker start");
    bool stop = false;
    while (!stop) {
        TaskRecord recs[TASKS_PER_ROUND];
        int started = 0;
        Delegate<void> task = queue.recv(queue.idle, &running);
        for (;;) {
            if (!task.func) {
                stop = true;
                break;
            }
            recs[started] = TaskRecord{task, this};
            PooledThreadControl* ctl = ThreadPool::thread_create(tp, &ExecutorImpl::run_task, &recs[started], false);
            if (ctl) {
                started++;
            } else {
                // No coroutine can be made (out of memory): the task must not be lost. The tasks
                // of this round start first, so that tasks still start in issue order.
                LOG_ERROR("failed to start a task coroutine, running the task in the loop ", ERRNO());
                if (started) thread_yield();
                started = 0;
                task();
            }
            if (started == TASKS_PER_ROUND || !queue.queue.pop(task)) break;
        }
        // The task coroutines are now last in the run queue, in issue order, right in front of
        // the loop: one yield runs every ready coroutine and then each new task up to its first
        // blocking point (or to its end) before the loop takes more. So a burst of queued tasks
        // holds at most one round's coroutines (and their 8 MiB stacks) at once, a task that
        // returns at once hands its coroutine straight back to the pool, and the records on this
        // stack are copied before they go out of scope. A round of several tasks costs the loop
        // one switch instead of one per task.
        if (started) thread_yield();
    }
    LOG_INFO("worker finished");
    // Fresh coroutines (the pool's bypass mode) are waited for here too, and tasks parked for
    // ever are cancelled: the engine they wait in goes with this loop's vCPU.
    tasks.wait_all();
    delete tp;  // waits for pooled coroutines still running a task
    pool.store(nullptr, std::memory_order_release);  // after the pool is gone: *this may be freed now
}

void* Executor::ExecutorImpl::vcpu_loop_entry(void*) {
    HostedLoop h = *static_cast<HostedLoop*>(thread_reserved_space(current_thread(), sizeof(HostedLoop)));
    h.loop(h.impl);
    return nullptr;
}

Executor::Executor(uint64_t event_flags, uint64_t io_flags, const ZelkorOptions& options,
                   const QueueIdleOptions& idle) {
    impl_ = new ExecutorImpl(idle);
    impl_->event_flags = event_flags;
    impl_->io_flags = io_flags;
    impl_->options = options;
    int r = pthread_create(&impl_->thread, nullptr, &ExecutorImpl::launch, impl_);
    if (r != 0) {
        LOG_ERROR("failed to start the executor thread, its tasks will not run ", ERRNO(r));
        impl_->start_error = r;
        return;
    }
    impl_->has_thread = true;
}

Executor::~Executor() {
    if (!impl_) return;
    if (impl_->start_error) {
        delete impl_;  // no loop ever ran and no task was accepted
        return;
    }
    impl_->queue.send(Delegate<void>());
    if (impl_->has_thread) {
        int r = pthread_join(impl_->thread, nullptr);
        if (r != 0) LOG_ERROR("failed to join the executor thread ", ERRNO(r));
    } else {
        while (impl_->pool.load(std::memory_order_acquire)) {  // pairs with the loop's last store
            // thread_yield alone does not refresh the clock when nothing else is runnable, and
            // the loop may be waiting for a task that sleeps until a deadline.
            refresh_runtime_clock_if_due();
            thread_yield();
        }
    }
    delete impl_;
}

int Executor::engine_error() const { return impl_->engine_error.load(std::memory_order_relaxed); }

RingIdleState Executor::idle_state() const { return impl_->queue.idle_state(); }

int Executor::issue(Delegate<void> task) {
    if (int e = impl_->start_error) {
        // Nobody would ever run it: the caller must know at once, not wait for it.
        LOG_ERROR_RETURN(e, -1, "the executor's thread failed to start, the task is not queued");
    }
    impl_->queue.send(task);
    return 0;
}

Executor* Executor::serve_on_current_vcpu() {
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, nullptr, "Zelkor not initialized in this thread");
    auto* impl = new ExecutorImpl(QueueIdleOptions());
    thread* th = thread_create(&ExecutorImpl::vcpu_loop_entry, nullptr, TASK_STACK, sizeof(HostedLoop), 0);
    if (!th) {
        ErrnoSaver keep;
        delete impl;
        return nullptr;
    }
    *static_cast<HostedLoop*>(thread_reserved_space(th, sizeof(HostedLoop))) = HostedLoop{&run_loop, impl};
    // The loop creates its pool before this returns, so the destructor finds it running.
    thread_yield_to(th);
    auto* ex = new Executor();
    ex->impl_ = impl;
    return ex;
}

}  // namespace zelkor
