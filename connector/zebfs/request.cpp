#include "connector/zebfs/request.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "connector/auth/authorization.h"
#include "connector/zebfs/object_path.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/log-path.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/net/http/url.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::net::http::Operation;
using zelkor::net::http::Request;

namespace FileSystem {

namespace {

constexpr std::string_view QPS_LIMIT = "QpsLimitExceeded";
// An error body is kept up to this size for the log line; the rest stays unread (the message
// drains a little or drops the connection), so a peer cannot make us allocate what it likes.
constexpr uint64_t ERROR_BODY_CAP = 64 * 1024;
// A log line holds about 4 KiB and drops a piece that does not fit whole: the line shows the
// body's beginning.
constexpr size_t ERROR_BODY_SHOWN = 2048;
// The longest wait for the part of an error body that did not come with its head.
constexpr uint64_t ERROR_BODY_WAIT_US = 200000;

// Peer text: escaped, so that a body or request id cannot forge log lines.
zelkor::PEER shown(std::string_view text) { return {text.substr(0, ERROR_BODY_SHOWN)}; }

// Relaxed: a plain setting that tests change between calls, never concurrently with them.
std::atomic<uint64_t> g_first_delay_us{RetryDelays().first_us};
std::atomic<uint64_t> g_max_delay_us{RetryDelays().max_us};

// Decimal Content-Length; 0 when absent or not a number.
uint64_t announced_length(std::string_view v) {
    uint64_t n = 0;
    if (v.empty()) return 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

// The error body, at most ERROR_BODY_CAP bytes of what the reply announces, and only what comes
// within a short wait: the status has decided already and the text is for the log line (and to
// tell a server error from a rate limit). A body held back would otherwise cost each exchange its
// whole timeout, and a read makes up to four of them (two attempts of two passes): an eighth of
// the timeout each keeps the read within half of it.
std::string read_error_body(Operation& op) {
    uint64_t wait = ERROR_BODY_WAIT_US;
    if (op.client && op.client->timeout / 8 < wait) wait = op.client->timeout / 8;
    op.resp.cut_body_deadline(zelkor::deadline_after(wait));
    uint64_t n = std::min(announced_length(op.resp.headers.find("Content-Length").value()), ERROR_BODY_CAP);
    std::string body(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = op.resp.read(body.data() + got, n - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    body.resize(got);
    return body;
}

void back_off(uint64_t* delay) {
    if (*delay != 0) zelkor::thread_usleep(zelkor::deadline_after(*delay));
    *delay = std::min(2 * *delay, g_max_delay_us.load(std::memory_order_relaxed));
}

}  // namespace

RetryDelays retry_delays() {
    return {g_first_delay_us.load(std::memory_order_relaxed), g_max_delay_us.load(std::memory_order_relaxed)};
}

void set_retry_delays(RetryDelays d) {
    g_first_delay_us.store(d.first_us, std::memory_order_relaxed);
    g_max_delay_us.store(d.max_us, std::memory_order_relaxed);
}

namespace {

// Whether url_escape (keeping "/") would leave `key` as it is.
bool needs_no_escape(std::string_view key) {
    for (unsigned char c : key) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (!kept) return false;
    }
    return true;
}

// Why `bucket` cannot stand as the first labels of a host name, or null. The bucket is written
// in front of the endpoint into the URL's authority, so a ":", "/", "?", "#", "@" or "\\" in it
// would end the host early and send the signed request, security token included, to a host the
// bucket names ("127.0.0.1:8080" reads as that host and port, the endpoint becoming the path).
// An empty bucket or label would ask the resolver for a name such as ".<host>".
const char* bucket_fault(std::string_view bucket) {
    if (bucket.empty()) return "no bucket";
    for (unsigned char c : bucket) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        if (!kept) return "bucket name holds a byte a host name cannot carry";
    }
    if (bucket.front() == '.' || bucket.back() == '.' || bucket.find("..") != std::string_view::npos) {
        return "bucket name has an empty label";
    }
    return nullptr;
}

}  // namespace

ZebUrl::ZebUrl(const ZebEndpoint& endpoint, std::string_view bucket, std::string_view key) {
    if (endpoint.empty()) {
        valid_ = false;
        LOG_ERROR_RETURN(EINVAL, , "no endpoint to address, endpoint: ", zelkor::net::http::LOGGED_URL(endpoint.text));
    }
    if (const char* fault = bucket_fault(bucket)) {
        valid_ = false;
        LOG_ERROR_RETURN(EINVAL, , fault, ", bucket: ", zelkor::PEER{bucket});
    }
    std::string_view scheme = endpoint.scheme();
    std::string_view view = endpoint.authority;
    // Most keys need no escaping: they are used in place, with no copy made for it.
    std::string escaped_copy;
    std::string_view escaped = key;
    if (!needs_no_escape(key)) {
        escaped_copy = zelkor::net::http::url_escape(key, false);
        escaped = escaped_copy;
    }
    size_t host_off = 1 + scheme.size();
    size_t host_len = bucket.size() + 1 + view.size();
    size_t key_len = escaped.size() + (!escaped.empty() && escaped[0] != '/' ? 1 : 0);
    if (host_off + host_len + key_len > UINT16_MAX) {
        // The pairs are 16 bits wide: a longer text would wrap them and name another object.
        valid_ = false;
        LOG_ERROR_RETURN(ENAMETOOLONG, , "object URL longer than 65535 bytes, bucket: ", bucket,
                         ", key length: ", key.size());
    }
    for (std::string_view piece : {std::string_view("/"), scheme, bucket, std::string_view("."), view}) {
        text_.append(piece);
    }
    if (!escaped.empty() && escaped[0] != '/') text_.push_back('/');
    text_.append(escaped);
    bucket_ = {uint16_t(host_off), uint16_t(bucket.size())};
    host_ = {uint16_t(host_off), uint16_t(host_len)};
    object_ = {uint16_t(host_off + host_len + (key_len ? 1 : 0)), uint16_t(key_len ? key_len - 1 : 0)};
    url_ = {1, uint16_t(text_.size() - 1)};
}

ZebUrl ZebUrl::from_path(const ZebEndpoint& endpoint, std::string_view bucket, std::string_view path) {
    if (endpoint.empty()) return ZebUrl();
    if (!bucket.empty()) return ZebUrl(endpoint, bucket, path);
    std::string_view b, key;
    if (!split_object_path(path, &b, &key)) {
        ZebUrl none;
        none.valid_ = false;
        LOG_ERROR_RETURN(EINVAL, none, "the path names no bucket, path: ", zelkor::PEER{path});
    }
    return ZebUrl(endpoint, b, key);
}

void add_query_param(QueryMap& query, std::string_view key, std::string_view value) {
    query.emplace(zelkor::net::http::url_escape(key, true), zelkor::net::http::url_escape(value, true));
}

std::string query_text(const QueryMap* query) {
    std::string out;
    if (!query) return out;
    for (const auto& [k, v] : *query) {
        if (!out.empty()) out.push_back('&');
        out.append(k);
        if (!v.empty()) out.append("=").append(v);
    }
    return out;
}

UrlText make_request_url(const ZebUrl& url, const QueryMap* query, std::string_view prefix) {
    UrlText out;
    out.append(prefix);
    out.append(url.url());
    if (query && !query->empty()) {
        out.push_back('?');
        out.append(query_text(query));
    }
    return out;
}

int sign_request(Request& req, const ZebUrl& url, IZEBAuthorization* signer, const QueryMap* query, bool use_cache,
                 std::string_view region) {
    // A URL the request could not be built from (one the HTTP layer refuses, or a head too long
    // for the buffer) leaves no start line and no room for headers: the signature would then be
    // missing and the failure blamed on the header buffer.
    if (req.buf_used == 0) {
        std::string_view text(url.url().data(), url.url().size());
        LOG_ERROR_RETURN(EINVAL, -1, "the request could not be built from its URL: ", zelkor::LOGGED_PATH(text));
    }
    CredentialProvider* provider = signer->get_credential_provider();
    if (provider->access_key_id().empty() && provider->authorization_url().empty()) return 0;
    std::string q = query_text(query);
    zelkor::set_errno(0);
    int rc = signer->authorization(zelkor::net::http::verb_string(req.verb), url.bucket(), req.headers,
                                   url.object(), url.host(), region, q, use_cache);
    if (rc < 0) {
        // The signer wrote its own line; its errno is the cause.
        if (zelkor::get_errno() == 0) zelkor::set_errno(EPERM);
        return -1;
    }
    if (req.headers.find("Authorization") == req.headers.end()) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "request left unsigned: the signature does not fit, path: ", req.path());
    }
    return 0;
}

int do_onstack_call(Operation& op) {
    int budget = 1;
    uint64_t delay = g_first_delay_us.load(std::memory_order_relaxed);
    // The path only: the query may carry an upload id or a pre-signed token. Read at each log
    // line: a followed redirect rewrites the request in its buffer.
    auto target = [&op] { return op.req.path(); };
    for (;;) {
        int rc = op.client ? op.client->call(&op) : -1;
        if (!op.client) zelkor::set_errno(EINVAL);
        if (rc != 0 || op.status_code < 0) {
            int e = zelkor::get_errno();
            if (budget > 0) {
                budget--;
                LOG_ERROR("failed to call http, target: ", target(), ", retry limit: ", budget, " , err: ", ERRNO(e),
                          ", usleep: ", delay);
                back_off(&delay);
                continue;
            }
            LOG_ERROR("failed to call http after retries, target: ", target(), " ", ERRNO(e));
            zelkor::set_errno(e);
            return -1;
        }
        int code = op.status_code;
        if (code >= 200 && code <= 299) return 0;

        std::string rid_text(op.resp.headers.find("x-zeb-request-id").value());
        zelkor::PEER rid = shown(rid_text);
        if (code == 401 || code == 403 || code == 404) {
            // The status decides and its body is not read: one announced and held back must not
            // keep the caller until the deadline when the Operation ends. Its connection is
            // dropped unless the body came whole with the head.
            op.resp.release_without_body();
            if (code == 404) {
                LOG_ERROR_RETURN(ENOENT, -1, "No such file or directory, code: ", code, ", request id: ", rid);
            }
            LOG_ERROR_RETURN(EPERM, -1, "Authorization failed, code: ", code, ", request id: ", rid);
        }
        // Read for the log line (and, under a 5xx, for the retry); within the call's deadline,
        // and whether it comes or not the errno is the status's.
        std::string body = read_error_body(op);
        if (code == 400) {
            LOG_ERROR_RETURN(EINVAL, -1, "Invalid argument, code: ", code, ", request id: ", rid, ", body ", shown(body));
        }
        if (code >= 500 && code <= 599) {
            if (body.find(QPS_LIMIT) != std::string::npos) {
                LOG_WARN("reach zeb qps limit, target: ", target(), ", code: ", code, ", request id: ", rid,
                         ", usleep: ", delay);
                back_off(&delay);
                continue;
            }
            LOG_ERROR("zeb server error, target: ", target(), ", code: ", code, ", request id: ", rid, ", body: ", shown(body));
            if (budget > 0) {
                budget--;
                LOG_ERROR("zeb server error, target: ", target(), ", retry limit: ", budget, ", usleep: ", delay);
                back_off(&delay);
                continue;
            }
            LOG_ERROR_RETURN(EIO, -1, "failed to do http request due to zeb server error, target: ", target(),
                             ", code: ", code, ", request id: ", rid);
        }
        LOG_ERROR("unexpected error, target: ", target(), ", code: ", code, ", request id: ", rid, ", body: ", shown(body));
        if (budget > 0) {
            budget--;
            LOG_ERROR("unexpected error, target: ", target(), ", retry limit: ", budget, ", usleep: ", delay);
            back_off(&delay);
            continue;
        }
        // EIO rather than whatever errno happened to hold: a caller that checks only errno must
        // not read a failure as success. The status stays in op.status_code (416 ...).
        LOG_ERROR_RETURN(EIO, -1, "failed to do http request due to unexpected error, target: ", target(),
                         ", code: ", code, ", request id: ", rid, " ", ERRNO(EIO));
    }
}

int read_reply_text(Operation& op, size_t cap, std::string* body) {
    body->clear();
    char buf[16384];
    for (;;) {
        // One byte past the cap tells a body that ends there from one that goes on.
        size_t room = std::min(sizeof(buf), cap - body->size() + 1);
        ssize_t r = op.resp.read(buf, room);
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (body->size() + size_t(r) > cap) {
            body->append(buf, cap - body->size());
            return 1;
        }
        body->append(buf, size_t(r));
    }
}

namespace {

bool xml_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Code point `u` (at most U+10FFFF) as UTF-8 into `out`: 1 to 4 bytes.
size_t utf8(uint32_t u, char* out) {
    if (u < 0x80) {
        out[0] = char(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = char(0xC0 | u >> 6);
        out[1] = char(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = char(0xE0 | u >> 12);
        out[1] = char(0x80 | (u >> 6 & 0x3F));
        out[2] = char(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | u >> 18);
    out[1] = char(0x80 | (u >> 12 & 0x3F));
    out[2] = char(0x80 | (u >> 6 & 0x3F));
    out[3] = char(0x80 | (u & 0x3F));
    return 4;
}

}  // namespace

size_t XmlTextDecoder::bad(char out[8]) {
    invalid_++;
    memcpy(out, "\xEF\xBF\xBD", 3);
    return 3;
}

size_t XmlTextDecoder::take(uint8_t b, char out[8]) {
    if (enc_ == UTF8) {
        out[0] = char(b);
        return 1;
    }
    if (enc_ != DETECT) return unit(b, out);
    if (head_len_ == 0 && b != 0xEF && b != 0xFE && b != 0xFF && b != 0x00) {
        enc_ = UTF8;  // no mark
        return take(b, out);
    }
    // A mark: EF BB BF, FE FF, FF FE, FF FE 00 00 or 00 00 FE FF. A mark cut short leaves a text
    // that no XML document begins with; its rest is passed as bytes.
    const uint8_t first = head_len_ ? head_[0] : b;
    const uint8_t at = head_len_;
    if (at < 3) head_[head_len_++] = b;
    bool ok = true;
    switch (first) {
        case 0xEF:
            ok = at == 0 || (at == 1 && b == 0xBB) || (at == 2 && b == 0xBF);
            if (ok && at == 2) enc_ = UTF8;
            break;
        case 0xFE:
            ok = at == 0 || b == 0xFF;
            if (ok && at == 1) enc_ = UTF16BE;
            break;
        case 0xFF:
            ok = at != 1 || b == 0xFE;
            if (at == 3) {
                if (head_[2] == 0 && b == 0) {
                    enc_ = UTF32LE;
                    return 0;
                }
                enc_ = UTF16LE;
                size_t n = unit(head_[2], out);
                return n + unit(b, out + n);
            }
            break;
        case 0x00:
            ok = at == 0 || (at == 1 && b == 0) || (at == 2 && b == 0xFE) || (at == 3 && b == 0xFF);
            if (ok && at == 3) enc_ = UTF32BE;
            break;
    }
    if (ok) return 0;
    enc_ = UTF8;
    return bad(out);
}

size_t XmlTextDecoder::unit(uint8_t b, char out[8]) {
    const bool le = enc_ == UTF16LE || enc_ == UTF32LE;
    const uint8_t width = enc_ == UTF16LE || enc_ == UTF16BE ? 2 : 4;
    unit_ = le ? unit_ | uint32_t(b) << (8 * unit_len_) : unit_ << 8 | b;
    if (++unit_len_ < width) return 0;
    const uint32_t u = unit_;
    unit_ = 0;
    unit_len_ = 0;
    const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
    if (width == 4) return u > 0x10FFFF || surrogate ? bad(out) : utf8(u, out);
    if (!surrogate) {
        if (high_ == 0) return utf8(u, out);
        high_ = 0;
        size_t n = bad(out);  // a high surrogate alone: the unit after it is a character of its own
        return n + utf8(u, out + n);
    }
    size_t n = 0;
    if (u >= 0xDC00) {
        if (high_ != 0) {
            uint32_t h = high_;
            high_ = 0;
            return utf8(0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00), out);
        }
        return bad(out);
    }
    if (high_ != 0) n = bad(out);
    high_ = u;
    return n;
}

void XmlTextDecoder::finish() {
    if (unit_len_ != 0 || high_ != 0 || (enc_ == DETECT && head_len_ != 0)) invalid_++;
    unit_len_ = 0;
    high_ = 0;
}

void XmlTextDecoder::append_utf8(const char* p, size_t n, std::string* out) {
    char buf[8];
    for (size_t i = 0; i < n; i++) out->append(buf, take(uint8_t(p[i]), buf));
}

bool XmlTextDecoder::to_utf8(std::string_view text, std::string* out) {
    XmlTextDecoder probe;
    char buf[8];
    // A mark decides within the first four bytes.
    for (size_t i = 0; i < text.size() && i < 4 && probe.enc_ == DETECT; i++) probe.take(uint8_t(text[i]), buf);
    if (!probe.encoded()) return false;
    XmlTextDecoder d;
    out->clear();
    d.append_utf8(text.data(), text.size(), out);
    return true;
}

XmlRootScan::State XmlRootScan::feed(unsigned char c) {
    if (state_ != MORE) return state_;
    offset_++;
    char buf[8];
    uint64_t invalid = decoder_.invalid();
    size_t n = decoder_.take(c, buf);
    if (decoder_.invalid() != invalid) return fail();
    for (size_t i = 0; i < n && state_ == MORE; i++) markup(uint8_t(buf[i]));
    return state_;
}

XmlRootScan::State XmlRootScan::markup(unsigned char c) {
    switch (step_) {
        case TOP:
            if (xml_blank(c)) return MORE;
            if (c != '<') return fail();
            markup_seen_ = true;
            step_ = OPEN;
            return MORE;
        case OPEN:
            if (c == '?') {
                step_ = PI;
            } else if (c == '!') {
                step_ = BANG;
            } else if (in_subset_ || xml_blank(c) || c == '/' || c == '>' || c == '<') {
                // The internal subset holds declarations, comments and processing instructions only.
                return fail();
            } else {
                step_ = NAME;
                return markup(c);
            }
            return MORE;
        case PI:
            if (c == '?') step_ = PI_END;
            return MORE;
        case PI_END:
            step_ = c == '>' ? after_markup() : (c == '?' ? PI_END : PI);
            return MORE;
        case BANG:
        case BANG_DASH:
            if (c == '-') {
                step_ = step_ == BANG ? BANG_DASH : COMMENT;
                return MORE;
            }
            step_ = DECL;
            return markup(c);
        case COMMENT:
            if (c == '-') step_ = COMMENT_DASH;
            return MORE;
        case COMMENT_DASH:
            step_ = c == '-' ? COMMENT_END : COMMENT;
            return MORE;
        case COMMENT_END:
            step_ = c == '>' ? after_markup() : (c == '-' ? COMMENT_END : COMMENT);
            return MORE;
        case DECL:
            // A ">" inside a quoted literal does not end the declaration; a "[" of the document
            // type declaration opens its internal subset, where markup declarations nest.
            if (quote_ != 0) {
                if (char(c) == quote_) quote_ = 0;
            } else if (c == '"' || c == '\'') {
                quote_ = char(c);
            } else if (c == '[' && !in_subset_) {
                in_subset_ = true;
                step_ = SUBSET;
            } else if (c == '>') {
                step_ = after_markup();
            }
            return MORE;
        case SUBSET:
            // Between the subset's declarations: blanks and parameter-entity references, whose
            // bytes mean nothing here. Quotes open literals only inside a declaration, and a
            // comment or processing instruction may hold any of them, "]" included.
            if (c == '<') {
                step_ = OPEN;
            } else if (c == ']') {
                in_subset_ = false;
                step_ = DECL;
            }
            return MORE;
        case NAME:
            if (xml_blank(c) || c == '/' || c == '>') return state_ = ROOT;
            if (c == ':') {
                local_len_ = 0;
                local_long_ = false;
            } else if (local_len_ == NAME_KEPT) {
                local_long_ = true;
            } else {
                local_[local_len_++] = char(c);
            }
            return MORE;
    }
    return fail();
}

XmlRootScan::State XmlRootScan::finish() {
    if (state_ != MORE) return state_;
    uint64_t invalid = decoder_.invalid();
    decoder_.finish();
    if (decoder_.invalid() != invalid) return fail();
    if (step_ == NAME) return state_ = ROOT;
    return fail();
}

std::string_view XmlRootScan::local_name() const {
    if (state_ != ROOT || local_long_) return {};
    return {local_, local_len_};
}

bool xml_is_error_document(std::string_view text) {
    XmlRootScan scan;
    for (char c : text) {
        if (scan.feed(uint8_t(c)) != XmlRootScan::MORE) break;
    }
    scan.finish();
    return scan.is_error();
}

std::string_view xml_element_text(std::string_view doc, std::string_view name) {
    size_t at = 0;
    while ((at = doc.find('<', at)) != std::string_view::npos) {
        size_t from = ++at;
        if (from == doc.size() || doc[from] == '/' || doc[from] == '!' || doc[from] == '?') continue;
        size_t end = from;
        while (end < doc.size() && !xml_blank(uint8_t(doc[end])) && doc[end] != '/' && doc[end] != '>') end++;
        std::string_view tag = doc.substr(from, end - from);
        size_t colon = tag.rfind(':');
        if (colon != std::string_view::npos) tag.remove_prefix(colon + 1);
        at = end;
        if (tag != name) continue;
        size_t close = doc.find('>', end);
        if (close == std::string_view::npos || doc[close - 1] == '/') return {};
        size_t text_end = doc.find('<', close + 1);
        if (text_end == std::string_view::npos) text_end = doc.size();
        return doc.substr(close + 1, text_end - close - 1);
    }
    return {};
}

int error_document_failure(Operation& op, std::string_view what, std::string_view doc) {
    std::string rid(op.resp.headers.find("x-zeb-request-id").value());
    // A whole document in UTF-16 or UTF-32 is looked into as UTF-8; a part of one is already.
    std::string decoded;
    if (XmlTextDecoder::to_utf8(doc, &decoded)) doc = decoded;
    LOG_ERROR_RETURN(EIO, -1, what, " failed after its status ", op.status_code, ", target: ", op.req.path(),
                     ", request id: ", shown(rid), ", code: ", shown(xml_element_text(doc, "Code")),
                     ", message: ", shown(xml_element_text(doc, "Message")), " ", ERRNO(EIO));
}

int refuse_error_document(Operation& op, std::string_view what) {
    XmlRootScan scan;
    std::string doc;  // what follows the name of an Error root, as UTF-8, for its Code and Message
    // Bytes read past the point where the scan ended. The prolog before it is not counted (nor
    // kept): a service may send blanks, or anything else a prolog holds, for as long as the
    // request takes before its document, and the request's deadline bounds that.
    uint64_t counted = 0;
    char buf[16384];
    for (;;) {
        ssize_t r = op.resp.read(buf, sizeof(buf));
        if (r < 0) {
            // The request may or may not have taken effect: it is not reported done.
            int e = zelkor::get_errno();
            if (!e) e = EIO;
            LOG_ERROR_RETURN(e, -1, what, ", target: ", op.req.path(), ": the reply broke off in its body ", ERRNO(e));
        }
        if (r == 0) {
            scan.finish();
            break;
        }
        size_t i = 0;
        while (i < size_t(r) && scan.state() == XmlRootScan::MORE) scan.feed(uint8_t(buf[i++]));
        counted += size_t(r) - i;
        if (scan.is_error() && doc.size() < ERROR_BODY_CAP) {
            scan.append_utf8(buf + i, std::min(size_t(r) - i, size_t(ERROR_BODY_CAP) - doc.size()), &doc);
        }
        // Past the cap the rest stays unread: an error document is never that long.
        if (counted > ERROR_BODY_CAP) break;
    }
    if (scan.is_error()) return error_document_failure(op, what, doc);
    if (scan.state() == XmlRootScan::ROOT || scan.state() == XmlRootScan::TEXT) return 0;
    // Markup whose root cannot be reached: it may be an error document that this scan cannot
    // read, so the status alone proves nothing.
    std::string rid(op.resp.headers.find("x-zeb-request-id").value());
    LOG_ERROR_RETURN(EIO, -1, what, " failed after its status ", op.status_code, ", target: ", op.req.path(),
                     ", request id: ", shown(rid), ": its body is markup whose root element cannot be found, scanned to byte ",
                     scan.offset(), " ", ERRNO(EIO));
}

namespace {

std::string_view opaque_tag(std::string_view etag) {
    if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

}  // namespace

bool same_entity_tag(std::string_view a, std::string_view b) { return opaque_tag(a) == opaque_tag(b); }

void append_xml_text(std::string& out, std::string_view text) {
    size_t from = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char* entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '\r': entity = "&#13;"; break;
            default: continue;
        }
        out.append(text.substr(from, i - from)).append(entity);
        from = i + 1;
    }
    out.append(text.substr(from));
}

int body_writer_cb(void* ctx, Request* req) {
    auto* view = static_cast<zelkor::iovector_view*>(ctx);
    uint64_t want = view->sum();
    ssize_t ret = req->writev(view->iov, view->iovcnt);
    if (ret >= 0 && uint64_t(ret) == want) return 0;
    int e = zelkor::get_errno();
    if (ret >= 0 && e == 0) e = EIO;
    LOG_ERROR("stream writev failed![ret=", ret, "][errno=", e, "]");
    zelkor::set_errno(e);
    return -1;
}

}  // namespace FileSystem
