// The socket variants (edge-triggered, io_uring, zero-copy, SMC) through one stream, client and
// server table, with the kernel sockets as the reference row, over loopback TCP (IPv4, IPv6) and
// Unix-domain sockets; then what each variant adds on its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/socket.h"
#include "runtime/net/socket_variants.h"
#include "runtime/net/utils.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/net/net_fixture.h"

namespace socket_variants_test {

using namespace zelkor;
using namespace zelkor::net;
using zknet::DeadPort;
using zktest::LogCapture;

namespace {

using ServerPtr = std::unique_ptr<ISocketServer>;
using StreamPtr = std::unique_ptr<ISocketStream>;
using ClientPtr = std::unique_ptr<ISocketClient>;

struct Kind {
    const char* name;
    uint64_t event_flags;
    uint64_t io_flags;
    ISocketClient* (*client)();
    ISocketServer* (*server)();
};

const Kind kKinds[] = {
    {"kernel", INIT_EVENT_EPOLL, INIT_IO_NONE, [] { return new_tcp_socket_client(); }, &new_tcp_socket_server},
    {"edge_triggered", INIT_EVENT_EPOLL, INIT_IO_SOCKET_EDGE_TRIGGER, &new_et_tcp_socket_client, &new_et_tcp_socket_server},
    {"edge_triggered_on_iouring", INIT_EVENT_IOURING, INIT_IO_SOCKET_EDGE_TRIGGER, &new_et_tcp_socket_client,
     &new_et_tcp_socket_server},
    {"iouring", INIT_EVENT_IOURING, INIT_IO_NONE, &new_iouring_tcp_client, &new_iouring_tcp_server},
    {"zerocopy", INIT_EVENT_EPOLL, INIT_IO_NONE, &new_zerocopy_tcp_client, &new_zerocopy_tcp_server},
    {"smc", INIT_EVENT_EPOLL, INIT_IO_NONE, &new_smc_socket_client, &new_smc_socket_server},
    // Last: the tests of one variant below pick their rows by index.
    {"kernel_on_iouring", INIT_EVENT_IOURING, INIT_IO_NONE, [] { return new_tcp_socket_client(); },
     &new_tcp_socket_server},
};

bool is_smc(const Kind& k) { return std::string(k.name) == "smc"; }

// Whether this kernel has AF_SMC; the reason to skip when not.
bool smc_missing(std::string* why) {
    int fd = ::socket(AF_SMC, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    *why = std::string("AF_SMC is not available on this kernel (") + strerror(errno) +
           "): the SMC data path is not exercised; its failure paths are tested below";
    return true;
}

// Runs a runtime on the test's OS thread for one kind; descriptors must balance.
class VariantTest : public ::testing::Test {
protected:
    void start(const Kind& kind) {
        fds_before_ = zktest::count_fds();
        if (zelkor::init(kind.event_flags, kind.io_flags) != 0) {
            GTEST_SKIP() << kind.name << ": the runtime cannot start here: " << strerror(errno);
        }
        inited_ = true;
        char tmpl[] = "/tmp/zkvar.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!inited_) return;
        zelkor::fini();
        if (!sock_.empty()) ::unlink(sock_.c_str());
        if (!file_.empty()) ::unlink(file_.c_str());
        ::rmdir(dir_.c_str());
        EXPECT_EQ(fds_before_, zktest::count_fds()) << "descriptors leaked";
    }

    int fds_before_ = 0;
    bool inited_ = false;
    std::string dir_, sock_, file_;
};

struct Param {
    const Kind* kind;
    const char* where;  // an address, or "uds"
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.kind->name << " over " << p.where; }

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    std::string w = info.param.where;
    if (w == "127.0.0.1") w = "ipv4";
    else if (w == "::1") w = "ipv6";
    return std::string(info.param.kind->name) + "_" + w;
}

class VariantTable : public VariantTest, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        const Kind& k = *GetParam().kind;
        uds_ = std::string(GetParam().where) == "uds";
        std::string why;
        if (is_smc(k) && uds_) GTEST_SKIP() << "SMC has no Unix-domain form (bind to a path is ENOSYS, tested below)";
        if (is_smc(k) && smc_missing(&why)) GTEST_SKIP() << why;
        start(k);
    }

    // A listening server of the kind; `ep` receives where to connect.
    ServerPtr listening(EndPoint* ep) {
        ServerPtr srv(GetParam().kind->server());
        EXPECT_TRUE(srv) << strerror(errno);
        if (!srv) return srv;
        if (uds_) {
            sock_ = dir_ + "/s.sock";
            EXPECT_EQ(0, srv->bind(sock_.c_str()));
        } else {
            EXPECT_EQ(0, srv->bind(EndPoint(IPAddr(GetParam().where), 0)));
            EXPECT_EQ(0, srv->getsockname(*ep));
        }
        EXPECT_EQ(0, srv->listen(16));
        return srv;
    }
    ISocketStream* connect(ISocketClient* cli, const EndPoint& ep) {
        return uds_ ? cli->connect(sock_.c_str()) : cli->connect(ep);
    }
    // A connected pair: the client's stream and the server's accepted one, both of the kind.
    bool pair(ServerPtr& srv, StreamPtr& c, StreamPtr& s) {
        EndPoint ep;
        srv = listening(&ep);
        ClientPtr cli(GetParam().kind->client());
        if (!srv || !cli) return false;
        c.reset(connect(cli.get(), ep));
        if (!c) return false;
        s.reset(srv->accept());
        return bool(s);
    }

    bool uds_ = false;
};

struct HandlerLog {
    int finished = 0;
    uint64_t timeout = 0;
};

int echo_handler(void* ctx, ISocketStream* s) {
    auto* log = static_cast<HandlerLog*>(ctx);
    log->timeout = s->timeout();
    char buf[4096];
    for (;;) {
        ssize_t n = s->recv(buf, sizeof(buf));
        if (n <= 0 || s->write(buf, size_t(n)) != n) break;
    }
    log->finished++;
    return 0;
}

TEST_P(VariantTable, EchoThroughTheAcceptLoop) {
    EndPoint ep;
    ServerPtr srv = listening(&ep);
    ASSERT_TRUE(srv);
    HandlerLog log;
    srv->set_handler(ISocketServer::Handler(&log, &echo_handler));
    srv->set_timeout(7777777);
    ASSERT_EQ(0, srv->start_loop(false));
    ClientPtr cli(GetParam().kind->client());
    cli->set_timeout(3000000);
    StreamPtr s(connect(cli.get(), ep));
    ASSERT_TRUE(s) << strerror(errno);
    EXPECT_EQ(3000000u, s->timeout());
    std::string msg(100000, '\0');
    for (size_t i = 0; i < msg.size(); i++) msg[i] = char('a' + i % 23);
    ASSERT_EQ(ssize_t(msg.size()), s->write(msg.data(), msg.size()));
    std::string back(msg.size(), '\0');
    ASSERT_EQ(ssize_t(back.size()), s->read(back.data(), back.size()));
    EXPECT_EQ(msg, back);
    EXPECT_EQ(7777777u, log.timeout);
    if (!uds_) {
        EndPoint peer;
        ASSERT_EQ(0, s->getpeername(peer));
        EXPECT_EQ(ep, peer);
    }
    s.reset();
    ASSERT_TRUE(zktest::run_until([&] { return log.finished == 1; }));
    srv.reset();
}

TEST_P(VariantTable, TimeoutsWakeUpsAndTheEndOfTheStream) {
    ServerPtr srv;
    StreamPtr c, s;
    ASSERT_TRUE(pair(srv, c, s)) << strerror(errno);
    char buf[10];
    c->timeout(0);
    errno = 0;
    EXPECT_EQ(-1, c->read(buf, sizeof(buf))) << "timeout 0 on an idle socket";
    EXPECT_EQ(ETIMEDOUT, errno);
    c->timeout(20000);
    auto t0 = std::chrono::steady_clock::now();
    zelkor::refresh_runtime_clock();  // a deadline taken after t0 must not start before it
    errno = 0;
    EXPECT_EQ(-1, c->recv(buf, sizeof(buf)));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));

    // Data that arrives while the reader waits wakes it; the end of the stream ends the read.
    c->timeout(~uint64_t(0));
    thread_create(
        [](void* p) -> void* {
            auto* peer = static_cast<ISocketStream*>(p);
            thread_usleep_for(5000);
            peer->write("four", 4);
            peer->close();
            return nullptr;
        },
        s.get());
    errno = ENXIO;  // what a wait may leave behind
    EXPECT_EQ(4, c->read(buf, sizeof(buf))) << "short only at end of stream";
    EXPECT_EQ(0, errno) << "a short count at the end of the stream is no failure";
    EXPECT_EQ(0, c->read(buf, sizeof(buf)));
    errno = ENXIO;
    struct iovec v = {buf, sizeof(buf)};
    EXPECT_EQ(0, c->readv(&v, 1));
    EXPECT_EQ(0, errno) << "readv";
    EXPECT_EQ(0, c->close());
    EXPECT_EQ(0, c->close()) << "the second close returns 0";
    errno = 0;
    EXPECT_EQ(-1, c->write("x", 1));
    EXPECT_EQ(EBADF, errno);
}

TEST_P(VariantTable, VectorsAndPeek) {
    ServerPtr srv;
    StreamPtr c, s;
    ASSERT_TRUE(pair(srv, c, s)) << strerror(errno);
    c->timeout(3000000);
    s->timeout(3000000);
    std::string data(60, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char('A' + i % 26);
    struct iovec w[12];
    for (int i = 0; i < 12; i++) w[i] = {data.data() + i * 5, 5};
    struct iovec saved[12];
    memcpy(saved, w, sizeof(w));
    ASSERT_EQ(60, c->writev(w, 12));
    EXPECT_EQ(0, memcmp(saved, w, sizeof(w))) << "writev leaves the caller's array alone";
    char r[60];
    struct iovec rv[12];
    for (int i = 0; i < 12; i++) rv[i] = {r + i * 5, 5};
    ASSERT_EQ(60, s->readv(rv, 12));
    EXPECT_EQ(data, std::string(r, 60));

    // A peek leaves the bytes for the next receive.
    ASSERT_EQ(8, c->send("peekaboo", 8));
    char p[8] = {};
    ssize_t n = s->recv(p, 8, MSG_PEEK);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string("peekaboo", size_t(n)), std::string(p, size_t(n)));
    char q[8] = {};
    ASSERT_EQ(8, s->read(q, 8)) << "the peeked bytes are still there";
    EXPECT_EQ(std::string("peekaboo"), std::string(q, 8));
    struct iovec pv = {p, 4};
    ASSERT_EQ(4, c->send("more", 4));
    ASSERT_EQ(4, s->recv(&pv, 1, MSG_PEEK));
    ASSERT_EQ(4, s->read(q, 4));
    EXPECT_EQ(std::string("more"), std::string(q, 4));
}

TEST_P(VariantTable, WriteToAClosedPeerIsEpipe) {
    ServerPtr srv;
    StreamPtr c, s;
    ASSERT_TRUE(pair(srv, c, s)) << strerror(errno);
    s.reset();
    std::string data(4096, 'w');
    ssize_t r = 0;
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = c->write(data.data(), data.size());
        if (r >= 0) zktest::run_until([] { return false; }, 2);
    }
    EXPECT_EQ(-1, r);
    EXPECT_EQ(EPIPE, errno);
}

TEST_P(VariantTable, SendfileMovesTheWholeFile) {
    ServerPtr srv;
    StreamPtr c, s;
    ASSERT_TRUE(pair(srv, c, s)) << strerror(errno);
    file_ = dir_ + "/data";
    int in = ::open(file_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 + i / 4096);
    ASSERT_EQ(ssize_t(content.size()), ::pwrite(in, content.data(), content.size(), 0));
    struct Reader {
        ISocketStream* s;
        std::string got;
        bool done = false;
    } rd{s.get(), std::string(content.size() - 100, '\0')};
    thread_create(
        [](void* p) -> void* {
            auto* r = static_cast<Reader*>(p);
            r->s->read(r->got.data(), r->got.size());
            r->done = true;
            return nullptr;
        },
        &rd);
    EXPECT_EQ(ssize_t(content.size() - 100), c->sendfile(in, 100, content.size() - 100));
    ASSERT_TRUE(zktest::run_until([&] { return rd.done; }));
    EXPECT_TRUE(rd.got == content.substr(100)) << "the bytes from the offset on, in order";
    ::close(in);
}

TEST_P(VariantTable, ConnectFailureAndAcceptedPeer) {
    ClientPtr cli(GetParam().kind->client());
    if (uds_) {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, cli->connect((dir_ + "/nobody").c_str()));
        EXPECT_EQ(ENOENT, errno);
        return;
    }
    DeadPort dead;
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, cli->connect(EndPoint(IPAddr(GetParam().where), dead.port)));
        EXPECT_TRUE(errno == ECONNREFUSED) << strerror(errno);
        EXPECT_TRUE(cap.has("Failed to connect to ")) << cap.all();
    }
    EndPoint ep;
    ServerPtr srv = listening(&ep);
    StreamPtr c(cli->connect(ep));
    ASSERT_TRUE(c);
    EndPoint peer, local;
    StreamPtr s(srv->accept(&peer));
    ASSERT_TRUE(s);
    ASSERT_EQ(0, c->getsockname(local));
    EXPECT_EQ(local, peer) << "accept reports the client's address";
}

// Sends `data` on `fd` (non-blocking) from the calling OS thread in bursts of `burst` bytes with
// a pause after each, as a server streams a large reply; then, with `fin`, ends its side.
void send_in_bursts(int fd, const std::string& data, size_t burst, int pause_us, bool fin) {
    for (size_t off = 0; off < data.size();) {
        size_t end = std::min(data.size(), off + burst);
        while (off < end) {
            ssize_t n = ::send(fd, data.data() + off, end - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                struct pollfd p = {fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else {
                ADD_FAILURE() << "send: " << strerror(errno);
                return;
            }
        }
        usleep(useconds_t(pause_us));
    }
    if (fin) ::shutdown(fd, SHUT_WR);
}

long voluntary_switches() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
}

int rcvlowat(ISocketStream* s) {
    int v = -1;
    socklen_t len = sizeof(v);
    s->getsockopt(SOL_SOCKET, SO_RCVLOWAT, &v, &len);
    return v;
}

// A whole read of a large count sleeps until much of its rest has come instead of waking for
// every burst of the peer (each wake-up a sleep and a switch of the reading vCPU's thread), with
// the same bytes, and the socket as it was afterwards: a mark left behind would hold up the next,
// smaller read (a reply's head) until its timeout. The end of the stream still ends the read at
// once, and a mark the caller set stays.
TEST_P(VariantTable, LargeReadsWaitForTheirRestNotForEveryBurst) {
    ServerPtr srv;
    StreamPtr c, s;
    ASSERT_TRUE(pair(srv, c, s)) << strerror(errno);
    c->timeout(5000000);
    const int peer = underlying_fd(s->get_underlying(0));
    ASSERT_GE(peer, 0);
    constexpr size_t BURST = 16 << 10;
    constexpr int BURSTS = 64;
    std::string data(BURST * BURSTS, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13 + i / 997);

    struct Case {
        const char* how;
        bool vector;
    };
    const bool edge_triggered = GetParam().kind->io_flags & INIT_IO_SOCKET_EDGE_TRIGGER;
    for (const Case& k : {Case{"read", false}, Case{"readv", true}}) {
        SCOPED_TRACE(k.how);
        std::string got(data.size(), '\0');
        std::thread writer(send_in_bursts, peer, std::cref(data), BURST, 300, false);
        long before = voluntary_switches();
        ssize_t n;
        if (k.vector) {
            struct iovec v[2] = {{got.data(), 100}, {got.data() + 100, got.size() - 100}};
            n = c->readv(v, 2);
        } else {
            n = c->read(got.data(), got.size());
        }
        long waits = voluntary_switches() - before;
        writer.join();
        ASSERT_EQ(ssize_t(data.size()), n) << strerror(errno);
        EXPECT_TRUE(got == data) << "the bytes, in order";
        // Unix-domain sockets report readiness whatever the mark: they wake per burst as before.
        // The edge-triggered poller sleeps in slices of a millisecond whatever its sockets do,
        // which this count cannot tell from the reader's own wake-ups.
        if (!uds_ && !edge_triggered) {
            EXPECT_LE(waits, BURSTS / 4) << "sleeps of the reader's thread for " << BURSTS << " bursts";
        }
        EXPECT_EQ(1, rcvlowat(c.get())) << "the kernel's default mark is back";
        // The next read is short: it must not wait for bytes that never come.
        ASSERT_EQ(5, ::send(peer, "after", 5, MSG_NOSIGNAL));
        char small[5];
        ASSERT_EQ(5, c->read(small, 5)) << strerror(errno);
        EXPECT_EQ("after", std::string(small, 5));
    }

    // A mark of the caller's own stays as it is.
    int mine = 2048;
    ASSERT_EQ(0, c->setsockopt(SOL_SOCKET, SO_RCVLOWAT, &mine, sizeof(mine)));
    {
        std::string got(data.size(), '\0');
        std::thread writer(send_in_bursts, peer, std::cref(data), BURST, 0, false);
        EXPECT_EQ(ssize_t(data.size()), c->read(got.data(), got.size()));
        writer.join();
        EXPECT_EQ(2048, rcvlowat(c.get()));
    }
    int one = 1;
    ASSERT_EQ(0, c->setsockopt(SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one)));

    // The peer ends its side after far fewer bytes than asked for: the read returns them at once
    // instead of waiting out its timeout for a mark that is never reached.
    std::string got(4 << 20, '\0');
    std::thread writer(send_in_bursts, peer, std::cref(data), BURST, 0, true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ssize_t(data.size()), c->read(got.data(), got.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "woken by the end of the stream";
    writer.join();
    EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
    EXPECT_EQ(1, rcvlowat(c.get()));
}

// The sockets of this process that a program it starts through exec would inherit.
std::vector<std::string> inheritable_sockets() {
    std::vector<std::string> out;
    for (int fd = 0; fd < 4096; fd++) {
        char link[64], target[128];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        int flags = ::fcntl(fd, F_GETFD);
        if (strncmp(target, "socket:", 7) == 0 && flags >= 0 && !(flags & FD_CLOEXEC)) {
            out.push_back(std::to_string(fd) + " " + target);
        }
    }
    return out;
}

// A listening socket that a started program kept open would make a dead server's socket file
// accept connections that nobody serves (and keep its port); a connection it kept would stay up.
TEST_P(VariantTable, NoSocketOutlivesExec) {
    EndPoint ep;
    ServerPtr loop = listening(&ep);
    ASSERT_TRUE(loop);
    HandlerLog log;
    loop->set_handler(ISocketServer::Handler(&log, &echo_handler));
    ASSERT_EQ(0, loop->start_loop(false));
    ClientPtr cli(GetParam().kind->client());
    StreamPtr looped(connect(cli.get(), ep));
    ASSERT_TRUE(looped) << strerror(errno);
    ASSERT_EQ(2, looped->write("hi", 2));
    char back[2];
    ASSERT_EQ(2, looped->read(back, 2)) << "the accept loop's stream is up";
    // The listening socket, the client's stream and the one the loop accepted.
    EXPECT_EQ(std::vector<std::string>{}, inheritable_sockets());
    looped.reset();
    ASSERT_TRUE(zktest::run_until([&] { return log.finished == 1; }));
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (const Kind& k : kKinds) {
        for (const char* w : {"127.0.0.1", "::1", "uds"}) out.push_back({&k, w});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, VariantTable, ::testing::ValuesIn(all_params()), param_name);

// ---------------------------------------------------------------------------------------------
// Edge-triggered

TEST_F(VariantTest, EdgeTriggeredNeedsItsPoller) {
    start(kKinds[0]);  // epoll, no poller
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(nullptr, new_et_tcp_socket_client());
    EXPECT_EQ(ENOSYS, errno);
    EXPECT_EQ(nullptr, new_et_tcp_socket_server());
    EXPECT_TRUE(cap.has("INIT_IO_SOCKET_EDGE_TRIGGER"));
    EXPECT_FALSE(et_poller_running());
}

TEST_F(VariantTest, EdgeTriggeredReadTimesOutAfterItsTimeout) {
    start(kKinds[1]);
    ASSERT_TRUE(et_poller_running());
    zknet::Listener l;
    ClientPtr cli(new_et_tcp_socket_client());
    StreamPtr s(cli->connect(l.endpoint));
    ASSERT_TRUE(s);
    int peer = l.accept_wait();
    ASSERT_GE(peer, 0);
    s->timeout(10000);
    char buf[4];
    auto t0 = std::chrono::steady_clock::now();
    zelkor::refresh_runtime_clock();  // the read's deadline must not start before t0
    errno = 0;
    EXPECT_EQ(-1, s->read(buf, 4));
    EXPECT_EQ(ETIMEDOUT, errno);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(9));
    EXPECT_LT(took, std::chrono::seconds(2));
    // A plain OS thread writes: the wake-up comes through the poller alone.
    s->timeout(2000000);
    std::thread writer([peer] {
        usleep(5000);
        ::write(peer, "wake", 4);
    });
    EXPECT_EQ(4, s->read(buf, 4));
    writer.join();
    ::close(peer);
}

// ---------------------------------------------------------------------------------------------
// io_uring

TEST_F(VariantTest, IouringFactoriesPickFixedFilesExactlyWhenSupported) {
    start(kKinds[3]);
    ClientPtr cli(new_iouring_tcp_client());
    ServerPtr srv(new_iouring_tcp_server());
    bool fixed = iouring_register_files_enabled();
    EXPECT_EQ(fixed, dynamic_cast<IouringFixedFileSocketClient*>(cli.get()) != nullptr);
    EXPECT_EQ(fixed, dynamic_cast<IouringFixedFileSocketServer*>(srv.get()) != nullptr);
    EXPECT_NE(nullptr, dynamic_cast<IouringSocketClient*>(cli.get()));
}

// Descriptors at or above the engine's slot count are not registered: their streams must name
// the descriptor, not a slot (which would fail with EBADF).
TEST_F(VariantTest, FixedFileStreamsAboveTheSlotRangeUseTheirDescriptor) {
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    start(kKinds[3]);  // the engine sizes its slot table by the limit at its start
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    if (IsSkipped()) return;
    if (!iouring_register_files_enabled()) GTEST_SKIP() << "this kernel has no registered files";
    unsigned slots = iouring_file_slots();
    ASSERT_GT(slots, 0u);
    ASSERT_LE(slots, 64u);

    EndPoint ep;
    ServerPtr srv(new_iouring_tcp_server());
    ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
    ASSERT_EQ(0, srv->listen(8));
    ASSERT_EQ(0, srv->getsockname(ep));
    ClientPtr cli(new_iouring_tcp_client());
    StreamPtr low_c(cli->connect(ep));
    ASSERT_TRUE(low_c);
    StreamPtr low_s(srv->accept());
    ASSERT_TRUE(low_s);
    EXPECT_TRUE(static_cast<IouringFixedFileSocketStream*>(low_s.get())->registered());

    // Fill the descriptor table past the slots, so that the next sockets land above them.
    std::vector<int> fillers;
    for (;;) {
        int d = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(d, 0);
        fillers.push_back(d);
        if (unsigned(d) >= slots + 1) break;
    }
    StreamPtr c(cli->connect(ep));
    ASSERT_TRUE(c) << strerror(errno);
    StreamPtr s(srv->accept());
    ASSERT_TRUE(s);
    auto* hs = static_cast<IouringFixedFileSocketStream*>(s.get());
    EXPECT_GE(hs->fd, int(slots));
    EXPECT_FALSE(hs->registered());
    EXPECT_FALSE(static_cast<IouringFixedFileSocketStream*>(c.get())->registered());
    ASSERT_EQ(5, c->write("above", 5));
    char buf[5];
    ASSERT_EQ(5, s->read(buf, 5)) << strerror(errno);
    EXPECT_EQ(std::string("above"), std::string(buf, 5));
    ASSERT_EQ(3, low_c->write("low", 3));
    ASSERT_EQ(3, low_s->read(buf, 3)) << "registered streams keep working beside them";
    // Close of a registered stream releases its slot, so the peer sees the end at once.
    EXPECT_EQ(0, low_s->close());
    low_c->timeout(2000000);
    EXPECT_EQ(0, low_c->read(buf, 1));
    for (int d : fillers) ::close(d);
}

// ---------------------------------------------------------------------------------------------
// Zero-copy

TEST_F(VariantTest, ZeroCopyCountsSendsAndNeverWaitsForAFailedOne) {
    start(kKinds[4]);
    EndPoint ep;
    ServerPtr srv(new_zerocopy_tcp_server());
    ASSERT_TRUE(srv);
    ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
    ASSERT_EQ(0, srv->listen(8));
    ASSERT_EQ(0, srv->getsockname(ep));
    ClientPtr cli(new_zerocopy_tcp_client());
    StreamPtr c(cli->connect(ep));
    ASSERT_TRUE(c);
    StreamPtr s(srv->accept());
    ASSERT_TRUE(s);
    auto* zc = static_cast<ZeroCopySocketStream*>(c.get());
    ASSERT_TRUE(zc->zerocopy()) << "TCP sockets take SO_ZEROCOPY";
    EXPECT_TRUE(static_cast<ZeroCopySocketStream*>(s.get())->zerocopy()) << "so do accepted ones";
    EXPECT_EQ(0u, zc->send_counter());
    std::string block(65536, 'z');
    char sink[65536];
    for (uint32_t i = 1; i <= 5; i++) {
        ASSERT_EQ(ssize_t(block.size()), c->send(block.data(), block.size()));
        EXPECT_EQ(i, zc->send_counter()) << "one number per send";
        ASSERT_EQ(ssize_t(block.size()), s->read(sink, block.size()));
    }
    struct iovec v[2] = {{block.data(), 10}, {block.data(), 20}};
    ASSERT_EQ(30, c->writev(v, 2));
    EXPECT_EQ(6u, zc->send_counter());
    ASSERT_EQ(30, s->read(sink, 30));
    EXPECT_EQ(0, c->send(block.data(), 0));
    EXPECT_EQ(6u, zc->send_counter()) << "a send of no bytes takes no number";

    // The peer goes: sends fail, take no number, and return without waiting for a notification
    // the kernel will never send (a send that waited would end only at the timeout, ETIMEDOUT).
    s.reset();
    c->timeout(3000000);
    uint32_t before = zc->send_counter();
    uint32_t ok = 0;
    ssize_t r = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = c->send(block.data(), 100);
        if (r >= 0) {
            ok++;
            zktest::run_until([] { return false; }, 2);
        }
    }
    EXPECT_EQ(-1, r);
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(before + ok, zc->send_counter());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(VariantTest, ZeroCopyOverUnixDomainSocketsCopies) {
    start(kKinds[4]);
    sock_ = dir_ + "/z.sock";
    ServerPtr srv(new_uds_server(true));
    ASSERT_EQ(0, srv->bind(sock_.c_str()));
    ASSERT_EQ(0, srv->listen(4));
    ClientPtr cli(new_zerocopy_tcp_client());
    StreamPtr c(cli->connect(sock_.c_str()));
    ASSERT_TRUE(c);
    auto* zc = static_cast<ZeroCopySocketStream*>(c.get());
    EXPECT_FALSE(zc->zerocopy()) << "Unix-domain sockets refuse SO_ZEROCOPY";
    c->timeout(2000000);
    ASSERT_EQ(3, c->write("uds", 3)) << "sent by copy rather than waiting for a confirmation";
    EXPECT_EQ(0u, zc->send_counter());
    StreamPtr s(srv->accept());
    char buf[3];
    ASSERT_EQ(3, s->read(buf, 3));
}

struct ReleaseRow {
    const char* release;
    bool available;
};

TEST(ZeroCopyKernelGate, IsAFunctionOfTheReleaseString) {
    const ReleaseRow rows[] = {
        {"4.15", true},          {"4.15.0-20-generic", true}, {"4.14.336", false}, {"4.9.0-19-amd64", false},
        {"3.10.0-1160.el7", false}, {"5.4.0", true},          {"6.1.0-13-amd64", true}, {"10.0", true},
        {"", false},             {"linux", false},
    };
    for (const ReleaseRow& r : rows) EXPECT_EQ(r.available, zerocopy_available_in(r.release)) << r.release;
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    EXPECT_EQ(zerocopy_available_in(u.release), zerocopy_available()) << "the running kernel goes the same way";
}

// ---------------------------------------------------------------------------------------------
// SMC: the failure paths everywhere, whatever the kernel

TEST(SmcProtocol, FollowsTheAddressFamily) {
    EXPECT_EQ(1, smc_protocol(AF_INET6));
    EXPECT_EQ(0, smc_protocol(AF_INET));
    EXPECT_EQ(0, smc_protocol(AF_UNSPEC));
}

TEST_F(VariantTest, SmcFailurePaths) {
    start(kKinds[5]);
    ServerPtr srv(new_smc_socket_server());
    errno = 0;
    EXPECT_EQ(-1, srv->bind("/tmp/never.sock"));
    EXPECT_EQ(ENOSYS, errno) << "SMC has no Unix-domain form";
    std::string why;
    if (!smc_missing(&why)) GTEST_SKIP() << "AF_SMC exists here: the table above runs its data path";
    ClientPtr cli(new_smc_socket_client());
    for (const char* addr : {"127.0.0.1", "::1"}) {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, cli->connect(EndPoint(IPAddr(addr), 9)));
        EXPECT_EQ(EAFNOSUPPORT, errno) << addr;
        EXPECT_TRUE(cap.has("failed to create socket fd")) << cap.all();
        errno = 0;
        EXPECT_EQ(-1, srv->bind(EndPoint(IPAddr(addr), 0)));
        EXPECT_EQ(EAFNOSUPPORT, errno) << addr;
    }
}

}  // namespace

}  // namespace socket_variants_test
