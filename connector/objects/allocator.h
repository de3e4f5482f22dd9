#pragma once

// Buffers that carry bytes between data objects and their users, and the fixed pool of equal
// blocks that bounds the objects a prefetcher keeps in flight.
//
// An IBuffer either owns its memory (freed when the buffer is deleted), borrows it (a view; the
// memory must outlive it) or is a block of a pool (handed back with release(), never deleted).
// A holder that does not know which: call release(); if it returns a negative value, delete.

#include <cstdint>
#include <mutex>
#include <vector>

#include "connector/common/owner_process.h"
#include "runtime/common/object.h"
#include "runtime/thread/thread.h"

class IAllocator;

class IBuffer : public Object {
public:
    uint8_t* data = nullptr;
    uint64_t size = 0;                // usable bytes
    IAllocator* allocator = nullptr;  // the pool the buffer belongs to, or null
    bool owned = false;               // whether deleting the buffer frees `data`

    // Gives the buffer back to its pool: 0, or -1 (errno untouched, nothing done) when it has
    // no pool, in which case the caller deletes it instead.
    virtual int release() = 0;
};

// Gives `buf` back to its pool, or deletes it when it has none.
inline void give_back_block(IBuffer* buf) {
    if (buf->release() < 0) delete buf;
}

// The one implementation: frees `data` with free() when owned.
class MemBuffer final : public IBuffer {
public:
    MemBuffer() = default;
    MemBuffer(uint8_t* d, uint64_t n, IAllocator* pool, bool own) {
        data = d;
        size = n;
        allocator = pool;
        owned = own;
    }
    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    ~MemBuffer() override;
    int release() override;
};

// An owned buffer of `size` uninitialised bytes, deleted by the caller. Null with ENOMEM and an
// ERROR line when the memory cannot be had.
MemBuffer* new_mem_buffer(uint64_t size);
// A view of [p, p + size); deleting it frees nothing. Never null.
MemBuffer* new_mem_buffer_view(const void* p, uint64_t size);

// A fixed pool of equal-size blocks.
//
// Fork: the pool belongs to the process that made it. In another process alloc fails with ESRCH,
// release and stop do nothing (what the child holds is never handed to the parent's waiters).
//
// alloc() hands out a free block, blocking the calling coroutine (not its vCPU) while none is
// free; waiters are served in arrival order, each by the release that frees a block for it.
// alloc and release may be called from any vCPU and coroutine at once; release also from an OS
// thread that is no runtime thread, alloc only when it does not have to wait.
//
// End of life: the owner calls stop() and forgets the pool. stop() wakes every waiting alloc
// (each returns null) and the pool deletes itself at once when every block is home and no caller
// is still inside alloc, otherwise when the last of them leaves: the release that brings the
// last block home, or the woken alloc that leaves last. Holders keep using their blocks and
// release each exactly once. A caller that was not inside alloc when stop ran may find the pool
// gone: the owner keeps new callers out before it stops the pool (or holds a block across stop).
class IAllocator : public Object {
public:
    // A free block, waiting while none is free; null once the pool is stopping (errno
    // ESHUTDOWN), when the caller's wait was interrupted before a block came (errno the wake-up
    // code; EPERM after thread_shutdown), or when a caller that is no runtime thread would have
    // to wait (ENOSYS).
    virtual IBuffer* alloc() = 0;
    // Takes a block of this pool back; 0.
    virtual int release(IBuffer* buf) = 0;
    // Ends the pool's life (above). The caller must not touch the pool afterwards.
    virtual void stop() = 0;
    // The number of blocks, fixed at creation.
    virtual int total() = 0;
    // Records that the block `buf` of this pool is held by an object handed to the consumer (an
    // iterator's next), or queued for it in an iterator's ring: only the consumer can bring it
    // back, by closing, copying or deleting the object, or by taking it from that iterator or
    // deleting the iterator. The mark goes with the block's release.
    virtual void mark_with_caller(IBuffer* buf) = 0;
    // Blocks so marked and not yet back (a snapshot). A producer waiting in alloc while this
    // equals total() waits until the consumer gives one back.
    virtual int with_caller() = 0;
    // Says, before it happens, that the holder of block `buf` of this pool is about to write its
    // first `bytes` bytes (whole objects are written from a block's start), so that the pool can
    // back them with the memory that suits a write of that size. Only the block's holder calls
    // it, from any thread; it never fails (the bytes are usable whatever the pool decides).
    virtual void will_write(IBuffer* buf, uint64_t bytes) = 0;
};

// Announces a write of the first `bytes` bytes of `buf` to its pool; nothing for a buffer that
// has none.
inline void will_write_block(IBuffer* buf, uint64_t bytes) {
    if (buf->allocator) buf->allocator->will_write(buf, bytes);
}

class MemAllocator final : public IAllocator {
public:
    IBuffer* alloc() override;
    int release(IBuffer* buf) override;
    void stop() override;
    int total() override { return total_; }
    void mark_with_caller(IBuffer* buf) override;
    int with_caller() override;
    // Backs the spans of 2 MiB that the write fills at least half of with huge pages, where the
    // kernel has them (the rest of a block stays on 4 KiB pages), and faults the bytes' pages in
    // at once the first time a block's write reaches them.
    void will_write(IBuffer* buf, uint64_t bytes) override;
    // Blocks in the free list, for tests and logs (a snapshot).
    int available();

private:
    friend MemAllocator* new_mem_allocator(uint64_t unit, int32_t count);
    explicit MemAllocator(int32_t count) : total_(count), available_(count) {}
    ~MemAllocator() override;

    enum : int { RUNNING = 0, STOPPING = 1, STOPPED = 2 };

    // One alloc waiting for a block, on the waiter's own stack, queued in arrival order. A
    // release hands its block straight to the first waiter (`got`) and wakes it, so a newcomer
    // never overtakes a waiter and the block released is the block the waiter gets.
    struct Waiter {
        zelkor::wait_queue q;      // the waiter alone sleeps here
        IBuffer* got = nullptr;    // set under lock_ by the release that serves it
        bool stopped = false;      // set under lock_ by stop
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };
    void enqueue(Waiter* w);
    void unlink(Waiter* w);
    // Under lock_: whether the pool may be deleted now, claimed at most once.
    bool claim_deletion();

    // The hot fields share a cache line: an uncontended alloc or release touches this line and
    // the free list's storage, nothing else.
    //
    //
    // A plain OS mutex, not the runtime's: the sections below never wait or switch, so a
    // contender briefly blocking its OS thread costs less than spinning against a holder that
    // may have been preempted; and the next holder may free the pool the moment this holder
    // unlocks, which an unlock that touches the lock's memory after the hand-over would not
    // survive.
    alignas(64) std::mutex lock_;
    int state_ = RUNNING;        // guarded by lock_
    const int32_t total_;        // immutable
    int32_t available_;          // guarded by lock_: blocks in free_
    int32_t inside_ = 0;         // guarded by lock_: allocs queued or woken but not yet gone
    bool deleting_ = false;      // guarded by lock_
    Waiter* head_ = nullptr;     // guarded by lock_: the first waiter not yet served
    Waiter* tail_ = nullptr;
    // Used as a stack (release pushes, alloc pops: the block released last goes out first);
    // reserved for every block at creation, so it never allocates afterwards. Guarded by lock_.
    std::vector<MemBuffer*> free_;
    MemBuffer* blocks_ = nullptr;  // `total_` blocks; immutable after construction
    // Every block's bytes, one anonymous mapping (null only when making the pool failed).
    void* region_ = nullptr;
    size_t region_len_ = 0;
    // Blocks marked as held by the consumer; guarded by lock_ (as each block's mark).
    int32_t with_caller_ = 0;
    std::vector<bool> marked_;     // per block, by index into blocks_; guarded by lock_
    // Per block: how far from its start its spans were advised to take huge pages, and how many
    // of its first bytes were faulted in by will_write. Owned by the block's holder; alloc and
    // release hand them over under lock_.
    std::vector<uint64_t> advised_;
    std::vector<uint64_t> prepared_;
    // After fork a child's copy of the pool has the parent's waiters (coroutines of threads that
    // do not exist there) and maybe a lock held by one of them: in another process the pool
    // hands out nothing (ESRCH) and takes nothing back (the block stays with the child's copy).
    const OwnerProcess owner_;
};

// A running pool of `count` blocks of `unit` bytes each (one anonymous mapping on 4 KiB pages,
// with huge pages where will_write asks for them and the kernel and the process allow them; not
// zeroed before first use), all free, owned by the caller until stop(). Null with EINVAL and an
// ERROR line for a count below 1 (a pool without blocks could never wake a waiter), with ENOMEM
// and an ERROR line when memory runs out.
MemAllocator* new_mem_allocator(uint64_t unit, int32_t count);

// The block size in bytes of prefetch buffers, process-wide: 16 MiB until a dataset is created,
// then set by every dataset creation. A plain variable written while no reader runs.
extern uint64_t prefetch_unit;
