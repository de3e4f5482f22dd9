// The executor-forwarding file system: a 4 KiB pread of a page-cached file handed to the
// dataset's executor thread and waited for, from a runtime coroutine (semaphore wait) and from a
// plain OS thread (future wait), against the same pread called directly on the same file in the
// same run. Per-call latencies are timed one by one, so the targets use medians, which the noise
// of a shared machine moves least.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/bench_util.h"
#include "connector/common/exec_fs.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/common/posix_fs.h"

namespace {

constexpr size_t BLOCK = 4096;
constexpr size_t FILE_SIZE = 16 << 20;

std::string g_dir;
IExecForwardFS* g_efs = nullptr;
zelkor::fs::IFile* g_forwarded = nullptr;  // through g_efs
zelkor::fs::IFile* g_direct = nullptr;     // the same file, called on the caller's thread

void setup() {
    g_dir = zkbench::make_scratch_file("/tmp/zk-bench-execfs-XXXXXX", FILE_SIZE);
    auto* fs = new zktest::PosixFS(g_dir);
    g_direct = fs->open("f", O_RDONLY);
    auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
    g_efs = new_exec_forward_fs(new zktest::PosixFS(g_dir), ex, zelkor::INIT_EVENT_EPOLL);
    g_forwarded = g_efs->open("f", O_RDONLY);
    if (!g_direct || !g_forwarded) abort();
}

void teardown() {
    delete g_forwarded;
    delete g_efs;
    zelkor::fs::IFileSystem* fs = g_direct->filesystem();
    delete g_direct;
    delete fs;
    zkbench::remove_scratch(g_dir);
}

enum Mode { DIRECT, FORWARD_VCPU, FORWARD_PLAIN };

void BM_Pread4K(benchmark::State& state) {
    Mode mode = Mode(state.range(0));
    if (mode == FORWARD_VCPU && zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
        state.SkipWithError("runtime init failed");
        return;
    }
    zelkor::fs::IFile* f = mode == DIRECT ? g_direct : g_forwarded;
    std::vector<char> buf(BLOCK);
    zkbench::Latencies lat;
    off_t off = 0;
    for (auto _ : state) {
        uint64_t t0 = zkbench::now_ns();
        if (f->pread(buf.data(), BLOCK, off) != ssize_t(BLOCK)) {
            state.SkipWithError("short read");
            break;
        }
        lat.add(zkbench::now_ns() - t0);
        off = (off + off_t(BLOCK)) % off_t(FILE_SIZE);
    }
    state.counters["median_ns"] = lat.median();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(BLOCK));
    if (mode == FORWARD_VCPU) zelkor::fini();
}
BENCHMARK(BM_Pread4K)->Arg(DIRECT)->Arg(FORWARD_VCPU)->Arg(FORWARD_PLAIN)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    setup();
    int r = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        double direct = c.counter("BM_Pread4K/0/real_time", "median_ns");
        double vcpu = c.counter("BM_Pread4K/1/real_time", "median_ns");
        double plain = c.counter("BM_Pread4K/2/real_time", "median_ns");
        printf("median per call: direct %.2f us, forwarded from a coroutine %.2f us, from a plain thread %.2f us\n",
               direct / 1e3, vcpu / 1e3, plain / 1e3);
        zkbench::target("exec_fs_pread_overhead_vcpu_us", (vcpu - direct) / 1e3, "<=", 15);
        zkbench::target("exec_fs_pread_vcpu_calls_per_s", c.counter("BM_Pread4K/1/real_time", "items_per_second"),
                        ">=", 100000);
    });
    teardown();
    return r;
}
