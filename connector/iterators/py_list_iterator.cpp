// The URI-list iterator.

#include "connector/iterators/py_list_iterator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/exec_fs.h"
#include "connector/common/owner_process.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/object_helpers.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "connector/objects/object_tar.h"
#include "connector/tar/tar-archive.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

using FileSystem::BatchReadRequest;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace {

// "zeb://b/k" names "/b/k": the scheme's "zeb:/" goes, the "/" before the bucket stays.
std::string path_of(const std::string& key) {
    constexpr std::string_view SCHEME = "zeb://";
    if (key.size() > 5 && std::string_view(key).substr(0, SCHEME.size()) == SCHEME) return key.substr(5);
    return key;
}

// The file system that the prefetch reads go through from the work pool's threads: the one a
// forwarding file system wraps (bypassing its executor), else the given one itself.
zelkor::fs::IFileSystem* reading_fs(zelkor::fs::IFileSystem* fs) {
    if (auto* fwd = dynamic_cast<IExecForwardFS*>(fs)) return fwd->forwarded_fs();
    return fs;
}

// Member `index` of `tar` read whole into `buf` (which the object takes, or which goes back to its
// pool), or an error object keyed by the index in decimal.
IDataObject* read_member(tar::TarArchive* tar, IBuffer* buf, int64_t index) {
    tar::TarArchiveFile* member = tar->open(uint64_t(index));
    if (!member) {
        int err = zelkor::get_errno();
        LOG_ERROR("failed to open tar file with index '", index, "' ", zelkor::ERRNO(err));
        give_back_block(buf);
        return new_error_dataobject(std::to_string(index), err > 0 ? err : EIO,
                                    "failed to open tar file with index '" + std::to_string(index) + "'");
    }
    IDataObject* obj = new_tarfile_dataobject(member, buf, uint64_t(index));
    delete member;
    return obj;
}

class alignas(64) PyListIterator final : public IDataObjectIterator {
public:
    PyListIterator(zelkor::fs::IFileSystem* fs, void* iterable, UriListConverter converter, bool prefetch,
                   bool include, zelkor::Executor* executor, IAllocator* pool, zelkor::WorkPool* work_pool,
                   int32_t concurrency, tar::TarArchive* tar, bool enable_batch_get, int32_t batch_get_size)
        : fs_(fs),
          iterable_(iterable),
          converter_(converter),
          prefetch_(prefetch),
          executor_(executor),
          pool_(pool),
          work_pool_(work_pool),
          concurrency_(concurrency),
          slots_(uint64_t(std::max(concurrency, 0))),
          tar_(tar),
          enable_batch_get_(enable_batch_get),
          batch_get_size_(batch_get_size) {
        include_errors = include;
    }

    ~PyListIterator() override {
        LOG_INFO("destruct PyListIterator");
        if (started_ && !owner_.here()) {
            // After fork: the executor, the work pool and the pool's waiters are the parent's.
            // What the ring and the re-order map hold goes with them (their blocks belong to the
            // parent's pool); only this process's own memory is freed.
            LOG_INFO("destruct PyListIterator made in process ", owner_.pid(), ": its prefetch is left alone");
            return;
        }
        if (started_) {
            StopCall call{this};
            executor_->issue({&call, &PyListIterator::stop_task});
            call.waiter.wait();
            zelkor::set_errno(call.err);
        }
        LOG_INFO("destruct PyListIterator done ", NAMED{"iterator_count", iterator_count_},
                 NAMED{"list_count", list_count_});
        for (auto& kv : reorder_) delete kv.second;  // none once the stop task ran; kept for safety
    }

    int init() override;
    // With prefetch: refuses in another process (ESRCH), and while every block of the pool is
    // held by objects handed out and the prefetch waits for one (ENOBUFS).
    IDataObject* next() override;
    void push(IDataObject* obj) override;

private:
    struct SingleRead {
        PyListIterator* self;
        std::string path;
        std::string label;
        int64_t size;
        IBuffer* buf;
        int64_t pos;
    };
    struct Batch {
        PyListIterator* self = nullptr;
        std::vector<BatchReadRequest> requests;
        int32_t used = 0;
        std::string bucket;
        std::vector<int64_t> positions;  // list position of each request: a key the batch
                                         // cannot carry is read alone in between
        int32_t batch_id = 0;
    };
    struct StopCall {
        explicit StopCall(PyListIterator* s) : self(s) {}
        PyListIterator* self;
        int err = 0;
        CompletionWaiter waiter;
    };

    static void prefetch_task(void* p) { static_cast<PyListIterator*>(p)->prefetch_objects(); }
    static void single_read_task(void* p);
    static void batch_task(void* p);
    static void stop_task(void* p);

    void prefetch_objects();
    // A block of the pool, or null when the pool stopped or the destructor cancelled the wait.
    IBuffer* alloc_block();
    // Whether the prefetch can go on only once the caller gives a block back.
    bool starved();
    // One unit of `slots_` for the next read task, of `tasks_left` that may still be issued;
    // false when the iterator is stopping.
    bool take_slot(uint64_t tasks_left);
    // Puts `obj` at list position `pos`; false when the iterator is stopping, and the caller then
    // deletes it once it has let go of the lock. Under order_lock_.
    bool insert_locked(int64_t pos, IDataObject* obj);
    // Pushes whatever is now in order into queue_, unless another task already does: called with
    // order_lock_ held, returns with it released.
    void drain_unlocking(bool log_ids);
    // While queue_ is full a read task keeps its slot: no more reads are issued for a consumer
    // that takes nothing, and objects that hold no block (failed reads) cannot pile up unbounded
    // behind the drainer, which alone waits inside the push.
    void hold_slot_while_ring_full();
    void discard_batch(Batch* b);

    zelkor::fs::IFileSystem* const fs_;       // not owned; objects' file system, fallback of reads
    zelkor::fs::IFileSystem* read_fs_ = nullptr;  // not owned; what prefetch reads go through
    void* const iterable_;                    // borrowed for init only
    const UriListConverter converter_;
    std::vector<UriEntry> entries_;           // caller's thread; the prefetch task once started
    size_t cursor_ = 0;                       // as entries_
    const bool prefetch_;
    bool started_ = false;                    // the prefetch task was issued
    std::atomic<bool> stopping_{false};       // set by the stop task
    bool ended_ = false;                      // consumer's
    ItemRing queue_;
    zelkor::Executor* const executor_;
    IAllocator* const pool_;
    zelkor::WorkPool* const work_pool_;
    uint64_t list_count_ = 0;                 // consumer's
    uint64_t iterator_count_ = 0;             // immutable after init
    int64_t next_index_ = 0;                  // prefetch task's
    const int32_t concurrency_;
    // Guards reorder_, last_pushed_ and draining_, and orders the tasks' test of stopping_ against
    // the stop task's sweep of reorder_. Held only to file an object and to take the run that is
    // in order: the pushes into queue_ (each may wake the consumer through the kernel, or sleep on
    // a full ring) happen outside it, by one task at a time (the drainer). Tasks on other workers
    // that waited for this lock across those pushes slept, and each had to be woken through the
    // kernel in turn. What it guards now takes a map operation or two, so a spinlock serves: a
    // waiter never sleeps, and needs no wake-up from another worker. Nothing that may sleep runs
    // under it (deleting an object gives its block back, logging writes): a coroutine that slept
    // holding it would stop every other coroutine of its vCPU that came for it.
    zelkor::spinlock order_lock_;
    std::map<int64_t, IDataObject*> reorder_;
    int64_t last_pushed_ = -1;
    bool draining_ = false;
    // The run the drainer took out of reorder_ and pushes, by list position; only the drainer
    // touches it.
    std::vector<std::pair<int64_t, IDataObject*>> drain_run_;
    zelkor::semaphore slots_;                 // one unit per read task in flight
    uint64_t slot_credits_ = 0;               // units taken ahead; the prefetch task's only
    zelkor::semaphore prefetch_done_;         // posted by the prefetch task as its last act
    tar::TarArchive* const tar_;              // not owned; the archive of an archive source
    bool enable_batch_get_;                   // may be cleared by init
    int32_t batch_get_size_;
    FileSystem::ZEBListFs* list_fs_ = nullptr;
    // The prefetch task's coroutine while it waits for a block. The stop task runs on the same
    // executor vCPU, so when it looks the prefetch task is switched out: either asleep inside
    // alloc (the interrupt wakes it) or already woken with a block (the interrupt is ignored).
    std::atomic<zelkor::thread*> alloc_waiter_{nullptr};
    // Blocks in the batch the prefetch task is filling (not yet handed to the work pool).
    std::atomic<int32_t> batch_held_{0};
    // The process whose executor and work pool run the prefetch.
    const OwnerProcess owner_;
};

int PyListIterator::init() {
    if (converter_) entries_ = converter_(iterable_);
    else entries_.clear();
    cursor_ = 0;
    iterator_count_ = entries_.size();
    LOG_INFO("PyListIterator inited ", NAMED{"iterator_count", iterator_count_}, NAMED{"prefetch", prefetch_},
             NAMED{"include_errors", include_errors});
    if (tar_ && !prefetch_) {
        // Without prefetch entries become ranged-read objects, which cannot reach a member.
        LOG_ERROR_RETURN(EINVAL, -1, "an archive source needs prefetch");
    }
    if (!prefetch_) return 0;
    if (!executor_ || !pool_ || !work_pool_ || concurrency_ < 1) {
        LOG_ERROR_RETURN(EINVAL, -1, "prefetch needs an executor, a pool, a work pool and a concurrency of 1 or more ",
                         NAMED{"concurrency", uint64_t(std::max(concurrency_, 0))});
    }
    if (fs_) read_fs_ = reading_fs(fs_);
    if (enable_batch_get_) {
        list_fs_ = dynamic_cast<FileSystem::ZEBListFs*>(read_fs_);
        if (tar_) {
            LOG_WARN("PyListIterator enable batch get but source is tar archive, disable batch get");
            enable_batch_get_ = false;
        } else if (!list_fs_) {
            LOG_WARN("PyListIterator enable batch get but source fs is not ZEBListFs, disable batch get");
            enable_batch_get_ = false;
        } else if (batch_get_size_ < 1 || pool_->total() < batch_get_size_) {
            LOG_WARN("PyListIterator enable batch get but BufferCount(", pool_->total(), ") is less than BatchGetSize(",
                     batch_get_size_, "), disable batch get");
            enable_batch_get_ = false;
        }
        if (!enable_batch_get_) list_fs_ = nullptr;
    }
    int64_t actual = concurrency_;
    if (enable_batch_get_) {
        actual = std::min<int64_t>(concurrency_,
                                   std::min<int64_t>(pool_->total(), int64_t(iterator_count_)) / batch_get_size_);
    }
    LOG_INFO("PyListIterator prefetch enabled ", NAMED{"enable_batch_get", enable_batch_get_}, "[actual_pcon=", actual,
             "]");
    if (executor_->issue({this, &PyListIterator::prefetch_task}) != 0) {
        LOG_ERRNO_RETURN(-1, "failed to init py iterator: the executor refused the prefetch task ", zelkor::ERRNO());
    }
    started_ = true;
    return 0;
}

IDataObject* PyListIterator::next() {
    if (!prefetch_) {
        if (cursor_ >= entries_.size()) return nullptr;
        const UriEntry& e = entries_[cursor_++];
        list_count_++;
        std::string path = path_of(e.key);
        // Refused here, at the entry's place, rather than at its first read: nothing about the
        // object is left to learn.
        if (fs_ != nullptr && path_names_no_bucket(path, fs_)) {
            LOG_ERROR(NO_BUCKET_IN_PATH, " [key=", LOGGED_PATH(path), "] ", zelkor::ERRNO(EINVAL));
            return new_error_dataobject(path, EINVAL, NO_BUCKET_IN_PATH);
        }
        return new_basic_dataobject(path, e.size, e.label, fs_);
    }
    if (!owner_.here()) return refuse(ESRCH, owner_.refusal("prefetching iterator"));
    if (ended_) return nullptr;
    IDataObject* obj = next_from_ring(queue_, include_errors, &ended_, &list_count_,
                                      zelkor::Delegate<bool>::bind<&PyListIterator::starved>(this));
    if (obj || ended_) return obj;
    return refuse(ENOBUFS, starved_pool_text(pool_->total(), true));
}

bool PyListIterator::starved() {
    // The prefetch task waits (or is about to wait) for a block, and every block is either with
    // the caller (handed out, or queued in the ring of another iterator of the pool: none is on
    // its way into this one's) or in the batch the task is filling: only the caller can free one,
    // and the caller is here. Nothing is in flight then, so nothing more can reach the queue.
    return alloc_waiter_.load() != nullptr && queue_.queued_blocks() == 0 &&
           pool_->with_caller() + batch_held_.load() >= pool_->total();
}

void PyListIterator::push(IDataObject* obj) {
    if (prefetch_) {
        queue_.push(obj);
        return;
    }
    entries_.push_back({obj->key, obj->size, obj->label});
    delete obj;
}

IBuffer* PyListIterator::alloc_block() {
    alloc_waiter_.store(zelkor::current_thread());
    // Checked after publishing the waiter: a stop task that set stopping_ before this load is
    // seen here; one that sets it after finds the waiter (both sequentially consistent).
    IBuffer* buf = stopping_.load() ? nullptr : pool_->alloc();
    alloc_waiter_.store(nullptr);
    return buf;
}

bool PyListIterator::take_slot(uint64_t tasks_left) {
    if (slot_credits_ > 0) {
        slot_credits_--;
        return true;
    }
    // With every slot in flight the task sleeps until an eighth of them is free rather than one:
    // the prefetch task runs on the executor's vCPU, and waking it for every finished read cost
    // that vCPU a sleep and a wake-up through the kernel per object. Units free now are all taken
    // at once. Only this task takes units, so what count() shows is there to take.
    const uint64_t cap = std::max<uint64_t>(1, tasks_left);
    const uint64_t free_now = slots_.count();
    const uint64_t n = free_now > 0 ? std::min(free_now, cap)
                                    : std::min(std::max<uint64_t>(1, uint64_t(concurrency_) / 8), cap);
    while (slots_.wait(n) != 0) {
        if (stopping_.load()) return false;
    }
    slot_credits_ = n - 1;
    return true;
}

void PyListIterator::prefetch_objects() {
    LOG_DEBUG("PyListIterator prefetch objects started");
    bool list_failed = false;
    Batch* batch = nullptr;
    int32_t batch_id = 0;
    std::string batch_bucket;
    auto new_batch = [&] {
        batch = new Batch;
        batch->self = this;
        batch->requests.resize(size_t(batch_get_size_));
        batch->positions.resize(size_t(batch_get_size_));
        batch->batch_id = batch_id;
    };
    // Hands the batch to the work pool and starts the next one; false when stopping.
    auto issue_batch = [&] {
        if (!take_slot(1)) return false;
        batch->bucket = batch_bucket;
        // Cannot be refused: the dataset keeps only a pool whose workers serve.
        (void)work_pool_->async_call({batch, &PyListIterator::batch_task});
        batch_held_.store(0);
        batch_id++;
        new_batch();
        return true;
    };
    if (enable_batch_get_) new_batch();
    while (!stopping_.load() && cursor_ < entries_.size()) {
        IBuffer* buf = alloc_block();
        if (!buf) break;
        const UriEntry& e = entries_[cursor_++];
        std::string path = path_of(e.key);
        const int64_t pos = next_index_++;
        std::string_view bucket, key;
        bool alone = !batch;
        if (batch) {
            const bool named = batch_bucket_key(path, &bucket, &key);
            if (named && !batch_bucket.empty() && bucket != batch_bucket) {
                // Requests of one batch name one bucket; ending quietly would pass a cut list off
                // as a whole one.
                LOG_ERROR("bucket not match or empty ", "[path=", LOGGED_PATH(path), "][bucket=",
                          LOGGED_PATH(batch_bucket), "]");
                give_back_block(buf);
                list_failed = true;
                break;
            }
            // A path without bucket or key goes alone too: its open refuses it, at its place in
            // the list. A key the request cannot carry would fail alone in the batch, or make the
            // store refuse the batch whole: a ranged GET can name it.
            alone = !named || !FileSystem::batch_can_carry(key);
        }
        if (alone) {
            if (!take_slot(entries_.size() - cursor_ + 1)) {
                give_back_block(buf);
                break;
            }
            (void)work_pool_->async_call({new SingleRead{this, std::move(path), e.label, e.size, buf, pos},
                                          &PyListIterator::single_read_task});  // as in issue_batch
        } else {
            if (batch_bucket.empty()) batch_bucket = bucket;
            BatchReadRequest& req = batch->requests[size_t(batch->used)];
            fill_batch_request(&req, key, path, e.size, e.label, buf, fs_);
            batch->positions[size_t(batch->used)] = pos;
            batch->used++;
            batch_held_.store(batch->used);
            LOG_DEBUG("add object request ", NAMED{"req_cnt", uint64_t(batch->used)}, "[_bucket=", batch_bucket,
                      "][_key=", req.key, "][object->size=", e.size, "]");
        }
        if (batch && batch->used > 0 &&
            (batch->used == batch_get_size_ || uint64_t(next_index_) == iterator_count_) && !issue_batch()) {
            break;
        }
    }
    if (batch) discard_batch(batch);
    batch_held_.store(0);
    slots_.signal(slot_credits_);
    slot_credits_ = 0;
    // Every read task touches this iterator until it gives its unit back.
    while (slots_.wait(uint64_t(concurrency_)) != 0) {
    }
    if (list_failed) queue_.push(new_list_failure_dataobject(EINVAL));
    queue_.push(new_end_marker_dataobject());
    LOG_DEBUG("PyListIterator prefetch objects finished");
    prefetch_done_.signal(1);  // last touch of the iterator
}

void PyListIterator::discard_batch(Batch* b) {
    for (int32_t i = 0; i < b->used; i++) delete b->requests[size_t(i)].target;  // gives the blocks back
    delete b;
}

bool PyListIterator::insert_locked(int64_t pos, IDataObject* obj) {
    if (stopping_.load()) return false;
    reorder_.emplace(pos, obj);
    return true;
}

void PyListIterator::drain_unlocking(bool log_ids) {
    if (draining_) {
        // The drainer takes what this task filed once its pushes are done.
        order_lock_.unlock();
        return;
    }
    draining_ = true;
    for (;;) {
        while (!stopping_.load() && !reorder_.empty() && reorder_.begin()->first == last_pushed_ + 1) {
            auto it = reorder_.begin();
            drain_run_.emplace_back(it->first, it->second);
            reorder_.erase(it);
            last_pushed_++;
        }
        if (drain_run_.empty()) {
            draining_ = false;
            order_lock_.unlock();
            return;
        }
        order_lock_.unlock();
        // After the stop task's sweep nothing more is pushed: it empties queue_ once more only
        // after every read task has returned.
        for (auto& [pos, obj] : drain_run_) {
            if (stopping_.load()) {
                delete obj;
                continue;
            }
            if (log_ids) LOG_DEBUG("send object id: ", pos);
            queue_.push(obj);
        }
        drain_run_.clear();
        order_lock_.lock();
    }
}

void PyListIterator::hold_slot_while_ring_full() {
    while (!stopping_.load() && queue_.size() >= ItemRing::SLOTS) {
        zelkor::thread_usleep(zelkor::deadline_after(ItemRing::FULL_SLEEP_US));
    }
}

void PyListIterator::single_read_task(void* p) {
    auto* rec = static_cast<SingleRead*>(p);
    PyListIterator* self = rec->self;
    IDataObject* obj;
    if (self->tar_) {
        // An archive source's entry carries the member index in its size.
        obj = read_member(self->tar_, rec->buf, rec->size);
    } else {
        obj = new_dataobject_wrap(self->read_fs_, self->fs_, rec->buf, rec->path, rec->label, rec->size);
    }
    const int64_t pos = rec->pos;
    delete rec;
    self->order_lock_.lock();
    const bool filed = self->insert_locked(pos, obj);
    self->drain_unlocking(false);
    if (!filed) delete obj;
    self->hold_slot_while_ring_full();
    self->slots_.signal(1);  // last touch of the iterator
}

void PyListIterator::batch_task(void* p) {
    auto* b = static_cast<Batch*>(p);
    PyListIterator* self = b->self;
    LOG_DEBUG("batch read ", NAMED{"count", uint64_t(b->used)}, "[bucket=", b->bucket, "]",
              NAMED{"batch_id", uint64_t(b->batch_id)});
    batch_read_wrap(self->list_fs_, b->requests.data(), b->used, b->bucket);
    std::vector<IDataObject*> unfiled;
    self->order_lock_.lock();
    for (int32_t j = 0; j < b->used; j++) {
        BatchReadRequest& req = b->requests[size_t(j)];
        auto* obj = dynamic_cast<IDataObject*>(req.target);
        req.target = nullptr;
        if (!obj) continue;
        if (!self->insert_locked(b->positions[size_t(j)], obj)) unfiled.push_back(obj);
    }
    self->drain_unlocking(true);
    for (IDataObject* obj : unfiled) delete obj;
    delete b;
    self->hold_slot_while_ring_full();
    self->slots_.signal(1);  // last touch of the iterator
}

void PyListIterator::stop_task(void* p) {
    auto* call = static_cast<StopCall*>(p);
    PyListIterator* self = call->self;
    self->stopping_.store(true);
    // The prefetch task may wait for a block that only the caller, now in this destructor, could
    // give back.
    if (zelkor::thread* th = self->alloc_waiter_.load()) zelkor::thread_interrupt(th, ECANCELED);
    // The drainer may sleep on a full queue_ until somebody empties it, and nobody else will.
    clear_queue(self->queue_);
    std::map<int64_t, IDataObject*> swept;
    self->order_lock_.lock();
    swept.swap(self->reorder_);
    self->order_lock_.unlock();
    for (auto& kv : swept) delete kv.second;
    // The prefetch task touches the iterator until it posts; an early return here would free it
    // under the task.
    while (self->prefetch_done_.wait(1) != 0) zelkor::thread_yield();
    clear_queue(self->queue_);
    call->err = zelkor::get_errno();
    call->waiter.complete();
}

}  // namespace

IDataObjectIterator* new_py_iterator(zelkor::fs::IFileSystem* fs, void* iterable, UriListConverter converter,
                                     bool prefetch, bool include_errors, zelkor::Executor* executor, IAllocator* pool,
                                     zelkor::WorkPool* work_pool, int32_t concurrency, bool enable_batch_get,
                                     int32_t batch_get_size) {
    return new_py_iterator(fs, iterable, converter, prefetch, include_errors, executor, pool, work_pool, concurrency,
                           nullptr, enable_batch_get, batch_get_size);
}

IDataObjectIterator* new_py_iterator(zelkor::fs::IFileSystem* fs, void* iterable, UriListConverter converter,
                                     bool prefetch, bool include_errors, zelkor::Executor* executor, IAllocator* pool,
                                     zelkor::WorkPool* work_pool, int32_t concurrency, tar::TarArchive* tar,
                                     bool enable_batch_get, int32_t batch_get_size) {
    auto* it = new PyListIterator(fs, iterable, converter, prefetch, include_errors, executor, pool, work_pool,
                                  concurrency, tar, enable_batch_get, batch_get_size);
    int rc;
    try {
        rc = it->init();
    } catch (...) {
        delete it;  // nothing was started: init converts before it issues anything
        throw;
    }
    if (rc != 0) {
        zelkor::ErrnoSaver keep;
        delete it;
        LOG_ERROR("failed to init py iterator ", zelkor::ERRNO(keep.saved()));
        return nullptr;
    }
    return it;
}
