#include "connector/objects/allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(ZK_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#endif
#if defined(ZK_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

using zelkor::NAMED;

uint64_t prefetch_unit = 16ull << 20;

MemBuffer::~MemBuffer() {
    if (owned) free(data);
}

int MemBuffer::release() { return allocator ? allocator->release(this) : -1; }

MemBuffer* new_mem_buffer(uint64_t size) {
    // malloc(0) may legitimately return null; an empty buffer still needs a distinct record.
    auto* p = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!p) LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate buffer ", NAMED{"size", size});
    return new MemBuffer(p, size, nullptr, true);
}

MemBuffer* new_mem_buffer_view(const void* p, uint64_t size) {
    return new MemBuffer(static_cast<uint8_t*>(const_cast<void*>(p)), size, nullptr, false);
}

MemAllocator::~MemAllocator() {
    LOG_INFO("destruct allocator ", NAMED{"available", uint64_t(available_)}, NAMED{"total", uint64_t(total_)});
    delete[] blocks_;
    if (region_) {
#if defined(ZK_SANITIZE_ADDRESS)
        // A later mapping at these addresses must not inherit the guards' poison.
        ASAN_UNPOISON_MEMORY_REGION(region_, region_len_);
#endif
        munmap(region_, region_len_);
    }
}

namespace {

constexpr size_t HUGE_PAGE = 2u << 20;
constexpr size_t SMALL_PAGE = 4096;

// One mapping for every block, aligned to a huge page when it spans one, and kept on 4 KiB pages
// until a write asks for more (MemAllocator::will_write): the first touch of a huge page zeroes
// all of its 2 MiB, which a block holding a 16 KiB object would pay for 16 KiB of use, each pool
// block once per process. Null when the size overflows or the mapping fails.
void* map_blocks(size_t len, size_t* mapped) {
    bool huge = len >= HUGE_PAGE;
    size_t want = huge ? len + HUGE_PAGE : len;
    if (want < len) return nullptr;
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (!huge) {
        *mapped = want;
        return p;
    }
    // Trim to a huge-page-aligned window: the kernel can only back aligned 2 MiB spans.
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = (base + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    size_t head = start - base;
    size_t tail = want - head - len;
    if (head) munmap(p, head);
    if (tail) munmap(reinterpret_cast<void*>(start + len), tail);
    // Explicit, so that a host process with huge pages on everywhere does not back small objects
    // with them either. Best effort: a kernel without transparent huge pages refuses.
    (void)madvise(reinterpret_cast<void*>(start), len, MADV_NOHUGEPAGE);
    *mapped = len;
    return reinterpret_cast<void*>(start);
}

// A waiting alloc holds lock_ until it is switched out; the coroutine that runs next on its OS
// thread unlocks it (wait_queue::sleep_unlocking). The kernel does not mind which coroutine that
// is, but ThreadSanitizer follows each coroutine as a thread of its own: to it the unlock came
// from a thread that never took the lock, which it reports, and from then on it orders nothing
// by the lock, so a real race on the pool would go unseen. Its books are kept as things happen:
// the sleeper lets go of the lock as it goes to sleep, the next coroutine takes it over (after
// the sleeper, as the switch tells the tool) and unlocks it for real.
void let_go_before_sleep(std::mutex* m) {
#if defined(ZK_SANITIZE_THREAD)
    __tsan_mutex_pre_unlock(m, 0);
    __tsan_mutex_post_unlock(m, 0);
#else
    (void)m;
#endif
}

void unlock_after_switch(void* arg) {
    auto* m = static_cast<std::mutex*>(arg);
#if defined(ZK_SANITIZE_THREAD)
    __tsan_mutex_pre_lock(m, 0);
    __tsan_mutex_post_lock(m, 0, 0);
#endif
    m->unlock();
}

}  // namespace

MemAllocator* new_mem_allocator(uint64_t unit, int32_t count) {
    if (count < 1) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid allocator block count [unit=", unit, "][total=", count, "]");
    }
    LOG_INFO("new allocator ", NAMED{"unit", unit}, NAMED{"total", uint64_t(count)});
    auto* pool = new MemAllocator(count);
    pool->available_ = 0;  // until every block is made: the destructor's line tells how far it got
    pool->blocks_ = new (std::nothrow) MemBuffer[size_t(count)];
    bool ok = pool->blocks_ != nullptr;
    if (ok) {
        try {
            pool->free_.reserve(size_t(count));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    // Blocks of a page or more start on a page (a block read into with O_DIRECT needs no bounce
    // buffer); smaller ones on a cache line, so that two never share one.
    const uint64_t align = unit >= 4096 ? 4096 : 64;
#if defined(ZK_SANITIZE_ADDRESS)
    // A poisoned guard after every block, as malloc's redzones were: a write past a block's end
    // must not land silently in the next block.
    const uint64_t guard = align;
#else
    const uint64_t guard = 0;
#endif
    const uint64_t stride = (unit == 0 ? align : (unit + align - 1) / align * align) + guard;
    if (ok && (stride < unit || stride > SIZE_MAX / uint64_t(count))) ok = false;
    if (ok) {
        pool->region_ = map_blocks(size_t(stride * uint64_t(count)), &pool->region_len_);
        ok = pool->region_ != nullptr;
    }
    for (int32_t i = 0; ok && i < count; i++) {
        MemBuffer& b = pool->blocks_[i];
        b.data = static_cast<uint8_t*>(pool->region_) + stride * uint64_t(i);
#if defined(ZK_SANITIZE_ADDRESS)
        ASAN_POISON_MEMORY_REGION(b.data + unit, stride - unit);
#endif
        b.size = unit;
        b.allocator = pool;
        b.owned = false;
        pool->free_.push_back(&b);
        pool->available_++;
    }
    if (ok) {
        try {
            pool->marked_.assign(size_t(count), false);
            pool->advised_.assign(size_t(count), 0);
            pool->prepared_.assign(size_t(count), 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        delete pool;
        LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate allocator blocks ", NAMED{"unit", unit},
                         NAMED{"total", uint64_t(count)});
    }
    return pool;
}

int MemAllocator::available() {
    std::lock_guard<std::mutex> g(lock_);
    return available_;
}

void MemAllocator::enqueue(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) tail_->next = w;
    else head_ = w;
    tail_ = w;
}

void MemAllocator::unlink(Waiter* w) {
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->prev = w->next = nullptr;
}

bool MemAllocator::claim_deletion() {
    if (state_ != STOPPED || available_ != total_ || inside_ != 0 || deleting_) return false;
    deleting_ = true;
    return true;
}

IBuffer* MemAllocator::alloc() {
    if (!owner_.here()) {
        owner_.check("buffer pool");
        return nullptr;
    }
    lock_.lock();
    if (state_ != RUNNING) {
        lock_.unlock();
        zelkor::set_errno(ESHUTDOWN);
        return nullptr;
    }
    // Blocks are in the free list only while nobody waits: a release serves waiters first.
    if (available_ > 0) {
        available_--;
        MemBuffer* b = free_.back();
        free_.pop_back();
        lock_.unlock();
        return b;
    }
    if (!zelkor::current_thread()) {
        lock_.unlock();
        LOG_ERROR_RETURN(ENOSYS, nullptr, "alloc must wait, but the caller is no runtime thread");
    }
    Waiter w;
    enqueue(&w);
    inside_++;
    int err = 0;
    for (;;) {
        // Releases lock_ only once this coroutine is switched out, so a release that serves it
        // in between cannot be missed; a release wakes it while still holding lock_.
        let_go_before_sleep(&lock_);
        int r = w.q.sleep_unlocking(zelkor::DEADLINE_NEVER, unlock_after_switch, &lock_);
        int e = zelkor::get_errno();
        lock_.lock();
        if (w.got || w.stopped) break;
        if (r != 0 && e != -1) {
            // Interrupted (or shut down) before being served: give up the place in the queue.
            unlink(&w);
            err = e;
            break;
        }
        // A wake without a block (none is sent, but a sleep may end early): wait on.
    }
    IBuffer* b = w.got;
    if (!b && !err) err = ESHUTDOWN;
    inside_--;
    bool del = claim_deletion();
    lock_.unlock();
    if (del) {
        LOG_INFO("delete allocator in alloc ", "[this=", static_cast<const void*>(this), "]");
        delete this;
    }
    if (!b) zelkor::set_errno(err);
    return b;
}

void MemAllocator::will_write(IBuffer* buf, uint64_t bytes) {
    auto* b = static_cast<MemBuffer*>(buf);
    const size_t i = size_t(b - blocks_);
    if (i >= prepared_.size()) return;
    const uint64_t want = std::min(bytes, b->size);
    if (want <= prepared_[i]) return;  // the common case: a block's pages stay once backed
    const uintptr_t first = reinterpret_cast<uintptr_t>(b->data);
    const uintptr_t end = first + want;
    if (region_len_ >= HUGE_PAGE) {
        // A huge page pays off where the write fills at least half of it: zeroing the rest
        // costs less than the 4 KiB faults it saves. Only spans inside the block qualify
        // (another holder writes the neighbour's), and since writes start at the block's start,
        // the spans that qualify are a prefix of the block's: advised_ marks how far.
        const uintptr_t block_end = first + b->size;
        const uintptr_t from = (first + advised_[i] + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
        uintptr_t to = from;
        while (to + HUGE_PAGE <= block_end && end >= to + HUGE_PAGE / 2) to += HUGE_PAGE;
        if (to != from) {
            advised_[i] = to - first;
            // Best effort, as at mapping: without huge pages the write takes 4 KiB ones.
            (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
        }
    }
    // Back the new pages in one call rather than one fault each: where a page fault is a trip
    // through the hypervisor (13-35 us on the virtual machines this runs on) the first 16 KiB
    // object in a block cost four, and one call costs about one. It writes no byte, so a page
    // shared with a neighbouring block is safe to include. Best effort: before Linux 5.14
    // (EINVAL) the write faults the pages in itself.
    const uintptr_t lo = (first + prepared_[i]) & ~uintptr_t(SMALL_PAGE - 1);
    const uintptr_t hi = (end + SMALL_PAGE - 1) & ~uintptr_t(SMALL_PAGE - 1);
    prepared_[i] = want;
    (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

void MemAllocator::mark_with_caller(IBuffer* buf) {
    const size_t i = size_t(static_cast<MemBuffer*>(buf) - blocks_);
    std::lock_guard<std::mutex> g(lock_);
    if (i < marked_.size() && !marked_[i]) {
        marked_[i] = true;
        with_caller_++;
    }
}

int MemAllocator::with_caller() {
    std::lock_guard<std::mutex> g(lock_);
    return with_caller_;
}

int MemAllocator::release(IBuffer* buf) {
    auto* b = static_cast<MemBuffer*>(buf);
    if (!owner_.here()) return 0;
    lock_.lock();
    if (const size_t i = size_t(b - blocks_); i < marked_.size() && marked_[i]) {
        marked_[i] = false;
        with_caller_--;
    }
    if (head_ && state_ == RUNNING) {
        Waiter* w = head_;
        unlink(w);
        w->got = b;
        // The waiter needs lock_ to leave, so its record stays valid while it is woken here.
        w->q.wake_one(-1);
        lock_.unlock();
        return 0;
    }
    free_.push_back(b);
    available_++;
    bool del = claim_deletion();
    lock_.unlock();
    if (del) {
        LOG_INFO("delete allocator in release ", "[this=", static_cast<const void*>(this), "]");
        delete this;
    }
    return 0;
}

void MemAllocator::stop() {
    if (!owner_.here()) return;
    lock_.lock();
    state_ = STOPPING;
    // Wake every waiter with nothing; each still has to take lock_ to leave, which keeps the
    // pool alive until the last of them is out (inside_).
    while (Waiter* w = head_) {
        unlink(w);
        w->stopped = true;
        w->q.wake_one(-1);
    }
    if (available_ == total_ && inside_ == 0) {
        deleting_ = true;
        lock_.unlock();
        LOG_INFO("delete allocator in stop ", "[this=", static_cast<const void*>(this), "]");
        delete this;
        return;
    }
    state_ = STOPPED;
    // Read before unlocking: the release that brings the last block home may free the pool.
    const void* self = this;
    int avail = available_, total = total_;
    lock_.unlock();
    LOG_INFO("allocator will be delete in release", "[this=", self, "]", NAMED{"available", uint64_t(avail)},
             NAMED{"total", uint64_t(total)});
}
