// The write object, each figure against a reference of the same run.
//
// - write_object_vs_plain_write: a checkpoint of 1 GiB (64 MiB in a smoke run) written in 32 MiB
//   calls through a new write object (checkpoint-like sizes: 32 MiB into the ring, 16 MiB pieces,
//   8 uploaders, a 256 MiB ring), construction to close, into a file that discards what it is
//   given; against the same calls of a plain write into a new file on tmpfs through the runtime's
//   local file (psync), open to close. The reference stands for the cheapest real destination: the
//   kernel copies each byte once into memory and nothing more. (Against /dev/null itself the plain
//   write moves no byte and costs only its system calls, so no ratio against it says anything.)
//   Both sides start from fresh memory (the object's new ring, the file's new pages). The rate of
//   the write object is also printed as an absolute figure.
// - part_latency_concurrency: pieces that take 20 ms each (the sink sleeps as a coroutine), 64
//   pieces of 1 MiB (16 in a smoke run) through an 8 MiB ring, with 8 uploaders against 1, each
//   run construction to close.
//
// The two sides of each pair take turns (bench_util.h register_pair); each is judged by its best
// round.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "connector/objects/object_write.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "tests/connector/objects/write_fs.h"

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t CALL = 32 * MIB;
constexpr uint64_t PART_DELAY_US = 20000;

uint64_t total_bytes() { return zkbench::g_smoke ? 64 * MIB : 1024 * MIB; }
uint64_t latency_parts() { return zkbench::g_smoke ? 16 : 64; }

// The caller's bytes: one buffer of CALL bytes written again and again.
const std::vector<uint8_t>& source() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(CALL);
        for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 131 + (i >> 12));
        return b;
    }();
    return buf;
}

std::string sink_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/dev/shm/zk-bench-write-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        return std::string(tmpl);
    }();
    return dir;
}

// Uploads `total` bytes through new objects of these sizes into `sink`, in write calls of `call`
// bytes, once per iteration, construction to close.
void run_object(benchmark::State& state, zktest::WriteFS& sink, uint64_t total, uint64_t call, uint64_t write_io,
                uint64_t upload_io, uint64_t concurrency, uint64_t ring) {
    const auto& src = source();
    for (auto _ : state) {
        std::unique_ptr<DataObjectWrite> o(
            new_writable_dataobject("/sink/ckpt", &sink, write_io, upload_io, concurrency, ring));
        for (uint64_t done = 0; done < total; done += call) {
            if (o->write(src.data(), call) != int64_t(call)) {
                state.SkipWithError("write failed");
                return;
            }
        }
        if (o->close() != 0) {
            state.SkipWithError("close failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}

void BM_write_object(benchmark::State& state) {
    zktest::WriteFS sink;
    sink.set_discard(true);
    run_object(state, sink, total_bytes(), CALL, 32 * MIB, 16 * MIB, 8, 256 * MIB);
}

void BM_plain_write(benchmark::State& state) {
    std::unique_ptr<zelkor::fs::IFileSystem> lfs(zelkor::fs::new_localfs_adaptor(nullptr, 0));
    const std::string path = sink_dir() + "/ckpt";
    const auto& src = source();
    const uint64_t total = total_bytes();
    for (auto _ : state) {
        std::unique_ptr<zelkor::fs::IFile> f(lfs->open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint64_t done = 0; done < total; done += CALL) {
            if (f->write(src.data(), CALL) != ssize_t(CALL)) {
                state.SkipWithError("write failed");
                return;
            }
        }
        if (f->close() != 0) state.SkipWithError("close failed");
        f.reset();
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}

void run_parts(benchmark::State& state, uint64_t concurrency) {
    zktest::WriteFS sink;
    sink.set_discard(true);
    sink.set_latency(PART_DELAY_US, PART_DELAY_US, 1);
    run_object(state, sink, latency_parts() * MIB, MIB, MIB, MIB, concurrency, 8 * MIB);
}
void BM_parts_c8(benchmark::State& state) { run_parts(state, 8); }
void BM_parts_c1(benchmark::State& state) { run_parts(state, 1); }

}  // namespace

int main(int argc, char** argv) {
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;
    zkbench::register_pair("write_object_to_discarding_sink", &BM_write_object, "plain_write_to_tmpfs",
                           &BM_plain_write);
    zkbench::register_pair("parts_20ms_concurrency_8", &BM_parts_c8, "parts_20ms_concurrency_1", &BM_parts_c1);
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        double obj = zkbench::best_counter(c, "write_object_to_discarding_sink", "bytes_per_second");
        double plain = zkbench::best_counter(c, "plain_write_to_tmpfs", "bytes_per_second");
        double c8 = zkbench::best_counter(c, "parts_20ms_concurrency_8", "bytes_per_second");
        double c1 = zkbench::best_counter(c, "parts_20ms_concurrency_1", "bytes_per_second");
        printf("write object %.2f GB/s, plain write %.2f GB/s (context: want the object at >= 2 GB/s)\n", obj / 1e9,
               plain / 1e9);
        zkbench::target("write_object_vs_plain_write", zkbench::ratio(obj, plain), ">=", 0.8);
        zkbench::target("part_latency_concurrency_8_vs_1", zkbench::ratio(c8, c1), ">=", 6);
    });
    rmdir(sink_dir().c_str());
    return rc;
}
