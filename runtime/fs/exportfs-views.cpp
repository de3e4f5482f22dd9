/*
 * Turns synchronous file, directory and file system objects into callback-style ones. A call
 * captures its arguments in a heap request and posts it to the export ring; the service runs the
 * blocking operation in a coroutine and hands the result, with errno on failure, to the callback
 * on its own thread. Opening a file or directory through a view yields another view, so the whole
 * tree stays asynchronous. Operations that have no implementation answer at once on the caller's
 * thread, and vioctl blocks its caller until the result is there. A view owns the object it wraps,
 * and neither may go away while a request still uses it.
 */
#include <errno.h>
#include <pthread.h>

#include <cstdarg>
#include <new>
#include <utility>

#include "runtime/common/current.h"
#include "runtime/fs/exportfs-internal.h"
#include "runtime/fs/exportfs.h"
#include "runtime/thread/thread.h"

namespace zelkor {
namespace fs {

// Ids of the operations, as AsyncResult::operation reports them.
enum : uint32_t {
    // Values are written out, with gaps, so adding an operation does not renumber the others.
    // Calls that merely forward share an id: readv_modifiable reports OP_READV, and both forms of
    // open report OP_OPEN.
    OP_READ = 1, OP_READV = 2, OP_WRITE = 3, OP_WRITEV = 4, OP_PREAD = 5, OP_PREADV = 6, OP_PWRITE = 7,
    OP_PWRITEV = 8, OP_LSEEK = 9, OP_FSYNC = 10, OP_FDATASYNC = 11, OP_CLOSE = 12, OP_FCHMOD = 13,
    OP_FCHOWN = 14, OP_FSTAT = 15, OP_FTRUNCATE = 16, OP_FALLOCATE = 19, OP_RESERVED_IOV = 21,
    OP_VIOCTL = 22, OP_PREADV2 = 25, OP_PWRITEV2 = 26,
    OP_FGETXATTR = 30, OP_FLISTXATTR = 31, OP_FSETXATTR = 32, OP_FREMOVEXATTR = 33,
    OP_OPEN = 64, OP_CREAT = 65, OP_MKDIR = 66, OP_RMDIR = 67, OP_SYMLINK = 68, OP_READLINK = 69,
    OP_LINK = 70, OP_RENAME = 71, OP_UNLINK = 72, OP_CHMOD = 73, OP_CHOWN = 74, OP_LCHOWN = 75,
    OP_STATFS = 76, OP_STATVFS = 77, OP_STAT = 78, OP_LSTAT = 79, OP_ACCESS = 80, OP_TRUNCATE = 81,
    OP_SYNC = 82, OP_OPENDIR = 83, OP_UTIME = 84, OP_UTIMES = 85, OP_LUTIMES = 86, OP_MKNOD = 87,
    OP_GETXATTR = 90, OP_LGETXATTR = 91, OP_LISTXATTR = 92, OP_LLISTXATTR = 93, OP_SETXATTR = 94,
    OP_LSETXATTR = 95, OP_REMOVEXATTR = 96, OP_LREMOVEXATTR = 97,
    OP_CLOSEDIR = 128, OP_GET = 129, OP_NEXT = 130, OP_REWINDDIR = 131, OP_SEEKDIR = 132, OP_TELLDIR = 133,
    // Reported when no operation was run at all, together with ENOSYS.
    OP_NONE = ~0u,
};

namespace {

// One heap record per call: the view, the operation (its arguments captured by value) and the
// completion. The runner completes it on the service's thread and frees it.
template <typename T, typename Op>
void post_request(Object* view, uint32_t id, AsyncCallback<T> done, Op op) {
    // The closure copies pointers, not what they point to: buffers, iovec arrays, path strings and
    // stat structures must stay valid until the callback has run.
    struct Request {
        Object* view;
        uint32_t id;
        AsyncCallback<T> done;
        Op op;
    };
    // Owned by the posted task from here on. If the service is stopped, the record stays in the
    // ring until a consumer takes it.
    auto* req = new Request{view, id, done, std::move(op)};
    // The lambda captures nothing, so it converts to the plain function pointer a task carries;
    // the types of the record come back through the cast inside.
    exportfs_post(ExportTask(req, [](void* p) {
        auto* r = static_cast<Request*>(p);
        // The conversion to T picks the do_callback overload: an ssize_t count becomes the 64-bit
        // result, an int status the 32-bit one. For a failed result, do_callback reads errno
        // afterwards, so nothing that may change errno belongs between these two steps.
        T result = T(r->op());
        do_callback(r->view, r->id, result, r->done);
        // Freed after the callback returns. The view is not touched past that point, only this
        // record.
        delete r;
    }));
}

// The answer of an operation without implementation, on the calling thread; nothing is posted.
template <typename T>
void not_implemented(Object* view, AsyncCallback<T> done) {
    // The error travels in the record alone: the thread's errno is not set and the callback's
    // return value is ignored. The callback runs before the view's method returns, so a caller
    // must not hold a lock that the callback takes.
    AsyncResult<T> r{view, OP_NONE, ENOSYS, T(-1)};
    if (done) done(&r);
}

// Deletes a wrapped object. On an ordinary thread the deletion moves to the service's thread,
// where the object's own blocking operations are allowed.
template <typename T>
void delete_wrapped(T* obj) {
    // A view may have been built around a null pointer; there is then nothing to delete or post.
    if (!obj) return;
    // Non-null on a runtime thread, whichever vCPU it belongs to; the destructor can then block as
    // a coroutine right here.
    if (current_thread()) {
        delete obj;
        return;
    }
    // The deletion happens some time after this returns. Neither branch waits for requests in
    // flight, which hold the raw pointer, so a view is to be deleted once its callbacks have run.
    exportfs_post(ExportTask(obj, [](void* p) { delete static_cast<T*>(p); }));
}

}  // namespace

// Empty common base of the three views. It has no virtual destructor, so a view must not be
// deleted through it.
class ExportBase {};

class ExportAsAsyncFS;

// Asynchronous view of one file. Requests run in separate coroutines, so two of them can overlap
// and finish in either order: calls that depend on the file position, such as two reads in a row,
// need the first callback before the second call.
class ExportAsAsyncFile final : public ExportBase, public IAsyncFile, public IAsyncFileXAttr {
public:
    // The cast finds out once whether the file also supports extended attributes; if not, xattr is
    // null and those four calls answer ENOSYS.
    ExportAsAsyncFile(IFile* file, IAsyncFileSystem* async_fs)
        : file(file), xattr(dynamic_cast<IFileXAttr*>(file)), async_fs(async_fs) {}
    // Deletes the file without calling close() first, and leaves the file system view alone.
    ~ExportAsAsyncFile() override { delete_wrapped(file); }

    // Closing does not delete the file: the view keeps owning it until its own destruction. The
    // closure holds the file pointer, not the view.
    void close(AsyncDone32 done) override { run(OP_CLOSE, done, [f = file] { return f->close(); }); }
    void read(void* buf, size_t count, AsyncDone64 done) override {
        run(OP_READ, done, [=, f = file] { return f->read(buf, count); });
    }
    void readv(const struct iovec* iov, int iovcnt, AsyncDone64 done) override {
        run(OP_READV, done, [=, f = file] { return f->readv(iov, iovcnt); });
    }
    // Forwards to the const form, so this layer leaves the array unchanged; the array must still
    // live until the callback.
    void readv_modifiable(struct iovec* iov, int iovcnt, AsyncDone64 done) override { readv(iov, iovcnt, done); }
    void write(const void* buf, size_t count, AsyncDone64 done) override {
        run(OP_WRITE, done, [=, f = file] { return f->write(buf, count); });
    }
    void writev(const struct iovec* iov, int iovcnt, AsyncDone64 done) override {
        run(OP_WRITEV, done, [=, f = file] { return f->writev(iov, iovcnt); });
    }
    void writev_modifiable(struct iovec* iov, int iovcnt, AsyncDone64 done) override { writev(iov, iovcnt, done); }

    // Null for a file wrapped on its own; for a file opened through a file system view, that view.
    IAsyncFileSystem* filesystem() override { return async_fs; }
    void pread(void* buf, size_t count, off_t offset, AsyncDone64 done) override {
        run(OP_PREAD, done, [=, f = file] { return f->pread(buf, count, offset); });
    }
    void preadv(const struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) override {
        run(OP_PREADV, done, [=, f = file] { return f->preadv(iov, iovcnt, offset); });
    }
    void preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) override {
        preadv(iov, iovcnt, offset, done);
    }
    void preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) override {
        run(OP_PREADV2, done, [=, f = file] { return f->preadv2(iov, iovcnt, offset, flags); });
    }
    void preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) override {
        // Goes through the IAsyncFile base and dispatches back to the preadv2 override above, so
        // the callback sees OP_PREADV2.
        static_cast<IAsyncFile*>(this)->preadv2(iov, iovcnt, offset, flags, done);
    }
    void pwrite(const void* buf, size_t count, off_t offset, AsyncDone64 done) override {
        run(OP_PWRITE, done, [=, f = file] { return f->pwrite(buf, count, offset); });
    }
    void pwritev(const struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) override {
        run(OP_PWRITEV, done, [=, f = file] { return f->pwritev(iov, iovcnt, offset); });
    }
    void pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) override {
        pwritev(iov, iovcnt, offset, done);
    }
    void pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) override {
        run(OP_PWRITEV2, done, [=, f = file] { return f->pwritev2(iov, iovcnt, offset, flags); });
    }
    void pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) override {
        static_cast<IAsyncFile*>(this)->pwritev2(iov, iovcnt, offset, flags, done);
    }
    void lseek(off_t offset, int whence, AsyncDone64 done) override {
        run(OP_LSEEK, done, [=, f = file] { return f->lseek(offset, whence); });
    }
    void fsync(AsyncDone32 done) override { run(OP_FSYNC, done, [f = file] { return f->fsync(); }); }
    void fdatasync(AsyncDone32 done) override { run(OP_FDATASYNC, done, [f = file] { return f->fdatasync(); }); }
    void fchmod(mode_t mode, AsyncDone32 done) override {
        run(OP_FCHMOD, done, [=, f = file] { return f->fchmod(mode); });
    }
    void fchown(uid_t owner, gid_t group, AsyncDone32 done) override {
        run(OP_FCHOWN, done, [=, f = file] { return f->fchown(owner, group); });
    }
    void fstat(struct stat* buf, AsyncDone32 done) override {
        run(OP_FSTAT, done, [=, f = file] { return f->fstat(buf); });
    }
    void ftruncate(off_t length, AsyncDone32 done) override {
        run(OP_FTRUNCATE, done, [=, f = file] { return f->ftruncate(length); });
    }
    // Answered before the call returns, on the caller's thread, with OP_NONE and ENOSYS; the
    // arguments are ignored.
    void reserved_a(uint64_t, uint64_t, uint64_t, AsyncDone32 done) override { not_implemented(primary(), done); }
    // Unlike its reserved neighbours this one is forwarded to the file, through the ring.
    void reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b, AsyncDone64 done) override {
        run(OP_RESERVED_IOV, done, [=, f = file] { return f->reserved_iov_call(iov, iovcnt, a, b); });
    }
    void fallocate(int mode, off_t offset, off_t len, AsyncDone32 done) override {
        run(OP_FALLOCATE, done, [=, f = file] { return f->fallocate(mode, offset, len); });
    }
    void reserved_b(uint64_t, uint64_t, AsyncDone32 done) override { not_implemented(primary(), done); }
    void reserved_c(uint64_t, AsyncDone32 done) override { not_implemented(primary(), done); }
    int vioctl(int request, va_list args) override;
    void reserved_d(uint64_t, uint64_t, uint64_t, AsyncDone64 done) override { not_implemented(primary(), done); }
    void reserved_e(uint64_t, uint64_t, AsyncDone64 done) override { not_implemented(primary(), done); }

    void fgetxattr(const char* name, void* value, size_t size, AsyncDone64 done) override {
        // Checked before posting, so a file without attribute support costs no trip through the
        // ring, and the callback runs on the calling thread instead of the service's.
        if (!xattr) return not_implemented(primary(), done);
        run(OP_FGETXATTR, done, [=, x = xattr] { return x->fgetxattr(name, value, size); });
    }
    void flistxattr(char* list, size_t size, AsyncDone64 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_FLISTXATTR, done, [=, x = xattr] { return x->flistxattr(list, size); });
    }
    void fsetxattr(const char* name, const void* value, size_t size, int flags, AsyncDone32 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_FSETXATTR, done, [=, x = xattr] { return x->fsetxattr(name, value, size, flags); });
    }
    void fremovexattr(const char* name, AsyncDone32 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_FREMOVEXATTR, done, [=, x = xattr] { return x->fremovexattr(name); });
    }

    IFile* const file;          // owned
    IFileXAttr* const xattr;    // the same object, or null
    IAsyncFileSystem* const async_fs;  // not owned

private:
    // Fixes which base subobject callbacks receive as the view: attribute calls report the same
    // pointer as reads and writes, although the class has several bases.
    Object* primary() { return static_cast<IAsyncFile*>(this); }
    template <typename T, typename Op>
    void run(uint32_t id, AsyncCallback<T> done, Op op) {
        post_request<T>(primary(), id, done, std::move(op));
    }
};

namespace {

// The caller of vioctl waits on this record, on its own stack, for the service to run the call.
struct BlockingCall {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // The condition the caller waits for, guarded by mu; a wake-up without it set is spurious and
    // the wait goes on.
    bool done = false;
    int32_t result = 0;
    // Carries the error across threads: errno belongs to the thread that ran the call, so the
    // waiting caller would not see it.
    int32_t error_number = 0;
    Object* view;
    IFile* file;
    int request;
    // A copy of the caller's list: a va_list is not to be handed to another thread by value.
    va_list args;
};

// Completion of a vioctl. The result record lives on the stack of do_callback's helper, so its
// values are copied out before this returns.
int exportfs_blocking_done(void* ctx, AsyncResult<int32_t>* r) {
    auto* call = static_cast<BlockingCall*>(ctx);
    pthread_mutex_lock(&call->mu);
    call->result = r->result;
    call->error_number = r->error_number;
    call->done = true;
    pthread_cond_broadcast(&call->cond);
    pthread_mutex_unlock(&call->mu);
    // A negative value would be logged as a failed callback.
    return 0;
}

}  // namespace

// The one operation here that returns its result directly. It blocks the whole OS thread, not just
// a coroutine, until the service has run the request; with the service stopped, that lasts until
// something consumes the ring again.
int ExportAsAsyncFile::vioctl(int request, va_list args) {
    BlockingCall call;
    call.view = primary();
    call.file = file;
    call.request = request;
    // Paired with the va_end below, which may run only after the service has finished reading the
    // arguments.
    va_copy(call.args, args);
    // The request record is the call itself: the caller's frame outlives the request.
    struct Runner {
        // Shared by both paths below, so a call made on the service's thread completes through the
        // same callback and fills the same fields.
        static void run(void* p) {
            auto* c = static_cast<BlockingCall*>(p);
            int32_t r = c->file->vioctl(c->request, c->args);
            do_callback(c->view, OP_VIOCTL, r, AsyncDone32(c, &exportfs_blocking_done));
        }
    };
    if (exportfs_on_service_thread()) {
        // Waiting here would wait for this very thread: run the request in place.
        Runner::run(&call);
    } else {
        // Held from before the post until the wait releases it, so the completion cannot set done
        // and signal between the check of done and the start of the wait.
        pthread_mutex_lock(&call.mu);
        exportfs_post(ExportTask(&call, &Runner::run));
        while (!call.done) pthread_cond_wait(&call.cond, &call.mu);
        pthread_mutex_unlock(&call.mu);
    }
    // The service's last touch of the record is its unlock in exportfs_blocking_done, which the
    // wait above had to get past.
    va_end(call.args);
    pthread_cond_destroy(&call.cond);
    pthread_mutex_destroy(&call.mu);
    // Success leaves the caller's errno as it was. If the file's vioctl returns -1 with EINVAL,
    // the completion stores EINVAL in error_number, this line sets it on the calling thread, and
    // -1 is returned.
    if (call.error_number != 0) set_errno(call.error_number);
    return call.result;
}

// Asynchronous view of an open directory. The cursor lives in the wrapped DIR, so next, get and
// seekdir should be issued one at a time, each after the previous callback.
class ExportAsAsyncDIR final : public ExportBase, public AsyncDIR {
public:
    explicit ExportAsAsyncDIR(DIR* dir) : dir(dir) {}
    ~ExportAsAsyncDIR() override { delete_wrapped(dir); }

    // As with files, closing leaves the DIR allocated until the view is deleted.
    void closedir(AsyncDone32 done) override { run(OP_CLOSEDIR, done, [d = dir] { return d->closedir(); }); }
    // A null entry counts as a failure in do_callback, so error_number then holds whatever errno
    // is at that moment. The entry is passed on as a pointer, not copied.
    void get(AsyncDoneEntry done) override { run(OP_GET, done, [d = dir] { return d->get(); }); }
    void next(AsyncDone32 done) override { run(OP_NEXT, done, [d = dir] { return d->next(); }); }
    void rewinddir(AsyncDoneNone done) override {
        // There is no status to report, so the closure returns an unsigned zero: that selects the
        // AsyncDoneNone overload, and an unsigned result is not checked for failure.
        run(OP_REWINDDIR, done, [d = dir] {
            d->rewinddir();
            return uint8_t(0);
        });
    }
    void seekdir(long loc, AsyncDoneNone done) override {
        run(OP_SEEKDIR, done, [=, d = dir] {
            d->seekdir(loc);
            return uint8_t(0);
        });
    }
    void telldir(AsyncDone64 done) override { run(OP_TELLDIR, done, [d = dir] { return d->telldir(); }); }

    DIR* const dir;  // owned

private:
    template <typename T, typename Op>
    void run(uint32_t id, AsyncCallback<T> done, Op op) {
        post_request<T>(this, id, done, std::move(op));
    }
};

// Asynchronous view of a file system. Path arguments are captured as pointers, so a caller that
// builds a path in a temporary string must keep it until the callback.
class ExportAsAsyncFS final : public ExportBase, public IAsyncFileSystem, public IAsyncFileSystemXAttr {
public:
    explicit ExportAsAsyncFS(IFileSystem* fs) : fs(fs), xattr(dynamic_cast<IFileSystemXAttr*>(fs)) {}
    // File views opened from here keep a bare pointer to this view for filesystem(), which dangles
    // once the view is gone.
    ~ExportAsAsyncFS() override { delete_wrapped(fs); }

    void open(const char* path, int flags, AsyncDoneFile done) override {
        // Captures the view itself, since wrap stores it in the new file view; most other calls
        // capture just the wrapped file system. A failed open stays null through wrap, and its
        // errno is what the callback gets.
        run(OP_OPEN, done, [=, this] { return wrap(fs->open(path, flags)); });
    }
    void open(const char* path, int flags, mode_t mode, AsyncDoneFile done) override {
        run(OP_OPEN, done, [=, this] { return wrap(fs->open(path, flags, mode)); });
    }
    void creat(const char* path, mode_t mode, AsyncDoneFile done) override {
        run(OP_CREAT, done, [=, this] { return wrap(fs->creat(path, mode)); });
    }
    void mkdir(const char* path, mode_t mode, AsyncDone32 done) override {
        run(OP_MKDIR, done, [=, f = fs] { return f->mkdir(path, mode); });
    }
    void rmdir(const char* path, AsyncDone32 done) override {
        run(OP_RMDIR, done, [=, f = fs] { return f->rmdir(path); });
    }
    void symlink(const char* target, const char* linkpath, AsyncDone32 done) override {
        run(OP_SYMLINK, done, [=, f = fs] { return f->symlink(target, linkpath); });
    }
    void readlink(const char* path, char* buf, size_t size, AsyncDone64 done) override {
        run(OP_READLINK, done, [=, f = fs] { return f->readlink(path, buf, size); });
    }
    void link(const char* oldpath, const char* newpath, AsyncDone32 done) override {
        run(OP_LINK, done, [=, f = fs] { return f->link(oldpath, newpath); });
    }
    void rename(const char* oldpath, const char* newpath, AsyncDone32 done) override {
        run(OP_RENAME, done, [=, f = fs] { return f->rename(oldpath, newpath); });
    }
    void unlink(const char* path, AsyncDone32 done) override {
        run(OP_UNLINK, done, [=, f = fs] { return f->unlink(path); });
    }
    void chmod(const char* path, mode_t mode, AsyncDone32 done) override {
        run(OP_CHMOD, done, [=, f = fs] { return f->chmod(path, mode); });
    }
    void chown(const char* path, uid_t owner, gid_t group, AsyncDone32 done) override {
        run(OP_CHOWN, done, [=, f = fs] { return f->chown(path, owner, group); });
    }
    void lchown(const char* path, uid_t owner, gid_t group, AsyncDone32 done) override {
        run(OP_LCHOWN, done, [=, f = fs] { return f->lchown(path, owner, group); });
    }
    void statfs(const char* path, struct statfs* buf, AsyncDone32 done) override {
        run(OP_STATFS, done, [=, f = fs] { return f->statfs(path, buf); });
    }
    void statvfs(const char* path, struct statvfs* buf, AsyncDone32 done) override {
        run(OP_STATVFS, done, [=, f = fs] { return f->statvfs(path, buf); });
    }
    void stat(const char* path, struct stat* buf, AsyncDone32 done) override {
        run(OP_STAT, done, [=, f = fs] { return f->stat(path, buf); });
    }
    void lstat(const char* path, struct stat* buf, AsyncDone32 done) override {
        run(OP_LSTAT, done, [=, f = fs] { return f->lstat(path, buf); });
    }
    void access(const char* path, int mode, AsyncDone32 done) override {
        run(OP_ACCESS, done, [=, f = fs] { return f->access(path, mode); });
    }
    void truncate(const char* path, off_t length, AsyncDone32 done) override {
        run(OP_TRUNCATE, done, [=, f = fs] { return f->truncate(path, length); });
    }
    void utime(const char* path, const struct utimbuf* times, AsyncDone32 done) override {
        run(OP_UTIME, done, [=, f = fs] { return f->utime(path, times); });
    }
    // An array parameter is really a pointer, so the two timeval values are not copied into the
    // request and must outlive it.
    void utimes(const char* path, const struct timeval times[2], AsyncDone32 done) override {
        run(OP_UTIMES, done, [=, f = fs] { return f->utimes(path, times); });
    }
    void lutimes(const char* path, const struct timeval times[2], AsyncDone32 done) override {
        run(OP_LUTIMES, done, [=, f = fs] { return f->lutimes(path, times); });
    }
    void mknod(const char* path, mode_t mode, dev_t dev, AsyncDone32 done) override {
        run(OP_MKNOD, done, [=, f = fs] { return f->mknod(path, mode, dev); });
    }
    void sync(AsyncDone32 done) override { run(OP_SYNC, done, [f = fs] { return f->sync(); }); }
    // Lends the wrapped object; ownership stays with the view. Calls made on it bypass the ring
    // and run on the caller's thread.
    IFileSystem* native_handle() override { return fs; }
    void opendir(const char* path, AsyncDoneDir done) override {
        // Runs on the service's thread. A null DIR stays null, which do_callback reports as a
        // failure with opendir's errno; otherwise the new view takes over the DIR and reaches the
        // caller through the callback.
        run(OP_OPENDIR, done, [=, f = fs]() -> AsyncDIR* {
            DIR* d = f->opendir(path);
            return d ? new ExportAsAsyncDIR(d) : nullptr;
        });
    }

    void getxattr(const char* path, const char* name, void* value, size_t size, AsyncDone64 done) override {
        // The same early answer as for files: without attribute support in the wrapped file
        // system, nothing is posted.
        if (!xattr) return not_implemented(primary(), done);
        run(OP_GETXATTR, done, [=, x = xattr] { return x->getxattr(path, name, value, size); });
    }
    void lgetxattr(const char* path, const char* name, void* value, size_t size, AsyncDone64 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_LGETXATTR, done, [=, x = xattr] { return x->lgetxattr(path, name, value, size); });
    }
    void listxattr(const char* path, char* list, size_t size, AsyncDone64 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_LISTXATTR, done, [=, x = xattr] { return x->listxattr(path, list, size); });
    }
    void llistxattr(const char* path, char* list, size_t size, AsyncDone64 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_LLISTXATTR, done, [=, x = xattr] { return x->llistxattr(path, list, size); });
    }
    void setxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                  AsyncDone32 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_SETXATTR, done, [=, x = xattr] { return x->setxattr(path, name, value, size, flags); });
    }
    void lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                   AsyncDone32 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_LSETXATTR, done, [=, x = xattr] { return x->lsetxattr(path, name, value, size, flags); });
    }
    void removexattr(const char* path, const char* name, AsyncDone32 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_REMOVEXATTR, done, [=, x = xattr] { return x->removexattr(path, name); });
    }
    void lremovexattr(const char* path, const char* name, AsyncDone32 done) override {
        if (!xattr) return not_implemented(primary(), done);
        run(OP_LREMOVEXATTR, done, [=, x = xattr] { return x->lremovexattr(path, name); });
    }

    IFileSystem* const fs;           // owned
    IFileSystemXAttr* const xattr;   // the same object, or null

private:
    // One fixed base pointer for callbacks, so attribute results name the same view as the rest.
    Object* primary() { return static_cast<IAsyncFileSystem*>(this); }
    // A file the synchronous open returned, handed to the callback's receiver as a view.
    IAsyncFile* wrap(IFile* f) { return f ? new ExportAsAsyncFile(f, this) : nullptr; }
    template <typename T, typename Op>
    void run(uint32_t id, AsyncCallback<T> done, Op op) {
        post_request<T>(primary(), id, done, std::move(op));
    }
};

// Takes ownership of the file. A null file is tolerated by construction and deletion alone: a
// posted operation calls through the pointer unchecked.
IAsyncFile* export_as_async_file(IFile* file) { return new ExportAsAsyncFile(file, nullptr); }

// Takes ownership of the file system, which is deleted along with the view.
IAsyncFileSystem* export_as_async_fs(IFileSystem* fs) { return new ExportAsAsyncFS(fs); }

// Takes ownership of the directory; used for a DIR opened synchronously, while opendir on a file
// system view builds its own.
AsyncDIR* export_as_async_dir(DIR* dir) { return new ExportAsAsyncDIR(dir); }

}  // namespace fs
}  // namespace zelkor
