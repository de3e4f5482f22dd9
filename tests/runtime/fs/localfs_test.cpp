#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/aio-wrapper.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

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
};

const EngineCase ENGINES[] = {
    {"psync", ioengine_psync, INIT_EVENT_EPOLL, INIT_IO_NONE, false},
    {"libaio", ioengine_libaio, INIT_EVENT_EPOLL, INIT_IO_LIBAIO, true},
    {"posixaio", ioengine_posixaio, INIT_EVENT_EPOLL, INIT_IO_NONE, true},
    {"iouring", ioengine_iouring, INIT_EVENT_IOURING, INIT_IO_NONE, true},
};

// The runtime of the engine under test on the test's own OS thread, and a file system confined to
// a scratch directory.
class LocalFile : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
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
