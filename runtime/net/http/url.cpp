#include "runtime/net/http/url.h"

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
    text_ = p;
    secure_ = http_scheme_length(ExtStringView(p, n)) == 8;
    uint16_t default_port = secure_ ? 443 : 80;
    if (const void* hash = memchr(p, '#', n)) n = size_t(static_cast<const char*>(hash) - p);

    ExtStringView all(p, n);
    size_t auth = 0;
    if (n >= 3) {
        size_t sep = all.find("://");
        if (sep != ExtStringView::npos) auth = sep + 3;
    }
    // An IPv6 literal sits in brackets, its colons being no port separators: the host is the
    // address inside them, the host with port keeps them (as a Host header must).
    size_t host_end = auth;
    size_t host_begin = auth;
    size_t stop;
    if (auth < n && p[auth] == '[') {
        size_t close = all.find(']', auth);
        if (close == ExtStringView::npos || (close + 1 < n && !strchr(":/?", p[close + 1]))) {
            clear();
            LOG_ERROR_RETURN(EINVAL, -1, "invalid IPv6 literal in url");
        }
        host_begin = auth + 1;
        host_end = close;
        stop = close + 1 < n ? close + 1 : ExtStringView::npos;
    } else {
        stop = all.find_first_of(":/?", auth);
        host_end = stop == ExtStringView::npos ? n : stop;
    }
    size_t cursor;
    host_ = {uint16_t(host_begin), uint16_t(host_end - host_begin)};
    host_port_ = {uint16_t(auth), uint16_t((stop == ExtStringView::npos ? n : stop) - auth)};
    port_ = default_port;
    if (stop == ExtStringView::npos) {
        cursor = n;
    } else {
        cursor = stop;
        if (p[stop] == ':') {
            size_t j = stop + 1;
            while (j < n && p[j] >= '0' && p[j] <= '9') j++;
            if (j > stop + 1) {
                // A port the kernel would truncate, or 0, names no service we can reach.
                uint64_t port = 0;
                if (!parse_decimal(ExtStringView(p + stop + 1, j - stop - 1), &port) || port == 0 || port > 65535) {
                    clear();
                    LOG_ERROR_RETURN(EINVAL, -1, "invalid port in url ", LOGGED_URL(ExtStringView(p, n)));
                }
                port_ = uint16_t(port);
                if (port_ != default_port) host_port_.len = uint16_t(j - auth);
            }
            cursor = j;
        }
    }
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
