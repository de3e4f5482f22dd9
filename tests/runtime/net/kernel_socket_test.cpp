// Kernel socket streams, clients and servers over loopback TCP (IPv4, IPv6) and Unix-domain
// sockets in a temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "runtime/net/basic_socket.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/socket.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/net/net_fixture.h"

namespace kernel_socket_test {

using namespace zelkor;
using namespace zelkor::net;
using zknet::DeadPort;
using zknet::Listener;
using zktest::LogCapture;
using zknet::to_text;

namespace {

// What handlers saw, shared with the test body.
struct HandlerLog {
    // Counted on entry, and `finished` on the way out, so started 1 with finished 0 means that a
    // handler is still running.
    int started = 0;
    int finished = 0;
    // The timeout of the stream as the handler received it, recorded before any data is read.
    uint64_t timeout = 0;
    // Set when the peer's credentials are this process's own user and pid; the Unix-domain case is
    // the one that checks it.
    bool cred_ok = false;
    bool block = true;  // echo until the peer ends; false: return at once
};

// Serves one connection. It records what the stream looks like on entry, then echoes until the
// peer ends, an error occurs or a write falls short. `ctx` is the HandlerLog given to set_handler,
// held as a bare pointer, so the log must outlive every handler that is still running.
int echo_handler(void* ctx, ISocketStream* s) {
    auto* log = static_cast<HandlerLog*>(ctx);
    log->started++;
    log->timeout = s->timeout();
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (s->getsockopt(SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        // Client and server live in the same process, so the peer's uid and pid must equal our
        // own.
        log->cred_ok = cred.uid == getuid() && cred.pid == getpid();
    }
    char buf[4096];
    while (log->block) {
        // recv returns as soon as some bytes are there. A read of the full buffer would wait for
        // 4096 bytes and never answer a short message such as "ping" while the peer keeps the
        // connection open.
        ssize_t n = s->recv(buf, sizeof(buf));
        if (n <= 0 || s->write(buf, size_t(n)) != n) break;
    }
    log->finished++;
    return 0;
}

using ServerPtr = std::unique_ptr<ISocketServer>;
using StreamPtr = std::unique_ptr<ISocketStream>;
using ClientPtr = std::unique_ptr<ISocketClient>;

// Common helpers for the tests below. The servers it makes are bound and listening but not yet
// accepting: a test must call start_loop or accept itself.
class KernelSocketTest : public zknet::NetTest {
protected:
    // A listening server on `where` ("uds" for a socket file in the test directory) with the echo
    // handler; `target` receives what a client connects to.
    ServerPtr echo_server(const std::string& where, HandlerLog* log, std::string* uds_path, EndPoint* ep) {
        // The argument true asks for autoremove, so the server deletes its socket file when it is
        // destroyed.
        ServerPtr srv(where == "uds" ? new_uds_server(true) : new_tcp_socket_server());
        if (where == "uds") {
            *uds_path = path("echo.sock");
            EXPECT_EQ(0, srv->bind(uds_path->c_str()));
        } else {
            // Port 0 lets the kernel pick a free port, which getsockname then reports to the
            // caller through `ep`.
            EXPECT_EQ(0, srv->bind(EndPoint(IPAddr(where.c_str()), 0)));
            EXPECT_EQ(0, srv->getsockname(*ep));
        }
        EXPECT_EQ(0, srv->listen(16));
        srv->set_handler(ISocketServer::Handler(log, &echo_handler));
        return srv;
    }
    // A client stream connected to `l`; *peer receives the accepted end (a blocking socket).
    StreamPtr connect_to(Listener& l, int* peer) {
        ClientPtr cli(new_tcp_socket_client());
        // The client is destroyed on return while the stream lives on, so a stream must not depend
        // on its client. If the connect fails, the stream is null and *peer is -1. The caller owns
        // *peer and has to close it.
        StreamPtr s(cli->connect(l.endpoint));
        *peer = s ? l.accept_wait() : -1;
        return s;
    }
};

class EchoOverEachFamily : public KernelSocketTest, public ::testing::WithParamInterface<const char*> {};

// Runs one full exchange per family: connect, echo, compare names and timeouts, close. The
// parameter is the address to bind, or "uds" for a socket file.
TEST_P(EchoOverEachFamily, ConnectAcceptHandle) {
    std::string where = GetParam();
    HandlerLog log;
    std::string uds;
    EndPoint ep;
    ServerPtr srv = echo_server(where, &log, &uds, &ep);
    // Differs from the client's 3000000 below, so a timeout that came from the wrong side would be
    // noticed.
    srv->set_timeout(7777777);
    // With false the loop runs in the background and the call returns; with true it would block
    // here until the loop is stopped.
    ASSERT_EQ(0, srv->start_loop(false));

    ClientPtr cli(where == "uds" ? new_uds_client() : new_tcp_socket_client());
    cli->set_timeout(3000000);
    StreamPtr s(where == "uds" ? cli->connect(uds.c_str()) : cli->connect(ep));
    ASSERT_TRUE(s) << strerror(errno);
    EXPECT_EQ(3000000u, s->timeout()) << "the client's timeout becomes the stream's";
    std::string msg(100000, 'm');
    // The pattern repeats every 23 bytes, which does not divide the handler's 4096-byte buffer:
    // 4096 = 178 * 23 + 2. A lost or repeated buffer would therefore shift the letters by two and
    // show in the comparison.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = char('a' + i % 23);
    ASSERT_EQ(ssize_t(msg.size()), s->write(msg.data(), msg.size()));
    std::string back(msg.size(), '\0');
    ASSERT_EQ(ssize_t(back.size()), s->read(back.data(), back.size()));
    EXPECT_EQ(msg, back);
    // Can be read only after the echo has come back, which proves that the handler has already
    // recorded its timeout.
    EXPECT_EQ(7777777u, log.timeout) << "the handler's stream has the server's timeout";

    if (where == "uds") {
        struct stat st;
        ASSERT_EQ(0, ::lstat(uds.c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 0777) << "socket files are private to their user";
        EXPECT_TRUE(log.cred_ok) << "the handler sees the peer's credentials";
        char name[128];
        // For a Unix-domain stream the peer's name is the path the client connected to.
        ASSERT_EQ(0, s->getpeername(name, sizeof(name)));
        EXPECT_EQ(uds, std::string(name));
    } else {
        EndPoint peer, local;
        ASSERT_EQ(0, s->getpeername(peer));
        ASSERT_EQ(0, s->getsockname(local));
        EXPECT_EQ(ep, peer);
        EXPECT_EQ(ep.addr, local.addr);
        // The client named no local port, so the kernel must have assigned one.
        EXPECT_NE(0, local.port);
    }
    s.reset();  // the handler sees the end of the stream and returns
    ASSERT_TRUE(zktest::run_until([&] { return log.finished == 1; }));
    // Destroyed only after the handler has finished; the destructor is what removes the socket
    // file checked next.
    srv.reset();
    if (where == "uds") {
        EXPECT_NE(0, ::access(uds.c_str(), F_OK)) << "autoremove deletes the socket file";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, EchoOverEachFamily, ::testing::Values("127.0.0.1", "::1", "uds"));

// Walks one stream through its limits in order: an idle read with zero and short timeouts, a read
// cut short by the end of the stream, and calls after close. The order matters, since each stage
// uses up the state of the connection.
TEST_F(KernelSocketTest, StreamEdgeCases) {
    Listener l;
    int peer;
    StreamPtr s = connect_to(l, &peer);
    ASSERT_TRUE(s);
    ASSERT_GE(peer, 0);
    int fd = static_cast<KernelSocketStream*>(s.get())->fd;
    // A kernel socket has no stream beneath it, so the lowest level asked for and the highest give
    // the same descriptor.
    EXPECT_EQ(fd, underlying_fd(s->get_underlying(0)));
    EXPECT_EQ(fd, underlying_fd(s->get_underlying(~uint64_t(0))));

    char buf[10];
    // Zero means do not wait at all: with nothing to read, the call must fail at once with
    // ETIMEDOUT.
    s->timeout(0);
    errno = 0;
    EXPECT_EQ(-1, s->read(buf, sizeof(buf))) << "timeout 0 on an idle socket";
    EXPECT_EQ(ETIMEDOUT, errno);
    s->timeout(20000);
    errno = 0;
    EXPECT_EQ(-1, s->recv(buf, sizeof(buf)));
    EXPECT_EQ(ETIMEDOUT, errno);

    // The largest value stands for no time limit, so the read below can end only by data or by the
    // end of the stream.
    s->timeout(~uint64_t(0));
    // A separate system thread, so its sleep and its blocking calls on the raw descriptor do not
    // hold up the thread on which the stream waits. The delay makes it likely that read is already
    // waiting when the four bytes arrive.
    std::thread t([peer] {
        usleep(5000);
        ::write(peer, "four", 4);
        ::close(peer);
    });
    // Ten bytes are asked for and four arrive before the peer closes. read keeps waiting for the
    // rest until the end of the stream, then returns 4; the next call returns 0.
    EXPECT_EQ(4, s->read(buf, sizeof(buf))) << "short only at end of stream";
    EXPECT_EQ(0, s->read(buf, sizeof(buf)));
    t.join();

    EXPECT_EQ(0, s->close());
    EXPECT_EQ(0, s->close()) << "the second close returns 0";
    errno = 0;
    // Must fail with EBADF and not reach the old descriptor number, which the kernel may have
    // given to another file by now.
    EXPECT_EQ(-1, s->write("x", 1));
    EXPECT_EQ(EBADF, errno) << "a closed stream serves only to be deleted";
}

// A whole transfer that fails part-way reports what it moved: dropping those bytes would let
// the next read return later bytes as if they followed on.
TEST_F(KernelSocketTest, WholeTransfersReportWhatMovedBeforeAFailure) {
    Listener l;
    int peer;
    StreamPtr s = connect_to(l, &peer);
    ASSERT_TRUE(s);
    ASSERT_GE(peer, 0);
    // Bounds each wait for bytes that never come; without a limit the short transfers below would
    // hang.
    s->timeout(50000);
    char buf[16];
    ASSERT_EQ(4, ::write(peer, "abcd", 4));
    errno = 0;
    // Ten bytes are wanted and four are there. The result is 4, not -1, and errno says why it
    // stopped, so callers must compare the count with what they asked for.
    EXPECT_EQ(4, s->read(buf, 10)) << "read";
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ("abcd", std::string(buf, 4));
    ASSERT_EQ(6, ::write(peer, "efghij", 6));
    // Continues exactly after "abcd": nothing from the failed read is lost or delivered twice.
    EXPECT_EQ(6, s->read(buf, 6));
    EXPECT_EQ("efghij", std::string(buf, 6));
    ASSERT_EQ(3, ::write(peer, "xyz", 3));
    // The two entries cover adjacent parts of buf: "xy" fills the first and "z" starts the second,
    // so the three bytes read as one string.
    struct iovec two[2] = {{buf, 2}, {buf + 2, 8}};
    EXPECT_EQ(3, s->readv(two, 2)) << "readv";
    EXPECT_EQ("xyz", std::string(buf, 3));
    // The peer reads nothing: a large write fills both buffers and times out part-way.
    std::string big(8 << 20, 'w');
    errno = 0;
    ssize_t w = s->write(big.data(), big.size());
    EXPECT_GT(w, 0) << "write";
    EXPECT_LT(w, ssize_t(big.size()));
    EXPECT_EQ(ETIMEDOUT, errno);
    ::close(peer);
}

TEST_F(KernelSocketTest, UnixSocketFileIsBornPrivate) {
    // With a mask of 0 the kernel takes no permission away from a new file, so the 0600 found
    // below must be the work of bind itself.
    mode_t old = umask(0);
    ServerPtr srv(new_uds_server(true));
    int rc = srv->bind(path("private.sock").c_str());
    // Restored before the assertion: a failed ASSERT leaves the test at once, and the mask applies
    // to the whole process.
    umask(old);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, ::lstat(path("private.sock").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(KernelSocketTest, VectorsAndTheirCallersArrays) {
    Listener l;
    int peer;
    StreamPtr s = connect_to(l, &peer);
    ASSERT_TRUE(s);
    // More than 8 entries take the heap path.
    std::string data(12 * 5, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char('A' + i % 26);
    struct iovec w[12];
    // Twelve entries of 5 bytes over one buffer, so the data is sent in order only if the entries
    // are taken in order.
    for (int i = 0; i < 12; i++) w[i] = {data.data() + i * 5, 5};
    struct iovec saved[12];
    // A transfer that resumes part-way has to advance pointers and lengths; this copy shows
    // whether that was done in the caller's own entries.
    memcpy(saved, w, sizeof(w));
    ASSERT_EQ(60, s->writev(w, 12));
    EXPECT_EQ(0, memcmp(saved, w, sizeof(w))) << "writev leaves the caller's array alone";
    char back[60];
    // MSG_WAITALL makes the blocking recv collect all 60 bytes even if they arrive in pieces.
    ASSERT_EQ(60, ::recv(peer, back, 60, MSG_WAITALL));
    ASSERT_EQ(60, ::send(peer, back, 60, 0));
    char r[60];
    struct iovec rv[12];
    for (int i = 0; i < 12; i++) rv[i] = {r + i * 5, 5};
    // The bytes are scattered over twelve pieces of r, which lie side by side, so one comparison
    // checks both content and order.
    EXPECT_EQ(60, s->readv(rv, 12));
    EXPECT_EQ(data, std::string(r, 60));
    ::close(peer);
}

TEST_F(KernelSocketTest, WriteToClosedPeerIsEpipe) {
    Listener l;
    int peer;
    StreamPtr s = connect_to(l, &peer);
    ASSERT_TRUE(s);
    ::close(peer);
    std::string data(4096, 'w');
    ssize_t r = 0;
    // The first writes after the peer's close can still succeed, because the kernel takes bytes
    // before the peer's reset comes back. The loop repeats until a write fails, at most 100 times.
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = s->write(data.data(), data.size());
        // The condition is never true, so this is just a short pause that gives the reset time to
        // arrive.
        if (r >= 0) zktest::run_until([] { return false; }, 2);
    }
    EXPECT_EQ(-1, r);
    EXPECT_EQ(EPIPE, errno);
    // Every later call must report EPIPE too. The default action of SIGPIPE would end the process
    // before these checks.
    EXPECT_EQ(-1, s->send(data.data(), 10));
    EXPECT_EQ(EPIPE, errno);
}

// Sends more than the socket buffers hold to a reader that starts late, so sendfile has to wait
// longer than the stream's timeout and must still finish.
TEST_F(KernelSocketTest, SendfileIsNotBoundByTheTimeout) {
    Listener l;
    int peer;
    StreamPtr s = connect_to(l, &peer);
    ASSERT_TRUE(s);
    std::string file = path("big");
    int in = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const size_t size = 8 << 20;
    // Gives the file its 8 MiB without writing any data; the new bytes read as zeros.
    ASSERT_EQ(0, ::ftruncate(in, off_t(size)));
    size_t got = 0;
    std::thread reader([&] {
        usleep(100000);  // far beyond the stream's timeout
        char buf[65536];
        ssize_t n;
        while (got < size && (n = ::read(peer, buf, sizeof(buf))) > 0) got += size_t(n);
    });
    s->timeout(1000);
    EXPECT_EQ(ssize_t(size), s->sendfile(in, 0, size));
    // Must come before `got` is read: the reader thread writes it without a lock, and the join is
    // what makes its final value visible here.
    reader.join();
    EXPECT_EQ(size, got);
    ::close(in);
    ::close(peer);
}

// Each failed connect must return null, with the cause in errno. The cases are a refused port, a
// missing socket file, a path that is too long, and an option that the kernel rejects.
TEST_F(KernelSocketTest, ConnectFailures) {
    ClientPtr cli(new_tcp_socket_client());
    DeadPort dead;
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, cli->connect(EndPoint(IPAddr("127.0.0.1"), dead.port)));
        EXPECT_EQ(ECONNREFUSED, errno);
        // On Linux, 111 is the number of ECONNREFUSED.
        EXPECT_TRUE(cap.has("Failed to connect to 127.0.0.1:" + std::to_string(dead.port) + " errno=111"));
    }
    ClientPtr uds(new_uds_client());
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, uds->connect(path("nobody").c_str()));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_TRUE(cap.has("Failed to connect to 0.0.0.0:0 "));
    }
    // Linux has room for 108 bytes in a socket address path, so 200 cannot fit. The path must be
    // refused, since a truncated one would name a different file.
    std::string longpath(200, 'x');
    errno = 0;
    EXPECT_EQ(nullptr, uds->connect(longpath.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    {
        // A recorded option that the kernel refuses fails every connect.
        int one = 1;
        // Returns 0 even though the option is invalid: the client has no socket yet, so the option
        // is only stored and first reaches the kernel in connect.
        ASSERT_EQ(0, cli->setsockopt(SOL_SOCKET, 0x7fff, &one, sizeof(one)));
        Listener l;
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(nullptr, cli->connect(l.endpoint));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(cap.has("Failed to setsockopt "));
        // The options are applied before the connection is made, so the listener must have nothing
        // queued.
        EXPECT_LT(l.accept_now(), 0) << "nothing connected";
    }
}

TEST_F(KernelSocketTest, ClientOptionsReachEverySocket) {
    Listener l;
    ClientPtr cli(new_tcp_socket_client());
    int size = 32768, off = 0;
    ASSERT_EQ(0, cli->setsockopt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
    // Two connects from one client, because a recorded option must be applied to each new socket
    // and not used up by the first.
    for (int i = 0; i < 2; i++) {
        StreamPtr s(cli->connect(l.endpoint));
        ASSERT_TRUE(s);
        int got = 0;
        socklen_t len = sizeof(got);
        ASSERT_EQ(0, s->getsockopt(SOL_SOCKET, SO_RCVBUF, &got, &len));
        // 32768 was set, so 65536 is read back.
        EXPECT_EQ(2 * size, got) << "the kernel doubles what was set";
        // getsockopt also writes to the length, so it is set again before each call.
        len = sizeof(off);
        ASSERT_EQ(0, s->getsockopt(IPPROTO_TCP, TCP_NODELAY, &off, &len));
        EXPECT_EQ(1, off) << "TCP sockets are made with TCP_NODELAY";
        ::close(l.accept_wait());
    }
}

// Gives the local address and port of a stream by value, for use inside comparisons; `s` must not
// be null.
EndPoint local_of(ISocketStream* s) {
    EndPoint ep;
    s->getsockname(ep);
    return ep;
}

// Covers the order of choice for the local address: a given endpoint of the right family comes
// first, then the client's own list, then the kernel's choice. An endpoint of the other family
// counts as not given.
TEST_F(KernelSocketTest, LocalAddressSelection) {
    Listener l;
    ClientPtr plain(new_tcp_socket_client());
    EndPoint other_family(IPAddr("::1"), 0);
    StreamPtr s(plain->connect(l.endpoint, &other_family));
    ASSERT_TRUE(s) << "a local endpoint of the other family is ignored";
    EXPECT_EQ(IPAddr("127.0.0.1"), local_of(s.get()).addr);
    EndPoint same(IPAddr("127.0.0.5"), 0);
    s.reset(plain->connect(l.endpoint, &same));
    ASSERT_TRUE(s);
    EXPECT_EQ(IPAddr("127.0.0.5"), local_of(s.get()).addr);

    IPAddr locals[] = {IPAddr("127.0.0.2"), IPAddr("127.0.0.3")};
    ClientPtr listed(new_tcp_socket_client(locals, 2));
    std::set<std::string> seen;
    // Enough rounds for both addresses to turn up. If the pick were an even random one, a run
    // would miss one of them with a chance of 2 / 2^24, about one in 8 million.
    for (int i = 0; i < 24; i++) {
        // The IPv6 endpoint is ignored here as well, which leaves the choice to the list.
        s.reset(listed->connect(l.endpoint, &other_family));
        ASSERT_TRUE(s);
        IPAddr a = local_of(s.get()).addr;
        ASSERT_TRUE(a == locals[0] || a == locals[1]) << to_text(local_of(s.get()));
        // The port is set to 0 so that the set counts addresses; the kernel's varying ports would
        // make every entry different.
        seen.insert(to_text(EndPoint(a, 0)));
        ::close(l.accept_wait());
    }
    EXPECT_EQ(2u, seen.size()) << "each connect binds one of the listed addresses";
    s.reset(listed->connect(l.endpoint, &same));
    ASSERT_TRUE(s);
    EXPECT_EQ(IPAddr("127.0.0.5"), local_of(s.get()).addr) << "a given local endpoint of the same family wins";
    s.reset();

    LogCapture cap;
    // Taken from a block reserved for documentation, so no local interface should hold it and the
    // bind must fail.
    EndPoint foreign(IPAddr("192.0.2.123"), 0);
    errno = 0;
    EXPECT_EQ(nullptr, plain->connect(l.endpoint, &foreign));
    EXPECT_EQ(EADDRNOTAVAIL, errno);
    EXPECT_TRUE(cap.has("fail to bind socket "));
    // Some connects above were never accepted. This empties the listener's queue until accept_now
    // has nothing left to give.
    while (true) {
        int c = l.accept_now();
        if (c < 0) break;
        ::close(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Unix-domain socket files

enum class Leftover { none, stale_socket, regular_file, live_server, symlink_to_stale };

// One case: what already lies at the path, whether the server may remove it, and how bind must
// end.
struct AutoremoveRow {
    Leftover leftover;
    bool autoremove;
    int result;  // 0 or the errno of the failed bind
    const char* why;
};

const AutoremoveRow kAutoremoveRows[] = {
    {Leftover::none, true, 0, "nothing there"},
    {Leftover::stale_socket, true, 0, "a stale socket file is removed first"},
    {Leftover::stale_socket, false, EADDRINUSE, "without autoremove it stays in the way"},
    {Leftover::regular_file, true, EADDRINUSE, "a regular file is never removed"},
    {Leftover::live_server, true, EADDRINUSE, "a live server's socket survives"},
    {Leftover::symlink_to_stale, true, EADDRINUSE, "a symbolic link is not a socket"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AutoremoveRow. Failures then show the reason and not the raw bytes of the row.
void PrintTo(const AutoremoveRow& r, std::ostream* os) { *os << r.why; }

class Autoremove : public KernelSocketTest, public ::testing::WithParamInterface<AutoremoveRow> {};

// Puts the leftover in place, notes its inode, binds a second server over it and checks the
// outcome. Where bind must fail, the file at the path has to be the same one as before.
TEST_P(Autoremove, BindOverLeftovers) {
    const AutoremoveRow& row = GetParam();
    std::string p = path("a.sock");
    ServerPtr live;
    // Binding creates the socket file and closing the descriptor does not delete it, which leaves
    // a file with no server behind it. The lambda returns void because ASSERT needs that; a
    // failure leaves the lambda, not the test.
    auto stale_at = [](const std::string& where) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un;
        fill_uds_path(&un, where.c_str(), 0);
        ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&un), sizeof(un)));
        ::close(s);
    };
    switch (row.leftover) {
        case Leftover::none: break;
        case Leftover::stale_socket: stale_at(p); break;
        case Leftover::regular_file: ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); break;
        case Leftover::live_server:
            // Made without autoremove and listening but with no accept loop: the kernel completes
            // connections into the backlog, which is all that a client needs to connect.
            live.reset(new_uds_server(false));
            ASSERT_EQ(0, live->bind(p.c_str()));
            ASSERT_EQ(0, live->listen(8));
            break;
        case Leftover::symlink_to_stale:
            stale_at(path("target.sock"));
            // The path itself is a link here. Following it would find a stale socket, so the row
            // passes only if the link is examined and not its target.
            ASSERT_EQ(0, ::symlink(path("target.sock").c_str(), p.c_str()));
            break;
    }
    // Zeroed because lstat fails when nothing is there; the inode is compared only in rows where a
    // file is in the way.
    struct stat before = {};
    ::lstat(p.c_str(), &before);

    ServerPtr srv(new_uds_server(row.autoremove));
    LogCapture cap;
    errno = 0;
    int r = srv->bind(p.c_str());
    if (row.result == 0) {
        EXPECT_EQ(0, r) << row.why << ": " << strerror(errno);
    } else {
        EXPECT_EQ(-1, r) << row.why;
        EXPECT_EQ(row.result, errno) << row.why;
        // The message has to name the path, so that a log shows which file blocked the server.
        EXPECT_TRUE(cap.has("failed to bind to '" + p + "' ")) << row.why;
        struct stat after = {};
        ASSERT_EQ(0, ::lstat(p.c_str(), &after)) << row.why;
        EXPECT_EQ(before.st_ino, after.st_ino) << row.why << ": the file in the way is untouched";
    }
    if (live) {
        ClientPtr cli(new_uds_client());
        StreamPtr s(cli->connect(p.c_str()));
        EXPECT_TRUE(s) << "the live server still takes connections";
        s.reset();
        // The client has already connected and closed. The connection still waits in the backlog,
        // so accept returns it without a second party.
        std::unique_ptr<ISocketStream> acc(live->accept());
        EXPECT_TRUE(acc);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Autoremove, ::testing::ValuesIn(kAutoremoveRows));

// A path alone does not prove ownership. The server must delete the file only while it is still
// the one its own bind created, so the test swaps the file for another socket and then for a
// regular file.
TEST_F(KernelSocketTest, TeardownRemovesOnlyItsOwnSocketFile) {
    std::string p = path("own.sock");
    {
        ServerPtr keep(new_uds_server(false));
        ASSERT_EQ(0, keep->bind(p.c_str()));
    }
    EXPECT_EQ(0, ::access(p.c_str(), F_OK)) << "without autoremove the file stays";
    ::unlink(p.c_str());
    {
        ServerPtr srv(new_uds_server(true));
        ASSERT_EQ(0, srv->bind(p.c_str()));
    }
    EXPECT_NE(0, ::access(p.c_str(), F_OK)) << "with autoremove the file goes";
    {
        // The bound file was replaced meanwhile: the replacement is someone else's.
        ServerPtr srv(new_uds_server(true));
        ASSERT_EQ(0, srv->bind(p.c_str()));
        ::unlink(p.c_str());
        // Without autoremove, so if the file disappears, the first server's teardown must have
        // removed it.
        ServerPtr other(new_uds_server(false));
        ASSERT_EQ(0, other->bind(p.c_str()));
        srv.reset();
        EXPECT_EQ(0, ::access(p.c_str(), F_OK)) << "another server's socket at the same path stays";
        ::unlink(p.c_str());
        srv.reset(new_uds_server(true));
        ASSERT_EQ(0, srv->bind(p.c_str()));
        ::unlink(p.c_str());
        ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        srv.reset();
        EXPECT_EQ(0, ::access(p.c_str(), F_OK)) << "a regular file at the path stays";
    }
}

// ---------------------------------------------------------------------------------------------
// Accept and the accept loop

TEST_F(KernelSocketTest, AcceptReportsThePeerAndClosesWhatItCannotSetUp) {
    // The first server records an option that works on its listening socket and fails on every
    // accepted one, which forces accept down its error path after a descriptor already exists.
    ServerPtr srv(new_tcp_socket_server());
    int one = 1;
    // Accepted sockets are already bound, and the kernel refuses IPV6_V6ONLY on them.
    ASSERT_EQ(0, srv->setsockopt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)));
    ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("::1"), 0)));
    ASSERT_EQ(0, srv->listen(8));
    int got = 0;
    socklen_t len = sizeof(got);
    // The option did take effect on the listening socket, so the later failure comes from applying
    // it to the accepted one.
    ASSERT_EQ(0, srv->getsockopt(IPPROTO_IPV6, IPV6_V6ONLY, &got, &len));
    EXPECT_EQ(1, got);
    EndPoint ep;
    ASSERT_EQ(0, srv->getsockname(ep));
    ClientPtr cli(new_tcp_socket_client());
    StreamPtr c(cli->connect(ep));
    ASSERT_TRUE(c);
    // Taken after the client connected: its descriptor is counted, while the connection waiting in
    // the backlog has none on the server side yet.
    int fds = zktest::count_fds();
    {
        LogCapture cap;
        errno = 0;
        EndPoint peer;
        // The kernel hands over the connection, but repeating the recorded option on it fails.
        // accept must then close it and return null with the errno of the failed option.
        EXPECT_EQ(nullptr, srv->accept(&peer));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_TRUE(cap.has("Failed to setsockopt "));
    }
    EXPECT_EQ(fds, zktest::count_fds()) << "the accepted descriptor is closed";
    char b;
    EXPECT_EQ(0, c->read(&b, 1)) << "the peer sees the connection closed";

    // A new server, because the first one would repeat its recorded option on every connection.
    ServerPtr ok(new_tcp_socket_server());
    ASSERT_EQ(0, ok->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
    ASSERT_EQ(0, ok->listen(8));
    ASSERT_EQ(0, ok->getsockname(ep));
    c.reset(cli->connect(ep));
    ASSERT_TRUE(c);
    EndPoint peer;
    StreamPtr a(ok->accept(&peer));
    ASSERT_TRUE(a);
    // What accept reports as the peer is the client's own local endpoint, port included.
    EXPECT_EQ(local_of(c.get()), peer);
    EXPECT_EQ(~uint64_t(0), a->timeout()) << "accept does not hand out the server's timeout";
    {
        LogCapture cap;
        // Unlike a client, a server already has a socket here, so the option is tried at once and
        // the refusal is returned to the caller.
        EXPECT_EQ(-1, ok->setsockopt(SOL_SOCKET, 0x7fff, &one, sizeof(one)));
        EXPECT_TRUE(cap.has("failed to setsockopt for fd "));
    }
    c.reset(cli->connect(ep));
    a.reset(ok->accept());
    EXPECT_TRUE(a) << "the refused option was not recorded";
}

// Takes one server through start, a refused second start, stop and restart, and uses the handler
// counters to tell whether a loop was taking connections at each stage.
TEST_F(KernelSocketTest, LoopStartStopRestart) {
    HandlerLog log;
    log.block = false;  // the handler returns at once
    std::string uds;
    EndPoint ep;
    ServerPtr srv = echo_server("127.0.0.1", &log, &uds, &ep);
    ASSERT_EQ(0, srv->start_loop(false));
    {
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(-1, srv->start_loop(false));
        EXPECT_EQ(EALREADY, errno);
        EXPECT_TRUE(cap.has("Already listening"));
    }
    ClientPtr cli(new_tcp_socket_client());
    cli->set_timeout(3000000);
    StreamPtr s(cli->connect(ep));
    ASSERT_TRUE(s);
    char b;
    // The read returns 0 only if the server's end was closed. The handler does not close the
    // stream itself, so that is up to the server.
    EXPECT_EQ(0, s->read(&b, 1)) << "the stream is deleted, and closed, when the handler returns";
    EXPECT_EQ(1, log.finished);

    srv->stop_loop();
    srv->stop_loop();  // nothing runs: no effect
    // The kernel completes the connection into the backlog without any accept loop, so connect
    // succeeds here too.
    s.reset(cli->connect(ep));
    ASSERT_TRUE(s) << "the listening socket stays";
    // Gives a loop that had wrongly survived the stop the time to pick up the connection.
    zktest::run_until([] { return false; }, 20);
    EXPECT_EQ(1, log.started) << "no loop takes connections after stop_loop";

    ASSERT_EQ(0, srv->start_loop(false));
    // s is the connection made while no loop ran; it must not have been lost across the stop.
    EXPECT_EQ(0, s->read(&b, 1)) << "a restarted loop serves the waiting connection";
    EXPECT_EQ(2, log.finished);
}

// The sanitizer's first type check of a virtual call needs descriptors of its own: make the first
// call into the capturing log output before descriptors run out.
void warm_up_log_output() { LOG_WARN("descriptor limit about to drop"); }

// Lowers the descriptor limit so that the next new descriptor fails with EMFILE.
class FdLimit {
public:
    // dup returns the lowest free number, so every number below it is in use. If 0 to 11 are open,
    // it gives 12; after the close the limit is set to 12, which allows numbers up to 11, and the
    // next new descriptor fails. Descriptors already open keep working.
    FdLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest_free = ::dup(0);
        ::close(lowest_free);
        struct rlimit l = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so restore can raise the
        // soft one again without special rights.
        l.rlim_cur = rlim_t(lowest_free);
        setrlimit(RLIMIT_NOFILE, &l);
    }
    ~FdLimit() { restore(); }
    // May be called early and then again by the destructor; both calls set the same saved values.
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    struct rlimit saved_;
};

// An accept that fails for lack of descriptors must not end the loop. The waiting connection has
// to be served later with no new call to start_loop.
TEST_F(KernelSocketTest, AcceptLoopRidesOutEmfile) {
    HandlerLog log;
    std::string uds;
    EndPoint ep;
    ServerPtr srv = echo_server("127.0.0.1", &log, &uds, &ep);
    ClientPtr cli(new_tcp_socket_client());
    StreamPtr s(cli->connect(ep));  // queued in the backlog before the limit drops
    ASSERT_TRUE(s);
    LogCapture cap;
    warm_up_log_output();
    {
        FdLimit limit;
        ASSERT_EQ(0, srv->start_loop(false));
        // On Linux, 24 is EMFILE. Waiting for the message makes sure that the failure happens
        // while the limit is still in force.
        ASSERT_TRUE(zktest::run_until([&] { return cap.has("KernelSocketServer: failed to accept new connections: errno=24"); }));
        EXPECT_EQ(0, log.started);
    }
    // The limit has been lifted at the end of the block above. A failed accept leaves the
    // connection in the backlog, so the running loop can still take it.
    ASSERT_EQ(4, s->write("ping", 4));
    char back[4];
    ASSERT_EQ(4, s->read(back, 4)) << "served once descriptors are available again";
    s.reset();
    ASSERT_TRUE(zktest::run_until([&] { return log.finished == 1; }));
}

// Destroying a server in every state of its life must neither crash nor touch freed memory (run
// under AddressSanitizer) nor leak a descriptor or a coroutine.
enum class ServerState { created, bound, listening, waiting_in_accept, pausing_after_failure, handler_running,
                         blocking_loop, stopped, stopped_from_handler, stopping_in_handler };

// The names are indexed by the enumerator's value, so both lists must keep the same order and
// length.
void PrintTo(ServerState s, std::ostream* os) {
    static const char* names[] = {"created", "bound", "listening", "waiting_in_accept", "pausing_after_failure",
                                  "handler_running", "blocking_loop", "stopped", "stopped_from_handler",
                                  "stopping_in_handler"};
    *os << names[int(s)];
}

class DestroyServer : public KernelSocketTest, public ::testing::WithParamInterface<ServerState> {};

struct BlockingLoopCtx {
    ISocketServer* srv;
    // Neither 0 nor -1, so a loop that never returned can be told from one that succeeded or
    // failed.
    int result = -2;
};

// The two flags bracket the call to stop_loop, so a test can tell whether the handler is before,
// inside or past it.
struct StopFromHandler {
    ISocketServer* srv;
    bool entered = false;
    bool returned = false;
};

// Stops the loop from within a handler that the loop itself started. The flags live in the test's
// own struct and not in the server, because the server may be gone by the time stop_loop returns
// and `returned` is set.
int stop_handler(void* ctx, ISocketStream*) {
    auto* st = static_cast<StopFromHandler*>(ctx);
    st->entered = true;
    st->srv->stop_loop();
    st->returned = true;
    return 0;
}

// Brings a server into the state under test, destroys it, and then checks what must outlive it: a
// blocked caller of start_loop, a running handler, or a handler still inside stop_loop.
TEST_P(DestroyServer, InEveryState) {
    ServerState state = GetParam();
    HandlerLog log;
    ServerPtr srv(new_tcp_socket_server());
    srv->set_handler(ISocketServer::Handler(&log, &echo_handler));
    EndPoint ep;
    StreamPtr client;
    ClientPtr cli(new_tcp_socket_client());
    // Held by pointer because the limit may drop only in one case, and only once the client has
    // its descriptor.
    std::unique_ptr<FdLimit> limit;
    LogCapture cap;
    BlockingLoopCtx blocking{srv.get()};
    StopFromHandler stopper{srv.get()};
    thread* blocking_th = nullptr;
    // Relies on the order of the enumerators, as does the comparison below: every state from
    // `listening` on needs a listening socket, so a new state has to be placed accordingly.
    if (state != ServerState::created) {
        ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
        ASSERT_EQ(0, srv->getsockname(ep));
    }
    if (state >= ServerState::listening) {
        ASSERT_EQ(0, srv->listen(8));
    }
    switch (state) {
        case ServerState::waiting_in_accept: ASSERT_EQ(0, srv->start_loop(false)); break;
        case ServerState::pausing_after_failure:
            // Without a waiting connection the loop would just wait for one; accept needs
            // something to take before it can run out of descriptors.
            client.reset(cli->connect(ep));
            warm_up_log_output();
            limit.reset(new FdLimit);
            ASSERT_EQ(0, srv->start_loop(false));
            ASSERT_TRUE(zktest::run_until([&] { return cap.has("failed to accept new connections"); }));
            break;
        case ServerState::handler_running:
            ASSERT_EQ(0, srv->start_loop(false));
            client.reset(cli->connect(ep));
            ASSERT_TRUE(zktest::run_until([&] { return log.started == 1; }));
            break;
        case ServerState::blocking_loop:
            // start_loop(true) does not return while the loop runs, so it gets a thread of its own
            // and the test body stays free to destroy the server.
            blocking_th = thread_create(
                [](void* p) -> void* {
                    auto* b = static_cast<BlockingLoopCtx*>(p);
                    b->result = b->srv->start_loop(true);
                    return nullptr;
                },
                &blocking);
            // Needed for the thread_join below, which waits for `result` to be written.
            thread_enable_join(blocking_th);
            // A pause that lets the new thread enter its loop before the server is destroyed.
            zktest::run_until([] { return false; }, 5);
            break;
        case ServerState::stopped:
            ASSERT_EQ(0, srv->start_loop(false));
            srv->stop_loop();
            break;
        case ServerState::stopped_from_handler:
        case ServerState::stopping_in_handler:
            // Replaces the echo handler before the loop starts, so the first connection already
            // runs stop_handler.
            srv->set_handler(ISocketServer::Handler(&stopper, &stop_handler));
            ASSERT_EQ(0, srv->start_loop(false));
            client.reset(cli->connect(ep));
            if (state == ServerState::stopped_from_handler) {
                // Here the stop has run to its end before the server is destroyed; the other case
                // destroys it in the middle.
                ASSERT_TRUE(zktest::run_until([&] { return stopper.returned; }));
            } else {
                // Destroyed while the handler's stop_loop still waits for the loop to end. Yielding
                // (rather than sleeping) keeps this coroutine queued ahead of the interrupted loop,
                // so it runs before that stop can finish.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (!stopper.entered && std::chrono::steady_clock::now() < until) thread_yield();
                // Both flags are checked to prove that the handler really is inside stop_loop at
                // this moment; otherwise the case would test nothing new.
                ASSERT_TRUE(stopper.entered);
                ASSERT_FALSE(stopper.returned);
            }
            break;
        default: break;
    }
    // Descriptors come back before the server goes (the sanitizer's checks need some), but
    // without a yield: the loop is still in its pause after the failed accept.
    if (limit) limit->restore();
    srv.reset();
    if (state == ServerState::stopping_in_handler) {
        // The handler's stop_loop must still come back once the server it was called on has been
        // destroyed.
        EXPECT_TRUE(zktest::run_until([&] { return stopper.returned; }));
    }
    if (blocking_th) {
        thread_join(blocking_th);
        EXPECT_EQ(0, blocking.result) << "a blocking loop returns 0 once stopped";
    }
    if (state == ServerState::handler_running) {
        // The handler outlives the server and still serves its connection.
        ASSERT_EQ(2, client->write("hi", 2));
        char b[2];
        EXPECT_EQ(2, client->read(b, 2));
        // Closing the client ends the echo loop, which is the only way this handler returns.
        client.reset();
        EXPECT_TRUE(zktest::run_until([&] { return log.finished == 1; }));
    }
    client.reset();
    // Lets coroutines that are still winding down finish before the log and the contexts they
    // point to go out of scope.
    zktest::run_until([] { return false; }, 5);
}

// The states are listed by hand, so a new enumerator is not tested until it is added here too.
INSTANTIATE_TEST_SUITE_P(States, DestroyServer,
                         ::testing::Values(ServerState::created, ServerState::bound, ServerState::listening,
                                           ServerState::waiting_in_accept, ServerState::pausing_after_failure,
                                           ServerState::handler_running, ServerState::blocking_loop,
                                           ServerState::stopped, ServerState::stopped_from_handler,
                                           ServerState::stopping_in_handler));

}  // namespace

}  // namespace kernel_socket_test
