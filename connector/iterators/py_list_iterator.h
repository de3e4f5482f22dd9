#pragma once

// The iterator over a list of objects that the caller names in advance (a list of URIs).
//
// The caller's iterable is opaque here: a converter turns it into entries (key, size, label)
// once, in the factory, on the calling thread; nothing reads the iterable afterwards. A key is an
// object path "/" bucket "/" key, or the same with "zeb:/" in front ("zeb://b/k" names "/b/k"),
// split as connector/zebfs/object_path.h says: "zeb:///k/o0" names no bucket, not bucket "k".
//
// Without prefetch, next() turns the next entry into a ranged-read object on `fs`: no input or
// output until the caller reads it. An entry that names no bucket on the object store comes out
// as an error object (EINVAL) instead, at its place.
//
// With prefetch, a task on `executor` walks the list: every entry takes a block of `pool`
// (waiting while none is free; when every block is held by objects already handed out, so that
// only the caller could free one, next() refuses with ENOBUFS instead of waiting for ever) and is
// read whole on `work_pool`, at most `concurrency` reads at once, through the file system `fs`
// forwards to (new_dataobject_wrap), or, with batch get, `batch_get_size` entries of one bucket go
// to the object store in one request (batch_read_wrap). Results are put back into list order before next() sees them; a failed read
// becomes an error object at the entry's place. Without `include_errors`, objects that failed with
// ENOENT are skipped (ERROR line); other failed objects are handed out.
//
// Batch get needs the forwarded file system to be an object store with batch get (ZEBListFs) and
// a pool of at least `batch_get_size` blocks; otherwise init warns and reads object by object. All
// entries of a batch-get list must lie in one bucket: an entry of another bucket ends the list
// after the objects already requested, with the listing-failure object (EINVAL). An entry without
// bucket or key is read alone, whose open refuses it (EINVAL) at its place in the list.
//
// Deleting the iterator stops the prefetch (a task waiting for a block is cancelled), waits for
// every read in flight and deletes every object not yet handed out, so every block the iterator
// held is back in its pool when the destructor returns.
//
// Fork: a prefetching iterator runs on the dataset's executor and work pool of the process that
// made it. In another process next() refuses (ESRCH, "prefetching iterator was made in process
// .. before fork") and the destructor leaves the prefetch, the queued objects and their blocks
// alone. Without prefetch the iterator owns nothing of the kind and works in a child too.

#include <cstdint>
#include <string>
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
namespace zelkor::fs {
class IFileSystem;
}

// One named object of the list.
struct UriEntry {
    std::string key;
    int64_t size = 0;  // 0: unknown
    std::string label;
};

// Turns the caller's iterable into entries. May throw (a Python error): the exception passes
// through the factory, which deletes the iterator first.
using UriListConverter = std::vector<UriEntry> (*)(void* iterable);

// The iterator over the entries `converter` makes of `iterable` (a null converter: an empty
// list). `fs`, `executor`, `pool` and `work_pool` are borrowed and must outlive the iterator;
// the last three are needed with `prefetch` only. The caller owns the result. Null with errno
// and the ERROR line "failed to init py iterator" when prefetch lacks a resource or has a
// concurrency below 1 (EINVAL).
IDataObjectIterator* new_py_iterator(zelkor::fs::IFileSystem* fs, void* iterable, UriListConverter converter,
                                     bool prefetch, bool include_errors, zelkor::Executor* executor, IAllocator* pool,
                                     zelkor::WorkPool* work_pool, int32_t concurrency, bool enable_batch_get,
                                     int32_t batch_get_size);

// The same over members of `tar` (borrowed; it must outlive the iterator): each entry's size is a
// member index, read whole with prefetch into a pool block (new_tarfile_dataobject: key = the
// member's path, label = the index); a member that cannot be opened gives an error object keyed
// by the index ("failed to open tar file with index '<i>'"). Batch get is turned off with a WARN
// line. An archive source without prefetch fails with EINVAL. A null `tar` is the overload above.
IDataObjectIterator* new_py_iterator(zelkor::fs::IFileSystem* fs, void* iterable, UriListConverter converter,
                                     bool prefetch, bool include_errors, zelkor::Executor* executor, IAllocator* pool,
                                     zelkor::WorkPool* work_pool, int32_t concurrency, tar::TarArchive* tar,
                                     bool enable_batch_get, int32_t batch_get_size);
