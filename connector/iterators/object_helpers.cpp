#include "connector/iterators/object_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "connector/iterators/iterator.h"
#include "connector/objects/allocator.h"
#include "connector/objects/connector.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "connector/zebfs/object_path.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

namespace {

constexpr int READ_TRIES = 4;
constexpr int BATCH_RETRIES = 3;

int positive_errno(int e) { return e > 0 ? e : EIO; }

// Fails the wrap: the block goes home, the error object takes the object's place.
IDataObject* wrap_failure(IBuffer* buf, const std::string& key, int err, const char* msg) {
    LOG_ERROR(msg, ' ', LOGGED_PATH(key), ' ', ERRNO(err));
    give_back_block(buf);
    return new_error_dataobject(key, positive_errno(err), msg);
}

// Continues filling [filled, need) of `dst` with `read(dst, count, offset)` until it is full;
// reads that fail or bring nothing get READ_TRIES tries in all. 0, or -1 with errno.
template <typename Read>
int fill_rest(uint8_t* dst, uint64_t filled, uint64_t need, Read read) {
    int failures = 0;
    while (filled < need) {
        int64_t r = read(dst + filled, need - filled, filled);
        if (r > 0) {
            filled += uint64_t(r);
            continue;
        }
        // Nothing where the size promised bytes: the object shrank or the transfer broke off.
        int err = r < 0 ? positive_errno(zelkor::get_errno()) : EIO;
        if (++failures == READ_TRIES || !objects_detail::read_worth_retrying(err)) {
            zelkor::set_errno(err);
            return -1;
        }
        LOG_WARN("failed to pread, retry ", NAMED{"size", need - filled}, "[res=", r, "] ", ERRNO(err));
    }
    return 0;
}

// An empty object needs no block: trade it for an empty private buffer at once.
IDataObject* settle_empty(IDataObject* obj) {
    if (obj->size == 0) obj->copy();
    return obj;
}

}  // namespace

IDataObject* new_dataobject_wrap(zelkor::fs::IFileSystem* read_fs, zelkor::fs::IFileSystem* fallback_fs, IBuffer* buf,
                                 std::string_view key, std::string_view label, int64_t size) {
    const std::string k(key);
    zelkor::fs::IFile* file = read_fs ? open_object_file(read_fs, k, 0) : nullptr;
    if (!file) return wrap_failure(buf, k, read_fs ? zelkor::get_errno() : EINVAL, "failed to open object");
    struct FileCloser {
        zelkor::fs::IFile* f;
        ~FileCloser() {
            zelkor::ErrnoSaver keep;
            delete f;
        }
    } closer{file};

    // A file system that cannot take the size (a local file) learns it from fstat below.
    if (size > 0) file->ioctl(zelkor::fs::IOCTL_SET_SIZE, size);
    const uint64_t want = (size <= 0 || uint64_t(size) > buf->size) ? buf->size : uint64_t(size);
    // An object of unknown size may be small: its block is not prepared for a large write.
    if (size > 0) will_write_block(buf, want);
    ssize_t r;
    for (int tries = 1; (r = file->pread(buf->data, want, 0)) < 0; tries++) {
        int err = zelkor::get_errno();
        if (tries == READ_TRIES || !objects_detail::read_worth_retrying(err)) {
            return wrap_failure(buf, k, err, "failed to read object");
        }
        LOG_WARN("failed to pread, retry ", NAMED{"size", want}, "[res=", int64_t(r), "] ", ERRNO(err));
    }
    struct stat st {};
    if (file->fstat(&st) != 0) return wrap_failure(buf, k, zelkor::get_errno(), "failed to stat object");
    const int64_t real = st.st_size;
    const uint64_t need = std::min(uint64_t(std::max<int64_t>(real, 0)), buf->size);
    int rc = fill_rest(buf->data, uint64_t(r), need, [&](uint8_t* dst, uint64_t n, uint64_t off) {
        return int64_t(file->pread(dst, n, off_t(off)));
    });
    if (rc != 0) return wrap_failure(buf, k, zelkor::get_errno(), "failed to read object");
    if (real == 0) {
        // The memory object's factory reads by itself at size 0; this one is already read.
        return settle_empty(new DataObjectMemRO(k, 0, label, buf, nullptr));
    }
    const ObjectVersion version = version_of(file, st, size > 0);
    IDataObject* obj =
        new_memory_dataobject(k, real, label, buf, uint64_t(real) > buf->size ? fallback_fs : nullptr, &version);
    if (!obj) return wrap_failure(buf, k, zelkor::get_errno(), "failed to read object");
    return obj;
}

uint64_t fill_batch_request(FileSystem::BatchReadRequest* req, std::string_view key, std::string_view path,
                            int64_t size, std::string_view label, IBuffer* buf, zelkor::fs::IFileSystem* fs) {
    const uint64_t count = size > 0 && uint64_t(size) <= buf->size ? uint64_t(size) : buf->size;
    if (size > 0) will_write_block(buf, count);
    req->key = std::string(key);
    req->size = size;
    req->offset = 0;
    req->count = int64_t(count);
    req->res = 0;
    req->crc64ecma = 0;
    req->buffer = reinterpret_cast<char*>(buf->data);
    req->target = new_memory_dataobject(path, int64_t(count), label, buf, fs);
    return count;
}

void batch_read_wrap(FileSystem::ZEBListFs* fs, FileSystem::BatchReadRequest* requests, int32_t count,
                     std::string_view bucket) {
    int32_t ret = fs->batch_read(requests, count, bucket);
    // The records left without an answer fail with the first call's cause (EHOSTUNREACH for a
    // host that does not resolve, as every other read reports it), not a bare EIO.
    const int first_err = ret < 0 ? positive_errno(zelkor::get_errno()) : 0;
    for (int left = BATCH_RETRIES; ret < 0 && left > 0;) {
        left--;
        LOG_WARN("failed to batch read objects, retry ", "[ret=", ret, "][retry=", left, "] ", ERRNO());
        ret = fs->batch_read(requests, count, bucket);
    }
    if (ret < 0) {
        LOG_ERROR("failed to batch read objects after retries ", ERRNO(first_err));
        for (int32_t i = 0; i < count; i++) {
            if (requests[i].res == 0) requests[i].res = -first_err;
        }
    }
    for (int32_t i = 0; i < count; i++) {
        FileSystem::BatchReadRequest& req = requests[i];
        auto* obj = dynamic_cast<IDataObject*>(req.target);
        // The error object keeps the path the caller named, like the object it stands for.
        const std::string key = obj ? obj->key : req.key;
        int64_t res = req.res;
        const char* msg = "failed to batch read object";
        if (res >= 0 && req.size < 0) {
            // Neither the store nor the list told the size, and the bytes filled the block: the
            // object may go on past it, and a size taken from the block would cut it short.
            LOG_ERROR("batch get told no object size and the data filled the block ", "[key=", LOGGED_PATH(req.key),
                      "][res=", res, "] ", ERRNO(EBADMSG));
            res = -EBADMSG;
        }
        if (res >= 0 && obj) {
            if (obj->size != req.size) obj->set_size(req.size);
            // A short answer (a listed size smaller than the real one) leaves the block's tail
            // stale: complete it through the object's own fallback before anyone reads it.
            auto* mem = dynamic_cast<DataObjectMemRO*>(obj);
            // The rest comes from the version this answer came from, or not at all.
            if (mem && mem->fallback && req.crc64ecma != 0) mem->fallback->expected.crc64ecma = req.crc64ecma;
            if (mem && mem->buf) {
                const uint64_t need = std::min(uint64_t(std::max<int64_t>(req.size, 0)), mem->buf->size);
                if (uint64_t(res) < need) {
                    int rc = -1;
                    if (mem->fallback) {
                        rc = fill_rest(mem->data, uint64_t(res), need, [&](uint8_t* dst, uint64_t n, uint64_t off) {
                            mem->fallback->seek(int64_t(off), 0);
                            return mem->fallback->readinto(dst, n);
                        });
                    } else {
                        zelkor::set_errno(EIO);
                    }
                    if (rc != 0) res = -positive_errno(zelkor::get_errno());
                }
            }
            if (res >= 0) {
                settle_empty(obj);
                continue;
            }
        }
        if (res >= 0) res = -EIO;  // no target to fill
        LOG_ERROR("failed to batch read object from zeb. key: ", LOGGED_PATH(req.key), ", offset: ", req.offset,
                  ", count: ", req.count, ", res: ", res);
        delete req.target;
        req.target = new_error_dataobject(key, int32_t(-res), msg);
    }
}

bool batch_bucket_key(std::string_view path, std::string_view* bucket, std::string_view* key) {
    std::string_view b, k;
    // The key runs from the "/" that ends the bucket: a request names it without that "/".
    if (!FileSystem::split_object_path(path, &b, &k) || k.size() < 2) return false;
    *bucket = b;
    *key = k.substr(1);
    return true;
}

IDataObject* next_from_ring(ItemRing& ring, bool include_errors, bool* ended, uint64_t* handed_out,
                            zelkor::Delegate<bool> starved) {
    for (;;) {
        IDataObject* obj = ring.pop_wait(starved);
        if (!obj) return nullptr;
        if (obj->key.empty() && dynamic_cast<DataObjectBasicRO*>(obj)) {
            *ended = true;
            if (obj->size >= 0) {  // the end marker
                delete obj;
                return nullptr;
            }
            return obj;  // the listing-failure object
        }
        if (obj->size < 0 && !include_errors && obj->err() == ENOENT) {
            LOG_ERROR("failed to get next object, key: ", LOGGED_PATH(obj->key), ", err: ", strerror(ENOENT),
                      ", msg: ", LOGGED_PATH(obj->label));
            delete obj;
            continue;
        }
        // Its block, if any, was marked as the caller's when the ring queued it.
        (*handed_out)++;
        return obj;
    }
}

std::string starved_pool_text(int total, bool shared, int64_t held_back) {
    std::string text =
        "every block of the prefetch pool (" + std::to_string(total) + ") is held by objects already handed out";
    if (shared) text += " or queued in other iterators of the dataset";
    if (held_back > 0) text += " or held back for shuffling (" + std::to_string(held_back) + ")";
    text += shared ? ": close or copy some of them (or finish or delete those iterators) before asking for the next one"
                   : ": close or copy some of them before asking for the next one";
    return text;
}

bool holds_pool_block(const IDataObject* obj) {
    auto* mem = dynamic_cast<const DataObjectMemRO*>(obj);
    return mem && mem->buf && mem->buf->allocator;
}

bool mark_block_with_caller(IDataObject* obj) {
    if (!holds_pool_block(obj)) return false;
    auto* mem = static_cast<DataObjectMemRO*>(obj);
    mem->buf->allocator->mark_with_caller(mem->buf);
    return true;
}
