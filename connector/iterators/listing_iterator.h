#pragma once

// The two listing iterators: an object-store bucket prefix listed page by page (or with a
// parallel lister), and a local directory tree walked. Each runs its producer on an OS thread of
// its own, a runtime vCPU while it lists, started by the factory; the caller consumes with next().
// Objects handed out are ranged-read objects (key, listed size, the object file system): no input
// or output happens until they are read.
//
// The listing runs ahead of the consumer by at most the ring's 16384 objects; then the producer
// sleeps. A failed listing hands out the objects listed before it, then the listing-failure
// object, then null. Deleting the iterator stops the producer after the entry (object store: the
// page) in progress, and deletes whatever is queued.

#include <cstdint>
#include <string>

#include "connector/zebfs/fast_list.h"

class IDataObjectIterator;
namespace FileSystem {
class ZEBListFs;
}
namespace zelkor::fs {
class IFileSystem;
}

// Lists `prefix` in `bucket` through `list_fs` (used on the listing thread only) and hands out
// one object per listed entry, keyed "/" bucket "/" key, on `obj_fs` (read by the caller's
// thread). Keys ending in "/" and objects of size 0 are left out. With `fast_list`, the listing
// runs through a parallel lister made by `fast_list_factory` (null: new_zeb_fast_list) with
// `list_worker` threads of `list_concurrency` / `list_worker` workers each; a lister that cannot
// be made reports a failed listing ("failed to initialize fast list" with the factory's errno).
//
// Both file systems are borrowed and must outlive the iterator, which the caller owns. Null with
// errno and an ERROR line when `list_fs` is null (EINVAL) or the thread cannot start.
IDataObjectIterator* new_zeb_iterator(FileSystem::ZEBListFs* list_fs, zelkor::fs::IFileSystem* obj_fs,
                                      const std::string& bucket, const std::string& prefix, bool fast_list,
                                      int32_t list_concurrency, int32_t list_worker,
                                      ZebFastListFactory fast_list_factory = nullptr);

// Walks the local directory `dir` (the C library's, not `list_fs`, which is only kept) and hands
// out one object per regular file, empty files included, keyed by its normalised path, on
// `obj_fs`. A file that cannot be stat'ed, or a directory that cannot be read, fails the listing.
// Ownership and failures as new_zeb_iterator.
IDataObjectIterator* new_localfs_iterator(zelkor::fs::IFileSystem* list_fs, zelkor::fs::IFileSystem* obj_fs,
                                          const std::string& dir);
