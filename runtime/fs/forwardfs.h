#pragma once

#include "runtime/fs/filesystem.h"

// Decorators over files and file systems. A derived class overrides what it changes; every other
// operation reaches the wrapped object unchanged: same variant, same arguments, same result and
// errno. Wrappers add no logging and no state beyond the pointer and the ownership flag, and are
// as thread-safe as what they wrap.
//
// Each variant is forwarded to the same variant of the wrapped object, never to a sibling of the
// wrapper: a subclass that changes reading overrides every variant it wants to change.
//
// Not forwarded, so that the interface defaults apply: shutdown (0), both timeout operations
// (ENOSYS) and native_handle (ENOSYS). The file-system wrappers do not offer extended attributes.
//
// The wrapped object is not reference-counted: with ownership the wrapper is its only owner;
// without, the caller keeps it alive for as long as the wrapper.

namespace zelkor {
namespace fs {

// A direct subclass supplies close() and its own destructor; ForwardFileBase_Ownership does.
template <typename IFileBase = IFile>
class ForwardFileBase : public IFile {
public:
    explicit ForwardFileBase(IFileBase* file) : file(file) {}

    ssize_t read(void* buf, size_t count) override { return file->read(buf, count); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return file->readv(iov, iovcnt); }
    ssize_t readv_modifiable(struct iovec* iov, int iovcnt) override {
        return file->readv_modifiable(iov, iovcnt);
    }
    ssize_t write(const void* buf, size_t count) override { return file->write(buf, count); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override { return file->writev(iov, iovcnt); }
    ssize_t writev_modifiable(struct iovec* iov, int iovcnt) override {
        return file->writev_modifiable(iov, iovcnt);
    }
    IFileSystem* filesystem() override { return file->filesystem(); }
    ssize_t pread(void* buf, size_t count, off_t offset) override { return file->pread(buf, count, offset); }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return file->preadv(iov, iovcnt, offset);
    }
    ssize_t preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset) override {
        return file->preadv_modifiable(iov, iovcnt, offset);
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file->preadv2(iov, iovcnt, offset, flags);
    }
    ssize_t preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file->preadv2_modifiable(iov, iovcnt, offset, flags);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return file->pwrite(buf, count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return file->pwritev(iov, iovcnt, offset);
    }
    ssize_t pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset) override {
        return file->pwritev_modifiable(iov, iovcnt, offset);
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file->pwritev2(iov, iovcnt, offset, flags);
    }
    ssize_t pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return file->pwritev2_modifiable(iov, iovcnt, offset, flags);
    }
    off_t lseek(off_t offset, int whence) override { return file->lseek(offset, whence); }
    int fsync() override { return file->fsync(); }
    int fdatasync() override { return file->fdatasync(); }
    int fchmod(mode_t mode) override { return file->fchmod(mode); }
    int fchown(uid_t owner, gid_t group) override { return file->fchown(owner, group); }
    int fstat(struct stat* buf) override { return file->fstat(buf); }
    int ftruncate(off_t length) override { return file->ftruncate(length); }
    int posix_fadvise(off_t offset, off_t len, int advice) override {
        return file->posix_fadvise(offset, len, advice);
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return file->sync_file_range(offset, nbytes, flags);
    }
    int fallocate(int mode, off_t offset, off_t len) override { return file->fallocate(mode, offset, len); }
    int fiemap(struct fiemap* map) override { return file->fiemap(map); }
    ssize_t reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b) override {
        return file->reserved_iov_call(iov, iovcnt, a, b);
    }
    // The list is handed on as it came: the wrapped file consumes the caller's arguments.
    int vioctl(int request, va_list args) override { return file->vioctl(request, args); }

protected:
    IFileBase* file;
};

// close() and destruction reach the wrapped file only when `ownership` is set.
template <typename IFileBase = IFile>
class ForwardFileBase_Ownership : public ForwardFileBase<IFileBase> {
public:
    ForwardFileBase_Ownership(IFileBase* file, bool ownership)
        : ForwardFileBase<IFileBase>(file), ownership(ownership) {}
    ~ForwardFileBase_Ownership() override {
        if (ownership && this->file) delete this->file;
    }
    // A non-owning wrapper leaves the file open so that one file can be viewed through several
    // wrappers and closed once by its owner.
    int close() override { return ownership ? this->file->close() : 0; }

protected:
    bool ownership;
};

template <typename IFileSystemBase = IFileSystem>
class ForwardFSBase : public IFileSystem {
public:
    explicit ForwardFSBase(IFileSystemBase* fs) : fs(fs) {}

    IFile* open(const char* path, int flags) override { return fs->open(path, flags); }
    IFile* open(const char* path, int flags, mode_t mode) override { return fs->open(path, flags, mode); }
    IFile* creat(const char* path, mode_t mode) override { return fs->creat(path, mode); }
    int mkdir(const char* path, mode_t mode) override { return fs->mkdir(path, mode); }
    int rmdir(const char* path) override { return fs->rmdir(path); }
    int symlink(const char* target, const char* linkpath) override { return fs->symlink(target, linkpath); }
    ssize_t readlink(const char* path, char* buf, size_t size) override { return fs->readlink(path, buf, size); }
    int link(const char* oldpath, const char* newpath) override { return fs->link(oldpath, newpath); }
    int rename(const char* oldpath, const char* newpath) override { return fs->rename(oldpath, newpath); }
    int unlink(const char* path) override { return fs->unlink(path); }
    int chmod(const char* path, mode_t mode) override { return fs->chmod(path, mode); }
    int chown(const char* path, uid_t owner, gid_t group) override { return fs->chown(path, owner, group); }
    int lchown(const char* path, uid_t owner, gid_t group) override { return fs->lchown(path, owner, group); }
    int statfs(const char* path, struct statfs* buf) override { return fs->statfs(path, buf); }
    int statvfs(const char* path, struct statvfs* buf) override { return fs->statvfs(path, buf); }
    int stat(const char* path, struct stat* buf) override { return fs->stat(path, buf); }
    int lstat(const char* path, struct stat* buf) override { return fs->lstat(path, buf); }
    int access(const char* path, int mode) override { return fs->access(path, mode); }
    int truncate(const char* path, off_t length) override { return fs->truncate(path, length); }
    int utime(const char* path, const struct utimbuf* times) override { return fs->utime(path, times); }
    int utimes(const char* path, const struct timeval times[2]) override { return fs->utimes(path, times); }
    int lutimes(const char* path, const struct timeval times[2]) override { return fs->lutimes(path, times); }
    int mknod(const char* path, mode_t mode, dev_t dev) override { return fs->mknod(path, mode, dev); }
    int sync() override { return fs->sync(); }
    DIR* opendir(const char* path) override { return fs->opendir(path); }

protected:
    IFileSystemBase* fs;
};

// Files opened through an owning wrapper must be deleted before it.
template <typename IFileSystemBase = IFileSystem>
class ForwardFSBase_Ownership : public ForwardFSBase<IFileSystemBase> {
public:
    ForwardFSBase_Ownership(IFileSystemBase* fs, bool ownership)
        : ForwardFSBase<IFileSystemBase>(fs), ownership(ownership) {}
    ~ForwardFSBase_Ownership() override {
        if (ownership && this->fs) delete this->fs;
    }

protected:
    bool ownership;
};

}  // namespace fs
}  // namespace zelkor
