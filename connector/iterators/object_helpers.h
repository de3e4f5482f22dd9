#pragma once

// The two reads that the prefetching iterators run on their work pools: one object read whole
// into a pool block, and one batch get of several objects of one bucket. Both run on a runtime
// thread and park the calling coroutine in the file system's I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/common/delegate.h"

class IBuffer;
class IDataObject;
class ItemRing;
namespace FileSystem {
class ZEBListFs;
struct BatchReadRequest;
}  // namespace FileSystem
namespace zelkor::fs {
class IFileSystem;
}

// Reads the object `key` through `read_fs` into the pool block `buf` and returns an in-memory
// object over it, or an error object; never null. Takes `buf`: it ends up in the object or back
// in its pool.
//
// A positive `size` is handed to the file (IOCTL_SET_SIZE, sparing the object store a metadata
// request) and bounds the first read; size 0 reads a whole block. The object's size is then the
// file's fstat size, and the block holds min(size, block) bytes of the object before the object
// is made: a first read that came back short (a listed size smaller than the real one, a transfer
// cut short) is continued, so no byte left in the block by an earlier object is ever handed out.
// Bytes past the block are served through `fallback_fs` (none: such reads fail with EIO). An
// empty object gives its block back at once.
//
// Reads are tried 4 times, with a WARN line "failed to pread, retry " per failed try; once when
// the file found the object at another size than `size` (EBADMSG). Error objects (size minus
// errno, one ERROR line each): "failed to open object", "failed to read object" (the tries
// failed, or the object ended before its stat size), "failed to stat object".
IDataObject* new_dataobject_wrap(zelkor::fs::IFileSystem* read_fs, zelkor::fs::IFileSystem* fallback_fs, IBuffer* buf,
                                 std::string_view key, std::string_view label, int64_t size);

// Runs one batch get of `count` requests of `bucket`, with up to 3 retries of the whole call
// (WARN "failed to batch read objects, retry " each, no delay). Each request carries a target,
// the caller's data object (an in-memory object over `buffer`, keyed by the object's path); on
// return every target is either that object, its size set to the size batch get reported and its
// block holding min(size, block) bytes of the object (a short answer is completed through the
// object's fallback), or an error object with the same key (size = the request's negative result;
// minus the first failed call's errno for requests the calls left without one; ERROR line per
// request). Empty objects give their block back at once.
void batch_read_wrap(FileSystem::ZEBListFs* fs, FileSystem::BatchReadRequest* requests, int32_t count,
                     std::string_view bucket);

// Sets `req` to ask for the whole object `key` (of a batch of `bucket`) into `buf`: at most the
// block, and no more than `size` when that is known (> 0), with the in-memory object over the
// block, keyed by `path`, as its target. Returns the count asked for.
uint64_t fill_batch_request(FileSystem::BatchReadRequest* req, std::string_view key, std::string_view path,
                            int64_t size, std::string_view label, IBuffer* buf, zelkor::fs::IFileSystem* fs);

// The bucket and the key as a batch request names it (without the "/" that ends the bucket) of
// an object path, split as connector/zebfs/object_path.h says; views into `path`. False when the
// path names no bucket or no key: such an entry is read alone, where its open refuses it.
bool batch_bucket_key(std::string_view path, std::string_view* bucket, std::string_view* key);

// The consumer's side of a prefetching iterator's ring: the next object for next(), or null once
// the stream has ended (*ended is then set, and the caller returns null at once from then on).
// Only the producers' own markers (end marker, listing-failure object) end the stream: a failed
// read of an entry with an empty key is an error object with an empty key too, and stands for
// that entry alone. The end marker is deleted; the listing failure is returned. Without
// `include_errors`, objects that failed with ENOENT are skipped with an ERROR line. Counts every
// other object handed out in *handed_out, and marks the pool block an object handed out holds as
// held by the caller (IAllocator::mark_with_caller). With `starved`, gives up and returns null
// without ending the stream when starved() says so while the ring is empty.
IDataObject* next_from_ring(ItemRing& ring, bool include_errors, bool* ended, uint64_t* handed_out,
                            zelkor::Delegate<bool> starved = {});

// The text of next()'s ENOBUFS refusal when the reads wait for a block of a pool of `total` that
// only the caller can free: every block is in objects handed out or, for a pool the dataset's
// iterators share (`shared`), queued in other iterators; `held_back` more are held back for
// shuffling (named when not 0).
std::string starved_pool_text(int total, bool shared, int64_t held_back = 0);

// Whether `obj` holds a block of a pool (a prefetched in-memory object).
bool holds_pool_block(const IDataObject* obj);
// Marks the pool block that `obj` holds, if any, as held by the caller (IAllocator::
// mark_with_caller): from now on only the caller can bring it back. Whether it holds one.
bool mark_block_with_caller(IDataObject* obj);
