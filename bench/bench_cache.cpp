// An ObjectCache hit (acquire of a cached key plus its release) against a lookup in a
// std::unordered_map guarded by std::mutex, both keyed by short strings.

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>

#include "bench/bench_util.h"
#include "runtime/thread/object-cache.h"
#include "runtime/thread/vcpu.h"

namespace {

struct Value {
    int v;
};

void BM_CacheHit(benchmark::State& state) {
    zelkor::vcpu_init();
    {
        zelkor::ObjectCache<std::string, Value> cache(60'000'000, 1'000'000);
        std::string key = "bucket-01/object-key";
        cache.acquire(key, [] { return new Value{1}; });  // held: stays cached
        for (auto _ : state) {
            Value* v = cache.acquire(key, [] { return static_cast<Value*>(nullptr); });
            benchmark::DoNotOptimize(v);
            cache.release(key);
        }
        cache.release(key);
    }
    zelkor::vcpu_fini();
}
BENCHMARK(BM_CacheHit);

void BM_LockedMapLookup(benchmark::State& state) {
    std::mutex m;
    std::unordered_map<std::string, Value*> map;
    Value value{1};
    std::string key = "bucket-01/object-key";
    map[key] = &value;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        auto it = map.find(key);
        benchmark::DoNotOptimize(it->second);
    }
}
BENCHMARK(BM_LockedMapLookup);

}  // namespace

int main(int argc, char** argv) {
    // The library always runs with several OS threads; a single-threaded process would let the
    // C library skip the atomic operations of the reference's mutex.
    std::thread idle([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    idle.detach();
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("cache_hit_vs_locked_map", c.ns("BM_CacheHit") / c.ns("BM_LockedMapLookup"), "<=", 1.0);
    });
}
