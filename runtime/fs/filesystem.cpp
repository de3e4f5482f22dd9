/*
 * Supplies the fallback behaviour that streams, files, file systems and directories inherit when
 * they do not override an operation. Vector variants forward through virtual calls until they
 * reach the plain operation a class must implement, so overriding one step also changes the
 * variants above it. Most other fallbacks set ENOSYS and return a failure value.
 */
#include "runtime/fs/filesystem.h"

#include <cerrno>

#include "runtime/common/current.h"

// Unlike the other optional operations, this reports success and leaves errno alone.
int IStream::shutdown(int) { return 0; }

ssize_t IStream::readv_modifiable(struct iovec* iov, int iovcnt) { return readv(iov, iovcnt); }

ssize_t IStream::writev_modifiable(struct iovec* iov, int iovcnt) { return writev(iov, iovcnt); }

uint64_t IStream::timeout() {
    zelkor::set_errno(ENOSYS);
    return ~uint64_t(0);
}

// With no return value, errno is the only sign that the setting was not taken.
void IStream::timeout(uint64_t) { zelkor::set_errno(ENOSYS); }

namespace zelkor {
namespace fs {

namespace {
inline int enosys() {
    set_errno(ENOSYS);
    return -1;
}
}  // namespace

ssize_t IFile::preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset) {
    return preadv(iov, iovcnt, offset);
}

ssize_t IFile::preadv2(const struct iovec* iov, int iovcnt, off_t offset, int) {
    return preadv(iov, iovcnt, offset);
}

// Goes through preadv2 rather than preadv so that an override there still receives the flags.
ssize_t IFile::preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return preadv2(iov, iovcnt, offset, flags);
}

ssize_t IFile::pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset) {
    return pwritev(iov, iovcnt, offset);
}

ssize_t IFile::pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int) {
    return pwritev(iov, iovcnt, offset);
}

ssize_t IFile::pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return pwritev2(iov, iovcnt, offset, flags);
}

int IFile::posix_fadvise(off_t, off_t, int) { return enosys(); }
int IFile::sync_file_range(off_t, off_t, unsigned int) { return enosys(); }
int IFile::fallocate(int, off_t, off_t) { return enosys(); }
int IFile::fiemap(struct fiemap*) { return enosys(); }
ssize_t IFile::reserved_iov_call(const struct iovec*, int, uint64_t, uint64_t) { return enosys(); }
int IFile::vioctl(int, va_list) { return enosys(); }

// 0 can also be a real descriptor, so only errno tells the two apart.
uint64_t IFile::native_handle() {
    set_errno(ENOSYS);
    return 0;
}

int IFile::ioctl(int request, ...) {
    va_list args;
    va_start(args, request);
    // vioctl may consume args, so the list must not be read again afterwards, only ended.
    int ret = vioctl(request, args);
    va_end(args);
    return ret;
}

void* IFileSystem::native_handle() {
    set_errno(ENOSYS);
    return nullptr;
}

struct dirent* DIR::readdir() {
    struct dirent* ent = get();
    // Skipped at the end, so repeated calls there do not advance.
    if (ent) next();
    return ent;
}

void* DIR::native_handle() {
    set_errno(ENOSYS);
    return nullptr;
}

}  // namespace fs
}  // namespace zelkor
