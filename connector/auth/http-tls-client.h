#pragma once

// The HTTP client of the connector's HTTPS peers (the object store, the signing server).

namespace zelkor::net::http {
class Client;
}

// A new HTTP client (never null; the caller owns it) whose HTTPS connections verify the peer's
// certificate chain and host name against the certificate bundle named by SSL_CERT_FILE, or, when
// that is unset or empty, against the first of /etc/ssl/certs/ca-bundle.crt and
// /etc/ssl/certs/ca-certificates.crt that exists: the client's TLS context loads exactly that
// file (a context shared by every client made for it, kept to the end of the process).
//
// It logs which bundle applies: INFO "use SSL_CERT_FILE: " and the value; else INFO "set
// SSL_CERT_FILE: " and the bundle found; when neither exists, WARN "no certificates found." and
// the default trust locations apply (a connection is never made unverified). The environment is
// only read: writing it while other threads may read it is not safe.
zelkor::net::http::Client* new_http_tls_client();
