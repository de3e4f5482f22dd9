#pragma once

// The parallel lister's interface: many list requests of one bucket prefix in flight at once,
// their entries handed to one consumer. Declared here, beside the listing it builds on, so that
// the object-store listing iterator can drive any lister through it; the implementation and its
// factory come with the parallel lister itself.

#include <cstdint>
#include <string>

#include "connector/zebfs/zebfs.h"
#include "runtime/common/object.h"

class ZebFastList : public Object {
public:
    // Hands every listed entry to `cb` on the calling runtime thread, as (key, size, mtime,
    // is_dir), until the prefix is listed, stop() was called, `max_count` entries were handed over
    // (negative: no limit) or `cb` returned a negative value. 0, or -1 with the errno of a failed
    // list request.
    virtual int32_t list_objects(FileSystem::ListObjectsCallback cb, int64_t max_count) = 0;
    // Makes list_objects return soon; requests already sent are not interrupted. Any thread. 0.
    virtual int32_t stop() = 0;
};

// The factory's shape: a running lister of `prefix` in `bucket` through `fs` (borrowed, must
// outlive it) with `threads` OS threads of `workers` runtime threads each, owned by the caller;
// null with errno when it cannot start.
using ZebFastListFactory = ZebFastList* (*)(FileSystem::ZEBListFs* fs, const std::string& bucket,
                                            const std::string& prefix, int32_t threads, int32_t workers);
