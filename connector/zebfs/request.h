#pragma once

// The request core of the object-store client: what every REST request shares.
//
// A request maker builds, in this order and all in its own frame:
//   1. the object's ZebUrl at the endpoint in use;
//   2. a QueryMap (add_query_param for outside text, or literal keys);
//   3. the request URL with make_request_url;
//   4. an OperationOnStack<> for the file system's client (the Operation and its 16383-byte header
//      buffer live in the frame: no heap allocation per exchange), with max_retries changed
//      where the request kind asks;
//   5. the headers that must be signed;
//   6. sign_request;
//   7. the headers that are not signed (Range);
//   8. do_onstack_call, then reads the reply from op.resp on 0.
// The Operation's destruction returns (or drops) the connection; an unread body is drained when
// little is left, else the connection is closed, so a pooled connection never carries stale
// bytes into the next request. The destruction leaves errno as it was.
//
// Log lines name the request path, never its query (which may carry an upload id or a token),
// and never a signed header.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "connector/zebfs/endpoint.h"
#include "runtime/net/http/client.h"

class IZEBAuthorization;

namespace FileSystem {

// A text held in the object itself up to `Inline` bytes and on the heap beyond: URLs are built for
// every request, and the common ones then cost no allocation.
template <size_t Inline>
class InlineText {
public:
    InlineText() = default;
    InlineText(const InlineText& o) { append(o.view()); }
    InlineText& operator=(const InlineText& o) {
        if (this != &o) {
            clear();
            append(o.view());
        }
        return *this;
    }

    void append(std::string_view s) {
        if (s.empty()) return;  // its data may be null
        if (!heap_ && len_ + s.size() <= Inline) {
            memcpy(inline_ + len_, s.data(), s.size());
            len_ += s.size();
            return;
        }
        if (!heap_) {
            spill_.assign(inline_, len_);
            heap_ = true;
        }
        spill_.append(s);
        len_ = spill_.size();
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void clear() {
        spill_.clear();
        heap_ = false;
        len_ = 0;
    }
    const char* data() const { return heap_ ? spill_.data() : inline_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::string_view view() const { return {data(), len_}; }
    operator std::string_view() const { return view(); }

private:
    char inline_[Inline];
    size_t len_ = 0;
    bool heap_ = false;
    std::string spill_;
};

using UrlText = InlineText<1024>;

// The URL of one object at one endpoint: one text and four 16-bit (offset, length) pairs into it.
//   text    "/" scheme bucket "." authority "/" escaped-key
//   url     the text without its first "/"
//   host    bucket "." authority (the endpoint's host, and ":port" unless none or the default)
//   bucket  the bucket
//   object  the escaped key without its leading "/"
// Scheme and authority are the parsed endpoint's, so the text holds nothing the HTTP layer could
// read otherwise than the signer: the connection, the Host header (= host) and the request
// target ("/" object) it makes of the URL are the ones signed. The key keeps A-Z a-z 0-9 - . _ ~
// and "/" and has every other byte percent-encoded.
class ZebUrl {
public:
    // An empty URL (empty text, all pairs 0).
    ZebUrl() = default;
    // The URL of `key` in `bucket` at `endpoint`. A key that begins with "/" brings its own
    // separator. A text longer than 65535 bytes cannot be held: the URL is then empty and invalid
    // (errno ENAMETOOLONG, one ERROR line). A bucket is the first labels of the host name and may
    // hold only A-Z a-z 0-9 - . _, without an empty label; an empty bucket, an empty label or any
    // other byte makes the URL empty and invalid (errno EINVAL, one ERROR line), so that no bucket
    // name can send a request to another host (nor ask a resolver for ".<host>"). So does an
    // empty endpoint (one the parser refused).
    ZebUrl(const ZebEndpoint& endpoint, std::string_view bucket, std::string_view key);
    // The URL of a path: its bucket and key (split_object_path of object_path.h) when `bucket`
    // is empty, else the key `path` of `bucket`. An empty endpoint gives an empty URL; a path that
    // names no bucket ("//k/o0") an empty and invalid one (errno EINVAL, one ERROR line).
    static ZebUrl from_path(const ZebEndpoint& endpoint, std::string_view bucket, std::string_view path);

    // False for a URL whose text would not fit the 16-bit offsets or whose bucket is no host name.
    bool valid() const { return valid_; }

    // The whole text (the path of the object in a mirror's file system).
    std::string_view fs_name() const { return text_.view(); }
    std::string_view url() const { return piece(url_); }
    std::string_view host() const { return piece(host_); }
    std::string_view bucket() const { return piece(bucket_); }
    std::string_view object() const { return piece(object_); }

private:
    struct Span {
        uint16_t off = 0;
        uint16_t len = 0;
    };
    std::string_view piece(Span s) const { return text_.view().substr(s.off, s.len); }

    InlineText<512> text_;
    Span bucket_, object_, host_, url_;
    bool valid_ = true;
};

// Query parameters in byte order of their keys; the first insertion of a key wins.
using QueryMap = std::map<std::string, std::string>;

// Inserts key and value percent-encoded ("/" included) unless the key is present.
void add_query_param(QueryMap& query, std::string_view key, std::string_view value);

// The query text: "key=value" (or the bare key for an empty value) in key order, joined by "&".
std::string query_text(const QueryMap* query);

// prefix + url.url(), then "?" and the query text when there is a non-empty query.
UrlText make_request_url(const ZebUrl& url, const QueryMap* query, std::string_view prefix = {});

// Signs `req` for `url` with `signer`. A provider with neither an access key id nor a signing-
// server URL means unsigned mode: nothing is added, 0. `region` empty: the signer's own.
// 0; -1 with the signer's errno when it refused or failed (it wrote the ERROR line), or with
// ENOBUFS when the Authorization header did not fit the request buffer: a request is never sent
// unsigned by accident, where the service's refusal would hide the cause.
int sign_request(zelkor::net::http::Request& req, const ZebUrl& url, IZEBAuthorization* signer,
                 const QueryMap* query, bool use_cache, std::string_view region);

// Sends `op` until a final answer, by the status table below; the same prepared request (same
// signature) goes out on every attempt. 0 on a 2xx reply (read it from op.resp). Otherwise -1:
//   401, 403                   EPERM, at once, from the head: the body is not waited for
//   404                        ENOENT, likewise
//   400                        EINVAL, at once (the error body goes into the log line)
//   5xx with QpsLimitExceeded  retried for as long as the service answers so, after 100 ms, then
//                              every 200 ms; other outcomes are judged as they come
//   other 5xx                  one retry after 100 ms, then EIO
//   any other status           one retry, then EIO; op.status_code keeps the status (416 ...)
//   transport failure          one retry, then the failed call's errno
// The budget of one retry is shared by all kinds. An error body is read up to 64 KiB for the log
// line, within the call's deadline; the rest is drained or the connection dropped. A body that
// breaks off or stalls changes no errno: the status's stands. The connection of a body that is
// not read (401, 403, 404) is dropped unless the body came whole with the head.
int do_onstack_call(zelkor::net::http::Operation& op);

// A reply body read into memory: malloc'd and NUL-terminated, so that a document tree can take
// it over (release()).
struct ReplyText {
    char* data = nullptr;
    size_t size = 0;
    ReplyText() = default;
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;
    ~ReplyText() { free(data); }
    char* release() {
        char* d = data;
        data = nullptr;
        size = 0;
        return d;
    }
    std::string_view view() const { return {data, size}; }
};

// What a reader wants of a body that may run past its cap.
enum class BodyUse : uint8_t {
    WHOLE,      // only the whole body is of use: one whose announced length is past the cap is
                // refused before a byte of it is read
    BEGINNING,  // its first bytes are of use too (the text of an error reply for a log line)
};

// Reads the reply's body into *out, framed as the head frames it (a length, chunked, or until the
// peer closes), at most `cap` bytes. The buffer grows with the bytes that come, never by a length
// the peer announces. 0 when the body ended within the cap; 1 when it runs past it (*out holds
// its first `cap` bytes, or nothing when WHOLE refused it by its length; the rest is left unread,
// for the Operation to drain or drop); -1 with errno when the reply broke off, a body cut short
// included (*out keeps what came), or ENOMEM. A body that ends early is never read as a whole.
int read_reply_text(zelkor::net::http::Operation& op, size_t cap, ReplyText* out, BodyUse use = BodyUse::WHOLE);

// Whether the text `text` is an error document: its root's start tag, found past its prolog by
// zelkor::SimpleDOM::XmlRootScan, names a root whose local name is Error.
bool xml_is_error_document(std::string_view text);

// The character data of the first element of `doc` whose local name is `name`, up to the next
// markup, as the text holds it (references not expanded); empty when there is none. A lenient
// look-up for log lines, which holds also where the document reader refuses the text.
std::string_view xml_element_text(std::string_view doc, std::string_view name);

// The failure of a request whose 2xx reply is an error document: one ERROR line naming `what`,
// the status, the request id and the Code and Message found in `doc` (the document's text, which
// is read as UTF-8 unless its first bytes name UTF-16 or UTF-32, or any part of it that holds
// them, as UTF-8; escaped); -1 with EIO.
int error_document_failure(zelkor::net::http::Operation& op, std::string_view what, std::string_view doc);

// For a request whose 2xx reply is final only once its body is read: a service that has sent its
// status line and then fails (a Complete or a Copy assembles for a while) says so in an <Error>
// document under that 2xx. Reads the body and takes the status as success only when the body
// shows what success looks like (zelkor::SimpleDOM::XmlRootScan):
//   - empty or blanks only (BLANK), or a document whose root's start tag is read whole and whose
//     root is not Error (ROOT): 0;
//   - an Error root: -1 with EIO and error_document_failure's line, whether or not the document
//     reader would accept the rest of it;
//   - anything else (UNREADABLE: text, bytes no XML name holds, a start tag or a prolog cut short
//     or holding what no prolog holds): -1 with EIO and an ERROR line naming how far the scan got
//     and the body's first bytes, escaped, since it may be an error document all the same;
//   - a body that broke off: -1 with the read's errno.
// The prolog (blanks, declarations, comments, a document type declaration) is scanned as it
// arrives, however long, and not kept; the request's deadline bounds it. Past it, up to 64 KiB is
// read (a body that goes on is left for the Operation to drain or drop: a success document can be
// that long, an error document never is).
int refuse_error_document(zelkor::net::http::Operation& op, std::string_view what);

// Whether two entity tags (etag values) name one version: their opaque tags are compared, so a
// weak tag (W/"x", as a proxy may send it on ranged replies) matches the strong one ("x"), and an
// unquoted tag (x, from a store that drops the quotes) is its text. Every comparison of etags
// goes through this one.
bool same_entity_tag(std::string_view a, std::string_view b);

// Appends `text` to `out` as XML character data: "&", "<", ">" as entities and CR as a character
// reference (a parser would read a bare CR as LF); everything else as it is. Keys, ETags and
// other outside text go into request bodies only this way, so that no text can close an element
// and open another.
void append_xml_text(std::string& out, std::string_view text);

// The body writer of requests with a body: ctx is an iovector_view, written whole with one
// writev on the request. 0, or -1 with errno and an ERROR line when the count differs.
int body_writer_cb(void* ctx, zelkor::net::http::Request* req);

// The back-off of do_onstack_call: the first delay and the cap (100 ms and 200 ms). Tests
// shorten them; the change applies process-wide to later calls.
struct RetryDelays {
    uint64_t first_us = 100000;
    uint64_t max_us = 200000;
};
RetryDelays retry_delays();
void set_retry_delays(RetryDelays d);

}  // namespace FileSystem
