// A local dataset's tar listings (DataSet::list_from_tar over the archive the dataset keeps
// open), each figure beside its reference measured in the same run:
// - 10,000 members of 16 KiB of a page-cached archive, listed with prefetch (each object read
//   whole and deleted), against CPython's tarfile extracting the same members into memory in a
//   subprocess (timed inside the interpreter, start-up left out);
// - 2,000 members of 256 KiB listed with prefetch (8 ranges) against the same listing without
//   prefetch;
// - the same archive as 8 explicit ranges, whose objects pass through the shuffle, against the
//   process share cut into 8 ranges (no shuffle), in interleaved rounds.
// --smoke shrinks every size so that the run only proves that everything works.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_python.h"
#include "bench/bench_util.h"
#include "connector/dataset/dataset.h"
#include "connector/iterators/iterator.h"
#include "connector/tar/tar-archive.h"
#include "runtime/fs/data-object.h"
#include "tests/connector/tar/tar_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using tartest::FdFile;
using tartest::MemFile;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr uint64_t SMALL = 16 << 10, LARGE = 256 << 10;
constexpr int CONCURRENCY = 8;

int small_count() { return zkbench::g_smoke ? 100 : 10000; }
int large_count() { return zkbench::g_smoke ? 64 : 2000; }

std::string g_dir;
DataSet* g_ds = nullptr;

const std::string& dir() {
    if (g_dir.empty()) g_dir = zkbench::make_scratch_dir("tards");
    return g_dir;
}

// The dataset: local, its logs in the scratch directory, prefetch blocks of 1 MiB, 8 ranges.
DataSet* dataset() {
    if (!g_ds) {
        const std::string config = dir() + "/config.json";
        FILE* f = fopen(config.c_str(), "w");
        if (!f) abort();
        fprintf(f,
                "{\"logPath\": \"%s/log/\", \"auditPath\": \"%s/audit/\", \"logLevel\": 2, \"datasetConfig\": "
                "{\"prefetchMB\": 64, \"prefetchUnitMB\": 1, \"prefetchConcurrency\": %d, \"prefetchWorker\": 4}}",
                dir().c_str(), dir().c_str(), CONCURRENCY);
        fclose(f);
        set_connector_run_dir_for_test(dir() + "/run/");
        std::string error;
        g_ds = new_zeb_dataset("", dir() + "/no-credentials", config, "bench-tar", 0, 1, &error, "");
        if (!g_ds) {
            fprintf(stderr, "cannot make the dataset: %s\n", error.c_str());
            abort();
        }
    }
    return g_ds;
}

struct Archive {
    std::string path, bucket, tar_key, idx_key;
};

// `count` members of `size` bytes, written by our writer into the scratch directory, named the
// way the dataset names local files.
Archive make_archive(const char* name, int count, uint64_t size) {
    Archive a;
    a.path = dir() + "/" + name + ".tar";
    tar::TarArchive* w = new_tar_archive(FdFile::open(a.path, O_RDWR | O_CREAT | O_TRUNC),
                                         FdFile::open(a.path + ".idx", O_RDWR | O_CREAT | O_TRUNC), true);
    MemFile body(std::string(size, 'm'));
    char member[48];
    for (int i = 0; i < count; i++) {
        snprintf(member, sizeof(member), "%s/f%05d", name, i);
        body.data[0] = char(i);
        if (w->append_regfile(&body, member) != 0) abort();
    }
    delete w;
    size_t slash = a.path.find('/', 1);
    a.bucket = a.path.substr(1, slash - 1);
    a.tar_key = a.path.substr(slash + 1);
    a.idx_key = a.tar_key + ".idx";
    return a;
}

const Archive& small_archive() {
    static Archive a = make_archive("small", small_count(), SMALL);
    return a;
}
const Archive& large_archive() {
    static Archive a = make_archive("large", large_count(), LARGE);
    return a;
}

// Hands out every object of the listing, reading each whole; the number of objects.
int64_t drain(IDataObjectIterator* it, uint64_t member_size) {
    if (!it) return -1;
    std::string sink(member_size, '\0');
    int64_t n = 0;
    while (IDataObject* o = it->next()) {
        if (o->size != int64_t(member_size) || o->readinto(&sink[0], member_size) != int64_t(member_size)) abort();
        benchmark::DoNotOptimize(sink.data());
        delete o;
        n++;
    }
    delete it;
    return n;
}

// Timed listings of one archive, `chunks` and `sizes` as list_from_tar takes them.
void list(benchmark::State& state, const Archive& a, int count, uint64_t size, bool prefetch,
          const std::vector<uint64_t>& chunks = {}, const std::vector<uint64_t>& sizes = {}) {
    DataSet* ds = dataset();
    // Opens the archive into the dataset's cache, outside the timed loop.
    drain(ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, {0}, {1}, false, true, nullptr), size);
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::string error;
        int64_t n = drain(ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, chunks, sizes, prefetch, true, &error),
                          size);
        state.SetIterationTime(seconds_since(t0));
        if (n != count) state.SkipWithError(("wrong member count: " + error).c_str());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * int64_t(count) * int64_t(size));
}

void BM_SmallPrefetch(benchmark::State& state) { list(state, small_archive(), small_count(), SMALL, true); }

const char* PY_EXTRACT = R"(
import sys, tarfile, time
t = time.perf_counter()
n = 0
with tarfile.open(sys.argv[1], "r:") as tar:
    for m in tar:
        if m.isreg():
            data = tar.extractfile(m).read()
            n += 1
print(time.perf_counter() - t, n)
)";

void BM_SmallTarfile(benchmark::State& state) {
    zkbench::time_python(state, PY_EXTRACT, {small_archive().path}, dir());
    state.SetItemsProcessed(state.iterations() * small_count());
}

void BM_LargeSequential(benchmark::State& state) { list(state, large_archive(), large_count(), LARGE, false); }

// The process share cut into 8 ranges by the iterator.
void BM_LargePrefetch(benchmark::State& state) { list(state, large_archive(), large_count(), LARGE, true); }

// The same 8 ranges given explicitly: the objects pass through the shuffle.
void BM_LargeShuffled(benchmark::State& state) {
    const uint64_t n = uint64_t(large_count()), per = (n + CONCURRENCY - 1) / CONCURRENCY;
    std::vector<uint64_t> chunks, sizes;
    for (uint64_t s = 0; s < n; s += per) {
        chunks.push_back(s);
        sizes.push_back(per);
    }
    list(state, large_archive(), large_count(), LARGE, true, chunks, sizes);
}

}  // namespace

BENCHMARK(BM_SmallPrefetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallTarfile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeSequential)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) zkbench::g_smoke = true;
    }
    zkbench::register_pair("BM_LargePrefetch", BM_LargePrefetch, "BM_LargeShuffled", BM_LargeShuffled);
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        auto ratio = [&](const char* num, const char* den) { return zkbench::ratio(c.ns(num), c.ns(den)); };
        zkbench::target("dataset_prefetch_vs_tarfile", ratio("BM_SmallTarfile/iterations:1/manual_time",
                                                             "BM_SmallPrefetch/iterations:3/manual_time"),
                        ">=", 5);
        const double prefetch = zkbench::best_ns(c, "BM_LargePrefetch");
        zkbench::target("dataset_prefetch_vs_sequential",
                        zkbench::ratio(c.ns("BM_LargeSequential/iterations:3/manual_time"), prefetch), ">=", 1.5);
        zkbench::target("dataset_shuffle_cost", zkbench::ratio(zkbench::best_ns(c, "BM_LargeShuffled"), prefetch),
                        "<=", 1.1);
    });
    delete g_ds;
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
    }
    return rc;
}
