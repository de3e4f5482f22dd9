#include "connector/auth/http-tls-client.h"

#include <unistd.h>

#include <cstdlib>

#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"

namespace {

constexpr const char* BUNDLES[] = {"/etc/ssl/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"};

}  // namespace

zelkor::net::http::Client* new_http_tls_client() {
    // The client's default TLS context verifies every peer against OpenSSL's default trust
    // locations, which honour SSL_CERT_FILE; the system bundles below are what those locations
    // hold on the distributions we run on. Exporting the found bundle into the environment, as a
    // convenience for later clients, would race with getenv on other threads, so it is not done.
    const char* env = getenv("SSL_CERT_FILE");
    if (env && *env) {
        LOG_INFO("use SSL_CERT_FILE: ", env);
    } else {
        const char* found = nullptr;
        for (const char* b : BUNDLES) {
            if (access(b, F_OK) == 0) {
                found = b;
                break;
            }
        }
        if (found) {
            LOG_INFO("use certificate bundle: ", found);
        } else {
            LOG_ERROR("no certificates found.");
        }
    }
    return zelkor::net::http::new_http_client(nullptr, nullptr);
}
