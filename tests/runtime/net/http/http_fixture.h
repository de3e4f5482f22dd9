/*
 * Gives HTTP tests real peers to talk to without an outside network. The peers run on OS threads
 * and listen on loopback ports that the kernel picks, so a test builds a peer, reads its port and
 * connects to it. Control goes back the other way through atomic flags: a stop flag is polled in
 * short waits, and the thread is joined before what it used is closed. What a peer records for the
 * test is read through atomics or under a mutex. The file system class and the shell helper serve
 * the same tests, one by feeding the file handler from disk, the other by running command-line
 * clients.
 */
#pragma once

// Peers and helpers of the HTTP client and server tests (and of the HTTP benchmark):
// - LocalFs: a read-only file system over a real directory, for the file handler.
// - ScriptedPeer: a blocking HTTP/1.1 peer on its own OS thread that answers each request with
//   what a script returns, and counts the connections it accepted.
// - ServerThread: the project's own HTTP server on an OS thread of its own (a vCPU), so that
//   blocking peers (curl, raw sockets) can talk to it from the test's thread.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/estring.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/server.h"
#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/thread/thread.h"

namespace zkhttp {

// ---------------------------------------------------------------------------------------------
// A read-only file system over the directory `root`. Paths are opened relative to it without
// any checks of their own: the file handler alone must keep requests inside.

class LocalFile final : public zelkor::fs::VirtualReadOnlyFile {
public:
    // Takes over the descriptor, which is closed with this object or by an earlier close().
    explicit LocalFile(int fd) : fd_(fd) {}
    ~LocalFile() override { close(); }
    int close() override {
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a second close() do nothing, so the destructor may follow an explicit close
        // without hitting a descriptor number that has since been reused.
        fd_ = -1;
        return 0;
    }
    // Reads at a given offset and leaves the descriptor's own position alone, so readers of one
    // file do not disturb each other.
    ssize_t pread(void* buf, size_t count, off_t offset) override { return ::pread(fd_, buf, count, offset); }
    int fstat(struct stat* st) override { return ::fstat(fd_, st); }

private:
    int fd_;
};

class LocalFs final : public zelkor::fs::IFileSystem {
public:
    explicit LocalFs(const std::string& root) : root_(root) {}
    // Returns a new LocalFile on success, or nullptr with errno set. With root "/srv" and path
    // "a/b.txt" it opens "/srv/a/b.txt".
    zelkor::fs::IFile* open(const char* path, int flags) override {
        std::string full = root_ + "/" + path;
        // O_CLOEXEC keeps the descriptor out of child processes such as those run() starts.
        int fd = ::open(full.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st;
        // A directory can be opened read-only without an error, so the type has to be checked on
        // the open descriptor; anything but a regular file is refused.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            // Set after the close, which could otherwise overwrite errno.
            errno = EISDIR;
            return nullptr;
        }
        return new LocalFile(fd);
    }
    zelkor::fs::IFile* open(const char* path, int flags, mode_t) override { return open(path, flags); }
    zelkor::fs::IFile* creat(const char*, mode_t) override { return nosys<zelkor::fs::IFile*>(); }
    int mkdir(const char*, mode_t) override { return nosys<int>(); }
    int rmdir(const char*) override { return nosys<int>(); }
    int symlink(const char*, const char*) override { return nosys<int>(); }
    ssize_t readlink(const char*, char*, size_t) override { return nosys<ssize_t>(); }
    int link(const char*, const char*) override { return nosys<int>(); }
    int rename(const char*, const char*) override { return nosys<int>(); }
    int unlink(const char*) override { return nosys<int>(); }
    int chmod(const char*, mode_t) override { return nosys<int>(); }
    int chown(const char*, uid_t, gid_t) override { return nosys<int>(); }
    int lchown(const char*, uid_t, gid_t) override { return nosys<int>(); }
    int statfs(const char*, struct statfs*) override { return nosys<int>(); }
    int statvfs(const char*, struct statvfs*) override { return nosys<int>(); }
    int stat(const char*, struct stat*) override { return nosys<int>(); }
    int lstat(const char*, struct stat*) override { return nosys<int>(); }
    int access(const char*, int) override { return nosys<int>(); }
    int truncate(const char*, off_t) override { return nosys<int>(); }
    int utime(const char*, const struct utimbuf*) override { return nosys<int>(); }
    int utimes(const char*, const struct timeval*) override { return nosys<int>(); }
    int lutimes(const char*, const struct timeval*) override { return nosys<int>(); }
    int mknod(const char*, mode_t, dev_t) override { return nosys<int>(); }
    int sync() override { return nosys<int>(); }
    zelkor::fs::DIR* opendir(const char*) override { return nosys<zelkor::fs::DIR*>(); }

private:
    // Common answer of the operations that are not supported: errno is ENOSYS and the result is
    // the failure value of the return type.
    template <typename T>
    static T nosys() {
        errno = ENOSYS;
        // Pointers need a branch of their own, because T(-1) would give a non-null pointer that
        // callers take for success.
        if constexpr (std::is_pointer_v<T>) {
            return nullptr;
        } else {
            return T(-1);
        }
    }
    std::string root_;
};

// ---------------------------------------------------------------------------------------------
// Blocking socket helpers (for peers on plain OS threads).

inline int listen_loopback(uint16_t* port) {
    // Returns the listening descriptor and stores its port in host byte order. On failure it
    // returns -1 and leaves *port as it was.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The port stays 0 from the zeroed structure, so the kernel picks a free one and tests running
    // side by side do not collide; getsockname then tells which it was.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns a connected blocking descriptor that the caller must close, or -1 when nobody accepts on
// the port.
inline int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};  // no read in a test waits longer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Repeats send() because a single call may take just a part of the bytes. False means that the
// connection failed midway and some bytes may already be out; an empty string succeeds without a
// send.
inline bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += size_t(w);
    }
    return true;
}

// Everything until the peer closes (or 5 s of silence). *closed tells whether it did close.
inline std::string read_until_close(int fd, bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            // An orderly end gives 0 and a reset gives ECONNRESET, and both count as closed. A
            // receive timeout sets another errno and so reports false. The result is tested first
            // because errno means nothing when recv returned 0.
            if (closed) *closed = r == 0 || errno == ECONNRESET;
            return out;
        }
        out.append(buf, size_t(r));
    }
}

// ---------------------------------------------------------------------------------------------
// A scripted HTTP peer.

struct PeerRequest {
    int conn = 0;  // index of the connection it came on (accept order)
    std::string method, target, version, head;
    std::map<std::string, std::string> headers;  // names lower-cased; the last of equal names
    std::string body;
    // Takes the name in lower case, as the keys are stored; "Host" would not be found, "host"
    // would.
    bool has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

// What a script returns. Empty bytes with close unset leave the client waiting on an open
// connection, and empty bytes with close set drop it without an answer.
struct PeerReply {
    std::string bytes;      // sent as they stand
    bool close = false;     // close the connection after sending
};

// One thread runs the whole peer: it accepts, reads, parses and calls the script, so a script that
// blocks holds up the other connections too. The script runs on that thread, and what it shares
// with the test needs its own synchronisation.
class ScriptedPeer {
public:
    using Script = std::function<PeerReply(const PeerRequest&, int n)>;  // n: requests so far

    // The socket listens before the thread starts, so the port can be used as soon as the
    // constructor returns; early connections wait in the backlog.
    explicit ScriptedPeer(Script s) : script_(std::move(s)) {
        listen_fd_ = listen_loopback(&port);
        th_ = std::thread([this] { loop(); });
    }
    ~ScriptedPeer() { stop(); }
    // May be called more than once. The join comes before the sockets are closed because the
    // thread uses conns_ without a lock until it ends.
    void stop() {
        stop_.store(true);
        if (th_.joinable()) th_.join();
        for (auto& c : conns_) ::close(c.fd);
        conns_.clear();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // Closes every open connection from the peer's side (makes idle pooled ones stale) and
    // returns once they are closed.
    void close_all() {
        // The round is read before the flag is raised; read afterwards, it could already include
        // this round and the wait would not end. The peer's thread must be running, since nothing
        // else advances the counter.
        int before = close_rounds_.load();
        close_all_.store(true);
        while (close_rounds_.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int accepts() const { return accepts_.load(); }
    // Hands out a copy made under the lock, so the test can walk it while the peer goes on
    // recording.
    std::vector<PeerRequest> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return reqs_;
    }
    size_t request_count() {
        std::lock_guard<std::mutex> g(mu_);
        return reqs_.size();
    }
    // Times at which requests were complete, body included, in the same order as requests(): entry
    // i of one belongs to entry i of the other.
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard<std::mutex> g(mu_);
        return arrivals_;
    }

    // Whatever is passed in extra must be whole header lines with their line ends, as in ok("hi",
    // "X-A: 1\r\n"); the blank line follows directly. For "hi" the length line says 2.
    static std::string ok(const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

    uint16_t port = 0;

private:
    // A descriptor of -1 marks a connection that is closed but not yet removed. Bytes that do not
    // form a whole request yet stay in the string between receives.
    struct Conn {
        int fd;
        int index;
        std::string in;
    };

    void loop() {
        while (!stop_.load()) {
            // Clearing the flag and testing it are one step, so a request raised meanwhile is kept
            // for the next pass. The counter moves after the closes because close_all() returns on
            // seeing it.
            if (close_all_.exchange(false)) {
                for (auto& c : conns_) ::close(c.fd);
                conns_.clear();
                close_rounds_.fetch_add(1);
            }
            std::vector<pollfd> pfds;
            // Slot 0 is the listening socket and slot i + 1 belongs to conns_[i]; the loop below
            // relies on this mapping.
            pfds.push_back({listen_fd_, POLLIN, 0});
            for (auto& c : conns_) pfds.push_back({c.fd, POLLIN, 0});
            // The 10 ms limit bounds how long an idle peer takes to notice stop_ or close_all_.
            if (::poll(pfds.data(), pfds.size(), 10) <= 0) continue;
            if (pfds[0].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The new connection goes at the end of conns_ and has no slot in pfds, so its
                // first read waits for the next pass. The counter's old value becomes its index:
                // the first connection is 0.
                if (fd >= 0) conns_.push_back({fd, accepts_.fetch_add(1), {}});
            }
            for (size_t i = 1; i < pfds.size(); i++) {
                // Hang-ups and errors are also passed to recv, whose result then leads to the
                // close below.
                if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Conn& c = conns_[i - 1];
                char buf[65536];
                ssize_t r = ::recv(c.fd, buf, sizeof(buf), 0);
                if (r <= 0) {
                    ::close(c.fd);
                    // Marked, not erased: removing the element here would shift the later ones
                    // away from their poll slots.
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, size_t(r));
                // One receive may bring several pipelined requests, so they are served until the
                // rest is incomplete or a reply closed the connection.
                while (c.fd >= 0 && serve_one(c)) {
                }
            }
            // With the poll slots done with, the closed connections can be dropped and the order
            // of the others kept.
            std::vector<Conn> alive;
            for (auto& c : conns_) {
                if (c.fd >= 0) alive.push_back(std::move(c));
            }
            conns_.swap(alive);
        }
    }

    // Serves the first complete request in c.in; false when none is complete.
    bool serve_one(Conn& c) {
        // Parsing starts from the first byte on each call. Until the request is whole nothing is
        // taken out of c.in, so a false return just means trying again after the next receive.
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        PeerRequest req;
        req.conn = c.index;
        req.head = c.in.substr(0, end + 4);
        size_t line_end = c.in.find("\r\n");
        std::string line = c.in.substr(0, line_end);
        // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at
        // 3 and 6, which gives two characters from position 4.
        size_t s1 = line.find(' '), s2 = line.rfind(' ');
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        req.version = line.substr(s2 + 1);
        size_t p = line_end + 2;
        // The end offset is that of the last header's own line end, so the last header moves p to
        // end + 2 and stops the loop; a head without headers starts there already.
        while (p < end) {
            size_t e = c.in.find("\r\n", p);
            std::string h = c.in.substr(p, e - p);
            size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            for (auto& ch : name) ch = char(tolower(ch));
            std::string value = colon + 1 < h.size() ? h.substr(colon + 1) : "";
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            req.headers[name] = value;
            p = e + 2;
        }
        size_t body_start = end + 4;
        size_t consumed;
        // A Transfer-Encoding header selects chunked parsing whatever its value, and comes before
        // Content-Length.
        if (req.headers.count("transfer-encoding")) {
            size_t q = body_start;
            for (;;) {
                size_t le = c.in.find("\r\n", q);
                if (le == std::string::npos) return false;
                // Sizes are hexadecimal. For "3\r\nabc\r\n" counted from q, the line end is at 1,
                // the data starts at 3, and the next size line starts at 1 + 2 + 3 + 2 = 8.
                size_t n = std::stoul(c.in.substr(q, le - q), nullptr, 16);
                if (n == 0) {
                    size_t fin = c.in.find("\r\n", le + 2);
                    if (fin == std::string::npos) return false;
                    consumed = fin + 2;
                    break;
                }
                // Waits for the data and its closing line end together, so the next size line is
                // looked for in the right place.
                if (c.in.size() < le + 2 + n + 2) return false;
                req.body.append(c.in, le + 2, n);
                q = le + 2 + n + 2;
            }
        } else {
            // Without a length the request has no body and ends with its head.
            size_t n = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
            if (c.in.size() < body_start + n) return false;
            req.body = c.in.substr(body_start, n);
            consumed = body_start + n;
        }
        // What stays behind is the start of the next request on this connection.
        c.in.erase(0, consumed);
        int n;
        {
            // Recorded before the script runs, so the first request is called with n = 1 and is
            // already visible to request_count(). The lock ends with this block, which lets a
            // script call requests() without a deadlock.
            std::lock_guard<std::mutex> g(mu_);
            reqs_.push_back(req);
            arrivals_.push_back(std::chrono::steady_clock::now());
            n = int(reqs_.size());
        }
        PeerReply reply = script_(req, n);
        if (!reply.bytes.empty()) send_all(c.fd, reply.bytes);
        if (reply.close) {
            ::close(c.fd);
            c.fd = -1;
            return false;
        }
        return true;
    }

    Script script_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> close_all_{false};
    // Counts finished closing rounds; close_all() waits for it to change.
    std::atomic<int> close_rounds_{0};
    std::atomic<int> accepts_{0};
    std::vector<Conn> conns_;  // owned by the peer's thread
    // Guards reqs_ and arrivals_, which are written together.
    std::mutex mu_;
    std::vector<PeerRequest> reqs_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::thread th_;
};

// ---------------------------------------------------------------------------------------------
// A peer that answers one connection in timed steps: it reads the request head (and a body of
// Content-Length bytes), then sends each step's bytes after the step's delay, then holds the
// connection open until it is stopped. done() tells that every step went out.

class SlowPeer {
public:
    // The delay starts when the previous step has been sent, not when the request came: delays of
    // 50 and 100 put the second step about 150 ms after the head.
    struct Step {
        int delay_ms;
        std::string bytes;
    };

    explicit SlowPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
        listen_fd_ = listen_loopback(&port);
        th_ = std::thread([this] { run(); });
    }
    // The thread polls the listening socket, so that is closed after the join.
    ~SlowPeer() {
        stop_.store(true);
        if (th_.joinable()) th_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    bool done() const { return done_.load(); }

    uint16_t port = 0;

private:
    void run() {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waits for a client in short polls, since a plain accept would leave the destructor
        // hanging when no client comes.
        while (!stop_.load() && ::poll(&p, 1, 10) <= 0) {
        }
        if (stop_.load()) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
            if (r <= 0) break;
            in.append(buf, size_t(r));
        }
        for (auto& step : steps_) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.delay_ms);
            // Sleeping a millisecond at a time lets a long delay be cut short by the destructor.
            while (!stop_.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (stop_.load() || !send_all(fd, step.bytes)) break;
        }
        done_.store(true);
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::close(fd);
    }

    std::vector<Step> steps_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false}, done_{false};
    std::thread th_;
};

// ---------------------------------------------------------------------------------------------
// The project's HTTP server on its own vCPU thread. `setup` runs there before serving (register
// handlers); connections are counted.

class ServerThread {
public:
    using Setup = std::function<void(zelkor::net::http::HTTPServer*)>;

    // With a certificate and key (PEM texts) the server speaks HTTPS.
    explicit ServerThread(Setup setup, uint64_t head_timeout_us = ~uint64_t(0), std::string cert = "",
                          std::string key = "", uint64_t connection_limit = zelkor::net::DEFAULT_CONNECTION_LIMIT)
        : cert_(std::move(cert)), key_(std::move(key)), connection_limit_(connection_limit) {
        // The arguments are captured by value because the thread goes on using them after the
        // constructor has returned.
        th_ = std::thread([this, setup, head_timeout_us] { run(setup, head_timeout_us); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ready_.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServerThread() { stop(); }
    void stop() {
        stop_.store(true);
        if (th_.joinable()) th_.join();
    }
    // Total accepted since the start; it does not go down when connections end.
    int connections() const { return connections_.load(); }
    // Connections whose handler is running now.
    int live() const { return live_.load(); }
    // Becomes true once the HTTP server has been deleted, which includes waiting for its
    // connections. It stays false when the runtime could not be initialised.
    bool stopped_cleanly() const { return stopped_.load(); }

    uint16_t port = 0;

private:
    // The handler returns when the connection is finished, so live_ covers its whole life, idle
    // time between requests included.
    int on_connection(zelkor::net::ISocketStream* s) {
        connections_.fetch_add(1);
        live_.fetch_add(1);
        int r = http_->handle_connection(s);
        live_.fetch_sub(1);
        return r;
    }

    void run(const Setup& setup, uint64_t head_timeout_us) {
        // A function-local static runs its initialiser once per process, even with several servers
        // starting on different threads, so the engine is registered a single time.
        static const bool registered = [] {
            zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
            return true;
        }();
        (void)registered;
        if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
            // Releases the constructor at once instead of leaving it to its five-second limit;
            // port is still 0 then.
            ready_.store(true);
            return;
        }
        http_ = zelkor::net::http::new_http_server();
        http_->head_timeout_us = head_timeout_us;
        // Handlers are registered before the accept loop starts, so the first request already
        // finds them.
        setup(http_);
        zelkor::net::ISocketServer* tcp = zelkor::net::new_tcp_socket_server();
        zelkor::net::TLSContext* ctx = nullptr;
        if (!cert_.empty()) {
            ctx = zelkor::net::new_tls_context(cert_.c_str(), key_.c_str(), nullptr);
            // From here tcp is the TLS server around the plain one, and the calls below are the
            // same for both kinds.
            tcp = zelkor::net::new_tls_server(ctx, tcp, true);
        }
        tcp->set_connection_limit(connection_limit_);
        int one = 1;
        tcp->setsockopt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        tcp->bind(zelkor::net::EndPoint(zelkor::net::IPAddr("127.0.0.1"), 0));
        tcp->listen();
        zelkor::net::EndPoint ep;
        tcp->getsockname(ep);
        // Written before ready_ is set and read by the test after it has seen ready_, which is
        // what makes a plain integer enough here.
        port = ep.port;
        tcp->set_handler(zelkor::net::ISocketServer::Handler::bind<&ServerThread::on_connection>(this));
        tcp->start_loop(false);
        ready_.store(true);
        while (!stop_.load()) zelkor::thread_usleep(zelkor::deadline_after(2000));
        // Accepting stops first, so no new connection can reach the HTTP server while it is being
        // deleted.
        tcp->stop_loop();
        delete http_;  // shuts live connections down and waits for their loops
        stopped_.store(true);
        delete tcp;
        // Let the connection coroutines finish disposing of their streams.
        for (int i = 0; i < 100; i++) zelkor::thread_yield();
        // Goes after the server and the streams that may still use it; for plain HTTP it is null
        // and the delete does nothing.
        delete ctx;
        zelkor::fini();
    }

    std::string cert_, key_;
    uint64_t connection_limit_;
    zelkor::net::http::HTTPServer* http_ = nullptr;
    std::atomic<bool> ready_{false}, stop_{false}, stopped_{false};
    std::atomic<int> connections_{0}, live_{0};
    std::thread th_;
};

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    // Collects standard output until the command closes it, then waits for the exit. If the shell
    // cannot be started, the result is empty and *status keeps its old value.
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int st = pclose(f);
    // A command ended by a signal has no exit status and is reported as -1.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace zkhttp
