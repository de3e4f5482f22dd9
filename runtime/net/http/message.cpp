/*
 * Sends and receives HTTP/1.1 messages over a socket stream, keeping the head in one buffer and
 * finding its parts by 16-bit offsets. To send, the start line is written first, headers follow
 * it, and write, write_stream or send puts the head on the wire before passing body bytes to a
 * body write stream. To receive, receive_header collects bytes up to the blank line, lets the
 * subclass parse the start line, and installs a body read stream that is handed the bytes which
 * came with the head. `state` gates both paths, and with `abandon` and the body stream it decides
 * whether an owned connection is kept.
 */
#include "runtime/net/http/message.h"

#include <emmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/common/clock.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/body.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/http/url.h"
#include "runtime/net/socket.h"

namespace zelkor::net::http {

namespace {

// Indexed by Verb, so the order must match the enum in the header; an entry added to one needs the
// same place in the other.
constexpr ExtStringView VERBS[VERB_COUNT] = {
    "UNKNOWN", "DELETE", "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "COPY", "LOCK", "MKCOL",
    "MOVE", "PROPFIND", "PROPPATCH", "SEARCH", "UNLOCK", "BIND", "REBIND", "UNBIND", "ACL", "REPORT",
    "MKACTIVITY", "CHECKOUT", "MERGE", "MSEARCH", "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE",
    "MKCALENDAR", "LINK", "UNLINK"};

// Each reason table is indexed by the last two digits of the code, so an unassigned code inside
// the range needs an empty string to keep later entries in place: 306 is the hole between 305 and
// 307.
constexpr ExtStringView REASONS_1XX[] = {"Continue", "Switching Protocols", "Processing", "Early Hints"};
constexpr ExtStringView REASONS_2XX[] = {"OK", "Created", "Accepted", "Non-Authoritative Information", "No Content",
                                         "Reset Content", "Partial Content", "Multi-Status", "Already Reported"};
constexpr ExtStringView REASONS_3XX[] = {"Multiple Choices", "Moved Permanently", "Found", "See Other",
                                         "Not Modified", "Use Proxy", "", "Temporary Redirect",
                                         "Permanent Redirect"};
constexpr ExtStringView REASONS_4XX[] = {
    "Bad Request", "Unauthorized", "Payment Required", "Forbidden", "Not Found", "Method Not Allowed",
    "Not Acceptable", "Proxy Authentication Required", "Request Timeout", "Conflict", "Gone",
    "Length Required", "Precondition Failed", "Content Too Large", "URI Too Long", "Unsupported Media Type",
    "Range Not Satisfiable", "Expectation Failed", "I'm a teapot", "", "", "Misdirected Request",
    "Unprocessable Content", "Locked", "Failed Dependency", "Too Early", "Upgrade Required", "",
    "Precondition Required", "Too Many Requests", "", "Request Header Fields Too Large"};
constexpr ExtStringView REASONS_5XX[] = {
    "Internal Server Error", "Not Implemented", "Bad Gateway", "Service Unavailable", "Gateway Timeout",
    "HTTP Version Not Supported", "Variant Also Negotiates", "Insufficient Storage", "Loop Detected", "",
    "Not Extended", "Network Authentication Required"};
struct ReasonClass {
    const ExtStringView* entries;
    int count;
};
// Interim (1xx) heads skipped before a response; a peer sending more is not answering.
constexpr int MAX_INTERIM_HEADS = 16;

// Indexed by the first digit of the code minus one. The counts are written by hand and bound the
// lookup in status_reason, so they must change with the tables.
constexpr ReasonClass REASONS[] = {{REASONS_1XX, 4}, {REASONS_2XX, 9}, {REASONS_3XX, 9}, {REASONS_4XX, 32},
                                   {REASONS_5XX, 12}};

// The body length a Content-Range gives: 1 absent, 0 found, -1 malformed.
int range_body_length(const HeaderStore& h, uint64_t* out) {
    auto it = h.find("Content-Range");
    if (it == h.end()) return 1;
    ExtStringView v = it.value();
    if (v.substr(0, 5) != "bytes") return -1;
    v = trim_ows(v.substr(5));
    if (!v.empty() && v[0] == '*') {
        v.remove_prefix(1);
        if (v.empty() || v[0] != '/') return -1;
        v.remove_prefix(1);
        return take_decimal(v, out) ? 0 : -1;
    }
    uint64_t first, last;
    if (!take_decimal(v, &first) || v.empty() || v[0] != '-') return -1;
    v.remove_prefix(1);
    // Checked before the subtraction below, which is unsigned and would wrap for a reversed range
    // such as 9-5.
    if (!take_decimal(v, &last) || last < first) return -1;
    *out = last - first + 1;
    return 0;
}

// The CR LF CR LF that ends a head: 16 candidate positions per step, each tested for all four
// bytes at once.
const char* find_head_end(const char* p, size_t n) {
    if (n < 4) return nullptr;
    size_t i = 0;
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    // The fourth load starts at i + 3 and covers 16 bytes, so it ends at i + 18; requiring i + 19
    // <= n keeps it inside the input. With n = 19 one step tests positions 0 to 15, which are all
    // the possible ones.
    for (; i + 19 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 3));
        // Byte k of the result is set only if CR, LF, CR, LF stand at i + k to i + k + 3, because
        // the four loads are each shifted by one byte.
        __m128i m = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(b, lf)),
                                  _mm_and_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(d, lf)));
        int bits = _mm_movemask_epi8(m);
        // The lowest set bit is the earliest match. That matters when a body that came with the
        // head holds another blank line.
        if (bits) return p + i + __builtin_ctz(unsigned(bits));
    }
    // Handles the positions too near the end for a full vector step, and the whole input when it
    // is shorter than 19 bytes.
    for (; i + 4 <= n; i++) {
        if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return p + i;
    }
    return nullptr;
}

}  // namespace

// The literal text "UNKNOWN" matches entry 0 and so gives VERB_UNKNOWN, the same result as no
// match; callers can treat that value as a refusal in both cases.
Verb verb_from_string(ExtStringView text) {
    for (int i = 0; i < VERB_COUNT; i++) {
        if (VERBS[i] == text) return Verb(i);
    }
    return VERB_UNKNOWN;
}

ExtStringView verb_string(Verb v) { return v < VERB_COUNT ? VERBS[v] : VERBS[0]; }

ExtStringView status_reason(int code) {
    int cls = code / 100, idx = code % 100;
    // The lower bound is tested first, so a negative or small code never reaches the table index.
    // 404 becomes class 4, index 4, "Not Found"; 432 has index 32, past the 32 entries, and gives
    // an empty view.
    if (code < 100 || cls > 5 || idx >= REASONS[cls - 1].count) return {};
    return REASONS[cls - 1].entries[idx];
}

// ---------------------------------------------------------------------------------------------
// Message

Message::~Message() {
    // Must come before the buffer is freed: the body read stream was given a pointer into buf, and
    // releasing the connection may still close that stream.
    release_connection();
    if (buf_owned) free(buf);
}

void Message::set_buffer(char* b, size_t capacity, bool owned) {
    // Rebinding the same pointer must not free it, since it stays in use. The old block is freed
    // only if the message owned it.
    if (buf_owned && buf != b) free(buf);
    buf = b;
    // Sizes and offsets into the buffer are uint16_t, so a larger capacity could not be addressed;
    // the rest of a larger buffer goes unused.
    buf_capacity = uint16_t(std::min<size_t>(capacity, UINT16_MAX));
    buf_owned = owned;
    buf_used = head_size = body_received = 0;
    headers.init(buf, buf_capacity);
}

// Ends the message's hold on its connection. A stream it does not own is merely forgotten, without
// being closed or drained. For an owned one, deleting without close hands it back for reuse, and
// close before delete drops it.
void Message::release_connection() {
    // Called where a failure is being reported (a destructor in the failing caller's frame, a
    // reset before a retry): a drain that times out or a close that fails must not replace the
    // errno that failure set.
    ErrnoSaver saved;
    if (stream && stream_owned) {
        // With `abandon` set the body is not examined or drained at all, so a connection already
        // ruled out costs no waiting.
        bool drop = abandon;
        if (!drop && body_stream) {
            // An unfinished body leaves the connection out of step with the peer: a written body
            // is never completed implicitly (the peer would take a truncated body for whole), and
            // an unread one is drained only when little is left.
            drop = body_writing_ ? !body_write_finished(body_stream) : body_stream->close() != 0;
        } else if (!drop) {
            // Used, but no body stream: a head went out or came in part-way.
            drop = state != 0;
        }
        if (drop) {
            LOG_DEBUG("close sockstream");
            stream->close();
        }
        delete stream;
    }
    stream = nullptr;
    stream_owned = false;
    // An owned connection has been deleted by this point, so the destructor of a body stream must
    // not use it.
    delete body_stream;
    body_stream = nullptr;
    body_writing_ = false;
}

void Message::reset() {
    // Has to run first: it judges the connection by `state`, `abandon` and the body stream, which
    // the lines below clear.
    release_connection();
    headers.reset();
    buf_used = head_size = body_received = 0;
    version_offset = version_length = 0;
    state = 0;
    abandon = false;
    sent_bytes = 0;
    deadline = DEADLINE_NEVER;
}

bool Message::is_chunked() const { return read_body_framing(headers, is_response()).kind == BodyFraming::CHUNKED; }

BodyFraming Message::framing() const {
    // Asked before the header fields are read, so even contradictory length fields on a bodiless
    // response do not make its framing invalid.
    if (bodiless()) return BodyFraming{};
    return read_body_framing(headers, is_response());
}

int64_t Message::body_length() const {
    uint64_t n = 0;
    // Here 0 means found, 1 absent and negative malformed, the same convention as
    // range_body_length. Only absence leads on to Content-Range; a malformed Content-Length fails
    // at once. If both are absent, r stays 1 and the result is 0.
    int r = read_content_length(headers, &n);
    if (r == 1 && is_response()) r = range_body_length(headers, &n);
    if (r < 0) {
        set_errno(EBADMSG);
        return -1;
    }
    return r == 0 ? int64_t(n) : 0;
}

int64_t Message::complete_length() const {
    // The same grammar as the body's framing: a size read from "12abc", "+12" or from one of two
    // disagreeing lengths would be taken for the object's whole size, and reads stop there.
    auto cr = headers.find("Content-Range");
    if (cr != headers.end() && !cr.value().empty()) {
        ExtStringView v = cr.value();
        size_t slash = v.find('/');
        if (slash == ExtStringView::npos) return -1;
        uint64_t n = 0;
        if (!parse_decimal(trim_ows(v.substr(slash + 1)), &n)) return -1;
        return int64_t(n);
    }
    uint64_t n = 0;
    return read_content_length(headers, &n) == 0 ? int64_t(n) : -1;
}

int Message::prepare_body_read_stream() {
    IStream* s;
    // Body bytes that came in with the head lie right behind it, body_received of them. They are
    // handed to the new stream, since the socket will not deliver them again.
    char* early = buf + head_size;
    BodyFraming f = framing();
    switch (f.kind) {
        case BodyFraming::INVALID:
            LOG_ERROR_RETURN(EBADMSG, -1, "body framing refused: ", f.fault);
        case BodyFraming::CHUNKED:
            if (f.other_codings) {
                LOG_ERROR_RETURN(EPROTO, -1, "transfer coding not asked for: ",
                                 PEER{headers.find("Transfer-Encoding").value()});
            }
            // A length next to a transfer coding is how messages are smuggled: decode the
            // chunks, but do not trust this connection with another message.
            if (f.with_length) abandon = true;
            // Free room in the header block is its capacity less the used bytes and 8 bytes for
            // each index entry: 8000 - 500 - 8 * 10 = 7420. Signed 64-bit arithmetic lets an
            // overfull block come out negative and fail the test instead of wrapping to a large
            // number.
            if (int64_t(headers.capacity) - headers.used - 8 * int64_t(headers.count) < int64_t(CHUNK_LINE_BUFFER)) {
                LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
            }
            s = new_chunked_body_read_stream(stream, body_received, early, deadline);
            if (!s) return -1;
            break;
        case BodyFraming::UNTIL_CLOSE:
            // The end of this body is the end of the connection, so no later message can follow on
            // it.
            abandon = true;
            s = new_body_read_stream(stream, body_received, early, BODY_UNTIL_CLOSE, deadline);
            break;
        case BodyFraming::LENGTH:
        default:
            s = new_body_read_stream(stream, body_received, early, f.length, deadline);
            break;
    }
    // The previous stream is replaced only after the framing was accepted and the new stream made;
    // the error returns above leave it in place.
    delete body_stream;
    body_stream = s;
    body_writing_ = false;
    return 0;
}

int Message::prepare_body_write_stream() {
    IStream* s;
    // Reads the fields directly instead of through framing(), and tests bodiless() first, so the
    // answer to a HEAD may carry whatever length fields it likes while its written body is
    // discarded.
    BodyFraming f = read_body_framing(headers, is_response());
    if (bodiless()) {
        s = new_discarding_body_write_stream(stream);
    } else if (f.kind == BodyFraming::INVALID) {
        LOG_ERROR_RETURN(EINVAL, -1, "body framing to send refused: ", f.fault);
    } else if (f.kind == BodyFraming::CHUNKED) {
        s = new_chunked_body_write_stream(stream, deadline);
    } else {
        // Also reached when the fields set no length. body_length then supplies it: a response
        // with just "Content-Range: bytes 0-99/200" gets a 100-byte body, and a message with
        // neither field gets 0 bytes.
        int64_t len = body_length();
        if (len < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid Content-Length or Content-Range to send");
        s = new_body_write_stream(stream, uint64_t(len), deadline);
    }
    delete body_stream;
    body_stream = s;
    body_writing_ = true;
    return 0;
}

// Sends start line, headers and blank line as one block, which relies on the header block lying
// directly after the start line in buf. No further header can reach the peer after this call.
int Message::send_header(ISocketStream* s) {
    if (s) stream = s;
    if (!stream) LOG_ERROR_RETURN(ENOTCONN, -1, "send header failed: no stream");
    if (headers.insert("Connection", keep_alive ? "keep-alive" : "close") == -1) return -1;
    // Room for the closing CR LF is checked after the Connection header went in, because that
    // insertion uses up space too.
    if (int64_t(headers.capacity) - headers.used - 8 * int64_t(headers.count) < 2) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    }
    headers.buf[headers.used] = '\r';
    headers.buf[headers.used + 1] = '\n';
    // The distance from buf to the header block is the length of the start line. With the 17 bytes
    // of "HTTP/1.1 200 OK\r\n" and 30 bytes of headers, 17 + 30 + 2 = 49 bytes are written.
    size_t head = size_t(headers.buf - buf) + headers.used + 2;
    ssize_t w = stream->write(buf, head);
    // Counted before the length check, so a partly written head still shows in sent_bytes and the
    // caller can tell that the peer may have seen something.
    if (w > 0) sent_bytes += uint64_t(w);
    if (w != ssize_t(head)) {
        // A short write sets no errno of its own, so one is supplied; a negative result keeps the
        // errno of the socket.
        if (w >= 0) set_errno(EPIPE);
        LOG_ERROR_RETURN(get_errno(), -1, "send header failed ", w, ' ', ERRNO());
    }
    // Set before the body stream is prepared: if that fails, the head is already out, and it must
    // neither be sent again nor leave the connection looking unused to release_connection.
    state = 1;
    return prepare_body_write_stream();
}

// Never fetches a head by itself; receive_header must have succeeded first, or there is no stream
// to read from.
ssize_t Message::read(void* b, size_t count) {
    if (!body_stream) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    return body_stream->read(b, count);
}

ssize_t Message::readv(const struct iovec* iov, int iovcnt) {
    if (!body_stream) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    return body_stream->readv(iov, iovcnt);
}

ssize_t Message::write(const void* b, size_t count) {
    // A state of 0 means the head is still unsent, so the first write triggers it. Headers
    // therefore have to be complete before the first body byte is written.
    if (state < 1 && send_header() < 0) return -1;
    state = 2;
    if (!body_stream) LOG_ERROR_RETURN(EIO, -1, "body not writable");
    ssize_t w = body_stream->write(b, count);
    if (w > 0) sent_bytes += uint64_t(w);
    return w;
}

ssize_t Message::writev(const struct iovec* iov, int iovcnt) {
    if (state < 1 && send_header() < 0) return -1;
    state = 2;
    if (!body_stream) LOG_ERROR_RETURN(EIO, -1, "body not writable");
    ssize_t w = body_stream->writev(iov, iovcnt);
    if (w > 0) sent_bytes += uint64_t(w);
    return w;
}

ssize_t Message::write_stream(IStream* source, size_t count) {
    if (state < 1 && send_header() < 0) return -1;
    state = 2;
    // Tested after the head has gone out, so a null source or a zero count still sends the head
    // and returns 0.
    if (!source || count == 0) return 0;
    // This 64 KiB block lives on the stack of the calling coroutine, which must be large enough
    // for it.
    alignas(4096) char page[65536];
    size_t copied = 0;
    while (copied < count) {
        // A count of 100000 is asked for as 65536 and then 34464 bytes when the source fills each
        // read. With the default count the loop runs until the source returns 0.
        size_t n = std::min(count - copied, sizeof(page));
        ssize_t r = source->read(page, n);
        if (r == 0) break;
        if (r < 0) LOG_ERRNO_RETURN(-1, "read stream failed ", ERRNO());
        ssize_t w = write(page, size_t(r));
        // Anything less than a full write ends the copy with -1, although earlier blocks may
        // already have been sent; the caller cannot resume from the return value.
        if (w < r) {
            if (w >= 0) set_errno(EIO);
            LOG_ERRNO_RETURN(-1, "send body failed ", NAMED{"rc", uint64_t(r)}, NAMED{"wc", uint64_t(w)}, ' ', ERRNO());
        }
        copied += size_t(r);
    }
    return ssize_t(copied);
}

// Closing the write stream is what completes the body, so a sender must call this even after
// writing all its bytes. A second call after success finds no body stream and returns 0 without
// writing.
int Message::send() {
    if (state < 1 && send_header() < 0) LOG_ERRNO_RETURN(-1, "send response header failed");
    if (body_stream && body_writing_ && body_stream->close() < 0) {
        // Keeps the errno of the failed close for the caller and the log line while the stream is
        // deleted. Setting `abandon` makes the later release drop an owned connection whose body
        // was cut short.
        ErrnoSaver saved;
        abandon = true;
        delete body_stream;
        body_stream = nullptr;
        body_writing_ = false;
        LOG_ERROR("send body failed ", ERRNO(saved.saved()));
        return -1;
    }
    delete body_stream;
    body_stream = nullptr;
    body_writing_ = false;
    return 0;
}

int Message::skip_body() {
    if (!body_stream || body_writing_) LOG_ERROR_RETURN(EIO, -1, "body not readable");
    int rc = 0;
    // If `abandon` was already set, nothing is drained and the call still returns 0; the
    // connection is then closed below instead of being kept.
    if (!abandon && body_stream->close() != 0) {
        abandon = true;
        rc = -1;
    }
    // A connection that is not owned stays bound to the message. An owned one is cleared here, so
    // a later reset or destruction finds nothing to release.
    if (stream_owned) {
        if (abandon) stream->close();
        delete stream;
        stream = nullptr;
        stream_owned = false;
    }
    // The body stream reads from the connection just released.
    delete body_stream;
    body_stream = nullptr;
    // Set last, because closing or deleting the connection above could change errno.
    if (rc < 0) set_errno(ECONNRESET);
    return rc;
}

void Message::release_without_body() {
    // Marking the connection makes release_connection skip the close() that would wait for the
    // rest of the body. If the rest is already here, `abandon` is left alone and the normal path
    // can keep the connection.
    if (body_stream && !body_writing_ && body_close_would_drain(body_stream)) abandon = true;
    release_connection();
}

void Message::cut_body_deadline(Deadline d) {
    // The deadline only ever moves earlier here. A write stream is left untouched, although the
    // field still changes.
    if (d < deadline) deadline = d;
    if (body_stream && !body_writing_) cut_body_read_deadline(body_stream, d);
}

int Message::receive_header(uint64_t timeout_us) {
    if (!stream) LOG_ERROR_RETURN(ENOTCONN, -1, "failed to receive data: no stream");
    // The limit becomes one absolute time for the whole head, and an earlier message deadline
    // wins. A timeout of 0 gives a deadline already past, so `left` is 0 and the stream is told
    // not to wait.
    Deadline head_deadline = timeout_us == 0 ? 0 : deadline_after(timeout_us);
    if (deadline < head_deadline) head_deadline = deadline;
    int interims = 0;
    for (;;) {
        uint64_t left = head_deadline == DEADLINE_NEVER ? ~uint64_t(0)
                                                         : (head_deadline > now_us() ? head_deadline - now_us() : 0);
        // Recomputed before each receive, so a peer sending the head a few bytes at a time cannot
        // win a fresh timeout with every piece.
        stream->timeout(left);
        int r = receive_bytes();
        // Loops because several interim heads may have arrived in one receive. Sixteen are skipped
        // and the seventeenth fails. Requests never enter it, as their interim() is false.
        while (r == 0 && interim()) {
            // A peer that answers with interim heads forever would hold the call forever.
            if (++interims > MAX_INTERIM_HEADS) {
                set_errno(EBADMSG);
                LOG_ERROR("too many interim responses ", NAMED{"count", uint64_t(interims)});
                r = -1;
                break;
            }
            // Drop the interim head and look for the next one among the bytes already received.
            LOG_DEBUG("skip interim response");
            uint16_t rest = uint16_t(buf_used - head_size);
            // If 100 bytes came in and the interim head took 25, the remaining 75 move to the
            // front. The areas may overlap, hence memmove.
            memmove(buf, buf + head_size, rest);
            buf_used = rest;
            head_size = body_received = 0;
            headers.init(buf, buf_capacity);
            // Leaves state 3, which append_bytes would refuse as a second parse, but does not
            // return to 0: a peer closing after an interim head has broken off its answer, and
            // receive_bytes must report that as an error, not as an idle close.
            state = 1;
            // Searches from 0 because the moved bytes have not been searched yet. A result of 2
            // means they hold no complete head, and the outer loop receives more.
            r = find_and_parse_head(0);
        }
        if (r == 2) continue;
        if (r == 1) return 1;
        // Runs only for the final head, so an interim response never gets a body stream.
        if (r == 0) r = prepare_body_read_stream();
        if (r < 0) {
            // Closing the stream may change errno, and the caller needs the one from the failure.
            // The closed stream is deleted later by release_connection.
            ErrnoSaver saved;
            abandon = true;
            if (stream_owned) stream->close();
            return -1;
        }
        return 0;
    }
}

int Message::receive_bytes() {
    // Demands more than the 4096 bytes received below, so over 1024 bytes stay free after a full
    // receive. An 8192-byte buffer already holding 3072 bytes has exactly 5120 left and is
    // refused; one of 5120 bytes or less can receive nothing.
    if (buf_capacity - buf_used <= 5120) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    ssize_t r = stream->recv(buf + buf_used, 4096, 0);
    if (r < 0) LOG_ERRNO_RETURN(-1, "failed to receive data ", r, ' ', ERRNO());
    if (r == 0) {
        // Only a close before any byte of an untouched message counts as an idle connection
        // ending. In other cases the peer stopped part-way, which is an error.
        if (state == 0 && buf_used == 0) return 1;
        LOG_ERROR_RETURN(ECONNRESET, -1, "Peer closed");
    }
    return append_bytes(uint64_t(r));
}

int Message::append_bytes(uint64_t n) {
    // After a head is parsed the header block points into buf, so appending and parsing again
    // would overwrite what it describes.
    if (state == 3) LOG_ERROR_RETURN(EINVAL, -1, "double parse");
    if (buf_used + n >= buf_capacity) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    // A separator split across receives is found: search from 3 bytes before the new ones.
    uint64_t from = buf_used >= 3 ? buf_used - 3 : 0;
    buf_used = uint16_t(buf_used + n);
    return find_and_parse_head(from);
}

// Returns 2 while the blank line has not arrived, 0 once the head is parsed, and -1 if it is
// malformed. Nothing is changed in the case of 2, so the call can be repeated with more bytes.
int Message::find_and_parse_head(uint64_t search_from) {
    const char* sep = find_head_end(buf + search_from, buf_used - search_from);
    if (!sep) return 2;
    // With 300 bytes received and the separator at offset 196, the head is 200 bytes long and 100
    // bytes belong to the body.
    head_size = uint16_t(sep + 4 - buf);
    body_received = uint16_t(buf_used - head_size);
    Cursor c{buf, buf, buf + head_size};
    if (parse_start_line(c) < 0) return -1;
    uint16_t line = uint16_t(c.cur - buf);
    // The start line parser has left the cursor on the first header line. `used` takes in the body
    // bytes behind the head as well, so they count as occupied space when parse() runs.
    headers.buf = c.cur;
    headers.capacity = uint16_t(buf_capacity - line);
    headers.used = uint16_t(buf_used - line);
    headers.count = headers.last = 0;
    LOG_DEBUG("add headers:", NAMED{"buf_size", headers.used}, NAMED{"buf_cap", headers.capacity});
    if (headers.parse() < 0) LOG_ERRNO_RETURN(-1, "failed to parse headers");
    auto conn = headers.find("Connection");
    if (conn != headers.end() && ascii_casecmp(conn.value(), "close") == 0) abandon = true;
    auto trailer = headers.find("Trailer");
    if (trailer != headers.end() && !trailer.value().empty()) abandon = true;
    // Set only after everything parsed, so state 3 vouches for a complete head.
    state = 3;
    LOG_DEBUG("header parsed");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Request

Request::Request(char* buffer, size_t capacity, Verb v, ExtStringView url, bool absolute) {
    buf = buffer;
    buf_capacity = uint16_t(std::min<size_t>(capacity, UINT16_MAX));
    // A header block with no capacity stands in until reset() succeeds, so if the URL is refused
    // the block is bound to the buffer but has no room.
    headers.init(buf, 0);
    reset(v, url, absolute);
}

// Writes without any bounds check: the caller must have compared request_line_length with the
// buffer, and that sum must stay equal to what is written here.
void Request::write_request_line(Verb v, const URL& u, bool absolute) {
    ExtStringView vs = verb_string(v);
    char* p = buf;
    memcpy(p, vs.data(), vs.size());
    p += vs.size();
    *p++ = ' ';
    char* t0 = p;
    if (absolute) {
        const char* scheme = u.secure() ? "https://" : "http://";
        size_t sl = u.secure() ? 8 : 7;
        memcpy(p, scheme, sl);
        p += sl;
        if (!u.host_port().empty()) memcpy(p, u.host_port().data(), u.host_port().size());
        p += u.host_port().size();
    }
    char* path0 = p;
    memcpy(p, u.target().data(), u.target().size());
    p += u.target().size();
    memcpy(p, " HTTP/1.1\r\n", 11);
    // Offsets count from buf. For GET and target "/a?b=1" the line has 21 bytes, with target at 4
    // (length 6), path at 4 (length 2) and query at 7 (length 3). In absolute form the target
    // begins at the scheme, while the path still begins after the host.
    target_ = {uint16_t(t0 - buf), uint16_t(p - t0)};
    path_ = {uint16_t(path0 - buf), uint16_t(u.path().size())};
    if (u.target().size() > u.path().size()) {
        // A target longer than its path has a '?', which the extra 1 steps over. Without one, the
        // query is an empty span at the end of the target.
        query_ = {uint16_t(path0 + u.path().size() + 1 - buf), uint16_t(u.query().size())};
    } else {
        query_ = {uint16_t(p - buf), 0};
    }
    p += 11;
    buf_used = uint16_t(p - buf);
    port = u.port();
    secure = u.secure();
    verb = v;
}

namespace {

// Bytes of a request line for `u`; 0 when the URL cannot go into a request (the reason is logged).
uint64_t request_line_length(Verb v, const URL& u, bool absolute) {
    if (v == VERB_UNKNOWN || v >= VERB_COUNT) LOG_ERROR_RETURN(EINVAL, 0, "invalid http method");
    // CR or LF in the target or the host would end the request line or the Host line early and
    // let the rest of the URL read as headers.
    if (has_line_breaking_byte(u.target()) || has_line_breaking_byte(u.host_port())) {
        LOG_ERROR_RETURN(EINVAL, 0, "CR, LF or NUL in url");
    }
    // Method, space, target and the 11 bytes of " HTTP/1.1\r\n". A valid line is never empty, so 0
    // is free to signal failure.
    uint64_t n = verb_string(v).size() + 1 + u.target().size() + 11;
    if (absolute) n += (u.secure() ? 8 : 7) + u.host_port().size();
    return n;
}

}  // namespace

int Request::reset(Verb v, ExtStringView url, bool absolute) {
    URL u;
    if (u.from_string(url) < 0) return -1;
    uint64_t line = request_line_length(v, u, absolute);
    if (line == 0) return -1;
    // The line, the Host line and its index entry must all fit.
    if (line + 6 + u.host_port().size() + 2 + sizeof(HeaderStore::KV) > buf_capacity) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "out of buffer");
    }
    LOG_DEBUG("request reset ", u.host());
    // Must precede the new line, since it clears buf_used, which write_request_line then sets and
    // the header block below starts from.
    Message::reset();
    write_request_line(v, u, absolute);
    headers.init(buf + buf_used, uint16_t(buf_capacity - buf_used));
    headers.insert("Host", u.host_port());
    return 0;
}

int Request::redirect(Verb v, ExtStringView location, bool absolute) {
    // Own copy: the location usually lies in a response head, which may share this buffer.
    std::string text;
    // A location with a scheme is used whole. Otherwise it is joined to the scheme and Host value
    // of the current request, which must be read before they are replaced.
    if (http_scheme_length(location) != 0) {
        text.assign(location.data(), location.size());
    } else {
        text = secure ? "https://" : "http://";
        ExtStringView host = headers.find("Host").value();
        text.append(host.data(), host.size());
        text.append(location.data(), location.size());
    }
    URL u;
    if (u.from_string(text) < 0) LOG_ERRNO_RETURN(-1, "failed to move header data");
    uint64_t line = request_line_length(v, u, absolute);
    // The headers can be moved only if they start right after the request line. In a received
    // request buf_used counts all bytes received, so it does not pass this test.
    if (line == 0 || headers.buf != buf + buf_used) {
        if (line != 0) set_errno(EINVAL);
        LOG_ERRNO_RETURN(-1, "failed to move header data");
    }
    int64_t shift = int64_t(line) - buf_used;
    LOG_DEBUG("delta ", shift);
    // The header block has to move before the new line is written, or a longer line would
    // overwrite its first headers. Going from a 21-byte to a 29-byte line shifts it by 8; a
    // shorter line gives a negative shift.
    if (shift > INT32_MAX || headers.reset_host(int(shift), u.host_port()) < 0) {
        LOG_ERRNO_RETURN(-1, "failed to move header data");
    }
    write_request_line(v, u, absolute);
    return 0;
}

int Request::parse_start_line(Cursor& c) {
    // The head was found by its CRLF CRLF, so the line has an LF; it must follow a CR, as every
    // line end must (see HeaderStore::parse).
    char* lf = static_cast<char*>(memchr(c.cur, '\n', size_t(c.end - c.cur)));
    if (!lf || lf == c.cur || lf[-1] != '\r') LOG_ERROR_RETURN(EBADMSG, -1, "request line not ended by CRLF");
    ExtStringView line(c.cur, size_t(lf - 1 - c.cur));
    // Control bytes would reach handlers, file names and log lines; the line is not logged.
    if (has_control_byte(line, false)) LOG_ERROR_RETURN(EBADMSG, -1, "control byte in the request line");
    // method SP request-target SP HTTP-version, single spaces.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == ExtStringView::npos ? sp1 : line.find(' ', sp1 + 1);
    // Refuses a missing second space, a third space, and an empty target, which shows as two
    // adjacent spaces.
    if (sp2 == ExtStringView::npos || line.find(' ', sp2 + 1) != ExtStringView::npos || sp2 == sp1 + 1) {
        LOG_ERROR_RETURN(EBADMSG, -1, "malformed request line");
    }
    verb = verb_from_string(line.substr(0, sp1));
    if (verb == VERB_UNKNOWN) LOG_ERROR_RETURN(EBADMSG, -1, "invalid http method");
    ExtStringView v = line.substr(sp2 + 1);
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[5] < '0' || v[5] > '9' || v[6] != '.' || v[7] < '0' ||
        v[7] > '9') {
        LOG_ERROR_RETURN(EBADMSG, -1, "invalid scheme");
    }
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target starts at 4 with length
    // 6. The '?' at index 2 gives path {4, 2} and query {7, 3}, and the version "1.1" starts at
    // 16.
    uint16_t t0 = uint16_t(line.data() + sp1 + 1 - c.base);
    uint16_t tlen = uint16_t(sp2 - sp1 - 1);
    target_ = {t0, tlen};
    ExtStringView t = line.substr(sp1 + 1, tlen);
    size_t q = t.find('?');
    if (q == ExtStringView::npos) {
        path_ = target_;
        query_ = {uint16_t(t0 + tlen), 0};
    } else {
        path_ = {t0, uint16_t(q)};
        query_ = {uint16_t(t0 + q + 1), uint16_t(tlen - q - 1)};
    }
    version_offset = uint16_t(v.data() + 5 - c.base);
    version_length = 3;
    c.cur = lf + 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Response

int Response::set_status_line(int code, ExtStringView reason) {
    if (code < 1 || code > 999) LOG_ERROR_RETURN(EINVAL, -1, "invalid status code ", code);
    if (reason.empty()) reason = status_reason(code);
    if (has_line_breaking_byte(reason)) LOG_ERROR_RETURN(EINVAL, -1, "CR, LF or NUL in reason");
    // Three digits and the terminator, which is enough only because the code was limited to 999
    // above.
    char digits[4];
    int nd = snprintf(digits, sizeof(digits), "%d", code);
    // For 200 with "OK" this is 9 + 3 + 1 + 2 + 2 = 17. A code without a known reason still gets
    // the space after its digits. The sum is compared with the capacity before it is narrowed to
    // 16 bits.
    uint64_t len = 9 + uint64_t(nd) + 1 + reason.size() + 2;
    if (!buf || len > buf_capacity) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    char* p = buf;
    memcpy(p, "HTTP/1.1 ", 9);
    p += 9;
    memcpy(p, digits, size_t(nd));
    p += nd;
    *p++ = ' ';
    reason_off_ = uint16_t(p - buf);
    reason_len_ = uint16_t(reason.size());
    if (!reason.empty()) memcpy(p, reason.data(), reason.size());
    p += reason.size();
    *p++ = '\r';
    *p++ = '\n';
    status_code = uint16_t(code);
    version_offset = 5;
    version_length = 3;
    buf_used = uint16_t(len);
    headers.init(buf + len, uint16_t(buf_capacity - len));
    return 0;
}

int Response::parse_start_line(Cursor& c) {
    char* lf = static_cast<char*>(memchr(c.cur, '\n', size_t(c.end - c.cur)));
    if (!lf || lf == c.cur || lf[-1] != '\r') LOG_ERROR_RETURN(EBADMSG, -1, "status line not ended by CRLF");
    char* end = lf - 1;
    if (has_control_byte({c.cur, size_t(end - c.cur)}, true)) LOG_ERROR_RETURN(EBADMSG, -1, "control byte in the status line");
    char* p = c.cur;
    if (end - p > 4 && memcmp(p, "HTTP/", 5) == 0) p += 5;
    char* sp = static_cast<char*>(memchr(p, ' ', size_t(end - p)));
    // A line without a space leaves no digits to read, so it fails as an invalid status code
    // below.
    if (!sp) sp = end;
    if (sp - p > 5) LOG_ERROR_RETURN(EBADMSG, -1, "invalid scheme");
    version_offset = uint16_t(p - c.base);
    version_length = uint16_t(sp - p);
    char* q = sp < end ? sp + 1 : end;
    ExtStringView digits(q, size_t(end - q));
    uint64_t code = 0;
    if (!take_decimal(digits, &code) || code < 1 || code > 999) LOG_ERROR_RETURN(EBADMSG, -1, "invalid status code");
    // take_decimal has moved the view past the digits, so its start now marks where the reason
    // begins. For "HTTP/1.1 404 Not Found" that is offset 12, and stepping over the space gives a
    // reason at 13 with length 9. The reason may be empty.
    q = const_cast<char*>(digits.data());
    status_code = uint16_t(code);
    if (q < end && *q == ' ') q++;
    reason_off_ = uint16_t(q - c.base);
    reason_len_ = uint16_t(end - q);
    c.cur = lf + 1;
    return 0;
}

// Depends on `verb` holding the method of the request before the head is received. Without it, the
// answer to a HEAD would be framed by its length fields and the reader would wait for a body that
// never comes.
bool Response::bodiless() const {
    // HEAD responses, interim responses, 204 and 304 never carry a body, whatever their length
    // headers say (a 304 repeats the length of the representation it stands for).
    return verb == VERB_HEAD || (status_code >= 100 && status_code < 200) || status_code == 204 ||
           status_code == 304;
}

}  // namespace zelkor::net::http
