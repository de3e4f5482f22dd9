// The HTTP client against real peers on loopback: a scripted peer on its own OS thread (which
// counts accepted connections and records every request), the project's own server over TLS with
// certificates generated for the run, and `openssl s_server` as an independent TLS peer.

#include "runtime/net/http/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fs/virtual-file.h"
#include "runtime/net/tls-stream.h"
#include "tests/runtime/net/http/http_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certs.h"
#include "tests/support/watchdog.h"
#include "tests/runtime/net/net_fixture.h"

namespace client_test {

using namespace zelkor::net::http;
using zelkor::ExtStringView;
using zkhttp::PeerReply;
using zkhttp::PeerRequest;
using zkhttp::ScriptedPeer;

namespace {

std::string body_of(Operation& op) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = op.resp.read(buf, sizeof(buf));
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

std::string url(uint16_t port, const std::string& path, const char* host = "127.0.0.1") {
    return "http://" + std::string(host) + ":" + std::to_string(port) + path;
}

// An in-memory file: a body stream the client can rewind.
class MemFile final : public zelkor::fs::VirtualReadOnlyFile {
public:
    explicit MemFile(std::string d) : data_(std::move(d)) {}
    int close() override { return 0; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (size_t(offset) >= data_.size()) return 0;
        size_t n = std::min(count, data_.size() - size_t(offset));
        memcpy(buf, data_.data() + offset, n);
        return ssize_t(n);
    }
    int fstat(struct stat* st) override {
        memset(st, 0, sizeof(*st));
        st->st_size = off_t(data_.size());
        return 0;
    }

private:
    std::string data_;
};

// A stream that can be read once only.
class OnceStream final : public IStream {
public:
    explicit OnceStream(std::string d) : data_(std::move(d)) {}
    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override {
        size_t n = std::min(count, data_.size() - pos_);
        memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    ssize_t readv(const struct iovec*, int) override { return -1; }
    ssize_t write(const void*, size_t) override { return -1; }
    ssize_t writev(const struct iovec*, int) override { return -1; }

private:
    std::string data_;
    size_t pos_ = 0;
};

class ClientTest : public zknet::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        client.reset(new_http_client(nullptr, nullptr));
        client->backoff_step_us = 1000;  // waits of 0, 1, 3, 7, 15, 31 ms
    }
    void TearDown() override {
        client.reset();
        NetTest::TearDown();
    }
    std::unique_ptr<Client> client;
};

TEST_F(ClientTest, KeepAliveReusesOneConnection) {
    ScriptedPeer peer([](const PeerRequest& r, int) { return PeerReply{ScriptedPeer::ok("body of " + r.target)}; });
    for (int i = 0; i < 10; i++) {
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/k" + std::to_string(i)));
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ(200, op.status_code);
        EXPECT_EQ("body of /k" + std::to_string(i), body_of(op));
    }
    EXPECT_EQ(10u, peer.request_count());
    EXPECT_EQ(1, peer.accepts());
    auto reqs = peer.requests();
    EXPECT_EQ("keep-alive", reqs[0].headers["connection"]);
    EXPECT_EQ("ZelkorStack_HTTP", reqs[0].headers["user-agent"]);
    EXPECT_EQ("127.0.0.1:" + std::to_string(peer.port), reqs[0].headers["host"]);
}

TEST_F(ClientTest, ConnectionCloseIsNotReused) {
    ScriptedPeer peer([](const PeerRequest&, int) {
        return PeerReply{ScriptedPeer::ok("x", "Connection: close\r\n"), true};
    });
    for (int i = 0; i < 4; i++) {
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("x", body_of(op));
    }
    EXPECT_EQ(4, peer.accepts());
}

TEST_F(ClientTest, StaleIdleConnectionIsReplaced) {
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("fresh")}; });
    for (int i = 0; i < 3; i++) {
        {
            OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
            ASSERT_EQ(0, client->call(&op));
            EXPECT_EQ("fresh", body_of(op));
        }
        // The pooled connection goes stale behind the client's back; the call right after must
        // not fail, nor read anything from the dead connection.
        peer.close_all();
    }
    EXPECT_EQ(3, peer.accepts());
    EXPECT_EQ(3u, peer.request_count());
}

TEST_F(ClientTest, ConflictingFramingIsRefusedWithoutConnecting) {
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("")}; });
    OperationOnStack<> op(client.get(), VERB_PUT, url(peer.port, "/"));
    op.req.headers.insert("Content-Length", "5");
    op.req.headers.insert("Transfer-Encoding", "chunked");
    EXPECT_EQ(1, client->call(&op));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, op.status_code);
    EXPECT_EQ(0, peer.accepts());
}

TEST_F(ClientTest, PastDeadlineFailsBeforeConnecting) {
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("")}; });
    OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
    op.timeout = 1;
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(0, peer.accepts());
}

// A process out of descriptors cannot make the connection. The attempts back off and retry (a
// descriptor may be freed meanwhile); whichever ends them, the deadline or the retry limit, the
// call fails with that cause, where the deadline made it a "Connection timed out".
TEST_F(ClientTest, NoDescriptorForTheConnectionFailsWithEmfile) {
    ScriptedPeer warm([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("")}; });
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("")}; });
    {
        // The thread's client context (pools, resolver) is built by a first call, which also
        // caches the address of "localhost".
        OperationOnStack<> op(client.get(), VERB_GET, url(warm.port, "/", "localhost"));
        ASSERT_EQ(0, client->call(&op));
    }
    // A host name whose cached address was dropped after the failed connection had to be looked
    // up again, which failed too without a descriptor: the call said EHOSTUNREACH.
    struct Row {
        const char* why;
        uint64_t timeout_us;
        const char* host;
    } rows[] = {
        {"the deadline passes during the back-off", 20000, "127.0.0.1"},
        {"the retries run out first", 10000000, "127.0.0.1"},
        {"a host name whose address is cached", 10000000, "localhost"},
    };
    // The lowest free number: no new descriptor fits below it (those above stay open).
    int limit = 0;
    while (fcntl(limit, F_GETFD) >= 0) limit++;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/", r.host));
        op.timeout = zelkor::deadline_after(r.timeout_us);
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit low = old;
        low.rlim_cur = rlim_t(limit);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        errno = 0;
        int rc = client->call(&op);
        int err = errno;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(EMFILE, err);
    }
    EXPECT_EQ(0, peer.accepts());
    OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
    EXPECT_EQ(0, client->call(&op)) << "descriptors free again";
}

TEST_F(ClientTest, HeadersOfTheRequestWinOverDefaults) {
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("")}; });
    client->default_headers()->insert("X-A", "default-a");
    client->default_headers()->insert("X-C", "default-c");
    OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
    op.req.headers.insert("User-Agent", "mine");
    op.req.headers.insert("X-A", "own-a");
    ASSERT_EQ(0, client->call(&op));
    auto r = peer.requests().at(0);
    EXPECT_EQ("mine", r.headers["user-agent"]);
    EXPECT_EQ("own-a", r.headers["x-a"]);
    // Copying stops at the first default the request already has.
    EXPECT_FALSE(r.has("x-c"));

    OperationOnStack<> op2(client.get(), VERB_GET, url(peer.port, "/"));
    ASSERT_EQ(0, client->call(&op2));
    auto r2 = peer.requests().at(1);
    EXPECT_EQ("default-a", r2.headers["x-a"]);
    EXPECT_EQ("default-c", r2.headers["x-c"]);
}

TEST_F(ClientTest, ProxyGetsAbsoluteTargetsAndNoHttpsRequests) {
    ScriptedPeer proxy([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("via proxy")}; });
    ASSERT_EQ(0, client->set_proxy(url(proxy.port, "")));
    client->enable_proxy = true;
    {
        OperationOnStack<> op(client.get(), VERB_GET, "http://origin.test:81/x?y=1");
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("via proxy", body_of(op));
    }
    auto reqs = proxy.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("http://origin.test:81/x?y=1", reqs[0].target);
    EXPECT_EQ("origin.test:81", reqs[0].headers["host"]);

    OperationOnStack<> op(client.get(), VERB_GET, "https://origin.test/secret");
    op.req.headers.insert("Authorization", "secret-signature");
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(EPROTONOSUPPORT, errno);
    EXPECT_EQ(1u, proxy.request_count());
}

// ---------------------------------------------------------------------------------------------
// Retries

TEST_F(ClientTest, RefusedConnectionsAreRetriedAtOnce) {
    zknet::DeadPort dead;
    zktest::LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    OperationOnStack<> op(client.get(), VERB_GET, url(dead.port, "/"));
    client->backoff_step_us = 10000000;  // any back-off would show
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    int refused = log.count("connection refused");
    EXPECT_EQ(6, refused);
    EXPECT_TRUE(log.has("connection failed"));
}

TEST_F(ClientTest, FailedAttemptsBackOffThenGiveUp) {
    // Every connection is dropped once the request arrived.
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{"", true}; });
    client->backoff_step_us = 20000;
    OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ECONNRESET, errno);
    auto at = peer.arrivals();
    ASSERT_EQ(6u, at.size());
    // Waits of 0, 1, 3, 7 and 15 steps between the attempts.
    const int steps[] = {0, 1, 3, 7, 15};
    for (int i = 0; i < 5; i++) {
        auto gap = std::chrono::duration_cast<std::chrono::microseconds>(at[i + 1] - at[i]).count();
        EXPECT_GE(gap, steps[i] * 20000 - 2000) << "gap " << i;
        EXPECT_LT(gap, steps[i] * 20000 + 500000) << "gap " << i;
    }
}

TEST_F(ClientTest, BackOffEndsAtTheCallsDeadline) {
    // Every connection is dropped once the request arrived: attempts fail fast and back off.
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{"", true}; });
    client->backoff_step_us = 30000000;  // the second back-off alone would take 30 s
    client->timeout = 300000;
    OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(2u, peer.arrivals().size());
}

TEST_F(ClientTest, RetriedBodyStartsAgainFromItsBeginning) {
    const std::string payload(200000, 'p');
    struct Case {
        const char* name;
        int kind;  // 0 buffer, 1 rewindable file, 2 stream readable once
        int want_rc;
        size_t want_requests;
    } cases[] = {
        {"buffer is sent again", 0, 0, 2},
        {"file is rewound", 1, 0, 2},
        {"one-shot stream is not sent again", 2, -1, 1},
    };
    for (auto& c : cases) {
        ScriptedPeer peer([](const PeerRequest&, int n) {
            if (n == 1) return PeerReply{"", true};  // the first attempt is lost
            return PeerReply{ScriptedPeer::ok("stored")};
        });
        MemFile file(payload);
        file.lseek(0, SEEK_SET);
        OnceStream once(payload);
        OperationOnStack<> op(client.get(), VERB_PUT, url(peer.port, "/obj"));
        op.req.headers.insert("Content-Length", std::to_string(payload.size()));
        if (c.kind == 0) {
            op.body_buffer = payload.data();
            op.body_buffer_size = payload.size();
        } else if (c.kind == 1) {
            op.body_stream = &file;
        } else {
            op.body_stream = &once;
        }
        EXPECT_EQ(c.want_rc, client->call(&op)) << c.name;
        auto reqs = peer.requests();
        EXPECT_EQ(c.want_requests, reqs.size()) << c.name;
        // Whatever reached the peer is the whole body, never a tail of it.
        for (auto& r : reqs) EXPECT_EQ(payload, r.body) << c.name;
        if (c.want_rc == -1) {
            EXPECT_EQ(EIO, errno) << c.name;
        }
    }
}

// The body against the framing its headers announce, checked before anything goes out: the peer
// must never store a truncated body, nor see a body run into the next request.
int write_three(void*, Request* req) { return req->write("abc", 3) == 3 ? 0 : -1; }

TEST_F(ClientTest, BodyMustMatchItsFraming) {
    struct Case {
        const char* name;
        int source;          // 0 buffer, 1 file, 2 stream readable once, 3 writer of 3 bytes
        const char* length;  // Content-Length, null: none
        const char* coding;  // Transfer-Encoding, null: none
        int want_rc;
        size_t want_stored;  // requests the peer processed
        int want_accepts;    // -1: not checked
    } cases[] = {
        {"buffer without length", 0, nullptr, nullptr, -1, 0, 0},
        {"buffer longer than its length", 0, "3", nullptr, -1, 0, 0},
        {"buffer shorter than its length", 0, "8", nullptr, -1, 0, 0},
        {"buffer of its length", 0, "5", nullptr, 0, 1, 1},
        {"buffer chunked", 0, nullptr, "chunked", 0, 1, 1},
        {"buffer chunked after a coding of the caller's", 0, nullptr, "gzip, chunked", 0, 1, 1},
        {"buffer chunked twice", 0, nullptr, "chunked, chunked", -1, 0, 0},
        {"buffer of its length, chunked twice", 0, "5", "chunked, chunked", -1, 0, 0},
        {"buffer chunked, then another coding", 0, nullptr, "chunked, gzip", -1, 0, 0},
        {"file longer than its length", 1, "3", nullptr, -1, 0, 0},
        {"file shorter than its length", 1, "8", nullptr, -1, 0, 0},
        {"file of its length", 1, "5", nullptr, 0, 1, 1},
        {"stream without length", 2, nullptr, nullptr, -1, 0, 0},
        {"stream longer than its length", 2, "3", nullptr, -1, 0, -1},
        {"stream shorter than its length", 2, "8", nullptr, -1, 0, -1},
        {"stream of its length", 2, "5", nullptr, 0, 1, 1},
        {"writer shorter than its length", 3, "5", nullptr, -1, 0, -1},
        {"writer of its length", 3, "3", nullptr, 0, 1, 1},
        {"length without a body", 4, "5", nullptr, -1, 0, 0},
    };
    for (auto& c : cases) {
        ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("stored")}; });
        MemFile file("12345");
        OnceStream once("12345");
        OperationOnStack<> op(client.get(), VERB_PUT, url(peer.port, "/obj"));
        if (c.length) op.req.headers.insert("Content-Length", c.length);
        if (c.coding) op.req.headers.insert("Transfer-Encoding", c.coding);
        if (c.source == 0) {
            op.body_buffer = "12345";
            op.body_buffer_size = 5;
        } else if (c.source == 1) {
            op.body_stream = &file;
        } else if (c.source == 2) {
            op.body_stream = &once;
        } else if (c.source == 3) {
            op.body_writer = zelkor::Delegate<int, Request*>(nullptr, &write_three);
        }
        errno = 0;
        EXPECT_EQ(c.want_rc, client->call(&op)) << c.name;
        if (c.want_rc < 0) {
            EXPECT_EQ(EINVAL, errno) << c.name;
        } else {
            EXPECT_EQ(200, op.status_code) << c.name;
        }
        // Let anything that did go out reach the peer before counting.
        zktest::run_until([&] { return peer.request_count() >= c.want_stored + 1; }, 50);
        EXPECT_EQ(c.want_stored, peer.request_count()) << c.name;
        if (c.want_accepts >= 0) {
            EXPECT_EQ(c.want_accepts, peer.accepts()) << c.name;
        }
        for (auto& r : peer.requests()) EXPECT_EQ(c.source == 3 ? "abc" : "12345", r.body) << c.name;
    }
}

// A request that may have been acted on is not sent again: the peer processes every request and
// drops the connection before answering.
TEST_F(ClientTest, RetriesByMethod) {
    struct Case {
        Verb verb;
        int want_processed;
    } cases[] = {
        {VERB_GET, 6}, {VERB_HEAD, 6}, {VERB_PUT, 6}, {VERB_DELETE, 6}, {VERB_POST, 1}, {VERB_PATCH, 1},
    };
    for (auto& c : cases) {
        ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{"", true}; });
        OperationOnStack<> op(client.get(), c.verb, url(peer.port, "/batch"));
        if (c.verb != VERB_GET && c.verb != VERB_HEAD && c.verb != VERB_DELETE) {
            op.req.headers.insert("Content-Length", "4");
            op.body_buffer = "body";
            op.body_buffer_size = 4;
        }
        EXPECT_EQ(-1, client->call(&op)) << verb_string(c.verb);
        EXPECT_EQ(ECONNRESET, errno) << verb_string(c.verb);
        zktest::run_until([&] { return peer.request_count() >= size_t(c.want_processed) + 1; }, 50);
        EXPECT_EQ(size_t(c.want_processed), peer.request_count()) << verb_string(c.verb);
    }
    // A POST whose pooled connection died while idle is found out before anything is written,
    // so it goes out (once) on a fresh connection.
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("done")}; });
    for (int i = 0; i < 2; i++) {
        OperationOnStack<> op(client.get(), VERB_POST, url(peer.port, "/append"));
        op.req.headers.insert("Content-Length", "1");
        op.body_buffer = "x";
        op.body_buffer_size = 1;
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("done", body_of(op));
        peer.close_all();
    }
    EXPECT_EQ(2u, peer.request_count());
    EXPECT_EQ(2, peer.accepts());
}

std::string pattern_body(size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i++) b[i] = char('a' + (i * 7 + i / 251) % 26);
    return b;
}

std::string chunked(const std::string& data, size_t piece) {
    std::string out;
    char line[32];
    for (size_t i = 0; i < data.size(); i += piece) {
        size_t n = std::min(piece, data.size() - i);
        snprintf(line, sizeof(line), "%zx\r\n", n);
        out += line + data.substr(i, n) + "\r\n";
    }
    return out;
}

// Half a body arrives, then a pause longer than a read may wait. The read that times out hands
// out what it took from the socket, and every read after it fails, even once the rest has come:
// no read may return bytes from a later offset as if they followed on.
TEST_F(ClientTest, FailedBodyReadIsFinal) {
    const std::string body = pattern_body(200000);
    struct Case {
        const char* name;
        std::string first, rest;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 100000), body.substr(100000)},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body.substr(0, 100000), 10000),
         chunked(body.substr(100000), 10000) + "0\r\n\r\n"},
    };
    for (auto& c : cases) {
        zkhttp::SlowPeer peer({{0, c.first}, {600, c.rest}});
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/big"));
        ASSERT_EQ(0, client->call(&op)) << c.name;
        op.resp.stream->timeout(300000);  // each receive, not the call: the deadline is not what fails here
        std::string got;
        char buf[65536];
        ssize_t r;
        while ((r = op.resp.read(buf, sizeof(buf))) > 0) got.append(buf, size_t(r));
        EXPECT_EQ(-1, r) << c.name;
        EXPECT_EQ(ETIMEDOUT, errno) << c.name;
        EXPECT_LE(got.size(), 100000u) << c.name;
        EXPECT_TRUE(got == body.substr(0, got.size())) << c.name << ": bytes out of order";
        ASSERT_TRUE(zktest::run_until([&] { return peer.done(); }, 3000)) << c.name;
        zktest::run_until([] { return false; }, 50);  // the rest is in the socket now
        for (int i = 0; i < 3; i++) {
            errno = 0;
            EXPECT_EQ(-1, op.resp.read(buf, sizeof(buf))) << c.name << ": a read after the failure";
            EXPECT_EQ(ETIMEDOUT, errno) << c.name;
        }
    }
}

// The call's deadline covers the body however its reads are spread: a body trickling in pieces
// that each arrive well within any single wait still fails when the call's time is up.
TEST_F(ClientTest, DeadlineBoundsTheWholeBody) {
    std::vector<zkhttp::SlowPeer::Step> steps = {{0, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}};
    for (int i = 0; i < 10; i++) steps.push_back({100, "x"});
    zkhttp::SlowPeer peer(steps);
    auto t0 = std::chrono::steady_clock::now();
    OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/slow"));
    op.timeout = zelkor::deadline_after(350000);
    ASSERT_EQ(0, client->call(&op));
    char buf[16];
    errno = 0;
    ssize_t total = 0, r;
    while ((r = op.resp.read(buf, 1)) > 0) total += r;
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(-1, r);
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_LT(total, 10);
    EXPECT_LT(elapsed, std::chrono::milliseconds(800));
}

TEST_F(ClientTest, InterimHeadsAreBounded) {
    for (int interims : {3, 17}) {
        std::string reply;
        for (int i = 0; i < interims; i++) reply += "HTTP/1.1 100 Continue\r\n\r\n";
        reply += ScriptedPeer::ok("final");
        ScriptedPeer peer([reply](const PeerRequest&, int) { return PeerReply{reply}; });
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
        op.max_retries = 0;
        if (interims <= 16) {
            ASSERT_EQ(0, client->call(&op)) << interims;
            EXPECT_EQ("final", body_of(op));
        } else {
            EXPECT_EQ(-1, client->call(&op)) << interims;
            EXPECT_EQ(EBADMSG, errno);
        }
    }
}

TEST_F(ClientTest, Ipv6LiteralUrl) {
    zknet::Listener l("::1");
    ASSERT_GE(l.fd, 0);
    std::string seen;
    OperationOnStack<> op(client.get(), VERB_GET, "http://[::1]:" + std::to_string(l.endpoint.port) + "/v6?q=1");
    ASSERT_EQ(0, op.req.buf_used == 0);
    zelkor::thread* th = zelkor::thread_create(
        [](void* arg) -> void* {
            auto* o = static_cast<Operation*>(arg);
            o->client->call(o);
            return nullptr;
        },
        static_cast<Operation*>(&op));
    zelkor::thread_enable_join(th);
    int fd = l.accept_wait();
    ASSERT_GE(fd, 0);
    char buf[4096];
    // The client runs on this very thread: wait for its request without blocking it.
    zktest::run_until([&] {
        ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) seen.append(buf, size_t(r));
        return seen.find("\r\n\r\n") != std::string::npos;
    }, 3000);
    zkhttp::send_all(fd, ScriptedPeer::ok("six"));
    zelkor::thread_join(th);
    ::close(fd);
    EXPECT_EQ(200, op.status_code);
    EXPECT_EQ("six", body_of(op));
    EXPECT_EQ(0u, seen.find("GET /v6?q=1 HTTP/1.1\r\n")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\r\nHost: [::1]:" + std::to_string(l.endpoint.port) + "\r\n")) << seen;
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST_F(ClientTest, RedirectMatrix) {
    struct Case {
        int code;
        const char* location;  // %d: the peer's port
        const char* want_method;
        const char* want_target;
        bool want_body;
    } cases[] = {
        {301, "/moved", "POST", "/moved", true},
        {302, "http://127.0.0.1:%d/found", "POST", "/found", true},
        {307, "/temp?q=1", "POST", "/temp?q=1", true},
        {308, "sibling", "POST", "/dir/sibling", true},  // relative to the current directory
        {303, "/see-other", "GET", "/see-other", false},
    };
    for (auto& c : cases) {
        ScriptedPeer peer([&c](const PeerRequest& r, int n) {
            if (n == 1) {
                std::string l = c.location;
                size_t p = l.find("%d");
                if (p != std::string::npos) l.replace(p, 2, r.headers.at("host").substr(10));
                return PeerReply{"HTTP/1.1 " + std::to_string(c.code) + " R\r\nLocation: " + l +
                                 "\r\nContent-Length: 4\r\n\r\nmove"};
            }
            return PeerReply{ScriptedPeer::ok("arrived")};
        });
        OperationOnStack<> op(client.get(), VERB_POST, url(peer.port, "/dir/start"));
        op.req.headers.insert("Content-Length", "5");
        op.req.headers.insert("X-Keep", "yes");
        op.body_buffer = "hello";
        op.body_buffer_size = 5;
        ASSERT_EQ(0, client->call(&op)) << c.code;
        EXPECT_EQ(200, op.status_code) << c.code;
        EXPECT_EQ("arrived", body_of(op)) << c.code;
        auto reqs = peer.requests();
        ASSERT_EQ(2u, reqs.size()) << c.code;
        EXPECT_EQ(c.want_method, reqs[1].method) << c.code;
        EXPECT_EQ(c.want_target, reqs[1].target) << c.code;
        EXPECT_EQ("yes", reqs[1].headers["x-keep"]) << c.code;
        if (c.want_body) {
            EXPECT_EQ("hello", reqs[1].body) << c.code;
            EXPECT_EQ("5", reqs[1].headers["content-length"]) << c.code;
        } else {
            EXPECT_EQ("", reqs[1].body) << c.code;
            EXPECT_FALSE(reqs[1].has("content-length")) << c.code;
            EXPECT_FALSE(reqs[1].has("transfer-encoding")) << c.code;
        }
        // The redirect's body came with its head: the connection stayed fit for the next request.
        EXPECT_EQ(1, peer.accepts()) << c.code;
    }
}

// A redirect needs nothing of its body. One announced and held back is not waited for: the
// redirect is followed at once, over a new connection (the held one carries unread bytes). The
// timeout is long and the bound loose: waiting for the body would take the whole timeout.
TEST_F(ClientTest, ARedirectWhoseBodyNeverComesIsFollowedAtOnce) {
    struct {
        const char* why;
        std::string framing;  // the head's framing header and what of the body comes with it
        int accepts;
    } rows[] = {
        {"nothing of the body comes", "Content-Length: 100\r\n\r\n", 2},
        {"part of the body comes", "Content-Length: 100\r\n\r\nmoved to", 2},
        {"an unfinished chunked body", "Transfer-Encoding: chunked\r\n\r\n5\r\nmov", 2},
        {"the whole body came with the head", "Content-Length: 4\r\n\r\nmove", 1},
    };
    constexpr auto BOUND = std::chrono::seconds(5);
    client->timeout = 20000000;
    for (const auto& r : rows) {
        for (int code : {302, 303, 307}) {
            SCOPED_TRACE(std::string(r.why) + ", " + std::to_string(code));
            ScriptedPeer peer([&](const PeerRequest&, int n) {
                if (n == 1) return PeerReply{"HTTP/1.1 " + std::to_string(code) + " R\r\nLocation: /moved\r\n" + r.framing};
                return PeerReply{ScriptedPeer::ok("arrived")};
            });
            OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/start"));
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(0, client->call(&op)) << strerror(errno);
            EXPECT_LT(std::chrono::steady_clock::now() - start, BOUND) << "waited for the redirect's body";
            EXPECT_EQ(200, op.status_code);
            EXPECT_EQ("arrived", body_of(op));
            auto reqs = peer.requests();
            ASSERT_EQ(2u, reqs.size());
            EXPECT_EQ("/moved", reqs[1].target);
            EXPECT_EQ(r.accepts, peer.accepts()) << "the connection with the unread body was kept, or a clean one dropped";
        }
    }
}

TEST_F(ClientTest, RedirectFailures) {
    struct Case {
        const char* name;
        std::string reply;
        uint16_t max_redirects;
        int want_rc;
        int want_errno;
        size_t want_requests;
        int want_status;
    } cases[] = {
        {"hop limit", "HTTP/1.1 302 F\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n", 8, -1, 0, 9, 302},
        {"304 is no redirect", "HTTP/1.1 304 N\r\nLocation: /x\r\n\r\n", 8, -1, EINVAL, 1, 304},
        {"304 returned without redirects", "HTTP/1.1 304 N\r\n\r\n", 0, 0, 0, 1, 304},
        {"no location", "HTTP/1.1 301 M\r\nContent-Length: 0\r\n\r\n", 8, -1, EINVAL, 1, 301},
        {"another host", "HTTP/1.1 301 M\r\nLocation: http://localhost:1/x\r\nContent-Length: 0\r\n\r\n", 8, -1,
         EPERM, 1, 301},
        {"another port", "HTTP/1.1 307 M\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n", 8, -1,
         EPERM, 1, 307},
        {"scheme-relative host", "HTTP/1.1 302 M\r\nLocation: //localhost/x\r\nContent-Length: 0\r\n\r\n", 8, -1,
         EPERM, 1, 302},
    };
    for (auto& c : cases) {
        ScriptedPeer peer([&c](const PeerRequest&, int) { return PeerReply{c.reply}; });
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/start"));
        op.req.headers.insert("Authorization", "secret-signature");
        op.max_redirects = c.max_redirects;
        int rc = client->call(&op);
        int e = errno;
        EXPECT_EQ(c.want_rc, rc) << c.name;
        if (c.want_errno) {
            EXPECT_EQ(c.want_errno, e) << c.name;
        }
        EXPECT_EQ(c.want_requests, peer.request_count()) << c.name;
        EXPECT_EQ(c.want_status, op.status_code) << c.name;
    }
}

// A Location is read by the same rule as every URL the client is given: one whose port is not
// all digits, whose host is empty or whose brackets hold no IPv6 address is refused with
// EINVAL at the redirect, never followed. Read up to the first non-digit, "<port>x" and
// "<port>:" went back to the same port with the rest of the port as path.
TEST_F(ClientTest, RedirectToAnUnreadableUrlIsRefused) {
    struct Case {
        const char* name;
        const char* location;  // %d: the peer's port
    } cases[] = {
        {"a letter after the port", "http://127.0.0.1:%dx/p"},
        {"a colon after the port", "//127.0.0.1:%d:/p"},
        {"a negative port", "http://127.0.0.1:-1/p"},
        {"a port of letters", "http://127.0.0.1:abc/p"},
        {"no host", "http:///p"},
        {"no host before the port", "http://:%d/p"},
        {"a bracketed host that is no IPv6 address", "http://[zz]:%d/p"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&c](const PeerRequest& r, int n) {
            if (n > 1) return PeerReply{ScriptedPeer::ok("followed")};
            std::string location = c.location;
            size_t at = location.find("%d");
            if (at != std::string::npos) location.replace(at, 2, r.headers.at("host").substr(10));
            return PeerReply{"HTTP/1.1 307 R\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"};
        });
        zktest::LogCapture log;
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/start"));
        errno = 0;
        EXPECT_EQ(-1, client->call(&op));
        EXPECT_EQ(EINVAL, errno);
        EXPECT_EQ(1u, peer.request_count()) << "the redirect was followed";
        EXPECT_TRUE(log.has("invalid url")) << log.all();
    }
}

// A Location may carry user information, which is credentials: no log line shows it, however
// the location is logged (as it came, resolved, parsed, refused), while its host and path still
// show. Such a redirect is refused, even where the user information looks like the current host
// and port, which names another host. An "@" after the host is path or query and stays.
TEST_F(ClientTest, RedirectWithUserInformationIsRefusedAndNeverLogged) {
    struct Case {
        const char* name;
        const char* location;  // %d: the peer's port
        bool followed;
        const char* logged;  // %d: the peer's port; must appear in the log
        const char* want_target;
    } cases[] = {
        {"user and password", "http://user:s3cr3t-pw@127.0.0.1:%d/x?sig=1", false, "http://127.0.0.1:%d/x", nullptr},
        {"user only", "http://user@127.0.0.1:%d/x", false, "http://127.0.0.1:%d/x", nullptr},
        {"scheme-relative", "//user:s3cr3t-pw@127.0.0.1:%d/x", false, "127.0.0.1:%d/x", nullptr},
        {"user information shaped like the host", "http://127.0.0.1:%d:s3cr3t-pw@elsewhere.test/x", false,
         "http://elsewhere.test/x", nullptr},
        {"@ in the path and the query", "http://127.0.0.1:%d/a@b/c?d=user:s3cr3t-pw@e", true,
         "http://127.0.0.1:%d/a@b/c", "/a@b/c?d=user:s3cr3t-pw@e"},
        {"@ in a relative path", "/a@b", true, "Redirect to /a@b", "/a@b"},
    };
    auto fill = [](std::string text, const std::string& port) {
        size_t p = text.find("%d");
        if (p != std::string::npos) text.replace(p, 2, port);
        return text;
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
        ScriptedPeer peer([&c, &fill](const PeerRequest& r, int n) {
            if (n == 1) {
                return PeerReply{"HTTP/1.1 302 R\r\nLocation: " + fill(c.location, r.headers.at("host").substr(10)) +
                                 "\r\nContent-Length: 0\r\n\r\n"};
            }
            return PeerReply{ScriptedPeer::ok("arrived")};
        });
        std::string port = std::to_string(peer.port);
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/start"));
        errno = 0;
        int rc = client->call(&op);
        int e = errno;
        if (c.followed) {
            EXPECT_EQ(0, rc);
            auto reqs = peer.requests();
            ASSERT_EQ(2u, reqs.size());
            EXPECT_EQ(c.want_target, reqs[1].target);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(EPERM, e);
            EXPECT_EQ(1u, peer.request_count()) << "the redirect is not followed";
        }
        EXPECT_TRUE(log.has(fill(c.logged, port))) << log.all();
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(std::string::npos, line.find("pw")) << line;
            EXPECT_EQ(std::string::npos, line.find("user:")) << line;
            EXPECT_EQ(std::string::npos, line.find("user@")) << line;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Buffers

TEST_F(ClientTest, ResponseHeadsAtTheBufferLimits) {
    struct Case {
        const char* name;
        size_t pad;      // bytes of header text in the response head
        int want_rc;
    } cases[] = {
        {"head well inside the borrowed area", 8000, 0},
        {"head near the area's end", 11000, 0},
        {"head larger than the area", 20000, -1},
    };
    for (auto& c : cases) {
        ScriptedPeer peer([&c](const PeerRequest&, int) {
            return PeerReply{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(c.pad, 'h') + "\r\nContent-Length: 2\r\n\r\nok"};
        });
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
        op.max_retries = 1;
        int rc = client->call(&op);
        EXPECT_EQ(c.want_rc, rc) << c.name;
        if (rc == 0) {
            EXPECT_EQ("ok", body_of(op)) << c.name;
            EXPECT_FALSE(op.resp.buf_owned) << c.name;
        } else {
            EXPECT_EQ(ENOBUFS, errno) << c.name;
        }
    }
}

TEST_F(ClientTest, SmallFreeMiddleGetsItsOwnResponseBuffer) {
    ScriptedPeer peer([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("fits")}; });
    for (int want_free : {8191, 8192}) {
        OperationOnStack<> op(client.get(), VERB_GET, url(peer.port, "/"));
        op.req.headers.insert("User-Agent", "u");
        op.req.headers.insert("Connection", "keep-alive");
        auto& h = op.req.headers;
        // One more header whose line ("X-Pad: " + value + CRLF) and index entry leave want_free.
        int64_t free_now = int64_t(h.capacity) - h.used - 8 * int64_t(h.count);
        int64_t value = free_now - want_free - 8 - 9;
        ASSERT_GT(value, 0);
        ASSERT_EQ(0, h.insert("X-Pad", std::string(size_t(value), 'v')));
        ASSERT_EQ(want_free, int64_t(h.capacity) - h.used - 8 * int64_t(h.count));
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("fits", body_of(op));
        EXPECT_EQ(want_free == 8191, op.resp.buf_owned) << want_free;
        if (op.resp.buf_owned) {
            EXPECT_EQ(8191, op.resp.buf_capacity);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// HTTPS, with certificates made for the run

struct Certs : zktest::TestCerts {
    Certs() : zktest::TestCerts("/tmp/zkhttps.XXXXXX") {
        ok = make_ca("ca", "ca") && make_ca("other-ca", "other-ca") && make_leaf("local", "local", "DNS:localhost") &&
             make_leaf("elsewhere", "elsewhere", "DNS:elsewhere.test");
    }
};

class HttpsClientTest : public ClientTest {
protected:
    static void SetUpTestSuite() { certs = new Certs(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        ClientTest::SetUp();
        if (!certs->ok) GTEST_SKIP() << "openssl could not make the test certificates";
    }
    void TearDown() override {
        ClientTest::TearDown();
        unsetenv("SSL_CERT_FILE");
    }
    // The thread's default context trusts `ca` only (it reads SSL_CERT_FILE when it is made, at
    // the thread's first call).
    void trust(const std::string& ca) { setenv("SSL_CERT_FILE", certs->path(ca).c_str(), 1); }

    static Certs* certs;
};
Certs* HttpsClientTest::certs = nullptr;

int hello(void*, Request&, Response& resp, ExtStringView) {
    resp.set_status_line(200);
    resp.headers.insert("Content-Length", "5");
    resp.write("hello", 5);
    return 0;
}

TEST_F(HttpsClientTest, VerifiedPeerAndConnectionsPooledPerServerName) {
    trust("ca.pem");
    zkhttp::ServerThread server([](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &hello), ""); },
                                ~uint64_t(0), certs->pem("local.pem"), certs->pem("local.key"));
    for (int i = 0; i < 3; i++) {
        OperationOnStack<> op(client.get(), VERB_GET, "https://localhost:" + std::to_string(server.port) + "/");
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ("hello", body_of(op));
    }
    EXPECT_EQ(1, server.connections());
    // Same endpoint, another name the certificate does not carry: the idle verified connection
    // must not be handed out for it, and a new one fails verification for good.
    client->backoff_step_us = 10000000;
    auto t0 = std::chrono::steady_clock::now();
    OperationOnStack<> op(client.get(), VERB_GET, "https://127.0.0.1:" + std::to_string(server.port) + "/");
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(EPERM, errno);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(2, server.connections());
}

TEST_F(HttpsClientTest, UntrustedPeerFailsAtOnce) {
    trust("other-ca.pem");
    zkhttp::ServerThread server([](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &hello), ""); },
                                ~uint64_t(0), certs->pem("local.pem"), certs->pem("local.key"));
    client->backoff_step_us = 10000000;
    auto t0 = std::chrono::steady_clock::now();
    OperationOnStack<> op(client.get(), VERB_GET, "https://localhost:" + std::to_string(server.port) + "/");
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(EPERM, errno);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(1, server.connections());
}

// The pool of a server name is made by the first call that needs it, and making it switches
// coroutines: calls that start together on one thread must still end up in one pool. A second
// pool made meanwhile was lost to the thread's map: its connections were never reused and its
// collector never stopped, so ending the thread's runtime spun for ever.
TEST_F(HttpsClientTest, CallsThatStartTogetherShareOnePool) {
    trust("ca.pem");
    zktest::Watchdog watchdog(60);
    {
        zkhttp::ServerThread server([](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &hello), ""); },
                                    ~uint64_t(0), certs->pem("local.pem"), certs->pem("local.key"));
        constexpr int CALLS = 8;
        struct Call {
            Client* client = nullptr;
            std::string target;
            int rc = -1;
            std::string body;
        };
        auto round = [&] {
            std::vector<Call> calls(CALLS);
            std::vector<zelkor::thread*> ths;
            for (auto& c : calls) {
                c.client = client.get();
                c.target = "https://localhost:" + std::to_string(server.port) + "/";
                zelkor::thread* th = zelkor::thread_create(
                    [](void* arg) -> void* {
                        auto* c = static_cast<Call*>(arg);
                        OperationOnStack<> op(c->client, VERB_GET, c->target);
                        c->rc = c->client->call(&op);
                        if (c->rc == 0) c->body = body_of(op);
                        return nullptr;
                    },
                    &c);
                ASSERT_NE(nullptr, th);
                zelkor::thread_enable_join(th);
                ths.push_back(th);
            }
            for (auto* th : ths) zelkor::thread_join(th);
            for (auto& c : calls) {
                EXPECT_EQ(0, c.rc);
                EXPECT_EQ("hello", c.body);
            }
        };
        round();
        EXPECT_LE(server.connections(), CALLS);
        // Every connection of the first round is idle in the one pool, so the second round opens
        // only what its own overlap needs beyond them (on a loaded machine the first round's
        // calls may overlap less): never more than CALLS in all. A pool lost to the map kept its
        // connections out of reach, and the second round opened as many again.
        round();
        EXPECT_LE(server.connections(), CALLS);
    }
    // Ending the thread's runtime tears down every pool, the idle connections with them.
    client.reset();
    NetTest::TearDown();
    NetTest::SetUp();
    client.reset(new_http_client(nullptr, nullptr));
}

// A client made with its own context that verifies nothing must not lend that context, nor its
// connections, to a client made later on the same thread with the default (verifying) one.
TEST_F(HttpsClientTest, ClientsWithDifferentContextsOnOneThread) {
    trust("other-ca.pem");  // the default context will not trust the server
    zkhttp::ServerThread server([](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &hello), ""); },
                                ~uint64_t(0), certs->pem("local.pem"), certs->pem("local.key"));
    std::string target = "https://localhost:" + std::to_string(server.port) + "/";
    std::unique_ptr<zelkor::net::TLSContext> lax(zelkor::net::new_tls_context(nullptr, nullptr, nullptr, 2));
    std::unique_ptr<Client> first(new_http_client(nullptr, lax.get()));
    {
        OperationOnStack<> op(first.get(), VERB_GET, target);
        ASSERT_EQ(0, first->call(&op));
        EXPECT_EQ("hello", body_of(op));
    }
    // client (made in SetUp) has no context of its own: it verifies, and fails.
    client->backoff_step_us = 10000000;
    {
        OperationOnStack<> op(client.get(), VERB_GET, target);
        EXPECT_EQ(-1, client->call(&op));
        EXPECT_EQ(EPERM, errno);
    }
    // A third one with a verifying context of its own that trusts the right CA.
    trust("ca.pem");
    std::unique_ptr<zelkor::net::TLSContext> strict(zelkor::net::new_tls_context(nullptr, nullptr, nullptr, 2));
    strict->set_verify_mode(zelkor::net::TLS_VERIFY_PEER);
    std::unique_ptr<Client> third(new_http_client(nullptr, strict.get()));
    {
        OperationOnStack<> op(third.get(), VERB_GET, target);
        ASSERT_EQ(0, third->call(&op));
        EXPECT_EQ("hello", body_of(op));
    }
    // The lax client's idle connection went to nobody else: one each for the lax and the strict
    // client, one refused for the default one.
    EXPECT_EQ(3, server.connections());
    first.reset();
    third.reset();
}

int downgrade(void* port, Request&, Response& resp, ExtStringView) {
    resp.set_status_line(302);
    resp.headers.insert("Location", "http://localhost:" + std::to_string(*static_cast<uint16_t*>(port)) + "/plain");
    resp.headers.insert("Content-Length", "0");
    return 0;
}

TEST_F(HttpsClientTest, RedirectFromHttpsToHttpIsRefused) {
    trust("ca.pem");
    ScriptedPeer plain([](const PeerRequest&, int) { return PeerReply{ScriptedPeer::ok("leaked")}; });
    uint16_t plain_port = plain.port;
    zkhttp::ServerThread server(
        [&](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(&plain_port, &downgrade), ""); }, ~uint64_t(0),
        certs->pem("local.pem"), certs->pem("local.key"));
    OperationOnStack<> op(client.get(), VERB_GET, "https://localhost:" + std::to_string(server.port) + "/");
    op.req.headers.insert("Authorization", "secret-signature");
    EXPECT_EQ(-1, client->call(&op));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(302, op.status_code);
    EXPECT_EQ(0, plain.accepts());
}

// `openssl s_server` presents a certificate for localhost only to a client that names localhost
// in the server name extension, and another one otherwise.
TEST_F(HttpsClientTest, ServerNameIsSentToAnIndependentPeer) {
    trust("ca.pem");
    uint16_t port = 0;
    int probe = zkhttp::listen_loopback(&port);
    ::close(probe);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::string accept = "127.0.0.1:" + std::to_string(port);
        execlp("openssl", "openssl", "s_server", "-www", "-accept", accept.c_str(), "-cert",
               certs->path("elsewhere.pem").c_str(), "-key", certs->path("elsewhere.key").c_str(), "-servername",
               "localhost", "-cert2", certs->path("local.pem").c_str(), "-key2", certs->path("local.key").c_str(),
               nullptr);
        _exit(127);
    }
    ::close(out[1]);
    std::string banner;
    char b[256];
    while (banner.find("ACCEPT") == std::string::npos) {
        ssize_t r = ::read(out[0], b, sizeof(b));
        if (r <= 0) break;
        banner.append(b, size_t(r));
    }
    ASSERT_NE(std::string::npos, banner.find("ACCEPT")) << banner;
    {
        OperationOnStack<> op(client.get(), VERB_GET, "https://localhost:" + std::to_string(port) + "/");
        op.max_retries = 0;
        ASSERT_EQ(0, client->call(&op));
        EXPECT_EQ(200, op.status_code);
        // Without the name the peer would have presented the other certificate, which fails.
        EXPECT_FALSE(body_of(op).empty());
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ::close(out[0]);
}

}  // namespace

}  // namespace client_test
