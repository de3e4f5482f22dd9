// The TCP connection pool against real loopback peers.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#if defined(ZK_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime/io/zelkor.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/pooled_socket.h"
#include "runtime/net/socket.h"
#include "tests/runtime/net/net_fixture.h"

namespace pool_test {

using namespace zelkor;
using namespace zelkor::net;
using zknet::DeadPort;
using zknet::Listener;
using zktest::LogCapture;

namespace {

using StreamPtr = std::unique_ptr<ISocketStream>;
using ClientPtr = std::unique_ptr<ISocketClient>;

uint16_t local_port(ISocketStream* s) {
    EndPoint ep;
    EXPECT_EQ(0, s->getsockname(ep));
    return ep.port;
}

// Whether our end of the connection has been closed, as the peer sees it: after whatever bytes
// are still queued, the end of the stream.
bool peer_sees_eof(int peer) {
    char b[256];
    for (;;) {
        ssize_t n = ::recv(peer, b, sizeof(b), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

class PoolTest : public zknet::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        threads_before_ = zktest::count_os_threads_settled();
    }
    void TearDown() override {
        EXPECT_LE(zktest::count_os_threads_at_most(threads_before_), threads_before_) << "the pool runs on coroutines only";
        NetTest::TearDown();
    }
    int threads_before_ = 0;
};

TEST_F(PoolTest, ReusesOldestFirst) {
    Listener l;
    ClientPtr pool(new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true));
    ASSERT_TRUE(pool);
    StreamPtr a(pool->connect(l.endpoint));
    StreamPtr b(pool->connect(l.endpoint));
    ASSERT_TRUE(a && b);
    int pa = l.accept_wait(), pb = l.accept_wait();
    uint16_t port_a = local_port(a.get()), port_b = local_port(b.get());
    ASSERT_NE(port_a, port_b);

    // The bottom descriptor shows through the pooled wrapper.
    auto* kernel = dynamic_cast<KernelSocketStream*>(a->get_underlying(0));
    ASSERT_NE(nullptr, kernel);
    EXPECT_EQ(kernel->fd, underlying_fd(a->get_underlying(~uint64_t(0))));

    a.reset();
    b.reset();
    StreamPtr c(pool->connect(l.endpoint));
    StreamPtr d(pool->connect(l.endpoint));
    EXPECT_EQ(port_a, local_port(c.get())) << "returned A, B: handed out A first";
    EXPECT_EQ(port_b, local_port(d.get()));
    EXPECT_LT(l.accept_now(), 0) << "no new connection was made";
    ASSERT_EQ(5, c->write("hello", 5));
    char buf[5];
    ASSERT_EQ(5, ::recv(pa, buf, 5, MSG_WAITALL));
    c.reset();
    d.reset();

    // Another endpoint is another key.
    Listener l2;
    StreamPtr e(pool->connect(l2.endpoint));
    ASSERT_TRUE(e);
    int pe = l2.accept_wait();
    EXPECT_GE(pe, 0);
    e.reset();
    pool.reset();
    EXPECT_TRUE(peer_sees_eof(pa) && peer_sees_eof(pb) && peer_sees_eof(pe)) << "destroying the pool closes idle connections";
    ::close(pa);
    ::close(pb);
    ::close(pe);
}

TEST_F(PoolTest, CollectorRemovesPeerClosedConnection) {
    Listener l;
    ClientPtr pool(new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true));
    StreamPtr a(pool->connect(l.endpoint));
    int pa = l.accept_wait();
    uint16_t port_a = local_port(a.get());
    a.reset();
    int idle_fds = zktest::count_fds();
    ::close(pa);
    EXPECT_TRUE(zktest::run_until([&] { return zktest::count_fds() == idle_fds - 2; }))
        << "the collector closes the idle connection whose peer went away";
    StreamPtr c(pool->connect(l.endpoint));
    ASSERT_TRUE(c);
    int pc = l.accept_wait();
    EXPECT_GE(pc, 0) << "a new connection is made";
    EXPECT_NE(port_a, local_port(c.get()));
    c.reset();
    pool.reset();
    ::close(pc);
}

TEST_F(PoolTest, StaleConnectionIsNeverHandedOut) {
    Listener l;
    ClientPtr pool(new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true));
    StreamPtr a(pool->connect(l.endpoint));
    int pa = l.accept_wait();
    uint16_t port_a = local_port(a.get());
    a.reset();
    // Bytes nobody asked for, and no chance for the collector to run before the next connect.
    ASSERT_EQ(5, ::write(pa, "stale", 5));
    StreamPtr c(pool->connect(l.endpoint));
    ASSERT_TRUE(c);
    EXPECT_NE(port_a, local_port(c.get())) << "a readable idle connection was handed out";
    int pc = l.accept_wait();
    EXPECT_GE(pc, 0);
    c.reset();
    pool.reset();
    ::close(pa);
    ::close(pc);
}

// What a user does with a pooled stream before deleting it, and whether the connection may serve
// the next user.
struct UseRow {
    const char* name;
    std::function<void(ISocketStream*, int peer)> use;
    bool pooled;
};

const UseRow kUseRows[] = {
    {"request and full reply",
     [](ISocketStream* s, int peer) {
         ASSERT_EQ(4, s->write("ping", 4));
         char b[4];
         ASSERT_EQ(4, ::recv(peer, b, 4, MSG_WAITALL));
         ASSERT_EQ(4, ::send(peer, "pong", 4, 0));
         ASSERT_EQ(4, s->read(b, 4));
     },
     true},
    {"zero-byte operations change nothing",
     [](ISocketStream* s, int) {
         char b;
         EXPECT_EQ(0, s->read(&b, 0));
         EXPECT_EQ(0, s->write(&b, 0));
         EXPECT_EQ(0, s->recv(&b, 0));
         struct iovec v = {&b, 0};
         EXPECT_EQ(0, s->readv(&v, 1));
         EXPECT_EQ(0, s->writev(&v, 1));
     },
     true},
    {"read reached end of stream",
     [](ISocketStream* s, int peer) {
         ::shutdown(peer, SHUT_WR);
         char b[4];
         EXPECT_EQ(0, s->read(b, 4));
     },
     false},
    {"read came back short at end of stream",
     [](ISocketStream* s, int peer) {
         ::send(peer, "abcd", 4, 0);
         ::shutdown(peer, SHUT_WR);
         char b[10];
         EXPECT_EQ(4, s->read(b, 10));
     },
     false},
    {"closed by the user",
     [](ISocketStream* s, int) { EXPECT_EQ(0, s->close()); },
     false},
    {"close returns 0 even when the connection's close fails",
     [](ISocketStream* s, int) {
         ::close(underlying_fd(s->get_underlying(~uint64_t(0))));
         EXPECT_EQ(0, s->close());
     },
     false},
    {"shut down by the user",
     [](ISocketStream* s, int) { EXPECT_EQ(0, s->shutdown(SHUT_WR)); },
     false},
    {"a failed read, then a successful write",
     [](ISocketStream* s, int) {
         s->timeout(0);
         char b[4];
         EXPECT_EQ(-1, s->read(b, 4));
         s->timeout(~uint64_t(0));
         EXPECT_EQ(4, s->write("next", 4));
     },
     false},
    {"a failed recv, then a successful send",
     [](ISocketStream* s, int) {
         s->timeout(0);
         char b[4];
         EXPECT_EQ(-1, s->recv(b, 4));
         s->timeout(~uint64_t(0));
         EXPECT_EQ(4, s->send("next", 4));
     },
     false},
};

void PrintTo(const UseRow& r, std::ostream* os) { *os << r.name; }

class PoolReturn : public PoolTest, public ::testing::WithParamInterface<UseRow> {};

TEST_P(PoolReturn, OnlyTrustworthyConnectionsGoBack) {
    const UseRow& row = GetParam();
    Listener l;
    ClientPtr pool(new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true));
    StreamPtr a(pool->connect(l.endpoint));
    ASSERT_TRUE(a);
    int pa = l.accept_wait();
    uint16_t port_a = local_port(a.get());
    row.use(a.get(), pa);
    errno = 12345;
    a.reset();
    EXPECT_EQ(12345, errno) << "returning a connection keeps errno";

    StreamPtr c(pool->connect(l.endpoint));
    ASSERT_TRUE(c);
    int pc = l.accept_now();
    if (row.pooled) {
        EXPECT_LT(pc, 0) << row.name << ": the connection should have been reused";
        EXPECT_EQ(port_a, local_port(c.get())) << row.name;
    } else {
        EXPECT_TRUE(peer_sees_eof(pa)) << row.name << ": the dropped connection is closed";
        EXPECT_NE(port_a, local_port(c.get())) << row.name << ": a broken connection was handed out again";
    }
    c.reset();
    pool.reset();
    ::close(pa);
    if (pc >= 0) ::close(pc);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolReturn, ::testing::ValuesIn(kUseRows));

TEST_F(PoolTest, IdleConnectionsExpire) {
    Listener l;
    const uint64_t expiration = 30000;
    ClientPtr pool(new_tcp_socket_pool(new_tcp_socket_client(), expiration, true));
    StreamPtr a(pool->connect(l.endpoint));
    int pa = l.accept_wait();
    auto t0 = std::chrono::steady_clock::now();
    zelkor::refresh_runtime_clock();  // a deadline taken after t0 must not start before it
    a.reset();
    ASSERT_TRUE(zktest::run_until([&] { return peer_sees_eof(pa); }, 3000)) << "the timer closes it";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25)) << "not before its expiry";
    StreamPtr c(pool->connect(l.endpoint));
    ASSERT_TRUE(c);
    int pc = l.accept_wait();
    EXPECT_GE(pc, 0) << "connect makes a new connection";
    c.reset();
    pool.reset();
    ::close(pa);
    ::close(pc);
}

class CountingClient : public KernelSocketClient {
public:
    explicit CountingClient(bool* deleted) : deleted_(deleted) {}
    ~CountingClient() override { *deleted_ = true; }
    int connects = 0;
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local) override {
        connects++;
        return KernelSocketClient::connect(remote, local);
    }
    using KernelSocketClient::connect;

private:
    bool* deleted_;
};

TEST_F(PoolTest, OwnershipAndFailuresOfTheUnderlyingClient) {
    bool deleted = false;
    auto* owned = new CountingClient(&deleted);
    ClientPtr pool(new_tcp_socket_pool(owned, ~uint64_t(0), true));
    DeadPort dead;
    errno = 0;
    EXPECT_EQ(nullptr, pool->connect(EndPoint(IPAddr("127.0.0.1"), dead.port)));
    EXPECT_EQ(ECONNREFUSED, errno) << "the client's failure reaches the caller";
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, pool->connect(path("x.sock").c_str()));
        EXPECT_EQ(ENOSYS, errno);
        EXPECT_TRUE(cap.has("Socket pool supports TCP-like socket only"));
    }
    pool->set_timeout(4242);
    EXPECT_EQ(4242u, owned->get_timeout()) << "timeouts are the client's";
    EXPECT_EQ(1, owned->connects);
    pool.reset();
    EXPECT_TRUE(deleted) << "the pool deletes the client it owns";

    deleted = false;
    CountingClient borrowed(&deleted);
    pool.reset(new_tcp_socket_pool(&borrowed, ~uint64_t(0), false));
    pool.reset();
    EXPECT_FALSE(deleted);
}

// Runs `body` on an OS thread of its own that is a runtime thread with `event_flags` (ended with
// fini after the body); the body's result, -1 when the runtime did not start there, or nothing
// when the thread did not end within 20 s (it is left running: the process cannot end it).
std::optional<int> on_runtime_thread(uint64_t event_flags, std::function<int()> body) {
    std::promise<int> ended;
    std::thread t([&] {
        if (zelkor::init(event_flags, zelkor::INIT_IO_NONE) != 0) {
            ended.set_value(-1);
            return;
        }
        int r = body();
        zelkor::fini();
        ended.set_value(r);
    });
    std::future<int> done = ended.get_future();
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        t.detach();
        return std::nullopt;
    }
    t.join();
    return done.get();
}

// A pool that nobody deletes (a leak elsewhere) must not keep its OS thread from ending: the
// vCPU's end cancels the collector's wait, which used to look again every millisecond for ever,
// writing a WARN line each time.
TEST(PoolEndTest, AThreadEndsWithAPoolNobodyDeleted) {
    Listener l;
    std::optional<int> r = on_runtime_thread(zelkor::INIT_EVENT_EPOLL, [&] {
#if defined(ZK_SANITIZE_ADDRESS)
        __lsan::ScopedDisabler leaked_on_purpose;
#endif
        ISocketClient* pool = new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true);
        StreamPtr a(pool ? pool->connect(l.endpoint) : nullptr);
        if (!a) {
            delete pool;
            return -2;
        }
        a.reset();  // idle in the pool: the collector watches it
        return 0;
    });
    ASSERT_TRUE(r.has_value()) << "the thread did not end: the pool's collector kept waiting";
    EXPECT_EQ(*r, 0) << "runtime start, pool or connection failed";
    int peer = l.accept_now();  // the kernel completed the handshake: nobody had to accept
    if (peer >= 0) ::close(peer);
}

// A vCPU without an event engine (its thread started while the process was out of
// descriptors) fails every descriptor wait at once. The pool's collector then looked again and
// again without ever giving the vCPU back: the coroutine that made the pool never ran again.
TEST(PoolEndTest, APoolOnAVcpuWithoutAnEventEngineLeavesItsVcpuRunning) {
    LogCapture log;
    std::optional<int> r = on_runtime_thread(zelkor::INIT_EVENT_NONE, [] {
        ISocketClient* pool = new_tcp_socket_pool(new_tcp_socket_client(), ~uint64_t(0), true);
        if (!pool) return -2;
        thread_usleep(1000);  // the collector runs; this coroutine must get its turn back
        delete pool;
        return 0;
    });
    ASSERT_TRUE(r.has_value()) << "the vCPU never ran the pool's owner again: the collector spun";
    EXPECT_EQ(*r, 0) << "runtime start or pool failed";
    EXPECT_TRUE(log.has("the idle-connection collector of a socket pool stops: this vCPU cannot wait for descriptors errno=38("))
        << log.all();
}

}  // namespace

}  // namespace pool_test
