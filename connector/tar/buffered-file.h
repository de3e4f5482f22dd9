#pragma once

// A read-only view of another file whose pread is served from memory, so that a reader walking a
// file front to back in small pieces (tar headers, then member data) causes few large reads of
// the wrapped file, which usually is an object where every read is a ranged request.
//
// Two modes:
// - Direct (no work pool): one buffer. A pread outside the buffered window refills the whole
//   buffer with one read at the requested offset, on the caller's thread.
// - Read-ahead (with a work pool): a ring of `buffer_num` buffers, each holding one piece of the
//   file aligned to the buffer size (piece k covers [k x size, (k + 1) x size) and lives in buffer
//   k mod buffer_num). A refill task on the pool keeps the pieces from the reader's current one
//   onward filled, at most buffer_num at a time and never a piece that starts at or beyond the
//   boundary (0: none). Reads must move forward: a piece behind the current one, or more than
//   buffer_num - 1 pieces ahead of it, fails with ESPIPE.
//
// pread returns the bytes read (count when the whole request was served), fewer at the end of the
// data (the end of the file, or the boundary in read-ahead mode), 0 when nothing was left, or -1
// with errno: the wrapped file's errno when a refill failed (in read-ahead mode after four
// attempts of the piece), ESPIPE for a read out of the ring, EINVAL for a negative offset or a
// zero buffer size, ENOMEM when the buffers could not be allocated (construction logs it; every
// read then fails). No read waits for a refill that will never come: once refilling has stopped
// (end of file, boundary, final failure), reads of later pieces end or fail at once.
//
// Every other IFile operation goes to the wrapped file unbuffered (read and readv included);
// close only with ownership.
//
// Threading: one reader at a time. In read-ahead mode the refills run on the pool's threads; the
// reader and the destructor wait on runtime semaphores, which a runtime thread does in place and
// a plain OS thread does through a call on the pool. The pool must let its tasks wait (thread
// mode 0, or more coroutines per worker than buffers): the refill task sleeps between pieces.
// The destructor returns only after the refill task and every refill it started have ended.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/fs/forwardfs.h"
#include "runtime/thread/sync.h"

namespace zelkor {
class WorkPool;
}

class BufferedFile final : public zelkor::fs::ForwardFileBase_Ownership<zelkor::fs::IFile> {
public:
    // `file` must outlive the object unless `ownership` hands it over. Read-ahead mode when `pool`
    // is not null: the refill task starts at once with the piece that holds `start_offset`.
    // `lent_buffer`, when given, is used instead of a buffer of the object's own: at least
    // buffer_size x buffer_num bytes, not freed, free for other use once the object is deleted.
    BufferedFile(zelkor::fs::IFile* file, uint64_t buffer_size, int buffer_num = 1, zelkor::WorkPool* pool = nullptr,
                 uint64_t boundary = 0, uint64_t start_offset = 0, bool ownership = false,
                 char* lent_buffer = nullptr);
    ~BufferedFile() override;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    ssize_t pread(void* buf, size_t count, off_t offset) override;

    // Statistics: complete reads and their bytes; reads of the wrapped file and their bytes.
    uint64_t pread_cnt = 0, pread_bytes = 0;
    std::atomic<uint64_t> refill_cnt{0}, refill_bytes{0};

private:
    struct Slot;
    struct RefillRecord {
        BufferedFile* self;
        int64_t id;
    };

    int refill(int64_t pos);
    int refill2(int64_t pos);
    static void async_refill(void* self);
    static void refill_one(void* record);
    // Marks the piece's slot and, for end of data or a failure, stops refilling at that piece.
    void publish(Slot& s, int64_t id, int state, uint64_t len, int err);
    // Takes one permit. The reader may give up (ESHUTDOWN, ETIMEDOUT, ENOSYS: -1 with errno); the
    // refill task and the destructor always wait on.
    int take(zelkor::semaphore& sem, bool may_give_up);

    char* buffer = nullptr;             // m_buffer_num x m_buffer_size bytes; owned unless lent
    bool buffer_lent = false;           // immutable after construction
    uint64_t m_buffer_size;             // immutable after construction
    int m_buffer_num;                   // immutable after construction
    uint64_t m_boundary;                // immutable after construction
    zelkor::WorkPool* pool;             // not owned; null in direct mode
    int init_error = 0;                 // errno every read fails with when construction failed
    // Owned by the reader.
    int64_t window_begin = 0, window_end = 0;
    // Written by the reader, read by the refill task.
    std::atomic<int64_t> m_current_id{0};
    // Owned by the refill task; atomic so the reader may look at it in logs and tests.
    std::atomic<int64_t> next_id{0};
    bool read_ahead = false;            // immutable after construction
    bool refill_started = false;        // immutable after construction
    std::atomic<bool> stop{false};
    // The first piece at which refilling stopped (INT64_MAX while it goes on), with its state
    // (0 end of data, -1 failed) and the failed read's errno. Refills of several pieces may stop
    // at once: all three change together under stop_lock, the lowest piece winning; the reader
    // tests stop_id without the lock and takes it to read the other two.
    std::atomic<int64_t> stop_id{INT64_MAX};
    int stop_state = 0, stop_errno = 0;  // guarded by stop_lock
    std::mutex stop_lock;
    Slot* slots = nullptr;              // owned: m_buffer_num of them in read-ahead mode
    zelkor::semaphore refill_sem{0};    // the reader moved to a new piece, or stop
    zelkor::semaphore done_sem{0};      // the refill task and its refills have ended
};
