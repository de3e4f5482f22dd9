/*
 * Runs a wrapped file system and its files on one executor thread while callers use them from
 * their own threads. Each forwarded call is packed into a lambda over the caller's arguments, goes
 * through fwd to run_on_executor, and returns the wrapped result with its errno once the task is
 * done. A file the wrapped file system opens is wrapped again on the calling thread, and keeps a
 * pointer to its file system rather than to the executor. So when reset() replaces the executor in
 * a forked child, files already open follow. The files must be deleted before the file system,
 * whose destructor ends the executor.
 */
#include "connector/common/exec_fs.h"

#include <cerrno>

#include "connector/common/completion_waiter.h"
#include "connector/common/reset_handle.h"
#include "runtime/common/current.h"
#include "runtime/common/delegate.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"

using zelkor::fs::DIR;
using zelkor::fs::IFile;
using zelkor::fs::IFileSystem;

namespace {

// These options apply only to the executor that reset() builds; the first one arrives ready made
// through new_exec_forward_fs, with whatever options its creator chose.
constexpr zelkor::ZelkorOptions EXECUTOR_OPTIONS{32, 0, 1000, false, false};
constexpr zelkor::QueueIdleOptions EXECUTOR_IDLE{-1, 1024};

// Declared ahead because a file points back to its file system, while the file system creates
// files; the file's members that use the owner are therefore defined after both classes.
class ExecForwardFS;

// Owns the wrapped file and keeps no state of its own about it: no offset, no open flag, no lock.
// Calls made at once from several threads are not put in order here.
class ExecForwardFile final : public IExecForwardFile {
public:
    ExecForwardFile(IFile* file, ExecForwardFS* owner) : IExecForwardFile(file), m_owner(owner) {}
    ~ExecForwardFile() override;

    // Gives the wrapped file without a hop to the executor and without handing over ownership.
    // Calls made on it directly run on the caller's own thread.
    IFile* forwarded_file() override { return file; }
    zelkor::Executor* executor() override;

    // Closes only the wrapped handle. Both file objects live on until this wrapper is deleted.
    int close() override {
        return fwd([&] { return file->close(); });
    }
    // The executor's thread fills the caller's buffer directly, with no copy between, so the
    // buffer must stay valid until the call returns. A read of 100 bytes for which the wrapped
    // file returns 40 gives 40 here too.
    ssize_t read(void* buf, size_t count) override {
        return fwd([&] { return file->read(buf, count); });
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        return fwd([&] { return file->readv(iov, iovcnt); });
    }
    // The caller's own array is passed on, not a copy, so changes the wrapped file makes to it are
    // visible to the caller afterwards.
    ssize_t readv_modifiable(struct iovec* iov, int iovcnt) override {
        return fwd([&] { return file->readv_modifiable(iov, iovcnt); });
    }
    ssize_t write(const void* buf, size_t count) override {
        return fwd([&] { return file->write(buf, count); });
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        return fwd([&] { return file->writev(iov, iovcnt); });
    }
    ssize_t writev_modifiable(struct iovec* iov, int iovcnt) override {
        return fwd([&] { return file->writev_modifiable(iov, iovcnt); });
    }
    // The answer is the wrapped file's own file system, not the ExecForwardFS that opened this
    // file.
    IFileSystem* filesystem() override {
        return fwd([&] { return file->filesystem(); });
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        return fwd([&] { return file->pread(buf, count, offset); });
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return file->preadv(iov, iovcnt, offset); });
    }
    ssize_t preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return file->preadv_modifiable(iov, iovcnt, offset); });
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return file->preadv2(iov, iovcnt, offset, flags); });
    }
    ssize_t preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return file->preadv2_modifiable(iov, iovcnt, offset, flags); });
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return fwd([&] { return file->pwrite(buf, count, offset); });
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return file->pwritev(iov, iovcnt, offset); });
    }
    ssize_t pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset) override {
        return fwd([&] { return file->pwritev_modifiable(iov, iovcnt, offset); });
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return file->pwritev2(iov, iovcnt, offset, flags); });
    }
    ssize_t pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return fwd([&] { return file->pwritev2_modifiable(iov, iovcnt, offset, flags); });
    }
    // The position moved is the wrapped file's; read() and write() here rely on that one alone.
    off_t lseek(off_t offset, int whence) override {
        return fwd([&] { return file->lseek(offset, whence); });
    }
    int fsync() override {
        return fwd([&] { return file->fsync(); });
    }
    int fdatasync() override {
        return fwd([&] { return file->fdatasync(); });
    }
    int fchmod(mode_t mode) override {
        return fwd([&] { return file->fchmod(mode); });
    }
    int fchown(uid_t owner, gid_t group) override {
        return fwd([&] { return file->fchown(owner, group); });
    }
    int fstat(struct stat* buf) override {
        return fwd([&] { return file->fstat(buf); });
    }
    int ftruncate(off_t length) override {
        return fwd([&] { return file->ftruncate(length); });
    }
    int posix_fadvise(off_t offset, off_t len, int advice) override {
        return fwd([&] { return file->posix_fadvise(offset, len, advice); });
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return fwd([&] { return file->sync_file_range(offset, nbytes, flags); });
    }
    int fallocate(int mode, off_t offset, off_t len) override {
        return fwd([&] { return file->fallocate(mode, offset, len); });
    }
    int fiemap(struct fiemap* map) override {
        return fwd([&] { return file->fiemap(map); });
    }
    ssize_t reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b) override {
        return fwd([&] { return file->reserved_iov_call(iov, iovcnt, a, b); });
    }
    // The caller's argument list is consumed in place by the wrapped file, on the executor; it
    // lives in the caller's frame, which waits.
    int vioctl(int request, va_list args) override {
        return fwd([&] { return file->vioctl(request, args); });
    }

private:
    // The executor is looked up anew for each call, so a file opened before a reset() uses the new
    // one afterwards. The lambdas capture by reference, which holds because run_on_executor
    // returns only when the task has ended or was refused; a refused task gives -1, or null for a
    // pointer result.
    template <typename Fn>
    auto fwd(Fn fn) -> decltype(fn()) {
        return run_on_executor(executor(), fn);
    }

    ExecForwardFS* const m_owner;  // not owned; outlives the file
};

// Owns both the wrapped file system and the current executor.
class ExecForwardFS final : public IExecForwardFS, public ResetHandle {
public:
    ExecForwardFS(IFileSystem* fs, zelkor::Executor* ex, uint64_t event_flags)
        : IExecForwardFS(fs), m_executor(ex), event_flags_(event_flags) {}

    ~ExecForwardFS() override {
        LOG_INFO("destruct ExecForwardFS");
        // The wrapped file system is freed on the thread that has been running it, and only
        // then is that thread stopped.
        auto destroy = [&] {
            delete fs;
            fs = nullptr;
            // run_on_executor stores the result in a variable, so the task must return a value;
            // the 0 is not used.
            return 0;
        };
        run_on_executor(m_executor, destroy);
        // Keeps the errno left by the wrapped file system's destruction from being changed by
        // stopping the executor.
        zelkor::ErrnoSaver keep;
        delete m_executor;
        m_executor = nullptr;
    }

    IFileSystem* forwarded_fs() override { return fs; }
    zelkor::Executor* executor() override { return m_executor; }

    // Must run in the child before any forwarded call or delete there: a task given to the old
    // executor has no thread to run it, and the wait for it has no deadline.
    int reset() override {
        LOG_INFO("reset ExecForwardFS");
        // The previous executor's thread does not exist in this child: it is neither stopped nor
        // freed. The new one runs the same event engine, since the wrapped file system may send
        // its file I/O to the engine of the thread it runs on.
        m_executor = new zelkor::Executor(event_flags_, zelkor::INIT_IO_NONE, EXECUTOR_OPTIONS, EXECUTOR_IDLE);
        return 0;
    }

    // The address is that of the whole object. With two base classes, it need not equal the
    // address of the ResetHandle part, so a cast back from void* has to name the right type first.
    void* native_handle() override { return this; }

    // Two steps on two threads: the open runs on the executor, the wrapping on the caller. If the
    // wrapped open fails with ENOENT, fwd returns null with that errno set for the caller, and
    // wrap passes the null on without creating anything.
    IFile* open(const char* path, int flags) override {
        return wrap(fwd([&] { return fs->open(path, flags); }));
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        return wrap(fwd([&] { return fs->open(path, flags, mode); }));
    }
    IFile* creat(const char* path, mode_t mode) override {
        return wrap(fwd([&] { return fs->creat(path, mode); }));
    }
    int mkdir(const char* path, mode_t mode) override {
        return fwd([&] { return fs->mkdir(path, mode); });
    }
    int rmdir(const char* path) override {
        return fwd([&] { return fs->rmdir(path); });
    }
    int symlink(const char* target, const char* linkpath) override {
        return fwd([&] { return fs->symlink(target, linkpath); });
    }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        return fwd([&] { return fs->readlink(path, buf, size); });
    }
    int link(const char* oldpath, const char* newpath) override {
        return fwd([&] { return fs->link(oldpath, newpath); });
    }
    int rename(const char* oldpath, const char* newpath) override {
        return fwd([&] { return fs->rename(oldpath, newpath); });
    }
    int unlink(const char* path) override {
        return fwd([&] { return fs->unlink(path); });
    }
    int chmod(const char* path, mode_t mode) override {
        return fwd([&] { return fs->chmod(path, mode); });
    }
    int chown(const char* path, uid_t owner, gid_t group) override {
        return fwd([&] { return fs->chown(path, owner, group); });
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        return fwd([&] { return fs->lchown(path, owner, group); });
    }
    int statfs(const char* path, struct statfs* buf) override {
        return fwd([&] { return fs->statfs(path, buf); });
    }
    int statvfs(const char* path, struct statvfs* buf) override {
        return fwd([&] { return fs->statvfs(path, buf); });
    }
    int stat(const char* path, struct stat* buf) override {
        return fwd([&] { return fs->stat(path, buf); });
    }
    int lstat(const char* path, struct stat* buf) override {
        return fwd([&] { return fs->lstat(path, buf); });
    }
    int access(const char* path, int mode) override {
        return fwd([&] { return fs->access(path, mode); });
    }
    int truncate(const char* path, off_t length) override {
        return fwd([&] { return fs->truncate(path, length); });
    }
    int sync() override {
        return fwd([&] { return fs->sync(); });
    }
    // Unlike a file, the directory is handed back unwrapped, so calls on it do not pass through
    // fwd.
    DIR* opendir(const char* path) override {
        return fwd([&] { return fs->opendir(path); });
    }

private:
    // Takes the executor directly from the field; otherwise the same hop as the file's fwd.
    template <typename Fn>
    auto fwd(Fn fn) -> decltype(fn()) {
        return run_on_executor(m_executor, fn);
    }
    // Made on the calling thread; a null result keeps the wrapped errno.
    IFile* wrap(IFile* file) { return file ? new ExecForwardFile(file, this) : nullptr; }

    // Read without a lock by every call; written only by reset(), in a child before it has any
    // other thread.
    zelkor::Executor* m_executor;  // owned
    const uint64_t event_flags_;   // of the first executor; immutable
};

zelkor::Executor* ExecForwardFile::executor() { return m_owner->executor(); }

// Needs the owner alive, since the executor is reached through it. The wrapped file is freed on
// the executor's thread, like its other operations, and the pointer is cleared before the base
// destructor runs.
ExecForwardFile::~ExecForwardFile() {
    LOG_DEBUG("~ExecForwardFile");
    // Not closed first: the wrapped file's destructor decides what happens to an open handle.
    auto destroy = [&] {
        delete file;
        file = nullptr;
        return 0;
    };
    run_on_executor(executor(), destroy);
}

}  // namespace

// On success the result owns both fs and executor; on a null argument neither is freed and they
// stay with the caller. event_flags should be those the executor was made with, because reset()
// builds its replacement from them.
IExecForwardFS* new_exec_forward_fs(IFileSystem* fs, zelkor::Executor* executor, uint64_t event_flags) {
    if (!fs || !executor) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "no file system or executor to forward to ", zelkor::NAMED{"fs", fs != nullptr},
                         zelkor::NAMED{"executor", executor != nullptr});
    }
    return new ExecForwardFS(fs, executor, event_flags);
}
