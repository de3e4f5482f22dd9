#include "connector/auth/http-tls-client.h"

#include <unistd.h>

#include <cstdlib>

#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"

zelkor::net::http::Client* new_http_tls_client() {
    const char* set = getenv("SSL_CERT_FILE");
    if (set && *set) {
        LOG_INFO("use SSL_CERT_FILE: ", set);
    } else {
        const char* found = nullptr;
        for (const char* p : {"/etc/ssl/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"}) {
            if (access(p, R_OK) == 0) {
                found = p;
                break;
            }
        }
        if (found) {
            setenv("SSL_CERT_FILE", found, 1);
            LOG_INFO("set SSL_CERT_FILE: ", found);
        } else {
            LOG_WARN("no certificates found.");
        }
    }
    return zelkor::net::http::new_http_client(nullptr, nullptr);
}
