// Object-store reads and listing, each against a reference measured in the same run. The bytes
// come from nginx with one worker (the fake object store would be the bottleneck); the reads are
// signed as in production, and nothing checks the signatures.
//
// - seq_read_vs_curl: sequential 8 MiB ranged reads of one object (1 GiB by default,
//   --bytes=N to change it, 64 MiB in a smoke run) through ZebFileV2::pread on one vCPU, against
//   libcurl fetching the same ranges with one easy handle (one keep-alive connection), both into
//   one 8 MiB buffer. The object is sparse and read once beforehand: the disk is not measured.
// - small_reads_vs_curl_multi: 16 KiB reads of distinct objects (one open, pread and delete each)
//   from 64 coroutines on one vCPU, against a libcurl multi loop keeping 24 transfers of the same
//   ranges in flight.
// - list_page_vs_xml_reader: one 1000-key listing page parsed and handed to a callback by
//   list_objects, against parsing a copy of the same text with the XML reader alone.
//
// The network figures run in three alternating rounds; the best of each side is compared.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "runtime/dom/simple_dom.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/resolver-testing.h"
#include "runtime/thread/thread.h"
#include "tests/connector/auth/auth_test_util.h"

namespace {

constexpr size_t SEQ_BLOCK = 8 << 20;
// The literal range "0-16383" in curl_small is this size written out, 16384 - 1 as an inclusive
// end, so the two must change together.
constexpr size_t SMALL = 16 << 10;
constexpr int COROUTINES = 64;
constexpr int CURL_IN_FLIGHT = 24;
// The number of files main creates. Read indexes wrap at it, so the default 16384 reads visit each
// object 16 times, and the 512 of a smoke run touch the first 512 once.
constexpr int OBJECTS = 1024;
// The readers spell this name literally in their "/bkt/..." paths, and main maps the host name
// built from it to loopback. Renaming the bucket means changing all of these.
const char* const BUCKET = "bkt";
const std::string ENDPOINT_HOST = "zeb-r1.zebs.example";

uint64_t g_bytes = uint64_t(1) << 30;
int g_small_reads = 16384;
std::string g_dir;
// Null when nginx did not start. endpoint() and plain_url() dereference it, so main registers the
// network benchmarks only after a successful start.
std::unique_ptr<zkbench::Nginx> g_nginx;
authtest::FixedProvider g_provider("AKIDBENCH0001", "bench-secret/+=", "bench-token");

// Best rate of each side, written by report() and read once all rounds are over. A value still at
// 0 means no round of that side succeeded.
double g_ours_seq = 0, g_curl_seq = 0, g_ours_small = 0, g_curl_small = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string endpoint() { return "http://" + ENDPOINT_HOST + ":" + std::to_string(g_nginx->port); }
std::string plain_url(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(g_nginx->port) + "/" + name;
}

// Callers pass lambdas that write their own locals by reference and read them right after the
// call, so they rely on this returning only when the body has finished.
void on_vcpu(const std::function<void(FileSystem::ZebFSV2*)>& body) {
    zkbench::on_zebfs_vcpu(endpoint(), &g_provider, body);
}

// Reports one round's rate and keeps the best of the rounds in *best.
void report(benchmark::State& s, double rate, double* best, const char* name) {
    // The transfer is already over here: it ran while the caller evaluated the `rate` argument.
    // The empty loop only gives the library the iteration it expects, so the time it prints means
    // nothing and the result travels in the counter.
    for (auto _ : s) {
    }
    *best = std::max(*best, rate);
    s.counters[name] = rate;
    // Every load function returns 0 for a failed run, so zero doubles as the error marker and
    // cannot raise *best.
    if (rate <= 0) s.SkipWithError("the transfer failed");
}

// ---------------------------------------------------------------------------------------------
// Sequential ranged reads

double ours_sequential() {
    double rate = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        std::unique_ptr<zelkor::fs::IFile> f(fs->open("/bkt/big", O_RDONLY));
        std::unique_ptr<char[]> buf(new char[SEQ_BLOCK]);
        // The clock starts after the open and the buffer allocation, so only the reads are timed.
        auto t0 = std::chrono::steady_clock::now();
        uint64_t done = 0;
        while (done < g_bytes) {
            // The offset moves by what was returned, not by the block size, so a short read is
            // continued where it stopped. A failure or an early end leaves `rate` at 0.
            ssize_t r = f->pread(buf.get(), SEQ_BLOCK, off_t(done));
            if (r <= 0) return;
            done += uint64_t(r);
        }
        rate = double(done) / seconds_since(t0);
    });
    return rate;
}

// Bounded target for the body of one libcurl transfer. `at` counts the bytes received so far and
// has to be zeroed before the next transfer into the same buffer.
struct Sink {
    char* buf;
    size_t at = 0;
    size_t cap;
    static size_t write(char* p, size_t size, size_t n, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        size_t len = size * n;
        // Returning fewer bytes than were offered makes libcurl abort the transfer with a write
        // error. With cap 16384 and at 16000, a piece of 500 bytes would reach 16500 and is
        // refused, so a reply that ignores the requested range fails instead of overrunning the
        // buffer.
        if (s->at + len > s->cap) return 0;
        memcpy(s->buf + s->at, p, len);
        s->at += len;
        return len;
    }
};

double curl_sequential() {
    CURL* h = curl_easy_init();
    if (!h) return 0;
    std::unique_ptr<char[]> buf(new char[SEQ_BLOCK]);
    Sink sink{buf.get(), 0, SEQ_BLOCK};
    std::string url = plain_url("big");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t done = 0;
    while (done < g_bytes) {
        // HTTP ranges include their last byte, hence the - 1. The first is "0-8388607"; with 64
        // MiB in total the eighth and last is "58720256-67108863". The min clips a final block
        // that would pass the end.
        std::string range = std::to_string(done) + "-" + std::to_string(std::min(done + SEQ_BLOCK, g_bytes) - 1);
        // libcurl copies string options, so `range` may go out of scope after each round of the
        // loop.
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        sink.at = 0;
        // An empty but successful reply must also end the loop, since `done` would not advance and
        // the same range would be asked for forever.
        if (curl_easy_perform(h) != CURLE_OK || sink.at == 0) break;
        done += sink.at;
    }
    double rate = done == g_bytes ? double(done) / seconds_since(t0) : 0;
    curl_easy_cleanup(h);
    return rate;
}

void BM_OursSequential(benchmark::State& s) { report(s, ours_sequential(), &g_ours_seq, "bytes_per_s"); }
void BM_CurlSequential(benchmark::State& s) { report(s, curl_sequential(), &g_curl_seq, "bytes_per_s"); }

// ---------------------------------------------------------------------------------------------
// Small reads of distinct objects

std::string object_name(int i) {
    char name[32];
    // The wrap keeps names within the files main wrote with this same function: index 1500 gives
    // 1500 - 1024 = 476, so "o0476".
    snprintf(name, sizeof(name), "o%04d", i % OBJECTS);
    return name;
}

// Shared by all the reader coroutines. Plain ints are enough because they run on one vCPU and no
// increment spans a point where a coroutine can yield; spreading the readers over several vCPUs
// would need atomics.
struct SmallLoad {
    FileSystem::ZebFSV2* fs;
    int next = 0;
    int done = 0;
    int failed = 0;
};

void* small_reader(void* arg) {
    auto* load = static_cast<SmallLoad*>(arg);
    char buf[SMALL];
    for (;;) {
        // Each coroutine claims one index past the end before it stops, so `next` finishes at
        // g_small_reads + 64. Use `done` and `failed` for counts, not `next`.
        int i = load->next++;
        if (i >= g_small_reads) break;
        std::string path = "/bkt/" + object_name(i);
        std::unique_ptr<zelkor::fs::IFile> f(load->fs->open(path.c_str(), O_RDONLY));
        // A failed open and a short read both count as failures, and a single one voids the round
        // in ours_small.
        if (f && f->pread(buf, SMALL, 0) == ssize_t(SMALL)) load->done++;
        else load->failed++;
    }
    return nullptr;
}

double ours_small() {
    double rate = 0;
    on_vcpu([&](FileSystem::ZebFSV2* fs) {
        SmallLoad load{fs};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<zelkor::thread*> th;
        for (int i = 0; i < COROUTINES; i++) {
            zelkor::thread* t = zelkor::thread_create(&small_reader, &load);
            zelkor::thread_enable_join(t);
            th.push_back(t);
        }
        // `load` lives on this stack frame and the coroutines hold a pointer to it, so all of them
        // must be joined before the body returns.
        for (auto* t : th) zelkor::thread_join(t);
        if (load.failed == 0) rate = load.done / seconds_since(t0);
    });
    return rate;
}

double curl_small() {
    CURLM* m = curl_multi_init();
    // libcurl keeps raw pointers to the sink and to the struct itself, so each Transfer is
    // allocated on its own and stays put while the vector grows.
    struct Transfer {
        CURL* h;
        char buf[SMALL];
        Sink sink{nullptr, 0, SMALL};
        std::string url;
    };
    std::vector<std::unique_ptr<Transfer>> xfers;
    int next = 0, done = 0, failed = 0;
    // Claims the next object and puts the handle to work. Only the URL and the sink change between
    // uses; the range, callback and private pointer set at creation stay on the handle, which must
    // not be in the multi when this is called.
    auto start = [&](Transfer* x) {
        x->url = plain_url(object_name(next++));
        x->sink = Sink{x->buf, 0, SMALL};
        curl_easy_setopt(x->h, CURLOPT_URL, x->url.c_str());
        curl_multi_add_handle(m, x->h);
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < CURL_IN_FLIGHT && next < g_small_reads; i++) {
        auto x = std::make_unique<Transfer>();
        x->h = curl_easy_init();
        curl_easy_setopt(x->h, CURLOPT_WRITEFUNCTION, &Sink::write);
        curl_easy_setopt(x->h, CURLOPT_WRITEDATA, &x->sink);
        curl_easy_setopt(x->h, CURLOPT_RANGE, "0-16383");
        curl_easy_setopt(x->h, CURLOPT_PRIVATE, x.get());
        start(x.get());
        xfers.push_back(std::move(x));
    }
    // Starts at 1 so that the loop is entered even when the first batch already took every index;
    // curl_multi_perform then overwrites it with the real count.
    int running = 1;
    while (running > 0 || next < g_small_reads) {
        curl_multi_perform(m, &running);
        int left;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* x;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
            // The result is read before the handle is removed, because curl_multi_remove_handle
            // invalidates the message `msg` points to. A reply of the wrong length counts as
            // failed.
            bool ok = msg->data.result == CURLE_OK && x->sink.at == SMALL;
            ok ? done++ : failed++;
            // A finished handle has to leave the multi before it can be added again for another
            // transfer.
            curl_multi_remove_handle(m, x->h);
            if (next < g_small_reads) {
                start(x);
                // curl_multi_perform had already counted this transfer out. If the last index is
                // started when `running` is 0, `next` equals g_small_reads, and without the
                // increment the loop would exit with that transfer never driven.
                running++;
            }
        }
        // Sleeps until a socket is ready, for at most a second, instead of spinning on
        // curl_multi_perform.
        if (running > 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    double rate = failed == 0 ? done / seconds_since(t0) : 0;
    for (auto& x : xfers) curl_easy_cleanup(x->h);
    curl_multi_cleanup(m);
    return rate;
}

void BM_OursSmallReads(benchmark::State& s) { report(s, ours_small(), &g_ours_small, "reads_per_s"); }
void BM_CurlMultiSmallReads(benchmark::State& s) { report(s, curl_small(), &g_curl_small, "reads_per_s"); }

// ---------------------------------------------------------------------------------------------
// One listing page

std::string list_page() {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>bkt</Name><Prefix>"
                    "datasets/train/</Prefix><MaxKeys>1000</MaxKeys><KeyCount>1000</KeyCount>"
                    "<IsTruncated>true</IsTruncated>";
    char entry[512];
    for (int i = 0; i < 1000; i++) {
        // Fields vary with i but are the same on every run. For i = 999 the key ends in
        // shard-00009/part-00999.tar, the time is 07:39:33 and the size 1049575. The unsigned
        // product wraps modulo 2^32 and is zero-padded to 32 hex digits. An entry takes about 200
        // characters, well within the buffer.
        snprintf(entry, sizeof(entry),
                 "<Contents><Key>datasets/train/shard-%05d/part-%05d.tar</Key><LastModified>2024-05-06T07:%02d:%02d"
                 ".000Z</LastModified><ETag>\"%032x\"</ETag><Size>%d</Size></Contents>",
                 i / 100, i, i % 60, (i * 7) % 60, i * 2654435761u, 1048576 + i);
        x += entry;
    }
    x += "<NextContinuationToken>k64617461736574732f747261696e2f</NextContinuationToken></ListBucketResult>\n";
    return x;
}

// Feeds the page in as text, so no server is involved and the benchmark runs without nginx.
void BM_ListPage(benchmark::State& s) {
    std::string page = list_page();
    ZebFSOptions o;
    o.region = "r1";
    std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(("http://" + ENDPOINT_HOST).c_str(), &g_provider, o));
    uint64_t sum = 0;
    // Has no captures, so its state comes through `ctx`. Adding up the key length, size and time
    // uses every one of those fields, and the sum is kept alive after the loop.
    auto cb = [](void* ctx, std::string_view key, size_t size, time_t mtime, bool) {
        *static_cast<uint64_t*>(ctx) += key.size() + size + uint64_t(mtime);
        return 0;
    };
    std::string token;
    for (auto _ : s) {
        if (fs->list_objects(page, FileSystem::ListObjectsCallback(&sum, cb), &token) != 0) {
            s.SkipWithError("list_objects failed");
            break;
        }
    }
    benchmark::DoNotOptimize(sum);
}

void BM_XmlReaderAlone(benchmark::State& s) {
    std::string page = list_page();
    for (auto _ : s) {
        // The flags below hand the buffer to the parser, on failure too, so every iteration needs
        // a fresh malloc copy and nothing here frees it. The cost of the copy is part of the
        // reference time.
        char* text = static_cast<char*>(malloc(page.size() + 1));
        // The extra byte is the terminating NUL that std::string keeps after its data.
        memcpy(text, page.data(), page.size() + 1);
        auto root = zelkor::SimpleDOM::parse(text, page.size(),
                                             zelkor::SimpleDOM::DOC_XML | zelkor::SimpleDOM::DOC_FREE_ON_FAIL |
                                                 zelkor::SimpleDOM::DOC_OWN_TEXT);
        benchmark::DoNotOptimize(root.get());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool smoke = false, bytes_given = false;
    for (int i = 0; i < argc; i++) {
        // Consumed here and left out of `args`, while --smoke is noted and still passed on to
        // zkbench::main.
        if (strncmp(argv[i], "--bytes=", 8) == 0) {
            g_bytes = strtoull(argv[i] + 8, nullptr, 10);
            bytes_given = true;
            continue;
        }
        if (strcmp(argv[i], "--smoke") == 0) smoke = true;
        args.push_back(argv[i]);
    }
    // Decided after the whole command line is read, so an explicit --bytes wins over --smoke in
    // either order.
    if (smoke && !bytes_given) g_bytes = uint64_t(64) << 20;
    if (smoke) g_small_reads = 512;
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;
    // Done while main is still setting up, before any benchmark starts a thread.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zk-bench-zebread.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    mkdir((g_dir + "/root").c_str(), 0755);
    // Needs the final g_bytes: both sequential loops read exactly up to that size, so the file
    // must be made after the arguments are parsed.
    if (!zkbench::make_cached_sparse_file(g_dir + "/root/big", g_bytes)) return 1;
    for (int i = 0; i < OBJECTS; i++) std::ofstream(g_dir + "/root/" + object_name(i)) << std::string(SMALL, 'o');

    g_nginx = std::make_unique<zkbench::Nginx>(g_dir);
    bool nginx = g_nginx->start();
    if (!nginx) {
        printf("nginx did not start: the read benchmarks are skipped\n");
        g_nginx.reset();
    } else {
        zelkor::net::for_tests::set_static_host(std::string(BUCKET) + "." + ENDPOINT_HOST,
                                                zelkor::net::IPAddr("127.0.0.1"));
        for (int round = 0; round < 3; round++) {
            std::string r = "/" + std::to_string(round);
            // One iteration, because each call runs its full load once, outside the library's
            // loop.
            benchmark::RegisterBenchmark(("BM_OursSequential" + r).c_str(), BM_OursSequential)->Iterations(1);
            benchmark::RegisterBenchmark(("BM_CurlSequential" + r).c_str(), BM_CurlSequential)->Iterations(1);
        }
        for (int round = 0; round < 3; round++) {
            std::string r = "/" + std::to_string(round);
            benchmark::RegisterBenchmark(("BM_OursSmallReads" + r).c_str(), BM_OursSmallReads)->Iterations(1);
            benchmark::RegisterBenchmark(("BM_CurlMultiSmallReads" + r).c_str(), BM_CurlMultiSmallReads)->Iterations(1);
        }
    }
    benchmark::RegisterBenchmark("BM_ListPage", BM_ListPage);
    benchmark::RegisterBenchmark("BM_XmlReaderAlone", BM_XmlReaderAlone);

    int n = int(args.size());
    int rc = zkbench::main(n, args.data(), [&](const zkbench::Collector& c) {
        if (nginx) {
            printf("sequential %lu bytes in 8 MiB reads: ours %.0f MB/s, libcurl %.0f MB/s\n"
                   "16 KiB reads of distinct objects: ours %.0f/s (64 coroutines), libcurl multi %.0f/s (24 in flight)\n",
                   g_bytes, g_ours_seq / 1e6, g_curl_seq / 1e6, g_ours_small, g_curl_small);
            // Both figures are rates, so larger is better. A reference of 0, from failed libcurl
            // rounds, gives a ratio of 0 and misses the target instead of dividing by zero.
            zkbench::target("seq_read_vs_curl", g_curl_seq > 0 ? g_ours_seq / g_curl_seq : 0, ">=", 1.0);
            zkbench::target("small_reads_vs_curl_multi", g_curl_small > 0 ? g_ours_small / g_curl_small : 0, ">=", 1.0);
        }
        double ref = c.ns("BM_XmlReaderAlone");
        // These are times, not rates, so the ratio is ours over the reference and has to stay
        // below its limit.
        zkbench::target("list_page_vs_xml_reader", ref > 0 ? c.ns("BM_ListPage") / ref : 0, "<=", 1.5);
    });
    // The server goes first, since the directory removed below holds the files it serves.
    g_nginx.reset();
    curl_global_cleanup();
    system(("rm -rf '" + g_dir + "'").c_str());
    return rc;
}
