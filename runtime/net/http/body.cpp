#include "runtime/net/http/body.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/common/clock.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/socket.h"

namespace zelkor::net::http {

namespace {

// Points the socket's timeout at what is left of the body's deadline before each transfer, so
// that the deadline bounds the body as a whole instead of restarting with every receive. 0; -1
// ETIMEDOUT once it has passed. Without a deadline the socket's own timeout stands.
int arm_deadline(ISocketStream* s, Deadline deadline) {
    if (deadline == DEADLINE_NEVER) return 0;
    uint64_t now = now_us();
    if (deadline <= now) {
        set_errno(ETIMEDOUT);
        return -1;
    }
    s->timeout(deadline - now);
    return 0;
}

class ROStream : public IStream {
public:
    ssize_t write(const void*, size_t) override { return enosys(); }
    ssize_t writev(const struct iovec*, int) override { return enosys(); }
    // Whether close() would have to receive from the socket to keep the connection.
    virtual bool close_would_drain() const = 0;
    // Brings the deadline forward to `d` when that is earlier.
    virtual void cut_deadline(Deadline d) = 0;

protected:
    static ssize_t enosys() {
        set_errno(ENOSYS);
        return -1;
    }
    // Fills the entries in order by repeated reads; stops at the end of the body. Bytes already
    // delivered are returned even when a later read fails, so none is lost; the failure shows on
    // the next call.
    ssize_t readv_by_read(const struct iovec* iov, int iovcnt) {
        if (iovcnt <= 0) return 0;
        iovec_copy copy(iov, iovcnt);
        iovector_view v = copy.view();
        ssize_t total = 0;
        while (v.iovcnt > 0) {
            if (v.iov->iov_len == 0) {
                v.iov++;
                v.iovcnt--;
                continue;
            }
            ssize_t r = read(v.iov->iov_base, v.iov->iov_len);
            if (r < 0) return total > 0 ? total : r;
            if (r == 0) break;
            total += r;
            v.extract_front(uint64_t(r));
        }
        return total;
    }
};

class WOStream : public IStream {
public:
    WOStream(ISocketStream* s, Deadline deadline) : stream(s), deadline_(deadline) {}
    ssize_t read(void*, size_t) override { return enosys(); }
    ssize_t readv(const struct iovec*, int) override { return enosys(); }
    uint64_t timeout() override {
        if (!stream) {
            set_errno(ENOSYS);
            return ~uint64_t(0);
        }
        return stream->timeout();
    }
    void timeout(uint64_t us) override {
        if (!stream) {
            set_errno(ENOSYS);
            return;
        }
        stream->timeout(us);
    }
    // Whether the whole body has gone out.
    virtual bool finished() const = 0;

protected:
    static ssize_t enosys() {
        set_errno(ENOSYS);
        return -1;
    }
    // A socket stream's write moves everything unless the peer ended the connection.
    static ssize_t short_write(ssize_t r) {
        if (r >= 0) set_errno(EPIPE);
        return -1;
    }

    ISocketStream* stream;  // not owned
    Deadline deadline_;
};

class BodyReadStream : public ROStream {
public:
    BodyReadStream(ISocketStream* s, uint64_t early_count, const char* early, uint64_t size, Deadline deadline)
        : stream(s), early_(early), early_count_(early_count), remaining_(size),
          until_close_(size == BODY_UNTIL_CLOSE), deadline_(deadline) {}

    int close() override {
        if (error_ || until_close_) return -1;  // a connection read to its end carries nothing more
        // Bytes beyond the body arrived with the head: the stream is out of step with the peer.
        if (early_count_ > remaining_) return -1;
        if (remaining_ - early_count_ > 4096) return -1;  // cheaper to drop the connection than to drain it
        char scratch[4096];
        while (remaining_ > 0) {
            if (read(scratch, std::min<uint64_t>(sizeof(scratch), remaining_)) <= 0) return -1;
        }
        return 0;
    }
    // A failed body, one that runs until the peer closes, or bytes beyond the body are refused
    // without receiving; otherwise only what came with the head is taken without waiting.
    bool close_would_drain() const override { return !error_ && !until_close_ && remaining_ > early_count_; }
    void cut_deadline(Deadline d) override { deadline_ = std::min(deadline_, d); }

    // The whole count unless the body ends or fails first. Bytes taken from the socket are
    // always handed out: a failure part-way returns what was moved, and this read and every later
    // one then fail with the failure's errno (the connection is dropped by close), so no later
    // read can return bytes from a later offset as if they followed on.
    ssize_t read(void* buf, size_t n) override {
        if (error_) {
            set_errno(error_);
            return -1;
        }
        if (n == 0 || remaining_ == 0) return 0;
        auto* out = static_cast<char*>(buf);
        uint64_t want = std::min<uint64_t>(n, remaining_);
        uint64_t got = std::min(want, early_count_);
        if (got) memcpy(out, early_, got);
        early_ += got;
        early_count_ -= got;
        bool ended = false;
        while (got < want) {
            ssize_t r = arm_deadline(stream, deadline_) < 0 ? -1 : transfer(out + got, want - got);
            if (r < 0) {
                error_ = get_errno();
                LOG_ERROR("body read failed ", NAMED{"offset", offset_ + got}, ' ', ERRNO(error_));
                break;
            }
            if (r == 0) {
                if (until_close_) {
                    ended = true;
                } else {
                    error_ = ECONNRESET;
                    LOG_ERROR("Peer closed before the end of the body ", NAMED{"missing", remaining_ - got});
                }
                break;
            }
            got += uint64_t(r);
        }
        offset_ += got;
        if (ended) remaining_ = 0;
        else if (!until_close_) remaining_ -= got;
        if (got == 0 && error_) {
            set_errno(error_);
            return -1;
        }
        return ssize_t(got);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return readv_by_read(iov, iovcnt); }

private:
    // One step of read: bytes moved (> 0), 0 at the end of the stream, -1 on failure. A body of
    // known length is owed all `n` bytes, so it asks the socket for them in one whole read, which
    // lets a kernel socket wait for the rest as a whole instead of waking at every burst of the
    // peer. A whole read that comes back short has met the end of the stream or a failure after
    // some bytes (errno tells which); its bytes are kept and the next step reports the cause, so
    // that a timeout is not waited out a second time. A body that runs until the peer closes is
    // owed no count and takes what each receive brings.
    ssize_t transfer(char* p, size_t n) {
        if (pending_end_) {
            if (pending_end_ < 0) return 0;
            set_errno(pending_end_);
            return -1;
        }
        if (until_close_) return stream->recv(p, n, 0);
        set_errno(0);
        ssize_t r = stream->read(p, n);
        if (r > 0 && size_t(r) < n) {
            // A failure leaves its errno; the end of the stream none on a kernel socket, and on
            // other streams maybe one a retried receive left behind before it waited (any other
            // stale errno fails the body with that errno instead of ECONNRESET: failed either way).
            int e = get_errno();
            pending_end_ = (e == 0 || e == EAGAIN || e == EWOULDBLOCK || e == EINTR) ? -1 : e;
        }
        return r;
    }

    ISocketStream* stream;  // not owned
    int pending_end_ = 0;   // what ended a short whole read: an errno, or -1 for the end of stream
    const char* early_;
    uint64_t early_count_;
    uint64_t remaining_;  // BODY_UNTIL_CLOSE until the peer closes
    uint64_t offset_ = 0; // body bytes handed out
    bool until_close_;
    Deadline deadline_;
    int error_ = 0;       // sticky: the body is truncated or unreadable
};

// Chunked transfer coding, decoded through a line buffer in the message buffer. The framing is
// checked strictly: a size line is 1 to 15 hexadecimal digits, optionally followed by blanks and
// a ';' extension; chunk data is followed by CRLF; after the last chunk, trailer lines are read
// and dropped up to the empty line. Anything else fails the body with EBADMSG.
class ChunkedBodyReadStream : public ROStream {
public:
    ChunkedBodyReadStream(ISocketStream* s, uint64_t early_count, char* line_buffer, Deadline deadline)
        : stream(s), buf_(line_buffer), buffered_(early_count), deadline_(deadline) {}

    // Reusable only when the body ended exactly: bytes after the last chunk were not asked for.
    int close() override { return state_ == DONE && cursor_ == buffered_ ? 0 : -1; }
    // close() never receives: an unfinished body is refused as it stands.
    bool close_would_drain() const override { return false; }
    void cut_deadline(Deadline d) override { deadline_ = std::min(deadline_, d); }

    ssize_t read(void* dst, size_t n) override {
        if (state_ == FAILED) {
            set_errno(error_);
            return -1;
        }
        if (n == 0 || state_ == DONE) return 0;
        char* out = static_cast<char*>(dst);
        uint64_t got = 0;
        while (got < n && state_ != DONE) {
            if (state_ != DATA) {
                if (advance_framing() < 0) return got > 0 ? ssize_t(got) : -1;
                continue;
            }
            uint64_t want = std::min<uint64_t>(n - got, chunk_remaining_);
            uint64_t avail = buffered_ - cursor_;
            if (avail > 0) {
                uint64_t k = std::min(avail, want);
                memcpy(out + got, buf_ + cursor_, k);
                cursor_ += k;
                got += k;
                chunk_remaining_ -= k;
            } else {
                // Past the buffered bytes, chunk data goes from the socket straight to the caller.
                // What a receive moved is counted before anything else can fail, so that the
                // chunk's remaining count never covers bytes already handed out.
                ssize_t r = arm_deadline(stream, deadline_) < 0 ? -1 : stream->recv(out + got, want, 0);
                if (r <= 0) {
                    if (r < 0) fail(get_errno(), "chunk data read failed");
                    else fail(ECONNRESET, "Peer closed");
                    return got > 0 ? ssize_t(got) : -1;
                }
                got += uint64_t(r);
                chunk_remaining_ -= uint64_t(r);
            }
            if (chunk_remaining_ == 0) state_ = DATA_CRLF;
        }
        // A read that completes a chunk fetches the next size line, so that a reader whose buffer
        // ends with the body sees the end without another call.
        if (state_ == DATA_CRLF || state_ == SIZE_LINE || state_ == TRAILERS) {
            if (advance_framing() < 0 && got == 0) return -1;
        }
        return ssize_t(got);
    }
    ssize_t readv(const struct iovec* iov, int iovcnt) override { return readv_by_read(iov, iovcnt); }

private:
    enum State { SIZE_LINE, DATA, DATA_CRLF, TRAILERS, DONE, FAILED };

    int fail(int err, const char* what) {
        LOG_ERROR(what, ' ', ERRNO(err));
        state_ = FAILED;
        error_ = err;
        set_errno(err);
        return -1;
    }

    // Receives more bytes into the line buffer, first moving the unread ones to its front.
    int fill() {
        if (cursor_ > 0) {
            memmove(buf_, buf_ + cursor_, buffered_ - cursor_);
            buffered_ -= cursor_;
            cursor_ = 0;
        }
        if (buffered_ == CHUNK_LINE_BUFFER) return fail(EBADMSG, "chunk line too long");
        // After a large chunk the next one is likely large too: take only about a size line, so
        // that its data goes straight to the caller instead of through this buffer. Small chunks
        // are read many to a receive.
        uint64_t room = CHUNK_LINE_BUFFER - buffered_;
        if (last_chunk_ >= CHUNK_LINE_BUFFER && room > 64) room = 64;
        ssize_t r = arm_deadline(stream, deadline_) < 0 ? -1 : stream->recv(buf_ + buffered_, room, 0);
        // A timeout or a socket error fails the body for good, as any failure part-way does.
        if (r < 0) return fail(get_errno(), "chunk framing read failed");
        if (r == 0) return fail(ECONNRESET, "Peer closed");
        buffered_ += uint64_t(r);
        return 0;
    }

    // The next CRLF-terminated line at the cursor, receiving as needed; the cursor moves past it.
    int next_line(const char** line, uint64_t* len) {
        for (;;) {
            const char* p = buf_ + cursor_;
            uint64_t avail = buffered_ - cursor_;
            const void* cr = avail >= 2 ? memmem(p, avail, "\r\n", 2) : nullptr;
            if (cr) {
                *line = p;
                *len = uint64_t(static_cast<const char*>(cr) - p);
                cursor_ += *len + 2;
                return 0;
            }
            if (fill() < 0) return -1;
        }
    }

    int parse_size_line(const char* line, uint64_t len) {
        uint64_t size = 0, i = 0;
        for (; i < len; i++) {
            char c = line[i];
            int d = hex_digit(c);
            if (d < 0) break;
            if (i == 15) return fail(EBADMSG, "chunk size too large");
            size = size << 4 | uint64_t(d);
        }
        if (i == 0) return fail(EBADMSG, "chunk size line without hexadecimal digits");
        uint64_t j = i;
        while (j < len && (line[j] == ' ' || line[j] == '\t')) j++;
        if (j < len && line[j] != ';') return fail(EBADMSG, "malformed chunk size line");
        if (size == 0) {
            state_ = TRAILERS;
        } else {
            chunk_remaining_ = size;
            state_ = DATA;
        }
        last_chunk_ = size;
        return 0;
    }

    // Consumes framing until chunk data is due or the body has ended.
    int advance_framing() {
        for (;;) {
            const char* line;
            uint64_t len;
            switch (state_) {
                case DATA_CRLF:
                    while (buffered_ - cursor_ < 2) {
                        if (fill() < 0) return -1;
                    }
                    if (buf_[cursor_] != '\r' || buf_[cursor_ + 1] != '\n') {
                        return fail(EBADMSG, "chunk data not followed by CRLF");
                    }
                    cursor_ += 2;
                    state_ = SIZE_LINE;
                    break;
                case SIZE_LINE:
                    if (next_line(&line, &len) < 0 || parse_size_line(line, len) < 0) return -1;
                    break;
                case TRAILERS:
                    if (next_line(&line, &len) < 0) return -1;
                    if (len == 0) state_ = DONE;
                    break;
                case DATA:
                case DONE:
                    return 0;
                case FAILED:
                    set_errno(error_);
                    return -1;
            }
        }
    }

    ISocketStream* stream;  // not owned
    char* buf_;             // CHUNK_LINE_BUFFER bytes
    uint64_t buffered_;     // bytes held in buf_
    uint64_t cursor_ = 0;   // next unread byte in buf_
    uint64_t chunk_remaining_ = 0;
    uint64_t last_chunk_ = 0;  // size of the latest chunk, to size the next framing receive
    Deadline deadline_;
    State state_ = SIZE_LINE;
    int error_ = 0;
};

class BodyWriteStream final : public WOStream {
public:
    // `discard`: the message carries no body whatever its headers say; writes are taken and
    // dropped.
    BodyWriteStream(ISocketStream* s, uint64_t size, Deadline deadline, bool discard = false)
        : WOStream(s, deadline), size_(size), discard_(discard) {}

    int close() override {
        if (discard_ || written_ == size_) return 0;
        LOG_ERROR("body incomplete ", NAMED{"written", written_}, NAMED{"size", size_});
        set_errno(EIO);
        return -1;
    }
    bool finished() const override { return discard_ || written_ == size_; }

    ssize_t write(const void* buf, size_t n) override {
        if (discard_) return ssize_t(n);
        if (written_ + n > size_) LOG_WARN("data size overflow");
        uint64_t m = std::min<uint64_t>(n, size_ - written_);
        if (m == 0) return 0;
        if (arm_deadline(stream, deadline_) < 0) return -1;
        ssize_t r = stream->write(buf, m);
        if (r != ssize_t(m)) return short_write(r);
        written_ += m;
        return ssize_t(m);
    }

    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        if (iovcnt <= 0) return 0;
        iovec_copy copy(iov, iovcnt);
        iovector_view v = copy.view();
        uint64_t total = v.sum();
        if (discard_) return ssize_t(total);
        if (written_ + total > size_) LOG_WARN("data size overflow");
        uint64_t m = std::min(total, size_ - written_);
        if (m == 0) return 0;
        v.shrink_to(m);
        if (arm_deadline(stream, deadline_) < 0) return -1;
        ssize_t r = stream->writev(v.iov, v.iovcnt);
        if (r != ssize_t(m)) return short_write(r);
        written_ += m;
        return ssize_t(m);
    }

private:
    uint64_t size_;
    uint64_t written_ = 0;
    bool discard_;
};

class ChunkedBodyWriteStream final : public WOStream {
public:
    ChunkedBodyWriteStream(ISocketStream* s, Deadline deadline) : WOStream(s, deadline) {}

    // Deleting an unfinished body does not send the last chunk: that would tell the peer that a
    // body abandoned half-way is complete. The owner drops the connection instead.
    ~ChunkedBodyWriteStream() override = default;

    int close() override {
        if (finished_) {
            if (error_) {
                set_errno(error_);
                return -1;
            }
            return 0;
        }
        finished_ = true;
        ssize_t r = arm_deadline(stream, deadline_) < 0 ? -1 : stream->write("0\r\n\r\n", 5);
        if (r != 5) {
            short_write(r);
            error_ = get_errno();
            return -1;
        }
        return 0;
    }
    bool finished() const override { return finished_ && !error_; }

    ssize_t write(const void* buf, size_t n) override {
        struct iovec iov = {const_cast<void*>(buf), n};
        return writev(&iov, 1);
    }

    // One chunk per call, sent with one writev: the size line, the data, CRLF. An empty write
    // sends nothing: a zero-size chunk would end the body.
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        if (finished_) LOG_ERROR_RETURN(EPIPE, -1, "chunked body already finished");
        if (iovcnt <= 0) return 0;
        uint64_t total = iovector_view(const_cast<struct iovec*>(iov), iovcnt).sum();
        if (total == 0) return 0;
        char line[24];
        int len = snprintf(line, sizeof(line), "%lx\r\n", (unsigned long)total);
        struct iovec local[34];
        std::unique_ptr<struct iovec[]> heap;
        struct iovec* all = local;
        if (iovcnt > 32) {
            heap.reset(new struct iovec[size_t(iovcnt) + 2]);
            all = heap.get();
        }
        all[0] = {line, size_t(len)};
        memcpy(all + 1, iov, sizeof(struct iovec) * size_t(iovcnt));
        all[iovcnt + 1] = {const_cast<char*>("\r\n"), 2};
        if (arm_deadline(stream, deadline_) < 0) return -1;
        ssize_t r = stream->writev(all, iovcnt + 2);
        if (r != ssize_t(total + uint64_t(len) + 2)) return short_write(r);
        return ssize_t(total);
    }

private:
    bool finished_ = false;
    int error_ = 0;
};

}  // namespace

IStream* new_body_read_stream(ISocketStream* stream, uint64_t early_count, const char* early, uint64_t body_size,
                             Deadline deadline) {
    return new BodyReadStream(stream, early_count, early, body_size, deadline);
}

IStream* new_chunked_body_read_stream(ISocketStream* stream, uint64_t early_count, char* early, Deadline deadline) {
    if (early_count > CHUNK_LINE_BUFFER) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "early body bytes exceed the chunk line buffer ", NAMED{"count", early_count});
    }
    return new ChunkedBodyReadStream(stream, early_count, early, deadline);
}

IStream* new_body_write_stream(ISocketStream* stream, uint64_t size, Deadline deadline) {
    return new BodyWriteStream(stream, size, deadline);
}

IStream* new_chunked_body_write_stream(ISocketStream* stream, Deadline deadline) {
    return new ChunkedBodyWriteStream(stream, deadline);
}

IStream* new_discarding_body_write_stream(ISocketStream* stream) {
    return new BodyWriteStream(stream, 0, DEADLINE_NEVER, true);
}

bool body_close_would_drain(IStream* s) {
    auto* r = dynamic_cast<ROStream*>(s);
    return r && r->close_would_drain();
}

void cut_body_read_deadline(IStream* s, Deadline d) {
    if (auto* r = dynamic_cast<ROStream*>(s)) r->cut_deadline(d);
}

bool body_write_finished(IStream* s) {
    auto* w = dynamic_cast<WOStream*>(s);
    return w && w->finished();
}

}  // namespace zelkor::net::http
