// A stat answered by the stat cache (a hit: the wrapped file system is never called) against the
// same seven fields copied out of a std::unordered_map guarded by std::mutex. Both sides hold the
// same 1024 object-store paths and look them up in turn by a NUL-terminated path.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "connector/zebfs/stat-cache.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/thread/vcpu.h"

namespace {

using StatBuf = struct stat;
constexpr size_t PATHS = 1024;

const std::vector<std::string>& paths() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> v;
        char b[96];
        for (size_t i = 0; i < PATHS; i++) {
            snprintf(b, sizeof(b), "/bucket-01/datasets/train/shard-%05zu/sample-%08zu.jpg", i / 64, i * 7919);
            v.emplace_back(b);
        }
        return v;
    }();
    return p;
}

StatBuf record(size_t i) {
    StatBuf st{};
    st.st_mode = S_IFREG | 0644;
    st.st_size = off_t(1000 + i);
    st.st_nlink = 1;
    st.st_mtim.tv_sec = time_t(1700000000 + i);
    st.st_atim = st.st_ctim = st.st_mtim;
    return st;
}

// Answers every stat, counting them: the timed loop must not reach it.
class CountingFS final : public zelkor::fs::ForwardFSBase_Ownership<zelkor::fs::IFileSystem> {
public:
    CountingFS() : ForwardFSBase_Ownership(nullptr, false) {}
    int stat(const char* path, StatBuf* buf) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        *buf = record(std::hash<std::string_view>()(path) % PATHS);
        return 0;
    }
    std::atomic<uint64_t> calls{0};
};

void BM_StatCacheHit(benchmark::State& state) {
    zelkor::vcpu_init();
    {
        auto* below = new CountingFS;
        std::unique_ptr<zelkor::fs::IFileSystem> fs(new_stat_cache_fs(below, 600'000));
        const auto& p = paths();
        StatBuf st{};
        for (auto& s : p) fs->stat(s.c_str(), &st);
        uint64_t filled = below->calls.load();
        size_t i = 0;
        for (auto _ : state) {
            int rc = fs->stat(p[i++ & (PATHS - 1)].c_str(), &st);
            benchmark::DoNotOptimize(rc);
            benchmark::DoNotOptimize(st.st_size);
        }
        if (below->calls.load() != filled) state.SkipWithError("a stat of the timed loop missed the cache");
        state.SetItemsProcessed(int64_t(state.iterations()));
    }
    zelkor::vcpu_fini();
}

struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

void BM_LockedMapLookup(benchmark::State& state) {
    std::mutex m;
    std::unordered_map<std::string, StatBuf, ViewHash, std::equal_to<>> map;
    const auto& p = paths();
    for (size_t k = 0; k < PATHS; k++) map.emplace(p[k], record(k));
    StatBuf st{};
    size_t i = 0;
    for (auto _ : state) {
        const char* path = p[i++ & (PATHS - 1)].c_str();
        int rc = -1;
        {
            std::lock_guard<std::mutex> g(m);
            auto it = map.find(std::string_view(path));
            if (it != map.end()) {
                const StatBuf& c = it->second;
                st.st_ino = c.st_ino;
                st.st_nlink = c.st_nlink;
                st.st_mode = c.st_mode;
                st.st_size = c.st_size;
                st.st_atim = c.st_atim;
                st.st_mtim = c.st_mtim;
                st.st_ctim = c.st_ctim;
                rc = 0;
            }
        }
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(st.st_size);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    // The library always runs with several OS threads; a single-threaded process would let the
    // C library skip the atomic operations of the reference's mutex.
    std::thread idle([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    idle.detach();
    zkbench::register_pair("BM_StatCacheHit", BM_StatCacheHit, "BM_LockedMapLookup", BM_LockedMapLookup);
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("stat_cache_hit_vs_locked_map",
                        zkbench::ratio(zkbench::best_ns(c, "BM_StatCacheHit"), zkbench::best_ns(c, "BM_LockedMapLookup")),
                        "<=", 3.0);
    });
}
