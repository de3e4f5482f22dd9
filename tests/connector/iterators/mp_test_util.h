#pragma once

// Helpers of the multi-process listing tests: a private run directory per test (nothing under
// /var/run), a uuid of its own, a source iterator over a fixed list, and a spawned worker process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/iterators/mp_records.h"
#include "connector/objects/object_basic.h"

extern char** environ;

namespace zktest {

// A run directory of the test's own, set as the sockets' directory while alive.
class MpRunDir {
public:
    MpRunDir() {
        char tmpl[] = "/tmp/zk-mp-run.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir_ = tmpl;
        saved_ = mp_run_dir();
        set_mp_run_dir_for_testing(dir_ + "/");
    }
    ~MpRunDir() {
        set_mp_run_dir_for_testing(saved_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string slash() const { return dir_ + "/"; }

private:
    std::string dir_, saved_;
};

// A uuid no other test (or earlier run) uses.
inline std::string unique_uuid() {
    static std::atomic<int> n{0};
    return "t" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// Leaves at `path` what a service that died without its teardown leaves, or one that has bound
// its socket and does not listen yet: a socket file nobody listens on, which refuses every
// connect. 0, or the errno of the failure.
inline int leave_unserved_socket(const std::string& path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof(un.sun_path)) return ENAMETOOLONG;
    memcpy(un.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int e = ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) == 0 ? 0 : errno;
    ::close(fd);  // the file stays
    return e;
}

// A source over a list of keys: object i is "/b/k<i>" of size i + 1; with fail_after set, the
// listing-failure object (EIO) follows that many objects.
class ListSource final : public IDataObjectIterator {
public:
    explicit ListSource(int n, int fail_after = -1) : fail_after_(fail_after) {
        for (int i = 0; i < n; i++) items_.push_back("/b/k" + std::to_string(i));
    }
    int init() override { return 0; }
    IDataObject* next() override {
        if (fail_after_ >= 0 && taken_ == fail_after_) {
            taken_++;
            return new_list_failure_dataobject(EIO);
        }
        if (size_t(taken_) >= items_.size() || (fail_after_ >= 0 && taken_ > fail_after_)) return nullptr;
        int i = taken_++;
        return new_basic_dataobject(items_[size_t(i)], i + 1, "", nullptr);
    }
    void push(IDataObject* obj) override { delete obj; }

private:
    std::vector<std::string> items_;
    int taken_ = 0;
    const int fail_after_;
};

// A spawned process with its standard output on a pipe.
class Spawned {
public:
    explicit Spawned(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The worker's log lines, and a sanitizer's report or an abort's message, go to a file of
        // their own: the test reads stdout, and shows the end of this file when a worker fails.
        char tmpl[] = "/tmp/zk-mp-stderr.XXXXXX";
        const int err_fd = mkostemp(tmpl, O_CLOEXEC);
        if (err_fd >= 0) {
            err_path_ = tmpl;
            posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (err_fd >= 0) ::close(err_fd);
        fd_ = out[0];
    }
    ~Spawned() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
        if (!err_path_.empty()) ::unlink(err_path_.c_str());
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads until `line_prefix` appears at the start of a line, or end of output; false on timeout.
    bool read_until(const std::string& line_prefix, int limit_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            if (!line_prefix.empty() && has_line(line_prefix)) return true;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof(buf));
            if (n <= 0) return line_prefix.empty() || has_line(line_prefix);
            out_.append(buf, size_t(n));
        }
    }
    // Reads all output and reaps the process: its exit status, or -1 on timeout.
    int finish(int limit_ms) {
        if (!read_until("", limit_ms)) return -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void kill_now() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> r;
        size_t pos = 0;
        while (pos < out_.size()) {
            size_t nl = out_.find('\n', pos);
            if (nl == std::string::npos) break;
            std::string l = out_.substr(pos, nl - pos);
            if (l.compare(0, prefix.size(), prefix) == 0) r.push_back(l);
            pos = nl + 1;
        }
        return r;
    }
    const std::string& output() const { return out_; }
    // The last `max` bytes of what the process wrote to its standard error so far.
    std::string errors_tail(size_t max = 6000) const {
        std::string r;
        if (err_path_.empty()) return r;
        std::ifstream in(err_path_, std::ios::binary);
        r.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r.size() > max ? r.substr(r.size() - max) : r;
    }

private:
    bool has_line(const std::string& prefix) const { return !lines(prefix).empty(); }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
    std::string err_path_;  // the standard error's file; removed with this object
};

}  // namespace zktest
