#pragma once

// The signing server: a process that holds the credentials signs requests for processes that
// must not hold them (authorization-client.h is the other end).
//
// It wraps a signer (normally a local one of authorization.h, with its own credentials and, if
// wanted, a bucket and prefix filter) and serves, on any target, one signing request per POST:
// the fields "y-zeb-connector-method", "-host", "-bucket", "-object", "-region" and "-query", the
// request's own headers (its Content-Length and Transfer-Encoding under
// "y-zeb-connector-content-length" and "y-zeb-connector-transfer-encoding"). The answers:
//   200 with "x-zeb-security-token" (when the credentials carry one), "x-zeb-content-sha256",
//       "x-zeb-date", "Authorization" and "Content-Length: 0";
//   400 when method, host, bucket or region is missing or empty, or when the request's headers
//       leave no room for the signed ones; 403 when the signer refuses (its filter); both with
//       "Content-Length: 0".
// Targets beginning "/health" or "/ready" are probes, not signing requests: 200 "success" while
// the signer's provider refreshes, else 500 "authorization server is not ready".
//
// Exposure: the answer is a bearer credential for the signed request, and carries the security
// token. Over plain TCP both travel in the clear and any local process that can connect gets
// requests signed: prefer the Unix-domain socket (mode 0600, and only peers of the server's own
// user or root are served) or HTTPS (start with a TLS context). A port is bound on the loopback
// address; another address (never by default the wildcard) must be given explicitly.
//
// Threading: start, stop and the destructor run on one vCPU, never in one of the server's own
// connection coroutines; the accept loops and connections run on the vCPU that called start.
// Handlers take no lock; the request count is atomic.

#include <cstdint>
#include <string_view>

#include "runtime/common/object.h"

class IZEBAuthorization;
namespace zelkor::net {
struct EndPoint;
class TLSContext;
}

class IZEBAuthorizationServer : public Object {
public:
    // Listens on 127.0.0.1:`port` (0: a port the kernel picks). 0 once the accept loop runs;
    // -1 with errno after one ERROR line ("failed to bind", "failed to listen", ...), the
    // half-made listener deleted. EBUSY when a TCP listener runs already.
    virtual int start(int port) = 0;
    // The same on `ep`, over TLS with `tls` (borrowed; it must outlive the listener) when not null.
    virtual int start(const zelkor::net::EndPoint& ep, zelkor::net::TLSContext* tls) = 0;
    // Listens on a Unix-domain socket at `path` (mode 0600; a stale socket file there is replaced,
    // anything else at the path fails the bind; the file is removed again at stop). EBUSY when a
    // Unix-domain listener runs already.
    virtual int start(std::string_view path) = 0;
    // Closes both listeners; connections already accepted are served to their end. 0.
    virtual int stop() = 0;
    // Signing requests received so far (probes not counted).
    virtual uint64_t request_count() = 0;
    // The port of the TCP listener; 0 without one.
    virtual uint16_t port() = 0;
};

// A server signing with `signer` (borrowed; it must outlive the server), with no listener yet.
// Never null. The caller deletes it, which closes the listeners and ends every connection.
IZEBAuthorizationServer* new_authorization_server(IZEBAuthorization* signer);
