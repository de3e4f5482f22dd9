#pragma once

// The object-store endpoint, read once.
//
// An endpoint is
//     [scheme "://"] host [":" port] ["/"]
// where the scheme is "http" or "https" in any case (none means https), the host is a name made
// of letters, digits, '-', '_' and '.' without an empty label (not an IPv4 or IPv6 address:
// "<bucket>.<address>" names no host), and the port is 1 to 5 digits whose
// value is 1 to 65535, without a leading zero and with nothing after them. A lone trailing "/" is dropped, as many users
// write endpoints that way. Anything else is refused: a request addresses "<bucket>.<host>" and
// signs "/<bucket>/<key>", so a byte of the endpoint that the HTTP layer reads otherwise than the
// signer (digits and then letters after the port, a blank, a path) sends a target that is not
// the one signed, or to another host.
//
// Every request takes its scheme, its connection, its Host header, its target and its signature
// from one ZebEndpoint (ZebUrl builds them all from `scheme()` and `authority`), so that no later
// step reads the endpoint text again.

#include <cstdint>
#include <string>
#include <string_view>

struct ZebEndpoint {
    // The endpoint as given, without a lone trailing "/": for log lines and messages only.
    std::string text;
    bool secure = true;
    std::string host;
    // The port as written; 0 when the endpoint names none.
    uint16_t port = 0;
    // host, then ":" and the port unless the endpoint names none or its scheme's default (the HTTP
    // layer leaves that one out of the Host header, and the signed host is the Host header sent).
    std::string authority;
    // Set, on a refused endpoint, when its host is an IPv4 or IPv6 address.
    bool ip_literal = false;

    // Not parsed, or refused: no request can be made for it.
    bool empty() const { return authority.empty(); }
    std::string_view scheme() const { return secure ? "https://" : "http://"; }
    // The text after its scheme, as given (the region is inferred from it).
    std::string_view view() const { return std::string_view(text).substr(scheme_length); }

    size_t scheme_length = 0;  // of `text`, "://" included; 0 without a scheme
};

// Reads `text` into *out. Null when it has the form above; otherwise the fault, as a phrase that
// follows "invalid endpoint '<text>': " ("it carries a path", "its port is outside 1-65535"...).
// A refused endpoint leaves *out empty but for `text` and `ip_literal` (set when the host is an
// IPv4 or IPv6 address: "its host is an IP address").
const char* parse_zeb_endpoint(std::string_view text, ZebEndpoint* out);

// Whether two parsed endpoints name the same service: the same scheme, the same host in any case
// (host names are case-insensitive) and the same port, the scheme's default written or not.
// False when either is empty.
bool same_zeb_endpoint(const ZebEndpoint& a, const ZebEndpoint& b);
