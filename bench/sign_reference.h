#pragma once

// The bare cryptographic work of one version-4 signature, the reference of the signing
// benchmarks: one SHA-256 of a canonical request and five HMAC-SHA256 (four for the key chain,
// one for the signature), through the same calls the signer uses (connector/auth/digest.h). The
// texts have the sizes the signer digests for a ranged GET of "datasets/train/part-00017.tar" in
// bucket "bucket-0001" at "zeb-cn-north-7.example.com".

#include <benchmark/benchmark.h>

#include <string>

#include "connector/auth/digest.h"

namespace zkbench {

inline void BM_bare_crypto(benchmark::State& state) {
    std::string canonical =
        "GET\n/bucket-0001/datasets/train/part-00017.tar\n\n"
        "host:bucket-0001.zeb-cn-north-7.example.com\naccept-encoding:identity\nrange:bytes=1048576-2097151\n"
        "x-zeb-content-sha256:UNSIGNED-PAYLOAD\nx-zeb-date:20231114T221320Z\nx-zeb-range-behavior:standard\n\n"
        "accept-encoding;host;range\nUNSIGNED-PAYLOAD";
    std::string to_sign =
        "ZEB4-HMAC-SHA256\n20231114T221320Z\n20231114/cn-north-7/zeb/dorvik_v4_request\n"
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string k0 = "dorvik_v4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    unsigned char digest[32], k[32], sig[32];
    for (auto _ : state) {
        sha256_digest(canonical.data(), canonical.size(), digest);
        hmac_sha256(k0.data(), k0.size(), "20231114", 8, k);
        hmac_sha256(k, 32, "cn-north-7", 10, k);
        hmac_sha256(k, 32, "zeb", 3, k);
        hmac_sha256(k, 32, "dorvik_v4_request", 17, k);
        hmac_sha256(k, 32, to_sign.data(), to_sign.size(), sig);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace zkbench
