#pragma once

// Files and helpers for the tar tests: a file over a descriptor, an in-memory file that counts,
// delays and fails reads on request, a temporary directory, and the Python tarfile peer.

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/thread.h"

extern char** environ;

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
        for (size_t i = 0; i < n_copy; i++) {
            size_t at = size_t(offset) + i;
            static_cast<char*>(buf)[i] = at < data.size() ? data[at] : pattern(at);
        }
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

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zk-tar-XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
        }
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

// One member as the peer lists it.
struct PeerMember {
    uint64_t offset = 0, offset_data = 0, size = 0;
    char type = '0';
    std::string sha256, name;
    bool regular() const { return type == '0' || type == '7'; }
};

struct PeerListing {
    std::vector<PeerMember> members;
    uint64_t end = 0;
};

inline std::string python_path() {
    glob_t g;
    std::string found;
    if (glob("/root/.pyenv/versions/3.10.*/bin/python3.10", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        found = g.gl_pathv[0];
    }
    globfree(&g);
    return found;
}

inline std::string peer_script() {
    const char* env = getenv("ZK_SOURCE_DIR");
    return std::string(env && *env ? env : ZK_TEST_SOURCE_DIR) + "/tests/connector/tar/tar_peer.py";
}

inline std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Runs the peer with `args`; false with `why` when it cannot run or fails.
inline bool run_peer(const std::vector<std::string>& args, PeerListing* out, std::string* why) {
    std::string py = python_path();
    if (py.empty()) {
        *why = "CPython 3.10 is not installed";
        return false;
    }
    char tmpl[] = "/tmp/zk-tar-peer-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        *why = "mkstemp failed";
        return false;
    }
    std::string script = peer_script();
    std::vector<std::string> all = {py, "-I", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    pid_t pid;
    int rc = posix_spawn(&pid, py.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    std::string outp = tmpl;
    if (rc != 0) {
        unlink(tmpl);
        *why = "cannot start " + py;
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string text = read_file(outp);
    unlink(tmpl);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "peer failed with status " + std::to_string(status) + ": " + text;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    out->members.clear();
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string part;
        while (std::getline(ls, part, '\t')) f.push_back(part);
        if (f.size() == 2 && f[0] == "end") {
            out->end = std::stoull(f[1]);
        } else if (f.size() == 7 && f[0] == "member") {
            PeerMember m;
            m.offset = std::stoull(f[1]);
            m.offset_data = std::stoull(f[2]);
            m.type = f[3][0];
            m.size = std::stoull(f[4]);
            m.sha256 = f[5];
            m.name = unhex(f[6]);
            out->members.push_back(m);
        } else {
            *why = "unexpected peer line: " + line;
            return false;
        }
    }
    return true;
}

// The index entries that the peer's offsets imply for an archive.
inline std::vector<uint32_t> entries_from_listing(const PeerListing& l) {
    std::vector<uint32_t> e;
    uint64_t prev = 0;
    for (const PeerMember& m : l.members) {
        if (!m.regular()) continue;
        e.push_back(uint32_t((m.offset - prev) / 512));
        prev = m.offset;
    }
    e.push_back(uint32_t((l.end - prev) / 512));
    return e;
}

// Aborts the process when a test that could hang has not disarmed it in time.
class Watchdog {
public:
    explicit Watchdog(int seconds) : th_([this, seconds] {
        std::unique_lock<std::mutex> g(m_);
        if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
            fprintf(stderr, "watchdog: the test hung\n");
            abort();
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        th_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread th_;
};

}  // namespace tartest
