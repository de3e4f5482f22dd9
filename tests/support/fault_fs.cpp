/*
 * Serves read-only files that exist only as a path and a size, with contents computed from the
 * offset, and makes chosen calls fail, fall short or wait. Tests register files with add() and
 * queue faults per operation with script(); each open, pread and fstat takes the next fault queued
 * for its kind. Calls on files are logged for the test to inspect. One mutex, mu_, guards the
 * sizes, faults, log and open count, and is released before a fault's pause so that a held call
 * does not block others.
 */
#include "tests/support/fault_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "runtime/common/current.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/thread.h"

namespace zktest {

namespace {
// Gives the many unsupported operations a one-line body; they are not logged.
int enosys() {
    zelkor::set_errno(ENOSYS);
    return -1;
}
}  // namespace

// Keeps the size it was opened with, so a later add() for the same path does not affect it. Its
// methods and destructor use the FaultFS, which must therefore outlive every open file.
class FaultFile final : public zelkor::fs::VirtualReadOnlyFile {
public:
    FaultFile(FaultFS* fs, std::string path, uint64_t size) : fs_(fs), path_(std::move(path)), size_(size) {}
    // Deletion, not close(), is what undoes the count made in open().
    ~FaultFile() override {
        std::lock_guard<std::mutex> g(fs_->mu_);
        fs_->open_files_--;
        fs_->log({FsOp::DELETE_FILE, path_, 0, 0, 0});
    }
    int close() override { return 0; }

    ssize_t pread(void* buf, size_t count, off_t offset) override {
        Fault f{};
        bool faulty;
        {
            // The lock covers only taking the fault. Held through the pause, it would stop every
            // other call, including the ones a test uses to look at the state.
            std::lock_guard<std::mutex> g(fs_->mu_);
            faulty = fs_->next_fault(FsOp::PREAD, &f);
        }
        if (faulty) FaultFS::pause(f);
        ssize_t r;
        // Kept aside and stored in errno last, after the locking and logging.
        int err = 0;
        if (faulty && f.kind == Fault::FAIL) {
            r = -1;
            err = f.err;
        } else if (offset < 0) {
            r = -1;
            err = EINVAL;
        } else {
            // The offset is compared first because the subtraction would wrap around beyond the
            // end. With size 100, offset 90 and count 20, n is 10; at offset 100 it is 0, meaning
            // end of file.
            uint64_t n = uint64_t(offset) >= size_ ? 0 : std::min<uint64_t>(count, size_ - uint64_t(offset));
            // A SHORT fault can only reduce the count: with bytes at 4, the 10 above become 4.
            if (faulty && f.kind == Fault::SHORT) n = std::min(n, f.bytes);
            auto* p = static_cast<uint8_t*>(buf);
            // Each byte depends only on its absolute offset, so a test can check any piece without
            // knowing how the reads were split.
            for (uint64_t i = 0; i < n; i++) p[i] = FaultFS::byte_at(uint64_t(offset) + i);
            r = ssize_t(n);
        }
        {
            // Logged after the pause, with the result, so a held read is absent from the log until
            // it finishes. open and fstat log before they pause.
            std::lock_guard<std::mutex> g(fs_->mu_);
            fs_->log({FsOp::PREAD, path_, int64_t(offset), count, int64_t(r)});
        }
        if (r < 0) zelkor::set_errno(err);
        return r;
    }

    int fstat(struct stat* st) override {
        Fault f{};
        bool faulty;
        {
            std::lock_guard<std::mutex> g(fs_->mu_);
            faulty = fs_->next_fault(FsOp::FSTAT, &f);
            fs_->log({FsOp::FSTAT, path_, 0, 0, faulty && f.kind == Fault::FAIL ? -1 : 0});
        }
        if (faulty) FaultFS::pause(f);
        if (faulty && f.kind == Fault::FAIL) {
            zelkor::set_errno(f.err);
            return -1;
        }
        *st = {};
        st->st_mode = S_IFREG | 0644;
        st->st_size = off_t(size_);
        return 0;
    }

    int vioctl(int request, va_list args) override {
        // The argument is fetched only for the request known to carry one, as reading a missing
        // variadic argument is undefined. The value is logged but does not change size_.
        int64_t arg = request == zelkor::fs::IOCTL_SET_SIZE ? va_arg(args, int64_t) : 0;
        bool known;
        {
            std::lock_guard<std::mutex> g(fs_->mu_);
            known = fs_->ioctl_size_known_ && request == zelkor::fs::IOCTL_SET_SIZE;
            fs_->log({FsOp::IOCTL, path_, arg, uint64_t(request), known ? 0 : -1});
        }
        return known ? 0 : enosys();
    }

private:
    FaultFS* fs_;
    std::string path_;
    uint64_t size_;
};

FaultFS::~FaultFS() = default;

// Adding a known path replaces its size for later opens.
void FaultFS::add(const std::string& path, uint64_t size) {
    std::lock_guard<std::mutex> g(mu_);
    sizes_[path] = size;
}

// Faults are appended, so repeated calls add up, and each is used once, in order.
void FaultFS::script(FsOp op, std::vector<Fault> faults) {
    std::lock_guard<std::mutex> g(mu_);
    for (const Fault& f : faults) faults_[op].push_back(f);
}

void FaultFS::set_ioctl_size_known(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    ioctl_size_known_ = on;
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<FsCall> FaultFS::calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

std::vector<FsCall> FaultFS::calls(FsOp op) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<FsCall> out;
    for (const FsCall& c : log_) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

int FaultFS::open_files() const {
    std::lock_guard<std::mutex> g(mu_);
    return open_files_;
}

// Zero after a run shows that every fault scripted for `op` was used.
int FaultFS::queued(FsOp op) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = faults_.find(op);
    return it == faults_.end() ? 0 : int(it->second.size());
}

void FaultFS::clear_log() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

// The caller must hold mu_. When nothing is queued, *f is left as it was.
bool FaultFS::next_fault(FsOp op, Fault* f) {
    auto it = faults_.find(op);
    if (it == faults_.end() || it->second.empty()) return false;
    *f = it->second.front();
    it->second.pop_front();
    return true;
}

// The caller must hold mu_; it is a std::mutex, so locking it again here would deadlock.
void FaultFS::log(const FsCall& c) { log_.push_back(c); }

// Waits first for the flag, if there is one, checking about every millisecond, and then for the
// delay. A runtime thread sleeps through the runtime, because the standard sleep would block the
// OS thread beneath it. Call it without mu_ held.
void FaultFS::pause(const Fault& f) {
    while (f.until && !f.until->load()) {
        if (zelkor::current_thread()) {
            zelkor::thread_usleep_for(1000);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (f.delay_us == 0) return;
    if (zelkor::current_thread()) {
        zelkor::thread_usleep_for(f.delay_us);
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(f.delay_us));
    }
}

zelkor::fs::IFile* FaultFS::open(const char* path, int flags) { return open(path, flags, 0); }

zelkor::fs::IFile* FaultFS::open(const char* path, int flags, mode_t) {
    Fault f{};
    bool faulty;
    uint64_t size = 0;
    bool exists;
    {
        std::lock_guard<std::mutex> g(mu_);
        faulty = next_fault(FsOp::OPEN, &f);
        auto it = sizes_.find(path);
        exists = it != sizes_.end();
        if (exists) size = it->second;
        // Must match the failure checks below: only an open that will return a file may be
        // counted, since only a file's deletion lowers the count. The count rises before the
        // pause, so a held open already shows in open_files().
        bool ok = (!faulty || f.kind != Fault::FAIL) && exists && (flags & O_ACCMODE) == O_RDONLY;
        log({FsOp::OPEN, path, 0, 0, ok ? 0 : -1});
        if (ok) open_files_++;
    }
    if (faulty) pause(f);
    // A scripted failure comes first, then a missing path, then a mode other than read-only.
    if (faulty && f.kind == Fault::FAIL) {
        zelkor::set_errno(f.err);
        return nullptr;
    }
    if (!exists) {
        zelkor::set_errno(ENOENT);
        return nullptr;
    }
    if ((flags & O_ACCMODE) != O_RDONLY) {
        zelkor::set_errno(EROFS);
        return nullptr;
    }
    // The caller owns the file and must delete it.
    return new FaultFile(this, path, size);
}

zelkor::fs::IFile* FaultFS::creat(const char*, mode_t) {
    zelkor::set_errno(EROFS);
    return nullptr;
}
int FaultFS::mkdir(const char*, mode_t) { return enosys(); }
int FaultFS::rmdir(const char*) { return enosys(); }
int FaultFS::symlink(const char*, const char*) { return enosys(); }
ssize_t FaultFS::readlink(const char*, char*, size_t) { return enosys(); }
int FaultFS::link(const char*, const char*) { return enosys(); }
int FaultFS::rename(const char*, const char*) { return enosys(); }
int FaultFS::unlink(const char*) { return enosys(); }
int FaultFS::chmod(const char*, mode_t) { return enosys(); }
int FaultFS::chown(const char*, uid_t, gid_t) { return enosys(); }
int FaultFS::lchown(const char*, uid_t, gid_t) { return enosys(); }
int FaultFS::statfs(const char*, struct statfs*) { return enosys(); }
int FaultFS::statvfs(const char*, struct statvfs*) { return enosys(); }
// Answers straight from the registered sizes: unlike fstat, it takes no fault and writes no log
// entry.
int FaultFS::stat(const char* path, struct stat* st) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sizes_.find(path);
    if (it == sizes_.end()) {
        zelkor::set_errno(ENOENT);
        return -1;
    }
    *st = {};
    st->st_mode = S_IFREG | 0644;
    st->st_size = off_t(it->second);
    return 0;
}
int FaultFS::lstat(const char* path, struct stat* st) { return stat(path, st); }
int FaultFS::access(const char*, int) { return enosys(); }
int FaultFS::truncate(const char*, off_t) { return enosys(); }
int FaultFS::utime(const char*, const struct utimbuf*) { return enosys(); }
int FaultFS::utimes(const char*, const struct timeval[2]) { return enosys(); }
int FaultFS::lutimes(const char*, const struct timeval[2]) { return enosys(); }
int FaultFS::mknod(const char*, mode_t, dev_t) { return enosys(); }
// Succeeds because there is nothing to write back.
int FaultFS::sync() { return 0; }
zelkor::fs::DIR* FaultFS::opendir(const char*) {
    zelkor::set_errno(ENOSYS);
    return nullptr;
}

}  // namespace zktest
