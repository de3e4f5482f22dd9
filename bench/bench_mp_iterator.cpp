// The multi-process iterator, each side measured in the same run:
// - listing rate: 4 worker processes sharing one listing of tiny local files (1 byte each), asking
//   for 4 and for 100 records per request, in records/s from the first spawn to the last end;
//   reference: one process draining the plain local listing iterator over the same tree;
// - read throughput: 4 processes sharing one listing of 1024 page-cached 1 MiB files, each process's
//   own bytes/s (its bytes over its own time), against one process reading the whole tree alone
//   through the same iterator.
// The workers are this program, started again with --mp-worker (posix_spawn).

#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/listing_iterator.h"
#include "connector/iterators/mp_iterator.h"
#include "connector/iterators/mp_records.h"
#include "connector/objects/allocator.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/thread/vcpu.h"

// Passed to posix_spawn in run_workers, so the workers run with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Benchmark functions receive nothing but their State, so main leaves paths and sizes in these
// globals before registering them. A worker never sees them: it gets what it needs through argv.
std::string g_self;
std::string g_run_dir;
std::string g_tiny_dir, g_big_dir;
int g_tiny_files = 50000;
int g_big_files = 1024;
uint64_t g_big_bytes = 0;
// Bumped once per run_workers call, so two runs of the same process never use the same listing
// name.
int g_uuid_seq = 0;

// Worker: drains its share and prints "END <objects> <bytes> <seconds>".
int worker_main(int argc, char** argv) {
    // The eight entries are the program, --mp-worker, run directory, listing uuid, worker id,
    // worker count, directory and batch, in the order run_workers builds them. Change both places
    // together.
    if (argc < 8) return 64;
    set_mp_run_dir_for_testing(argv[2]);
    prefetch_unit = 1 << 20;
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;
    zelkor::fs::IFileSystem* fs = zelkor::fs::new_localfs_adaptor();
    std::string dir = argv[6];
    // Drops one leading slash, so /tmp/x/tiny is handed to the iterator as tmp/x/tiny.
    if (!dir.empty() && dir[0] == '/') dir.erase(0, 1);
    // The consumer runs as a vCPU, as the connector's calling threads do, so it sleeps on the
    // ring's semaphore instead of polling.
    if (zelkor::vcpu_init() < 1) return 3;
    // Starts after the vCPU is up, so a worker's own seconds cover creating the iterator and
    // draining it, but not process start-up.
    auto t0 = Clock::now();
    // All workers of a run pass the same uuid and count and differ only in their id; the last
    // argument is the records asked for per request.
    IDataObjectIterator* it = new_mp_iterator(argv[3], fs, dir, atoi(argv[4]), "", atoi(argv[5]), false, 64ull << 20,
                                              24, 2, true, 0, false, 1, 1, false, atoi(argv[7]));
    if (!it) return 2;
    uint64_t n = 0, bytes = 0;
    while (IDataObject* obj = it->next()) {
        // Objects of zero or negative size add no bytes, since a negative one would wrap to a huge
        // number when cast. They still count as records.
        if (obj->size > 0) bytes += uint64_t(obj->size);
        n++;
        delete obj;
    }
    // Taken before the clean-up below, so tear-down is not charged to the throughput.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The iterator was built on fs, so it goes first, and both go while the thread is still a
    // vCPU.
    delete it;
    delete fs;
    zelkor::vcpu_fini();
    printf("END %llu %llu %.6f\n", (unsigned long long)n, (unsigned long long)bytes, secs);
    return 0;
}

// The worker's last line (its log lines, retries included, come before it).
const char* end_line(const std::string& text) {
    // Handles output that begins with the END line, where no newline precedes it. The result
    // points into text and is valid only while that string lives unchanged.
    if (text.compare(0, 4, "END ") == 0) return text.c_str();
    size_t p = text.rfind("\nEND ");
    return p == std::string::npos ? nullptr : text.c_str() + p + 1;
}

// The numbers mean something only when ok is true; a worker that never started or died leaves ok
// false.
struct WorkerResult {
    uint64_t objects = 0, bytes = 0;
    double secs = 0;
    bool ok = false;
};

// Runs `total` workers over `dir`; false when any failed.
bool run_workers(const std::string& dir, int total, int batch, std::vector<WorkerResult>* out) {
    // With pid 1234, the first run is named bench-1234-0 and the next bench-1234-1.
    const std::string uuid = "bench-" + std::to_string(getpid()) + "-" + std::to_string(g_uuid_seq++);
    // -1 marks a worker that was not started. The collecting loop must skip it, because
    // waitpid(-1) would reap any child.
    std::vector<pid_t> pids(size_t(total), -1);
    std::vector<int> fds(size_t(total), -1);
    for (int id = total - 1; id >= 0; id--) {
        int p[2];
        if (pipe(p) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The worker's stdout becomes the pipe, which is how its END line gets back here; stderr
        // stays shared with this process.
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        std::vector<std::string> args = {g_self, "--mp-worker", g_run_dir, uuid, std::to_string(id),
                                         std::to_string(total), dir, std::to_string(batch)};
        std::vector<char*> argv;
        // These pointers refer into args, which therefore has to be complete before this loop and
        // outlive the posix_spawn call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pids[size_t(id)], g_self.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            pids[size_t(id)] = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write end before the next spawn. If it or a later worker kept a
        // copy, the read loop below would not see end of file when this worker exits.
        close(p[1]);
        fds[size_t(id)] = p[0];
    }
    out->assign(size_t(total), {});
    bool ok = true;
    // Each pipe is drained to end of file before its worker is reaped; waiting first could hang on
    // a worker blocked writing to a full pipe.
    for (int id = 0; id < total; id++) {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[size_t(id)], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
        close(fds[size_t(id)]);
        int st = 0;
        if (pids[size_t(id)] > 0) waitpid(pids[size_t(id)], &st, 0);
        WorkerResult& r = (*out)[size_t(id)];
        unsigned long long o = 0, b = 0;
        // The pid test is needed because st stays 0 for a worker that never started, and 0 reads
        // as a clean exit.
        r.ok = pids[size_t(id)] > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
               end_line(text) && sscanf(end_line(text), "END %llu %llu %lf", &o, &b, &r.secs) == 3;
        r.objects = o;
        r.bytes = b;
        if (!r.ok) fprintf(stderr, "worker %d of %d (status %d):\n%s\n", id, total, st, text.c_str());
        ok = ok && r.ok;
    }
    return ok;
}

// Each iteration is one complete run of four workers, timed here from before the first spawn to
// after the last reaping, so process start-up counts. The second benchmark argument is the round
// and only keeps the names apart.
void BM_SharedListing(benchmark::State& state) {
    const int batch = int(state.range(0));
    uint64_t records = 0;
    double secs = 0;
    for (auto _ : state) {
        std::vector<WorkerResult> res;
        auto t0 = Clock::now();
        if (!run_workers(g_tiny_dir, 4, batch, &res)) {
            state.SkipWithError("a worker failed");
            return;
        }
        secs += std::chrono::duration<double>(Clock::now() - t0).count();
        uint64_t n = 0;
        for (auto& r : res) n += r.objects;
        // A share that ended early or records handed out twice would falsify the rate, so the four
        // counts must sum to the number of files, 400 with --smoke.
        if (n != uint64_t(g_tiny_files)) {
            state.SkipWithError("the shares do not add up to the listing");
            return;
        }
        records += n;
    }
    state.counters["records_per_second"] = double(records) / secs;
}

// Runs inside this process with no spawning; the time includes creating and deleting the iterator
// on every pass, while the file system object is reused.
void BM_ListAlone(benchmark::State& state) {
    zelkor::fs::IFileSystem* fs = zelkor::fs::new_localfs_adaptor();
    uint64_t records = 0;
    double secs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        IDataObjectIterator* it = new_localfs_iterator(fs, nullptr, g_tiny_dir);
        if (!it) {
            state.SkipWithError("no iterator");
            break;
        }
        while (IDataObject* obj = it->next()) {
            records++;
            delete obj;
        }
        delete it;
        secs += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    delete fs;
    state.counters["records_per_second"] = double(records) / secs;
}

// Each process's own bytes per second, averaged over the processes of a run.
void BM_SharedRead(benchmark::State& state) {
    // Averages rates, not totals: four workers that each take 256 MiB in 0.5 s give 512 MiB/s,
    // directly comparable with the single-process run.
    const int total = int(state.range(0));
    double per_process = 0;
    int runs = 0;
    for (auto _ : state) {
        std::vector<WorkerResult> res;
        if (!run_workers(g_big_dir, total, 4, &res)) {
            state.SkipWithError("a worker failed");
            return;
        }
        uint64_t bytes = 0;
        double sum = 0;
        for (auto& r : res) {
            bytes += r.bytes;
            // A time printed as 0.000000 contributes nothing instead of dividing by zero.
            sum += r.secs > 0 ? double(r.bytes) / r.secs : 0;
        }
        if (bytes != g_big_bytes) {
            state.SkipWithError("the shares do not add up to the tree");
            return;
        }
        per_process += sum / total;
        runs++;
    }
    state.counters["per_process_bytes_per_second"] = per_process / std::max(runs, 1);
}

// The bytes follow i * 131 + 7 modulo 256, which repeats every 256 bytes; a one-byte file holds
// just the value 7.
void make_files(const std::string& dir, int n, size_t size) {
    std::filesystem::create_directories(dir);
    std::string data(size, 'x');
    for (size_t i = 0; i < size; i++) data[i] = char(i * 131 + 7);
    for (int i = 0; i < n; i++) std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << data;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: a worker is this same program, and without the early return it would
    // create its own tree and run the benchmarks again.
    if (argc > 1 && strcmp(argv[1], "--mp-worker") == 0) return worker_main(argc, argv);
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (len <= 0) return 1;
    // readlink adds no terminating zero, so the length is passed explicitly. The resolved path is
    // needed since posix_spawn does not search PATH.
    g_self.assign(exe, size_t(len));
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) {
            g_tiny_files = 400;
            g_big_files = 16;
        }
    }
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zk-bench-mp.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    g_run_dir = root + "/run/";
    std::filesystem::create_directories(g_run_dir);
    g_tiny_dir = root + "/tiny";
    g_big_dir = root + "/big";
    make_files(g_tiny_dir, g_tiny_files, 1);
    make_files(g_big_dir, g_big_files, 1 << 20);
    // Each big file is 1 MiB, so 1024 files give 1 GiB and the 16 of --smoke give 16 MiB.
    // BM_SharedRead compares its byte sum with this.
    g_big_bytes = uint64_t(g_big_files) << 20;
    // Registering round by round places each measurement next to its reference instead of grouping
    // all rounds of one kind. The round number is the last argument and makes each name unique.
    for (int r = 0; r < zkbench::ROUNDS; r++) {
        benchmark::RegisterBenchmark("BM_SharedListing/batch4", BM_SharedListing)->Args({4, r})->UseRealTime();
        benchmark::RegisterBenchmark("BM_SharedListing/batch100", BM_SharedListing)->Args({100, r})->UseRealTime();
        benchmark::RegisterBenchmark("BM_ListAlone", BM_ListAlone)->Arg(r)->UseRealTime();
        benchmark::RegisterBenchmark("BM_SharedRead/4procs", BM_SharedRead)->Args({4, r})->UseRealTime();
        benchmark::RegisterBenchmark("BM_SharedRead/1proc", BM_SharedRead)->Args({1, r})->UseRealTime();
    }
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        // Takes the highest value over the rounds. The names must match the registration above,
        // for example BM_SharedListing/batch4/4/0/real_time, or BM_ListAlone/0/real_time when arg
        // is empty.
        auto best = [&](const std::string& name, const std::string& arg, const char* key) {
            double b = 0;
            for (int r = 0; r < zkbench::ROUNDS; r++) {
                std::string full = name + "/" + (arg.empty() ? "" : arg + "/") + std::to_string(r) + "/real_time";
                b = std::max(b, c.counter(full, key));
            }
            return b;
        };
        double b4 = best("BM_SharedListing/batch4", "4", "records_per_second");
        double b100 = best("BM_SharedListing/batch100", "100", "records_per_second");
        double alone = best("BM_ListAlone", "", "records_per_second");
        double r4 = best("BM_SharedRead/4procs", "4", "per_process_bytes_per_second");
        double r1 = best("BM_SharedRead/1proc", "1", "per_process_bytes_per_second");
        printf("context: 4 processes sharing a listing, 4 records/request: %.0f records/s, 100: %.0f records/s; "
               "one process listing alone: %.0f records/s (%.3f and %.3f of it)\n",
               b4, b100, alone, zkbench::ratio(b4, alone), zkbench::ratio(b100, alone));
        printf("context: per-process read throughput of 1 MiB objects, 4 processes: %.0f MB/s each, 1 process: %.0f "
               "MB/s\n",
               r4 / 1e6, r1 / 1e6);
        zkbench::target("mp_shared_listing_4_per_request_records_per_second", b4, ">=", 20000);
        zkbench::target("mp_shared_listing_100_per_request_records_per_second", b100, ">=", 100000);
        // A ratio of 0.9 means that each of four readers keeps at least nine tenths of the rate
        // one reader reaches alone.
        zkbench::target("mp_read_per_process_4_vs_1", zkbench::ratio(r4, r1), ">=", 0.9);
    });
    // With an error_code, remove_all reports failure without throwing, so a failed clean-up does
    // not change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
