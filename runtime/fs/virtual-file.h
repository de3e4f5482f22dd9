#pragma once

#include <sys/types.h>

#include "runtime/fs/filesystem.h"

namespace zelkor {
namespace fs {

// The base of files that are not kernel files, or that want the stream operations on top of
// positioned ones. A subclass provides at least one of pread/preadv and one of pwrite/pwritev
// (each is defined through the other here, so providing neither recurses), plus close,
// filesystem, fsync, fdatasync, fchmod, fchown, fstat and ftruncate.
//
// read, write, readv and writev transfer at `cursor` and advance it by what was transferred; a
// failed or empty transfer leaves it. Positioned operations never touch it. Results and errno of
// the subclass's operations pass through. Not thread-safe: the cursor is unguarded.
class VirtualFile : public IFile {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    // SEEK_SET, SEEK_CUR, or SEEK_END through fstat. Another whence, or a position that would be
    // negative, fails with EINVAL (EOVERFLOW when it does not fit off_t) and keeps the cursor.
    off_t lseek(off_t offset, int whence) override;

    // preadv with one entry.
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    // pwritev with one entry.
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    // One pread of the whole length, up to 1 MiB at a time (piov_copy).
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    // One pwrite of the whole length, up to 1 MiB at a time (piov_copy).
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;

protected:
    enum PositionedOp { OP_PREAD, OP_PWRITE };

    // Turns a vectored transfer into one positioned call, so that a subclass whose call is
    // expensive (a network request, a direct-I/O read) pays it once: no entries return 0, one
    // entry is passed straight on, several go through a scratch buffer aligned to 4096 bytes
    // (so that it also suits direct I/O). The buffer holds at most 1 MiB: a longer transfer takes
    // one call per MiB, stopping at a short one. A read copies what it got into the entries in
    // order; the count moved is returned (-1 only when the first call fails). -1 with ENOMEM and
    // an ERROR line when the scratch buffer cannot be allocated, EINVAL for a negative count.
    ssize_t piov_copy(PositionedOp op, const struct iovec* iov, int iovcnt, off_t offset);
    // One positioned call per entry at the running offset; a short transfer of an entry fails
    // with -1, an ERROR line and the call's errno (EIO when it just came up short). Returns the
    // total.
    ssize_t piov_nocopy(PositionedOp op, const struct iovec* iov, int iovcnt, off_t offset);

    off_t cursor = 0;
};

// A VirtualFile whose changing operations fail with ENOSYS: pwrite, pwritev (and through them
// write and writev), fsync, fdatasync, fchmod, fchown, ftruncate; filesystem() is null with
// ENOSYS. Reading, fstat and close remain the subclass's.
class VirtualReadOnlyFile : public VirtualFile {
public:
    IFileSystem* filesystem() override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    int fsync() override;
    int fdatasync() override;
    int fchmod(mode_t mode) override;
    int fchown(uid_t owner, gid_t group) override;
    int ftruncate(off_t length) override;
};

// Deallocates [offset, offset + len) keeping the size (fallocate mode
// FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE). -1 with ENOSYS for a file without fallocate.
int punch_hole(IFile* file, off_t offset, off_t len);
// Zeroes [offset, offset + len) keeping the size (FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE).
// Where the file refuses that mode with EINVAL, punches the hole and allocates the range again.
// 0, or -1 with the file's errno.
int zero_range(IFile* file, off_t offset, off_t len);

}  // namespace fs
}  // namespace zelkor
