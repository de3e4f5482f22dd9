#pragma once

// A signing server that takes requests and never answers them, or answers with a head whose body
// never comes, for the tests of the signing client's deadline (and of the store requests that
// wait on it).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/net/http/http_fixture.h"

namespace authtest {

// On a plain OS thread of its own, over TCP on 127.0.0.1 or over a Unix-domain socket: for each
// connection it reads the request head, then sends nothing (SILENT), or one byte of a status
// line and a header every `interval` (TRICKLE), never ending the head; or it closes each
// connection as soon as it has accepted it (HANG_UP: a TLS client fails its handshake before any
// of its request left, and tries again); or it sends a whole head of its own, announcing a body,
// and then nothing (HOLD_BODY, made with the head). It closes a connection `give_up` after
// accepting it, so that a client without a deadline fails its test (late, with another errno)
// instead of hanging it. It counts the connections the client closed.
class StallingSigner {
public:
    enum Mode { SILENT, TRICKLE, HANG_UP, HOLD_BODY };

    // HOLD_BODY: `head` answers the first request of each connection; later ones get nothing.
    StallingSigner(std::string head, std::string uds_path) : StallingSigner(HOLD_BODY, std::move(uds_path)) {
        head_ = std::move(head);
        // Written before the peer's thread may read it: it reads only under the start flag.
        started_.store(true);
    }

    explicit StallingSigner(Mode mode, std::string uds_path = "",
                            std::chrono::milliseconds interval = std::chrono::milliseconds(30),
                            std::chrono::milliseconds give_up = std::chrono::milliseconds(20000))
        : mode_(mode), uds_path_(std::move(uds_path)), interval_(interval), give_up_(give_up) {
        if (uds_path_.empty()) {
            listen_fd_ = zkhttp::listen_loopback(&port_);
        } else {
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            strncpy(a.sun_path, uds_path_.c_str(), sizeof(a.sun_path) - 1);
            ::unlink(uds_path_.c_str());
            if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 16) != 0) {
                ::close(listen_fd_);
                listen_fd_ = -1;
            }
        }
        if (listen_fd_ >= 0) th_ = std::thread([this] { loop(); });
        if (mode != HOLD_BODY) started_.store(true);
    }
    ~StallingSigner() {
        stop_.store(true);
        if (th_.joinable()) th_.join();
        for (auto& c : conns_) ::close(c.fd);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (!uds_path_.empty()) ::unlink(uds_path_.c_str());
    }
    StallingSigner(const StallingSigner&) = delete;
    StallingSigner& operator=(const StallingSigner&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    // The authorization URL that names it.
    std::string url() const {
        return uds_path_.empty() ? "http://127.0.0.1:" + std::to_string(port_) + "/sign" : "unix:" + uds_path_;
    }
    int accepts() const { return accepts_.load(); }        // connections accepted
    int heads() const { return heads_.load(); }            // request heads received whole
    // The head count once it has reached `n`, or after 5 s: the peer's thread may read a head
    // only after the client has given up on it.
    int heads_after(int n) const {
        auto end = Clock::now() + std::chrono::seconds(5);
        while (heads_.load() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return heads_.load();
    }
    int bytes_sent() const { return bytes_sent_.load(); }  // trickled answer bytes
    // The count of connections the client closed once it has reached `n`, or after 5 s.
    int hang_ups_after(int n) const {
        auto end = Clock::now() + std::chrono::seconds(5);
        while (hang_ups_.load() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return hang_ups_.load();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Conn {
        int fd;
        Clock::time_point accepted;
        Clock::time_point next_byte;
        std::string in;
        bool head_seen = false;
        size_t sent = 0;
    };

    // A head that never ends: a status line, then one header whose value grows for ever.
    static char answer_byte(size_t i) {
        static const std::string start = "HTTP/1.1 200 OK\r\nx-zeb-pad: ";
        return i < start.size() ? start[i] : 'a';
    }

    void loop() {
        while (!started_.load()) std::this_thread::yield();
        while (!stop_.load()) {
            std::vector<pollfd> pfds{{listen_fd_, POLLIN, 0}};
            for (auto& c : conns_) pfds.push_back({c.fd, POLLIN, 0});
            ::poll(pfds.data(), pfds.size(), 5);
            if (pfds[0].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) accepts_.fetch_add(1);
                if (fd >= 0 && mode_ == HANG_UP) {
                    ::close(fd);
                } else if (fd >= 0) {
                    conns_.push_back({fd, Clock::now(), Clock::now(), {}});
                }
            }
            auto now = Clock::now();
            for (size_t i = 0; i < conns_.size(); i++) {
                Conn& c = conns_[i];
                if (i + 1 < pfds.size() && (pfds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char buf[16384];
                    ssize_t r = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
                    if (r == 0 || (r < 0 && errno != EAGAIN)) {
                        hang_ups_.fetch_add(1);
                        close_conn(c);
                        continue;
                    }
                    if (r > 0) c.in.append(buf, size_t(r));
                    if (!c.head_seen && c.in.find("\r\n\r\n") != std::string::npos) {
                        c.head_seen = true;
                        c.next_byte = now;
                        heads_.fetch_add(1);
                        if (mode_ == HOLD_BODY) {
                            ::send(c.fd, head_.data(), head_.size(), MSG_NOSIGNAL);
                        }
                    }
                }
                if (now - c.accepted >= give_up_) {
                    close_conn(c);
                    continue;
                }
                if (mode_ == TRICKLE && c.head_seen && now >= c.next_byte) {
                    char b = answer_byte(c.sent);
                    if (::send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        c.sent++;
                        bytes_sent_.fetch_add(1);
                    }
                    c.next_byte = now + interval_;
                }
            }
            std::vector<Conn> alive;
            for (auto& c : conns_) {
                if (c.fd >= 0) alive.push_back(std::move(c));
            }
            conns_.swap(alive);
        }
    }

    static void close_conn(Conn& c) {
        ::close(c.fd);
        c.fd = -1;
    }

    const Mode mode_;
    const std::string uds_path_;
    const std::chrono::milliseconds interval_, give_up_;
    std::string head_;  // HOLD_BODY's answer; immutable once started_ is set
    std::atomic<bool> started_{false};
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::vector<Conn> conns_;  // owned by the peer's thread until it is joined
    std::atomic<bool> stop_{false};
    std::atomic<int> accepts_{0}, heads_{0}, bytes_sent_{0}, hang_ups_{0};
    std::thread th_;
};

}  // namespace authtest
