// Tar archives, each figure beside its reference measured in the same run:
// - writing 10,000 members of 16 KiB from tmpfs files into a tmpfs archive, against CPython's
//   tarfile adding the same files (timed inside the interpreter, start-up excluded);
// - writing 1 GiB in four large members, against cat(1) copying the same four files;
// - reading the headers of a 100,000-member archive (through a 2 MiB buffered file), against
//   tarfile listing it;
// - saving and loading an index of 1,000,000 entries (absolute milliseconds, as context);
// - reading a file whose every underlying read takes 5 ms through the buffered file, read-ahead
//   (4 buffers of 2 MiB on a work pool) against direct (one buffer);
// - opening a 10,000 x 16 KiB archive with its index and reading every member into memory through
//   an iterator, against tarfile extracting the same members into memory;
// - iterating members of 256 KiB of an archive whose every read takes 5 ms, read ahead on a work
//   pool against one buffer on the caller's thread;
// - opening single members of that archive (one read each), against reading the same member's
//   header chain and content straight from the archive file.
// --smoke shrinks every size so that the run only proves that everything works.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_python.h"
#include "bench/bench_util.h"
#include "connector/tar/buffered-file.h"
#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/io/epoll.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "tests/connector/tar/tar_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns elapsed time in seconds, the unit SetIterationTime takes. The clock is steady, so a
// change of the system time during a pass can't distort a figure.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using tartest::FdFile;
using tartest::MemFile;

// One row of workload sizes. sizes() fills it by position, so a field added or moved here needs
// the same change in both of its rows.
struct Sizes {
    int small_count;
    // Bytes per file, as for large_size.
    size_t small_size;
    int large_count;
    size_t large_size;
    int list_count;
    // Number of 32-bit entries in the generated index, about 4 MB of data in a full run.
    size_t index_entries;
    // Bytes in the single in-memory file behind the two buffered-read benchmarks.
    size_t slow_size;
    int slow_members;   // of 256 KiB, in the slow archive
    int open_members;   // opened one by one from the slow archive
};

// Reads the smoke flag on each call, whereas the generated files and archives are cached after
// their first use. The flag must therefore be settled before a benchmark runs, or cached data and
// expected counts would disagree.
Sizes sizes() {
    if (zkbench::g_smoke) return {50, 16 << 10, 2, 1 << 20, 500, 10000, 8 << 20, 40, 5};
    // The large files come to 4 x 256 MiB = 1 GiB, and the slow file to 64 MiB, or 32 buffers of 2
    // MiB.
    return {10000, 16 << 10, 4, 256 << 20, 100000, 1000000, 64 << 20, 400, 40};
}

// Stays empty until dir() is first called; main uses that to tell whether there is a directory to
// remove.
std::string g_dir;

const std::string& dir() {
    if (g_dir.empty()) g_dir = zkbench::make_scratch_dir("tar");
    return g_dir;
}

// Fills a file with pseudo-random bytes. The seed fixes the content, so repeated runs work on the
// same data. A failed open or a partial write aborts, since a short input file would make later
// figures meaningless.
void write_file(const std::string& path, size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    // The bound keeps the four-byte copy inside the string. A size of 10 would fill bytes 0 to 7
    // and leave the last two zero; the sizes used here are multiples of four.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v = rng();
        memcpy(&data[i], &v, 4);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), size) != ssize_t(size)) abort();
    ::close(fd);
}

// Creates the files on the first call and returns a copy of the cached path list afterwards.
// Callers fetch the list before their timed loop, so generating the inputs isn't measured.
std::vector<std::string> small_files() {
    static std::vector<std::string> files;
    if (files.empty()) {
        std::string d = dir() + "/small";
        mkdir(d.c_str(), 0755);
        char name[32];
        for (int i = 0; i < sizes().small_count; i++) {
            // Five digits keep the names at equal length, from /f00000 to /f09999 in a full run.
            snprintf(name, sizeof(name), "/f%05d", i);
            files.push_back(d + name);
            write_file(files.back(), sizes().small_size, unsigned(i));
        }
    }
    return files;
}

// Works like small_files, with seeds starting at 1000 so that the large files differ from one
// another.
std::vector<std::string> large_files() {
    static std::vector<std::string> files;
    if (files.empty()) {
        for (int i = 0; i < sizes().large_count; i++) {
            files.push_back(dir() + "/large" + std::to_string(i));
            write_file(files.back(), sizes().large_size, unsigned(1000 + i));
        }
    }
    return files;
}

using zkbench::run;

void time_python(benchmark::State& state, const std::string& code, const std::vector<std::string>& args) {
    zkbench::time_python(state, code, args, dir());
}

// Takes the output path, the file count and a list file with one path per line, which keeps
// thousands of paths off the command line. The clock starts after the list is read and stops after
// the with block has closed the archive, so finishing the archive is counted.
const char* PY_WRITE = R"(
import sys, tarfile, time
out, n = sys.argv[1], int(sys.argv[2])
names = [line.rstrip("\n") for line in open(sys.argv[3])]
t = time.perf_counter()
with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as tar:
    for p in names:
        tar.add(p)
print(time.perf_counter() - t)
)";

// Mode "r:" accepts plain uncompressed tar and skips the probing for compression. Walking the
// archive object yields one entry per member without extracting its content.
const char* PY_LIST = R"(
import sys, tarfile, time
t = time.perf_counter()
n = 0
with tarfile.open(sys.argv[1], "r:") as tar:
    for m in tar:
        n += 1
print(time.perf_counter() - t, n)
)";

// Packs `files` into `name`.tar with its index, timing each pass; the archive is removed after
// each pass when `remove` is set.
void write_archive(benchmark::State& state, const std::vector<std::string>& files, const std::string& name,
                   bool remove) {
    std::string out = dir() + "/" + name + ".tar", idx = dir() + "/" + name + ".idx";
    for (auto _ : state) {
        // The clock covers opening the outputs, opening and appending each source, and destroying
        // the archive.
        auto t0 = Clock::now();
        // Both files are passed with true and aren't deleted here. slow_archive passes false,
        // because its files are members of a struct that outlives the archive object.
        tar::TarArchive* a = new_tar_archive(FdFile::open(out, O_RDWR | O_CREAT | O_TRUNC),
                                             FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC), true);
        for (const std::string& f : files) {
            FdFile* src = FdFile::open(f, O_RDONLY);
            // The source path doubles as the member name. A source that failed to open is caught
            // before the append, and deleting a null pointer afterwards has no effect.
            if (!src || a->append_regfile(src, f) != 0) state.SkipWithError("append failed");
            delete src;
        }
        // No separate finishing call is made, so the archive has to be destroyed before the time
        // is taken, or work left to its destructor would go uncounted.
        delete a;
        state.SetIterationTime(seconds_since(t0));
        // Removal comes after the time is recorded. The index stays on disk and is truncated when
        // the next pass opens it.
        if (remove) unlink(out.c_str());
    }
}

void BM_WriteSmallOurs(benchmark::State& state) {
    auto files = small_files();
    write_archive(state, files, "small-ours", false);
    state.SetItemsProcessed(state.iterations() * int64_t(files.size()));
}

// Writes the path list that PY_WRITE reads, then lets the script time itself. The list is closed
// first so that its buffered lines reach the file before Python opens it.
void BM_WriteSmallTarfile(benchmark::State& state) {
    auto files = small_files();
    std::string list = dir() + "/small.list";
    FILE* f = fopen(list.c_str(), "w");
    for (auto& n : files) fprintf(f, "%s\n", n.c_str());
    fclose(f);
    time_python(state, PY_WRITE, {dir() + "/small-py.tar", std::to_string(files.size()), list});
    state.SetItemsProcessed(state.iterations() * int64_t(files.size()));
}

void BM_WriteLargeOurs(benchmark::State& state) {
    auto files = large_files();
    write_archive(state, files, "large-ours", true);
    state.SetBytesProcessed(state.iterations() * int64_t(files.size() * sizes().large_size));
}

// Concatenates the same large files into one output. The measured time includes starting the cat
// process, unlike the Python figures.
void BM_WriteLargeCat(benchmark::State& state) {
    auto files = large_files();
    std::string out = dir() + "/large-cat.out";
    std::vector<std::string> args = {"/bin/cat"};
    args.insert(args.end(), files.begin(), files.end());
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (run(args, out) != 0) state.SkipWithError("cat failed");
        state.SetIterationTime(seconds_since(t0));
        unlink(out.c_str());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(files.size() * sizes().large_size));
}

// Builds the listing archive once and shares it between both listing benchmarks. Each 100-byte
// body is padded to 512 bytes behind a 512-byte header, so a member takes 1024 bytes and the work
// is mostly header parsing.
const std::string& list_archive() {
    static std::string path;
    if (path.empty()) {
        path = dir() + "/list.tar";
        std::string idx = dir() + "/list.idx";
        MemFile body(std::string(100, 'b'));
        tar::TarArchive* a = new_tar_archive(FdFile::open(path, O_RDWR | O_CREAT | O_TRUNC),
                                             FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC), true);
        char name[64];
        for (int i = 0; i < sizes().list_count; i++) {
            // Spreads members over 100 directory names while the number keeps each name unique:
            // 12345 becomes dir045/member-0012345.bin.
            snprintf(name, sizeof(name), "dir%03d/member-%07d.bin", i % 100, i);
            a->append_regfile(&body, name);
        }
        delete a;
    }
    return path;
}

// Walks the headers without using an index. The file and its buffer are made anew in each pass, so
// no buffered data carries over.
void BM_ListOurs(benchmark::State& state) {
    const std::string& path = list_archive();
    for (auto _ : state) {
        auto t0 = Clock::now();
        FdFile* f = FdFile::open(path, O_RDONLY);
        // At 1024 bytes per member, 2 MiB spans about 2048 headers.
        BufferedFile bf(f, 2 << 20);
        tar::TarCore core(&bf, 0);
        int64_t n = 0;
        // A non-zero result ends the walk, whether at the end of the archive or on an error; the
        // count check after the loop tells a complete walk from one cut short.
        while (core.read_header() == 0) {
            benchmark::DoNotOptimize(core.pathname());
            // After a header is read, the offset points at the content. Adding the size rounded up
            // to whole 512-byte blocks reaches the next header: 100 becomes 512, 512 stays 512,
            // and 0 adds nothing.
            core.offset += (core.size() + 511) / 512 * 512;
            n++;
        }
        if (n != sizes().list_count) state.SkipWithError("wrong member count");
        delete f;
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetItemsProcessed(state.iterations() * sizes().list_count);
}

void BM_ListTarfile(benchmark::State& state) {
    const std::string& path = list_archive();
    time_python(state, PY_LIST, {path});
    state.SetItemsProcessed(state.iterations() * sizes().list_count);
}

// The fixed seed makes the entries repeatable. Values run from 2 to 65, as the remainder lies
// between 0 and 63.
std::vector<uint32_t> index_entries() {
    std::vector<uint32_t> e(sizes().index_entries);
    std::mt19937 rng(7);
    for (auto& v : e) v = 2 + rng() % 64;
    return e;
}

// Times building the index object, copying the entries into it and saving them; opening and
// closing the file stay outside. The file is left in place because BM_IndexLoad reads it.
void BM_IndexSave(benchmark::State& state) {
    auto entries = index_entries();
    std::string path = dir() + "/bench.idx";
    for (auto _ : state) {
        FdFile* f = FdFile::open(path, O_RDWR | O_CREAT | O_TRUNC);
        auto t0 = Clock::now();
        tar::TarArchiveIndexImpl idx(f, true);
        idx.entries = entries;
        if (idx.save() != 0) state.SkipWithError("save failed");
        state.SetIterationTime(seconds_since(t0));
        delete f;
    }
}

// Loads the bench.idx written by BM_IndexSave, so that benchmark has to run earlier in the same
// process. The entry count is checked so that a partial load can't pass as a fast one.
void BM_IndexLoad(benchmark::State& state) {
    std::string path = dir() + "/bench.idx";
    for (auto _ : state) {
        FdFile* f = FdFile::open(path, O_RDONLY);
        auto t0 = Clock::now();
        tar::TarArchiveIndexImpl idx(f, false);
        if (idx.load() != 0 || idx.entries.size() != sizes().index_entries) state.SkipWithError("load failed");
        state.SetIterationTime(seconds_since(t0));
        delete f;
    }
}

// A file whose every read takes 5 ms, parking the calling coroutine as a network read would.
MemFile& slow_file() {
    static MemFile f(std::string(sizes().slow_size, 's'));
    f.delay_us = 5000;
    return f;
}

// Reads the slow file from start to end in 64 KiB steps. A null pool selects one buffer, a given
// pool four. With one 2 MiB buffer at a time, 64 MiB means 32 delayed reads, or at least 160 ms of
// waiting.
void read_through(benchmark::State& state, zelkor::WorkPool* pool) {
    MemFile& f = slow_file();
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Built inside the loop so that each pass starts with empty buffers.
        BufferedFile bf(&f, 2 << 20, pool ? 4 : 1, pool);
        std::vector<char> buf(64 << 10);
        uint64_t off = 0;
        for (;;) {
            ssize_t r = bf.pread(buf.data(), buf.size(), off_t(off));
            // Zero and negative results both stop the loop; comparing the total with the file size
            // afterwards exposes a read that failed midway.
            if (r <= 0) break;
            off += uint64_t(r);
        }
        if (off != f.data.size()) state.SkipWithError("short read");
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(f.data.size()));
}

void BM_BufferedDirect(benchmark::State& state) { read_through(state, nullptr); }

void BM_BufferedReadAhead(benchmark::State& state) {
    // Created before the timed loop, so starting the pool isn't measured, and it outlives the
    // buffered files that use it.
    zelkor::WorkPool pool(2, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
    read_through(state, &pool);
}

// The small files packed once, with their index, for the iteration benchmarks.
const std::string& iter_archive() {
    static std::string path;
    if (path.empty()) {
        path = dir() + "/iter.tar";
        tar::TarArchive* a = new_tar_archive(FdFile::open(path, O_RDWR | O_CREAT | O_TRUNC),
                                             FdFile::open(path + ".idx", O_RDWR | O_CREAT | O_TRUNC), true);
        for (const std::string& f : small_files()) {
            FdFile* src = FdFile::open(f, O_RDONLY);
            // Aborts on failure, as there is no benchmark state here to report through and both
            // iteration figures depend on a complete archive.
            if (!src || a->append_regfile(src, f) != 0) abort();
            delete src;
        }
        delete a;
    }
    return path;
}

// Reads every member that `it` hands out into a string of its own; the member count.
int64_t drain(tar::TarArchiveFileIterator* it) {
    int64_t n = 0;
    while (tar::TarArchiveFile* f = it->next()) {
        std::string data(f->size(), '\0');
        // One call must deliver the whole member, so a short read aborts instead of being retried.
        if (f->pread(&data[0], data.size(), 0) != ssize_t(data.size())) abort();
        benchmark::DoNotOptimize(data.data());
        delete f;
        n++;
    }
    return n;
}

void BM_IterateOurs(benchmark::State& state) {
    const std::string& path = iter_archive();
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Opening the archive and its index is part of the measured time here, whereas
        // iterate_slow opens them once before its loop.
        tar::TarArchive* a = open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(path + ".idx", O_RDONLY), true);
        if (!a) {
            state.SkipWithError("open failed");
            break;
        }
        // The range covers the whole archive, and the null pool means no read-ahead.
        tar::TarArchiveFileIterator* it = a->iterator(0, uint64_t(a->size()), nullptr);
        if (drain(it) != sizes().small_count) state.SkipWithError("wrong member count");
        // The iterator goes before the archive that produced it.
        delete it;
        delete a;
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetItemsProcessed(state.iterations() * sizes().small_count);
}

void BM_IterateTarfile(benchmark::State& state) {
    const std::string& path = iter_archive();
    time_python(state, zkbench::PY_TARFILE_EXTRACT, {path});
    state.SetItemsProcessed(state.iterations() * sizes().small_count);
}

// An archive in memory whose every read takes 5 ms, as a ranged read of an object would.
struct SlowArchive {
    MemFile tar, idx;
    // Used by BM_OpenSlowUnbuffered, which finds members without going through the index.
    std::vector<uint64_t> offsets;  // of each member's header
};

// Built once on the heap and kept until the process ends, so the returned reference stays valid
// for each benchmark that uses it.
SlowArchive& slow_archive() {
    static SlowArchive* s = nullptr;
    if (!s) {
        s = new SlowArchive;
        tar::TarArchive* a = new_tar_archive(&s->tar, &s->idx, false);
        MemFile body(std::string(256 << 10, 'm'));
        char name[32];
        for (int i = 0; i < sizes().slow_members; i++) {
            snprintf(name, sizeof(name), "slow/%05d", i);
            // Member i starts at i x 262,656: one 512-byte header plus 256 KiB of content, which
            // needs no padding. This holds while names are short enough for a single header block
            // and the body size is a multiple of 512.
            s->offsets.push_back(uint64_t(i) * (512 + (256 << 10)));
            if (a->append_regfile(&body, name) != 0) abort();
        }
        delete a;
        // Set after packing, so building the archive isn't slowed. The index file gets no delay.
        s->tar.delay_us = 5000;
    }
    return *s;
}

// Times iteration alone over an archive opened once. A new iterator per pass keeps data read ahead
// in one pass from helping the next. A full run reads 400 x 256 KiB = 100 MiB of content.
void iterate_slow(benchmark::State& state, zelkor::WorkPool* pool) {
    SlowArchive& s = slow_archive();
    tar::TarArchive* a = open_tar_archive(&s.tar, &s.idx, false);
    if (!a) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        auto t0 = Clock::now();
        tar::TarArchiveFileIterator* it = a->iterator(0, uint64_t(a->size()), pool);
        if (drain(it) != sizes().slow_members) state.SkipWithError("wrong member count");
        delete it;
        state.SetIterationTime(seconds_since(t0));
    }
    delete a;
    state.SetBytesProcessed(state.iterations() * int64_t(sizes().slow_members) * (256 << 10));
}

void BM_IterateSlowDirect(benchmark::State& state) { iterate_slow(state, nullptr); }

void BM_IterateSlowReadAhead(benchmark::State& state) {
    zelkor::WorkPool pool(2, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
    iterate_slow(state, &pool);
}

void BM_OpenSlow(benchmark::State& state) {
    SlowArchive& s = slow_archive();
    tar::TarArchive* a = open_tar_archive(&s.tar, &s.idx, false);
    if (!a) {
        state.SkipWithError("open failed");
        return;
    }
    std::string data(256 << 10, '\0');
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < sizes().open_members; i++) {
            // Steps of seven keep successive opens away from neighbouring members: 0, 7, 14, up to
            // 273 in a full run. Seven shares no factor with 400 or 40, so no member repeats
            // before all have been visited.
            tar::TarArchiveFile* f = a->open(uint64_t(i) * 7 % uint64_t(sizes().slow_members));
            if (!f || f->pread(&data[0], data.size(), 0) != ssize_t(data.size())) state.SkipWithError("read failed");
            delete f;
        }
        state.SetIterationTime(seconds_since(t0));
    }
    delete a;
    state.SetItemsProcessed(state.iterations() * sizes().open_members);
}

// The same members without the region buffer: the header through the core, the content with one
// more read, both straight from the archive file.
void BM_OpenSlowUnbuffered(benchmark::State& state) {
    SlowArchive& s = slow_archive();
    std::string data(256 << 10, '\0');
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < sizes().open_members; i++) {
            // The member choice must match the one in BM_OpenSlow, or the two figures would
            // compare different reads.
            tar::TarCore core(&s.tar, s.offsets[size_t(uint64_t(i) * 7 % uint64_t(sizes().slow_members))]);
            // The header has to be read first, since it supplies the content's size and offset.
            // That makes at least two delayed reads, or 10 ms per member, against 5 ms when a
            // single read covers both. The members are exactly as large as the reused buffer.
            if (core.read_header() != 0 ||
                s.tar.pread(&data[0], core.size(), off_t(core.offset)) != ssize_t(data.size())) {
                state.SkipWithError("read failed");
            }
        }
        state.SetIterationTime(seconds_since(t0));
    }
    state.SetItemsProcessed(state.iterations() * sizes().open_members);
}

}  // namespace

// Manual time makes the reported figure the one passed to SetIterationTime. The iteration count
// becomes part of the benchmark's name, which main uses for its lookups, so changing a count here
// means changing the matching string there.
BENCHMARK(BM_WriteSmallOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSmallTarfile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLargeOurs)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLargeCat)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTarfile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Registered ahead of BM_IndexLoad, which needs the file this one leaves behind.
BENCHMARK(BM_IndexSave)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedDirect)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedReadAhead)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateOurs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateTarfile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateSlowDirect)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateSlowReadAhead)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSlow)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSlowUnbuffered)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        // Must happen before the benchmarks start, because sizes() consults the flag.
        if (strcmp(argv[i], "--smoke") == 0) zkbench::g_smoke = true;
    }
    // The epoll engine is registered before init asks for it. The runtime has to be up before the
    // benchmarks use its work pools and coroutine waits.
    if (zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory) != 0 ||
        zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
        fprintf(stderr, "cannot initialise the runtime\n");
        return 1;
    }
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        // Divides the reference time by ours, so 500 ms against 100 ms gives 5 and larger is
        // better. Without a positive time for ours it yields 0, which avoids a division by zero
        // and misses the ">=" targets.
        auto ratio = [&](const char* ref, const char* ours) {
            return c.ns(ours) > 0 ? c.ns(ref) / c.ns(ours) : 0.0;
        };
        zkbench::target("write_small_vs_tarfile", ratio("BM_WriteSmallTarfile/iterations:1/manual_time",
                                                        "BM_WriteSmallOurs/iterations:3/manual_time"),
                        ">=", 5);
        // A ratio of 0.7 lets our writer take up to about 1.43 times as long as cat.
        zkbench::target("write_large_vs_cat", ratio("BM_WriteLargeCat/iterations:2/manual_time",
                                                    "BM_WriteLargeOurs/iterations:2/manual_time"),
                        ">=", 0.7);
        zkbench::target("list_headers_vs_tarfile", ratio("BM_ListTarfile/iterations:1/manual_time",
                                                         "BM_ListOurs/iterations:3/manual_time"),
                        ">=", 5);
        // Converts nanoseconds to milliseconds. These two targets are upper limits on absolute
        // time, not ratios.
        zkbench::target("index_save_ms", c.ns("BM_IndexSave/iterations:5/manual_time") / 1e6, "<=", 100);
        zkbench::target("index_load_ms", c.ns("BM_IndexLoad/iterations:5/manual_time") / 1e6, "<=", 100);
        zkbench::target("buffered_readahead_vs_direct", ratio("BM_BufferedDirect/iterations:2/manual_time",
                                                              "BM_BufferedReadAhead/iterations:2/manual_time"),
                        ">=", 2.5);
        zkbench::target("iterate_small_vs_tarfile", ratio("BM_IterateTarfile/iterations:1/manual_time",
                                                          "BM_IterateOurs/iterations:3/manual_time"),
                        ">=", 5);
        zkbench::target("iterate_readahead_vs_direct", ratio("BM_IterateSlowDirect/iterations:2/manual_time",
                                                             "BM_IterateSlowReadAhead/iterations:2/manual_time"),
                        ">=", 1.5);
        zkbench::target("open_member_vs_unbuffered", ratio("BM_OpenSlowUnbuffered/iterations:2/manual_time",
                                                           "BM_OpenSlow/iterations:2/manual_time"),
                        ">=", 1.5);
    });
    zelkor::fini();
    // Skips the removal when no directory was created, and never deletes /tmp itself should that
    // be the scratch path.
    if (!g_dir.empty() && g_dir != "/tmp") {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
    }
    // A failed clean-up is reported on stderr but doesn't change the exit code.
    return rc;
}
