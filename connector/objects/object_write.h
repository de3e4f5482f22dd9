#pragma once

// The write object: the write-only data object through which a checkpoint is saved. The caller
// writes the object's bytes in order and ends with close; the object is uploaded while it is
// being written.
//
// Three kinds of threads take part:
// - the caller's (one at a time): write, flush, close, tell and destruction;
// - the object's own executor (an unnamed OS thread, made by the constructor, ended by the
//   destructor): opens the file, copies written bytes into the ring, commits and frees. The
//   caller waits for each of its tasks (on a semaphore when it is a runtime thread, else on a
//   future) and gets the task's errno back;
// - the "obj-upload" thread, from the first write to close: `upload_concurrency` coroutines, each
//   taking `upload_io_size` bytes from the ring into a staging buffer of its own and writing them
//   to the file as one piece, so up to `upload_concurrency` pieces travel at once.
//
// A local file may instead be written directly (LocalWrite::DIRECT, what a local dataset without
// direct I/O asks for): there is then no ring and no upload thread, and each write hands the
// caller's bytes to the file at their offset on the executor before it returns, as Python's own
// file write does. The page cache takes them as fast as a ring would, so a staging copy and a
// second thread would only add a copy per byte, and its memory. A piece the file system refuses
// fails that write, with the file system's errno (ENOSPC, EDQUOT, EFBIG...).
//
// The first write opens the object. On the object store it opens the key with
// O_WRONLY | O_CREAT | O_TRUNC | O_MULTI_PART (0x40000241): a multipart upload whose Complete
// replaces the previous object at once, so the previous object stays readable until then, and for
// good when the upload fails. Every piece becomes one part whose number comes from the piece's
// byte offset (offset / upload_io_size + 1), never from the order in which uploads start or end.
//
// On any other file system the bytes go to a temporary sibling of the key, made exclusively in
// the same directory with the key's mode (for a new key 0644 less the umask) and named
// ".NAME.tmp-PID-RANDOM" (NAME the key's last component, PID this process, RANDOM 16 hex digits),
// and a piece is written at its byte offset (pwrite), so it lands in place whichever piece
// finishes first. close syncs the temporary file and renames it over the key only after every
// piece landed: a reader of the key sees the previous file or the whole new one, never a part.
// A writer killed before that leaves the temporary file behind and the key untouched. A key that
// is a symbolic link stays one: the file it leads to is replaced the same way, through a
// temporary sibling of that file ("." its name ".tmp-PID-RANDOM"). A key that already names
// something other than a regular file (a device, a pipe) is written through, in place.
// Every piece has exactly `upload_io_size` bytes except the last, which holds what was left at
// close.
//
// close drains the ring, waits for the uploaders and commits (on the object store: completes the
// upload; else: sync and rename). It returns -1 (label "upload failed [key=..]", size minus
// errno) when any write failed, any piece failed, the upload thread could not start, or the
// commit failed, with the errno of the first of these (a disk that filled up gives ENOSPC, a
// part the store refused EPERM; EIO only when no cause is known); then nothing is published: an
// object-store upload is aborted (also after a failed Complete), the temporary file is removed,
// and a file written in place is removed while its path still names that same regular file. (A
// Complete whose reply never came may have been applied by the store: the retry and the abort
// then find no upload, and the new object is in place, whole, although close failed. Failing is
// the safe answer: the caller writes it again.) Closing an object that was never written opens
// and creates nothing and returns 0; closing a failed object (a failed open or upload) returns
// -1 with its errno, so a second close repeats the first one's result. abort ends an upload
// without publishing anything. Once closed or aborted, the object refuses every write with EBADF
// and sends nothing, as a closed file does.
//
// A failed write (the ring closed by a failed upload and full, or a wait that the runtime shut
// down) marks the object failed (size minus errno, label "failed to write buffer [key=..][wc=..]")
// and every later write fails at once: bytes after a hole must not be uploaded as if they
// followed it. While the upload has failed but the ring has room, writes are still taken.
//
// Sizes that could not make progress are adjusted at creation with a WARN line, so that neither
// side waits for the other for ever: every size and the concurrency are at least 1, neither piece
// size exceeds the ring, and write_io_size + upload_io_size <= buffer_size + 1 (write_io_size is
// shortened first: it only sets how the caller's bytes are split).
//
// Fork: the object belongs to the process that made it (its executor and upload thread run
// there). In another process write and close fail (ESRCH, the object marked "write object [key=..]
// was made in process .. before fork; .."), and the destructor leaves the executor, the upload,
// the file and the ring alone: the parent's upload goes on there, untouched by the child.
//
// Memory: the ring (`buffer_size` bytes from the first write to close; only what a checkpoint
// filled is resident, up to the whole ring once as many bytes were written). Uploaders send their
// piece straight out of the ring, so a byte is copied once in user space (caller to ring). The
// ring asks for transparent huge pages, where the process allows them: a 1 GiB ring faulted in
// 4 KiB pages takes 262,144 faults the first time it fills. With an UploadRingCache (one per
// dataset) the ring's memory is reused by the next object instead of being mapped and faulted in
// again for every checkpoint. A direct local write uses no ring: the object's memory is the
// caller's.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "connector/common/owner_process.h"
#include "connector/objects/connector.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/sync.h"

namespace zelkor {
class Executor;
}
namespace zelkor::fs {
class IFile;
class IFileSystem;
}  // namespace zelkor::fs
namespace FileSystem {
class ZebFileV2;
}

// Ring memory kept between write objects: the next ring of the same capacity takes the memory the
// last one gave back, already mapped and faulted in. Holds at most one block; any thread.
class UploadRingCache {
public:
    UploadRingCache() = default;
    ~UploadRingCache();
    UploadRingCache(const UploadRingCache&) = delete;
    UploadRingCache& operator=(const UploadRingCache&) = delete;

    // `capacity` bytes of page-aligned memory: the kept block when it has that capacity, else a
    // new mapping (the kept block of another capacity is unmapped). Null with ENOMEM.
    uint8_t* take(uint64_t capacity);
    // Gives memory from take back; it is kept when nothing is, else unmapped.
    void give(uint8_t* data, uint64_t capacity);

private:
    std::mutex mu_;
    uint8_t* kept_ = nullptr;  // guarded by mu_
    uint64_t kept_capacity_ = 0;
};

// The byte ring between the executor (the only producer) and the upload coroutines (all on one
// OS thread, so one consumer at a time). Its state is three monotonic byte counters: `written`
// (producer), `claimed` and `released` (consumer). An uploader claims the next bytes and sends
// them straight from the ring; its space goes back to the producer (`released`) only once every
// earlier claim has been sent too, since pieces finish in any order. Buffered for claiming =
// written - claimed; free for the producer = capacity - (written - released); a byte's place in
// `data` is its counter value modulo capacity. Each counter has one writer side, so neither side
// can make the other lose or double-count space. No lock.
class UploadRingBuffer {
public:
    // A ring over `capacity` bytes: from `cache` when given (and given back there), else mapped
    // for the ring alone. Null with ENOMEM (and an ERROR line) when the memory cannot be had, or
    // EINVAL for a capacity of 0.
    static UploadRingBuffer* create(uint64_t capacity, UploadRingCache* cache = nullptr);
    ~UploadRingBuffer();
    UploadRingBuffer(const UploadRingBuffer&) = delete;
    UploadRingBuffer& operator=(const UploadRingBuffer&) = delete;

    // Producer. Copies all `count` bytes in, or none: the count; 0 for a null source or a count of
    // 0; -1 EINVAL (ERROR "count (N) > capacity (C)") when the count exceeds the capacity; -2 when
    // the free space is smaller than the count. Signals `data_ready` once after a copy.
    int64_t put(const void* src, uint64_t count);
    // Consumer. Claims exactly `count` bytes without copying them: the count, with the stream
    // offset of the first byte in *offset and the bytes' place in the ring in `iov` (one entry,
    // or two when they wrap; *iovcnt says which); 0 for a count of 0; -1 EINVAL when the count
    // exceeds the capacity; -2 when fewer are buffered. The space stays taken until release.
    int64_t claim(uint64_t count, uint64_t* offset, struct iovec iov[2], int* iovcnt);
    // Consumer. The claim at `offset` of `count` bytes is done with (sent or given up): its space
    // goes back to the producer once every earlier claim is done too. Signals `room` when space
    // came back.
    void release(uint64_t offset, uint64_t count);
    // Consumer. claim, copy out and release in one: the same results as claim.
    int64_t get(void* dst, uint64_t count, uint64_t* offset);
    // No more bytes will come, or nobody will take them: sets `closed`, signals `room` once and
    // `data_ready` by `uploaders` units, so that every waiter looks again.
    void close(uint64_t uploaders);

    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    // Bytes put and not yet claimed, as seen from either side.
    uint64_t buffered() const {
        // Acquire: the consumer must see the bytes of every put it counts.
        return written_.load(std::memory_order_acquire) - claimed_.load(std::memory_order_acquire);
    }
    uint64_t written() const { return written_.load(std::memory_order_acquire); }
    uint64_t taken() const { return released_.load(std::memory_order_acquire); }

    uint8_t* const data;      // immutable after construction
    const uint64_t capacity;  // immutable after construction
    // Waits of the producer for room and of the consumers for bytes; signalled from the other
    // side (and by close).
    zelkor::semaphore room;
    zelkor::semaphore data_ready;

private:
    UploadRingBuffer(uint8_t* data, uint64_t capacity, UploadRingCache* cache)
        : data(data), capacity(capacity), cache_(cache) {}
    void copy_in(uint64_t at, const uint8_t* buf, uint64_t n);

    UploadRingCache* const cache_;         // not owned; null: the memory is the ring's own
    std::atomic<uint64_t> written_{0};     // written by the producer only
    std::atomic<uint64_t> claimed_{0};     // written by the consumer only
    std::atomic<uint64_t> released_{0};    // written by the consumer only; read by the producer
    std::map<uint64_t, uint64_t> done_;    // consumer only: finished claims past `released`
    std::atomic<bool> closed_{false};
};

// How a file that is not an object-store upload is written (see the top of the file).
enum class LocalWrite {
    STAGED,  // through the ring and the uploaders, as an object-store upload is
    DIRECT,  // by write itself, from the caller's buffer at its offset; no ring, no upload thread
};

class DataObjectWrite final : public IDataObjectWO {
public:
    // The open flags of the object on the object store: O_WRONLY | O_CREAT | O_TRUNC | O_MULTI_PART.
    static constexpr int OPEN_FLAGS = 0x40000241;
    // Stacks of the upload coroutines.
    static constexpr uint64_t UPLOAD_STACK = 8ull << 20;

    // The four sizes, as asked and as adjusted.
    struct Sizes {
        uint64_t write_io, upload_io, concurrency, buffer;
    };
    // The sizes with which neither side can wait for the other for ever (see the top of the
    // file), with a WARN line per adjusted value.
    static Sizes fit_sizes(std::string_view key, Sizes asked);

    // `event_engine`: the runtime event engine of the object's executor and upload thread (the
    // engine the file system's I/O needs, e.g. INIT_EVENT_IOURING for an io_uring local file
    // system). `ring_cache`: not owned, may be null; must outlive the object. `local_write`: how
    // a file that is not an object-store upload is written; the object store is always staged.
    DataObjectWrite(std::string_view key, zelkor::fs::IFileSystem* fs, uint64_t write_io_size, uint64_t upload_io_size,
                    uint64_t upload_concurrency, uint64_t buffer_size, uint64_t event_engine = zelkor::INIT_EVENT_EPOLL,
                    UploadRingCache* ring_cache = nullptr, LocalWrite local_write = LocalWrite::STAGED);
    // Closes the object (its result is only logged) and ends the executor.
    ~DataObjectWrite() override;

    // Opens the object (init) unless it is open, then copies the bytes into the ring in pieces of
    // at most `write_io_size`, waiting for room (a direct local write: writes them to the file):
    // the count, or -1 with errno (the object marked
    // failed, except when the open failed: then only that is reported). 0 bytes still open the
    // object. A write to a failed object fails at once with its errno; a write to a closed or
    // aborted object fails with EBADF and leaves the object as it is.
    int64_t write(const void* buffer, uint64_t count) override;
    // 0; the bytes are already on their way.
    int flush() override;
    // See the top of the file. 0, or -1 with the first failure's errno (the object's own errno
    // when it had failed before).
    int close() override;
    // True once the object opened its key for its first write: the bytes go to what that key named
    // then, so a new key would only relabel them.
    bool opened() const override { return opened_.load(std::memory_order_acquire); }
    // Ends the object without publishing anything: an upload in progress is aborted (on the
    // object store the multipart upload, else the temporary file is removed) and the previous
    // object stays as it was. The object is then closed and marked failed (ECANCELED, label
    // "upload aborted [key=..]") unless it had nothing open. Always 0.
    int abort();
    // Sends every byte written so far and waits for it, publishing nothing yet: 0 when the object
    // has nothing open or every piece went out, -1 with the first failure's errno, as for close,
    // when a write or a piece failed. Writes are refused from here on
    // (EBADF); close then commits (publishes) and abort drops the upload. For callers that
    // publish several objects together and must know that each can be published first.
    int settle();

    // Opens the file, makes the ring and starts the upload thread when no file is open: 0, or -1
    // with errno (the object marked failed; nothing published).
    int init();
    // The upload thread's body; always 0. Public for the thread's entry only.
    int async_upload();

    UploadRingBuffer* ring = nullptr;  // owned; made by init, freed by close
    // Immutable after construction (adjusted there when they could not make progress).
    const uint64_t write_io_size;
    const uint64_t upload_io_size;
    const uint64_t upload_concurrency;
    const uint64_t buffer_size;
    // Bytes accepted by write; written by the executor while the caller waits.
    uint64_t total_write_count = 0;
    zelkor::fs::IFileSystem* const fs;     // not owned; must outlive the object; may be null
    zelkor::fs::IFile* file = nullptr;     // owned; opened, committed and deleted on the executor
    std::atomic<bool> opened_{false};      // the key was opened once (set by the open task)
    // An upload coroutine (or the upload thread) failed; reset when a new upload starts, read by
    // close after the join.
    std::atomic<bool> failed{false};
    zelkor::Executor* const executor;      // owned

private:
    struct Uploader;
    DataObjectWrite(std::string_view key, zelkor::fs::IFileSystem* fs, const Sizes& fitted, uint64_t event_engine,
                    UploadRingCache* ring_cache, LocalWrite local_write);
    static void* upload_loop(void* arg);
    // The upload has failed with `err`: the ring is closed (waking every waiter) and `failed`
    // set; the first such errno is kept as the upload's cause.
    void fail_upload(int err);
    // Why the upload failed, for close: the first failed piece's (or upload thread's) errno, else
    // the failed write's, else EIO.
    int upload_failure_errno() const;
    // One piece to the file: the object-store part numbered from `offset`, or a pwritev at it.
    int64_t upload_piece(const struct iovec* iov, int iovcnt, uint64_t n, uint64_t offset);
    // Executor tasks.
    int open_task();
    // Opens a temporary sibling of the key, or of the file a symbolic-link key leads to, for the
    // bytes (see the top of the file), or the key itself when it names no regular file. The file,
    // or null with errno.
    zelkor::fs::IFile* open_local();
    int64_t write_task(const uint8_t* src, uint64_t count);
    // write_task of a direct local write: every byte to the file at pos, or -1 with errno.
    int64_t write_direct(const uint8_t* src, uint64_t count);
    int release_task(bool upload_ok);
    // The commit of a file that is not an object-store upload; closes the file. 0, or -1 with
    // errno (nothing published).
    int commit_local();
    // Ends the upload without publishing anything and deletes the file.
    void discard_file();
    // Drains and joins the uploaders, then ends the upload with release_task: its result.
    int finish(bool publish);
    // What close or settle gives with nothing open: 0, or -1 with the errno of a failed object.
    int nothing_open_result();
    // In another process than the owner: marks the object failed (ESRCH) and says so.
    bool refuse_in_other_process();

    const uint64_t event_engine_;
    UploadRingCache* const ring_cache_;
    const LocalWrite local_write_;             // immutable after construction
    // The open file is written by write itself (no ring, no upload thread): set by the open task
    // for a local file when local_write_ is DIRECT; read by the caller's thread after it.
    bool direct_ = false;
    std::thread upload_thread_;                 // joinable from init to close
    FileSystem::ZebFileV2* zeb_file_ = nullptr;  // `file` when it is an object-store upload
    std::string tmp_path_;                      // the temporary file being written; empty: none
    std::string target_;                        // what the commit renames it over: the key, or
                                                // the file a symbolic-link key leads to
    // A write failed since the upload began: close must not commit. Caller's thread or its task.
    bool write_failed_ = false;
    // The errno of the first failure of the upload thread; 0: none. Reset when an upload starts.
    std::atomic<int> upload_errno_{0};
    // close or abort ran: writes are refused. Caller's thread.
    bool closed_ = false;
    // Bytes the uploaders wrote; touched only by the coroutines of the upload thread.
    uint64_t total_upload_ = 0;
    const OwnerProcess owner_;                  // whose threads the executor and upload thread are
};

// A write object, owned by the caller; the key is copied, `fs` is borrowed (the dataset's own,
// not the executor-forwarding one). No input or output: the first write opens the key. Writes
// the INFO line "construct DataObjectWrite [key=..]" and starts the object's executor. Never
// null. A null `fs` makes the first write fail with ENOSYS. `event_engine`, `ring_cache` and
// `local_write` as for the constructor.
DataObjectWrite* new_writable_dataobject(std::string_view key, zelkor::fs::IFileSystem* fs, uint64_t write_io_size,
                                         uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size,
                                         uint64_t event_engine = zelkor::INIT_EVENT_EPOLL,
                                         UploadRingCache* ring_cache = nullptr,
                                         LocalWrite local_write = LocalWrite::STAGED);
