// The signing server against independent clients (curl, raw sockets, a client of another user),
// and its listeners' set-up and teardown.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "connector/auth/authorization-server.h"
#include "connector/auth/authorization.h"
#include "tests/connector/auth/auth_test_util.h"
#include "tests/connector/auth/signing_test_util.h"
#include "tests/runtime/net/http/http_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"
#include <fstream>

namespace signing_server_test {

using authtest::FixedProvider;
using authtest::SignerServer;
using zktest::LogCapture;

namespace {

bool have_curl() { return system("curl --version >/dev/null 2>&1") == 0; }

// One exchange with curl; the whole answer (head and body).
std::string curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers) {
    std::string cmd = "curl -s -i --max-time 5 -X " + method;
    for (const std::string& h : headers) cmd += " -H '" + h + "'";
    cmd += " '" + url + "'";
    return zkhttp::run(cmd);
}

bool has_line(const std::string& answer, const std::string& line) {
    return answer.find(line + "\r\n") != std::string::npos;
}

TEST(SigningServer, AnswersAnIndependentClient) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    // Made before the server, so that it outlives the server's threads, which may still be logging
    // after curl has its answer.
    LogCapture log;
    SignerServer server(SignerServer::Options{});
    ASSERT_TRUE(server.ok());
    const std::vector<std::string> all = {"y-zeb-connector-method: GET", "y-zeb-connector-host: b.zeb.example",
                                          "y-zeb-connector-bucket: b", "y-zeb-connector-object: k",
                                          "y-zeb-connector-region: r1", "y-zeb-connector-query:"};
    auto without = [&](const std::string& field) {
        std::vector<std::string> h;
        for (const std::string& x : all) {
            if (x.rfind(field + ":", 0) != 0) h.push_back(x);
        }
        return h;
    };
    struct Row {
        const char* why;
        std::string method, target;
        std::vector<std::string> headers;
        std::string status;
        std::vector<std::string> lines;  // header lines the answer holds
        std::string body;
        const char* error;  // an ERROR line the server writes; null: none
        bool counted;
    } rows[] = {
        {"signed", "POST", "/sign", all, "HTTP/1.1 200 OK",
         {"Content-Length: 0", "x-zeb-security-token: token-xyz", "x-zeb-content-sha256: UNSIGNED-PAYLOAD"}, "", nullptr, true},
        {"no object: signed with an empty one", "POST", "/", without("y-zeb-connector-object"), "HTTP/1.1 200 OK",
         {"Content-Length: 0"}, "", nullptr, true},
        {"any method and target sign", "PUT", "/anything", all, "HTTP/1.1 200 OK", {"Content-Length: 0"}, "", nullptr, true},
        {"no method", "POST", "/sign", without("y-zeb-connector-method"), "HTTP/1.1 400 Bad Request",
         {"Content-Length: 0"}, "", "empty method", true},
        {"no host", "POST", "/sign", without("y-zeb-connector-host"), "HTTP/1.1 400 Bad Request",
         {"Content-Length: 0"}, "", "empty host", true},
        {"no bucket", "POST", "/sign", without("y-zeb-connector-bucket"), "HTTP/1.1 400 Bad Request",
         {"Content-Length: 0"}, "", "empty bucket", true},
        {"no region", "POST", "/sign", without("y-zeb-connector-region"), "HTTP/1.1 400 Bad Request",
         {"Content-Length: 0"}, "", "empty region", true},
        {"health", "GET", "/health", {}, "HTTP/1.1 200 OK", {"Content-Length: 7"}, "success", nullptr, false},
        {"healthz", "GET", "/healthz", {}, "HTTP/1.1 200 OK", {"Content-Length: 7"}, "success", nullptr, false},
        {"anything under /ready", "POST", "/ready/now", all, "HTTP/1.1 200 OK", {"Content-Length: 7"}, "success", nullptr, false},
        {"readyz", "GET", "/readyz", {}, "HTTP/1.1 200 OK", {"Content-Length: 7"}, "success", nullptr, false},
    };
    uint64_t expected = 0;
    for (const Row& r : rows) {
        log.clear();
        std::string answer = curl(r.method, server.url(r.target), r.headers);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), r.status) << r.why << ":\n" << answer;
        for (const std::string& l : r.lines) EXPECT_TRUE(has_line(answer, l)) << r.why << ": " << l << "\n" << answer;
        size_t body_at = answer.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << r.why;
        EXPECT_EQ(answer.substr(body_at + 4), r.body) << r.why;
        if (r.status == "HTTP/1.1 200 OK" && r.body.empty()) {
            EXPECT_NE(answer.find("\r\nAuthorization: ZEB4-HMAC-SHA256 Credential=AKIDSERVER/"), std::string::npos)
                << r.why << "\n" << answer;
            EXPECT_EQ(answer.find("y-zeb-connector"), std::string::npos) << r.why << "\n" << answer;
        }
        if (r.error) {
            EXPECT_TRUE(log.has(r.error)) << r.why << ": " << log.all();
            EXPECT_TRUE(log.has("failed to handle request")) << r.why << ": " << log.all();
        }
        expected += r.counted;
        EXPECT_TRUE(authtest::wait_for([&] { return server.count() == expected; })) << r.why;
    }

    // A provider that cannot refresh makes every probe fail until it can again.
    server.provider.ready = false;
    std::string answer = curl("GET", server.url("/health"), {});
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << answer;
    EXPECT_TRUE(has_line(answer, "Content-Length: 33")) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "authorization server is not ready");
    server.provider.ready = true;
    answer = curl("GET", server.url("/ready"), {});
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(server.count(), expected) << "probes are not signing requests";
}

TEST(SigningServer, FilterRefusalIs403) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    LogCapture log;  // outlives the server's threads
    SignerServer server(SignerServer::Options::filtered("allowed"));
    ASSERT_TRUE(server.ok());
    std::string answer = curl("POST", server.url(), {"y-zeb-connector-method: GET", "y-zeb-connector-host: h",
                                                     "y-zeb-connector-bucket: other", "y-zeb-connector-region: r"});
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << answer;
    EXPECT_TRUE(has_line(answer, "Content-Length: 0")) << answer;
    EXPECT_EQ(answer.find("Authorization"), std::string::npos) << answer;
    EXPECT_TRUE(log.has("failed to authorization")) << log.all();

    // A copy into the allowed bucket whose source lies in another one would read that source.
    answer = curl("POST", server.url(), {"y-zeb-connector-method: PUT", "y-zeb-connector-host: allowed.zeb.example",
                                         "y-zeb-connector-bucket: allowed", "y-zeb-connector-object: copy",
                                         "y-zeb-connector-region: r", "x-zeb-copy-source: /other/secret"});
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << answer;
    EXPECT_EQ(answer.find("Authorization"), std::string::npos) << answer;
    EXPECT_TRUE(log.has("filter bucket allowed not match copy source /other/secret")) << log.all();
}

// Header names are case-insensitive: the protocol's fields, however a client or proxy writes
// them, are read as fields and never signed as headers of the request (which will not carry them).
TEST(SigningServer, FieldsInAnyCaseAreNotSignedAsHeaders) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    LogCapture log;  // outlives the server's threads
    SignerServer server(SignerServer::Options{});
    ASSERT_TRUE(server.ok());
    auto fields = [](const std::string& prefix) {
        return std::vector<std::string>{prefix + "method: PUT", prefix + "host: b.zeb.example",
                                        prefix + "bucket: b",   prefix + "object: k",
                                        prefix + "region: r1",  prefix + "content-length: 5"};
    };
    struct Row {
        const char* why;
        std::string prefix;
    } rows[] = {
        {"lower case, as the module's client writes them", "y-zeb-connector-"},
        {"capitalised, as some HTTP libraries write them", "Y-Zeb-Connector-"},
        {"upper case", "Y-ZEB-CONNECTOR-"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::string answer = curl("POST", server.url(), fields(r.prefix));
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
        // curl's Accept and the Host are the request's own; the carried length is signed as its own.
        EXPECT_NE(answer.find(",AdditionalHeaders=accept;content-length;host,Signature="), std::string::npos) << answer;
    }
}

// The Authorization lists every signed name, so a request with many headers needs far more room
// for it than a fixed allowance: what fits is signed, and what cannot fit is refused, never
// answered 200 without a signature.
TEST(SigningServer, ManyHeadersAreSignedOrRefusedNeverAnsweredUnsigned) {
    LogCapture log;  // outlives the server's threads
    SignerServer server(SignerServer::Options{});
    ASSERT_TRUE(server.ok());
    struct Row {
        const char* why;
        int headers;
        const char* status;
    } rows[] = {
        {"a list longer than the fixed allowance", 1600, "HTTP/1.1 200 OK"},
        {"a list that cannot fit beside the headers in 64 KiB", 3000, "HTTP/1.1 400 Bad Request"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::string request =
            "POST /sign HTTP/1.1\r\nHost: localhost\r\ny-zeb-connector-method: GET\r\n"
            "y-zeb-connector-host: b.zeb.example\r\ny-zeb-connector-bucket: b\r\ny-zeb-connector-object: k\r\n"
            "y-zeb-connector-region: r1\r\nConnection: close\r\n";
        for (int i = 0; i < r.headers; i++) request += "h" + std::to_string(i) + ": v\r\n";
        request += "\r\n";
        int fd = zkhttp::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(zkhttp::send_all(fd, request));
        std::string answer = zkhttp::read_until_close(fd);
        ::close(fd);
        std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        EXPECT_EQ(head.substr(0, head.find("\r\n")), r.status) << head.substr(0, 400);
        bool is_signed = head.find("\r\nAuthorization: ") != std::string::npos;
        EXPECT_EQ(is_signed, std::string(r.status) == "HTTP/1.1 200 OK") << head.substr(0, 400);
    }
    EXPECT_TRUE(log.has("the signed headers do not fit beside the request's own [missing=Authorization]"))
        << log.all().substr(0, 2000);
}

class ServerStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(authtest::init_runtime_engines());
        char tmpl[] = "/tmp/zk-signsrv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        signer.reset(new_authorization(&provider, "r"));
    }
    void TearDown() override {
        signer.reset();
        (void)!system(("rm -rf '" + dir + "'").c_str());
        zelkor::fini();
    }
    FixedProvider provider{"id", "secret", ""};
    std::unique_ptr<IZEBAuthorization> signer;
    std::string dir;
};

TEST_F(ServerStartTest, PortHeldByAnotherSocketFailsAtBind) {
    uint16_t held_port = 0;
    int held = zkhttp::listen_loopback(&held_port);  // SO_REUSEADDR only
    ASSERT_GE(held, 0);
    std::unique_ptr<IZEBAuthorizationServer> server(new_authorization_server(signer.get()));
    {
        LogCapture log;
        errno = 0;
        EXPECT_EQ(server->start(int(held_port)), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        EXPECT_TRUE(log.has("failed to bind")) << log.all();
        EXPECT_EQ(server->port(), 0);
    }
    // Nothing half-made stays behind: another port starts.
    EXPECT_EQ(server->start(0), 0);
    EXPECT_NE(server->port(), 0);
    ::close(held);
}

TEST_F(ServerStartTest, ListenersStartOnceStopAndStartAgain) {
    int fds = zktest::count_fds();
    std::string path = dir + "/s.sock";
    {
        std::unique_ptr<IZEBAuthorizationServer> server(new_authorization_server(signer.get()));
        ASSERT_EQ(server->start(0), 0);
        ASSERT_EQ(server->start(std::string_view(path)), 0);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(server->start(0), -1);
        EXPECT_EQ(errno, EBUSY);
        errno = 0;
        EXPECT_EQ(server->start(std::string_view(path)), -1);
        EXPECT_EQ(errno, EBUSY);
        errno = 0;
        EXPECT_EQ(server->start(70000), -1);
        EXPECT_EQ(errno, EINVAL);

        uint16_t port = server->port();
        EXPECT_EQ(server->stop(), 0);
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file goes with its listener";
        EXPECT_EQ(zkhttp::connect_loopback(port), -1) << "the port is closed";
        EXPECT_EQ(server->start(0), 0);
        EXPECT_EQ(server->start(std::string_view(path)), 0);
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
    }
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    for (int i = 0; i < 100; i++) zelkor::thread_yield();
    EXPECT_EQ(zktest::count_fds(), fds) << "no descriptor outlives the server";
}

TEST_F(ServerStartTest, SocketPathThatIsNotASocketIsLeftAlone) {
    std::string path = dir + "/file";
    { std::ofstream(path) << "keep me"; }
    std::unique_ptr<IZEBAuthorizationServer> server(new_authorization_server(signer.get()));
    LogCapture log;
    EXPECT_EQ(server->start(std::string_view(path)), -1);
    EXPECT_TRUE(log.has("failed to bind")) << log.all();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(zkhttp::run("cat '" + path + "'"), "keep me");
    // A stale socket file (nobody listens on it) is replaced.
    std::string stale = dir + "/stale.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)), 0);
    ::close(fd);
    EXPECT_EQ(server->start(std::string_view(stale)), 0);
}

// A client of another user is refused even when the socket file lets it connect.
TEST(SigningServer, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    char tmpl[] = "/tmp/zk-signuid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/s.sock";
    chmod(dir.c_str(), 0755);
    LogCapture log;  // outlives the server's threads
    SignerServer server(SignerServer::Options::unix_only(path));
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // only the peer check stands in the way now

    const std::string request =
        "POST / HTTP/1.1\r\nHost: localhost\r\ny-zeb-connector-method: GET\r\ny-zeb-connector-host: h\r\n"
        "y-zeb-connector-bucket: b\r\ny-zeb-connector-region: r\r\nConnection: close\r\n\r\n";
    // The answer a client running as `uid` gets: its first line, or "" when the server closed.
    auto answer_as = [&](uid_t uid) {
        int pipefd[2];
        EXPECT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            ::close(pipefd[0]);
            if (uid != 0 && (setgid(65534) != 0 || setuid(uid) != 0)) _exit(2);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un un = {};
            un.sun_family = AF_UNIX;
            snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) _exit(3);
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            // A refused peer may be closed on before its request is written: that is an answer
            // too (nothing read), not a failure of the client.
            signal(SIGPIPE, SIG_IGN);
            if (write(fd, request.data(), request.size()) < 0 && errno != EPIPE && errno != ECONNRESET) _exit(4);
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                if (write(pipefd[1], buf, size_t(n)) != n) _exit(5);
            }
            _exit(0);
        }
        ::close(pipefd[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
        ::close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client as uid " << uid << ": " << status;
        return out.substr(0, out.find("\r\n"));
    };
    EXPECT_EQ(answer_as(65534), "");
    EXPECT_TRUE(log.has("refused a signing client of another user[uid=65534]")) << log.all();
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(answer_as(0), "HTTP/1.1 200 OK") << "root is served";
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

}  // namespace signing_server_test
