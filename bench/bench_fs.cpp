// File-system layer costs, each against a reference measured in the same run:
// - a pread through two nested forwarding wrappers against the same pread called directly on
//   the wrapped object (an in-memory file, so that the call itself dominates);
// - a 3-entry preadv on a virtual file (gathered into one positioned read through a scratch
//   buffer) against one pread of the same bytes on the same file, over a page-cached file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/virtual-file.h"

using namespace zelkor::fs;

namespace {

// Answers pread from memory; nothing else is used.
class MemFile final : public IFile {
public:
    MemFile() { memset(data_, 'm', sizeof(data_)); }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override { return -1; }
    ssize_t readv(const struct iovec*, int) override { return -1; }
    ssize_t write(const void*, size_t) override { return -1; }
    ssize_t writev(const struct iovec*, int) override { return -1; }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        if (size_t(offset) >= sizeof(data_)) return 0;
        size_t n = std::min(count, sizeof(data_) - size_t(offset));
        memcpy(buf, data_ + offset, n);
        return ssize_t(n);
    }
    ssize_t preadv(const struct iovec*, int, off_t) override { return -1; }
    ssize_t pwrite(const void*, size_t, off_t) override { return -1; }
    ssize_t pwritev(const struct iovec*, int, off_t) override { return -1; }
    off_t lseek(off_t, int) override { return -1; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int fstat(struct stat*) override { return 0; }
    int ftruncate(off_t) override { return 0; }

private:
    char data_[4096];
};

constexpr size_t SMALL_READ = 64;

IFile* opaque(IFile* f) {
    benchmark::DoNotOptimize(f);  // keep the compiler from seeing the dynamic type
    return f;
}

void BM_pread_direct(benchmark::State& state) {
    MemFile mem;
    IFile* f = opaque(&mem);
    char buf[SMALL_READ];
    for (auto _ : state) {
        benchmark::DoNotOptimize(f->pread(buf, SMALL_READ, 128));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pread_direct);

void BM_pread_two_wrappers(benchmark::State& state) {
    MemFile mem;
    ForwardFileBase_Ownership<IFile> inner(&mem, false);
    ForwardFileBase_Ownership<IFile> outer(&inner, false);
    IFile* f = opaque(&outer);
    char buf[SMALL_READ];
    for (auto _ : state) {
        benchmark::DoNotOptimize(f->pread(buf, SMALL_READ, 128));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_pread_two_wrappers);

// A virtual file over a kernel file, like the local adaptors: only pread is its own.
class FdFile final : public VirtualReadOnlyFile {
public:
    explicit FdFile(int fd) : fd_(fd) {}
    ssize_t pread(void* buf, size_t count, off_t offset) override { return ::pread(fd_, buf, count, offset); }
    int fstat(struct stat* st) override { return ::fstat(fd_, st); }
    int close() override { return 0; }

private:
    int fd_;
};

// One page-cached file shared by both sides of the comparison.
class DataFile {
public:
    static constexpr size_t SIZE = 4 << 20;
    DataFile() {
        char path[] = "/tmp/zk-bench-fs-XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ < 0) abort();
        unlink(path);
        std::string chunk(1 << 20, 'd');
        for (size_t off = 0; off < SIZE; off += chunk.size()) {
            if (::pwrite(fd_, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) abort();
        }
        char* buf = static_cast<char*>(malloc(SIZE));  // warm the page cache
        if (::pread(fd_, buf, SIZE, 0) != ssize_t(SIZE)) abort();
        free(buf);
    }
    ~DataFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

DataFile& data_file() {
    static DataFile f;
    return f;
}

// state.range(0): bytes per entry; the preadv reads three entries, the pread the same total.
void BM_virtual_pread(benchmark::State& state) {
    FdFile file(data_file().fd());
    IFile* f = opaque(&file);
    size_t total = size_t(state.range(0)) * 3;
    char* buf = static_cast<char*>(aligned_alloc(4096, total));
    for (auto _ : state) {
        if (f->pread(buf, total, 4096) != ssize_t(total)) state.SkipWithError("short pread");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    free(buf);
}
BENCHMARK(BM_virtual_pread)->Arg(4096)->Arg(64 << 10);

void BM_virtual_preadv3(benchmark::State& state) {
    FdFile file(data_file().fd());
    IFile* f = opaque(&file);
    size_t each = size_t(state.range(0));
    char* buf = static_cast<char*>(aligned_alloc(4096, each * 3));
    struct iovec iov[3] = {{buf, each}, {buf + each, each}, {buf + 2 * each, each}};
    for (auto _ : state) {
        if (f->preadv(iov, 3, 4096) != ssize_t(each * 3)) state.SkipWithError("short preadv");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(each * 3));
    free(buf);
}
BENCHMARK(BM_virtual_preadv3)->Arg(4096)->Arg(64 << 10);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("wrapper_overhead_ns", c.ns("BM_pread_two_wrappers") - c.ns("BM_pread_direct"), "<=", 5);
        // Throughput of the gathered read relative to the single read: time(pread) / time(preadv).
        zkbench::target("virtual_preadv_vs_pread", c.ns("BM_virtual_pread/4096") / c.ns("BM_virtual_preadv3/4096"),
                        ">=", 0.7);
    });
}
