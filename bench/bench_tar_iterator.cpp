// The tar iterator, each figure beside its reference measured in the same run:
// - 10,000 members of 16 KiB of a page-cached local archive handed out as objects by the
//   iterator with prefetch (concurrency 8, each object read whole and deleted), against CPython's
//   tarfile extracting the same members into memory (timed inside the interpreter);
// - 2,000 members of 256 KiB of an archive whose every read takes 2 ms (a ranged read of an
//   object would), prefetched by 8 range tasks, against the same share read sequentially;
// - the same archive as 8 explicit ranges, whose objects pass through the shuffle, against the
//   same members as one process share cut into 8 ranges (no shuffle), in interleaved rounds.
// --smoke shrinks every size so that the run only proves that everything works.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_drain.h"
#include "bench/bench_python.h"
#include "bench/bench_util.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/tar_iterator.h"
#include "connector/objects/allocator.h"
#include "connector/tar/tar-archive.h"
#include "runtime/fs/data-object.h"
#include "runtime/io/epoll.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"
#include "tests/connector/tar/tar_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using tartest::FdFile;
using tartest::MemFile;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Sizes {
    int small_count;   // of 16 KiB
    int slow_count;    // of 256 KiB
};

Sizes sizes() { return zkbench::g_smoke ? Sizes{100, 64} : Sizes{10000, 2000}; }

constexpr uint64_t SMALL = 16 << 10, LARGE = 256 << 10;
constexpr uint64_t SLOW_READ_US = 2000;
constexpr int CONCURRENCY = 8;

std::string g_dir;

const std::string& dir() {
    if (g_dir.empty()) g_dir = zkbench::make_scratch_dir("tariter");
    return g_dir;
}

// The dataset's shared prefetch resources, as the iterator borrows them.
struct Resources {
    zelkor::Executor* executor;
    zelkor::WorkPool* work_pool;
    MemAllocator* pool;
};

Resources& resources(uint64_t unit) {
    static Resources small{nullptr, nullptr, nullptr}, large{nullptr, nullptr, nullptr};
    Resources& r = unit == SMALL ? small : large;
    if (!r.executor) {
        r.executor = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
        r.work_pool = new zelkor::WorkPool(4, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
        r.pool = new_mem_allocator(unit, 64);
        if (!r.pool) abort();
    }
    return r;
}

// ---- 10,000 x 16 KiB from a local archive ----

const std::string& small_archive() {
    static std::string path;
    if (path.empty()) {
        path = dir() + "/small.tar";
        tar::TarArchive* a = new_tar_archive(FdFile::open(path, O_RDWR | O_CREAT | O_TRUNC),
                                             FdFile::open(path + ".idx", O_RDWR | O_CREAT | O_TRUNC), true);
        MemFile body(std::string(SMALL, 's'));
        char name[32];
        for (int i = 0; i < sizes().small_count; i++) {
            snprintf(name, sizeof(name), "small/f%05d", i);
            body.data[0] = char(i);
            if (a->append_regfile(&body, name) != 0) abort();
        }
        delete a;
    }
    return path;
}

void BM_SmallIterator(benchmark::State& state) {
    const std::string& path = small_archive();
    Resources& r = resources(SMALL);
    for (auto _ : state) {
        auto t0 = Clock::now();
        tar::TarArchive* a = open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(path + ".idx", O_RDONLY), true);
        if (!a) abort();
        IDataObjectIterator* it =
            new_tarfile_iterator(a, 0, 1, {}, {}, true, true, r.executor, r.pool, r.work_pool, CONCURRENCY);
        if (!it || zkbench::drain_objects(it, SMALL) != sizes().small_count) state.SkipWithError("wrong member count");
        delete it;
        delete a;
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetItemsProcessed(state.iterations() * sizes().small_count);
}

void BM_SmallTarfile(benchmark::State& state) {
    zkbench::time_python(state, zkbench::PY_TARFILE_EXTRACT, {small_archive()}, dir());
    state.SetItemsProcessed(state.iterations() * sizes().small_count);
}

// ---- 2,000 x 256 KiB from a slow archive ----

struct SlowArchive {
    MemFile tar, idx;
};

SlowArchive& slow_archive() {
    static SlowArchive* s = nullptr;
    if (!s) {
        s = new SlowArchive;
        tar::TarArchive* a = new_tar_archive(&s->tar, &s->idx, false);
        MemFile body(std::string(LARGE, 'm'));
        char name[32];
        for (int i = 0; i < sizes().slow_count; i++) {
            snprintf(name, sizeof(name), "slow/%05d", i);
            if (a->append_regfile(&body, name) != 0) abort();
        }
        delete a;
        s->tar.delay_us = SLOW_READ_US;
    }
    return *s;
}

// The whole slow archive through one iterator made by `make`.
template <typename Make>
void iterate_slow(benchmark::State& state, Make make) {
    SlowArchive& s = slow_archive();
    tar::TarArchive* a = open_tar_archive(&s.tar, &s.idx, false);
    if (!a) abort();
    Resources& r = resources(LARGE);
    for (auto _ : state) {
        auto t0 = Clock::now();
        IDataObjectIterator* it = make(a, r);
        if (!it || zkbench::drain_objects(it, LARGE) != sizes().slow_count) state.SkipWithError("wrong member count");
        delete it;
        state.SetIterationTime(seconds_since(t0));
    }
    delete a;
    state.SetBytesProcessed(state.iterations() * int64_t(sizes().slow_count) * int64_t(LARGE));
}

void BM_SlowSequential(benchmark::State& state) {
    iterate_slow(state, [](tar::TarArchive* a, Resources&) {
        return new_tarfile_iterator(a, 0, 1, {}, {}, false, false, nullptr, nullptr, nullptr, 1);
    });
}

void BM_SlowPrefetch(benchmark::State& state) {
    iterate_slow(state, [](tar::TarArchive* a, Resources& r) {
        return new_tarfile_iterator(a, 0, 1, {}, {}, true, true, r.executor, r.pool, r.work_pool, CONCURRENCY);
    });
}

void BM_SlowShuffled(benchmark::State& state) {
    iterate_slow(state, [](tar::TarArchive* a, Resources& r) {
        // The ranges the process share is cut into, given explicitly: the same reads, shuffled.
        const uint64_t n = uint64_t(sizes().slow_count), per = (n + CONCURRENCY - 1) / CONCURRENCY;
        std::vector<uint64_t> chunks, lens;
        for (uint64_t s = 0; s < n; s += per) {
            chunks.push_back(s);
            lens.push_back(per);
        }
        return new_tarfile_iterator(a, 0, 1, chunks, lens, true, true, r.executor, r.pool, r.work_pool, CONCURRENCY);
    });
}

}  // namespace

BENCHMARK(BM_SmallIterator)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallTarfile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowSequential)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) zkbench::g_smoke = true;
    }
    // Coroutine stacks come from the per-thread pools, as in every process that makes a dataset:
    // a range task then starts without an mprotect and ends without an madvise.
    zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::pooled_stack_alloc, nullptr,
                                              zelkor::pooled_stack_dealloc);
    if (zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory) != 0 ||
        zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
        fprintf(stderr, "cannot initialise the runtime\n");
        return 1;
    }
    // Interleaved rounds, each side judged by its best: a burst of load elsewhere on the machine
    // would otherwise decide a 10% comparison.
    zkbench::register_pair("BM_SlowPrefetch", BM_SlowPrefetch, "BM_SlowShuffled", BM_SlowShuffled);
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        auto ratio = [&](const char* num, const char* den) { return zkbench::ratio(c.ns(num), c.ns(den)); };
        zkbench::target("iterate_prefetch_vs_tarfile", ratio("BM_SmallTarfile/iterations:1/manual_time",
                                                             "BM_SmallIterator/iterations:3/manual_time"),
                        ">=", 5);
        const double prefetch = zkbench::best_ns(c, "BM_SlowPrefetch");
        zkbench::target("slow_prefetch_vs_sequential",
                        zkbench::ratio(c.ns("BM_SlowSequential/iterations:2/manual_time"), prefetch), ">=", 1.5);
        zkbench::target("shuffle_cost", zkbench::ratio(zkbench::best_ns(c, "BM_SlowShuffled"), prefetch), "<=", 1.1);
    });
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
    }
    return rc;
}
