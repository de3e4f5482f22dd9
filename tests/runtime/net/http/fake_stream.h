#pragma once

// An in-memory socket stream for the HTTP tests: recv hands out scripted pieces (one piece, or
// the rest of it, per call), then end of stream or a scripted error; writes are collected. read
// and write follow the socket contract: the whole count unless the stream ends.

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "runtime/common/iovector.h"
#include "runtime/net/socket.h"

namespace zktest {

class FakeSocketStream : public zelkor::net::ISocketStream {
public:
    std::deque<std::string> pieces;  // what recv hands out, in order
    int error_at_end = 0;            // errno once the pieces run out (0: end of stream)
    std::string out;                 // everything written
    size_t write_limit = ~size_t(0); // writes beyond this many bytes fail with EPIPE
    int closes = 0;
    bool* deleted = nullptr;         // set when the stream is deleted
    int* closes_out = nullptr;       // counts closes, readable after deletion
    std::string* out_on_delete = nullptr;  // receives `out` when the stream is deleted
    uint64_t timeout_us = ~uint64_t(0);
    int recv_calls = 0;

    FakeSocketStream() = default;
    explicit FakeSocketStream(std::string all) { pieces.push_back(std::move(all)); }
    ~FakeSocketStream() override {
        if (deleted) *deleted = true;
        if (out_on_delete) *out_on_delete = out;
    }

    size_t pending() const {
        size_t n = 0;
        for (auto& p : pieces) n += p.size();
        return n;
    }

    int close() override {
        closes++;
        if (closes_out) ++*closes_out;
        return 0;
    }
    ssize_t recv(void* buf, size_t count, int = 0) override {
        recv_calls++;
        while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
        if (pieces.empty()) {
            if (error_at_end) {
                errno = error_at_end;
                return -1;
            }
            return 0;
        }
        std::string& p = pieces.front();
        size_t n = std::min(count, p.size());
        memcpy(buf, p.data(), n);
        p.erase(0, n);
        return ssize_t(n);
    }
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override {
        return iovcnt > 0 ? recv(iov[0].iov_base, iov[0].iov_len, flags) : 0;
    }
    int read_calls = 0;
    ssize_t read(void* buf, size_t count) override {
        read_calls++;
        size_t got = 0;
        while (got < count) {
            ssize_t r = recv(static_cast<char*>(buf) + got, count - got);
            if (r < 0) return got > 0 ? ssize_t(got) : r;  // bytes moved are reported
            if (r == 0) break;
            got += size_t(r);
        }
        return ssize_t(got);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        ssize_t total = 0;
        for (int i = 0; i < iovcnt; i++) {
            ssize_t r = read(iov[i].iov_base, iov[i].iov_len);
            if (r < 0) return r;
            total += r;
            if (size_t(r) < iov[i].iov_len) break;
        }
        return total;
    }
    ssize_t send(const void* buf, size_t count, int = 0) override { return write(buf, count); }
    ssize_t send(const struct iovec* iov, int iovcnt, int = 0) override { return writev(iov, iovcnt); }
    ssize_t write(const void* buf, size_t count) override {
        if (out.size() + count > write_limit) {
            errno = EPIPE;
            return -1;
        }
        out.append(static_cast<const char*>(buf), count);
        return ssize_t(count);
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        size_t total = 0;
        for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
        if (out.size() + total > write_limit) {
            errno = EPIPE;
            return -1;
        }
        for (int i = 0; i < iovcnt; i++) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return ssize_t(total);
    }
    ssize_t sendfile(int, off_t, size_t) override {
        errno = ENOSYS;
        return -1;
    }
    uint64_t timeout() override { return timeout_us; }
    void timeout(uint64_t us) override { timeout_us = us; }

    Object* get_underlying(uint64_t) override {
        errno = ENOSYS;
        return nullptr;
    }
    int setsockopt(int, int, const void*, socklen_t) override { return 0; }
    int getsockopt(int, int, void*, socklen_t*) override { return -1; }
    int getsockname(zelkor::net::EndPoint&) override { return -1; }
    int getpeername(zelkor::net::EndPoint&) override { return -1; }
    int getsockname(char*, size_t) override { return -1; }
    int getpeername(char*, size_t) override { return -1; }
};

// Reads a stream to its end (or failure) in pieces of `step` bytes. Returns the bytes and sets
// *rc to the final call's result (0 at the end, -1 on failure).
inline std::string read_all(IStream* s, size_t step, ssize_t* rc) {
    std::string got;
    std::string buf(step, '\0');
    for (;;) {
        ssize_t r = s->read(buf.data(), step);
        if (r <= 0) {
            *rc = r;
            return got;
        }
        got.append(buf.data(), size_t(r));
    }
}

}  // namespace zktest
