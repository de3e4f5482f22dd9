#pragma once

// Scatter-gather buffers for vectored reads and writes (readv, preadv, recvmsg, sendmsg).
//
// - iovector_view: a non-owning window {iov, iovcnt} on an array of iovec entries, consumed from
//   either end as data is sent or received. Consuming advances `iov`, lowers `iovcnt` and
//   shortens or moves the boundary entry in place: the entries belong to whoever made the array,
//   and a view operation writes into them.
// - iovector: an owning array of iovec slots with room reserved at the front, whose buffers come
//   from an IOAllocator and go back to it in clear().
//
// Neither type locks: a view or an iovector is used by one coroutine at a time. Nothing here
// blocks except what an installed allocator does.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/common/delegate.h"

namespace zelkor {

struct iovector_view {
    struct iovec* iov = nullptr;
    int iovcnt = 0;

    constexpr iovector_view() = default;
    constexpr iovector_view(struct iovec* v, int n) : iov(v), iovcnt(n) {}

    // Total bytes; 0 when iovcnt is not positive.
    uint64_t sum() const;

    // Keeps exactly the first n bytes: the entry that reaches n is shortened and the view ends
    // after it; n = 0 empties the view. Returns n, or, when the view holds less than n, leaves it
    // unchanged and returns its total.
    uint64_t shrink_to(uint64_t n);

    // Keeps the entries needed to reach n bytes, the last one not shortened; n = 0 empties the
    // view. Returns the bytes by which the kept entries exceed n (for n = 0: the length of the
    // first entry, 0 when there is none); 0 and no change when the view holds less than n.
    uint64_t shrink_entries(uint64_t n);

    // Drops the first n bytes. Returns n, or the total when less was held (the view ends empty).
    uint64_t extract_front(uint64_t n);
    // Copies the first n bytes to `buf`, then drops them. Returns the bytes copied.
    uint64_t extract_front_copy(uint64_t n, void* buf);
    // Moves the first n bytes into `out` as entries pointing at the same buffers. On entry
    // out->iovcnt is the number of slots at out->iov; on return it is the number written
    // (zero-length entries take no slot). Returns n or the total held. -1 when `out` is null, or
    // when it has too few slots: then the entries written so far stay in `out` (its iovcnt says
    // how many) and are gone from this view, so the caller still holds every byte.
    int64_t extract_front_view(uint64_t n, iovector_view* out);

    // Drops the last n bytes. Returns n, or the total when less was held.
    uint64_t extract_back(uint64_t n);
    // Copies the last n bytes, in order, so that they end at buf[n - 1], then drops them. When
    // less than n is held, the bytes occupy the end of the n-byte buffer. Returns the bytes copied.
    uint64_t extract_back_copy(uint64_t n, void* buf);
    // Moves the last n bytes into `out`, filling its slot array (out->iov, out->iovcnt slots) from
    // its end; `out` is then set to the first written slot and the number written. Returns n or
    // the total held. All or nothing: -1 when `out` is null or has too few slots, and then
    // neither this view nor `out` has changed.
    int64_t extract_back_view(uint64_t n, iovector_view* out);

    // Writes into `out` the entries that cover bytes [offset, offset + count) of this view,
    // without consuming it. On entry out->iovcnt is its number of slots, on return the number
    // written. Stops early when the slots run out. Returns the bytes covered; -1 when `out` is
    // null or has no slots.
    int64_t slice(uint64_t count, uint64_t offset, iovector_view* out) const;

    // Copy up to n bytes from the view to `buf` / from `buf` into the view's buffers, without
    // consuming the view. Return the bytes copied.
    uint64_t memcpy_to(void* buf, uint64_t n) const;
    uint64_t memcpy_from(const void* buf, uint64_t n) const;
    // Copies up to n bytes from `other`'s buffers into this view's buffers (they must not
    // overlap) and consumes that many bytes from both views. Returns the bytes copied.
    uint64_t memcpy_from_view(iovector_view* other, uint64_t n);
};

// A modifiable copy of a caller's iovec array, for consuming it with an iovector_view without
// touching the caller's entries: inline for up to 32 entries, on the heap beyond.
class iovec_copy {
public:
    iovec_copy(const struct iovec* iov, int iovcnt) : data_(inline_), count_(iovcnt > 0 ? iovcnt : 0) {
        if (count_ > INLINE) {
            heap_.reset(new struct iovec[size_t(count_)]);
            data_ = heap_.get();
        }
        for (int i = 0; i < count_; i++) data_[i] = iov[i];
    }
    iovec_copy(const iovec_copy&) = delete;
    iovec_copy& operator=(const iovec_copy&) = delete;
    iovector_view view() { return {data_, count_}; }

private:
    static constexpr int INLINE = 32;
    struct iovec inline_[INLINE];
    std::unique_ptr<struct iovec[]> heap_;
    struct iovec* data_;
    int count_;
};

// Where an iovector's buffers come from. `allocate` is called with a size range and an
// out-pointer and returns the bytes provided (positive), or 0 or less on failure; `deallocate`
// releases one buffer and returns 0. An empty `allocate` gives no buffers; an empty `deallocate`
// releases none.
struct IOAllocator {
    struct Range {
        int32_t min;
        int32_t max;
    };
    Delegate<int, Range, void**> allocate;
    Delegate<int, void*> deallocate;

    // malloc of range.max, returning range.max (-1 when malloc fails), and free. Contexts unused.
    static int default_allocate(void* ctx, Range range, void** buf);
    static int default_deallocate(void* ctx, void* buf);
    // The pair above.
    static IOAllocator standard() { return {{nullptr, &default_allocate}, {nullptr, &default_deallocate}}; }
};

// An iovector: a header followed, in one block of memory, by `capacity` iovec slots, the
// IOAllocator and `capacity` buffer pointers. The data are slots [begin, end); slots before
// `begin` are reserved for prepending. Users read and write the slots and the indexes directly
// (append an entry at `end`, take view(), set `end` after trimming the view); they must keep
// begin <= end <= capacity.
//
// Made by new_iovector (heap, released with delete) or as an iovector_fixed (local). Destroying
// it calls clear(), so no buffer from the allocator is left behind.
class alignas(8) iovector {
public:
    uint16_t capacity;  // number of slots
    uint16_t begin;     // first used slot
    uint16_t end;       // one past the last used slot
    uint16_t nbases;    // buffers obtained from the allocator, recorded in bases()

    iovector(const iovector&) = delete;
    iovector& operator=(const iovector&) = delete;
    ~iovector() { clear(); }
    // Heap iovectors live in malloc'ed blocks sized by capacity.
    static void* operator new(size_t size);
    static void operator delete(void* p);

    struct iovec* iovs() { return reinterpret_cast<struct iovec*>(reinterpret_cast<char*>(this) + IOVS_OFFSET); }
    IOAllocator& allocator() {
        return *reinterpret_cast<IOAllocator*>(reinterpret_cast<char*>(this) + allocator_offset(capacity));
    }
    void** bases() { return reinterpret_cast<void**>(reinterpret_cast<char*>(this) + bases_offset(capacity)); }
    iovector_view view() { return {iovs() + begin, int(end) - int(begin)}; }

    // Obtain buffers for n more bytes and append them as entries at `end` (prepend them at
    // begin - 1, using the reserved slots). Return the bytes added; a short result means that
    // the slots ran out (errno ENOBUFS, and an ERROR line when the entry slots ran out) or that
    // the allocator failed or is empty (errno not set by this call).
    uint64_t push_back_more(uint64_t n);
    uint64_t push_front_more(uint64_t n);

    // Releases every recorded buffer, in order, through `deallocate` (none when it is empty),
    // then sets nbases to 0 and end to begin.
    void clear();

    // One DEBUG line: "iov sum: <total>, " then "{addr: <hex>, len: <n>}, " per used entry.
    void debug_print();

    static constexpr size_t IOVS_OFFSET = 8;
    static constexpr size_t allocator_offset(uint16_t cap) { return IOVS_OFFSET + sizeof(struct iovec) * cap; }
    static constexpr size_t bases_offset(uint16_t cap) { return allocator_offset(cap) + sizeof(IOAllocator); }
    static constexpr size_t storage_size(uint16_t cap) { return bases_offset(cap) + sizeof(void*) * cap; }

protected:
    // The allocator slot is constructed by the maker of the storage.
    iovector(uint16_t cap, uint16_t preserve) : capacity(cap), begin(preserve), end(preserve), nbases(0) {}

    friend iovector* new_iovector(uint16_t capacity, uint16_t preserve, const IOAllocator& alloc);

private:
    // One buffer of 1 to `rem` bytes from the allocator, recorded for release; its usable size,
    // or 0 when none came (errno ENOBUFS when no slot is left to record it).
    uint64_t allocate_one(uint64_t rem, void** buf);
};

static_assert(sizeof(iovector) == iovector::IOVS_OFFSET);

// A heap iovector of `capacity` slots, `preserve` of them reserved at the front. The caller
// deletes it (which releases its buffers). Null with errno EINVAL (capacity 0 or preserve above
// capacity) or ENOMEM, and an ERROR line.
iovector* new_iovector(uint16_t capacity, uint16_t preserve, const IOAllocator& alloc);

// An iovector in local storage (a variable or a member), for the common fixed sizes.
template <uint16_t CAPACITY, uint16_t PRESERVE>
class iovector_fixed : public iovector {
    static_assert(CAPACITY > 0 && PRESERVE <= CAPACITY);

public:
    explicit iovector_fixed(const IOAllocator& alloc = IOAllocator()) : iovector(CAPACITY, PRESERVE), alloc_(alloc) {}
    // Release the buffers while the allocator and the buffer list are still alive.
    ~iovector_fixed() { clear(); }

private:
    // Laid out exactly where iovector's accessors look: slots right after the 8-byte header.
    struct iovec iovs_[CAPACITY];
    IOAllocator alloc_;
    void* bases_[CAPACITY];
};

}  // namespace zelkor
