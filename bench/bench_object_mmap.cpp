// The memory-mapped data object reading a page-cached file (256 MiB; 32 MiB in a smoke run) from
// start to end in 4 MiB readinto calls, each time as a new object (first touch: set-up, every
// fault, the prefetch pass and close included), against a plain pread loop of the same 4 MiB
// pieces into the same buffer. Three ways take turns within each iteration, so that the load of
// a shared machine falls on all of them alike; the targets use the medians:
// - the object with the checkpoint defaults (1 MiB prefetch unit, 24 prefetch tasks, 4 workers);
// - the object without prefetch, every page through a fault (context: what the fault path alone
//   delivers);
// - the pread loop (the reference);
// - the same pread loop into a fresh anonymous mapping of the object's size, as the mapped
//   object's pages are (context: the cost of first-touching new memory on this host, a floor
//   under any mapped read; on hosts whose page tables are shadowed by a hypervisor each new
//   page costs tens of microseconds).
// Fault latencies come from the object's own AUDIT lines; their median is reported per way, and
// the time of the way with prefetch is split into set-up, reads and close.

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/bench_util.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_mmap.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t PIECE = 4 * MIB;

uint64_t g_file_size = 256 * MIB;
std::string g_dir;
std::string g_path;
int g_fd = -1;
zelkor::fs::IFileSystem* g_lfs = nullptr;
std::vector<uint8_t> g_dst;

// Keeps the latency field of every "ufd:read" line written while it is installed.
class LatencyLog final : public zelkor::ILogOutput {
public:
    void write(int, const char* begin, const char* end) override {
        std::string line(begin, end);
        size_t at = line.find("[latency=");
        if (at == std::string::npos) return;
        double us = strtod(line.c_str() + at + 9, nullptr);
        std::lock_guard<std::mutex> g(mu_);
        values_.push_back(us);
    }
    int get_fd() override { return -1; }
    void set_rate_limit(uint64_t) override {}
    uint64_t get_rate_limit() override { return zelkor::LOG_UNLIMITED; }
    void dispose() override {}
    std::vector<double> take() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<double> v;
        v.swap(values_);
        return v;
    }

private:
    std::mutex mu_;
    std::vector<double> values_;
};
LatencyLog g_latency;

void setup_file() {
    char tmpl[] = "/tmp/zk-bench-mmap-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    g_path = g_dir + "/ckpt";
    int fd = ::open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    std::vector<uint8_t> chunk(PIECE);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i * 131);
    for (uint64_t off = 0; off < g_file_size; off += chunk.size()) {
        if (::pwrite(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) abort();
    }
    // Written back and read once, so that every way reads clean, cached pages.
    if (::fsync(fd) != 0) abort();
    for (uint64_t off = 0; off < g_file_size; off += chunk.size()) {
        if (::pread(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) abort();
    }
    ::close(fd);
    g_fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (g_fd < 0) abort();
    g_lfs = zelkor::fs::new_localfs_adaptor(nullptr, zelkor::fs::ioengine_psync);
    if (!g_lfs) abort();
    g_dst.resize(PIECE);
    memset(g_dst.data(), 0, g_dst.size());  // fault the buffer in before any timing
}

void teardown_file() {
    delete g_lfs;
    ::close(g_fd);
    ::unlink(g_path.c_str());
    ::rmdir(g_dir.c_str());
}

using zkbench::median;
using zkbench::now_ns;

bool read_pread() {
    for (uint64_t off = 0; off < g_file_size; off += PIECE) {
        if (::pread(g_fd, g_dst.data(), PIECE, off_t(off)) != ssize_t(PIECE)) return false;
        benchmark::DoNotOptimize(g_dst.data());
    }
    return true;
}

bool read_pread_fresh() {
    void* m = mmap(nullptr, g_file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    auto* dst = static_cast<uint8_t*>(m);
    bool ok = true;
    for (uint64_t off = 0; off < g_file_size && ok; off += PIECE) {
        ok = ::pread(g_fd, dst + off, PIECE, off_t(off)) == ssize_t(PIECE);
    }
    benchmark::DoNotOptimize(dst);
    munmap(m, g_file_size);
    return ok;
}

// The phases of one mapped read, in nanoseconds: set-up (the first read of nothing), the reads,
// close.
struct Phases {
    double init = 0, read = 0, close = 0;
};

bool read_mapped(int32_t concurrency, Phases* ph) {
    uint64_t t0 = now_ns();
    DataObjectMmapRO* obj = new_mmap_dataobject(g_path, int64_t(g_file_size), "", g_lfs, MIB, concurrency, 4);
    IBuffer* none = obj->read(0);
    bool ok = none != nullptr;
    delete none;
    uint64_t t1 = now_ns();
    for (uint64_t off = 0; off < g_file_size && ok; off += PIECE) {
        ok = obj->readinto(g_dst.data(), PIECE) == int64_t(PIECE);
        benchmark::DoNotOptimize(g_dst.data());
    }
    uint64_t t2 = now_ns();
    delete obj;
    *ph = {double(t1 - t0), double(t2 - t1), double(now_ns() - t2)};
    return ok;
}

enum Way { PREAD = 0, PREFETCH = 1, FAULTS_ONLY = 2, PREAD_FRESH = 3, WAYS = 4 };

void BM_FirstTouchRead(benchmark::State& state) {
    std::vector<double> times[WAYS];
    std::vector<double> latencies[WAYS];
    std::vector<double> phases[3];  // of the way with prefetch
    zelkor::LogChannel saved = zelkor::audit_log_channel;
    zelkor::audit_log_channel = {&g_latency, zelkor::LOG_LEVEL_AUDIT};
    uint64_t turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < WAYS; k++) {
            int way = int((turn + uint64_t(k)) % WAYS);
            uint64_t t0 = now_ns();
            Phases ph;
            bool ok = way == PREAD         ? read_pread()
                      : way == PREAD_FRESH ? read_pread_fresh()
                                           : read_mapped(way == PREFETCH ? 24 : 0, &ph);
            if (way == PREFETCH) {
                phases[0].push_back(ph.init);
                phases[1].push_back(ph.read);
                phases[2].push_back(ph.close);
            }
            times[way].push_back(double(now_ns() - t0));
            std::vector<double> l = g_latency.take();
            latencies[way].insert(latencies[way].end(), l.begin(), l.end());
            if (!ok) state.SkipWithError("a read failed");
        }
        turn++;
    }
    zelkor::audit_log_channel = saved;
    const char* names[WAYS] = {"pread", "prefetch", "faults_only", "pread_fresh"};
    for (int w = 0; w < WAYS; w++) {
        state.counters[std::string(names[w]) + "_med_ns"] = median(times[w]);
        if (w == PREAD || w == PREAD_FRESH) continue;
        state.counters[std::string(names[w]) + "_fault_med_us"] = median(latencies[w]);
        state.counters[std::string(names[w]) + "_faults"] =
            double(latencies[w].size()) / double(std::max<int64_t>(int64_t(state.iterations()), 1));
    }
    state.counters["prefetch_init_med_ns"] = median(phases[0]);
    state.counters["prefetch_read_med_ns"] = median(phases[1]);
    state.counters["prefetch_close_med_ns"] = median(phases[2]);
    state.SetBytesProcessed(int64_t(state.iterations() * WAYS * g_file_size));
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; i++) smoke = smoke || strcmp(argv[i], "--smoke") == 0;
    if (smoke) g_file_size = 32 * MIB;
    // A fixed number of rounds, so that each median has several samples to choose from.
    benchmark::RegisterBenchmark("BM_FirstTouchRead", BM_FirstTouchRead)->UseRealTime()->Iterations(smoke ? 2 : 7);
    setup_file();
    int r = zkbench::main(argc, argv, [smoke](const zkbench::Collector& c) {
        const std::string n = "BM_FirstTouchRead/iterations:" + std::string(smoke ? "2" : "7") + "/real_time";
        double plain = c.counter(n, "pread_med_ns"), pre = c.counter(n, "prefetch_med_ns"),
               faults = c.counter(n, "faults_only_med_ns");
        double mb = double(g_file_size) / double(MIB);
        auto gbs = [&](double ns) { return ns > 0 ? double(g_file_size) / ns : 0; };
        printf("first-touch read of %.0f MiB: pread %.2f GB/s, mapped with prefetch %.2f GB/s, mapped without "
               "prefetch %.2f GB/s\n",
               mb, gbs(plain), gbs(pre), gbs(faults));
        printf("faults per read: %.1f with prefetch (median latency %.0f us), %.1f without (median latency %.0f us)\n",
               c.counter(n, "prefetch_faults"), c.counter(n, "prefetch_fault_med_us"), c.counter(n, "faults_only_faults"),
               c.counter(n, "faults_only_fault_med_us"));
        printf("with prefetch: set-up %.1f ms, reads %.1f ms (%.2f GB/s), close %.1f ms\n",
               c.counter(n, "prefetch_init_med_ns") / 1e6, c.counter(n, "prefetch_read_med_ns") / 1e6,
               gbs(c.counter(n, "prefetch_read_med_ns")), c.counter(n, "prefetch_close_med_ns") / 1e6);
        double fresh = c.counter(n, "pread_fresh_med_ns");
        printf("pread into a fresh mapping of %.0f MiB: %.2f GB/s (new pages' first touch on this host); mapped with "
               "prefetch reaches %.2f of it\n",
               mb, gbs(fresh), pre > 0 ? fresh / pre : 0);
        zkbench::target("mmap_prefetch_read_vs_pread", pre > 0 ? plain / pre : 0, ">=", 0.4);
    });
    teardown_file();
    return r;
}
