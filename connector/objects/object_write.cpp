#include "connector/objects/object_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/local_replace.h"
#include "connector/common/owner_process.h"
#include "connector/objects/object_basic.h"
#include "connector/zebfs/zebfile.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

static_assert(DataObjectWrite::OPEN_FLAGS == (O_WRONLY | O_CREAT | O_TRUNC | O_MULTI_PART),
              "the write object opens the object store for a multipart upload");

namespace {

constexpr zelkor::ZelkorOptions RUNTIME_OPTIONS{32, 0, 1000, false, false};
constexpr zelkor::QueueIdleOptions EXECUTOR_IDLE{-1, 1024};
// A direct local write is one long task per write (milliseconds for a piece of some MiB): a busy
// wait for the next one would burn up to a millisecond of a processor after each, about a third
// of what the copy into the page cache costs on tmpfs. Its executor sleeps at once instead; the
// wake-up costs tens of microseconds per write.
constexpr zelkor::QueueIdleOptions EXECUTOR_SLEEP{0, 0};

// A semaphore wait that failed in a way repeating cannot mend: the runtime shut the waiter down,
// or a deadline passed.
bool wait_is_over(int err) { return err == ESHUTDOWN || err == ETIMEDOUT; }

}  // namespace

// The writer waits while the free space is below its piece, an uploader while the buffered bytes
// are below its take; both wait at once only when capacity - w < buffered < u, which needs
// w + u >= capacity + 2.
DataObjectWrite::Sizes DataObjectWrite::fit_sizes(std::string_view key, Sizes s) {
    Sizes f = s;
    f.buffer = std::max<uint64_t>(f.buffer, 1);
    f.concurrency = std::max<uint64_t>(f.concurrency, 1);
    f.upload_io = std::clamp<uint64_t>(f.upload_io, 1, f.buffer);
    f.write_io = std::clamp<uint64_t>(f.write_io, 1, f.buffer + 1 - f.upload_io);
    if (f.buffer != s.buffer) LOG_WARN("buffer_size of 0, using 1 [key=", LOGGED_PATH(key), "]");
    if (f.concurrency != s.concurrency) LOG_WARN("upload_concurrency of 0, using 1 [key=", LOGGED_PATH(key), "]");
    if (f.upload_io != s.upload_io) {
        LOG_WARN("upload_io_size cannot make progress with buffer_size, using ", f.upload_io, " [key=",
                 LOGGED_PATH(key), "][upload_io_size=", s.upload_io, "][buffer_size=", f.buffer, "]");
    }
    if (f.write_io != s.write_io) {
        LOG_WARN("write_io_size cannot make progress with upload_io_size and buffer_size, using ", f.write_io,
                 " [key=", LOGGED_PATH(key), "][write_io_size=", s.write_io, "][upload_io_size=", f.upload_io,
                 "][buffer_size=", f.buffer, "]");
    }
    return f;
}

// ---------------------------------------------------------------------------------------------
// The ring

namespace {

uint8_t* map_ring(uint64_t capacity) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // A fault per 4 KiB page the first time the ring fills costs far more than one per huge
    // page; a kernel without transparent huge pages just says no.
    (void)madvise(p, capacity, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

void unmap_ring(uint8_t* data, uint64_t capacity) {
    if (data && munmap(data, capacity) != 0) LOG_WARN("failed to unmap an upload ring ", ERRNO());
}

}  // namespace

UploadRingCache::~UploadRingCache() { unmap_ring(kept_, kept_capacity_); }

uint8_t* UploadRingCache::take(uint64_t capacity) {
    uint8_t* stale = nullptr;
    uint64_t stale_capacity = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (kept_ && kept_capacity_ == capacity) {
            uint8_t* d = kept_;
            kept_ = nullptr;
            return d;
        }
        stale = kept_;
        stale_capacity = kept_capacity_;
        kept_ = nullptr;
    }
    unmap_ring(stale, stale_capacity);
    uint8_t* d = map_ring(capacity);
    if (!d) zelkor::set_errno(ENOMEM);
    return d;
}

void UploadRingCache::give(uint8_t* data, uint64_t capacity) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!kept_) {
            kept_ = data;
            kept_capacity_ = capacity;
            return;
        }
    }
    unmap_ring(data, capacity);
}

UploadRingBuffer* UploadRingBuffer::create(uint64_t capacity, UploadRingCache* cache) {
    if (capacity == 0) LOG_ERROR_RETURN(EINVAL, nullptr, "an upload ring needs a capacity");
    uint8_t* d = cache ? cache->take(capacity) : map_ring(capacity);
    if (!d) LOG_ERROR_RETURN(ENOMEM, nullptr, "no memory for an upload ring of ", capacity, " bytes");
    return new UploadRingBuffer(d, capacity, cache);
}

UploadRingBuffer::~UploadRingBuffer() {
    if (cache_) {
        cache_->give(data, capacity);
    } else {
        unmap_ring(data, capacity);
    }
}

void UploadRingBuffer::copy_in(uint64_t at, const uint8_t* buf, uint64_t n) {
    const uint64_t at_pos = at % capacity;
    const uint64_t first = std::min(n, capacity - at_pos);
    memcpy(data + at_pos, buf, first);
    if (first < n) memcpy(data, buf + first, n - first);
}

int64_t UploadRingBuffer::put(const void* src, uint64_t count) {
    if (!src || count == 0) return 0;
    if (count > capacity) {
        LOG_ERROR("count (", count, ") > capacity (", capacity, ")");
        zelkor::set_errno(EINVAL);
        return -1;
    }
    // Relaxed: this side is the counter's only writer.
    const uint64_t w = written_.load(std::memory_order_relaxed);
    // Acquire: space is reused only after the upload out of it is done.
    const uint64_t available = capacity - (w - released_.load(std::memory_order_acquire));
    if (available < count) {
        LOG_DEBUG("not available ", NAMED{"count", count}, NAMED{"available", available});
        return -2;
    }
    LOG_DEBUG(NAMED{"count", count}, NAMED{"tail_to_end", capacity - w % capacity}, NAMED{"m_tail", w % capacity});
    copy_in(w, static_cast<const uint8_t*>(src), count);
    // Release: a consumer that sees the new count sees the bytes.
    written_.store(w + count, std::memory_order_release);
    LOG_DEBUG(NAMED{"m_tail", (w + count) % capacity});
    data_ready.signal(1);
    return int64_t(count);
}

int64_t UploadRingBuffer::claim(uint64_t count, uint64_t* offset, struct iovec iov[2], int* iovcnt) {
    if (count == 0) return 0;
    if (count > capacity) {
        LOG_ERROR("count (", count, ") > capacity (", capacity, ")");
        zelkor::set_errno(EINVAL);
        return -1;
    }
    const uint64_t c = claimed_.load(std::memory_order_relaxed);
    const uint64_t available = written_.load(std::memory_order_acquire) - c;
    if (available < count) {
        LOG_DEBUG("not available ", NAMED{"count", count}, NAMED{"available", available});
        return -2;
    }
    const uint64_t at = c % capacity;
    LOG_DEBUG(NAMED{"count", count}, NAMED{"head_to_end", capacity - at}, NAMED{"m_head", at});
    const uint64_t first = std::min(count, capacity - at);
    iov[0] = {data + at, first};
    *iovcnt = 1;
    if (first < count) {
        iov[1] = {data, count - first};
        *iovcnt = 2;
    }
    claimed_.store(c + count, std::memory_order_relaxed);
    if (offset) *offset = c;
    return int64_t(count);
}

void UploadRingBuffer::release(uint64_t offset, uint64_t count) {
    if (count == 0) return;
    uint64_t r = released_.load(std::memory_order_relaxed);
    if (offset != r) {
        // An earlier claim is still being sent: its space must come back first.
        done_.emplace(offset, offset + count);
        return;
    }
    r += count;
    for (auto it = done_.begin(); it != done_.end() && it->first == r; it = done_.erase(it)) r = it->second;
    // Release: the producer reuses this space only after the upload out of it is done.
    released_.store(r, std::memory_order_release);
    LOG_DEBUG(NAMED{"m_head", r % capacity});
    room.signal(1);
}

int64_t UploadRingBuffer::get(void* dst, uint64_t count, uint64_t* offset) {
    uint64_t at = 0;
    struct iovec iov[2];
    int n = 0;
    const int64_t r = claim(count, &at, iov, &n);
    if (r <= 0) return r;
    auto* out = static_cast<uint8_t*>(dst);
    memcpy(out, iov[0].iov_base, iov[0].iov_len);
    if (n == 2) memcpy(out + iov[0].iov_len, iov[1].iov_base, iov[1].iov_len);
    release(at, count);
    if (offset) *offset = at;
    return r;
}

void UploadRingBuffer::close(uint64_t uploaders) {
    // Release: whoever sees the ring closed also sees every byte put before it was.
    closed_.store(true, std::memory_order_release);
    room.signal(1);
    if (uploaders) data_ready.signal(uploaders);
}

// ---------------------------------------------------------------------------------------------
// The object

DataObjectWrite::DataObjectWrite(std::string_view key, zelkor::fs::IFileSystem* fs, uint64_t write_io_size,
                                 uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size,
                                 uint64_t event_engine, UploadRingCache* ring_cache, LocalWrite local_write)
    : DataObjectWrite(key, fs, fit_sizes(key, {write_io_size, upload_io_size, upload_concurrency, buffer_size}),
                      event_engine, ring_cache, local_write) {}

DataObjectWrite::DataObjectWrite(std::string_view key, zelkor::fs::IFileSystem* fs, const Sizes& s,
                                 uint64_t event_engine, UploadRingCache* ring_cache, LocalWrite local_write)
    : IDataObjectWO(key, 0, ""),
      write_io_size(s.write_io),
      upload_io_size(s.upload_io),
      upload_concurrency(s.concurrency),
      buffer_size(s.buffer),
      fs(fs),
      executor(new zelkor::Executor(
          event_engine, zelkor::INIT_IO_NONE, RUNTIME_OPTIONS,
          local_write == LocalWrite::DIRECT && !dynamic_cast<FileSystem::ZEBListFs*>(fs) ? EXECUTOR_SLEEP : EXECUTOR_IDLE)),
      event_engine_(event_engine),
      ring_cache_(ring_cache),
      local_write_(local_write) {
    LOG_INFO("construct DataObjectWrite [key=", LOGGED_PATH(this->key), "]");
}

DataObjectWrite::~DataObjectWrite() {
    LOG_INFO("destruct DataObjectWrite");
    if (!owner_.here()) {
        // After fork: the executor, the upload thread, the file and the ring are the parent's;
        // ending or freeing them here would wait for threads that do not exist. The parent's
        // upload is neither completed nor aborted from here.
        LOG_INFO("destruct DataObjectWrite made in process ", owner_.pid(), ": its upload is left alone [key=",
                 LOGGED_PATH(key), "]");
        abandon_thread(upload_thread_);
        return;
    }
    {
        zelkor::ErrnoSaver keep;
        close();
    }
    delete executor;
}

int DataObjectWrite::flush() { return 0; }

zelkor::fs::IFile* DataObjectWrite::open_local() {
    // A key that is a symbolic link keeps its link: the file it leads to is the one replaced, so
    // that a failed or killed writer leaves that file's previous bytes, as for any other key.
    Replacement r;
    if (prepare_replacement(fs, key, &r) != 0) return nullptr;
    target_ = r.target;
    if (r.in_place) {
        // A device or a pipe has no file of its own to replace: the bytes go through it, as
        // they always did.
        tmp_path_.clear();
        return fs->open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    }
    zelkor::fs::IFile* f = open_temporary(fs, key, r, &tmp_path_);
    if (!f) return nullptr;
    if (target_ == key) {
        LOG_INFO("writing through a temporary file [key=", LOGGED_PATH(key), "][tmp=", LOGGED_PATH(tmp_path_), "]");
    } else {
        LOG_INFO("writing through a temporary file [key=", LOGGED_PATH(key), "][target=", LOGGED_PATH(target_),
                 "][tmp=", LOGGED_PATH(tmp_path_), "]");
    }
    return f;
}

int DataObjectWrite::open_task() {
    const bool object_store = dynamic_cast<FileSystem::ZEBListFs*>(fs) != nullptr;
    if (check_object_key(key, fs) == 0) file = object_store ? fs->open(key.c_str(), OPEN_FLAGS) : open_local();
    if (!file) {
        objects_detail::fail(*this, zelkor::get_errno(), "failed to open [key=" + key + "]", true);
        return -1;
    }
    opened_.store(true, std::memory_order_release);
    // On the object store each piece goes out as the part its offset names. A file system that
    // wraps the object store hides that; its pieces then go out with pwrite, which a multipart
    // file numbers on entry, in the order the uploaders take their bytes (they do not yield
    // between taking and writing).
    zeb_file_ = dynamic_cast<FileSystem::ZebFileV2*>(file);
    pos = 0;
    failed.store(false);
    upload_errno_.store(0);
    write_failed_ = false;
    direct_ = !object_store && local_write_ == LocalWrite::DIRECT;
    if (direct_) {
        LOG_INFO("write config: direct [key=", LOGGED_PATH(key), "]");
        return 0;
    }
    LOG_INFO("write config: ", NAMED{"write_io_size", write_io_size}, NAMED{"upload_io_size", upload_io_size},
             NAMED{"upload_concurrency", upload_concurrency}, NAMED{"buffer_size", buffer_size});
    ring = UploadRingBuffer::create(buffer_size, ring_cache_);
    if (!ring) {
        int e = zelkor::get_errno();
        discard_file();
        objects_detail::fail(*this, e, "failed to allocate the upload buffer [key=" + key + "]", true);
        return -1;
    }
    return 0;
}

int DataObjectWrite::init() {
    if (file) return 0;
    if (!fs) {
        objects_detail::fail(*this, ENOSYS, "fs can't be nullptr [key=" + key + "]", false);
        return -1;
    }
    int open_res = run_on_executor(executor, [this] { return open_task(); });
    if (open_res < 0) {
        int e = zelkor::get_errno();
        LOG_ERROR("failed to init [key=", LOGGED_PATH(key), "][open_res=", open_res, "]");
        zelkor::set_errno(e);
        return -1;
    }
    if (direct_) return 0;
    try {
        upload_thread_ = std::thread([this] { async_upload(); });
        // Named here rather than by the thread itself, so the name is in place once write returns.
        pthread_setname_np(upload_thread_.native_handle(), "obj-upload");
    } catch (const std::system_error& ex) {
        int e = ex.code().value();
        run_on_executor(executor, [this] { return release_task(false); });
        objects_detail::fail(*this, e, "failed to start the upload thread [key=" + key + "]", true);
        return -1;
    }
    return 0;
}

bool DataObjectWrite::refuse_in_other_process() {
    if (owner_.here()) return false;
    objects_detail::fail(*this, ESRCH, owner_.refusal("write object [key=" + key + "]"), false);
    return true;
}

int64_t DataObjectWrite::write(const void* buffer, uint64_t count) {
    if (closed_) {
        // A new upload would replace what close just published.
        LOG_ERROR("write to a closed object [key=", LOGGED_PATH(key), "] ", ERRNO(EBADF));
        zelkor::set_errno(EBADF);
        return -1;
    }
    if (refuse_in_other_process()) return -1;
    if (size < 0) {
        // The bytes after a failed write would follow a hole.
        LOG_ERROR("write to a failed object [key=", LOGGED_PATH(key), "][size=", size, "]");
        zelkor::set_errno(failure_errno());
        return -1;
    }
    if (!buffer && count) LOG_ERROR_RETURN(EINVAL, -1, "write of ", count, " bytes from a null buffer [key=",
                                           LOGGED_PATH(key), "]");
    if (init() != 0) return -1;
    auto* src = static_cast<const uint8_t*>(buffer);
    return run_on_executor(executor, [this, src, count] { return write_task(src, count); });
}

int64_t DataObjectWrite::write_direct(const uint8_t* src, uint64_t count) {
    // A file system may take part of a write (a disk that fills up, the kernel's cap of a little
    // under 2 GiB per call): the rest is written again, so that a failure carries the file
    // system's own errno (ENOSPC) instead of a short count.
    uint64_t done = 0;
    while (done < count) {
        const ssize_t wt = file->pwrite(src + done, count - done, off_t(uint64_t(pos) + done));
        if (wt <= 0) {
            const int err = wt < 0 ? zelkor::get_errno() : EIO;
            // Whatever part of it reached the file is not known to be whole: close must not commit.
            write_failed_ = true;
            objects_detail::fail(*this, err,
                                 "failed to write buffer [key=" + key + "][wc=" + std::to_string(uint64_t(int64_t(wt))) + "]",
                                 true);
            return -1;
        }
        done += uint64_t(wt);
    }
    pos += int64_t(count);
    total_write_count += count;
    return int64_t(count);
}

int64_t DataObjectWrite::write_task(const uint8_t* src, uint64_t count) {
    if (count == 0) return 0;
    if (direct_) return write_direct(src, count);
    int64_t wc = 0;
    int err = 0;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(count - done, write_io_size);
        wc = ring->put(src + done, n);
        while (wc == -2 && !ring->is_closed()) {
            if (ring->room.wait(1) != 0 && wait_is_over(zelkor::get_errno())) {
                err = zelkor::get_errno();
                break;
            }
            wc = ring->put(src + done, n);
        }
        if (wc < 0) {
            // A ring closed by a failed upload: that failure is the cause.
            if (err == 0) err = wc == -1 ? zelkor::get_errno() : upload_failure_errno();
            // Pieces put before this one stay in the ring; close will not commit them.
            write_failed_ = true;
            objects_detail::fail(*this, err, "failed to write buffer [key=" + key + "][wc=" + std::to_string(uint64_t(wc)) + "]",
                                 true);
            return -1;
        }
        done += n;
    }
    pos += int64_t(count);
    total_write_count += count;
    return int64_t(count);
}

// ---------------------------------------------------------------------------------------------
// The upload thread

struct DataObjectWrite::Uploader {
    DataObjectWrite* object;
    uint64_t index;
};

void DataObjectWrite::fail_upload(int err) {
    // Later failures are mostly the first one's consequences (pieces cut short by the closed ring).
    int none = 0;
    upload_errno_.compare_exchange_strong(none, err > 0 ? err : EIO);
    // `failed` first: an uploader woken by the close must see it and stop taking.
    failed.store(true);
    ring->close(upload_concurrency);
}

int DataObjectWrite::async_upload() {
    if (zelkor::init(event_engine_, zelkor::INIT_IO_NONE, RUNTIME_OPTIONS) != 0) {
        // Nobody would drain the ring: the writer would wait for room for ever.
        int e = zelkor::get_errno();
        LOG_ERROR("failed to init the runtime of the upload thread [key=", LOGGED_PATH(key), "] ", ERRNO(e));
        fail_upload(e);
        return 0;
    }
    LOG_INFO("upload start");
    total_upload_ = 0;
    std::vector<Uploader> uploaders(upload_concurrency);
    std::vector<zelkor::thread*> threads;
    threads.reserve(upload_concurrency);
    for (uint64_t i = 0; i < upload_concurrency; i++) {
        uploaders[i] = {this, i};
        zelkor::thread* th = zelkor::thread_create(&DataObjectWrite::upload_loop, &uploaders[i], UPLOAD_STACK);
        if (!th) {
            // The ones already made stop once they see the failure.
            LOG_ERROR("failed to create upload thread ", i, " [key=", LOGGED_PATH(key), "] ", ERRNO());
            fail_upload(zelkor::get_errno());
            break;
        }
        zelkor::thread_enable_join(th);
        threads.push_back(th);
    }
    for (zelkor::thread* th : threads) zelkor::thread_join(th);
    LOG_INFO("upload finish ", NAMED{"total_upload", total_upload_});
    zelkor::fini();
    return 0;
}

int64_t DataObjectWrite::upload_piece(const struct iovec* iov, int iovcnt, uint64_t n, uint64_t offset) {
    if (!zeb_file_) {
        // A file system may take part of a piece (a disk that fills up): the rest is written
        // again, so that a failure carries the file system's own errno (ENOSPC) instead of a
        // short count.
        zelkor::iovec_copy copy(iov, iovcnt);
        zelkor::iovector_view left = copy.view();
        uint64_t done = 0;
        while (done < n) {
            const ssize_t wt = file->pwritev(left.iov, left.iovcnt, off_t(offset + done));
            if (wt < 0) return -1;
            if (wt == 0) LOG_ERROR_RETURN(EIO, -1, "the file took no bytes of a piece [key=", LOGGED_PATH(key), "]");
            left.extract_front(uint64_t(wt));
            done += uint64_t(wt);
        }
        return int64_t(done);
    }
    const uint64_t part = offset / upload_io_size + 1;
    if (part > uint64_t(INT32_MAX)) {
        LOG_ERROR_RETURN(EFBIG, -1, "too many parts [key=", LOGGED_PATH(key), "][offset=", offset, "][upload_io_size=",
                         upload_io_size, "][count=", n, "]");
    }
    return zeb_file_->multi_upload_writev(iov, iovcnt, int32_t(part));
}

void* DataObjectWrite::upload_loop(void* arg) {
    auto* up = static_cast<Uploader*>(arg);
    DataObjectWrite* o = up->object;
    UploadRingBuffer* ring = o->ring;
    while (!o->failed.load()) {
        // Take: exactly upload_io_size bytes, or what is left once the ring is closed.
        uint64_t want = o->upload_io_size;
        // Read before the count: once the ring is seen closed, the count is final.
        const bool closed = ring->is_closed();
        const uint64_t available = ring->buffered();
        if (available < want) {
            LOG_DEBUG("not available ", NAMED{"count", want}, NAMED{"available", available});
            if (!closed) {
                if (ring->data_ready.wait(1) != 0 && wait_is_over(zelkor::get_errno())) {
                    LOG_ERROR("read buffer failed [rd=-1] ", ERRNO());
                    o->fail_upload(zelkor::get_errno());
                    break;
                }
                continue;
            }
            if (available == 0) break;
            want = available;
        }
        uint64_t offset = 0;
        struct iovec iov[2];
        int iovcnt = 0;
        const int64_t rd = ring->claim(want, &offset, iov, &iovcnt);
        if (rd != int64_t(want)) {
            LOG_ERROR("read buffer failed [rd=", rd, "] ", ERRNO());
            o->fail_upload(zelkor::get_errno());
            break;
        }
        // One put can hold several pieces but signals once: pass the turn on to an idle uploader.
        if (ring->buffered() >= o->upload_io_size || (ring->is_closed() && ring->buffered() > 0)) {
            ring->data_ready.signal(1);
        }
        // The piece goes out of the ring itself; its space is given back once it has.
        const int64_t wt = o->upload_piece(iov, iovcnt, want, offset);
        ring->release(offset, want);
        if (wt != int64_t(want)) {
            // A short piece would leave a hole as surely as a failed one.
            int e = wt < 0 ? zelkor::get_errno() : EIO;
            LOG_ERROR("write zeb failed [wt=", wt, "] ", ERRNO(e));
            o->fail_upload(e);
            break;
        }
        o->total_upload_ += want;
    }
    LOG_DEBUG("upload thread ", up->index, " finish");
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Close

void DataObjectWrite::discard_file() {
    zelkor::ErrnoSaver keep;
    if (zeb_file_) {
        // The file's commit aborts an upload with a failed part instead of completing it.
        zeb_file_->m_part_failed = true;
        zeb_file_->close();
        LOG_WARN("upload aborted [key=", LOGGED_PATH(key), "]");
    } else {
        FileIdentity id = identify(file);
        file->close();
        remove_partial(fs, tmp_path_.empty() ? key : tmp_path_, id);
    }
    delete file;
    file = nullptr;
    zeb_file_ = nullptr;
    tmp_path_.clear();
}

int DataObjectWrite::commit_local() {
    const std::string& path = tmp_path_.empty() ? key : tmp_path_;
    const FileIdentity id = identify(file);
    // The bytes are on the disk before the name points at them: a crash after the rename must
    // not find a name over missing data.
    // The first failure's errno is the one reported (ENOSPC, EDQUOT, EACCES...).
    int err = 0;
    int rc = tmp_path_.empty() ? 0 : file->fsync();
    if (rc != 0) {
        err = zelkor::get_errno();
        LOG_ERROR("failed to sync [key=", LOGGED_PATH(key), "][tmp=", LOGGED_PATH(tmp_path_), "] ", ERRNO(err));
    }
    if (file->close() != 0 && rc == 0) {
        err = zelkor::get_errno();
        LOG_ERROR("failed to close [key=", LOGGED_PATH(key), "] ", ERRNO(err));
        rc = -1;
    }
    if (rc == 0 && !tmp_path_.empty() && fs->rename(tmp_path_.c_str(), target_.c_str()) != 0) {
        err = zelkor::get_errno();
        LOG_ERROR("failed to rename the temporary file over the key [key=", LOGGED_PATH(key), "][target=",
                  LOGGED_PATH(target_), "][tmp=", LOGGED_PATH(tmp_path_), "] ", ERRNO(err));
        rc = -1;
    }
    if (rc != 0) {
        // Whatever reached a file is not known to be whole.
        remove_partial(fs, path, id);
        zelkor::set_errno(err > 0 ? err : EIO);
    }
    return rc;
}

int DataObjectWrite::release_task(bool upload_ok) {
    delete ring;
    ring = nullptr;
    if (!upload_ok) {
        discard_file();
        zelkor::set_errno(upload_failure_errno());
        return -1;
    }
    int rc;
    if (zeb_file_) {
        // The commit: the upload is completed here, and only its result says whether the object
        // exists.
        rc = file->close();
        if (rc != 0) {
            zelkor::ErrnoSaver keep;
            LOG_ERROR("failed to commit [key=", LOGGED_PATH(key), "] ", ERRNO());
            // An upload left open keeps its parts stored on the service for nothing.
            if (!zeb_file_->m_upload_id.empty() && zeb_file_->abort_multipart_upload() != 0) {
                LOG_WARN("failed to abort the upload after a failed commit [key=", LOGGED_PATH(key), "] ", ERRNO());
            }
        }
    } else {
        rc = commit_local();
        if (rc != 0) LOG_ERROR("failed to commit [key=", LOGGED_PATH(key), "] ", ERRNO());
    }
    const int e = zelkor::get_errno();
    delete file;
    file = nullptr;
    zeb_file_ = nullptr;
    tmp_path_.clear();
    zelkor::set_errno(e);
    return rc == 0 ? 0 : -1;
}

int DataObjectWrite::finish(bool publish) {
    run_on_executor(executor, [this, publish] {
        if (!publish) failed.store(true);
        // A direct write has no ring: its bytes are in the file already.
        if (ring) ring->close(upload_concurrency);
        LOG_INFO(NAMED{"total_write_count", total_write_count});
        return 0;
    });
    // The uploaders drain the ring and stop (at once, after their current piece, when the upload
    // is not to be published).
    if (upload_thread_.joinable()) upload_thread_.join();
    const bool upload_ok = publish && !failed.load() && !write_failed_;
    return run_on_executor(executor, [this, upload_ok] { return release_task(upload_ok); });
}

int DataObjectWrite::upload_failure_errno() const {
    if (const int e = upload_errno_.load()) return e;
    return size < 0 ? failure_errno() : EIO;
}

int DataObjectWrite::nothing_open_result() {
    // A failed object (a failed open or upload, a close that failed before) keeps saying so;
    // otherwise there is nothing to end.
    if (size < 0) {
        zelkor::set_errno(failure_errno());
        return -1;
    }
    return 0;
}

int DataObjectWrite::close() {
    LOG_INFO("close object, key: ", LOGGED_PATH(key), ", pid: ", getpid(), " [this=", static_cast<const void*>(this),
             "]");
    if (refuse_in_other_process()) return -1;
    closed_ = true;
    if (!file) return nothing_open_result();
    if (finish(true) != 0) {
        objects_detail::fail(*this, zelkor::get_errno(), "upload failed [key=" + key + "]", true);
        return -1;
    }
    return 0;
}

int DataObjectWrite::settle() {
    if (refuse_in_other_process()) return -1;
    closed_ = true;
    if (!file) return nothing_open_result();
    // The ring closed: the uploaders send what it holds and stop. finish closes it again, which
    // changes nothing, and finds the thread joined.
    run_on_executor(executor, [this] {
        if (ring) ring->close(upload_concurrency);
        return 0;
    });
    if (upload_thread_.joinable()) upload_thread_.join();
    if (failed.load() || write_failed_) {
        const int e = upload_failure_errno();
        LOG_ERROR("upload failed, not to be published [key=", LOGGED_PATH(key), "] ", ERRNO(e));
        zelkor::set_errno(e);
        return -1;
    }
    return 0;
}

int DataObjectWrite::abort() {
    LOG_INFO("abort object, key: ", LOGGED_PATH(key), ", pid: ", getpid(), " [this=", static_cast<const void*>(this),
             "]");
    if (refuse_in_other_process()) return -1;
    closed_ = true;
    if (!file) return 0;
    zelkor::ErrnoSaver keep;
    finish(false);
    if (size >= 0) objects_detail::fail(*this, ECANCELED, "upload aborted [key=" + key + "]", false);
    return 0;
}

DataObjectWrite* new_writable_dataobject(std::string_view key, zelkor::fs::IFileSystem* fs, uint64_t write_io_size,
                                         uint64_t upload_io_size, uint64_t upload_concurrency, uint64_t buffer_size,
                                         uint64_t event_engine, UploadRingCache* ring_cache,
                                         LocalWrite local_write) {
    return new DataObjectWrite(key, fs, write_io_size, upload_io_size, upload_concurrency, buffer_size, event_engine,
                               ring_cache, local_write);
}
