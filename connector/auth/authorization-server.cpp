#include "connector/auth/authorization-server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <iterator>
#include <string>

#include "connector/auth/authorization.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/http/server.h"
#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"

using zelkor::ExtStringView;
using zelkor::NAMED;
using zelkor::net::EndPoint;
using zelkor::net::ISocketServer;
using zelkor::net::ISocketStream;
using zelkor::net::TLSContext;
using namespace zelkor::net::http;

namespace {

constexpr std::string_view NOT_READY = "authorization server is not ready";
constexpr std::string_view READY = "success";

// The fields of the protocol that carry a header of the request to be signed under its own name.
constexpr std::pair<std::string_view, std::string_view> CARRIED[] = {
    {"y-zeb-connector-content-length", "Content-Length"},
    {"y-zeb-connector-transfer-encoding", "Transfer-Encoding"},
};

// Names of the protocol's own fields.
constexpr std::string_view FIELD_PREFIX = "y-zeb-connector-";

// The fields a signing request must carry, in the order they are checked, with the complaint.
constexpr std::pair<std::string_view, const char*> REQUIRED[] = {
    {"y-zeb-connector-method", "empty method"},
    {"y-zeb-connector-host", "empty host"},
    {"y-zeb-connector-bucket", "empty bucket"},
    {"y-zeb-connector-region", "empty region"},
};

// What the signer adds, in the order it is answered.
constexpr std::string_view SIGNED[] = {"x-zeb-security-token", "x-zeb-content-sha256", "x-zeb-date", "Authorization"};

class AuthorizationServerImpl final : public IZEBAuthorizationServer {
public:
    explicit AuthorizationServerImpl(IZEBAuthorization* signer) : m_authorization(signer) {
        m_http_server.reset(new_http_server());
        auto ready = HTTPHandlerDelegate::bind<&AuthorizationServerImpl::ready_handler>(this);
        for (const char* p : {"/health", "/healthz", "/ready", "/readyz"}) m_http_server->add_handler(ready, p);
        m_http_server->add_handler(HTTPHandlerDelegate::bind<&AuthorizationServerImpl::authorization_handler>(this), "");
    }

    ~AuthorizationServerImpl() override {
        stop();
        // Shuts the live connections down and waits for them.
        m_http_server.reset();
    }

    int start(int port) override;
    int start(const EndPoint& ep, TLSContext* tls) override;
    int start(std::string_view path) override;
    int stop() override {
        m_tcp_server.reset();
        m_uds_server.reset();
        return 0;
    }
    uint64_t request_count() override { return m_request_count.load(std::memory_order_relaxed); }
    uint16_t port() override { return m_port; }

private:
    int authorization_handler(Request& req, Response& resp, ExtStringView pattern);
    int ready_handler(Request& req, Response& resp, ExtStringView pattern);
    int uds_connection(ISocketStream* s);
    int serve(ISocketServer* server, ISocketServer::Handler handler);
    static int failed_resp(Response& resp, int status, std::string_view body);

    IZEBAuthorization* const m_authorization;  // not owned
    std::unique_ptr<HTTPServer> m_http_server;  // made by the constructor
    // Listeners: started and stopped on one vCPU only.
    std::unique_ptr<ISocketServer> m_tcp_server;
    std::unique_ptr<ISocketServer> m_uds_server;
    uint16_t m_port = 0;
    // Counted by the connections of both listeners; only a statistic, so no ordering.
    std::atomic<uint64_t> m_request_count{0};
};

int AuthorizationServerImpl::failed_resp(Response& resp, int status, std::string_view body) {
    LOG_ERROR("failed to handle request");
    resp.set_status_line(status);
    resp.headers.insert("Content-Length", std::to_string(body.size()));
    if (!body.empty() && resp.write(body.data(), body.size()) != ssize_t(body.size())) return -1;
    return 0;
}

int AuthorizationServerImpl::authorization_handler(Request& req, Response& resp, ExtStringView) {
    m_request_count.fetch_add(1, std::memory_order_relaxed);
    const HeaderStore& in = req.headers;
    ExtStringView required[std::size(REQUIRED)];
    for (size_t i = 0; i < std::size(REQUIRED); i++) {
        required[i] = in.find(REQUIRED[i].first).value();
        if (required[i].empty()) {
            LOG_ERROR(REQUIRED[i].second);
            return failed_resp(resp, 400, {});
        }
    }
    ExtStringView method = required[0], host = required[1], bucket = required[2], region = required[3];
    ExtStringView object = in.find("y-zeb-connector-object").value();
    ExtStringView query = in.find("y-zeb-connector-query").value();
    LOG_DEBUG("handle auth request [method=", method, "][bucket=", bucket, "][object=", object, "][host=", host,
              "][region=", region, "][query=", query, "]");

    // The signer reads the headers to sign from a store of their own: the carried framing
    // headers under their real names, none that could frame the exchange with the client, and
    // none of the protocol's fields. Those are told apart in any case, as they were read above:
    // header names are case-insensitive, and some clients and proxies capitalise them, which the
    // signer (skipping only the lower-case prefix) would sign as headers the request never has.
    // The store's text is at most the received head, plus room for the four signed headers:
    // a fixed part, and the Authorization's list of signed names, which is at most the received
    // names once more.
    size_t cap = std::min<size_t>(65535, 2 * size_t(in.used) + 8 * (size_t(in.count) + 8) + 8192);
    std::unique_ptr<char[]> area(new char[cap]);
    HeaderStore hs(area.get(), uint16_t(cap));
    auto same = [](ExtStringView a, ExtStringView b) { return zelkor::ascii_casecmp(a, b) == 0; };
    for (auto it = in.begin(); it != in.end(); ++it) {
        ExtStringView name = it.key();
        bool frames_this_exchange = false;
        bool carried = false;
        for (const auto& [field, real] : CARRIED) {
            if (same(name, field)) {
                name = real;
                carried = true;
            } else if (same(name, real)) {
                frames_this_exchange = true;
            }
        }
        bool field = !carried && name.size() >= FIELD_PREFIX.size() &&
                     same(name.substr(0, FIELD_PREFIX.size()), FIELD_PREFIX);
        if (frames_this_exchange || field) continue;
        if (hs.insert(name, it.value(), 1) == -1) return failed_resp(resp, 400, {});  // logged by the store
    }

    if (m_authorization->authorization(method, bucket, hs, object, host, region, query, false) != 0) {
        LOG_ERROR("failed to authorization");
        return failed_resp(resp, 403, {});
    }
    // A signed header that did not fit was dropped by the store (which logged it) while the
    // signer went on: such a request is unsigned, or signed without its date, and answering it
    // as signed would report the failure as success.
    for (std::string_view name : {"x-zeb-content-sha256", "x-zeb-date", "Authorization"}) {
        if (hs.find(name) == hs.end()) {
            LOG_ERROR("the signed headers do not fit beside the request's own [missing=", name, "]");
            return failed_resp(resp, 400, {});
        }
    }
    resp.set_status_line(200);
    for (std::string_view name : SIGNED) {
        auto it = hs.find(name);
        if (it != hs.end()) resp.headers.insert(it.key(), it.value());
    }
    // Without a length the answer would only end with the connection.
    resp.headers.insert("Content-Length", "0");
    return 0;
}

int AuthorizationServerImpl::ready_handler(Request&, Response& resp, ExtStringView) {
    CredentialProvider* p = m_authorization->get_credential_provider();
    if (!p || !p->refresh(nullptr)) return failed_resp(resp, 500, NOT_READY);
    resp.set_status_line(200);
    resp.headers.insert("Content-Length", std::to_string(READY.size()));
    return resp.write(READY.data(), READY.size()) == ssize_t(READY.size()) ? 0 : -1;
}

// Only the server's own user and root are served over the socket file: its mode keeps others
// out, and the peer's credentials say so once more whatever the file's mode became.
int AuthorizationServerImpl::uds_connection(ISocketStream* s) {
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (s->getsockopt(SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LOG_ERROR("failed to read the peer's credentials ", zelkor::ERRNO());
        return -1;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        LOG_ERROR("refused a signing client of another user", NAMED{"uid", cred.uid}, NAMED{"pid", uint64_t(cred.pid)});
        zelkor::set_errno(EACCES);
        return -1;
    }
    return m_http_server->handle_connection(s);
}

int AuthorizationServerImpl::serve(ISocketServer* server, ISocketServer::Handler handler) {
    if (server->listen(1024) != 0) LOG_ERRNO_RETURN(-1, "failed to listen ", zelkor::ERRNO());
    server->set_handler(handler);
    if (server->start_loop(false) != 0) LOG_ERRNO_RETURN(-1, "failed to start loop ", zelkor::ERRNO());
    return 0;
}

int AuthorizationServerImpl::start(int port) {
    if (port < 0 || port > 65535) LOG_ERROR_RETURN(EINVAL, -1, "invalid port", "[port=", port, "]");
    return start(EndPoint(zelkor::net::IPAddr("127.0.0.1"), uint16_t(port)), nullptr);
}

int AuthorizationServerImpl::start(const EndPoint& ep, TLSContext* tls) {
    if (m_tcp_server) LOG_ERROR_RETURN(EBUSY, -1, "the signing server listens on a port already", NAMED{"port", m_port});
    std::unique_ptr<ISocketServer> server(zelkor::net::new_tcp_socket_server());
    if (!server) return -1;
    if (tls) {
        ISocketServer* wrapped = zelkor::net::new_tls_server(tls, server.get(), true);
        if (!wrapped) return -1;
        server.release();
        server.reset(wrapped);
    }
    int one = 1;
    if (server->setsockopt(SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
        LOG_ERRNO_RETURN(-1, "failed to set setsockopt ", zelkor::ERRNO());
    if (server->bind(ep) != 0) LOG_ERRNO_RETURN(-1, "failed to bind ", zelkor::ERRNO());
    EndPoint bound;
    server->getsockname(bound);
    LOG_INFO(NAMED{"port", ep.port}, "bound to ", bound);
    auto handler = ISocketServer::Handler::bind<&HTTPServer::handle_connection>(m_http_server.get());
    if (serve(server.get(), handler) != 0) return -1;
    m_port = bound.port;
    m_tcp_server = std::move(server);
    return 0;
}

int AuthorizationServerImpl::start(std::string_view path) {
    if (m_uds_server) LOG_ERROR_RETURN(EBUSY, -1, "the signing server listens on a socket file already");
    if (path.empty() || path.find('\0') != std::string_view::npos)
        LOG_ERROR_RETURN(EINVAL, -1, "invalid socket path");
    std::string p(path);
    std::unique_ptr<ISocketServer> server(zelkor::net::new_uds_server(true));
    if (!server) return -1;
    if (server->bind(p.c_str(), 0) != 0) LOG_ERRNO_RETURN(-1, "failed to bind ", zelkor::ERRNO());
    auto handler = ISocketServer::Handler::bind<&AuthorizationServerImpl::uds_connection>(this);
    if (serve(server.get(), handler) != 0) return -1;
    m_uds_server = std::move(server);
    return 0;
}

}  // namespace

IZEBAuthorizationServer* new_authorization_server(IZEBAuthorization* signer) {
    return new AuthorizationServerImpl(signer);
}
