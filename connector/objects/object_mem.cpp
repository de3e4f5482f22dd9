/*
 * Serves an object from a block of its first bytes held in memory and gets what lies past that
 * block through a fallback object that reads the key by range. The factory accepts a block that is
 * already loaded or, for size 0, opens the key and loads the block itself. The count of valid
 * block bytes, filled, decides where a read is served from, and the position advances over both
 * sources as one. The version seen with the block is passed to the fallback, so both sources must
 * belong to the same version. Closing gives up the block and the fallback, after which reads fail.
 */
#include "connector/objects/object_mem.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace {

// Hands a buffer back to its pool, or deletes it when it has none.
// Fills the first block of `key` for the reading case. 0 with `*size` set, or -1 with errno,
// its lines written and the error message in `*msg`.
int fill_first_block(zelkor::fs::IFile* file, IBuffer* buf, std::string_view key, int64_t* size, std::string* msg,
                     ObjectVersion* version) {
    constexpr int TRIES = 4;
    // Shared by both read loops below, so the tries are a budget for the whole fill: three
    // failures in the first loop leave the second loop none to spare, and its first failure ends
    // the fill.
    int failures = 0;
    // One failed try: its WARN line, or the ERROR line once the tries are spent.
    auto failed_try = [&](ssize_t res, int err) {
        if (++failures < TRIES) {
            LOG_WARN("failed to pread, retry ", NAMED{"buf->size", buf->size}, "[res=", int64_t(res), "] ",
                     zelkor::ERRNO(err));
            return false;
        }
        *msg = "failed to create memory dataobject (read data failed) [key=" + std::string(key) + "]";
        LOG_ERROR(LOGGED_PATH(*msg), ' ', zelkor::ERRNO(err));
        zelkor::set_errno(err);
        return true;
    };

    ssize_t r;
    // The size is not known yet, so the whole block is asked for; a short count is accepted here
    // and topped up below once fstat has told how much is needed.
    while ((r = file->pread(buf->data, buf->size, 0)) < 0) {
        if (failed_try(r, zelkor::get_errno())) return -1;
    }
    // Comes after the pread because an object-store file knows its checksum only once a read has
    // reported it, and version_of relies on that.
    struct stat st {};
    if (file->fstat(&st) != 0) {
        int err = zelkor::get_errno();
        *msg = "failed to create memory dataobject (stat failed) [key=" + std::string(key) + "]";
        LOG_ERROR(LOGGED_PATH(*msg), ' ', zelkor::ERRNO(err));
        zelkor::set_errno(err);
        return -1;
    }
    *size = st.st_size;
    LOG_DEBUG("update object size ", *size);
    *version = version_of(file, st);
    // A short first read is not the object's beginning yet: the rest of the block is whatever
    // an earlier object left in it.
    const uint64_t need = std::min(uint64_t(std::max<int64_t>(*size, 0)), buf->size);
    // With a 100-byte block, a 10-byte object and a first read of 6, need is 10 and the loop asks
    // for 4 more bytes at offset 6. An object longer than the block needs just the block's length.
    uint64_t filled = uint64_t(r);
    while (filled < need) {
        r = file->pread(buf->data + filled, need - filled, off_t(filled));
        if (r > 0) {
            filled += uint64_t(r);
            continue;
        }
        // Nothing where fstat promised bytes: the object shrank or the transfer broke off.
        if (failed_try(r, r < 0 ? zelkor::get_errno() : EIO)) return -1;
    }
    return 0;
}

}  // namespace

// Dereferences buf, which must not be null. For a 64-byte block, size 100 gives filled 64, size 10
// gives 10, and a negative size gives 0. The object takes over buf and fallback; close disposes of
// both.
DataObjectMemRO::DataObjectMemRO(std::string_view key, int64_t size, std::string_view label, IBuffer* buf,
                                 DataObjectBasicRO* fallback)
    : IDataObjectRO(key, size, label),
      data(buf->data),
      buf(buf),
      filled(std::min(uint64_t(std::max<int64_t>(size, 0)), buf->size)),
      fallback(fallback) {}

DataObjectMemRO::~DataObjectMemRO() { close(); }

void DataObjectMemRO::fail_closed() { objects_detail::fail(*this, EIO, "invalid buffer", false); }

// A range that ends within filled is handed out as a view at the position. With filled 64 and size
// 100, 10 bytes at 60 would end at 70, so they go through read_owned instead.
IBuffer* DataObjectMemRO::read(uint64_t count) {
    if (!buf) {
        fail_closed();
        return nullptr;
    }
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return nullptr;
    }
    const uint64_t total = std::min(count, objects_detail::bytes_left(pos, size));
    if (total == 0) return new_mem_buffer_view(nullptr, 0);
    // total > 0, so 0 <= pos < size and pos + total <= size: no wrap.
    if (uint64_t(pos) + total <= filled) {
        IBuffer* view = new_mem_buffer_view(data + pos, total);
        pos += int64_t(total);
        return view;
    }
    return objects_detail::read_owned(*this, total);
}

// The position moves only when the full range has arrived, so a failed call can be repeated from
// the same place even if dst was partly written.
int64_t DataObjectMemRO::readinto(void* buffer, uint64_t count) {
    if (!buf) {
        fail_closed();
        return -1;
    }
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return -1;
    }
    const uint64_t total = std::min(count, objects_detail::bytes_left(pos, size));
    auto* dst = static_cast<uint8_t*>(buffer);
    uint64_t part = 0;
    // With filled 64, size 100, position 60 and count 20, part becomes 4 and the fallback supplies
    // the other 16 bytes from offset 64.
    if (total > 0 && uint64_t(pos) < filled) {
        part = std::min(total, filled - uint64_t(pos));
        memcpy(dst, data + pos, part);
    }
    if (part == total) {
        pos += int64_t(total);
        return int64_t(total);
    }
    if (!fallback) {
        LOG_ERROR("basic object is null ", "[key=", LOGGED_PATH(key), "][size=", size, "][pos=", pos, "]",
                  NAMED{"count", total}, NAMED{"cnt", part});
        zelkor::set_errno(EIO);
        return -1;
    }
    // The fallback keeps a position of its own, which calls served from the block do not move, so
    // it has to be placed before it reads.
    fallback->seek(pos + int64_t(part), 0);
    int64_t r = fallback->readinto(dst + part, total - part);
    if (r == int64_t(total - part)) {
        pos += int64_t(total);
        return int64_t(total);
    }
    if (fallback->size < 0) {
        // Show the fallback's failure as this object's own.
        zelkor::ErrnoSaver keep;
        size = fallback->size;
        label = fallback->label;
    } else {
        zelkor::set_errno(EIO);
    }
    return -1;
}

// Appends the line without its newline but counts the newline in the result: "ab\ncd" read from 0
// appends "ab" and returns 3. A return of 0 therefore means the end, since an empty line returns
// 1.
int64_t DataObjectMemRO::read_line(std::string* line) {
    if (!buf) {
        fail_closed();
        return -1;
    }
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return -1;
    }
    const int64_t start = pos;
    const uint64_t left = objects_detail::bytes_left(pos, size);
    if (left == 0) return 0;
    if (uint64_t(pos) < filled) {
        const uint64_t n = std::min(left, filled - uint64_t(pos));
        const uint8_t* from = data + pos;
        const auto* end = static_cast<const uint8_t*>(memchr(from, '\n', n));
        if (end) {
            line->append(reinterpret_cast<const char*>(from), size_t(end - from));
            pos += int64_t(end - from) + 1;
            return pos - start;
        }
        line->append(reinterpret_cast<const char*>(from), n);
        // The block reaches the object's end, so this is a last line without a newline and the
        // fallback has nothing to add.
        if (n == left) {
            pos += int64_t(n);
            return pos - start;
        }
    }
    if (!fallback) {
        LOG_ERROR("basic object is null ", "[key=", LOGGED_PATH(key), "][size=", size, "][pos=", pos, "]");
        zelkor::set_errno(EIO);
        return -1;
    }
    // The fallback's position is set, not sought: a seek would drop the block that its earlier
    // lines left, which the next lines of a file read line by line are in.
    fallback->pos = std::max<int64_t>(pos, int64_t(filled));
    if (fallback->read_line(line) < 0) {
        if (fallback->size < 0) {
            // Show the fallback's failure as this object's own.
            zelkor::ErrnoSaver keep;
            size = fallback->size;
            label = fallback->label;
        }
        return -1;
    }
    // The fallback appended the rest of the line and stopped behind its newline. With filled 64, a
    // line starting at 60 and its newline at 70, it ends at 71 and the result is 11.
    pos = fallback->pos;
    return pos - start;
}

// Clears the pointers it releases, so the destructor can run it again after an explicit call. The
// caller's errno survives.
int DataObjectMemRO::close() {
    zelkor::ErrnoSaver keep;
    if (buf) {
        give_back_block(buf);
        buf = nullptr;
        data = nullptr;
    }
    delete fallback;
    fallback = nullptr;
    return 0;
}

// Moves the contents into a buffer of the object's own so that the block can go back early. It
// returns this same object, not a second one.
IDataObject* DataObjectMemRO::copy() {
    if (!buf) return this;
    const uint64_t n = filled;
    LOG_DEBUG("copy buffer ", NAMED{"sz", n});
    MemBuffer* mine = new_mem_buffer(n);
    if (!mine) return this;  // keeps the block: the object stays whole, the pool waits longer
    memcpy(mine->data, data, n);
    zelkor::ErrnoSaver keep;
    // Must follow the memcpy: once given back, the block may be refilled for another object.
    give_back_block(buf);
    buf = mine;
    data = mine->data;
    return this;
}

// Lowering the size from 100 to 10 also lowers filled to 10, so block bytes past the new end are
// no longer served. The fallback clips reads by its own size and has to be told too.
void DataObjectMemRO::set_size(int64_t s) {
    size = s;
    if (buf) filled = std::min(uint64_t(std::max<int64_t>(s, 0)), buf->size);
    if (fallback) fallback->set_size(s);
}

// Size 0 means unknown and requires fs; any other size requires a loaded buf. Bad arguments return
// null with EINVAL, while a failed allocation, open or read is reported through
// new_error_dataobject.
IDataObject* new_memory_dataobject(std::string_view key, int64_t size, std::string_view label, IBuffer* buf,
                                   zelkor::fs::IFileSystem* fs, const ObjectVersion* version) {
    ObjectVersion read_here;
    if ((size != 0 && !buf) || (size == 0 && !fs)) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid param for new_memory_dataobject");
    }
    if (size == 0) {
        const bool made = !buf;
        if (made) {
            buf = new_mem_buffer(prefetch_unit);
            if (!buf) {
                int err = zelkor::get_errno();
                return new_error_dataobject(key, err, "failed to allocate buffer [key=" + std::string(key) + "]");
            }
        }
        std::string k(key);
        zelkor::fs::IFile* file = open_object_file(fs, k, 0);
        std::string msg;
        int rc = -1;
        if (!file) {
            msg = "failed to open [key=" + k + "]";
            LOG_ERROR(LOGGED_PATH(msg), ' ', zelkor::ERRNO());
        } else {
            rc = fill_first_block(file, buf, key, &size, &msg, &read_here);
            version = &read_here;
        }
        // Taken before the file is deleted, which could change errno.
        int err = zelkor::get_errno();
        if (file) delete file;
        if (rc != 0) {
            // A buffer passed in by the caller is not deleted on failure; only one allocated here
            // is.
            if (made) delete buf;
            return new_error_dataobject(key, err > 0 ? err : EIO, msg);
        }
    }
    // By now size holds what fstat reported if it came in as 0. Without fs there is no fallback,
    // and a read beyond filled fails with EIO.
    DataObjectBasicRO* fallback = fs ? new_basic_dataobject(key, size, label, fs) : nullptr;
    if (fallback && version) fallback->expected = *version;
    return new DataObjectMemRO(key, size, label, buf, fallback);
}
