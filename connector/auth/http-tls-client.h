#pragma once

// The HTTP client of the connector's own exchanges (the object store, a signing server).

namespace zelkor::net::http {
class Client;
}

// A new HTTP client (owned by the caller; never null) with no cookie jar and the default TLS
// context of each thread, which verifies peers (chain and host name) against the bundle that
// SSL_CERT_FILE names. When SSL_CERT_FILE is unset or empty, the first existing of
// "/etc/ssl/certs/ca-bundle.crt" and "/etc/ssl/certs/ca-certificates.crt" is exported in it (one
// INFO line); when neither exists one WARN line, and HTTPS peers will then fail verification.
// Setting the variable changes the process environment: call it before other threads read it.
zelkor::net::http::Client* new_http_tls_client();
