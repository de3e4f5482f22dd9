/*
 * Lets a test script one result and one errno, drive an interface, and then compare the calls that
 * came out the other side as text. An override turns its arguments into strings through the arg
 * overloads and passes them to Recorder::rec, which appends a Call, sets errno and returns the
 * scripted value for the override to cast to its own return type. Set ret and err before the call
 * and read calls after it; the same pair answers every operation until the test changes it.
 * Nothing here locks, so two threads must not record into one double at once.
 */
#pragma once

// Test doubles for the file-system layer: a recording file and a recording file system. They
// write every call they receive (operation name and arguments as 64-bit words) into `calls`,
// then answer with the scripted result and errno. Log lines are captured with LogCapture.

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "runtime/fs/filesystem.h"
#include "runtime/fs/forwardfs.h"
#include "tests/support/log_capture.h"

namespace zktest {

// Arguments are recorded as text: strings as they are, pointers as "p:<hex>", numbers in
// decimal, so that a table of expected calls reads plainly.
struct Call {
    // Overloads sharing a C++ name are told apart here, for instance "open" and "open3", or
    // "timeout" and "timeout_set".
    std::string op;
    std::vector<std::string> args;
    // The comparison is on text, so argument types do not matter (an int 2 equals a size_t 2),
    // while pointers match by address and not by what they point to.
    bool operator==(const Call& o) const { return op == o.op && args == o.args; }
};

// A plain const char* does not land here: its conversion to const void* ranks higher than the one
// to string_view. Overrides therefore wrap paths and names in std::string_view explicitly, or they
// would be recorded as addresses. That wrapping reads up to the terminator, so a null path must
// not be passed.
inline std::string arg(std::string_view s) { return std::string(s); }
// The longest text is "p:", 16 hex digits and the terminator, 19 bytes, so 32 are enough. A null
// pointer becomes "p:0".
inline std::string arg(const void* p) {
    char b[32];
    snprintf(b, sizeof(b), "p:%llx", (unsigned long long)reinterpret_cast<uintptr_t>(p));
    return b;
}
// The integral restriction keeps pointers out; without it this template would be an exact match
// for them and win over the const void* overload. Modes come out in decimal as well: 0644 is
// recorded as "420".
template <typename T>
std::enable_if_t<std::is_integral_v<T>, std::string> arg(T v) {
    return std::to_string(v);
}

// Lets GoogleTest print a mismatching Call readably, such as "readv(p:7f00, 2)". It must stay in
// the namespace of Call to be found by argument-dependent lookup.
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << c.op << "(";
    for (size_t i = 0; i < c.args.size(); i++) os << (i ? ", " : "") << c.args[i];
    return os << ")";
}

struct Recorder {
    // Grows in the order of arrival and is not cleared by the recorder, so a test that reuses a
    // double clears it or counts on from the earlier calls.
    std::vector<Call> calls;
    int64_t ret = 0;        // scripted result (pointer results: this value as an address)
    // Written to errno on each recorded call, so the default 0 resets errno instead of leaving it
    // alone.
    int err = 0;            // scripted errno
    // Incremented by the destructor, atomically: a test may delete on one thread (a service's)
    // and poll on another.
    int* deleted = nullptr;

    // The braced list converts the arguments from left to right, so args has the order of the
    // call; an operation without arguments gets an empty list.
    template <typename... A>
    int64_t rec(const char* op, A... a) {
        calls.push_back({op, {arg(a)...}});
        // Assigned after push_back, whose allocation could itself change errno.
        errno = err;
        return ret;
    }
    // With the default ret of 0 the result is a null pointer. Any other value is just an address:
    // it may be compared freely, but dereferenced or deleted only if the test stored the address
    // of a real object of that type in ret.
    template <typename P, typename... A>
    P* rec_ptr(const char* op, A... a) {
        return reinterpret_cast<P*>(uintptr_t(rec(op, a...)));
    }
};

// Implements only what IFile leaves without a default, so that the defaults show which
// operation they end in.
class RecordingFile : public zelkor::fs::IFile, public Recorder {
public:
    ~RecordingFile() override {
        // The release order pairs with an acquire load in the polling thread, which then also sees
        // what was written before the deletion. The counter must outlive this object; null means
        // nobody counts.
        if (deleted) __atomic_add_fetch(deleted, 1, __ATOMIC_RELEASE);
    }
    // The cast keeps the low 32 bits, so script a value that fits an int. Closing changes no
    // state: later calls are recorded and answered as before.
    int close() override { return int(rec("close")); }
    // Buffers and vectors are recorded by address and not touched. A scripted ret of 10 therefore
    // reports 10 bytes while buf keeps its old content.
    ssize_t read(void* buf, size_t count) override { return rec("read", buf, count); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return rec("readv", iov, iovcnt); }
    ssize_t write(const void* buf, size_t count) override { return rec("write", buf, count); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override { return rec("writev", iov, iovcnt); }
    // Shares ret with the byte counts: a file scripted to return 33 would also name a file system
    // at address 33.
    zelkor::fs::IFileSystem* filesystem() override { return rec_ptr<zelkor::fs::IFileSystem>("filesystem"); }
    ssize_t pread(void* buf, size_t count, off_t offset) override { return rec("pread", buf, count, offset); }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        return rec("preadv", iov, iovcnt, offset);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override { return rec("pwrite", buf, count, offset); }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return rec("pwritev", iov, iovcnt, offset);
    }
    off_t lseek(off_t offset, int whence) override { return rec("lseek", offset, whence); }
    int fsync() override { return int(rec("fsync")); }
    int fdatasync() override { return int(rec("fdatasync")); }
    int fchmod(mode_t mode) override { return int(rec("fchmod", mode)); }
    int fchown(uid_t owner, gid_t group) override { return int(rec("fchown", owner, group)); }
    // Leaves buf unfilled even when ret reports success, so a caller must not rely on its fields.
    int fstat(struct stat* buf) override { return int(rec("fstat", buf)); }
    int ftruncate(off_t length) override { return int(rec("ftruncate", length)); }
};

// Overrides every operation, defaulted ones included, so that a forwarded call shows exactly
// which variant arrived.
class FullRecordingFile final : public RecordingFile {
public:
    using IStream::timeout;
    int shutdown(int how) override { return int(rec("shutdown", how)); }
    ssize_t readv_modifiable(struct iovec* iov, int iovcnt) override { return rec("readv_modifiable", iov, iovcnt); }
    ssize_t writev_modifiable(struct iovec* iov, int iovcnt) override {
        return rec("writev_modifiable", iov, iovcnt);
    }
    // A scripted -1 arrives as the largest uint64_t value.
    uint64_t timeout() override { return uint64_t(rec("timeout")); }
    // The scripted result has nowhere to go here, but errno is still set from err.
    void timeout(uint64_t us) override { rec("timeout_set", us); }
    ssize_t preadv_modifiable(struct iovec* iov, int iovcnt, off_t offset) override {
        return rec("preadv_modifiable", iov, iovcnt, offset);
    }
    // The flags are recorded last, so a forwarder that drops them or picks preadv instead gives a
    // different Call.
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return rec("preadv2", iov, iovcnt, offset, flags);
    }
    ssize_t preadv2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return rec("preadv2_modifiable", iov, iovcnt, offset, flags);
    }
    ssize_t pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset) override {
        return rec("pwritev_modifiable", iov, iovcnt, offset);
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return rec("pwritev2", iov, iovcnt, offset, flags);
    }
    ssize_t pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return rec("pwritev2_modifiable", iov, iovcnt, offset, flags);
    }
    int posix_fadvise(off_t offset, off_t len, int advice) override {
        return int(rec("posix_fadvise", offset, len, advice));
    }
    int sync_file_range(off_t offset, off_t nbytes, unsigned int flags) override {
        return int(rec("sync_file_range", offset, nbytes, flags));
    }
    int fallocate(int mode, off_t offset, off_t len) override { return int(rec("fallocate", mode, offset, len)); }
    int fiemap(struct fiemap* map) override { return int(rec("fiemap", map)); }
    ssize_t reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b) override {
        return rec("reserved_iov_call", iov, iovcnt, a, b);
    }
    // Takes the argument of the requests it knows from the list, as a real file would.
    int vioctl(int request, va_list args) override {
        // The caller must pass a real int64_t for this request, since va_arg with a mismatched
        // type is undefined. For other requests the argument's type is unknown, so it stays unread
        // and only the request number is recorded.
        if (request == zelkor::fs::IOCTL_SET_SIZE) return int(rec("vioctl", request, va_arg(args, int64_t)));
        return int(rec("vioctl", request));
    }
    uint64_t native_handle() override { return uint64_t(rec("native_handle")); }
};

// A file system that records every call; with `xattr` it also answers extended attributes.
class RecordingFS : public zelkor::fs::IFileSystem, public zelkor::fs::IFileSystemXAttr, public Recorder {
public:
    using F = zelkor::fs::IFile;
    ~RecordingFS() override {
        if (deleted) __atomic_add_fetch(deleted, 1, __ATOMIC_RELEASE);
    }
    F* open(const char* path, int flags) override { return rec_ptr<F>("open", std::string_view(path), flags); }
    F* open(const char* path, int flags, mode_t mode) override {
        return rec_ptr<F>("open3", std::string_view(path), flags, mode);
    }
    F* creat(const char* path, mode_t mode) override { return rec_ptr<F>("creat", std::string_view(path), mode); }
    int mkdir(const char* path, mode_t mode) override { return int(rec("mkdir", std::string_view(path), mode)); }
    int rmdir(const char* path) override { return int(rec("rmdir", std::string_view(path))); }
    int symlink(const char* target, const char* linkpath) override {
        return int(rec("symlink", std::string_view(target), std::string_view(linkpath)));
    }
    // Although buf is a char pointer, it is recorded as an address: it is output memory and may
    // hold no string yet.
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        return rec("readlink", std::string_view(path), buf, size);
    }
    int link(const char* o, const char* n) override { return int(rec("link", std::string_view(o), std::string_view(n))); }
    int rename(const char* o, const char* n) override {
        return int(rec("rename", std::string_view(o), std::string_view(n)));
    }
    int unlink(const char* path) override { return int(rec("unlink", std::string_view(path))); }
    int chmod(const char* path, mode_t mode) override { return int(rec("chmod", std::string_view(path), mode)); }
    int chown(const char* path, uid_t o, gid_t g) override { return int(rec("chown", std::string_view(path), o, g)); }
    int lchown(const char* path, uid_t o, gid_t g) override { return int(rec("lchown", std::string_view(path), o, g)); }
    int statfs(const char* path, struct statfs* buf) override { return int(rec("statfs", std::string_view(path), buf)); }
    int statvfs(const char* path, struct statvfs* buf) override {
        return int(rec("statvfs", std::string_view(path), buf));
    }
    // stat also answers for the directories in `dirs` and the regular files in `files`, so
    // that a sub file system can be based on them.
    int stat(const char* path, struct stat* buf) override {
        // Recorded before the lists are searched, so listed paths show up in calls too, and errno
        // takes the value of err even when the answer is then 0.
        int64_t r = rec("stat", std::string_view(path), buf);
        for (auto& d : dirs) {
            // The match is on exact text: an entry "/a" does not answer for "/a/". A path in both
            // lists counts as a directory, because dirs is searched first.
            if (d == path) {
                // Only st_mode is written; the other fields keep what the caller had in them.
                buf->st_mode = S_IFDIR | 0755;
                return 0;
            }
        }
        for (auto& f : files) {
            if (f == path) {
                buf->st_mode = S_IFREG | 0644;
                return 0;
            }
        }
        // With the default ret of 0 an unlisted path also succeeds, with buf untouched. To make it
        // look missing, script ret = -1 and err = ENOENT.
        return int(r);
    }
    // Does not consult dirs or files; the answer is the scripted one.
    int lstat(const char* path, struct stat* buf) override { return int(rec("lstat", std::string_view(path), buf)); }
    int access(const char* path, int mode) override { return int(rec("access", std::string_view(path), mode)); }
    int truncate(const char* path, off_t len) override { return int(rec("truncate", std::string_view(path), len)); }
    int utime(const char* path, const struct utimbuf* t) override { return int(rec("utime", std::string_view(path), t)); }
    int utimes(const char* path, const struct timeval t[2]) override {
        return int(rec("utimes", std::string_view(path), t));
    }
    int lutimes(const char* path, const struct timeval t[2]) override {
        return int(rec("lutimes", std::string_view(path), t));
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        return int(rec("mknod", std::string_view(path), mode, dev));
    }
    int sync() override { return int(rec("sync")); }
    void* native_handle() override { return rec_ptr<void>("native_handle"); }
    zelkor::fs::DIR* opendir(const char* path) override {
        return rec_ptr<zelkor::fs::DIR>("opendir", std::string_view(path));
    }

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override {
        return rec("getxattr", std::string_view(path), std::string_view(name), value, size);
    }
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override {
        return rec("lgetxattr", std::string_view(path), std::string_view(name), value, size);
    }
    ssize_t listxattr(const char* path, char* list, size_t size) override {
        return rec("listxattr", std::string_view(path), list, size);
    }
    ssize_t llistxattr(const char* path, char* list, size_t size) override {
        return rec("llistxattr", std::string_view(path), list, size);
    }
    // The value is recorded by address and size, so its bytes cannot be checked from calls.
    int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        return int(rec("setxattr", std::string_view(path), std::string_view(name), value, size, flags));
    }
    int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        return int(rec("lsetxattr", std::string_view(path), std::string_view(name), value, size, flags));
    }
    int removexattr(const char* path, const char* name) override {
        return int(rec("removexattr", std::string_view(path), std::string_view(name)));
    }
    int lremovexattr(const char* path, const char* name) override {
        return int(rec("lremovexattr", std::string_view(path), std::string_view(name)));
    }

    // Read by stat alone; adding a path here does not make opendir or access treat it differently.
    std::vector<std::string> dirs;
    std::vector<std::string> files;
};

// The same without extended attributes, which ForwardFSBase does not offer.
class RecordingFSNoXAttr final : public zelkor::fs::ForwardFSBase<RecordingFS> {
public:
    using ForwardFSBase::ForwardFSBase;
};

}  // namespace zktest
