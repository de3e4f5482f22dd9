#pragma once

// What the tar tests and the benchmark share: a file over a descriptor, an in-memory file that
// counts its reads and delays, cuts short or fails them on request, and the interpreter of the
// tarfile peer.

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/thread.h"

#include "tests/support/python_peer.h"

namespace tartest {

// A read-write file over a descriptor it owns; write and read go through the VirtualFile cursor.
class FdFile : public zelkor::fs::VirtualFile {
public:
    explicit FdFile(int fd, std::atomic<int>* deleted = nullptr) : fd_(fd), deleted_(deleted) {}
    ~FdFile() override {
        if (fd_ >= 0) ::close(fd_);
        if (deleted_) ++*deleted_;
    }
    static FdFile* open(const std::string& path, int flags, std::atomic<int>* deleted = nullptr) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        return fd < 0 ? nullptr : new FdFile(fd, deleted);
    }
    int close() override {
        int r = fd_ < 0 ? 0 : ::close(fd_);
        fd_ = -1;
        return r;
    }
    zelkor::fs::IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override { return ::pread(fd_, buf, count, offset); }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return ::pwrite(fd_, buf, count, offset);
    }
    int fsync() override { return ::fsync(fd_); }
    int fdatasync() override { return ::fdatasync(fd_); }
    int fchmod(mode_t m) override { return ::fchmod(fd_, m); }
    int fchown(uid_t u, gid_t g) override { return ::fchown(fd_, u, g); }
    int fstat(struct stat* st) override { return ::fstat(fd_, st); }
    int ftruncate(off_t len) override { return ::ftruncate(fd_, len); }
    int fd() const { return fd_; }

protected:
    int fd_;
    std::atomic<int>* deleted_;
};

// An in-memory file. Reads are counted; they can be delayed (parking a coroutine, sleeping a
// plain thread), cut short, or made to fail from a given read on (errno `fail_errno`).
class MemFile : public zelkor::fs::VirtualFile {
public:
    MemFile() = default;
    explicit MemFile(std::string d) : data(std::move(d)) {}
    ~MemFile() override {
        if (deleted) ++*deleted;
    }
    int close() override {
        closes++;
        return 0;
    }
    zelkor::fs::IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        int n = ++preads;
        struct InFlight {
            std::atomic<int>& c;
            explicit InFlight(std::atomic<int>& c) : c(c) { ++c; }
            ~InFlight() { --c; }
        } guard(in_flight);
        {
            std::lock_guard<std::mutex> g(m);
            read_offsets.push_back(offset);
        }
        if (delay_us) {
            if (zelkor::current_thread()) zelkor::thread_usleep_for(delay_us);
            else std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        }
        if ((fail_from && n >= fail_from) || (fail_offset >= 0 && offset >= fail_offset)) {
            errno = fail_errno;
            return -1;
        }
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        size_t size = reported_size >= 0 ? size_t(reported_size) : data.size();
        if (size_t(offset) >= size) return 0;
        size_t n_copy = std::min(count, size - size_t(offset));
        if (max_read && n_copy > max_read) n_copy = max_read;
        size_t from_data = size_t(offset) < data.size() ? std::min(n_copy, data.size() - size_t(offset)) : 0;
        memcpy(buf, data.data() + offset, from_data);
        for (size_t i = from_data; i < n_copy; i++) static_cast<char*>(buf)[i] = pattern(size_t(offset) + i);
        return ssize_t(n_copy);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        if (fail_writes_from && ++writes >= fail_writes_from) {
            errno = ENOSPC;
            return -1;
        }
        if (data.size() < size_t(offset) + count) data.resize(size_t(offset) + count);
        memcpy(&data[size_t(offset)], buf, count);
        return ssize_t(count);
    }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int fstat(struct stat* st) override {
        if (fail_fstat) {
            errno = fail_fstat;
            return -1;
        }
        memset(st, 0, sizeof(*st));
        st->st_size = stat_size >= 0 ? stat_size : reported_size >= 0 ? reported_size : off_t(data.size());
        return 0;
    }
    int ftruncate(off_t len) override {
        data.resize(size_t(len));
        return 0;
    }
    // Bytes beyond `data` when the reported size is larger.
    static char pattern(size_t at) { return char('a' + at % 23); }

    std::string data;
    off_t reported_size = -1;   // fstat and reads see this size when >= 0
    off_t stat_size = -1;       // fstat alone reports this size when >= 0
    std::atomic<int> preads{0};
    std::atomic<int> in_flight{0};  // reads running now
    int writes = 0;
    int closes = 0;
    int fail_from = 0;          // reads from this one on (1-based) fail
    off_t fail_offset = -1;     // reads at or beyond this offset fail when >= 0
    int fail_errno = EIO;
    int fail_writes_from = 0;   // writes from this one on fail with ENOSPC
    int fail_fstat = 0;
    size_t max_read = 0;        // cuts every read to this many bytes when not 0
    uint64_t delay_us = 0;
    std::atomic<int>* deleted = nullptr;
    std::mutex m;
    std::vector<off_t> read_offsets;  // guarded by m
    std::vector<off_t> offsets() {
        std::lock_guard<std::mutex> g(m);
        return read_offsets;
    }
    int reads_at(off_t off) {
        std::lock_guard<std::mutex> g(m);
        return int(std::count(read_offsets.begin(), read_offsets.end(), off));
    }
};

// The interpreter whose tarfile is the peer.
using zktest::find_python;
inline std::string python_path() { return find_python(); }

}  // namespace tartest
