#pragma once

// A file system of in-memory files for the writers above IFileSystem/IFile: a file's bytes are
// visible at its path as soon as they are written (as on a local disk), a rename moves the file
// under another name at once, and its calls can be made to fail, come back short or take a random
// time, on script. Every pwrite is logged with its
// offset, length and the SHA-256 of its bytes, and the number of pwrites in flight at once is
// kept, so that a test can tell both what reached the file and how concurrently.
//
// Any thread may call at once. A slow pwrite sleeps outside the lock, as a coroutine when the
// caller is a runtime thread (so the other coroutines of its vCPU go on).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/thread.h"

namespace zktest {

inline std::string sha256_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        s.push_back(HEX[out[i] >> 4]);
        s.push_back(HEX[out[i] & 15]);
    }
    return s;
}

// Bytes that differ from one offset to the next, so that a shifted, lost or doubled piece shows.
inline std::string pattern_bytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = char(x);
    }
    return s;
}

struct WriteCall {
    std::string path;
    uint64_t offset = 0;
    uint64_t count = 0;
    int64_t result = 0;
    std::string sha;  // of the bytes handed in
};

class WriteFS final : public zelkor::fs::IFileSystem {
public:
    // --- script (consumed in call order, whichever file calls)
    void fail_next_open(int err) {
        std::lock_guard<std::mutex> g(mu_);
        open_err_ = err;
    }
    // The `nth` pwrite from now (1 = the next) fails with `err`, or comes back `short_by` bytes
    // short when err is 0.
    void fail_write(int nth, int err, uint64_t short_by = 0) {
        std::lock_guard<std::mutex> g(mu_);
        fail_write_at_ = writes_seen_ + nth;
        write_err_ = err;
        short_by_ = short_by;
    }
    void fail_next_rename(int err) {
        std::lock_guard<std::mutex> g(mu_);
        rename_err_ = err;
    }
    void fail_next_close(int err) {
        std::lock_guard<std::mutex> g(mu_);
        close_err_ = err;
    }
    // Every pwrite takes a random time in [min_us, max_us].
    void set_latency(uint64_t min_us, uint64_t max_us, unsigned seed) {
        std::lock_guard<std::mutex> g(mu_);
        min_us_ = min_us;
        max_us_ = max_us;
        rng_.seed(seed);
    }
    // pwrite takes the bytes without looking at them: no digest, no copy, no log entry (a sink for
    // benchmarks; latency and in-flight counts still apply).
    void set_discard(bool on) {
        std::lock_guard<std::mutex> g(mu_);
        discard_ = on;
    }
    // Files report themselves as character devices (which nobody may unlink for a writer).
    void set_device(bool on) {
        std::lock_guard<std::mutex> g(mu_);
        device_ = on;
    }

    // --- inspection
    bool exists(const std::string& path) const {
        std::lock_guard<std::mutex> g(mu_);
        return objects_.count(path) != 0;
    }
    std::string content(const std::string& path) const {
        std::lock_guard<std::mutex> g(mu_);
        auto it = objects_.find(path);
        return it == objects_.end() ? std::string("<missing>") : it->second->data;
    }
    // Every path that names a file, in order.
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        for (const auto& [p, o] : objects_) out.push_back(p);
        return out;
    }
    std::vector<WriteCall> writes() const {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    int max_in_flight() const {
        std::lock_guard<std::mutex> g(mu_);
        return max_in_flight_;
    }
    int opens() const {
        std::lock_guard<std::mutex> g(mu_);
        return opens_;
    }
    int open_files() const {
        std::lock_guard<std::mutex> g(mu_);
        return open_files_;
    }
    int closes() const {
        std::lock_guard<std::mutex> g(mu_);
        return closes_;
    }
    // Puts an object in place, as if written before.
    void seed(const std::string& path, std::string data) {
        std::lock_guard<std::mutex> g(mu_);
        objects_[path] = std::make_shared<Obj>(Obj{std::move(data), next_ino_++});
    }

    // --- IFileSystem
    zelkor::fs::IFile* open(const char* path, int flags) override { return open(path, flags, 0644); }
    zelkor::fs::IFile* open(const char* path, int flags, mode_t) override {
        std::lock_guard<std::mutex> g(mu_);
        opens_++;
        last_flags_ = flags;
        if (open_err_) {
            zelkor::set_errno(open_err_);
            open_err_ = 0;
            return nullptr;
        }
        auto& slot = objects_[path];
        if (slot && (flags & O_CREAT) && (flags & O_EXCL)) {
            zelkor::set_errno(EEXIST);
            return nullptr;
        }
        if (!slot) {
            if (!(flags & O_CREAT)) {
                objects_.erase(path);
                zelkor::set_errno(ENOENT);
                return nullptr;
            }
            slot = std::make_shared<Obj>(Obj{{}, next_ino_++});
        }
        if (flags & O_TRUNC) slot->data.clear();
        open_files_++;
        return new File(this, path, slot);
    }
    int unlink(const char* path) override {
        std::lock_guard<std::mutex> g(mu_);
        if (objects_.erase(path) == 0) return fail(ENOENT);
        unlinks_++;
        return 0;
    }
    int stat(const char* path, struct stat* buf) override { return lstat(path, buf); }
    int lstat(const char* path, struct stat* buf) override {
        std::lock_guard<std::mutex> g(mu_);
        auto it = objects_.find(path);
        if (it == objects_.end()) return fail(ENOENT);
        fill_stat(*it->second, buf);
        return 0;
    }
    int last_flags() const {
        std::lock_guard<std::mutex> g(mu_);
        return last_flags_;
    }
    int unlinks() const {
        std::lock_guard<std::mutex> g(mu_);
        return unlinks_;
    }

    zelkor::fs::IFile* creat(const char*, mode_t) override { return failp(); }
    int mkdir(const char*, mode_t) override { return fail(ENOSYS); }
    int rmdir(const char*) override { return fail(ENOSYS); }
    int symlink(const char*, const char*) override { return fail(ENOSYS); }
    ssize_t readlink(const char*, char*, size_t) override { return fail(ENOSYS); }
    int link(const char*, const char*) override { return fail(ENOSYS); }
    int rename(const char* from, const char* to) override {
        std::lock_guard<std::mutex> g(mu_);
        auto it = objects_.find(from);
        if (it == objects_.end()) return fail(ENOENT);
        if (rename_err_) {
            int e = rename_err_;
            rename_err_ = 0;
            return fail(e);
        }
        auto obj = it->second;
        objects_.erase(it);
        objects_[to] = std::move(obj);
        return 0;
    }
    int chmod(const char*, mode_t) override { return fail(ENOSYS); }
    int chown(const char*, uid_t, gid_t) override { return fail(ENOSYS); }
    int lchown(const char*, uid_t, gid_t) override { return fail(ENOSYS); }
    int statfs(const char*, struct statfs*) override { return fail(ENOSYS); }
    int statvfs(const char*, struct statvfs*) override { return fail(ENOSYS); }
    int access(const char*, int) override { return fail(ENOSYS); }
    int truncate(const char*, off_t) override { return fail(ENOSYS); }
    int utime(const char*, const struct utimbuf*) override { return fail(ENOSYS); }
    int utimes(const char*, const struct timeval[2]) override { return fail(ENOSYS); }
    int lutimes(const char*, const struct timeval[2]) override { return fail(ENOSYS); }
    int mknod(const char*, mode_t, dev_t) override { return fail(ENOSYS); }
    int sync() override { return 0; }
    zelkor::fs::DIR* opendir(const char*) override {
        zelkor::set_errno(ENOSYS);
        return nullptr;
    }

private:
    struct Obj {
        std::string data;
        uint64_t ino;
    };

    class File final : public zelkor::fs::VirtualFile {
    public:
        File(WriteFS* fs, std::string path, std::shared_ptr<Obj> obj) : fs_(fs), path_(std::move(path)), obj_(std::move(obj)) {}
        ~File() override {
            std::lock_guard<std::mutex> g(fs_->mu_);
            fs_->open_files_--;
        }
        int close() override {
            std::lock_guard<std::mutex> g(fs_->mu_);
            fs_->closes_++;
            if (fs_->close_err_) {
                int e = fs_->close_err_;
                fs_->close_err_ = 0;
                return fail(e);
            }
            return 0;
        }
        ssize_t pread(void* buf, size_t count, off_t offset) override {
            std::lock_guard<std::mutex> g(fs_->mu_);
            if (uint64_t(offset) >= obj_->data.size()) return 0;
            size_t n = std::min(count, obj_->data.size() - size_t(offset));
            memcpy(buf, obj_->data.data() + offset, n);
            return ssize_t(n);
        }
        ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
            uint64_t delay = 0;
            int err = 0;
            uint64_t short_by = 0;
            bool discard;
            {
                std::lock_guard<std::mutex> g(fs_->mu_);
                discard = fs_->discard_;
                int64_t seq = ++fs_->writes_seen_;
                if (fs_->max_us_ > 0) {
                    delay = std::uniform_int_distribution<uint64_t>(fs_->min_us_, fs_->max_us_)(fs_->rng_);
                }
                if (seq == fs_->fail_write_at_) {
                    err = fs_->write_err_;
                    short_by = fs_->short_by_;
                }
                fs_->in_flight_++;
                fs_->max_in_flight_ = std::max(fs_->max_in_flight_, fs_->in_flight_);
            }
            if (delay) {
                if (zelkor::current_thread()) {
                    zelkor::thread_usleep_for(delay);
                } else {
                    usleep(useconds_t(delay));
                }
            }
            std::string sha = discard ? std::string() : sha256_hex({static_cast<const char*>(buf), count});
            std::lock_guard<std::mutex> g(fs_->mu_);
            fs_->in_flight_--;
            if (discard && !err) return ssize_t(count);
            int64_t result = int64_t(count);
            if (err) {
                result = -1;
            } else {
                size_t n = count - std::min<size_t>(count, short_by);
                std::string& d = obj_->data;
                if (d.size() < uint64_t(offset) + n) d.resize(size_t(offset) + n, '\0');
                memcpy(&d[size_t(offset)], buf, n);
                result = int64_t(n);
            }
            fs_->log_.push_back({path_, uint64_t(offset), count, result, std::move(sha)});
            if (err) return fail(err);
            return result;
        }
        zelkor::fs::IFileSystem* filesystem() override { return fs_; }
        int fsync() override { return 0; }
        int fdatasync() override { return 0; }
        int fchmod(mode_t) override { return fail(ENOSYS); }
        int fchown(uid_t, gid_t) override { return fail(ENOSYS); }
        int fstat(struct stat* buf) override {
            std::lock_guard<std::mutex> g(fs_->mu_);
            fs_->fill_stat(*obj_, buf);
            return 0;
        }
        int ftruncate(off_t) override { return fail(ENOSYS); }

    private:
        WriteFS* fs_;
        std::string path_;
        std::shared_ptr<Obj> obj_;
    };

    static int fail(int e) {
        zelkor::set_errno(e);
        return -1;
    }
    static zelkor::fs::IFile* failp() {
        zelkor::set_errno(ENOSYS);
        return nullptr;
    }
    // Caller holds mu_.
    void fill_stat(const Obj& o, struct stat* buf) const {
        memset(buf, 0, sizeof(*buf));
        buf->st_dev = 7;
        buf->st_ino = ino_t(o.ino);
        buf->st_mode = (device_ ? S_IFCHR : S_IFREG) | 0644;
        buf->st_size = off_t(o.data.size());
    }

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Obj>> objects_;
    std::vector<WriteCall> log_;
    uint64_t next_ino_ = 100;
    int open_err_ = 0;
    int close_err_ = 0;
    int rename_err_ = 0;
    int64_t writes_seen_ = 0;
    int64_t fail_write_at_ = -1;
    int write_err_ = 0;
    uint64_t short_by_ = 0;
    uint64_t min_us_ = 0, max_us_ = 0;
    std::mt19937_64 rng_{1};
    bool device_ = false;
    bool discard_ = false;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    int opens_ = 0;
    int open_files_ = 0;
    int closes_ = 0;
    int unlinks_ = 0;
    int last_flags_ = 0;
};

}  // namespace zktest
