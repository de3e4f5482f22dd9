#include "connector/objects/object_mmap.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/common/completion_waiter.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/userfault.h"
#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

using objects_detail::FillResult;
using objects_detail::page_round_up;
using objects_detail::uffd_fill;
using zelkor::LOGGED_PATH;

namespace {

constexpr uint64_t MIB = 1ull << 20;
// A prefetch unit beyond this is taken as this: 24 tasks each holding a buffer of it must fit.
constexpr uint64_t MAX_PREFETCH_UNIT = 1ull << 30;
constexpr int UFD_WORKERS = 2;
constexpr int POOL_THREAD_MODE = 4;  // each worker runs its tasks on 4 pooled coroutines
constexpr uint64_t NAMING_STACK = 8 * MIB;

constexpr zelkor::ZelkorOptions EXECUTOR_OPTIONS{32, 0, 1000, false, false};
constexpr zelkor::QueueIdleOptions EXECUTOR_IDLE{-1, 1024};

std::string u64(uint64_t v) { return std::to_string(v); }

uint64_t clock_us() { return zelkor::refresh_runtime_clock().us; }

// Waits for `n` units however often the wait is interrupted: what signals the semaphore lives in
// memory the waiter frees once it returns, so it must not return early.
void wait_all(zelkor::semaphore& sem, uint64_t n) {
    while (sem.wait(n, zelkor::DEADLINE_NEVER) != 0) zelkor::thread_yield();
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

uint64_t sane_prefetch_unit(uint64_t unit) {
    if (unit == 0) return MIB;
    if (unit > MAX_PREFETCH_UNIT) return MAX_PREFETCH_UNIT;
    return (unit + MIB - 1) & ~(MIB - 1);
}

// Reads the `count` bytes at `at` whole in up to `tries` tries at once: one only when the file
// found the object at another size than it was told, and no further try once `stopped()` says the
// bytes could serve no read. Each failed try that is followed by another writes a WARN line.
// `count`, or the last try's result with *err (EIO for a short read: the reader must not get a
// hole).
template <class Stopped>
ssize_t read_unit(zelkor::fs::IFile* file, const std::string& key, uint8_t* buf, uint64_t count, uint64_t at,
                  int tries, Stopped stopped, int* err) {
    for (int attempt = 1;; attempt++) {
        const ssize_t rc = file->pread(buf, count, off_t(at));
        if (rc == ssize_t(count)) return rc;
        *err = rc < 0 ? zelkor::get_errno() : EIO;
        if (attempt >= tries || !objects_detail::read_worth_retrying(*err) || stopped()) {
            return rc;
        }
        LOG_WARN("failed to pread, retry [key=", LOGGED_PATH(key), "][obj_begin=", at, "][count=", count, "][rc=",
                 int64_t(rc), "] ", zelkor::ERRNO(*err));
    }
}

// Marks the object failed by a read of the mapping that failed (the first failure is kept), with
// the read's ERROR line.
void fail_read(DataObjectMmapRO* object, uint64_t at, uint64_t count, ssize_t rc, int err) {
    const std::string& key = object->key;
    object->record_failure(err, "failed to pread [key=" + key + "][pos=" + u64(at) + "][count=" + u64(count) +
                                    "][rc=" + u64(uint64_t(int64_t(rc))) + "]");
    LOG_ERROR("failed to pread [key=", LOGGED_PATH(key), "][obj_begin=", at, "][count=", count, "][rc=", int64_t(rc),
              "] ", zelkor::ERRNO(err));
}

// ---------------------------------------------------------------------------------------------
// The fault loop

class ObjectUserFdLoopImpl final : public ObjectUserFdLoop {
public:
    ObjectUserFdLoopImpl(const std::string& key, zelkor::fs::IFile* file, void* map_addr, uint64_t size,
                         uint64_t map_len, DataObjectMmapRO* object)
        : file(file), map_addr(reinterpret_cast<uint64_t>(map_addr)), size(size), map_len(map_len), key(key),
          object(object) {}
    ~ObjectUserFdLoopImpl() override;
    int run() override;

    // -1 once closed. Written only by run and the destructor, both on the executor.
    int ufd = -1;

private:
    // One fault handed to a worker; freed by the worker once served.
    struct PageFaultJob {
        ObjectUserFdLoopImpl* loop;
        uint64_t address;
    };

    int wait_readable(zelkor::EventLoop*);
    int on_accept(zelkor::EventLoop*);
    void handle_page_fault(uint64_t address);
    // Reads the unit (FAULT_TRIES tries) and fills it; a unit that cannot be read is filled with
    // zeros and the object marked failed.
    void fetch_unit(uint64_t addr_begin, uint64_t obj_begin, uint64_t count, uint64_t len);
    // Lets the readers held in [addr_begin, addr_begin + len) go without filling the range.
    void release_readers(uint64_t addr_begin, uint64_t len, uint64_t obj_begin);
    int start_workers();

    zelkor::EventLoop* event_loop = nullptr;  // owned; its coroutine runs on the executor
    zelkor::WorkPool* work_pool = nullptr;    // owned; the two "ufd-worker" threads
    // Immutable after construction.
    zelkor::fs::IFile* const file;            // borrowed from the object, which outlives the loop
    const uint64_t map_addr;
    const uint64_t size;                      // the object's size when the loop was made
    const uint64_t map_len;
    const std::string key;
    DataObjectMmapRO* const object;           // failures of fault reads are recorded here
};

int ObjectUserFdLoopImpl::run() {
    ufd = objects_detail::uffd_open();
    int e = zelkor::get_errno();
    LOG_INFO("userfd [ufd=", ufd, "]");
    if (ufd < 0) LOG_ERROR_RETURN(e, -1, "failt to create userfaultfd ", zelkor::ERRNO(e));
    if (objects_detail::uffd_api(ufd) != 0) {
        e = zelkor::get_errno();
        LOG_ERROR_RETURN(e, -1, "failt to UFFDIO_API ", zelkor::ERRNO(e));
    }
    if (objects_detail::uffd_register(ufd, reinterpret_cast<void*>(map_addr), map_len) != 0) {
        e = zelkor::get_errno();
        LOG_ERROR_RETURN(e, -1, "failt to UFFDIO_REGISTER ", zelkor::ERRNO(e));
    }
    // Without an event engine the loop could never see a fault, and every reader would hang.
    zelkor::vcpu* v = zelkor::current_vcpu();
    if (!v || v->master == &v->null_engine) {
        LOG_ERROR_RETURN(ENOSYS, -1, "no event engine to wait for page faults on ", zelkor::ERRNO(ENOSYS));
    }
    if (start_workers() != 0) return -1;
    event_loop = zelkor::new_event_loop(zelkor::EventLoopCallback::bind<&ObjectUserFdLoopImpl::wait_readable>(this),
                                        zelkor::EventLoopCallback::bind<&ObjectUserFdLoopImpl::on_accept>(this));
    if (!event_loop) return -1;
    if (event_loop->async_run() < 0) return -1;
    return 0;
}

int ObjectUserFdLoopImpl::start_workers() {
    // The workers read the file: the object's engine.
    work_pool = new zelkor::WorkPool(UFD_WORKERS, object->event_engine, zelkor::INIT_IO_NONE, POOL_THREAD_MODE);
    // A pool none of whose workers serves would take fault jobs and never run them.
    if (work_pool->get_vcpu_num() < 1) {
        // The workers' own cause (EMFILE, ...), not a stand-in.
        const int e = work_pool->start_error() > 0 ? work_pool->start_error() : EAGAIN;
        LOG_ERROR_RETURN(e, -1, "no ufd worker could start ", zelkor::ERRNO(e));
    }
    // Each worker names itself from a coroutine created here and moved to it before it first
    // runs; the set-up waits until both have, so the names are in place once reads can fault.
    struct Naming {
        zelkor::semaphore done;
    } naming;
    for (int i = 0; i < UFD_WORKERS; i++) {
        zelkor::thread* th = zelkor::thread_create(
            [](void* arg) -> void* {
                name_this_thread("ufd-worker");
                static_cast<Naming*>(arg)->done.signal(1);
                return nullptr;
            },
            &naming, NAMING_STACK);
        if (!th) {
            // The coroutines already created signal a semaphore on this frame: wait for them.
            int e = zelkor::get_errno();
            wait_all(naming.done, uint64_t(i));
            LOG_ERROR_RETURN(e, -1, "failed to create a coroutine to name a ufd worker ", zelkor::ERRNO(e));
        }
        work_pool->thread_migrate(th, size_t(i));
    }
    wait_all(naming.done, UFD_WORKERS);
    return 0;
}

int ObjectUserFdLoopImpl::wait_readable(zelkor::EventLoop*) {
    zelkor::vcpu* v = zelkor::current_vcpu();
    if (v->master->wait_for_fd(ufd, zelkor::EVENT_READ, zelkor::DEADLINE_NEVER) >= 0) return 1;
    return zelkor::get_errno() == ETIMEDOUT ? 0 : -1;
}

int ObjectUserFdLoopImpl::on_accept(zelkor::EventLoop*) {
    constexpr int BATCH = 16;
    objects_detail::UserFault faults[BATCH];
    // Every message queued now is taken: the engine's wait is armed once per wake-up, so a
    // message left behind would wait for the next fault.
    for (bool first = true;; first = false) {
        bool eof = false;
        int n = objects_detail::uffd_read_faults(ufd, faults, BATCH, &eof);
        if (n < 0) {
            int e = zelkor::get_errno();
            if (eof) {
                LOG_ERROR("EOF on userfaultfd ", zelkor::ERRNO(e));
            } else if (first || e != EAGAIN) {
                LOG_DEBUG("failed to read userfaultfd msg");
            }
            return 0;
        }
        for (int i = 0; i < n; i++) {
            auto* job = new PageFaultJob{this, faults[i].address};
            // Cannot be refused: start_workers checked that a worker serves.
            (void)work_pool->async_call(zelkor::Delegate<void>(job, [](void* p) {
                auto* j = static_cast<PageFaultJob*>(p);
                j->loop->handle_page_fault(j->address);
                delete j;
            }));
        }
    }
}

void ObjectUserFdLoopImpl::handle_page_fault(uint64_t address) {
    const uint64_t offset = address - map_addr;
    if (address < map_addr || offset >= map_len) {
        // The kernel reports faults of the registered range only.
        LOG_ERROR("page fault outside the mapping [addr=", reinterpret_cast<void*>(address), "]");
        return;
    }
    const uint64_t obj_begin = offset & ~(DataObjectMmapRO::FAULT_UNIT - 1);
    const uint64_t addr_begin = map_addr + obj_begin;
    const uint64_t count = std::min(DataObjectMmapRO::FAULT_UNIT, size - obj_begin);
    const uint64_t len = page_round_up(count);
    LOG_DEBUG("handle zeb page fault [addr=", reinterpret_cast<void*>(address), "][offset=", offset,
              "][addr_begin=", reinterpret_cast<void*>(addr_begin), "][obj_begin=", obj_begin, "][count=", count, "]");

    const uint64_t start = clock_us();
    if (object->current_size() < 0) {
        // The object has failed: every read of it fails from now on, so a unit fetched for it
        // would be thrown away, and behind a store that fails every request each unit cost its
        // own tries (thousands of doomed requests for a large object, the reader held through
        // all of them). The reader is let go at once; it learns the failure from the object.
        release_readers(addr_begin, len, obj_begin);
    } else {
        fetch_unit(addr_begin, obj_begin, count, len);
    }
    LOG_AUDIT("ufd:read [key=", LOGGED_PATH(key), "][offset=", obj_begin, "][count=", count, "][latency=",
              clock_us() - start, "]");
}

void ObjectUserFdLoopImpl::release_readers(uint64_t addr_begin, uint64_t len, uint64_t obj_begin) {
    if (objects_detail::uffd_release(ufd, addr_begin, len) != 0) {
        LOG_ERROR("failed to wake the readers of a range [key=", LOGGED_PATH(key), "][pos=", obj_begin, "] ",
                  zelkor::ERRNO());
    }
}

void ObjectUserFdLoopImpl::fetch_unit(uint64_t addr_begin, uint64_t obj_begin, uint64_t count, uint64_t len) {
    // On the coroutine's own stack (8 MiB): serving a fault allocates nothing.
    alignas(objects_detail::PAGE) uint8_t buf[DataObjectMmapRO::FAULT_UNIT];
    int e = 0;
    // A failure recorded meanwhile (another fault's, the prefetch's) ends the tries too: the
    // bytes could serve no read.
    const ssize_t rc = read_unit(file, key, buf, count, obj_begin, DataObjectMmapRO::FAULT_TRIES,
                                 [this] { return object->current_size() < 0; }, &e);
    if (rc != ssize_t(count)) {
        // The held reader must be let go with something; never with what the stack held.
        memset(buf, 0, len);
        fail_read(object, obj_begin, count, rc, e);
    }
    // The tail of the last page lies beyond the object: zeros, not stack bytes.
    if (rc == ssize_t(count) && len > count) memset(buf + count, 0, len - count);

    FillResult fill;
    if (uffd_fill(ufd, addr_begin, buf, len, &fill) != 0 && fill.err != EAGAIN) {
        LOG_ERROR("failed to ioctl copy [c.dst=", addr_begin, "][c.copy=", fill.copy, "][c.len=", len, "] ",
                  zelkor::ERRNO(fill.err));
        // The reader stays held in the kernel until some fill covers its page, and none may come
        // (a fill the kernel refuses for want of memory fails again at every try): it is let go
        // over the zero page, the object marked failed first so that it learns why.
        object->record_failure(fill.err, "failed to fill the mapping [key=" + key + "][pos=" + u64(obj_begin) +
                                             "][count=" + u64(count) + "]");
        release_readers(addr_begin, len, obj_begin);
    }
}

ObjectUserFdLoopImpl::~ObjectUserFdLoopImpl() {
    LOG_INFO("destruct ObjectUserFdLoopImpl");
    // The loop stops first, so that no fault is handed to a pool that is going away; the pool
    // then runs the jobs already queued, each of which fills its unit and so lets its reader go.
    if (event_loop) {
        event_loop->stop();
        delete event_loop;
        event_loop = nullptr;
    }
    if (work_pool) {
        delete work_pool;
        work_pool = nullptr;
    }
    if (ufd >= 0) {
        if (objects_detail::uffd_unregister(ufd, reinterpret_cast<void*>(map_addr), map_len) != 0) {
            LOG_ERROR("failed to UFFDIO_UNREGISTER [key=", LOGGED_PATH(key), "] ", zelkor::ERRNO());
        }
        if (::close(ufd) != 0) LOG_ERROR("failed to close userfaultfd [ufd=", ufd, "] ", zelkor::ERRNO());
        ufd = -1;
    }
    LOG_INFO("destruct ObjectUserFdLoopImpl done");
}

// ---------------------------------------------------------------------------------------------
// The prefetch pass

// Made by init, owned and freed by the pass task on the executor.
struct PrefetchPass {
    int ufd;
    uint64_t size;
    uint64_t map_addr;
    uint64_t unit;
    int32_t concurrency;
    zelkor::fs::IFile* file;
    zelkor::semaphore* done;     // the object's prefetch_done, signalled last
    // The object's prefetch_stop: set by close or by a recorded failure, after which no task
    // starts another unit.
    const std::atomic<bool>* stop;
    zelkor::WorkPool* pool;
    // A unit that fails to read fails the object, as a fault's read does.
    DataObjectMmapRO* object;
    // Relaxed fetch-and-add: it only hands out distinct offsets; the bytes read at them reach
    // the mapping through the kernel, not through this counter.
    std::atomic<uint64_t> next_offset{0};
    zelkor::semaphore tasks_done;

    static void run_task(void* arg);
    static void run_pass(void* arg);
};

// One of `concurrency` tasks on the prefetch pool: takes units in increasing offset order until
// none is left or the pass is stopped. A unit that does not read whole fails the object, as a
// fault's would, which stops the pass: skipping it instead left the object whole to its readers,
// and behind a store that fails every request each remaining unit cost requests of its own
// (hundreds for a large object). It is read once, with the file's own retries (the store's):
// tries of the object's own in each task in flight would multiply the requests a failing store
// receives.
void PrefetchPass::run_task(void* arg) {
    auto* p = static_cast<PrefetchPass*>(arg);
    auto* buf = static_cast<uint8_t*>(aligned_alloc(objects_detail::PAGE, p->unit));
    if (!buf) {
        LOG_ERROR("no memory for a prefetch buffer [size=", p->unit, "] ", zelkor::ERRNO(ENOMEM));
    }
    // Relaxed: the flag only ends the loop; nothing written before it is read after.
    while (buf && !p->stop->load(std::memory_order_relaxed)) {
        const uint64_t o = p->next_offset.fetch_add(p->unit, std::memory_order_relaxed);
        if (o >= p->size) break;
        const uint64_t n = std::min(p->unit, p->size - o);
        int e = 0;
        const ssize_t rc = read_unit(p->file, p->object->key, buf, n, o, 1, [] { return true; }, &e);
        if (rc != ssize_t(n)) {
            // Stopped meanwhile: by an earlier failure, which stays the object's, or by close, which
            // cut this read short; that is no failure of the object, which a read after close
            // sets up anew.
            if (!p->stop->load(std::memory_order_relaxed)) fail_read(p->object, o, n, rc, e);
            continue;
        }
        const uint64_t len = page_round_up(n);
        if (len > n) memset(buf + n, 0, len - n);
        FillResult fill;
        if (uffd_fill(p->ufd, p->map_addr + o, buf, len, &fill) != 0 && fill.err != EAGAIN) {
            LOG_ERROR("failed to ioctl copy [c.dst=", p->map_addr + o, "][c.copy=", fill.copy, "][c.len=", len, "] ",
                      zelkor::ERRNO(fill.err));
        }
    }
    free(buf);
    p->tasks_done.signal(1);  // last touch of the pass
}

void PrefetchPass::run_pass(void* arg) {
    auto* p = static_cast<PrefetchPass*>(arg);
    LOG_INFO("object prefetch started");
    const uint64_t start = clock_us();
    // Cannot be refused: make_prefetch_pool_task keeps only a pool whose workers serve.
    for (int32_t i = 0; i < p->concurrency; i++) {
        (void)p->pool->async_call(zelkor::Delegate<void>(p, &PrefetchPass::run_task));
    }
    wait_all(p->tasks_done, uint64_t(p->concurrency));
    LOG_INFO("object prefetch done, time cost ", zelkor::FIXED(double(clock_us() - start) / 1000 / 1000, 4), " s");
    zelkor::semaphore* done = p->done;
    delete p;
    done->signal(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The object

DataObjectMmapRO::DataObjectMmapRO(std::string_view key, int64_t size, std::string_view label,
                                   zelkor::fs::IFileSystem* fs, uint64_t prefetch_unit, int32_t prefetch_concurrency,
                                   int32_t prefetch_worker, uint64_t event_engine)
    : IDataObjectRO(key, size, label),
      fs(fs),
      event_engine(event_engine),
      prefetch_unit(sane_prefetch_unit(prefetch_unit)),
      prefetch_concurrency(std::max(prefetch_concurrency, 0)),
      prefetch_worker(std::max(prefetch_worker, 1)) {
    // Values that could not make progress (a unit of 0 bytes never advances, a unit that is not
    // whole pages cannot be filled, a pool without workers never ends the pass) are adjusted.
    if (this->prefetch_unit != prefetch_unit) {
        LOG_WARN("prefetch unit is not a whole number of MiB, using ", this->prefetch_unit, " [key=", LOGGED_PATH(key),
                 "][prefetch_unit=", prefetch_unit, "]");
    }
    if (this->prefetch_concurrency != prefetch_concurrency) {
        LOG_WARN("negative prefetch concurrency, prefetch off [key=", LOGGED_PATH(key), "][prefetch_concurrency=",
                 prefetch_concurrency, "]");
    }
    if (this->prefetch_worker != prefetch_worker) {
        LOG_WARN("prefetch needs a worker, using 1 [key=", LOGGED_PATH(key), "][prefetch_worker=", prefetch_worker,
                 "]");
    }
    LOG_INFO("construct DataObjectMmapRO [key=", LOGGED_PATH(key), "][size=", size, "][prefetch_unit=",
             this->prefetch_unit, "][prefetch_concurrency=", this->prefetch_concurrency, "][prefetch_worker=",
             this->prefetch_worker, "]");
}

DataObjectMmapRO::~DataObjectMmapRO() { close(); }

int64_t DataObjectMmapRO::readable(int64_t s) const {
    // set_size (or Python's size property) may name a length beyond what was mapped; bytes past
    // the mapping do not exist, and an empty object has no mapping to read from at all.
    return map_addr ? std::min(s, int64_t(mapped_size_)) : 0;
}

void DataObjectMmapRO::record_failure(int err, std::string text) {
    if (err <= 0) err = EIO;
    std::lock_guard<std::mutex> g(fail_lock_);
    if (current_size() < 0) return;
    label = std::move(text);
    // Release: a reader that sees the negative size sees the label written before it.
    std::atomic_ref<int64_t>(size).store(-int64_t(err), std::memory_order_release);
    // Every later read fails, so the units the prefetch pass has not started would serve nobody.
    // Relaxed, as close's store: the flag only ends the pass's loop.
    prefetch_stop.store(true, std::memory_order_relaxed);
}

void DataObjectMmapRO::set_size(int64_t s) {
    std::lock_guard<std::mutex> g(fail_lock_);
    if (current_size() < 0) return;
    // Release, as record_failure's store: readers load `size` with acquire.
    std::atomic_ref<int64_t>(size).store(s, std::memory_order_release);
    // Relaxed, as record_failure's: the flag only ends the pass's loop.
    if (s < 0) prefetch_stop.store(true, std::memory_order_relaxed);
}

std::string DataObjectMmapRO::label_text() const {
    std::lock_guard<std::mutex> g(fail_lock_);
    return label;
}

void DataObjectMmapRO::assign_label(std::string text) {
    std::lock_guard<std::mutex> g(fail_lock_);
    if (current_size() < 0) return;
    label = std::move(text);
}

int DataObjectMmapRO::setup_task() {
    name_this_thread("obj-executor");
    LOG_DEBUG("open zeb: ", LOGGED_PATH(key), ", pid: ", getpid(), " [this=", static_cast<const void*>(this), "]");
    // An executor that could not make its event engine (no descriptor left for it, say) serves
    // without one, and every step below that waits for a descriptor (the fault loop, a file of
    // the io_uring engine) would then fail with ENOSYS, hiding the cause.
    if (const int e = executor->engine_error()) {
        LOG_ERROR_RETURN(e, -1, "no event engine for the object's executor ", zelkor::ERRNO(e));
    }
    file = open_object_file(fs, key, O_RDONLY);
    if (!file) LOG_ERRNO_RETURN(-1, "failed to open zeb: ", LOGGED_PATH(key), ' ', zelkor::ERRNO());
    int64_t s = current_size();
    if (s > 0) {
        {
            // A file that does not know the request refuses it; reads then go by the file's size.
            zelkor::ErrnoSaver keep;
            file->ioctl(zelkor::fs::IOCTL_SET_SIZE, s);
        }
        // The mapping is made at this size, which is only a claim about the object: one far
        // beyond it failed the mapping with ENOMEM, or had a reader fill gigabytes of zeros before
        // a fault read found the object shorter. The file settles it first; one that keeps no
        // claim, or a read that could not tell, leaves it to the fault reads and their retries,
        // and to the first read at the end (hold_end).
        const int held = file->ioctl(zelkor::fs::IOCTL_HOLD_SIZE) == 0 ? 0 : zelkor::get_errno();
        if (held == EBADMSG) {
            LOG_ERROR_RETURN(EBADMSG, -1, "object is not the size given [key=", LOGGED_PATH(key), "][size=", s, "] ",
                             zelkor::ERRNO(EBADMSG));
        }
        end_held_ = held == 0 || held == ENOSYS;
    } else {
        struct stat st {};
        if (file->fstat(&st) != 0) LOG_ERRNO_RETURN(-1, "failed to stat zeb: ", LOGGED_PATH(key), ' ', zelkor::ERRNO());
        s = st.st_size;
        set_size(s);
        hold_stat_size(file, st);
    }
    LOG_INFO("zeb file size: ", s);
    // An empty object (an empty checkpoint) is valid; there is nothing to map.
    if (s == 0) return 0;
    const uint64_t len = page_round_up(uint64_t(s));
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) LOG_ERRNO_RETURN(-1, "mmap failed ", zelkor::ERRNO());
    map_addr = m;
    map_len_ = len;
    mapped_size_ = uint64_t(s);
    LOG_INFO("mmap addr: ", uint64_t(reinterpret_cast<uintptr_t>(m)), " len: ", len);
    loop = new ObjectUserFdLoopImpl(key, file, m, uint64_t(s), len, this);
    return loop->run();
}

void DataObjectMmapRO::make_prefetch_pool_task() {
    prefetch_pool = new zelkor::WorkPool(size_t(prefetch_worker), event_engine, zelkor::INIT_IO_NONE,
                                         POOL_THREAD_MODE);
    // Without a serving worker the pass would never end, and close waits for it.
    if (prefetch_pool->get_vcpu_num() < 1) {
        LOG_WARN("no prefetch worker could start, prefetch off [key=", LOGGED_PATH(key), "]");
        delete prefetch_pool;
        prefetch_pool = nullptr;
        return;
    }
    prefetch_pool->call(zelkor::Delegate<void>(nullptr, [](void*) { name_this_thread("obj-prefetch"); }));
}

int DataObjectMmapRO::init() {
    if (map_addr) {
        if (init_pid_ == getpid()) return 0;
        // A child's copy of the mapping is not served: its unfilled pages would read as zeros.
        if (current_size() >= 0) {
            record_failure(EIO, "mapped object was initialised in another process [key=" + key + "][pid=" +
                                    std::to_string(init_pid_) + "]");
            LOG_ERROR(LOGGED_PATH(label));
        }
        zelkor::set_errno(failure_errno());
        return -1;
    }
    if (empty_) return 0;
    if (current_size() < 0) {
        zelkor::set_errno(failure_errno());
        return -1;
    }
    if (!fs) {
        record_failure(ENOSYS, "fs can't be nullptr [key=" + key + "]");
        LOG_ERROR(LOGGED_PATH(label));
        zelkor::set_errno(ENOSYS);
        return -1;
    }
    // Cleared before any fault can be served: a failure recorded from then on must stop the pass.
    prefetch_stop.store(false, std::memory_order_relaxed);
    executor = new zelkor::Executor(event_engine, zelkor::INIT_IO_NONE, EXECUTOR_OPTIONS, EXECUTOR_IDLE);
    if (run_on_executor(executor, [this] { return setup_task(); }) < 0) {
        int e = zelkor::get_errno();
        if (e <= 0) e = EIO;
        close();
        record_failure(e, "failed to init object [key=" + key + "]");
        LOG_ERROR(LOGGED_PATH(label), zelkor::ERRNO(e));
        zelkor::set_errno(e);
        return -1;
    }
    init_pid_ = getpid();
    opened_ = true;
    if (!map_addr) {
        // Empty: keep nothing running for it.
        teardown();
        empty_ = true;
        return 0;
    }
    run_on_executor(executor, [this] {
        make_prefetch_pool_task();
        return 0;
    });
    if (!prefetch_pool) return 0;
    auto* pass = new PrefetchPass{};
    pass->ufd = static_cast<ObjectUserFdLoopImpl*>(loop)->ufd;
    pass->size = uint64_t(current_size());
    pass->map_addr = reinterpret_cast<uint64_t>(map_addr);
    pass->unit = prefetch_unit;
    pass->concurrency = prefetch_concurrency;
    pass->file = file;
    pass->done = &prefetch_done;
    pass->stop = &prefetch_stop;
    pass->pool = prefetch_pool;
    pass->object = this;
    if (executor->issue(zelkor::Delegate<void>(pass, &PrefetchPass::run_pass)) != 0) {
        // No pass will signal its end: faults alone serve the reads.
        LOG_WARN("prefetch not started, the executor refused it [key=", LOGGED_PATH(key), "] ", zelkor::ERRNO());
        delete pass;
        prefetch_done.signal(1);
    }
    return 0;
}

int DataObjectMmapRO::hold_end(uint64_t count) {
    if (count == 0 || end_held_ || !map_addr || pos < int64_t(mapped_size_)) return 0;
    // On the executor, as every call of the file: the caller's thread may not be one of the
    // runtime's.
    if (run_on_executor(executor, [this] { return hold_told_end(file, FAULT_TRIES); }) == 0) {
        end_held_ = true;
        return 0;
    }
    int e = zelkor::get_errno();
    if (e <= 0) e = EIO;
    record_failure(e, "failed to hold the object's end [key=" + key + "][pos=" + u64(uint64_t(pos)) + "]");
    LOG_ERROR("failed to hold the object's end [key=", LOGGED_PATH(key), "][pos=", pos, "] ", zelkor::ERRNO(e));
    zelkor::set_errno(failure_errno());
    return -1;
}

int64_t DataObjectMmapRO::seek(int64_t offset, int whence) {
    // 0 before the set-up is "unknown", no length to count from: set up and learn it.
    if (whence == 2 && !map_addr && !empty_ && current_size() == 0 && init() != 0) return -1;
    return IDataObjectRO::seek(offset, whence);
}

IBuffer* DataObjectMmapRO::read(uint64_t count) {
    if (init() != 0) return nullptr;
    const int64_t s = current_size();
    if (s < 0) {
        zelkor::set_errno(failure_errno());
        return nullptr;
    }
    const uint64_t n = std::min(count, objects_detail::bytes_left(pos, readable(s)));
    if (n == 0) return hold_end(count) == 0 ? new_mem_buffer_view(nullptr, 0) : nullptr;
    IBuffer* view = new_mem_buffer_view(static_cast<uint8_t*>(map_addr) + pos, n);
    pos += int64_t(n);
    return view;
}

int64_t DataObjectMmapRO::readinto(void* buffer, uint64_t count) {
    if (init() != 0) return -1;
    int64_t s = current_size();
    if (s < 0) {
        LOG_ERROR(LOGGED_PATH(label));
        zelkor::set_errno(failure_errno());
        return -1;
    }
    const uint64_t n = std::min(count, objects_detail::bytes_left(pos, readable(s)));
    if (n == 0) return hold_end(count) == 0 ? 0 : -1;
    // Faults are served while this copy runs; a fault read that failed shows only in `size`.
    memcpy(buffer, static_cast<const uint8_t*>(map_addr) + pos, n);
    s = current_size();
    if (s < 0) {
        LOG_ERROR(LOGGED_PATH(label));
        zelkor::set_errno(failure_errno());
        return -1;
    }
    pos += int64_t(n);
    return int64_t(n);
}

void DataObjectMmapRO::close_task() {
    if (prefetch_pool) {
        // Nobody may read the mapping once it is closed, so the units not started yet are of no
        // use: the pass ends with the reads in flight instead of fetching the rest of the object,
        // which on a store that stalls every read took the read timeout once per unit (hours for
        // a large checkpoint, with the caller blocked in close all along).
        prefetch_stop.store(true, std::memory_order_relaxed);
        wait_all(prefetch_done, 1);
        delete prefetch_pool;
        prefetch_pool = nullptr;
    }
    if (loop) {
        delete loop;
        loop = nullptr;
    }
    if (file) {
        delete file;
        file = nullptr;
    }
}

void DataObjectMmapRO::teardown_in_child() {
    // The executor, the pools and the loop belong to threads of the parent, and the file may
    // too: deleting them here would wait for threads that do not exist. They are left as they
    // are; only this process's mapping and descriptor go.
    if (loop) {
        ::close(static_cast<ObjectUserFdLoopImpl*>(loop)->ufd);
        loop = nullptr;
    }
    executor = nullptr;
    prefetch_pool = nullptr;
    file = nullptr;
}

void DataObjectMmapRO::teardown() {
    if (executor) {
        if (init_pid_ != 0 && init_pid_ != getpid()) {
            teardown_in_child();
        } else {
            zelkor::ErrnoSaver keep;
            run_on_executor(executor, [this] {
                close_task();
                return 0;
            });
            delete executor;
            executor = nullptr;
        }
    }
    if (map_addr) {
        if (munmap(map_addr, map_len_) != 0) LOG_ERROR("munmap failed [key=", LOGGED_PATH(key), "] ", zelkor::ERRNO());
        map_addr = nullptr;
        map_len_ = 0;
        mapped_size_ = 0;
    }
    end_held_ = false;
    empty_ = false;
    init_pid_ = 0;
}

int DataObjectMmapRO::close() {
    LOG_INFO("close DataObjectMmapRO, munmap addr: ", uint64_t(reinterpret_cast<uintptr_t>(map_addr)));
    teardown();
    LOG_INFO("close DataObjectMmapRO done");
    return 0;
}

DataObjectMmapRO* new_mmap_dataobject(std::string_view key, int64_t size, std::string_view label,
                                      zelkor::fs::IFileSystem* fs, uint64_t prefetch_unit,
                                      int32_t prefetch_concurrency, int32_t prefetch_worker, uint64_t event_engine) {
    return new DataObjectMmapRO(key, size, label, fs, prefetch_unit, prefetch_concurrency, prefetch_worker,
                                event_engine);
}
