#include "runtime/net/http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/grammar.h"

namespace zelkor::net::http {

void URL::clear() {
    delete[] owned_;
    owned_ = nullptr;
    text_ = "";
    host_ = host_port_ = path_ = query_ = target_ = Span{};
    port_ = 0;
    secure_ = false;
}

namespace {

constexpr CharBitmap SCHEME_CHARS = CharBitmap("+-.").set_range('A', 'Z').set_range('a', 'z').set_range('0', '9');
// A registered name: unreserved bytes, sub-delimiters and percent-escapes (RFC 3986, 3.2.2).
constexpr CharBitmap REG_NAME_CHARS =
    CharBitmap("-._~!$&'()*+,;=").set_range('A', 'Z').set_range('a', 'z').set_range('0', '9');

// The length of the scheme and its "://" that `text` starts with, or 0 when it starts with none.
size_t scheme_length(ExtStringView text) {
    if (text.empty() || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) return 0;
    size_t i = 1;
    while (i < text.size() && SCHEME_CHARS.test(uint8_t(text[i]))) i++;
    return text.substr(i, 3) == "://" ? i + 3 : 0;
}

bool is_reg_name(ExtStringView host) {
    for (size_t i = 0; i < host.size(); i++) {
        if (host[i] == '%') {
            if (i + 2 >= host.size() || hex_digit(host[i + 1]) < 0 || hex_digit(host[i + 2]) < 0) return false;
            i += 2;
        } else if (!REG_NAME_CHARS.test(uint8_t(host[i]))) {
            return false;
        }
    }
    return true;
}

bool is_ipv6_address(ExtStringView text) {
    char buf[INET6_ADDRSTRLEN];
    if (text.size() >= sizeof(buf)) return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in6_addr a;
    return inet_pton(AF_INET6, buf, &a) == 1;
}

}  // namespace

const char* url_port_fault(ExtStringView digits, uint16_t* port) {
    if (digits.empty() || digits.size() > 5) return "its port is not 1 to 5 digits";
    // "080" is 80 to one reader and no number to another (octal): one spelling per port.
    if (digits.size() > 1 && digits[0] == '0') return "its port has a leading zero";
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return "its port is not 1 to 5 digits";
        value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > 65535) return "its port is outside 1-65535";
    *port = uint16_t(value);
    return nullptr;
}

int URL::from_string(size_t n, const char* p) {
    clear();
    if (!p) p = "";
    if (n > UINT16_MAX) {
        LOG_ERROR_RETURN(EINVAL, -1, "url too long ", NAMED{"len", n});
    }
    LOG_DEBUG("url=", LOGGED_URL(ExtStringView(p, n)));
    // User information is not split off here: "http://h:81:pw@x/" would read as host h, port 81
    // and a path holding the password, which the request line and the log would then carry.
    if (!url_userinfo(ExtStringView(p, n)).empty()) {
        LOG_ERROR_RETURN(EINVAL, -1, "user information in url refused: ", LOGGED_URL(ExtStringView(p, n)));
    }
    if (const void* hash = memchr(p, '#', n)) n = size_t(static_cast<const char*>(hash) - p);
    ExtStringView all(p, n);
    // Each part is read whole here, for every caller alike (an endpoint, a signer, a proxy, a
    // redirect): a reading that stops at the first byte it does not expect ("h:8x" as port 8,
    // "h:abc" as the default port) sends the request somewhere the URL does not name.
    const char* fault = nullptr;
    size_t auth = scheme_length(all);
    if (auth != 0 && http_scheme_length(all) != auth) fault = "its scheme is neither http nor https";
    size_t auth_end = std::min(all.find_first_of("/?", auth), n);
    ExtStringView authority = all.substr(auth, auth_end - auth);
    size_t host_begin = auth, host_end = auth;
    ExtStringView port_text;
    bool has_port = false;
    if (!fault && !authority.empty() && authority[0] == '[') {
        // An IPv6 literal sits in brackets, its colons being no port separators: the host is the
        // address inside them, the host with port keeps them (as a Host header must).
        size_t close = authority.find(']');
        if (close == ExtStringView::npos) {
            fault = "its IPv6 literal is not closed";
        } else if (!is_ipv6_address(authority.substr(1, close - 1))) {
            fault = "its bracketed host is no IPv6 address";
        } else if (close + 1 < authority.size() && authority[close + 1] != ':') {
            fault = "bytes follow its IPv6 literal";
        }
        host_begin = auth + 1;
        host_end = auth + close;
        has_port = close + 1 < authority.size();
        if (has_port) port_text = authority.substr(close + 2);
    } else if (!fault) {
        size_t colon = authority.find(':');
        host_end = auth + std::min(colon, authority.size());
        has_port = colon != ExtStringView::npos;
        if (has_port) port_text = authority.substr(colon + 1);
        if (host_end == host_begin) {
            fault = "it carries no host";
        } else if (!is_reg_name(all.substr(host_begin, host_end - host_begin))) {
            fault = "its host holds a byte no host name holds";
        }
    }
    secure_ = http_scheme_length(all) == 8;
    const uint16_t default_port = secure_ ? 443 : 80;
    port_ = default_port;
    // "host:" with no digits names the scheme's default port (RFC 3986, 3.2.3).
    if (!fault && !port_text.empty()) fault = url_port_fault(port_text, &port_);
    if (fault) {
        clear();
        LOG_ERROR_RETURN(EINVAL, -1, "invalid url ", LOGGED_URL(all), ": ", fault);
    }
    text_ = p;
    host_ = {uint16_t(host_begin), uint16_t(host_end - host_begin)};
    host_port_ = {uint16_t(auth), uint16_t(auth_end - auth)};
    // The Host header leaves out an empty or default port.
    if (has_port && (port_text.empty() || port_ == default_port)) {
        host_port_.len = uint16_t(port_text.data() - 1 - (p + auth));
    }
    size_t cursor = auth_end;
    if (cursor < n) {
        ExtStringView rest = all.substr(cursor);
        size_t q = rest.find('?');
        target_ = {uint16_t(cursor), uint16_t(n - cursor)};
        if (q != ExtStringView::npos) {
            path_ = {uint16_t(cursor), uint16_t(q)};
            query_ = {uint16_t(cursor + q + 1), uint16_t(n - cursor - q - 1)};
        } else {
            path_ = target_;
        }
    } else {
        path_ = target_ = {uint16_t(n), 0};
    }
    if (target_.len == 0 || p[target_.off] != '/') {
        // The request line needs an origin-form target.
        owned_ = new char[target_.len + 1];
        owned_[0] = '/';
        memcpy(owned_ + 1, p + target_.off, target_.len);
        path_ = {0, uint16_t(path_.len + 1)};
        target_ = {0, uint16_t(target_.len + 1)};
    }
    return 0;
}

namespace {

// The text up to its query or fragment, as the pieces before its user information, the user
// information itself (an empty view at the start of the authority when there is none), and after.
struct LogPieces {
    std::string_view before, userinfo, after;
};

LogPieces log_pieces(std::string_view text) {
    std::string_view kept = text.substr(0, text.find_first_of("?#"));
    size_t auth = kept.find("://");
    if (auth != std::string_view::npos) auth += 3;
    else auth = kept.substr(0, 2) == "//" ? 2 : 0;
    std::string_view authority = kept.substr(auth, kept.find('/', auth) - auth);
    size_t at = authority.rfind('@');
    size_t len = at == std::string_view::npos ? 0 : at + 1;
    return {kept.substr(0, auth), authority.substr(0, len), kept.substr(auth + len)};
}

}  // namespace

size_t http_scheme_length(ExtStringView text) {
    for (ExtStringView scheme : {ExtStringView("https://"), ExtStringView("http://")}) {
        if (text.size() >= scheme.size() && ascii_casecmp(text.substr(0, scheme.size()), scheme) == 0) {
            return scheme.size();
        }
    }
    return 0;
}

ExtStringView url_userinfo(ExtStringView text) { return log_pieces(text).userinfo; }

void put(log_detail::Ctx& c, const LoggedUrl& u) {
    LogPieces l = log_pieces(u.text);
    log_detail::put(c, LOGGED_PATH(l.before));
    log_detail::put(c, LOGGED_PATH(l.after));
}

std::string logged_url_text(ExtStringView url) {
    LogPieces l = log_pieces(url);
    return escape_logged_path(l.before) + escape_logged_path(l.after);
}

std::string url_escape(ExtStringView text, bool escape_slash) {
    static constexpr CharBitmap kept = CharBitmap("-._~").set_range('A', 'Z').set_range('a', 'z').set_range('0', '9');
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        uint8_t b = uint8_t(c);
        if (kept.test(b) || (b == '/' && !escape_slash)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

std::string url_unescape(ExtStringView text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(char(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace zelkor::net::http
