#include "connector/auth/authorization.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "connector/auth/authorization-client.h"
#include "connector/auth/digest.h"
#include "runtime/common/current.h"
#include "runtime/common/log-peer.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/path.h"
#include "runtime/net/http/grammar.h"
#include "runtime/net/http/headers.h"
#include "runtime/net/http/url.h"

using zelkor::ExtStringView;
using zelkor::net::http::HeaderStore;

namespace {

constexpr std::string_view ALGORITHM = "ZEB4-HMAC-SHA256";
constexpr std::string_view SCOPE_TERMINATOR = "dorvik_v4_request";
constexpr std::string_view SERVICE = "zeb";
constexpr std::string_view KEY_PREFIX = "dorvik_v4";
constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
constexpr std::string_view SKIPPED_PREFIX = "y-zeb-connector-";  // the signing-server protocol's own
constexpr std::string_view TOKEN_HEADER = "x-zeb-security-token";

// The date text is made again once it is more than this many seconds old.
constexpr uint64_t DATE_MAX_AGE_SEC = 60;
// Room for "YYYYMMDDTHHMMSSZ" and its NUL; a year past 9999 does not fit and fails the format.
constexpr size_t DATE_CAPACITY = 32;
constexpr size_t SCOPE_DATE_LEN = 8;  // "YYYYMMDD"

constexpr size_t DIGEST_LEN = SHA256_DIGEST_BYTES;

bool starts_with(ExtStringView s, ExtStringView prefix) {
    return s.size() >= prefix.size() && memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

void append_hex(std::string& out, const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
}

// Whether an escaped key (or copy source) holds a "." or ".." component as the service may read
// it: a service or a front before it may decode "%2e" and "%2f" and then remove dot segments, so
// that "p/%2e%2e/x" or "p/..%2fx", signed as lying under "p/", would read "x". A "%" that begins
// no escape stays as it is; decoding cannot join bytes across a raw "/", so the decoded text holds
// every raw dot component too. A "\", raw or decoded, separates components as well: fronts that
// parse http(s) URLs as browsers do read it as "/", so "p/..\secret" and "p/..%5Csecret" reach
// "secret". A "\" within a name ("p/a\b") is no dot component and stays signed.
bool key_has_dot_component(ExtStringView key) {
    std::string decoded = zelkor::net::http::url_unescape(key);
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    return zelkor::fs::has_dot_component(decoded);
}

bool hmac_sha256(const void* key, size_t key_len, ExtStringView data, unsigned char out[DIGEST_LEN]) {
    return ::hmac_sha256(key, key_len, data.data(), data.size(), out);
}

// The date text as of one moment, copied out of the shared cache in one piece.
struct DateText {
    char text[DATE_CAPACITY];
    size_t len;

    ExtStringView view() const { return {text, len}; }
};

bool format_date(uint64_t seconds, DateText* out) {
    time_t t = time_t(seconds);
    struct tm tm;
    if (int64_t(seconds) < 0 || !gmtime_r(&t, &tm)) return false;
    out->len = strftime(out->text, sizeof(out->text), "%Y%m%dT%H%M%SZ", &tm);
    return out->len != 0;
}

// The date text shared by every call of one signer, on any OS thread, under a sequence lock.
// Readers never wait or retry: when their copy is torn or stale they make their own text from the
// clock and offer it to the cache. One writer fills the cache at a time (the odd sequence number
// is its claim); a writer that finds it claimed goes on with its own text.
class DateCache {
public:
    // The text for `now`: the cached one while it is at most 60 seconds old (by the unsigned
    // difference, so also a cached time ahead of the clock counts as stale), else a new one.
    bool snapshot(uint64_t now, DateText* out) {
        uint64_t seq = seq_.load(std::memory_order_acquire);
        if ((seq & 1) == 0) {
            // Acquire loads keep the copy before the re-check: a copy that saw a writer's bytes
            // (stored with release, after its claim) also sees its sequence number moved.
            int64_t made = m_date_time.load(std::memory_order_acquire);
            uint64_t words[WORDS];
            for (size_t i = 0; i < WORDS; i++) words[i] = m_date[i].load(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == seq && now - uint64_t(made) <= DATE_MAX_AGE_SEC) {
                memcpy(out->text, words, sizeof(out->text));
                out->text[DATE_CAPACITY - 1] = '\0';
                out->len = strlen(out->text);
                if (out->len != 0) return true;
            }
        }
        if (!format_date(now, out)) return false;
        publish(seq, now, *out);
        return true;
    }

private:
    static constexpr size_t WORDS = DATE_CAPACITY / sizeof(uint64_t);

    void publish(uint64_t seq, uint64_t now, const DateText& d) {
        if ((seq & 1) != 0 || !seq_.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
        // Release stores put the claim before each new byte for a reader that loads one (with
        // acquire). Fences would do the same, but ThreadSanitizer does not model them.
        uint64_t words[WORDS] = {};
        memcpy(words, d.text, d.len);
        for (size_t i = 0; i < WORDS; i++) m_date[i].store(words[i], std::memory_order_release);
        m_date_time.store(int64_t(now), std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
    }

    std::atomic<uint64_t> seq_{0};                // odd while a writer fills the cache
    std::atomic<uint64_t> m_date[WORDS] = {};     // NUL-terminated text, empty until first made
    std::atomic<int64_t> m_date_time{0};          // second the text was made for; 0: none yet
};

// The signing key K4 of one scope date, region and secret. Immutable once published.
struct SigningKey {
    char scope_date[SCOPE_DATE_LEN];
    size_t scope_date_len;
    std::string region;
    std::string secret;
    unsigned char key[DIGEST_LEN];

    ~SigningKey() {
        OPENSSL_cleanse(key, sizeof(key));
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    bool matches(ExtStringView date, ExtStringView reg, const std::string& sec) const {
        return date == ExtStringView(scope_date, scope_date_len) && reg == region && sec == secret;
    }
};

// The derived key of the latest scope date, region and secret, shared by every caller of one
// signer. Like the date text, it never makes a caller wait: it is taken and replaced under a
// try-lock, and a caller that finds it taken derives the key itself. A waiting lock (the spin
// bit of an atomic shared_ptr) could be held by a thread of the parent at a fork, and a child
// would then spin at its first signature for ever; here it only derives every key itself.
class SigningKeyCache {
public:
    // The cached key when it is the one of these inputs; null otherwise or when the cache is taken.
    std::shared_ptr<const SigningKey> find(ExtStringView scope_date, ExtStringView region, const std::string& secret) {
        if (busy_.exchange(true, std::memory_order_acquire)) return nullptr;
        std::shared_ptr<const SigningKey> k = key_;
        busy_.store(false, std::memory_order_release);
        return k && k->matches(scope_date, region, secret) ? k : nullptr;
    }
    // Replaces the cached key, unless the cache is taken (the next caller derives it again).
    void offer(std::shared_ptr<const SigningKey> k) {
        if (busy_.exchange(true, std::memory_order_acquire)) return;
        key_.swap(k);
        busy_.store(false, std::memory_order_release);
        // The replaced key is freed here, outside the try-lock: its secret is wiped then.
    }

private:
    // Acquire on taking, release on leaving: what one holder wrote into key_ is seen by the next.
    std::atomic<bool> busy_{false};
    std::shared_ptr<const SigningKey> key_;  // guarded by busy_
};

// K0 = "dorvik_v4" secret; K1 = HMAC(K0, scope date); K2 = HMAC(K1, region);
// K3 = HMAC(K2, "zeb"); K4 = HMAC(K3, "dorvik_v4_request").
bool derive_key(ExtStringView scope_date, ExtStringView region, const std::string& secret,
                unsigned char out[DIGEST_LEN]) {
    std::string k0;
    k0.reserve(KEY_PREFIX.size() + secret.size());
    k0.append(KEY_PREFIX).append(secret);
    unsigned char k1[DIGEST_LEN], k2[DIGEST_LEN];
    bool ok = hmac_sha256(k0.data(), k0.size(), scope_date, k1);
    OPENSSL_cleanse(k0.data(), k0.size());
    ok = ok && hmac_sha256(k1, DIGEST_LEN, region, k2) && hmac_sha256(k2, DIGEST_LEN, SERVICE, k1) &&
         hmac_sha256(k1, DIGEST_LEN, SCOPE_TERMINATOR, out);
    OPENSSL_cleanse(k1, sizeof(k1));
    OPENSSL_cleanse(k2, sizeof(k2));
    return ok;
}

class ZEBAuthorizationImpl final : public IZEBAuthorization {
public:
    ZEBAuthorizationImpl(CredentialProvider* provider, ExtStringView region, WallClock clock)
        : m_provider(provider), m_region(region), wall_clock_(clock) {}

    int authorization(ExtStringView method, ExtStringView bucket, HeaderStore& headers, ExtStringView object,
                      ExtStringView host, ExtStringView region, ExtStringView query, bool use_cache) override;

    CredentialProvider* get_credential_provider() override { return m_provider; }

    int set_filter(ExtStringView bucket, ExtStringView prefix) override {
        if (!prefix.empty() && prefix[0] == '/') prefix.remove_prefix(1);
        m_filter_bucket.assign(bucket);
        m_filter_prefix.assign(prefix);
        LOG_INFO("[m_filter_bucket=", m_filter_bucket, "][m_filter_prefix=", m_filter_prefix, "]");
        return 0;
    }

private:
    bool filter_allows(ExtStringView method, ExtStringView bucket, ExtStringView object, ExtStringView query,
                       const HeaderStore& headers) const;
    bool copy_sources_allowed(const HeaderStore& headers) const;
    bool bucket_request_allowed(ExtStringView method, ExtStringView query) const;
    // false when the key could not be derived; nothing is cached then.
    bool signing_key(ExtStringView scope_date, ExtStringView region, const std::string& secret,
                     unsigned char out[DIGEST_LEN]);

    // One snapshot serves the whole call: the date header, the scope and the string to sign
    // must carry the same date even when another OS thread renews the cache meanwhile.
    DateCache m_date;                     // shared by all callers, see DateCache
    CredentialProvider* const m_provider;  // not owned; outlives the signer
    // Set before signing starts and not changed while requests are being signed.
    std::string m_filter_bucket;
    std::string m_filter_prefix;
    const std::string m_region;  // immutable after construction
    const WallClock wall_clock_;  // immutable after construction
    // The derived key of the latest scope date, region and secret: all that differs per request
    // is the request's own hash and one HMAC.
    SigningKeyCache key_cache_;
};

bool ZEBAuthorizationImpl::filter_allows(ExtStringView method, ExtStringView bucket, ExtStringView object,
                                         ExtStringView query, const HeaderStore& headers) const {
    if (!m_filter_bucket.empty() && bucket != m_filter_bucket) {
        LOG_ERROR("filter bucket ", m_filter_bucket, " not match ", bucket);
        zelkor::set_errno(EPERM);
        return false;
    }
    if (m_filter_bucket.empty() && m_filter_prefix.empty()) return true;
    // Under any filter: "/bkt/../other/x" and "/bkt/p/../secret" are signed as lying inside it
    // and read outside once the dot segments are removed.
    if (key_has_dot_component(object)) {
        LOG_ERROR("filter refuses a '.' or '..' component in ",
                  zelkor::PEER{std::string_view(object.data(), object.size())});
        zelkor::set_errno(EPERM);
        return false;
    }
    if (!copy_sources_allowed(headers)) return false;
    if (m_filter_prefix.empty()) return true;
    if (!object.empty()) {
        if (starts_with(object, m_filter_prefix)) return true;
        LOG_ERROR("filter prefix ", m_filter_prefix, " not match ", object);
        zelkor::set_errno(EPERM);
        return false;
    }
    return bucket_request_allowed(method, query);
}

// A copy reads the object its "x-zeb-copy-source" names ("/" bucket "/" key, the key escaped as
// in a path), which the service takes from anywhere the credentials reach: a copy into the
// filter's prefix would hand out any object. So each source must pass the same bucket and key
// checks as the request's own object. The value is read as the service reads it, without the
// blanks around it; a source without a bucket and a key is refused.
bool ZEBAuthorizationImpl::copy_sources_allowed(const HeaderStore& headers) const {
    if (m_filter_bucket.empty() && m_filter_prefix.empty()) return true;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (zelkor::ascii_casecmp(it.key(), "x-zeb-copy-source") != 0) continue;
        ExtStringView source = it.value();
        while (!source.empty() && (source.front() == ' ' || source.front() == '\t')) source.remove_prefix(1);
        while (!source.empty() && (source.back() == ' ' || source.back() == '\t')) source.remove_suffix(1);
        ExtStringView rest = source;
        if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
        // The bucket too: "/x/../bkt/secret" names bkt's object. A query (a version) is no part
        // of the path.
        if (key_has_dot_component(rest.substr(0, rest.find('?')))) {
            LOG_ERROR("filter refuses a '.' or '..' component in copy source ",
                      zelkor::PEER{std::string_view(source.data(), source.size())});
            zelkor::set_errno(EPERM);
            return false;
        }
        size_t slash = rest.find('/');
        ExtStringView src_bucket = slash == ExtStringView::npos ? rest : rest.substr(0, slash);
        ExtStringView src_key = slash == ExtStringView::npos ? ExtStringView() : rest.substr(slash + 1);
        if (!m_filter_bucket.empty() && src_bucket != m_filter_bucket) {
            LOG_ERROR("filter bucket ", m_filter_bucket, " not match copy source ", source);
            zelkor::set_errno(EPERM);
            return false;
        }
        if (src_key.empty() || !starts_with(src_key, m_filter_prefix)) {
            LOG_ERROR("filter prefix ", m_filter_prefix, " not match copy source ", source);
            zelkor::set_errno(EPERM);
            return false;
        }
    }
    return true;
}

// A bucket-level request reaches every key of the bucket (a listing of the whole bucket, a batch
// get or batch delete naming any keys in its body), so under a prefix only a listing confined to
// the prefix passes: a GET whose query holds "list-type" and nothing but listing parameters, and
// whose every "prefix" decodes to a text beginning with the filter's prefix. Every prefix must
// pass, since the service's choice among repeated ones (or readings of one) is not ours to guess.
bool ZEBAuthorizationImpl::bucket_request_allowed(ExtStringView method, ExtStringView query) const {
    // Some services and proxies split a query at ";" as well as at "&": "prefix=data/;prefix=x/"
    // would list "x/" under a signature given for "data/". Listings made here escape every ";".
    if (query.find(';') != ExtStringView::npos) {
        LOG_ERROR("filter prefix ", m_filter_prefix, " refuses a raw ';' in a listing query: ",
                  zelkor::PEER{std::string_view(query.data(), query.size())});
        zelkor::set_errno(EPERM);
        return false;
    }
    bool listing = method == "GET";
    bool has_list_type = false;
    bool has_prefix = false;
    bool prefixes_inside = true;
    std::string shown;  // the prefix named in the refusal: the first outside, else the last
    size_t pos = 0;
    while (pos < query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == ExtStringView::npos) amp = query.size();
        ExtStringView token = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (token.empty()) continue;
        size_t eq = token.find('=');
        ExtStringView name = token.substr(0, eq);
        if (name == "list-type") {
            if (eq != ExtStringView::npos) has_list_type = true;
            else listing = false;
        } else if (name == "prefix") {
            // A bare "prefix" is an empty prefix.
            ExtStringView value = eq == ExtStringView::npos ? ExtStringView() : token.substr(eq + 1);
            std::string decoded = zelkor::net::http::url_unescape(value);
            bool inside = starts_with(decoded, m_filter_prefix);
            // A "+" reads as a blank here, but a service may take it as itself (a query decoded
            // like a path): "a+b" would then list a prefix beside the filter's "a b". The prefix
            // must lie inside under both readings.
            if (inside && value.find('+') != ExtStringView::npos) {
                std::string plus_kept;
                for (char c : value) {
                    if (c == '+') {
                        plus_kept.append("%2B");
                    } else {
                        plus_kept.push_back(c);
                    }
                }
                decoded = zelkor::net::http::url_unescape(plus_kept);
                inside = starts_with(decoded, m_filter_prefix);
            }
            if (prefixes_inside) shown = decoded;
            prefixes_inside = prefixes_inside && inside;
            has_prefix = true;
        } else if (name != "max-keys" && name != "delimiter" && name != "continuation-token" &&
                   name != "start-after") {
            listing = false;
        }
    }
    if (listing && has_list_type && has_prefix && prefixes_inside) return true;
    LOG_ERROR("filter prefix ", m_filter_prefix, " not match ", shown);
    zelkor::set_errno(EPERM);
    return false;
}

bool ZEBAuthorizationImpl::signing_key(ExtStringView scope_date, ExtStringView region, const std::string& secret,
                                       unsigned char out[DIGEST_LEN]) {
    std::shared_ptr<const SigningKey> cached = key_cache_.find(scope_date, region, secret);
    if (cached) {
        memcpy(out, cached->key, DIGEST_LEN);
        return true;
    }
    auto fresh = std::make_shared<SigningKey>();
    memcpy(fresh->scope_date, scope_date.data(), scope_date.size());
    fresh->scope_date_len = scope_date.size();
    fresh->region.assign(region);
    fresh->secret = secret;
    if (!derive_key(scope_date, region, secret, fresh->key)) return false;
    memcpy(out, fresh->key, DIGEST_LEN);
    key_cache_.offer(std::move(fresh));
    return true;
}

int ZEBAuthorizationImpl::authorization(ExtStringView method, ExtStringView bucket, HeaderStore& headers,
                                        ExtStringView object, ExtStringView host, ExtStringView region,
                                        ExtStringView query, bool /*use_cache*/) {
    if (!filter_allows(method, bucket, object, query, headers)) return -1;

    DateText date;
    if (!m_date.snapshot(wall_clock_ ? wall_clock_() : uint64_t(time(nullptr)), &date)) {
        LOG_ERROR_RETURN(EINVAL, -1, "failed to format the signing date");
    }
    // One record: id, secret and token of the same load, whatever reloads meanwhile.
    CredentialRecord cred = m_provider->credential_record();
    if (cred.access_key_id.empty() || cred.access_key_secret.empty()) {
        // A provider that could not load (or read) its credentials: a request signed with an
        // empty key would only be refused by the service, which would then look like the cause.
        OPENSSL_cleanse(cred.access_key_secret.data(), cred.access_key_secret.size());
        LOG_ERROR_RETURN(ENOKEY, -1, "no credentials to sign with: the provider has no access key id or secret");
    }
    // A key id or token with a CR, LF or NUL byte (a Python provider hands on a text read from a
    // file with its final newline) cannot travel in a header line: the token would be left out and
    // the request refused by the service, the key id would leave it unsigned and the failure
    // blamed on the header buffer. Neither text is logged.
    if (zelkor::net::http::has_line_breaking_byte(cred.access_key_id) ||
        zelkor::net::http::has_line_breaking_byte(cred.security_token)) {
        OPENSSL_cleanse(cred.access_key_secret.data(), cred.access_key_secret.size());
        OPENSSL_cleanse(cred.security_token.data(), cred.security_token.size());
        LOG_ERROR_RETURN(EINVAL, -1,
                         "unusable credentials: the access key id or security token holds a CR, LF or NUL byte");
    }

    // A header the request already holds keeps its value (the insert refuses duplicates); a
    // store too full for one logs it. Either way the headers present are what gets signed.
    if (!cred.security_token.empty()) headers.insert(TOKEN_HEADER, cred.security_token);
    headers.insert("x-zeb-content-sha256", UNSIGNED_PAYLOAD);
    headers.insert("x-zeb-date", date.view());

    bool debug = zelkor::main_log_channel.enabled(zelkor::LOG_LEVEL_DEBUG);
    std::string canonical;
    canonical.reserve(256 + query.size() + object.size() + headers.used);
    canonical.append(method).append("\n/").append(bucket).append("/").append(object).append("\n");
    canonical.append(query).append("\n");
    // The DEBUG copy leaves out the token and any Authorization already present.
    std::string shown;
    if (debug) shown = canonical;
    std::string additional;
    std::string name;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        ExtStringView stored = it.key();
        if (starts_with(stored, SKIPPED_PREFIX)) continue;
        name.assign(stored);
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        }
        // The HTTP client may add these after signing.
        if (name == "connection" || name == "user-agent") continue;
        ExtStringView value = name == "host" ? host : it.value();
        canonical.append(name).append(":").append(value).append("\n");
        if (debug) {
            shown.append(name).append(":");
            if (name != TOKEN_HEADER && name != "authorization") shown.append(value);
            shown.append("\n");
        }
        bool listed = !starts_with(name, "x-zeb-") && name != "content-type" && name != "content-md5";
        if (listed) {
            if (!additional.empty()) additional.push_back(';');
            additional.append(name);
        }
    }
    canonical.append("\n").append(additional).append("\n").append(UNSIGNED_PAYLOAD);
    if (debug) {
        shown.append("\n").append(additional).append("\n").append(UNSIGNED_PAYLOAD);
        LOG_DEBUG("[CanonicalRequest=", shown, "][AdditionalHeaders=", additional, "]");
    }

    if (region.empty()) region = m_region;
    ExtStringView scope_date = date.view().substr(0, SCOPE_DATE_LEN);

    unsigned char digest[DIGEST_LEN];
    if (!sha256_digest(canonical.data(), canonical.size(), digest)) {
        OPENSSL_cleanse(cred.access_key_secret.data(), cred.access_key_secret.size());
        LOG_ERROR_RETURN(ENOMEM, -1, "failed to hash the canonical request");
    }
    std::string to_sign;
    to_sign.reserve(ALGORITHM.size() + date.len + 64 + region.size() + 2 * DIGEST_LEN);
    to_sign.append(ALGORITHM).append("\n").append(date.view()).append("\n");
    to_sign.append(scope_date).append("/").append(region).append("/").append(SERVICE).append("/");
    to_sign.append(SCOPE_TERMINATOR).append("\n");
    append_hex(to_sign, digest, DIGEST_LEN);
    LOG_DEBUG("[StringToSign=", to_sign, "]");

    unsigned char key[DIGEST_LEN];
    unsigned char signature[DIGEST_LEN];
    bool signed_ok = signing_key(scope_date, region, cred.access_key_secret, key) &&
                     hmac_sha256(key, DIGEST_LEN, to_sign, signature);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(cred.access_key_secret.data(), cred.access_key_secret.size());
    if (!signed_ok) LOG_ERROR_RETURN(ENOMEM, -1, "failed to compute the request signature");

    std::string value;
    value.reserve(160 + cred.access_key_id.size() + region.size() + additional.size());
    value.append(ALGORITHM).append(" Credential=").append(cred.access_key_id).append("/");
    value.append(scope_date).append("/").append(region).append("/").append(SERVICE).append("/");
    value.append(SCOPE_TERMINATOR).append(",AdditionalHeaders=").append(additional).append(",Signature=");
    append_hex(value, signature, DIGEST_LEN);
    headers.insert("Authorization", value);
    return 0;
}

}  // namespace

IZEBAuthorization* new_authorization(CredentialProvider* provider, ExtStringView region, WallClock wall_clock,
                                     uint64_t timeout_us) {
    if (!provider) LOG_ERROR_RETURN(EINVAL, nullptr, "new_authorization: null credential provider");
    if (!provider->authorization_url().empty()) return new_authorization_client(provider, region, {}, timeout_us);
    return new ZEBAuthorizationImpl(provider, region, wall_clock);
}
