#include "connector/objects/allocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>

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

MemAllocator::MemAllocator(int32_t count) : sem_(uint64_t(count)), total_(count), available_(count) {}

MemAllocator::~MemAllocator() {
    LOG_INFO("destruct allocator ", NAMED{"available", uint64_t(available_)}, NAMED{"total", uint64_t(total_)});
    delete[] blocks_;  // each block frees its own memory
}

MemAllocator* new_mem_allocator(uint64_t unit, int32_t count) {
    if (count < 1) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid allocator block count ", NAMED{"unit", unit},
                         NAMED{"total", uint64_t(int64_t(count))});
    }
    LOG_INFO("new allocator ", NAMED{"unit", unit}, NAMED{"total", uint64_t(count)});
    auto* pool = new MemAllocator(count);
    pool->blocks_ = new MemBuffer[size_t(count)];
    pool->free_.reserve(size_t(count));
    for (int32_t i = 0; i < count; i++) {
        MemBuffer& b = pool->blocks_[i];
        b.data = static_cast<uint8_t*>(malloc(unit ? unit : 1));
        if (!b.data) {
            pool->available_ = i;  // the destructor's line then tells how far it got
            delete pool;
            LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate allocator blocks ", NAMED{"unit", unit},
                             NAMED{"total", uint64_t(count)});
        }
        b.size = unit;
        b.allocator = pool;
        b.owned = true;
        pool->free_.push_back(&b);
    }
    return pool;
}

int MemAllocator::available() {
    lock_.lock();
    int n = available_;
    lock_.unlock();
    return n;
}

bool MemAllocator::claim_deletion() {
    if (state_.load() != STOPPED || available_ != total_ || inside_.load() != 0 || deleting_) return false;
    deleting_ = true;
    return true;
}

void MemAllocator::leave_alloc() {
    // Sequentially consistent with stop(): stop stores the state before it counts the callers
    // inside, and a caller decrements before it reads the state, so either stop sees this caller
    // still inside (and leaves the deletion to it) or this caller sees the stop.
    if (inside_.fetch_sub(1) != 1 || state_.load() == RUNNING) return;
    zelkor::ErrnoSaver keep;
    lock_.lock();
    bool del = claim_deletion();
    lock_.unlock();
    if (del) {
        LOG_INFO("delete allocator in alloc ", "[this=", static_cast<const void*>(this), "]");
        delete this;
    }
}

IBuffer* MemAllocator::alloc() {
    inside_.fetch_add(1);
    if (state_.load() != RUNNING) {
        leave_alloc();
        zelkor::set_errno(ESHUTDOWN);
        return nullptr;
    }
    // An interrupted or shut-down wait gives up: the caller asked to stop waiting, and a failed
    // wait claimed no unit.
    if (sem_.wait(1, zelkor::DEADLINE_NEVER) != 0) {
        int e = zelkor::get_errno();
        leave_alloc();
        zelkor::set_errno(e);
        return nullptr;
    }
    MemBuffer* b = nullptr;
    lock_.lock();
    // A stop may have woken this waiter, or stopped the pool while the unit was being taken.
    if (state_.load() == RUNNING) {
        available_--;
        b = free_.back();
        free_.pop_back();
    }
    lock_.unlock();
    leave_alloc();
    if (!b) zelkor::set_errno(ESHUTDOWN);
    return b;
}

int MemAllocator::release(IBuffer* buf) {
    lock_.lock();
    free_.push_back(static_cast<MemBuffer*>(buf));
    available_++;
    sem_.signal(1);
    bool del = claim_deletion();
    lock_.unlock();
    if (del) {
        LOG_INFO("delete allocator in release ", "[this=", static_cast<const void*>(this), "]");
        delete this;
    }
    return 0;
}

void MemAllocator::stop() {
    state_.store(STOPPING);
    // Every caller inside alloc may be asleep on the semaphore; units for all of them (and the
    // blocks' own) make sure none is left waiting on a pool that is about to go.
    sem_.signal(uint64_t(total_) + uint64_t(inside_.load()));
    lock_.lock();
    if (available_ == total_ && inside_.load() == 0) {
        deleting_ = true;
        lock_.unlock();
        LOG_INFO("delete allocator in stop ", "[this=", static_cast<const void*>(this), "]");
        delete this;
        return;
    }
    state_.store(STOPPED);
    // Read before unlocking: the release that brings the last block home may free the pool.
    const void* self = this;
    int avail = available_, total = total_;
    lock_.unlock();
    LOG_INFO("allocator will be delete in release", "[this=", self, "]", NAMED{"available", uint64_t(avail)},
             NAMED{"total", uint64_t(total)});
}
