#include "connector/dataset/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <string>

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
           zelkor::audit_log_channel.output != zelkor::null_log_output;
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
        Timing t(clock_);
        ssize_t ret = file->pread(buf, count, offset);
        int64_t latency;
        if (t.slow(&latency)) {
            LOG_AUDIT("loc:pread [path=", LOGGED_PATH(path_), "][offset=", int64_t(offset), "][size=", uint64_t(count),
                      "][ret=", int64_t(ret), "][latency=", latency, "]");
        }
        return ret;
    }

    int fstat(struct stat* buf) override {
        if (known_size_ != 0) {
            // The size came from a listing: the rest of the buffer is left as the caller had it.
            buf->st_size = known_size_;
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
            known_size_ = va_arg(args, int64_t);
            return 0;
        }
        return file->vioctl(request, args);
    }

private:
    const std::string path_;  // immutable after construction
    const WallClock clock_;
    int64_t known_size_ = 0;  // owned by the file's one reader; 0: ask the file
};

class LocalFS final : public zelkor::fs::ForwardFSBase_Ownership<IFileSystem> {
public:
    LocalFS(IFileSystem* adaptor, int io_engine_type, WallClock clock)
        : ForwardFSBase_Ownership(adaptor, true), io_engine_type_(io_engine_type), clock_(clock) {}

    IFile* open(const char* path, int flags) override {
        Timing t(clock_);
        if (io_engine_type_ == zelkor::fs::ioengine_iouring) flags |= O_DIRECT;
        return wrap(fs->open(path, flags), path, flags, t);
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        Timing t(clock_);
        if (io_engine_type_ == zelkor::fs::ioengine_iouring) flags |= O_DIRECT;
        return wrap(fs->open(path, flags, mode), path, flags, t);
    }

private:
    IFile* wrap(IFile* file, const char* path, int flags, Timing& t) {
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
