#include "runtime/fs/exportfs.h"

#include <errno.h>
#include <sched.h>

#include <atomic>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/exportfs-internal.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/ring-queue.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {
namespace fs {

namespace {

constexpr uint64_t RING_SLOTS = 65536;
constexpr uint64_t REQUEST_STACK = 8ull << 20;

// Producers are serialised by push_lock and there is one consumer at a time (the loop while it
// runs, exportfs_fini's drain after it), so a slot needs no sequence word of its own: the
// counters alone say which slots hold requests.
struct ExportRing {
    alignas(64) std::atomic<uint64_t> tail{0};  // written by producers under push_lock
    alignas(64) std::atomic<uint64_t> head{0};  // written by the consumer
    alignas(64) ExportTask item[RING_SLOTS];
    semaphore sem;                              // the idle consumer sleeps here
    std::atomic<uint64_t> idle_consumers{0};
    QueueIdleOptions idle{-1, 1024};
    spinlock push_lock;
};

// Static storage for the life of the process: requests posted while the service is stopped wait
// here, and the counters carry on across restarts.
ExportRing exportfs_ring;

// The service's state. exportfs_loop is read from any thread (vioctl asks whether it runs on the
// service's thread); the rest is touched only on the service's thread.
std::atomic<EventLoop*> exportfs_loop{nullptr};
std::atomic<vcpu*> exportfs_vcpu{nullptr};
ThreadPool* exportfs_pool = nullptr;
ExportTask exportfs_pending;
int32_t exportfs_in_flight = 1;
wait_queue exportfs_in_flight_wq;

bool ring_full(uint64_t t, uint64_t h) { return t != h && ((t ^ h) & (RING_SLOTS - 1)) == 0; }

// One request, or false on an empty ring. Single consumer.
bool ring_pop(ExportTask& out) {
    uint64_t h = exportfs_ring.head.load(std::memory_order_relaxed);  // only this consumer writes it
    // Acquire: the slot's bytes were stored before the producer published tail.
    if (h == exportfs_ring.tail.load(std::memory_order_acquire)) return false;
    out = exportfs_ring.item[h & (RING_SLOTS - 1)];
    // Release: a producer that sees the new head may overwrite the slot just copied.
    exportfs_ring.head.store(h + 1, std::memory_order_release);
    return true;
}

// The consumer's wait: busy-yields the vCPU for up to max_yield_usec, then sleeps on the
// semaphore in 100 ms slices, as the waitable ring's consumers do.
ExportTask exportfs_ring_recv() {
    ExportTask task;
    if (ring_pop(task)) return task;
    thread_yield();
    exportfs_ring.idle_consumers.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fence in exportfs_post
    const QueueIdleOptions& idle = exportfs_ring.idle;
    for (;;) {
        int64_t budget = idle.max_yields;
        refresh_runtime_clock_if_due();
        Deadline until = idle.max_yield_usec ? deadline_after(idle.max_yield_usec) : 0;
        for (;;) {
            if (ring_pop(task)) {
                exportfs_ring.idle_consumers.fetch_sub(1, std::memory_order_relaxed);  // a hint for producers
                return task;
            }
            refresh_runtime_clock_if_due();
            if (budget == 0 || until == 0 || now_us() >= until) break;
            if (budget > 0) budget--;
            thread_yield();
        }
        WaitableRingQueue<ExportTask, 2>::wait_for_signal(exportfs_ring.sem);
    }
}

void* exportfs_op_thread(void*) {
    // Copied before the loop runs again, so that it may fill the slot with the next request.
    ExportTask task = exportfs_pending;
    exportfs_pending = ExportTask();
    if (task.func) task.func(task.ctx);
    if (--exportfs_in_flight == 0) exportfs_in_flight_wq.wake_all();
    return nullptr;
}

int exportfs_wait(void*, EventLoop*) {
    exportfs_pending = exportfs_ring_recv();
    return exportfs_pending.func ? 1 : -1;
}

int exportfs_on_event(void*, EventLoop*) {
    exportfs_in_flight++;
    thread* th = nullptr;
    if (exportfs_pool) {
        PooledThreadControl* ctl = ThreadPool::thread_create(exportfs_pool, &exportfs_op_thread, nullptr, false);
        if (ctl) th = ctl->th;
    } else {
        th = thread_create(&exportfs_op_thread, nullptr, REQUEST_STACK);
    }
    if (!th) {
        // The request is not dropped: it runs in the loop's own coroutine, which holds up the
        // requests behind it until it returns.
        LOG_ERROR("failed to start a coroutine for an exported request, running it in the loop ", ERRNO());
        exportfs_op_thread(nullptr);
        return 0;
    }
    thread_yield_to(th);
    // A pooled coroutine may not have taken its request yet: the slot must not be overwritten.
    while (exportfs_pending.func) thread_yield();
    return 0;
}

template <typename T>
bool failed(T r) {
    if constexpr (std::is_pointer_v<T>) return r == nullptr;
    else if constexpr (std::is_signed_v<T>) return r < 0;
    else return false;
}

template <typename T>
void complete(Object* view, uint32_t operation, T result, AsyncCallback<T> done) {
    AsyncResult<T> r{view, operation, 0, result};
    if (failed(result)) {
        r.error_number = get_errno();
        LOG_DEBUG("failed to perform an action (ID = ", operation, ") ", ERRNO(r.error_number));
    }
    if (!done) return;
    int ret = done(&r);
    if (ret < 0) LOG_ERROR("event notified, but got an error [ret=", ret, "] ", ERRNO(get_errno()));
}

int service_init(const ZelkorOptions&) { return exportfs_init(0); }

// Runtime initialisation starts the service for INIT_IO_EXPORTFS once this file is linked in.
[[maybe_unused]] const bool registered = [] {
    register_io_service(INIT_IO_EXPORTFS, InitService{&service_init, &exportfs_fini});
    return true;
}();

}  // namespace

void exportfs_post(ExportTask task) {
    thread* me = current_thread();
    for (;;) {
        exportfs_ring.push_lock.lock();
        uint64_t t = exportfs_ring.tail.load(std::memory_order_relaxed);  // written only under the lock
        uint64_t h = exportfs_ring.head.load(std::memory_order_acquire);  // the slot was copied out
        if (!ring_full(t, h)) {
            exportfs_ring.item[t & (RING_SLOTS - 1)] = task;
            exportfs_ring.tail.store(t + 1, std::memory_order_release);  // publishes the slot
            break;
        }
        // Full: wait with the lock released, and as a coroutine yield the vCPU: the consumer may be
        // a coroutine of this very vCPU, which a held lock or a yield of the OS thread alone
        // would never let run.
        exportfs_ring.push_lock.unlock();
        if (me) {
            refresh_runtime_clock_if_due();
            thread_yield();
        } else {
            sched_yield();
        }
    }
    // Read after publishing: a consumer that counted itself idle before the request became
    // visible is always seen here (pairs with the fence in exportfs_ring_recv).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (exportfs_ring.idle_consumers.load(std::memory_order_relaxed) != 0) exportfs_ring.sem.signal(1);
    exportfs_ring.push_lock.unlock();
}

int exportfs_init(uint32_t pool_capacity) {
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, -1, "zelkor not initialized");
    if (exportfs_loop.load()) LOG_ERROR_RETURN(EALREADY, -1, "already inited");
    EventLoop* loop = new_event_loop(EventLoopCallback(nullptr, &exportfs_wait),
                                     EventLoopCallback(nullptr, &exportfs_on_event));
    if (!loop) LOG_ERROR_RETURN(EFAULT, -1, "failed to create event loop");
    exportfs_loop.store(loop);
    exportfs_vcpu.store(current_vcpu());
    exportfs_in_flight = 1;
    if (pool_capacity > 0) exportfs_pool = ThreadPool::new_thread_pool(pool_capacity, REQUEST_STACK);
    loop->async_run();
    LOG_INFO(" OK");
    return 0;
}

int exportfs_fini() {
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, -1, "zelkor not initialized");
    EventLoop* loop = exportfs_loop.load();
    if (!loop) LOG_ERROR_RETURN(ENOSYS, -1, "not inited yet");
    exportfs_post(ExportTask());
    while (loop->state() != EventLoop::IDLE) thread_yield();
    exportfs_in_flight--;
    while (exportfs_in_flight != 0) exportfs_in_flight_wq.wait(DEADLINE_NEVER);
    exportfs_vcpu.store(nullptr);
    exportfs_loop.store(nullptr);
    delete loop;
    if (exportfs_pool) {
        delete exportfs_pool;
        exportfs_pool = nullptr;
    }
    // Requests posted after the stop marker: nobody else consumes the ring now.
    ExportTask task;
    while (ring_pop(task)) {
        if (task.func) task.func(task.ctx);
    }
    return 0;
}

bool exportfs_on_service_thread() {
    vcpu* v = current_vcpu();
    return v && exportfs_loop.load() && exportfs_vcpu.load() == v;
}

uint64_t exportfs_queued() {
    return exportfs_ring.tail.load(std::memory_order_acquire) - exportfs_ring.head.load(std::memory_order_acquire);
}

void do_callback(Object* view, uint32_t operation, int64_t result, AsyncDone64 done) {
    complete(view, operation, result, done);
}
void do_callback(Object* view, uint32_t operation, int32_t result, AsyncDone32 done) {
    complete(view, operation, result, done);
}
void do_callback(Object* view, uint32_t operation, uint8_t result, AsyncDoneNone done) {
    complete(view, operation, result, done);
}
void do_callback(Object* view, uint32_t operation, IAsyncFile* result, AsyncDoneFile done) {
    complete(view, operation, result, done);
}
void do_callback(Object* view, uint32_t operation, AsyncDIR* result, AsyncDoneDir done) {
    complete(view, operation, result, done);
}
void do_callback(Object* view, uint32_t operation, struct dirent* result, AsyncDoneEntry done) {
    complete(view, operation, result, done);
}

}  // namespace fs
}  // namespace zelkor
