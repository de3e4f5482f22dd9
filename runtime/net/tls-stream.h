#pragma once

// TLS over the runtime's sockets (OpenSSL 3).
//
// A TLSContext holds one OpenSSL context: protocol versions, an optional certificate and private
// key, and the peer-verification mode. A TLS stream runs one OpenSSL connection over any
// ISocketStream through a BIO whose callbacks call the stream below; those calls park the calling
// coroutine until the socket is ready, so OpenSSL never sees a would-block condition and the
// stream needs no event handling of its own. The handshake runs inside the first transfer.
//
// Threading: a context is set up by its four operations before it is shared; after that it may
// be used by streams on any OS thread. A TLS stream belongs to one vCPU. OpenSSL's error queue is
// per OS thread and shared by the coroutines of a vCPU, so every OpenSSL call here starts from an
// empty queue and drains what it queued. At most one coroutine reads a stream and at most one
// writes it at a time, and a write must not start while a read is parked inside the handshake
// (the caller arranges this).
//
// Failures: -1 (or null) with errno and ERROR lines, one per queued OpenSSL error ("SSL error: "
// with OpenSSL's text). After a failed read or write errno is ECONNRESET when the stream below
// failed, EIO for OpenSSL's internal failures and EPERM for protocol and verification failures
// (an untrusted certificate, a name mismatch, no common protocol version), a refused peer
// certificate with one more ERROR line naming why ("peer certificate refused: " and OpenSSL's
// reason, such as "certificate has expired"); when OpenSSL queued nothing, errno is the stream
// below's (ETIMEDOUT after its timeout). A peer that ends the
// connection, with or without close-notify, reads as end of stream (0).
//
// Pass phrases and key material are never logged.

#include <cstdint>

#include "runtime/common/object.h"
#include "runtime/net/socket.h"

namespace zelkor::net {

class TLSContext : public Object {
public:
    // A number no other context of the process has had or will have. Connection pools key TLS
    // connections by it rather than by address, since a later context may be made at the address
    // of a deleted one with other verification settings.
    uint64_t serial() const { return serial_; }

    // Keeps at most 4095 bytes of the pass phrase of the key that set_pkey reads next; set_pkey
    // wipes it once the key is read. Returns the stored length.
    virtual int set_key_password(const char* pass) = 0;
    // Installs the first certificate of a NUL-terminated PEM text. 0, or -1 with ERROR lines.
    virtual int set_cert(const char* pem) = 0;
    // Installs the private key of a NUL-terminated PEM text, decrypting it with `pass` (null: the
    // empty pass phrase), and checks it against the certificate. 0, or -1 with ERROR lines.
    virtual int set_pkey(const char* pem, const char* pass) = 0;
    // Loads OpenSSL's default trust locations (they honour the SSL_CERT_FILE environment
    // variable) and sets the verify mode (TLS_VERIFY_PEER: the peer's certificate must chain to
    // a trusted root). A context that never gets this call does not verify its peers. Returns 0.
    virtual int set_verify_mode(int mode) = 0;
    // Trusts exactly the certificates of the PEM bundle file `path` (not the default locations)
    // and verifies peers against them. 0, or -1 with EINVAL and ERROR lines when the file cannot
    // be read as a bundle; the context then keeps its earlier trust settings.
    virtual int set_verify_file(const char* path) = 0;

private:
    static uint64_t next_serial();
    const uint64_t serial_ = next_serial();
};

constexpr int TLS_VERIFY_NONE = 0;
constexpr int TLS_VERIFY_PEER = 1;

constexpr int TLS_ROLE_CLIENT = 1;
constexpr int TLS_ROLE_SERVER = 2;

// A new context; the caller deletes it after every stream made from it. cert, key: PEM texts or
// null; pass: the key's pass phrase or null. version 0 negotiates any version OpenSSL allows,
// 1 offers TLS 1.1 only (which OpenSSL 3's default security level does not permit, so such a
// context cannot complete a handshake), any other value TLS 1.2 only. Null with errno kept and
// ERROR lines ("Failed to create TLS context", "Failed to set TLS cert", "Failed to set TLS
// pkey").
TLSContext* new_tls_context(const char* cert, const char* key, const char* pass, int version = 0);

// A TLS stream over `base` in `role` (TLS_ROLE_CLIENT connects, TLS_ROLE_SERVER accepts; any
// other role sets neither). `ctx` must outlive the stream. With ownership, the TLS stream closes
// and deletes `base` when it is destroyed; without, `base` must outlive it. The timeout, options
// and names are those of `base`. Deleting the stream sends close-notify when a handshake has
// completed. Null with EINVAL ("invalid parameters, ...") for a null ctx or base, or with ENOMEM
// when OpenSSL cannot make the connection.
ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* base, int role, bool ownership);

// A client whose every connect returns a client TLS stream over the connection `base` made
// (which the TLS stream owns). A failed connect returns null with the connect's errno. With
// ownership the TLS client deletes `base`. Null with EINVAL for a null ctx or base.
ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* base, bool ownership);

// A server whose accepted streams are server TLS streams. A handler set with set_handler gets a
// TLS stream over each accepted connection; that stream is deleted (close-notify sent) when the
// handler returns, and the accepted connection stays with `base`. With ownership the TLS server
// deletes `base`. Null with EINVAL for a null ctx or base.
ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* base, bool ownership);

// Names the server a client stream expects, before the first transfer: it goes into the server
// name extension and the peer's certificate must match it (when the context verifies peers): one
// of its DNS entries, where a wildcard stands only as the whole leftmost label and for exactly
// one label ("*.example" names "a.example", never "a.b.example" or "example"; "b*.example" names
// nothing), or, when it has no DNS entry, its subject's common name by the same rules. An IP
// address (IPv4 or IPv6 text) is matched against the certificate's IP addresses only and sent
// without server name, which may not carry addresses. Reaches the TLS stream below any
// forwarding streams (a pooled connection); other streams are left alone (0). 0; -1 with EINVAL
// when the name cannot be set, in which case the stream fails every transfer rather than talk
// to an unchecked peer.
int tls_stream_set_hostname(ISocketStream* stream, const char* name);

// Whether the TLS stream of `stream` (reached below forwarding streams, as above) holds input
// that the kernel socket no longer shows: bytes decrypted and not handed out, or bytes of a
// record read and not yet processed. A pool must not hand out such a connection: the next
// request would take those bytes for its answer. False for other streams.
bool tls_stream_holds_input(ISocketStream* stream);

}  // namespace zelkor::net
