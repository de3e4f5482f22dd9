#include "connector/objects/object_tar.h"

#include <cerrno>
#include <string>

#include "connector/objects/allocator.h"
#include "connector/objects/object_mem.h"
#include "connector/tar/tar-archive.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace {

// Fills buf->data[0, size) from the member. 0, or -1 with errno after the WARN lines of the
// failed tries (the caller writes the final ERROR line).
int read_member(tar::TarArchiveFile* member, IBuffer* buf, uint64_t size) {
    constexpr int TRIES = 4;
    int failures = 0;
    uint64_t filled = 0;
    while (filled < size) {
        ssize_t r = member->pread(buf->data + filled, size_t(size - filled), off_t(filled));
        if (r > 0) {
            // A short read is progress, not a failure: the rest follows from where it stopped.
            filled += uint64_t(r);
            continue;
        }
        // Nothing where the member promised bytes: the archive ended early or the read failed.
        int err = r < 0 ? zelkor::get_errno() : EIO;
        if (err <= 0) err = EIO;
        if (++failures >= TRIES) {
            zelkor::set_errno(err);
            return -1;
        }
        LOG_WARN("failed to pread, retry ", NAMED{"size", size}, "[res=", int64_t(r), "] ", zelkor::ERRNO(err));
    }
    return 0;
}

}  // namespace

IDataObject* new_tarfile_dataobject(tar::TarArchiveFile* member, IBuffer* buf, uint64_t index) {
    if (!member) {
        LOG_ERROR("invalid param for new_tarfile_dataobject");
        // The buffer is the caller's to lose only with a member to fill it.
        if (buf) give_back_block(buf);
        return new_error_dataobject("", EINVAL, "invalid param for new_tarfile_dataobject");
    }
    const std::string path = member->path();
    const uint64_t size = member->size();
    if (buf && size > buf->size) {
        // The path comes from the archive: escaped, so that a crafted name cannot forge a line.
        LOG_ERROR("tar file [", LOGGED_PATH(path), "] size ", size, " exceed buf size ", buf->size);
        give_back_block(buf);
        return new_error_dataobject(path, ERANGE, "tar file size exceed buf size");
    }
    const bool made = !buf;
    if (made) {
        buf = new_mem_buffer(size);
        if (!buf) return new_error_dataobject(path, ENOMEM, "failed to allocate buffer for tar file");
    } else {
        will_write_block(buf, size);
    }
    if (read_member(member, buf, size) != 0) {
        int err = zelkor::get_errno();
        LOG_ERROR("failed to read tar file ", LOGGED_PATH(path), ' ', zelkor::ERRNO(err));
        if (made) delete buf;
        else give_back_block(buf);
        return new_error_dataobject(path, err, "failed to read tar file");
    }
    return new DataObjectMemRO(path, int64_t(size), std::to_string(index), buf, nullptr);
}
