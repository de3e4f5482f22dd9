// The dataset's local file system: sequential reads of a page-cached file through a LocalFile
// (which times every call for its audit line) against the same reads through the bare local
// adaptor's file, both with the psync engine on a runtime thread, in the same run. 1 MiB reads are
// the target; 4 KiB reads show the per-call cost of the timing where it weighs most.
//
// A 1 MiB copy out of the page cache moves with every other program's memory traffic on a shared
// machine, by more than the difference measured here. So the two sides are paired call by call:
// each iteration reads the next block through one file and the block after it through the other,
// the order swapped every iteration, each call timed on its own; a round reports each side's
// median and the ratio of the medians, and the target takes the middle round.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_files.h"
#include "bench/bench_util.h"
#include "connector/dataset/local_fs.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"

namespace {

constexpr size_t FILE_SIZE = 64 << 20;

std::string g_dir;
zelkor::fs::IFileSystem* g_local = nullptr;  // LocalFS over its own psync adaptor
zelkor::fs::IFileSystem* g_bare = nullptr;   // a psync adaptor alone
zelkor::fs::IFile* g_local_file = nullptr;
zelkor::fs::IFile* g_bare_file = nullptr;

void setup() {
    g_dir = zkbench::make_scratch_file("/tmp/zk-bench-localfs-XXXXXX", FILE_SIZE);
    std::string file = g_dir + "/f";
    g_local = new_local_fs(zelkor::fs::ioengine_psync);
    g_bare = zelkor::fs::new_localfs_adaptor(nullptr, zelkor::fs::ioengine_psync);
    g_local_file = g_local->open(file.c_str(), O_RDONLY);
    g_bare_file = g_bare->open(file.c_str(), O_RDONLY);
    if (!g_local_file || !g_bare_file) abort();
}

void teardown() {
    delete g_local_file;
    delete g_bare_file;
    delete g_local;
    delete g_bare;
    zkbench::remove_scratch(g_dir);
}

template <size_t BLOCK>
void BM_PairedReads(benchmark::State& state) {
    std::vector<char> buf(BLOCK);
    zelkor::fs::IFile* files[2] = {g_local_file, g_bare_file};
    // One pass through each first, so that both start from a file wholly in the page cache.
    for (zelkor::fs::IFile* f : files) {
        for (off_t off = 0; off < off_t(FILE_SIZE); off += off_t(BLOCK)) {
            if (f->pread(buf.data(), BLOCK, off) != ssize_t(BLOCK)) {
                state.SkipWithError("warm-up read failed");
                return;
            }
        }
    }
    zkbench::Latencies lat[2];
    uint64_t total_ns[2] = {0, 0};
    off_t off = 0;
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            size_t side = (turn + k) & 1;
            uint64_t t0 = zkbench::now_ns();
            if (files[side]->pread(buf.data(), BLOCK, off) != ssize_t(BLOCK)) {
                state.SkipWithError("short read");
                return;
            }
            uint64_t t = zkbench::now_ns() - t0;
            total_ns[side] += t;
            lat[side].add(t);
            off = (off + off_t(BLOCK)) % off_t(FILE_SIZE);
        }
        turn++;
    }
    double local = lat[0].median(), bare = lat[1].median();
    state.counters["local_median_ns"] = local;
    state.counters["bare_median_ns"] = bare;
    state.counters["ratio"] = local > 0 ? bare / local : 0;
    double bytes = double(state.iterations()) * BLOCK;
    state.counters["local_GBps"] = total_ns[0] ? bytes / double(total_ns[0]) : 0;
    state.counters["bare_GBps"] = total_ns[1] ? bytes / double(total_ns[1]) : 0;
    state.SetBytesProcessed(state.iterations() * int64_t(2 * BLOCK));
}

}  // namespace

int main(int argc, char** argv) {
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    // The psync engine yields to the scheduler before each call: read from a runtime thread, as
    // the dataset's executor does.
    if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) abort();
    setup();
    for (int round = 0; round < zkbench::ROUNDS; round++) {
        benchmark::RegisterBenchmark("BM_PairedReads_1M", BM_PairedReads<1 << 20>)->Arg(round)->UseRealTime();
        benchmark::RegisterBenchmark("BM_PairedReads_4K", BM_PairedReads<4096>)->Arg(round)->UseRealTime();
    }
    int r = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        // The round with the middle ratio, and its figures.
        auto middle = [&](const char* name) {
            std::vector<std::pair<double, std::string>> rounds;
            for (int round = 0; round < zkbench::ROUNDS; round++) {
                std::string run = std::string(name) + "/" + std::to_string(round) + "/real_time";
                if (c.has(run)) rounds.push_back({c.counter(run, "ratio"), run});
            }
            std::sort(rounds.begin(), rounds.end());
            return rounds.empty() ? std::string() : rounds[rounds.size() / 2].second;
        };
        std::string m1 = middle("BM_PairedReads_1M"), m4 = middle("BM_PairedReads_4K");
        printf("1 MiB reads (middle round): median %.1f us through LocalFile, %.1f us bare; %.2f GB/s against %.2f GB/s\n",
               c.counter(m1, "local_median_ns") / 1e3, c.counter(m1, "bare_median_ns") / 1e3,
               c.counter(m1, "local_GBps"), c.counter(m1, "bare_GBps"));
        printf("4 KiB reads (middle round): median %.0f ns through LocalFile, %.0f ns bare (ratio %.3f)\n",
               c.counter(m4, "local_median_ns"), c.counter(m4, "bare_median_ns"), c.counter(m4, "ratio"));
        // Reads per unit of time through LocalFile over those through the bare adaptor.
        zkbench::target("local_file_1m_vs_adaptor", c.counter(m1, "ratio"), ">=", 0.95);
    });
    teardown();
    zelkor::fini();
    return r;
}
