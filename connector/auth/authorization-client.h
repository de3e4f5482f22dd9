#pragma once

// The signer that asks a signing server (authorization-server.h) to sign each request, so that
// the process that sends the requests never holds an access key secret. new_authorization makes
// one for a provider whose authorization_url() is not empty; this header serves that factory and
// the tests.
//
// Each request to be signed becomes one POST to the server (HTTP, HTTPS with the peer's
// certificate and host name verified, or a Unix-domain socket for a URL "unix:" + path; schemes
// in any case, "HTTPS://" as "https://") carrying
// the method, host, bucket, key, region and query as "y-zeb-connector-" fields and the request's
// own headers; the request's Content-Length and Transfer-Encoding travel as
// "y-zeb-connector-content-length" and "y-zeb-connector-transfer-encoding", so that they do not
// frame the signing request. From a 200 answer exactly "x-zeb-security-token",
// "x-zeb-content-sha256", "x-zeb-date" and "Authorization" are added to the request.
//
// The signed headers of plain GETs (empty query) are kept for 300 s by request key (method,
// bucket, key, host, region): with use_cache a repeated GET is signed from the cache without an
// exchange. A cached date and signature are reused as they are, so a caller that lets the cache
// answer adds request-specific headers (a Range) only after signing. Idle entries are swept by a
// timer coroutine on the vCPU that made the signer, which must also delete it.
//
// authorization() may be called by any number of coroutines on any number of OS threads; it
// parks the coroutine for the exchange, which ends within the client's timeout: one deadline
// covers every attempt (a POST that reached the server is not sent again; one whose connection
// failed is), the back-off between them, redirects and the answer's head, however slowly its
// bytes arrive. Only the answer's head is taken: its status decides at once, and a body it
// announces is never waited for (its connection is dropped rather than drained). -1 with errno:
// ETIMEDOUT (the server did not answer in time), EINVAL (the server answered 400: a field is
// missing), EPERM (403: the server's filter refused), EIO (another status, or a 200 without a
// signature), ENOBUFS (the request's headers do not fit into the signing request or the signed
// ones into the request), or the HTTP client's errno when no answer came: ECONNREFUSED when
// nobody takes the connection, also when nothing is at the socket path (never ENOENT, which the
// store's callers take for a missing object), EHOSTUNREACH when the host name has no address. A
// failed exchange logs an ERROR line (naming the server, when no answer came) and adds nothing to
// the request.

#include "connector/auth/authorization.h"
#include "connector/auth/signed-header-cache.h"

// A signing-server client for `provider` (borrowed; it must outlive the client), asking the
// server at provider->authorization_url(); `region` is used when a call passes none; `clock`
// (null: the runtime clock) times the cache; `timeout_us` bounds each exchange (all ones: no
// bound). Must be called on a vCPU. The caller owns the result; null with errno and an ERROR line
// when the URL cannot be called (EINVAL: one the URL reader refuses, see URL::from_string: user
// information, no host, a port that is not 1-65535 in digits, a bracketed host that is no IPv6
// address, another scheme; a CR, LF or NUL; a URL too long for a signing request; "unix:"
// without a path or with a NUL in it) or the sweep timer cannot start.
IZEBAuthorization* new_authorization_client(CredentialProvider* provider, zelkor::ExtStringView region,
                                            SignedHeaderCache::Clock clock = {},
                                            uint64_t timeout_us = DEFAULT_SIGNING_TIMEOUT_US);
