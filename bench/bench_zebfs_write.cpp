// Object-store writes and directory removal, each against a reference of the same run, both
// talking to one sink: the project's HTTP server on loopback, which reads and drops every body
// and answers the object-store requests it gets (upload id, part ETags, listing pages of a
// generated prefix, deletes).
//
// - multipart_vs_curl: a multipart upload of 1 GiB (8 MiB parts from 8 coroutines of one vCPU,
//   through ZebFileV2 with O_MULTI_PART: Initiate, parts, Complete) against `curl -T` of a cached
//   1 GiB file to the same sink. Both rates count the payload bytes over the whole transfer.
// - upload_payload_copies: bytes memcpy'd on the uploading thread (memcpy is wrapped at link
//   time) per payload byte: parts go from the caller's buffer to the socket, so only request
//   heads and URLs are copied.
// - rmdir_requests_vs_per_key_delete and rmdir_vs_per_key_delete: rmdir of a prefix of 10,000
//   keys (listing pages, then batch deletes of 1000 keys) against listing the same prefix and
//   deleting key by key with unlink, as request counts and as times.
//
// --bytes=N sets the upload size, --keys=N the prefix size.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/nginx_peer.h"
#include "bench/zebfs_vcpu.h"
#include "connector/zebfs/zebfile.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/server.h"
#include "runtime/net/resolver-testing.h"
#include "runtime/thread/thread.h"
#include "tests/connector/auth/auth_test_util.h"
#include "tests/runtime/net/http/http_fixture.h"

// Bytes memcpy'd by the thread that counts (the uploading vCPU while it uploads).
namespace {
thread_local bool t_counting = false;
thread_local uint64_t t_copied = 0;
}  // namespace
extern "C" void* __real_memcpy(void* dst, const void* src, size_t n);
extern "C" void* __wrap_memcpy(void* dst, const void* src, size_t n) {
    if (t_counting) t_copied += n;
    return __real_memcpy(dst, src, n);
}

namespace {

using namespace zelkor::net::http;

constexpr size_t PART = 8 << 20;
constexpr size_t SOURCE = 64 << 20;  // parts cycle over this buffer: 1 GiB is not held in memory
constexpr int UPLOADERS = 8;
constexpr int PAGE = 1000;
const std::string ENDPOINT_HOST = "zeb-r1.zebs.example";

uint64_t g_bytes = uint64_t(1) << 30;
int g_keys = 10000;
std::string g_dir;
std::unique_ptr<zkhttp::ServerThread> g_sink;
authtest::FixedProvider g_provider("AKIDBENCH0001", "bench-secret/+=", "bench-token");

std::atomic<uint64_t> g_lists{0}, g_deletes{0}, g_batch_deletes{0}, g_body_bytes{0};
double g_ours_bps = 0, g_curl_bps = 0, g_copied_per_byte = -1;
uint64_t g_copied = 0;
double g_rmdir_s = 0, g_loop_s = 0;
uint64_t g_rmdir_requests = 0, g_rmdir_batches = 0, g_loop_requests = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// The sink

void answer(Response& resp, int status, std::string_view body, const char* etag = nullptr) {
    resp.set_status_line(status);
    if (etag) resp.headers.insert("ETag", etag);
    resp.headers.insert("Content-Length", std::to_string(body.size()));
    if (!body.empty()) resp.write(body.data(), body.size());
}

// A listing page of "dir/k00000" ... below the prefix, resuming after the token's index.
std::string list_page(std::string_view query) {
    size_t from = 0;
    size_t t = query.find("continuation-token=t");
    if (t != std::string_view::npos) from = strtoul(std::string(query.substr(t + 20, 12)).c_str(), nullptr, 10);
    size_t to = std::min(from + PAGE, size_t(g_keys));
    std::string x = "<ListBucketResult>";
    char entry[256];
    for (size_t i = from; i < to; i++) {
        snprintf(entry, sizeof(entry),
                 "<Contents><Key>dir/k%05zu</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified>"
                 "<ETag>\"e\"</ETag><Size>1</Size></Contents>",
                 i);
        x += entry;
    }
    if (to < size_t(g_keys)) x += "<NextContinuationToken>t" + std::to_string(to) + "</NextContinuationToken>";
    return x + "</ListBucketResult>\n";
}

int sink(void*, Request& req, Response& resp, zelkor::ExtStringView) {
    thread_local std::unique_ptr<char[]> buf(new char[1 << 20]);
    uint64_t got = 0;
    for (;;) {
        ssize_t n = req.read(buf.get(), 1 << 20);
        if (n <= 0) break;
        got += uint64_t(n);
    }
    g_body_bytes += got;
    std::string_view q = req.query();
    if (req.verb == VERB_GET && q.find("list-type=2") != std::string_view::npos) {
        g_lists++;
        answer(resp, 200, list_page(q));
    } else if (req.verb == VERB_POST && q == "uploads") {
        answer(resp, 200, "<InitiateMultipartUploadResult><UploadId>bench-1</UploadId></InitiateMultipartUploadResult>");
    } else if (req.verb == VERB_PUT && q.find("partNumber=") != std::string_view::npos) {
        answer(resp, 200, "", "\"part-etag\"");
    } else if (req.verb == VERB_POST && q == "delete") {
        g_batch_deletes++;
        answer(resp, 200, "<DeleteResult></DeleteResult>");
    } else if (req.verb == VERB_DELETE) {
        g_deletes++;
        answer(resp, 204, "");
    } else {
        answer(resp, 200, "");  // curl's PUT, the Complete
    }
    return 0;
}

std::string endpoint() { return "http://" + ENDPOINT_HOST + ":" + std::to_string(g_sink->port); }

void on_vcpu(const std::function<void(FileSystem::ZebFSV2*)>& body) {
    zkbench::on_zebfs_vcpu(endpoint(), &g_provider, body);
}

void report(benchmark::State& s, double value, const char* name) {
    for (auto _ : s) {
    }
    s.counters[name] = value;
    if (value <= 0) s.SkipWithError("the transfer failed");
}

// ---------------------------------------------------------------------------------------------
// Multipart upload against curl -T

struct Upload {
    zelkor::fs::IFile* file;
    const char* source;
    uint64_t next = 0;  // the next part's offset in the object
    int failed = 0;
};

void* uploader(void* arg) {
    auto* u = static_cast<Upload*>(arg);
    for (;;) {
        uint64_t off = u->next;
        if (off >= g_bytes) return nullptr;
        size_t n = size_t(std::min<uint64_t>(PART, g_bytes - off));
        u->next += n;
        // The part number is taken inside write before it blocks: parts follow the offsets.
        if (u->file->write(u->source + off % SOURCE, n) != ssize_t(n)) u->failed++;
    }
}

double ours_upload() {
    double rate = 0;
    std::unique_ptr<char[]> source(new char[SOURCE]);
    memset(source.get(), 'z', SOURCE);
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        auto t0 = std::chrono::steady_clock::now();
        t_copied = 0;
        t_counting = true;
        std::unique_ptr<zelkor::fs::IFile> f(fs->open("/bkt/big", O_WRONLY | O_CREAT | O_TRUNC | O_MULTI_PART));
        if (!f) return;
        Upload u{f.get(), source.get()};
        std::vector<zelkor::thread*> th;
        for (int i = 0; i < UPLOADERS; i++) {
            th.push_back(zelkor::thread_create(&uploader, &u));
            zelkor::thread_enable_join(th.back());
        }
        for (auto* t : th) zelkor::thread_join(t);
        int rc = f->close();
        t_counting = false;
        if (u.failed == 0 && rc == 0) {
            rate = double(g_bytes) / seconds_since(t0);
            g_copied_per_byte = double(t_copied) / double(g_bytes);
            g_copied = t_copied;
        }
    });
    return rate;
}

double curl_upload() {
    std::string file = g_dir + "/upload";
    std::string cmd = "curl -s -S -H 'Expect:' -o /dev/null -T " + file + " http://127.0.0.1:" +
                      std::to_string(g_sink->port) + "/bkt/big";
    uint64_t before = g_body_bytes;
    auto t0 = std::chrono::steady_clock::now();
    int status = -1;
    zkhttp::run(cmd, &status);
    double s = seconds_since(t0);
    return status == 0 && g_body_bytes - before == g_bytes ? double(g_bytes) / s : 0;
}

void BM_OursMultipartUpload(benchmark::State& s) {
    double r = ours_upload();
    g_ours_bps = std::max(g_ours_bps, r);
    report(s, r, "bytes_per_s");
}
void BM_CurlUpload(benchmark::State& s) {
    double r = curl_upload();
    g_curl_bps = std::max(g_curl_bps, r);
    report(s, r, "bytes_per_s");
}

// ---------------------------------------------------------------------------------------------
// rmdir against listing and deleting key by key

void BM_Rmdir(benchmark::State& s) {
    double secs = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        uint64_t l0 = g_lists, b0 = g_batch_deletes, d0 = g_deletes;
        auto t0 = std::chrono::steady_clock::now();
        if (fs->rmdir("/bkt/dir") != 0) return;
        secs = seconds_since(t0);
        g_rmdir_batches = g_batch_deletes - b0;
        g_rmdir_requests = (g_lists - l0) + g_rmdir_batches + (g_deletes - d0);
    });
    if (secs > 0 && (g_rmdir_s == 0 || secs < g_rmdir_s)) g_rmdir_s = secs;
    report(s, secs, "seconds");
}

int keep_key(void* ctx, std::string_view key, size_t, time_t, bool) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(key);
    return 0;
}

void BM_PerKeyDeleteLoop(benchmark::State& s) {
    double secs = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        uint64_t l0 = g_lists, d0 = g_deletes;
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> keys;
        std::string token;
        do {
            if (fs->list_objects("bkt", "dir/", &token, FileSystem::ListObjectsCallback(&keys, &keep_key), PAGE, false,
                                 "") != 0) {
                return;
            }
        } while (!token.empty());
        for (const auto& k : keys) {
            if (fs->unlink(("/bkt/" + k).c_str()) != 0) return;
        }
        secs = seconds_since(t0);
        g_loop_requests = (g_lists - l0) + (g_deletes - d0);
    });
    if (secs > 0 && (g_loop_s == 0 || secs < g_loop_s)) g_loop_s = secs;
    report(s, secs, "seconds");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false, bytes_given = false, keys_given = false;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--bytes=", 8) == 0) {
            g_bytes = strtoull(argv[i] + 8, nullptr, 10);
            bytes_given = true;
            continue;
        }
        if (strncmp(argv[i], "--keys=", 7) == 0) {
            g_keys = atoi(argv[i] + 7);
            keys_given = true;
            continue;
        }
        if (strcmp(argv[i], "--smoke") == 0) smoke = true;
        args.push_back(argv[i]);
    }
    if (smoke && !bytes_given) g_bytes = uint64_t(32) << 20;
    if (smoke && !keys_given) g_keys = 2000;
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;

    char tmpl[] = "/tmp/zk-bench-zebwrite.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    bool curl = zkhttp::run("command -v curl").size() > 0;
    if (!zkbench::make_cached_sparse_file(g_dir + "/upload", g_bytes)) return 1;
    g_sink = std::make_unique<zkhttp::ServerThread>(
        [](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &sink), ""); });
    zelkor::net::for_tests::set_static_host("bkt." + ENDPOINT_HOST, zelkor::net::IPAddr("127.0.0.1"));

    for (int r = 0; r < zkbench::ROUNDS; r++) {
        benchmark::RegisterBenchmark("BM_OursMultipartUpload", BM_OursMultipartUpload)->Arg(r)->Iterations(1);
        if (curl) benchmark::RegisterBenchmark("BM_CurlUpload", BM_CurlUpload)->Arg(r)->Iterations(1);
        benchmark::RegisterBenchmark("BM_Rmdir", BM_Rmdir)->Arg(r)->Iterations(1);
        benchmark::RegisterBenchmark("BM_PerKeyDeleteLoop", BM_PerKeyDeleteLoop)->Arg(r)->Iterations(1);
    }
    if (!curl) printf("curl is not installed: multipart_vs_curl skipped\n");

    int argn = int(args.size());
    int rc = zkbench::main(argn, args.data(), [&](const zkbench::Collector&) {
        printf("upload %llu bytes: ours %.0f MB/s, curl -T %.0f MB/s; rmdir of %d keys: %llu requests (%llu batch "
               "deletes) in %.3f s, per-key loop: %llu requests in %.3f s\n",
               (unsigned long long)g_bytes, g_ours_bps / 1e6, g_curl_bps / 1e6, g_keys,
               (unsigned long long)g_rmdir_requests, (unsigned long long)g_rmdir_batches, g_rmdir_s,
               (unsigned long long)g_loop_requests, g_loop_s);
        printf("bytes memcpy'd on the uploading thread: %llu for %llu payload bytes\n", (unsigned long long)g_copied,
               (unsigned long long)g_bytes);
        if (curl) zkbench::target("multipart_vs_curl", zkbench::ratio(g_ours_bps, g_curl_bps), ">=", 1.0);
        zkbench::target("upload_payload_copies", g_copied_per_byte, "<=", 0.001);
        zkbench::target("rmdir_batch_deletes", double(g_rmdir_batches), "<=", (g_keys + PAGE - 1) / PAGE);
        zkbench::target("rmdir_requests_vs_per_key_delete",
                        zkbench::ratio(double(g_loop_requests), double(g_rmdir_requests)), ">=", 20);
        zkbench::target("rmdir_vs_per_key_delete", zkbench::ratio(g_loop_s, g_rmdir_s), ">=", 1.0);
    });
    g_sink.reset();
    unlink((g_dir + "/upload").c_str());
    rmdir(g_dir.c_str());
    return rc;
}
