// Data objects and the buffer pool, each against its reference in the same run:
// - pool alloc/release pairs, on one vCPU and on 4 vCPUs at once, against a std::mutex +
//   condition variable + free list of the same number of blocks (heap allocations inside the
//   timed loop are counted through the linker's --wrap of malloc/calloc/realloc);
// - 32 MiB reads of a page-cached file (1 GiB; 128 MiB in a smoke run) through the ranged-read
//   object on the calling thread's file system and through the executor-forwarding file system,
//   against a plain pread on the same descriptor into the same buffer, taking turns (medians);
// - a view read (read() inside an in-memory object's block) of 1 KiB and of 16 MiB.

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/bench_util.h"
#include "bench/heap_count.h"
#include "connector/common/exec_fs.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/common/posix_fs.h"

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr int BLOCKS = 8;
constexpr uint64_t BLOCK_SIZE = 64 << 10;

// The reference pool: a free list under a std::mutex, waiting on a condition variable when empty.
class MutexPool {
public:
    MutexPool() {
        free_.reserve(BLOCKS);
        for (int i = 0; i < BLOCKS; i++) free_.push_back(malloc(BLOCK_SIZE));
    }
    ~MutexPool() {
        for (void* p : free_) free(p);
    }
    void* alloc() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !free_.empty(); });
        void* p = free_.back();
        free_.pop_back();
        return p;
    }
    void release(void* p) {
        {
            std::lock_guard<std::mutex> g(mu_);
            free_.push_back(p);
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<void*> free_;
};

MutexPool* g_ref_pool = nullptr;
MemAllocator* g_pool = nullptr;

void BM_PoolPair(benchmark::State& state) {
    const bool ours = state.range(0) == 1;
    if (ours && zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
        state.SkipWithError("runtime init failed");
        return;
    }
    uint64_t allocs_before = zkbench::heap_allocs();
    if (ours) {
        for (auto _ : state) {
            IBuffer* b = g_pool->alloc();
            benchmark::DoNotOptimize(b->data);
            b->release();
        }
    } else {
        for (auto _ : state) {
            void* p = g_ref_pool->alloc();
            benchmark::DoNotOptimize(p);
            g_ref_pool->release(p);
        }
    }
    // Summed over the benchmark's threads.
    state.counters["heap_allocs"] = double(zkbench::heap_allocs() - allocs_before);
    state.SetItemsProcessed(state.iterations());
    if (ours) zelkor::fini();
}
BENCHMARK(BM_PoolPair)->ArgName("ours")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PoolPair)->ArgName("ours")->Arg(0)->Arg(1)->Threads(4)->UseRealTime();

// ---------------------------------------------------------------------------------------------

uint64_t g_file_size = 1024 * MIB;
constexpr uint64_t READ_SIZE = 32 * MIB;
std::string g_dir;
int g_fd = -1;
zktest::PosixFS* g_posix = nullptr;
IExecForwardFS* g_efs = nullptr;
std::vector<uint8_t> g_dst;

void setup_file() {
    char tmpl[] = "/tmp/zk-bench-objects-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    int fd = ::open((g_dir + "/obj").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    std::vector<uint8_t> chunk(READ_SIZE);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i * 131);
    for (uint64_t off = 0; off < g_file_size; off += chunk.size()) {
        if (::pwrite(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) abort();
    }
    // Written back and read once, so that every mode reads clean, cached pages.
    if (::fsync(fd) != 0) abort();
    for (uint64_t off = 0; off < g_file_size; off += chunk.size()) {
        if (::pread(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) abort();
    }
    ::close(fd);
    // The reference reads through a descriptor opened as the objects' files are.
    g_fd = ::open((g_dir + "/obj").c_str(), O_RDONLY | O_CLOEXEC);
    if (g_fd < 0) abort();
    g_posix = new zktest::PosixFS(g_dir);
    auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
    g_efs = new_exec_forward_fs(new zktest::PosixFS(g_dir), ex, zelkor::INIT_EVENT_EPOLL);
    g_dst.resize(READ_SIZE);
    memset(g_dst.data(), 0, g_dst.size());  // fault the pages in before any timing
}

void teardown_file() {
    delete g_efs;
    delete g_posix;
    ::close(g_fd);
    ::unlink((g_dir + "/obj").c_str());
    ::rmdir(g_dir.c_str());
}

using zkbench::median;
using zkbench::now_ns;

// The three ways take turns within each iteration (in rotating order) on the same offsets, so
// that the load of a shared machine falls on all of them alike; the targets use the medians.
void BM_Read32M(benchmark::State& state) {
    if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
        state.SkipWithError("runtime init failed");
        return;
    }
    std::vector<double> times[3];
    {
        DataObjectBasicRO direct("obj", int64_t(g_file_size), "", g_posix);
        DataObjectBasicRO forwarded("obj", int64_t(g_file_size), "", g_efs);
        uint64_t off = 0, turn = 0;
        for (auto _ : state) {
            for (int k = 0; k < 3; k++) {
                int mode = int((turn + uint64_t(k)) % 3);
                uint64_t t0 = now_ns();
                bool ok;
                if (mode == 0) {
                    ok = ::pread(g_fd, g_dst.data(), READ_SIZE, off_t(off)) == ssize_t(READ_SIZE);
                } else {
                    DataObjectBasicRO& obj = mode == 1 ? direct : forwarded;
                    obj.seek(int64_t(off), 0);
                    ok = obj.readinto(g_dst.data(), READ_SIZE) == int64_t(READ_SIZE);
                }
                times[mode].push_back(double(now_ns() - t0));
                if (!ok) state.SkipWithError("a read failed");
                benchmark::DoNotOptimize(g_dst.data());
            }
            turn++;
            off = (off + READ_SIZE) % g_file_size;
        }
    }
    state.counters["pread_med_ns"] = median(times[0]);
    state.counters["object_med_ns"] = median(times[1]);
    state.counters["forwarded_med_ns"] = median(times[2]);
    state.SetBytesProcessed(int64_t(state.iterations() * 3 * READ_SIZE));
    zelkor::fini();
}
BENCHMARK(BM_Read32M)->UseRealTime();

// ---------------------------------------------------------------------------------------------

void BM_ViewRead(benchmark::State& state) {
    const uint64_t n = uint64_t(state.range(0));
    IDataObject* obj = new_memory_dataobject("/b/k", int64_t(16 * MIB), "", new_mem_buffer(16 * MIB), nullptr);
    for (auto _ : state) {
        obj->pos = 0;
        IBuffer* b = obj->read(n);
        benchmark::DoNotOptimize(b->data);
        delete b;
    }
    delete obj;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewRead)->ArgName("bytes")->Arg(1024)->Arg(int64_t(16 * MIB))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) g_file_size = 128 * MIB;
    }
    g_ref_pool = new MutexPool;
    g_pool = new_mem_allocator(BLOCK_SIZE, BLOCKS);
    setup_file();
    int r = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        double ref1 = c.ns("BM_PoolPair/ours:0/real_time"), our1 = c.ns("BM_PoolPair/ours:1/real_time");
        double ref4 = c.ns("BM_PoolPair/ours:0/real_time/threads:4"), our4 = c.ns("BM_PoolPair/ours:1/real_time/threads:4");
        printf("pool pair: one vCPU %.1f ns (std::mutex %.1f ns); 4 vCPUs %.1f ns per pair (std::mutex %.1f ns)\n", our1,
               ref1, our4, ref4);
        double plain = c.counter("BM_Read32M/real_time", "pread_med_ns"),
               direct = c.counter("BM_Read32M/real_time", "object_med_ns"),
               fwd = c.counter("BM_Read32M/real_time", "forwarded_med_ns");
        printf("32 MiB read: pread %.0f us, object %.0f us, object through the forwarding fs %.0f us\n", plain / 1e3,
               direct / 1e3, fwd / 1e3);
        double v1k = c.ns("BM_ViewRead/bytes:1024/real_time"), v16m = c.ns("BM_ViewRead/bytes:16777216/real_time");
        zkbench::target("pool_pair_vs_mutex_one_vcpu", our1 > 0 ? ref1 / our1 : 0, ">=", 1.0);
        zkbench::target("pool_pair_vs_mutex_four_vcpus", our4 > 0 ? ref4 / our4 : 0, ">=", 1.0);
        zkbench::target("pool_heap_allocs_in_loop", c.counter("BM_PoolPair/ours:1/real_time", "heap_allocs") +
                                                        c.counter("BM_PoolPair/ours:1/real_time/threads:4", "heap_allocs"),
                        "<=", 0);
        zkbench::target("object_read_32m_vs_pread", direct > 0 ? plain / direct : 0, ">=", 0.9);
        zkbench::target("object_read_32m_forwarded_vs_pread", fwd > 0 ? plain / fwd : 0, ">=", 0.8);
        zkbench::target("view_read_1k_us", v1k / 1e3, "<=", 1.0);
        zkbench::target("view_read_16m_us", v16m / 1e3, "<=", 1.0);
        zkbench::target("view_read_16m_vs_1k", v1k > 0 ? v16m / v1k : 0, "<=", 1.5);
    });
    teardown_file();
    g_pool->stop();
    delete g_ref_pool;
    return r;
}
