#include "connector/dataset/local_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/fs/filesystem.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/aio-wrapper.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"
#include "tests/support/watchdog.h"

namespace local_fs_test {

namespace {

using zelkor::fs::IFile;
using zelkor::fs::IFileSystem;
using zktest::LogCapture;

// A wall clock that moves by `g_step_us` at every reading, so one timed call sees exactly that
// latency; `g_clock_reads` tells whether a call was timed at all.
int64_t g_now_us = 1700000000000000;
int64_t g_step_us = 0;
int g_clock_reads = 0;

void test_clock(struct timeval* now) {
    g_clock_reads++;
    now->tv_sec = g_now_us / 1000000;
    now->tv_usec = g_now_us % 1000000;
    g_now_us += g_step_us;
}

// What the local adaptor received, through a spy between the LocalFS and the real adaptor.
struct Seen {
    std::vector<int> open_flags;
    std::vector<mode_t> open_modes;  // 0 for the two-argument form
    int fstat_calls = 0;
    std::vector<std::string> ioctls;  // request and string arguments of requests 3841
    int files_deleted = 0;
    int fs_deleted = 0;
};

class SpyFile final : public zelkor::fs::ForwardFileBase_Ownership<IFile> {
public:
    SpyFile(IFile* f, Seen* seen) : ForwardFileBase_Ownership(f, true), seen_(seen) {}
    ~SpyFile() override { seen_->files_deleted++; }
    // The descriptor, as the adaptor's file gives it: the LocalFS takes its own flags off it.
    uint64_t native_handle() override { return file->native_handle(); }
    int fstat(struct stat* buf) override {
        seen_->fstat_calls++;
        return file->fstat(buf);
    }
    int vioctl(int request, va_list args) override {
        std::string s = std::to_string(request);
        if (request == 3841) {
            va_list copy;
            va_copy(copy, args);
            s += std::string(" ") + va_arg(copy, const char*);
            s += std::string(" ") + va_arg(copy, const char*);
            va_end(copy);
        }
        seen_->ioctls.push_back(s);
        return file->vioctl(request, args);
    }

private:
    Seen* seen_;
};

class SpyFS final : public zelkor::fs::ForwardFSBase_Ownership<IFileSystem> {
public:
    SpyFS(IFileSystem* fs, Seen* seen) : ForwardFSBase_Ownership(fs, true), seen_(seen) {}
    ~SpyFS() override { seen_->fs_deleted++; }
    IFile* open(const char* path, int flags) override { return note(fs->open(path, flags), flags, 0); }
    IFile* open(const char* path, int flags, mode_t mode) override {
        return note(fs->open(path, flags, mode), flags, mode);
    }

private:
    IFile* note(IFile* f, int flags, mode_t mode) {
        seen_->open_flags.push_back(flags);
        seen_->open_modes.push_back(mode);
        return f ? new SpyFile(f, seen_) : nullptr;
    }
    Seen* seen_;
};

// The message of each captured AUDIT line: what follows the head "date time|AUDIT|th=id|",
// without the newline. A line with a newline inside it fails the test.
std::vector<std::string> audit_messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (std::string l : log.lines(zelkor::LOG_LEVEL_AUDIT)) {
        EXPECT_EQ(l.find('\n'), l.size() - 1) << "one statement, one line: " << l;
        l.pop_back();
        size_t bar = l.find("|AUDIT|th=");
        EXPECT_NE(bar, std::string::npos) << l;
        if (bar == std::string::npos) continue;
        size_t end = l.find('|', bar + 10);
        out.push_back(l.substr(end + 1));
    }
    return out;
}

// A LocalFS over the psync adaptor (through the spy), with the test clock, in a scratch
// directory holding "data" (10 bytes). Audit lines are captured.
class LocalFSTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zk-localfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(p("data")) << "0123456789";
        fds_before_ = zktest::count_fds();
        g_step_us = 0;
        g_clock_reads = 0;
    }
    void TearDown() override {
        fs_.reset();
        EXPECT_EQ(zktest::count_fds(), fds_before_) << "a descriptor outlived the test";
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    void make(int engine) {
        fs_.reset(new_local_fs(new SpyFS(zelkor::fs::new_localfs_adaptor(nullptr, engine), &seen_), engine,
                               test_clock));
        ASSERT_NE(fs_, nullptr);
    }
    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

    std::string dir_;
    int fds_before_ = 0;
    Seen seen_;
    std::unique_ptr<IFileSystem> fs_;
    LogCapture audit_{zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel};
};

// A size told to a file is the reader's claim (a listing's, a URI's): the first read holds it
// against the file's own size, one fstat of the adaptor's file. A file of another size (one
// renamed over the listed one) fails that read and every later one with EBADMSG and one ERROR
// line, instead of reading as a prefix of itself or running into its end.
TEST_F(LocalFSTest, AToldSizeIsHeldAgainstTheFileAtTheFirstRead) {
    make(zelkor::fs::ioengine_psync);
    struct {
        const char* why;
        int64_t told;
        ssize_t ret;  // -1: EBADMSG
        int fstats;   // of the adaptor's file, by the first read
    } cases[] = {
        {"the file's own size", 10, 10, 1},
        {"one short", 9, -1, 1},
        {"one over", 11, -1, 1},
        {"not told", 0, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::unique_ptr<IFile> f(fs_->open(p("data").c_str(), O_RDONLY));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->ioctl(zelkor::fs::IOCTL_SET_SIZE, c.told), 0);
        seen_.fstat_calls = 0;
        LogCapture log(zelkor::LOG_LEVEL_ERROR);
        char buf[16] = {};
        errno = 0;
        ASSERT_EQ(f->pread(buf, sizeof(buf), 0), c.ret);
        EXPECT_EQ(seen_.fstat_calls, c.fstats);
        if (c.ret >= 0) {
            EXPECT_EQ(std::string(buf, size_t(c.ret)), "0123456789");
            ASSERT_EQ(f->pread(buf, 4, 6), 4);
            EXPECT_EQ(seen_.fstat_calls, c.fstats) << "a held size is not asked again";
            EXPECT_TRUE(log.lines(zelkor::LOG_LEVEL_ERROR).empty()) << log.all();
            continue;
        }
        EXPECT_EQ(errno, EBADMSG) << strerror(errno);
        EXPECT_TRUE(log.has("file size is not the size the reader was given [path=" + p("data") + "][given=" +
                            std::to_string(c.told) + "][file=10]"))
            << log.all();
        char a[2], b[2];
        struct iovec iov[2] = {{a, 2}, {b, 2}};
        errno = 0;
        EXPECT_EQ(f->preadv(iov, 2, 0), -1);
        EXPECT_EQ(errno, EBADMSG);
        errno = 0;
        EXPECT_EQ(f->pread(buf, 1, 0), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(seen_.fstat_calls, 1) << "a refuted size fails at once";
        EXPECT_EQ(log.lines(zelkor::LOG_LEVEL_ERROR).size(), 1u) << log.all();
    }
}

// Every timed call, just under and at the threshold, succeeding and failing, and over a clock that
// stepped back: the result and errno come back unchanged, and a line is written exactly when the
// call took 100000 us or more (or a negative time).
TEST_F(LocalFSTest, AuditThreshold) {
    make(zelkor::fs::ioengine_psync);
    std::unique_ptr<IFile> rd(fs_->open(p("data").c_str(), O_RDONLY));
    std::unique_ptr<IFile> wr(fs_->open(p("data").c_str(), O_WRONLY));
    ASSERT_TRUE(rd && wr);
    char buf[16];
    struct stat st;
    struct Case {
        const char* why;
        std::function<long()> call;
        long ret;
        int err;
        std::string line;  // the line at 100000 us; {latency} stands for the latency
    };
    const std::string data = p("data"), missing = p("missing"), made = p("made");
    std::vector<Case> cases = {
        {"open", [&] { delete fs_->open(data.c_str(), O_RDONLY); return 0L; }, 0, 0,
         "loc:open [path=" + data + "][flags=2048][latency={latency}]"},  // O_NONBLOCK
        {"open with a mode", [&] { delete fs_->open(made.c_str(), O_RDWR | O_CREAT, 0600); return 0L; }, 0, 0,
         "loc:open [path=" + made + "][flags=66][latency={latency}]"},
        {"failed open", [&] { return long(fs_->open(missing.c_str(), O_RDONLY) != nullptr); }, 0, ENOENT,
         "loc:open [path=" + missing + "][flags=2048][latency={latency}]"},
        {"pread past the end", [&] { return long(rd->pread(buf, 10, 3)); }, 7, 0,
         "loc:pread [path=" + data + "][offset=3][size=10][ret=7][latency={latency}]"},
        {"failed pread", [&] { return long(wr->pread(buf, 4, 0)); }, -1, EBADF,
         "loc:pread [path=" + data + "][offset=0][size=4][ret=-1][latency={latency}]"},
        {"fstat", [&] { return long(rd->fstat(&st)); }, 0, 0,
         "loc:stat [path=" + data + "][size=10][ret=0][latency={latency}]"},
    };
    struct Latency {
        int64_t us;
        bool line;
    } latencies[] = {{0, false}, {99999, false}, {100000, true}, {2500000, true}, {-1, true}};
    for (const Case& k : cases) {
        for (const Latency& l : latencies) {
            SCOPED_TRACE(std::string(k.why) + " taking " + std::to_string(l.us) + " us");
            audit_.clear();
            g_step_us = l.us;
            g_clock_reads = 0;
            errno = 0;
            EXPECT_EQ(k.call(), k.ret);
            if (k.err) {
                EXPECT_EQ(errno, k.err);
            }
            EXPECT_EQ(g_clock_reads, 2);
            std::vector<std::string> want;
            if (l.line) {
                std::string s = k.line;
                s.replace(s.find("{latency}"), 9, std::to_string(l.us));
                want.push_back(s);
            }
            EXPECT_EQ(audit_messages(audit_), want);
        }
    }
}

// The engine decides the flags the adaptor sees: io_uring adds O_DIRECT to both open forms, and
// the slow open's line shows the flags as handed on. Other engines pass them unchanged, but for
// the O_NONBLOCK of every read-only open.
TEST_F(LocalFSTest, OpenFlagsPerEngine) {
    struct Case {
        int engine;
        int flags, want;
    } cases[] = {
        {zelkor::fs::ioengine_psync, O_RDONLY, O_RDONLY | O_NONBLOCK},
        {zelkor::fs::ioengine_psync, O_RDWR | O_CREAT, O_RDWR | O_CREAT},
        {zelkor::fs::ioengine_psync, O_WRONLY, O_WRONLY},
        {zelkor::fs::ioengine_psync, O_PATH, O_PATH},  // opens nothing that could wait
        {zelkor::fs::ioengine_libaio, O_RDONLY, O_RDONLY | O_NONBLOCK},  // the adaptor adds its own O_DIRECT
        {zelkor::fs::ioengine_posixaio, O_RDONLY, O_RDONLY | O_NONBLOCK},
        {zelkor::fs::ioengine_iouring, O_RDONLY, O_RDONLY | O_DIRECT | O_NONBLOCK},
        {zelkor::fs::ioengine_iouring, O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_DIRECT},
    };
    static_assert(O_DIRECT == 16384 && O_NONBLOCK == 2048);
    for (const Case& k : cases) {
        SCOPED_TRACE("engine " + std::to_string(k.engine) + " flags " + std::to_string(k.flags));
        seen_ = Seen();
        make(k.engine);
        audit_.clear();
        g_step_us = 100000;
        // Where the engine needs a runtime this thread lacks, the adaptor fails the open (with
        // its own ERROR line, kept out of the output); only the flags matter here.
        LogCapture quiet;
        delete fs_->open(p("data").c_str(), k.flags);
        delete fs_->open(p("data").c_str(), k.flags, 0640);
        EXPECT_EQ(seen_.open_flags, (std::vector<int>{k.want, k.want}));
        EXPECT_EQ(seen_.open_modes, (std::vector<mode_t>{0, 0640}));
        std::string line = "loc:open [path=" + p("data") + "][flags=" + std::to_string(k.want) + "][latency=100000]";
        EXPECT_EQ(audit_messages(audit_), (std::vector<std::string>{line, line}));
    }
}

// The open flags of the descriptor this process holds on `path`, from /proc; -1 when none is found.
int open_flags_of(const std::string& path) {
    for (int fd = 0; fd < 1024; fd++) {
        char link[PATH_MAX];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
        if (n <= 0 || std::string(link, size_t(n)) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        for (std::string key; info >> key;) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                return int(std::stol(octal, nullptr, 8));
            }
        }
    }
    return -1;
}

// A read-only open does not wait: a FIFO without a writer opens at once (it would wait for a
// writer for ever), and every descriptor a reader gets is blocking again, as the engines expect.
TEST_F(LocalFSTest, AReadOnlyOpenNeverWaitsAndLeavesTheFileBlocking) {
    make(zelkor::fs::ioengine_psync);
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    for (const char* name : {"fifo", "data"}) {
        SCOPED_TRACE(name);
        zktest::Watchdog dog(20);
        std::unique_ptr<IFile> f(fs_->open(p(name).c_str(), O_RDONLY));
        ASSERT_NE(f, nullptr);
        const int flags = open_flags_of(p(name));
        ASSERT_GE(flags, 0) << "no descriptor of " << p(name);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    }
    // A caller's own O_NONBLOCK stays.
    std::unique_ptr<IFile> f(fs_->open(p("data").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(open_flags_of(p("data")) & O_NONBLOCK, O_NONBLOCK);
}

// A known size answers fstat without asking the file, timing it or touching anything but
// st_size; 0 makes fstat ask the file again.
TEST_F(LocalFSTest, KnownSizeAnswersFstat) {
    make(zelkor::fs::ioengine_psync);
    std::unique_ptr<IFile> f(fs_->open(p("data").c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr);
    g_step_us = 500000;
    g_clock_reads = 0;
    EXPECT_EQ(f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(4096)), 0);
    struct stat st, before;
    memset(&st, 0xab, sizeof(st));
    before = st;
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 4096);
    st.st_size = before.st_size;
    EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0) << "fstat from a known size wrote another member";
    EXPECT_EQ(seen_.fstat_calls, 0);
    EXPECT_EQ(g_clock_reads, 0);
    EXPECT_TRUE(audit_messages(audit_).empty());
    EXPECT_TRUE(seen_.ioctls.empty()) << "IOCTL_SET_SIZE reached the adaptor";

    EXPECT_EQ(f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(0)), 0);
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(seen_.fstat_calls, 1);
    EXPECT_EQ(audit_messages(audit_),
              std::vector<std::string>{"loc:stat [path=" + p("data") + "][size=10][ret=0][latency=500000]"});
}

// Any other request reaches the adaptor's file with its arguments, and its answer comes back.
TEST_F(LocalFSTest, OtherIoctlsReachTheFile) {
    make(zelkor::fs::ioengine_psync);
    std::unique_ptr<IFile> f(fs_->open(p("data").c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(f->ioctl(3841, "x-zeb-meta-a", "b"), -1);
    EXPECT_EQ(errno, ENOSYS);  // the local adaptor knows no such request
    EXPECT_EQ(seen_.ioctls, std::vector<std::string>{"3841 x-zeb-meta-a b"});
}

// creat, and every operation but open, is the adaptor's own: its file is not timed.
TEST_F(LocalFSTest, OnlyOpenIsWrapped) {
    make(zelkor::fs::ioengine_psync);
    g_step_us = 200000;
    g_clock_reads = 0;
    std::unique_ptr<IFile> f(fs_->creat(p("new").c_str(), 0600));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pwrite("abc", 3, 0), 3);
    char b[3];
    errno = 0;
    EXPECT_EQ(f->pread(b, 3, 0), -1);  // creat opens for writing only
    EXPECT_EQ(errno, EBADF);
    struct stat st;
    EXPECT_EQ(fs_->stat(p("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(fs_->unlink(p("new").c_str()), 0);
    EXPECT_EQ(g_clock_reads, 0);
    EXPECT_TRUE(audit_messages(audit_).empty());
    EXPECT_TRUE(seen_.open_flags.empty());
}

// Deleting a wrapped file deletes the adaptor's (the descriptor count in TearDown shows it is
// closed); deleting the file system deletes the adaptor.
TEST_F(LocalFSTest, OwnsWhatItWraps) {
    make(zelkor::fs::ioengine_psync);
    IFile* f = fs_->open(p("data").c_str(), O_RDONLY);
    ASSERT_NE(f, nullptr);
    delete f;
    EXPECT_EQ(seen_.files_deleted, 1);
    fs_.reset();
    EXPECT_EQ(seen_.fs_deleted, 1);
    LogCapture log;
    EXPECT_EQ(new_local_fs(nullptr, 0, test_clock), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"no local adaptor to wrap [io_engine_type=0]"});
}

// A path is one field of one line whatever bytes it holds: a name carrying a newline and a whole
// made-up audit line stays inside the line of the real call.
TEST_F(LocalFSTest, PathCannotForgeALine) {
    make(zelkor::fs::ioengine_psync);
    // A name holds no "/": the forged head writes its date with "-".
    std::string forged = "a\n2026-12-14 00:00:00.000000|AUDIT|th=0000000000000000|loc:open [path=b][flags=0][latency=1]";
    std::ofstream(p(forged)) << "x";
    g_step_us = 100000;
    std::unique_ptr<IFile> f(fs_->open(p(forged).c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(audit_messages(audit_),
              std::vector<std::string>{"loc:open [path=" + p("a\\n2026-12-14 00:00:00.000000|AUDIT|th=0000000000000000|"
                                                           "loc:open [path=b][flags=0][latency=1]") +
                                       "][flags=2048][latency=100000]"});
    EXPECT_EQ(audit_.lines().size(), 1u);
}

// With the audit channel closed to AUDIT lines nothing is written, however slow the call.
TEST_F(LocalFSTest, NoLineWhenTheAuditChannelIsOff) {
    make(zelkor::fs::ioengine_psync);
    LogCapture off(zelkor::LOG_LEVEL_AUDIT + 1, zelkor::audit_log_channel);
    g_step_us = 300000;
    std::unique_ptr<IFile> f(fs_->open(p("data").c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr);
    char b[4];
    EXPECT_EQ(f->pread(b, 4, 0), 4);
    EXPECT_TRUE(off.lines().empty());
    EXPECT_TRUE(audit_.lines().empty());
}

// Every engine for real, on a runtime thread of its kind: new_local_fs announces it, the kernel's
// descriptor carries O_DIRECT where the engine reads directly (io_uring by the LocalFS, libaio by
// its adaptor), reads return the file's bytes, a slow one is audited, and fstat answers.
struct EngineCase {
    const char* name;
    int engine;
    uint64_t event_flags, io_flags;
    bool direct;
};

class LocalFSEngines : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
#if defined(ZK_SANITIZE_THREAD)
        // The C library starts its AIO worker threads from inside itself, where ThreadSanitizer
        // never sees them start: their first allocation crashes the sanitizer's runtime.
        if (GetParam().engine == zelkor::fs::ioengine_posixaio) {
            GTEST_SKIP() << "ThreadSanitizer cannot run the C library's AIO workers";
        }
#endif
        char tmpl[] = "/tmp/zk-localfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/f";
        data_.resize(8192);
        for (size_t i = 0; i < data_.size(); i++) data_[i] = char('a' + i % 23);
        std::ofstream(file_) << data_;
        if (GetParam().direct) {
            int probe = ::open(file_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (probe < 0) GTEST_SKIP() << "O_DIRECT refused by the file system of " << dir_ << ": " << strerror(errno);
            ::close(probe);
        }
        zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
        zelkor::register_master_engine(zelkor::INIT_EVENT_IOURING, &zelkor::new_iouring_event_engine);
        zelkor::register_io_service(zelkor::INIT_IO_LIBAIO, {&zelkor::libaio_service_init, &zelkor::libaio_wrapper_fini});
        if (zelkor::init(GetParam().event_flags, GetParam().io_flags) != 0) {
            int e = errno;
            GTEST_SKIP() << GetParam().name << " refused here: " << strerror(e);
        }
        inited_ = true;
        g_step_us = 0;
    }
    void TearDown() override {
        if (inited_) zelkor::fini();
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    // The open flags of the descriptor open on `path` (from /proc/self/fdinfo), or -1.
    static long open_flags_of(const std::string& path) {
        for (int i = 0; i < 4096; i++) {
            char link[64], target[4096];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", i);
            ssize_t n = readlink(link, target, sizeof(target));
            if (n <= 0 || std::string(target, size_t(n)) != path) continue;
            std::ifstream info("/proc/self/fdinfo/" + std::to_string(i));
            std::string key;
            while (info >> key) {
                long flags;
                if (key == "flags:" && info >> std::oct >> flags) return flags;
            }
        }
        return -1;
    }

    bool inited_ = false;
    std::string dir_, file_, data_;
};

TEST_P(LocalFSEngines, ReadsThroughTheEngine) {
    const EngineCase& k = GetParam();
    LogCapture info(zelkor::LOG_LEVEL_INFO);
    LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
    std::unique_ptr<IFileSystem> fs(new_local_fs(zelkor::fs::new_localfs_adaptor(nullptr, k.engine), k.engine, test_clock));
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(info.messages(zelkor::LOG_LEVEL_INFO),
              std::vector<std::string>{"new localfs [io_engine_type=" + std::to_string(k.engine) + "]"});
    std::unique_ptr<IFile> f(fs->open(file_.c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr) << strerror(errno);
    long flags = open_flags_of(file_);
    ASSERT_GE(flags, 0) << "no descriptor open on " << file_;
    EXPECT_EQ((flags & O_DIRECT) != 0, k.direct) << std::oct << flags;

    void* buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, 4096), 0);
    std::unique_ptr<void, decltype(&free)> hold(buf, &free);
    g_step_us = 100000;
    EXPECT_EQ(f->pread(buf, 4096, 4096), 4096);
    EXPECT_EQ(memcmp(buf, data_.data() + 4096, 4096), 0);
    EXPECT_EQ(f->pread(buf, 4096, 8192), 0);
    EXPECT_EQ(audit_messages(audit),
              (std::vector<std::string>{"loc:pread [path=" + file_ + "][offset=4096][size=4096][ret=4096][latency=100000]",
                                        "loc:pread [path=" + file_ + "][offset=8192][size=4096][ret=0][latency=100000]"}));
    g_step_us = 0;
    struct stat st;
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)), 0);
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 100);
}

INSTANTIATE_TEST_SUITE_P(
    All, LocalFSEngines,
    ::testing::Values(EngineCase{"psync", 0, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, false},
                      EngineCase{"libaio", 1, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_LIBAIO, true},
                      EngineCase{"posixaio", 2, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, false},
                      EngineCase{"iouring", 3, zelkor::INIT_EVENT_IOURING, zelkor::INIT_IO_NONE, true}),
    [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace local_fs_test
