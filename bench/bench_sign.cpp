// Version-4 signing of one request with five headers of its own (IZEBAuthorization::authorization,
// the local signer), against the bare cost of the digests that signing needs, in the same run:
// one SHA-256 of a canonical request of the same length and five HMAC-SHA256 (four for the key
// chain, one for the signature), through the same one-shot OpenSSL calls. The signer keeps its
// derived key per date, region and secret, so in steady state it pays one SHA-256 and one HMAC
// plus its string work; BM_sign_key_uncached alternates two secrets to show the cost without that.

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_auth.h"
#include "bench/bench_util.h"
#include "connector/auth/authorization.h"
#include "runtime/net/http/headers.h"

namespace {

using zkbench::BenchProvider;

uint64_t fixed_clock(void*) { return 1700000000; }

// A GET with five headers of its own, as the object-storage client sends a ranged read.
struct Request : zkbench::BenchRequest {
    Request()
        : BenchRequest({{"Host", "bucket-0001.zeb-cn-north-7.example.com"},
                        {"User-Agent", "ZEBConnector"},
                        {"Range", "bytes=1048576-2097151"},
                        {"x-zeb-range-behavior", "standard"},
                        {"Accept-Encoding", "identity"}}) {}
};

int sign(IZEBAuthorization* signer, Request& r) {
    return signer->authorization("GET", "bucket-0001", r.hs, "datasets/train/part-00017.tar",
                                 "bucket-0001.zeb-cn-north-7.example.com", "", "", false);
}

void run_sign(benchmark::State& state, bool alternate_secret) {
    BenchProvider provider;
    std::unique_ptr<IZEBAuthorization> signer(
        new_authorization(&provider, "cn-north-7", WallClock(nullptr, fixed_clock)));
    Request r;
    for (auto _ : state) {
        if (alternate_secret) provider.which ^= 1;
        r.restore();
        if (sign(signer.get(), r) != 0) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(r.buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_sign(benchmark::State& state) { run_sign(state, false); }
void BM_sign_key_uncached(benchmark::State& state) { run_sign(state, true); }

void BM_bare_crypto(benchmark::State& state) {
    // Inputs of the sizes the signer digests for the request above.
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
    unsigned int len = 32;
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
        HMAC(EVP_sha256(), k0.data(), int(k0.size()), reinterpret_cast<const unsigned char*>("20231114"), 8, k, &len);
        HMAC(EVP_sha256(), k, 32, reinterpret_cast<const unsigned char*>("cn-north-7"), 10, k, &len);
        HMAC(EVP_sha256(), k, 32, reinterpret_cast<const unsigned char*>("zeb"), 3, k, &len);
        HMAC(EVP_sha256(), k, 32, reinterpret_cast<const unsigned char*>("dorvik_v4_request"), 17, k, &len);
        HMAC(EVP_sha256(), k, 32, reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), sig, &len);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_bare_crypto);
BENCHMARK(BM_sign);
BENCHMARK(BM_sign_key_uncached);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("sign_vs_bare_crypto", c.ns("BM_sign") / c.ns("BM_bare_crypto"), "<=", 1.5);
    });
}
