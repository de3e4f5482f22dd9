// The HTTP client and server over loopback, each against a reference measured in the same run.
//
// - client_vs_wrk: keep-alive GETs of a 1 KiB file by the client on one vCPU with 32 coroutines,
//   against `wrk -t1 -c32` on the same server. The server is nginx with one worker when it is
//   installed (started and stopped here), else the project's own server.
// - server_vs_nginx: `wrk -t1 -c32` against the project's server on one vCPU (file handler), and
//   against nginx with one worker, both serving the same 1 KiB file.
// - download_vs_curl: one large file downloaded through the client into a 1 MiB buffer, against
//   `curl -o /dev/null` from the same server. The file is sparse, so the disk is not measured.
//   1 GiB by default (--bytes=N to change it; 16 MiB in a smoke run).
//
// Every measurement runs in two alternating rounds; the best of each side is compared. A
// reference that is not installed is skipped with a line saying so. --seconds=N sets the length
// of each request-rate measurement (3 s by default, 0.2 s in a smoke run; wrk runs whole seconds).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/nginx_peer.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/client.h"
#include "runtime/net/http/server.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/net/http/http_fixture.h"

using namespace zelkor;
using namespace zelkor::net::http;

namespace {

constexpr int CONCURRENCY = 32;

double g_seconds = 3;
uint64_t g_bytes = uint64_t(1) << 30;
std::string g_dir;

bool have(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

std::unique_ptr<zkbench::Nginx> g_nginx;
std::unique_ptr<zkhttp::LocalFs> g_fs;
std::unique_ptr<zkhttp::ServerThread> g_server;

uint16_t reference_port() { return g_nginx ? g_nginx->port : g_server->port; }
std::string url_of(uint16_t port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
// A file on the reference server: nginx serves the root, the project's server under /files/.
std::string reference_url(const char* name) {
    return url_of(reference_port(), (std::string(g_nginx ? "/" : "/files/") + name).c_str());
}

// Requests per second `wrk -t1 -c32` reaches against `url`; 0 on failure.
double wrk_rate(const std::string& url) {
    int secs = std::max(1, int(g_seconds + 0.5));
    std::string out = zkhttp::run("wrk -t1 -c" + std::to_string(CONCURRENCY) + " -d" + std::to_string(secs) + "s " + url +
                                  " 2>&1");
    size_t p = out.find("Requests/sec:");
    return p == std::string::npos ? 0 : strtod(out.c_str() + p + 13, nullptr);
}

// Runs `body` in the main coroutine of a new vCPU thread.
void on_vcpu(const std::function<void()>& body) {
    std::thread t([&] {
        if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0) return;
        body();
        zelkor::fini();
    });
    t.join();
}

struct GetLoad {
    Client* client;
    std::string url;
    Deadline end;
    uint64_t done = 0;
    uint64_t failed = 0;
};

void* get_loop(void* arg) {
    auto* load = static_cast<GetLoad*>(arg);
    char buf[4096];
    while (now_us() < load->end) {
        OperationOnStack<> op(load->client, VERB_GET, load->url);
        if (load->client->call(&op) != 0 || op.status_code != 200) {
            load->failed++;
            continue;
        }
        while (op.resp.read(buf, sizeof(buf)) > 0) {
        }
        load->done++;
    }
    return nullptr;
}

double client_rate(const std::string& url, double seconds) {
    double rate = 0;
    on_vcpu([&] {
        std::unique_ptr<Client> client(new_http_client(nullptr, nullptr));
        // Warm-up: connections are made before the timed run.
        GetLoad warm{client.get(), url, deadline_after(200000)};
        std::vector<GetLoad> loads(CONCURRENCY, warm);
        std::vector<thread*> ths;
        for (auto& l : loads) ths.push_back(thread_create(&get_loop, &l, 0, 0, JOINABLE));
        for (auto* t : ths) thread_join(t);
        ths.clear();
        auto t0 = std::chrono::steady_clock::now();
        Deadline end = deadline_after(uint64_t(seconds * 1e6));
        for (auto& l : loads) {
            l.end = end;
            l.done = 0;
            ths.push_back(thread_create(&get_loop, &l, 0, 0, JOINABLE));
        }
        for (auto* t : ths) thread_join(t);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t done = 0, failed = 0;
        for (auto& l : loads) {
            done += l.done;
            failed += l.failed;
        }
        if (failed) fprintf(stderr, "client: %lu failed calls\n", failed);
        rate = double(done) / secs;
    });
    return rate;
}

double client_download(const std::string& url) {
    double rate = 0;
    on_vcpu([&] {
        std::unique_ptr<Client> client(new_http_client(nullptr, nullptr));
        std::unique_ptr<char[]> buf(new char[1 << 20]);
        auto t0 = std::chrono::steady_clock::now();
        OperationOnStack<> op(client.get(), VERB_GET, url);
        if (client->call(&op) != 0 || op.status_code != 200) return;
        uint64_t total = 0;
        for (;;) {
            ssize_t r = op.resp.read(buf.get(), 1 << 20);
            if (r <= 0) break;
            total += uint64_t(r);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (total == g_bytes) rate = double(total) / secs;
    });
    return rate;
}

double curl_download(const std::string& url) {
    int st = 0;
    std::string out = zkhttp::run("curl -s -o /dev/null -w '%{speed_download} %{size_download}' '" + url + "'", &st);
    double speed = 0, size = 0;
    if (st != 0 || sscanf(out.c_str(), "%lf %lf", &speed, &size) != 2 || uint64_t(size) != g_bytes) return 0;
    return speed;
}

double g_client_rps = 0, g_wrk_ref_rps = 0, g_wrk_ours_rps = 0, g_client_dl = 0, g_curl_dl = 0;

void report(benchmark::State& state, double value, const char* key) {
    for (auto _ : state) {
    }
    if (value <= 0) state.SkipWithError("measurement failed");
    state.counters[key] = value;
}

// Each measurement runs in two alternating rounds and keeps its best: drift in the load of a
// shared machine then hits every side alike.
void keep_best(benchmark::State& s, double* best, double v, const char* key) {
    *best = std::max(*best, v);
    report(s, v, key);
}
void BM_ClientGet1K(benchmark::State& s) { keep_best(s, &g_client_rps, client_rate(reference_url("1k"), g_seconds), "req_per_s"); }
void BM_WrkGet1K(benchmark::State& s) { keep_best(s, &g_wrk_ref_rps, wrk_rate(reference_url("1k")), "req_per_s"); }
void BM_WrkOurServer(benchmark::State& s) {
    keep_best(s, &g_wrk_ours_rps, wrk_rate(url_of(g_server->port, "/files/1k")), "req_per_s");
}
// Two rounds each, alternating, the best of each kept: drift in machine load hits both sides.
void BM_ClientDownload(benchmark::State& s) {
    double v = client_download(reference_url("big"));
    g_client_dl = std::max(g_client_dl, v);
    report(s, v, "bytes_per_s");
}
void BM_CurlDownload(benchmark::State& s) {
    double v = curl_download(reference_url("big"));
    g_curl_dl = std::max(g_curl_dl, v);
    report(s, v, "bytes_per_s");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false;
    bool bytes_given = false, seconds_given = false;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--bytes=", 8) == 0) {
            g_bytes = strtoull(argv[i] + 8, nullptr, 10);
            bytes_given = true;
            continue;
        }
        if (strncmp(argv[i], "--seconds=", 10) == 0) {
            g_seconds = strtod(argv[i] + 10, nullptr);
            seconds_given = true;
            continue;
        }
        if (strcmp(argv[i], "--smoke") == 0) smoke = true;
        args.push_back(argv[i]);
    }
    if (smoke && !bytes_given) g_bytes = 16 << 20;
    if (smoke && !seconds_given) g_seconds = 0.2;
    signal(SIGPIPE, SIG_IGN);
    register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);

    char tmpl[] = "/tmp/zkbench-http.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    chmod(g_dir.c_str(), 0755);
    mkdir((g_dir + "/root").c_str(), 0755);
    std::ofstream(g_dir + "/root/1k") << std::string(1024, 'k');
    if (!zkbench::make_cached_sparse_file(g_dir + "/root/big", g_bytes)) return 1;

    g_fs = std::make_unique<zkhttp::LocalFs>(g_dir + "/root");
    auto* fs = g_fs.get();
    g_server = std::make_unique<zkhttp::ServerThread>(
        [fs](HTTPServer* s) { s->add_handler(new_fs_handler(fs), true, "/files/"); }, 60000000);
    // nginx serves /1k and /big; the project's server serves /files/1k and /files/big.
    bool nginx = have("nginx"), wrk = have("wrk"), curl = have("curl");
    if (nginx) {
        g_nginx = std::make_unique<zkbench::Nginx>(g_dir);
        if (!g_nginx->start()) {
            printf("nginx did not start: the project's server stands in as the reference server\n");
            g_nginx.reset();
        }
    } else {
        printf("nginx is not installed: server_vs_nginx skipped; the project's server is the reference server\n");
    }

    for (int round = 0; round < 2; round++) {
        std::string r = "/" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_ClientGet1K" + r).c_str(), BM_ClientGet1K)->Iterations(1);
        if (!wrk) continue;
        benchmark::RegisterBenchmark(("BM_WrkGet1K" + r).c_str(), BM_WrkGet1K)->Iterations(1);
        benchmark::RegisterBenchmark(("BM_WrkOurServer" + r).c_str(), BM_WrkOurServer)->Iterations(1);
    }
    if (!wrk) printf("wrk is not installed: client_vs_wrk and server_vs_nginx skipped\n");
    for (int round = 0; round < 2; round++) {
        std::string r = "/" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_ClientDownload" + r).c_str(), BM_ClientDownload)->Iterations(1);
        if (curl) benchmark::RegisterBenchmark(("BM_CurlDownload" + r).c_str(), BM_CurlDownload)->Iterations(1);
    }
    if (!curl) printf("curl is not installed: download_vs_curl skipped\n");
    int n = int(args.size());
    int rc = zkbench::main(n, args.data(), [&](const zkbench::Collector&) {
        printf("reference server: %s; client %.0f req/s, wrk %.0f req/s; wrk on our server %.0f req/s;\n"
               "download %lu bytes: client %.0f MB/s, curl %.0f MB/s\n",
               g_nginx ? "nginx (1 worker)" : "the project's server", g_client_rps, g_wrk_ref_rps, g_wrk_ours_rps,
               g_bytes, g_client_dl / 1e6, g_curl_dl / 1e6);
        if (wrk) zkbench::target("client_vs_wrk", g_wrk_ref_rps > 0 ? g_client_rps / g_wrk_ref_rps : 0, ">=", 0.8);
        if (wrk && g_nginx) {
            zkbench::target("server_vs_nginx", g_wrk_ref_rps > 0 ? g_wrk_ours_rps / g_wrk_ref_rps : 0, ">=", 0.7);
        }
        if (curl) zkbench::target("download_vs_curl", g_curl_dl > 0 ? g_client_dl / g_curl_dl : 0, ">=", 1);
    });
    g_nginx.reset();
    g_server.reset();
    g_fs.reset();
    system(("rm -rf '" + g_dir + "'").c_str());
    return rc;
}
