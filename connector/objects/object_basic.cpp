#include "connector/objects/object_basic.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "connector/objects/allocator.h"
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

bool names_no_object(std::string_view key) {
    // "" would be taken relative to the working directory (a local write object's temporary file
    // would land there), "/" is the root directory, or on the object store the bucket itself.
    if (key.find_first_not_of('/') == std::string_view::npos) return true;
    // A path names "/" bucket "/" key; one whose key part is empty or only "/" ("/bkt", "/bkt/",
    // "zeb://bkt/") is a request on the bucket itself on the object store, whose reply (a listing)
    // would be read as the object's bytes, and a directory on the local file system.
    constexpr std::string_view SCHEME = "zeb://";
    std::string_view rest;
    if (key.substr(0, SCHEME.size()) == SCHEME) {
        rest = key.substr(SCHEME.size());
    } else if (key.front() == '/') {
        rest = key.substr(key.find_first_not_of('/'));
    } else {
        return false;  // a key relative to a file system rooted elsewhere: no bucket in it
    }
    const size_t slash = rest.find('/');
    return slash == std::string_view::npos || rest.find_first_not_of('/', slash) == std::string_view::npos;
}

int check_object_key(std::string_view key) {
    if (key.find('\0') != std::string_view::npos) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid object name: NUL byte in key [key=", zelkor::PEER{key}, "]");
    }
    if (names_no_object(key)) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid object name: the key names no object [key=", zelkor::PEER{key}, "]");
    }
    return 0;
}

zelkor::fs::IFile* open_object_file(zelkor::fs::IFileSystem* fs, std::string_view key, int flags) {
    if (check_object_key(key) != 0) return nullptr;
    return fs->open(std::string(key).c_str(), flags);
}

ObjectVersion version_of(zelkor::fs::IFile* file, const struct stat& st, bool size_told) {
    ObjectVersion v;
    struct stat own = st;
    if (own.st_ino == 0) {
        zelkor::ErrnoSaver keep;
        uint64_t crc = 0;
        if (file->ioctl(zelkor::fs::IOCTL_KNOWN_CRC64ECMA, &crc) == 0) {
            v.crc64ecma = crc;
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
    if (expected.crc64ecma != 0) {
        // The object store's replies tell their version; the file fails a read of another.
        zelkor::ErrnoSaver keep;
        file->ioctl(zelkor::fs::IOCTL_EXPECT_CRC64ECMA, expected.crc64ecma);
    }
    if (size != 0) return 0;
    struct stat st {};
    if (file->fstat(&st) != 0) {
        fail(*this, zelkor::get_errno(), "failed to stat [key=" + key + "]", true);
        return -1;
    }
    size = st.st_size;
    LOG_DEBUG("stat zeb: [key=", LOGGED_PATH(key), "][size=", size, "]");
    return 0;
}

int64_t DataObjectBasicRO::readinto(void* buffer, uint64_t count) {
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return -1;
    }
    if (init() != 0) return -1;
    const uint64_t total = std::min(count, objects_detail::bytes_left(pos, size));
    auto* dst = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < total;) {
        const uint64_t len = std::min(total - done, PIECE);
        const off_t offset = off_t(uint64_t(pos) + done);
        ssize_t r = 0;
        for (int retries = TRIES - 1;; retries--) {
            LOG_DEBUG("pread offset ", offset, ", count ", len);
            r = file->pread(dst + done, len, offset);
            if (r == ssize_t(len)) break;
            // A short piece is as good as a failed one: the object is not that long after all,
            // or the transfer broke off. Either way the caller must not get a hole.
            int err = r < 0 ? zelkor::get_errno() : EIO;
            if (retries == 0) {
                fail(*this, err,
                     "failed to pread [key=" + key + "][pos=" + u64(uint64_t(pos)) + "][count=" + u64(total) +
                         "][rc=" + u64(uint64_t(int64_t(r))) + "]",
                     true);
                return -1;
            }
            LOG_WARN("failed to pread, retry ", retries - 1, ", offset ", offset, ", count ", len, ", ret ", r, ' ',
                     zelkor::ERRNO(err));
        }
        done += len;
    }
    pos += int64_t(total);
    return int64_t(total);
}

IBuffer* DataObjectBasicRO::read(uint64_t count) {
    if (size < 0) {
        objects_detail::refuse_failed_read(*this);
        return nullptr;
    }
    if (init() != 0) return nullptr;
    const uint64_t total = std::min(count, objects_detail::bytes_left(pos, size));
    if (total == 0) return new_mem_buffer_view(nullptr, 0);
    return objects_detail::read_owned(*this, total);
}

int DataObjectBasicRO::close() {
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
