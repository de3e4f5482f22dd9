#pragma once

// Test controls of new_http_tls_client. Production code never calls them.

#include <string>
#include <vector>

namespace for_tests {

// The bundle files new_http_tls_client looks for, in order, when SSL_CERT_FILE is unset or
// empty; an empty list restores the system's paths.
void set_tls_bundle_candidates(std::vector<std::string> paths);

}  // namespace for_tests
