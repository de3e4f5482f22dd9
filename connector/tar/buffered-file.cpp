#include "connector/tar/buffered-file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "connector/tar/file-io.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/work-pool.h"

using zelkor::ERRNO;
using zelkor::NAMED;

// One buffer of the read-ahead ring. The refill of a piece writes the bytes, state, len and err,
// then publishes the piece number in `id` (release) and posts `ready`; the reader acquires `id`
// before it looks at the rest. Posts are only wake-ups: the reader always compares `id` with the
// piece it wants, so a post left behind by a piece it skipped, or by the stop, is harmless.
struct BufferedFile::Slot {
    std::atomic<int64_t> id{-1};
    int state = 0;      // 1 filled, 0 end of data, -1 failed
    uint64_t len = 0;   // bytes of the piece
    int err = 0;        // errno of the failed read
    zelkor::semaphore ready{0};
    // One permit while no refill of this slot is in flight: the refill task takes it before it
    // hands out the slot's next piece, so two refills never write one buffer at once (the reader
    // may skip a piece, letting the ring move past a refill still running).
    zelkor::semaphore idle{1};
    RefillRecord record{nullptr, 0};
};

BufferedFile::BufferedFile(zelkor::fs::IFile* file, uint64_t buffer_size, int buffer_num, zelkor::WorkPool* pool,
                           uint64_t boundary, uint64_t start_offset, bool ownership, char* lent_buffer)
    : ForwardFileBase_Ownership(file, ownership),
      m_buffer_size(buffer_size),
      m_buffer_num(buffer_num),
      m_boundary(boundary),
      pool(pool) {
    if (buffer_size == 0 || buffer_num < 1 || buffer_size > uint64_t(INT64_MAX) / uint64_t(buffer_num)) {
        init_error = EINVAL;
        LOG_ERROR("invalid buffered file geometry ", NAMED{"buffer_size", buffer_size},
                  NAMED{"buffer_num", uint64_t(int64_t(buffer_num))});
        return;
    }
    buffer_lent = lent_buffer != nullptr;
    buffer = buffer_lent ? lent_buffer : static_cast<char*>(malloc(buffer_size * uint64_t(buffer_num)));
    if (!buffer) {
        init_error = ENOMEM;
        LOG_ERROR("failed to allocate buffered file ", NAMED{"buffer_size", buffer_size},
                  NAMED{"buffer_num", uint64_t(buffer_num)}, ' ', ERRNO(ENOMEM));
        return;
    }
    if (!pool) return;
    read_ahead = true;
    slots = new (std::nothrow) Slot[size_t(buffer_num)];
    if (!slots) {
        init_error = ENOMEM;
        LOG_ERROR("failed to allocate buffered file slots ", NAMED{"buffer_num", uint64_t(buffer_num)}, ' ',
                  ERRNO(ENOMEM));
        return;
    }
    int64_t first = int64_t(start_offset / buffer_size);
    m_current_id.store(first, std::memory_order_relaxed);
    next_id.store(first, std::memory_order_relaxed);
    LOG_DEBUG(NAMED{"buffer_size", buffer_size}, NAMED{"buffer_num", uint64_t(buffer_num)},
              NAMED{"offset", start_offset}, NAMED{"boundary", boundary}, NAMED{"m_current_id", uint64_t(first)},
              "[wp=", zelkor::HEX(reinterpret_cast<uintptr_t>(pool)).width(16), "]");
    if (pool->async_call(zelkor::Delegate<void>(this, &BufferedFile::async_refill)) != 0) {
        init_error = zelkor::get_errno();
        return;
    }
    refill_started = true;
}

BufferedFile::~BufferedFile() {
    LOG_DEBUG("destruct BufferedFile");
    if (refill_started) {
        stop.store(true);
        refill_sem.signal(1);
        take(done_sem, false);
    }
    if (!buffer_lent) free(buffer);
    uint64_t rb = refill_bytes.load();
    double rate = rb ? double(pread_bytes) / double(rb) : double(pread_bytes);
    LOG_INFO("destruct BufferedFile done ", NAMED{"pread_cnt", pread_cnt}, NAMED{"pread_bytes", pread_bytes},
             NAMED{"refill_cnt", refill_cnt.load()}, NAMED{"refill_bytes", rb}, "[read_rate=", zelkor::FIXED(rate, 4),
             "]");
    delete[] slots;
}

int BufferedFile::take(zelkor::semaphore& sem, bool may_give_up) {
    if (!zelkor::current_thread()) {
        // A plain OS thread cannot sleep on a runtime semaphore: a pool coroutine waits for it.
        struct Wait {
            BufferedFile* self;
            zelkor::semaphore* sem;
            bool may_give_up;
            int ret, err;
        } w{this, &sem, may_give_up, 0, 0};
        if (!pool) {
            zelkor::set_errno(ENOSYS);
            return -1;
        }
        if (pool->blocking_call_std(zelkor::Delegate<void>(&w, [](void* p) {
                auto* w = static_cast<Wait*>(p);
                w->ret = w->self->take(*w->sem, w->may_give_up);
                w->err = zelkor::get_errno();
            })) != 0) {
            return -1;
        }
        zelkor::set_errno(w.err);
        return w.ret;
    }
    for (;;) {
        if (sem.wait(1) == 0) return 0;
        int e = zelkor::get_errno();
        if (may_give_up && (e == ESHUTDOWN || e == ETIMEDOUT || e == ENOSYS)) return -1;
        if (e == ENOSYS) return -1;  // cannot happen on a runtime thread; never spin on it
    }
}

ssize_t BufferedFile::pread(void* buf, size_t count, off_t offset) {
    if (init_error) LOG_ERROR_RETURN(init_error, -1, "buffered file unusable ", ERRNO(init_error));
    if (offset < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative offset ", NAMED{"offset", uint64_t(offset)});
    if (count > size_t(SSIZE_MAX)) count = size_t(SSIZE_MAX);
    char* dst = static_cast<char*>(buf);
    size_t remaining = count;
    int64_t pos = offset;
    while (remaining > 0) {
        if (pos < window_begin || pos >= window_end) {
            int r = read_ahead ? refill2(pos) : refill(pos);
            if (r < 0) {
                LOG_ERROR("failed to refill from file, offset ", pos, ", count ", m_buffer_size, ", ret ", -1, ' ',
                          ERRNO());
                return -1;
            }
            if (r == 0 || pos >= window_end) return ssize_t(count - remaining);
        }
        size_t n = size_t(window_end - pos) < remaining ? size_t(window_end - pos) : remaining;
        const char* src = read_ahead ? buffer + uint64_t(pos) % (m_buffer_size * uint64_t(m_buffer_num))
                                     : buffer + (pos - window_begin);
        memcpy(dst, src, n);
        dst += n;
        pos += int64_t(n);
        remaining -= n;
    }
    pread_cnt++;
    pread_bytes += count;
    return ssize_t(count);
}

int BufferedFile::refill(int64_t pos) {
    LOG_DEBUG(NAMED{"offset", uint64_t(pos)}, NAMED{"m_buffer_size", m_buffer_size});
    ssize_t r = file->pread(buffer, m_buffer_size, pos);
    if (r < 0) {
        LOG_ERROR("failed to refill from file, offset ", pos, ", count ", m_buffer_size, ", ret ", int64_t(r), ' ',
                  ERRNO());
        return -1;
    }
    refill_cnt.fetch_add(1, std::memory_order_relaxed);
    refill_bytes.fetch_add(uint64_t(r), std::memory_order_relaxed);
    window_begin = pos;
    window_end = pos + r;
    return r == 0 ? 0 : 1;
}

int BufferedFile::refill2(int64_t pos) {
    int64_t id = int64_t(uint64_t(pos) / m_buffer_size);
    int64_t piece_begin = id * int64_t(m_buffer_size);
    // The window holds this piece and its data ends before pos: nothing more will come for it.
    if (window_end > window_begin && window_begin == piece_begin) return 0;
    // No refill is ever made of a piece that starts at or beyond the boundary.
    if (m_boundary && uint64_t(piece_begin) >= m_boundary) return 0;
    int64_t cur = m_current_id.load(std::memory_order_relaxed);
    if (id < cur || id >= cur + m_buffer_num) {
        LOG_ERROR("failed to refill discontinuous buffer, offset ", pos, ' ', ERRNO(ESPIPE));
        zelkor::set_errno(ESPIPE);
        return -1;
    }
    Slot& s = slots[id % m_buffer_num];
    while (s.id.load(std::memory_order_acquire) != id) {
        if (id > stop_id.load(std::memory_order_acquire)) {
            // Refilling stopped at an earlier piece: this one will never be filled.
            std::lock_guard<std::mutex> g(stop_lock);
            if (stop_state == 0) return 0;
            LOG_ERROR("refilling stopped by a failed piece before ", NAMED{"offset", uint64_t(pos)}, ' ',
                      ERRNO(stop_errno));
            zelkor::set_errno(stop_errno);
            return -1;
        }
        if (take(s.ready, true) < 0) return -1;
    }
    if (s.state == 0) return 0;
    if (s.state < 0) {
        LOG_ERROR("failed to refill buffer, id ", int64_t(id % m_buffer_num), ", offset ", pos, ' ', ERRNO(s.err));
        zelkor::set_errno(s.err);
        return -1;
    }
    window_begin = piece_begin;
    window_end = piece_begin + int64_t(s.len);
    if (id > cur) {
        // Release: the refill task reads the new position after taking the post, and may then
        // reuse the slots behind it.
        m_current_id.store(id, std::memory_order_release);
        refill_sem.signal(1);
    }
    return 1;
}

void BufferedFile::async_refill(void* arg) {
    auto* self = static_cast<BufferedFile*>(arg);
    const int num = self->m_buffer_num;
    LOG_DEBUG("async_refill started ", NAMED{"m_buffer_num", uint64_t(num)});
    while (!self->stop.load()) {
        int64_t nid = self->next_id.load(std::memory_order_relaxed);
        if (nid - self->m_current_id.load(std::memory_order_acquire) < num) {
            Slot& s = self->slots[nid % num];
            self->take(s.idle, false);
            if (self->stop.load()) {
                s.idle.signal(1);
                break;
            }
            s.record = {self, nid};
            // Cannot be refused: this loop runs on the pool, so a worker serves.
            (void)self->pool->async_call(zelkor::Delegate<void>(&s.record, &BufferedFile::refill_one));
            self->next_id.store(nid + 1, std::memory_order_relaxed);
        } else {
            self->take(self->refill_sem, false);
        }
    }
    // Every refill handed out gives its slot's permit back as its last act.
    for (int i = 0; i < num; i++) self->take(self->slots[i].idle, false);
    LOG_DEBUG("async_refill finished ", NAMED{"m_buffer_num", uint64_t(num)});
    // The last touch of the object: the destructor may free it as soon as this is posted.
    self->done_sem.signal(1);
}

void BufferedFile::publish(Slot& s, int64_t id, int state, uint64_t len, int err) {
    s.state = state;
    s.len = len;
    s.err = err;
    if (state <= 0) {
        std::lock_guard<std::mutex> g(stop_lock);
        if (id < stop_id.load(std::memory_order_relaxed)) {
            stop_state = state;
            stop_errno = err;
            stop_id.store(id, std::memory_order_release);
        }
        stop.store(true);
    }
    s.id.store(id, std::memory_order_release);
    s.ready.signal(1);
    if (state <= 0) {
        // A reader may already wait on another slot for a piece that will now never come.
        for (int i = 0; i < m_buffer_num; i++) {
            if (&slots[i] != &s) slots[i].ready.signal(1);
        }
    }
}

void BufferedFile::refill_one(void* arg) {
    RefillRecord rec = *static_cast<RefillRecord*>(arg);
    BufferedFile* self = rec.self;
    const int64_t id = rec.id;
    const int slot_no = int(id % self->m_buffer_num);
    Slot& s = self->slots[slot_no];
    const uint64_t size = self->m_buffer_size;
    const uint64_t off = uint64_t(id) * size;
    char* dst = self->buffer + uint64_t(slot_no) * size;
    for (int retries = 3;; retries--) {
        if (self->m_boundary && off >= self->m_boundary) {
            LOG_INFO("async_refill reach boundary ", NAMED{"offset", off}, NAMED{"m_boundary", self->m_boundary});
            self->publish(s, id, 0, 0, 0);
            break;
        }
        // Short reads are continued, so that a piece ends early only at the end of the file.
        ssize_t r = tar::pread_full(self->file, dst, size, off_t(off));
        if (r > 0) {
            self->refill_bytes.fetch_add(uint64_t(r), std::memory_order_relaxed);
            self->refill_cnt.fetch_add(1, std::memory_order_relaxed);
            self->publish(s, id, 1, uint64_t(r), 0);
            break;
        }
        if (r == 0) {
            LOG_INFO("async_refill reach end");
            self->publish(s, id, 0, 0, 0);
            break;
        }
        int e = zelkor::get_errno();
        if (retries > 0) {
            LOG_WARN("failed to refill from file, id ", id, ", offset ", off, ", count ", size, ", ret ", int64_t(r),
                     ", retry ", retries - 1, ' ', ERRNO(e));
            continue;
        }
        LOG_ERROR("failed to refill from file, id ", id, ", offset ", off, ", count ", size, ", ret ", int64_t(r),
                  ' ', ERRNO(e));
        self->publish(s, id, -1, 0, e ? e : EIO);
        break;
    }
    // The last touch of the object: once every slot is idle the refill task may end.
    s.idle.signal(1);
}
