#pragma once

// What the signing benchmarks share: a provider with fixed records and a request whose headers
// can be put back as they were before each signing.

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "connector/auth/credential-provider.h"
#include "runtime/net/http/headers.h"

namespace zkbench {

// Serves rec[which]; an authorization URL makes signers ask a signing server.
class BenchProvider final : public CredentialProvider {
public:
    explicit BenchProvider(std::string url = "") : url_(std::move(url)) {}
    std::string authorization_url() override { return url_; }
    std::string access_key_id() override { return rec[which].access_key_id; }
    std::string access_key_secret() override { return rec[which].access_key_secret; }
    std::string security_token() override { return rec[which].security_token; }
    uint64_t expiration() override { return CREDENTIALS_NEVER_EXPIRE; }
    bool refresh(std::string*) override { return true; }
    int reset() override { return 0; }
    CredentialRecord credential_record() override { return rec[which]; }

    CredentialRecord rec[2] = {{"AKIDEXAMPLE0001", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", 0},
                               {"AKIDEXAMPLE0002", "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY", "", 0}};
    int which = 0;

private:
    std::string url_;
};

// A request's header store; restore() puts back the headers it was made with (a memcpy of the
// buffer, paid alike by every side that signs it).
struct BenchRequest {
    char buf[2048];
    zelkor::net::http::HeaderStore hs{buf, sizeof(buf)};
    char pristine[sizeof(buf)];
    zelkor::net::http::HeaderStore saved;

    explicit BenchRequest(std::initializer_list<std::pair<const char*, const char*>> headers) {
        for (const auto& [n, v] : headers) hs.insert(n, v);
        memcpy(pristine, buf, sizeof(buf));
        saved = hs;
    }
    void restore() {
        memcpy(buf, pristine, sizeof(buf));
        hs = saved;
    }
};

}  // namespace zkbench
