#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/path.h"
#include "runtime/io/aio-wrapper.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace localfs_test {

using namespace zelkor;
using namespace zelkor::fs;
using zktest::Co;
using zktest::LogCapture;
using zktest::TempDir;

namespace {

void register_everything() {
    register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
    register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine);
    register_io_service(INIT_IO_LIBAIO, {&libaio_service_init, &libaio_wrapper_fini});
}

struct EngineCase {
    const char* name;
    int engine;
    uint64_t event_flags;
    uint64_t io_flags;
    bool own_cursor;  // read/write/lseek work on the file object's cursor, not the kernel's
    bool bounces;     // takes misaligned transfers on a descriptor opened with O_DIRECT
};

const EngineCase ENGINES[] = {
    {"psync", ioengine_psync, INIT_EVENT_EPOLL, INIT_IO_NONE, false, false},
    {"libaio", ioengine_libaio, INIT_EVENT_EPOLL, INIT_IO_LIBAIO, true, true},
    {"posixaio", ioengine_posixaio, INIT_EVENT_EPOLL, INIT_IO_NONE, true, false},
    {"iouring", ioengine_iouring, INIT_EVENT_IOURING, INIT_IO_NONE, true, true},
};

// The runtime of the engine under test on the test's own OS thread, and a file system confined to
// a scratch directory.
class LocalFile : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
#if defined(ZK_SANITIZE_THREAD)
        // The C library starts its AIO worker threads from inside itself, where ThreadSanitizer
        // never sees them start: their first allocation crashes the sanitizer's runtime.
        if (GetParam().engine == ioengine_posixaio) GTEST_SKIP() << "ThreadSanitizer cannot run the C library's AIO workers";
#endif
        register_everything();
        if (init(GetParam().event_flags, GetParam().io_flags) < 0) {
            int e = errno;
            if (e == ENOSYS || e == EPERM || e == EINVAL) GTEST_SKIP() << GetParam().name << " refused here: " << strerror(e);
            FAIL() << strerror(e);
        }
        inited_ = true;
        ASSERT_FALSE(dir_.path().empty());
        fs_.reset(new_localfs_adaptor(dir_.path().c_str(), GetParam().engine));
        ASSERT_NE(fs_, nullptr);
        // Direct I/O is a property of the file system holding the scratch directory.
        if (GetParam().engine == ioengine_libaio) {
            int probe = ::open(dir_.file("probe").c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
            if (probe < 0) GTEST_SKIP() << "O_DIRECT refused by this file system: " << strerror(errno);
            ::close(probe);
        }
    }
    void TearDown() override {
        fs_.reset();
        if (inited_) fini();
    }
    bool inited_ = false;
    TempDir dir_;
    std::unique_ptr<IFileSystem> fs_;
};

std::string text(const char* p, ssize_t n) { return n > 0 ? std::string(p, size_t(n)) : std::string(); }

// The open flags the kernel holds for `fd` (fcntl's answer could come from a cache of the C
// library or of a wrapper; fdinfo is the kernel's own).
int kernel_flags(int fd) {
    FILE* f = fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "re");
    if (!f) return -1;
    int flags = -1;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "flags: %o", &flags) == 1) break;
    }
    fclose(f);
    return flags;
}

bool direct_io_refused(const TempDir& dir, std::string* why) {
    int probe = ::open(dir.file("probe").c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    *why = std::string("O_DIRECT refused by this file system: ") + strerror(errno);
    return true;
}

// The whole content of a file, read through the page cache.
std::string file_bytes(const std::string& path) {
    std::string all;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return all;
    char b[65536];
    for (ssize_t n; (n = ::read(fd, b, sizeof(b))) > 0;) all.append(b, size_t(n));
    ::close(fd);
    return all;
}

struct AlignedFree {
    void operator()(char* p) const { free(p); }
};
std::unique_ptr<char, AlignedFree> aligned_buffer(size_t n) {
    void* p = nullptr;
    return std::unique_ptr<char, AlignedFree>(posix_memalign(&p, 4096, n) == 0 ? static_cast<char*>(p) : nullptr);
}

// One table of file operations, run in order on a fresh file through each engine. Offsets and
// lengths are deliberately not block-aligned: direct I/O must still return the right bytes.
TEST_P(LocalFile, OperationTable) {
    std::unique_ptr<IFile> f(fs_->open("data", O_CREAT | O_RDWR));
    ASSERT_NE(f, nullptr) << strerror(errno);
    int kfd = int(f->native_handle());
    char a[16] = {}, b[16] = {};
    std::string got;
    struct Step {
        const char* what;
        std::function<long()> call;
        long rc;
        std::string content;  // what `got` must hold afterwards ("" to skip)
    };
    std::vector<Step> steps = {
        {"pwrite", [&] { return f->pwrite("hello world", 11, 0); }, 11, ""},
        {"5 bytes at offset 3", [&] {
             ssize_t n = f->pread(a, 5, 3);
             got = text(a, n);
             return n;
         }, 5, "lo wo"},
        {"pread at end of file", [&] { return f->pread(a, 4, 11); }, 0, ""},
        {"pread across the end", [&] {
             ssize_t n = f->pread(a, 10, 6);
             got = text(a, n);
             return n;
         }, 5, "world"},
        {"pwritev appends", [&] {
             iovec v[2] = {{const_cast<char*>("AB"), 2}, {const_cast<char*>("CD"), 2}};
             return f->pwritev(v, 2, 11);
         }, 4, ""},
        {"preadv scatters", [&] {
             iovec v[2] = {{a, 3}, {b, 4}};
             ssize_t n = f->preadv(v, 2, 8);
             got = text(a, 3) + "|" + text(b, 4);
             return n;
         }, 7, "rld|ABCD"},
        {"overwrite inside the file", [&] { return f->pwrite("W", 1, 6); }, 1, ""},
        {"fstat size", [&] {
             struct stat st;
             return f->fstat(&st) == 0 ? long(st.st_size) : -1;
         }, 15, ""},
        {"whole content", [&] {
             char all[32];
             ssize_t n = f->pread(all, sizeof(all), 0);
             got = text(all, n);
             return n;
         }, 15, "hello World"
                "ABCD"},
        {"seek to start", [&] { return long(f->lseek(0, SEEK_SET)); }, 0, ""},
        {"read at the cursor", [&] {
             ssize_t n = f->read(a, 5);
             got = text(a, n);
             return n;
         }, 5, "hello"},
        {"write at the cursor", [&] { return f->write("_", 1); }, 1, ""},
        {"readv at the cursor", [&] {
             iovec v[1] = {{a, 5}};
             ssize_t n = f->readv(v, 1);
             got = text(a, n);
             return n;
         }, 5, "World"},
        {"seek to the end", [&] { return long(f->lseek(0, SEEK_END)); }, 15, ""},
        {"read at the end", [&] { return f->read(a, 4); }, 0, ""},
        {"fsync", [&] { return f->fsync(); }, 0, ""},
        {"fdatasync", [&] { return f->fdatasync(); }, 0, ""},
        {"sync_file_range", [&] { return f->sync_file_range(0, 0, 0); }, 0, ""},
        {"ftruncate", [&] { return f->ftruncate(4); }, 0, ""},
        {"read after truncation", [&] {
             ssize_t n = f->pread(a, 8, 0);
             got = text(a, n);
             return n;
         }, 4, "hell"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        got.clear();
        errno = 0;
        long rc = s.call();
        EXPECT_EQ(rc, s.rc) << strerror(errno);
        if (!s.content.empty()) {
            EXPECT_EQ(got, s.content);
        }
    }
    // Whose offset moved: the kernel's for psync, only the file object's cursor otherwise.
    off_t kernel = ::lseek(kfd, 0, SEEK_CUR);
    if (GetParam().own_cursor) {
        EXPECT_EQ(kernel, 0);
    } else {
        EXPECT_EQ(kernel, 15);
    }
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(f->close(), 0) << "a second close must not close a descriptor again";
    EXPECT_EQ(f->pread(a, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// Reads and writes whose buffer, offset or length is not 4096-aligned, checked byte for byte
// against a model of the file. An engine that bounces runs them on a descriptor opened with
// O_DIRECT, where the kernel itself would refuse them with EINVAL; the others on a plain one.
TEST_P(LocalFile, MisalignedTransfersAreByteExact) {
    const bool direct = GetParam().bounces;
    std::string why;
    if (direct && direct_io_refused(dir_, &why)) GTEST_SKIP() << why;
    std::string model(3 * 4096 + 100, '\0');
    for (size_t i = 0; i < model.size(); i++) model[i] = char('A' + (i * 7 + i / 4096) % 26);
    dir_.make_file("dio", model);
    std::unique_ptr<IFile> f(fs_->open("dio", O_RDWR | (direct ? O_DIRECT : 0)));
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_EQ(kernel_flags(int(f->native_handle())) & O_DIRECT, direct ? O_DIRECT : 0);
    // An independent reader of the whole file, through the page cache.
    int plain = ::open(dir_.file("dio").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    auto on_disk = [&] {
        std::string all(64 * 1024, '\0');
        ssize_t n = ::pread(plain, all.data(), all.size(), 0);
        all.resize(n > 0 ? size_t(n) : 0);
        return all;
    };

    constexpr size_t ROOM = 6 * 4096;
    auto mem = aligned_buffer(ROOM);
    auto src = aligned_buffer(ROOM);
    ASSERT_TRUE(mem && src);
    struct Case {
        const char* why;
        bool write;
        size_t shift;   // the buffer starts this far past a 4096 boundary
        size_t count;
        off_t offset;
        size_t split;   // non-zero: a vector of two entries, the first `split` bytes long, 3 bytes apart
    };
    const Case cases[] = {
        {"10 bytes at 3 into an odd buffer", false, 1, 10, 3, 0},
        {"a whole block at a block into an odd buffer", false, 1, 4096, 4096, 0},
        {"a block at an odd offset", false, 0, 4096, 100, 0},
        {"an odd length from the start", false, 0, 5000, 0, 0},
        {"across a block boundary", false, 7, 200, 4000, 0},
        {"across the end of the file", false, 1, 500, 3 * 4096, 0},
        {"past the end of the file", false, 1, 10, 3 * 4096 + 105, 0},
        {"aligned all through (no bounce)", false, 0, 8192, 4096, 0},
        {"vector of odd entries", false, 1, 4101, 1, 5},
        {"10 bytes at 3 from an odd buffer", true, 1, 10, 3, 0},
        {"across a block boundary", true, 5, 300, 4000, 0},
        {"an odd length at a block", true, 0, 100, 8192, 0},
        {"a whole block from an odd buffer", true, 1, 4096, 4096, 0},
        {"extends the file from inside its last block", true, 3, 200, 3 * 4096 + 50, 0},
        {"past the end: the gap reads as zeros", true, 1, 10, 20000, 0},
        {"vector of odd entries across blocks", true, 2, 5000, 4090, 7},
        {"nothing", true, 1, 0, 5, 0},
        {"aligned all through (no bounce)", true, 0, 4096, 0, 0},
    };
    int row = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.write ? "write: " : "read: ") + k.why);
        ASSERT_LE(k.shift + k.count + 3, ROOM);
        char* at = (k.write ? src.get() : mem.get()) + k.shift;
        char* second = at + k.split + 3;
        iovec v[2] = {{at, k.split}, {second, k.count - k.split}};
        auto piece = [&](size_t i) -> char& { return k.split && i >= k.split ? second[i - k.split] : at[i]; };
        errno = 0;
        if (!k.write) {
            memset(mem.get(), 0xee, ROOM);
            size_t want = size_t(k.offset) >= model.size() ? 0 : std::min(k.count, model.size() - size_t(k.offset));
            ssize_t n = k.split ? f->preadv(v, 2, k.offset) : f->pread(at, k.count, k.offset);
            ASSERT_EQ(n, ssize_t(want)) << strerror(errno);
            std::string got;
            for (size_t i = 0; i < want; i++) got += piece(i);
            EXPECT_EQ(got, want ? model.substr(size_t(k.offset), want) : std::string());
            // The bytes around the asked range are the caller's: a bounce copies no more.
            if (k.shift) {
                EXPECT_EQ(uint8_t(at[-1]), 0xee);
            }
            if (want < k.count) {
                EXPECT_EQ(uint8_t(piece(want)), 0xee);
            }
        } else {
            row++;
            for (size_t i = 0; i < k.count; i++) piece(i) = char('a' + (row + i) % 26);
            ssize_t n = k.split ? f->pwritev(v, 2, k.offset) : f->pwrite(at, k.count, k.offset);
            ASSERT_EQ(n, ssize_t(k.count)) << strerror(errno);
            if (size_t(k.offset) + k.count > model.size() && k.count) model.resize(size_t(k.offset) + k.count, '\0');
            for (size_t i = 0; i < k.count; i++) model[size_t(k.offset) + i] = piece(i);
            struct stat st;
            ASSERT_EQ(f->fstat(&st), 0);
            EXPECT_EQ(size_t(st.st_size), model.size()) << "block padding must not become file content";
            EXPECT_TRUE(on_disk() == model) << "the file differs from its model";
        }
    }
    ::close(plain);

    // A descriptor opened elsewhere and handed over keeps its direct I/O and is served the same.
    if (direct) {
        int fd = ::open(dir_.file("dio").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::unique_ptr<IFile> handed(new_localfile_adaptor(fd, GetParam().engine));
        ASSERT_NE(handed, nullptr);
        EXPECT_EQ(kernel_flags(fd) & O_DIRECT, O_DIRECT);
        char b[16];
        ASSERT_EQ(handed->pread(b + 1, 10, 3), 10) << strerror(errno);
        EXPECT_EQ(std::string(b + 1, 10), model.substr(3, 10));
    }
}

// Two coroutines write one file at once, through one file object or two descriptors of the file,
// each write reported complete; afterwards the file holds both, byte for byte. On a direct-I/O
// descriptor a write of part of a block reads, patches and writes back the block and, where the
// file ended inside it, trims the file: without coordination one writer's write-back or trim
// undid the other's write. Many rounds, since the two interleave wherever the engine suspends.
TEST_P(LocalFile, ConcurrentWritersOfOneFileLandByteForByte) {
    const bool direct = GetParam().bounces;
    std::string why;
    if (direct && direct_io_refused(dir_, &why)) GTEST_SKIP() << why;
    struct Write {
        size_t offset, count;
        bool aligned_buffer;  // a block-aligned buffer (the engine takes it as it is when all else is aligned)
    };
    struct Case {
        const char* why;
        size_t initial;  // bytes of the file before each round
        Write a, b;
        bool two_descriptors;
    };
    const Case cases[] = {
        {"two patches of one block", 4096, {10, 100, false}, {2000, 100, false}, false},
        {"a patch at the end, an aligned block after it", 100, {200, 50, false}, {4096, 4096, true}, false},
        {"patches at the end of neighbouring blocks", 100, {4000, 50, false}, {4100, 50, false}, false},
        {"a patch and an aligned write of its block", 8192, {5000, 30, false}, {4096, 4096, true}, false},
        {"two patches of one block, two descriptors", 4096, {10, 100, false}, {2000, 100, false}, true},
        {"patches at the end of neighbouring blocks, two descriptors", 100, {4000, 50, false}, {4100, 50, false}, true},
    };
    auto a_src = aligned_buffer(8192), b_src = aligned_buffer(8192);
    ASSERT_TRUE(a_src && b_src);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        int lost_rounds = 0;
        std::string first_bad;
        for (int round = 0; round < 20; round++) {
            std::string model(k.initial, '\0');
            for (size_t i = 0; i < model.size(); i++) model[i] = char('A' + (i + size_t(round)) % 26);
            dir_.make_file("w", model);
            std::unique_ptr<IFile> fa(fs_->open("w", O_RDWR | (direct ? O_DIRECT : 0)));
            ASSERT_NE(fa, nullptr) << strerror(errno);
            std::unique_ptr<IFile> fb(k.two_descriptors ? fs_->open("w", O_RDWR | (direct ? O_DIRECT : 0)) : nullptr);
            IFile* other = k.two_descriptors ? fb.get() : fa.get();
            ASSERT_NE(other, nullptr) << strerror(errno);
            char* pa = a_src.get() + (k.a.aligned_buffer ? 0 : 1);
            char* pb = b_src.get() + (k.b.aligned_buffer ? 0 : 1);
            memset(pa, 'a', k.a.count);
            memset(pb, 'b', k.b.count);
            ssize_t ra = 0, rb = 0;
            int ea = 0, eb = 0;
            {
                Co wa([&] {
                    ra = fa->pwrite(pa, k.a.count, off_t(k.a.offset));
                    ea = errno;
                });
                Co wb([&] {
                    rb = other->pwrite(pb, k.b.count, off_t(k.b.offset));
                    eb = errno;
                });
                ASSERT_TRUE(wa.wait(20000) && wb.wait(20000)) << "a writer hangs";
            }
            ASSERT_EQ(ra, ssize_t(k.a.count)) << strerror(ea);
            ASSERT_EQ(rb, ssize_t(k.b.count)) << strerror(eb);
            for (const Write& w : {k.a, k.b}) {
                if (model.size() < w.offset + w.count) model.resize(w.offset + w.count, '\0');
            }
            memcpy(&model[k.a.offset], pa, k.a.count);
            memcpy(&model[k.b.offset], pb, k.b.count);
            fa.reset();
            fb.reset();
            std::string got = file_bytes(dir_.file("w"));
            if (got != model) {
                if (lost_rounds++ == 0) {
                    first_bad = "size " + std::to_string(got.size()) + ", want " + std::to_string(model.size());
                }
            }
        }
        EXPECT_EQ(lost_rounds, 0) << "rounds that lost a completed write; first: " << first_bad;
    }
}

// A direct-I/O descriptor opened write-only cannot read the block a partial write must patch: such
// a write is refused with EINVAL (it used to fail with the kernel's EBADF from the read), while a
// write of whole blocks works from any buffer. Other engines take both.
TEST_P(LocalFile, WriteOnlyDirectFilePartialBlockWrites) {
    const bool direct = GetParam().bounces;
    std::string why;
    if (direct && direct_io_refused(dir_, &why)) GTEST_SKIP() << why;
    dir_.make_file("wo", std::string(8192, 'x'));
    std::unique_ptr<IFile> f(fs_->open("wo", O_WRONLY | (direct ? O_DIRECT : 0)));
    ASSERT_NE(f, nullptr) << strerror(errno);
    auto buf = aligned_buffer(4096 + 1);
    ASSERT_TRUE(buf);
    char* odd = buf.get() + 1;
    memset(odd, 'y', 4096);
    {
        LogCapture log;
        errno = 0;
        ssize_t n = f->pwrite(odd, 10, 3);
        if (direct) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_TRUE(log.has("a direct-I/O write of part of a block needs a readable descriptor")) << log.all();
        } else {
            EXPECT_EQ(n, 10) << strerror(errno);
        }
    }
    EXPECT_EQ(f->pwrite(odd, 4096, 4096), 4096) << strerror(errno);  // whole block, odd buffer
    f.reset();
    std::string want = std::string(8192, 'x');
    if (!direct) want.replace(3, 10, 10, 'y');
    want.replace(4096, 4096, 4096, 'y');
    EXPECT_TRUE(file_bytes(dir_.file("wo")) == want);
}

// Many coroutines of one vCPU read at once; each gets its own bytes.
TEST_P(LocalFile, ConcurrentReaders) {
    std::string content(256 * 1024, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 31 + i / 4096);
    dir_.make_file("big", content);
    std::unique_ptr<IFile> f(fs_->open("big", O_RDONLY));
    ASSERT_NE(f, nullptr);
    std::atomic<int> bad{0};
    {
        std::vector<std::unique_ptr<Co>> cos;
        for (int c = 0; c < 32; c++) {
            cos.emplace_back(new Co([&, c] {
                void* p = nullptr;
                if (posix_memalign(&p, 4096, 4096) != 0) return;
                for (int i = 0; i < 8; i++) {
                    off_t off = off_t(((c * 8 + i) * 4096 + (i ? 0 : 100)) % content.size());
                    size_t len = i ? 4096 : 333;
                    if (f->pread(p, len, off) != ssize_t(len) || memcmp(p, content.data() + off, len) != 0) bad++;
                }
                free(p);
            }));
        }
        for (auto& c : cos) ASSERT_TRUE(c->wait(20000));
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST_P(LocalFile, FileSystemOperations) {
    ASSERT_EQ(fs_->mkdir("sub", 0755), 0);
    EXPECT_EQ(fs_->mkdir("sub", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    {
        LogCapture log;
        EXPECT_EQ(fs_->open("sub/missing", O_RDONLY), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_TRUE(log.has("failed to open/create file "));
    }
    std::unique_ptr<IFile> f(fs_->open("sub/x", O_CREAT | O_WRONLY, 0600));
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->filesystem(), nullptr) << "a file opened by a file system names it";
    f.reset();
    struct stat st;
    ASSERT_EQ(fs_->stat("sub/x", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs_->rename("sub/x", "sub/y"), 0);
    EXPECT_EQ(fs_->access("sub/y", F_OK), 0);
    EXPECT_EQ(fs_->unlink("sub/y"), 0);
    EXPECT_EQ(fs_->rmdir("sub"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, LocalFile, ::testing::ValuesIn(ENGINES),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Factories, flags and directories (on an epoll vCPU with native AIO)

class LocalFactories : public ::testing::Test {
protected:
    void SetUp() override {
        register_everything();
        ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_LIBAIO), 0);
    }
    void TearDown() override { fini(); }
    TempDir dir_;
};

int open_flags(IFile* f) { return fcntl(int(f->native_handle()), F_GETFL); }

TEST_F(LocalFactories, FactoryTable) {
    std::string file = dir_.make_file("f", "0123456789");
    // Engine 7 is psync: plain calls, the kernel's offset moves, no confinement of the path.
    {
        std::unique_ptr<IFileSystem> fs(new_localfs_adaptor(nullptr, 7));
        ASSERT_NE(fs, nullptr);
        std::unique_ptr<IFile> f(fs->open(file.c_str(), O_RDONLY));
        ASSERT_NE(f, nullptr);
        char b[4];
        EXPECT_EQ(f->read(b, 4), 4);
        EXPECT_EQ(::lseek(int(f->native_handle()), 0, SEEK_CUR), 4);
    }
    // An empty root with engine 3 is the io_uring file system, not confined: its open goes
    // through io_uring, which this epoll vCPU cannot serve.
    {
        std::unique_ptr<IFileSystem> fs(new_localfs_adaptor("", 3));
        ASSERT_NE(fs, nullptr);
        LogCapture log;
        EXPECT_EQ(fs->open(file.c_str(), O_RDONLY), nullptr);
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_EQ(fs->mkdir(dir_.file("d").c_str(), 0755), -1);
        EXPECT_EQ(errno, ENOSYS);
        // Everything else is the plain file system.
        struct stat st;
        EXPECT_EQ(fs->stat(file.c_str(), &st), 0);
    }
    // A root confines paths.
    {
        std::unique_ptr<IFileSystem> fs(new_localfs_adaptor(dir_.path().c_str(), 0));
        ASSERT_NE(fs, nullptr);
        std::unique_ptr<IFile> f(fs->open("/f", O_RDONLY));
        EXPECT_NE(f, nullptr);
    }
    // A root that is a file: null, and the adaptor is freed once (AddressSanitizer checks).
    {
        LogCapture log;
        errno = 0;
        EXPECT_EQ(new_localfs_adaptor(file.c_str(), 1), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(new_localfs_adaptor("/nonexistent/dir", 0), nullptr);
    }
    {
        LogCapture log;
        EXPECT_EQ(new_localfile_adaptor(-1, 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has("invalid fd: -1"));
    }
    {
        LogCapture log;
        std::string missing = dir_.file("missing");
        EXPECT_EQ(open_localfile_adaptor(missing.c_str(), O_RDONLY, 0644, 0), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_TRUE(log.has("failed to ::open('" + missing + "', 0, 420) ")) << log.all();
    }
    // Every engine number wraps a descriptor; the file owns it.
    for (int engine : {0, 1, 2, 3, 9}) {
        SCOPED_TRACE(engine);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::unique_ptr<IFile> f(new_localfile_adaptor(fd, engine));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->filesystem(), nullptr);
        EXPECT_EQ(int(f->native_handle()), fd);
        f.reset();
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "deleting the file leaves its descriptor open";
    }
}

TEST_F(LocalFactories, DirectIoFlags) {
    int probe = ::open(dir_.file("probe").c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
    if (probe < 0) GTEST_SKIP() << "O_DIRECT refused by this file system: " << strerror(errno);
    ::close(probe);
    std::string file = dir_.make_file("f", "0123456789");
    std::unique_ptr<IFile> direct(open_localfile_adaptor(file.c_str(), O_RDONLY, 0644, 1));
    ASSERT_NE(direct, nullptr);
    EXPECT_TRUE(open_flags(direct.get()) & O_DIRECT);
    std::unique_ptr<IFile> plain(open_localfile_adaptor(file.c_str(), O_RDONLY, 0644, 2));
    EXPECT_FALSE(open_flags(plain.get()) & O_DIRECT);

    std::unique_ptr<IFileSystem> fs(new_localfs_adaptor(dir_.path().c_str(), 1));
    std::unique_ptr<IFile> opened(fs->open("f", O_RDONLY));
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(open_flags(opened.get()) & O_DIRECT);
    std::unique_ptr<IFile> created(fs->creat("c", 0644));
    ASSERT_NE(created, nullptr);
    EXPECT_FALSE(open_flags(created.get()) & O_DIRECT) << "creat must not add O_DIRECT";
    // The 5-byte read at offset 3 through direct I/O, into an unaligned buffer.
    char buf[9];
    EXPECT_EQ(direct->pread(buf + 1, 5, 3), 5);
    EXPECT_EQ(std::string(buf + 1, 5), "34567");
    // A short unaligned write in the middle of a direct file keeps its neighbours and its size.
    std::unique_ptr<IFile> rw(fs->open("f", O_RDWR));
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rw->pwrite("xy", 2, 4), 2);
    char all[16];
    EXPECT_EQ(rw->pread(all, sizeof(all), 0), 10);
    EXPECT_EQ(std::string(all, 10), "0123xy6789");
    EXPECT_EQ(rw->fsync(), 0);
}

// A path is outside input: one holding a newline must stay one log line, escaped, or it could
// end the line early and pass its tail off as a line of its own.
TEST_F(LocalFactories, PathWithNewlineIsOneEscapedLogLine) {
    const std::string forged = "x\n2026-01-01|AUDIT|forged";
    const std::string escaped = "x\\n2026-01-01|AUDIT|forged";
    std::string file = dir_.make_file(forged, "0123456789");
    std::unique_ptr<IFileSystem> rooted(new_localfs_adaptor(dir_.path().c_str(), 0));
    std::unique_ptr<IFileSystem> uring(new_localfs_adaptor("", 3));
    ASSERT_TRUE(rooted && uring);
    struct Case {
        const char* why;
        std::function<bool()> fails;
        std::string line;  // what the one line must hold
    };
    const Case cases[] = {
        {"open through the file system", [&] { return rooted->open(("no/" + forged).c_str(), O_RDONLY) == nullptr; },
         "failed to open/create file " + dir_.path() + "/no/" + escaped + " "},
        {"open through the io_uring file system (ENOSYS on this vCPU)",
         [&] { return uring->open(file.c_str(), O_RDONLY) == nullptr; },
         "failed to open/create file " + dir_.path() + "/" + escaped + " "},
        {"open of a single file",
         [&] { return open_localfile_adaptor((file + "/no").c_str(), O_RDONLY, 0644, 0) == nullptr; },
         "failed to ::open('" + dir_.path() + "/" + escaped + "/no', 0, 420) "},
        {"a confined path climbing out of its root",
         [&] { return rooted->open(("../../" + forged).c_str(), O_RDONLY) == nullptr; },
         "path '../../" + escaped + "' tries to escape"},
        {"a root that is not a directory", [&] { return new_localfs_adaptor(file.c_str(), 0) == nullptr; },
         "the base path '" + dir_.path() + "/" + escaped + "' of file system"},
        {"directories made below a file", [&] { return mkdir_recursive(forged + "/a/b", rooted.get(), 0755) < 0; },
         "failed to mkdir(/" + escaped + "/a) "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        LogCapture log;
        EXPECT_TRUE(k.fails());
        // Each statement is one captured write: a newline anywhere but at its end is a forged line.
        for (const std::string& l : log.lines()) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
        EXPECT_EQ(log.count(k.line), 1) << log.all();
    }
}

TEST_F(LocalFactories, TwoArgumentCreateUsesMode0644) {
    mode_t old = umask(0);
    for (int engine : {0, 2}) {
        SCOPED_TRACE(engine);
        std::unique_ptr<IFileSystem> fs(new_localfs_adaptor(dir_.path().c_str(), engine));
        std::string name = "m" + std::to_string(engine);
        std::unique_ptr<IFile> f(fs->open(name.c_str(), O_CREAT | O_WRONLY));
        ASSERT_NE(f, nullptr);
        struct stat st;
        ASSERT_EQ(f->fstat(&st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    umask(old);
}

TEST_F(LocalFactories, DirectoryListing) {
    ASSERT_EQ(::mkdir(dir_.file("empty").c_str(), 0755), 0);
    std::unique_ptr<IFileSystem> fs(new_localfs_adaptor(dir_.path().c_str(), 0));
    std::unique_ptr<zelkor::fs::DIR> d(fs->opendir("empty"));
    ASSERT_NE(d, nullptr);
    long first = d->telldir();
    std::set<std::string> names;
    std::string first_name;
    while (struct dirent* e = d->readdir()) {
        if (first_name.empty()) first_name = e->d_name;
        names.insert(e->d_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    EXPECT_EQ(d->get(), nullptr);
    d->seekdir(first);
    ASSERT_NE(d->get(), nullptr);
    EXPECT_EQ(std::string(d->get()->d_name), first_name);
    d->rewinddir();
    ASSERT_NE(d->get(), nullptr);
    EXPECT_EQ(std::string(d->get()->d_name), first_name);
    // The entry handed out stays readable after the listing moves on and after the stream closes.
    struct dirent* held = d->get();
    std::string held_name = held->d_name;
    EXPECT_EQ(d->closedir(), 0);
    EXPECT_EQ(d->closedir(), 0);
    EXPECT_EQ(std::string(held->d_name), held_name);
    EXPECT_EQ(d->next(), 1) << "the current entry survives the close";
    EXPECT_EQ(fs->opendir("nope"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

}  // namespace localfs_test
