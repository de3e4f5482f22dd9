// Signing through a signing server, against local signing of the same request in the same run:
//   BM_local_sign        the local signer (the work the signing server does per request);
//   BM_cache_hit         the signing-server client answering a plain GET from its cache of
//                        signed headers (no exchange);
//   BM_server_roundtrip  the client asking a signing server on another OS thread over loopback
//                        TCP for every request (use_cache off), with the p50 of the exchanges.
// Each iteration starts from the same request headers (a memcpy of the header buffer, counted on
// every side alike).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_auth.h"
#include "bench/bench_util.h"
#include "connector/auth/authorization-client.h"
#include "connector/auth/authorization-server.h"
#include "connector/auth/authorization.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"

namespace {

using zkbench::BenchProvider;

// A ranged GET as the object-storage client signs it (the Range is added after signing).
struct Request : zkbench::BenchRequest {
    Request()
        : BenchRequest({{"Host", "bucket-0001.zeb-cn-north-7.example.com"},
                        {"User-Agent", "ZEBConnector"},
                        {"x-zeb-range-behavior", "standard"}}) {}
};

int sign(IZEBAuthorization* signer, Request& r, bool use_cache) {
    return signer->authorization("GET", "bucket-0001", r.hs, "datasets/train/part-00017.tar",
                                 "bucket-0001.zeb-cn-north-7.example.com", "cn-north-7", "", use_cache);
}

bool init_runtime() {
    static const bool registered = [] {
        zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
        return true;
    }();
    (void)registered;
    return zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) == 0;
}

// The signing server on a vCPU thread of its own, for the whole program.
class ServerThread {
public:
    ServerThread() {
        th_ = std::thread([this] {
            if (!init_runtime()) {
                ready_.store(true);
                return;
            }
            std::unique_ptr<IZEBAuthorization> signer(new_authorization(&provider_, "cn-north-7"));
            std::unique_ptr<IZEBAuthorizationServer> server(new_authorization_server(signer.get()));
            if (server->start(0) == 0) port_.store(server->port());
            ready_.store(true);
            while (!stop_.load()) zelkor::thread_usleep(zelkor::deadline_after(2000));
            server.reset();
            signer.reset();
            zelkor::fini();
        });
        while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServerThread() {
        stop_.store(true);
        th_.join();
    }
    uint16_t port() const { return port_.load(); }

private:
    BenchProvider provider_;  // rec[0]: no security token
    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<uint16_t> port_{0};
    std::thread th_;
};

ServerThread* g_server = nullptr;
double g_p50_us = 0;

void BM_local_sign(benchmark::State& state) {
    BenchProvider provider;
    std::unique_ptr<IZEBAuthorization> signer(new_authorization(&provider, "cn-north-7"));
    Request r;
    for (auto _ : state) {
        r.restore();
        if (sign(signer.get(), r, false) != 0) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(r.buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_cache_hit(benchmark::State& state) {
    BenchProvider remote("http://127.0.0.1:" + std::to_string(g_server->port()) + "/sign");
    std::unique_ptr<IZEBAuthorization> signer(new_authorization(&remote, "cn-north-7"));
    Request r;
    if (!signer || sign(signer.get(), r, true) != 0) {
        state.SkipWithError("the first signing failed");
        return;
    }
    for (auto _ : state) {
        r.restore();
        if (sign(signer.get(), r, true) != 0) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(r.buf);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_server_roundtrip(benchmark::State& state) {
    BenchProvider remote("http://127.0.0.1:" + std::to_string(g_server->port()) + "/sign");
    std::unique_ptr<IZEBAuthorization> signer(new_authorization(&remote, "cn-north-7"));
    Request r;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        r.restore();
        auto t0 = std::chrono::steady_clock::now();
        if (!signer || sign(signer.get(), r, false) != 0) {
            state.SkipWithError("signing failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!us.empty()) {
        std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
        g_p50_us = us[us.size() / 2];
        state.counters["p50_us"] = g_p50_us;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_local_sign);
BENCHMARK(BM_cache_hit);
BENCHMARK(BM_server_roundtrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!init_runtime()) return 1;
    int rc;
    {
        ServerThread server;
        g_server = &server;
        rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
            zkbench::target("cache_hit_vs_local_sign", c.ns("BM_cache_hit") / c.ns("BM_local_sign"), "<=", 1.0);
            zkbench::target("cache_hit_us", c.ns("BM_cache_hit") / 1000, "<=", 5.0);
            zkbench::target("signing_roundtrip_p50_ms", g_p50_us / 1000, "<=", 1.0);
        });
    }
    zelkor::fini();
    return rc;
}
