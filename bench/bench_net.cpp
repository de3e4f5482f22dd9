// Runtime sockets on loopback, each against its reference measured in the same run:
// - a stream of 64 KiB writes from one vCPU to another, against two OS threads with blocking
//   sockets (throughput);
// - a 1-byte ping-pong round trip between two vCPUs, against two OS threads with blocking sockets;
// - a 100-byte request and response over a pooled connection, against connecting for every
//   request (both to the same runtime server on another vCPU).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sockets.h"
#include "bench/bench_util.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/socket.h"
#include "runtime/thread/thread.h"

using namespace zelkor;
using namespace zelkor::net;

namespace {

// One iteration of either stream benchmark moves one chunk, so their byte counts compare directly.
constexpr size_t CHUNK = 64 * 1024;
constexpr size_t REQUEST = 100;

// Runs `body` on a new OS thread that is a vCPU with the epoll engine.
template <typename F>
std::thread vcpu_thread(F body) {
    // The body is copied into the thread, but whatever it captured by reference must outlive its
    // use there. init and fini run on this same thread, around the body.
    return std::thread([body] {
        if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) abort();
        body();
        zelkor::fini();
    });
}

// The benchmark's own thread as a vCPU for the duration of one benchmark call.
struct RuntimeScope {
    RuntimeScope() {
        if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) abort();
    }
    // Declare the scope first in a benchmark: locals are destroyed in reverse order, so streams,
    // pools and servers are gone before fini runs.
    ~RuntimeScope() { zelkor::fini(); }
};

using zkbench::best_counter;
using zkbench::best_ns;
using zkbench::connected_pair;
using zkbench::ratio;
using zkbench::register_pair;

// Gathers short reads until n bytes are in, for example 40000 and then 25536 for one chunk. End of
// stream or an error gives false, even partway through.
bool read_all_blocking(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool write_all_blocking(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole process.
        ssize_t r = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Stream throughput

void BM_StreamRuntime(benchmark::State& state) {
    RuntimeScope rt;
    int w, r;
    connected_pair(&w, &r);
    // Both ends are made nonblocking before any stream uses them, because a blocking call would
    // stop the whole vCPU rather than just the waiting coroutine.
    set_fd_nonblocking(w);
    set_fd_nonblocking(r);
    std::thread reader = vcpu_thread([r] {
        KernelSocketStream in(r);
        std::vector<char> buf(CHUNK);
        while (in.read(buf.data(), buf.size()) == ssize_t(buf.size())) {
        }
    });
    KernelSocketStream out(w);
    std::vector<char> data(CHUNK, 'd');
    for (auto _ : state) {
        if (out.write(data.data(), data.size()) != ssize_t(data.size())) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // The reader leaves its loop on a short read, which closing this end brings about. Joining
    // before the close would wait forever.
    out.close();
    reader.join();
    // Yields the bytes_per_second counter that main compares; 1000 iterations count as 65,536,000
    // bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}

// The same transfer with two plain OS threads and no runtime. The descriptors stay blocking, so
// the kernel does the waiting.
void BM_StreamBlocking(benchmark::State& state) {
    int w, r;
    connected_pair(&w, &r);
    std::thread reader([r] {
        std::vector<char> buf(CHUNK);
        while (read_all_blocking(r, buf.data(), buf.size())) {
        }
        close(r);
    });
    std::vector<char> data(CHUNK, 'd');
    for (auto _ : state) {
        if (!write_all_blocking(w, data.data(), data.size())) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // As above, the close has to precede the join, since end of stream is what ends the reader.
    close(w);
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}
// ---------------------------------------------------------------------------------------------
// Ping-pong round trip

void BM_PingPongRuntime(benchmark::State& state) {
    RuntimeScope rt;
    int a, b;
    connected_pair(&a, &b);
    set_fd_nonblocking(a);
    set_fd_nonblocking(b);
    // The echo side sends each byte straight back and stops when a read or write does not move
    // exactly one byte.
    std::thread echo = vcpu_thread([b] {
        KernelSocketStream s(b);
        char c;
        while (s.read(&c, 1) == 1 && s.write(&c, 1) == 1) {
        }
    });
    KernelSocketStream s(a);
    char c = 'p';
    // One iteration is a full round trip, so the reported time covers two one-byte messages and a
    // wake-up on each side.
    for (auto _ : state) {
        if (s.write(&c, 1) != 1 || s.read(&c, 1) != 1) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    s.close();
    echo.join();
}

void BM_PingPongBlocking(benchmark::State& state) {
    int a, b;
    connected_pair(&a, &b);
    std::thread echo([b] {
        char c;
        while (::read(b, &c, 1) == 1 && ::send(b, &c, 1, MSG_NOSIGNAL) == 1) {
        }
        close(b);
    });
    char c = 'p';
    for (auto _ : state) {
        if (::send(a, &c, 1, MSG_NOSIGNAL) != 1 || ::read(a, &c, 1) != 1) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    // Ends the echo thread's blocking read with end of stream; the thread then closes its own
    // descriptor.
    close(a);
    echo.join();
}

// ---------------------------------------------------------------------------------------------
// Pooled request/response against a connect per request

int request_handler(void*, ISocketStream* s) {
    // Keeps answering on the same connection until the client closes it or a transfer falls short.
    // The pooled benchmark depends on this loop, as it sends many requests over one connection.
    char buf[REQUEST];
    while (s->read(buf, REQUEST) == ssize_t(REQUEST)) {
        if (s->write(buf, REQUEST) != ssize_t(REQUEST)) break;
    }
    return 0;
}

// A runtime server on a vCPU of its own, answering each 100-byte request with 100 bytes.
class RequestServer {
public:
    // Returns only once the server is listening. The thread holds a reference to the local flag
    // up, which stays valid because the constructor spins until that flag is set and the thread
    // does not touch it afterwards.
    RequestServer() {
        std::atomic<bool> up{false};
        th_ = vcpu_thread([this, &up] {
            ISocketServer* srv = new_tcp_socket_server();
            int one = 1;
            srv->setsockopt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            // Port 0 lets the kernel pick a free port, so the real endpoint is known only after
            // the bind. getsockname stores it in ep_ before up is set, which makes endpoint()
            // valid as soon as the constructor returns.
            if (srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)) != 0 || srv->listen(1024) != 0) abort();
            srv->getsockname(ep_);
            srv->set_handler(ISocketServer::Handler(nullptr, &request_handler));
            srv->start_loop(false);
            up = true;
            while (!stop_) thread_usleep(deadline_after(1000));
            // Deleted on the vCPU that created it, before vcpu_thread calls fini.
            delete srv;
        });
        while (!up) std::this_thread::yield();
    }
    ~RequestServer() {
        // The flag must be set before the join; the server thread checks it between sleeps and
        // leaves its loop at the next wake-up.
        stop_ = true;
        th_.join();
    }
    EndPoint endpoint() const { return ep_; }

private:
    // Starts out empty and is assigned in the constructor body, when ep_ and stop_ are already
    // initialised, so the new thread can use both.
    std::thread th_;
    EndPoint ep_;
    std::atomic<bool> stop_{false};
};

// True only if all 100 bytes went out and 100 came back. The answer overwrites the request in the
// same buffer, and its content is not compared.
bool request(ISocketStream* s) {
    char buf[REQUEST];
    memset(buf, 'r', sizeof(buf));
    return s->write(buf, REQUEST) == ssize_t(REQUEST) && s->read(buf, REQUEST) == ssize_t(REQUEST);
}

void BM_RequestPooled(benchmark::State& state) {
    RuntimeScope rt;
    RequestServer server;
    std::unique_ptr<ISocketClient> pool(new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true));
    for (auto _ : state) {
        // The stream is released at the end of each iteration, before the next connect, so the
        // loop holds no more than one at a time.
        std::unique_ptr<ISocketStream> s(pool->connect(server.endpoint()));
        if (!s || !request(s.get())) {
            state.SkipWithError("pooled request failed");
            break;
        }
    }
    // Drops the pool while the server and the runtime are both still up.
    pool.reset();
}
BENCHMARK(BM_RequestPooled)->UseRealTime();

// The stream dies with each iteration, so every request pays for setting up and tearing down a
// connection. The server and request are the same as in the pooled case.
void BM_RequestConnectEach(benchmark::State& state) {
    RuntimeScope rt;
    RequestServer server;
    std::unique_ptr<ISocketClient> client(new_tcp_socket_client());
    for (auto _ : state) {
        std::unique_ptr<ISocketStream> s(client->connect(server.endpoint()));
        if (!s || !request(s.get())) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
// Bounded, so that closed connections waiting out TIME_WAIT cannot exhaust the ephemeral ports.
BENCHMARK(BM_RequestConnectEach)->UseRealTime()->Iterations(4000);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the first init: each vCPU here asks for the epoll engine, and a failing init
    // aborts the program.
    register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
    register_pair("BM_StreamRuntime", BM_StreamRuntime, "BM_StreamBlocking", BM_StreamBlocking);
    register_pair("BM_PingPongRuntime", BM_PingPongRuntime, "BM_PingPongBlocking", BM_PingPongBlocking);
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("stream_vs_blocking",
                        ratio(best_counter(c, "BM_StreamRuntime", "bytes_per_second"),
                              best_counter(c, "BM_StreamBlocking", "bytes_per_second")),
                        ">=", 0.8);
        zkbench::target("pingpong_vs_blocking",
                        ratio(best_ns(c, "BM_PingPongRuntime"), best_ns(c, "BM_PingPongBlocking")), "<=", 1.3);
        // Times are compared here, with the slower case on top: 50 us per connecting request
        // against 5 us pooled gives 10. The name contains iterations:4000, so it has to follow the
        // Iterations value set at registration.
        zkbench::target("pooled_vs_connect",
                        ratio(c.ns("BM_RequestConnectEach/iterations:4000/real_time"),
                              c.ns("BM_RequestPooled/real_time")),
                        ">=", 5);
    });
}
