#pragma once

#include <cerrno>
#include <cstdint>

#include "runtime/common/current.h"
#include "runtime/common/object.h"

// A data object: an object of the store opened for reading, or one being written to it, with its
// own position. The runtime only sees it through ObjectWrapFile; the connector's data objects
// implement it. Objects are deleted through the virtual destructor; closing does not delete.
class IDataObject : public Object {
public:
    // The object's size; negative (minus errno) after the object failed.
    int64_t size = 0;

    // Whence 0 sets the position to `offset`, 1 adds it to the position, 2 sets it to `size`
    // plus `offset`; another whence fails with EINVAL and an ERROR line. Returns the new
    // position, or -1 with errno (write-only objects: ENOSYS).
    virtual int64_t seek(int64_t offset, int whence) = 0;

    // Reads up to `count` bytes at the position and advances it: the bytes read, 0 at the end,
    // -1 with errno. Objects that cannot be read fail with ENOSYS.
    virtual int64_t readinto(void* buffer, uint64_t count) {
        (void)buffer;
        (void)count;
        zelkor::set_errno(ENOSYS);
        return -1;
    }

    // The bytes written, or -1 with errno. Objects that cannot be written fail with ENOSYS.
    virtual int64_t write(const void* buffer, uint64_t count) {
        (void)buffer;
        (void)count;
        zelkor::set_errno(ENOSYS);
        return -1;
    }

    // 0, or -1 with errno. The object stays allocated.
    virtual int close() {
        zelkor::set_errno(ENOSYS);
        return -1;
    }
};
