/*
 * Gives data objects shared fallbacks for reading lines and whole buffers, and one way to record
 * failure. A failed object carries its error as a negative size and its message in label: fail
 * puts an existing object in that state, and refuse_failed_read later reports it through errno.
 */
#include "connector/objects/connector.h"

#include <cerrno>
#include <cstdlib>

#include "connector/objects/allocator.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

using zelkor::LOGGED_PATH;

bool IDataObjectWO::seekable() { return false; }

int64_t IDataObjectWO::seek(int64_t, int) {
    zelkor::set_errno(ENOSYS);
    return -1;
}

int64_t read_object_line(IDataObject& o, std::string* line) {
    if (auto* reader = dynamic_cast<ILineReader*>(&o)) return reader->read_line(line);
    const int64_t start = o.tell();
    for (;;) {
        char c;
        const int64_t n = o.readinto(&c, 1);
        if (n < 0) {
            // Rewinding may set errno itself, and the caller must see the error of the read.
            zelkor::ErrnoSaver keep;
            o.seek(start, 0);
            return -1;
        }
        if (n == 0) break;
        // The newline is counted but not stored: "ab\n" appends two bytes and returns 3, while
        // "ab" at the object's end returns 2.
        if (c == '\n') return o.tell() - start;
        line->push_back(c);
    }
    return o.tell() - start;
}

IDataObjectRO* new_error_dataobject(std::string_view key, int32_t err, std::string_view msg) {
    // Computed wide so that INT32_MIN has an absolute value too.
    int64_t magnitude = std::llabs(int64_t(err));
    return new IDataObjectRO(key, -magnitude, msg);
}

namespace objects_detail {

void fail(IDataObject& obj, int err, std::string text, bool with_errno) {
    if (err <= 0) err = EIO;
    obj.size = -int64_t(err);
    obj.label = std::move(text);
    if (with_errno) {
        LOG_ERROR(LOGGED_PATH(obj.label), ' ', zelkor::ERRNO(err));
    } else {
        LOG_ERROR(LOGGED_PATH(obj.label));
    }
    // Set last, because logging may change errno.
    zelkor::set_errno(err);
}

void refuse_failed_read(const IDataObject& obj) {
    int err = obj.failure_errno();
    LOG_ERROR("read of a failed object [key=", LOGGED_PATH(obj.key), "][size=", obj.size, "]");
    zelkor::set_errno(err);
}

IBuffer* read_owned(IDataObject& obj, uint64_t count) {
    MemBuffer* buf = new_mem_buffer(count);
    if (!buf) return nullptr;
    // A short read counts as failure: 3 bytes of 8 give null, not a partly filled buffer.
    if (obj.readinto(buf->data, count) == int64_t(count)) return buf;
    zelkor::ErrnoSaver keep;
    delete buf;
    return nullptr;
}

}  // namespace objects_detail
