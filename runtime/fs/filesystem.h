#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>

#include "runtime/common/object.h"
#include "runtime/fs/stream.h"

// The POSIX records these interfaces take, declared at global scope so that the elaborated names
// below never declare new types inside zelkor::fs.
struct stat;
struct statfs;
struct statvfs;
struct utimbuf;
struct timeval;
struct fiemap;
struct dirent;

// Files, file systems and directory listings. Local files, object-store objects, tar members,
// data objects, sub-trees and the executor-forwarding wrappers implement these interfaces; code
// above this layer is written only against them.
//
// Every operation mirrors the POSIX call of the same name: same arguments, same results, failure
// as -1 (or null) with errno set; the interfaces log nothing. An operation that a class does not
// implement fails with -1 (or null) and ENOSYS. Whether a call may block the coroutine and
// whether an object may be used from several vCPUs is stated by each implementation.
//
// The order of the virtual operations is part of the contract: wrappers and the asynchronous
// export call them operation by operation.

namespace zelkor {
namespace fs {

class IFileSystem;

// Private control requests of IFile::ioctl; arguments are taken from the variable list in the
// order given. Forwarding wrappers pass every request through unchanged; a file that does not
// know a request leaves it to the default, which fails with ENOSYS. Two more requests travel
// through the layer unnamed: 3841 (two strings, a header name and its value, issued by the
// object-store client) and 3842 (one string, issued by the HTTP file handler); no file acts on
// them.
enum : int {
    // No argument. Switches an object-store file being written to multipart upload; a second
    // request returns 0 and changes nothing; EPERM when the file already has a size or was
    // opened for appending.
    IOCTL_MULTI_PART = 101,
    // int64_t size. Tells an open file the size of what it reads (known from a listing), so that
    // fstat and reads need no request of their own.
    IOCTL_SET_SIZE = 102,
    // uint64_t* out. Stores the CRC-64/ECMA checksum of the object, or all ones when unknown.
    IOCTL_GET_CRC64ECMA = 103,
    // uint64_t* out. Stores the checksum a read of the object has already reported, 0 when none
    // has; sends no request.
    IOCTL_KNOWN_CRC64ECMA = 104,
    // uint64_t. The checksum of the version of the object the file is to read (0: any): a reply
    // that reports another fails its read with EIO, as the object was replaced meanwhile.
    IOCTL_EXPECT_CRC64ECMA = 105,
    // std::string* out. Stores what a read of the object has seen of its identity (opaque text
    // of the object-store file, empty when nothing named one); sends no request.
    IOCTL_KNOWN_IDENTITY = 106,
    // const char*. The identity (as IOCTL_KNOWN_IDENTITY gave it) of the version the file is to
    // read (empty: any): a reply that names another fails its read with EIO.
    IOCTL_EXPECT_IDENTITY = 107,
    // No argument. Holds a size told with IOCTL_SET_SIZE against the object now, as the next read
    // would: 0 when the object bears it out (or no size is told), -1 EBADMSG when it does not
    // (every later read fails so too), or -1 with the errno of a read that could not tell.
    IOCTL_HOLD_SIZE = 108,
};

// A file. Defaults: the modifiable and flag-taking vector variants end in the plain vector
// operation (the flags are dropped); the optional operations fail with ENOSYS.
class IFile : public IStream {
public:
    // The file system that opened the file, or null.
    virtual IFileSystem* filesystem() = 0;

    virtual ssize_t pread(void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    // Default: preadv.
    virtual ssize_t preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset);
    // flags as for preadv2(2). Default: preadv, the flags dropped.
    virtual ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    // Default: preadv2.
    virtual ssize_t preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags);
    virtual ssize_t pwrite(const void* buf, size_t count, off_t offset) = 0;
    virtual ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) = 0;
    // Default: pwritev.
    virtual ssize_t pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset);
    // Default: pwritev, the flags dropped.
    virtual ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags);
    // Default: pwritev2.
    virtual ssize_t pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags);

    virtual off_t lseek(off_t offset, int whence) = 0;
    virtual int fsync() = 0;
    virtual int fdatasync() = 0;
    virtual int fchmod(mode_t mode) = 0;
    virtual int fchown(uid_t owner, gid_t group) = 0;
    virtual int fstat(struct stat* buf) = 0;
    virtual int ftruncate(off_t length) = 0;

    // Default for the following: -1 with ENOSYS.
    virtual int posix_fadvise(off_t offset, off_t len, int advice);
    virtual int sync_file_range(off_t offset, off_t nbytes, unsigned int flags);
    virtual int fallocate(int mode, off_t offset, off_t len);
    // The file's extent map, as the FS_IOC_FIEMAP request.
    virtual int fiemap(struct fiemap* map);
    // A reserved vectored operation that no file implements; wrappers pass it through.
    virtual ssize_t reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b);
    // Control requests (IOCTL_*). Implementations take their arguments from `args`; callers use
    // ioctl().
    virtual int vioctl(int request, va_list args);

    // The native object behind the file (a local file returns its descriptor). The default sets
    // ENOSYS and returns 0.
    virtual uint64_t native_handle();

    // Gathers the variable arguments and calls vioctl.
    int ioctl(int request, ...);
};

// Extended attributes of a file, a second interface that a file class adds by multiple
// inheritance. Reach it from an IFile with dynamic_cast<IFileXAttr*>, which yields null when
// the file offers none. Each operation is the Linux call of the same name on the file.
class IFileXAttr {
public:
    virtual ~IFileXAttr() = default;
    virtual ssize_t fgetxattr(const char* name, void* value, size_t size) = 0;
    virtual ssize_t flistxattr(char* list, size_t size) = 0;
    virtual int fsetxattr(const char* name, const void* value, size_t size, int flags) = 0;
    virtual int fremovexattr(const char* name) = 0;
};

class DIR;

// A file system. Paths are NUL-terminated byte strings, each operation is the POSIX call of the
// same name applied inside the file system. Files and directories it returns belong to the
// caller and do not keep the file system alive: delete them before it.
class IFileSystem : public Object {
public:
    virtual IFile* open(const char* path, int flags) = 0;
    virtual IFile* open(const char* path, int flags, mode_t mode) = 0;
    virtual IFile* creat(const char* path, mode_t mode) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual int rmdir(const char* path) = 0;
    virtual int symlink(const char* target, const char* linkpath) = 0;
    virtual ssize_t readlink(const char* path, char* buf, size_t size) = 0;
    virtual int link(const char* oldpath, const char* newpath) = 0;
    virtual int rename(const char* oldpath, const char* newpath) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int chmod(const char* path, mode_t mode) = 0;
    virtual int chown(const char* path, uid_t owner, gid_t group) = 0;
    virtual int lchown(const char* path, uid_t owner, gid_t group) = 0;
    virtual int statfs(const char* path, struct statfs* buf) = 0;
    virtual int statvfs(const char* path, struct statvfs* buf) = 0;
    virtual int stat(const char* path, struct stat* buf) = 0;
    virtual int lstat(const char* path, struct stat* buf) = 0;
    virtual int access(const char* path, int mode) = 0;
    virtual int truncate(const char* path, off_t length) = 0;
    virtual int utime(const char* path, const struct utimbuf* times) = 0;
    virtual int utimes(const char* path, const struct timeval times[2]) = 0;
    virtual int lutimes(const char* path, const struct timeval times[2]) = 0;
    virtual int mknod(const char* path, mode_t mode, dev_t dev) = 0;
    virtual int sync() = 0;
    // The object behind the file system. The default sets ENOSYS and returns null.
    virtual void* native_handle();
    virtual DIR* opendir(const char* path) = 0;
};

// Extended attributes by path, added to a file-system class by multiple inheritance; reach it
// with dynamic_cast<IFileSystemXAttr*>, null when the file system offers none.
class IFileSystemXAttr {
public:
    virtual ~IFileSystemXAttr() = default;
    virtual ssize_t getxattr(const char* path, const char* name, void* value, size_t size) = 0;
    virtual ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) = 0;
    virtual ssize_t listxattr(const char* path, char* list, size_t size) = 0;
    virtual ssize_t llistxattr(const char* path, char* list, size_t size) = 0;
    virtual int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) = 0;
    virtual int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) = 0;
    virtual int removexattr(const char* path, const char* name) = 0;
    virtual int lremovexattr(const char* path, const char* name) = 0;
};

// A directory listing. Entries have the layout of the Linux struct dirent.
class DIR : public Object {
public:
    virtual int closedir() = 0;
    // The current entry, or null when the listing is exhausted; valid until the next call on the
    // directory.
    virtual struct dirent* get() = 0;
    // Advances; 1 when there is a current entry afterwards, 0 at the end.
    virtual int next() = 0;
    // The current entry, then advances. At the end returns null without advancing.
    virtual struct dirent* readdir();
    virtual void rewinddir() = 0;
    // Takes only values that telldir of the same directory returned.
    virtual void seekdir(long loc) = 0;
    virtual long telldir() = 0;
    // The default sets ENOSYS and returns null.
    virtual void* native_handle();
};

}  // namespace fs
}  // namespace zelkor
