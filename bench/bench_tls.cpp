// TLS throughput over loopback, against its reference measured in the same run:
// - BM_TlsRuntime: a TLS client stream on one vCPU writes the payload in 256 KiB writes to a TLS
//   server stream on another vCPU (each an OS thread running the epoll engine), through the
//   runtime's sockets and the stream's BIO;
// - BM_TlsBlocking: the same transfer between two OS threads with blocking sockets and plain
//   SSL_write / SSL_read over OpenSSL's own socket BIO.
// Both sides negotiate the same protocol and cipher (TLS 1.3 with OpenSSL's default suite) with a
// P-256 certificate made at start-up; neither verifies (the handshake is not what is measured).
// The rounds alternate between the two so that drift in machine load hits both; the best round
// of each is compared. Target: the runtime keeps at least 80% of the blocking throughput.
//
// The payload is 1 GiB per round (--bytes=N to change it; 16 MiB in a smoke run).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sockets.h"
#include "bench/bench_util.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/socket.h"
#include "runtime/net/tls-stream.h"

using namespace zelkor;
using namespace zelkor::net;

namespace {

constexpr size_t WRITE = 256 * 1024;
constexpr int ROUNDS = 3;
size_t g_bytes = size_t(1) << 30;

std::string g_cert, g_key;

std::string bio_text(BIO* b) {
    char* p;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, size_t(n));
}

void make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    g_cert = bio_text(cb);
    g_key = bio_text(kb);
    BIO_free(cb);
    BIO_free(kb);
    X509_free(x);
    EVP_PKEY_free(key);
}

// Runs `body` on a new OS thread that is a vCPU with the epoll engine.
template <typename F>
std::thread vcpu_thread(F body) {
    return std::thread([body] {
        if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) abort();
        body();
        zelkor::fini();
    });
}

void BM_TlsRuntime(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<uint16_t> port{0};
        std::atomic<bool> ok{true};
        std::thread server = vcpu_thread([&] {
            std::unique_ptr<TLSContext> ctx(new_tls_context(g_cert.c_str(), g_key.c_str(), nullptr, 0));
            std::unique_ptr<ISocketServer> srv(new_tls_server(ctx.get(), new_tcp_socket_server(), true));
            EndPoint ep;
            if (srv->bind(EndPoint(IPAddr("127.0.0.1"), 0)) != 0 || srv->listen(1) != 0 || srv->getsockname(ep) != 0) {
                ok = false;
                port = 1;
                return;
            }
            port = ep.port;
            std::unique_ptr<ISocketStream> s(srv->accept());
            std::vector<char> buf(WRITE);
            size_t got = 0;
            while (s && got < g_bytes) {
                ssize_t r = s->recv(buf.data(), buf.size());
                if (r <= 0) break;
                got += size_t(r);
            }
            if (got != g_bytes || s->write("k", 1) != 1) ok = false;
        });
        while (port == 0) std::this_thread::yield();
        std::thread client = vcpu_thread([&] {
            if (!ok) return;
            std::unique_ptr<TLSContext> ctx(new_tls_context(nullptr, nullptr, nullptr, 0));
            std::unique_ptr<ISocketClient> cli(new_tls_client(ctx.get(), new_tcp_socket_client(), true));
            std::unique_ptr<ISocketStream> s(cli->connect(EndPoint(IPAddr("127.0.0.1"), port)));
            std::vector<char> buf(WRITE, 'x');
            char ack;
            for (size_t sent = 0; s && sent < g_bytes; sent += WRITE) {
                size_t n = std::min(WRITE, g_bytes - sent);
                if (s->write(buf.data(), n) != ssize_t(n)) break;
            }
            if (!s || s->read(&ack, 1) != 1) ok = false;
        });
        client.join();
        server.join();
        if (!ok) state.SkipWithError("runtime TLS transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
}

using zkbench::connected_pair;

void BM_TlsBlocking(benchmark::State& state) {
    for (auto _ : state) {
        SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
        BIO* cb = BIO_new_mem_buf(g_cert.data(), int(g_cert.size()));
        BIO* kb = BIO_new_mem_buf(g_key.data(), int(g_key.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(sctx, x);
        SSL_CTX_use_PrivateKey(sctx, k);
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cb);
        BIO_free(kb);
        int a, b;
        connected_pair(&a, &b);
        std::atomic<bool> ok{true};
        std::thread server([&] {
            SSL* s = SSL_new(sctx);
            SSL_set_fd(s, b);
            std::vector<char> buf(WRITE);
            size_t got = 0;
            if (SSL_accept(s) == 1) {
                while (got < g_bytes) {
                    int r = SSL_read(s, buf.data(), int(buf.size()));
                    if (r <= 0) break;
                    got += size_t(r);
                }
            }
            if (got != g_bytes || SSL_write(s, "k", 1) != 1) ok = false;
            SSL_shutdown(s);
            SSL_free(s);
        });
        std::thread client([&] {
            SSL* c = SSL_new(cctx);
            SSL_set_fd(c, a);
            std::vector<char> buf(WRITE, 'x');
            char ack;
            if (SSL_connect(c) == 1) {
                for (size_t sent = 0; sent < g_bytes; sent += WRITE) {
                    int n = int(std::min(WRITE, g_bytes - sent));
                    if (SSL_write(c, buf.data(), n) != n) break;
                }
            }
            if (SSL_read(c, &ack, 1) != 1) ok = false;
            SSL_shutdown(c);
            SSL_free(c);
        });
        client.join();
        server.join();
        close(a);
        close(b);
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
        if (!ok) state.SkipWithError("blocking TLS transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
}

std::string round_name(const char* base, int r) { return std::string(base) + "/" + std::to_string(r); }

double best_rate(const zkbench::Collector& c, const char* base) {
    double best = 0;
    for (int r = 0; r < ROUNDS; r++) {
        double v = c.counter(round_name(base, r) + "/iterations:1/real_time", "bytes_per_second");
        if (v > best) best = v;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--bytes=", 8) == 0) {
            g_bytes = strtoull(argv[i] + 8, nullptr, 10);
            continue;
        }
        if (strcmp(argv[i], "--smoke") == 0) smoke = true;
        args.push_back(argv[i]);
    }
    if (smoke) g_bytes = 16 << 20;
    register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
    make_certificate();
    for (int r = 0; r < ROUNDS; r++) {
        benchmark::RegisterBenchmark(round_name("BM_TlsRuntime", r).c_str(), BM_TlsRuntime)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(round_name("BM_TlsBlocking", r).c_str(), BM_TlsBlocking)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    int n = int(args.size());
    return zkbench::main(n, args.data(), [](const zkbench::Collector& c) {
        double rt = best_rate(c, "BM_TlsRuntime"), bl = best_rate(c, "BM_TlsBlocking");
        printf("payload %zu bytes per round; best runtime %.0f MB/s, best blocking %.0f MB/s\n", g_bytes, rt / 1e6,
               bl / 1e6);
        zkbench::target("tls_vs_blocking_openssl", bl > 0 ? rt / bl : 0, ">=", 0.8);
    });
}
