#include "connector/dataset/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/forwardfs.h"

using zelkor::LOGGED_PATH;
using zelkor::fs::IFile;
using zelkor::fs::IFileSystem;

namespace {

void system_wall_clock(struct timeval* now) { gettimeofday(now, nullptr); }

// Calls shorter than this many microseconds leave no line.
constexpr uint64_t SLOW_CALL_US = 100000;

// The audit channel takes AUDIT lines and has somewhere to put them: with the sink it starts
// with, no line is built at all.
bool audit_wanted() {
    return zelkor::audit_log_channel.enabled(zelkor::LOG_LEVEL_AUDIT) &&
           zelkor::audit_log_channel.current_output() != zelkor::null_log_output;
}

// One timed call: the clock is read on construction and again by slow().
class Timing {
public:
    explicit Timing(WallClock clock) : clock_(clock) { clock_(&start_); }
    // True when the call took SLOW_CALL_US or more, or the clock stepped back, and a line is
    // wanted; `latency` is the difference in microseconds either way.
    bool slow(int64_t* latency) {
        struct timeval end;
        clock_(&end);
        *latency = (int64_t(end.tv_sec) * 1000000 + end.tv_usec) - (int64_t(start_.tv_sec) * 1000000 + start_.tv_usec);
        // A negative difference is as big as an unsigned number gets: a clock that stepped back
        // hides the true latency, so the call is reported rather than passed over.
        return uint64_t(*latency) >= SLOW_CALL_US && audit_wanted();
    }

private:
    WallClock clock_;
    struct timeval start_;
};

class LocalFile final : public zelkor::fs::ForwardFileBase_Ownership<IFile> {
public:
    LocalFile(IFile* file, const char* path, WallClock clock)
        : ForwardFileBase_Ownership(file, true), path_(path), clock_(clock) {}

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (hold_known_size() != 0) return -1;
        Timing t(clock_);
        ssize_t ret = file->pread(buf, count, offset);
        int64_t latency;
        if (t.slow(&latency)) {
            LOG_AUDIT("loc:pread [path=", LOGGED_PATH(path_), "][offset=", int64_t(offset), "][size=", uint64_t(count),
                      "][ret=", int64_t(ret), "][latency=", latency, "]");
        }
        return ret;
    }

    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        if (hold_known_size() != 0) return -1;
        return file->preadv(iov, iovcnt, offset);
    }

    int fstat(struct stat* buf) override {
        if (const int64_t known = known_size_.load(std::memory_order_relaxed); known != 0) {
            // The size came from a listing: the rest of the buffer is left as the caller had it.
            buf->st_size = known;
            return 0;
        }
        Timing t(clock_);
        int ret = file->fstat(buf);
        int64_t latency;
        if (t.slow(&latency)) {
            LOG_AUDIT("loc:stat [path=", LOGGED_PATH(path_), "][size=", int64_t(buf->st_size), "][ret=", ret,
                      "][latency=", latency, "]");
        }
        return ret;
    }

    int vioctl(int request, va_list args) override {
        if (request == zelkor::fs::IOCTL_SET_SIZE) {
            const int64_t size = va_arg(args, int64_t);
            known_size_.store(size, std::memory_order_relaxed);
            claim_.store(size > 0 ? TOLD : NONE, std::memory_order_release);
            return 0;
        }
        if (request == zelkor::fs::IOCTL_HOLD_SIZE) return hold_known_size();
        return file->vioctl(request, args);
    }

private:
    enum Claim : int { NONE, TOLD, HELD, REFUTED };

    // A size told by a reader is only a claim about the file (a listing saw another file under
    // that name, or the reader was given a wrong size): reads bounded by it would hand out a
    // prefix of the file, or run into its end. The first read holds it against the file's own
    // size; a file of another size fails that read and every later one with EBADMSG. 0 when the
    // read may go on, else -1 with errno.
    int hold_known_size() {
        int claim = claim_.load(std::memory_order_acquire);
        if (claim == NONE || claim == HELD) return 0;
        if (claim == REFUTED) {
            zelkor::set_errno(EBADMSG);
            return -1;
        }
        struct stat st {};
        if (file->fstat(&st) != 0) return -1;
        const int64_t told = known_size_.load(std::memory_order_relaxed);
        if (st.st_size == told) {
            claim_.compare_exchange_strong(claim, HELD, std::memory_order_acq_rel);
            return 0;
        }
        // Readers on several threads (a mapped object's) may find it at once: one line.
        if (claim_.compare_exchange_strong(claim, REFUTED, std::memory_order_acq_rel) || claim == REFUTED) {
            if (claim == TOLD) {
                LOG_ERROR("file size is not the size the reader was given [path=", LOGGED_PATH(path_), "][given=", told,
                          "][file=", int64_t(st.st_size), "] ", zelkor::ERRNO(EBADMSG));
            }
            zelkor::set_errno(EBADMSG);
            return -1;
        }
        return hold_known_size();  // told again meanwhile
    }

    const std::string path_;  // immutable after construction
    const WallClock clock_;
    // Set by IOCTL_SET_SIZE before the reads it bounds; read by readers on any thread. 0: ask
    // the file. Relaxed: claim_ is stored after it with release and loaded with acquire.
    std::atomic<int64_t> known_size_{0};
    std::atomic<int> claim_{NONE};
};

class LocalFS final : public zelkor::fs::ForwardFSBase_Ownership<IFileSystem> {
public:
    LocalFS(IFileSystem* adaptor, int io_engine_type, WallClock clock)
        : ForwardFSBase_Ownership(adaptor, true), io_engine_type_(io_engine_type), clock_(clock) {}

    IFile* open(const char* path, int flags) override {
        Timing t(clock_);
        const bool unblock = adapt(&flags);
        return wrap(fs->open(path, flags), path, flags, unblock, t);
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        Timing t(clock_);
        const bool unblock = adapt(&flags);
        return wrap(fs->open(path, flags, mode), path, flags, unblock, t);
    }

private:
    // The flags handed to the adaptor. A reader's open never waits: a FIFO opened for reading
    // without O_NONBLOCK waits for a writer for ever (a FIFO named as an object, or swapped in for
    // a listed file), and the caller waits with it, its interpreter lock held. The flag comes off
    // again once the file is open (blocking()), so that reads behave as they always did. True
    // when O_NONBLOCK was added here.
    bool adapt(int* flags) const {
        if (io_engine_type_ == zelkor::fs::ioengine_iouring) *flags |= O_DIRECT;
        // An O_PATH descriptor opens nothing, and its flags cannot be changed afterwards.
        if ((*flags & O_ACCMODE) != O_RDONLY || (*flags & (O_NONBLOCK | O_PATH))) return false;
        *flags |= O_NONBLOCK;
        return true;
    }

    // Takes O_NONBLOCK off the descriptor of a file opened by adapt()'s flags: io_uring would
    // hand its EAGAIN to the reader on a file system that cannot read without waiting. A file
    // with no descriptor of its own (an adaptor that is no kernel file) is left as it is. The file,
    // or null with errno after an ERROR line (the file deleted).
    static IFile* blocking(IFile* file, const char* path) {
        zelkor::set_errno(0);
        const uint64_t handle = file->native_handle();
        if (zelkor::get_errno() == ENOSYS) return file;
        const int fd = int(handle);
        // Read back, not taken from the open's flags: an adaptor may add its own (libaio's
        // O_DIRECT), which a plain F_SETFL would clear.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            zelkor::ErrnoSaver keep;
            LOG_ERROR("failed to make the file blocking [path=", LOGGED_PATH(path), "] ", zelkor::ERRNO(keep.saved()));
            delete file;
            return nullptr;
        }
        return file;
    }

    IFile* wrap(IFile* file, const char* path, int flags, bool unblock, Timing& t) {
        if (file && unblock) file = blocking(file, path);
        IFile* out = file ? new LocalFile(file, path, clock_) : nullptr;
        int64_t latency;
        if (t.slow(&latency)) {
            LOG_AUDIT("loc:open [path=", LOGGED_PATH(path), "][flags=", flags, "][latency=", latency, "]");
        }
        return out;
    }

    const int io_engine_type_;  // immutable after construction
    const WallClock clock_;
};

}  // namespace

IFileSystem* new_local_fs(IFileSystem* adaptor, int io_engine_type, WallClock clock) {
    if (!adaptor) LOG_ERROR_RETURN(EINVAL, nullptr, "no local adaptor to wrap ", "[io_engine_type=", io_engine_type, "]");
    LOG_INFO("new localfs ", "[io_engine_type=", io_engine_type, "]");
    return new LocalFS(adaptor, io_engine_type, clock ? clock : system_wall_clock);
}

IFileSystem* new_local_fs(int io_engine_type) {
    return new_local_fs(zelkor::fs::new_localfs_adaptor(nullptr, io_engine_type), io_engine_type, nullptr);
}
