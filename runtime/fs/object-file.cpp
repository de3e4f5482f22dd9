#include "runtime/fs/object-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"

namespace {
int enosys() {
    zelkor::set_errno(ENOSYS);
    return -1;
}
}  // namespace

ObjectWrapFile::~ObjectWrapFile() {
    if (owned && object) delete object;
}

int ObjectWrapFile::close() { return object->close(); }

ssize_t ObjectWrapFile::read(void* buf, size_t count) { return object->readinto(buf, count); }

ssize_t ObjectWrapFile::write(const void* buf, size_t count) { return object->write(buf, count); }

zelkor::fs::IFileSystem* ObjectWrapFile::filesystem() {
    zelkor::set_errno(ENOSYS);
    return nullptr;
}

ssize_t ObjectWrapFile::pread(void* buf, size_t count, off_t offset) {
    // Reading after a failed seek would return bytes from wherever the object happened to be.
    if (object->seek(offset, SEEK_SET) < 0) return -1;
    return object->readinto(buf, count);
}

ssize_t ObjectWrapFile::pwrite(const void*, size_t, off_t) { return enosys(); }

off_t ObjectWrapFile::lseek(off_t offset, int whence) { return object->seek(offset, whence); }

int ObjectWrapFile::fsync() { return enosys(); }
int ObjectWrapFile::fdatasync() { return enosys(); }
int ObjectWrapFile::fchmod(mode_t) { return enosys(); }
int ObjectWrapFile::fchown(uid_t, gid_t) { return enosys(); }
int ObjectWrapFile::ftruncate(off_t) { return enosys(); }

int ObjectWrapFile::fstat(struct stat* buf) {
    if (object->size == 0 && object->seekable()) {
        // 0 may be a size not learnt yet (before the first read): a seek to the end makes the
        // object learn it, as it would for a reader looking for the end itself.
        const int64_t here = object->tell();
        if (object->seek(0, SEEK_END) < 0) return -1;
        object->seek(here, SEEK_SET);
    }
    int64_t size = object->size;
    if (size < 0) {
        // A failed object carries minus its errno as its size: report the failure, not a size.
        int err = size >= -4095 ? int(-size) : EIO;
        LOG_ERROR_RETURN(err, -1, "the data object failed ", zelkor::ERRNO(err));
    }
    buf->st_size = size;
    return 0;
}
