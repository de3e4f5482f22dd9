#pragma once

// A file system of in-memory objects whose calls can be made to fail, come back short or run
// slowly, on script, and which logs every call. It stands in for the object store or a local
// disk under the layers that read through IFileSystem/IFile, so that their retry, bounds and
// failure paths can be driven exactly.
//
// Objects are registered by path with a size; their bytes are a pattern computed from the
// offset (FaultFS::byte_at), so objects of hundreds of MiB cost no memory. Faults are queued per
// operation and consumed one per call, in call order, whichever file makes the call. Any thread
// may call at once (the executor-forwarding file system calls from its executor thread); a slow
// call sleeps without holding the lock, as a coroutine when the caller is a runtime thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/fs/filesystem.h"

namespace zktest {

enum class FsOp { OPEN, PREAD, FSTAT, IOCTL, DELETE_FILE };

// What happens to one call.
struct Fault {
    enum Kind { FAIL, SHORT, SLOW } kind;
    int err = 0;            // FAIL: -1 with this errno
    uint64_t bytes = 0;     // SHORT: at most this many bytes come back
    uint64_t delay_us = 0;  // SLOW: the call completes normally after this delay; FAIL: fails after it
    const std::atomic<bool>* until = nullptr;  // when set: the call first waits for it to become true

    static Fault fail(int e) { return {FAIL, e, 0, 0}; }
    static Fault fail_after(int e, uint64_t us) { return {FAIL, e, 0, us}; }
    static Fault fail_when(int e, const std::atomic<bool>* go) { return {FAIL, e, 0, 0, go}; }
    static Fault short_by(uint64_t n) { return {SHORT, 0, n, 0}; }
    static Fault slow(uint64_t us) { return {SLOW, 0, 0, us}; }
};

// One logged call. For PREAD offset/count are the call's, result what it returned; for IOCTL
// `count` is the request and `offset` its argument.
struct FsCall {
    FsOp op;
    std::string path;
    int64_t offset = 0;
    uint64_t count = 0;
    int64_t result = 0;
};

class FaultFS final : public zelkor::fs::IFileSystem {
public:
    FaultFS() = default;
    ~FaultFS() override;

    // The byte of every object at `offset`.
    static uint8_t byte_at(uint64_t offset) { return uint8_t((offset * 131) ^ (offset >> 17)); }
    // Registers (or replaces) an object of `size` pattern bytes.
    void add(const std::string& path, uint64_t size);
    // Queues faults for the next calls of `op`, one per call.
    void script(FsOp op, std::vector<Fault> faults);
    // Whether files answer IOCTL_SET_SIZE (else they refuse it with ENOSYS, as a local file).
    void set_ioctl_size_known(bool on);

    std::vector<FsCall> calls() const;
    std::vector<FsCall> calls(FsOp op) const;
    int count(FsOp op) const { return int(calls(op).size()); }
    // Faults of `op` not taken by a call yet.
    int queued(FsOp op) const;
    // Files open now.
    int open_files() const;
    void clear_log();

    zelkor::fs::IFile* open(const char* path, int flags) override;
    zelkor::fs::IFile* open(const char* path, int flags, mode_t mode) override;
    zelkor::fs::IFile* creat(const char* path, mode_t mode) override;
    int mkdir(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int symlink(const char* target, const char* linkpath) override;
    ssize_t readlink(const char* path, char* buf, size_t size) override;
    int link(const char* oldpath, const char* newpath) override;
    int rename(const char* oldpath, const char* newpath) override;
    int unlink(const char* path) override;
    int chmod(const char* path, mode_t mode) override;
    int chown(const char* path, uid_t owner, gid_t group) override;
    int lchown(const char* path, uid_t owner, gid_t group) override;
    int statfs(const char* path, struct statfs* buf) override;
    int statvfs(const char* path, struct statvfs* buf) override;
    int stat(const char* path, struct stat* buf) override;
    int lstat(const char* path, struct stat* buf) override;
    int access(const char* path, int mode) override;
    int truncate(const char* path, off_t length) override;
    int utime(const char* path, const struct utimbuf* times) override;
    int utimes(const char* path, const struct timeval times[2]) override;
    int lutimes(const char* path, const struct timeval times[2]) override;
    int mknod(const char* path, mode_t mode, dev_t dev) override;
    int sync() override;
    zelkor::fs::DIR* opendir(const char* path) override;

private:
    friend class FaultFile;
    // Takes the next fault of `op`, if one is queued. Caller holds mu_.
    bool next_fault(FsOp op, Fault* f);
    void log(const FsCall& c);
    // Runs the fault's delay (SLOW) outside the lock.
    static void pause(const Fault& f);

    mutable std::mutex mu_;
    std::map<std::string, uint64_t> sizes_;
    std::map<FsOp, std::deque<Fault>> faults_;
    std::vector<FsCall> log_;
    int open_files_ = 0;
    bool ioctl_size_known_ = true;
};

}  // namespace zktest
