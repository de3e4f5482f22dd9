#include "runtime/net/http/server.h"

#include <emmintrin.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/http/server-support.h"
#include "runtime/net/http/url.h"
#include "runtime/net/socket.h"
#include "runtime/thread/thread.h"

namespace zelkor::net::http {

namespace {

constexpr size_t MESSAGE_BUFFER = 65535;
constexpr uint64_t DRAIN_LIMIT = 4096;
// A request as the server receives it: heads that two parsers could frame differently are
// refused before a body stream is installed, and bytes of a pipelined next request that arrived
// with this one can be carried over.
class ServerRequest final : public Request {
public:
    int prepare_body_read_stream() override {
        if (check_framing() < 0) {
            refused = true;
            return -1;
        }
        return Request::prepare_body_read_stream();
    }

    // Starts the next request from `n` bytes already at the front of the buffer, then receives
    // the rest of its head. As receive_header.
    int receive_carried(uint64_t n, uint64_t timeout_us) {
        int r = append_bytes(n);
        if (r == 0) r = prepare_body_read_stream();
        if (r == 2) return receive_header(timeout_us);
        if (r < 0) abandon = true;
        return r;
    }

    bool refused = false;  // the head was received and refused

private:
    // The head itself was parsed strictly (HeaderStore::parse, parse_start_line); what is left
    // is framing that two parsers could still read two ways.
    int check_framing() {
        BodyFraming f = read_body_framing(headers, false);
        if (f.kind == BodyFraming::INVALID) LOG_ERROR_RETURN(EBADMSG, -1, "request framing refused: ", f.fault);
        // Read by the chunks alone, as the rule says, a request that also names a length may
        // have been read by that length by a peer in front of us: refused, not guessed at.
        if (f.with_length) LOG_ERROR_RETURN(EBADMSG, -1, "Transfer-Encoding with Content-Length refused");
        if (f.other_codings) LOG_ERROR_RETURN(EBADMSG, -1, "transfer coding other than chunked refused");
        if (f.repeated_length) LOG_ERROR_RETURN(EBADMSG, -1, "repeated Content-Length refused");
        // A range never frames a request body here, but a peer in front of us might read it so;
        // a PUT of a partial representation is not something we take either.
        if (headers.find("Content-Range") != headers.end()) LOG_ERROR_RETURN(EBADMSG, -1, "Content-Range on a request refused");
        // HTTP/1.1 names its host exactly once; a request without one (or with two) is read
        // for different hosts by different peers.
        auto [host_first, host_past] = headers.equal_range("Host");
        int hosts = host_past.position() - host_first.position();
        if (hosts > 1 || (hosts == 0 && version() != "1.0")) LOG_ERROR_RETURN(EBADMSG, -1, "missing or repeated Host refused");
        return 0;
    }
};

class HTTPServerImpl final : public HTTPServer {
public:
    HTTPServerImpl() { default_delegate_ = HTTPHandlerDelegate(this, &not_found); }
    ~HTTPServerImpl() override;

    int handle_connection(ISocketStream* stream) override;
    void add_handler(HTTPHandlerDelegate handler, ExtStringView pattern) override;
    void add_handler(HTTPHandler* handler, bool ownership, ExtStringView pattern) override;

private:
    struct Node {
        Node* prev;
        Node* next;
        ISocketStream* stream;
    };
    struct Entry {
        std::string pattern;
        HTTPHandler* handler;
        bool owned;
        HTTPHandlerDelegate delegate;
    };

    static int not_found(void*, Request&, Response& resp, ExtStringView) {
        answer_empty(resp, 404);
        return 0;
    }
    int mux_handler(Request& req, Response& resp);
    // Reads what is left of the request body (a little at most) so that the next request starts
    // clean; the bytes of a pipelined request that came after the body are left at *carry.
    bool finish_request(ServerRequest& req, uint16_t* carry_off, uint16_t* carry_len);
    void refuse(Response& resp, ISocketStream* stream);

    void lock() {
        while (list_lock_.exchange(true, std::memory_order_acquire)) _mm_pause();
    }
    void unlock() { list_lock_.store(false, std::memory_order_release); }

    std::atomic<uint32_t> status_{1};  // 1 running, 2 stopping
    std::string default_pattern_;
    HTTPHandler* default_handler_ = nullptr;
    bool owns_default_handler_ = false;
    HTTPHandlerDelegate default_delegate_;
    std::atomic<uint64_t> active_{0};
    Node list_{&list_, &list_, nullptr};  // guarded by list_lock_
    std::atomic<bool> list_lock_{false};
    std::vector<Entry> entries_;  // immutable once serving starts
};

HTTPServerImpl::~HTTPServerImpl() {
    status_.store(2);
    lock();
    // Wakes loops parked in a receive; they see the status and end.
    for (Node* n = list_.next; n != &list_; n = n->next) {
        // A wrapping stream (TLS) may not pass shutdown down; the descriptor at the bottom of
        // the stack always takes it.
        int fd = underlying_fd(n->stream->get_underlying(~uint64_t(0)));
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        } else {
            n->stream->shutdown(SHUT_RDWR);
        }
    }
    unlock();
    while (active_.load() != 0) thread_usleep_for(50000);
    for (auto& e : entries_) {
        if (e.owned) delete e.handler;
    }
    if (owns_default_handler_) delete default_handler_;
}

void HTTPServerImpl::add_handler(HTTPHandlerDelegate handler, ExtStringView pattern) {
    LOG_DEBUG("add handler, pattern=", pattern);
    if (pattern.empty()) {
        default_delegate_ = handler;
        if (owns_default_handler_) delete default_handler_;
        default_handler_ = nullptr;
        owns_default_handler_ = false;
        return;
    }
    entries_.push_back(Entry{std::string(pattern), nullptr, false, handler});
}

void HTTPServerImpl::add_handler(HTTPHandler* handler, bool ownership, ExtStringView pattern) {
    LOG_DEBUG("add handler, pattern=", pattern);
    if (pattern.empty()) {
        if (owns_default_handler_ && default_handler_ != handler) delete default_handler_;
        default_handler_ = handler;
        owns_default_handler_ = ownership;
        return;
    }
    entries_.push_back(Entry{std::string(pattern), handler, ownership, {}});
}

int HTTPServerImpl::mux_handler(Request& req, Response& resp) {
    ExtStringView target = req.target();
    for (auto& e : entries_) {
        if (target.size() >= e.pattern.size() && memcmp(target.data(), e.pattern.data(), e.pattern.size()) == 0) {
            LOG_DEBUG("found handler, pattern ", e.pattern);
            if (e.handler) return e.handler->handle_request(req, resp, e.pattern);
            if (e.delegate) return e.delegate(req, resp, e.pattern);
            return 0;
        }
    }
    LOG_DEBUG("use default handler");
    if (default_handler_) return default_handler_->handle_request(req, resp, default_pattern_);
    return default_delegate_(req, resp, default_pattern_);
}

void HTTPServerImpl::refuse(Response& resp, ISocketStream* stream) {
    ErrnoSaver saved;
    resp.reset();
    resp.stream = stream;
    resp.stream_owned = false;
    resp.keep_alive = false;
    resp.verb = VERB_GET;
    answer_empty(resp, 400);
    resp.send();
}

bool HTTPServerImpl::finish_request(ServerRequest& req, uint16_t* carry_off, uint16_t* carry_len) {
    *carry_off = *carry_len = 0;
    if (!req.body_stream) return false;
    if (req.is_chunked()) {
        // The chunk decoder reads ahead into its own buffer, so nothing can be carried over.
        return req.skip_body() == 0;
    }
    int64_t l = req.body_length();
    if (l < 0) return false;
    uint64_t length = uint64_t(l);
    char scratch[4096];
    uint64_t drained = 0;
    for (;;) {
        ssize_t r = req.read(scratch, sizeof(scratch));
        if (r < 0) return false;
        if (r == 0) break;
        drained += uint64_t(r);
        if (drained > DRAIN_LIMIT + req.body_received) return false;  // cheaper to drop the connection
    }
    if (req.body_received > length) {
        *carry_off = uint16_t(req.head_size + length);
        *carry_len = uint16_t(req.body_received - length);
    }
    return true;
}

int HTTPServerImpl::handle_connection(ISocketStream* stream) {
    active_.fetch_add(1);
    Node node{nullptr, nullptr, stream};
    lock();
    node.prev = &list_;
    node.next = list_.next;
    list_.next->prev = &node;
    list_.next = &node;
    unlock();

    GatheringStream wire(stream);
    // The head timeout applies to heads only: the handler (a body, a tunnel) gets the stream's
    // own timeout back once a head is in.
    uint64_t stream_timeout = stream->timeout();
    char req_buf[MESSAGE_BUFFER];
    char resp_buf[MESSAGE_BUFFER];
    ServerRequest req;
    req.set_buffer(req_buf, sizeof(req_buf), false);
    Response resp;
    resp.set_buffer(resp_buf, sizeof(resp_buf), false);

    int rc = 0;
    uint16_t carry_off = 0, carry_len = 0;
    while (status_.load(std::memory_order_relaxed) == 1) {
        req.Message::reset();
        req.stream = &wire;
        req.stream_owned = false;
        req.port = 80;
        req.keep_alive = true;
        req.refused = false;
        int r;
        if (carry_len) {
            memmove(req.buf, req.buf + carry_off, carry_len);
            r = req.receive_carried(carry_len, head_timeout_us);
        } else {
            r = req.receive_header(head_timeout_us);
        }
        if (r < 0) {
            ErrnoSaver saved;
            int e = saved.saved();
            if (req.refused || e == EBADMSG || e == ENOBUFS) {
                LOG_ERROR("bad request, closing the connection ", ERRNO(e));
                refuse(resp, &wire);
                wire.flush();
            } else {
                LOG_ERROR("read request header failed ", ERRNO(e));
            }
            rc = -1;
            break;
        }
        if (r == 1) {
            LOG_DEBUG("exit");
            set_errno(ECONNRESET);
            rc = -1;
            break;
        }
        wire.timeout(stream_timeout);
        // The path only, here and below: a query may carry a pre-signed token.
        LOG_DEBUG("Request Accepted ", verb_string(req.verb), ' ', LOGGED_URL(req.path()));

        resp.reset();
        resp.stream = &wire;
        resp.stream_owned = false;
        resp.verb = req.verb;
        resp.status_code = 0;
        resp.buf_used = 0;
        // The peer's wish to close is final; an HTTP/1.0 peer closes unless it asks otherwise.
        auto conn = req.headers.find("Connection");
        ExtStringView conn_value = conn.value();
        bool keep = req.keep_alive;
        if (conn != req.headers.end() && ascii_casecmp(conn_value, "close") == 0) keep = false;
        if (req.version() == "1.0" && ascii_casecmp(conn_value, "keep-alive") != 0) keep = false;
        resp.keep_alive = keep;

        if (mux_handler(req, resp) < 0) {
            ErrnoSaver saved;
            LOG_ERROR("handler error ", verb_string(req.verb), ' ', LOGGED_URL(req.path()));
            rc = -1;
            break;
        }
        if (resp.status_code == 0 && resp.state == 0) {
            LOG_ERROR("handler gave no status line ", verb_string(req.verb), ' ', LOGGED_URL(req.path()));
            set_errno(EINVAL);
            rc = -1;
            break;
        }
        if (resp.send() < 0 || wire.flush() < 0) {
            ErrnoSaver saved;
            LOG_ERROR("failed to send");
            rc = -1;
            break;
        }
        if (!resp.keep_alive || !finish_request(req, &carry_off, &carry_len)) break;
    }

    {
        ErrnoSaver saved;
        lock();
        node.prev->next = node.next;
        node.next->prev = node.prev;
        unlock();
        active_.fetch_sub(1);
    }
    return rc;
}

}  // namespace

HTTPServer* new_http_server() { return new HTTPServerImpl(); }

}  // namespace zelkor::net::http
