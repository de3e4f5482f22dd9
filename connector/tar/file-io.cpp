/*
 * Repeats an IFile's pread or write until the whole count has moved, advancing by what each call
 * returned; an error partway gives -1, and the bytes already moved go unreported.
 */
#include "connector/tar/file-io.h"

#include <cerrno>

#include "runtime/common/current.h"
#include "runtime/fs/filesystem.h"

namespace tar {

ssize_t pread_full(zelkor::fs::IFile* file, void* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = file->pread(static_cast<char*>(buf) + done, count - done, offset + off_t(done));
        if (r < 0) return -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t write_full(zelkor::fs::IFile* file, const void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t r = file->write(static_cast<const char*>(buf) + done, count - done);
        if (r < 0) return -1;
        // Taking zero for an error keeps the loop from spinning without progress.
        if (r == 0) {
            zelkor::set_errno(EIO);
            return -1;
        }
        done += size_t(r);
    }
    return ssize_t(count);
}

}  // namespace tar
