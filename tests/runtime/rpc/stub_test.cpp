// Stubs and stub pools against the independent Python peer (tests/fakes/rpc_peer.py) as server
// over TCP and Unix-domain sockets, and against the runtime's own TLS server with a skeleton.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/rpc/rpc.h"
#include "tests/runtime/rpc/rpc_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certs.h"

namespace stub_test {

using namespace zelkor;
using namespace zelkor::net;
using namespace zelkor::rpc;
using zkrpc::Co;
using zkrpc::PyServer;
using zktest::LogCapture;

namespace {

// The value needs more than 32 bits, so an identifier cut to 32 bits would become 0x6753 and fail
// the header comparisons.
constexpr FunctionID LIST_FN = 0x100006753ull;

using VecPtr = std::unique_ptr<iovector>;
using PoolPtr = std::unique_ptr<StubPool>;

// The payload starts at entry 4, as the first test checks through begin, which leaves free entries
// in front of it. do_call needs that room and refuses a request without it. The caller owns the
// vector.
VecPtr vec(const std::string& data = "") { return VecPtr(zkrpc::payload_vector(data)); }

class StubTest : public zkrpc::RpcTest {
protected:
    // A stub over a plain connection to `ep`, owning it.
    std::unique_ptr<Stub> connect_stub(const EndPoint& ep) {
        // The client object is destroyed on return, while the stream lives on inside the stub, so
        // the stream must not depend on the client that made it.
        std::unique_ptr<ISocketClient> c(new_tcp_socket_client());
        ISocketStream* s = c->connect(ep);
        // A fatal assertion cannot be used in a function that returns a value. A failed connect is
        // therefore recorded here and an empty pointer returned, which callers must check before
        // the first call.
        EXPECT_NE(nullptr, s) << strerror(errno);
        return std::unique_ptr<Stub>(s ? new_rpc_stub(s, true) : nullptr);
    }
};

// The request as the peer read it, byte for byte, and the peer's response as the stub took it.
TEST_F(StubTest, RequestBytesMatchTheLayoutAndTheEchoComesBack) {
    PyServer server(dir_, "");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    auto req = vec("hello"), resp = vec();
    EXPECT_EQ(5, stub->do_call(LIST_FN, req.get(), resp.get(), DEADLINE_NEVER));
    EXPECT_EQ("hello", zkrpc::contents(resp.get()));
    EXPECT_EQ(4, req->begin) << "the caller's vector is unchanged";
    EXPECT_EQ("hello", zkrpc::contents(req.get()));
    // 300 does not fit in one byte, so a size field cut to its lowest byte would show in the
    // second header.
    auto req2 = vec(std::string(300, 'x')), resp2 = vec();
    EXPECT_EQ(300, stub->do_call(7, req2.get(), resp2.get(), DEADLINE_NEVER));

    auto seen = server.seen();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(zkrpc::golden_header(5, LIST_FN, 1), seen[0].header);
    EXPECT_EQ(zkrpc::to_hex("hello"), seen[0].payload);
    EXPECT_EQ(zkrpc::golden_header(300, 7, 2), seen[1].header) << "tags count up per stub";
    EXPECT_EQ(0u, stub->inflight_count());
}

TEST_F(StubTest, TwoCallsAnsweredInReverseOrderGetTheirOwnPayloads) {
    // The peer reads both requests before it answers either, so both calls have to be outstanding
    // on the one stream together. It then answers the second request first, and only the tags can
    // lead each response to its caller.
    PyServer server(dir_, R"({"connections": [[{"read": 2}, {"reply": [1, 0]}, {"echo": true}]]})");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    int64_t r1 = 0, r2 = 0;
    std::string p1, p2;
    Co a([&] {
        // The payloads differ in length as well as in text, 10 bytes against 6, so a mix-up would
        // show in the return values too.
        auto req = vec("first call"), resp = vec();
        r1 = stub->do_call(1, req.get(), resp.get(), DEADLINE_NEVER);
        p1 = zkrpc::contents(resp.get());
    });
    Co b([&] {
        auto req = vec("second"), resp = vec();
        r2 = stub->do_call(2, req.get(), resp.get(), DEADLINE_NEVER);
        p2 = zkrpc::contents(resp.get());
    });
    a.join();
    b.join();
    EXPECT_EQ(10, r1);
    EXPECT_EQ("first call", p1);
    EXPECT_EQ(6, r2);
    EXPECT_EQ("second", p2);
}

// The response vector is fitted to exactly the payload: cut, grown through its allocator, or
// emptied.
TEST_F(StubTest, ResponseVectorIsFittedToThePayload) {
    PyServer server(dir_, "");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    // payload is the size sent and echoed back; preset is how many bytes the response vector
    // already describes before the call.
    struct Case {
        const char* why;
        size_t payload;
        size_t preset;
    } cases[] = {
        {"100 bytes into 1000", 100, 1000},
        {"100 bytes into 10, grown", 100, 10},
        {"0 bytes into 50", 0, 50},
        {"0 bytes into nothing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string data(c.payload, 'p');
        // The preset bytes are 'z' and the payload bytes 'p', so anything left over from the old
        // contents would show in the comparison.
        auto req = vec(data), resp = vec(std::string(c.preset, 'z'));
        EXPECT_EQ(int64_t(c.payload), stub->do_call(3, req.get(), resp.get(), DEADLINE_NEVER));
        EXPECT_EQ(data, zkrpc::contents(resp.get()));
        // Empty contents could also come from entries of length zero, so this checks that no entry
        // is left at all.
        if (c.payload == 0) {
            EXPECT_EQ(resp->begin, resp->end);
        }
    }
    // A response vector that can take no buffer fails that call only... and the stream with it.
    iovector_fixed<4, 4> full;  // no slot after the reserved ones, no allocator
    // This call has to stay the last one in the test, because the stream cannot be used after it.
    // The request itself is valid and goes out; the failure comes when the three echoed bytes have
    // nowhere to go.
    auto req = vec("abc");
    LogCapture logs;
    EXPECT_EQ(-1, stub->do_call(3, req.get(), &full, DEADLINE_NEVER));
    EXPECT_EQ(ENOBUFS, errno);
    EXPECT_TRUE(logs.has("Failed to read body ")) << logs.all();
}

TEST_F(StubTest, CallsThatMustNotBeSentAreRefusedBeforeSending) {
    PyServer server(dir_, "");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    LogCapture logs;
    auto resp = vec();

    auto req = vec("late");
    // A deadline of 0 has already passed when the call starts, so the call must give up before it
    // writes anything.
    EXPECT_EQ(-1, stub->do_call(1, req.get(), resp.get(), Deadline(0)));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(logs.has("Timed out before rpc start")) << logs.all();

    // Zero reserved front entries leave no place to put the header before the payload. The
    // allocator is there so that push_back_more can supply the 8 payload bytes, which leaves the
    // missing front entry as the cause of the refusal.
    iovector_fixed<4, 0> no_front(IOAllocator::standard());
    no_front.push_back_more(8);
    EXPECT_EQ(-1, stub->do_call(1, &no_front, resp.get(), DEADLINE_NEVER));
    EXPECT_EQ(EINVAL, errno);

    // 6 GiB described by two entries that are never read: the size check comes first.
    char dummy[1];
    iovector_fixed<8, 4> huge;
    // Each entry claims 3221225472 bytes, 6442450944 together. A sum kept in 32 bits would wrap to
    // 2147483648, so the figure in the log also shows that the total is computed in a wider type.
    huge.iovs()[huge.end++] = {dummy, 3ull << 30};
    huge.iovs()[huge.end++] = {dummy, 3ull << 30};
    EXPECT_EQ(-1, stub->do_call(1, &huge, resp.get(), DEADLINE_NEVER));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(logs.has("request size(6442450944) toooo big!")) << logs.all();

    // Nothing reached the server, and the stub still works.
    auto ok = vec("ok");
    EXPECT_EQ(2, stub->do_call(1, ok.get(), resp.get(), DEADLINE_NEVER));
    // Waiting for the first record lets the peer finish noting the good call. Exactly one record
    // then proves that none of the three refused calls put bytes on the stream.
    ASSERT_TRUE(server.wait_seen(1));
    EXPECT_EQ(1u, server.seen().size());
    EXPECT_EQ(zkrpc::to_hex("ok"), server.seen()[0].payload);
}

// Each framing fault of the server fails the call with ECONNRESET and shuts the stream down;
// dropping the stub from its pool makes the next get_stub reconnect, and that stub works.
TEST_F(StubTest, FramingErrorsResetTheStreamAndThePoolReconnects) {
    // mode is pasted into the peer's script to choose the fault, and line is the log text that
    // shows which check caught it.
    struct Case {
        const char* mode;
        const char* line;
    } cases[] = {
        {"bad_magic", "Header check failed"},
        {"bad_version", "Header check failed"},
        {"short_header", "Failed to read header"},
        {"short_body", "Failed to read body"},
        {"oversize", "response size(4294967295) exceeds the limit(67108864)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The script lists the steps of each connection in turn. The first connection reads one
        // request, answers it with the fault and closes; the second, made by the reconnect,
        // echoes.
        std::string script = std::string(R"({"connections": [[{"read": 1}, {"reply": [0], "mode": ")") + c.mode +
                             R"("}, {"close": true}], [{"echo": true}]]})";
        // The peer keeps its script and its record in the directory it is given, so a separate one
        // for each case keeps the records of earlier cases out of seen().
        std::string sub = dir_ + "/" + c.mode;
        ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
        {
            // The block ends the pool first and then the server, before their files are unlinked
            // and the directory is removed; rmdir fails on a directory that is not empty.
            PyServer server(sub, script);
            ASSERT_TRUE(server.ready());
            PoolPtr pool(new_stub_pool(1000000, 1000000, nullptr));
            EndPoint ep = server.endpoint();
            Stub* stub = pool->get_stub(ep, false);
            ASSERT_NE(nullptr, stub);
            LogCapture logs;
            auto req = vec("payload"), resp = vec();
            EXPECT_EQ(-1, stub->do_call(9, req.get(), resp.get(), DEADLINE_NEVER));
            EXPECT_EQ(ECONNRESET, errno);
            EXPECT_TRUE(logs.has(c.line)) << logs.all();
            EXPECT_TRUE(logs.has("failed to receive response ")) << logs.all();
            // The stream is shut down: the stub fails at once from now on.
            EXPECT_EQ(-1, stub->do_call(9, req.get(), resp.get(), deadline_after(2000000)));
            // The drop has to come before the next get_stub, which would otherwise hand out the
            // same broken stub again.
            EXPECT_EQ(0, pool->put_stub(ep, true));
            Stub* fresh = pool->get_stub(ep, false);
            ASSERT_NE(nullptr, fresh);
            EXPECT_EQ(7, fresh->do_call(9, req.get(), resp.get(), DEADLINE_NEVER));
            EXPECT_EQ("payload", zkrpc::contents(resp.get()));
            pool->put_stub(ep, false);
            auto seen = server.seen();
            // Connections are numbered from 0, so the last record must carry 1. The earlier
            // records belong to the failed part and are not compared.
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(1, seen.back().conn) << "the last call went over a new connection";
        }
        ::unlink((sub + "/record.txt").c_str());
        ::unlink((sub + "/server-script.json").c_str());
        ::rmdir(sub.c_str());
    }
}

// A caller whose deadline passes while another collects gives up; its late response (with a
// body) is drained by the collector, which then gets its own answer; the stub keeps working.
TEST_F(StubTest, LateResponseAfterATimeoutIsDrainedAndTheStubKeepsWorking) {
    PyServer server(dir_,
                    R"({"connections": [[{"read": 2}, {"sleep_ms": 200}, {"reply": [1, 0]}, {"echo": true}]]})");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    LogCapture logs;
    int64_t rb = 0, ra = 0;
    int ea = 0;
    std::string pb;
    // This call has to be sent first: it then holds tag 1 and becomes the one that reads the
    // stream, while the call below gets tag 2, the tag expected in the log.
    Co b([&] {
        auto req = vec("collector's"), resp = vec();
        rb = stub->do_call(1, req.get(), resp.get(), DEADLINE_NEVER);
        pb = zkrpc::contents(resp.get());
    });
    Co a([&] {
        // The large body makes the draining matter. If any of its 50000 bytes stayed in the
        // stream, the next header would be read out of the middle of them.
        auto req = vec(std::string(50000, 'L')), resp = vec();
        // The deadline falls well inside the peer's pause of 200 ms, so the call has given up
        // before its response is sent. The peer answers this request first, which forces the
        // collector to deal with it before its own.
        ra = stub->do_call(2, req.get(), resp.get(), deadline_after(50000));
        // errno is saved at once, because other calls may change it before the test looks at it.
        ea = errno;
    });
    a.join();
    EXPECT_EQ(-1, ra);
    EXPECT_EQ(ETIMEDOUT, ea);
    b.join();
    EXPECT_EQ(11, rb);
    EXPECT_EQ("collector's", pb);
    EXPECT_TRUE(logs.has("response's tag 2 not found, response should be dropped")) << logs.all();
    // One more call shows that the stream still stands at a header boundary after the drain.
    auto req = vec("after"), resp = vec();
    EXPECT_EQ(5, stub->do_call(1, req.get(), resp.get(), DEADLINE_NEVER));
    EXPECT_EQ("after", zkrpc::contents(resp.get()));
}

// A lone caller that times out while collecting leaves the stream in step: nothing of a header
// had been read.
TEST_F(StubTest, CollectorTimeoutLeavesTheStreamUsable) {
    // The pause outlasts the first call's deadline, so the answer to "slow" arrives when nobody
    // waits for it and lies in the stream ahead of the answer to "next".
    PyServer server(dir_, R"({"connections": [[{"read": 1}, {"sleep_ms": 200}, {"reply": [0]}, {"echo": true}]]})");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    LogCapture logs;
    auto req = vec("slow"), resp = vec();
    EXPECT_EQ(-1, stub->do_call(1, req.get(), resp.get(), deadline_after(30000)));
    EXPECT_EQ(ETIMEDOUT, errno);
    // Both payloads are 4 bytes long, so the return value alone could not tell a stale answer from
    // the right one; the comparison of the contents does.
    auto req2 = vec("next"), resp2 = vec();
    EXPECT_EQ(4, stub->do_call(1, req2.get(), resp2.get(), DEADLINE_NEVER));
    EXPECT_EQ("next", zkrpc::contents(resp2.get()));
    EXPECT_FALSE(logs.has("Header check failed")) << logs.all();
}

TEST_F(StubTest, PoolSharesOneStubPerEndpointAndReconnectsAfterDrop) {
    PyServer server(dir_, "");
    ASSERT_TRUE(server.ready());
    PoolPtr pool(new_stub_pool(10000000, 2000000, nullptr));
    // The second constructor argument is the one reported as the client timeout.
    EXPECT_EQ(2000000u, pool->client_timeout());
    EndPoint ep = server.endpoint();
    EXPECT_EQ(nullptr, pool->find_stub(ep)) << "find_stub never connects";
    Stub* s1 = pool->get_stub(ep, false);
    Stub* s2 = pool->get_stub(ep, false);
    ASSERT_NE(nullptr, s1);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1, pool->find_stub(ep));
    auto req = vec("one"), resp = vec();
    EXPECT_EQ(3, s1->do_call(1, req.get(), resp.get(), DEADLINE_NEVER));
    // Three holds are out: two from get_stub and one from the find_stub that succeeded. Each needs
    // its own put_stub, and s1 and s2 must not be used after the last one.
    pool->put_stub(ep, false);
    pool->put_stub(ep, false);
    pool->put_stub(ep, true);  // the last holder drops it
    // Comparing s3 with s1 would prove nothing, since a new stub may be allocated at the old
    // address. The connection numbers recorded by the peer tell the two apart.
    Stub* s3 = pool->get_stub(ep, false);
    ASSERT_NE(nullptr, s3);
    EXPECT_EQ(3, s3->do_call(1, req.get(), resp.get(), DEADLINE_NEVER));
    pool->put_stub(ep, false);
    auto seen = server.seen();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0, seen[0].conn);
    EXPECT_EQ(1, seen[1].conn) << "a dropped stub is not reused";
}

TEST_F(StubTest, UnixPoolReportsWhyItCannotConnect) {
    // Making the pool does not touch the path; the missing file shows only when get_stub tries to
    // connect.
    PoolPtr pool(new_uds_stub_pool(path("missing.sock").c_str(), 30000000, 30000000));
    EndPoint key(IPAddr("127.0.0.1"), 8888);
    LogCapture logs;
    EXPECT_EQ(nullptr, pool->get_stub(key, false));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_TRUE(logs.has("Connect to unix domain socket failed")) << logs.all();

    // A socket file nobody listens on.
    std::string p = path("idle.sock");
    // bind creates the socket file, but without listen the kernel refuses connections to it. That
    // gives ECONNREFUSED, where the missing file gave ENOENT. The descriptor stays open until the
    // attempt is over.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copying at most one byte less than the array holds keeps the final zero from the
    // initialisation, so the path stays terminated.
    strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    PoolPtr idle(new_uds_stub_pool(p.c_str(), 30000000, 30000000));
    EXPECT_EQ(nullptr, idle->get_stub(key, false));
    EXPECT_EQ(ECONNREFUSED, errno);
    ::close(fd);
}

TEST_F(StubTest, UnixPoolCallsThePythonPeerWhateverTheKey) {
    std::string p = path("peer.sock");
    PyServer server(dir_, "", p);
    ASSERT_TRUE(server.ready());
    PoolPtr pool(new_uds_stub_pool(p.c_str(), 30000000, 30000000));
    EndPoint key(IPAddr("127.0.0.1"), 8888);
    Stub* s = pool->get_stub(key, true);  // tls is ignored on a Unix-domain pool
    ASSERT_NE(nullptr, s);
    // This comparison takes a second hold on the stub, which is why two put_stub calls follow.
    EXPECT_EQ(s, pool->get_stub(key, false));
    auto req = vec("unix"), resp = vec();
    EXPECT_EQ(4, s->do_call(LIST_FN, req.get(), resp.get(), DEADLINE_NEVER));
    EXPECT_EQ("unix", zkrpc::contents(resp.get()));
    pool->put_stub(key, false);
    pool->put_stub(key, false);
    EXPECT_EQ(zkrpc::golden_header(4, LIST_FN, 1), server.seen().at(0).header);
}

// TLS stubs: separate from plain stubs of the same endpoint, and only to a server whose
// certificate is valid for the endpoint's address.
class TlsStubTest : public StubTest {
protected:
    // The request vector is sent back as the response, so the client must receive exactly the
    // bytes it sent.
    static int echo(void*, iovector* req, Skeleton::ResponseSender send, ISocketStream*) { return send(req); }
    // Adapts the server's plain callback to the skeleton, which start() registers as the first
    // argument.
    static int serve(void* sk, ISocketStream* s) { return static_cast<Skeleton*>(sk)->serve(s); }

    void SetUp() override {
        StubTest::SetUp();
        ok_ = certs_.make_ca("ca", "zk rpc CA") && certs_.make_leaf("ip", "rpc", "IP:127.0.0.1") &&
              certs_.make_leaf("dns", "rpc", "DNS:rpc.test");
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
        // OpenSSL reads its default trusted certificates from the file named here, so the variable
        // must be set before a client context loads its defaults. TearDown removes it again, as
        // the environment is shared by the whole process.
        setenv("SSL_CERT_FILE", certs_.path("ca.pem").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        StubTest::TearDown();
    }

    // A TLS server with a skeleton echoing function 1, presenting `leaf`'s certificate.
    struct Server {
        std::unique_ptr<TLSContext> ctx;
        std::unique_ptr<Skeleton> sk;
        std::unique_ptr<ISocketServer> srv;
        EndPoint ep;
    };
    // A fatal assertion leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(Server& s, const std::string& leaf) {
        s.ctx.reset(new_tls_context(certs_.pem(leaf + ".pem").c_str(), certs_.pem(leaf + ".key").c_str(), nullptr));
        ASSERT_TRUE(s.ctx);
        s.sk.reset(new_skeleton(8));
        s.sk->register_function(1, Skeleton::Handler(nullptr, &echo));
        s.srv.reset(new_tls_server(s.ctx.get(), new_tcp_socket_server(), true));
        // Port 0 lets the system pick a free port; getsockname then stores the real one in ep for
        // the clients.
        ASSERT_EQ(0, s.srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
        ASSERT_EQ(0, s.srv->listen());
        ASSERT_EQ(0, s.srv->getsockname(s.ep));
        // The handler is set before the loop starts, so the first accepted connection already
        // finds it.
        s.srv->set_handler(ISocketServer::Handler(s.sk.get(), &serve));
        ASSERT_EQ(0, s.srv->start_loop(false));
    }
    void stop(Server& s) {
        // The loop stops before the skeleton that its handler points to is destroyed. The context
        // goes last, because the server was given a plain pointer to it.
        s.srv->stop_loop();
        s.sk.reset();
        s.srv.reset();
        s.ctx.reset();
    }

    zktest::TestCerts certs_{"/tmp/zkrpccerts.XXXXXX"};
    bool ok_ = false;
};

TEST_F(TlsStubTest, TlsIsPartOfTheKeyAndTheCertificateMustFitTheAddress) {
    Server good;
    ASSERT_NO_FATAL_FAILURE(start(good, "ip"));
    {
        // The block destroys the pool, and with it the client connections, while the server is
        // still running.
        PoolPtr pool(new_stub_pool(10000000, 2000000, nullptr));
        Stub* tls = pool->get_stub(good.ep, true);
        ASSERT_NE(nullptr, tls);
        auto req = vec("secret"), resp = vec();
        EXPECT_EQ(6, tls->do_call(1, req.get(), resp.get(), DEADLINE_NEVER));
        EXPECT_EQ("secret", zkrpc::contents(resp.get()));

        // Only the TCP connection is made here. No call is sent over this stub, since the server
        // expects TLS on that port.
        Stub* plain = pool->get_stub(good.ep, false);
        ASSERT_NE(nullptr, plain);
        EXPECT_NE(tls, plain) << "a plain request must never get the TLS stub, nor the reverse";
        EXPECT_NE(tls->get_stream(), plain->get_stream());
        EXPECT_EQ(tls, pool->find_stub(good.ep, true));
        // The last argument selects the TLS or the plain stub. The TLS stub has two holds, from
        // get_stub and find_stub, and the plain one has a single hold.
        pool->put_stub(good.ep, false, true);
        pool->put_stub(good.ep, false, true);
        pool->put_stub(good.ep, true, false);
    }
    stop(good);

    Server wrong;
    ASSERT_NO_FATAL_FAILURE(start(wrong, "dns"));
    {
        LogCapture logs;
        PoolPtr pool(new_stub_pool(10000000, 2000000, nullptr));
        // Getting the stub succeeds even though the certificate does not fit the address. The
        // rejection comes with the first call, when writing the header fails, so a non-null stub
        // does not yet mean an accepted server.
        Stub* tls = pool->get_stub(wrong.ep, true);
        ASSERT_NE(nullptr, tls);
        auto req = vec("secret"), resp = vec();
        EXPECT_EQ(-1, tls->do_call(1, req.get(), resp.get(), deadline_after(5000000)));
        EXPECT_EQ(ECONNRESET, errno);
        EXPECT_TRUE(logs.has("Failed to write header")) << logs.all();
        // The failed stub is dropped rather than kept for reuse.
        pool->put_stub(wrong.ep, true, true);
    }
    stop(wrong);
}

TEST_F(StubTest, SetStreamSwapsTheConnection) {
    PyServer server(dir_, "");
    ASSERT_TRUE(server.ready());
    auto stub = connect_stub(server.endpoint());
    ASSERT_TRUE(stub);
    // The stub's own connection was made first and counts as 0, so a request recorded on
    // connection 1 must have gone over the new stream.
    std::unique_ptr<ISocketClient> c(new_tcp_socket_client());
    ISocketStream* second = c->connect(server.endpoint());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0, stub->set_stream(second));
    EXPECT_EQ(second, stub->get_stream());
    auto req = vec("swap"), resp = vec();
    EXPECT_EQ(4, stub->do_call(1, req.get(), resp.get(), DEADLINE_NEVER));
    ASSERT_TRUE(server.wait_seen(1));
    EXPECT_EQ(1, server.seen()[0].conn);
}

}  // namespace

namespace {

// Deleting a stub waits for the calls still running through it; they complete normally.
TEST_F(StubTest, DeletionWaitsForCallsInFlight) {
    PyServer server(dir_, R"({"connections": [[{"read": 1}, {"sleep_ms": 150}, {"reply": [0]}, {"echo": true}]]})");
    ASSERT_TRUE(server.ready());
    // The stub is taken out of its smart pointer so that the test can choose the moment of
    // deletion.
    Stub* stub = connect_stub(server.endpoint()).release();
    ASSERT_NE(nullptr, stub);
    int64_t r = 0;
    std::string got;
    Co caller([&] {
        auto req = vec("in flight"), resp = vec();
        r = stub->do_call(1, req.get(), resp.get(), DEADLINE_NEVER);
        got = zkrpc::contents(resp.get());
    });
    // Once the peer has recorded the request, the call is certainly under way, and the peer's
    // pause of 150 ms keeps it unanswered. Deleting without this wait could come before the call
    // had begun.
    ASSERT_TRUE(server.wait_seen(1));
    EXPECT_EQ(1u, stub->inflight_count());
    delete stub;  // returns once the call has its answer
    EXPECT_EQ(9, r);
    EXPECT_EQ("in flight", got);
    caller.join();
}

}  // namespace

}  // namespace stub_test
