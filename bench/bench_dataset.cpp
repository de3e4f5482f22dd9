// The dataset: making and destroying a local dataset (configuration, run directory, log files,
// the executor thread and its file system, then the teardown), timed call by call for a p95, with
// the share of each step read off the dataset's own INFO lines, each stamped as it is written;
// beside it, the part no dataset can avoid, one runtime executor thread started and stopped. And
// open_ro of type 0, the call a listing consumer makes per object, against making the same
// ranged-read object directly (new_basic_dataobject with the path built the same way).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/bench_util.h"
#include "connector/dataset/dataset.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"

namespace {

// The steps of one create + destroy, each ending at the first line that holds its marker.
struct Step {
    const char* name;
    const char* marker;  // null: ends when the call returns
};
constexpr std::array<Step, 6> STEPS = {{
    {"set-up and configuration", "[config_path="},
    {"run directory and log files", "set audit path: "},
    {"audit file and executor start", "using localfs"},
    {"file system and DataSet", "construct dataset"},
    {"return to the caller", nullptr},
    {"destroy", nullptr},
}};

// Notes the time of the first line holding each marker; writes nothing.
class StampingOutput final : public zelkor::ILogOutput {
public:
    void write(int, const char* begin, const char* end) override {
        std::string_view line(begin, size_t(end - begin));
        uint64_t now = zkbench::now_ns();
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 0; i < STEPS.size(); i++) {
            if (STEPS[i].marker && stamps[i] == 0 && line.find(STEPS[i].marker) != std::string_view::npos) {
                stamps[i] = now;
            }
        }
    }
    int get_fd() override { return -1; }
    void set_rate_limit(uint64_t) override {}
    uint64_t get_rate_limit() override { return zelkor::LOG_UNLIMITED; }
    void dispose() override {}

    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        stamps.fill(0);
    }
    std::array<uint64_t, STEPS.size()> stamps{};

private:
    std::mutex mu_;
};

std::string g_dir;
std::string g_config;
StampingOutput g_stamps;
std::vector<double> g_create_destroy_ms;
std::array<double, STEPS.size()> g_step_ns{};
uint64_t g_cycles = 0;
std::vector<double> g_executor_ms;

void setup() {
    char tmpl[] = "/tmp/zk-bench-dataset-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    set_connector_run_dir_for_test(g_dir + "/run/");
    g_config = g_dir + "/config.json";
    std::ofstream(g_config) << "{\"logPath\":\"\",\"auditPath\":\"" << g_dir
                            << "/audit/\",\"datasetConfig\":{},\"checkpointConfig\":{}}";
    std::ofstream(g_dir + "/obj") << "0123456789";
}

void teardown() {
    set_connector_run_dir_for_test("");
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
}

DataSet* make_dataset() {
    std::string err;
    DataSet* ds = new_zeb_dataset("", static_cast<CredentialProvider*>(nullptr), g_config, "bench", 0, 1, &err, "");
    if (!ds) fprintf(stderr, "new_zeb_dataset failed: %s\n", err.c_str());
    return ds;
}

void BM_CreateDestroy(benchmark::State& state) {
    zelkor::LogChannel saved = zelkor::main_log_channel;
    zelkor::main_log_channel.output = &g_stamps;
    for (auto _ : state) {
        g_stamps.clear();
        uint64_t t0 = zkbench::now_ns();
        DataSet* ds = make_dataset();
        uint64_t t1 = zkbench::now_ns();
        delete ds;
        uint64_t t2 = zkbench::now_ns();
        if (!ds) {
            state.SkipWithError("new_zeb_dataset failed");
            break;
        }
        g_create_destroy_ms.push_back(double(t2 - t0) / 1e6);
        std::array<uint64_t, STEPS.size()> ends = g_stamps.stamps;
        ends[4] = t1;
        ends[5] = t2;
        // A cycle whose lines did not all come in order (a level changed under it) is left out
        // of the shares.
        uint64_t prev = t0;
        bool complete = true;
        for (uint64_t e : ends) {
            if (e == 0 || e < prev) {
                complete = false;
                break;
            }
            prev = e;
        }
        if (complete) {
            prev = t0;
            for (size_t i = 0; i < STEPS.size(); i++) {
                g_step_ns[i] += double(ends[i] - prev);
                prev = ends[i];
            }
            g_cycles++;
        }
    }
    zelkor::main_log_channel = saved;
    state.SetItemsProcessed(state.iterations());
}

// The reference: one executor thread, started, handed one task and stopped.
void BM_ExecutorStartStop(benchmark::State& state) {
    for (auto _ : state) {
        uint64_t t0 = zkbench::now_ns();
        auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
        delete ex;
        g_executor_ms.push_back(double(zkbench::now_ns() - t0) / 1e6);
    }
    state.SetItemsProcessed(state.iterations());
}

DataSet* g_ds = nullptr;
std::string g_bucket;

void BM_OpenRoType0(benchmark::State& state) {
    for (auto _ : state) {
        IDataObject* obj = g_ds->open_ro(g_bucket, "obj", 10, 0, "");
        benchmark::DoNotOptimize(obj);
        delete obj;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NewBasicObject(benchmark::State& state) {
    for (auto _ : state) {
        std::string path;
        path.reserve(g_bucket.size() + 5);
        path.assign("/").append(g_bucket).append("/").append("obj");
        IDataObject* obj = new_basic_dataobject(path, 10, "", g_ds->fs);
        benchmark::DoNotOptimize(obj);
        delete obj;
    }
    state.SetItemsProcessed(state.iterations());
}

double p95(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
}

}  // namespace

int main(int argc, char** argv) {
    setup();
    // Steady state: the first creation registers the fork handler and opens the audit file.
    delete make_dataset();
    bool smoke = false;
    for (int i = 1; i < argc; i++) smoke = smoke || strcmp(argv[i], "--smoke") == 0;
    const int cycles = smoke ? 5 : 300;
    benchmark::RegisterBenchmark("BM_CreateDestroy", BM_CreateDestroy)->Iterations(cycles)->UseRealTime();
    benchmark::RegisterBenchmark("BM_ExecutorStartStop", BM_ExecutorStartStop)->Iterations(cycles)->UseRealTime();
    zkbench::register_pair("BM_OpenRoType0", BM_OpenRoType0, "BM_NewBasicObject", BM_NewBasicObject);

    // The open benchmarks share one dataset, made before the timing starts.
    g_ds = make_dataset();
    if (!g_ds) return 1;
    g_bucket = g_dir.substr(1);
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_WARN;

    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        const double p95_ms = p95(g_create_destroy_ms);
        double total = 0;
        for (double s : g_step_ns) total += s;
        printf("create + destroy: p95 %.3f ms over %zu cycles; executor start + stop p95 %.3f ms\n", p95_ms,
               g_create_destroy_ms.size(), p95(g_executor_ms));
        for (size_t i = 0; i < STEPS.size(); i++) {
            printf("  %-32s %5.1f%%  (mean %.3f ms)\n", STEPS[i].name, total > 0 ? 100.0 * g_step_ns[i] / total : 0.0,
                   g_cycles ? g_step_ns[i] / double(g_cycles) / 1e6 : 0.0);
        }
        const double opens = zkbench::best_counter(c, "BM_OpenRoType0", "items_per_second");
        const double direct = zkbench::best_counter(c, "BM_NewBasicObject", "items_per_second");
        printf("open_ro type 0: %.0f calls/s; new_basic_dataobject directly: %.0f calls/s (ratio %.3f)\n", opens,
               direct, zkbench::ratio(opens, direct));
        zkbench::target("create_destroy_p95_ms", p95_ms, "<=", 50);
        zkbench::target("open_ro_type0_calls_per_s", opens, ">=", 200000);
    });
    delete g_ds;
    teardown();
    return rc;
}
