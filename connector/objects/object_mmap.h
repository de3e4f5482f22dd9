#pragma once

// The memory-mapped data object: a read-only object whose whole length is mapped into the
// process as one anonymous private mapping and filled on demand, so that a checkpoint can be
// handed to Python as views without a copy.
//
// Nothing happens at creation. The first read (or readinto) opens the key read-only (a size known
// at creation goes to the file with IOCTL_SET_SIZE, an unknown size 0 is learnt with fstat), maps
// the length rounded up to whole pages and registers the mapping with a userfaultfd. From then
// on:
// - a thread that touches an unfilled page is held by the kernel while one of two "ufd-worker"
//   threads reads the 1 MiB unit of the object that holds the page (aligned on object offsets;
//   the last unit is shorter) and fills it, which wakes the thread. Each fault served writes one
//   AUDIT line "ufd:read [key=..][offset=..][count=..][latency=..]" (latency in microseconds);
// - a prefetch pass reads the object from offset 0 upwards, `prefetch_unit` bytes per step,
//   with `prefetch_concurrency` tasks on `prefetch_worker` threads (one named "obj-prefetch"),
//   so that a sequential reader mostly finds the pages filled. A prefetch read that fails (read
//   once, with the file's own retries) fails the object as a fault's read does. Close ends
//   the pass (a read it cuts short fails nothing), and so does the object's failure: the units not
//   started yet are not read.
// The object's own executor thread, "obj-executor", runs the set-up, the fault event loop, the
// prefetch pass and the teardown.
//
// read() returns a view into the mapping (no copy; the bytes stay valid until close); readinto()
// copies out of it. A fault read is tried 4 times at once (once when it fails with EBADMSG: the
// object is not the size the file was told); when all fail the unit is filled with
// zeros (the held thread must be let go) and the object is marked failed: `size` minus errno
// (EIO for a short read), `label` "failed to pread [key=..][pos=..][count=..][rc=..]". The
// readinto during which that happened returns -1 without moving the position, and every later
// read and readinto fails at once. From then on nothing more is fetched: a fault (of a copy
// under way, or of a view) is let go at once over zeros, and a fault still retrying stops. A
// view handed out earlier cannot report it: its holder sees zeros in the units not filled
// before, and learns of the failure from the object. A unit whose fill fails (the
// kernel has no memory for it) is left on the zero page the same way, the object marked failed
// with the fill's errno, "failed to fill the mapping [key=..][pos=..][count=..]". An
// initialisation failure marks the object "failed to init object [key=..]" the same way, after
// stopping whatever was started. An object whose size turns out to be 0 is empty: nothing is
// mapped and no thread runs.
//
// Fork: a child's copy of the mapping is no longer served (its unfilled pages would read as
// zeros), so an object initialised in another process fails every read with EIO ("mapped object
// was initialised in another process [key=..][pid=..]"), and its close only unmaps and closes
// the descriptor: the threads it would stop do not exist in the child. Views taken before the
// fork show whatever the parent had filled, and zeros elsewhere.
//
// Threading: read, readinto and close are called by one thread at a time and never overlap;
// views may be read from any thread while the object is open. The file is read from several OS
// threads at once and must allow that. The file system must outlive the object. The object is
// deleted through its virtual destructor, which closes it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "connector/objects/connector.h"
#include "runtime/common/object.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/sync.h"

namespace zelkor {
class Executor;
class WorkPool;
}  // namespace zelkor
namespace zelkor::fs {
class IFile;
class IFileSystem;
}  // namespace zelkor::fs

// The userfaultfd event loop of one mapped object (one implementation, in object_mmap.cpp).
class ObjectUserFdLoop : public Object {
public:
    // Opens and registers the userfaultfd, starts the fault workers and the loop on the calling
    // vCPU: 0, or -1 with errno after an ERROR line. Runs once; the destructor undoes whatever it
    // started.
    virtual int run() = 0;
};

class DataObjectMmapRO final : public IDataObjectRO {
public:
    // The fault unit, fixed whatever the prefetch unit.
    static constexpr uint64_t FAULT_UNIT = 1ull << 20;
    // Reads per fault before the object is marked failed.
    static constexpr int FAULT_TRIES = 4;

    DataObjectMmapRO(std::string_view key, int64_t size, std::string_view label, zelkor::fs::IFileSystem* fs,
                     uint64_t prefetch_unit, int32_t prefetch_concurrency, int32_t prefetch_worker,
                     uint64_t event_engine = zelkor::INIT_EVENT_EPOLL);
    ~DataObjectMmapRO() override;

    // A view of up to `count` bytes from the position (READ_ALL: to the end) into the mapping,
    // or an empty view at or past the end once the file holds the size it was mapped at
    // (hold_end); null with errno when initialisation failed, the object failed (no log line of
    // its own) or the size could not be held.
    IBuffer* read(uint64_t count) override;
    // min(count, bytes left) bytes copied, 0 at or past the end (held as read says), -1 with
    // errno (one ERROR line with the label when the object failed).
    int64_t readinto(void* buffer, uint64_t count) override;
    // Lets the prefetch pass start no further unit and waits for the reads in flight, stops
    // every thread, closes the userfaultfd and the file and unmaps; 0. A read after close
    // initialises the object again.
    int close() override;
    // Called at the start of every read and readinto: 0 when mapped (or empty), else sets the
    // object up; -1 with errno on failure or for an object that failed before.
    int init();
    // Whence 2 on an object whose size is not known yet (0, not set up) sets it up first, as the
    // first read would, and counts from the size learnt: never from an unknown size. A failed
    // set-up fails the seek with its errno, the object marked failed as by a read.
    int64_t seek(int64_t offset, int whence) override;
    // True from the first successful set-up on, also after close.
    bool opened() const override { return opened_; }

    // Marks the object failed with the first failure only: a later one keeps the first text.
    // `size` and `label` change together under a lock, `size` last (readers load it first).
    void record_failure(int err, std::string text);
    // The one door to `size` once the object exists, beside record_failure: under the same lock,
    // so that a failure a fault or prefetch read records just before is kept (stored over, it
    // was lost, and reads handed out the zeros its unit was let go with as the object's bytes).
    // A negative size marks the object failed as a recorded failure does (the pass stops), with
    // the label as it is. assign_size (Python's size property) is the same call.
    void set_size(int64_t size) override;
    void assign_size(int64_t size) override { set_size(size); }
    // Under the same lock as record_failure, which writes `label` from a fault or prefetch thread
    // while the owner may be reading or setting it. A failed object keeps its failure text, as
    // set_size keeps its size: the owner's own log lines read the text without the lock once they
    // have seen the negative size, which is safe only while nothing writes it after that.
    std::string label_text() const override;
    void assign_label(std::string label) override;

    // The mapping: null until initialisation succeeded and again after close. Owned.
    void* map_addr = nullptr;
    ObjectUserFdLoop* loop = nullptr;        // owned; runs on `executor`
    zelkor::Executor* executor = nullptr;     // owned; null until first initialised and after close
    zelkor::fs::IFile* file = nullptr;       // owned; opened and deleted on `executor`
    zelkor::fs::IFileSystem* const fs;       // not owned; may be null
    // The runtime event engine of every thread of the object (they all touch the file): an
    // io_uring local file system serves only threads that have one.
    const uint64_t event_engine;
    zelkor::WorkPool* prefetch_pool = nullptr;  // owned; null until initialised
    // Immutable after construction (adjusted there when they could not make progress).
    const uint64_t prefetch_unit;
    const int32_t prefetch_concurrency;
    const int32_t prefetch_worker;
    // Signalled once by the prefetch pass as its last act; close waits for it.
    zelkor::semaphore prefetch_done;
    // Set by close and by the first recorded failure: the pass starts no further unit. Cleared
    // by init before anything is set up.
    std::atomic<bool> prefetch_stop{false};

private:
    int setup_task();
    void make_prefetch_pool_task();
    void close_task();
    // Stops and frees what initialisation started; used by close and by a failed init.
    void teardown();
    // The part of teardown that is safe in a child after fork.
    void teardown_in_child();

    // The bytes of `s` that lie in the mapping; none for an object initialised as empty, which
    // maps nothing whatever size is set on it later. Called only after init succeeded.
    int64_t readable(int64_t s) const;
    // A read of `count` bytes at the position, at or past the end of the mapping: that end is the
    // object's only once the file holds the size it was mapped at (hold_told_end, FAULT_TRIES
    // tries, on the executor). 0, or -1 with the object marked failed ("failed to hold the
    // object's end [key=..][pos=..]") and its errno.
    int hold_end(uint64_t count);

    uint64_t map_len_ = 0;   // the length mapped (and registered), kept while `size` may turn negative
    uint64_t mapped_size_ = 0;  // the object's size when it was mapped
    bool empty_ = false;     // initialised as an empty object: nothing mapped, no thread
    // The file held the size the mapping was made at (or keeps none): the mapping's end is the
    // object's. Written by the set-up and hold_end while the owner waits or is the caller.
    bool end_held_ = false;
    int init_pid_ = 0;       // the process that initialised the object; 0 when not initialised
    bool opened_ = false;    // set up once: the key was opened
    // Orders the writes of `size` (record_failure, set_size) and `label` (record_failure,
    // assign_label), and the reads of `label` before the object failed (label_text).
    mutable std::mutex fail_lock_;
};

// A memory-mapped object, owned by the caller; key and label are copied. No input or output;
// one INFO line "construct DataObjectMmapRO [key=..][size=..][prefetch_unit=..]
// [prefetch_concurrency=..][prefetch_worker=..]". `fs` may be null (the first read then fails
// with ENOSYS, "fs can't be nullptr [key=..]"). Callers pass a whole positive number of MiB as
// `prefetch_unit`; any other value is rounded up to one (at least 1 MiB), a negative
// concurrency becomes 0 (no prefetch) and fewer than one worker becomes one, each with a WARN
// line, so that the prefetch always ends. Never null.
DataObjectMmapRO* new_mmap_dataobject(std::string_view key, int64_t size, std::string_view label,
                                      zelkor::fs::IFileSystem* fs, uint64_t prefetch_unit,
                                      int32_t prefetch_concurrency, int32_t prefetch_worker,
                                      uint64_t event_engine = zelkor::INIT_EVENT_EPOLL);
