#include <openssl/crypto.h>
#include <rapidjson/pointer.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "connector/auth/credential-provider.h"
#include "connector/common/config.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

const char* const default_credentials_path = "/root/.brindlewharf/credentials";

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;

namespace {

// Credentials are read again this many seconds before they expire.
constexpr uint64_t RELOAD_AHEAD_SEC = 30;
// The "Expiration" that asks for a new read about every half minute.
constexpr const char* SHORT_LIVED_EXPIRATION = "0001-01-01T00:00:00Z";
constexpr uint64_t SHORT_LIVED_SEC = 60;

// The four members, in the order in which they are type-checked.
constexpr const char* MEMBER_NAMES[] = {"AccessKeyId", "AccessKeySecret", "SecurityToken", "Expiration"};

const rapidjson::Value* member(const rapidjson::Value& root, const char* name) {
    // A JSON pointer "/" name: on an object the first member of that name, on any other root
    // value nothing.
    if (!root.IsObject()) return nullptr;
    auto it = root.FindMember(name);
    return it == root.MemberEnd() ? nullptr : &it->value;
}

// The credentials file as read.
class JsonCredentialFile final : public ConfigUtils::Config {
public:
    bool CheckTypes() override {
        for (const char* name : MEMBER_NAMES) {
            const rapidjson::Value* v = member(*this, name);
            if (v && !v->IsString()) {
                LOG_ERROR("type mismatch for ", name);
                zelkor::set_errno(EINVAL);
                return false;
            }
        }
        return true;
    }

    // The member's string, "" when absent (CheckTypes has ruled out other types).
    std::string text(const char* name) const {
        const rapidjson::Value* v = member(*this, name);
        return v ? std::string(v->GetString(), v->GetStringLength()) : std::string();
    }

    // The document keeps its own copies of the texts, secret included, until it is freed.
    ~JsonCredentialFile() {
        for (const char* name : MEMBER_NAMES) {
            const rapidjson::Value* v = member(*this, name);
            if (v && v->IsString()) OPENSSL_cleanse(const_cast<char*>(v->GetString()), v->GetStringLength());
        }
    }
};

// A key id or token holding one of these could not travel in a header line (it would end or cut
// the line); a secret holding one is just as surely damaged.
bool has_line_breaking_byte(const std::string& s) { return s.find_first_of(std::string("\0\r\n", 3)) != std::string::npos; }

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

uint64_t read_clock(const WallClock& clock) { return clock ? clock() : uint64_t(time(nullptr)); }

// The expiry of an "Expiration" text; false when the text does not match the pattern.
bool parse_expiration(const std::string& x, uint64_t now, uint64_t* out) {
    if (x.empty()) {
        *out = CREDENTIALS_NEVER_EXPIRE;
        return true;
    }
    if (x == SHORT_LIVED_EXPIRATION) {
        *out = now + SHORT_LIVED_SEC;
        return true;
    }
    struct tm tm = {};
    // strptime skips leading white space and leaves whatever follows the final 'Z' alone.
    if (!strptime(x.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return false;
    time_t t = timegm(&tm);
    // Before 1970 the seconds are negative, and read as unsigned they would come out near
    // CREDENTIALS_NEVER_EXPIRE ("1969-12-31T23:59:59Z" exactly on it): such credentials are long
    // stale, so they get the earliest expiry that is not the "nothing loaded" 0.
    *out = t <= 0 ? (t == 0 ? 0 : 1) : uint64_t(t);
    return true;
}

class FileCredentialProvider final : public CredentialProvider {
public:
    FileCredentialProvider(std::string p, WallClock clock) : path(std::move(p)), wall_clock_(clock) {}

    std::string authorization_url() override { return {}; }
    std::string access_key_id() override { return copy_text(&CredentialRecord::access_key_id); }
    std::string access_key_secret() override { return copy_text(&CredentialRecord::access_key_secret); }
    std::string security_token() override { return copy_text(&CredentialRecord::security_token); }

    uint64_t expiration() override {
        reload_check();
        return expiration_word().load(std::memory_order_relaxed);
    }

    bool refresh(std::string* err) override { return load(err) == 0; }

    // The provider owns no thread and no descriptor between calls; only its lock may have been
    // left held by a thread of the parent (a signer copying the values, a reload storing them).
    int reset() override {
        if (reclaim_lock_after_fork(credentials_lock)) {
            // A reload was storing at the fork: its values are left unread and unfreed, and the
            // provider starts unloaded, reading the file again at its next use.
            new (&credentials) CredentialRecord();
            LOG_WARN("credentials were being replaced at the fork, read again from ", LOGGED_PATH(path));
        }
        return 0;
    }

    CredentialRecord credential_record() override {
        reload_check();
        CredentialRecord r;
        std::shared_lock<std::shared_mutex> g(credentials_lock);
        r.access_key_id = credentials.access_key_id;
        r.access_key_secret = credentials.access_key_secret;
        r.security_token = credentials.security_token;
        r.expiration = expiration_word().load(std::memory_order_relaxed);
        return r;
    }

    ~FileCredentialProvider() override {
        wipe(credentials.access_key_secret);
        wipe(credentials.security_token);
    }

    int load(std::string* err);

private:
    // The expiry is read by the reload check without the lock, so every access to it is atomic.
    // Relaxed suffices: it only decides whether to reload; the texts are read under the lock.
    std::atomic_ref<uint64_t> expiration_word() { return std::atomic_ref<uint64_t>(credentials.expiration); }

    std::string copy_text(std::string CredentialRecord::*field) {
        reload_check();
        std::shared_lock<std::shared_mutex> g(credentials_lock);
        return credentials.*field;
    }

    void reload_check();

    CredentialRecord credentials;     // guarded by credentials_lock; expiration also read atomically
    // An OS-thread lock, so that the provider serves plain threads as well as runtime threads.
    // It is held only to copy or swap the texts, never across anything that parks a coroutine,
    // so a vCPU blocked on it waits for another OS thread's copy at most, never for itself.
    std::shared_mutex credentials_lock;
    const std::string path;           // immutable after construction
    // The second of the last reload made by a getter that succeeded. Relaxed: it only limits
    // how often the file is read.
    std::atomic<uint64_t> last_reload{0};
    const WallClock wall_clock_;      // immutable after construction
};

void FileCredentialProvider::reload_check() {
    uint64_t e = expiration_word().load(std::memory_order_relaxed);
    if (e != 0) {
        uint64_t now = read_clock(wall_clock_);
        // An expiry within the first 30 seconds of the epoch would wrap the subtraction into a
        // time that never comes; such credentials are as stale as any other past expiry.
        bool near_expiry = e <= RELOAD_AHEAD_SEC || now > e - RELOAD_AHEAD_SEC;
        if (!near_expiry || now <= last_reload.load(std::memory_order_relaxed)) return;
    }
    if (load(nullptr) == 0) last_reload.store(read_clock(wall_clock_), std::memory_order_relaxed);
}

int FileCredentialProvider::load(std::string* err) {
    // Logs the failure text (with the errno display when asked) and leaves errno at `e`.
    auto fail = [&](const std::string& text, bool errno_suffix, int e) {
        if (err) *err = text;
        if (errno_suffix) LOG_ERROR(text, ' ', ERRNO());
        else LOG_ERROR(text);
        zelkor::set_errno(e);
        return -1;
    };

    if (access(path.c_str(), F_OK) != 0) {
        return fail("credential file not found: " + path, true, ENOENT);
    }
    JsonCredentialFile file;
    if (!ParseJSON(path.c_str(), file) || !file.CheckTypes()) {
        return fail("failed to parse cred file: " + path, true, zelkor::get_errno());
    }
    CredentialRecord rec;
    rec.access_key_id = file.text("AccessKeyId");
    rec.access_key_secret = file.text("AccessKeySecret");
    rec.security_token = file.text("SecurityToken");
    if (rec.access_key_id.empty()) return fail("'AccessKeyId' can't be empty", false, EINVAL);
    if (rec.access_key_secret.empty()) return fail("'AccessKeySecret' can't be empty", false, EINVAL);
    if (has_line_breaking_byte(rec.access_key_id) || has_line_breaking_byte(rec.access_key_secret) ||
        has_line_breaking_byte(rec.security_token)) {
        wipe(rec.access_key_secret);
        wipe(rec.security_token);
        return fail("credentials hold a NUL, CR or LF byte: " + path, false, EINVAL);
    }
    std::string x = file.text("Expiration");
    if (!parse_expiration(x, read_clock(wall_clock_), &rec.expiration)) {
        // EINVAL before the line, so that its errno display names the cause.
        zelkor::set_errno(EINVAL);
        return fail("failed to parse Expiration: " + x, true, EINVAL);
    }

    std::string id = rec.access_key_id;  // for the log line: rec gets the old values below
    // The record is replaced as a whole: a reader holding the lock sees either the old set or
    // the new one, never a mix.
    {
        std::unique_lock<std::shared_mutex> g(credentials_lock);
        credentials.access_key_id.swap(rec.access_key_id);
        credentials.access_key_secret.swap(rec.access_key_secret);
        credentials.security_token.swap(rec.security_token);
        expiration_word().store(rec.expiration, std::memory_order_relaxed);
    }
    // rec now holds the replaced values.
    wipe(rec.access_key_secret);
    wipe(rec.security_token);

    LOG_INFO("update cred, AccessKeyId: ", id, ", Expiration: ", x,
             ", expire timestamp: ", rec.expiration);
    if (err) err->clear();
    return 0;
}

}  // namespace

CredentialProvider* new_file_credential_provider(std::string_view path, WallClock wall_clock) {
    if (path.find('\0') != std::string_view::npos) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "credentials file path holds a NUL byte: ", LOGGED_PATH(path));
    }
    std::string file(path);
    if (!file.empty() && file[0] != '/') {
        // Resolved now: a reload after a chdir must not read another directory's file.
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        if (!cwd) {
            LOG_ERRNO_RETURN(nullptr, "failed to get cwd for credentials file path ", LOGGED_PATH(path), " ", ERRNO());
        }
        file = std::string(cwd.get()) + "/" + file;
    }
    return new FileCredentialProvider(std::move(file), wall_clock);
}

CredentialProvider* new_file_credential_provider(const char* path, WallClock wall_clock) {
    if (!path) LOG_ERROR_RETURN(EINVAL, nullptr, "null credentials file path");
    return new_file_credential_provider(std::string_view(path), wall_clock);
}
