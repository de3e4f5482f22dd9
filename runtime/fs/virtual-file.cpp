#include "runtime/fs/virtual-file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"

namespace zelkor {
namespace fs {

namespace {
constexpr uintptr_t SCRATCH_ALIGN = 4096;
constexpr uint64_t SCRATCH_LIMIT = 1 << 20;

}  // namespace

ssize_t VirtualFile::read(void* buf, size_t count) {
    ssize_t ret = pread(buf, count, cursor);
    if (ret > 0) cursor += ret;
    return ret;
}

ssize_t VirtualFile::readv(const struct iovec* iov, int iovcnt) {
    ssize_t ret = preadv(iov, iovcnt, cursor);
    if (ret > 0) cursor += ret;
    return ret;
}

ssize_t VirtualFile::write(const void* buf, size_t count) {
    ssize_t ret = pwrite(buf, count, cursor);
    if (ret > 0) cursor += ret;
    return ret;
}

ssize_t VirtualFile::writev(const struct iovec* iov, int iovcnt) {
    ssize_t ret = pwritev(iov, iovcnt, cursor);
    if (ret > 0) cursor += ret;
    return ret;
}

off_t VirtualFile::lseek(off_t offset, int whence) {
    off_t base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = cursor;
            break;
        case SEEK_END: {
            struct stat st;
            if (fstat(&st) < 0) return -1;
            base = st.st_size;
            break;
        }
        default:
            LOG_ERROR_RETURN(EINVAL, -1, "invalid whence ", whence);
    }
    off_t pos;
    if (__builtin_add_overflow(base, offset, &pos)) {
        LOG_ERROR_RETURN(EOVERFLOW, -1, "seek position overflows: ", base, " + ", offset);
    }
    if (pos < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative seek position ", pos);
    cursor = pos;
    return pos;
}

ssize_t VirtualFile::pread(void* buf, size_t count, off_t offset) {
    struct iovec v = {buf, count};
    return preadv(&v, 1, offset);
}

ssize_t VirtualFile::pwrite(const void* buf, size_t count, off_t offset) {
    struct iovec v = {const_cast<void*>(buf), count};
    return pwritev(&v, 1, offset);
}

ssize_t VirtualFile::preadv(const struct iovec* iov, int iovcnt, off_t offset) {
    return piov_copy(OP_PREAD, iov, iovcnt, offset);
}

ssize_t VirtualFile::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return piov_copy(OP_PWRITE, iov, iovcnt, offset);
}

ssize_t VirtualFile::piov_copy(PositionedOp op, const struct iovec* iov, int iovcnt, off_t offset) {
    if (iovcnt < 0) LOG_ERROR_RETURN(EINVAL, -1, "negative iovcnt ", iovcnt);
    if (iovcnt == 0) return 0;
    if (iovcnt == 1) {
        return op == OP_PREAD ? pread(iov[0].iov_base, iov[0].iov_len, offset)
                              : pwrite(iov[0].iov_base, iov[0].iov_len, offset);
    }
    iovec_copy entries(iov, iovcnt);
    iovector_view view = entries.view();
    uint64_t sum = view.sum();
    // The scratch buffer is bounded: a vector summing to gigabytes must not ask for as much
    // memory at once. Larger transfers go through it a window at a time.
    uint64_t window = sum < SCRATCH_LIMIT ? sum : SCRATCH_LIMIT;
    void* block = malloc(window + SCRATCH_ALIGN);
    if (!block) LOG_ERROR_RETURN(ENOMEM, -1, "failed to allocate a scratch buffer of ", window, " bytes");
    char* scratch = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) + SCRATCH_ALIGN - 1) &
                                            ~(SCRATCH_ALIGN - 1));
    uint64_t done = 0;
    ssize_t ret = 0;
    while (done < sum) {
        uint64_t n = sum - done < window ? sum - done : window;
        ssize_t r;
        if (op == OP_PREAD) {
            r = pread(scratch, n, off_t(offset + off_t(done)));
            if (r > 0) view.memcpy_from(scratch, uint64_t(r));
        } else {
            view.memcpy_to(scratch, n);
            r = pwrite(scratch, n, off_t(offset + off_t(done)));
        }
        // Bytes already moved are reported; the failure shows on the next call.
        if (r < 0) {
            if (done == 0) ret = -1;
            break;
        }
        view.extract_front(uint64_t(r));
        done += uint64_t(r);
        if (uint64_t(r) < n) break;  // end of file, or a short write
    }
    if (ret == 0) ret = ssize_t(done);
    ErrnoSaver saved;  // free must not disturb the errno of a failed transfer
    free(block);
    return ret;
}

ssize_t VirtualFile::piov_nocopy(PositionedOp op, const struct iovec* iov, int iovcnt, off_t offset) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        ssize_t ret = op == OP_PREAD ? pread(iov[i].iov_base, iov[i].iov_len, offset)
                                     : pwrite(iov[i].iov_base, iov[i].iov_len, offset);
        if (ret < ssize_t(iov[i].iov_len)) {
            if (ret >= 0) set_errno(EIO);  // a short transfer is a failure here: say so
            if (op == OP_PREAD) LOG_ERROR("failed to read");
            else LOG_ERROR("failed to write");
            return -1;
        }
        offset += ret;
        total += ret;
    }
    return total;
}

namespace {
int enosys() {
    set_errno(ENOSYS);
    return -1;
}
}  // namespace

IFileSystem* VirtualReadOnlyFile::filesystem() {
    set_errno(ENOSYS);
    return nullptr;
}
ssize_t VirtualReadOnlyFile::pwrite(const void*, size_t, off_t) { return enosys(); }
ssize_t VirtualReadOnlyFile::pwritev(const struct iovec*, int, off_t) { return enosys(); }
int VirtualReadOnlyFile::fsync() { return enosys(); }
int VirtualReadOnlyFile::fdatasync() { return enosys(); }
int VirtualReadOnlyFile::fchmod(mode_t) { return enosys(); }
int VirtualReadOnlyFile::fchown(uid_t, gid_t) { return enosys(); }
int VirtualReadOnlyFile::ftruncate(off_t) { return enosys(); }

int punch_hole(IFile* file, off_t offset, off_t len) {
    // A file without fallocate answers ENOSYS from the interface default, which is what is
    // reported for it.
    return file->fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, len);
}

int zero_range(IFile* file, off_t offset, off_t len) {
    if (file->fallocate(FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, len) == 0) return 0;
    // Some file systems know no zero-range mode: a punched hole reads as zeros, and allocating
    // it again keeps later writes from failing for lack of space.
    if (get_errno() != EINVAL) return -1;
    if (punch_hole(file, offset, len) < 0) return -1;
    return file->fallocate(FALLOC_FL_KEEP_SIZE, offset, len);
}

}  // namespace fs
}  // namespace zelkor
