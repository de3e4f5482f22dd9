// Version-4 signing of one request with five headers of its own (IZEBAuthorization::authorization,
// the local signer), against the bare cost of the digests that signing needs, in the same run:
// one SHA-256 of a canonical request of the same length and five HMAC-SHA256 (four for the key
// chain, one for the signature), through the same calls as the signer. The signer keeps its
// derived key per date, region and secret, so in steady state it pays one SHA-256 and one HMAC
// plus its string work; BM_sign_key_uncached alternates two secrets to show the cost without that.

#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_auth.h"
#include "bench/bench_util.h"
#include "bench/sign_reference.h"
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

BENCHMARK(zkbench::BM_bare_crypto);
BENCHMARK(BM_sign);
BENCHMARK(BM_sign_key_uncached);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("sign_vs_bare_crypto", c.ns("BM_sign") / c.ns("zkbench::BM_bare_crypto"), "<=", 1.5);
    });
}
