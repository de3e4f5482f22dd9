#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/common/current.h"
#include "runtime/common/object.h"

class IBuffer;

// A data object: one object's bytes handed out by range or whole, or bytes taken to be written
// as one object, with its own position. The connector's data objects (ranged-read, in-memory,
// write, memory-mapped, error objects) implement it; the runtime sees it through ObjectWrapFile,
// and the tar code reads and writes archives through that wrapper. That is why the interface
// lives here, below both, and the concrete objects live in connector/objects.
//
// An object carries its own failure: an operation that fails sets `size` to minus an error
// number and puts the failure text into `label`, so that an object can travel through a stream
// as the report of a failure. `size` < 0 if and only if the object failed.
//
// Objects are deleted through the virtual destructor by whoever received them (a factory, an
// iterator's next, a dataset operation); deleting an object that was not closed releases what
// close would. A data object holds no lock: one thread uses it at a time. The one exception is
// `size` and `label` of a class whose own threads record a failure in them while its owner works
// (the mapped object's fault and prefetch threads): such a class writes them only through its own
// setters, and readers that may meet them go through current_size() (err() and the failure calls
// do) and label_text(); once its `size` is negative, its `label` is never written again.
class IDataObject : public Object {
public:
    // The object's path as its file system knows it ("/" bucket "/" key, a local path, a tar
    // member's path); may be empty.
    std::string key;
    // Bytes; 0 is unknown until first read, or empty. Negative: minus errno, the object failed.
    int64_t size = 0;
    // A caller's free-form label; once `size` is negative, the failure text.
    std::string label;
    // Reads and writes advance it by the bytes they move. seek stores any value: a negative
    // position reads as the end of the object.
    int64_t pos = 0;
    // Set by the owner once it has closed the object (the Python layer does at close and at the
    // end of a with block, whatever close returned): that owner answers every later call itself
    // (a second close does nothing, any other call is refused). The object's own operations
    // neither set nor read it, so a native owner may still close and reuse an object.
    bool owner_closed = false;

    IDataObject() = default;
    IDataObject(std::string_view key, int64_t size, std::string_view label)
        : key(key), size(size), label(label) {}
    IDataObject(const IDataObject&) = delete;
    IDataObject& operator=(const IDataObject&) = delete;

    // Asks for everything from the position to the end in read().
    static constexpr uint64_t READ_ALL = ~uint64_t(0);

    // Default true.
    virtual bool seekable();
    // Whence 0 sets the position to `offset`, 1 adds it to the position, 2 sets it to `size`
    // plus `offset`; no range check beyond that: a sum that does not fit in 64 bits fails with
    // EOVERFLOW (ERROR line "seek position overflows "), whence 2 on a failed object with its
    // errno (its size is no length), another whence with EINVAL and the ERROR line "invalid
    // whence value", the position unchanged each time. Returns the new position, or -1 with
    // errno (write-only objects: ENOSYS). A class whose size may be unknown (0 before the first
    // read) learns it before whence 2 counts from it.
    virtual int64_t seek(int64_t offset, int whence);
    virtual int64_t tell();
    // A buffer of up to `count` bytes from the position (READ_ALL: to the end), owned by the
    // caller (deleted through its destructor, or released to its pool first; see IBuffer), or
    // null with errno. Default: null, ENOSYS.
    virtual IBuffer* read(uint64_t count);
    // Copies up to `count` bytes at the position into `buffer` and advances it: the bytes
    // copied, 0 at or past the end, -1 with errno. Default: -1, ENOSYS.
    virtual int64_t readinto(void* buffer, uint64_t count);
    // The bytes taken, or -1 with errno. Default: -1, ENOSYS.
    virtual int64_t write(const void* buffer, uint64_t count);
    // 0 or -1 with errno. Default: -1, ENOSYS.
    virtual int flush();
    // 0 or -1 with errno; the object stays allocated. Default: -1, ENOSYS.
    virtual int close();
    // An object that no longer depends on a pool buffer (a pool block it held is back in its
    // pool when this returns). Every class returns the object itself.
    virtual IDataObject* copy();
    // Replaces `size` (a listed size corrected once the object was fetched). A class whose own
    // threads record failures keeps a recorded failure (a later size would hide it).
    virtual void set_size(int64_t size);
    // Stores `size` as a caller states it (Python's size property): no more than the field, none
    // of what set_size derives from a size (a memory object would count more of its block as
    // filled). Default: stores the field. A class whose own threads record failures stores it
    // as its set_size does, keeping a recorded failure.
    virtual void assign_size(int64_t size);
    // `label` as a caller reads and writes it (Python's label property). Default: the field. A
    // class whose own threads record failures reads and writes it under the lock they record
    // with, and keeps a recorded failure's text as set_size keeps its size: assign_label on a
    // failed object leaves the label as it is.
    virtual std::string label_text() const;
    virtual void assign_label(std::string label);
    // True once the object has taken bytes from what `key` names (a reader after its first open,
    // an object read into memory from its making): from then on `key` must stay, since a new
    // one would name other bytes than those the object hands out. Default false.
    virtual bool opened() const;

    // `size` as another thread may have just written it. Acquire: a negative size read here
    // comes with the failure text that was written into `label` before it.
    int64_t current_size() const {
        return std::atomic_ref<int64_t>(const_cast<int64_t&>(size)).load(std::memory_order_acquire);
    }
    // 0 for a healthy object; else minus `size` taken as a 32-bit integer (size -5 gives 5).
    int err() const {
        const int64_t s = current_size();
        return s >= 0 ? 0 : int32_t(uint32_t(0 - uint64_t(s)));
    }
    // The failure text of a failed object; empty for a healthy one, whatever its label. No lock:
    // a class whose threads record failures writes the text before the negative size, never
    // after it.
    std::string_view error_msg() const {
        return current_size() < 0 ? std::string_view(label) : std::string_view();
    }
    // errno for a failed object's later calls: err() when it is a plausible errno, else EIO.
    int failure_errno() const {
        int e = err();
        return e > 0 && e < 4096 ? e : EIO;
    }
};
