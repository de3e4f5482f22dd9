/*
 * Passes file operations straight to the C library and returns its results, with errno as the
 * failing call set it. PosixFS turns a path into a descriptor or directory stream and wraps it in
 * a new PosixFile or PosixDir, which the caller owns and deletes. The three classes share one
 * process-wide record of the calling thread, written through note_thread(). A test clears that
 * record, makes one call and then compares the stored thread with the one it expects.
 */
#pragma once

// A test file system over the kernel's, rooted at a directory: every path is joined to the root
// and handed to the C library on the calling thread. It stands in for the local file system in
// tests of the layers above it. Each call records the OS thread it ran on, so a test can tell
// where a forwarded call was made.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "runtime/fs/filesystem.h"

namespace zktest {

// The OS thread of the latest call into a PosixFS or one of its files (any thread may write it).
inline std::atomic<pthread_t> g_last_call_thread{};
// Overwrites the previous value, so only the latest recording call can be seen. Methods that don't
// call this leave the record as it was.
inline void note_thread() { g_last_call_thread.store(pthread_self()); }

// Keeps one entry read ahead: cur_ is the current entry, and null means the end of the directory
// or a failed read.
class PosixDir final : public zelkor::fs::DIR {
public:
    // Reads the first entry at once, so get() is valid before any call to next().
    explicit PosixDir(::DIR* d) : d_(d) { next(); }
    ~PosixDir() override { closedir(); }
    int closedir() override {
        int r = d_ ? ::closedir(d_) : 0;
        // Clearing the pointer makes a second closedir(), such as the destructor's, return 0
        // without closing the stream twice.
        d_ = nullptr;
        return r;
    }
    struct dirent* get() override { return cur_; }
    int next() override {
        note_thread();
        cur_ = d_ ? ::readdir(d_) : nullptr;
        // Gives 1 while there is an entry and 0 at the end, so it is never negative.
        return cur_ != nullptr;
    }
    // Repositioning alone would leave the old entry in cur_, so the entry at the new position is
    // read as well. The stream must still be open.
    void rewinddir() override { ::rewinddir(d_); next(); }
    void seekdir(long loc) override { ::seekdir(d_, loc); next(); }
    long telldir() override { return ::telldir(d_); }

private:
    ::DIR* d_;
    // Points into storage owned by the stream, so the entry must be used before the next read or
    // close.
    struct dirent* cur_ = nullptr;
};

class PosixFile final : public zelkor::fs::IFile {
public:
    // Takes over fd and closes it on destruction. The file system and the counter are only
    // borrowed, and the counter may be null.
    PosixFile(int fd, zelkor::fs::IFileSystem* fs, int* deleted) : fd_(fd), fs_(fs), deleted_(deleted) {}
    ~PosixFile() override {
        note_thread();
        if (fd_ >= 0) ::close(fd_);
        if (deleted_) ++*deleted_;
    }
    int close() override {
        note_thread();
        int r = ::close(fd_);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another open file.
        fd_ = -1;
        return r;
    }
    // The comma operator records the thread first and then returns the result of the system call,
    // which runs last.
    ssize_t read(void* b, size_t n) override { return note_thread(), ::read(fd_, b, n); }
    ssize_t readv(const struct iovec* v, int c) override { return note_thread(), ::readv(fd_, v, c); }
    ssize_t write(const void* b, size_t n) override { return note_thread(), ::write(fd_, b, n); }
    ssize_t writev(const struct iovec* v, int c) override { return note_thread(), ::writev(fd_, v, c); }
    zelkor::fs::IFileSystem* filesystem() override { return fs_; }
    ssize_t pread(void* b, size_t n, off_t o) override { return note_thread(), ::pread(fd_, b, n, o); }
    ssize_t preadv(const struct iovec* v, int c, off_t o) override { return note_thread(), ::preadv(fd_, v, c, o); }
    ssize_t pwrite(const void* b, size_t n, off_t o) override { return note_thread(), ::pwrite(fd_, b, n, o); }
    ssize_t pwritev(const struct iovec* v, int c, off_t o) override {
        return note_thread(), ::pwritev(fd_, v, c, o);
    }
    off_t lseek(off_t o, int w) override { return ::lseek(fd_, o, w); }
    int fsync() override { return ::fsync(fd_); }
    int fdatasync() override { return ::fdatasync(fd_); }
    int fchmod(mode_t m) override { return ::fchmod(fd_, m); }
    int fchown(uid_t u, gid_t g) override { return ::fchown(fd_, u, g); }
    int fstat(struct stat* b) override { return note_thread(), ::fstat(fd_, b); }
    int ftruncate(off_t l) override { return ::ftruncate(fd_, l); }
    uint64_t native_handle() override { return uint64_t(fd_); }

private:
    int fd_;
    zelkor::fs::IFileSystem* fs_;
    int* deleted_;
};

class PosixFS final : public zelkor::fs::IFileSystem {
public:
    explicit PosixFS(std::string root, int* deleted = nullptr) : root_(std::move(root)), deleted_(deleted) {}
    ~PosixFS() override {
        note_thread();
        if (deleted_) ++*deleted_;
    }
    // Joins as plain text: root "/tmp/t" and path "a/b" give "/tmp/t/a/b".
    std::string full(const char* p) const { return root_ + "/" + p; }

    zelkor::fs::IFile* open(const char* p, int flags) override { return open(p, flags, 0644); }
    zelkor::fs::IFile* open(const char* p, int flags, mode_t mode) override {
        note_thread();
        // The mode matters only when the flags create a file, and the process umask still applies
        // to it.
        int fd = ::open(full(p).c_str(), flags | O_CLOEXEC, mode);
        // Files opened here get no deletion counter, so the counter given to PosixFS counts only
        // the file system's own deletion.
        return fd < 0 ? nullptr : new PosixFile(fd, this, nullptr);
    }
    zelkor::fs::IFile* creat(const char* p, mode_t mode) override { return open(p, O_WRONLY | O_CREAT | O_TRUNC, mode); }
    int mkdir(const char* p, mode_t m) override { return note_thread(), ::mkdir(full(p).c_str(), m); }
    int rmdir(const char* p) override { return note_thread(), ::rmdir(full(p).c_str()); }
    // Only the link's own path is joined to the root; the target is stored exactly as given.
    int symlink(const char* t, const char* l) override { return ::symlink(t, full(l).c_str()); }
    ssize_t readlink(const char* p, char* b, size_t n) override { return ::readlink(full(p).c_str(), b, n); }
    int link(const char* o, const char* n) override { return ::link(full(o).c_str(), full(n).c_str()); }
    int rename(const char* o, const char* n) override { return ::rename(full(o).c_str(), full(n).c_str()); }
    int unlink(const char* p) override { return note_thread(), ::unlink(full(p).c_str()); }
    int chmod(const char* p, mode_t m) override { return ::chmod(full(p).c_str(), m); }
    int chown(const char* p, uid_t u, gid_t g) override { return ::chown(full(p).c_str(), u, g); }
    int lchown(const char* p, uid_t u, gid_t g) override { return ::lchown(full(p).c_str(), u, g); }
    int statfs(const char* p, struct statfs* b) override { return ::statfs(full(p).c_str(), b); }
    int statvfs(const char* p, struct statvfs* b) override { return ::statvfs(full(p).c_str(), b); }
    int stat(const char* p, struct stat* b) override { return note_thread(), ::stat(full(p).c_str(), b); }
    int lstat(const char* p, struct stat* b) override { return note_thread(), ::lstat(full(p).c_str(), b); }
    int access(const char* p, int m) override { return ::access(full(p).c_str(), m); }
    int truncate(const char* p, off_t l) override { return ::truncate(full(p).c_str(), l); }
    int utime(const char* p, const struct utimbuf* t) override { return note_thread(), ::utime(full(p).c_str(), t); }
    int utimes(const char* p, const struct timeval t[2]) override {
        return note_thread(), ::utimes(full(p).c_str(), t);
    }
    int lutimes(const char* p, const struct timeval t[2]) override {
        return note_thread(), ::lutimes(full(p).c_str(), t);
    }
    int mknod(const char* p, mode_t m, dev_t d) override { return note_thread(), ::mknod(full(p).c_str(), m, d); }
    // Flushes nothing: it records the thread and reports success.
    int sync() override { return note_thread(), 0; }
    zelkor::fs::DIR* opendir(const char* p) override {
        note_thread();
        ::DIR* d = ::opendir(full(p).c_str());
        return d ? new PosixDir(d) : nullptr;
    }

private:
    std::string root_;
    int* deleted_;
};

}  // namespace zktest
