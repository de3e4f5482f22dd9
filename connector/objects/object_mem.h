#pragma once

// The in-memory data object: an object whose first bytes already lie in a buffer (a pool block
// a prefetcher filled, or a private buffer), with a ranged-read fallback for the bytes past it.
//
// Reads inside the filled part of the buffer hand out views without copying (valid until the
// object is closed, copied or deleted); bytes from there onward come through the fallback, a
// DataObjectBasicRO on the object's file system; without one, such a read fails with EIO. The
// filled part is what the object was made with (min(size, buffer size)), moved only by set_size:
// a size assigned to the field directly (Python's size property) never makes the rest of a block,
// an earlier object's bytes or never-written memory, pass for this object's.
// copy() trades a pool block for a private copy, so that the scarce block goes home at once.
// close() and deletion hand the buffer back (release, or delete when it has no pool).
//
// A failed object stays failed: once `size` is negative every read fails with its errno.
// One thread uses an object at a time; the pool takes blocks back from any runtime thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "connector/objects/connector.h"

class DataObjectBasicRO;
struct ObjectVersion;
namespace zelkor::fs {
class IFileSystem;
}

class DataObjectMemRO final : public IDataObjectRO, public ILineReader {
public:
    DataObjectMemRO(std::string_view key, int64_t size, std::string_view label, IBuffer* buf,
                    DataObjectBasicRO* fallback);
    ~DataObjectMemRO() override;

    // A view into the buffer when the range lies inside it, else a new owned buffer; an empty
    // view at or past the end; null with errno (EIO after close).
    IBuffer* read(uint64_t count) override;
    int64_t readinto(void* buffer, uint64_t count) override;
    // Hands the buffer back and deletes the fallback; 0, also when already closed.
    int close() override;
    IDataObject* copy() override;
    // Also the fallback's. The caller vouches that the buffer holds the object's first
    // min(size, buffer size) bytes by the time it is read (an iterator correcting a listed size
    // once it has filled the block).
    void set_size(int64_t size) override;
    // Always: the buffer holds the key's bytes from the object's making.
    bool opened() const override { return true; }
    // Lines from the buffer as they lie there; past its filled part, from the fallback's own line
    // reader (a block per pread, not a pread per byte). Failures as readinto's.
    int64_t read_line(std::string* line) override;

    uint8_t* data = nullptr;                 // the buffer's data while one is held
    IBuffer* buf = nullptr;                  // owned until handed back
    uint64_t filled = 0;                     // the leading bytes of the buffer that are the object's
    DataObjectBasicRO* fallback = nullptr;   // owned; may be null

private:
    // The "invalid buffer" failure of a read after close.
    void fail_closed();
};

// Wrap case (size != 0, `buf` given): no I/O; the object takes `buf`, whose first
// min(size, buf->size) bytes the caller guarantees to have filled by the time the object is
// read; with `fs` it gets a fallback for the rest.
//
// Reading case (size 0, `fs` given): reads the object's first block itself, into `buf` or, when
// none is given, into a private buffer of `prefetch_unit` bytes, and takes the size from fstat.
// It succeeds only once min(size, block) bytes are in the block, so no stale byte of the block
// is ever handed out; a pread that fails (or brings nothing while bytes are missing) is retried,
// 4 tries in all. Failures give an error object (open: "failed to open [key=...]"; reading:
// "failed to create memory dataobject (read data failed) [key=...]"; fstat: "failed to create
// memory dataobject (stat failed) [key=...]").
//
// Size != 0 without a buffer, or size 0 without a file system: null with EINVAL and the ERROR
// line "invalid param for new_memory_dataobject". Whenever the result is not a DataObjectMemRO
// the caller keeps `buf`. The result is owned by the caller; `fs` must outlive it.
//
// The fallback reads only the version of the object the block came from (DataObjectBasicRO::
// expected): the one read here, or `version` when the caller filled the block.
IDataObject* new_memory_dataobject(std::string_view key, int64_t size, std::string_view label, IBuffer* buf,
                                   zelkor::fs::IFileSystem* fs, const ObjectVersion* version = nullptr);
