/*
 * Walks arrays of iovec entries to trim, consume, slice and copy scattered bytes, and fills such
 * arrays with buffers taken from a pluggable allocator. The consuming calls step over used-up
 * entries by moving `iov` or `iovcnt`, and rewrite the boundary entry in the array itself, so a
 * later call resumes at the exact byte. On the owning side, push_back_more and push_front_more get
 * each buffer through allocate_one, which records it in bases(), and clear() hands the recorded
 * buffers back. That record is separate from the entries, so trimming or consuming a view does not
 * affect what gets released.
 */
#include "runtime/common/iovector.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

namespace zelkor {

namespace {

// iov_base is a void pointer, so byte offsets need this cast first.
inline char* base_of(const struct iovec& v) { return static_cast<char*>(v.iov_base); }

inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

uint64_t iovector_view::sum() const {
    uint64_t total = 0;
    for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
    return total;
}

// With entries of 4, 4 and 4 bytes and n = 6, the running total reaches 8 at the second entry,
// which loses 8 - 6 = 2 bytes; two entries of 4 and 2 bytes remain.
uint64_t iovector_view::shrink_to(uint64_t n) {
    if (n == 0) {
        iovcnt = 0;
        return 0;
    }
    uint64_t acc = 0;
    for (int i = 0; i < iovcnt; i++) {
        acc += iov[i].iov_len;
        if (acc >= n) {
            // The total before this entry was below n, so the excess is smaller than the entry's
            // length and the subtraction cannot wrap.
            iov[i].iov_len -= size_t(acc - n);
            iovcnt = i + 1;
            return n;
        }
    }
    return acc;
}

// For entries of 4, 4 and 4 bytes and n = 6, two whole entries stay and the result is 8 - 6 = 2.
uint64_t iovector_view::shrink_entries(uint64_t n) {
    if (n == 0) {
        uint64_t first = iovcnt > 0 ? iov[0].iov_len : 0;
        iovcnt = 0;
        return first;
    }
    uint64_t acc = 0;
    for (int i = 0; i < iovcnt; i++) {
        acc += iov[i].iov_len;
        if (acc >= n) {
            iovcnt = i + 1;
            return acc - n;
        }
    }
    return 0;
}

uint64_t iovector_view::extract_front(uint64_t n) {
    uint64_t rem = n;
    while (iovcnt > 0 && rem > 0) {
        // Equality counts as used up, so the view never keeps an entry that this call drained to
        // zero length. Empty entries met while bytes are still owed go the same way.
        if (iov->iov_len <= rem) {
            rem -= iov->iov_len;
            iov++;
            iovcnt--;
        } else {
            iov->iov_base = base_of(*iov) + rem;
            iov->iov_len -= size_t(rem);
            rem = 0;
        }
    }
    return n - rem;
}

uint64_t iovector_view::extract_front_copy(uint64_t n, void* buf) {
    char* dst = static_cast<char*>(buf);
    uint64_t done = 0;
    while (iovcnt > 0 && done < n) {
        size_t take = size_t(min_u64(iov->iov_len, n - done));
        // An empty entry may carry a null base, which memcpy must not receive even for zero bytes.
        if (take) memcpy(dst + done, iov->iov_base, take);
        done += take;
        // Also true for an empty entry (0 == 0), which is what lets the loop move past it.
        if (take == iov->iov_len) {
            iov++;
            iovcnt--;
        } else {
            iov->iov_base = base_of(*iov) + take;
            iov->iov_len -= take;
        }
    }
    return done;
}

int64_t iovector_view::extract_front_view(uint64_t n, iovector_view* out) {
    if (!out) return -1;
    // A negative slot count is treated as no slots.
    int cap = out->iovcnt > 0 ? out->iovcnt : 0;
    int written = 0;
    uint64_t done = 0;
    while (iovcnt > 0 && done < n) {
        // Empty entries are dropped before the capacity test, so they cannot make a full `out`
        // fail.
        if (iov->iov_len == 0) {
            iov++;
            iovcnt--;
            continue;
        }
        if (written == cap) {
            out->iovcnt = written;
            return -1;
        }
        size_t take = size_t(min_u64(iov->iov_len, n - done));
        out->iov[written++] = {iov->iov_base, take};
        done += take;
        if (take == iov->iov_len) {
            iov++;
            iovcnt--;
        } else {
            // The split entry is now shared: `out` refers to its first `take` bytes and this view
            // to the rest, with no overlap.
            iov->iov_base = base_of(*iov) + take;
            iov->iov_len -= take;
        }
    }
    out->iovcnt = written;
    return int64_t(done);
}

uint64_t iovector_view::extract_back(uint64_t n) {
    uint64_t rem = n;
    while (iovcnt > 0 && rem > 0) {
        struct iovec& last = iov[iovcnt - 1];
        if (last.iov_len <= rem) {
            rem -= last.iov_len;
            iovcnt--;
        } else {
            last.iov_len -= size_t(rem);
            rem = 0;
        }
    }
    return n - rem;
}

uint64_t iovector_view::extract_back_copy(uint64_t n, void* buf) {
    // Filling runs backwards from this end. For "abc", "de" and n = 5, "de" lands at offset 3
    // first, then "abc" at offset 0, so the bytes keep their order.
    char* end = static_cast<char*>(buf) + n;
    uint64_t done = 0;
    while (iovcnt > 0 && done < n) {
        struct iovec& last = iov[iovcnt - 1];
        size_t take = size_t(min_u64(last.iov_len, n - done));
        if (take) memcpy(end - done - take, base_of(last) + last.iov_len - take, take);
        done += take;
        last.iov_len -= take;
        if (last.iov_len == 0) iovcnt--;
    }
    return done;
}

int64_t iovector_view::extract_back_view(uint64_t n, iovector_view* out) {
    if (!out) return -1;
    int cap = out->iovcnt > 0 ? out->iovcnt : 0;
    // Count the slots first: failing half-way would leave the bytes already moved in neither
    // view once the output is handed back as it came.
    int need = 0;
    // A dry run of the loop below, with the same rule that empty entries need no slot; the two
    // must stay in step, or `slot` could run below out->iov.
    uint64_t rem = n;
    for (int i = iovcnt - 1; i >= 0 && rem > 0; i--) {
        if (iov[i].iov_len == 0) continue;
        need++;
        rem -= min_u64(iov[i].iov_len, rem);
    }
    if (need > cap) return -1;

    // Starts one past the last slot and is decremented before each write, so the entries end up in
    // forward order although they are taken from the back.
    struct iovec* slot = out->iov + cap;
    rem = n;
    while (iovcnt > 0 && rem > 0) {
        struct iovec& last = iov[iovcnt - 1];
        if (last.iov_len != 0) {
            size_t take = size_t(min_u64(last.iov_len, rem));
            *--slot = {base_of(last) + last.iov_len - take, take};
            last.iov_len -= take;
            rem -= take;
        }
        if (last.iov_len == 0) iovcnt--;
    }
    // The count is derived from the original out->iov, so it has to be computed before the next
    // line replaces that pointer.
    out->iovcnt = int(out->iov + cap - slot);
    out->iov = slot;
    return int64_t(n - rem);
}

// With entries of 4, 4 and 4 bytes, offset 6 and count 4, the first entry is passed over, the
// second gives its last 2 bytes (skip = 6 - 4) and the third its first 2.
int64_t iovector_view::slice(uint64_t count, uint64_t offset, iovector_view* out) const {
    if (!out || out->iovcnt <= 0) return -1;
    int cap = out->iovcnt;
    int written = 0;
    uint64_t covered = 0;
    uint64_t pos = 0;  // offset of entry i within this view, advanced over every entry
    for (int i = 0; i < iovcnt && covered < count && written < cap; i++) {
        uint64_t len = iov[i].iov_len;
        uint64_t entry_end = pos + len;
        // An entry ending at or before `offset` contributes nothing; passing this test also
        // guarantees skip < len, so `len - skip` below cannot wrap.
        if (entry_end > offset && len != 0) {
            uint64_t skip = offset > pos ? offset - pos : 0;
            uint64_t take = min_u64(len - skip, count - covered);
            out->iov[written++] = {base_of(iov[i]) + skip, size_t(take)};
            covered += take;
        }
        pos = entry_end;
    }
    out->iovcnt = written;
    return int64_t(covered);
}

uint64_t iovector_view::memcpy_to(void* buf, uint64_t n) const {
    char* dst = static_cast<char*>(buf);
    uint64_t done = 0;
    for (int i = 0; i < iovcnt && done < n; i++) {
        size_t take = size_t(min_u64(iov[i].iov_len, n - done));
        if (take) memcpy(dst + done, iov[i].iov_base, take);
        done += take;
    }
    return done;
}

// Const because the entries stay as they are; the bytes they point at are overwritten.
uint64_t iovector_view::memcpy_from(const void* buf, uint64_t n) const {
    const char* src = static_cast<const char*>(buf);
    uint64_t done = 0;
    for (int i = 0; i < iovcnt && done < n; i++) {
        size_t take = size_t(min_u64(iov[i].iov_len, n - done));
        if (take) memcpy(iov[i].iov_base, src + done, take);
        done += take;
    }
    return done;
}

uint64_t iovector_view::memcpy_from_view(iovector_view* other, uint64_t n) {
    if (!other) return 0;
    uint64_t done = 0;
    while (done < n && iovcnt > 0 && other->iovcnt > 0) {
        // Empty entries on either side must go first: they would make `take` 0, and
        // extract_front(0) drops nothing, so the loop would never advance.
        if (iov->iov_len == 0) {
            iov++;
            iovcnt--;
            continue;
        }
        if (other->iov->iov_len == 0) {
            other->iov++;
            other->iovcnt--;
            continue;
        }
        size_t take = size_t(min_u64(min_u64(iov->iov_len, other->iov->iov_len), n - done));
        // Copy before consuming, since extract_front moves both base pointers. Each round ends at
        // the nearer entry boundary of the two views, so their entries need not line up.
        memcpy(iov->iov_base, other->iov->iov_base, take);
        extract_front(take);
        other->extract_front(take);
        done += take;
    }
    return done;
}

int IOAllocator::default_allocate(void*, Range range, void** buf) {
    // A negative max would turn into a huge size_t in the malloc call.
    if (range.max <= 0) return -1;
    *buf = malloc(size_t(range.max));
    return *buf ? range.max : -1;
}

int IOAllocator::default_deallocate(void*, void* buf) {
    free(buf);
    return 0;
}

void* iovector::operator new(size_t size) {
    void* p = malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// Matches the malloc in new_iovector too, which is why deleting its result is valid.
void iovector::operator delete(void* p) { free(p); }

iovector* new_iovector(uint16_t capacity, uint16_t preserve, const IOAllocator& alloc) {
    if (capacity == 0 || preserve > capacity) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid iovector shape (capacity: ", capacity, ", preserve: ", preserve,
                         ")");
    }
    // Header, slots, allocator and buffer list share this block, so a single free releases them
    // all.
    void* mem = malloc(iovector::storage_size(capacity));
    if (!mem) LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate an iovector of capacity ", capacity);
    // The global placement form is named explicitly because the class's own operator new hides it.
    // The header is built first: allocator() finds its place from `capacity`.
    iovector* v = ::new (mem) iovector(capacity, preserve);
    ::new (&v->allocator()) IOAllocator(alloc);
    return v;
}

uint64_t iovector::allocate_one(uint64_t rem, void** buf) {
    // Checked before asking the allocator, because a buffer that could not be recorded would never
    // be released by clear().
    if (nbases >= capacity) {
        set_errno(ENOBUFS);
        return 0;
    }
    IOAllocator& alloc = allocator();
    if (!alloc.allocate) return 0;
    *buf = nullptr;
    // Range holds 32-bit values, so larger requests are clamped and the push loops come back for
    // more. With the standard allocator, 3221225472 bytes arrive as buffers of 2147483647 and
    // 1073741825.
    int got = alloc.allocate({1, int32_t(min_u64(rem, INT32_MAX))}, buf);
    if (got <= 0) return 0;
    bases()[nbases++] = *buf;
    if (!*buf) return 0;
    // An allocator that hands out more than asked for must not push the count below zero.
    return min_u64(uint64_t(got), rem);
}

uint64_t iovector::push_back_more(uint64_t n) {
    uint64_t rem = n;
    while (rem > 0) {
        if (end >= capacity) {
            LOG_ERROR("no more buffer space in iovs[] (capacity: ", capacity, ")");
            set_errno(ENOBUFS);
            break;
        }
        void* buf;
        uint64_t used = allocate_one(rem, &buf);
        // Entries added in earlier rounds stay in place, so a failure midway yields a short count
        // and no rollback.
        if (used == 0) break;
        iovs()[end++] = {buf, size_t(used)};
        rem -= used;
    }
    return n - rem;
}

uint64_t iovector::push_front_more(uint64_t n) {
    uint64_t rem = n;
    while (rem > 0) {
        if (begin == 0) {
            LOG_ERROR("no more preserved space iovs[]");
            set_errno(ENOBUFS);
            break;
        }
        void* buf;
        uint64_t used = allocate_one(rem, &buf);
        if (used == 0) break;
        // Each further buffer goes in front of the previous one, so when several are needed the
        // last one obtained comes first in the view.
        iovs()[--begin] = {buf, size_t(used)};
        rem -= used;
    }
    return n - rem;
}

void iovector::clear() {
    // Destroying an iovector_fixed runs clear() twice, the second time from the base destructor
    // after its allocator member is gone; the zero count keeps that run away from it.
    if (nbases) {
        IOAllocator& alloc = allocator();
        void** b = bases();
        for (uint16_t i = 0; i < nbases && alloc.deallocate; i++) alloc.deallocate(b[i]);
    }
    nbases = 0;
    end = begin;
}

void iovector::debug_print() {
    if (!main_log_channel.enabled(LOG_LEVEL_DEBUG)) return;
    // One line however many entries there are, so it is assembled here rather than through a
    // single LOG_DEBUG statement.
    int saved = get_errno();
    {
        ZK_LOG_SITE_(LOG_LEVEL_DEBUG);
        LogLineBuffer buf(main_log_channel.current_output());
        buf.write_header(zk_log_site_);
        log_detail::Ctx c{buf, saved};
        log_detail::put(c, "iov sum: ");
        log_detail::put(c, view().sum());
        log_detail::put(c, ", ");
        struct iovec* v = iovs();
        for (uint16_t i = begin; i < end; i++) {
            log_detail::put(c, "{addr: ");
            log_detail::put(c, HEX(v[i].iov_base));
            log_detail::put(c, ", len: ");
            log_detail::put(c, uint64_t(v[i].iov_len));
            log_detail::put(c, "}, ");
        }
        buf.append('\n');
        buf.flush();
    }
    set_errno(saved);
}

}  // namespace zelkor
