#pragma once

// The bases of the connector's data objects and the error object. The interface itself,
// IDataObject, is declared in runtime/fs/data-object.h (the runtime's ObjectWrapFile and the tar
// code use it); see there for the fields, the operations and their defaults.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/fs/data-object.h"

// The base of every read-only object, and itself the class of error objects. write and flush
// fail with ENOSYS; every other operation is the interface's default.
class IDataObjectRO : public IDataObject {
public:
    using IDataObject::IDataObject;
};

// The base of the write object: not seekable, and seek, read and readinto fail with ENOSYS.
class IDataObjectWO : public IDataObject {
public:
    using IDataObject::IDataObject;
    bool seekable() override;
    int64_t seek(int64_t offset, int whence) override;
    IBuffer* read(uint64_t count) override;
    int64_t readinto(void* buffer, uint64_t count) override;
};

// An object that is nothing but the report of a failure: `size` = -|err| (0 for err 0), `label`
// = `msg`, no file, buffer or thread. Callers may pass errno or minus errno. Its read, readinto
// and close fail with ENOSYS. Owned by the caller; never null.
IDataObjectRO* new_error_dataobject(std::string_view key, int32_t err, std::string_view msg);

namespace objects_detail {
// Marks `obj` failed: size = minus `err` (minus EIO when `err` is not positive), label = `text`,
// and writes the label as an ERROR line, followed by a blank and the errno display when
// `with_errno`. errno is `err` (EIO when not positive) afterwards.
void fail(IDataObject& obj, int err, std::string text, bool with_errno);
// A read of an object that failed before: -1 with its own errno, one ERROR line.
void refuse_failed_read(const IDataObject& obj);
}  // namespace objects_detail
