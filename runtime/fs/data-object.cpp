#include "runtime/fs/data-object.h"

#include "runtime/common/ylog.h"

// The defaults live in this library, not with the concrete objects above it: ObjectWrapFile and
// its users build objects of their own on this interface without linking the connector.

namespace {
int64_t enosys() {
    zelkor::set_errno(ENOSYS);
    return -1;
}
}  // namespace

bool IDataObject::seekable() { return true; }

int64_t IDataObject::seek(int64_t offset, int whence) {
    // Wrapping arithmetic: a position out of range is stored as given and reads as the end.
    switch (whence) {
        case 0: pos = offset; break;
        case 1: pos = int64_t(uint64_t(pos) + uint64_t(offset)); break;
        case 2: pos = int64_t(uint64_t(size) + uint64_t(offset)); break;
        default: LOG_ERROR_RETURN(EINVAL, -1, "invalid whence value");
    }
    return pos;
}

int64_t IDataObject::tell() { return pos; }

IBuffer* IDataObject::read(uint64_t) {
    zelkor::set_errno(ENOSYS);
    return nullptr;
}

int64_t IDataObject::readinto(void*, uint64_t) { return enosys(); }
int64_t IDataObject::write(const void*, uint64_t) { return enosys(); }
int IDataObject::flush() { return int(enosys()); }
int IDataObject::close() { return int(enosys()); }
IDataObject* IDataObject::copy() { return this; }
void IDataObject::set_size(int64_t s) { size = s; }
