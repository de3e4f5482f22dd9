#pragma once

// URL splitting and percent-escaping.
//
// A URL splits an absolute ("http://h:81/p?q") or scheme-less ("h:81/p") HTTP URL into views of
// its parts without copying the text: host, host with port, path, query and request target, plus
// the port number and whether the scheme is "https://" (in any case). A URL is used by one
// coroutine at a time.

#include <cstdint>
#include <string>

#include "runtime/common/estring.h"

namespace zelkor::log_detail {
struct Ctx;
}

namespace zelkor::net::http {

class URL {
public:
    URL() = default;
    URL(const URL&) = delete;
    URL& operator=(const URL&) = delete;
    ~URL() { delete[] owned_; }

    // Splits `n` bytes at `p`. The URL keeps views into the text, which the caller keeps alive
    // and unchanged while the URL is used (only a target that needs a leading '/' is copied).
    // A fragment ("#...") is dropped. The text is read whole, by one rule for every caller: an
    // optional scheme, which is "http" or "https" in any case; a host that is not empty, either
    // a registered name (letters, digits, "-._~!$&'()*+,;=" and %-escapes) or an IPv6 address
    // in brackets; then an optional ':' and a port as url_port_fault reads it ("host:" with no
    // digits means the scheme's default port). 0; -1 with EINVAL and an ERROR line naming the URL
    // as LOGGED_URL shows it (the URL is then empty) for anything else, for text longer than
    // 65535 bytes (offsets are 16-bit) and for user information ("user:password@" before the
    // host, see url_userinfo).
    int from_string(size_t n, const char* p);
    int from_string(ExtStringView s) { return from_string(s.size(), s.data()); }

    // The host; for an IPv6 literal ("http://[::1]:81/") the address without its brackets.
    ExtStringView host() const { return {text_ + host_.off, host_.len}; }
    // The host as written (brackets kept), followed by ":port" when the URL names a port other
    // than the scheme's default.
    ExtStringView host_port() const { return {text_ + host_port_.off, host_port_.len}; }
    ExtStringView path() const { return {path_base() + path_.off, path_.len}; }
    // The bytes after '?', without it.
    ExtStringView query() const { return {text_ + query_.off, query_.len}; }
    // The request target: the path, then '?' and the query when there is one. Never empty: a URL
    // without a path has the target "/".
    ExtStringView target() const { return {path_base() + target_.off, target_.len}; }
    uint16_t port() const { return port_; }
    bool secure() const { return secure_; }

private:
    struct Span {
        uint16_t off = 0;
        uint16_t len = 0;
    };
    const char* path_base() const { return owned_ ? owned_ : text_; }
    void clear();

    const char* text_ = "";
    Span host_, host_port_, path_, query_, target_;
    uint16_t port_ = 0;
    bool secure_ = false;
    // '/' + the target, when the target does not start with '/'; path and target then view it.
    char* owned_ = nullptr;
};

// Null when `digits` is a port: 1 to 5 decimal digits without a leading zero ("080" is 80 to one
// reader and no number to another, which reads octal) whose value is 1 to 65535, stored in *port;
// otherwise the fault, as a phrase for a log line ("its port is not 1 to 5 digits"), *port
// untouched. Every reader of a URL or an endpoint reads its port here.
const char* url_port_fault(ExtStringView digits, uint16_t* port);

// The length of the "http://" or "https://" that `text` starts with, in any case, or 0 when it
// starts with neither. Schemes are case-insensitive: read case-sensitively, "HTTPS://h/" went
// over plain HTTP. Every step that tells HTTP from HTTPS by a URL's text (URL, a redirect's
// Location, a proxy's absolute target) reads the scheme here.
size_t http_scheme_length(ExtStringView text);

// The user information of a URL ("user:password@", its '@' included), or an empty view. It is
// looked for in the authority as this file reads one: after the first "://" (or a leading "//"),
// else from the start of the text, up to the first '/', '?' or '#'; the last '@' there ends it.
// URL::from_string refuses a URL that has one.
ExtStringView url_userinfo(ExtStringView text);

// A URL for a log line, without the parts that carry credentials: the user information, the
// query (presigned URLs sign there) and the fragment. Control bytes are escaped as LOGGED_PATH
// escapes them, since a URL may come from a peer (a redirect's Location). Every URL the HTTP
// layer logs goes through it:
//   LOG_DEBUG("Redirect to ", LOGGED_URL(location));
struct LoggedUrl {
    ExtStringView text;
};
inline LoggedUrl LOGGED_URL(ExtStringView url) { return {url}; }
// Found by argument-dependent lookup from the log statement's line builder.
void put(log_detail::Ctx& c, const LoggedUrl& u);
// The text LOGGED_URL writes, for a message that names a URL beside its log line (an error text
// handed to the caller).
std::string logged_url_text(ExtStringView url);

// Percent-encodes every byte except A-Z, a-z, 0-9, '-', '.', '_', '~' and, when escape_slash is
// false, '/', as '%' and two upper-case hexadecimal digits.
std::string url_escape(ExtStringView text, bool escape_slash);

// Decodes "%XX" (two hexadecimal digits of either case) to the byte and '+' to a blank. A '%'
// that is not followed by two hexadecimal digits is copied as it stands.
std::string url_unescape(ExtStringView text);

}  // namespace zelkor::net::http
