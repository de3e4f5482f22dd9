#pragma once

// The HTTP/1.1 client of the runtime.
//
// A caller builds an Operation (the request in a buffer right behind the record, limits, and where
// the body comes from), calls Client::call, then reads the status, the response headers and the
// body from the same record. Destroying the Operation returns the connection to its pool (or
// closes it when it cannot carry another exchange).
//
// Connections come from per-OS-thread pools shared by every client used on that thread: one pool
// of plain TCP connections keyed by endpoint, and one pool of TLS connections per (TLS context,
// server name): a TLS connection is verified for the name it was opened for and with the
// context's settings, so it is never handed to a request for another name nor to a client with
// another context. Host names go through a per-thread caching resolver. The pools and the
// resolver are built by the first call or dial on the thread (its source_ips taken from that
// client) and torn down by the runtime's fini on that thread; so is the thread's verifying
// default TLS context, which clients made without a context use.
//
// Threading: any number of coroutines of one vCPU may call one client at once, each with its own
// Operation. A client may be used on several OS threads; each thread has its own connections.
// Calls park the calling coroutine (connect, send, receive, back-off sleeps).
//
// Safety rules the client keeps whatever the caller asks:
// - HTTPS peers are verified (certificate chain and host name) by the thread's default context,
//   or by the client's own context when it was given one (which verifies only when
//   set_verify_mode asked it to; its connections are never shared with other contexts); a
//   verification failure is final, never retried.
// - The body is checked against its framing (framing.h) before anything is connected: framing
//   no reader could follow (chunked twice or not last, a Content-Length that is no number) is
//   refused, a body buffer must be as long as Content-Length says, a body file (from where it
//   stands) too, and a body stream or writer needs Content-Length or chunked coding (last, after
//   any codings the caller applied itself); a stream found shorter or longer while it
//   is sent, or a writer that writes less than declared, fails the call. These fail with EINVAL
//   and are never retried: the caller's own mistakes do not mend with time.
// - Retries: a failed attempt is repeated (with back-off) only when repeating is safe: for GET,
//   HEAD, PUT, DELETE, OPTIONS and TRACE, or when no byte of the request left (a connection that
//   could not be made or was found dead before writing). A POST that reached the socket is
//   never sent again, since the peer may have acted on it.
// - A redirect is refused (EPERM) when it leads to another host (or port) or from https to http,
//   so the request's headers (signatures, tokens) never reach a peer they were not meant for.
// - A request body is sent whole on every attempt: a body stream that is an fs::IFile is rewound
//   to where it stood when the call began; any other stream, once read, is not sent again, and
//   the call fails (EIO) instead of retrying or following a redirect with a truncated body.
// - After a 303 the request becomes a GET without body, Content-Length and Transfer-Encoding.
// - An https request is never sent through the proxy (it would travel in the clear and the
//   origin would not be verified): such a call fails with EPROTONOSUPPORT.
// - Debug lines name the request path, never its query (which may hold a pre-signed token).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/common/clock.h"
#include "runtime/common/delegate.h"
#include "runtime/common/object.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/http/message.h"
#include "runtime/net/http/url.h"
#include "runtime/net/socket.h"

class IStream;

namespace zelkor::net {
class TLSContext;
}

namespace zelkor::net::http {

class Client;

// Stores and replays cookies. No implementation is provided; a client made with one calls it
// before each call (set) and after each response head (save).
class ICookieJar : public Object {
public:
    // Result ignored.
    virtual int save_cookies_from_headers(ExtStringView host, Response* resp) = 0;
    // Non-zero fails the call.
    virtual int set_cookies_to_headers(Request* req) = 0;
};

// One exchange. Build it with OperationOnStack (or a buffer of your own and the constructor),
// fill the body fields, call op->client->call(op). Not copyable: the request points into the
// buffer.
class Operation {
public:
    // Builds the request (verb, absolute URL text) over `buffer` of `capacity` bytes (at most
    // 65535), with 8 redirects, 5 retries, no deadline, status -1 and the client's proxy flag.
    // When the request cannot be built (bad URL, buffer too small) it has no start line and call
    // fails with EINVAL. An empty URL leaves the request to be built with Request::reset.
    Operation(Client* client, Verb verb, ExtStringView url, char* buffer, size_t capacity);
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    Request req;
    // Of the whole call: connecting, sending, the response head and reading the response body
    // through resp (each read is bounded by what is left of it, so a slow body fails with
    // ETIMEDOUT however its reads are spread).
    Deadline timeout = DEADLINE_NEVER;
    uint16_t max_redirects = 8;
    uint16_t max_retries = 5;           // further attempts after failed ones
    Response resp;
    int32_t status_code = -1;           // of the last response; -1 before one
    bool enable_proxy = false;          // absolute-form request line on redirects
    std::string_view uds_path;          // when not empty: connect to this NUL-terminated path
    // Body sources, the first that is set is used: body_buffer (when body_buffer_size > 0),
    // body_stream (copied from where it stands to its end), body_writer (called with the request
    // on each attempt, writes the whole body; negative = failure). The request's headers must
    // announce the body (Content-Length or Transfer-Encoding: chunked).
    IStream* body_stream = nullptr;
    Delegate<int, Request*> body_writer;
    Client* client = nullptr;
    const void* body_buffer = nullptr;
    uint64_t body_buffer_size = 0;

    // Bookkeeping of one call, kept by the client.
    struct CallState {
        bool body_dropped = false;    // after a 303: no body whatever the fields say
        bool body_touched = false;    // a non-rewindable body stream has been read
        bool body_rewindable = false;
        off_t body_origin = 0;        // where a rewindable body stream stood at the start
    } call_state;
};

// An Operation with its request buffer on the caller's stack (16383 bytes by default).
// The buffer is a base so that it exists before the request is built into it; it is left
// uninitialised (zeroing 16 KiB would cost more than the exchange's own bookkeeping).
template <size_t Capacity>
struct OperationBuffer {
    char header_buffer[Capacity];
};

template <size_t Capacity = 16383>
class OperationOnStack : private OperationBuffer<Capacity>, public Operation {
    static_assert(Capacity <= 65535, "HTTP heads use 16-bit offsets");

public:
    OperationOnStack(Client* c, Verb verb, ExtStringView url)
        : Operation(c, verb, url, this->header_buffer, Capacity) {}
};

class Client : public Object {
public:
    // The proxy, used when enable_proxy is set; set it with set_proxy.
    URL proxy;
    // Sent as User-Agent unless the request has one; empty: "ZelkorStack_HTTP".
    std::string user_agent;
    // Every call's deadline is cut to now + this (us; all ones: none).
    uint64_t timeout = ~uint64_t(0);
    bool enable_proxy = false;
    // Local addresses new TCP connections bind to (one at random); empty: no binding. Taken by
    // the thread's pools when the first client builds them.
    std::vector<IPAddr> source_ips;
    // The step of the back-off between failed attempts: the waits are 0, 1, 3, 7, 15, 31 steps.
    // One second by default; tests shorten it.
    uint64_t backoff_step_us = 1000000;

    // Performs the exchange. 0: a response that is not followed further (status in
    // op->status_code, body readable through op->resp). -1 with errno: ETIMEDOUT (deadline),
    // EHOSTUNREACH (the host name has no address, or no route to the host), EPERM (redirect
    // refused, TLS verification failed), EINVAL (bad request or redirect, a body that does not
    // match its framing; nothing is sent then), EIO (a body that cannot be sent again),
    // EPROTONOSUPPORT (https through a proxy), EBADMSG (a malformed response, or one whose
    // body framing is invalid), EPROTO (a response body in a transfer coding other than chunked,
    // which no request here asks for), or the errno of the last failed attempt. 1 with EINVAL and status -1 when the request has
    // both a non-zero Content-Length and chunked coding.
    virtual int call(Operation* op) = 0;
    // Headers added to every request that does not carry them already.
    virtual HeaderStore* default_headers() = 0;
    // A connection through the calling thread's pools (a TLS one made with this client's context
    // and verified for `host`); the caller deletes it (which returns it to its pool). Null with
    // errno and an ERROR line.
    virtual ISocketStream* dial(ExtStringView host, uint16_t port, bool secure, uint64_t timeout_us) = 0;

    // Copies and parses the proxy URL. 0, or -1 with EINVAL.
    int set_proxy(ExtStringView url);

protected:
    std::string proxy_text_;
};

// A new client; never fails. The cookie jar and TLS context (either may be null) are borrowed
// and must outlive the client and every connection it dialled. Without a context, the client
// uses its thread's default one, which verifies peers against the system trust store (honouring
// SSL_CERT_FILE when it is made, at the thread's first HTTPS connection).
Client* new_http_client(ICookieJar* cookie_jar, TLSContext* tls_ctx);

}  // namespace zelkor::net::http
