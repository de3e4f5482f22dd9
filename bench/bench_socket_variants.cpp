// A stream of 64 KiB writes on loopback TCP from one vCPU to another over the edge-triggered and
// the io_uring socket streams, each against the kernel socket streams measured in the same run
// (bytes per second; the ratio variant / kernel).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sockets.h"
#include "bench/bench_util.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/socket_variants.h"
#include "runtime/thread/thread.h"

using namespace zelkor;
using namespace zelkor::net;

namespace {

constexpr size_t CHUNK = 64 * 1024;

struct Variant {
    uint64_t event_flags;
    uint64_t io_flags;
    bool nonblocking;
    KernelSocketStream* (*make)(int fd);
};

const Variant KERNEL = {INIT_EVENT_EPOLL, INIT_IO_NONE, true, [](int fd) { return new KernelSocketStream(fd); }};
const Variant EDGE = {INIT_EVENT_EPOLL, INIT_IO_SOCKET_EDGE_TRIGGER, true,
                      [](int fd) -> KernelSocketStream* { return new ETKernelSocketStream(fd); }};
// The stream new_iouring_tcp_client would make: registered files where the kernel has them.
const Variant IOURING = {INIT_EVENT_IOURING, INIT_IO_NONE, false, [](int fd) -> KernelSocketStream* {
                             if (iouring_register_files_enabled()) return new IouringFixedFileSocketStream(fd);
                             return new IouringSocketStream(fd);
                         }};

void stream(benchmark::State& state, const Variant& v) {
    if (zelkor::init(v.event_flags, v.io_flags) != 0) {
        state.SkipWithError("the runtime cannot start with this engine here");
        return;
    }
    int w, r;
    zkbench::connected_pair(&w, &r);
    if (v.nonblocking) {
        set_fd_nonblocking(w);
        set_fd_nonblocking(r);
    }
    std::thread reader([r, &v] {
        if (zelkor::init(v.event_flags, v.io_flags) != 0) abort();
        {
            std::unique_ptr<KernelSocketStream> in(v.make(r));
            std::vector<char> buf(CHUNK);
            while (in->read(buf.data(), buf.size()) == ssize_t(buf.size())) {
            }
        }
        zelkor::fini();
    });
    {
        std::unique_ptr<KernelSocketStream> out(v.make(w));
        std::vector<char> data(CHUNK, 'd');
        for (auto _ : state) {
            if (out->write(data.data(), data.size()) != ssize_t(data.size())) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    reader.join();
    zelkor::fini();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}

void BM_StreamKernel(benchmark::State& s) { stream(s, KERNEL); }
void BM_StreamEdgeTriggered(benchmark::State& s) { stream(s, EDGE); }
void BM_StreamIouring(benchmark::State& s) { stream(s, IOURING); }

}  // namespace

int main(int argc, char** argv) {
    // Interleaved rounds, so that a burst of load on the shared machine hits every side; each is
    // judged by its best round.
    for (int r = 0; r < zkbench::ROUNDS; r++) {
        benchmark::RegisterBenchmark("BM_StreamKernel", BM_StreamKernel)->Arg(r)->UseRealTime();
        benchmark::RegisterBenchmark("BM_StreamEdgeTriggered", BM_StreamEdgeTriggered)->Arg(r)->UseRealTime();
        benchmark::RegisterBenchmark("BM_StreamIouring", BM_StreamIouring)->Arg(r)->UseRealTime();
    }
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        double kernel = zkbench::best_counter(c, "BM_StreamKernel", "bytes_per_second");
        zkbench::target("edge_triggered_stream_vs_kernel",
                        zkbench::ratio(zkbench::best_counter(c, "BM_StreamEdgeTriggered", "bytes_per_second"), kernel),
                        ">=", 0.9);
        zkbench::target("iouring_stream_vs_kernel",
                        zkbench::ratio(zkbench::best_counter(c, "BM_StreamIouring", "bytes_per_second"), kernel),
                        ">=", 0.9);
    });
}
