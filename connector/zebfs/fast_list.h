#pragma once

// Parallel listing of one bucket prefix.
//
// A ZebFastList lists every object below a prefix with many list requests in flight at once. The
// key space below the prefix is cut into key ranges; `threads` worker OS threads, each running
// `workers` runtime threads, list the ranges page by page through FileSystem::ZEBListFs::
// list_objects, and a worker whose range turns out long splits it at a midpoint key so that an
// idle worker can take the upper half. Accepted entries travel through one ring of 16384 slots to
// the single consumer, list_objects, which hands them to its callback. Entries come out in no
// global order: within one page they keep the service's ascending order, pages of different
// workers interleave. Every key below the prefix is delivered exactly once, except a key equal to
// the prefix itself (listing starts after it).
//
// Threads: the factory starts one coordinator OS thread, which starts the worker OS threads; the
// listing runs whether or not anybody consumes (with nobody consuming, the ring fills and the
// workers wait for room). stop() and the destructor may be called from any runtime thread.
//
// A failed list request ends the whole listing: list_objects then returns -1 with that request's
// errno (EIO when it left none); a key whose part after the prefix is not valid UTF-8 ends it the
// same way with EILSEQ. Entries queued before a failure and not yet handed out are dropped.
//
// The file system is borrowed and must outlive the lister.

#include <cstdint>
#include <string>

#include "connector/zebfs/zebfs.h"
#include "runtime/common/object.h"

// A range of keys below the prefix (the prefix removed), in code points. The start is exclusive
// (listing begins after prefix + start; empty: after the prefix itself), the end inclusive
// (empty: no upper bound).
struct KeyRange {
    std::u32string start;
    std::u32string end;
};

// The split key of the range (start, end): empty when end is set and start >= end; otherwise the
// first position where the two differ by more than one code point gets the code point halfway
// between, with a missing start position read as the lowest and a missing end position as the
// highest code point of the pair's alphabet (at least 32 to 126). Code point order, a proper
// prefix being smaller.
std::u32string midpoint_key(const std::u32string& start, const std::u32string& end);

// Whether a range whose last listed key is `last` and whose end is `end` is split, and where:
// only when the midpoint lies strictly after `last`, strictly before `end` (when `end` is set)
// and has a UTF-8 form, so that the two halves never overlap. True with *mid set.
bool choose_split(const std::u32string& last, const std::u32string& end, std::u32string* mid);

class ZebFastList : public Object {
public:
    // The consumer side; the caller must be a runtime thread. Hands queued entries to cb as
    // (key, size, mtime, is_dir), the key valid only during the call, until the listing ends,
    // the lister is stopped, max_count entries were handed over (max_count < 0: no limit) or cb
    // returns a negative value. One call at a time; a later call goes on with what is still
    // queued, and a call after the end returns at once. 0; -1 with the listing's errno when a
    // worker failed.
    virtual int32_t list_objects(FileSystem::ListObjectsCallback cb, int64_t max_count) = 0;
    // Stops the listing: idle workers leave, a running request finishes and its entries are
    // dropped. Returns 0.
    virtual int32_t stop() = 0;
};

// Starts listing `prefix` of `bucket` through `fs` with threads x workers workers. The caller
// owns the result and deletes it (which stops and joins every thread and frees what is queued)
// before `fs`. Null with errno and an ERROR line when the coordinator thread cannot be started.
ZebFastList* new_zeb_fast_list(FileSystem::ZEBListFs* fs, std::string bucket, std::string prefix, int32_t threads,
                               int32_t workers);

// The shape of a lister factory, so that the listing iterator can be given another one (tests
// drive it with fake listers); null there means new_zeb_fast_list.
using ZebFastListFactory = ZebFastList* (*)(FileSystem::ZEBListFs* fs, std::string bucket, std::string prefix,
                                            int32_t threads, int32_t workers);

// Whether a lister made by new_zeb_fast_list, with nobody consuming, has come to rest: its ring is
// full and every worker holding a range waits for room, so no list request goes out until entries
// are taken. For tests, which wait for this state rather than for a pause in the requests.
bool zeb_fast_list_waits_for_room_for_testing(ZebFastList* list);
