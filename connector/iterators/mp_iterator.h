#pragma once

// The multi-process iterator: the processes of one job that share a dataset uuid share one
// listing. Process `id` of `total` makes its own iterator with the same uuid; process 0 also runs
// the list service (mp_server.h), which lists once (a bucket prefix, a local directory, or a
// caller's iterable). Every process, process 0 included, asks the service for `batch_get_size`
// records at a time over the uuid's Unix-domain socket, reads the named objects whole into blocks
// of its own pool on its own work pool (object by object, or with batch gets), and hands them out
// in the order the reads complete. Each record goes to exactly one process.
//
// Threading: init, next and the destructor run on the caller's thread (next on a runtime thread or
// a plain OS thread); the RPCs run one at a time on the iterator's own executor thread; reads run
// on its work pool, at most `concurrency` at once.
//
// How a stream ends:
// - the service answers count 0 once the listing is over: after every read in flight, the end
//   marker, and next() returns null;
// - a listing failure (the service tells it to every process that asks after it happened, never
//   the end): after every read in flight, the listing-failure object, returned by next() with or
//   without include_errors;
// - the service cannot be reached, dies part-way, or sends a malformed reply: after every read in
//   flight, the listing-failure object (errno of the failure) and an ERROR line; never a hang.
//   A service that this process reached and that closed before telling it the end (process 0's
//   iterator deleted, or its process ended) gives ESHUTDOWN and the label "the list service of
//   process 0 closed before this process was told the end of the listing"; one that it never
//   reached (none listened within the wait below, or process 0 had already finished) gives
//   ESHUTDOWN and a label that says no list service was found.
// A call waits for the service's answer without a deadline (a listing page may be slow); the
// destructor breaks off a call in flight instead of waiting for that answer. A process keeps its
// one connection to the service until its stream ends or its iterator goes; the service takes the
// close for a process that will not ask again, and process 0's teardown does not wait for it.
// While it holds the connection and has not been told the end, process 0's teardown waits for it
// (mp_server.h): as long as it keeps asking, and MP_IDLE_CLIENT_WAIT_MS once it asks nothing.
// The client checks that the service runs as this user or root (SO_PEERCRED) before any call.
// A process that starts before the service is listening retries the connection every 10 ms,
// about 2 s in all (MP_CONNECT_ATTEMPTS tries).
//
// Without include_errors, objects that failed to read with ENOENT are skipped (ERROR line); other
// failed objects are handed out.
//
// Objects hold their pool block until closed, copied or deleted. When the reads wait for a block
// and every block is with the caller (or in a batch not yet sent), next() refuses with ENOBUFS
// instead of waiting for ever; the stream goes on once the caller gives blocks back.
//
// Fork: in another process than the one that made it, next() refuses (ESRCH) and the destructor
// leaves the executor, the reads, the pool and the list service (its socket file included) alone.

#include <cstdint>
#include <string>

#include "connector/iterators/py_list_iterator.h"

class IDataObjectIterator;
namespace zelkor::fs {
class IFileSystem;
}

// A listing of `prefix` in `bucket`: on the object store (a listing iterator with 1000 keys per
// page, fast listing as given) or, with `is_local`, the local directory "/" bucket "/" prefix.
// `fs` (borrowed, outlives the iterator) is the dataset's file system, usually a forwarding one:
// reads go through the file system it forwards to. The pool holds max(concurrency, prefetch_bytes
// / prefetch_unit) blocks of prefetch_unit bytes. io_engine 3 selects io_uring for the iterator's
// threads. Batch get needs the object-store client and a pool of at least batch_get_size blocks,
// else it is turned off with a WARN line.
//
// The caller owns the result. Null with errno and the ERROR line "failed to init iterator" when
// the service cannot start in process 0 (EINVAL for a uuid that cannot name a socket: only
// [A-Za-z0-9._-], no ".."; the bind's errno), or for arguments out of range (EINVAL: id outside
// [0, total), concurrency, workers or batch size below 1).
IDataObjectIterator* new_mp_iterator(const std::string& uuid, zelkor::fs::IFileSystem* fs, const std::string& bucket,
                                     int32_t id, const std::string& prefix, int32_t total, bool include_errors,
                                     uint64_t prefetch_bytes, int32_t concurrency, int32_t prefetch_workers,
                                     bool is_local, int32_t io_engine, bool fast_list, int32_t list_concurrency,
                                     int32_t list_worker, bool enable_batch_get, int32_t batch_get_size);

// The same over a caller's iterable, which only process 0 reads (once, through `converter`).
IDataObjectIterator* new_mp_iterator(const std::string& uuid, zelkor::fs::IFileSystem* fs, void* iterable,
                                     UriListConverter converter, int32_t id, int32_t total, bool include_errors,
                                     uint64_t prefetch_bytes, int32_t concurrency, int32_t prefetch_workers,
                                     int32_t io_engine, bool enable_batch_get, int32_t batch_get_size);

// How many times a process that finds no service listening retries its connection, 10 ms apart:
// MP_CONNECT_ATTEMPTS. The override is for tests whose process 0 may take longer than that to
// start (a sanitizer build on a busy machine), set before the iterator is made; 0 restores the
// default.
constexpr int MP_CONNECT_ATTEMPTS = 200;
void set_mp_connect_attempts_for_testing(int attempts);
