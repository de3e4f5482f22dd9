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
#include "runtime/dom/xml_scan.h"
#include "runtime/net/http/url.h"
#include "runtime/thread/thread.h"

using zelkor::ERRNO;
using zelkor::net::http::Operation;
using zelkor::net::http::Request;
using zelkor::SimpleDOM::XmlRootScan;
using zelkor::SimpleDOM::XmlTextDecoder;

namespace FileSystem {

namespace {

constexpr std::string_view QPS_LIMIT = "QpsLimitExceeded";
// An error body is kept up to this size for the log line; the rest stays unread (the message
// drains a little or drops the connection), so a peer cannot make us allocate what it likes.
constexpr uint64_t ERROR_BODY_CAP = 64 * 1024;
// A log line holds about 4 KiB and drops a piece that does not fit whole: the line shows the
// body's beginning.
constexpr size_t ERROR_BODY_SHOWN = 2048;
// Of a 2xx body that shows no root: enough to tell text, markup and an encoding apart.
constexpr size_t FIRST_BYTES_SHOWN = 32;
// The longest wait for the part of an error body that did not come with its head.
constexpr uint64_t ERROR_BODY_WAIT_US = 200000;
// The first buffer of a reply body read into memory; it doubles as the body goes on.
constexpr size_t REPLY_FIRST_ROOM = 16 * 1024;

// Peer text: escaped, so that a body or request id cannot forge log lines.
zelkor::PEER shown(std::string_view text) { return {text.substr(0, ERROR_BODY_SHOWN)}; }

// Relaxed: a plain setting that tests change between calls, never concurrently with them.
std::atomic<uint64_t> g_first_delay_us{RetryDelays().first_us};
std::atomic<uint64_t> g_max_delay_us{RetryDelays().max_us};

// The beginning of the error body, at most ERROR_BODY_CAP bytes however it is framed, and only
// what comes within a short wait: the status has decided already and the text is for the log line
// (and to tell a server error from a rate limit). A body held back would otherwise cost each
// exchange its whole timeout, and a read makes up to four of them (two attempts of two passes):
// an eighth of the timeout each keeps the read within half of it. A body that breaks off gives
// what came of it.
std::string read_error_body(Operation& op) {
    uint64_t wait = ERROR_BODY_WAIT_US;
    if (op.client && op.client->timeout / 8 < wait) wait = op.client->timeout / 8;
    op.resp.cut_body_deadline(zelkor::deadline_after(wait));
    ReplyText text;
    read_reply_text(op, ERROR_BODY_CAP, &text, BodyUse::BEGINNING);
    return std::string(text.view());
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

int read_reply_text(Operation& op, size_t cap, ReplyText* out, BodyUse use) {
    free(out->data);
    out->data = nullptr;
    out->size = 0;
    zelkor::net::http::BodyFraming framing = op.resp.framing();
    if (use == BodyUse::WHOLE && framing.kind == zelkor::net::http::BodyFraming::LENGTH && framing.length > cap) {
        return 1;
    }
    // One byte past the cap tells a body that ends there from one that goes on; one more holds
    // the NUL.
    const size_t limit = cap + 1;
    size_t room = std::min(limit, REPLY_FIRST_ROOM) + 1;
    out->data = static_cast<char*>(malloc(room));
    if (!out->data) LOG_ERROR_RETURN(ENOMEM, -1, "no memory for a reply body");
    for (;;) {
        if (out->size + 1 == room) {
            size_t grown = std::min(limit, 2 * out->size) + 1;
            char* p = static_cast<char*>(realloc(out->data, grown));
            if (!p) {
                out->data[out->size] = '\0';
                LOG_ERROR_RETURN(ENOMEM, -1, "no memory for a reply body past ", out->size, " bytes");
            }
            out->data = p;
            room = grown;
        }
        ssize_t r = op.resp.read(out->data + out->size, room - 1 - out->size);
        if (r <= 0) {
            out->data[out->size] = '\0';
            if (r == 0) return 0;
            if (zelkor::get_errno() == 0) zelkor::set_errno(EIO);
            return -1;
        }
        out->size += size_t(r);
        if (out->size > cap) {
            out->size = cap;
            out->data[cap] = '\0';
            return 1;
        }
    }
}

namespace {

bool xml_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An error document is one whose root's local name is Error, whatever its prefix and whatever
// the rest of it holds.
bool error_root(const XmlRootScan& scan) { return scan.state() == XmlRootScan::ROOT && scan.local_name() == "Error"; }

}  // namespace

bool xml_is_error_document(std::string_view text) {
    XmlRootScan scan;
    for (char c : text) {
        if (scan.feed(uint8_t(c)) != XmlRootScan::MORE) break;
    }
    scan.finish();
    return error_root(scan);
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
    std::string doc;  // what follows the start tag of an Error root, as UTF-8, for its Code and Message
    std::string first;  // the body's first bytes, for the line of a body that shows no root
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
        if (first.size() < FIRST_BYTES_SHOWN) first.append(buf, std::min(size_t(r), FIRST_BYTES_SHOWN - first.size()));
        size_t i = 0;
        while (i < size_t(r) && scan.state() == XmlRootScan::MORE) scan.feed(uint8_t(buf[i++]));
        counted += size_t(r) - i;
        if (error_root(scan) && doc.size() < ERROR_BODY_CAP) {
            scan.append_utf8(buf + i, std::min(size_t(r) - i, size_t(ERROR_BODY_CAP) - doc.size()), &doc);
        }
        // Past the cap the rest stays unread: an error document is never that long.
        if (counted > ERROR_BODY_CAP) break;
    }
    if (error_root(scan)) return error_document_failure(op, what, doc);
    // Success shows as nothing, or as a document with another root.
    if (scan.state() == XmlRootScan::ROOT || scan.state() == XmlRootScan::BLANK) return 0;
    // Anything else may be an error document that this scan cannot read: the status alone proves
    // nothing.
    std::string rid(op.resp.headers.find("x-zeb-request-id").value());
    LOG_ERROR_RETURN(EIO, -1, what, " failed after its status ", op.status_code, ", target: ", op.req.path(),
                     ", request id: ", shown(rid), ": its body is no document whose root can be read, scanned to byte ",
                     scan.offset(), ", it begins: ", shown(first), " ", ERRNO(EIO));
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
