#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/common/iovector.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/net/net_fixture.h"
#include "tests/support/python_peer.h"
#include "tests/support/vcpu_fixture.h"

extern char** environ;

namespace zkrpc {

// A joinable coroutine running `fn` on the calling vCPU; joined at the latest on destruction.
class Co {
public:
    explicit Co(std::function<void()> fn) : fn_(std::move(fn)) {
        th_ = zelkor::thread_create(&entry, this, 0, 0, zelkor::JOINABLE);
        if (!th_) ADD_FAILURE() << "thread_create: " << strerror(errno);
    }
    ~Co() { join(); }
    Co(const Co&) = delete;
    Co& operator=(const Co&) = delete;
    void join() {
        if (th_) zelkor::thread_join(th_);
        th_ = nullptr;
    }
    zelkor::thread* th() const { return th_; }

private:
    static void* entry(void* self) {
        static_cast<Co*>(self)->fn_();
        return nullptr;
    }
    std::function<void()> fn_;
    zelkor::thread* th_ = nullptr;
};

// The runtime on the test's OS thread (epoll) in a temporary directory; descriptors must balance.
class RpcTest : public zknet::NetTest {
protected:
    std::string path(const std::string& name) const { return NetTest::path(name.c_str()); }
};

inline std::string to_hex(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}
inline std::string to_hex(const std::string& s) { return to_hex(s.data(), s.size()); }
inline std::string from_hex(const std::string& h) {
    std::string out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Little-endian hex of an integer of `bytes` bytes, as it lies on the wire.
inline std::string le_hex(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s += to_hex(reinterpret_cast<const char*>(&v) + i, 1);
    return s;
}
// The 40 header bytes written independently of RpcHeader.
inline std::string golden_header(uint32_t size, uint64_t function, uint64_t tag) {
    return "c795abe6025dde87" + le_hex(0, 4) + le_hex(size, 4) + le_hex(function, 8) + le_hex(tag, 8) + le_hex(0, 8);
}

inline zelkor::rpc::RpcHeader header_of(const std::string& hex) {
    zelkor::rpc::RpcHeader h;
    std::string raw = from_hex(hex);
    if (raw.size() == sizeof(h)) memcpy(&h, raw.data(), sizeof(h));
    return h;
}

inline std::string peer_script() {
    const char* env = getenv("ZK_SOURCE_DIR");
    std::string root = env && *env ? env : ZK_TEST_SOURCE_DIR;
    return root + "/tests/fakes/rpc_peer.py";
}

// The Python peer (tests/fakes/rpc_peer.py) as a child process; its stdout is read without
// blocking while the vCPU keeps running its coroutines.
class PyPeer {
public:
    explicit PyPeer(const std::vector<std::string>& args) {
        std::string python = zktest::find_python();
        if (python.empty()) return;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all = {python, "-I", peer_script()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~PyPeer() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    PyPeer(const PyPeer&) = delete;
    PyPeer& operator=(const PyPeer&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits (running the vCPU) for the next full line of output.
    bool line(std::string* l, int limit_ms = 10000) {
        bool got = zktest::run_until(
            [&] {
                pump();
                return buf_.find('\n') != std::string::npos;
            },
            limit_ms);
        if (!got) return false;
        size_t nl = buf_.find('\n');
        *l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
    }
    // Waits for the process to end and returns the rest of its output.
    std::string rest(int limit_ms = 20000) {
        int st;
        zktest::run_until(
            [&] {
                pump();
                return pid_ <= 0 || waitpid(pid_, &st, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
            },
            limit_ms);
        pump();
        std::string r = buf_;
        buf_.clear();
        return r;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    void pump() {
        char b[4096];
        ssize_t n;
        while (out_ >= 0 && (n = ::read(out_, b, sizeof(b))) > 0) buf_.append(b, size_t(n));
    }
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

// The Python peer as a server. `script` is the JSON of its connection steps ("" for echo).
class PyServer {
public:
    PyServer(const std::string& dir, const std::string& script, const std::string& unix_path = "")
        : record_(dir + "/record.txt"), peer_(args(dir, script, unix_path)) {
        std::string l;
        if (!peer_.started() || !peer_.line(&l) || l.rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "python rpc peer did not start: " << l;
            return;
        }
        port_ = uint16_t(std::stoi(l.substr(6)));
        ready_ = true;
    }
    bool ready() const { return ready_; }
    zelkor::net::EndPoint endpoint() const { return {zelkor::net::IPAddr("127.0.0.1"), port_}; }
    // The requests the server has read: {connection, header hex, payload hex} per line.
    struct Seen {
        int conn;
        std::string header;
        std::string payload;
    };
    std::vector<Seen> seen() const {
        std::vector<Seen> out;
        std::ifstream f(record_);
        Seen s;
        while (f >> s.conn >> s.header >> s.payload) out.push_back(s);
        return out;
    }
    // Waits (running the vCPU) until the server has read n requests.
    bool wait_seen(size_t n, int limit_ms = 10000) const {
        return zktest::run_until([&] { return seen().size() >= n; }, limit_ms);
    }

private:
    static std::vector<std::string> args(const std::string& dir, const std::string& script,
                                         const std::string& unix_path) {
        std::vector<std::string> a = {"server", "--record", dir + "/record.txt"};
        if (unix_path.empty()) {
            a.push_back("--tcp");
        } else {
            a.push_back("--unix");
            a.push_back(unix_path);
        }
        if (!script.empty()) {
            std::string file = dir + "/server-script.json";
            std::ofstream(file) << script;
            a.push_back("--script");
            a.push_back(file);
        }
        return a;
    }
    std::string record_;
    PyPeer peer_;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// A payload in a heap iovector with 4 free entries in front.
inline zelkor::iovector* payload_vector(const std::string& data) {
    zelkor::iovector* v = zelkor::new_iovector(32, 4, zelkor::IOAllocator::standard());
    if (!data.empty()) {
        v->push_back_more(data.size());
        v->view().memcpy_from(data.data(), data.size());
    }
    return v;
}
inline std::string contents(zelkor::iovector* v) {
    std::string s(v->view().sum(), '\0');
    v->view().memcpy_to(s.data(), s.size());
    return s;
}

}  // namespace zkrpc
