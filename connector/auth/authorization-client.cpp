// The signer that delegates signing to a signing server, so that the process sending the
// requests never holds an access key secret.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "connector/auth/authorization-client.h"
#include "connector/auth/http-tls-client.h"
#include "connector/auth/signed-header-cache.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/http/url.h"
#include "runtime/thread/sync.h"

using zelkor::ExtStringView;
using zelkor::NAMED;
using zelkor::net::http::HeaderStore;

namespace {

using namespace zelkor::net::http;

constexpr std::string_view UNIX_PREFIX = "unix:";
constexpr uint64_t SWEEP_INTERVAL_US = 1000000;
// The request line and Host header of a request over a Unix-domain socket: the path is not a URL.
constexpr std::string_view UDS_URL = "http://localhost/";

// One signing request: its line, its Host and every header of the request to be signed.
using SigningOperation = OperationOnStack<16383>;

bool iequal(ExtStringView a, ExtStringView b) { return zelkor::ascii_casecmp(a, b) == 0; }

bool istarts_with(ExtStringView s, ExtStringView prefix) {
    return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

class ZEBAuthorizationClient final : public IZEBAuthorization {
public:
    ZEBAuthorizationClient(CredentialProvider* provider, ExtStringView region, SignedHeaderCache::Clock clock,
                           uint64_t timeout_us)
        : m_provider(provider), m_cache(clock), m_timer(this, &ZEBAuthorizationClient::sweep_cache, SWEEP_INTERVAL_US),
          m_region(region), m_client(new_http_tls_client()) {
        // Every store request waits on its signature first: a server that takes the request and
        // never answers (or answers a byte at a time) would hold it, and the executor thread it
        // runs on, for as long as the server likes. The client's timeout cuts the deadline of
        // each call, which spans all its attempts.
        m_client->timeout = timeout_us;
        std::string url = provider->authorization_url();
        // Schemes are case-insensitive ("UNIX:" too); HTTP against HTTPS is decided by the URL
        // parser, for every user of a URL alike.
        if (istarts_with(url, UNIX_PREFIX)) {
            m_is_unix = true;
            m_authorization_url = url.substr(UNIX_PREFIX.size());
        } else {
            m_authorization_url = std::move(url);
        }
        LOG_INFO("authorization_url: ", LOGGED_URL(m_authorization_url));
    }

    int start() { return m_timer.start(); }

    // 0 when a signing request can be built for the URL, as each call builds it; -1 with EINVAL
    // and an ERROR line otherwise. A URL the HTTP layer refuses (user information, a port that
    // is not 1-65535 in digits, no host, a line break) or that does not fit the request's buffer
    // would leave every call without a request, failing as if the headers to be signed were
    // too many.
    int check_url() {
        if (m_is_unix) {
            // The path is handed on as a C string: a NUL would cut it to another path, and an
            // empty one names no socket at all.
            if (!m_authorization_url.empty() && m_authorization_url.find('\0') == std::string::npos) return 0;
            LOG_ERROR_RETURN(EINVAL, -1, "the signing server URL cannot be called: unix:",
                             zelkor::LOGGED_PATH(m_authorization_url));
        }
        SigningOperation op(m_client.get(), VERB_POST, m_authorization_url);
        if (op.req.buf_used != 0) return 0;
        LOG_ERROR_RETURN(EINVAL, -1, "the signing server URL cannot be called: ", LOGGED_URL(m_authorization_url));
    }

    int authorization(ExtStringView method, ExtStringView bucket, HeaderStore& headers, ExtStringView object,
                      ExtStringView host, ExtStringView region, ExtStringView query, bool use_cache) override;

    CredentialProvider* get_credential_provider() override { return m_provider; }

    // Only a local signer can be confined; errno is left alone.
    int set_filter(ExtStringView, ExtStringView) override { return -1; }

private:
    static uint64_t sweep_cache(void* self) { return static_cast<ZEBAuthorizationClient*>(self)->m_cache.sweep(); }

    // The errno and ERROR line of a call that got no answer; -1.
    int call_failed(int rc) const;

    int ask_server(ExtStringView method, ExtStringView bucket, HeaderStore& headers, ExtStringView object,
                   ExtStringView host, ExtStringView region, ExtStringView query, SignedHeaders* signed_out);

    CredentialProvider* const m_provider;  // not owned
    // Destroyed after the timer below, which sweeps it.
    SignedHeaderCache m_cache;
    zelkor::PeriodicTimer m_timer;  // on the constructing vCPU; stopped first by the destructor
    const std::string m_region;     // immutable after construction
    const std::unique_ptr<Client> m_client;
    std::string m_authorization_url;  // a URL, or the socket path when m_is_unix; immutable after construction
    bool m_is_unix = false;
};

// The headers the server answers with, the only ones taken from its answer: anything else (a
// header a proxy or a redirect target added) must not reach the request.
constexpr std::string_view SIGNED_HEADERS[] = {"x-zeb-security-token", "x-zeb-content-sha256", "x-zeb-date",
                                               "Authorization"};

int ZEBAuthorizationClient::call_failed(int rc) const {
    int cause = rc > 0 ? EINVAL : zelkor::get_errno();
    int err = cause;
    // A socket path with nothing at it is a signer that is not there to take the connection (a
    // side-car not started yet, or gone), as is a socket file nobody listens on. Its ENOENT must
    // not reach the store's callers, for whom it means a missing object: a job whose signer is
    // down would take its objects for absent.
    if (err == ENOENT || err == ENOTDIR) err = ECONNREFUSED;
    const char* why = err != cause ? " (nothing at the socket path)" : "";
    if (m_is_unix) {
        LOG_ERROR("call authorization server failed, signer unix:", zelkor::LOGGED_PATH(m_authorization_url), why,
                  ' ', zelkor::ERRNO(err), NAMED{"timeout_us", m_client->timeout});
    } else {
        LOG_ERROR("call authorization server failed, signer ", LOGGED_URL(m_authorization_url), ' ', zelkor::ERRNO(err),
                  NAMED{"timeout_us", m_client->timeout});
    }
    zelkor::set_errno(err);
    return -1;
}

int ZEBAuthorizationClient::ask_server(ExtStringView method, ExtStringView bucket, HeaderStore& headers,
                                       ExtStringView object, ExtStringView host, ExtStringView region,
                                       ExtStringView query, SignedHeaders* signed_out) {
    SigningOperation op(m_client.get(), VERB_POST, m_is_unix ? ExtStringView(UDS_URL) : ExtStringView(m_authorization_url));
    op.max_redirects = 8;
    op.max_retries = 5;
    op.enable_proxy = m_client->enable_proxy;
    if (m_is_unix) op.uds_path = m_authorization_url;  // NUL-terminated: a std::string's text

    HeaderStore& out = op.req.headers;
    bool fits = out.insert("y-zeb-connector-method", method) == 0 && out.insert("y-zeb-connector-host", host) == 0 &&
                out.insert("y-zeb-connector-bucket", bucket) == 0 && out.insert("y-zeb-connector-object", object) == 0 &&
                out.insert("y-zeb-connector-region", region) == 0 && out.insert("y-zeb-connector-query", query) == 0;
    for (auto it = headers.begin(); fits && it != headers.end(); ++it) {
        ExtStringView name = it.key();
        // The signing request has a Host of its own (the signer takes the host from its own
        // field), and the protocol's fields are never the request's.
        if (iequal(name, "Host") || istarts_with(name, "y-zeb-connector-")) continue;
        int r;
        // The request's body framing would frame the signing request's (empty) body: it travels
        // under a name of the protocol and is signed under its own.
        if (iequal(name, "Content-Length")) {
            r = out.insert("y-zeb-connector-content-length", it.value(), 1);
        } else if (iequal(name, "Transfer-Encoding")) {
            r = out.insert("y-zeb-connector-transfer-encoding", it.value(), 1);
        } else {
            // Repeated names are all signed, so all are sent.
            r = out.insert(name, it.value(), 1);
        }
        fits = r == 0;
    }
    if (!fits) LOG_ERROR_RETURN(ENOBUFS, -1, "the request's headers do not fit into a signing request");

    int rc = m_client->call(&op);
    if (rc != 0) return call_failed(rc);
    // Everything the client takes is in the head. A body announced and held back would otherwise
    // be waited for when the operation ends, and would keep the refusal, or the signature, until
    // the timeout: its connection is dropped instead of drained.
    op.resp.release_without_body();
    int status = op.status_code;
    if (status != 200) {
        int err = status == 400 ? EINVAL : status == 403 ? EPERM : EIO;
        LOG_ERROR_RETURN(err, -1, "authorization server refused to sign", "[status=", status, "][method=", method,
                         "][bucket=", bucket, "][object=", object, "]");
    }
    const HeaderStore& answer = op.resp.headers;
    if (answer.find("Authorization") == answer.end())
        LOG_ERROR_RETURN(EIO, -1, "authorization server answered without a signature");
    for (std::string_view name : SIGNED_HEADERS) {
        auto it = answer.find(name);
        if (it != answer.end()) signed_out->emplace_back(std::string(it.key()), std::string(it.value()));
    }
    return 0;
}

int ZEBAuthorizationClient::authorization(ExtStringView method, ExtStringView bucket, HeaderStore& headers,
                                          ExtStringView object, ExtStringView host, ExtStringView region,
                                          ExtStringView query, bool use_cache) {
    if (region.empty()) region = m_region;
    bool plain_get = method == "GET" && query.empty();
    std::string key;
    if (plain_get) {
        key.reserve(method.size() + bucket.size() + object.size() + host.size() + region.size() + 8);
        key.append(method).append(" ").append(bucket).append("/").append(object).append(" ");
        key.append(host).append(" ").append(region).append(" ").append(query);
    }

    if (use_cache && plain_get) {
        if (auto set = m_cache.get(key)) {
            for (const auto& [name, value] : *set) {
                if (headers.insert(name, value) == -1) return -1;  // logged, ENOBUFS or EINVAL
            }
            return 0;
        }
    }

    auto fresh = std::make_shared<SignedHeaders>();
    if (ask_server(method, bucket, headers, object, host, region, query, fresh.get()) != 0) return -1;
    for (const auto& [name, value] : *fresh) {
        if (headers.insert(name, value) == -1) return -1;
    }
    if (plain_get) m_cache.put(key, std::move(fresh));
    return 0;
}

}  // namespace

IZEBAuthorization* new_authorization_client(CredentialProvider* provider, ExtStringView region,
                                            SignedHeaderCache::Clock clock, uint64_t timeout_us) {
    auto* c = new ZEBAuthorizationClient(provider, region, clock, timeout_us);
    if (c->check_url() != 0) {
        zelkor::ErrnoSaver keep;
        delete c;
        return nullptr;
    }
    if (c->start() != 0) {
        zelkor::ErrnoSaver keep;
        delete c;
        LOG_ERROR("failed to start the signed-header cache's sweep timer ", zelkor::ERRNO(keep.saved()));
        return nullptr;
    }
    return c;
}
