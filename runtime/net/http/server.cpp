#include "runtime/net/http/server.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/net/http/client.h"
#include "runtime/net/http/url.h"
#include "runtime/net/socket.h"
#include "runtime/thread/thread.h"

namespace zelkor::net::http {

namespace {

constexpr size_t MESSAGE_BUFFER = 65535;
constexpr uint64_t DRAIN_LIMIT = 4096;
constexpr uint64_t DEFAULT_DIAL_TIMEOUT_US = 30000000;
constexpr int IOCTL_HTTP_QUERY = 3842;

ExtStringView trim_blanks(ExtStringView v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool all_digits(ExtStringView v) {
    if (v.empty() || v.size() > 18) return false;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Headers that describe one connection, not the message: a proxy never passes them on.
bool hop_by_hop(ExtStringView name) {
    static const ExtStringView names[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                          "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (auto n : names) {
        if (ascii_casecmp(n, name) == 0) return true;
    }
    return false;
}

void answer_empty(Response& resp, int code, ExtStringView reason = {}) {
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
    int check_framing() {
        // Folded lines and blanks inside names let a parser in front of us see another header
        // than we do.
        const char* p = headers.buf;
        const char* end = headers.buf + headers.used;
        while (p < end && *p != '\r' && *p != '\n') {
            if (*p == ' ' || *p == '\t') LOG_ERROR_RETURN(EBADMSG, -1, "folded header line refused");
            const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            const char* colon = static_cast<const char*>(memchr(p, ':', size_t((nl ? nl : end) - p)));
            for (const char* q = p; colon && q < colon; q++) {
                if (*q == ' ' || *q == '\t') LOG_ERROR_RETURN(EBADMSG, -1, "blank in a header name refused");
            }
            if (!nl) break;
            p = nl + 1;
        }
        auto [te_first, te_past] = headers.equal_range("Transfer-Encoding");
        auto [cl_first, cl_past] = headers.equal_range("Content-Length");
        bool has_te = te_first != te_past, has_cl = cl_first != cl_past;
        if (has_te && has_cl) LOG_ERROR_RETURN(EBADMSG, -1, "Transfer-Encoding with Content-Length refused");
        if (has_te) {
            auto second = te_first;
            ++second;
            if (second != te_past || ascii_casecmp(trim_blanks(te_first.value()), "chunked") != 0) {
                LOG_ERROR_RETURN(EBADMSG, -1, "transfer coding other than chunked refused");
            }
        }
        if (has_cl) {
            auto second = cl_first;
            ++second;
            if (second != cl_past || !all_digits(trim_blanks(cl_first.value()))) {
                LOG_ERROR_RETURN(EBADMSG, -1, "bad or repeated Content-Length refused");
            }
        }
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
    uint64_t length = 0;
    if (req.verb != VERB_HEAD) {
        int64_t l = req.body_length();
        if (l < 0) return false;
        length = uint64_t(l);
    }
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
        LOG_DEBUG("Request Accepted ", verb_string(req.verb), ' ', req.target());

        resp.reset();
        resp.stream = &wire;
        resp.stream_owned = false;
        resp.verb = req.verb;
        resp.status_code = 0;
        resp.buf_used = 0;
        // The peer's wish to close is final; an HTTP/1.0 peer closes unless it asks otherwise.
        auto conn = req.headers.find("Connection");
        ExtStringView conn_value = trim_blanks(conn.value());
        bool keep = req.keep_alive;
        if (conn != req.headers.end() && ascii_casecmp(conn_value, "close") == 0) keep = false;
        if (req.version() == "1.0" && ascii_casecmp(conn_value, "keep-alive") != 0) keep = false;
        resp.keep_alive = keep;

        if (mux_handler(req, resp) < 0) {
            ErrnoSaver saved;
            LOG_ERROR("handler error ", verb_string(req.verb), ' ', req.target());
            rc = -1;
            break;
        }
        if (resp.status_code == 0 && resp.state == 0) {
            LOG_ERROR("handler gave no status line ", verb_string(req.verb), ' ', req.target());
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

// ---------------------------------------------------------------------------------------------
// File handler

// Whether `path` names something inside the tree: rooted, no ".." segment, no NUL or control
// bytes (which would cut the name short or smuggle bytes into logs).
bool safe_path(ExtStringView path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == ExtStringView::npos) j = path.size();
        if (path.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

class FsHandler final : public HTTPHandler {
public:
    explicit FsHandler(fs::IFileSystem* fs) : fs_(fs) {}

    int handle_request(Request& req, Response& resp, ExtStringView pattern) override {
        LOG_DEBUG("enter fs handler");
        int rc = serve(req, resp, pattern);
        LOG_DEBUG("leave fs handler");
        return rc;
    }

private:
    int serve(Request& req, Response& resp, ExtStringView pattern) {
        ExtStringView target = req.target();
        size_t q = target.find('?');
        ExtStringView path = q == ExtStringView::npos ? target : target.substr(0, q);
        ExtStringView query = q == ExtStringView::npos ? ExtStringView() : target.substr(q + 1);
        if (!pattern.empty()) path.remove_prefix(std::min(path.size(), pattern.size() - 1));
        LOG_DEBUG(path);
        if (!safe_path(path)) {
            answer_empty(resp, 400);
            LOG_ERROR("refused path ", path.size(), " bytes");
            return 0;
        }
        std::string name(path);
        std::unique_ptr<fs::IFile> file(fs_->open(name.c_str(), O_RDONLY));
        if (!file) {
            answer_empty(resp, 404);
            LOG_ERROR("open file ", path, " failed ", ERRNO());
            return 0;
        }
        if (!query.empty()) {
            std::string qs(query);
            file->ioctl(IOCTL_HTTP_QUERY, qs.c_str());
        }
        struct stat st;
        if (file->fstat(&st) < 0) {
            answer_empty(resp, 404);
            LOG_ERROR("stat file ", path, " failed ", ERRNO());
            return 0;
        }
        int64_t size = st.st_size;
        int64_t start = 0, last = size - 1;
        if (size > 0) {
            auto range = req.headers.range();
            if (range.first == -1) {
                // A suffix longer than the file asks for all of it.
                start = std::max<int64_t>(0, size - range.second);
            } else {
                start = range.first;
                if (range.second >= 0) last = std::min(size - 1, range.second);
            }
            if (last < start) {
                answer_empty(resp, 416);
                LOG_ERROR("invalid request range ", range.first, '-', range.second);
                return 0;
            }
        }
        uint64_t length = size > 0 ? uint64_t(last - start + 1) : 0;
        if (int64_t(length) == size) {
            resp.set_status_line(200);
        } else {
            resp.set_status_line(206);
            char cr[64];
            int n = snprintf(cr, sizeof(cr), "bytes %lu-%lu/%ld", uint64_t(start), uint64_t(last), size);
            if (n > 0 && n < int(sizeof(cr))) resp.headers.insert("Content-Range", ExtStringView(cr, size_t(n)));
        }
        char cl[24];
        int n = snprintf(cl, sizeof(cl), "%lu", length);
        resp.headers.insert("Content-Length", ExtStringView(cl, size_t(n)));
        if (req.verb == VERB_HEAD || length == 0) return 0;
        if (file->lseek(start, SEEK_SET) < 0) LOG_ERRNO_RETURN(-1, "seek failed ", ERRNO());
        ssize_t w = resp.write_stream(file.get(), length);
        return w < 0 ? -1 : 0;
    }

    fs::IFileSystem* fs_;  // borrowed
};

// ---------------------------------------------------------------------------------------------
// Proxy handlers

class ProxyHandler : public HTTPHandler {
public:
    ProxyHandler(ProxyDirector director, ProxyModifier modifier, Client* client, bool owns)
        : director_(director), modifier_(modifier), client_(client), owns_client_(owns) {}
    ~ProxyHandler() override {
        if (owns_client_) delete client_;
    }

    int handle_request(Request& req, Response& resp, ExtStringView) override {
        LOG_DEBUG("enter proxy handler, url : ", req.target());
        int rc = forward(req, resp);
        LOG_DEBUG("leave proxy handler : ", rc);
        return rc;
    }

protected:
    int forward(Request& req, Response& resp) {
        OperationOnStack<65535> op(client_, VERB_UNKNOWN, {});
        op.max_redirects = 8;
        op.max_retries = 5;
        if (director_) {
            int d = director_(req, op.req);
            if (d < 0) return d;
        }
        // The request body goes upstream as it arrives. It can be read once only, so the client
        // will not retry once it has started sending it.
        bool has_body = req.is_chunked() || req.body_length() > 0;
        if (has_body) {
            if (req.is_chunked() && op.req.headers.find("Content-Length") == op.req.headers.end()) {
                op.req.headers.insert("Transfer-Encoding", "chunked");
            }
            op.body_stream = &req;
        }
        if (!client_ || client_->call(&op) != 0) {
            ErrnoSaver saved;
            answer_empty(resp, 502);
            resp.keep_alive = false;
            LOG_ERROR("http call failed ", ERRNO(saved.saved()));
            return 0;
        }
        int rc = 0;
        if (modifier_) rc = modifier_(op.resp, resp);
        if (rc >= 0) {
            // A body whose length the modifier did not state goes out chunked, so that it is
            // neither cut short nor mistaken for the end of the answer.
            if (resp.headers.find("Content-Length") == resp.headers.end() && !resp.is_chunked() &&
                (op.resp.is_chunked() || op.resp.headers.find("Content-Length") == op.resp.headers.end())) {
                resp.headers.insert("Transfer-Encoding", "chunked");
            }
            resp.write_stream(&op.resp);
            rc = 0;
        }
        return rc;
    }

    ProxyDirector director_;
    ProxyModifier modifier_;
    Client* client_;
    bool owns_client_;
};

ssize_t tunnel_copy(ISocketStream* src, ISocketStream* dst) {
    alignas(4096) char buf[65536];
    for (;;) {
        ssize_t r = src->recv(buf, sizeof(buf), 0);
        if (r == 0) {
            LOG_DEBUG("end of stream");
            return 0;
        }
        if (r < 0) LOG_ERRNO_RETURN(-1, "read src stream failed ", ERRNO());
        ssize_t w = dst->write(buf, size_t(r));
        if (w < r) LOG_ERRNO_RETURN(-1, "write dst stream failed ", NAMED{"rc", uint64_t(r)}, NAMED{"wc", uint64_t(w)});
    }
}

class ForwardProxyHandler final : public ProxyHandler {
public:
    ForwardProxyHandler(Client* client, uint64_t timeout_us, const std::vector<std::string>& allowed)
        : ProxyHandler(ProxyDirector(nullptr, &default_forward_proxy_director),
                       ProxyModifier(nullptr, &default_forward_proxy_modifier), client, true),
          dial_timeout_(timeout_us == ~uint64_t(0) ? DEFAULT_DIAL_TIMEOUT_US : timeout_us) {
        for (auto& a : allowed) {
            std::string s = a;
            for (auto& c : s) c = char(tolower(static_cast<unsigned char>(c)));
            allowed_.push_back(std::move(s));
        }
    }

    int handle_request(Request& req, Response& resp, ExtStringView pattern) override {
        if (req.verb != VERB_CONNECT) {
            URL u;
            if (u.from_string(req.target()) < 0 || req.target().substr(0, 4) != "http") {
                answer_empty(resp, 400);
                return 0;
            }
            if (!allowed(u.host(), u.port(), u.secure() ? 443 : 80)) return forbid(req, resp);
            return ProxyHandler::handle_request(req, resp, pattern);
        }
        ExtStringView target = req.target();
        size_t colon = target.rfind(':');
        ExtStringView host = colon == ExtStringView::npos ? target : target.substr(0, colon);
        ExtStringView port_text = colon == ExtStringView::npos ? ExtStringView("443") : target.substr(colon + 1);
        uint64_t port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9' || port > 65535) break;
            port = port * 10 + uint64_t(c - '0');
        }
        if (port == 0 || port > 65535) {
            answer_empty(resp, 400);
            return 0;
        }
        if (!allowed(host, uint16_t(port), 443)) return forbid(req, resp);
        ISocketStream* upstream = client_->dial(host, uint16_t(port), false, dial_timeout_);
        if (!upstream) {
            answer_empty(resp, 502);
            LOG_ERROR("failed to connect to host ", target);
            return 0;
        }
        // The connection carries the tunnel from now on, then ends.
        resp.keep_alive = false;
        resp.set_status_line(200, "Connection Established");
        auto* gathering = dynamic_cast<GatheringStream*>(req.stream);
        if (resp.send() < 0 || (gathering && gathering->flush() < 0)) {
            upstream->close();
            delete upstream;
            return -1;
        }
        // The tunnel moves bytes as they come: past the gathering of answers.
        ISocketStream* client = gathering ? gathering->raw() : req.stream;
        // Bytes the client sent right behind its CONNECT head belong to the tunnel.
        if (req.body_received > 0 && upstream->write(req.buf + req.head_size, req.body_received) != req.body_received) {
            upstream->close();
            delete upstream;
            return 0;
        }
        Tunnel t{upstream, client, CURRENT(), false, false};
        thread* th = thread_create(&Tunnel::down_entry, &t, 8ull << 20, 0, JOINABLE);
        if (th) {
            tunnel_copy(client, upstream);
            t.up_done = true;
            if (!t.down_done) thread_interrupt(th, ECANCELED);
            thread_join(th);
        }
        LOG_DEBUG("tunnel exit");
        // A tunnelled connection never goes back to the pool.
        upstream->close();
        delete upstream;
        return 0;
    }

private:
    struct Tunnel {
        ISocketStream* upstream;
        ISocketStream* client;
        thread* handler;
        bool up_done;
        bool down_done;

        static void* down_entry(void* arg) {
            auto* t = static_cast<Tunnel*>(arg);
            tunnel_copy(t->upstream, t->client);
            t->down_done = true;
            if (!t->up_done) thread_interrupt(t->handler, ECANCELED);
            return nullptr;
        }
    };

    bool allowed(ExtStringView host, uint16_t port, uint16_t default_port) const {
        std::string h(host);
        for (auto& c : h) c = char(tolower(static_cast<unsigned char>(c)));
        std::string with_port = h + ":" + std::to_string(port);
        for (auto& a : allowed_) {
            if (a == with_port || (a == h && port == default_port)) return true;
        }
        return false;
    }
    int forbid(Request& req, Response& resp) {
        LOG_ERROR("proxy target not allowed ", req.target());
        answer_empty(resp, 403);
        return 0;
    }

    uint64_t dial_timeout_;
    std::vector<std::string> allowed_;
};

}  // namespace

int default_forward_proxy_director(void*, Request& incoming, Request& outgoing) {
    LOG_DEBUG("request target = ", incoming.target());
    if (outgoing.reset(incoming.verb, incoming.target(), false) < 0) return -1;
    for (auto kv : incoming.headers) {
        if (ascii_casecmp(kv.first, "Host") == 0 || hop_by_hop(kv.first)) continue;
        if (outgoing.headers.insert(kv.first, kv.second, 1) < 0) return -1;
    }
    return 0;
}

int default_forward_proxy_modifier(void*, Response& upstream, Response& outgoing) {
    if (outgoing.set_status_line(upstream.status_code) < 0) return -1;
    for (auto kv : upstream.headers) {
        if (hop_by_hop(kv.first)) continue;
        outgoing.headers.insert(kv.first, kv.second);
    }
    return 0;
}

HTTPServer* new_http_server() { return new HTTPServerImpl(); }

HTTPHandler* new_fs_handler(fs::IFileSystem* fs) { return new FsHandler(fs); }

HTTPHandler* new_proxy_handler(ProxyDirector director, ProxyModifier modifier, Client* client, bool client_ownership) {
    if (!client) {
        client = new_http_client(nullptr, nullptr);
        client_ownership = true;
    }
    return new ProxyHandler(director, modifier, client, client_ownership);
}

HTTPHandler* new_forward_proxy_handler(uint64_t timeout_us, const std::vector<std::string>& allowed_targets) {
    Client* client = new_http_client(nullptr, nullptr);
    client->timeout = timeout_us;
    return new ForwardProxyHandler(client, timeout_us, allowed_targets);
}

}  // namespace zelkor::net::http
