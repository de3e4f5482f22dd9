#include "runtime/io/work-pool.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/common/ylog.h"
#include "runtime/io/task-set.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/ring-queue.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {

namespace {

constexpr uint64_t TASK_STACK = 8ull << 20;
constexpr int64_t IDLE_YIELDS = 256;
constexpr uint64_t IDLE_YIELD_US = 1024;
// How long a worker that left new tasks to the others waits before it looks again, when none of
// its own tasks ends first. Its count of the others' work may have been stale; this bounds what
// that costs.
constexpr uint64_t SHARE_RECHECK_US = 1000;

// A worker's own state, on its loop's stack.
struct Worker {
    std::atomic<uint64_t> running{0};  // its tasks still running
    TaskSet tasks;                     // its task coroutines
    // Set while the loop waits for its share to shrink: the next task of its own to end wakes it.
    std::atomic<bool> waiting{false};
    semaphore share_changed;
};

// What a worker hands a task coroutine; it lives on the worker's stack only until the task has
// copied it (before its first blocking point).
struct TaskRecord {
    Delegate<void> task;
    Worker* worker;
    std::atomic<int64_t>* pool_running;  // the pool's count of running tasks
};

// Whether a worker with `mine` tasks running holds more than its share of the pool's work. Of
// the workers, the one with the fewest tasks never does (it holds at most the average), so some
// worker always takes what is queued; a stale count only delays the others' next look.
bool over_share(int64_t mine, int64_t running_total, int64_t queued, int64_t serving) {
    return serving > 1 && mine * serving > running_total + queued;
}

}  // namespace

struct alignas(64) WorkPool::impl {
    static void* worker_thread_routine(void* pool);
    void main_loop();
    static void* task_entry(void* record);
    // Whether a worker with `mine` tasks running holds more than its share of the work.
    bool over_its_share(uint64_t mine) const;

    spinlock lock;
    std::vector<vcpu*> vcpus;  // guarded by lock
    // Migrations between picking a worker (under lock) and the hand-over to it; a worker that
    // leaves waits for none to be left, so it never ends under a migration that picked it.
    std::atomic<int> migrating{0};
    std::vector<pthread_t> threads;  // owned by the constructing and destroying thread
    std::atomic<uint64_t> rr{0};
    // Tasks running on all workers, and the workers in their loops: a worker takes a new task only
    // while its own running tasks are no more than its share of all the work (running and queued),
    // so that the tasks in flight spread evenly. Each worker's peak of concurrent tasks is what its
    // coroutine stacks and connections grow to; taking whatever the ring held, one worker of two
    // reached nearly all 24 reads in flight, and so did the other, at another moment.
    std::atomic<int64_t> running_total{0};
    std::atomic<int64_t> serving{0};
    WaitableRingQueue<Delegate<void>, 65536> queue;
    // Immutable after construction.
    int32_t thread_mod = 0;
    uint64_t event_flags = 0;
    uint64_t io_flags = 0;
    // Start-up: the constructor may run on a plain OS thread, so these are OS primitives.
    std::mutex start_mutex;
    std::condition_variable start_cond;
    uint64_t started = 0;  // guarded by start_mutex; workers that registered or gave up
    uint64_t failed = 0;   // guarded by start_mutex
    int first_failure = 0;  // guarded by start_mutex; errno of the first worker that gave up
    // Set by the constructor when workers were asked for and none serves: such a pool refuses
    // tasks with this errno instead of queueing them for nobody. Immutable afterwards.
    int refuse_errno = 0;
};

bool WorkPool::impl::over_its_share(uint64_t mine) const {
    return over_share(int64_t(mine), running_total.load(std::memory_order_relaxed), int64_t(queue.queue.size()),
                      serving.load(std::memory_order_relaxed));
}

void* WorkPool::impl::worker_thread_routine(void* p) {
    auto* self = static_cast<impl*>(p);
    if (init(self->event_flags, self->io_flags, ZelkorOptions()) < 0) {
        int e = get_errno();
        LOG_ERROR("failed to init zelkor on a work pool worker ", NAMED{"event_flags", self->event_flags},
                  NAMED{"io_flags", self->io_flags}, ' ', ERRNO(e), ", the worker will not serve");
        {
            std::lock_guard<std::mutex> lk(self->start_mutex);
            self->started++;
            self->failed++;
            if (self->first_failure == 0) self->first_failure = e ? e : EIO;
        }
        self->start_cond.notify_all();
        return nullptr;
    }
    self->main_loop();
    fini();
    return nullptr;
}

void* WorkPool::impl::task_entry(void* record) {
    TaskRecord rec = *static_cast<TaskRecord*>(record);
    thread* self = current_thread();
    rec.worker->tasks.add(self);
    rec.task();
    rec.worker->tasks.remove(self);
    // Relaxed: the shares are only a guide, and a worker that waits for its own looks again soon.
    rec.pool_running->fetch_sub(1, std::memory_order_relaxed);
    if (rec.worker->waiting.exchange(false, std::memory_order_acq_rel)) rec.worker->share_changed.signal(1);
    // Release: the last access to the worker's frame; once it reads 0 the worker may end.
    rec.worker->running.fetch_sub(1, std::memory_order_release);
    return nullptr;
}

void WorkPool::impl::main_loop() {
    vcpu* me = current_vcpu();
    lock.lock();
    vcpus.push_back(me);
    lock.unlock();
    ThreadPool* tp = thread_mod > 0 ? ThreadPool::new_thread_pool(uint32_t(thread_mod), TASK_STACK) : nullptr;
    {
        std::lock_guard<std::mutex> lk(start_mutex);
        started++;
    }
    start_cond.notify_all();

    Worker w;
    std::atomic<uint64_t>& running = w.running;
    serving.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        // A worker with tasks of its own running does not spin: it sleeps and lets them run.
        // Acquire, as below; here it only picks the idle policy.
        uint64_t mine = running.load(std::memory_order_acquire);
        if (mine != 0 && over_its_share(mine)) {
            w.waiting.store(true, std::memory_order_seq_cst);
            // Looked at again once the flag is up, so that a task of its own that ends after this
            // look wakes it.
            if (over_its_share(running.load(std::memory_order_acquire))) {
                (void)w.share_changed.wait(1, deadline_after(SHARE_RECHECK_US));
                refresh_runtime_clock_if_due();
            }
            w.waiting.store(false, std::memory_order_relaxed);
            continue;
        }
        bool busy = mine != 0;
        Delegate<void> task = queue.recv(busy ? QueueIdleOptions{0, 0} : QueueIdleOptions{IDLE_YIELDS, IDLE_YIELD_US});
        if (!task.func) break;

        running.fetch_add(1, std::memory_order_relaxed);  // only the loop adds, before the task starts
        running_total.fetch_add(1, std::memory_order_relaxed);
        TaskRecord rec{task, &w, &running_total};
        thread* th = nullptr;
        if (thread_mod == 0) {
            th = thread_create(&impl::task_entry, &rec, TASK_STACK, 0, 0);
        } else if (thread_mod > 0) {
            PooledThreadControl* ctl = ThreadPool::thread_create(tp, &impl::task_entry, &rec, false);
            if (ctl) th = ctl->th;
        }
        if (th) {
            thread_yield_to(th);
            continue;
        }
        if (thread_mod >= 0) {
            // No coroutine can be made (out of memory): the task must not be lost.
            LOG_ERROR("failed to start a task coroutine, running the task in the worker loop ", ERRNO());
        }
        task();
        running_total.fetch_sub(1, std::memory_order_relaxed);
        running.fetch_sub(1, std::memory_order_relaxed);  // on the loop itself: nothing to publish
    }
    // The others take all that is queued from now on.
    serving.fetch_sub(1, std::memory_order_relaxed);
    // Tasks parked for ever are cancelled: the engine they wait in goes with this worker's vCPU.
    w.tasks.wait_all();
    while (running.load(std::memory_order_acquire) != 0) {  // pairs with task_entry's release
        // thread_yield alone does not refresh the clock when nothing else is runnable, and the
        // tasks may sleep until a deadline.
        refresh_runtime_clock_if_due();
        thread_yield();
    }
    delete tp;
    // Leaves the list only when no migration is between its pick (under the lock) and its
    // hand-over: none can pick this worker afterwards, and none that did is left behind. The
    // unlock is the last touch of the pool, which the destructor may free right after.
    for (;;) {
        lock.lock();
        if (migrating.load(std::memory_order_acquire) == 0) {  // pairs with thread_migrate's release
            vcpus.erase(std::find(vcpus.begin(), vcpus.end(), me));
            lock.unlock();
            break;
        }
        lock.unlock();
        refresh_runtime_clock_if_due();
        thread_usleep(deadline_after(100));
    }
}

WorkPool::WorkPool(size_t vcpu_num, uint64_t event_flags, uint64_t io_flags, int thread_mode) {
    pImpl = new impl();
    pImpl->thread_mod = thread_mode;
    pImpl->event_flags = event_flags;
    pImpl->io_flags = io_flags;
    pImpl->threads.reserve(vcpu_num);
    for (size_t i = 0; i < vcpu_num; i++) {
        pthread_t t;
        int r = pthread_create(&t, nullptr, &impl::worker_thread_routine, pImpl);
        if (r != 0) {
            LOG_ERROR("failed to start a work pool worker thread ", ERRNO(r));
            std::lock_guard<std::mutex> lk(pImpl->start_mutex);
            if (pImpl->first_failure == 0) pImpl->first_failure = r;
            continue;
        }
        pImpl->threads.push_back(t);
    }
    uint64_t made = pImpl->threads.size();
    uint64_t failed;
    int cause;
    {
        std::unique_lock<std::mutex> lk(pImpl->start_mutex);
        pImpl->start_cond.wait(lk, [&] { return pImpl->started >= made; });
        pImpl->started -= made;
        failed = pImpl->failed;
        cause = pImpl->first_failure;
    }
    if (made < vcpu_num || failed) {
        LOG_ERROR(vcpu_num - made + failed, " of ", vcpu_num, " work pool workers failed to start, ",
                  made - failed, " serve ", ERRNO(cause));
    }
    if (vcpu_num > 0 && made == failed) pImpl->refuse_errno = cause ? cause : EIO;
}

int WorkPool::start_error() const { return pImpl->refuse_errno; }

WorkPool::~WorkPool() {
    if (!pImpl) return;
    pImpl->lock.lock();
    size_t n = pImpl->vcpus.size();
    pImpl->lock.unlock();
    for (size_t i = 0; i < n; i++) pImpl->queue.send(Delegate<void>());
    for (pthread_t t : pImpl->threads) {
        int r = pthread_join(t, nullptr);
        if (r != 0) LOG_ERROR("failed to join a work pool worker thread ", ERRNO(r));
    }
    // vCPUs that joined through join_current_vcpu leave on their own threads.
    for (;;) {
        pImpl->lock.lock();
        bool empty = pImpl->vcpus.empty();
        pImpl->lock.unlock();
        if (empty) break;
        sched_yield();
    }
    delete pImpl;
}

int WorkPool::async_call(Delegate<void> task) {
    if (pImpl->refuse_errno) {
        LOG_ERROR_RETURN(pImpl->refuse_errno, -1, "no work pool worker started, the task is refused ",
                         ERRNO(pImpl->refuse_errno));
    }
    pImpl->queue.send(task);
    return 0;
}

namespace {

struct CallRecord {
    Delegate<void> task;
    semaphore done;
};

void call_wrapper(void* p) {
    auto* r = static_cast<CallRecord*>(p);
    r->task();
    r->done.signal(1);
}

struct StdCallRecord {
    Delegate<void> task;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void std_call_wrapper(void* p) {
    auto* r = static_cast<StdCallRecord*>(p);
    r->task();
    // Notified under the mutex: the waiter cannot return (and free the record) before we let go.
    std::lock_guard<std::mutex> lk(r->m);
    r->done = true;
    r->cv.notify_one();
}

}  // namespace

int WorkPool::call(Delegate<void> task) {
    if (!current_thread()) {
        LOG_ERROR_RETURN(ENOSYS, -1, "WorkPool::call needs a runtime thread; use blocking_call_std");
    }
    CallRecord rec;
    rec.task = task;
    if (async_call(Delegate<void>(&rec, &call_wrapper)) != 0) return -1;
    // The task refers to this frame, so the wait must not give up before it signalled, whatever
    // interrupts the waiting coroutine.
    while (rec.done.wait(1, DEADLINE_NEVER) < 0) {
    }
    return 0;
}

int WorkPool::blocking_call_any(Delegate<void> task) {
    return current_thread() ? call(task) : blocking_call_std(task);
}

int WorkPool::blocking_call_std(Delegate<void> task) {
    StdCallRecord rec;
    rec.task = task;
    if (async_call(Delegate<void>(&rec, &std_call_wrapper)) != 0) return -1;
    std::unique_lock<std::mutex> lk(rec.m);
    rec.cv.wait(lk, [&] { return rec.done; });
    return 0;
}

int WorkPool::thread_migrate(thread* th, size_t index) {
    vcpu* target;
    pImpl->lock.lock();
    size_t n = pImpl->vcpus.size();
    if (n == 0) {
        pImpl->lock.unlock();
        LOG_ERROR_RETURN(ENODEV, -1, "no work pool worker to migrate to");
    }
    // Relaxed: the counter only spreads migrations; the target is read under the lock.
    size_t i = index < n ? index : size_t(pImpl->rr.fetch_add(1, std::memory_order_relaxed) % n);
    target = pImpl->vcpus[i];
    // Counted under the lock that the leaving worker takes to leave the list (see main_loop).
    pImpl->migrating.fetch_add(1, std::memory_order_relaxed);
    pImpl->lock.unlock();
    int r = zelkor::thread_migrate(th, target);
    int e = get_errno();
    pImpl->migrating.fetch_sub(1, std::memory_order_release);
    set_errno(e);
    return r;
}

int WorkPool::get_vcpu_num() {
    pImpl->lock.lock();
    int n = int(pImpl->vcpus.size());
    pImpl->lock.unlock();
    return n;
}

RingIdleState WorkPool::idle_state() const { return pImpl->queue.idle_state(); }

int WorkPool::join_current_vcpu() {
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, -1, "join_current_vcpu needs a runtime thread");
    pImpl->main_loop();
    return 0;
}

}  // namespace zelkor
