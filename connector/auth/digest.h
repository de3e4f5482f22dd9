#pragma once

// SHA-256 and HMAC-SHA256 of short texts, as request signing needs them on every request.
//
// OpenSSL 3's one-shot SHA256() and HMAC() look their algorithms up by name and make a fresh
// context on every call, and the lookup takes a lock that every thread of the process shares:
// with four threads signing at once each signature cost about four times what it cost alone.
// Here the algorithms are fetched once per process and every OS thread keeps its own contexts,
// which it frees when it exits. Any thread may call these at any time; a call does not block.

#include <cstddef>

constexpr size_t SHA256_DIGEST_BYTES = 32;

// false when OpenSSL could not compute the digest (out of memory); `out` is then unspecified.
bool sha256_digest(const void* data, size_t len, unsigned char out[SHA256_DIGEST_BYTES]);
bool hmac_sha256(const void* key, size_t key_len, const void* data, size_t len,
                 unsigned char out[SHA256_DIGEST_BYTES]);
