// TLS streams over loopback TCP, against `openssl s_server` / `openssl s_client` as independent
// peers and against themselves. Certificates and keys are generated for each run in a temporary
// directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/net/kernel_socket.h"
#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/net/net_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certs.h"

// Checks that TLS contexts accept or refuse certificates and keys, that client and server streams
// carry data and end properly, and that a peer's certificate is matched to the expected host. The
// other end is a child openssl process, a coroutine running our own server, or a raw TCP socket.
// Connecting and accepting only set up TCP: the TLS handshake runs in the first read or write, so
// a refused peer shows up there as -1 with EPERM. For that reason trust has to be set up before
// the context is built, and the host name before the first I/O. The fixtures share one set of
// generated certificates per test suite.
extern char** environ;

namespace tls_test {

using namespace zelkor;
using namespace zelkor::net;
using zktest::LogCapture;

namespace {

using StreamPtr = std::unique_ptr<ISocketStream>;
using ClientPtr = std::unique_ptr<ISocketClient>;
using ServerPtr = std::unique_ptr<ISocketServer>;
using ContextPtr = std::unique_ptr<TLSContext>;

// Goes into a shell command inside single quotes, so it may contain spaces but no single quote.
// The log check looks for its first word, so the two must change together.
const char PASS[] = "s3cret pass phrase";

// The run's certificates: a trusted CA and an untrusted one, and leaves signed by the trusted CA.
struct Certs : zktest::TestCerts {
    Certs() : zktest::TestCerts("/tmp/zktls.XXXXXX") {
        ok = make_ca("ca", "zk test CA") && make_ca("other-ca", "zk untrusted CA") &&
             make_leaf("good", "good.test", "DNS:good.test,IP:127.0.0.1") &&
             make_leaf("dnsip", "127.0.0.1", "DNS:127.0.0.1") && make_leaf("sni", "sni.test", "DNS:sni.test") &&
             sh(std::string("openssl pkey -in good.key -aes256 -passout 'pass:") + PASS + "' -out good-enc.key");
        // Stays empty: trust() points OpenSSL's certificate directory at it.
        if (!dir.empty()) mkdir(path("nocerts").c_str(), 0700);
    }
};

// Set by SetUpTestSuite and deleted by TearDownTestSuite. The fixture helpers use it without a
// null check, so they work only between those two calls.
Certs* certs = nullptr;

// An openssl command as a child process: stdin is a pipe, stdout and stderr go to one pipe that
// is read without blocking. Started with posix_spawn, so no fork handler runs.
class OpensslPeer {
public:
    // If a pipe or the spawn fails, pid_ stays or becomes -1 and running() returns false. Callers
    // test that instead of catching an error.
    explicit OpensslPeer(const std::vector<std::string>& args) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would
        // hold the write end of its own stdin and would not see end of input after close_stdin().
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicates on descriptors 0, 1 and 2 do not inherit close-on-exec, so they survive
        // the exec while the originals are closed by it.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::vector<std::string> all = {"openssl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `all`, which must stay alive and unchanged until
        // the spawn returns.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp returns an error number and may leave pid_ unspecified on failure, hence
        // the explicit reset.
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // output() has to return when the pipe is empty. A blocking read would stop the whole
        // thread, including the coroutines that the process may be waiting for.
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~OpensslPeer() {
        // Does nothing if the process was already reaped by kill() or wait_exit().
        kill(SIGKILL);
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    // True from a successful spawn until the process is reaped. A process that has ended by itself
    // still counts as running until wait_exit() collects it.
    bool running() const { return pid_ > 0; }
    // The text waits in the pipe until the process reads it, so it can be sent before the
    // connection exists. The negation is there because some compilers still warn about an ignored
    // result under a plain void cast.
    void send(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        // Keeps the destructor from closing the same number again after it may have been reused
        // for another descriptor.
        in_ = -1;
    }
    // Everything the process has printed so far.
    const std::string& output() {
        char buf[4096];
        // The loop ends with -1 when the pipe is empty for now and with 0 once every writer has
        // closed it. Both mean that nothing more can be read at this moment.
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof(buf))) > 0) out_text_.append(buf, size_t(n));
        // The text accumulates over calls, and the returned reference changes with the next call.
        return out_text_;
    }
    // Searches everything printed since the start, so a piece that arrived earlier matches at once
    // and one split over two reads is still found.
    bool wait_output(const std::string& piece, int limit_ms = 5000) {
        return zktest::run_until([&] { return output().find(piece) != std::string::npos; }, limit_ms);
    }
    // Kills and reaps the process.
    void kill(int sig) {
        // Needed for more than tidiness: a kill() on pid -1 would signal every process this user
        // may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int st;
        // Blocks the thread until the process has ended, which is quick after SIGKILL. With a
        // signal that the process ignores, it would not return.
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Waits (running the vCPU's coroutines) for the process to end by itself.
    bool wait_exit(int limit_ms = 5000) {
        int st;
        // With WNOHANG, waitpid returns 0 while the process is alive and its pid once it has been
        // reaped, so the condition turns true exactly once.
        bool done = zktest::run_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit_ms);
        // After a timeout pid_ is kept, so the destructor still kills and reaps the process. After
        // a normal end it is cleared, because the system may give the number to another process.
        if (done) pid_ = -1;
        return done;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string out_text_;
};

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket, which lets s_server bind to it. The socket was never connected, so it leaves no
// TIME_WAIT state behind.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits until something accepts connections on the loopback port (a probe connection is made
// and closed at once).
bool wait_listening(uint16_t port) {
    // The server sees the probe as a connection that ends before any handshake, so it must be one
    // that goes on accepting afterwards.
    return zktest::run_until(
        [&] {
            // Each attempt takes a new socket, because the state of a socket after a failed
            // connect is unspecified.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            ::close(fd);
            return ok;
        },
        5000);
}

// Fixture that steers OpenSSL's default trust through environment variables and builds contexts
// and client streams from the suite's certificates.
class TLSTest : public zknet::NetTest {
public:
    // Runs once per test suite. TLSPairTest inherits it, so that suite generates a set of its own.
    static void SetUpTestSuite() {
        certs = new Certs;
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }

protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, while TearDown still runs.
        ASSERT_TRUE(certs->ok) << "certificate generation failed in " << certs->dir;
        zknet::NetTest::SetUp();
        // The default for each test. A test that wants another CA calls trust() again before it
        // builds its context.
        trust("ca.pem");
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        zknet::NetTest::TearDown();
    }
    // Trust only this CA file: the system's certificate directory is replaced by an empty one.
    void trust(const std::string& ca) {
        // OpenSSL takes its default CA file and directory from these two variables. The last
        // argument overwrites an earlier value, which the table test needs because it switches CAs
        // from row to row.
        setenv("SSL_CERT_FILE", certs->path(ca).c_str(), 1);
        setenv("SSL_CERT_DIR", certs->path("nocerts").c_str(), 1);
    }
    // The caller owns the result. No certificate, key or pass phrase is given, since the client
    // only checks the server. As the tests show, version 2 means TLS 1.2, 1 means TLS 1.1 only,
    // and 0 negotiates the highest.
    TLSContext* verifying_client(int version = 2) {
        TLSContext* ctx = new_tls_context(nullptr, nullptr, nullptr, version);
        if (ctx) ctx->set_verify_mode(TLS_VERIFY_PEER);
        return ctx;
    }
    // The context takes the PEM text itself, not a path. The temporary strings live until the call
    // has returned.
    TLSContext* server_context(const std::string& leaf = "good", int version = 0) {
        return new_tls_context(certs->pem(leaf + ".pem").c_str(), certs->pem(leaf + ".key").c_str(), nullptr,
                               version);
    }
    // A TLS client stream to 127.0.0.1:port, named `host` (null: not named).
    StreamPtr dial(TLSContext* ctx, uint16_t port, const char* host) {
        ClientPtr cli(new_tls_client(ctx, new_tcp_socket_client(), true));
        cli->set_timeout(30000000);  // a bound for a hang only: handshakes under a sanitizer on a loaded machine are slow
        // Null if the TCP connection fails. A stream is returned even to a peer that will later be
        // refused. The client object goes away on return, but the stream stays usable.
        StreamPtr s(cli->connect(EndPoint(IPAddr("127.0.0.1"), port)));
        if (s && host) {
            // Done before the stream is handed out, because the first I/O by the caller already
            // sends the name and checks the certificate against it.
            EXPECT_EQ(0, tls_stream_set_hostname(s.get(), host));
        }
        return s;
    }
};

TEST_F(TLSTest, ContextsCertificatesAndKeys) {
    LogCapture log;
    ContextPtr bare(new_tls_context(nullptr, nullptr, nullptr, 2));
    EXPECT_TRUE(bare) << "a context without certificate serves clients";
    ContextPtr good(server_context());
    EXPECT_TRUE(good);
    std::string cert = certs->pem("good.pem"), enc = certs->pem("good-enc.key");
    ContextPtr decrypted(new_tls_context(cert.c_str(), enc.c_str(), PASS, 0));
    EXPECT_TRUE(decrypted) << "the right pass phrase opens the key";

    // Each row must give a null context, EINVAL and its own log line. An encrypted key without a
    // pass phrase has to fail like a wrong one.
    struct Row {
        std::string cert, key;
        const char* pass;
        const char* line;
        const char* why;
    } rows[] = {
        {cert, enc, "wrong pass phrase", "Failed to set TLS pkey", "wrong pass phrase"},
        {cert, enc, nullptr, "Failed to set TLS pkey", "encrypted key without pass phrase"},
        {cert, certs->pem("sni.key"), nullptr, "Failed to set TLS pkey", "key of another certificate"},
        {"not a certificate", "", nullptr, "Failed to set TLS cert", "garbage certificate"},
    };
    for (const Row& r : rows) {
        // Clearing the log and errno makes sure that what is checked below comes from this row and
        // not from an earlier one.
        log.clear();
        errno = 0;
        ContextPtr ctx(new_tls_context(r.cert.c_str(), r.key.c_str(), r.pass, 0));
        EXPECT_FALSE(ctx) << r.why;
        EXPECT_EQ(EINVAL, errno) << r.why;
        EXPECT_TRUE(log.has(r.line)) << r.why;
    }
    for (const auto& l : log.lines()) EXPECT_EQ(std::string::npos, l.find("s3cret")) << "pass phrases are never logged";

    std::string longpass(5000, 'p');
    // The return value is the length that was kept: 5000 characters are cut to 4095, and a null
    // pass phrase counts as 0.
    EXPECT_EQ(4095, bare->set_key_password(longpass.c_str()));
    EXPECT_EQ(0, bare->set_key_password(nullptr));

    errno = 0;
    // A missing underlying stream, context, client or server gives null from the factory
    // functions, not an object that fails later.
    EXPECT_EQ(nullptr, new_tls_stream(bare.get(), nullptr, TLS_ROLE_CLIENT, true));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(log.has("invalid parameters, [ctx="));
    EXPECT_EQ(nullptr, new_tls_client(nullptr, nullptr, true));
    EXPECT_EQ(nullptr, new_tls_server(bare.get(), nullptr, true));
}

// Our client against s_server: trust, names, SNI and protocol versions.
TEST_F(TLSTest, ClientAgainstOpensslServer) {
    struct Row {
        const char* why;
        std::vector<std::string> server;  // s_server arguments besides -accept
        // The CA file that the client trusts for this row. The same server certificate passes
        // under ca.pem and fails under other-ca.pem.
        const char* trust;
        const char* host;
        int version;
        bool ok;
        const char* server_says;  // printed by s_server on success
    } rows[] = {
        {"trusted and named", {"-cert", "good.pem", "-key", "good.key"}, "ca.pem", "good.test", 2, true, nullptr},
        {"untrusted CA", {"-cert", "good.pem", "-key", "good.key"}, "other-ca.pem", "good.test", 2, false, nullptr},
        {"wrong name", {"-cert", "good.pem", "-key", "good.key"}, "ca.pem", "bad.test", 2, false, nullptr},
        {"IP literal in the IP entries", {"-cert", "good.pem", "-key", "good.key"}, "ca.pem", "127.0.0.1", 2, true,
         nullptr},
        {"IP literal only as a DNS name", {"-cert", "dnsip.pem", "-key", "dnsip.key"}, "ca.pem", "127.0.0.1", 2,
         false, nullptr},
        // The server switches to the sni.test certificate only when it sees that name, and
        // refuses any other name it is sent.
        {"SNI seen by the server",
         {"-cert", "good.pem", "-key", "good.key", "-cert2", "sni.pem", "-key2", "sni.key", "-servername", "sni.test",
          "-servername_fatal"},
         "ca.pem", "sni.test", 2, true, nullptr},
        {"no SNI for an IP literal",
         {"-cert", "good.pem", "-key", "good.key", "-cert2", "sni.pem", "-key2", "sni.key", "-servername", "sni.test",
          "-servername_fatal"},
         "ca.pem", "127.0.0.1", 2, true, nullptr},
        {"version 2 is TLS 1.2", {"-cert", "good.pem", "-key", "good.key", "-brief"}, "ca.pem", "good.test", 2, true,
         "Protocol version: TLSv1.2"},
        {"version 2 refuses a TLS 1.3-only server", {"-cert", "good.pem", "-key", "good.key", "-tls1_3"}, "ca.pem",
         "good.test", 2, false, nullptr},
        {"version 0 negotiates the highest", {"-cert", "good.pem", "-key", "good.key", "-brief"}, "ca.pem",
         "good.test", 0, true, "Protocol version: TLSv1.3"},
        {"version 1 offers TLS 1.1 only", {"-cert", "good.pem", "-key", "good.key"}, "ca.pem", "good.test", 1, false,
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        trust(r.trust);
        uint16_t port = free_port();
        std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
        // Turns file names into full paths and leaves the rest alone: "good.pem" gets the
        // certificate directory in front, while "-cert" and "sni.test" contain neither ".pem" nor
        // ".key".
        for (const auto& a : r.server) args.push_back(a.find(".pem") != std::string::npos || a.find(".key") != std::string::npos ? certs->path(a) : a);
        OpensslPeer server(args);
        ASSERT_TRUE(server.running());
        ASSERT_TRUE(wait_listening(port)) << server.output();
        // Built after trust(), so that the row's CA applies.
        ContextPtr ctx(verifying_client(r.version));
        LogCapture log;
        StreamPtr s = dial(ctx.get(), port, r.host);
        ASSERT_TRUE(s);
        errno = 0;
        // The handshake runs inside this write. A refused server therefore gives -1 here, although
        // dial() succeeded.
        ssize_t w = s->write("hello tls\n", 10);
        if (r.ok) {
            EXPECT_EQ(10, w) << strerror(errno) << server.output();
            // s_server prints the data it has decrypted, so this proves that the bytes arrived and
            // not merely that write() returned 10.
            EXPECT_TRUE(server.wait_output("hello tls")) << server.output();
            if (r.server_says) {
                EXPECT_TRUE(server.wait_output(r.server_says)) << server.output();
            }
        } else {
            EXPECT_EQ(-1, w);
            EXPECT_EQ(EPERM, errno) << strerror(errno);
            EXPECT_TRUE(log.has("SSL error: ")) << "the handshake failure is logged";
        }
    }
}

// A whole read that times out part-way reports what it decrypted; those bytes are not lost and
// the next read goes on from there. `openssl s_server` sends what it is given on its input.
TEST_F(TLSTest, WholeReadReportsWhatMovedBeforeATimeout) {
    uint16_t port = free_port();
    OpensslPeer server({"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                        certs->path("good.pem"), "-key", certs->path("good.key")});
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(wait_listening(port)) << server.output();
    ContextPtr ctx(verifying_client(2));
    StreamPtr s = dial(ctx.get(), port, "good.test");
    ASSERT_TRUE(s);
    // This first write completes the handshake, so the shorter timeout set below applies to data
    // alone.
    ASSERT_EQ(6, s->write("hello\n", 6));
    ASSERT_TRUE(server.wait_output("hello"));
    s->timeout(300000);
    char buf[32];
    server.send("first\n");
    errno = 0;
    // Asks for 12 bytes when only 6 will come. The read waits for the rest, times out, and returns
    // 6 with errno still telling why it stopped.
    EXPECT_EQ(6, s->read(buf, 12)) << "read";
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ("first\n", std::string(buf, 6));
    server.send("vector\n");
    // Room for 23 bytes while 7 arrive: "vec" fills the first entry and "tor\n" goes to the
    // second. The entries are adjacent in buf, so the text can be compared in one piece.
    struct iovec two[2] = {{buf, 3}, {buf + 3, 20}};
    EXPECT_EQ(7, s->readv(two, 2)) << "readv";
    EXPECT_EQ("vector\n", std::string(buf, 7));
    server.send("second\n");
    // Asks for exactly what was sent, so it returns without a timeout and shows that the two
    // earlier ones did not harm the stream.
    EXPECT_EQ(7, s->read(buf, 7));
    EXPECT_EQ("second\n", std::string(buf, 7));
}

TEST_F(TLSTest, ClientSeesPeerCloseWithAndWithoutCloseNotify) {
    ContextPtr ctx(verifying_client());
    // s_server -www answers one request and ends with close-notify.
    {
        uint16_t port = free_port();
        OpensslPeer server({"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            certs->path("good.pem"), "-key", certs->path("good.key"), "-www"});
        ASSERT_TRUE(wait_listening(port));
        StreamPtr s = dial(ctx.get(), port, "good.test");
        ASSERT_TRUE(s);
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        // sizeof counts the terminating zero, which must not be sent. The empty line at the end
        // completes the request.
        ASSERT_EQ(ssize_t(sizeof(req) - 1), s->write(req, sizeof(req) - 1));
        std::string got;
        char buf[1000];
        ssize_t r;
        while ((r = s->recv(buf, sizeof(buf))) > 0) got.append(buf, size_t(r));
        // The loop stops on 0 and on -1 alike. Only 0 is an orderly end, so the last result is
        // checked separately.
        EXPECT_EQ(0, r) << "close-notify is the end of the stream";
        EXPECT_EQ(0u, got.find("HTTP/1.0 200 ok")) << got.substr(0, 100);
    }
    // The server process dies: the connection ends without close-notify.
    {
        uint16_t port = free_port();
        OpensslPeer server({"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            certs->path("good.pem"), "-key", certs->path("good.key")});
        ASSERT_TRUE(wait_listening(port));
        StreamPtr s = dial(ctx.get(), port, "good.test");
        ASSERT_TRUE(s);
        ASSERT_EQ(5, s->write("ping\n", 5));
        ASSERT_TRUE(server.wait_output("ping"));
        server.send("pong\n");
        char buf[5];
        ASSERT_EQ(5, s->read(buf, 5));
        EXPECT_EQ("pong\n", std::string(buf, 5));
        // Both directions have been read empty by now, so the kernel closes the connection with
        // FIN. Unread data on the server's side would cause a reset instead, and the read below
        // would fail.
        server.kill(SIGKILL);
        errno = 0;
        EXPECT_EQ(0, s->read(buf, 5)) << strerror(errno) << ": an EOF without close-notify still ends the stream";
    }
}

// Our server against s_client.
TEST_F(TLSTest, ServerAgainstOpensslClient) {
    ContextPtr ctx(server_context());
    ServerPtr srv(new_tls_server(ctx.get(), new_tcp_socket_server(), true));
    // Port 0 lets the kernel choose. getsockname() then supplies the real port, which the lambda
    // below reads through its reference to ep.
    ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
    ASSERT_EQ(0, srv->listen(8));
    EndPoint ep;
    ASSERT_EQ(0, srv->getsockname(ep));
    // -verify_return_error makes the client break off the handshake on a bad certificate, where
    // s_client would otherwise report it and go on. Data received from it thus also proves that it
    // accepted our certificate and name.
    auto s_client = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(ep.port), "-CAfile",
                                         certs->path("ca.pem"), "-verify_return_error", "-servername", "good.test",
                                         "-verify_hostname", "good.test"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<OpensslPeer>(args);
    };

    // The client sends a line and ends its input: it closes with close-notify. (-quiet would
    // keep it waiting after the end of its input.)
    {
        auto client = s_client({});
        client->send("hello from s_client\n");
        // End of input is queued behind the line, even before the server accepts. The client
        // handles both after its handshake.
        client->close_stdin();
        StreamPtr s(srv->accept());
        ASSERT_TRUE(s);
        s->timeout(5000000);
        std::string got;
        char buf[64];
        ssize_t r;
        while ((r = s->recv(buf, sizeof(buf))) > 0) got.append(buf, size_t(r));
        EXPECT_EQ(0, r) << strerror(errno);
        EXPECT_EQ("hello from s_client\n", got);
        EXPECT_TRUE(client->wait_exit());
    }
    // We answer and close with close-notify; the client prints the answer and exits.
    {
        // The client's input stays open and -ign_eof is set, so only the server's close can end
        // the process.
        auto client = s_client({"-quiet", "-ign_eof"});
        client->send("ping\n");
        StreamPtr s(srv->accept());
        ASSERT_TRUE(s);
        s->timeout(5000000);
        char buf[5];
        ASSERT_EQ(5, s->read(buf, 5));
        ASSERT_EQ(5, s->write("pong\n", 5));
        // Destroying the stream sends the close-notify that wait_exit() below depends on.
        s.reset();
        EXPECT_TRUE(client->wait_output("pong"));
        EXPECT_TRUE(client->wait_exit()) << "close-notify ends s_client";
    }
    // The client process dies: no close-notify.
    {
        auto client = s_client({"-quiet", "-ign_eof"});
        client->send("ping\n");
        StreamPtr s(srv->accept());
        ASSERT_TRUE(s);
        s->timeout(5000000);
        char buf[5];
        ASSERT_EQ(5, s->read(buf, 5));
        // Once the client has printed our answer it has read everything we sent (session
        // tickets included), so its death closes the connection (FIN) instead of resetting it.
        ASSERT_EQ(5, s->write("pong\n", 5));
        ASSERT_TRUE(client->wait_output("pong"));
        client->kill(SIGKILL);
        EXPECT_EQ(0, s->read(buf, 5)) << strerror(errno);
    }
    // A client pinned to TLS 1.3 cannot talk to a TLS 1.2-only server.
    {
        ContextPtr v2(server_context("good", 2));
        ServerPtr srv2(new_tls_server(v2.get(), new_tcp_socket_server(), true));
        ASSERT_EQ(0, srv2->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
        ASSERT_EQ(0, srv2->listen(8));
        EndPoint ep2;
        ASSERT_EQ(0, srv2->getsockname(ep2));
        OpensslPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(ep2.port), "-tls1_3", "-quiet"});
        client.send("x\n");
        StreamPtr s(srv2->accept());
        ASSERT_TRUE(s);
        LogCapture log;
        char c;
        errno = 0;
        // accept() had succeeded because it covers TCP only. The version mismatch appears in the
        // first read, which runs the server's side of the handshake.
        EXPECT_EQ(-1, s->read(&c, 1));
        EXPECT_EQ(EPERM, errno);
        EXPECT_TRUE(log.has("SSL error: "));
    }
}

// Both ends ours, in two coroutines of the test's vCPU.
struct Peer {
    // Borrowed: the server must outlive the coroutine that runs serve_one.
    ISocketServer* srv;
    // Filled by serve_one and complete only after that coroutine has been joined.
    std::string received;
    std::string to_send;
};

// Serves a single connection: sends to_send first, then collects input until the stream ends. A
// client must therefore read a large to_send before it expects its own data to be taken. The
// stream is destroyed on return, which closes the connection.
void* serve_one(void* arg) {
    auto* p = static_cast<Peer*>(arg);
    StreamPtr s(p->srv->accept());
    if (!s) return nullptr;
    if (!p->to_send.empty()) s->write(p->to_send.data(), p->to_send.size());
    char buf[65536];
    ssize_t r;
    // An error ends the loop as an end of stream does. After a refused handshake received just
    // stays empty, which the host-name test relies on.
    while ((r = s->recv(buf, sizeof(buf))) > 0) {
        p->received.append(buf, size_t(r));
    }
    return nullptr;
}

// Adds our own listening server and a verifying client context. serve_one runs only if a test
// calls start_server(), so a test can also install a handler of its own.
class TLSPairTest : public TLSTest {
protected:
    void SetUp() override {
        TLSTest::SetUp();
        sctx.reset(server_context());
        cctx.reset(verifying_client(0));
        srv.reset(new_tls_server(sctx.get(), new_tcp_socket_server(), true));
        ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
        ASSERT_EQ(0, srv->listen(8));
        ASSERT_EQ(0, srv->getsockname(ep));
        peer.srv = srv.get();
    }
    void TearDown() override {
        // Joined first, because the coroutine uses srv and peer. It ends once the client's stream
        // is closed, and streams local to the test body are gone by the time this runs.
        if (th) thread_join(th);
        // The server goes before the contexts, since it was created with sctx.
        srv.reset();
        cctx.reset();
        sctx.reset();
        TLSTest::TearDown();
    }
    void start_server() {
        th = thread_create(&serve_one, &peer);
        // Without this the coroutine could not be joined in TearDown.
        thread_enable_join(th);
    }
    ContextPtr sctx, cctx;
    ServerPtr srv;
    EndPoint ep;
    Peer peer;
    // Null while there is nothing to join. A test that joins the coroutine itself must set it back
    // to null, or TearDown would join it a second time.
    thread* th = nullptr;
};

TEST_F(TLSPairTest, DataVectorsAndSendfile) {
    // Server to client: 1 MiB, read partly through vectors.
    peer.to_send.resize(1 << 20);
    // A fixed seed gives the same bytes in every run, and random content makes a lost or misplaced
    // piece visible.
    std::mt19937 rng(3);
    for (char& c : peer.to_send) c = char(rng());
    start_server();
    StreamPtr s = dial(cctx.get(), ep.port, "good.test");
    ASSERT_TRUE(s);
    std::string got(peer.to_send.size(), '\0');
    std::vector<struct iovec> iov(40);
    // 40 entries of 100 bytes lie one after another in got, so the vector read fills its first
    // 4000 bytes.
    for (int i = 0; i < 40; i++) iov[i] = {got.data() + 100 * i, 100};
    ASSERT_EQ(4000, s->readv(iov.data(), 40)) << "readv fills all 40 entries";
    char first[10];
    struct iovec two[2] = {{first, sizeof(first)}, {got.data() + 4010, 1000}};
    // Only the 10 bytes of the first entry are taken, so the stream now stands at 4010. They are
    // copied to offset 4000, and the next read continues behind them with the remaining 1044566
    // bytes.
    ASSERT_EQ(10, s->recv(two, 2)) << "a vector recv stops at its first entry";
    memcpy(got.data() + 4000, first, 10);
    ASSERT_EQ(ssize_t(got.size() - 4010), s->read(got.data() + 4010, got.size() - 4010));
    // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print a megabyte of random
    // bytes.
    EXPECT_TRUE(got == peer.to_send);

    // Client to server: a vector, a buffer and a file.
    std::string expect;
    std::vector<std::string> parts(40);
    std::vector<struct iovec> out(40);
    for (int i = 0; i < 40; i++) {
        // Part i is 3 * (i + 1) bytes long, from 3 to 120 and 2460 in all. The differing lengths
        // and letters expose a wrong entry boundary or order.
        parts[i] = std::string(size_t(i + 1) * 3, char('a' + i % 26));
        out[i] = {parts[i].data(), parts[i].size()};
        expect += parts[i];
    }
    ASSERT_EQ(ssize_t(expect.size()), s->writev(out.data(), 40));
    ASSERT_EQ(5, s->write("plain", 5));
    expect += "plain";
    std::string path = dir_ + "/file";
    std::string content(200 * 1024, '\0');
    for (char& c : content) c = char(rng());
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before it is opened below.
    std::ofstream(path) << content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starts at offset 1000 and sends the remaining 203800 of the 204800 bytes, which matches the
    // substr(1000) added to expect.
    EXPECT_EQ(ssize_t(content.size() - 1000), s->sendfile(fd, 1000, content.size() - 1000));
    ::close(fd);
    expect += content.substr(1000);
    // The close ends the receive loop in serve_one. Without it the join below would wait, and
    // received may be compared only after the join.
    EXPECT_EQ(0, s->close());
    thread_join(th);
    th = nullptr;
    EXPECT_TRUE(peer.received == expect) << peer.received.size() << " vs " << expect.size();
}

TEST_F(TLSPairTest, TimeoutKeepsTheStreamErrno) {
    start_server();
    StreamPtr s = dial(cctx.get(), ep.port, "good.test");
    ASSERT_TRUE(s);
    ASSERT_EQ(1, s->write("x", 1));  // handshake done
    s->timeout(30000);
    LogCapture log;
    char c;
    errno = 0;
    // to_send is empty, so the server only listens and this read has to run into its timeout. The
    // errno must stay ETIMEDOUT and not become the EPERM of a TLS failure.
    EXPECT_EQ(-1, s->read(&c, 1));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_FALSE(log.has("SSL error: ")) << "OpenSSL queued nothing for a timeout";
    s.reset();
}

TEST_F(TLSPairTest, HostnameThroughAForwardingStreamAndRefusedNames) {
    // A stream over the TLS stream, as a pooled connection is.
    struct Wrapper final : ForwardSocketStream {
        using ForwardSocketStream::ForwardSocketStream;
        int close() override { return m_underlay->close(); }
        ssize_t read(void* b, size_t n) override { return m_underlay->read(b, n); }
        ssize_t readv(const struct iovec* v, int n) override { return m_underlay->readv(v, n); }
        ssize_t write(const void* b, size_t n) override { return m_underlay->write(b, n); }
        ssize_t writev(const struct iovec* v, int n) override { return m_underlay->writev(v, n); }
        ssize_t recv(void* b, size_t n, int f) override { return m_underlay->recv(b, n, f); }
        ssize_t recv(const struct iovec* v, int n, int f) override { return m_underlay->recv(v, n, f); }
        ssize_t send(const void* b, size_t n, int f) override { return m_underlay->send(b, n, f); }
        ssize_t send(const struct iovec* v, int n, int f) override { return m_underlay->send(v, n, f); }
        ssize_t sendfile(int fd, off_t o, size_t n) override { return m_underlay->sendfile(fd, o, n); }
    };
    start_server();
    ClientPtr cli(new_tls_client(cctx.get(), new_tcp_socket_client(), true));
    Wrapper w(cli->connect(ep), true);
    // The wrapper only forwards and is no TLS stream itself, so the call has to find the one
    // beneath it. The certificate does not cover "other.test", so the refused write below proves
    // that the name arrived.
    ASSERT_EQ(0, tls_stream_set_hostname(&w, "other.test"));
    errno = 0;
    EXPECT_EQ(-1, w.write("x", 1)) << "the name reached the TLS stream below";
    EXPECT_EQ(EPERM, errno);

    // A plain kernel stream is left alone, silently.
    ClientPtr plain(new_tcp_socket_client());
    // serve_one takes only the first connection. This one and the next are completed by the kernel
    // through the listen backlog, which is enough because no handshake is expected on them.
    StreamPtr k(plain->connect(ep));
    ASSERT_TRUE(k);
    LogCapture log;
    EXPECT_EQ(0, tls_stream_set_hostname(k.get(), "good.test"));
    EXPECT_TRUE(log.lines().empty());
    k.reset();

    // A name OpenSSL refuses fails the stream instead of leaving the peer unchecked.
    ClientPtr cli2(new_tls_client(cctx.get(), new_tcp_socket_client(), true));
    StreamPtr s(cli2->connect(ep));
    ASSERT_TRUE(s);
    // 300 characters exceed the 255 that OpenSSL allows for a host name.
    EXPECT_EQ(-1, tls_stream_set_hostname(s.get(), std::string(300, 'n').c_str()));
    EXPECT_TRUE(log.has("Failed to set hostname on tls stream: "));
    errno = 0;
    EXPECT_EQ(-1, s->write("x", 1));
    // EINVAL, unlike the EPERM of a failed handshake, shows that the stream was already marked as
    // failed when the name was refused.
    EXPECT_EQ(EINVAL, errno);
    // Let the server's coroutine see the end of its connections.
    s.reset();
}

TEST_F(TLSPairTest, HandlerServerAndConnectFailures) {
    // A handler gets a TLS stream; the accepted connection stays with the wrapped server.
    struct Seen {
        std::string line;
        int done = 0;
    } seen;
    // The lambda captures nothing and gets `seen` through the context pointer, so `seen` must stay
    // alive until stop_loop(). start_server() is not called here, so TearDown has no coroutine to
    // join.
    srv->set_handler(ISocketServer::Handler(&seen, [](void* ctx, ISocketStream* s) -> int {
        auto* seen = static_cast<Seen*>(ctx);
        char buf[6];
        if (s->read(buf, 6) == 6) seen->line.assign(buf, 6);
        s->write("bye\n", 4);
        seen->done++;
        return 0;
    }));
    // With false the call returns at once, and the test goes on to act as the client.
    ASSERT_EQ(0, srv->start_loop(false));
    StreamPtr s = dial(cctx.get(), ep.port, "good.test");
    ASSERT_TRUE(s);
    ASSERT_EQ(6, s->write("hello\n", 6));
    char buf[16];
    // Asks for 16 bytes and gets 4: the read returns short because the stream ends after the
    // handler is done, not because of a timeout.
    EXPECT_EQ(4, s->read(buf, 16)) << "the handler's reply, then close-notify";
    EXPECT_TRUE(zktest::run_until([&] { return seen.done == 1; }));
    EXPECT_EQ("hello\n", seen.line);
    s.reset();
    srv->stop_loop();

    // A failed connect keeps its own errno.
    zknet::DeadPort dead;
    ClientPtr cli(new_tls_client(cctx.get(), new_tcp_socket_client(), true));
    errno = 0;
    // The TCP error has to come through the TLS client unchanged, with null in place of a stream.
    EXPECT_EQ(nullptr, cli->connect(EndPoint(IPAddr("127.0.0.1"), dead.port)));
    EXPECT_EQ(ECONNREFUSED, errno);
}

// Which certificate names a host, as Python's ssl module judges it: a wildcard only as the whole
// leftmost label, standing for exactly one label; the subject's common name only when the
// certificate names no DNS host at all; an address only through an IP entry. Each row serves one
// certificate from our own server; a refused peer gets no byte of the client's data.
TEST_F(TLSTest, HostNamesMatchedAsPythonSslDoes) {
    const std::string H = "zeb-r1.zebs.example";
    // Expands to "bkt.zeb-r1.zebs.example", one label below H, so "*." + H covers it but covers
    // neither H itself nor "a." + BKT.
    const std::string BKT = "bkt." + H;
    struct Row {
        const char* why;
        std::string cn, san;  // san empty: no alternative names
        std::string host;
        bool ok;
        const char* reason;  // of the "peer certificate refused: " line
    } rows[] = {
        {"exact name", "x", "DNS:" + BKT, BKT, true, nullptr},
        {"whole-label wildcard", "x", "DNS:*." + H, BKT, true, nullptr},
        {"wildcard over an IDNA label", "x", "DNS:*." + H, "xn--bcher-kva." + H, true, nullptr},
        {"wildcard spans one label only", "x", "DNS:*." + H, "a." + BKT, false, "hostname mismatch"},
        {"wildcard needs a label", "x", "DNS:*." + H, H, false, "hostname mismatch"},
        {"partial wildcard b*", "x", "DNS:b*." + H, BKT, false, "hostname mismatch"},
        {"partial wildcard *kt", "x", "DNS:*kt." + H, BKT, false, "hostname mismatch"},
        {"partial wildcard b*t", "x", "DNS:b*t." + H, BKT, false, "hostname mismatch"},
        {"wildcard in an IDNA label", "x", "DNS:xn--*." + H, "xn--bcher-kva." + H, false, "hostname mismatch"},
        {"common name without DNS entries", BKT, "", BKT, true, nullptr},
        {"common name beside an IP entry only", BKT, "IP:127.0.0.1", BKT, true, nullptr},
        {"whole-label wildcard in the common name", "*." + H, "", BKT, true, nullptr},
        {"partial wildcard in the common name", "b*." + H, "", BKT, false, "hostname mismatch"},
        {"common name ignored beside a DNS entry", BKT, "DNS:other." + H, BKT, false, "hostname mismatch"},
        {"address in an IP entry", "x", "IP:127.0.0.1", "127.0.0.1", true, nullptr},
        {"address never matched against the common name", "127.0.0.1", "", "127.0.0.1", false,
         "IP address mismatch"},
    };
    // A separate directory and CA, so the many leaves do not mix with the suite's certificates.
    zktest::TestCerts local("/tmp/zkhost.XXXXXX");
    ASSERT_TRUE(local.make_ca("ca", "zk host-name CA"));
    int n = 0;
    for (const Row& r : rows) {
        // Leaves are numbered from 1 in row order. The loop below restarts n at 0 and counts the
        // same way, so leaf4 belongs to the fourth row.
        ASSERT_TRUE(local.make_leaf("leaf" + std::to_string(++n), r.cn, r.san)) << r.why;
    }
    ContextPtr cctx(verifying_client(0));
    // The environment still names the suite's CA, which did not sign these leaves, so this CA is
    // given to the context directly.
    ASSERT_EQ(0, cctx->set_verify_file(local.path("ca.pem").c_str()));
    n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::string leaf = "leaf" + std::to_string(++n);
        ContextPtr sctx(new_tls_context(local.pem(leaf + ".pem").c_str(), local.pem(leaf + ".key").c_str(), nullptr,
                                        0));
        ASSERT_TRUE(sctx);
        ServerPtr srv(new_tls_server(sctx.get(), new_tcp_socket_server(), true));
        ASSERT_EQ(0, srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)));
        ASSERT_EQ(0, srv->listen(8));
        EndPoint ep;
        ASSERT_EQ(0, srv->getsockname(ep));
        // A new server, peer and coroutine for each row, so received holds this row's bytes only.
        // All of them must last until the join below.
        Peer peer{srv.get(), {}, {}};
        thread* th = thread_create(&serve_one, &peer);
        thread_enable_join(th);
        LogCapture log;
        StreamPtr s = dial(cctx.get(), ep.port, r.host.c_str());
        ASSERT_TRUE(s);
        errno = 0;
        ssize_t w = s->write("hello", 5);
        // Saved at once, because closing the stream and joining the coroutine may change errno.
        int e = errno;
        // Closed before the join, since serve_one reads until the stream ends.
        s.reset();
        thread_join(th);
        if (r.ok) {
            EXPECT_EQ(5, w) << strerror(e) << "\n" << log.all();
            EXPECT_EQ("hello", peer.received);
        } else {
            EXPECT_EQ(-1, w);
            EXPECT_EQ(EPERM, e) << strerror(e);
            // The client must check the certificate before it sends application data, so even the
            // server's own view shows no byte of "hello".
            EXPECT_EQ("", peer.received) << "a refused peer gets nothing";
            EXPECT_TRUE(log.has(std::string("peer certificate refused: ") + r.reason)) << log.all();
        }
    }
}

TEST_F(TLSTest, PeerNotSpeakingTls) {
    zknet::Listener l;
    ContextPtr ctx(verifying_client());
    // Returns before anyone has accepted: the kernel completes the TCP connection from the listen
    // backlog.
    StreamPtr s = dial(ctx.get(), l.endpoint.port, "good.test");
    ASSERT_TRUE(s);
    int fd = l.accept_wait();
    ASSERT_GE(fd, 0);
    const char junk[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    // Queued before the client starts its handshake, so the write below finds an answer waiting.
    // Its first byte, 'H', is not a valid TLS record type, and the handshake fails instead of
    // waiting for more.
    ASSERT_EQ(ssize_t(sizeof(junk) - 1), ::write(fd, junk, sizeof(junk) - 1));
    LogCapture log;
    errno = 0;
    EXPECT_EQ(-1, s->write("x", 1));
    EXPECT_TRUE(log.has("SSL error: "));
    EXPECT_EQ(EPERM, errno);
    ::close(fd);
}

}  // namespace

}  // namespace tls_test
