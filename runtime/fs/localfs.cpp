#include "runtime/fs/localfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/subfs.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/io/aio-wrapper.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

namespace zelkor {
namespace fs {

namespace {

// ---------------------------------------------------------------------------------------------
// Files

class BaseFileAdaptor : public VirtualFile, public IFileXAttr {
public:
    BaseFileAdaptor(int fd, IFileSystem* fs) : fd(fd), fs(fs) {}
    ~BaseFileAdaptor() override {
        if (fd >= 0 && ::close(fd) < 0) LOG_WARN("failed to close fd ", fd, ' ', ERRNO());
    }

    // A descriptor is closed once, whatever the close reports.
    int close() override {
        if (fd < 0) return 0;
        int r = close_fd(fd);
        fd = -1;
        return r;
    }

    IFileSystem* filesystem() override { return fs; }
    uint64_t native_handle() override { return uint64_t(int64_t(fd)); }
    int fsync() override {
        set_errno(ENOSYS);
        return -1;
    }
    int fdatasync() override {
        set_errno(ENOSYS);
        return -1;
    }
    int sync_file_range(off_t, off_t, unsigned int) override { return fdatasync(); }
    int fstat(struct stat* buf) override { return ::fstat(fd, buf); }
    int fchmod(mode_t mode) override { return ::fchmod(fd, mode); }
    int fchown(uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
    int ftruncate(off_t length) override { return ::ftruncate(fd, length); }
    int posix_fadvise(off_t offset, off_t len, int advice) override { return ::posix_fadvise(fd, offset, len, advice); }
    int fallocate(int mode, off_t offset, off_t len) override { return ::fallocate(fd, mode, offset, len); }
    int fiemap(struct fiemap* map) override { return ::ioctl(fd, FS_IOC_FIEMAP, map); }

    ssize_t fgetxattr(const char* name, void* value, size_t size) override { return ::fgetxattr(fd, name, value, size); }
    ssize_t flistxattr(char* list, size_t size) override { return ::flistxattr(fd, list, size); }
    int fsetxattr(const char* name, const void* value, size_t size, int flags) override {
        return ::fsetxattr(fd, name, value, size, flags);
    }
    int fremovexattr(const char* name) override { return ::fremovexattr(fd, name); }

protected:
    virtual int close_fd(int d) { return ::close(d); }

    int fd;
    IFileSystem* fs;  // borrowed, may be null
};

class PsyncFileAdaptor final : public BaseFileAdaptor {
public:
    using BaseFileAdaptor::BaseFileAdaptor;

    // Other coroutines run first: the call itself blocks the vCPU.
    ssize_t read(void* buf, size_t count) override {
        thread_yield();
        return ::read(fd, buf, count);
    }
    ssize_t write(const void* buf, size_t count) override {
        thread_yield();
        return ::write(fd, buf, count);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        thread_yield();
        return ::readv(fd, iov, iovcnt);
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        thread_yield();
        return ::writev(fd, iov, iovcnt);
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        thread_yield();
        return ::pread(fd, buf, count, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        thread_yield();
        return ::pwrite(fd, buf, count, offset);
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        thread_yield();
        return ::preadv(fd, iov, iovcnt, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        thread_yield();
        return ::pwritev(fd, iov, iovcnt, offset);
    }
    off_t lseek(off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    int fsync() override {
        thread_yield();
        return ::fsync(fd);
    }
    int fdatasync() override {
        thread_yield();
        return ::fdatasync(fd);
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        thread_yield();
        return ::sync_file_range(fd, offset, nbytes, flags);
    }
};

// ---- Direct I/O with aligned bounce buffers

// Direct I/O moves whole logical blocks between aligned memory and aligned file offsets; the
// kernel refuses anything else with EINVAL. Local devices report logical blocks of 512 or 4096
// bytes, both of which divide 4096.
constexpr uint64_t DIO_ALIGN = 4096;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Bounce = std::unique_ptr<char, FreeDeleter>;

Bounce bounce_buffer(size_t n) {
    void* p = nullptr;
    if (posix_memalign(&p, DIO_ALIGN, n ? n : DIO_ALIGN) != 0) p = nullptr;
    return Bounce(static_cast<char*>(p));
}

bool aligned(uint64_t v) { return (v & (DIO_ALIGN - 1)) == 0; }
bool aligned_iov(const struct iovec* iov, int iovcnt) {
    for (int i = 0; i < iovcnt; i++) {
        if (!aligned(uintptr_t(iov[i].iov_base)) || !aligned(iov[i].iov_len)) return false;
    }
    return true;
}

// The writes in flight on one file through the direct-I/O adaptors of this process (every
// descriptor of the inode shares it). A bounced write reads, patches and writes back whole blocks,
// and where the file ended inside them trims it back; both steps lose data that another write put
// there in between. So a read-modify-write excludes every other write of its blocks, and a trim
// waits for the writes in flight past its target, holds off new ones until it is done, and never
// cuts what a write that completed meanwhile reported written.
class FileWrites {
public:
    struct Entry {
        uint64_t start = 0, end = 0;  // the blocks the write covers
        bool patch = false;           // a read-modify-write
        uint64_t landed_end = 0;      // furthest end written by others that completed meanwhile
    };

    static FileWrites* acquire(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return nullptr;  // the transfers fail on such a descriptor anyway
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        FileWrites*& f = r.files[{st.st_dev, st.st_ino}];
        if (!f) f = new FileWrites(st.st_dev, st.st_ino);
        f->refs_++;
        return f;
    }
    static void release(FileWrites* f) {
        if (!f) return;
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        if (--f->refs_ > 0) return;
        r.files.erase({f->dev_, f->ino_});
        delete f;
    }

    // Waits until `e` conflicts with no write in flight and no trim, then counts it in flight. 0;
    // -1 with the code of an interrupt of the waiting coroutine (nothing counted).
    int enter(Entry* e) {
        lock_.lock();
        while (conflicts(e)) {
            if (changed_.wait_spin(lock_) != 0) {
                ErrnoSaver keep;
                lock_.unlock();
                return -1;
            }
        }
        in_flight_.push_back(e);
        lock_.unlock();
        return 0;
    }
    // `e` is done; `written_end` is the end of what it wrote (0: nothing).
    void leave(Entry* e, uint64_t written_end) {
        lock_.lock();
        leave_locked(e, written_end);
        lock_.unlock();
    }
    // Trims the file on `fd` back to `data_end` or what others wrote past it meanwhile, then
    // leaves as `leave`. 0; -1 with errno when waiting or the trim failed.
    int trim_and_leave(Entry* e, int fd, uint64_t data_end) {
        lock_.lock();
        while (trimming_ || reaches_past(e, data_end)) {
            if (changed_.wait_spin(lock_) != 0) {
                ErrnoSaver keep;
                leave_locked(e, data_end);
                lock_.unlock();
                return -1;
            }
        }
        trimming_ = true;
        trim_from_ = data_end;
        const uint64_t target = std::max(data_end, e->landed_end);
        lock_.unlock();
        int r = ::ftruncate(fd, off_t(target));
        ErrnoSaver keep;
        lock_.lock();
        trimming_ = false;
        leave_locked(e, data_end);
        lock_.unlock();
        return r;
    }

private:
    struct Registry {
        std::mutex m;
        std::map<std::pair<dev_t, ino_t>, FileWrites*> files;
    };
    static Registry& registry() {
        static Registry* r = new Registry;  // outlives every adaptor, whatever the exit order
        return *r;
    }

    FileWrites(dev_t dev, ino_t ino) : dev_(dev), ino_(ino) {}

    bool conflicts(const Entry* e) const {
        if (trimming_ && e->end > trim_from_) return true;
        for (const Entry* x : in_flight_) {
            if ((x->patch || e->patch) && x->start < e->end && e->start < x->end) return true;
        }
        return false;
    }
    bool reaches_past(const Entry* e, uint64_t end) const {
        for (const Entry* x : in_flight_) {
            if (x != e && x->end > end) return true;
        }
        return false;
    }
    void leave_locked(Entry* e, uint64_t written_end) {
        in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), e));
        for (Entry* x : in_flight_) x->landed_end = std::max(x->landed_end, written_end);
        changed_.notify_all();
    }

    const dev_t dev_;
    const ino_t ino_;
    int refs_ = 0;  // guarded by the registry's mutex
    spinlock lock_;
    condition_variable changed_;  // a write left or a trim ended
    std::vector<Entry*> in_flight_;  // guarded by lock_
    bool trimming_ = false;          // guarded by lock_
    uint64_t trim_from_ = 0;         // guarded by lock_; while trimming, no write reaching past it starts
};

// The positioned transfers of an engine whose descriptor may be opened with O_DIRECT. On such a
// descriptor a transfer direct I/O can take as it is goes to the engine unchanged; any other goes
// through an aligned bounce buffer covering the enclosing blocks. On a descriptor without
// O_DIRECT every transfer goes to the engine unchanged. Subclasses provide the engine's calls.
class DirectFileAdaptor : public BaseFileAdaptor {
public:
    DirectFileAdaptor(int fd, IFileSystem* fs, bool direct)
        : BaseFileAdaptor(fd, fs),
          direct(direct),
          write_only(direct && fd >= 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY),
          writes(direct && fd >= 0 ? FileWrites::acquire(fd) : nullptr) {}
    ~DirectFileAdaptor() override { FileWrites::release(writes); }

    ssize_t pread(void* buf, size_t count, off_t offset) final {
        if (!direct || (aligned(uintptr_t(buf)) && aligned(uint64_t(offset)) && aligned(count))) {
            return engine_pread(buf, count, offset);
        }
        return bounced_read(static_cast<char*>(buf), count, offset);
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) final {
        if (!direct || (aligned(uint64_t(offset)) && aligned_iov(iov, iovcnt))) {
            return engine_preadv(iov, iovcnt, offset);
        }
        return piov_copy(OP_PREAD, iov, iovcnt, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) final {
        if (!direct) return engine_pwrite(buf, count, offset);
        if (aligned(uintptr_t(buf)) && aligned(uint64_t(offset)) && aligned(count)) {
            return in_place_write(count, offset, [&] { return engine_pwrite(buf, count, offset); });
        }
        return bounced_write(static_cast<const char*>(buf), count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) final {
        if (!direct) return engine_pwritev(iov, iovcnt, offset);
        if (aligned(uint64_t(offset)) && aligned_iov(iov, iovcnt)) {
            size_t count = 0;
            for (int i = 0; i < iovcnt; i++) count += iov[i].iov_len;
            return in_place_write(count, offset, [&] { return engine_pwritev(iov, iovcnt, offset); });
        }
        return piov_copy(OP_PWRITE, iov, iovcnt, offset);
    }

protected:
    // The engine's own calls on `fd`: the count transferred or -1 with errno.
    virtual ssize_t engine_pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t engine_pwrite(const void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t engine_preadv(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    virtual ssize_t engine_pwritev(const struct iovec* iov, int iovcnt, off_t offset) = 0;

private:
    struct Span {
        off_t start;
        size_t len;
    };
    static bool span_of(off_t offset, size_t count, Span* s) {
        if (offset < 0) {
            set_errno(EINVAL);
            return false;
        }
        uint64_t start = uint64_t(offset) & ~(DIO_ALIGN - 1);
        uint64_t end;
        if (__builtin_add_overflow(uint64_t(offset), uint64_t(count), &end) || end > uint64_t(INT64_MAX) - DIO_ALIGN) {
            set_errno(EINVAL);
            return false;
        }
        end = (end + DIO_ALIGN - 1) & ~(DIO_ALIGN - 1);
        *s = {off_t(start), size_t(end - start)};
        return true;
    }

    // An aligned write that goes to the engine as it is, counted in flight so that no
    // read-modify-write of its blocks runs meanwhile and no trim cuts it.
    template <typename Write>
    ssize_t in_place_write(size_t count, off_t offset, Write write) {
        if (!writes || count == 0 || offset < 0) return write();
        FileWrites::Entry e;
        e.start = uint64_t(offset);
        e.end = uint64_t(offset) + count;
        if (writes->enter(&e) != 0) return -1;
        ssize_t w = write();
        ErrnoSaver keep;
        writes->leave(&e, w > 0 ? uint64_t(offset) + uint64_t(w) : 0);
        return w;
    }

    ssize_t bounced_read(char* buf, size_t count, off_t offset) {
        if (count == 0) return 0;
        Span s;
        if (!span_of(offset, count, &s)) return -1;
        Bounce b = bounce_buffer(s.len);
        if (!b) LOG_ERROR_RETURN(ENOMEM, -1, "failed to allocate a bounce buffer of ", s.len, " bytes");
        ssize_t n = engine_pread(b.get(), s.len, s.start);
        if (n < 0) return -1;
        size_t skip = size_t(offset - s.start);
        if (size_t(n) <= skip) return 0;
        size_t got = std::min(count, size_t(n) - skip);
        memcpy(buf, b.get() + skip, got);
        return ssize_t(got);
    }

    // Read-modify-write of the enclosing blocks; where the file ended inside them it is trimmed
    // back to max(its old end, the end of this write), so no block padding becomes file content.
    // The blocks are this write's alone meanwhile (see FileWrites). A write-only descriptor cannot
    // read the blocks: such a write is refused unless it covers whole blocks.
    ssize_t bounced_write(const char* buf, size_t count, off_t offset) {
        if (count == 0) return 0;
        Span s;
        if (!span_of(offset, count, &s)) return -1;
        const bool whole = aligned(uint64_t(offset)) && aligned(count);
        if (!whole && write_only) {
            LOG_ERROR_RETURN(EINVAL, -1, "a direct-I/O write of part of a block needs a readable descriptor ",
                             NAMED{"offset", uint64_t(offset)}, NAMED{"count", uint64_t(count)});
        }
        Bounce b = bounce_buffer(s.len);
        if (!b) LOG_ERROR_RETURN(ENOMEM, -1, "failed to allocate a bounce buffer of ", s.len, " bytes");
        FileWrites::Entry e;
        e.start = uint64_t(s.start);
        e.end = uint64_t(s.start) + s.len;
        e.patch = !whole;
        if (writes && writes->enter(&e) != 0) return -1;
        size_t skip = size_t(offset - s.start);
        ssize_t have = s.len;
        auto fail = [&] {
            ErrnoSaver keep;
            if (writes) writes->leave(&e, 0);
            return ssize_t(-1);
        };
        if (!whole) {
            have = engine_pread(b.get(), s.len, s.start);
            if (have < 0) return fail();
            if (size_t(have) < s.len) memset(b.get() + have, 0, s.len - size_t(have));
        }
        memcpy(b.get() + skip, buf, count);
        ssize_t w = engine_pwrite(b.get(), s.len, s.start);
        if (w < 0) return fail();
        size_t written = size_t(w) <= skip ? 0 : std::min(count, size_t(w) - skip);
        if (size_t(have) < s.len) {
            // The padding past the file's old end was written too (however short the write).
            uint64_t true_end = std::max(uint64_t(s.start) + uint64_t(have), uint64_t(offset) + written);
            int r = writes ? writes->trim_and_leave(&e, fd, true_end) : ::ftruncate(fd, off_t(true_end));
            if (r < 0) LOG_ERRNO_RETURN(-1, "failed to trim the file after a bounced write ", ERRNO());
        } else if (writes) {
            writes->leave(&e, written ? uint64_t(offset) + written : 0);
        }
        return ssize_t(written);
    }

    const bool direct;      // immutable after construction
    const bool write_only;  // immutable after construction
    FileWrites* const writes;  // the file's writes in flight; null when not direct
};

template <typename Engine>
class AioFileAdaptor;

// Its descriptors are opened with O_DIRECT (one wrapped by new_localfile_adaptor is taken to be
// so too: bouncing is correct either way).
template <>
class AioFileAdaptor<libaio> final : public DirectFileAdaptor {
public:
    AioFileAdaptor(int fd, IFileSystem* fs) : DirectFileAdaptor(fd, fs, true) {}

    // Direct I/O has reached the device when it completes.
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }

protected:
    ssize_t engine_pread(void* buf, size_t count, off_t offset) override {
        return libaio_pread(fd, buf, count, offset);
    }
    ssize_t engine_pwrite(const void* buf, size_t count, off_t offset) override {
        return libaio_pwrite(fd, buf, count, offset);
    }
    ssize_t engine_preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return libaio_preadv(fd, iov, iovcnt, offset);
    }
    ssize_t engine_pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return libaio_pwritev(fd, iov, iovcnt, offset);
    }
};

template <>
class AioFileAdaptor<posixaio> final : public BaseFileAdaptor {
public:
    using BaseFileAdaptor::BaseFileAdaptor;

    ssize_t pread(void* buf, size_t count, off_t offset) override { return posixaio::pread(fd, buf, count, offset); }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return posixaio::preadv(fd, iov, iovcnt, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return posixaio::pwrite(fd, buf, count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return posixaio::pwritev(fd, iov, iovcnt, offset);
    }
    int fsync() override { return posixaio::fsync(fd); }
    int fdatasync() override { return posixaio::fdatasync(fd); }
};

// Bounces only when its descriptor has O_DIRECT (the dataset's local file system adds it). The
// flag is read once, when the descriptor is wrapped.
template <>
class AioFileAdaptor<iouring> final : public DirectFileAdaptor {
public:
    AioFileAdaptor(int fd, IFileSystem* fs) : DirectFileAdaptor(fd, fs, has_direct_io(fd)) {}

    int fsync() override { return iouring_fsync(fd); }
    int fdatasync() override { return iouring_fdatasync(fd); }

protected:
    ssize_t engine_pread(void* buf, size_t count, off_t offset) override {
        return iouring_pread(fd, buf, count, offset);
    }
    ssize_t engine_pwrite(const void* buf, size_t count, off_t offset) override {
        return iouring_pwrite(fd, buf, count, offset);
    }
    ssize_t engine_preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return iouring_preadv(fd, iov, iovcnt, offset);
    }
    ssize_t engine_pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return iouring_pwritev(fd, iov, iovcnt, offset);
    }

    // Where the vCPU runs another engine the descriptor is still closed, by the kernel directly.
    int close_fd(int d) override {
        int r = iouring_close(d);
        if (r < 0 && get_errno() == ENOSYS) return ::close(d);
        return r;
    }

private:
    static bool has_direct_io(int fd) {
        ErrnoSaver keep;  // a descriptor fcntl cannot read fails its first transfer instead
        int flags = ::fcntl(fd, F_GETFL);
        return flags >= 0 && (flags & O_DIRECT) != 0;
    }
};

using FileFactory = IFile* (*)(int fd, IFileSystem* fs);

IFile* new_psync_file_adaptor(int fd, IFileSystem* fs) { return new PsyncFileAdaptor(fd, fs); }
IFile* new_libaio_file_adaptor(int fd, IFileSystem* fs) { return new AioFileAdaptor<libaio>(fd, fs); }
IFile* new_posixaio_file_adaptor(int fd, IFileSystem* fs) { return new AioFileAdaptor<posixaio>(fd, fs); }
IFile* new_iouring_file_adaptor(int fd, IFileSystem* fs) { return new AioFileAdaptor<iouring>(fd, fs); }

FileFactory factory_of(int engine) {
    switch (engine) {
        case ioengine_libaio: return new_libaio_file_adaptor;
        case ioengine_posixaio: return new_posixaio_file_adaptor;
        case ioengine_iouring: return new_iouring_file_adaptor;
        default: return new_psync_file_adaptor;
    }
}

// ---------------------------------------------------------------------------------------------
// Directories

class LocalDIR final : public DIR {
public:
    explicit LocalDIR(::DIR* d) : dir(d) {
        loc = ::telldir(dir);
        current = ::readdir(dir);
    }
    ~LocalDIR() override {
        if (dir) ::closedir(dir);
    }

    int closedir() override {
        if (dir) {
            // The C library's entry goes with the stream: keep a copy as the current entry.
            if (current) {
                memcpy(&entry, current, std::min<size_t>(current->d_reclen, sizeof(entry)));
                current = &entry;
            }
            ::closedir(dir);
            dir = nullptr;
        }
        return 0;
    }
    struct dirent* get() override {
        if (!current) return nullptr;
        if (current != &entry) memcpy(&entry, current, std::min<size_t>(current->d_reclen, sizeof(entry)));
        return &entry;
    }
    int next() override {
        if (!dir) return current ? 1 : 0;
        loc = ::telldir(dir);
        current = ::readdir(dir);
        return current ? 1 : 0;
    }
    void rewinddir() override {
        if (!dir) return;
        ::rewinddir(dir);
        next();
    }
    void seekdir(long l) override {
        if (!dir) return;
        ::seekdir(dir, l);
        next();
    }
    long telldir() override { return loc; }

private:
    ::DIR* dir;
    struct dirent* current = nullptr;
    long loc = 0;
    struct dirent entry;
};

static_assert(sizeof(struct dirent) == 280, "one Linux dirent is 280 bytes");

// ---------------------------------------------------------------------------------------------
// File systems

class LocalFileSystemAdaptor : public IFileSystem, public IFileSystemXAttr {
public:
    explicit LocalFileSystemAdaptor(FileFactory f) : factory(f) {}

    // The two-argument form creates with mode 0644 when O_CREAT is given: without a mode the
    // kernel would take whatever lies in the mode argument.
    IFile* open(const char* path, int flags) override { return open(path, flags, 0644); }
    IFile* open(const char* path, int flags, mode_t mode) override {
        if (factory == new_libaio_file_adaptor) flags |= O_DIRECT;
        return new_local_file(::open(path, flags, mode), path);
    }
    IFile* creat(const char* path, mode_t mode) override { return new_local_file(::creat(path, mode), path); }
    int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
    int rmdir(const char* path) override { return ::rmdir(path); }
    int symlink(const char* target, const char* linkpath) override { return ::symlink(target, linkpath); }
    ssize_t readlink(const char* path, char* buf, size_t size) override { return ::readlink(path, buf, size); }
    int link(const char* oldpath, const char* newpath) override { return ::link(oldpath, newpath); }
    int rename(const char* oldpath, const char* newpath) override { return ::rename(oldpath, newpath); }
    int unlink(const char* path) override { return ::unlink(path); }
    int chmod(const char* path, mode_t mode) override { return ::chmod(path, mode); }
    int chown(const char* path, uid_t owner, gid_t group) override { return ::chown(path, owner, group); }
    int lchown(const char* path, uid_t owner, gid_t group) override { return ::lchown(path, owner, group); }
    int statfs(const char* path, struct statfs* buf) override { return ::statfs(path, buf); }
    int statvfs(const char* path, struct statvfs* buf) override { return ::statvfs(path, buf); }
    int stat(const char* path, struct stat* buf) override { return ::stat(path, buf); }
    int lstat(const char* path, struct stat* buf) override { return ::lstat(path, buf); }
    int access(const char* path, int mode) override { return ::access(path, mode); }
    int truncate(const char* path, off_t length) override { return ::truncate(path, length); }
    int utime(const char* path, const struct utimbuf* times) override { return ::utime(path, times); }
    int utimes(const char* path, const struct timeval times[2]) override { return ::utimes(path, times); }
    int lutimes(const char* path, const struct timeval times[2]) override { return ::lutimes(path, times); }
    int mknod(const char* path, mode_t mode, dev_t dev) override { return ::mknod(path, mode, dev); }
    int sync() override {
        ::sync();
        return 0;
    }
    DIR* opendir(const char* path) override {
        ::DIR* d = ::opendir(path);
        if (!d) return nullptr;
        return new LocalDIR(d);
    }

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override {
        return ::getxattr(path, name, value, size);
    }
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override {
        return ::lgetxattr(path, name, value, size);
    }
    ssize_t listxattr(const char* path, char* list, size_t size) override { return ::listxattr(path, list, size); }
    ssize_t llistxattr(const char* path, char* list, size_t size) override { return ::llistxattr(path, list, size); }
    int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        return ::setxattr(path, name, value, size, flags);
    }
    int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        return ::lsetxattr(path, name, value, size, flags);
    }
    int removexattr(const char* path, const char* name) override { return ::removexattr(path, name); }
    int lremovexattr(const char* path, const char* name) override { return ::lremovexattr(path, name); }

protected:
    IFile* new_local_file(int fd, const char* path) {
        if (fd < 0) LOG_ERRNO_RETURN(nullptr, "failed to open/create file ", LOGGED_PATH(path), ' ', ERRNO());
        return factory(fd, this);
    }

    FileFactory factory;  // immutable after construction
};

class IouringFileSystem final : public LocalFileSystemAdaptor {
public:
    IouringFileSystem() : LocalFileSystemAdaptor(new_iouring_file_adaptor) {}

    IFile* open(const char* path, int flags) override { return open(path, flags, 0644); }
    IFile* open(const char* path, int flags, mode_t mode) override {
        return new_local_file(iouring_open(path, flags, mode), path);
    }
    int mkdir(const char* path, mode_t mode) override { return iouring_mkdir(path, mode); }
};

}  // namespace

IFileSystem* new_localfs_adaptor(const char* root_path, int io_engine_type) {
    LocalFileSystemAdaptor* fs = io_engine_type == ioengine_iouring
                                     ? new IouringFileSystem()
                                     : new LocalFileSystemAdaptor(factory_of(io_engine_type));
    if (!root_path || !*root_path) return fs;
    IFileSystem* sub = new_subfs(fs, root_path, true);
    if (!sub) {
        ErrnoSaver keep;
        delete fs;
        return nullptr;
    }
    return sub;
}

IFile* new_localfile_adaptor(int fd, int io_engine_type) {
    if (fd < 0) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid fd: ", fd);
    return factory_of(io_engine_type)(fd, nullptr);
}

IFile* open_localfile_adaptor(const char* path, int flags, mode_t mode, int io_engine_type) {
    if (io_engine_type == ioengine_libaio) flags |= O_DIRECT;
    int fd = ::open(path, flags, mode);
    if (fd < 0) {
        LOG_ERRNO_RETURN(nullptr, "failed to ::open('", LOGGED_PATH(path), "', ", flags, ", ", uint64_t(mode), ") ",
                         ERRNO());
    }
    return new_localfile_adaptor(fd, io_engine_type);
}

}  // namespace fs
}  // namespace zelkor
