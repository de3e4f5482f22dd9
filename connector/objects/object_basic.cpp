#include "connector/objects/object_basic.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "connector/common/exec_fs.h"
#include "connector/objects/allocator.h"
#include "connector/zebfs/object_path.h"
#include "connector/zebfs/zebfile.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using objects_detail::fail;
using zelkor::LOGGED_PATH;

namespace {

std::string u64(uint64_t v) { return std::to_string(v); }

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

}  // namespace

bool names_no_object(std::string_view key) { return key.find_first_not_of('/') == std::string_view::npos; }

namespace {

enum class StorePath { NOT_STORE, NO_BUCKET, BUCKET_ALONE, OBJECT };

// What `path` names on `fs` when that is the object store, by the store's own split.
StorePath store_path(std::string_view path, zelkor::fs::IFileSystem* fs) {
    if (auto* fwd = dynamic_cast<IExecForwardFS*>(fs)) fs = fwd->forwarded_fs();
    if (dynamic_cast<FileSystem::ZEBListFs*>(fs) == nullptr) return StorePath::NOT_STORE;
    auto* store = dynamic_cast<FileSystem::ZebFSV2*>(fs);
    std::string_view bucket, key;
    if (!FileSystem::split_bucket_path(store ? std::string_view(store->bucket) : std::string_view(), path, &bucket,
                                       &key)) {
        return StorePath::NO_BUCKET;
    }
    return names_no_object(key) ? StorePath::BUCKET_ALONE : StorePath::OBJECT;
}

}  // namespace

bool path_names_no_object(std::string_view path, zelkor::fs::IFileSystem* fs) {
    // "" would be taken relative to the working directory (a local write object's temporary file
    // would land there), "/" is the root directory, or on the object store the bucket itself.
    if (names_no_object(path)) return true;
    // On the object store a path whose key part is empty or only "/" is a request on the bucket
    // itself, whose reply (a listing) would be read as the object's bytes; one without a bucket
    // names nothing at all.
    const StorePath named = store_path(path, fs);
    return named == StorePath::NO_BUCKET || named == StorePath::BUCKET_ALONE;
}

bool path_names_no_bucket(std::string_view path, zelkor::fs::IFileSystem* fs) {
    return !names_no_object(path) && store_path(path, fs) == StorePath::NO_BUCKET;
}

int check_object_key(std::string_view key, zelkor::fs::IFileSystem* fs) {
    if (key.find('\0') != std::string_view::npos) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid object name: NUL byte in key [key=", zelkor::PEER{key}, "]");
    }
    if (path_names_no_bucket(key, fs)) {
        LOG_ERROR_RETURN(EINVAL, -1, NO_BUCKET_IN_PATH, " [key=", zelkor::PEER{key}, "]");
    }
    if (path_names_no_object(key, fs)) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid object name: the key names no object [key=", zelkor::PEER{key}, "]");
    }
    return 0;
}

zelkor::fs::IFile* open_object_file(zelkor::fs::IFileSystem* fs, std::string_view key, int flags) {
    if (check_object_key(key, fs) != 0) return nullptr;
    return fs->open(std::string(key).c_str(), flags);
}

void hold_stat_size(zelkor::fs::IFile* file, const struct stat& st) {
    // A stored object's stat is a request of its own (st_ino 0): the object may be replaced
    // before the first read's request, which would then be bounded by the old size and hand out
    // a prefix of the new version as the object. Told the size, the file holds it against the
    // first reply. A local file's stat and reads go to one open file, one version.
    if (st.st_ino != 0 || st.st_size <= 0) return;
    zelkor::ErrnoSaver keep;
    file->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(st.st_size));
}

ObjectVersion version_of(zelkor::fs::IFile* file, const struct stat& st, bool size_told) {
    ObjectVersion v;
    struct stat own = st;
    if (own.st_ino == 0) {
        zelkor::ErrnoSaver keep;
        uint64_t crc = 0;
        if (file->ioctl(zelkor::fs::IOCTL_KNOWN_CRC64ECMA, &crc) == 0) {
            v.crc64ecma = crc;
            // A store that reports no checksum still names the version of each reply.
            if (file->ioctl(zelkor::fs::IOCTL_KNOWN_IDENTITY, &v.identity) != 0) v.identity.clear();
            return v;
        }
        // A file that knows no checksum (a local one) answers fstat with the size alone once it
        // was told its size, which tells no version from another: ask it again without the size.
        if (size_told && file->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(0)) == 0) {
            struct stat full {};
            const int r = file->fstat(&full);
            file->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(st.st_size));
            if (r == 0) own = full;
        }
    }
    if (own.st_ino != 0) {
        v.dev = uint64_t(own.st_dev);
        v.ino = uint64_t(own.st_ino);
        v.mtime_ns = mtime_ns(own);
    }
    return v;
}

DataObjectBasicRO::~DataObjectBasicRO() { close(); }

int DataObjectBasicRO::init() {
    if (file) return 0;
    if (!fs) {
        fail(*this, ENOSYS, "fs can't be nullptr [key=" + key + "]", false);
        return -1;
    }
    file = open_object_file(fs, key, 0);
    if (!file) {
        fail(*this, zelkor::get_errno(), "failed to open [key=" + key + "]", true);
        return -1;
    }
    opened_ = true;
    // Before the size is set: a local file told its size answers fstat with nothing else, and
    // an all-zero identity would fail every version check.
    if (expected.ino != 0) {
        struct stat st {};
        if (file->fstat(&st) != 0) {
            fail(*this, zelkor::get_errno(), "failed to stat [key=" + key + "]", true);
            return -1;
        }
        if (uint64_t(st.st_dev) != expected.dev || uint64_t(st.st_ino) != expected.ino ||
            mtime_ns(st) != expected.mtime_ns) {
            fail(*this, EIO, "object changed since its first block was read [key=" + key + "]", true);
            return -1;
        }
    }
    if (size > 0) {
        // A file that does not know the request refuses it; the size then comes from the file.
        zelkor::ErrnoSaver keep;
        file->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(size));
    }
    if (expected.crc64ecma != 0 || !expected.identity.empty()) {
        // The object store's replies tell their version; the file fails a read of another.
        zelkor::ErrnoSaver keep;
        if (expected.crc64ecma != 0) file->ioctl(zelkor::fs::IOCTL_EXPECT_CRC64ECMA, expected.crc64ecma);
        if (!expected.identity.empty()) file->ioctl(zelkor::fs::IOCTL_EXPECT_IDENTITY, expected.identity.c_str());
    }
    if (size != 0) return 0;
    struct stat st {};
    if (file->fstat(&st) != 0) {
        fail(*this, zelkor::get_errno(), "failed to stat [key=" + key + "]", true);
        return -1;
    }
    size = st.st_size;
    LOG_DEBUG("stat zeb: [key=", LOGGED_PATH(key), "][size=", size, "]");
    hold_stat_size(file, st);
    return 0;
}

int DataObjectBasicRO::fetch(uint8_t* dst, uint64_t total, int64_t at) {
    for (uint64_t done = 0; done < total;) {
        const uint64_t len = std::min(total - done, PIECE);
        const off_t offset = off_t(uint64_t(at) + done);
        ssize_t r = 0;
        for (int retries = TRIES - 1;; retries--) {
            LOG_DEBUG("pread offset ", offset, ", count ", len);
            r = file->pread(dst + done, len, offset);
            if (r == ssize_t(len)) break;
            // A short piece is as good as a failed one: the object is not that long after all,
            // or the transfer broke off. Either way the caller must not get a hole.
            int err = r < 0 ? zelkor::get_errno() : EIO;
            if (retries == 0 || !objects_detail::read_worth_retrying(err)) {
                fail(*this, err,
                     "failed to pread [key=" + key + "][pos=" + u64(uint64_t(at)) + "][count=" + u64(total) +
                         "][rc=" + u64(uint64_t(int64_t(r))) + "]",
                     true);
                return -1;
            }
            LOG_WARN("failed to pread, retry ", retries - 1, ", offset ", offset, ", count ", len, ", ret ", r, ' ',
                     zelkor::ERRNO(err));
        }
        done += len;
    }
    return 0;
}

int hold_told_end(zelkor::fs::IFile* file, int tries) {
    for (int retries = tries - 1;; retries--) {
        if (file->ioctl(zelkor::fs::IOCTL_HOLD_SIZE) == 0) return 0;
        const int err = zelkor::get_errno();
        if (err == ENOSYS) return 0;  // a file that keeps no size: its reads go by its own
        if (retries <= 0 || !objects_detail::read_worth_retrying(err)) {
            zelkor::set_errno(err);
            return -1;
        }
        LOG_WARN("failed to hold the object's end, retry ", retries - 1, ' ', zelkor::ERRNO(err));
    }
}

int DataObjectBasicRO::hold_end(uint64_t count) {
    // The end of an object given a size is only where that size puts it.
    if (count == 0 || size <= 0 || pos < size) return 0;
    if (hold_told_end(file, TRIES) == 0) return 0;
    const std::string text = "failed to hold the object's end [key=" + key + "][pos=" + u64(uint64_t(pos)) + "]";
    fail(*this, zelkor::get_errno(), text, true);
    return -1;
}

int64_t DataObjectBasicRO::readinto(void* buffer, uint64_t count) {
    block_len_ = 0;
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return -1;
    }
    if (init() != 0) return -1;
    const uint64_t total = std::min(count, objects_detail::bytes_left(pos, size));
    if (total == 0 && hold_end(count) != 0) return -1;
    if (fetch(static_cast<uint8_t*>(buffer), total, pos) != 0) return -1;
    pos += int64_t(total);
    return int64_t(total);
}

IBuffer* DataObjectBasicRO::read(uint64_t count) {
    block_len_ = 0;
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return nullptr;
    }
    if (init() != 0) return nullptr;
    const uint64_t total = std::min(count, objects_detail::bytes_left(pos, size));
    if (total == 0) return hold_end(count) == 0 ? new_mem_buffer_view(nullptr, 0) : nullptr;
    IBuffer* buf = objects_detail::read_owned(*this, total);
    if (!buf && size >= 0 && zelkor::get_errno() == ENOMEM) {
        // The buffer is sized by the object's size, which a listing only claims until the store
        // answers: a claim far beyond the object asks for more memory than there is. The first
        // byte alone has the store tell the object's own size, so that a wrong size fails as one
        // (EBADMSG, the object marked failed) and not as memory the object never needed.
        uint8_t first;
        if (fetch(&first, 1, pos) == 0) zelkor::set_errno(ENOMEM);
    }
    return buf;
}

int64_t DataObjectBasicRO::read_line(std::string* line) {
    if (size < 0) {
        block_len_ = 0;
        objects_detail::refuse_failed_read(*this);
        return -1;
    }
    if (init() != 0) return -1;
    const int64_t start = pos;
    for (;;) {
        // Computed afresh each turn: Python's size property may have lowered the size under a
        // block read before, whose bytes past the new end are no longer the object's.
        const uint64_t left = objects_detail::bytes_left(pos, size);
        if (left == 0) {
            if (pos == start && hold_end(1) != 0) return -1;
            break;
        }
        if (block_len_ == 0 || pos < block_at_ || uint64_t(pos - block_at_) >= block_len_) {
            block_len_ = 0;
            if (!line_block_) {
                line_block_.reset(new (std::nothrow) uint8_t[LINE_BLOCK]);
                if (!line_block_) {
                    pos = start;
                    LOG_ERROR_RETURN(ENOMEM, -1, "no memory for the line block [key=", LOGGED_PATH(key), "]");
                }
            }
            const uint64_t n = std::min(left, LINE_BLOCK);
            if (fetch(line_block_.get(), n, pos) != 0) {
                pos = start;
                return -1;
            }
            block_at_ = pos;
            block_len_ = n;
        }
        const uint64_t off = uint64_t(pos - block_at_);
        const uint64_t avail = std::min(block_len_ - off, left);
        const uint8_t* from = line_block_.get() + off;
        const auto* end = static_cast<const uint8_t*>(memchr(from, '\n', avail));
        const uint64_t take = end ? uint64_t(end - from) : avail;
        line->append(reinterpret_cast<const char*>(from), take);
        pos += int64_t(take);
        if (end) {
            pos += 1;
            break;
        }
    }
    return pos - start;
}

int64_t DataObjectBasicRO::seek(int64_t offset, int whence) {
    block_len_ = 0;
    // 0 before the object was opened is "unknown", no length to count from: open it and learn it.
    if (whence == 2 && size == 0 && !file && init() != 0) return -1;
    return IDataObjectRO::seek(offset, whence);
}

void DataObjectBasicRO::set_size(int64_t s) {
    block_len_ = 0;
    IDataObjectRO::set_size(s);
}

int DataObjectBasicRO::close() {
    block_len_ = 0;
    line_block_.reset();
    if (file) {
        zelkor::ErrnoSaver keep;
        delete file;
        file = nullptr;
    }
    return 0;
}

DataObjectBasicRO* new_basic_dataobject(std::string_view key, int64_t size, std::string_view label,
                                        zelkor::fs::IFileSystem* fs) {
    return new DataObjectBasicRO(key, size, label, fs);
}

DataObjectBasicRO* new_end_marker_dataobject() { return new_basic_dataobject({}, 0, {}, nullptr); }

DataObjectBasicRO* new_list_failure_dataobject(int err) {
    return new_basic_dataobject({}, -int64_t(err > 0 ? err : EIO), "failed to list objects", nullptr);
}

DataObjectBasicRO* new_data_object(std::string_view key, uint64_t size, std::string_view label) {
    bool ok = !key.empty() && (key.substr(0, 6) == "zeb://" || key[0] == '/');
    if (!ok) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid zeb key: ", LOGGED_PATH(key), ", should start with 'zeb://' or '/'");
    }
    return new_basic_dataobject(key, int64_t(size), label, nullptr);
}
