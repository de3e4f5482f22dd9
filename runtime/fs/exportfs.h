#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>

#include "runtime/common/delegate.h"
#include "runtime/common/object.h"
#include "runtime/fs/filesystem.h"

// Export as asynchronous: ordinary OS threads (no vCPU) use the runtime's synchronous files, file
// systems and directories without blocking on them.
//
// The service: one process-wide request ring and one runtime thread that serves it. The thread
// that calls exportfs_init runs an event loop that takes requests in ring order and starts each
// in a coroutine of its own, where the synchronous operation blocks only that coroutine; requests
// therefore interleave and may complete in any order. When an operation returns, the caller's
// completion callback runs on the service's thread with an AsyncResult.
//
// The views: export_as_async_file / _fs / _dir wrap a synchronous object. Every operation of a
// view takes the synchronous call's arguments plus a completion callback, posts one request and
// returns; buffers, paths, iovec arrays and result records the arguments point to belong to the
// caller and must stay valid until its callback has run. Operations without an implementation
// (reserved_a to reserved_e, extended attributes of an object that has none) call back at once on
// the calling thread with operation all ones, ENOSYS and result -1, and post nothing.
//
// Threading:
// - exportfs_post and every view operation may be called from any OS thread, runtime or not.
// - Callbacks of queued operations run on the service's runtime thread, inside the request's
//   coroutine; a callback or operation that blocks the OS thread stalls the whole service.
// - Requests posted while the service is stopped wait in the ring and run, in order, once it is
//   started. The ring holds 65536 requests; a post into a full ring waits until a slot frees.
// - A view must not be deleted before every operation issued on it has called back.

namespace zelkor {
namespace fs {

class IAsyncFile;
class IAsyncFileSystem;
class AsyncDIR;

// The record a completion callback receives. It lives on the stack of the coroutine that
// completes the operation: read it only during the callback.
template <typename T>
struct AsyncResult {
    // The view the operation was issued on (for extended attributes, the file or file-system
    // view itself).
    Object* object;
    // The operation id (see the views below); all ones for an operation without implementation.
    uint32_t operation;
    // errno of a failed operation, 0 on success.
    int32_t error_number;
    // Failure is a negative number or a null pointer; operations that return nothing carry 0.
    T result;
};

// A completion callback: its return value below 0 means that the callback met an error, which is
// logged (ERROR "event notified, but got an error ") and has no other effect.
template <typename T>
using AsyncCallback = Delegate<int, AsyncResult<T>*>;
using AsyncDone64 = AsyncCallback<int64_t>;
using AsyncDone32 = AsyncCallback<int32_t>;
using AsyncDoneNone = AsyncCallback<uint8_t>;
using AsyncDoneFile = AsyncCallback<IAsyncFile*>;
using AsyncDoneDir = AsyncCallback<AsyncDIR*>;
using AsyncDoneEntry = AsyncCallback<struct dirent*>;

// A request: its function runs once with its context on the service's thread. A task whose
// function is null is the service's stop marker.
using ExportTask = Delegate<void>;

// ---------------------------------------------------------------------------------------------
// The service

// Starts the service on the calling runtime thread. `pool_capacity` 0 runs every request in a
// fresh coroutine (8 MiB stack); N > 0 keeps up to N idle coroutines for reuse. Every request
// runs on the calling vCPU. 0; -1 with ERROR and errno: ENOSYS (no runtime thread, "zelkor not
// initialized"), EALREADY (already running, "already inited"), EFAULT (no event loop).
int exportfs_init(uint32_t pool_capacity);
// Stops the service; must run on the thread that started it. Lets the loop start every request
// posted before the stop, waits until every started request has called back, then runs the
// requests posted meanwhile in the calling coroutine. 0; -1 ENOSYS with an ERROR line on an OS
// thread that is no runtime thread, or when the service is not running ("not inited yet").
int exportfs_fini();
// Puts a request into the ring. Any OS thread; never fails. While the ring is full the caller
// yields (its coroutine on a runtime thread, so that a consumer on the same vCPU can run; its OS
// thread otherwise) and tries again. Callers must not queue more than 65536 requests while the
// service is stopped: nothing would free a slot.
void exportfs_post(ExportTask task);

// Completes one operation on the service's thread: builds the AsyncResult (error_number from the
// current errno when `result` shows failure, with a DEBUG line), calls `done` when it is set, and
// logs an ERROR line when it returns a negative value.
void do_callback(Object* view, uint32_t operation, int64_t result, AsyncDone64 done);
void do_callback(Object* view, uint32_t operation, int32_t result, AsyncDone32 done);
void do_callback(Object* view, uint32_t operation, uint8_t result, AsyncDoneNone done);
void do_callback(Object* view, uint32_t operation, IAsyncFile* result, AsyncDoneFile done);
void do_callback(Object* view, uint32_t operation, AsyncDIR* result, AsyncDoneDir done);
void do_callback(Object* view, uint32_t operation, struct dirent* result, AsyncDoneEntry done);

// ---------------------------------------------------------------------------------------------
// Asynchronous interfaces. Each operation takes its synchronous counterpart's arguments and the
// completion callback, and returns nothing; the id its AsyncResult carries is in the comment.
// The slot order is fixed: the service's vocabulary.

class IAsyncBase : public Object {};

class IAsyncStream : public IAsyncBase {
public:
    virtual void close(AsyncDone32 done) = 0;                                              // 12
    virtual void read(void* buf, size_t count, AsyncDone64 done) = 0;                      // 1
    virtual void readv(const struct iovec* iov, int iovcnt, AsyncDone64 done) = 0;         // 2
    // Runs the plain readv; the caller's array is never changed.
    virtual void readv_modifiable(struct iovec* iov, int iovcnt, AsyncDone64 done) = 0;    // 2
    virtual void write(const void* buf, size_t count, AsyncDone64 done) = 0;               // 3
    virtual void writev(const struct iovec* iov, int iovcnt, AsyncDone64 done) = 0;        // 4
    virtual void writev_modifiable(struct iovec* iov, int iovcnt, AsyncDone64 done) = 0;   // 4
};

class IAsyncFile : public IAsyncStream {
public:
    // Answered at once: the file-system view that opened the file, or null.
    virtual IAsyncFileSystem* filesystem() = 0;
    virtual void pread(void* buf, size_t count, off_t offset, AsyncDone64 done) = 0;                        // 5
    virtual void preadv(const struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) = 0;           // 6
    virtual void preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) = 0;      // 6
    virtual void preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) = 0;  // 25
    // Calls this view's own preadv2.
    virtual void preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) = 0;
    virtual void pwrite(const void* buf, size_t count, off_t offset, AsyncDone64 done) = 0;                 // 7
    virtual void pwritev(const struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) = 0;          // 8
    virtual void pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset, AsyncDone64 done) = 0;     // 8
    virtual void pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) = 0;  // 26
    // Calls this view's own pwritev2.
    virtual void pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags, AsyncDone64 done) = 0;
    virtual void lseek(off_t offset, int whence, AsyncDone64 done) = 0;       // 9
    virtual void fsync(AsyncDone32 done) = 0;                                 // 10
    virtual void fdatasync(AsyncDone32 done) = 0;                             // 11
    virtual void fchmod(mode_t mode, AsyncDone32 done) = 0;                   // 13
    virtual void fchown(uid_t owner, gid_t group, AsyncDone32 done) = 0;      // 14
    virtual void fstat(struct stat* buf, AsyncDone32 done) = 0;               // 15
    virtual void ftruncate(off_t length, AsyncDone32 done) = 0;               // 16
    // No implementation: immediate ENOSYS.
    virtual void reserved_a(uint64_t a, uint64_t b, uint64_t c, AsyncDone32 done) = 0;
    virtual void reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b,
                                   AsyncDone64 done) = 0;                     // 21
    virtual void fallocate(int mode, off_t offset, off_t len, AsyncDone32 done) = 0;  // 19
    virtual void reserved_b(uint64_t a, uint64_t b, AsyncDone32 done) = 0;
    virtual void reserved_c(uint64_t a, AsyncDone32 done) = 0;
    // Blocks the calling OS thread until the service has run IFile::vioctl (id 22) and returns its
    // result, errno set when it failed. Called on the service's own thread it runs the request
    // in place. Called on another runtime thread it stalls that whole vCPU: meant for ordinary
    // threads. While the service is stopped it waits until the service runs the request.
    virtual int vioctl(int request, va_list args) = 0;
    virtual void reserved_d(uint64_t a, uint64_t b, uint64_t c, AsyncDone64 done) = 0;
    virtual void reserved_e(uint64_t a, uint64_t b, AsyncDone64 done) = 0;
};

class IAsyncFileXAttr {
public:
    virtual ~IAsyncFileXAttr() = default;
    virtual void fgetxattr(const char* name, void* value, size_t size, AsyncDone64 done) = 0;               // 30
    virtual void flistxattr(char* list, size_t size, AsyncDone64 done) = 0;                                 // 31
    virtual void fsetxattr(const char* name, const void* value, size_t size, int flags, AsyncDone32 done) = 0;  // 32
    virtual void fremovexattr(const char* name, AsyncDone32 done) = 0;                                      // 33
};

class IAsyncFileSystem : public IAsyncBase {
public:
    virtual void open(const char* path, int flags, AsyncDoneFile done) = 0;               // 64
    virtual void open(const char* path, int flags, mode_t mode, AsyncDoneFile done) = 0;  // 64
    virtual void creat(const char* path, mode_t mode, AsyncDoneFile done) = 0;            // 65
    virtual void mkdir(const char* path, mode_t mode, AsyncDone32 done) = 0;              // 66
    virtual void rmdir(const char* path, AsyncDone32 done) = 0;                           // 67
    virtual void symlink(const char* target, const char* linkpath, AsyncDone32 done) = 0; // 68
    virtual void readlink(const char* path, char* buf, size_t size, AsyncDone64 done) = 0;// 69
    virtual void link(const char* oldpath, const char* newpath, AsyncDone32 done) = 0;    // 70
    virtual void rename(const char* oldpath, const char* newpath, AsyncDone32 done) = 0;  // 71
    virtual void unlink(const char* path, AsyncDone32 done) = 0;                          // 72
    virtual void chmod(const char* path, mode_t mode, AsyncDone32 done) = 0;              // 73
    virtual void chown(const char* path, uid_t owner, gid_t group, AsyncDone32 done) = 0; // 74
    virtual void lchown(const char* path, uid_t owner, gid_t group, AsyncDone32 done) = 0;// 75
    virtual void statfs(const char* path, struct statfs* buf, AsyncDone32 done) = 0;      // 76
    virtual void statvfs(const char* path, struct statvfs* buf, AsyncDone32 done) = 0;    // 77
    virtual void stat(const char* path, struct stat* buf, AsyncDone32 done) = 0;          // 78
    virtual void lstat(const char* path, struct stat* buf, AsyncDone32 done) = 0;         // 79
    virtual void access(const char* path, int mode, AsyncDone32 done) = 0;                // 80
    virtual void truncate(const char* path, off_t length, AsyncDone32 done) = 0;          // 81
    virtual void utime(const char* path, const struct utimbuf* times, AsyncDone32 done) = 0;      // 84
    virtual void utimes(const char* path, const struct timeval times[2], AsyncDone32 done) = 0;   // 85
    virtual void lutimes(const char* path, const struct timeval times[2], AsyncDone32 done) = 0;  // 86
    virtual void mknod(const char* path, mode_t mode, dev_t dev, AsyncDone32 done) = 0;   // 87
    virtual void sync(AsyncDone32 done) = 0;                                              // 82
    // Answered at once: the wrapped file system.
    virtual IFileSystem* native_handle() = 0;
    virtual void opendir(const char* path, AsyncDoneDir done) = 0;                        // 83
};

class IAsyncFileSystemXAttr {
public:
    virtual ~IAsyncFileSystemXAttr() = default;
    virtual void getxattr(const char* path, const char* name, void* value, size_t size, AsyncDone64 done) = 0;   // 90
    virtual void lgetxattr(const char* path, const char* name, void* value, size_t size, AsyncDone64 done) = 0;  // 91
    virtual void listxattr(const char* path, char* list, size_t size, AsyncDone64 done) = 0;                     // 92
    virtual void llistxattr(const char* path, char* list, size_t size, AsyncDone64 done) = 0;                    // 93
    virtual void setxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                          AsyncDone32 done) = 0;                                                                  // 94
    virtual void lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags,
                           AsyncDone32 done) = 0;                                                                 // 95
    virtual void removexattr(const char* path, const char* name, AsyncDone32 done) = 0;                          // 96
    virtual void lremovexattr(const char* path, const char* name, AsyncDone32 done) = 0;                         // 97
};

class AsyncDIR : public Object {
public:
    virtual void closedir(AsyncDone32 done) = 0;         // 128
    // The entry points into the wrapped directory's own storage; null at the end.
    virtual void get(AsyncDoneEntry done) = 0;           // 129
    virtual void next(AsyncDone32 done) = 0;             // 130
    virtual void rewinddir(AsyncDoneNone done) = 0;      // 131
    virtual void seekdir(long loc, AsyncDoneNone done) = 0;  // 132
    virtual void telldir(AsyncDone64 done) = 0;          // 133
};

// ---------------------------------------------------------------------------------------------
// Views. Each takes a non-null object and owns it: deleting the view deletes the object, at once
// on a runtime thread, through the ring (on the service's thread, after every request posted
// before) on an ordinary thread. close and closedir close the object and delete nothing. No
// system call, no failure; any thread, whether or not the service runs.
//
// A file or directory view handed to an open, creat or opendir callback belongs to the
// callback's receiver. A file opened through a file-system view keeps a plain pointer to it:
// that view must outlive the uses of filesystem().

// The file's extended attributes are reachable through dynamic_cast<IAsyncFileXAttr*>.
IAsyncFile* export_as_async_file(IFile* file);
// Likewise dynamic_cast<IAsyncFileSystemXAttr*>.
IAsyncFileSystem* export_as_async_fs(IFileSystem* fs);
AsyncDIR* export_as_async_dir(DIR* dir);

}  // namespace fs
}  // namespace zelkor
