#include "runtime/net/http/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <utility>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/body.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/resolver.h"
#include "runtime/net/tls-stream.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

namespace zelkor::net::http {

namespace {

constexpr uint16_t OWN_RESPONSE_BUFFER = 8191;
constexpr uint64_t MIN_BORROWED_RESPONSE_BUFFER = 8192;
constexpr uint64_t RESOLVER_TTL_US = 3600000000ull;

// Result codes of one attempt.
enum : int { RT_DONE = 0, RT_FAIL = 1, RT_REDIRECT = 2, RT_BACKOFF = 3, RT_RETRY_NOW = 5 };

uint64_t time_left(Deadline deadline) {
    if (deadline == DEADLINE_NEVER) return ~uint64_t(0);
    uint64_t now = now_us();
    return deadline > now ? deadline - now : 0;
}

bool passed(Deadline deadline) { return deadline != DEADLINE_NEVER && deadline <= now_us(); }

// An attempt that failed because this process ran out of something (descriptors, buffers, memory)
// says nothing about the peer or the network, and its cause is what the caller must see.
bool out_of_own_resources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// The host name of a Host value: without the port, and without the brackets of an IPv6 literal.
ExtStringView host_name_of(ExtStringView host) {
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        return close == ExtStringView::npos ? host.substr(1) : host.substr(1, close - 1);
    }
    size_t colon = host.find(':');
    return colon == ExtStringView::npos ? host : host.substr(0, colon);
}

// A TLS client for one server name: every new connection is told the name before its handshake,
// so it is verified for that name and carries it in the server name extension. Its pool then holds
// only connections verified for that name.
class NamedTLSClient final : public ForwardSocketClient {
public:
    NamedTLSClient(ISocketClient* tls_client, std::string name)
        : ForwardSocketClient(tls_client, true), name_(std::move(name)) {}

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override {
        ISocketStream* s = m_underlay->connect(remote, local);
        if (!s) return nullptr;
        if (tls_stream_set_hostname(s, name_.c_str()) < 0) {
            ErrnoSaver saved;
            s->close();
            delete s;
            return nullptr;
        }
        return s;
    }
    ISocketStream* connect(const char*, size_t) override {
        LOG_ERROR_RETURN(ENOSYS, nullptr, "TLS over Unix-domain sockets is not offered");
    }

private:
    std::string name_;
};

// Per OS thread: the connection pools and the resolver every client on the thread shares, and
// the verifying TLS context of clients made without one. Owned by the thread's vCPU; built under
// init_lock because building switches coroutines (the resolver and pools start coroutines and
// timers).
class ClientContext {
public:
    ~ClientContext() { release(); }

    int init(const std::vector<IPAddr>& source_ips) {
        if (built) return 0;
        if (init_lock.lock() < 0) LOG_ERRNO_RETURN(-1, "failed to lock the client context");
        int rc = 0;
        if (!built) rc = build(source_ips);
        init_lock.unlock();
        return rc;
    }

    // Tears down what build made; runs as a fini hook and at thread exit.
    void release() {
        if (!built && !plain_pool && !resolver) return;
        delete resolver;
        resolver = nullptr;
        delete uds_client;
        uds_client = nullptr;
        for (auto& kv : tls_pools) delete kv.second;
        tls_pools.clear();
        delete plain_pool;
        plain_pool = nullptr;
        delete default_tls_ctx;
        default_tls_ctx = nullptr;
        built = false;
    }

    // `tls` verifies TLS connections; null: the thread's default context, which verifies peers.
    // `unresolved`, when given, is set when the host name gave no address.
    ISocketStream* dial(ExtStringView host, uint16_t port, bool secure, uint64_t timeout_us, TLSContext* tls,
                        bool* unresolved = nullptr) {
        LOG_DEBUG("Dialing to ", host, ":", port);
        IPAddr addr = resolver->resolve(host);
        if (addr.undefined()) {
            // The resolver's errno (EHOSTUNREACH for a name without addresses) goes up as it is:
            // ENOENT would read as a missing object to the callers above.
            int e = get_errno();
            if (e == 0 || e == ENOENT) e = EHOSTUNREACH;
            if (unresolved) *unresolved = true;
            LOG_ERROR_RETURN(e, nullptr, "DNS resolve failed, name = ", host, ' ', ERRNO(e));
        }
        EndPoint ep(addr, port);
        LOG_DEBUG("Connecting ", ep, " ssl: ", secure);
        ISocketClient* c = secure ? tls_pool(host, tls) : plain_pool;
        ISocketStream* s = nullptr;
        if (c) {
            c->set_timeout(timeout_us);
            s = c->connect(ep);
        }
        if (!s) {
            ErrnoSaver saved;
            LOG_ERROR("connection failed, ssl : ", secure, " ep : ", ep, "  host : ", host, ' ', ERRNO(saved.saved()));
            // The next attempt may then pick another address of the host. Not when this process
            // ran out of something itself (descriptors, buffers): the address is as good as it
            // was, and dropping its host's last one failed every concurrent call to that host as
            // a name without addresses (EHOSTUNREACH), hiding the cause.
            if (!out_of_own_resources(saved.saved())) resolver->drop_cached(host, addr);
            return nullptr;
        }
        LOG_DEBUG("Connected ", ep, " host : ", host, " ssl : ", secure);
        return s;
    }

    ISocketClient* uds() { return uds_client; }

private:
    int build(const std::vector<IPAddr>& source_ips) {
        if (register_fini_hook(Delegate<void>(this, [](void* c) { static_cast<ClientContext*>(c)->release(); })) < 0) {
            return -1;
        }
        release();
        sources = source_ips;
        ISocketClient* tcp = new_tcp_socket_client(sources.data(), int(sources.size()));
        if (!tcp) return fail_build();
        plain_pool = new_tcp_socket_pool(tcp, ~uint64_t(0), true);
        if (!plain_pool) {
            delete tcp;
            return fail_build();
        }
        uds_client = new_uds_client();
        resolver = new_default_resolver(RESOLVER_TTL_US, ~uint64_t(0));
        if (!uds_client || !resolver) return fail_build();
        built = true;
        return 0;
    }

    int fail_build() {
        ErrnoSaver saved;
        LOG_ERROR("failed to build the client context ", ERRNO(saved.saved()));
        release();
        return -1;
    }

    // The pool of TLS connections made with `tls` (null: the thread's default context) and
    // verified for `host`, made on first use. The key holds the context's serial, never its
    // address: a connection is handed only to callers of the very context (verification, trust,
    // client certificate) that opened it, even after another context is made at the same
    // address.
    ISocketClient* tls_pool(ExtStringView host, TLSContext* tls) {
        if (!tls) {
            if (!default_tls_ctx) {
                default_tls_ctx = new_tls_context(nullptr, nullptr, nullptr, 2);
                if (!default_tls_ctx) LOG_ERRNO_RETURN(nullptr, "failed to create the thread's TLS context");
                default_tls_ctx->set_verify_mode(TLS_VERIFY_PEER);
            }
            tls = default_tls_ctx;
        }
        std::string name(host);
        for (auto& ch : name) ch = char(tolower(static_cast<unsigned char>(ch)));
        auto key = std::make_pair(tls->serial(), name);
        auto it = tls_pools.find(key);
        if (it != tls_pools.end()) return it->second;
        ISocketClient* tcp = new_tcp_socket_client(sources.data(), int(sources.size()));
        ISocketClient* client = tcp ? new_tls_client(tls, tcp, true) : nullptr;
        if (!client) {
            ErrnoSaver saved;
            delete tcp;
            LOG_ERROR("failed to make a TLS client ", ERRNO(saved.saved()));
            return nullptr;
        }
        auto* named = new NamedTLSClient(client, name);
        ISocketClient* pool = new_tcp_socket_pool(named, ~uint64_t(0), true);
        if (!pool) {
            ErrnoSaver saved;
            delete named;
            return nullptr;
        }
        // Making the pool switched coroutines (its timer starts on a coroutine of its own), so
        // another call for the same name may have made one meanwhile. Only the pool in the map is
        // reused and torn down with the context: a second one would keep its connections and its
        // collector to the end of the thread.
        auto [at, fresh] = tls_pools.emplace(std::move(key), pool);
        ISocketClient* shared = at->second;
        if (!fresh) delete pool;  // switches coroutines again: `at` is not looked at after it
        return shared;
    }

    ISocketClient* plain_pool = nullptr;
    // (context serial, lower-cased server name) -> pool
    std::map<std::pair<uint64_t, std::string>, ISocketClient*> tls_pools;
    TLSContext* default_tls_ctx = nullptr;  // made on the thread's first HTTPS dial without a context
    ISocketClient* uds_client = nullptr;
    Resolver* resolver = nullptr;
    mutex init_lock{100};
    bool built = false;
    std::vector<IPAddr> sources;
};

thread_local ClientContext t_client_context;

// Methods a peer may see twice without harm; anything else is resent only when none of it left.
bool idempotent(Verb v) {
    return v == VERB_GET || v == VERB_HEAD || v == VERB_PUT || v == VERB_DELETE || v == VERB_OPTIONS ||
           v == VERB_TRACE;
}

class ClientImpl final : public Client {
public:
    ClientImpl(ICookieJar* jar, TLSContext* tls) : cookie_jar_(jar), tls_ctx_(tls) {
        default_headers_.init(default_area_, sizeof(default_area_));
    }

    int call(Operation* op) override;
    HeaderStore* default_headers() override { return &default_headers_; }
    ISocketStream* dial(ExtStringView host, uint16_t port, bool secure, uint64_t timeout_us) override {
        ClientContext* ctx = context();
        return ctx ? ctx->dial(host, port, secure, timeout_us, tls_ctx_) : nullptr;
    }

    int do_roundtrip(Operation* op, Deadline deadline);

private:
    ClientContext* context() {
        ClientContext* ctx = &t_client_context;
        return ctx->init(source_ips) < 0 ? nullptr : ctx;
    }
    int check_body(Operation* op);
    int send_body_stream(Operation* op, ISocketStream* s);
    // Ends an attempt whose request could not be sent: the connection is closed (never pooled
    // again) and deleted, the body stream forgotten; errno is kept.
    void drop_attempt(Operation* op, ISocketStream* s, const char* what);
    // After a failure on the connection: RT_FAIL for verification failures and requests not safe
    // to repeat, else RT_BACKOFF.
    int send_failed(Operation* op, ISocketStream* s, const char* what);
    // After the caller's own fault (errno `err`): RT_FAIL, never retried.
    int local_failure(Operation* op, ISocketStream* s, int err, const char* what);
    int attempt_failed(Operation* op, int fallback);
    int redirect(Operation* op);
    int rebuild_as_get(Operation* op, ExtStringView url);

    HeaderStore default_headers_;
    char default_area_[65535];
    ICookieJar* cookie_jar_;
    TLSContext* tls_ctx_;
};

int ClientImpl::call(Operation* op) {
    Request& req = op->req;
    if (req.buf_used == 0) LOG_ERROR_RETURN(EINVAL, -1, "the request was not built");
    uint64_t length = 0;
    parse_decimal(req.headers.find("Content-Length").value(), &length);
    if (length != 0 && req.is_chunked()) {
        op->status_code = -1;
        LOG_ERROR("Content-Length and Transfer-Encoding conflicted");
        set_errno(EINVAL);
        return 1;
    }
    for (auto kv : default_headers_) {
        if (req.headers.insert(kv.first, kv.second) != 0) break;
    }
    req.headers.insert("User-Agent", user_agent.empty() ? ExtStringView("ZelkorStack_HTTP") : ExtStringView(user_agent));
    req.headers.insert("Connection", "keep-alive");
    if (cookie_jar_ && cookie_jar_->set_cookies_to_headers(&req) != 0) {
        LOG_ERRNO_RETURN(-1, "set_cookies_to_headers failed");
    }

    Deadline deadline;
    if (passed(op->timeout)) {
        deadline = 0;
    } else {
        uint64_t rel = std::min(time_left(op->timeout), timeout);
        deadline = rel == 0 ? 0 : deadline_after(rel);
    }

    op->call_state = Operation::CallState{};
    if (op->body_stream && op->body_buffer_size == 0) {
        // A file can be sent again from where it stood; any other stream only once.
        if (auto* f = dynamic_cast<fs::IFile*>(op->body_stream)) {
            off_t pos = f->lseek(0, SEEK_CUR);
            if (pos >= 0) {
                op->call_state.body_rewindable = true;
                op->call_state.body_origin = pos;
            }
        }
    }
    if (check_body(op) < 0) {
        op->status_code = -1;
        return -1;
    }

    uint32_t retries = 0, redirects = 0;
    uint64_t backoff = 0;  // in back-off steps
    int last_errno = 0;
    for (;;) {
        if (passed(deadline)) LOG_ERROR_RETURN(ETIMEDOUT, -1, "connection timedout");
        int rc = do_roundtrip(op, deadline);
        last_errno = get_errno();
        switch (rc) {
            case RT_DONE:
                return 0;
            case RT_FAIL:
                LOG_ERROR("too many retry, roundtrip failed ", ERRNO(last_errno));
                set_errno(last_errno);
                return -1;
            case RT_BACKOFF: {
                uint64_t wait = backoff * backoff_step_us;
                // The back-off ends with the call's deadline: a step longer than the time left
                // would hold the caller past the timeout it was given.
                Deadline until = wait == 0 ? Deadline(0) : deadline_after(wait);
                if (deadline != DEADLINE_NEVER && until > deadline) until = deadline;
                thread_usleep(until);
                retries++;
                backoff = 2 * backoff + 1;
                break;
            }
            case RT_RETRY_NOW:
                retries++;
                break;
            case RT_REDIRECT:
                redirects++;
                retries = 0;
                break;
        }
        if (passed(deadline)) {
            // The time ran out in the back-off after attempts that failed in this process (out of
            // descriptors): that is the cause, not a slow peer.
            if (out_of_own_resources(last_errno)) {
                LOG_ERROR("connection failed before the deadline ", ERRNO(last_errno));
                set_errno(last_errno);
                return -1;
            }
            LOG_ERROR_RETURN(ETIMEDOUT, -1, "connection timedout");
        }
        if (redirects > op->max_redirects || retries > op->max_retries) {
            LOG_ERROR("connection failed ", ERRNO(last_errno));
            set_errno(last_errno);
            return -1;
        }
    }
}

void ClientImpl::drop_attempt(Operation* op, ISocketStream* s, const char* what) {
    ErrnoSaver saved;
    Request& req = op->req;
    // Closed first, so that the pool drops it and a chunked body's last chunk, sent when its
    // stream is deleted, goes nowhere.
    s->close();
    delete req.body_stream;
    req.body_stream = nullptr;
    req.stream = nullptr;
    req.state = 0;
    delete s;
    LOG_ERROR(what, ' ', ERRNO(saved.saved()));
}

int ClientImpl::send_failed(Operation* op, ISocketStream* s, const char* what) {
    drop_attempt(op, s, what);
    // A TLS peer that fails verification (or speaks no common protocol) will not change its
    // mind in a few seconds; retrying would only delay the failure.
    if (get_errno() == EPERM) return RT_FAIL;
    return attempt_failed(op, RT_BACKOFF);
}

int ClientImpl::local_failure(Operation* op, ISocketStream* s, int err, const char* what) {
    set_errno(err);
    drop_attempt(op, s, what);
    return RT_FAIL;
}

int ClientImpl::attempt_failed(Operation* op, int fallback) {
    // A request that is not safe to repeat (a POST appends, completes, deletes in a batch) may
    // have been acted on once any of it left: it is sent again only when none did.
    if (!idempotent(op->req.verb) && op->req.sent_bytes > 0) {
        LOG_ERROR("not retried: ", verb_string(op->req.verb), " may have reached the peer");
        return RT_FAIL;
    }
    return fallback;
}

// The body against the framing the headers announce, before anything is connected: a body that
// does not match would reach the peer cut short or run into the next request, and no retry can
// mend that. -1 EINVAL (and an ERROR line) when they disagree.
int ClientImpl::check_body(Operation* op) {
    Request& req = op->req;
    BodyFraming framing = req.framing();
    if (framing.kind == BodyFraming::INVALID) LOG_ERROR_RETURN(EINVAL, -1, "request framing refused: ", framing.fault);
    bool chunked = framing.kind == BodyFraming::CHUNKED;
    bool has_length = req.headers.find("Content-Length") != req.headers.end();
    int64_t length = req.body_length();
    if (length < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid Content-Length");
    if (op->body_buffer_size != 0) {
        if (chunked || (has_length && uint64_t(length) == op->body_buffer_size)) return 0;
        LOG_ERROR_RETURN(EINVAL, -1, "body buffer does not match Content-Length ", NAMED{"buffer", op->body_buffer_size},
                         NAMED{"declared", has_length ? uint64_t(length) : ~uint64_t(0)});
    }
    if (op->body_stream || op->body_writer) {
        if (chunked) return 0;
        if (!has_length) LOG_ERROR_RETURN(EINVAL, -1, "body without Content-Length or chunked coding");
        if (op->body_stream && op->call_state.body_rewindable) {
            struct stat st = {};
            auto* f = static_cast<fs::IFile*>(dynamic_cast<fs::IFile*>(op->body_stream));
            // A file system object that reports no type (a virtual file) is taken at its size.
            bool sized = f->fstat(&st) == 0 && (S_ISREG(st.st_mode) || (st.st_mode & S_IFMT) == 0);
            if (sized && st.st_size - op->call_state.body_origin != length) {
                LOG_ERROR_RETURN(EINVAL, -1, "body file does not match Content-Length ",
                                 NAMED{"left", uint64_t(st.st_size - op->call_state.body_origin)},
                                 NAMED{"declared", uint64_t(length)});
            }
        }
        return 0;
    }
    if (length > 0) LOG_ERROR_RETURN(EINVAL, -1, "Content-Length without a body ", NAMED{"declared", uint64_t(length)});
    return 0;
}

// Copies the body stream into the request: exactly the declared length (or everything, chunked).
// 0; RT_FAIL for the caller's own faults (the stream fails, or is shorter or longer than
// declared: EINVAL), which no retry mends; else what send_failed makes of a socket failure.
int ClientImpl::send_body_stream(Operation* op, ISocketStream* s) {
    Request& req = op->req;
    bool chunked = req.is_chunked();
    uint64_t left = chunked ? ~uint64_t(0) : uint64_t(req.body_length());
    alignas(4096) char page[65536];
    // Each read asks for one byte more than is left, so that a stream longer than declared is
    // found before its last declared byte goes out: the peer never holds a whole body that was
    // cut from a longer one.
    for (;;) {
        uint64_t ask = chunked ? sizeof(page) : std::min<uint64_t>(left + 1, sizeof(page));
        ssize_t r = op->body_stream->read(page, ask);
        if (r < 0) return local_failure(op, s, get_errno(), "read body stream failed");
        if (!chunked && uint64_t(r) > left) return local_failure(op, s, EINVAL, "body stream longer than Content-Length");
        if (r == 0) {
            if (chunked || left == 0) break;
            return local_failure(op, s, EINVAL, "body stream shorter than Content-Length");
        }
        if (req.write(page, size_t(r)) != r) {
            if (get_errno() == 0) set_errno(EIO);
            return send_failed(op, s, "send body stream failed, retry");
        }
        if (!chunked) left -= uint64_t(r);
    }
    return 0;
}

int ClientImpl::do_roundtrip(Operation* op, Deadline deadline) {
    op->status_code = -1;
    if (passed(deadline)) LOG_ERROR_RETURN(ETIMEDOUT, RT_FAIL, "connection timedout");
    ClientContext* ctx = context();
    if (!ctx) return RT_FAIL;
    Request& req = op->req;
    Response& resp = op->resp;

    auto& cs = op->call_state;
    bool stream_body = !cs.body_dropped && op->body_buffer_size == 0 && op->body_stream;
    if (stream_body) {
        if (cs.body_rewindable) {
            auto* f = static_cast<fs::IFile*>(dynamic_cast<fs::IFile*>(op->body_stream));
            if (f->lseek(cs.body_origin, SEEK_SET) < 0) LOG_ERRNO_RETURN(RT_FAIL, "failed to rewind the body stream ", ERRNO());
        } else if (cs.body_touched) {
            // Part of the body went out already and cannot be read again: sending the rest would
            // let the peer store a truncated body as complete.
            LOG_ERROR_RETURN(EIO, RT_FAIL, "the body stream cannot be sent again");
        }
    }

    uint64_t left = time_left(deadline);
    ISocketStream* s;
    bool unresolved = false;
    if (enable_proxy && !proxy.host().empty() && req.secure) {
        // The request would reach the proxy in the clear, headers and all, and the origin would
        // never be verified.
        LOG_ERROR_RETURN(EPROTONOSUPPORT, RT_FAIL, "https requests through a proxy are not supported");
    }
    if (enable_proxy && !proxy.host().empty()) {
        s = ctx->dial(proxy.host(), proxy.port(), proxy.secure(), left, tls_ctx_, &unresolved);
    } else if (!op->uds_path.empty()) {
        ctx->uds()->set_timeout(left);
        s = ctx->uds()->connect(op->uds_path.data(), 0);
        if (!s) LOG_ERROR("failed to dial to unix socket ", op->uds_path);
    } else {
        s = ctx->dial(host_name_of(req.host()), req.port, req.secure, left, tls_ctx_, &unresolved);
    }
    if (!s) {
        int e = get_errno();
        // Tried again at once, as a refused connection is; the resolver's cooldown on a failed
        // name keeps the attempts from each starting a lookup.
        if (unresolved) LOG_ERROR_RETURN(e, RT_RETRY_NOW, "host name not resolved");
        // A socket path with nothing at it (ENOENT, or ENOTDIR under a file) is refused as a
        // socket file nobody listens on is.
        if (e == ECONNREFUSED || e == ENOENT || e == ENOTDIR) LOG_ERROR_RETURN(e, RT_RETRY_NOW, "connection refused");
        LOG_ERROR_RETURN(e, RT_BACKOFF, "connection failed");
    }

    // The path only: a query may carry a pre-signed URL's signature or token.
    LOG_DEBUG("Sending request ", verb_string(req.verb), ' ', LOGGED_URL(req.path()));
    req.sent_bytes = 0;
    req.deadline = deadline;
    // A pooled connection still carries the timeout its previous call left on it.
    s->timeout(time_left(deadline));
    if (req.send_header(s) < 0) return send_failed(op, s, "send header failed, retry");
    s->timeout(time_left(deadline));

    if (!cs.body_dropped) {
        if (op->body_buffer_size != 0) {
            ssize_t w = req.write(op->body_buffer, op->body_buffer_size);
            if (w != ssize_t(op->body_buffer_size)) {
                if (w >= 0) set_errno(EIO);
                return send_failed(op, s, "send body buffer failed, retry");
            }
        } else if (op->body_stream) {
            if (!cs.body_rewindable) cs.body_touched = true;
            if (int rc = send_body_stream(op, s)) return rc;
        } else if (op->body_writer) {
            if (op->body_writer(&req) < 0) {
                // EINVAL is the writer's own verdict on its body: no attempt would do better.
                if (get_errno() == EINVAL) return local_failure(op, s, EINVAL, "body writer refused its body");
                return send_failed(op, s, "failed to call body writer, retry");
            }
        }
    }
    if (!req.is_chunked() && !body_write_finished(req.body_stream)) {
        // The writer wrote less than the headers declared: the peer would wait for the rest.
        return local_failure(op, s, EINVAL, "body shorter than Content-Length");
    }
    if (req.send() < 0) return send_failed(op, s, "failed to ensure send");
    LOG_DEBUG("Request sent, wait for response");

    // The response head goes into the free middle of the request buffer when that is large
    // enough, so that the common call allocates nothing.
    int64_t free_bytes = int64_t(req.headers.capacity) - req.headers.used - 8 * int64_t(req.headers.count);
    resp.reset();
    if (free_bytes >= int64_t(MIN_BORROWED_RESPONSE_BUFFER)) {
        resp.set_buffer(req.headers.buf + req.headers.used, size_t(free_bytes), false);
    } else if (!(resp.buf_owned && resp.buf_capacity == OWN_RESPONSE_BUFFER)) {
        char* b = static_cast<char*>(malloc(OWN_RESPONSE_BUFFER));
        if (!b) {
            ErrnoSaver saved;
            s->close();
            delete s;
            LOG_ERROR_RETURN(ENOMEM, RT_FAIL, "no memory for the response buffer");
        }
        resp.set_buffer(b, OWN_RESPONSE_BUFFER, true);
    } else {
        resp.set_buffer(resp.buf, OWN_RESPONSE_BUFFER, true);
    }
    resp.stream = s;
    resp.stream_owned = true;
    resp.status_code = 0;
    resp.verb = req.verb;
    resp.state = 1;
    // The body too is read within the call's deadline, however the reads are spread.
    resp.deadline = deadline;

    if (resp.receive_header(time_left(deadline)) != 0) {
        ErrnoSaver saved;
        req.state = 0;
        resp.reset();
        LOG_ERROR("read response header failed ", ERRNO(saved.saved()));
        return attempt_failed(op, RT_BACKOFF);
    }
    op->status_code = resp.status_code;
    LOG_DEBUG("Got response ", verb_string(req.verb), ' ', LOGGED_URL(req.path()), " code=", resp.status_code,
              " content_length=", resp.body_length());
    if (cookie_jar_) cookie_jar_->save_cookies_from_headers(req.host(), &resp);
    if (resp.status_code < 300 || resp.status_code > 399 || op->max_redirects == 0) return RT_DONE;
    return redirect(op);
}

int ClientImpl::redirect(Operation* op) {
    Request& req = op->req;
    Response& resp = op->resp;
    // A redirect needs nothing of its body: one that did not come with the head is not waited
    // for (the peer may hold it back until the deadline), its connection is dropped instead.
    resp.release_without_body();
    // Copied before anything rewrites the request buffer, which holds the response head.
    std::string location(resp.headers.find("Location").value());
    if (location.empty()) LOG_ERROR_RETURN(EINVAL, RT_FAIL, "redirect but has no field location");
    LOG_DEBUG("Redirect to ", LOGGED_URL(location));

    int code = resp.status_code;
    Verb verb = req.verb;
    if (code == 303) {
        verb = VERB_GET;
    } else if (code != 300 && code != 301 && code != 302 && code != 307 && code != 308) {
        LOG_ERROR_RETURN(EINVAL, RT_FAIL, "invalid 3xx status code: ", code);
    }

    // Resolve the reference against the current URL into an absolute one.
    std::string url;
    ExtStringView host = req.host();
    const char* scheme = req.secure ? "https://" : "http://";
    if (http_scheme_length(location) != 0) {
        url = location;
    } else if (location.compare(0, 2, "//") == 0) {
        url = std::string(req.secure ? "https:" : "http:") + location;
    } else {
        url = scheme;
        url.append(host.data(), host.size());
        if (location[0] != '/') {
            ExtStringView path = req.path();
            size_t slash = path.rfind('/');
            if (slash != ExtStringView::npos) url.append(path.data(), slash + 1);
            else url.push_back('/');
        }
        url += location;
    }
    // User information is credentials (and the URL parser refuses it): a location carrying it
    // is refused as one to another host is.
    if (!url_userinfo(url).empty()) {
        LOG_ERROR_RETURN(EPERM, RT_FAIL, "redirect with user information refused: ", LOGGED_URL(url));
    }
    URL target;
    if (target.from_string(url) < 0) LOG_ERRNO_RETURN(RT_FAIL, "redirect failed");
    // The request's headers may carry a signature, a token or credentials meant for this origin
    // only: they never go to another host or port, nor from https over plain http.
    if (req.secure && !target.secure()) {
        LOG_ERROR_RETURN(EPERM, RT_FAIL, "redirect from https to http refused: ", LOGGED_URL(url));
    }
    if (ascii_casecmp(target.host_port(), host) != 0) {
        LOG_ERROR_RETURN(EPERM, RT_FAIL, "redirect to another host refused: ", LOGGED_URL(url));
    }

    if (code == 303) return rebuild_as_get(op, url);
    if (req.redirect(verb, url, op->enable_proxy) < 0) LOG_ERRNO_RETURN(RT_FAIL, "redirect failed");
    return RT_REDIRECT;
}

int ClientImpl::rebuild_as_get(Operation* op, ExtStringView url) {
    Request& req = op->req;
    // The body goes, and with it every header that frames it; the rest is kept.
    std::vector<std::pair<std::string, std::string>> keep;
    for (auto kv : req.headers) {
        if (ascii_casecmp(kv.first, "Content-Length") == 0 || ascii_casecmp(kv.first, "Transfer-Encoding") == 0 ||
            ascii_casecmp(kv.first, "Host") == 0) {
            continue;
        }
        keep.emplace_back(std::string(kv.first), std::string(kv.second));
    }
    if (req.reset(VERB_GET, url, op->enable_proxy) < 0) LOG_ERRNO_RETURN(RT_FAIL, "redirect failed");
    for (auto& kv : keep) {
        if (req.headers.insert(kv.first, kv.second, 1) < 0) LOG_ERRNO_RETURN(RT_FAIL, "redirect failed");
    }
    op->call_state.body_dropped = true;
    return RT_REDIRECT;
}

}  // namespace

Operation::Operation(Client* c, Verb verb, ExtStringView url, char* buffer, size_t capacity)
    : enable_proxy(c ? c->enable_proxy : false), client(c) {
    if (url.empty()) {
        // Filled in later by Request::reset (a proxy's director does that).
        req.set_buffer(buffer, capacity, false);
        return;
    }
    req.buf = buffer;
    req.buf_capacity = uint16_t(std::min<size_t>(capacity, UINT16_MAX));
    req.headers.init(buffer, 0);
    req.reset(verb, url, enable_proxy);
}

int Client::set_proxy(ExtStringView url) {
    std::string text(url);
    URL parsed;
    if (parsed.from_string(text) < 0) LOG_ERRNO_RETURN(-1, "invalid proxy url");
    proxy_text_ = std::move(text);
    return proxy.from_string(proxy_text_);
}

Client* new_http_client(ICookieJar* cookie_jar, TLSContext* tls_ctx) { return new ClientImpl(cookie_jar, tls_ctx); }

}  // namespace zelkor::net::http
