#include "connector/auth/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

// Fetched on first use and kept for the life of the process: they are only looked up, never
// changed, and a thread that signs during exit must still find them.
EVP_MD* fetched_sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

EVP_MAC* fetched_hmac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_MAC_CTX* new_hmac_context() {
    EVP_MAC* hmac = fetched_hmac();
    EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
    }
    return ctx;
}

// Set once this thread's contexts are freed. A call made after that (from a destructor that runs
// later on the thread, or a static one at exit) works with contexts of its own. A separate plain
// object: stores into an object whose destructor is running may be dropped by the compiler.
thread_local bool t_contexts_gone = false;

// One OS thread's contexts. A call never yields, so no two calls share them at once.
struct ThreadContexts {
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* mac = nullptr;  // its digest is set once; every call sets only the key

    ~ThreadContexts() {
        t_contexts_gone = true;
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);  // clears the key copy it holds
    }
};

thread_local ThreadContexts t_contexts;

bool run_digest(EVP_MD_CTX* ctx, const void* data, size_t len, unsigned char* out) {
    EVP_MD* md = fetched_sha256();
    unsigned int n = 0;
    return md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, data, len) == 1 &&
           EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == SHA256_DIGEST_BYTES;
}

bool run_hmac(EVP_MAC_CTX* ctx, const void* key, size_t key_len, const void* data, size_t len, unsigned char* out) {
    size_t n = 0;
    // A null key would keep the previous call's: an empty key is a valid HMAC key of its own.
    static const unsigned char EMPTY = 0;
    const auto* k = key_len ? static_cast<const unsigned char*>(key) : &EMPTY;
    return ctx && EVP_MAC_init(ctx, k, key_len, nullptr) == 1 &&
           EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), len) == 1 &&
           EVP_MAC_final(ctx, out, &n, SHA256_DIGEST_BYTES) == 1 && n == SHA256_DIGEST_BYTES;
}

}  // namespace

bool sha256_digest(const void* data, size_t len, unsigned char out[SHA256_DIGEST_BYTES]) {
    if (t_contexts_gone) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = run_digest(ctx, data, len, out);
        EVP_MD_CTX_free(ctx);
        return ok;
    }
    ThreadContexts& t = t_contexts;
    if (!t.md) t.md = EVP_MD_CTX_new();
    return run_digest(t.md, data, len, out);
}

bool hmac_sha256(const void* key, size_t key_len, const void* data, size_t len,
                 unsigned char out[SHA256_DIGEST_BYTES]) {
    if (t_contexts_gone) {
        EVP_MAC_CTX* ctx = new_hmac_context();
        bool ok = run_hmac(ctx, key, key_len, data, len, out);
        EVP_MAC_CTX_free(ctx);
        return ok;
    }
    ThreadContexts& t = t_contexts;
    if (!t.mac) t.mac = new_hmac_context();
    return run_hmac(t.mac, key, key_len, data, len, out);
}
