#include "runtime/net/http/server.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/http/server-support.h"
#include "runtime/net/http/url.h"
#include "runtime/thread/thread.h"

namespace zelkor::net::http {

namespace {

constexpr uint64_t DEFAULT_DIAL_TIMEOUT_US = 30000000;

// Headers that describe one connection, not the message: a proxy never passes them on.
bool hop_by_hop(ExtStringView name) {
    static const ExtStringView names[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                          "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (auto n : names) {
        if (ascii_casecmp(n, name) == 0) return true;
    }
    return false;
}

class ProxyHandler : public HTTPHandler {
public:
    ProxyHandler(ProxyDirector director, ProxyModifier modifier, Client* client, bool owns)
        : director_(director), modifier_(modifier), client_(client), owns_client_(owns) {}
    ~ProxyHandler() override {
        if (owns_client_) delete client_;
    }

    int handle_request(Request& req, Response& resp, ExtStringView) override {
        LOG_DEBUG("enter proxy handler, path : ", LOGGED_URL(req.path()));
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
            if (!resp.bodiless() && resp.headers.find("Content-Length") == resp.headers.end() && !resp.is_chunked() &&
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
            if (u.from_string(req.target()) < 0 || http_scheme_length(req.target()) == 0) {
                answer_empty(resp, 400);
                return 0;
            }
            if (!allowed(u.host(), u.port(), u.secure() ? 443 : 80)) return forbid(req, resp);
            return ProxyHandler::handle_request(req, resp, pattern);
        }
        ExtStringView target = req.target();
        size_t colon = target.rfind(':');
        if (colon != ExtStringView::npos && target.find(']', colon) != ExtStringView::npos) colon = ExtStringView::npos;
        ExtStringView host = colon == ExtStringView::npos ? target : target.substr(0, colon);
        ExtStringView port_text = colon == ExtStringView::npos ? ExtStringView("443") : target.substr(colon + 1);
        // An IPv6 literal comes in brackets; the resolver takes the bare address.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        uint64_t port = 0;
        if (!parse_decimal(port_text, &port) || port == 0 || port > 65535) {
            answer_empty(resp, 400);
            return 0;
        }
        if (!allowed(host, uint16_t(port), 443)) return forbid(req, resp);
        ISocketStream* upstream = client_->dial(host, uint16_t(port), false, dial_timeout_);
        if (!upstream) {
            answer_empty(resp, 502);
            LOG_ERROR("failed to connect to host ", LOGGED_URL(target));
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
        // Both directions wait as long as the client side may (the server's stream timeout,
        // which the head timeout no longer cuts), not the dial timeout of the upstream call.
        upstream->timeout(client->timeout());
        // Bytes the client sent right behind its CONNECT head belong to the tunnel.
        if (req.body_received > 0 && upstream->write(req.buf + req.head_size, req.body_received) != req.body_received) {
            upstream->close();
            delete upstream;
            return 0;
        }
        Tunnel t{upstream, client, CURRENT(), false, false, false};
        thread* th = thread_create(&Tunnel::down_entry, &t, 8ull << 20, 0, JOINABLE);
        if (th) {
            tunnel_copy(client, upstream);
            t.up_done = true;
            if (!t.down_done) thread_interrupt(th, ECANCELED);
            thread_join(th);
            // The other direction's stop may have come while this one was ending on its own: it is
            // then still pending and would end this coroutine's next, unrelated sleep.
            if (t.poked) thread_take_back_interrupt(ECANCELED);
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
        bool poked;  // the down direction interrupted the handler

        static void* down_entry(void* arg) {
            auto* t = static_cast<Tunnel*>(arg);
            tunnel_copy(t->upstream, t->client);
            t->down_done = true;
            if (!t->up_done) {
                t->poked = true;
                thread_interrupt(t->handler, ECANCELED);
            }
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
        LOG_ERROR("proxy target not allowed ", LOGGED_URL(req.target()));
        answer_empty(resp, 403);
        return 0;
    }

    uint64_t dial_timeout_;
    std::vector<std::string> allowed_;
};

}  // namespace

int default_forward_proxy_director(void*, Request& incoming, Request& outgoing) {
    LOG_DEBUG("request target = ", LOGGED_URL(incoming.target()));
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
