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
    int64_t to = offset;
    switch (whence) {
        case 0: break;
        // A sum past the 64-bit range would wrap to a position on the other side.
        case 1:
            if (__builtin_add_overflow(pos, offset, &to)) {
                LOG_ERROR_RETURN(EOVERFLOW, -1, "seek position overflows [pos=", pos, "][offset=", offset, "]");
            }
            break;
        case 2: {
            // A failed object's size is minus its errno, no length to count from.
            const int64_t s = current_size();
            if (s < 0) {
                LOG_ERROR_RETURN(failure_errno(), -1, "seek from the end of a failed object [size=", s, "]");
            }
            if (__builtin_add_overflow(s, offset, &to)) {
                LOG_ERROR_RETURN(EOVERFLOW, -1, "seek position overflows [size=", s, "][offset=", offset, "]");
            }
            break;
        }
        default: LOG_ERROR_RETURN(EINVAL, -1, "invalid whence value");
    }
    pos = to;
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
void IDataObject::assign_size(int64_t s) { size = s; }
std::string IDataObject::label_text() const { return label; }
void IDataObject::assign_label(std::string text) { label = std::move(text); }
bool IDataObject::opened() const { return false; }
