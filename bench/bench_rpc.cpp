// RPC over a Unix-domain socket (stub on this thread's vCPU, skeleton on a server vCPU), each
// against its reference measured in the same run:
// - sequential 64-byte calls, against a 64-byte ping-pong over a blocking socketpair between two
//   OS threads (round-trip time);
// - 64 callers sharing one stub, against the same calls made one after another (calls per
//   second);
// - 1 MiB requests answered with 8 bytes, against writing 1 MiB and reading an 8-byte answer over
//   a blocking socketpair (bytes per second).

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/common/iovector.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/socket.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/thread.h"

using namespace zelkor;
using namespace zelkor::net;
using namespace zelkor::rpc;
using zkbench::best_counter;
using zkbench::ratio;
using zkbench::register_pair;

namespace {

// Each RPC benchmark stacks a RuntimeScope, an RpcServer and a stub, in that order, so that
// teardown runs the other way. The server builds its skeleton on its own thread and stops it
// through a flag that thread polls. The raw references run a peer thread that ends when the
// benchmark closes its end of the pair. A failed setup step aborts, while a failed call or
// transfer marks the benchmark state with an error. main registers each benchmark beside its
// reference and turns their best rates into ratios.
constexpr size_t SMALL = 64;
constexpr size_t BIG = 1 << 20;
constexpr size_t ACK = 8;
constexpr int CALLERS = 64;
constexpr int CALLS_PER_CALLER = 16;
constexpr FunctionID ECHO = 1;
constexpr FunctionID ACKNOWLEDGE = 2;

// Declared first in each RPC benchmark, so fini runs only after the stub and the server object are
// gone. The server thread makes its own init and fini calls.
struct RuntimeScope {
    RuntimeScope() {
        if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) abort();
    }
    ~RuntimeScope() { zelkor::fini(); }
};

// Returns the request's own segments as the response, which is why a successful ECHO call is
// expected to yield exactly SMALL bytes.
int echo(void*, iovector* req, Skeleton::ResponseSender send, ISocketStream*) { return send(req); }
int acknowledge(void*, iovector*, Skeleton::ResponseSender send, ISocketStream*) {
    // Static storage keeps the bytes valid after the handler returns, and concurrent calls can
    // share them because nothing writes to them.
    static char ack[ACK];
    iovector_fixed<2, 1> out;
    out.iovs()[out.end++] = {ack, ACK};
    return send(&out);
}
int serve(void* sk, ISocketStream* s) { return static_cast<Skeleton*>(sk)->serve(s); }

// A skeleton behind a Unix-domain server on a vCPU thread of its own.
class RpcServer {
public:
    RpcServer() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zkbench-rpc.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir_ = tmpl;
        path_ = dir_ + "/rpc.sock";
        // The thread borrows this local by reference. The constructor spins until the thread's
        // last use of it, the store of true, so the reference never outlives the variable.
        std::atomic<bool> up{false};
        th_ = std::thread([this, &up] {
            if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) abort();
            Skeleton* sk = new_skeleton(128);
            sk->register_function(ECHO, Skeleton::Handler(nullptr, &echo));
            sk->register_function(ACKNOWLEDGE, Skeleton::Handler(nullptr, &acknowledge));
            // The first value is 4 MiB, four times the largest request payload; the second is
            // twice CALLERS.
            sk->set_limits(4 * BIG, 128);
            ISocketServer* srv = new_uds_server(true);
            if (srv->bind(path_.c_str()) != 0 || srv->listen() != 0) abort();
            srv->set_handler(ISocketServer::Handler(sk, &serve));
            srv->start_loop(false);
            // Set only after bind, listen and start_loop, so a stub made once the constructor
            // returns finds a listening socket.
            up = true;
            while (!stop_) thread_usleep(deadline_after(1000));
            // The server's handler holds a raw pointer to sk, so the loop is stopped before sk is
            // deleted. fini comes last, after both objects are gone.
            srv->stop_loop();
            delete sk;
            delete srv;
            zelkor::fini();
        });
        while (!up) std::this_thread::yield();
    }
    ~RpcServer() {
        stop_ = true;
        th_.join();
        // rmdir removes only an empty directory, so it comes after the join, when the thread has
        // already deleted the server bound to the path inside.
        rmdir(dir_.c_str());
    }
    // A stub over a new connection; the caller deletes it.
    Stub* stub() {
        // The client is destroyed on return, while the stream it made lives on inside the stub.
        std::unique_ptr<ISocketClient> c(new_uds_client());
        ISocketStream* s = c->connect(path_.c_str());
        if (!s) abort();
        return new_rpc_stub(s, true);
    }

private:
    std::string dir_, path_;
    std::thread th_;
    // Initialised before the constructor body starts the thread, although it is declared after
    // th_, because th_ is only assigned there.
    std::atomic<bool> stop_{false};
};

// With n of 0 the result has no segments but still has an allocator, which is the form used for
// responses. The caller owns the returned iovector.
iovector* payload(size_t n, char fill) {
    iovector* v = new_iovector(8, 4, IOAllocator::standard());
    if (n) {
        v->push_back_more(n);
        std::string data(n, fill);
        v->view().memcpy_from(data.data(), n);
    }
    return v;
}

// Repeats short transfers until n bytes have moved: if a 1048576-byte write first takes 200000,
// the next attempt starts there with 848576 left. End of stream and any error both return false.
bool full_io(int fd, char* buf, size_t n, bool is_write) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE and ending the process.
        ssize_t r = is_write ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::read(fd, buf + done, n - done);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Sequential small calls against a raw ping-pong

void BM_RpcSequential64(benchmark::State& state) {
    RuntimeScope rt;
    RpcServer server;
    std::unique_ptr<Stub> stub(server.stub());
    std::unique_ptr<iovector> req(payload(SMALL, 'q')), resp(payload(0, 0));
    for (auto _ : state) {
        if (stub->do_call(ECHO, req.get(), resp.get(), DEADLINE_NEVER) != int64_t(SMALL)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    stub.reset();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SocketpairPingPong64(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    std::thread peer([fd = sv[1]] {
        char buf[SMALL];
        while (full_io(fd, buf, SMALL, false) && full_io(fd, buf, SMALL, true)) {
        }
        close(fd);
    });
    char buf[SMALL] = {};
    for (auto _ : state) {
        if (!full_io(sv[0], buf, SMALL, true) || !full_io(sv[0], buf, SMALL, false)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    // Must precede the join: the peer is blocked reading, and only this close gives it the end of
    // stream that ends its loop.
    close(sv[0]);
    peer.join();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// ---------------------------------------------------------------------------------------------
// Many callers on one stub against sequential calls

struct Caller {
    Stub* stub;
    // Each caller has its own buffers, since all 64 calls can be in flight on the shared stub at
    // once.
    std::unique_ptr<iovector> req{payload(SMALL, 'c')};
    std::unique_ptr<iovector> resp{payload(0, 0)};
    bool failed = false;
};

void* caller_entry(void* arg) {
    auto* c = static_cast<Caller*>(arg);
    for (int i = 0; i < CALLS_PER_CALLER; i++) {
        if (c->stub->do_call(ECHO, c->req.get(), c->resp.get(), DEADLINE_NEVER) != int64_t(SMALL)) c->failed = true;
    }
    return nullptr;
}

void BM_RpcCallers64(benchmark::State& state) {
    RuntimeScope rt;
    RpcServer server;
    std::unique_ptr<Stub> stub(server.stub());
    std::vector<Caller> callers(CALLERS);
    for (auto& c : callers) c.stub = stub.get();
    std::vector<thread*> ths(CALLERS);
    for (auto _ : state) {
        for (int i = 0; i < CALLERS; i++) ths[size_t(i)] = thread_create(&caller_entry, &callers[size_t(i)], 0, 0, JOINABLE);
        // Every caller must finish before the next iteration hands the same Caller slots to new
        // threads. Creation and joining are part of the measured time.
        for (thread* th : ths) thread_join(th);
    }
    for (auto& c : callers) {
        if (c.failed) state.SkipWithError("a call failed");
    }
    stub.reset();
    // One iteration makes 64 * 16 = 1024 calls.
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLERS * CALLS_PER_CALLER);
}

// ---------------------------------------------------------------------------------------------
// 1 MiB requests against raw socketpair throughput

void BM_RpcRequest1MiB(benchmark::State& state) {
    RuntimeScope rt;
    RpcServer server;
    std::unique_ptr<Stub> stub(server.stub());
    std::unique_ptr<iovector> req(payload(BIG, 'b')), resp(payload(0, 0));
    for (auto _ : state) {
        if (stub->do_call(ACKNOWLEDGE, req.get(), resp.get(), DEADLINE_NEVER) != int64_t(ACK)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    stub.reset();
    // Counts request bytes only; the socketpair reference leaves out its 8-byte answers too.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BIG));
}

void BM_SocketpairWrite1MiB(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    std::thread peer([fd = sv[1]] {
        std::vector<char> buf(BIG);
        char ack[ACK] = {};
        while (full_io(fd, buf.data(), BIG, false) && full_io(fd, ack, ACK, true)) {
        }
        close(fd);
    });
    std::vector<char> data(BIG, 'b');
    char ack[ACK];
    for (auto _ : state) {
        if (!full_io(sv[0], data.data(), BIG, true) || !full_io(sv[0], ack, ACK, false)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    close(sv[0]);
    peer.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BIG));
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the benchmarks run, because their init calls ask for the epoll engine by
    // this flag.
    register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
    register_pair("BM_RpcSequential64", BM_RpcSequential64, "BM_SocketpairPingPong64", BM_SocketpairPingPong64);
    // The sequential benchmark is registered again under a second name, so this pair gets its own
    // reference figures, separate from those of the first pair.
    register_pair("BM_RpcCallers64", BM_RpcCallers64, "BM_RpcSequential64x", BM_RpcSequential64);
    register_pair("BM_RpcRequest1MiB", BM_RpcRequest1MiB, "BM_SocketpairWrite1MiB", BM_SocketpairWrite1MiB);
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        auto calls = [&](const char* name) { return best_counter(c, name, "items_per_second"); };
        // Ratios are measured rate over reference rate: at 100000 ping-pongs per second, the bound
        // of 0.6 asks for at least 60000 calls per second.
        zkbench::target("rpc_sequential_vs_socketpair",
                        ratio(calls("BM_RpcSequential64"), calls("BM_SocketpairPingPong64")), ">=", 0.6);
        zkbench::target("rpc_64_callers_vs_sequential",
                        ratio(calls("BM_RpcCallers64"), calls("BM_RpcSequential64x")), ">=", 4);
        zkbench::target("rpc_1mib_vs_socketpair",
                        ratio(best_counter(c, "BM_RpcRequest1MiB", "bytes_per_second"),
                              best_counter(c, "BM_SocketpairWrite1MiB", "bytes_per_second")),
                        ">=", 0.7);
    });
}
