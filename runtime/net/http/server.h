#pragma once

// The HTTP/1.1 server of the runtime and its ready-made handlers.
//
// An HTTPServer serves connections that a socket server accepts: pass handle_connection (bound
// with Delegate::bind) to ISocketServer::set_handler. Each connection then runs a keep-alive loop
// in its own coroutine: read a request head, pick the first registered handler whose pattern is
// a prefix of the request target (registration order, bytewise; not the longest match), let it
// answer, send what is left of the answer, and go on with the next request (pipelined requests
// are served in order).
//
// A handler starts its answer with Response::set_status_line, adds headers (Content-Length for a
// body) and writes the body through the response; the server sends the head if the handler did
// not and finishes the body. A negative result ends the connection without an answer. Small
// writes of one answer are gathered (up to 16 KiB) and reach the peer when the answer is
// complete, so a handler cannot stream a slow trickle of small pieces.
//
// Requests that could be read two ways by two parsers are answered 400 and the connection closed:
// a head outside the strict grammar (a request line other than "METHOD SP target SP HTTP/d.d",
// a bare CR or LF, a control byte anywhere but HTAB in values, a blank before a colon, folded
// lines), Transfer-Encoding together with Content-Length, a transfer coding other than chunked,
// a Content-Length that is not a plain number or appears more than once, a Content-Range (which
// frames no request), and an HTTP/1.1 request without exactly one Host. Every request body,
// whatever the method (HEAD included), is read by its Content-Length or chunked coding, so that
// no part of it is ever served as a request of its own. A head that does not arrive whole
// within the head timeout (including the wait for it on an idle connection) closes the
// connection; once a head is in, the connection's own timeout applies again (a handler's body
// reads, a tunnel). A client's "Connection: close" is honoured.
//
// An answer to HEAD, and a 1xx, 204 or 304 answer, carries no body whatever its headers say:
// what a handler writes for it is dropped, so a handler may write a GET's body for a HEAD.
// Log lines name a request's path, never its query (which may carry a pre-signed token).
//
// The number of connections served at once is the socket server's connection limit
// (ISocketServer::set_connection_limit, DEFAULT_CONNECTION_LIMIT unless set): beyond it, new
// connections wait in the listen backlog.
//
// Threading: connections may run on several vCPUs at once; handlers are called concurrently and
// must keep no per-request state in themselves. Register handlers before serving starts.
// Destroying the server shuts every connection's socket down and waits for the loops to end, so
// it must not run in one of the server's own connection coroutines. Each connection coroutine
// needs more than 128 KiB of stack (both messages live there).

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/common/delegate.h"
#include "runtime/common/estring.h"
#include "runtime/common/object.h"
#include "runtime/net/http/message.h"

namespace zelkor::fs {
class IFileSystem;
}
namespace zelkor::net {
class ISocketStream;
}

namespace zelkor::net::http {

class Client;

class HTTPHandler : public Object {
public:
    // `pattern` is the registered pattern that matched. Negative ends the connection.
    virtual int handle_request(Request& req, Response& resp, ExtStringView pattern) = 0;
};

// A handler function: context first, then the request, the response and the matched pattern.
using HTTPHandlerDelegate = Delegate<int, Request&, Response&, ExtStringView>;

class HTTPServer : public Object {
public:
    // Serves one accepted connection until it ends. 0 when the loop ended normally (the answer
    // or the peer asked to close, or the server is stopping); -1 with errno when the peer
    // closed, the head timed out, a request was refused, or a step failed.
    virtual int handle_connection(ISocketStream* stream) = 0;
    // An empty pattern makes the handler the default one (used when no pattern matches; the
    // built-in default answers 404 with Content-Length 0).
    virtual void add_handler(HTTPHandlerDelegate handler, ExtStringView pattern) = 0;
    // With ownership the server deletes the handler when it is destroyed. A default handler
    // object takes precedence over a default delegate.
    virtual void add_handler(HTTPHandler* handler, bool ownership, ExtStringView pattern) = 0;

    // How long a request head may take to arrive, counted from the end of the previous answer
    // (or the connection's start): us, all ones meaning no limit. 60 s by default, so that idle
    // or trickling connections cannot pin coroutines and descriptors forever.
    uint64_t head_timeout_us = 60000000;
};

// A new server; the caller deletes it after stopping the socket server that feeds it.
HTTPServer* new_http_server();

// Serves the files of `fs` (borrowed; it must outlive the handler): GET and HEAD only (any other
// method is answered 405 with "Allow: GET, HEAD"), with single byte ranges. The target, after
// the pattern's bytes but its last, is the path in `fs`; paths with a ".." segment, NUL or
// control bytes, or not starting with '/' are answered 400, so the handler never asks `fs` for
// anything outside the tree it was given. Files are opened with O_NOFOLLOW: a symbolic link as
// the last component is not followed (404), so a link in the tree cannot serve what it points
// at; links in the directories along the path are resolved by `fs` as it does for any caller.
// Files that cannot be opened or stat'ed are answered 404, unsatisfiable ranges 416 (all with
// Content-Length 0).
// A suffix range longer than the file serves the whole file; an empty file is answered 200 with
// no body whatever the range.
HTTPHandler* new_fs_handler(fs::IFileSystem* fs);

// Director: (incoming request, outgoing request) rewrites the outgoing one; negative fails the
// request. Modifier: (upstream response, outgoing response) writes the answer's status and
// headers; negative fails the request.
using ProxyDirector = Delegate<int, Request&, Request&>;
using ProxyModifier = Delegate<int, Response&, Response&>;

// Forwards each request through `client` (null: a new client the handler owns) after the
// director rewrote it, forwarding the request body; copies the answer back through the modifier.
// Upstream failures are answered 502. The caller deletes the handler (or hands it to a server
// with ownership).
HTTPHandler* new_proxy_handler(ProxyDirector director, ProxyModifier modifier, Client* client, bool client_ownership);

// A forward proxy: plain requests go through a proxy handler with the default director and
// modifier, "CONNECT" requests become byte tunnels. Only targets in `allowed_targets` are served
// (entries "host:port", compared without case; "host" alone means port 80 for plain requests and
// 443 for CONNECT); an empty list refuses everything (403), so the handler is never an open
// relay by accident. `timeout_us` bounds each upstream call and each tunnel's dial; an open
// tunnel waits in both directions as long as the server's stream timeout allows (the head
// timeout does not cut it). CONNECT targets may be IPv6 literals in brackets.
HTTPHandler* new_forward_proxy_handler(uint64_t timeout_us, const std::vector<std::string>& allowed_targets);

// The default director of the forward proxy: the incoming verb and absolute target, every
// header but "Host" and the hop-by-hop ones.
int default_forward_proxy_director(void* ctx, Request& incoming, Request& outgoing);
// The default modifier: the upstream status, every upstream header but the hop-by-hop ones.
int default_forward_proxy_modifier(void* ctx, Response& upstream, Response& outgoing);

}  // namespace zelkor::net::http
