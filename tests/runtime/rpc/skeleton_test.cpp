// The skeleton behind a Unix-domain socket server, called by the independent Python peer
// (tests/fakes/rpc_peer.py) and by the runtime's own stubs.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/socket.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/vcpu.h"
#include "runtime/thread/identity-pool.h"
#include "tests/runtime/rpc/rpc_fixture.h"
#include "tests/support/log_capture.h"

namespace skeleton_test {

using namespace zelkor;
using namespace zelkor::net;
using namespace zelkor::rpc;
using zkrpc::Co;
using zkrpc::PyPeer;
using zktest::LogCapture;

namespace {

constexpr FunctionID ECHO = 1;
constexpr FunctionID SLOW = 2;   // sleeps 300 ms, then echoes
constexpr FunctionID SIZE = 3;   // answers the request size as text
constexpr FunctionID HUGE = 4;   // tries a response of 5 GiB, then answers "ok"
constexpr FunctionID NAP = 5;    // sleeps (payload[0] ms), then echoes
constexpr FunctionID LIST_FN = 0x100006753ull;

// A skeleton served by a Unix-domain server on the test's vCPU, with handlers that count.
class Service {
public:
    explicit Service(const std::string& path, uint32_t pool = 16) : path_(path) {
        sk.reset(new_skeleton(pool));
        for (FunctionID id : {ECHO, SLOW, SIZE, HUGE, NAP, LIST_FN}) {
            EXPECT_EQ(0, sk->register_function(id, Skeleton::Handler(this, &Service::handle_cb)));
        }
        sk->set_begin_notify(Skeleton::Notify(this, [](void* s, ISocketStream*) {
            static_cast<Service*>(s)->begins++;
            return 0;
        }));
        sk->set_end_notify(Skeleton::Notify(this, [](void* s, ISocketStream*) {
            static_cast<Service*>(s)->ends++;
            return 0;
        }));
        srv.reset(new_uds_server(true));
        EXPECT_EQ(0, srv->bind(path.c_str()));
        EXPECT_EQ(0, srv->listen());
        srv->set_handler(ISocketServer::Handler(this, [](void* s, ISocketStream* st) {
            auto* self = static_cast<Service*>(s);
            int r = self->sk->serve(st);
            self->serve_results.push_back(r);
            return r;
        }));
        EXPECT_EQ(0, srv->start_loop(false));
    }
    ~Service() {
        srv->stop_loop();
        sk.reset();
        srv.reset();
    }

    static int handle_cb(void* s, iovector* req, Skeleton::ResponseSender send, ISocketStream* st) {
        return static_cast<Service*>(s)->handle(req, send, st);
    }
    // The function is not passed to handlers: every id shares this one, and the payload's first
    // byte or the call order tells them apart where needed.
    int handle(iovector* req, Skeleton::ResponseSender send, ISocketStream*) {
        running++;
        max_running = std::max(max_running, running);
        started++;
        std::string body = zkrpc::contents(req);
        int r;
        if (body.rfind("slow", 0) == 0) {
            thread_usleep(deadline_after(300000));
            // At most 10 s: a stop that wrongly waits for the handler then fails instead of hanging.
            for (int i = 0; i < 10000 && !slow_may_end.load(); i++) thread_usleep(deadline_after(1000));
        } else if (body.rfind("nap", 0) == 0) {
            thread_usleep(deadline_after(uint64_t(uint8_t(body[3])) * 1000));
        }
        if (body == "size?" || body.empty()) {
            std::string text = "size=" + std::to_string(req->view().sum()) + " entries=" +
                               std::to_string(req->end - req->begin);
            auto out = std::unique_ptr<iovector>(zkrpc::payload_vector(text));
            r = send(out.get());
        } else if (body == "huge") {
            char dummy[1];
            iovector_fixed<8, 4> big;
            big.iovs()[big.end++] = {dummy, 5ull << 30};
            huge_result = send(&big);
            huge_errno = errno;
            auto ok = std::unique_ptr<iovector>(zkrpc::payload_vector("ok"));
            r = send(ok.get());
        } else {
            r = send(req);
        }
        running--;
        finished++;
        return r;
    }

    std::unique_ptr<Skeleton> sk;
    std::unique_ptr<ISocketServer> srv;
    std::string path_;
    int begins = 0, ends = 0, running = 0, max_running = 0, started = 0, finished = 0;
    // Cleared, a "slow" handler goes on after its sleep until it is set again: a test then knows
    // the handler is still running, however long the machine takes meanwhile.
    std::atomic<bool> slow_may_end{true};
    int huge_result = 0, huge_errno = 0;
    std::vector<int> serve_results;
};

// One frame for the Python client's script.
std::string frame(FunctionID fn, uint64_t tag, const std::string& payload, const std::string& extra = "") {
    std::ostringstream o;
    o << R"({"function": )" << fn << R"(, "tag": )" << tag << R"(, "payload": ")" << zkrpc::to_hex(payload) << '"'
      << extra << '}';
    return o.str();
}

struct Response {
    RpcHeader header;
    std::string raw_header;
    std::string payload;
};

class SkeletonTest : public zkrpc::RpcTest {
protected:
    // Runs the Python client against `sock` with the frames, reading `read` responses; returns
    // its output lines.
    std::vector<std::string> call(const std::string& sock, const std::vector<std::string>& frames, int read,
                                  const std::string& options = "", const std::vector<std::string>& extra = {}) {
        std::string script = R"({"frames": [)";
        for (size_t i = 0; i < frames.size(); i++) script += (i ? "," : "") + frames[i];
        script += R"(], "read": )" + std::to_string(read) + options + "}";
        std::string file = path("client-" + std::to_string(++clients_) + ".json");
        std::ofstream(file) << script;
        std::vector<std::string> args = {"client", "--unix", sock, "--script", file};
        args.insert(args.end(), extra.begin(), extra.end());
        PyPeer peer(args);
        EXPECT_TRUE(peer.started());
        std::string out = peer.rest();
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty()) lines.push_back(l);
        }
        return lines;
    }
    static Response parse(const std::string& line) {
        std::istringstream in(line);
        std::string word, head, body;
        in >> word >> head >> body;
        return {zkrpc::header_of(head), head, zkrpc::from_hex(body)};
    }
    int clients_ = 0;
};

TEST_F(SkeletonTest, ResponseBytesMatchTheLayout) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    auto out = call(sock, {frame(LIST_FN, 77, "ping")}, 1);
    ASSERT_EQ(1u, out.size());
    Response r = parse(out[0]);
    EXPECT_EQ(zkrpc::golden_header(4, LIST_FN, 77), r.raw_header);
    EXPECT_EQ("ping", r.payload);
    struct stat st;
    ASSERT_EQ(0, stat(sock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the socket file is for this user only";
}

// Three requests sent back to back, the first one slow: the other two are answered first, each
// response carrying its own request's tag and function.
TEST_F(SkeletonTest, PipelinedRequestsCompleteInTheirOwnOrder) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    auto out = call(sock, {frame(SLOW, 1, "slow"), frame(ECHO, 2, "two"), frame(SIZE, 3, "three")}, 3);
    ASSERT_EQ(3u, out.size());
    std::vector<uint64_t> tags;
    const FunctionID function_of_tag[] = {0, SLOW, ECHO, SIZE};
    for (auto& l : out) {
        Response r = parse(l);
        tags.push_back(r.header.tag);
        EXPECT_EQ(RPC_MAGIC, r.header.magic);
        ASSERT_LE(r.header.tag, 3u);
        EXPECT_EQ(function_of_tag[r.header.tag], r.header.function) << "each response carries its request's function";
    }
    EXPECT_EQ((std::vector<uint64_t>{2, 3, 1}), tags);
    EXPECT_GE(svc.max_running, 2) << "the slow handler ran alongside the others";
}

TEST_F(SkeletonTest, EmptyRequestReachesTheHandlerAsAnEmptyVector) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    auto out = call(sock, {frame(SIZE, 5, "")}, 1);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("size=0 entries=0", parse(out[0]).payload);
}

// Requests that cannot be served end the serve call: the stream is shut down without an answer,
// with the lines that say why.
TEST_F(SkeletonTest, RefusedRequestsEndServingWithoutAnswer) {
    struct Case {
        const char* why;
        std::string frame;
        std::vector<std::string> lines;
    } cases[] = {
        {"unknown function", frame(999, 1, "x"),
         {"unable to find function service for ID 999", "Read request failed "}},
        {"bad magic", frame(ECHO, 1, "x", R"(, "magic": 1234)"),
         {"header magic doesn't match ", "Read request failed "}},
        {"bad version", frame(ECHO, 1, "x", R"(, "version": 1)"),
         {"protocol version doesn't match ", "Read request failed "}},
        {"short header", frame(ECHO, 1, "x", R"(, "cut": 20)"), {"Failed to read rpc header "}},
        {"short payload", frame(ECHO, 1, "0123456789", R"(, "cut": 45)"),
         {"failed to read rpc request body from stream ", "Read request failed "}},
        {"oversize", frame(ECHO, 1, "", R"(, "size": 4294967295)"),
         {"rpc request size(4294967295) exceeds the limit(67108864)", "Read request failed "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string sock = path("svc.sock");
        LogCapture logs;
        {
            Service svc(sock);
            auto out = call(sock, {c.frame}, 1, R"(, "shut_wr": true)");
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ("closed", out[0]);
            ASSERT_TRUE(zktest::run_until([&] { return svc.serve_results.size() == 1; }));
            EXPECT_EQ(-1, svc.serve_results[0]);
            EXPECT_EQ(0, svc.started) << "no handler ran";
            EXPECT_EQ(1, svc.ends);
        }
        for (auto& l : c.lines) EXPECT_TRUE(logs.has(l)) << l << "\n" << logs.all();
    }
}

TEST_F(SkeletonTest, CleanCloseEndsServingWithoutAnErrorLine) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    LogCapture logs(LOG_LEVEL_ERROR);
    auto out = call(sock, {frame(ECHO, 1, "a"), frame(ECHO, 2, "b")}, 2);
    ASSERT_EQ(2u, out.size());
    ASSERT_TRUE(zktest::run_until([&] { return svc.serve_results.size() == 1; }));
    EXPECT_EQ(-1, svc.serve_results[0]);
    EXPECT_EQ(1, svc.begins);
    EXPECT_EQ(1, svc.ends);
    EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// A response whose payload does not fit the 32-bit size field is refused and nothing of it is
// written: the peer receives only the handler's next, proper response.
TEST_F(SkeletonTest, ResponseOfFourGibibytesOrMoreIsRefused) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    LogCapture logs;
    auto out = call(sock, {frame(HUGE, 9, "huge")}, 1, R"(, "expect_close": false)");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("ok", parse(out[0]).payload);
    EXPECT_EQ(9u, parse(out[0]).header.tag);
    EXPECT_EQ(-1, svc.huge_result);
    EXPECT_EQ(EINVAL, svc.huge_errno);
    EXPECT_TRUE(logs.has("response size(5368709120) toooo big!")) << logs.all();
}

TEST_F(SkeletonTest, HandlersPerStreamAreBounded) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    ASSERT_EQ(0, svc.sk->set_limits(RPC_DEFAULT_MAX_PAYLOAD, 2));
    std::vector<std::string> frames;
    for (int i = 1; i <= 6; i++) frames.push_back(frame(NAP, uint64_t(i), std::string("nap") + char(40)));
    auto out = call(sock, frames, 6);
    ASSERT_EQ(6u, out.size());
    EXPECT_EQ(2, svc.max_running);
    EXPECT_EQ(-1, svc.sk->set_limits(0, 2));
    EXPECT_EQ(-1, svc.sk->set_limits(100, 0));
}

// The handler pool joins its vCPU's scaler: the coroutines a burst of concurrent requests left
// idle go away once the burst is over, and the vCPU is back to the threads it had before.
TEST_F(SkeletonTest, IdleHandlerCoroutinesOfABurstAreTrimmed) {
    set_identity_pool_scale_interval(20000);
    {
        std::string sock = path("svc.sock");
        Service svc(sock);
        const int32_t before = current_vcpu()->nthreads.load();
        std::vector<std::string> frames;
        for (int i = 1; i <= 6; i++) frames.push_back(frame(NAP, uint64_t(i), std::string("nap") + char(50)));
        ASSERT_EQ(6u, call(sock, frames, 6).size());
        ASSERT_GE(svc.max_running, 2) << "the burst ran one handler at a time";
        EXPECT_TRUE(zktest::run_until([&] { return current_vcpu()->nthreads.load() <= before; }, 20000))
            << "idle handler coroutines stay: " << current_vcpu()->nthreads.load() << " threads, " << before
            << " before the burst";
    }
    set_identity_pool_scale_interval(1'000'000);
}

TEST_F(SkeletonTest, RegisterTwiceKeepsTheFirstHandler) {
    std::unique_ptr<Skeleton> sk(new_skeleton(4));
    auto h = Skeleton::Handler(nullptr, [](void*, iovector*, Skeleton::ResponseSender, ISocketStream*) { return 0; });
    EXPECT_EQ(0, sk->register_function(10, h));
    EXPECT_EQ(-1, sk->register_function(10, h));
    EXPECT_EQ(0, sk->unregister_function(10));
    EXPECT_EQ(-1, sk->unregister_function(10));
}

// stop_serving(true) with handlers in flight returns once both serve calls have run their end
// notify and their handlers have finished; interrupt_serving returns at once and each serve call
// ends at its next read.
TEST_F(SkeletonTest, StopAndInterruptServingWithHandlersInFlight) {
    struct Case {
        bool interrupt_only;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interrupt_only ? "interrupt_serving" : "stop_serving(true)");
        std::string sock = path("svc.sock");
        LogCapture logs;
        Service svc(sock);
        svc.slow_may_end = !c.interrupt_only;
        std::string script = path(c.interrupt_only ? "slow-i.json" : "slow-s.json");
        std::ofstream(script) << R"({"frames": [)" << frame(SLOW, 1, "slow") << R"(], "read": 1})";
        PyPeer p1({"client", "--unix", sock, "--script", script});
        PyPeer p2({"client", "--unix", sock, "--script", script});
        ASSERT_TRUE(zktest::run_until([&] { return svc.started == 2; })) << "handlers did not start";
        bool returned = false;
        int finished_at_return = -1, ends_at_return = -1;
        Co stopper([&] {
            if (c.interrupt_only) {
                svc.sk->interrupt_serving();
            } else {
                svc.sk->stop_serving(true);
            }
            returned = true;
            finished_at_return = svc.finished;
            ends_at_return = svc.ends;
        });
        stopper.join();
        ASSERT_TRUE(returned);
        if (c.interrupt_only) {
            EXPECT_EQ(0, finished_at_return) << "interrupt_serving does not wait";
            svc.slow_may_end = true;
            ASSERT_TRUE(zktest::run_until([&] { return svc.serve_results.size() == 2; }));
        } else {
            EXPECT_EQ(2, finished_at_return) << "stop_serving(true) waits for the handlers";
            EXPECT_EQ(2, ends_at_return);
        }
        EXPECT_EQ(2, svc.ends);
        EXPECT_TRUE(logs.has("Failed to read rpc header ")) << logs.all();
        EXPECT_FALSE(logs.has("Read request failed")) << "an interrupt is no failure to report\n" << logs.all();
        p1.rest();
        p2.rest();
    }
}

TEST_F(SkeletonTest, StopServingWithoutInterruptWaitsForTheStreamsToEnd) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    std::string script = path("one.json");
    std::ofstream(script) << R"({"frames": [)" << frame(ECHO, 1, "x") << R"(], "read": 1})";
    PyPeer idle({"client", "--unix", sock, "--script", script});
    ASSERT_TRUE(zktest::run_until([&] { return svc.begins == 1; }));
    bool returned = false;
    Co stopper([&] {
        svc.sk->stop_serving(false);
        returned = true;
    });
    std::string rest = idle.rest();  // the client got its answer and closed
    EXPECT_NE(std::string::npos, rest.find("response ")) << rest;
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(1, svc.ends);
    // Still running: a new connection is served.
    auto out = call(sock, {frame(ECHO, 2, "y")}, 1);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("y", parse(out[0]).payload);
}

// A peer that pipelines large requests and reads nothing back: the first handler blocks writing
// its response, the second waits for the send lock, and the serving coroutine waits at the
// handler limit, not in a read. An interrupting stop must still break the connection and return
// while the peer stays connected.
TEST_F(SkeletonTest, InterruptingStopEndsHandlersBlockedOnAPeerThatReadsNothing) {
    std::string sock = path("svc.sock");
    Service svc(sock);
    ASSERT_EQ(0, svc.sk->set_limits(RPC_DEFAULT_MAX_PAYLOAD, 2));
    std::atomic<bool> close_now{false};
    std::atomic<int> peer_fd{-1};
    // Its own OS thread: its blocking sends must not stall the vCPU that serves it.
    std::thread peer([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof(un.sun_path), "%s", sock.c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
        peer_fd = fd;
        timeval tv{0, 200000};  // the third request may never be read: do not wait on it for ever
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const std::string body(1 << 20, 'x');  // far beyond what the socket buffers hold
        for (uint64_t tag = 1; tag <= 3; tag++) {
            RpcHeader h{RPC_MAGIC, RPC_VERSION, uint32_t(body.size()), ECHO, tag, 0};
            std::string f(reinterpret_cast<const char*>(&h), sizeof(h));
            f += body;
            if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) break;
        }
        while (!close_now.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
    });
    if (!zktest::run_until([&] { return svc.started == 2; })) {
        close_now = true;
        peer.join();
        FAIL() << "handlers did not start (peer connected: " << (peer_fd.load() >= 0) << ")";
    }
    bool returned = false;
    Co stopper([&] {
        svc.sk->stop_serving(true);
        returned = true;
    });
    bool stopped_with_peer_connected = zktest::run_until([&] { return returned; }, 5000);
    close_now = true;  // without the break, only this lets the stop return
    stopper.join();
    peer.join();
    EXPECT_TRUE(stopped_with_peer_connected) << "the stop waited for a peer that reads nothing";
    EXPECT_EQ(2, svc.finished);
    EXPECT_EQ(1, svc.ends);
}

// The socket file is the first gate (0600); the peer's uid is the second, for a file made
// reachable by mistake.
TEST_F(SkeletonTest, PeerWithAnotherUidIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
    std::string sock = path("svc.sock");
    Service svc(sock);
    LogCapture logs;
    auto denied = call(sock, {frame(ECHO, 1, "x")}, 1, "", {"--as-uid", "65534"});
    ASSERT_EQ(1u, denied.size());
    EXPECT_EQ("connect_error 13", denied[0]) << "mode 0600 keeps other users out";

    ASSERT_EQ(0, chmod(dir_.c_str(), 0711));
    ASSERT_EQ(0, chmod(sock.c_str(), 0666));
    auto refused = call(sock, {frame(ECHO, 1, "x")}, 1, "", {"--as-uid", "65534"});
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ("closed", refused[0]);
    EXPECT_EQ(0, svc.started);
    EXPECT_TRUE(logs.has("refused rpc peer with uid 65534")) << logs.all();
    ASSERT_TRUE(zktest::run_until([&] { return svc.serve_results.size() == 1; }));
    EXPECT_EQ(-1, svc.serve_results[0]);
    auto ok = call(sock, {frame(ECHO, 2, "root")}, 1);  // this user still gets through
    ASSERT_EQ(1u, ok.size());
    EXPECT_EQ("root", parse(ok[0]).payload);
}

// The whole stack: many stubs' callers against the skeleton, answered out of order by handlers
// that sleep for different times, each getting its own payload.
TEST_F(SkeletonTest, ManyConcurrentCallersThroughOnePooledStub) {
    std::string sock = path("svc.sock");
    Service svc(sock, 64);
    std::unique_ptr<StubPool> pool(new_uds_stub_pool(sock.c_str(), 30000000, 30000000));
    EndPoint key(IPAddr("127.0.0.1"), 8888);
    constexpr int N = 50;
    int good = 0;
    std::vector<std::unique_ptr<Co>> cos;
    for (int i = 0; i < N; i++) {
        cos.push_back(std::make_unique<Co>([&, i] {
            Stub* s = pool->get_stub(key, false);
            ASSERT_NE(nullptr, s);
            std::string body = std::string("nap") + char((N - i) % 7 * 3) + std::to_string(i);
            std::unique_ptr<iovector> req(zkrpc::payload_vector(body)), resp(zkrpc::payload_vector(""));
            if (s->do_call(NAP, req.get(), resp.get(), DEADLINE_NEVER) == int64_t(body.size()) &&
                zkrpc::contents(resp.get()) == body) {
                good++;
            }
            pool->put_stub(key, false);
        }));
    }
    for (auto& c : cos) c->join();
    EXPECT_EQ(N, good);
    EXPECT_GT(svc.max_running, 1);
}

}  // namespace

}  // namespace skeleton_test
