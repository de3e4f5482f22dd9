// Local file I/O and the event engines, each beside its reference in the same run:
// - 4 KiB random reads of a page-cached file (1 GiB; 64 MiB with --smoke) with 64 in flight on
//   one vCPU through the io_uring file adaptor, vs fio's io_uring engine at iodepth 64 on the
//   same file, and vs the psync adaptor read by 64 coroutines on a work pool of one worker (the
//   same single core's worth of CPU);
// - the same reads through the native-AIO adaptor with O_DIRECT, vs fio's libaio engine with
//   direct=1 at iodepth 64;
// - kernel entries per operation on the io_uring path (the engine's own counter);
// - a one-byte pipe ping-pong between two vCPUs waiting in their master engine: io_uring and
//   epoll with sub-pollers, each vs plain epoll.
// fio is the Debian package (scripts/install-deps); without it the fio rows are skipped.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/aio-wrapper.h"
#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace {

constexpr int DEPTH = 64;
constexpr size_t BLOCK = 4096;

uint64_t file_size() { return zkbench::g_smoke ? (64ull << 20) : (1ull << 30); }
// Reads per run of our side; fio runs for a time instead.
uint64_t total_reads() { return zkbench::g_smoke ? 20000 : 1000000; }
int fio_seconds() { return zkbench::g_smoke ? 1 : 5; }

// The data file, written once per run and left in the page cache.
const std::string& data_file() {
    static std::string path;
    if (!path.empty()) return path;
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk-bench-localio-" + std::to_string(getpid());
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = char(i * 131 + 7);
    for (uint64_t done = 0; fd >= 0 && done < file_size(); done += chunk.size()) {
        if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) break;
    }
    if (fd >= 0) ::close(fd);
    atexit([] { unlink(path.c_str()); });
    return path;
}

bool init_runtime(uint64_t event, uint64_t io, int libaio_depth = 32) {
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    zelkor::register_master_engine(zelkor::INIT_EVENT_IOURING, &zelkor::new_iouring_event_engine);
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL_NG, &zelkor::epoll_ng_master_engine_factory);
    zelkor::register_io_service(zelkor::INIT_IO_LIBAIO, {&zelkor::libaio_service_init, &zelkor::libaio_wrapper_fini});
    zelkor::ZelkorOptions o;
    o.libaio_queue_depth = libaio_depth;
    return zelkor::init(event, io, o) == 0;
}

// DEPTH coroutines on the calling vCPU, each reading `per` random aligned blocks from `f`.
struct Readers {
    zelkor::fs::IFile* f;
    uint64_t per;
    uint64_t blocks;
    std::atomic<uint64_t> errors{0};

    static void* run(void* p) {
        auto* r = static_cast<Readers*>(p);
        void* buf = nullptr;
        if (posix_memalign(&buf, BLOCK, BLOCK) != 0) return nullptr;
        std::mt19937_64 rng(reinterpret_cast<uintptr_t>(&buf));
        for (uint64_t i = 0; i < r->per; i++) {
            off_t off = off_t((rng() % r->blocks) * BLOCK);
            if (r->f->pread(buf, BLOCK, off) != ssize_t(BLOCK)) r->errors++;
        }
        free(buf);
        return nullptr;
    }
};

// Runs the readers on a fresh vCPU of the given engine; IOPS, or 0 when the set-up failed.
double adaptor_iops(uint64_t event, uint64_t io, int engine, double* entries_per_op = nullptr) {
    double iops = 0;
    std::thread t([&] {
        if (!init_runtime(event, io, DEPTH)) return;
        std::unique_ptr<zelkor::fs::IFile> f(
            zelkor::fs::open_localfile_adaptor(data_file().c_str(), O_RDONLY, 0644, engine));
        if (f) {
            Readers r{f.get(), total_reads() / DEPTH, file_size() / BLOCK};
            std::vector<zelkor::thread*> ths;
            uint64_t e0 = zelkor::iouring_kernel_entries();
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < DEPTH; i++) ths.push_back(zelkor::thread_create(Readers::run, &r, 0, 0, zelkor::JOINABLE));
            for (auto* th : ths) zelkor::thread_join(th);
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            uint64_t ops = r.per * DEPTH;
            if (r.errors == 0) iops = double(ops) / s;
            if (entries_per_op) *entries_per_op = double(zelkor::iouring_kernel_entries() - e0) / double(ops);
        }
        f.reset();
        zelkor::fini();
    });
    t.join();
    return iops;
}

void BM_IouringAdaptor(benchmark::State& state) {
    for (auto _ : state) {
        double per_op = 0;
        double iops = adaptor_iops(zelkor::INIT_EVENT_IOURING, zelkor::INIT_IO_NONE, 3, &per_op);
        if (iops == 0) state.SkipWithError("io_uring adaptor could not run");
        state.counters["iops"] = iops;
        state.counters["entries_per_op"] = per_op;
    }
}
BENCHMARK(BM_IouringAdaptor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LibaioDirectAdaptor(benchmark::State& state) {
    for (auto _ : state) {
        double iops = adaptor_iops(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_LIBAIO, 1);
        if (iops == 0) state.SkipWithError("libaio adaptor could not run (O_DIRECT refused?)");
        state.counters["iops"] = iops;
    }
}
BENCHMARK(BM_LibaioDirectAdaptor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The psync adaptor: 64 coroutines on a work pool of one worker share one descriptor.
void BM_PsyncAdaptorOnWorkPool(benchmark::State& state) {
    for (auto _ : state) {
        zelkor::fs::IFile* f = zelkor::fs::open_localfile_adaptor(data_file().c_str(), O_RDONLY, 0644, 0);
        if (!f) {
            state.SkipWithError("open failed");
            break;
        }
        Readers r{f, total_reads() / DEPTH, file_size() / BLOCK};
        auto task = [](void* p) { Readers::run(p); };
        auto t0 = std::chrono::steady_clock::now();
        {
            zelkor::WorkPool pool(1, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
            for (int i = 0; i < DEPTH; i++) {
                if (pool.async_call(zelkor::Delegate<void>(&r, task)) != 0) r.errors++;
            }
        }  // the destructor waits for the tasks
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        delete f;
        if (r.errors) state.SkipWithError("short reads");
        state.counters["iops"] = double(r.per * DEPTH) / s;
    }
}
BENCHMARK(BM_PsyncAdaptorOnWorkPool)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// fio on the same file; its read IOPS from the JSON report.
double fio_iops(const char* engine, bool direct) {
    std::string cmd = "fio --name=zk --filename=" + data_file() + " --rw=randread --bs=4k --iodepth=64" +
                      " --ioengine=" + engine + " --direct=" + (direct ? "1" : "0") +
                      " --size=" + std::to_string(file_size()) + " --time_based --runtime=" +
                      std::to_string(fio_seconds()) + " --invalidate=0 --numjobs=1 --thread --output-format=json 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return 0;
    size_t read_at = out.find("\"read\"");
    size_t iops_at = read_at == std::string::npos ? read_at : out.find("\"iops\"", read_at);
    if (iops_at == std::string::npos) return 0;
    size_t colon = out.find(':', iops_at);
    return colon == std::string::npos ? 0 : strtod(out.c_str() + colon + 1, nullptr);
}

void BM_FioIouring(benchmark::State& state) {
    for (auto _ : state) {
        double iops = fio_iops("io_uring", false);
        if (iops == 0) state.SkipWithError("fio unavailable or failed");
        state.counters["iops"] = iops;
    }
}
BENCHMARK(BM_FioIouring)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FioLibaioDirect(benchmark::State& state) {
    for (auto _ : state) {
        double iops = fio_iops("libaio", true);
        if (iops == 0) state.SkipWithError("fio unavailable or failed");
        state.counters["iops"] = iops;
    }
}
BENCHMARK(BM_FioLibaioDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Cross-vCPU ping-pong through the master engines

// Parks in the engine until the pipe is readable, then reads the byte. false at end or error.
bool engine_read_byte(int fd) {
    char c;
    for (;;) {
        if (zelkor::current_vcpu()->master->wait_for_fd(fd, zelkor::EVENT_READ, zelkor::DEADLINE_NEVER) < 0) return false;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) return true;
        if (n == 0 || errno != EAGAIN) return false;
    }
}

template <uint64_t ENGINE>
void BM_PingPong(benchmark::State& state) {
    int ping[2], pong[2];
    if (pipe2(ping, O_NONBLOCK) < 0 || pipe2(pong, O_NONBLOCK) < 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    std::atomic<bool> peer_up{false}, peer_failed{false};
    std::thread peer([&] {
        if (!init_runtime(ENGINE, zelkor::INIT_IO_NONE)) {
            peer_failed = true;
            return;
        }
        peer_up = true;
        while (engine_read_byte(ping[0])) {
            if (write(pong[1], "o", 1) != 1) break;
        }
        zelkor::fini();
    });
    bool ok = init_runtime(ENGINE, zelkor::INIT_IO_NONE);
    while (ok && !peer_up && !peer_failed) std::this_thread::yield();
    if (!ok || peer_failed) {
        state.SkipWithError("engine refused here");
    } else {
        for (auto _ : state) {
            if (write(ping[1], "i", 1) != 1 || !engine_read_byte(pong[0])) {
                state.SkipWithError("ping-pong broke");
                break;
            }
        }
    }
    close(ping[1]);  // the peer reads end of stream
    peer.join();
    if (ok) zelkor::fini();
    close(ping[0]);
    close(pong[0]);
    close(pong[1]);
}
BENCHMARK_TEMPLATE(BM_PingPong, zelkor::INIT_EVENT_EPOLL)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, zelkor::INIT_EVENT_IOURING)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, zelkor::INIT_EVENT_EPOLL_NG)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        auto iops = [&](const char* name) { return c.counter(name, "iops"); };
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        double uring = iops("BM_IouringAdaptor/iterations:1/real_time");
        double aio = iops("BM_LibaioDirectAdaptor/iterations:1/real_time");
        double psync = iops("BM_PsyncAdaptorOnWorkPool/iterations:1/real_time");
        double fio_uring = iops("BM_FioIouring/iterations:1/real_time");
        double fio_aio = iops("BM_FioLibaioDirect/iterations:1/real_time");
        zkbench::target("iouring_adaptor_vs_fio_iops", ratio(uring, fio_uring), ">=", 0.8);
        zkbench::target("iouring_adaptor_vs_psync_workpool_iops", ratio(uring, psync), ">=", 1.5);
        zkbench::target("libaio_direct_adaptor_vs_fio_iops", ratio(aio, fio_aio), ">=", 0.8);
        zkbench::target("iouring_kernel_entries_per_op",
                        c.counter("BM_IouringAdaptor/iterations:1/real_time", "entries_per_op"), "<=", 0.1);
        double epoll = c.ns("BM_PingPong<zelkor::INIT_EVENT_EPOLL>/real_time");
        zkbench::target("pingpong_iouring_vs_epoll", ratio(c.ns("BM_PingPong<zelkor::INIT_EVENT_IOURING>/real_time"), epoll),
                        "<=", 1.0);
        zkbench::target("pingpong_epoll_ng_vs_epoll",
                        ratio(c.ns("BM_PingPong<zelkor::INIT_EVENT_EPOLL_NG>/real_time"), epoll), "<=", 1.5);
    });
}
