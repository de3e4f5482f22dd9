#pragma once

// Credentials for the object-storage service: an access key id, its secret and, for temporary
// credentials, a security token, with the instant from which they are stale.
//
// A provider is created by the Python module, validated with refresh() on the creating thread,
// and then read by the signers of the object-storage client on runtime threads, possibly on
// several vCPUs at once. The owner deletes it after every signer that reads it.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/common/delegate.h"

// The values a provider serves, all from one load.
struct CredentialRecord {
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;  // empty when the credentials carry none
    // Seconds since 1970-01-01T00:00:00 UTC from which the credentials are stale. 0: nothing
    // loaded yet, or no expiry known; CREDENTIALS_NEVER_EXPIRE: they never expire.
    uint64_t expiration = 0;
};

constexpr uint64_t CREDENTIALS_NEVER_EXPIRE = ~uint64_t(0);

// The credentials file read when the caller names none: "/root/.brindlewharf/credentials".
extern const char* const default_credentials_path;

// Wall-clock seconds since the epoch. A null delegate stands for the C library's time().
using WallClock = zelkor::Delegate<uint64_t>;

class CredentialProvider {
public:
    virtual ~CredentialProvider() = default;

    // The URL of a signing server that signs on this provider's behalf; empty for local signing.
    virtual std::string authorization_url() = 0;

    // Each value getter may first read the credentials again (a file provider does so as the
    // expiry nears, blocking its runtime thread on the file), then returns a copy. They never
    // fail: after a failed reload they return the values of the last good load, and empty texts
    // and 0 before the first. The three texts read one after the other may come from different
    // loads; a signer uses credential_record() instead.
    virtual std::string access_key_id() = 0;
    virtual std::string access_key_secret() = 0;
    virtual std::string security_token() = 0;
    virtual uint64_t expiration() = 0;

    // Loads the credentials now. True on success. On failure false with errno set; `err`, when
    // not null, receives the failure text (the empty text on success).
    virtual bool refresh(std::string* err) = 0;

    // Called in a child process after fork, before the provider is used there, while the child
    // has no thread but the one that forked. 0.
    virtual int reset() = 0;

    // Like the value getters, but copies id, secret, token and expiry of one and the same load,
    // so that a reload in between can never yield a mixed set.
    virtual CredentialRecord credential_record() = 0;
};

// For a provider's reset(), in a child process after fork that has no thread but the one that
// forked: a thread of the parent may have held `lock` at the fork, and since that thread does not
// exist here it would never release it (a reader left behind blocks every writer for good, a
// writer every reader). Makes `lock` free again. True when a writer held it: the values it
// guards may be half replaced, to be neither read nor freed.
bool reclaim_lock_after_fork(std::shared_mutex& lock);

// A provider that reads the JSON credentials file at `path` (members "AccessKeyId",
// "AccessKeySecret", "SecurityToken", "Expiration") and reads it again from 30 seconds before the
// expiry on, at most once per wall-clock second. It touches no file here: the first refresh() or
// getter reads it. Its getters, credential_record() and refresh() may run on any thread, runtime
// or not. Texts holding a NUL, CR or LF byte fail the load (EINVAL); replaced and freed secrets
// and tokens are wiped from memory.
//
// A relative `path` is taken relative to the working directory at this call: the file named here
// is the one read at every reload, also after the process changed its directory.
//
// `wall_clock` (seconds since the epoch; null: time()) decides expiry and the reload limit.
// The caller owns the result. Null with errno and an ERROR line: EINVAL when `path` is null or
// holds a NUL byte (the file named would not be the one opened), or the error of reading the
// working directory for a relative path.
CredentialProvider* new_file_credential_provider(std::string_view path, WallClock wall_clock = {});
CredentialProvider* new_file_credential_provider(const char* path, WallClock wall_clock = {});
