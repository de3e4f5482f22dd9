#include "runtime/fs/exportfs.h"

#include <errno.h>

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

constexpr size_t RING_SLOTS = 65536;
constexpr uint64_t REQUEST_STACK = 8ull << 20;

// The request ring, with a semaphore for the idle consumer. Static storage for the life of the
// process: requests posted while the service is stopped wait here. There is one consumer at a
// time: the loop while it runs, exportfs_fini's drain after it. The consumer busy-yields up to
// 1024 us before it sleeps, so a burst is taken without a wake-up per request, and producers
// signal only a consumer that really sleeps.
WaitableRingQueue<ExportTask, RING_SLOTS> exportfs_ring{QueueIdleOptions{-1, 1024}};

// The service's state. exportfs_loop is read from any thread (vioctl asks whether it runs on the
// service's thread); the rest is touched only on the service's thread.
std::atomic<EventLoop*> exportfs_loop{nullptr};
std::atomic<vcpu*> exportfs_vcpu{nullptr};
ThreadPool* exportfs_pool = nullptr;
ExportTask exportfs_pending;
int32_t exportfs_in_flight = 1;
wait_queue exportfs_in_flight_wq;

void* exportfs_op_thread(void*) {
    // Copied before the loop runs again, so that it may fill the slot with the next request.
    ExportTask task = exportfs_pending;
    exportfs_pending = ExportTask();
    if (task.func) task.func(task.ctx);
    if (--exportfs_in_flight == 0) exportfs_in_flight_wq.wake_all();
    return nullptr;
}

int exportfs_wait(void*, EventLoop*) {
    exportfs_pending = exportfs_ring.recv();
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

// A full ring is waited out by yielding: the coroutine on a runtime thread, so that a consumer
// on the same vCPU (the service's own thread posting from a callback) can free a slot; the OS
// thread otherwise. No lock is held meanwhile.
void exportfs_post(ExportTask task) { exportfs_ring.send(task); }

int exportfs_init(uint32_t pool_capacity) {
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, -1, "zelkor not initialized");
    if (exportfs_loop.load()) LOG_ERROR_RETURN(EALREADY, -1, "already inited");
    EventLoop* loop = new_event_loop(EventLoopCallback(nullptr, &exportfs_wait),
                                     EventLoopCallback(nullptr, &exportfs_on_event));
    if (!loop) LOG_ERROR_RETURN(EFAULT, -1, "failed to create event loop");
    // Two runtime threads may start the service at the same moment: one of them wins.
    EventLoop* none = nullptr;
    if (!exportfs_loop.compare_exchange_strong(none, loop)) {
        delete loop;
        LOG_ERROR_RETURN(EALREADY, -1, "already inited");
    }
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
    while (exportfs_ring.queue.pop(task)) {
        if (task.func) task.func(task.ctx);
    }
    return 0;
}

bool exportfs_on_service_thread() {
    vcpu* v = current_vcpu();
    return v && exportfs_loop.load() && exportfs_vcpu.load() == v;
}

uint64_t exportfs_queued() { return exportfs_ring.queue.size(); }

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
