// The signing client, the signing server and a local signer end to end, over TCP, HTTPS and a
// Unix-domain socket; every signed request is checked by the independent verifier.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/auth/authorization-client.h"
#include "connector/auth/authorization-server.h"
#include "connector/auth/authorization.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/thread/thread.h"
#include "tests/connector/auth/auth_test_util.h"
#include "tests/connector/auth/signing_test_util.h"
#include "tests/connector/auth/stalling_signer.h"
#include "tests/runtime/net/http/http_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certs.h"

namespace signing_service_test {

using authtest::FixedProvider;
using authtest::SERVER_REGION;
using authtest::SignerServer;
using authtest::StallingSigner;
using authtest::Req;
using authtest::SignedRequest;
using authtest::Verdict;
using zktest::LogCapture;

namespace {

// The test's own thread is a vCPU for the client.
class SigningServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(authtest::init_runtime_engines());
        char tmpl[] = "/tmp/zk-sign-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        zelkor::fini();
        (void)!system(("rm -rf '" + dir + "'").c_str());
        unsetenv("SSL_CERT_FILE");
    }

    std::unique_ptr<IZEBAuthorization> client(FixedProvider* p, SignedHeaderCache::Clock clock = {},
                                              uint64_t timeout_us = DEFAULT_SIGNING_TIMEOUT_US) {
        return std::unique_ptr<IZEBAuthorization>(new_authorization_client(p, SERVER_REGION, clock, timeout_us));
    }
    // Waits until the server has counted `n` signing requests.
    static bool counted(const SignerServer& s, uint64_t n) {
        return authtest::wait_for([&] { return s.count() >= n; });
    }

    std::string dir;
};

struct Case {
    const char* why;
    const char* method;
    const char* bucket;
    const char* object;
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;
};

const Case CASES[] = {
    {"plain GET", "GET", "bkt", "dir/a%20b.bin", "", {{"Host", "bkt.zeb.example"}}},
    {"ranged GET with a header of its own", "GET", "bkt", "dir/obj", "",
     {{"Host", "bkt.zeb.example"}, {"x-zeb-range-behavior", "standard"}, {"User-Agent", "ZEBConnector"}}},
    {"stat HEAD", "HEAD", "bkt", "dir/obj", "objectMeta", {{"Host", "bkt.zeb.example"}}},
    {"PUT with its body length", "PUT", "bkt", "out/ckpt.tar", "",
     {{"Host", "bkt.zeb.example"}, {"Content-Length", "4096"}, {"Content-Type", "application/octet-stream"}}},
    {"chunked POST", "POST", "bkt", "log", "append&position=0",
     {{"Host", "bkt.zeb.example"}, {"Transfer-Encoding", "chunked"}}},
    {"listing", "GET", "bkt", "", "list-type=2&max-keys=1000&prefix=dir%2F", {{"Host", "bkt.zeb.example"}}},
    {"batch delete", "POST", "bkt", "", "delete",
     {{"Host", "bkt.zeb.example"}, {"Content-Length", "73"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}},
    {"metadata headers", "PUT", "bkt", "meta", "",
     {{"Host", "bkt.zeb.example"}, {"x-zeb-meta-a", "1"}, {"x-zeb-meta-b", "2"}, {"Content-Length", "0"}}},
};

// Signs every case through the client and checks each with the verifier.
void sign_and_verify(IZEBAuthorization* signer, const FixedProvider& server_creds) {
    std::vector<std::unique_ptr<Req>> reqs;
    std::vector<SignedRequest> signed_reqs;
    for (const Case& c : CASES) {
        auto r = std::make_unique<Req>(c.method, c.bucket, c.object, c.query, c.headers);
        ASSERT_EQ(r->sign(signer), 0) << c.why;
        EXPECT_NE(r->header("Authorization"), "<absent>") << c.why;
        EXPECT_EQ(r->header("x-zeb-security-token"), "token-xyz") << c.why;
        signed_reqs.push_back(r->for_verifier(server_creds, SERVER_REGION));
        reqs.push_back(std::move(r));
    }
    std::vector<Verdict> v;
    VERIFY_ALL(signed_reqs, v);
    for (size_t i = 0; i < v.size(); i++) EXPECT_TRUE(v[i].ok) << CASES[i].why << ": " << v[i].detail;
}

TEST_F(SigningServiceTest, SignsOverTcpAndTheVerifierAgrees) {
    SignerServer server(SignerServer::Options{});
    ASSERT_TRUE(server.ok());
    FixedProvider remote("", "", "", server.url());
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->get_credential_provider(), &remote);
    EXPECT_EQ(signer->set_filter("b", "p"), -1) << "only a local signer can be confined";
    sign_and_verify(signer.get(), server.provider);
    EXPECT_TRUE(counted(server, std::size(CASES)));
}

TEST_F(SigningServiceTest, SignsOverAUnixSocketAndTheVerifierAgrees) {
    std::string path = dir + "/signer.sock";
    SignerServer server(SignerServer::Options::unix_only(path));
    ASSERT_TRUE(server.ok());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FixedProvider remote("", "", "", "unix:" + path);
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    sign_and_verify(signer.get(), server.provider);
    EXPECT_TRUE(counted(server, std::size(CASES)));
}

struct Certs : zktest::TestCerts {
    Certs() : zktest::TestCerts("/tmp/zksigncerts.XXXXXX") {
        ok = make_ca("ca", "ca") && make_ca("other-ca", "other-ca") && make_leaf("local", "local", "DNS:localhost");
    }
};

TEST_F(SigningServiceTest, HttpsVerifiesTheServer) {
    Certs certs;
    if (!certs.ok) GTEST_SKIP() << "openssl could not make the test certificates";
    SignerServer server(SignerServer::Options::https(certs.pem("local.pem"), certs.pem("local.key")));
    ASSERT_TRUE(server.ok());
    setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
    FixedProvider remote("", "", "", "https://localhost:" + std::to_string(server.port()) + "/sign");
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    sign_and_verify(signer.get(), server.provider);
}

// Schemes are case-insensitive. Read case-sensitively, "HTTPS://" went over plain HTTP, and the
// answer's security token with it: the exchange succeeds with every spelling against a server
// that speaks only the scheme named.
TEST_F(SigningServiceTest, TheSignerUrlsSchemeIsReadInAnyCase) {
    Certs certs;
    if (!certs.ok) GTEST_SKIP() << "openssl could not make the test certificates";
    SignerServer tls(SignerServer::Options::https(certs.pem("local.pem"), certs.pem("local.key")));
    ASSERT_TRUE(tls.ok());
    SignerServer plain(SignerServer::Options{});
    ASSERT_TRUE(plain.ok());
    const std::string path = dir + "/signer.sock";
    SignerServer local(SignerServer::Options::unix_only(path));
    ASSERT_TRUE(local.ok());
    setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
    const std::string tls_at = "localhost:" + std::to_string(tls.port()) + "/sign";
    const std::string plain_at = "127.0.0.1:" + std::to_string(plain.port()) + "/sign";
    struct {
        std::string url;
        const SignerServer* server;
    } rows[] = {
        {"https://" + tls_at, &tls},  {"HTTPS://" + tls_at, &tls},     {"Https://" + tls_at, &tls},
        {"hTTpS://" + tls_at, &tls},  {"HTTP://" + plain_at, &plain}, {"Http://" + plain_at, &plain},
        {"UNIX:" + path, &local},     {"Unix:" + path, &local},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        FixedProvider remote("", "", "", r.url);
        auto signer = client(&remote, {}, 5000000);
        ASSERT_NE(signer, nullptr);
        const uint64_t before = r.server->count();
        Req req("GET", "bkt", "obj", "", {{"Host", "bkt.zeb.example"}});
        ASSERT_EQ(req.sign(signer.get()), 0) << strerror(errno);
        EXPECT_EQ(req.header("x-zeb-security-token"), "token-xyz");
        EXPECT_TRUE(counted(*r.server, before + 1));
    }
}

// A listener that takes whatever comes given an "HTTPS://" URL: every connection opens with a TLS
// handshake record, never with the request in the clear.
TEST_F(SigningServiceTest, AnUpperCaseHttpsSchemeNeverSendsPlaintext) {
    for (const char* scheme : {"HTTPS://", "Https://"}) {
        SCOPED_TRACE(scheme);
        uint16_t port = 0;
        int lfd = zkhttp::listen_loopback(&port);
        ASSERT_GE(lfd, 0);
        std::atomic<bool> stop{false};
        std::vector<std::string> openings;  // the first bytes of each connection; the peer's own
        std::thread peer([&] {
            while (!stop.load()) {
                pollfd p = {lfd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                timeval tv = {2, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                char b[16];
                ssize_t n = ::recv(c, b, sizeof(b), MSG_WAITALL);
                openings.emplace_back(b, n > 0 ? size_t(n) : 0);
                ::close(c);
            }
        });
        FixedProvider remote("", "", "", std::string(scheme) + "127.0.0.1:" + std::to_string(port) + "/sign");
        auto signer = client(&remote, {}, 1000000);
        ASSERT_NE(signer, nullptr);
        Req req("GET", "bkt", "obj", "", {{"Host", "bkt.zeb.example"}});
        EXPECT_EQ(req.sign(signer.get()), -1);
        stop.store(true);
        peer.join();
        ::close(lfd);
        ASSERT_FALSE(openings.empty()) << "the signer was never called";
        for (const std::string& o : openings) {
            EXPECT_NE(o.substr(0, 4), "POST") << "the signing request went in the clear";
            ASSERT_GE(o.size(), 2u);
            EXPECT_EQ(o[0], '\x16') << "not a TLS handshake record";
            EXPECT_EQ(o[1], '\x03');
        }
        EXPECT_EQ(req.header("Authorization"), "<absent>");
    }
}

TEST_F(SigningServiceTest, HttpsRefusesAnUntrustedServer) {
    Certs certs;
    if (!certs.ok) GTEST_SKIP() << "openssl could not make the test certificates";
    // Made before the server, so that it outlives the server's threads: they may still log the
    // failed handshake after the client has given up.
    LogCapture log;
    SignerServer server(SignerServer::Options::https(certs.pem("local.pem"), certs.pem("local.key")));
    ASSERT_TRUE(server.ok());
    setenv("SSL_CERT_FILE", certs.path("other-ca.pem").c_str(), 1);
    FixedProvider remote("", "", "", "https://localhost:" + std::to_string(server.port()) + "/sign");
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    Req r("GET", "bkt", "obj", "", {{"Host", "bkt.zeb.example"}});
    errno = 0;
    EXPECT_EQ(r.sign(signer.get()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(log.has("call authorization server failed")) << log.all();
    EXPECT_EQ(r.header("Authorization"), "<absent>");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(SigningServiceTest, HttpsRefusesAServerOfAnotherName) {
    Certs certs;
    if (!certs.ok) GTEST_SKIP() << "openssl could not make the test certificates";
    // Made before the server, so that it outlives the server's threads: they may still log the
    // failed handshake after the client has given up.
    LogCapture log;
    SignerServer server(SignerServer::Options::https(certs.pem("local.pem"), certs.pem("local.key")));
    ASSERT_TRUE(server.ok());
    setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
    // A trusted certificate, but for "localhost", not for the address the URL names.
    FixedProvider remote("", "", "", "https://127.0.0.1:" + std::to_string(server.port()) + "/sign");
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    Req r("GET", "bkt", "obj", "", {{"Host", "bkt.zeb.example"}});
    errno = 0;
    EXPECT_EQ(r.sign(signer.get()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(r.header("Authorization"), "<absent>");
    EXPECT_EQ(server.count(), 0u);
}

// A URL no signing request can be built for is refused when the client is made, named without
// its user information; each call of such a client failed with ENOBUFS, blamed on the headers.
// A port read up to its first non-digit sent the signing request elsewhere: to port 80 for
// ":-1" or ":abc", to a live signer's port for "<port>x", whose signature was then used.
TEST_F(SigningServiceTest, UncallableUrlsAreRefusedAtCreation) {
    const std::string beyond_the_buffer = "http://127.0.0.1:1/" + std::string(17000, 'a');
    const std::string beyond_any_url = "http://127.0.0.1:1/" + std::string(70000, 'a');
    SignerServer live(SignerServer::Options{});
    ASSERT_TRUE(live.ok());
    const std::string leading_digits = "http://127.0.0.1:" + std::to_string(live.port()) + "x/sign";
    struct {
        const char* why;
        std::string url;
        const char* named;  // the URL as the ERROR line names it; null: too long to be shown whole
    } cases[] = {
        {"user information", "http://user:SECRET-pw@127.0.0.1:1/", "http://127.0.0.1:1/"},
        {"user information shaped like a port", "http://127.0.0.1:1:SECRET-pw@127.0.0.1:2/", "http://127.0.0.1:2/"},
        {"port 0", "http://127.0.0.1:0/", "http://127.0.0.1:0/"},
        {"port 65536", "http://127.0.0.1:65536/", "http://127.0.0.1:65536/"},
        {"port 99999", "https://127.0.0.1:99999/sign", "https://127.0.0.1:99999/sign"},
        {"a port beyond 64 bits", "http://127.0.0.1:99999999999999999999/", "http://127.0.0.1:99999999999999999999/"},
        {"an unclosed IPv6 literal", "http://[::1:8080/", "http://[::1:8080/"},
        {"bytes after an IPv6 literal", "http://[::1]x/", "http://[::1]x/"},
        {"a line break in the path", "http://127.0.0.1:1/a\r\nX-Evil: 1", "http://127.0.0.1:1/a\\r\\nX-Evil: 1"},
        {"a negative port", "http://127.0.0.1:-1/sign", "http://127.0.0.1:-1/sign"},
        {"a port of letters", "http://127.0.0.1:abc/sign", "http://127.0.0.1:abc/sign"},
        {"a port of a digit and a letter", "http://127.0.0.1:8x/sign", "http://127.0.0.1:8x/sign"},
        {"a live signer's port and a letter", leading_digits, leading_digits.c_str()},
        {"a port and user information", "http://u:SECRET-pw@127.0.0.1:8x/sign?sig=SECRET-q", "http://127.0.0.1:8x/sign"},
        {"no host", "http://", "http://"},
        {"no host before the path", "http:///s", "http:///s"},
        {"a port without a host", "http://:8080/s", "http://:8080/s"},
        {"a bracketed host that is no IPv6 address", "http://[zz]/", "http://[zz]/"},
        {"another scheme", "ftp://127.0.0.1:1/", "ftp://127.0.0.1:1/"},
        {"no URL", "", ""},
        {"unix: without a path", "unix:", "unix:"},
        {"UNIX: without a path", "UNIX:", "unix:"},
        {"a NUL in the socket path", std::string("unix:/tmp/a\0b", 13), "unix:/tmp/a\\x00b"},
        {"longer than a signing request holds", beyond_the_buffer, nullptr},
        {"longer than any URL", beyond_any_url, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FixedProvider remote("", "", "", c.url);
        LogCapture log;
        errno = 0;
        auto signer = client(&remote);
        EXPECT_EQ(signer, nullptr);
        EXPECT_EQ(errno, EINVAL);
        const std::string line = std::string("the signing server URL cannot be called: ") + (c.named ? c.named : "");
        EXPECT_EQ(log.count(line), 1) << log.all();
        EXPECT_FALSE(log.has("SECRET")) << log.all();
    }
    EXPECT_EQ(live.count(), 0u);
    // The shapes beside them are callable: a client is made (no call is needed to tell).
    for (const char* url : {"http://127.0.0.1:1/", "https://127.0.0.1:65535/sign?x=1", "http://[::1]:8080/",
                            "http://127.0.0.1:/sign", "HTTP://localhost", "unix:/x"}) {
        FixedProvider remote("", "", "", url);
        EXPECT_NE(client(&remote), nullptr) << url;
    }
}

// The cache: which calls reach the server.
TEST_F(SigningServiceTest, CacheAnswersRepeatedPlainGets) {
    SignerServer server(SignerServer::Options{});
    ASSERT_TRUE(server.ok());
    FixedProvider remote("", "", "", server.url());
    std::atomic<uint64_t> now{1000000};
    auto signer = client(&remote, SignedHeaderCache::Clock(&now, [](void* n) {
                             return static_cast<std::atomic<uint64_t>*>(n)->load();
                         }));
    ASSERT_NE(signer, nullptr);
    struct Step {
        const char* why;
        const char* method;
        const char* object;
        const char* query;
        bool use_cache;
        uint64_t advance_us;  // before the call
        uint64_t server_hits;  // the server's count after the call
    } steps[] = {
        {"first GET goes to the server", "GET", "a", "", true, 0, 1},
        {"second GET is answered by the cache", "GET", "a", "", true, 0, 1},
        {"another key goes to the server", "GET", "b", "", true, 0, 2},
        {"a query always goes to the server", "GET", "a", "versionId=1", true, 0, 3},
        {"and again", "GET", "a", "versionId=1", true, 0, 4},
        {"HEAD always goes to the server", "HEAD", "a", "", true, 0, 5},
        {"and again", "HEAD", "a", "", true, 0, 6},
        {"without use_cache a GET goes to the server", "GET", "c", "", false, 0, 7},
        {"and fills the cache for the next", "GET", "c", "", true, 0, 7},
        {"299 s later still cached", "GET", "a", "", true, 299000000, 7},
        {"past 300 s the set is too old", "GET", "a", "", true, 2000000, 8},
        {"the fresh set is cached again", "GET", "a", "", true, 0, 8},
    };
    std::vector<std::unique_ptr<Req>> reqs;
    std::vector<SignedRequest> signed_reqs;
    for (const Step& s : steps) {
        now += s.advance_us;
        auto r = std::make_unique<Req>(s.method, "bkt", s.object, s.query,
                                       std::vector<std::pair<std::string, std::string>>{{"Host", "bkt.zeb.example"}});
        ASSERT_EQ(r->hs.count, 1u);
        ASSERT_EQ(r->sign(signer.get(), s.use_cache), 0) << s.why;
        EXPECT_TRUE(counted(server, s.server_hits)) << s.why;
        EXPECT_EQ(server.count(), s.server_hits) << s.why;
        EXPECT_NE(r->header("Authorization"), "<absent>") << s.why;
        signed_reqs.push_back(r->for_verifier(server.provider, SERVER_REGION));
        reqs.push_back(std::move(r));
    }
    // Cached sets sign as well as fresh ones (within the service's clock skew).
    std::vector<Verdict> v;
    VERIFY_ALL(signed_reqs, v);
    for (size_t i = 0; i < v.size(); i++) EXPECT_TRUE(v[i].ok) << steps[i].why << ": " << v[i].detail;
}

// What the client makes of the server's refusals: a failure, never an unsigned success.
TEST_F(SigningServiceTest, RefusalsFailTheCall) {
    SignerServer filtered(SignerServer::Options::filtered("allowed"));
    ASSERT_TRUE(filtered.ok());
    FixedProvider remote("", "", "", filtered.url());
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    struct {
        const char* why;
        const char* bucket;
        int err;
    } rows[] = {
        {"403: the filter refuses the bucket", "other", EPERM},
        {"400: no bucket", "", EINVAL},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Req req("GET", r.bucket, "obj", "", {{"Host", "h"}});
        errno = 0;
        EXPECT_EQ(req.sign(signer.get()), -1) << r.why;
        EXPECT_EQ(errno, r.err) << r.why;
        EXPECT_EQ(req.header("Authorization"), "<absent>") << r.why;
        EXPECT_EQ(req.header("x-zeb-date"), "<absent>") << r.why;
        EXPECT_TRUE(log.has("authorization server refused to sign")) << r.why << ": " << log.all();
    }
    // A refused GET leaves nothing in the cache: the allowed bucket still signs.
    Req ok("GET", "allowed", "obj", "", {{"Host", "h"}});
    EXPECT_EQ(ok.sign(signer.get()), 0);
    EXPECT_NE(ok.header("Authorization"), "<absent>");
}

// Answers of a server that is not ours: only the four signed headers of a 200 are taken.
TEST_F(SigningServiceTest, OnlyTheSignedHeadersOfA200AreTaken) {
    const std::string signed_headers =
        "x-zeb-date: 20231114T221320Z\r\nx-zeb-content-sha256: UNSIGNED-PAYLOAD\r\nAuthorization: ZEB4 sig\r\n";
    struct {
        const char* why;
        std::string reply;
        int rc;
        int err;
        std::vector<std::string> present, absent;
    } rows[] = {
        {"extra headers of a 200 are left out",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + signed_headers + "x-zeb-acl: public\r\nSet-Cookie: a=b\r\n\r\n", 0, 0,
         {"Authorization", "x-zeb-date", "x-zeb-content-sha256"}, {"x-zeb-acl", "Set-Cookie", "x-zeb-security-token"}},
        {"a 500 fails with EIO", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n" + signed_headers + "\r\n", -1,
         EIO, {}, {"Authorization", "x-zeb-date"}},
        {"a 404 fails with EIO", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", -1, EIO, {}, {"Authorization"}},
        {"a 200 without a signature fails", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nx-zeb-date: 1\r\n\r\n", -1, EIO, {},
         {"Authorization", "x-zeb-date"}},
    };
    for (const auto& r : rows) {
        zkhttp::ScriptedPeer peer([&](const zkhttp::PeerRequest&, int) { return zkhttp::PeerReply{r.reply, false}; });
        FixedProvider remote("", "", "", "http://127.0.0.1:" + std::to_string(peer.port) + "/");
        auto signer = client(&remote);
        ASSERT_NE(signer, nullptr);
        LogCapture log;
        Req req("GET", "bkt", "obj", "", {{"Host", "h"}});
        errno = 0;
        EXPECT_EQ(req.sign(signer.get()), r.rc) << r.why << ": " << log.all();
        if (r.rc) {
            EXPECT_EQ(errno, r.err) << r.why;
        }
        for (auto& h : r.present) EXPECT_NE(req.header(h), "<absent>") << r.why << " " << h;
        for (auto& h : r.absent) EXPECT_EQ(req.header(h), "<absent>") << r.why << " " << h;
        // The request the peer saw: a POST carrying the fields, not the request's own framing.
        auto seen = peer.requests();
        ASSERT_FALSE(seen.empty()) << r.why;
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].headers["y-zeb-connector-method"], "GET");
        EXPECT_EQ(seen[0].headers["y-zeb-connector-bucket"], "bkt");
        EXPECT_EQ(seen[0].headers["y-zeb-connector-object"], "obj");
        EXPECT_EQ(seen[0].headers["y-zeb-connector-host"], "bkt.zeb.example");
        EXPECT_EQ(seen[0].headers["y-zeb-connector-region"], SERVER_REGION);
    }
}

// A PUT's body framing travels under the protocol's names: the signing request itself carries no
// body, and the server signs the length under its own name.
TEST_F(SigningServiceTest, FramingHeadersTravelUnderTheProtocolsNames) {
    zkhttp::ScriptedPeer peer([](const zkhttp::PeerRequest&, int) {
        return zkhttp::PeerReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nAuthorization: x\r\n\r\n", false};
    });
    FixedProvider remote("", "", "", "http://127.0.0.1:" + std::to_string(peer.port) + "/");
    auto signer = client(&remote);
    ASSERT_NE(signer, nullptr);
    Req req("PUT", "bkt", "obj", "", {{"Host", "h"}, {"Content-Length", "4096"}, {"x-zeb-meta-k", "v"}});
    ASSERT_EQ(req.sign(signer.get()), 0);
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has("content-length")) << seen[0].head;
    EXPECT_EQ(seen[0].headers["y-zeb-connector-content-length"], "4096");
    EXPECT_EQ(seen[0].headers["x-zeb-meta-k"], "v");
    EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(peer.port)) << "the request's Host is not sent";
    EXPECT_EQ(seen[0].body, "");
}

// A signing server that takes the request and never answers it, or answers a byte now and then
// (each well within the bound, so that only the deadline of the whole exchange ends it), fails
// the call with ETIMEDOUT once the signing timeout has run out, and the request gets no signing
// header. The server closes after 20 s: a client without a deadline fails late and otherwise.
TEST_F(SigningServiceTest, AServerThatNeverAnswersFailsTheCallAtTheTimeout) {
    struct {
        const char* why;
        StallingSigner::Mode mode;
        bool unix_socket;
    } rows[] = {
        {"silent, over TCP", StallingSigner::SILENT, false},
        {"trickling, over TCP", StallingSigner::TRICKLE, false},
        {"silent, over a Unix-domain socket", StallingSigner::SILENT, true},
        {"trickling, over a Unix-domain socket", StallingSigner::TRICKLE, true},
    };
    // Long enough for the trickle to go on through it on a loaded machine.
    constexpr uint64_t TIMEOUT_US = 1000000;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        StallingSigner peer(r.mode, r.unix_socket ? dir + "/stalling.sock" : "");
        ASSERT_TRUE(peer.ok());
        FixedProvider remote("", "", "", peer.url());
        auto signer = client(&remote, {}, TIMEOUT_US);
        ASSERT_NE(signer, nullptr);
        LogCapture log;
        Req req("PUT", "bkt", "obj", "", {{"Host", "h"}, {"Content-Length", "3"}});
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(req.sign(signer.get()), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::microseconds(TIMEOUT_US - 1000));
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_TRUE(log.has("call authorization server failed")) << log.all();
        EXPECT_TRUE(log.has("[timeout_us=1000000]")) << log.all();
        for (const char* h : {"Authorization", "x-zeb-date", "x-zeb-content-sha256", "x-zeb-security-token"}) {
            EXPECT_EQ(req.header(h), "<absent>") << h;
        }
        // The request reached the server once: a POST that left is not sent again.
        EXPECT_EQ(peer.heads_after(1), 1);
        if (r.mode == StallingSigner::TRICKLE) {
            EXPECT_GE(peer.bytes_sent(), 2) << "the answer went on arriving while the call waited";
        }
    }
}

// The answer's head decides, at once: a status or a signature is never held up by a body the
// server announces and then holds back. The connection with the unread body is dropped, not
// pooled, so the next call gets a new one and its own answer. The timeout is long and the bound
// loose: waiting for the body would take the whole timeout.
TEST_F(SigningServiceTest, AnAnswerWhoseBodyNeverComesDecidesAtOnce) {
    const std::string signature =
        "x-zeb-date: 20231114T221320Z\r\nx-zeb-content-sha256: UNSIGNED-PAYLOAD\r\nAuthorization: ZEB4 sig\r\n";
    struct {
        const char* why;
        std::string head;
        int rc;
        int err;
        const char* logged;
    } answers[] = {
        {"403: a refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n", -1, EPERM,
         "authorization server refused to sign"},
        {"500: another status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n", -1, EIO,
         "authorization server refused to sign"},
        {"200 without a signature", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nx-zeb-date: 1\r\n\r\n", -1, EIO,
         "answered without a signature"},
        {"200 with the signature", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + signature + "\r\n", 0, 0, nullptr},
    };
    constexpr uint64_t TIMEOUT_US = 20000000;
    constexpr auto BOUND = std::chrono::seconds(5);
    for (bool unix_socket : {false, true}) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(a.why) + (unix_socket ? ", over a Unix-domain socket" : ", over TCP"));
            StallingSigner peer(a.head, unix_socket ? dir + "/holding.sock" : "");
            ASSERT_TRUE(peer.ok());
            FixedProvider remote("", "", "", peer.url());
            auto signer = client(&remote, {}, TIMEOUT_US);
            ASSERT_NE(signer, nullptr);
            for (int call = 1; call <= 2; call++) {
                SCOPED_TRACE("call " + std::to_string(call));
                LogCapture log;
                // Not a plain GET: the cache never answers, each call asks the server.
                Req req("PUT", "bkt", "obj", "", {{"Host", "h"}, {"Content-Length", "3"}});
                auto start = std::chrono::steady_clock::now();
                errno = 0;
                int rc = req.sign(signer.get());
                int err = errno;
                auto took = std::chrono::steady_clock::now() - start;
                EXPECT_EQ(rc, a.rc);
                if (a.rc) {
                    EXPECT_EQ(err, a.err) << strerror(err);
                }
                EXPECT_LT(took, BOUND) << "waited for a body the call does not need";
                if (a.logged) {
                    EXPECT_TRUE(log.has(a.logged)) << log.all();
                }
                if (a.rc == 0) {
                    EXPECT_EQ(req.header("Authorization"), "ZEB4 sig");
                    EXPECT_EQ(req.header("x-zeb-date"), "20231114T221320Z");
                } else {
                    EXPECT_EQ(req.header("Authorization"), "<absent>");
                }
                // The server answers one request per connection: a pooled connection would carry
                // the next call to no answer. Dropped, it is closed from the client's side.
                EXPECT_EQ(peer.hang_ups_after(call), call) << "the connection with the unread body was kept";
                EXPECT_EQ(peer.accepts(), call);
                if (took >= BOUND) break;  // the second call would only wait as long again
            }
        }
    }
}

// An answer whose body came whole with its head leaves the connection fit for the next call: it
// is pooled, not dropped, so signing does not open a connection per request.
TEST_F(SigningServiceTest, AnAnswerWhoseBodyCameWithItsHeadKeepsItsConnection) {
    struct {
        const char* why;
        std::string body;
    } rows[] = {
        {"no body", ""},
        {"a short body", "{\"signed\":true}"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        zkhttp::ScriptedPeer peer([&](const zkhttp::PeerRequest&, int) {
            return zkhttp::PeerReply{zkhttp::ScriptedPeer::ok(r.body, "Authorization: ZEB4 sig\r\n"), false};
        });
        FixedProvider remote("", "", "", "http://127.0.0.1:" + std::to_string(peer.port) + "/");
        auto signer = client(&remote);
        ASSERT_NE(signer, nullptr);
        for (int call = 1; call <= 3; call++) {
            Req req("PUT", "bkt", "obj", "", {{"Host", "h"}, {"Content-Length", "3"}});
            EXPECT_EQ(req.sign(signer.get()), 0) << "call " << call;
            EXPECT_EQ(req.header("Authorization"), "ZEB4 sig") << "call " << call;
        }
        EXPECT_EQ(peer.request_count(), 3u);
        EXPECT_EQ(peer.accepts(), 1) << "each call opened a connection of its own";
    }
}

// A signer that cannot be reached (a socket path with nothing at it, a port nobody listens on)
// fails the call with ECONNREFUSED, never with the ENOENT of a connect to a missing path, which the
// store's callers would take for a missing object; the ERROR line names the signer.
TEST_F(SigningServiceTest, ASignerThatCannotBeReachedFailsWithConnectionRefused) {
    uint16_t port = 0;
    int fd = zkhttp::listen_loopback(&port);
    ASSERT_GE(fd, 0);
    ::close(fd);  // the port is then one nobody listens on
    struct {
        const char* why;
        std::string url;
        std::string named;
    } rows[] = {
        {"no socket at the path", "unix:" + dir + "/absent.sock", "signer unix:" + dir + "/absent.sock"},
        {"a path under a missing directory", "unix:" + dir + "/gone/signer.sock", "signer unix:" + dir + "/gone/"},
        {"a path under a regular file", "unix:" + dir + "/file/signer.sock", "signer unix:" + dir + "/file/"},
        {"a socket file nobody listens on", "unix:" + dir + "/stale.sock", "signer unix:" + dir + "/stale.sock"},
        {"a TCP port nobody listens on", "http://127.0.0.1:" + std::to_string(port) + "/sign",
         "signer http://127.0.0.1:" + std::to_string(port) + "/sign"},
    };
    ASSERT_EQ(0, system(("touch '" + dir + "/file'").c_str()));
    {
        // A socket bound and closed leaves its file behind with nobody listening.
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s/stale.sock", dir.c_str());
        ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        ::close(s);
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        FixedProvider remote("", "", "", r.url);
        auto signer = client(&remote, {}, 20000000);
        ASSERT_NE(signer, nullptr);
        LogCapture log;
        Req req("GET", "bkt", "obj", "", {{"Host", "h"}});
        errno = 0;
        EXPECT_EQ(req.sign(signer.get()), -1);
        EXPECT_EQ(errno, ECONNREFUSED) << strerror(errno);
        EXPECT_TRUE(log.has("call authorization server failed")) << log.all();
        EXPECT_TRUE(log.has(r.named)) << log.all();
        EXPECT_EQ(req.header("Authorization"), "<absent>");
    }
}

// Pins the calling thread to its first allowed processor, beside a thread that spins there, as
// a slow machine would run it; undone at scope exit.
struct OneBusyProcessor {
    OneBusyProcessor() {
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
        int cpu = 0;
        while (!CPU_ISSET(cpu, &allowed)) cpu++;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        spinner = std::thread([this] {
            sched_setaffinity(0, sizeof(one), &one);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
        pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneBusyProcessor() {
        sched_setaffinity(0, sizeof(allowed), &allowed);
        stop = true;
        if (spinner.joinable()) spinner.join();
    }
    cpu_set_t allowed, one;
    std::atomic<bool> stop{false};
    std::thread spinner;
    bool pinned = false;
};

// Many calls at once to a signer whose port is closed all fail as what they are, ECONNREFUSED,
// with the calls on one processor beside a busy loop. Each refused connection dropped its
// address from the resolver's cache, an address literal's only one included, and the calls that
// were waiting for the same lookup then failed as if the name had no address (EHOSTUNREACH,
// "Domain resolution for '127.0.0.1' failed"): 158 to 164 of 200 here.
TEST_F(SigningServiceTest, ManyCallsToAClosedPortAllFailWithConnectionRefused) {
    constexpr int CALLS = 200;
    uint16_t port = 0;
    int fd = zkhttp::listen_loopback(&port);
    ASSERT_GE(fd, 0);
    ::close(fd);  // the port is then one nobody listens on
    OneBusyProcessor busy;  // lookup threads started from here inherit its pinning
    ASSERT_TRUE(busy.pinned);
    struct Call {
        IZEBAuthorization* signer;
        int rc = 0;
        int err = 0;
    };
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        FixedProvider remote("", "", "", "http://" + std::string(host) + ":" + std::to_string(port) + "/sign");
        auto signer = client(&remote, {}, 60000000);
        ASSERT_NE(signer, nullptr);
        LogCapture log;
        std::vector<Call> calls(CALLS, Call{signer.get()});
        std::vector<zelkor::thread*> ths;
        for (auto& c : calls) {
            ths.push_back(zelkor::thread_create(
                [](void* arg) -> void* {
                    auto* c = static_cast<Call*>(arg);
                    Req req("GET", "bkt", "obj", "", {{"Host", "h"}});
                    errno = 0;
                    c->rc = req.sign(c->signer);
                    c->err = errno;
                    return nullptr;
                },
                &c));
            ASSERT_NE(nullptr, ths.back());
            zelkor::thread_enable_join(ths.back());
        }
        for (auto* th : ths) zelkor::thread_join(th);
        int refused = 0;
        for (const Call& c : calls) refused += c.rc == -1 && c.err == ECONNREFUSED;
        EXPECT_EQ(CALLS, refused) << log.all().substr(0, 4000);
        EXPECT_FALSE(log.has("Domain resolution")) << log.all().substr(0, 4000);
    }
}

// A server that closes every connection at once fails each TLS handshake before any of the
// request left, so the attempt is repeated with back-off: the repeats too end with ETIMEDOUT,
// not after every back-off step with the last hang-up's errno, and at the timeout itself. The
// back-off waits 0, 1 and 3 steps of a second after the first three attempts: a call of 2 s makes
// two or three (a fourth would come 4 s in at the earliest), and the wait its deadline falls in
// is cut there. Slept whole, the 3-step wait would end the call 4 s in at the earliest.
TEST_F(SigningServiceTest, AttemptsRepeatedAfterHangUpsEndAtTheTimeout) {
    constexpr auto TIMEOUT = std::chrono::seconds(2);
    constexpr auto BACKOFF_STEP = std::chrono::seconds(1);  // the HTTP client's
    constexpr auto THIRD_WAIT_ENDS = 4 * BACKOFF_STEP;
    auto https = [](std::string url) { return url.insert(4, "s"); };
    {
        // The thread's first HTTPS call builds its connection pool and TLS state, work that no
        // deadline cuts and that takes seconds under a sanitizer on a loaded machine. A first
        // call elsewhere pays for it, so that the call below spends its time on its attempts.
        StallingSigner elsewhere(StallingSigner::HANG_UP);
        ASSERT_TRUE(elsewhere.ok());
        FixedProvider remote("", "", "", https(elsewhere.url()));
        auto signer = client(&remote, {}, 400000);
        ASSERT_NE(signer, nullptr);
        Req req("GET", "bkt", "obj", "", {{"Host", "h"}});
        EXPECT_EQ(req.sign(signer.get()), -1);
    }
    StallingSigner peer(StallingSigner::HANG_UP);
    ASSERT_TRUE(peer.ok());
    FixedProvider remote("", "", "", https(peer.url()));
    auto signer = client(&remote, {}, uint64_t(std::chrono::microseconds(TIMEOUT).count()));
    ASSERT_NE(signer, nullptr);
    LogCapture log;
    Req req("GET", "bkt", "obj", "", {{"Host", "h"}});
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(req.sign(signer.get()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, TIMEOUT - std::chrono::milliseconds(1));
    // The peer counts a connection before it hangs up, and the client sees the hang-up only then.
    EXPECT_GE(peer.accepts(), 2) << "no second attempt at once\n" << log.all();
    EXPECT_LE(peer.accepts(), 3) << "the back-off did not grow\n" << log.all();
    // Sleeps do not end early: 0.5 s short of that end is still 1.5 s past the deadline.
    EXPECT_LT(took, THIRD_WAIT_ENDS - std::chrono::milliseconds(500)) << "the back-off went on past the deadline\n"
                                                                       << log.all();
    EXPECT_TRUE(log.has("call authorization server failed")) << log.all();
    EXPECT_EQ(req.header("Authorization"), "<absent>");
}

}  // namespace

}  // namespace signing_service_test
