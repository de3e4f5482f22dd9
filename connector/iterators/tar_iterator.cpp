// The tar iterator.

#include "connector/iterators/tar_iterator.h"
#include "connector/iterators/object_helpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/owner_process.h"
#include "connector/iterators/iterator.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_tar.h"
#include "connector/tar/tar-archive.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

using zelkor::NAMED;

namespace {

// Takes n units, however often the wait is woken early: every caller here waits for tasks that
// touch the iterator until they post, so giving up would free it under them.
void take(zelkor::semaphore& sem, uint64_t n) {
    while (sem.wait(n) != 0) zelkor::thread_yield();
}

// Only the iterator's own markers are basic objects; a member object (whose path may be empty)
// and an error object are not.
bool is_marker(IDataObject* obj) { return obj->key.empty() && dynamic_cast<DataObjectBasicRO*>(obj); }

// a + b, held at UINT64_MAX: a range given as chunk and size may reach past every index.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

class alignas(64) TarFileIterator final : public IDataObjectIterator {
public:
    TarFileIterator(tar::TarArchive* archive, int32_t id, int32_t total, std::vector<uint64_t> chunks,
                    std::vector<uint64_t> sizes, bool prefetch, bool include, zelkor::Executor* executor,
                    IAllocator* pool, zelkor::WorkPool* work_pool, int32_t concurrency)
        : archive_(archive),
          id_(id),
          total_(total),
          chunks_(std::move(chunks)),
          sizes_(std::move(sizes)),
          prefetch_(prefetch),
          executor_(executor),
          pool_(pool),
          work_pool_(work_pool),
          concurrency_(concurrency),
          tasks_(uint64_t(std::max(concurrency, 0))) {
        include_errors = include;
    }
    ~TarFileIterator() override;

    int init() override;
    IDataObject* next() override;
    void push(IDataObject* obj) override { delete obj; }

private:
    struct RangeTask {
        TarFileIterator* self;
        uint64_t start, end;
    };
    struct Teardown {
        explicit Teardown(TarFileIterator* s) : self(s) {}
        TarFileIterator* self;
        int err = 0;
        CompletionWaiter waiter;
    };

    int split(int64_t n, uint64_t* count);
    static void prefetch_task(void* p) { static_cast<TarFileIterator*>(p)->prefetch_objects(); }
    static void shuffle_task(void* p) { static_cast<TarFileIterator*>(p)->shuffle_objects(); }
    static void range_task(void* p);
    static void teardown_task(void* p);
    void prefetch_objects();
    void shuffle_objects();
    void read_range(uint64_t start, uint64_t end);
    // Objects of a range task go to the shuffle when there is one.
    void produce(IDataObject* obj);
    // A pool block, or null once the pool stopped or the destructor cancelled the wait.
    IBuffer* alloc_block();
    // Wakes every range task waiting in alloc_block with ECANCELED. After stop_ is set.
    void cancel_alloc_waiters();
    // The consumer's give-up test while the ring is empty: a range task waits for a block, and
    // every block is with the caller or held back by the shuffle, so nothing is in flight and
    // only the caller can free one.
    bool starved();

    tar::TarArchive* const archive_;          // not owned
    const int32_t id_, total_;
    const std::vector<uint64_t> chunks_, sizes_;
    std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // immutable once init returned
    tar::TarArchiveFileIterator* reader_ = nullptr;      // owned; sequential mode, consumer's
    uint64_t cur_index_ = 0, end_index_ = 0;  // consumer's in sequential mode, else set by init
    uint64_t list_count_ = 0;                 // consumer's
    const bool prefetch_;
    bool started_ = false;                    // the tasks were issued
    bool ended_ = false;                      // consumer's
    // Set by the destructor; the tasks look at it between objects. Sequentially consistent: it
    // pairs with the registration of alloc waiters (see alloc_block).
    std::atomic<bool> stop_{false};
    ItemRing ring_;
    zelkor::Executor* const executor_;        // not owned
    IAllocator* const pool_;                  // not owned
    zelkor::WorkPool* const work_pool_;       // not owned
    const int32_t concurrency_;
    zelkor::semaphore tasks_;                 // one unit per range task in flight
    zelkor::semaphore finish_{0};             // posted by the prefetch task as its last act
    std::unique_ptr<ItemRing> staging_;       // only while shuffling
    // Pool blocks of the objects the shuffle holds back (not those in staging_ or in its hand,
    // which it moves on by itself): while it waits for more, only the consumer's next() can bring
    // them out. Written by the shuffle task.
    std::atomic<int64_t> shuffle_blocks_{0};
    uint64_t shuffle_size_ = 0;               // immutable once init returned; 0: no shuffle
    zelkor::semaphore shuffle_done_{0};
    // Range tasks inside alloc_block; an entry lives (and its coroutine with it) until it is
    // removed under the lock, so an interrupt under the lock always reaches a live coroutine.
    std::mutex waiters_lock_;
    std::vector<zelkor::thread*> waiters_;    // guarded by waiters_lock_
    // The process whose threads run the prefetch.
    const OwnerProcess owner_;
};

int TarFileIterator::split(int64_t n, uint64_t* count) {
    const uint64_t un = uint64_t(n);
    if (sizes_.empty()) {
        const uint64_t per = un / uint64_t(total_) + (un % uint64_t(total_) != 0);
        // per x id may pass every index; such a share is empty.
        const uint64_t start = id_ != 0 && per > un / uint64_t(id_) ? un : per * uint64_t(id_);
        const uint64_t end = std::min(un, add_sat(start, per));
        cur_index_ = start;
        end_index_ = end;
        *count = start < end ? end - start : 0;
        if (prefetch_) {
            const uint64_t c = uint64_t(concurrency_);
            const uint64_t per_task = *count / c + (*count % c != 0);
            uint64_t s = start;
            for (uint64_t i = 0; i < c; i++) {
                const uint64_t e = std::max(s, std::min(end, add_sat(s, per_task)));
                ranges_.emplace_back(s, e);
                s = e;
            }
        }
        return 0;
    }
    if (chunks_.size() != sizes_.size()) {
        LOG_ERROR_RETURN(EINVAL, -1, "chunks (len: ", uint64_t(chunks_.size()), ") and sizes (len: ",
                         uint64_t(sizes_.size()), ") not match");
    }
    *count = 0;
    for (size_t i = 0; i < chunks_.size(); i++) {
        const uint64_t start = chunks_[i], end = std::min(un, add_sat(chunks_[i], sizes_[i]));
        if (start >= end) continue;
        ranges_.emplace_back(start, end);
        *count += end - start;
    }
    if (ranges_.empty()) LOG_ERROR_RETURN(ERANGE, -1, "failed to init tar archive, do not have valid range");
    if (ranges_.size() == 1) {
        cur_index_ = ranges_[0].first;
        end_index_ = ranges_[0].second;
    } else if (!prefetch_) {
        LOG_ERROR_RETURN(EINVAL, -1, "failed to init tar archive, only prefetch support multi-ranges");
    } else {
        shuffle_size_ = uint64_t(pool_->total()) / 2;
        LOG_INFO("TarFileIterator need shuffle, set shuffle size ", shuffle_size_);
    }
    return 0;
}

int TarFileIterator::init() {
    if (!archive_) LOG_ERROR_RETURN(EINVAL, -1, "tar archive is nullptr");
    const int64_t n = archive_->size();
    LOG_INFO("init TarFileIterator ", NAMED{"chunks.size()", uint64_t(chunks_.size())},
             NAMED{"sizes.size()", uint64_t(sizes_.size())}, NAMED{"prefetch", prefetch_}, "[iter_size=", n, "]");
    // Checked before any division: a process count or number below these has no share.
    if (n < 0 || total_ < 1 || id_ < 0) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid tar iterator share ", "[iter_size=", n, "][id=", id_, "][total=",
                         total_, "]");
    }
    if (prefetch_ && (!executor_ || !pool_ || !work_pool_ || concurrency_ < 1)) {
        LOG_ERROR_RETURN(EINVAL, -1, "prefetch needs an executor, a pool, a work pool and a concurrency of 1 or more ",
                         "[concurrency=", concurrency_, "]");
    }
    ranges_.clear();
    uint64_t count = 0;
    if (split(n, &count) != 0) return -1;
    length = count;
    if (!prefetch_) {
        reader_ = archive_->iterator(cur_index_, end_index_, nullptr);
        if (!reader_) return -1;
    } else {
        if (shuffle_size_ != 0) staging_ = std::make_unique<ItemRing>(false);
        // The prefetch task starts the shuffle itself: issued from the executor's own thread it
        // cannot fail, so no shuffle is ever left waiting for ranges that never come.
        if (executor_->issue({this, &TarFileIterator::prefetch_task}) != 0) return -1;
        started_ = true;
    }
    LOG_INFO("init TarFileIterator done ", NAMED{"length", length}, NAMED{"cur_index", cur_index_},
             NAMED{"end_index", end_index_});
    return 0;
}

IDataObject* TarFileIterator::next() {
    if (prefetch_ && !owner_.here()) return refuse(ESRCH, owner_.refusal("prefetching tar iterator"));
    if (!prefetch_) {
        if (cur_index_ >= end_index_) return nullptr;
        tar::TarArchiveFile* entry = reader_->next();
        if (!entry) {
            int err = zelkor::get_errno();
            return new_error_dataobject(std::to_string(cur_index_), err > 0 ? err : EIO, "failed to open tar file");
        }
        const uint64_t i = cur_index_++;
        list_count_++;
        IDataObject* obj = new_tarfile_dataobject(entry, nullptr, i);
        delete entry;
        return obj;
    }
    if (ended_) return nullptr;
    // Marks each block handed out as the caller's: the starvation test counts them.
    IDataObject* obj = next_from_ring(ring_, include_errors, &ended_, &list_count_,
                                      zelkor::Delegate<bool>::bind<&TarFileIterator::starved>(this));
    if (obj || ended_) return obj;
    return refuse(ENOBUFS, starved_pool_text(pool_->total(), true, shuffle_blocks_.load()));
}

bool TarFileIterator::starved() {
    // A block in flight or in staging is counted on neither side, so the sum reaches the total
    // only when every block is with the caller (handed out, or queued in the ring of another
    // iterator of the pool: none is on its way into this one's) or held back by the shuffle.
    {
        std::lock_guard<std::mutex> g(waiters_lock_);
        if (waiters_.empty()) return false;
    }
    return ring_.queued_blocks() == 0 && pool_->with_caller() + shuffle_blocks_.load() >= int64_t(pool_->total());
}

IBuffer* TarFileIterator::alloc_block() {
    zelkor::thread* me = zelkor::current_thread();
    {
        std::lock_guard<std::mutex> g(waiters_lock_);
        // Read under the lock that the canceller takes after setting stop_: either the stop is
        // seen here, or this waiter is in the list when the canceller looks.
        if (stop_.load()) return nullptr;
        waiters_.push_back(me);
    }
    IBuffer* buf = pool_->alloc();
    std::lock_guard<std::mutex> g(waiters_lock_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
    if (stop_.load()) {
        // An interrupt that came after alloc had returned would end the coroutine's next wait.
        zelkor::thread_take_back_interrupt(ECANCELED);
    }
    return buf;
}

void TarFileIterator::cancel_alloc_waiters() {
    std::lock_guard<std::mutex> g(waiters_lock_);
    for (zelkor::thread* th : waiters_) zelkor::thread_interrupt(th, ECANCELED);
}

void TarFileIterator::produce(IDataObject* obj) {
    if (staging_) {
        staging_->push(obj);
        // Lets the shuffle (and other ranges) take a turn so that one range does not fill the
        // shuffle buffer alone.
        zelkor::thread_yield();
    } else {
        ring_.push(obj);
    }
}

void TarFileIterator::read_range(uint64_t start, uint64_t end) {
    tar::TarArchiveFileIterator* reader = archive_->iterator(start, end, work_pool_);
    if (!reader) {
        int err = zelkor::get_errno();
        LOG_ERROR("failed to get next tar file ", start, ' ', zelkor::ERRNO(err));
        ring_.push(new_error_dataobject(std::to_string(start), err > 0 ? err : EIO, "failed to get next tar file"));
        return;
    }
    LOG_DEBUG("prefetch start ", NAMED{"from", start}, NAMED{"to", end});
    for (uint64_t i = start; !stop_.load() && i < end; i++) {
        IBuffer* buf = alloc_block();
        if (!buf) break;
        tar::TarArchiveFile* entry = reader->next();
        if (!entry) {
            int err = zelkor::get_errno();
            if (err <= 0) err = EIO;
            LOG_ERROR("failed to get next tar file ", i, ' ', zelkor::ERRNO(err));
            give_back_block(buf);
            // Straight to the consumer, also while shuffling: the rest of the range is lost.
            ring_.push(new_error_dataobject(std::to_string(i), err, "failed to get next tar file"));
            break;
        }
        IDataObject* obj = new_tarfile_dataobject(entry, buf, i);
        delete entry;  // before the next one: the reader's files share its buffer
        produce(obj);
    }
    LOG_DEBUG("prefetch done ", NAMED{"from", start}, NAMED{"to", end});
    delete reader;
}

void TarFileIterator::range_task(void* p) {
    auto* rec = static_cast<RangeTask*>(p);
    TarFileIterator* self = rec->self;
    if (rec->start < rec->end) self->read_range(rec->start, rec->end);
    delete rec;
    self->tasks_.signal(1);  // last touch of the iterator
}

void TarFileIterator::prefetch_objects() {
    LOG_INFO("TarFileIterator prefetch objects started, range [", cur_index_, ",", end_index_, "), concurrency ",
             concurrency_);
    if (staging_) executor_->issue({this, &TarFileIterator::shuffle_task});
    for (const auto& r : ranges_) {
        if (stop_.load()) break;
        take(tasks_, 1);
        // Cannot be refused: the dataset keeps only a pool whose workers serve.
        (void)work_pool_->async_call({new RangeTask{this, r.first, r.second}, &TarFileIterator::range_task});
    }
    take(tasks_, uint64_t(concurrency_));  // every range task has ended
    if (staging_) {
        staging_->push(new_end_marker_dataobject());
        take(shuffle_done_, 1);
    } else {
        ring_.push(new_end_marker_dataobject());
    }
    LOG_INFO("TarFileIterator prefetch objects finished");
    finish_.signal(1);  // last touch of the iterator
}

void TarFileIterator::shuffle_objects() {
    LOG_INFO("TarFileIterator shuffle started ", NAMED{"shuffle_size", shuffle_size_});
    std::random_device rd;
    std::mt19937 rng(rd());
    std::vector<IDataObject*> held;
    held.reserve(size_t(shuffle_size_));
    uint64_t shuffled = 0;
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Counted while held back only: a block on its way (in staging, in hand, in the ring) is
    // never taken for one that only the caller can free.
    auto hold = [&](IDataObject* obj) {
        if (holds_pool_block(obj)) shuffle_blocks_.fetch_add(1);
    };
    auto release = [&](IDataObject* out) {
        if (holds_pool_block(out)) shuffle_blocks_.fetch_sub(1);
        ring_.push(out);
    };
    bool finished = false;
    while (!stop_.load()) {
        IDataObject* obj = staging_->pop_wait();
        if (is_marker(obj)) {
            delete obj;
            // After a stop the marker may be the destructor's wake-up, not the end of the ranges.
            if (stop_.load()) break;
            while (!held.empty()) {
                const size_t j = pick(held.size());
                IDataObject* out = held[j];
                held[j] = held.back();
                held.pop_back();
                release(out);
                shuffled++;
            }
            ring_.push(new_end_marker_dataobject());
            finished = true;
            break;
        }
        if (held.size() < shuffle_size_) {
            held.push_back(obj);
            hold(obj);
        } else {
            const size_t j = pick(held.size());
            release(held[j]);
            held[j] = held.back();
            held.back() = obj;
            hold(obj);
            shuffled++;
        }
    }
    if (!finished) {
        LOG_INFO("TarFileIterator shuffle clear buffer ", NAMED{"count", uint64_t(held.size())});
        for (IDataObject* o : held) delete o;
    }
    LOG_INFO("TarFileIterator shuffle finished ", NAMED{"shuffle_count", shuffled});
    shuffle_done_.signal(1);  // last touch of the iterator
}

void TarFileIterator::teardown_task(void* p) {
    auto* call = static_cast<Teardown*>(p);
    TarFileIterator* self = call->self;
    // Blocks held in the rings go home first, so that range tasks waiting in alloc or on a full
    // ring can go on and see the stop.
    clear_queue(self->ring_);
    if (self->staging_) {
        clear_queue(*self->staging_);
        // The shuffle may wait on an empty staging ring whose end marker the drain just took.
        self->staging_->push(new_end_marker_dataobject());
    }
    take(self->finish_, 1);
    // What was produced meanwhile, the end markers included.
    clear_queue(self->ring_);
    if (self->staging_) clear_queue(*self->staging_);
    call->err = zelkor::get_errno();
    call->waiter.complete();
}

TarFileIterator::~TarFileIterator() {
    LOG_INFO("destruct TarFileIterator");
    delete reader_;  // reads on the caller's thread only: nothing of another process
    if (started_ && !owner_.here()) {
        // After fork the executor, the work pool and the pool's waiters are the parent's, and so
        // are the blocks of the queued objects: all left alone.
        LOG_INFO("destruct TarFileIterator made in process ", owner_.pid(), ": its prefetch is left alone");
        return;
    }
    if (started_) {
        stop_.store(true);
        // A range task may wait for a block that only the caller, now in this destructor, could
        // give back: the shared pool is not stopped for one iterator.
        cancel_alloc_waiters();
        Teardown call(this);
        executor_->issue({&call, &TarFileIterator::teardown_task});
        call.waiter.wait();
        zelkor::set_errno(call.err);
    }
    LOG_INFO("destruct TarFileIterator done ", NAMED{"list_count", list_count_}, NAMED{"cur_index", cur_index_},
             NAMED{"end_index", end_index_});
}

}  // namespace

IDataObjectIterator* new_tarfile_iterator(tar::TarArchive* archive, int32_t id, int32_t total,
                                          const std::vector<uint64_t>& chunks, const std::vector<uint64_t>& sizes,
                                          bool prefetch, bool include_errors, zelkor::Executor* executor,
                                          IAllocator* pool, zelkor::WorkPool* work_pool, int32_t concurrency) {
    auto* it = new TarFileIterator(archive, id, total, chunks, sizes, prefetch, include_errors, executor, pool,
                                   work_pool, concurrency);
    if (it->init() != 0) {
        zelkor::ErrnoSaver keep;
        delete it;
        LOG_ERROR("failed to init tarfile iterator ", zelkor::ERRNO(keep.saved()));
        return nullptr;
    }
    return it;
}
