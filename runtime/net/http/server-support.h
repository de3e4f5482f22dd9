#pragma once

// Pieces the HTTP server and its handlers share inside this folder: the gathering connection
// stream and the empty answer. Not a public interface.

#include <cstring>

#include "runtime/common/estring.h"
#include "runtime/net/http/message.h"
#include "runtime/net/socket.h"

namespace zelkor::net::http {

// Starts an answer with no body: the status line and "Content-Length: 0".
inline void answer_empty(Response& resp, int code, ExtStringView reason = {}) {
    resp.set_status_line(code, reason);
    resp.headers.insert("Content-Length", "0");
}

// The connection as the messages see it: an answer's small writes (head, short body) are
// gathered and go out in one send when the answer is complete, instead of one segment each.
// Writes that do not fit go straight through after what is gathered. Reads pass through: the
// loop flushes after every answer, so nothing waits in the buffer while the peer is awaited.
class GatheringStream final : public ForwardSocketStream {
public:
    static constexpr size_t CAPACITY = 16384;

    explicit GatheringStream(ISocketStream* s) : ForwardSocketStream(s, false) {}

    // 0, or -1 with the socket's errno (EPIPE for a short write).
    int flush() {
        if (used_ == 0) return 0;
        ssize_t w = m_underlay->write(buf_, used_);
        size_t n = used_;
        used_ = 0;
        if (w != ssize_t(n)) {
            if (w >= 0) set_errno(EPIPE);
            return -1;
        }
        return 0;
    }

    int close() override { return m_underlay->close(); }
    int shutdown(int how) override { return m_underlay->shutdown(how); }
    ssize_t read(void* b, size_t n) override { return m_underlay->read(b, n); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return m_underlay->readv(iov, iovcnt); }
    ssize_t recv(void* b, size_t n, int flags) override { return m_underlay->recv(b, n, flags); }
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags) override { return m_underlay->recv(iov, iovcnt, flags); }

    ssize_t write(const void* b, size_t n) override {
        if (used_ + n <= CAPACITY) {
            memcpy(buf_ + used_, b, n);
            used_ += n;
            return ssize_t(n);
        }
        if (flush() < 0) return -1;
        return m_underlay->write(b, n);
    }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        size_t total = 0;
        for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
        if (used_ + total <= CAPACITY) {
            for (int i = 0; i < iovcnt; i++) {
                memcpy(buf_ + used_, iov[i].iov_base, iov[i].iov_len);
                used_ += iov[i].iov_len;
            }
            return ssize_t(total);
        }
        if (flush() < 0) return -1;
        return m_underlay->writev(iov, iovcnt);
    }
    ssize_t send(const void* b, size_t n, int flags) override {
        if (flush() < 0) return -1;
        return m_underlay->send(b, n, flags);
    }
    ssize_t send(const struct iovec* iov, int iovcnt, int flags) override {
        if (flush() < 0) return -1;
        return m_underlay->send(iov, iovcnt, flags);
    }
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override {
        if (flush() < 0) return -1;
        return m_underlay->sendfile(in_fd, offset, count);
    }

    ISocketStream* raw() const { return m_underlay; }

private:
    size_t used_ = 0;
    char buf_[CAPACITY];
};

}  // namespace zelkor::net::http
