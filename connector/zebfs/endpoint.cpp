#include "connector/zebfs/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "runtime/common/estring.h"
#include "runtime/net/http/url.h"

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of a URL: a letter, then letters, digits, '+', '-' and '.'. Text before "://" that
// is no scheme (a host with a path holding "://") is left to the host and path checks.
bool is_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char c : s) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The bytes a bucket may hold too, so that "<bucket>.<host>" is a name of one alphabet.
bool is_host_byte(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.'; }

const char* refuse(ZebEndpoint* out, const char* fault) {
    std::string text = std::move(out->text);
    bool ip = out->ip_literal;
    *out = ZebEndpoint();
    out->text = std::move(text);
    out->ip_literal = ip;
    return fault;
}

}  // namespace

const char* parse_zeb_endpoint(std::string_view text, ZebEndpoint* out) {
    *out = ZebEndpoint();
    out->text.assign(text);
    // A blank or control byte anywhere would be sent in a request line or a Host header (a
    // trailing blank gave every request line a fourth field).
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return refuse(out, "it holds a blank or a control byte");
    }
    std::string_view rest = text;
    size_t sep = text.find("://");
    if (sep != std::string_view::npos && is_scheme(text.substr(0, sep))) {
        // The HTTP layer's reading of the scheme, so that the endpoint and every URL agree on it.
        const size_t scheme_length = zelkor::net::http::http_scheme_length(text);
        if (scheme_length != sep + 3) return refuse(out, "its scheme is neither http nor https");
        out->secure = scheme_length == 8;
        out->scheme_length = scheme_length;
        rest = text.substr(scheme_length);
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
        out->text.pop_back();
    }
    size_t odd = rest.find_first_of("/\\?#@");
    if (odd != std::string_view::npos) {
        switch (rest[odd]) {
            case '?': return refuse(out, "it carries a query");
            case '#': return refuse(out, "it carries a fragment");
            case '@': return refuse(out, "it carries user information");
            default: return refuse(out, "it carries a path");
        }
    }
    if (rest.empty()) return refuse(out, "it carries no host");
    if (rest[0] == '[') {
        in6_addr a6;
        const size_t close = rest.find(']');
        if (close == std::string_view::npos ||
            inet_pton(AF_INET6, std::string(rest.substr(1, close - 1)).c_str(), &a6) != 1) {
            return refuse(out, "it carries a host that is neither a name nor an address");
        }
        out->ip_literal = true;
        return refuse(out, "its host is an IP address");
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
        // Colons beyond the port's: an IPv6 address without its brackets, or no host at all.
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(rest).c_str(), &a6) == 1) {
            out->ip_literal = true;
            return refuse(out, "its host is an IP address");
        }
        return refuse(out, "it carries a host that is neither a name nor an address");
    }
    std::string_view host = rest.substr(0, colon);
    if (host.empty()) return refuse(out, "it carries no host");
    for (char c : host) {
        if (!is_host_byte(c)) return refuse(out, "its host holds a byte other than letters, digits, '-', '_' and '.'");
    }
    if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
        return refuse(out, "its host has an empty label");
    }
    uint16_t port = 0;
    if (colon != std::string_view::npos) {
        if (const char* fault = zelkor::net::http::url_port_fault(rest.substr(colon + 1), &port)) {
            return refuse(out, fault);
        }
    }
    // inet_aton reads every form the system resolver takes for an IPv4 address ("127.1", say).
    // Requests address "<bucket>.<host>", which for an address is a name that no one resolves
    // to it: refused here, for every caller (the dataset's endpoint, mirrors, the file system
    // made from a text).
    in_addr a4;
    if (inet_aton(std::string(host).c_str(), &a4) != 0) {
        out->ip_literal = true;
        return refuse(out, "its host is an IP address");
    }
    out->host.assign(host);
    out->port = port;
    out->authority.assign(host);
    const uint16_t default_port = out->secure ? 443 : 80;
    if (port != 0 && port != default_port) out->authority.append(":").append(std::to_string(port));
    return nullptr;
}

bool same_zeb_endpoint(const ZebEndpoint& a, const ZebEndpoint& b) {
    if (a.empty() || b.empty() || a.secure != b.secure || zelkor::ascii_casecmp(a.host, b.host) != 0) return false;
    const uint16_t default_port = a.secure ? 443 : 80;
    return (a.port ? a.port : default_port) == (b.port ? b.port : default_port);
}
