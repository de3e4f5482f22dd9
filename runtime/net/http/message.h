#pragma once

// HTTP/1.1 messages bound to a socket stream.
//
// A Message holds its head (start line, then the header block) in one caller-supplied buffer of
// at most 65535 bytes, and a body stream (body.h) through which the body is written or read. A
// message is itself an IStream: writing sends the head first if needed and then body bytes;
// reading reads body bytes. Request and Response serve both sides: the client sends a Request
// and receives a Response, the server the reverse.
//
// A message is used by one coroutine at a time; nothing is locked. Calls that touch the socket
// park the coroutine in the socket stream's waits. Failures log one ERROR line and return -1 with
// errno set; a received head that is not well-formed HTTP fails with EBADMSG.
//
// Connection reuse: a message that owns its socket stream (a pooled connection) decides, when it
// is reset or destroyed, whether the connection goes back to its pool (deleted) or is dropped
// (closed, then deleted). It is dropped when `abandon` is set (the peer said "Connection: close",
// announced trailers, sent a body delimited by closing the connection, or sent both a transfer
// coding and a length), when the body was not read or written completely, or when the body's
// framing was bad.
//
// A received body is framed as framing.h reads the head, and nothing else: a response with
// neither field runs until the peer closes (a Content-Range does not delimit it). A head whose
// framing is invalid fails with EBADMSG; a body in a transfer coding other than chunked fails
// with EPROTO, since nothing here asks a peer for one (no TE field is sent) and its bytes cannot
// be handed out as the body.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "runtime/common/clock.h"
#include "runtime/common/estring.h"
#include "runtime/fs/stream.h"
#include "runtime/net/http/framing.h"
#include "runtime/net/http/headers.h"

namespace zelkor::net {
class ISocketStream;
}

namespace zelkor::net::http {

// Index into the method table.
using Verb = uint8_t;
enum : Verb {
    VERB_UNKNOWN, VERB_DELETE, VERB_GET, VERB_HEAD, VERB_POST, VERB_PUT, VERB_CONNECT, VERB_OPTIONS,
    VERB_TRACE, VERB_COPY, VERB_LOCK, VERB_MKCOL, VERB_MOVE, VERB_PROPFIND, VERB_PROPPATCH, VERB_SEARCH,
    VERB_UNLOCK, VERB_BIND, VERB_REBIND, VERB_UNBIND, VERB_ACL, VERB_REPORT, VERB_MKACTIVITY,
    VERB_CHECKOUT, VERB_MERGE, VERB_MSEARCH, VERB_NOTIFY, VERB_SUBSCRIBE, VERB_UNSUBSCRIBE, VERB_PATCH,
    VERB_PURGE, VERB_MKCALENDAR, VERB_LINK, VERB_UNLINK, VERB_COUNT
};

// The method named exactly (case-sensitive) by `text`; VERB_UNKNOWN when none.
Verb verb_from_string(ExtStringView text);
// The method's text; "UNKNOWN" for VERB_UNKNOWN and any value out of the table.
ExtStringView verb_string(Verb v);
// The standard reason phrase of `code`; empty for codes without one.
ExtStringView status_reason(int code);

class Message : public IStream {
public:
    // Where parse_start_line reads: from `cur` (advanced past the start line and its line end)
    // to `end`; offsets are counted from `base`.
    struct Cursor {
        char* cur;
        char* base;
        char* end;
    };

    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    // Releases the connection as described above; frees buf when buf_owned. Leaves errno as it
    // was, as reset() and release_without_body() do, whatever a drain or close met: a message is
    // often destroyed in the frame of a caller that is reporting a failure.
    ~Message() override;

    int close() override { return 0; }
    // Body bytes through the body read stream; -1 EIO ("body not readable") without one.
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    // Sends the head first when it has not been sent, then body bytes through the body write
    // stream; -1 EIO ("body not writable") without one.
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;

    // Installs the body stream for the received head (see receive_header) by framing(). 0, or -1
    // with EBADMSG (invalid framing), EPROTO (a coding other than chunked) or ENOBUFS.
    virtual int prepare_body_read_stream();
    // Installs the body stream for sending: a discarding one for a bodiless response, chunked when
    // chunked is the final transfer coding, else a plain body of body_length() bytes (0 without a
    // length). -1 EINVAL when the framing is invalid.
    virtual int prepare_body_write_stream();
    // 0, or -1 EBADMSG.
    virtual int parse_start_line(Cursor& c) = 0;

    // Releases the connection, empties the head and forgets the body; buf stays.
    void reset();
    // Binds `s` when given (ownership unchanged); adds a Connection header ("keep-alive" or
    // "close" after keep_alive) unless one is present; sends the head with one write and installs
    // the body write stream. 0 or -1.
    int send_header(ISocketStream* s = nullptr);
    // Copies up to `count` bytes (all ones: until it ends) from `source` into the body. The bytes
    // copied, or -1.
    ssize_t write_stream(IStream* source, size_t count = ~size_t(0));
    // Sends the head if not yet sent and finishes the body (a chunked body gets its last chunk).
    // -1 (and the connection is not reused) when the head or the last chunk could not be sent or
    // a plain body is shorter than declared (EIO).
    int send();

    // Reads the head from `stream`, waiting at most timeout_us in all (all ones: no limit; 0: no
    // waiting) and never past `deadline`, and installs the body read stream. A response skips
    // interim 1xx heads (except 101), at most 16 of them (more: EBADMSG). 0 done; 1 the peer closed before the first byte of a message whose state is 0 (an
    // idle keep-alive connection); -1 failure: ENOBUFS (head too large for the buffer), EBADMSG
    // (malformed head), ECONNRESET (the peer closed in the middle), or the socket's errno.
    // After a failure an owned stream is closed so that it is not pooled again.
    int receive_header(uint64_t timeout_us = ~uint64_t(0));
    // Discards the rest of the body (at most 4096 bytes are drained, more drops the connection)
    // and lets an owned connection go back to its pool: 0. -1 when there is no body read stream,
    // or the body could not be finished, in which case an owned connection is dropped.
    int skip_body();
    // Lets an owned connection go at once, for a caller that needs nothing of the body: back to its
    // pool when the rest of the body came with the head, else dropped. A body nobody will read is
    // not waited for: the peer may announce one and hold it back for as long as it likes. The
    // head stays readable.
    void release_without_body();
    // Brings the deadline of the rest of a received body forward to `d` when that is earlier, for
    // a reader that wants only what comes soon of a body the peer may hold back (the text of an
    // error reply). A transfer past it fails with ETIMEDOUT and the connection is not reused.
    void cut_body_deadline(Deadline d);

    // How the body is delimited: framing.h's reading of the head, except that a bodiless message
    // (see bodiless) has a LENGTH of 0 whatever its fields say.
    BodyFraming framing() const;
    // The length the head announces: Content-Length when present (-1 with EBADMSG when it is not
    // a plain number or duplicates disagree); else, for a response only, the length a
    // Content-Range "bytes a-b/n" gives (b - a + 1; "bytes */n" gives n; -1 with EBADMSG when
    // b < a); else 0. It frames nothing: framing() does.
    int64_t body_length() const;
    // The size of the whole resource: the number after '/' in Content-Range, else Content-Length
    // (duplicates must agree), each a plain decimal number; -1 when neither is there or the one
    // that is is anything else ('*', "12abc", "+12", "-5").
    int64_t complete_length() const;
    // Chunked is the final transfer coding (framing.h), whether or not the message has a body.
    bool is_chunked() const;
    // Whether the message has no body whatever its headers say: only some responses (a request
    // with a body is read by its framing whatever its method, or its body would be taken for
    // the next request).
    virtual bool bodiless() const { return false; }

    // Fields are public for the client and server that own messages: they set buf,
    // buf_capacity, buf_owned, stream, stream_owned, state and verb before a receive.
    int32_t state = 0;  // 0 idle, 1 head sent / reading started, 2 body being written, 3 head received
    HeaderStore headers;
    char* buf = nullptr;        // the message buffer; freed with free() when buf_owned
    uint16_t buf_capacity = 0;
    uint16_t buf_used = 0;      // sending: the start line; receiving: every byte received
    bool buf_owned = false;
    uint16_t head_size = 0;      // received head including the empty line
    uint16_t body_received = 0;  // body bytes that arrived with the head
    uint16_t version_offset = 0, version_length = 0;  // after "HTTP/" in the start line
    IStream* body_stream = nullptr;  // owned
    ISocketStream* stream = nullptr;
    bool stream_owned = false;
    bool abandon = false;
    bool keep_alive = true;
    Verb verb = VERB_UNKNOWN;  // a response carries the method of the request it answers
    // The head and body transfers of this message end by this deadline (set before sending or
    // receiving; reset() clears it): the body streams bound the whole body by it, not each
    // transfer. DEADLINE_NEVER leaves the socket stream's own timeout in charge.
    Deadline deadline = DEADLINE_NEVER;
    // Head and body bytes that reached the stream since the last reset: 0 after a failed send
    // means the peer cannot have seen any of this message.
    uint64_t sent_bytes = 0;

    ExtStringView version() const { return {buf + version_offset, version_length}; }
    // Points the message at a buffer (capacity above 65535 is cut to 65535) and empties it.
    void set_buffer(char* b, size_t capacity, bool owned);

protected:
    virtual bool is_response() const { return false; }
    // Whether a received head is an interim one to skip.
    virtual bool interim() const { return false; }

    int receive_bytes();
    int append_bytes(uint64_t n);
    int find_and_parse_head(uint64_t search_from);
    void release_connection();

    bool body_writing_ = false;  // body_stream is a write stream
};

class Request : public Message {
public:
    // A request with no start line yet (the server receives into it).
    Request() = default;
    // Builds the request line and the Host header in `buffer` (not owned); `absolute` writes the
    // absolute form used towards a proxy. When that fails the request has no start line
    // (state and errno tell).
    Request(char* buffer, size_t capacity, Verb verb, ExtStringView url, bool absolute = false);

    // Rewrites the request for `url`: request line and Host header; other headers are dropped.
    // 0; -1 with ENOBUFS ("out of buffer") when the line and the Host header do not fit, or
    // EINVAL for a URL that cannot be used (bad port, CR, LF or NUL). Nothing changes on failure.
    int reset(Verb verb, ExtStringView url, bool absolute = false);
    // Retargets the request at `location` (absolute, or a path on the current host), keeping
    // every other header. 0, or -1 ("failed to move header data") with nothing changed.
    int redirect(Verb verb, ExtStringView location, bool absolute = false);

    int parse_start_line(Cursor& c) override;

    ExtStringView target() const { return {buf + target_.off, target_.len}; }
    ExtStringView path() const { return {buf + path_.off, path_.len}; }
    ExtStringView query() const { return {buf + query_.off, query_.len}; }
    ExtStringView host() const { return headers.find("Host").value(); }
    uint16_t port = 80;
    bool secure = false;

private:
    struct Span {
        uint16_t off = 0;
        uint16_t len = 0;
    };
    void write_request_line(Verb v, const class URL& u, bool absolute);

    Span target_, path_, query_;
};

class Response : public Message {
public:
    // The owner sets the buffer (set_buffer) before use.
    Response() = default;

    // Writes "HTTP/1.1 <code> <reason>\r\n" at the start of buf (an empty reason means the
    // standard one) and restarts the header block after it. 0; -1 EINVAL for a code outside
    // 1-999 or a reason holding CR, LF or NUL; -1 ENOBUFS when the line does not fit.
    int set_status_line(int code, ExtStringView reason = {});

    int parse_start_line(Cursor& c) override;
    // An answer to HEAD, a 1xx, 204 or 304: no body whatever its length headers say; the body
    // write stream then takes and drops what a handler writes.
    bool bodiless() const override;

    ExtStringView reason() const { return {buf + reason_off_, reason_len_}; }
    uint16_t status_code = 0;

protected:
    bool is_response() const override { return true; }
    bool interim() const override { return status_code >= 100 && status_code < 200 && status_code != 101; }

private:
    uint16_t reason_off_ = 0, reason_len_ = 0;
};

}  // namespace zelkor::net::http
