#pragma once

// The iterator over the regular files of a tar archive (opened with its index): one in-memory
// data object per member (key = the member's path, label = its index in decimal, the whole member
// in a buffer), for one share of the archive.
//
// The share is either the part of process `id` among `total` processes (`sizes` empty; `chunks`
// ignored): ceil(n / total) members per process, the last shares shorter or empty; or explicit
// ranges [chunks[i], chunks[i] + sizes[i]), cut to the archive, empty ones dropped.
//
// Without prefetch next() reads the members one by one on the caller's thread into private
// buffers of their sizes; only one range can be served this way. A member that cannot be read
// gives an error object keyed by its index ("failed to open tar file"), and the next call tries
// the same member again.
//
// With prefetch a task on `executor` hands the share's ranges (the process share is cut into
// `concurrency` ranges) to `work_pool`, at most `concurrency` at once; each range is read in
// archive order into blocks of `pool` (a range task waits in alloc while the consumer holds every
// block), so objects of different ranges interleave. With more than one explicit range the
// objects pass through a shuffle buffer of pool-total / 2 objects (none with a pool of one block)
// before next() sees them. A range that fails part-way gives one error object keyed by the
// member's index ("failed to get next tar file") and ends; a member larger than a pool block is
// an error object of ERANGE. Without `include_errors`, error objects of ENOENT are skipped
// (ERROR line); every other error object is handed out.
//
// Objects hold their pool block until closed, copied or deleted. The shuffle buffer holds up to
// half the pool's blocks itself. When a range task waits for a block and every block is with
// the caller or in the shuffle buffer, only the caller can free one: next() then refuses with
// ENOBUFS instead of waiting for ever, and the stream goes on once the caller has closed, copied
// or deleted some of its objects. Deleting the iterator stops the
// tasks (a range task waiting for a block is cancelled, the shuffle woken), waits for all of
// them and deletes every object not yet handed out, so every block the iterator held is back in
// the pool when the destructor returns.
//
// Fork: with prefetch, in another process than the one that made it, next() refuses (ESRCH):
// the prefetch runs on that process's threads. The destructor there leaves the prefetch and the
// queued objects alone. Without prefetch nothing but the caller's thread reads, and a child goes
// on reading (the archive's files forward to the child's executor).

#include <cstdint>
#include <vector>

class IAllocator;
class IDataObjectIterator;
namespace tar {
class TarArchive;
}
namespace zelkor {
class Executor;
class WorkPool;
}  // namespace zelkor

// The iterator over `archive`'s share as above, owned by the caller. `archive`, `executor`,
// `pool` and `work_pool` are borrowed and must outlive it; the last three are needed with
// `prefetch` only, and `work_pool` must let its tasks wait (thread mode 0): the archive is read
// ahead on it. Null with errno after the ERROR line "failed to init tarfile iterator" and the
// line of the cause: EINVAL for a null archive, `total` < 1, `id` < 0, `chunks` and `sizes` of
// different lengths, several ranges without prefetch, prefetch without its resources or with a
// `concurrency` below 1; ERANGE when no explicit range holds a member; ENOMEM.
IDataObjectIterator* new_tarfile_iterator(tar::TarArchive* archive, int32_t id, int32_t total,
                                          const std::vector<uint64_t>& chunks, const std::vector<uint64_t>& sizes,
                                          bool prefetch, bool include_errors, zelkor::Executor* executor,
                                          IAllocator* pool, zelkor::WorkPool* work_pool, int32_t concurrency);
