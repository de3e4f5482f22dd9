#include "connector/common/exec_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/reset_handle.h"
#include "runtime/io/epoll.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "tests/connector/common/posix_fs.h"
#include "tests/runtime/fs/fs_test_util.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/vcpu_fixture.h"

namespace exec_fs_test {

namespace {

using zelkor::fs::IFile;
using zelkor::fs::IFileSystem;
using zktest::Call;
using zktest::LogCapture;

enum class Caller { VCPU, PLAIN };
const char* name_of(Caller k) { return k == Caller::VCPU ? "runtime coroutine" : "plain OS thread"; }

// Runs fn on a new OS thread that is a runtime thread (epoll) or a plain one.
void run_as(Caller k, const std::function<void()>& fn) {
    std::thread t([&] {
        if (k == Caller::VCPU && zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) {
            ADD_FAILURE() << "runtime init failed";
            return;
        }
        EXPECT_EQ(CompletionWaiter().caller_is_runtime_thread(), k == Caller::VCPU);
        fn();
        if (k == Caller::VCPU) zelkor::fini();
    });
    t.join();
}

zelkor::Executor* new_executor(uint64_t flags = zelkor::INIT_EVENT_EPOLL) {
    return new zelkor::Executor(flags, zelkor::INIT_IO_NONE, {}, {});
}

// The OS thread that runs the executor's tasks, found by a task of its own.
pthread_t thread_of(zelkor::Executor* ex) {
    struct Ask {
        pthread_t th{};
        CompletionWaiter w;
    } ask;
    ex->issue(zelkor::Delegate<void>(&ask, [](void* p) {
        auto* a = static_cast<Ask*>(p);
        a->th = pthread_self();
        a->w.complete();
    }));
    ask.w.wait();
    return ask.th;
}

class ExecFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        threads_before_ = zktest::count_os_threads_settled();
        fds_before_ = zktest::count_fds();
        char tmpl[] = "/tmp/zk-execfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
        EXPECT_LE(zktest::count_os_threads_at_most(threads_before_), threads_before_) << "an OS thread outlived the test";
        EXPECT_EQ(zktest::count_fds(), fds_before_) << "a descriptor outlived the test";
    }
    // A file of `size` bytes whose byte i is pattern(i).
    static char pattern(uint64_t i) { return char((i * 131 + (i >> 12)) & 0xff); }
    void write_file(const char* name, size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++) data[i] = pattern(i);
        int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.data(), size), ssize_t(size));
        ::close(fd);
    }
    int threads_before_ = 0, fds_before_ = 0;
    std::string dir_;
};

// The wrapped result and errno reach the caller unchanged, whichever kind of thread calls, after
// a success as well as after a failure.
TEST_F(ExecFsTest, ResultAndErrnoReachBothKindsOfCaller) {
    struct Case {
        const char* why;
        int64_t ret;
        int err;
        std::function<int64_t(IFileSystem*, IFile*)> call;
        Call want;
    } cases[] = {
        {"a failed stat", -1, ENOENT, [](IFileSystem* fs, IFile*) { struct stat st; return fs->stat("a/b", &st); },
         {"stat", {"a/b", "p:0"}}},
        {"a successful stat leaves the executor's errno", 0, EAGAIN,
         [](IFileSystem* fs, IFile*) { return fs->mkdir("d", 0750); }, {"mkdir", {"d", "488"}}},
        {"a successful call with errno 0 clears the caller's", 0, 0,
         [](IFileSystem* fs, IFile*) { return fs->rename("x", "y"); }, {"rename", {"x", "y"}}},
        {"a byte count", 5, 0,
         [](IFileSystem* fs, IFile*) { char b[8]; return fs->readlink("l", b, sizeof(b)); }, {"readlink", {"l", "p:0", "8"}}},
        {"a file read", 7, 0, [](IFileSystem*, IFile* f) { char b[16]; return f->pread(b, 16, 4096); },
         {"pread", {"p:0", "16", "4096"}}},
        {"a failed file write", -1, EIO,
         [](IFileSystem*, IFile* f) { return f->pwrite("abc", 3, 9); }, {"pwrite", {"p:0", "3", "9"}}},
    };
    for (Caller k : {Caller::VCPU, Caller::PLAIN}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + " from a " + name_of(k));
            // The recording file system and file stay the test's; the forwarding layer owns a
            // thin non-owning view of each.
            zktest::RecordingFS fs;
            auto* file = new zktest::FullRecordingFile;
            fs.ret = int64_t(reinterpret_cast<uintptr_t>(file));
            IExecForwardFS* efs = new_exec_forward_fs(new zelkor::fs::ForwardFSBase<IFileSystem>(&fs), new_executor(),
                                                      zelkor::INIT_EVENT_EPOLL);
            ASSERT_NE(efs, nullptr);
            run_as(k, [&] {
                IFile* f = efs->open("f", O_RDONLY);
                ASSERT_NE(f, nullptr);
                fs.calls.clear();
                fs.ret = file->ret = c.ret;
                fs.err = file->err = c.err;
                errno = 12345;
                int64_t r = c.call(efs, f);
                int e = errno;
                EXPECT_EQ(r, c.ret);
                EXPECT_EQ(e, c.err);
                std::vector<Call>& calls = fs.calls.empty() ? file->calls : fs.calls;
                ASSERT_FALSE(calls.empty());
                Call got = calls.back();
                // Buffers are the caller's own: compare everything but their addresses.
                for (auto& a : got.args) {
                    if (a.rfind("p:", 0) == 0) a = "p:0";
                }
                EXPECT_EQ(got, c.want);
                delete f;
            });
            delete efs;
        }
    }
}

TEST_F(ExecFsTest, FailedOpenGivesNullWithTheWrappedErrno) {
    for (Caller k : {Caller::VCPU, Caller::PLAIN}) {
        SCOPED_TRACE(name_of(k));
        zktest::RecordingFS fs;
        fs.ret = 0;
        fs.err = ENOENT;
        IExecForwardFS* efs = new_exec_forward_fs(new zelkor::fs::ForwardFSBase<IFileSystem>(&fs), new_executor(),
                                                  zelkor::INIT_EVENT_EPOLL);
        run_as(k, [&] {
            errno = 0;
            EXPECT_EQ(efs->open("missing", O_RDONLY), nullptr);
            EXPECT_EQ(errno, ENOENT);
            errno = 0;
            EXPECT_EQ(efs->open("missing", O_RDWR | O_CREAT, 0600), nullptr);
            EXPECT_EQ(errno, ENOENT);
            fs.err = EACCES;
            EXPECT_EQ(efs->creat("missing", 0600), nullptr);
            EXPECT_EQ(errno, EACCES);
        });
        std::vector<Call> want = {{"open", {"missing", "0"}},
                                  {"open3", {"missing", std::to_string(O_RDWR | O_CREAT), "384"}},
                                  {"creat", {"missing", "384"}}};
        EXPECT_EQ(fs.calls, want);
        delete efs;
    }
}

// Every file operation reaches the same variant of the wrapped file with the caller's arguments;
// the ones answered by the layer itself never reach it.
TEST_F(ExecFsTest, EveryFileOperationArrivesUnchanged) {
    zktest::RecordingFS fs;
    auto* rec = new zktest::FullRecordingFile;
    fs.ret = int64_t(reinterpret_cast<uintptr_t>(rec));
    IExecForwardFS* efs = new_exec_forward_fs(new zelkor::fs::ForwardFSBase<IFileSystem>(&fs), new_executor(),
                                              zelkor::INIT_EVENT_EPOLL);
    IFile* f = efs->open("f", 0);
    ASSERT_NE(f, nullptr);
    rec->ret = 3;
    char buf[4];
    struct iovec iov[2] = {{buf, 2}, {buf + 2, 2}};
    struct stat st;
    struct fiemap* fm = reinterpret_cast<struct fiemap*>(buf);
    using zktest::arg;
    struct Case {
        std::function<void()> call;
        Call want;
    } cases[] = {
        {[&] { f->close(); }, {"close", {}}},
        {[&] { f->read(buf, 4); }, {"read", {arg(buf), "4"}}},
        {[&] { f->readv(iov, 2); }, {"readv", {arg(iov), "2"}}},
        {[&] { f->readv_modifiable(iov, 2); }, {"readv_modifiable", {arg(iov), "2"}}},
        {[&] { f->write(buf, 4); }, {"write", {arg(buf), "4"}}},
        {[&] { f->writev(iov, 2); }, {"writev", {arg(iov), "2"}}},
        {[&] { f->writev_modifiable(iov, 2); }, {"writev_modifiable", {arg(iov), "2"}}},
        {[&] { f->filesystem(); }, {"filesystem", {}}},
        {[&] { f->pread(buf, 4, 10); }, {"pread", {arg(buf), "4", "10"}}},
        {[&] { f->preadv(iov, 2, 11); }, {"preadv", {arg(iov), "2", "11"}}},
        {[&] { f->preadv_modifiable(iov, 2, 12); }, {"preadv_modifiable", {arg(iov), "2", "12"}}},
        {[&] { f->preadv2(iov, 2, 13, 1); }, {"preadv2", {arg(iov), "2", "13", "1"}}},
        {[&] { f->preadv2_modifiable(iov, 2, 14, 2); }, {"preadv2_modifiable", {arg(iov), "2", "14", "2"}}},
        {[&] { f->pwrite(buf, 4, 15); }, {"pwrite", {arg(buf), "4", "15"}}},
        {[&] { f->pwritev(iov, 2, 16); }, {"pwritev", {arg(iov), "2", "16"}}},
        {[&] { f->pwritev_modifiable(iov, 2, 17); }, {"pwritev_modifiable", {arg(iov), "2", "17"}}},
        {[&] { f->pwritev2(iov, 2, 18, 4); }, {"pwritev2", {arg(iov), "2", "18", "4"}}},
        {[&] { f->pwritev2_modifiable(iov, 2, 19, 8); }, {"pwritev2_modifiable", {arg(iov), "2", "19", "8"}}},
        {[&] { f->lseek(20, SEEK_END); }, {"lseek", {"20", "2"}}},
        {[&] { f->fsync(); }, {"fsync", {}}},
        {[&] { f->fdatasync(); }, {"fdatasync", {}}},
        {[&] { f->fchmod(0640); }, {"fchmod", {"416"}}},
        {[&] { f->fchown(1, 2); }, {"fchown", {"1", "2"}}},
        {[&] { f->fstat(&st); }, {"fstat", {arg(&st)}}},
        {[&] { f->ftruncate(21); }, {"ftruncate", {"21"}}},
        {[&] { f->posix_fadvise(1, 2, 3); }, {"posix_fadvise", {"1", "2", "3"}}},
        {[&] { f->sync_file_range(4, 5, 6); }, {"sync_file_range", {"4", "5", "6"}}},
        {[&] { f->fallocate(1, 7, 8); }, {"fallocate", {"1", "7", "8"}}},
        {[&] { f->fiemap(fm); }, {"fiemap", {arg(fm)}}},
        {[&] { f->reserved_iov_call(iov, 2, 9, 10); }, {"reserved_iov_call", {arg(iov), "2", "9", "10"}}},
        // The argument list is consumed by the wrapped file, on the executor.
        {[&] { f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(1) << 40); }, {"vioctl", {"102", "1099511627776"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want.op);
        rec->calls.clear();
        c.call();
        ASSERT_EQ(rec->calls.size(), 1u);
        EXPECT_EQ(rec->calls[0], c.want);
    }

    rec->calls.clear();
    errno = 0;
    EXPECT_EQ(f->shutdown(2 /* both directions */), 0);
    EXPECT_EQ(f->timeout(), ~uint64_t(0));
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    f->timeout(5);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(f->native_handle(), 0u);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(rec->calls.empty()) << rec->calls[0];
    auto* ef = dynamic_cast<IExecForwardFile*>(f);
    ASSERT_NE(ef, nullptr);
    EXPECT_EQ(ef->forwarded_file(), rec);
    EXPECT_EQ(ef->executor(), efs->executor());
    EXPECT_EQ(efs->native_handle(), static_cast<void*>(efs));
    delete f;
    delete efs;
}

// Which thread runs what: the executor's for everything but utime, utimes, lutimes, mknod and
// the calls made through the objects the layer hands back unwrapped.
TEST_F(ExecFsTest, EachCallRunsWhereItShould) {
    write_file("f", 100);
    ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0755), 0);
    zelkor::Executor* ex = new_executor();
    pthread_t exec_thread = thread_of(ex);
    IExecForwardFS* efs = new_exec_forward_fs(new zktest::PosixFS(dir_), ex, zelkor::INIT_EVENT_EPOLL);
    for (Caller k : {Caller::VCPU, Caller::PLAIN}) {
        run_as(k, [&] {
            pthread_t me = pthread_self();
            IFile* f = efs->open("f", O_RDWR);
            ASSERT_NE(f, nullptr);
            zelkor::fs::DIR* d = nullptr;
            struct stat st;
            char b[8];
            struct timeval tv[2] = {{1, 0}, {2, 0}};
            struct Case {
                const char* why;
                std::function<int64_t()> call;
                bool on_executor;
            } cases[] = {
                {"stat", [&] { return efs->stat("f", &st); }, true},
                {"lstat", [&] { return efs->lstat("f", &st); }, true},
                {"mkdir", [&] { return efs->mkdir("m", 0700); }, true},
                {"rmdir", [&] { return efs->rmdir("m"); }, true},
                {"opendir", [&] { return (d = efs->opendir("d")) ? 0 : -1; }, true},
                {"the directory is read where it is read", [&] { return d->next(); }, false},
                {"pread", [&] { return f->pread(b, 8, 0); }, true},
                {"fstat", [&] { return f->fstat(&st); }, true},
                {"utime", [&] { return efs->utime("f", nullptr); }, false},
                {"utimes", [&] { return efs->utimes("f", tv); }, false},
                {"lutimes", [&] { return efs->lutimes("f", tv); }, false},
                {"mknod", [&] { return efs->mknod("p", S_IFIFO | 0600, 0); }, false},
                {"unlink", [&] { return efs->unlink("p"); }, true},
                {"sync", [&] { return efs->sync(); }, true},
                {"the file's own file system is called directly",
                 [&] { return f->filesystem()->stat("f", &st); }, false},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.why) + " from a " + name_of(k));
                zktest::g_last_call_thread.store(pthread_t());
                EXPECT_GE(c.call(), 0) << strerror(errno);
                pthread_t where = zktest::g_last_call_thread.load();
                EXPECT_TRUE(pthread_equal(where, c.on_executor ? exec_thread : me));
            }
            EXPECT_EQ(f->filesystem(), dynamic_cast<IExecForwardFS*>(efs)->forwarded_fs());
            delete d;
            delete f;
        });
    }
    delete efs;
}

TEST_F(ExecFsTest, NullFileSystemOrExecutorIsRefused) {
    zelkor::Executor* ex = new_executor();
    LogCapture log;
    errno = 0;
    EXPECT_EQ(new_exec_forward_fs(nullptr, ex, zelkor::INIT_EVENT_EPOLL), nullptr);
    EXPECT_EQ(errno, EINVAL);
    zktest::RecordingFS fs;
    EXPECT_EQ(new_exec_forward_fs(&fs, nullptr, zelkor::INIT_EVENT_EPOLL), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.errors().size(), 2u);
    // The executor stayed the caller's and still works.
    EXPECT_FALSE(pthread_equal(thread_of(ex), pthread_self()));
    delete ex;
}

// Deleting a file deletes the wrapped one on the executor; deleting the forwarding file system
// deletes the wrapped one there, then stops the executor (the fixture checks that its thread is
// gone).
TEST_F(ExecFsTest, DestructionRunsOnTheExecutorThenStopsIt) {
    write_file("f", 10);
    int fs_deleted = 0;
    zelkor::Executor* ex = new_executor();
    pthread_t exec_thread = thread_of(ex);
    IExecForwardFS* efs = new_exec_forward_fs(new zktest::PosixFS(dir_, &fs_deleted), ex, zelkor::INIT_EVENT_EPOLL);

    IFile* f = efs->open("f", O_RDONLY);
    ASSERT_NE(f, nullptr);
    {
        LogCapture info(zelkor::LOG_LEVEL_INFO);
        zktest::g_last_call_thread.store(pthread_t());
        delete f;
        EXPECT_TRUE(pthread_equal(zktest::g_last_call_thread.load(), exec_thread));
        EXPECT_FALSE(info.has("~ExecForwardFile")) << info.all();
    }
    f = efs->open("f", O_RDONLY);
    {
        LogCapture debug(zelkor::LOG_LEVEL_DEBUG);
        delete f;
        EXPECT_EQ(debug.messages(zelkor::LOG_LEVEL_DEBUG), std::vector<std::string>{"~ExecForwardFile"});
    }
    {
        LogCapture info(zelkor::LOG_LEVEL_INFO);
        zktest::g_last_call_thread.store(pthread_t());
        delete efs;
        EXPECT_EQ(fs_deleted, 1);
        EXPECT_TRUE(pthread_equal(zktest::g_last_call_thread.load(), exec_thread));
        auto infos = info.messages(zelkor::LOG_LEVEL_INFO);
        ASSERT_FALSE(infos.empty());
        EXPECT_EQ(infos[0], "destruct ExecForwardFS");
        // The executor's loop ends after the deletion task.
        EXPECT_TRUE(info.has("worker finished")) << info.all();
    }
}

// Many callers at once, each waiting for its own read: every byte lands in the right buffer.
TEST_F(ExecFsTest, ConcurrentCallersGetTheirOwnBytes) {
    const size_t size = 1 << 20, block = 4096;
    const int threads = 8, reads = 10000;
    write_file("big", size);
    IExecForwardFS* efs = new_exec_forward_fs(new zktest::PosixFS(dir_), new_executor(), zelkor::INIT_EVENT_EPOLL);
    IFile* f = efs->open("big", O_RDONLY);
    ASSERT_NE(f, nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            Caller k = t % 2 ? Caller::VCPU : Caller::PLAIN;
            if (k == Caller::VCPU) zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE);
            char buf[block];
            uint64_t x = uint64_t(t) * 2654435761u + 1;
            for (int i = 0; i < reads; i++) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                off_t off = off_t((x >> 20) % (size - block));
                size_t len = 1 + (x >> 8) % block;
                if (f->pread(buf, len, off) != ssize_t(len)) {
                    bad++;
                    continue;
                }
                for (size_t j = 0; j < len; j++) {
                    if (buf[j] != pattern(off + j)) {
                        bad++;
                        break;
                    }
                }
            }
            if (k == Caller::VCPU) zelkor::fini();
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    delete f;
    delete efs;
}

// An interrupted or shut-down waiter keeps waiting: the task writes through the caller's frame
// until it completes, so the wait must not end before that.
TEST_F(ExecFsTest, InterruptedWaitDoesNotEndBeforeTheTask) {
    zelkor::Executor* ex = new_executor();
    struct Call {
        std::atomic<bool> done{false};
        bool seen_done = false;
        CompletionWaiter w;
    };
    struct Ctx {
        zelkor::Executor* ex;
        Call* call = nullptr;
    } ctx{ex};
    std::thread t([&] {
        ASSERT_EQ(zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE), 0);
        zelkor::thread* waiter = zelkor::thread_create(
            [](void* p) -> void* {
                auto* c = static_cast<Ctx*>(p);
                Call call;
                c->call = &call;
                c->ex->issue(zelkor::Delegate<void>(&call, [](void* q) {
                    auto* call = static_cast<Call*>(q);
                    zelkor::thread_usleep_for(50000);  // long enough for the interrupts below
                    call->done = true;
                    call->w.complete();
                }));
                call.w.wait();
                call.seen_done = call.done.load();
                return reinterpret_cast<void*>(uintptr_t(call.seen_done));
            },
            &ctx, 0, 0, 0);
        ASSERT_NE(waiter, nullptr);
        zelkor::thread_enable_join(waiter);
        zelkor::thread_yield();  // the waiter issues and sleeps
        zelkor::thread_interrupt(waiter, EINTR);
        zelkor::thread_yield();
        zelkor::thread_interrupt(waiter, ETIMEDOUT);
        zelkor::thread_shutdown(waiter);
        EXPECT_EQ(zelkor::thread_join(waiter), reinterpret_cast<void*>(uintptr_t(1)));
        zelkor::fini();
    });
    t.join();
    delete ex;
}

// A plain-thread caller whose processor is kept busy by another thread sleeps until its task
// completes instead of watching for it with yields: each yield hands the processor to the busy
// thread for a whole time slice, so a call that the executor finishes in microseconds returned
// milliseconds later. The busy thread shares the caller's one processor. The count is the
// caller's own yields that came back late: after one, it sleeps at once for CONTENDED_NS, so over
// any stretch of calls it gives its processor away once per such window at most, however long
// other processes (which also take its processor) make the calls last. Without that window it
// gave it away on its first eight calls and on one in sixteen after them, some ten times as often.
TEST_F(ExecFsTest, PlainCallerOnABusyProcessorSleepsInsteadOfYielding) {
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: the caller never watches";
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) cpu++;
    std::unique_ptr<zelkor::Executor> ex(new_executor());  // free to run on every allowed processor
    thread_of(ex.get());                                    // started before the processor gets busy
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        sched_setaffinity(0, sizeof(one), &one);
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    constexpr int CALLS = 200;
    uint64_t late = 0;
    int64_t took_ns = 0;
    std::thread caller([&] {
        ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
        usleep(20000);  // the spinner is running on the processor by now
        const uint64_t before = CompletionWaiter::late_yields();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < CALLS; i++) {
            EXPECT_EQ(i, run_on_executor(ex.get(), [i] { return i; }));
        }
        took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        late = CompletionWaiter::late_yields() - before;
    });
    caller.join();
    stop = true;
    spinner.join();
    EXPECT_GE(late, 1u) << "no yield lost the processor: the spinner never shared it";
    EXPECT_LE(late, 1 + uint64_t(took_ns / CompletionWaiter::CONTENDED_NS))
        << "yields that gave the processor away in " << took_ns / 1000 << " us of " << CALLS << " calls";
}

// A caller whose calls outlast its watch for completion stops watching after a few of them and
// sleeps at once: every watch costs it system calls (a poll and a switch count per turn on a
// runtime thread) and it sleeps anyway. Calls that complete within the watch keep it watching,
// and a watch now and then finds out when long calls have become short again. The phases run in
// order on one caller, so the second starts with a caller that has stopped watching.
TEST_F(ExecFsTest, CallerStopsWatchingForCallsThatOutlastTheWatch) {
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: the caller never watches";
    struct Phase {
        const char* why;
        uint64_t task_us;  // how long each task sleeps on the executor
        int calls;
        uint64_t min_watches, max_watches;  // min: for a runtime caller (see below)
    } phases[] = {
        // Eight misses, then one watch in 16 waits (about 12 of 64); without the rule, 64.
        {"calls of 2 ms each outlast every watch", 2000, 64, 8, 20},
        // A probe within 16 waits sees its call complete and watching resumes: about 390 of 400
        // on idle processors. On busy ones the watches miss again, but one in 16 waits still
        // watches. A plain caller whose yield came back late skips watching for a while, which
        // this rule neither adds to nor counts, so only a runtime caller is held to the minimum.
        {"calls that complete at once", 0, 400, 400 / 16, 400},
    };
    for (Caller k : {Caller::VCPU, Caller::PLAIN}) {
        SCOPED_TRACE(name_of(k));
        std::unique_ptr<zelkor::Executor> ex(new_executor());
        run_as(k, [&] {
            for (const Phase& p : phases) {
                SCOPED_TRACE(p.why);
                uint64_t before = CompletionWaiter::watches();
                for (int i = 0; i < p.calls; i++) {
                    uint64_t us = p.task_us;
                    EXPECT_EQ(i, run_on_executor(ex.get(), [i, us] {
                                  if (us) zelkor::thread_usleep_for(us);
                                  return i;
                              }));
                }
                uint64_t watched = CompletionWaiter::watches() - before;
                if (k == Caller::VCPU) {
                    EXPECT_GE(watched, p.min_watches);
                }
                EXPECT_LE(watched, p.max_watches);
            }
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Fork

std::atomic<int> g_engines_made{0};
zelkor::MasterEventEngine* counting_engine(const zelkor::IouringEngineArgs& args) {
    g_engines_made++;
    return zelkor::epoll_master_engine_factory(args);
}

// In a child, the reset list gives the forwarding file system a new executor with the first
// one's event engine, and a file opened before the fork reads through it.
TEST_F(ExecFsTest, ChildAfterForkReadsAFileOpenedBefore) {
    ZK_SKIP_FORK_WITH_ALLOCATING_THREADS();  // the executor's thread (a child hung at its first malloc)
#if defined(ZK_SANITIZE_THREAD)
    // The child starts its own executor thread, and ThreadSanitizer ends a child of a process
    // with threads as soon as it starts one.
    GTEST_SKIP() << "ThreadSanitizer does not let a child of a threaded process start threads";
#endif
    write_file("f", 65536);
    // A registry slot of its own, so that the engine the child's executor is made with shows.
    ASSERT_EQ(zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL_NG, &counting_engine), 0);
    g_engines_made = 0;
    IExecForwardFS* efs = new_exec_forward_fs(new zktest::PosixFS(dir_), new_executor(zelkor::INIT_EVENT_EPOLL_NG),
                                              zelkor::INIT_EVENT_EPOLL_NG);
    IFile* f = efs->open("f", O_RDONLY);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(g_engines_made.load(), 1);
    if (!reset_all_handle_registered) {
        ASSERT_EQ(pthread_atfork(nullptr, nullptr, reset_all_handle), 0);
        reset_all_handle_registered = true;
    }
    zelkor::Executor* before = efs->executor();
    int rc = zktest::fork_child([&]() -> int {
        if (efs->executor() == before) return 1;
        char buf[4096];
        for (off_t off = 0; off < 65536; off += 4096) {
            if (f->pread(buf, sizeof(buf), off) != ssize_t(sizeof(buf))) return 2;
            for (size_t j = 0; j < sizeof(buf); j++) {
                if (buf[j] != pattern(off + j)) return 3;
            }
        }
        if (g_engines_made.load() != 2) return 4;
        struct stat st;
        if (efs->stat("f", &st) != 0 || st.st_size != 65536) return 5;
        delete f;
        delete efs;  // runs on the child's executor, then stops it
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The parent keeps its executor.
    EXPECT_EQ(efs->executor(), before);
    char c;
    EXPECT_EQ(f->pread(&c, 1, 1), 1);
    EXPECT_EQ(c, pattern(1));
    delete f;
    delete efs;
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL_NG, nullptr);
}

// A call handed to an executor whose thread never started fails at once with the executor's
// errno; waiting for it would never end.
TEST(RunOnExecutor, AnExecutorThatNeverStartedFailsTheCall) {
    int rc = zktest::fork_child([]() -> int {
        if (!zktest::forbid_new_threads()) return 10;
        zelkor::Executor ex(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, zelkor::ZelkorOptions(),
                            zelkor::QueueIdleOptions());
        bool ran = false;
        auto as_int = [&] { ran = true; return 7; };
        errno = 0;
        if (run_on_executor(&ex, as_int) != -1) return 1;
        if (errno != EAGAIN) return 2;
        int dummy = 0;
        auto as_ptr = [&]() -> int* { ran = true; return &dummy; };
        if (run_on_executor(&ex, as_ptr) != nullptr) return 3;
        return ran ? 4 : 0;
    });
    EXPECT_EQ(rc, 0) << "1/3: a result from nowhere; 2: wrong errno; 4: the task ran; 10: no seccomp";
}

}  // namespace

}  // namespace exec_fs_test
