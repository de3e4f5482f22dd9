#pragma once

// The bases of the connector's data objects and the error object. The interface itself,
// IDataObject, is declared in runtime/fs/data-object.h (the runtime's ObjectWrapFile and the tar
// code use it); see there for the fields, the operations and their defaults.

#include <cerrno>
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

// The base of the write object: not seekable, seek fails with ENOSYS; read and readinto are
// the interface's defaults (ENOSYS).
class IDataObjectWO : public IDataObject {
public:
    using IDataObject::IDataObject;
    bool seekable() override;
    int64_t seek(int64_t offset, int whence) override;
};

// An object that serves lines from a block it reads ahead, for classes whose readinto costs a
// request per call (one byte at a time would be one request per byte). The block stays with the
// object while reading lines moves through it and is dropped by any other read, seek or close.
class ILineReader {
public:
    // Appends the bytes from the position up to the next "\n" (or the end of the object) to
    // *line and moves the position past them and that "\n". Returns the bytes consumed, the
    // "\n" included: 0 only at or past the end (an empty line consumes 1), -1 with errno on
    // failure, the position then unchanged and *line holding part of the line.
    virtual int64_t read_line(std::string* line) = 0;

protected:
    ~ILineReader() = default;
};

// One line of `o` as ILineReader::read_line describes it, through the object's own line reader
// when it has one, else one readinto of a byte at a time (objects whose bytes are in memory).
int64_t read_object_line(IDataObject& o, std::string* line);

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
// Bytes from `pos` to the end; none at a negative position or at or past the end. Never
// computed as pos + count, which a caller's count near 2^64 would wrap.
inline uint64_t bytes_left(int64_t pos, int64_t size) { return pos < 0 || pos >= size ? 0 : uint64_t(size - pos); }
// Whether a read that failed with `err` is worth another try. Not when the file found the object
// at another size than the reader was given (EBADMSG): asking again cannot change that, and the
// file refuses every later read anyway.
inline bool read_worth_retrying(int err) { return err != EBADMSG; }
// read() past what a view can serve: a new owned buffer of `count` bytes filled by the object's
// own readinto, or null with errno.
IBuffer* read_owned(IDataObject& obj, uint64_t count);
}  // namespace objects_detail
