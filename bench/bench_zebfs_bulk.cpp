// Bulk object-store operations, each against its reference in the same run. The peer is the
// project's own HTTP server on several vCPU threads sharing one port (SO_REUSEPORT), answering
// listing pages, GETs and batch gets from generated data: the fake object store in Python
// would be the bottleneck. Requests are signed as in production; nothing checks the signatures.
//
// The peer answers every request after a service time (2 ms by default, --service-us=N to
// change it), as an object store's time to its first byte: what both bulk operations exist to
// save or hide is that per-request time, not the bytes. With --service-us=0 the figures measure
// loopback copying and XML parsing instead, bound by the cores this machine has free.
//
// The headline references are what a user would run instead: curl --parallel over the same
// objects and pages, against the same peer.
// - batch_get_vs_curl_parallel_24: 1000 objects of 64 KiB fetched by one batch get into the
//   callers' buffers, against curl fetching the same objects with one GET each, 24 in flight
//   (one curl process for all of them, bodies to /dev/null; process start included).
// - fast_list_4x8_vs_curl_parallel_32: a prefix of 1M keys (20k in a smoke run) listed by the
//   parallel lister with 4 worker threads of 8 coroutines, against curl fetching every listing
//   page of the prefix, 32 in flight. curl is told each page's start key in advance (a lister
//   learns it only from the page before), and it parses nothing: the most it could do.
// Second figures, the service-time model against the project itself (labelled as such):
// - batch_get_vs_ranged_gets: the same batch get against ranged GETs (open, pread, close each)
//   from 24 coroutines on one vCPU.
// - fast_list_4x8_vs_1x1: the parallel lister against the same lister with one worker.
//
// Each side runs in three alternating rounds; the best round of each side is compared.

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_python.h"
#include "bench/bench_util.h"
#include "bench/zebfs_vcpu.h"
#include "connector/zebfs/fast_list.h"
#include "connector/zebfs/zebfile.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/server.h"
#include "runtime/net/http/url.h"
#include "runtime/net/resolver-testing.h"
#include "runtime/net/socket.h"
#include "runtime/thread/thread.h"
#include "tests/connector/auth/auth_test_util.h"

using zelkor::ExtStringView;
using zelkor::net::http::HTTPHandlerDelegate;
using zelkor::net::http::HTTPServer;
using zelkor::net::http::Request;
using zelkor::net::http::Response;

namespace {

constexpr int OBJECTS = 1000;
constexpr size_t OBJECT_SIZE = 64 << 10;
constexpr int GET_COROUTINES = 24;
constexpr int LIST_PAGE_KEYS = 1000;  // the lister's page size
constexpr int SERVER_THREADS = 3;
const char* const BUCKET = "bkt";
const std::string ENDPOINT_HOST = "zeb-r1.zebs.example";

uint64_t g_keys = 1000000;
uint64_t g_service_us = 2000;
uint16_t g_port = 0;
authtest::FixedProvider g_provider("AKIDBENCH0001", "bench-secret/+=", "bench-token");
std::vector<char> g_object(OBJECT_SIZE, 'z');

double g_best_batch = 0, g_best_gets = 0, g_best_fast = 0, g_best_single = 0, g_best_curl_gets = 0,
       g_best_curl_list = 0;
std::string g_scratch;

// ---------------------------------------------------------------------------------------------
// The peer

// "data/NNNNNNN.bin": zero-padded, so index order is byte order.
void key_of(uint64_t i, char out[17]) {
    memcpy(out, "data/0000000.bin", 17);
    for (int d = 11; d >= 5; d--, i /= 10) out[d] = char('0' + i % 10);
}

// The first index whose key lies after `after`.
uint64_t first_after(const std::string& after) {
    uint64_t lo = 0, hi = g_keys;
    char k[17];
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        key_of(mid, k);
        if (std::string_view(k, 16) > after) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

std::string query_value(std::string_view query, std::string_view name) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view item = query.substr(pos, amp - pos);
        size_t eq = item.find('=');
        if (item.substr(0, eq) == name) {
            return eq == std::string_view::npos ? "" : zelkor::net::http::url_unescape(item.substr(eq + 1));
        }
        pos = amp + 1;
    }
    return "";
}

int reply(Response& resp, int code, const std::string& body) {
    resp.set_status_line(code);
    resp.headers.insert("Content-Length", std::to_string(body.size()));
    return resp.write(body.data(), body.size()) == ssize_t(body.size()) ? 0 : -1;
}

int list_page(Request& req, Response& resp) {
    std::string_view q = req.query();
    std::string token = query_value(q, "continuation-token");
    std::string after = token.empty() ? query_value(q, "start-after") : token;
    uint64_t max_keys = strtoull(query_value(q, "max-keys").c_str(), nullptr, 10);
    uint64_t i0 = first_after(after), i1 = std::min(g_keys, i0 + max_keys);
    static const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>bkt</Name>";
    static const char* entry =
        "<Contents><Key>%s</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified><ETag>\"e\"</ETag>"
        "<Size>65536</Size></Contents>";
    std::string body = head;
    body.reserve(head.size() + (i1 - i0) * 140 + 128);
    char k[17], piece[256];
    for (uint64_t i = i0; i < i1; i++) {
        key_of(i, k);
        int n = snprintf(piece, sizeof(piece), entry, k);
        body.append(piece, size_t(n));
    }
    if (i1 < g_keys && i1 > i0) {
        key_of(i1 - 1, k);
        body.append("<NextContinuationToken>").append(k).append("</NextContinuationToken>");
    }
    body.append("</ListBucketResult>\n");
    return reply(resp, 200, body);
}

int ranged_get(Request& req, Response& resp) {
    uint64_t first = 0, last = OBJECT_SIZE - 1;
    std::string_view range = req.headers.find("Range").value();
    if (range.empty()) {  // a plain GET: the whole object
        resp.set_status_line(200);
        resp.headers.insert("Content-Length", std::to_string(OBJECT_SIZE));
        return resp.write(g_object.data(), OBJECT_SIZE) == ssize_t(OBJECT_SIZE) ? 0 : -1;
    }
    if (sscanf(std::string(range).c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first >= OBJECT_SIZE) {
        return reply(resp, 416, "");
    }
    last = std::min<uint64_t>(last, OBJECT_SIZE - 1);
    char cr[96];
    snprintf(cr, sizeof(cr), "bytes %lu-%lu/%zu", first, last, OBJECT_SIZE);
    resp.set_status_line(206);
    resp.headers.insert("Content-Range", cr);
    resp.headers.insert("x-zeb-hash-crc64ecma", "123");
    resp.headers.insert("Content-Length", std::to_string(last - first + 1));
    return resp.write(g_object.data() + first, last - first + 1) == ssize_t(last - first + 1) ? 0 : -1;
}

void put_be32(char* p, uint32_t v) {
    p[0] = char(v >> 24), p[1] = char(v >> 16), p[2] = char(v >> 8), p[3] = char(v);
}

std::string frame_head(uint8_t type, uint32_t length) {
    char h[16] = {1, 0, 0x0F, char(type)};
    put_be32(h + 8, length);
    return std::string(h, 16);
}

int batch_get(Request& req, Response& resp) {
    std::string body;
    char buf[65536];
    ssize_t r;
    while ((r = req.read(buf, sizeof(buf))) > 0) body.append(buf, size_t(r));
    struct Obj {
        uint64_t first, len;
        std::string meta;
    };
    std::vector<Obj> objs;
    uint64_t total = 16 + 12 + 4;
    for (size_t at = body.find("<Object>"); at != std::string::npos; at = body.find("<Object>", at + 1)) {
        size_t end = body.find("</Object>", at);
        std::string o = body.substr(at, end - at);
        uint64_t first = 0, last = OBJECT_SIZE - 1;
        size_t rg = o.find("<Range>bytes=");
        if (rg != std::string::npos) sscanf(o.c_str() + rg + 13, "%lu-%lu", &first, &last);
        last = std::min<uint64_t>(last, OBJECT_SIZE - 1);
        size_t ref = o.find("<RefId>");
        std::string id = o.substr(ref + 7, o.find('<', ref + 7) - ref - 7);
        Obj x{first, last - first + 1,
              "x-zeb-response-code: 200\nx-zeb-batchGet-refId: " + id +
                  "\nx-zeb-object-size: 65536\nx-zeb-hash-crc64ecma: 123\n"};
        total += 16 + x.meta.size() + 4 + 16 + x.len + 4;
        objs.push_back(std::move(x));
    }
    resp.set_status_line(200);
    resp.headers.insert("Content-Length", std::to_string(total));
    const char crc[4] = {0, 0, 0, 0};
    for (const Obj& o : objs) {
        std::string m = frame_head(0xF1, uint32_t(o.meta.size())) + o.meta + std::string(crc, 4) +
                        frame_head(0xF2, uint32_t(o.len));
        if (resp.write(m.data(), m.size()) < 0 || resp.write(g_object.data() + o.first, o.len) < 0 ||
            resp.write(crc, 4) < 0) {
            return -1;
        }
    }
    char end[12];
    put_be32(end, uint32_t(objs.size()));
    put_be32(end + 4, uint32_t(objs.size()));
    put_be32(end + 8, 200);
    std::string e = frame_head(0xF4, 12) + std::string(end, 12) + std::string(crc, 4);
    return resp.write(e.data(), e.size()) < 0 ? -1 : 0;
}

int handle(void*, Request& req, Response& resp, ExtStringView) {
    // Only this connection's coroutine waits: other requests are served meanwhile.
    if (g_service_us) zelkor::thread_usleep(zelkor::deadline_after(g_service_us));
    std::string_view q = req.query();
    if (req.verb == zelkor::net::http::VERB_POST && q == "x-zeb-batchGet") return batch_get(req, resp);
    if (req.verb == zelkor::net::http::VERB_GET && q.find("list-type=2") != std::string_view::npos) {
        return list_page(req, resp);
    }
    if (req.verb == zelkor::net::http::VERB_GET) return ranged_get(req, resp);
    return reply(resp, 400, "");
}

// The HTTP server on several vCPU threads, each with a listener on the same port.
class Peer {
public:
    Peer() {
        for (int i = 0; i < SERVER_THREADS; i++) {
            threads_.emplace_back([this, i] { serve(i); });
            while (ready_.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Peer() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    bool ok() const { return failed_.load() == 0 && port_ != 0; }
    uint16_t port() const { return port_; }

private:
    void serve(int i) {
        if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
            failed_++;
            ready_++;
            return;
        }
        HTTPServer* http = zelkor::net::http::new_http_server();
        http->add_handler(HTTPHandlerDelegate(nullptr, &handle), "");
        zelkor::net::ISocketServer* tcp = zelkor::net::new_tcp_socket_server();
        int one = 1;
        tcp->setsockopt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        tcp->setsockopt(SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        if (tcp->bind(zelkor::net::EndPoint(zelkor::net::IPAddr("127.0.0.1"), i == 0 ? 0 : port_)) != 0 ||
            tcp->listen() != 0) {
            failed_++;
        } else {
            zelkor::net::EndPoint ep;
            tcp->getsockname(ep);
            port_ = ep.port;
            tcp->set_handler(zelkor::net::ISocketServer::Handler::bind<&HTTPServer::handle_connection>(http));
            tcp->start_loop(false);
        }
        ready_++;
        while (!stop_.load()) zelkor::thread_usleep(zelkor::deadline_after(2000));
        tcp->stop_loop();
        delete http;
        delete tcp;
        for (int k = 0; k < 100; k++) zelkor::thread_yield();
        zelkor::fini();
    }

    std::vector<std::thread> threads_;
    std::atomic<int> ready_{0}, failed_{0};
    std::atomic<bool> stop_{false};
    uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The clients

// Runs `body` on a new OS thread that is a vCPU of its own, with a file system over the peer.
void on_vcpu(const std::function<void(FileSystem::ZebFSV2*)>& body) {
    zkbench::on_zebfs_vcpu("http://" + ENDPOINT_HOST + ":" + std::to_string(g_port), &g_provider, body);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string object_key(int i) {
    char k[32];
    snprintf(k, sizeof(k), "obj/%04d", i);
    return k;
}

// Objects per second of one batch get of every object; 0 when anything failed.
double batch_round() {
    double rate = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        std::vector<char> bufs(size_t(OBJECTS) * OBJECT_SIZE);
        std::vector<FileSystem::BatchReadRequest> r(OBJECTS);
        for (int i = 0; i < OBJECTS; i++) {
            r[size_t(i)].key = object_key(i);
            r[size_t(i)].count = OBJECT_SIZE;
            r[size_t(i)].buffer = bufs.data() + size_t(i) * OBJECT_SIZE;
        }
        auto t0 = std::chrono::steady_clock::now();
        if (fs->batch_read(r.data(), OBJECTS, BUCKET) != 0) return;
        double s = seconds_since(t0);
        for (const auto& x : r) {
            if (x.res != int64_t(OBJECT_SIZE)) return;
        }
        rate = OBJECTS / s;
    });
    return rate;
}

struct GetShared {
    FileSystem::ZebFSV2* fs;
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<char>* bufs;
};

void* get_worker(void* arg) {
    auto* s = static_cast<GetShared*>(arg);
    for (int i; (i = s->next.fetch_add(1)) < OBJECTS;) {
        std::string path = "/" + std::string(BUCKET) + "/" + object_key(i);
        std::unique_ptr<zelkor::fs::IFile> f(s->fs->open(path.c_str(), O_RDONLY));
        if (!f || f->pread(s->bufs->data() + size_t(i) * OBJECT_SIZE, OBJECT_SIZE, 0) != ssize_t(OBJECT_SIZE)) {
            s->failed++;
        }
    }
    return nullptr;
}

double gets_round() {
    double rate = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        std::vector<char> bufs(size_t(OBJECTS) * OBJECT_SIZE);
        GetShared s{fs, {}, {}, &bufs};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<zelkor::thread*> ths;
        for (int i = 0; i < GET_COROUTINES; i++) {
            ths.push_back(zelkor::thread_create(&get_worker, &s, 0, 0, zelkor::JOINABLE));
        }
        for (zelkor::thread* th : ths) {
            if (th) zelkor::thread_join(th);
        }
        double secs = seconds_since(t0);
        if (s.failed.load() == 0 && std::find(ths.begin(), ths.end(), nullptr) == ths.end()) rate = OBJECTS / secs;
    });
    return rate;
}

// Keys per second of a whole listing of the prefix; 0 when anything failed.
double list_round(int threads, int workers) {
    double rate = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        uint64_t count = 0;
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(fs, BUCKET, "data/", threads, workers));
        if (!fl) return;
        FileSystem::ListObjectsCallback cb(&count, [](void* c, std::string_view, size_t, time_t, bool) {
            ++*static_cast<uint64_t*>(c);
            return 0;
        });
        int rc = fl->list_objects(cb, -1);
        fl.reset();
        double s = seconds_since(t0);
        if (rc == 0 && count == g_keys) rate = double(count) / s;
    });
    return rate;
}

// curl as a user would run it: one process, every URL of the run in a config file, `parallel`
// transfers in flight, bodies to /dev/null. Units per second of the run (`units` of them), 0
// when curl is missing or any transfer failed or came back with another amount than `bytes`
// (any amount when `bytes` is 0).
double curl_round(const std::vector<std::string>& urls, int parallel, double units, uint64_t bytes) {
    const char* curl = access("/usr/bin/curl", X_OK) == 0 ? "/usr/bin/curl" : nullptr;
    if (!curl) return 0;
    std::string cfg = g_scratch + "/curl.cfg", out = g_scratch + "/curl.out";
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f) return 0;
    for (const std::string& u : urls) fprintf(f, "url = \"%s\"\noutput = \"/dev/null\"\n", u.c_str());
    fclose(f);
    auto t0 = std::chrono::steady_clock::now();
    int rc = zkbench::run({curl, "-sS", "--no-progress-meter", "-f", "--parallel", "--parallel-max", std::to_string(parallel), "-K", cfg, "-w",
                           "%{http_code} %{size_download}\n"},
                          out);
    double s = seconds_since(t0);
    f = fopen(out.c_str(), "r");
    if (rc != 0 || !f) {
        if (f) fclose(f);
        return 0;
    }
    unsigned code = 0;
    unsigned long long size = 0, total = 0;
    size_t n = 0;
    bool ok = true;
    while (fscanf(f, "%u %llu", &code, &size) == 2) {
        ok = ok && code == 200 && size > 0;
        total += size;
        n++;
    }
    fclose(f);
    if (!ok || n != urls.size() || (bytes != 0 && total != bytes)) return 0;
    return units / s;
}

std::string peer_url(const std::string& path_and_query) {
    return "http://127.0.0.1:" + std::to_string(g_port) + path_and_query;
}

// Objects per second of curl fetching every object, GET_COROUTINES in flight.
double curl_gets_round() {
    std::vector<std::string> urls;
    for (int i = 0; i < OBJECTS; i++) urls.push_back(peer_url("/" + object_key(i)));
    return curl_round(urls, GET_COROUTINES, OBJECTS, uint64_t(OBJECTS) * OBJECT_SIZE);
}

// Keys per second of curl fetching every listing page of the prefix, 4 x 8 in flight.
double curl_list_round() {
    std::vector<std::string> urls;
    char k[17];
    for (uint64_t first = 0; first < g_keys; first += LIST_PAGE_KEYS) {
        std::string q = "/?list-type=2&prefix=data%2F&max-keys=" + std::to_string(LIST_PAGE_KEYS);
        if (first > 0) {
            key_of(first - 1, k);
            q += "&start-after=" + std::string("data%2F") + (k + 5);
        }
        urls.push_back(peer_url(q));
    }
    return curl_round(urls, 4 * 8, double(g_keys), 0);
}

void report(benchmark::State& s, double rate, double* best, const char* name) {
    for (auto _ : s) {
    }
    *best = std::max(*best, rate);
    s.counters[name] = rate;
    if (rate <= 0) s.SkipWithError("the run failed");
}

void BM_BatchGet(benchmark::State& s) { report(s, batch_round(), &g_best_batch, "objects_per_s"); }
void BM_RangedGets24(benchmark::State& s) { report(s, gets_round(), &g_best_gets, "objects_per_s"); }
void BM_FastList4x8(benchmark::State& s) { report(s, list_round(4, 8), &g_best_fast, "keys_per_s"); }
void BM_FastList1x1(benchmark::State& s) { report(s, list_round(1, 1), &g_best_single, "keys_per_s"); }
void BM_CurlGets24(benchmark::State& s) { report(s, curl_gets_round(), &g_best_curl_gets, "objects_per_s"); }
void BM_CurlList32(benchmark::State& s) { report(s, curl_list_round(), &g_best_curl_list, "keys_per_s"); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--service-us=", 13) == 0) {
            g_service_us = strtoull(argv[i] + 13, nullptr, 10);
            continue;
        }
        if (strcmp(argv[i], "--smoke") == 0) g_keys = 20000;
        args.push_back(argv[i]);
    }
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;
    zelkor::net::for_tests::set_static_host(std::string(BUCKET) + "." + ENDPOINT_HOST, zelkor::net::IPAddr("127.0.0.1"));
    auto peer = std::make_unique<Peer>();
    if (!peer->ok()) {
        printf("the HTTP peer did not start\n");
        return 1;
    }
    g_port = peer->port();
    g_scratch = zkbench::make_scratch_dir("bulk");
    for (int round = 0; round < zkbench::ROUNDS; round++) {
        std::string r = "/" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_BatchGet" + r).c_str(), BM_BatchGet)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_RangedGets24" + r).c_str(), BM_RangedGets24)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_CurlGets24" + r).c_str(), BM_CurlGets24)->Iterations(1)->UseRealTime();
    }
    for (int round = 0; round < zkbench::ROUNDS; round++) {
        std::string r = "/" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_FastList4x8" + r).c_str(), BM_FastList4x8)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_FastList1x1" + r).c_str(), BM_FastList1x1)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_CurlList32" + r).c_str(), BM_CurlList32)->Iterations(1)->UseRealTime();
    }
    int rc = zkbench::main(int(args.size()), args.data(), [](const zkbench::Collector&) {
        printf("service time %lu us per request\n"
               "1000 x 64 KiB: batch get %.0f objects/s, curl --parallel-max 24 %.0f objects/s, ranged GETs from 24 "
               "coroutines %.0f objects/s\n"
               "%lu keys: 4x8 workers %.0f keys/s, curl --parallel-max 32 over the known pages %.0f keys/s, one worker "
               "%.0f keys/s\n",
               static_cast<unsigned long>(g_service_us), g_best_batch, g_best_curl_gets, g_best_gets,
               static_cast<unsigned long>(g_keys), g_best_fast, g_best_curl_list, g_best_single);
        zkbench::target("batch_get_vs_curl_parallel_24", zkbench::ratio(g_best_batch, g_best_curl_gets), ">=", 1.5);
        zkbench::target("fast_list_4x8_vs_curl_parallel_32", zkbench::ratio(g_best_fast, g_best_curl_list), ">=", 0.5);
        printf("service-time model, against the project itself:\n");
        zkbench::target("batch_get_vs_ranged_gets", zkbench::ratio(g_best_batch, g_best_gets), ">=", 1.5);
        zkbench::target("fast_list_4x8_vs_1x1", zkbench::ratio(g_best_fast, g_best_single), ">=", 3.0);
    });
    peer.reset();
    std::filesystem::remove_all(g_scratch);
    return rc;
}
