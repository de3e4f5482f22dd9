// A dataset's tar listings (DataSet::list_from_tar over the archive the dataset keeps open), each
// figure beside its reference measured in the same run:
// - 10,000 members of 16 KiB of a page-cached archive of a local dataset, listed with prefetch
//   (each object read whole and deleted), against CPython's tarfile extracting the same members
//   into memory in a subprocess (timed inside the interpreter, start-up left out);
// - 2,000 members of 256 KiB of an archive object of an object-store dataset, listed with
//   prefetch (the share cut into 8 ranges) against the same listing without prefetch. The store
//   is nginx with one worker on loopback, far faster per stream than a real store, so the gain
//   of prefetch here is a floor; the reads are signed as in production;
// - the same archive object as 8 explicit ranges, whose objects pass through the shuffle, against
//   the share cut into 8 ranges (no shuffle), in interleaved rounds.
// --smoke shrinks every size so that the run only proves that everything works. Without nginx
// the object-store figures are skipped. The object-store figures carry peer_busy and peer_ready:
// the shares of their time nginx's one worker was on a CPU, and ready to run but waiting for one.
// When the two add up to near 1 the figure is that peer's ceiling on this machine, not ours.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_drain.h"
#include "bench/bench_python.h"
#include "bench/bench_util.h"
#include "bench/nginx_peer.h"
#include "connector/dataset/dataset.h"
#include "connector/iterators/iterator.h"
#include "connector/tar/tar-archive.h"
#include "runtime/fs/data-object.h"
#include "runtime/net/resolver-testing.h"
#include "tests/connector/auth/auth_test_util.h"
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

const char* const BUCKET = "bkt";
const std::string ENDPOINT_HOST = "zeb-r1.zebs.example";

std::string g_dir;
DataSet* g_local = nullptr;
DataSet* g_store = nullptr;
std::unique_ptr<zkbench::Nginx> g_nginx;

const std::string& dir() {
    if (g_dir.empty()) g_dir = zkbench::make_scratch_dir("tards");
    return g_dir;
}

// The datasets' configuration: logs in the scratch directory, prefetch blocks of 1 MiB, 8 ranges.
const std::string& config() {
    static std::string path;
    if (path.empty()) {
        path = dir() + "/config.json";
        FILE* f = fopen(path.c_str(), "w");
        if (!f) abort();
        fprintf(f,
                "{\"logPath\": \"%s/log/\", \"auditPath\": \"%s/audit/\", \"logLevel\": 2, \"datasetConfig\": "
                "{\"prefetchMB\": 64, \"prefetchUnitMB\": 1, \"prefetchConcurrency\": %d, \"prefetchWorker\": 4}}",
                dir().c_str(), dir().c_str(), CONCURRENCY);
        fclose(f);
        set_connector_run_dir_for_test(dir() + "/run/");
    }
    return path;
}

DataSet* local_dataset() {
    if (!g_local) {
        std::string error;
        g_local = new_zeb_dataset("", dir() + "/no-credentials", config(), "bench-tar", 0, 1, &error, "");
        if (!g_local) {
            fprintf(stderr, "cannot make the local dataset: %s\n", error.c_str());
            abort();
        }
    }
    return g_local;
}

// The object-store dataset over nginx; null when nginx did not start.
DataSet* store_dataset() {
    if (!g_store && g_nginx) {
        std::string error;
        auto* p = new authtest::FixedProvider("AKIDBENCH0001", "bench-secret/+=", "bench-token");
        g_store = new_zeb_dataset("http://" + ENDPOINT_HOST + ":" + std::to_string(g_nginx->port), p, config(),
                                  "bench-tar-store", 0, 1, &error, "r1");
        if (!g_store) {
            delete p;
            fprintf(stderr, "cannot make the object-store dataset: %s\n", error.c_str());
            abort();
        }
    }
    return g_store;
}

struct Archive {
    std::string path, bucket, tar_key, idx_key;
};

// `count` members of `size` bytes written by our writer to `path` and `path`.idx.
void write_archive(const std::string& path, const char* name, int count, uint64_t size) {
    tar::TarArchive* w = new_tar_archive(FdFile::open(path, O_RDWR | O_CREAT | O_TRUNC),
                                         FdFile::open(path + ".idx", O_RDWR | O_CREAT | O_TRUNC), true);
    MemFile body(std::string(size, 'm'));
    char member[48];
    for (int i = 0; i < count; i++) {
        snprintf(member, sizeof(member), "%s/f%05d", name, i);
        body.data[0] = char(i);
        if (w->append_regfile(&body, member) != 0) abort();
    }
    delete w;
}

// A local archive, named the way a local dataset names files.
const Archive& small_archive() {
    static Archive a;
    if (a.path.empty()) {
        a.path = dir() + "/small.tar";
        write_archive(a.path, "small", small_count(), SMALL);
        size_t slash = a.path.find('/', 1);
        a.bucket = a.path.substr(1, slash - 1);
        a.tar_key = a.path.substr(slash + 1);
        a.idx_key = a.tar_key + ".idx";
    }
    return a;
}

// An archive object of the store's bucket (nginx serves the bucket's keys from its root).
const Archive& large_archive() {
    static Archive a;
    if (a.path.empty()) {
        a.path = dir() + "/root/large.tar";
        write_archive(a.path, "large", large_count(), LARGE);
        a.bucket = BUCKET;
        a.tar_key = "large.tar";
        a.idx_key = "large.tar.idx";
    }
    return a;
}

// Hands out every object of the listing, then deletes it; the number of objects, -1 without one.
int64_t drain(IDataObjectIterator* it, uint64_t member_size) {
    if (!it) return -1;
    int64_t n = zkbench::drain_objects(it, member_size);
    delete it;
    return n;
}

// Timed listings of one archive, `chunks` and `sizes` as list_from_tar takes them.
void list(benchmark::State& state, DataSet* ds, const Archive& a, int count, uint64_t size, bool prefetch,
          const std::vector<uint64_t>& chunks = {}, const std::vector<uint64_t>& sizes = {}) {
    if (!ds) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // Opens the archive into the dataset's cache and makes the shared prefetch resources (the
    // first prefetching listing does), outside the timed loop.
    drain(ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, {0}, {1}, true, true, nullptr), size);
    double on_cpu = 0, waiting = 0, wall = 0;
    for (auto _ : state) {
        double cpu0 = 0, wait0 = 0, cpu1 = 0, wait1 = 0;
        const bool peer = ds == g_store && g_nginx->worker_times(&cpu0, &wait0);
        auto t0 = Clock::now();
        std::string error;
        int64_t n = drain(ds->list_from_tar(a.bucket, a.tar_key, a.idx_key, chunks, sizes, prefetch, true, &error),
                          size);
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        if (peer && g_nginx->worker_times(&cpu1, &wait1)) {
            on_cpu += cpu1 - cpu0;
            waiting += wait1 - wait0;
            wall += t;
        }
        if (n != count) state.SkipWithError(("wrong member count: " + error).c_str());
    }
    // The shares of the listing's time the store's one worker spent on a CPU and ready to run
    // but waiting for one.
    if (wall > 0) {
        state.counters["peer_busy"] = on_cpu / wall;
        state.counters["peer_ready"] = waiting / wall;
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * int64_t(count) * int64_t(size));
}

void BM_SmallPrefetch(benchmark::State& state) {
    list(state, local_dataset(), small_archive(), small_count(), SMALL, true);
}

void BM_SmallTarfile(benchmark::State& state) {
    zkbench::time_python(state, zkbench::PY_TARFILE_EXTRACT, {small_archive().path}, dir());
    state.SetItemsProcessed(state.iterations() * small_count());
}

void BM_LargeSequential(benchmark::State& state) {
    list(state, store_dataset(), large_archive(), large_count(), LARGE, false);
}

// The process share cut into 8 ranges by the iterator.
void BM_LargePrefetch(benchmark::State& state) {
    list(state, store_dataset(), large_archive(), large_count(), LARGE, true);
}

// The same 8 ranges given explicitly: the objects pass through the shuffle.
void BM_LargeShuffled(benchmark::State& state) {
    const uint64_t n = uint64_t(large_count()), per = (n + CONCURRENCY - 1) / CONCURRENCY;
    std::vector<uint64_t> chunks, sizes;
    for (uint64_t s = 0; s < n; s += per) {
        chunks.push_back(s);
        sizes.push_back(per);
    }
    list(state, store_dataset(), large_archive(), large_count(), LARGE, true, chunks, sizes);
}

}  // namespace

BENCHMARK(BM_SmallPrefetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallTarfile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeSequential)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) zkbench::g_smoke = true;
    }
    if (mkdir((dir() + "/root").c_str(), 0755) != 0) abort();
    large_archive();
    g_nginx = std::make_unique<zkbench::Nginx>(dir());
    if (!g_nginx->start()) {
        printf("nginx did not start: the object-store figures are skipped\n");
        g_nginx.reset();
    }
    zelkor::net::for_tests::set_static_host(std::string(BUCKET) + "." + ENDPOINT_HOST,
                                            zelkor::net::IPAddr("127.0.0.1"));
    zkbench::register_pair("BM_LargePrefetch", BM_LargePrefetch, "BM_LargeShuffled", BM_LargeShuffled);
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        auto ratio = [&](const char* num, const char* den) { return zkbench::ratio(c.ns(num), c.ns(den)); };
        zkbench::target("dataset_prefetch_vs_tarfile", ratio("BM_SmallTarfile/iterations:1/manual_time",
                                                             "BM_SmallPrefetch/iterations:3/manual_time"),
                        ">=", 5);
        const double prefetch = zkbench::best_ns(c, "BM_LargePrefetch");
        zkbench::target("dataset_prefetch_vs_sequential",
                        zkbench::ratio(c.ns("BM_LargeSequential/iterations:2/manual_time"), prefetch), ">=", 1.5);
        zkbench::target("dataset_shuffle_cost", zkbench::ratio(zkbench::best_ns(c, "BM_LargeShuffled"), prefetch),
                        "<=", 1.1);
    });
    delete g_store;
    delete g_local;
    g_nginx.reset();
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
    }
    return rc;
}
