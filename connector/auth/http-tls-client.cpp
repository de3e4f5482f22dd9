#include "connector/auth/http-tls-client.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connector/auth/http-tls-client-testing.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/client.h"
#include "runtime/net/tls-stream.h"

namespace {

const std::vector<std::string> BUNDLES = {"/etc/ssl/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"};

std::mutex g_mutex;
std::vector<std::string> g_bundles = BUNDLES;  // guarded by g_mutex
// One verifying context per bundle file, made once and never freed: every client made here
// borrows it, and so do the connections their threads pool, until the process ends (the map too
// is never destroyed, so that a client still in use at exit keeps its context). Guarded by
// g_mutex.
auto* const g_contexts = new std::map<std::string, zelkor::net::TLSContext*>;

// The first candidate bundle that exists; empty when none does.
std::string find_bundle() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string& b : g_bundles) {
        if (access(b.c_str(), F_OK) == 0) return b;
    }
    return {};
}

// The context that verifies peers against exactly `bundle`; null (ERROR lines) when the file
// cannot be loaded.
zelkor::net::TLSContext* bundle_context(const std::string& bundle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_contexts->find(bundle);
    if (it != g_contexts->end()) return it->second;
    // TLS 1.2 and up, as the thread's default context.
    zelkor::net::TLSContext* ctx = zelkor::net::new_tls_context(nullptr, nullptr, nullptr, 2);
    if (!ctx) return nullptr;
    if (ctx->set_verify_file(bundle.c_str()) < 0) {
        delete ctx;
        return nullptr;
    }
    g_contexts->emplace(bundle, ctx);
    return ctx;
}

}  // namespace

namespace for_tests {

void set_tls_bundle_candidates(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bundles = paths.empty() ? BUNDLES : std::move(paths);
}

}  // namespace for_tests

zelkor::net::http::Client* new_http_tls_client() {
    // SSL_CERT_FILE reaches the thread's default context, which reads OpenSSL's default trust
    // locations. A bundle found here is not: OpenSSL's built-in default file may lie elsewhere
    // on this host, so the client's own context loads exactly the bundle found. The environment
    // is never written: setenv would race with getenv on other threads.
    const char* env = getenv("SSL_CERT_FILE");
    if (env && *env) {
        LOG_INFO("use SSL_CERT_FILE: ", env);
        return zelkor::net::http::new_http_client(nullptr, nullptr);
    }
    std::string found = find_bundle();
    if (found.empty()) {
        LOG_WARN("no certificates found.");
        return zelkor::net::http::new_http_client(nullptr, nullptr);
    }
    LOG_INFO("set SSL_CERT_FILE: ", found);
    // A bundle that cannot be loaded leaves the default trust locations: peers are still verified.
    return zelkor::net::http::new_http_client(nullptr, bundle_context(found));
}
