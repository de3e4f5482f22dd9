// Listing: one ListObjects (version 2) page to a callback, one page into directory entries,
// and whole directories as streams.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "connector/zebfs/list_progress.h"
#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "runtime/common/estring.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/simple_dom.h"
#include "runtime/net/http/client.h"

using zelkor::ERRNO;
using zelkor::SimpleDOM::Node;
using zelkor::SimpleDOM::NodeImpl;

namespace FileSystem {

namespace {

constexpr uint64_t MAX_LIST_BODY = 16 * 1024 * 1024;
constexpr uint32_t MAX_KEYS = 1000;

uint32_t clamp_max_keys(int64_t max_keys) {
    uint32_t n = uint32_t(max_keys);
    return n > MAX_KEYS ? MAX_KEYS : n;
}

// The list query: "continuation-token", "delimiter", "start-after" and "prefix" carry outside
// text and are percent-encoded. The token comes from the service; unencoded, a token holding
// "&" or "=" would add parameters of its own to the request.
QueryMap list_query(std::string_view prefix, uint32_t max_keys, bool delimiter, const std::string* token,
                    std::string_view start_after) {
    QueryMap q;
    q.emplace("list-type", "2");
    q.emplace("max-keys", std::to_string(max_keys));
    add_query_param(q, "prefix", prefix);
    if (delimiter) add_query_param(q, "delimiter", "/");
    if (token && !token->empty()) add_query_param(q, "continuation-token", *token);
    if (!start_after.empty()) add_query_param(q, "start-after", start_after);
    return q;
}

// Reads the whole reply body, at most 16 MiB, however it is framed. A page cut short is a
// failure, never a shorter page.
int read_list_body(zelkor::net::http::Operation& op, ReplyText* out) {
    int r = read_reply_text(op, MAX_LIST_BODY, out);
    if (r > 0) LOG_ERROR_RETURN(EINVAL, -1, "xml length limit excceed");
    if (r < 0) LOG_ERRNO_RETURN(-1, "body read error", zelkor::NAMED{"got", out->size}, " ", ERRNO());
    return 0;
}

// One list request of `bucket`; on 0 the reply text is in *body.
int list_request(ZebFSV2* fs, std::string_view bucket, const QueryMap& q, uint16_t max_retries, ReplyText* body) {
    ZebUrl url(fs->endpoint, bucket, "/");
    if (!url.valid()) return -1;
    UrlText target = make_request_url(url, &q);
    int rc, e;
    {
        zelkor::net::http::OperationOnStack<> op(fs->client, zelkor::net::http::VERB_GET, target.view());
        op.max_retries = max_retries;
        rc = sign_request(op.req, url, fs->signer, &q, false, "");
        if (rc == 0) rc = do_onstack_call(op);
        if (rc == 0) rc = read_list_body(op, body);
        e = zelkor::get_errno();
    }
    // The Operation's release (returning or closing the connection) must not change errno.
    zelkor::set_errno(e);
    return rc;
}

// Parses a reply text (taken over: freed with the tree or on failure). A NUL would end the text
// early for the XML reader and hide what follows it: refused before parsing.
Node parse_list_reply(char* text, size_t size, const char* what) {
    if (memchr(text, '\0', size) != nullptr) {
        free(text);
        LOG_ERROR_RETURN(EBADMSG, Node(), what, ": the reply holds a NUL byte");
    }
    zelkor::set_errno(0);
    Node root = zelkor::SimpleDOM::parse(
        text, size, zelkor::SimpleDOM::DOC_XML | zelkor::SimpleDOM::DOC_FREE_ON_FAIL | zelkor::SimpleDOM::DOC_OWN_TEXT);
    if (!root) {
        int e = zelkor::get_errno();
        LOG_ERROR_RETURN(EBADMSG, Node(), what, " ", ERRNO(e));
    }
    // The XML reader takes several top-level elements: a page is one document, nothing beside it.
    if (root->child_count() != 1) LOG_ERROR_RETURN(EBADMSG, Node(), what, ": more than one root element");
    return root;
}

// A Size text: a decimal number from 0 to 2^63 - 1, blanks around it allowed. Anything else is no
// size: read as 0 it made the entry an empty object that every listing drops, read as its leading
// digits or wrapped past 2^64 another size than the service gave, and a negative one made the
// entry a failed object whose errno the text chose (-2 a missing object, which iterators skip).
// False for those.
bool parse_size(std::string_view v, uint64_t* out) {
    static constexpr zelkor::CharBitmap XML_BLANKS(" \t\r\n");
    zelkor::ExtStringView t(v);
    ssize_t first = t.find_first_not_of(XML_BLANKS);
    if (first < 0) return false;
    t = t.substr(size_t(first), size_t(t.find_last_not_of(XML_BLANKS) - first + 1));
    int64_t n;
    if (!t.parse_int64(&n) || n < 0) return false;
    *out = uint64_t(n);
    return true;
}

// The elements of a page, each with its fields as the first child of that name (null when it has
// none): Contents with Key, Size and LastModified, CommonPrefixes with Prefix. Each element is
// looked at once, in one pass over its few children: the check and the walk of a page read these
// records, not the tree, since a page holds up to a thousand elements and each lookup by name
// costs a search.
struct PageEntry {
    const NodeImpl* key = nullptr;  // Key, or Prefix
    const NodeImpl* size = nullptr;
    const NodeImpl* lm = nullptr;
    uint64_t bytes = 0;             // Size read as a number, when size_ok
    bool size_ok = false;
};

struct PageEntries {
    std::vector<PageEntry> contents;
    std::vector<PageEntry> prefixes;
};

template <size_t N>
bool named(std::string_view k, const char (&name)[N]) {
    return k.size() == N - 1 && memcmp(k.data(), name, N - 1) == 0;
}

void gather_page(const Node& result, PageEntries* out) {
    for (auto it = result.children_with_key("Contents"); it.node();) {
        const NodeImpl* c = it.node();
        PageEntry e;
        for (size_t i = 0, n = c->child_count(); i < n; i++) {
            const NodeImpl* f = c->child_by_index(i);
            std::string_view k = f->key();
            if (!e.key && named(k, "Key")) e.key = f;
            else if (!e.size && named(k, "Size")) e.size = f;
            else if (!e.lm && named(k, "LastModified")) e.lm = f;
        }
        if (e.size) e.size_ok = parse_size(e.size->value(), &e.bytes);
        out->contents.push_back(e);
        if (it.next() < 0) break;
    }
    for (auto it = result.children_with_key("CommonPrefixes"); it.node();) {
        PageEntry e;
        e.key = it.node()->child_by_key("Prefix");
        out->prefixes.push_back(e);
        if (it.next() < 0) break;
    }
}

// Hands the Contents and then the CommonPrefixes of a page to `entry`:
// entry(key, size, mtime, is_dir, is_prefix) returns negative to stop. A missing Key, Size or
// Prefix fails the page. 0, -1 (errno set), or the callback's negative result.
template <typename F>
int walk_list_result(const PageEntries& page, F&& entry) {
    for (const PageEntry& c : page.contents) {
        if (!c.key || !c.size) LOG_ERROR_RETURN(EBADMSG, -1, "unexpected response");
        time_t mtime = get_list_lastmodified(c.lm ? c.lm->value() : std::string_view());
        std::string_view k = c.key->value();
        int r = entry(k, c.bytes, mtime, !k.empty() && k.back() == '/', false);
        if (r < 0) return r;
    }
    for (const PageEntry& p : page.prefixes) {
        if (!p.key) LOG_ERROR_RETURN(EBADMSG, -1, "unexpected response");
        int r = entry(p.key->value(), 0, 0, true, true);
        if (r < 0) return r;
    }
    return 0;
}

// What a page must match: the request's prefix and max-keys.
struct PageAsked {
    std::string_view prefix;
    uint64_t max_keys = UINT64_MAX;
};

// Checks a page against the request before anything of it is delivered: no more entries than
// max-keys asked for (common prefixes count), every key and prefix non-empty, free of NUL bytes
// and inside the requested prefix, every Size a number (parse_size), keys ascending and prefixes
// ascending (byte order, each on their own). The page's smallest and greatest entries go to
// *first and *last (empty for an empty page).
// 0, or -1 with EBADMSG and an ERROR line.
int check_page(const PageEntries& page, const PageAsked& asked, std::string_view* first, std::string_view* last) {
    uint64_t entries = 0;
    bool have = false;
    *first = *last = std::string_view();
    const char* fault = nullptr;
    std::string_view bad;
    const NodeImpl* bad_size = nullptr;  // the Size of the refused entry, when that is the fault
    for (const std::vector<PageEntry>* kind : {&page.contents, &page.prefixes}) {
        std::string_view previous;
        bool any = false;
        for (const PageEntry& e : *kind) {
            // A missing field is the walk's own failure, reported there.
            if (!e.key) continue;
            std::string_view key = e.key->value();
            entries++;
            if (key.empty()) fault = "an empty key";
            // A character reference (&#0;) brings in the NUL that a raw byte could not: every
            // later request names the object by a C string, which would end there and read
            // another object under this key.
            else if (memchr(key.data(), '\0', key.size()) != nullptr) fault = "a key holding a NUL byte";
            else if (key.substr(0, asked.prefix.size()) != asked.prefix) fault = "a key outside the prefix asked for";
            else if (any && key <= previous) fault = "keys out of order";
            else if (e.size && !e.size_ok) {
                fault = "a Size that is no number from 0 to 2^63 - 1";
                bad_size = e.size;
            }
            if (fault) {
                bad = key;
                break;
            }
            previous = key;
            any = true;
        }
        if (fault) break;
        // Each kind ascends: its first and last entries bound it.
        if (any) {
            std::string_view lo, hi;
            for (const PageEntry& e : *kind) {
                if (e.key) {
                    lo = e.key->value();
                    break;
                }
            }
            hi = previous;
            if (!have || lo < *first) *first = lo;
            if (!have || hi > *last) *last = hi;
            have = true;
        }
    }
    if (fault) {
        if (bad_size) {
            LOG_ERROR_RETURN(EBADMSG, -1, "list page refused: ", fault, " [key=", zelkor::PEER{bad}, "][size=",
                             zelkor::PEER{bad_size->value()}, "]");
        }
        LOG_ERROR_RETURN(EBADMSG, -1, "list page refused: ", fault, " [key=", zelkor::PEER{bad}, "][prefix=",
                         zelkor::PEER{asked.prefix}, "]");
    }
    if (entries > asked.max_keys) {
        LOG_ERROR_RETURN(EBADMSG, -1, "list page with more entries than asked for ", zelkor::NAMED{"entries", entries},
                         zelkor::NAMED{"max_keys", asked.max_keys});
    }
    return 0;
}

// The listing a reply holds: its one root element, ListBucketResult. A reply of another kind (an
// error document sent with 200, the answer of another service the endpoint reaches) is refused:
// taken for an empty last page, it made a listing end there reported as complete, and rmdir
// report success having deleted nothing. Null with EBADMSG and an ERROR line.
Node listing_of(const Node& root) {
    Node result(root->child_by_key("ListBucketResult"));
    if (result) return result;
    const NodeImpl* top = root->child_by_index(0);
    LOG_ERROR_RETURN(EBADMSG, Node(), "list page refused: the reply is no listing [root=",
                     zelkor::PEER{top ? top->key() : std::string_view()}, "]");
}

// The page's next continuation token (empty: the listing ends here). A page that says more
// keys follow (IsTruncated "true") without a token to ask for them is refused: taking it as the
// last page would end the listing short, reported as complete, and a directory walk would act on
// part of the directory. A request for no keys at all has nothing to continue. 0, or -1 with
// EBADMSG and an ERROR line.
int next_token_of(const Node& result, const PageAsked& asked, std::string_view* token) {
    *token = std::string_view();
    const NodeImpl* t = result->child_by_key("NextContinuationToken");
    if (t) *token = t->value();
    const NodeImpl* truncated = result->child_by_key("IsTruncated");
    if (token->empty() && asked.max_keys != 0 && truncated && truncated->value() == "true") {
        LOG_ERROR_RETURN(EBADMSG, -1, "list page refused: truncated without a continuation token");
    }
    return 0;
}

// The page a parsed reply holds, checked against the request before anything of it is used: its
// entries, its next token (a view into the reply) and its smallest and greatest entries. 0, or -1
// with errno.
int read_page(const Node& root, const PageAsked& asked, PageEntries* page, std::string_view* token,
              std::string_view* first, std::string_view* last) {
    Node result = listing_of(root);
    if (!result || next_token_of(result, asked, token) < 0) return -1;
    gather_page(result, page);
    return check_page(*page, asked, first, last);
}

// Hands a parsed reply to `cb` and stores the next token. 0, or -1 with errno.
int32_t deliver(const Node& root, const PageAsked& asked, ListObjectsCallback cb, std::string* next_token) {
    PageEntries page;
    std::string_view token, first, last;
    if (read_page(root, asked, &page, &token, &first, &last) < 0) return -1;
    int r = walk_list_result(page, [&](std::string_view key, uint64_t size, time_t mtime, bool dir, bool) {
        if (!cb.func) return 0;
        int rc = cb(key, size, mtime, dir);
        if (rc >= 0) return 0;
        int e = zelkor::get_errno();
        LOG_ERROR("failed to do callback");
        zelkor::set_errno(e != 0 ? e : ECANCELED);
        return -1;
    });
    if (r < 0) return -1;
    if (next_token) next_token->assign(token);
    return 0;
}

}  // namespace

StatDirEntry::StatDirEntry(int64_t sz, uint32_t nl, int32_t at, int32_t mt, uint64_t ino, uint8_t type,
                           std::string_view name)
    : size(sz), nlink(nl), atime(at), mtime(mt) {
    memset(&dirent, 0, sizeof(dirent));
    dirent.d_ino = ino;
    dirent.d_type = type;
    size_t n = std::min(name.size(), sizeof(dirent.d_name) - 1);
    memcpy(dirent.d_name, name.data(), n);
}

struct dirent* StatDir::get() {
    zelkor::set_errno(0);
    if (loc_ < 0 || uint64_t(loc_) >= entries_.size()) return nullptr;
    return &entries_[size_t(loc_)].dirent;
}

int StatDir::next() {
    loc_++;
    return loc_ >= 0 && uint64_t(loc_) < entries_.size() ? 1 : 0;
}

namespace {

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar; linear in d, as timegm is
// for a day past the month's end.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The form every listing carries, "YYYY-MM-DDTHH:MM:SS.000Z", read without strptime: a page
// holds a thousand of them. False for anything else, which then takes the general path (with
// the same result wherever both accept the text).
bool parse_list_time_fast(std::string_view t, time_t* out) {
    static constexpr char SHAPE[] = "dddd-dd-ddTdd:dd:dd.000Z";
    if (t.size() != 24) return false;
    for (size_t i = 0; i < 24; i++) {
        if (SHAPE[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != SHAPE[i]) return false;
    }
    auto num = [&t](size_t at, size_t n) {
        int64_t v = 0;
        for (size_t i = 0; i < n; i++) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 61) return false;
    *out = time_t(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
    return true;
}

}  // namespace

time_t get_list_lastmodified(std::string_view text) {
    if (text.size() != 24 && text.size() != 29) {
        LOG_WARN("ignore lastmodified time (invalid length): ", text);
        return 0;
    }
    time_t fast;
    if (parse_list_time_fast(text, &fast)) return fast;
    char buf[32];
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (!strptime(buf, "%Y-%m-%dT%H:%M:%S.000%Z", &tm)) {
        LOG_WARN("ignore lastmodified time (invalid format): ", text);
        return 0;
    }
    return timegm(&tm);
}

int32_t ZebFSV2::list_objects(std::string_view bkt, std::string_view prefix, std::string* continuation_token,
                              ListObjectsCallback cb, int32_t max_keys, bool delimiter,
                              const std::string& start_after) {
    QueryMap q = list_query(prefix, clamp_max_keys(max_keys), delimiter, continuation_token, start_after);
    ReplyText body;
    if (list_request(this, bkt, q, 0, &body) < 0) return -1;
    size_t size = body.size;
    Node root = parse_list_reply(body.release(), size, "failed to parse xml");
    if (!root) return -1;
    return deliver(root, PageAsked{prefix, clamp_max_keys(max_keys)}, cb, continuation_token);
}

int32_t ZebFSV2::list_objects(std::string_view xml, ListObjectsCallback cb, std::string* next_token) {
    // The tree rewrites its text in place: it gets a copy of its own.
    char* text = static_cast<char*>(malloc(xml.size() + 1));
    if (!text) LOG_ERROR_RETURN(ENOMEM, -1, "no memory for a list reply of ", xml.size(), " bytes");
    if (!xml.empty()) memcpy(text, xml.data(), xml.size());
    text[xml.size()] = '\0';
    Node root = parse_list_reply(text, xml.size(), "failed to parse xml");
    if (!root) return -1;
    // Nothing was asked: only the rules every page keeps apply.
    return deliver(root, PageAsked{}, cb, next_token);
}

int32_t do_ls_dir(ZebFSV2* fs, std::string_view bucket, std::string_view prefix, std::vector<StatDirEntry>& entries,
                  bool* dir_exists, std::string* continuation_token, uint32_t max_keys, bool delimiter,
                  ListProgress* progress) {
    std::string dir(prefix);
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    QueryMap q = list_query(dir, clamp_max_keys(max_keys), delimiter, continuation_token, {});
    ReplyText body;
    if (list_request(fs, bucket, q, 5, &body) < 0) return -1;
    size_t size = body.size;
    Node root = parse_list_reply(body.release(), size, "failed to parse resp_body");
    if (!root) return -1;
    PageEntries page;
    std::string_view token, first, last;
    if (read_page(root, PageAsked{dir, clamp_max_keys(max_keys)}, &page, &token, &first, &last) < 0) return -1;
    if (progress && progress->page(first, last) < 0) return -1;
    int r = walk_list_result(page, [&](std::string_view key, uint64_t size, time_t mtime, bool, bool is_prefix) {
        if (is_prefix && !key.empty() && key.back() == '/') key.remove_suffix(1);
        // The service lists only keys below the prefix; anything else is not ours to show.
        if (key.size() < dir.size() || key.substr(0, dir.size()) != dir) return 0;
        if (!is_prefix && key.size() == dir.size()) {
            if (dir_exists) *dir_exists = true;
            return 0;
        }
        std::string_view name = key.substr(dir.size());
        if (is_prefix) {
            if (!name.empty()) entries.emplace_back(0, 1, 0, 0, 0, DT_DIR, name);
        } else {
            entries.emplace_back(int64_t(size), 1, int32_t(mtime), int32_t(mtime), 0, DT_REG, name);
        }
        return 0;
    });
    if (r < 0) return -1;
    if (continuation_token) {
        continuation_token->assign(token);
        if (progress && progress->next_token(*continuation_token) < 0) return -1;
    }
    return 0;
}

zelkor::fs::DIR* do_open_dir(ZebFSV2* fs, std::string_view bucket, std::string_view key) {
    std::vector<StatDirEntry> entries;
    entries.emplace_back(0, 1, 0, 0, 0, DT_DIR, ".");
    entries.emplace_back(0, 1, 0, 0, 0, DT_DIR, "..");
    if (!key.empty() && key[0] == '/') key.remove_prefix(1);
    std::string token;
    ListProgress progress;
    do {
        if (do_ls_dir(fs, bucket, key, entries, nullptr, &token, MAX_KEYS, true, &progress) < 0) {
            // The listing's own cause: a signer that is down or refuses, or the service's refusal,
            // is not an unreadable directory, and callers act on the difference.
            int e = zelkor::get_errno();
            LOG_ERROR_RETURN(e ? e : EIO, nullptr, "opendir failed ", ERRNO(e));
        }
    } while (!token.empty());
    return new StatDir(std::move(entries));
}

zelkor::fs::DIR* ZebFSV2::opendir(const char* path) {
    if (!path) LOG_ERROR_RETURN(EINVAL, nullptr, "NULL is not allowed");
    std::string_view b, key;
    if (!split_bucket_path(bucket, path, &b, &key)) LOG_ERROR_RETURN(EINVAL, nullptr, "opendir: the path names no bucket");
    return do_open_dir(this, b, key);
}

void ListProgress::restart(std::string_view start_after) {
    last_.assign(start_after);
    token_.clear();
    delivered_ = false;
    empty_run_ = 0;
}

int ListProgress::advance(std::string_view key) {
    // std::string compares as unsigned bytes: the service's order.
    if (key <= std::string_view(last_)) {
        LOG_ERROR_RETURN(EIO, -1, "the listing does not advance: a key that does not come after the last one ",
                         "[key=", zelkor::PEER{key}, "][last=", zelkor::PEER{last_}, "]");
    }
    last_.assign(key);
    delivered_ = true;
    return 0;
}

int ListProgress::checked_entry(void* ctx, std::string_view key, size_t size, time_t mtime, bool dir) {
    auto* self = static_cast<ListProgress*>(ctx);
    if (self->advance(key) < 0) return -1;
    return self->inner_.func ? self->inner_(key, size, mtime, dir) : 0;
}

int ListProgress::page(std::string_view first, std::string_view last) {
    if (first.empty()) return 0;  // an empty page: next_token judges it
    if (advance(first) < 0) return -1;
    last_.assign(last);
    return 0;
}

int ListProgress::next_token(std::string_view token) {
    const bool delivered = delivered_;
    delivered_ = false;
    if (token.empty()) return 0;
    if (token == std::string_view(token_)) {
        LOG_ERROR_RETURN(EIO, -1, "the listing does not advance: the service sent a continuation token again ",
                         "[token=", zelkor::PEER{token}, "]");
    }
    empty_run_ = delivered ? 0 : empty_run_ + 1;
    if (empty_run_ > EMPTY_PAGES_TOLERATED) {
        LOG_ERROR_RETURN(EIO, -1, "the listing does not advance: ", empty_run_,
                         " pages in a row without entries under a continuation token [token=", zelkor::PEER{token},
                         "]");
    }
    token_.assign(token);
    return 0;
}

}  // namespace FileSystem
