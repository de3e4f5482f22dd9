// HTTP wire format, without the kernel: the socket is an in-memory stream whose recv and read are
// a memcpy, so what is measured is the message and body code itself.
//
// - BM_head_parse: receive_header of a 600-byte response head with 15 headers (receive, find the
//   end of the head, parse the status line, index and sort the headers, install the body stream),
//   then reset. Target: under 1 microsecond per head.
// - BM_body_plain vs BM_body_chunked/<chunk size>: reading the same 8 MiB body through a
//   Content-Length body stream and through the chunked decoder, in 64 KiB reads. Target: the
//   chunked decoder keeps at least 90% of the plain stream's throughput at 64 KiB chunks (the
//   size our own writer produces from write_stream); 4 KiB and 1 MiB chunks are shown beside it.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/net/http/body.h"
#include "runtime/net/http/message.h"
#include "runtime/net/socket.h"

namespace {

using namespace zelkor::net::http;

class MemStream final : public zelkor::net::ISocketStream {
public:
    void rewind(const char* data, size_t n) {
        p_ = data;
        left_ = n;
    }
    int close() override { return 0; }
    ssize_t recv(void* buf, size_t count, int = 0) override {
        size_t n = count < left_ ? count : left_;
        memcpy(buf, p_, n);
        p_ += n;
        left_ -= n;
        return ssize_t(n);
    }
    ssize_t recv(const struct iovec* iov, int, int = 0) override { return recv(iov[0].iov_base, iov[0].iov_len); }
    ssize_t read(void* buf, size_t count) override { return recv(buf, count); }
    ssize_t readv(const struct iovec* iov, int) override { return recv(iov[0].iov_base, iov[0].iov_len); }
    ssize_t send(const void*, size_t count, int = 0) override { return ssize_t(count); }
    ssize_t send(const struct iovec*, int, int = 0) override { return 0; }
    ssize_t write(const void*, size_t count) override { return ssize_t(count); }
    ssize_t writev(const struct iovec*, int) override { return 0; }
    ssize_t sendfile(int, off_t, size_t) override { return -1; }
    uint64_t timeout() override { return ~uint64_t(0); }
    void timeout(uint64_t) override {}
    Object* get_underlying(uint64_t) override { return nullptr; }
    int setsockopt(int, int, const void*, socklen_t) override { return 0; }
    int getsockopt(int, int, void*, socklen_t*) override { return -1; }
    int getsockname(zelkor::net::EndPoint&) override { return -1; }
    int getpeername(zelkor::net::EndPoint&) override { return -1; }
    int getsockname(char*, size_t) override { return -1; }
    int getpeername(char*, size_t) override { return -1; }

private:
    const char* p_ = nullptr;
    size_t left_ = 0;
};

const char HEAD[] =
    "HTTP/1.1 206 Partial Content\r\n"
    "Server: zeb-object-storage\r\n"
    "Date: Mon, 14 Dec 2026 15:35:17 GMT\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 1048576\r\n"
    "Content-Range: bytes 0-1048575/734003200\r\n"
    "Connection: keep-alive\r\n"
    "ETag: \"5d41402abc4b2a76b9719d911017c592-12\"\r\n"
    "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
    "Accept-Ranges: bytes\r\n"
    "x-zeb-request-id: 6577A2F1C0D34E5F8A9B0C1D2E3F4A5B6C7D8E9F\r\n"
    "x-zeb-hash-crc64ecma: 12345678901234567890\r\n"
    "x-zeb-storage-class: Standard\r\n"
    "x-zeb-object-type: Multipart\r\n"
    "x-zeb-server-time: 17\r\n"
    "x-zeb-meta-checkpoint-owner: training-job-0042/rank-0007/shard-0003\r\n"
    "\r\n";
static_assert(sizeof(HEAD) - 1 >= 580 && sizeof(HEAD) - 1 <= 620, "a head of about 600 bytes");

void BM_head_parse(benchmark::State& state) {
    MemStream sock;
    std::vector<char> buffer(16384);
    Response resp;
    resp.set_buffer(buffer.data(), buffer.size(), false);
    for (auto _ : state) {
        sock.rewind(HEAD, sizeof(HEAD) - 1);
        resp.stream = &sock;
        resp.state = 1;
        resp.verb = VERB_GET;
        if (resp.receive_header() != 0 || resp.headers.count != 15) {
            state.SkipWithError("head parse failed");
            break;
        }
        benchmark::DoNotOptimize(resp.headers.find("content-length"));
        resp.reset();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

constexpr size_t BODY = 8 << 20;
constexpr size_t READ = 64 << 10;

const std::string& payload() {
    static const std::string p = [] {
        std::string s(BODY, '\0');
        for (size_t i = 0; i < BODY; i++) s[i] = char(i * 131 + (i >> 9));
        return s;
    }();
    return p;
}

void BM_body_plain(benchmark::State& state) {
    const std::string& body = payload();
    MemStream sock;
    std::vector<char> dst(READ);
    for (auto _ : state) {
        sock.rewind(body.data(), body.size());
        std::unique_ptr<IStream> s(new_body_read_stream(&sock, 0, nullptr, body.size()));
        size_t total = 0;
        for (ssize_t r; (r = s->read(dst.data(), READ)) > 0;) total += size_t(r);
        if (total != BODY || s->close() != 0) state.SkipWithError("plain body short");
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BODY));
}

void BM_body_chunked(benchmark::State& state) {
    const std::string& body = payload();
    size_t chunk = size_t(state.range(0));
    std::string wire;
    char line[32];
    for (size_t off = 0; off < body.size(); off += chunk) {
        size_t n = std::min(chunk, body.size() - off);
        wire += std::string(line, size_t(snprintf(line, sizeof(line), "%zx\r\n", n)));
        wire.append(body, off, n);
        wire += "\r\n";
    }
    wire += "0\r\n\r\n";
    MemStream sock;
    std::vector<char> dst(READ);
    std::vector<char> line_buffer(CHUNK_LINE_BUFFER);
    for (auto _ : state) {
        sock.rewind(wire.data(), wire.size());
        std::unique_ptr<IStream> s(new_chunked_body_read_stream(&sock, 0, line_buffer.data()));
        size_t total = 0;
        for (ssize_t r; (r = s->read(dst.data(), READ)) > 0;) total += size_t(r);
        if (total != BODY || s->close() != 0) state.SkipWithError("chunked body short");
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BODY));
}

BENCHMARK(BM_head_parse);
BENCHMARK(BM_body_plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_body_chunked)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("head_parse_ns", c.ns("BM_head_parse"), "<=", 1000);
        zkbench::target("chunked_vs_plain", c.ns("BM_body_plain") / c.ns("BM_body_chunked/65536"), ">=", 0.9);
    });
}
