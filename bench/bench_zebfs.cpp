// The object-store request core, each figure against a reference of the same run.
//
// - build_and_sign_vs_bare_crypto: building one ranged-read request the way the client does
//   (object URL, request URL, the Operation with its header buffer in the caller's frame, the
//   signed and unsigned headers, the signature) against the bare SHA-256 and HMAC work of its
//   signature (bench/sign_reference.h, the signer benchmark's reference).
// - allocs_per_2xx_exchange: heap allocations (malloc, calloc, realloc and operator new on the
//   calling thread) of one whole exchange: build, sign, send, read a 2xx reply over a pooled
//   loopback connection to the project's HTTP server, release. The same count for the bare HTTP
//   client call of the same request, unsigned, is shown beside it.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "bench/sign_reference.h"
#include "bench/heap_count.h"
#include "connector/auth/authorization.h"
#include "connector/zebfs/request.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/client.h"
#include "runtime/net/http/server.h"
#include "runtime/net/resolver-testing.h"
#include "tests/runtime/net/http/http_fixture.h"

namespace {

using namespace zelkor::net::http;

const char* const BUCKET = "bucket-0001";
const char* const KEY = "datasets/train/part-00017.tar";

class BenchProvider final : public CredentialProvider {
public:
    std::string authorization_url() override { return {}; }
    std::string access_key_id() override { return rec.access_key_id; }
    std::string access_key_secret() override { return rec.access_key_secret; }
    std::string security_token() override { return rec.security_token; }
    uint64_t expiration() override { return CREDENTIALS_NEVER_EXPIRE; }
    bool refresh(std::string*) override { return true; }
    int reset() override { return 0; }
    CredentialRecord credential_record() override { return rec; }

    CredentialRecord rec = {"AKIDEXAMPLE0001", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", 0};
};

BenchProvider g_provider;

// Steps 1 to 7 of a request maker, for a ranged read.
template <typename Op>
int prepare(FileSystem::ZebFSV2* fs, const FileSystem::ZebUrl& url, Op& op) {
    op.req.headers.insert("x-zeb-range-behavior", "standard");
    if (FileSystem::sign_request(op.req, url, fs->signer, nullptr, false, "") < 0) return -1;
    op.req.headers.insert("Range", "bytes=1048576-2097151");
    return 0;
}

void BM_build_and_sign(benchmark::State& state) {
    ZebFSOptions o;
    o.region = "cn-north-7";
    std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2("https://zeb-cn-north-7.example.com", &g_provider, o));
    if (!fs) {
        state.SkipWithError("no file system");
        return;
    }
    for (auto _ : state) {
        FileSystem::ZebUrl url(fs->endpoint, BUCKET, KEY);
        FileSystem::UrlText u = FileSystem::make_request_url(url, nullptr);
        OperationOnStack<> op(fs->client, VERB_GET, u.view());
        if (prepare(fs.get(), url, op) < 0) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(op.req.headers.used);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

int reply_200(void*, Request&, Response& resp, zelkor::ExtStringView) {
    resp.set_status_line(200);
    resp.headers.insert("Content-Length", "5");
    resp.write("hello", 5);
    return 0;
}

std::unique_ptr<zkhttp::ServerThread> g_server;
std::string g_endpoint;

// One whole exchange through the request core; the bytes of the reply body, or -1.
ssize_t exchange(FileSystem::ZebFSV2* fs) {
    FileSystem::ZebUrl url(fs->endpoint, BUCKET, KEY);
    FileSystem::UrlText u = FileSystem::make_request_url(url, nullptr);
    OperationOnStack<> op(fs->client, VERB_GET, u.view());
    if (prepare(fs, url, op) < 0 || FileSystem::do_onstack_call(op) < 0) return -1;
    char buf[64];
    return op.resp.read(buf, sizeof(buf));
}

// The same request through the bare client: no object URL, no signature, no status table.
ssize_t bare_exchange(Client* client, const std::string& url) {
    OperationOnStack<> op(client, VERB_GET, url);
    op.req.headers.insert("x-zeb-range-behavior", "standard");
    op.req.headers.insert("Range", "bytes=1048576-2097151");
    if (client->call(&op) != 0 || op.status_code != 200) return -1;
    char buf[64];
    return op.resp.read(buf, sizeof(buf));
}

void run_exchanges(benchmark::State& state, bool bare) {
    ZebFSOptions o;
    o.region = "r1";
    std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(g_endpoint.c_str(), &g_provider, o));
    std::string bare_url = "http://" + std::string(BUCKET) + "." + g_endpoint.substr(7) + "/" + KEY;
    if (!fs || (bare ? bare_exchange(fs->client, bare_url) : exchange(fs.get())) != 5) {
        state.SkipWithError("the exchange failed");
        return;
    }
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = zkbench::heap_allocs();
        ssize_t n = bare ? bare_exchange(fs->client, bare_url) : exchange(fs.get());
        allocs += zkbench::heap_allocs() - before;
        if (n != 5) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["allocs_per_exchange"] = double(allocs) / double(std::max<int64_t>(state.iterations(), 1));
}

void BM_exchange_2xx(benchmark::State& state) { run_exchanges(state, false); }
void BM_bare_client_2xx(benchmark::State& state) { run_exchanges(state, true); }

BENCHMARK(zkbench::BM_bare_crypto);
BENCHMARK(BM_build_and_sign);
BENCHMARK(BM_bare_client_2xx);
BENCHMARK(BM_exchange_2xx);

}  // namespace

int main(int argc, char** argv) {
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) return 1;
    g_server = std::make_unique<zkhttp::ServerThread>(
        [](HTTPServer* s) { s->add_handler(HTTPHandlerDelegate(nullptr, &reply_200), ""); });
    g_endpoint = "http://zeb-r1.zebs.example:" + std::to_string(g_server->port);
    zelkor::net::for_tests::set_static_host(std::string(BUCKET) + ".zeb-r1.zebs.example",
                                            zelkor::net::IPAddr("127.0.0.1"));
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_WARN;  // the INFO lines of each set-up are noise here
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("build_and_sign_vs_bare_crypto", c.ns("BM_build_and_sign") / c.ns("zkbench::BM_bare_crypto"),
                        "<=", 1.5);
        printf("bare client call: %.1f allocations per exchange\n",
               c.counter("BM_bare_client_2xx", "allocs_per_exchange"));
        zkbench::target("allocs_per_2xx_exchange", c.counter("BM_exchange_2xx", "allocs_per_exchange"), "<=", 10);
    });
    g_server.reset();
    zelkor::fini();
    return rc;
}
