// The export service and its asynchronous views. A program of its own: the service's ring is
// process-wide static storage that outlives every start and stop, so no other test shares it.
//
// The service runs on a vCPU thread (ServiceThread); the test's own OS thread is an ordinary
// thread that issues operations and waits for their callbacks.

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fs/exportfs-internal.h"
#include "runtime/fs/exportfs.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/fs/fs_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace exportfs_test {

using namespace zelkor;
using namespace zelkor::fs;
using zktest::LogCapture;

namespace {

// A vCPU thread that starts the service with `capacity`, keeps it running until stop(), then
// stops it. `during` runs on the service's thread right after the start (its own coroutine).
class ServiceThread {
public:
    // The constructor returns only after exportfs_init has been called, whether or not it
    // succeeded, so tests check init_rc() first. While waiting for stop(), the thread sleeps with
    // thread_usleep_for, which gives the vCPU to the service's coroutines; blocking the OS thread
    // there would stall the requests.
    explicit ServiceThread(uint32_t capacity = 0, std::function<void()> before_fini = nullptr)
        : th_([this, capacity, before_fini] {
              init_rc_ = exportfs_init(capacity);
              service_tid_.store(pthread_self());
              started_.store(true);
              while (!stop_.load()) thread_usleep_for(500);
              // Runs on the service's vCPU after stop() was asked for and before fini, so it can
              // create coroutines that act while fini is waiting.
              if (before_fini) before_fini();
              fini_rc_ = exportfs_fini();
              fini_returned_.store(true);
          }) {
        while (!started_.load()) std::this_thread::yield();
    }
    // A test may call stop() to read fini_rc() and then leave the scope, so th_ is joined a second
    // time here; stop() has to stay harmless when repeated.
    ~ServiceThread() { stop(); }
    void stop() {
        stop_.store(true);
        th_.join();
    }
    int init_rc() const { return init_rc_; }
    // Meaningful only after stop() has returned: the value is a plain int written by the service's
    // thread, and the join is what makes it visible. Before that it reads as the initial 0, which
    // looks like success.
    int fini_rc() const { return fini_rc_; }
    pthread_t tid() const { return service_tid_.load(); }
    bool fini_returned() const { return fini_returned_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> fini_returned_{false};
    std::atomic<pthread_t> service_tid_{};
    // Plain int is enough because it is written before started_ is set, and the constructor does
    // not return until it has seen started_.
    int init_rc_ = 0;
    int fini_rc_ = 0;
    // Must stay the last member. Members are initialised in declaration order, and the thread's
    // body uses the flags and result codes above as soon as it starts.
    zktest::VcpuThread th_;
};

// One callback as the test saw it.
struct Seen {
    Object* object;
    uint32_t operation;
    int32_t error_number;
    int64_t result;  // pointers as their address
    pthread_t tid;
};

// Collects callbacks from any thread; the test thread waits for them.
class Collector {
public:
    // Binds this collector as the context and the instance of on() for T as the function, so one
    // collector can gather callbacks of different result types in a single sequence.
    template <typename T>
    AsyncCallback<T> cb() {
        return AsyncCallback<T>(this, &Collector::on<T>);
    }
    // The next callback not yet taken, waiting up to 5 s.
    bool next(Seen* out) {
        // Hands out callbacks in arrival order by moving taken_ along seen_, from which nothing is
        // removed. A false return means that none came within the limit, and *out is then left
        // unchanged.
        std::unique_lock<std::mutex> g(mu_);
        if (!cv_.wait_for(g, std::chrono::seconds(5), [&] { return taken_ < seen_.size(); })) return false;
        *out = seen_[taken_++];
        return true;
    }
    // Counts callbacks already taken by next() too, so the number only grows and a test can
    // compare it before and after an operation.
    size_t count() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_.size();
    }
    // Read by on() outside the lock, on whichever thread runs the callback, so set it before
    // issuing the operation it is meant for.
    int ret = 0;  // what every callback returns

private:
    // Runs on the service's thread, or on the caller's when an operation is answered at once. The
    // fields are copied, so nothing refers to r after the return. A pointer result is kept as a
    // bare address: the test that takes it must cast it back to the same type and delete it if it
    // is an object.
    template <typename T>
    static int on(void* ctx, AsyncResult<T>* r) {
        auto* self = static_cast<Collector*>(ctx);
        int64_t v;
        if constexpr (std::is_pointer_v<T>) v = int64_t(reinterpret_cast<intptr_t>(r->result));
        else v = int64_t(r->result);
        std::lock_guard<std::mutex> g(self->mu_);
        self->seen_.push_back({r->object, r->operation, r->error_number, v, pthread_self()});
        self->cv_.notify_all();
        return self->ret;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    size_t taken_ = 0;
};

// A file with extended attributes and real contents for pread ("abcd"); every other operation
// records itself and answers as scripted.
class XFile final : public zktest::RecordingFile, public IFileXAttr {
public:
    // Ignores the scripted result and behaves like a four-byte file. Count 10 at offset 0 copies 4
    // bytes; at offset 4 the early return gives 0, and it also keeps 4 - offset from going
    // negative and turning into a huge size_t.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        rec("pread", count, offset);
        static const char data[] = "abcd";
        if (offset >= 4) return 0;
        size_t n = std::min(count, size_t(4 - offset));
        memcpy(buf, data + offset, n);
        return ssize_t(n);
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return rec("preadv2", iov, iovcnt, offset, flags);
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override {
        return rec("pwritev2", iov, iovcnt, offset, flags);
    }
    int fallocate(int mode, off_t offset, off_t len) override { return int(rec("fallocate", mode, offset, len)); }
    ssize_t reserved_iov_call(const struct iovec* iov, int iovcnt, uint64_t a, uint64_t b) override {
        return rec("reserved_iov_call", iov, iovcnt, a, b);
    }
    ssize_t fgetxattr(const char* name, void* value, size_t size) override {
        return rec("fgetxattr", std::string_view(name), value, size);
    }
    ssize_t flistxattr(char* list, size_t size) override { return rec("flistxattr", list, size); }
    int fsetxattr(const char* name, const void* value, size_t size, int flags) override {
        return int(rec("fsetxattr", std::string_view(name), value, size, flags));
    }
    int fremovexattr(const char* name) override { return int(rec("fremovexattr", std::string_view(name))); }
};

// Directory whose operations record themselves and return the scripted result. Its deletion can be
// observed through the deleted counter.
class RecordingDir final : public zelkor::fs::DIR, public zktest::Recorder {
public:
    ~RecordingDir() override {
        // Counts only when a test has set the pointer. The deletion may happen on the service's
        // thread, so the release here pairs with the acquire in load(), through which the test
        // thread polls the counter.
        if (deleted) __atomic_add_fetch(deleted, 1, __ATOMIC_RELEASE);
    }
    int closedir() override { return int(rec("closedir")); }
    // Turns the scripted number into a pointer. The table uses 0x1000, an address that is compared
    // and never followed, and 0 for the end of the directory.
    struct dirent* get() override { return rec_ptr<struct dirent>("get"); }
    int next() override { return int(rec("next")); }
    // The recorder's result is dropped because the operation returns nothing. The table scripts -1
    // and EIO for this call and for seekdir and still expects result 0 with error 0, so a scripted
    // failure must not leak into the callback.
    void rewinddir() override { rec("rewinddir"); }
    void seekdir(long loc) override { rec("seekdir", loc); }
    long telldir() override { return long(rec("telldir")); }
};

// open and opendir hand out real objects (recorded in `opened`), "missing" fails with ENOENT.
class ExportFS final : public zktest::RecordingFS {
public:
    F* open(const char* path, int flags) override { return opened_file(rec("open", std::string_view(path), flags), path); }
    // Recorded as "open3" so that the table can tell which of the two overloads the view called.
    F* open(const char* path, int flags, mode_t mode) override {
        return opened_file(rec("open3", std::string_view(path), flags, mode), path);
    }
    F* creat(const char* path, mode_t mode) override {
        return opened_file(rec("creat", std::string_view(path), mode), path);
    }
    zelkor::fs::DIR* opendir(const char* path) override {
        rec("opendir", std::string_view(path));
        if (std::string_view(path) == "missing") {
            errno = ENOENT;
            return nullptr;
        }
        return new RecordingDir();
    }

private:
    // The unnamed first parameter takes the value of rec(), so the call is recorded before the
    // file is made. The scripted result has no influence: the path alone decides between a new
    // XFile, owned by the caller, and a null pointer with ENOENT.
    F* opened_file(int64_t, const char* path) {
        if (std::string_view(path) == "missing") {
            errno = ENOENT;
            return nullptr;
        }
        return new XFile();
    }
};

// Builds the va_list that vioctl expects. The list is valid only until va_end, and the view may
// read it on the service's thread, so this works because vioctl does not return before the request
// has finished.
int call_vioctl(IAsyncFile* f, int request, ...) {
    va_list ap;
    va_start(ap, request);
    int r = f->vioctl(request, ap);
    va_end(ap);
    return r;
}

// Acquire read of a deletion counter that another thread may be increasing.
int load(const int& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

// Views deleted on this ordinary thread while no service ran left their deletions in the ring
// (run alone under CTest each test starts clean; run as one program they carry over): a short
// service run takes them, so that a test that counts the ring starts from empty.
void drain_leftovers() {
    // One start and stop is enough, as the destructor of flush runs fini, which drains the ring
    // before it returns. With an empty ring no thread is started. Call this only while no service
    // is running, since a second init would be refused.
    if (exportfs_queued() == 0) return;
    ServiceThread flush;
}

// Whatever the last test left in the ring runs before the program ends, so that every object a
// view owned is deleted.
class DrainAtExit : public ::testing::Environment {
public:
    void TearDown() override { drain_leftovers(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so it must not be deleted here; the variable exists only to make the registration
// happen.
[[maybe_unused]] ::testing::Environment* const drain_at_exit = ::testing::AddGlobalTestEnvironment(new DrainAtExit);

// ---------------------------------------------------------------------------------------------
// The service

TEST(ExportService, LifecycleFailures) {
    LogCapture log(LOG_LEVEL_INFO);
    int rc = 0, e = 0;
    // errno belongs to the thread that made the call, so it is copied inside the lambda; read
    // after the join, it would be the test thread's own.
    std::thread([&] {
        rc = exportfs_init(0);
        e = errno;
    }).join();
    EXPECT_EQ(-1, rc) << "an ordinary thread cannot run the service";
    EXPECT_EQ(ENOSYS, e);
    std::thread([&] {
        rc = exportfs_fini();
        e = errno;
    }).join();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(ENOSYS, e);
    // One line from the refused init and one from the refused fini.
    EXPECT_EQ(2, log.count("zelkor not initialized"));

    {
        // The inner scope ends the vCPU thread before rc and e are read. Being a runtime thread,
        // it gets past the "not initialized" check and fails on the next one, that no service was
        // started, which reports the same ENOSYS with another message.
        zktest::VcpuThread other([&] {
            rc = exportfs_fini();
            e = errno;
        });
    }
    EXPECT_EQ(-1, rc) << "fini before any init";
    EXPECT_EQ(ENOSYS, e);
    EXPECT_TRUE(log.has("not inited yet"));

    Collector c;
    {
        ServiceThread svc;
        ASSERT_EQ(0, svc.init_rc());
        EXPECT_TRUE(log.has(" OK"));
        // A runtime thread of its own, so the refusal comes from the service already running and
        // not from the kind of thread: EALREADY here, ENOSYS above.
        zktest::VcpuThread second([&] {
            rc = exportfs_init(0);
            e = errno;
        });
        second.join();
        EXPECT_EQ(-1, rc) << "one service per process";
        EXPECT_EQ(EALREADY, e);
        EXPECT_TRUE(log.has("already inited"));
        // The running service is not disturbed.
        std::unique_ptr<IAsyncFile> f(export_as_async_file(new XFile()));
        f->fsync(c.cb<int32_t>());
        Seen s;
        ASSERT_TRUE(c.next(&s));
        // 10 is the operation id of fsync; fdatasync below reports 11.
        EXPECT_EQ(10u, s.operation);
        EXPECT_TRUE(pthread_equal(svc.tid(), s.tid)) << "callbacks run on the service's thread";
    }
    // Started again after a stop, the service works.
    for (int round = 0; round < 2; round++) {
        ServiceThread svc(round);  // a fresh coroutine per request, then a pool of one
        ASSERT_EQ(0, svc.init_rc());
        std::unique_ptr<IAsyncFile> f(export_as_async_file(new XFile()));
        f->fdatasync(c.cb<int32_t>());
        Seen s;
        ASSERT_TRUE(c.next(&s)) << "round " << round;
        EXPECT_EQ(11u, s.operation);
        // Stopped by hand so that fini_rc() can be read. The view f is destroyed after this, on an
        // ordinary thread with no service running, so its deletion stays in the ring: the next
        // round's service takes the first, and the second is left for a later drain.
        svc.stop();
        EXPECT_EQ(0, svc.fini_rc());
    }
}

// Posts numbered requests into a stopped service, then starts it and checks that they ran in
// posting order on its thread. The order holds here because a request records its number without
// first giving up the vCPU.
TEST(ExportService, RequestsPostedWhileStoppedRunInOrderOnceStarted) {
    drain_leftovers();
    ASSERT_EQ(0u, exportfs_queued());
    struct Order {
        std::mutex mu;
        std::vector<int> seen;
        std::vector<pthread_t> tids;
    } order;
    struct Item {
        Order* order;
        int n;
    };
    constexpr int N = 200;
    std::vector<Item> items;
    // The posted tasks hold pointers into this vector. Growing it would move the items and leave
    // earlier tasks pointing at freed memory.
    items.reserve(N);
    for (int i = 0; i < N; i++) {
        items.push_back({&order, i});
        exportfs_post(ExportTask(&items.back(), [](void* p) {
            auto* it = static_cast<Item*>(p);
            std::lock_guard<std::mutex> g(it->order->mu);
            it->order->seen.push_back(it->n);
            it->order->tids.push_back(pthread_self());
        }));
    }
    EXPECT_EQ(uint64_t(N), exportfs_queued()) << "nothing runs them while the service is stopped";
    // Declared after order and items, so it is destroyed first: if an assertion below ends the
    // test early, fini still runs the remaining requests while the data they write to exists.
    ServiceThread svc;
    ASSERT_EQ(0, svc.init_rc());
    // A deadline, not a window: the loop ends as soon as all have run (a loaded sanitizer run
    // took more than 5 s for 200).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        // The lock is released at the end of each pass, which lets the requests in between two
        // checks.
        std::lock_guard<std::mutex> g(order.mu);
        if (order.seen.size() == N) break;
    }
    // Taken again because the loop may also have ended at its deadline, with requests still
    // running.
    std::lock_guard<std::mutex> g(order.mu);
    ASSERT_EQ(size_t(N), order.seen.size());
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(i, order.seen[size_t(i)]) << "requests start in posting order";
        EXPECT_TRUE(pthread_equal(svc.tid(), order.tids[size_t(i)]));
    }
}

// 65536 requests fill the stopped service's ring; the next post waits until the service has
// started and taken one.
TEST(ExportService, APostIntoAFullStoppedRingWaitsForTheStart) {
    // The count of 65536 below is exact, so a single deletion left by an earlier test would make
    // the filling loop itself block, with no service to free a slot.
    drain_leftovers();
    std::atomic<int> ran{0};
    auto count = [](void* r) { static_cast<std::atomic<int>*>(r)->fetch_add(1); };
    for (int i = 0; i < 65536; i++) exportfs_post(ExportTask(&ran, count));
    ASSERT_EQ(65536u, exportfs_queued());
    std::atomic<bool> returned{false};
    // Needs a thread of its own, since this post blocks until the service takes a request and the
    // test thread is the one that starts the service.
    std::thread late([&] {
        exportfs_post(ExportTask(&ran, count));
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the ring is full and nothing takes from it";
    {
        ServiceThread svc(4);  // pooled: 65537 fresh 8 MiB stacks are slow under sanitizers
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // 65537 is the 65536 requests that filled the ring plus the late one, which can enter only
        // after a slot has been freed.
        while (ran.load() < 65537 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    late.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(65537, ran.load());
}

// Runtime initialisation starts the service for INIT_IO_EXPORTFS, and its finish stops it.
TEST(ExportService, StartedAndStoppedByRuntimeInitialisation) {
    drain_leftovers();
    // Steps of the handshake: 0 while init runs, 1 once it has returned, 2 when the test asks for
    // the finish, 3 when that is done. Setting 1 after init_rc is written makes the plain int
    // readable by the test thread.
    std::atomic<int> phase{0};
    std::atomic<bool> ran{false};
    int init_rc = -1;
    std::thread rt([&] {
        init_rc = zelkor::init(INIT_EVENT_EPOLL, INIT_IO_EXPORTFS);
        phase.store(1);
        while (phase.load() != 2) thread_usleep_for(500);
        zelkor::fini();
        phase.store(3);
    });
    while (phase.load() == 0) std::this_thread::yield();
    ASSERT_EQ(0, init_rc);
    exportfs_post(ExportTask(&ran, [](void* p) { static_cast<std::atomic<bool>*>(p)->store(true); }));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(ran.load());
    phase.store(2);
    rt.join();
    // Stopped: a new service can start.
    ServiceThread again;
    // Success here proves that zelkor::fini() stopped the service, because a service still running
    // would make this init fail with EALREADY.
    EXPECT_EQ(0, again.init_rc());
}

// A full ring posted into from the service's own thread: the post must let the consumer, a
// coroutine of the same vCPU, run instead of spinning for ever.
TEST(ExportService, PostIntoAFullRingFromTheServiceThreadCompletes) {
    // 100 more than the ring holds. The posting request cannot finish its loop unless the consumer
    // takes requests in the meantime, and both share one vCPU.
    constexpr int N = 65536 + 100;
    std::atomic<int> ran{0};
    std::atomic<bool> posted{false};
    ServiceThread svc(4);  // pooled coroutines: 65636 fresh 8 MiB stacks are slow under sanitizers
    ASSERT_EQ(0, svc.init_rc());
    struct Ctx {
        std::atomic<int>* ran;
        std::atomic<bool>* posted;
    } ctx{&ran, &posted};
    // One request posts the whole burst from inside the service.
    exportfs_post(ExportTask(&ctx, [](void* p) {
        // The lambdas capture nothing, as they are passed as plain function pointers, so the
        // counters travel through Ctx. N can still be used inside because it is a constexpr
        // constant.
        auto* c = static_cast<Ctx*>(p);
        for (int i = 0; i < N; i++) {
            exportfs_post(ExportTask(c->ran, [](void* r) { static_cast<std::atomic<int>*>(r)->fetch_add(1); }));
        }
        c->posted->store(true);
    }));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both conditions are needed: posted tells that the last post returned, while the requests
    // still in the ring at that moment have yet to raise ran to 65636.
    while ((!posted.load() || ran.load() < N) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(posted.load());
    EXPECT_EQ(N, ran.load());
}

// Checks the two duties of fini together: it waits for requests that have started and are blocked,
// and it runs what those requests post while it waits. The events are logged in sequence, so the
// final comparison also proves the order.
TEST(ExportService, FiniWaitsForBlockedRequestsAndDrainsLatePosts) {
    // Static because the requests and the releasing coroutine are captureless functions that could
    // not reach a local. It is set again on each run, and the log is cleared, so repeating the
    // test in one process works.
    static semaphore* gate = nullptr;
    struct Log {
        std::mutex mu;
        std::vector<std::string> events;
        void add(std::string e) {
            std::lock_guard<std::mutex> g(mu);
            events.push_back(std::move(e));
        }
    };
    static Log log;
    log.events.clear();
    // Starts at zero, so the three requests block in wait(1) until signal(3) gives one unit to
    // each.
    semaphore g(0);
    gate = &g;
    std::atomic<int> started{0};
    // Releases the blocked requests from another coroutine of the service's vCPU once fini is
    // under way (it has posted its stop marker and waits).
    auto before_fini = [] {
        thread_create(
            [](void*) -> void* {
                // 20 ms leaves fini time to begin waiting. The sleep gives up the vCPU, without
                // which fini, on the same thread, could not proceed.
                thread_usleep_for(20000);
                log.add("release");
                gate->signal(3);
                return nullptr;
            },
            nullptr);
    };
    ServiceThread svc(0, before_fini);
    ASSERT_EQ(0, svc.init_rc());
    for (int i = 0; i < 3; i++) {
        exportfs_post(ExportTask(&started, [](void* p) {
            static_cast<std::atomic<int>*>(p)->fetch_add(1);
            gate->wait(1);
            log.add("done");
            // Posted after fini's stop marker: it runs in fini's drain.
            exportfs_post(ExportTask(nullptr, [](void*) { log.add("late"); }));
        }));
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // With requests served one after another the count would stop at 1, as the first blocks on the
    // gate. Reaching 3 shows that a blocked request does not hold up the next.
    ASSERT_EQ(3, started.load()) << "requests start while earlier ones block";
    svc.stop();
    EXPECT_EQ(0, svc.fini_rc());
    // "release" comes first because it is logged before the signal. The three "done" entries
    // precede any "late" one, since the late posts stay in the ring until the blocked requests
    // have finished.
    std::vector<std::string> want = {"release", "done", "done", "done", "late", "late", "late"};
    EXPECT_EQ(want, log.events) << "fini returned only after every request and every late post ran";
    EXPECT_EQ(0u, exportfs_queued());
}

TEST(ExportService, CallbackErrorsAndFailedOperationsAreLogged) {
    ServiceThread svc;
    ASSERT_EQ(0, svc.init_rc());
    // The view owns the file. The raw pointer is kept to script its result later and is valid as
    // long as f is.
    auto* file = new XFile();
    std::unique_ptr<IAsyncFile> f(export_as_async_file(file));
    Collector c;
    Seen s;
    {
        LogCapture log(LOG_LEVEL_INFO);
        c.ret = -1;
        f->fsync(c.cb<int32_t>());
        ASSERT_TRUE(c.next(&s));
        svc.stop();  // the callback's return is handled once fini has waited for it
        auto errors = log.errors();
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find("event notified, but got an error [ret=-1]")) << errors[0];
    }
    // A failed operation: one DEBUG line at DEBUG, none at INFO.
    for (int level : {LOG_LEVEL_DEBUG, LOG_LEVEL_INFO}) {
        // The first service was stopped above, so each level gets a fresh one. The same view works
        // with it, as a view is not tied to one run of the service.
        ServiceThread svc2;
        LogCapture log(level);
        // Back to 0, so that the callback itself no longer causes an error line.
        c.ret = 0;
        file->ret = -1;
        file->err = EIO;
        f->fsync(c.cb<int32_t>());
        ASSERT_TRUE(c.next(&s));
        EXPECT_EQ(EIO, s.error_number);
        // The callback can arrive before the service's thread has finished with the request.
        // Joining that thread first means no log line is still to come when they are counted.
        svc2.stop();
        // ID 10 is fsync and errno 5 is EIO on Linux, the error scripted above.
        EXPECT_EQ(level == LOG_LEVEL_DEBUG ? 1 : 0, log.count("failed to perform an action (ID = 10) errno=5"))
            << log.all();
    }
}

// Sends 64 requests to a pool of two coroutines. The sleep in each keeps it in flight while others
// start, so the burst exceeds the pool; all of them must still run, and fini must not return
// before they have.
TEST(ExportService, PooledCoroutinesServeABurst) {
    ServiceThread svc(2);
    ASSERT_EQ(0, svc.init_rc());
    constexpr int N = 64;
    std::atomic<int> ran{0};
    for (int i = 0; i < N; i++) {
        exportfs_post(ExportTask(&ran, [](void* p) {
            thread_usleep_for(100);  // several are in flight at once
            static_cast<std::atomic<int>*>(p)->fetch_add(1);
        }));
    }
    svc.stop();  // fini waits for them, then destroys the pool
    EXPECT_EQ(0, svc.fini_rc());
    EXPECT_EQ(N, ran.load());
}

// ---------------------------------------------------------------------------------------------
// The views

class ExportViews : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<ServiceThread>();
        ASSERT_EQ(0, svc_->init_rc());
    }
    // Runs after the test body's locals are gone, so views deleted there post their deletions to a
    // service that is still running, and fini drains them. Nothing is left in the ring for the
    // next test.
    void TearDown() override { svc_.reset(); }

    std::unique_ptr<ServiceThread> svc_;
};

// A marker outside the results scripted in the table. The address of a new view cannot be known in
// advance, so such rows only ask for a value other than 0.
constexpr int64_t NONNULL = INT64_MIN;  // expected: any non-null pointer

// Each row scripts the wrapped object, issues one asynchronous operation and waits for its
// callback. It then compares the object, operation id, result and error, checks that the callback
// ran on the service's thread, and that exactly one synchronous call was recorded under the
// expected name.
TEST_F(ExportViews, EveryOperationRunsItsSynchronousCounterpart) {
    auto* fs = new ExportFS();
    auto* file = new XFile();
    auto* dir = new RecordingDir();
    std::unique_ptr<IAsyncFileSystem> afs(export_as_async_fs(fs));
    std::unique_ptr<IAsyncFile> af(export_as_async_file(file));
    std::unique_ptr<AsyncDIR> ad(export_as_async_dir(dir));
    // The extended attribute operations sit in a separate interface, reached from the same view
    // object by a cross-cast; the pointer is borrowed from af and must not be deleted.
    auto* afx = dynamic_cast<IAsyncFileXAttr*>(af.get());
    auto* afsx = dynamic_cast<IAsyncFileSystemXAttr*>(afs.get());
    ASSERT_TRUE(afx && afsx);
    Collector c;
    char buf[16];
    struct iovec iov[2] = {{buf, 8}, {buf + 8, 8}};
    struct iovec iov_saved[2];
    // Kept for the comparison at the end: neither the plain vector operations nor the _modifiable
    // ones may alter the array they are given.
    memcpy(iov_saved, iov, sizeof(iov));
    struct stat st;
    struct statfs sfs;
    struct statvfs svfs;
    struct timeval tv[2] = {};
    auto D64 = [&] { return c.cb<int64_t>(); };
    auto D32 = [&] { return c.cb<int32_t>(); };

    struct Row {
        const char* what;
        std::function<void()> issue;
        Object* object;
        uint32_t id;
        const char* runs;  // the synchronous operation recorded, or null
        zktest::Recorder* on;
        int64_t ret;       // scripted result of the synchronous call
        int err;           // scripted errno
        int64_t result;    // expected result
        int error_number;  // expected error_number
    };
    // Converted to Object* once, because the callbacks report that base pointer and it need not
    // have the same address as the derived one.
    Object* F = af.get();
    Object* S = afs.get();
    Object* Dr = ad.get();
    std::vector<Row> rows = {
        {"close", [&] { af->close(D32()); }, F, 12, "close", file, 0, 0, 0, 0},
        {"read", [&] { af->read(buf, 16, D64()); }, F, 1, "read", file, 9, 0, 9, 0},
        {"readv", [&] { af->readv(iov, 2, D64()); }, F, 2, "readv", file, 16, 0, 16, 0},
        {"readv_modifiable reports readv's id", [&] { af->readv_modifiable(iov, 2, D64()); }, F, 2, "readv", file, 3, 0, 3, 0},
        {"write", [&] { af->write(buf, 16, D64()); }, F, 3, "write", file, 16, 0, 16, 0},
        {"writev", [&] { af->writev(iov, 2, D64()); }, F, 4, "writev", file, 16, 0, 16, 0},
        {"writev_modifiable", [&] { af->writev_modifiable(iov, 2, D64()); }, F, 4, "writev", file, 5, 0, 5, 0},
        {"pread past the end gives the bytes there are", [&] { af->pread(buf, 10, 0, D64()); }, F, 5, "pread", file, 0, 0, 4, 0},
        {"pread at the end", [&] { af->pread(buf, 10, 4, D64()); }, F, 5, "pread", file, 0, 0, 0, 0},
        {"preadv", [&] { af->preadv(iov, 2, 3, D64()); }, F, 6, "preadv", file, 16, 0, 16, 0},
        {"preadv_modifiable", [&] { af->preadv_modifiable(iov, 2, 3, D64()); }, F, 6, "preadv", file, 1, 0, 1, 0},
        {"preadv2", [&] { af->preadv2(iov, 2, 3, 4, D64()); }, F, 25, "preadv2", file, 7, 0, 7, 0},
        {"preadv2_modifiable", [&] { af->preadv2_modifiable(iov, 2, 3, 4, D64()); }, F, 25, "preadv2", file, 7, 0, 7, 0},
        {"pwrite", [&] { af->pwrite(buf, 16, 5, D64()); }, F, 7, "pwrite", file, 16, 0, 16, 0},
        {"pwrite fails", [&] { af->pwrite(buf, 16, 5, D64()); }, F, 7, "pwrite", file, -1, ENOSPC, -1, ENOSPC},
        {"pwritev", [&] { af->pwritev(iov, 2, 5, D64()); }, F, 8, "pwritev", file, 16, 0, 16, 0},
        {"pwritev_modifiable", [&] { af->pwritev_modifiable(iov, 2, 5, D64()); }, F, 8, "pwritev", file, 2, 0, 2, 0},
        {"pwritev2", [&] { af->pwritev2(iov, 2, 5, 1, D64()); }, F, 26, "pwritev2", file, 16, 0, 16, 0},
        {"pwritev2_modifiable", [&] { af->pwritev2_modifiable(iov, 2, 5, 1, D64()); }, F, 26, "pwritev2", file, 6, 0, 6, 0},
        {"lseek", [&] { af->lseek(100, SEEK_SET, D64()); }, F, 9, "lseek", file, 100, 0, 100, 0},
        {"fsync", [&] { af->fsync(D32()); }, F, 10, "fsync", file, 0, 0, 0, 0},
        {"fdatasync fails", [&] { af->fdatasync(D32()); }, F, 11, "fdatasync", file, -1, EIO, -1, EIO},
        {"fchmod", [&] { af->fchmod(0600, D32()); }, F, 13, "fchmod", file, 0, 0, 0, 0},
        {"fchown", [&] { af->fchown(1, 2, D32()); }, F, 14, "fchown", file, 0, 0, 0, 0},
        {"fstat", [&] { af->fstat(&st, D32()); }, F, 15, "fstat", file, 0, 0, 0, 0},
        {"ftruncate", [&] { af->ftruncate(8, D32()); }, F, 16, "ftruncate", file, 0, 0, 0, 0},
        {"reserved_iov_call", [&] { af->reserved_iov_call(iov, 2, 1, 2, D64()); }, F, 21, "reserved_iov_call", file, 3, 0, 3, 0},
        {"fallocate", [&] { af->fallocate(0, 0, 64, D32()); }, F, 19, "fallocate", file, 0, 0, 0, 0},
        {"fgetxattr", [&] { afx->fgetxattr("user.a", buf, 16, D64()); }, F, 30, "fgetxattr", file, 5, 0, 5, 0},
        {"flistxattr", [&] { afx->flistxattr(buf, 16, D64()); }, F, 31, "flistxattr", file, 7, 0, 7, 0},
        {"fsetxattr", [&] { afx->fsetxattr("user.a", "v", 1, 0, D32()); }, F, 32, "fsetxattr", file, 0, 0, 0, 0},
        {"fremovexattr fails", [&] { afx->fremovexattr("user.a", D32()); }, F, 33, "fremovexattr", file, -1, ENODATA, -1, ENODATA},

        {"open", [&] { afs->open("a", O_RDONLY, c.cb<IAsyncFile*>()); }, S, 64, "open", fs, 0, 0, NONNULL, 0},
        {"open of a missing file", [&] { afs->open("missing", O_RDONLY, c.cb<IAsyncFile*>()); }, S, 64, "open", fs, 0, 0, 0, ENOENT},
        {"open with a mode", [&] { afs->open("a", O_CREAT, 0644, c.cb<IAsyncFile*>()); }, S, 64, "open3", fs, 0, 0, NONNULL, 0},
        {"creat", [&] { afs->creat("a", 0644, c.cb<IAsyncFile*>()); }, S, 65, "creat", fs, 0, 0, NONNULL, 0},
        {"mkdir", [&] { afs->mkdir("d", 0755, D32()); }, S, 66, "mkdir", fs, 0, 0, 0, 0},
        {"rmdir", [&] { afs->rmdir("d", D32()); }, S, 67, "rmdir", fs, 0, 0, 0, 0},
        {"symlink", [&] { afs->symlink("a", "b", D32()); }, S, 68, "symlink", fs, 0, 0, 0, 0},
        {"readlink", [&] { afs->readlink("b", buf, 16, D64()); }, S, 69, "readlink", fs, 1, 0, 1, 0},
        {"link", [&] { afs->link("a", "c", D32()); }, S, 70, "link", fs, 0, 0, 0, 0},
        {"rename", [&] { afs->rename("a", "e", D32()); }, S, 71, "rename", fs, 0, 0, 0, 0},
        {"unlink fails", [&] { afs->unlink("e", D32()); }, S, 72, "unlink", fs, -1, EACCES, -1, EACCES},
        {"chmod", [&] { afs->chmod("e", 0600, D32()); }, S, 73, "chmod", fs, 0, 0, 0, 0},
        {"chown", [&] { afs->chown("e", 1, 2, D32()); }, S, 74, "chown", fs, 0, 0, 0, 0},
        {"lchown", [&] { afs->lchown("e", 1, 2, D32()); }, S, 75, "lchown", fs, 0, 0, 0, 0},
        {"statfs", [&] { afs->statfs("/", &sfs, D32()); }, S, 76, "statfs", fs, 0, 0, 0, 0},
        {"statvfs", [&] { afs->statvfs("/", &svfs, D32()); }, S, 77, "statvfs", fs, 0, 0, 0, 0},
        {"stat fails", [&] { afs->stat("nope", &st, D32()); }, S, 78, "stat", fs, -1, ENOENT, -1, ENOENT},
        {"lstat", [&] { afs->lstat("e", &st, D32()); }, S, 79, "lstat", fs, 0, 0, 0, 0},
        {"access", [&] { afs->access("e", R_OK, D32()); }, S, 80, "access", fs, 0, 0, 0, 0},
        {"truncate", [&] { afs->truncate("e", 3, D32()); }, S, 81, "truncate", fs, 0, 0, 0, 0},
        {"utime", [&] { afs->utime("e", nullptr, D32()); }, S, 84, "utime", fs, 0, 0, 0, 0},
        {"utimes", [&] { afs->utimes("e", tv, D32()); }, S, 85, "utimes", fs, 0, 0, 0, 0},
        {"lutimes", [&] { afs->lutimes("e", tv, D32()); }, S, 86, "lutimes", fs, 0, 0, 0, 0},
        {"mknod", [&] { afs->mknod("n", S_IFIFO | 0600, 0, D32()); }, S, 87, "mknod", fs, 0, 0, 0, 0},
        {"sync", [&] { afs->sync(D32()); }, S, 82, "sync", fs, 0, 0, 0, 0},
        {"opendir", [&] { afs->opendir("d", c.cb<AsyncDIR*>()); }, S, 83, "opendir", fs, 0, 0, NONNULL, 0},
        {"opendir of a missing directory", [&] { afs->opendir("missing", c.cb<AsyncDIR*>()); }, S, 83, "opendir", fs, 0, 0, 0, ENOENT},
        {"getxattr", [&] { afsx->getxattr("e", "user.a", buf, 16, D64()); }, S, 90, "getxattr", fs, 4, 0, 4, 0},
        {"lgetxattr", [&] { afsx->lgetxattr("e", "user.a", buf, 16, D64()); }, S, 91, "lgetxattr", fs, 4, 0, 4, 0},
        {"listxattr", [&] { afsx->listxattr("e", buf, 16, D64()); }, S, 92, "listxattr", fs, 7, 0, 7, 0},
        {"llistxattr", [&] { afsx->llistxattr("e", buf, 16, D64()); }, S, 93, "llistxattr", fs, 7, 0, 7, 0},
        {"setxattr", [&] { afsx->setxattr("e", "user.a", "v", 1, 0, D32()); }, S, 94, "setxattr", fs, 0, 0, 0, 0},
        {"lsetxattr", [&] { afsx->lsetxattr("e", "user.a", "v", 1, 0, D32()); }, S, 95, "lsetxattr", fs, 0, 0, 0, 0},
        {"removexattr", [&] { afsx->removexattr("e", "user.a", D32()); }, S, 96, "removexattr", fs, 0, 0, 0, 0},
        {"lremovexattr fails", [&] { afsx->lremovexattr("e", "user.a", D32()); }, S, 97, "lremovexattr", fs, -1, ENODATA, -1, ENODATA},

        {"closedir", [&] { ad->closedir(D32()); }, Dr, 128, "closedir", dir, 0, 0, 0, 0},
        {"get", [&] { ad->get(c.cb<struct dirent*>()); }, Dr, 129, "get", dir, 0x1000, 0, 0x1000, 0},
        {"get at the end is null", [&] { ad->get(c.cb<struct dirent*>()); }, Dr, 129, "get", dir, 0, 0, 0, 0},
        {"next", [&] { ad->next(D32()); }, Dr, 130, "next", dir, 1, 0, 1, 0},
        {"rewinddir carries 0", [&] { ad->rewinddir(c.cb<uint8_t>()); }, Dr, 131, "rewinddir", dir, -1, EIO, 0, 0},
        {"seekdir carries 0", [&] { ad->seekdir(42, c.cb<uint8_t>()); }, Dr, 132, "seekdir", dir, -1, EIO, 0, 0},
        {"telldir", [&] { ad->telldir(D64()); }, Dr, 133, "telldir", dir, 42, 0, 42, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.on->ret = row.ret;
        row.on->err = row.err;
        // The previous row's callback has been received, so its recording is complete and the list
        // can be emptied before the next operation is issued.
        row.on->calls.clear();
        row.issue();
        Seen s;
        ASSERT_TRUE(c.next(&s));
        EXPECT_EQ(row.object, s.object);
        EXPECT_EQ(row.id, s.operation);
        EXPECT_EQ(row.error_number, s.error_number);
        if (row.result == NONNULL) EXPECT_NE(0, s.result);
        else EXPECT_EQ(row.result, s.result);
        EXPECT_TRUE(pthread_equal(svc_->tid(), s.tid));
        // Exactly one call: a view that tried another operation first, or fell back to a second,
        // would fail here even with the right result.
        ASSERT_EQ(1u, row.on->calls.size());
        EXPECT_EQ(row.runs, row.on->calls[0].op);
        // Views handed to the callback belong to the receiver.
        if (row.result == NONNULL && row.id == 83) delete reinterpret_cast<AsyncDIR*>(s.result);
        // The address must be cast back to the type it was stored from. The rows expecting a
        // non-null view have ids 64 and 65, which give an IAsyncFile, and 83, which gives an
        // AsyncDIR, so the id picks the type to delete.
        if (row.result == NONNULL && row.id != 83) delete reinterpret_cast<IAsyncFile*>(s.result);
    }
    EXPECT_EQ(0, memcmp(iov_saved, iov, sizeof(iov))) << "the caller's iovec array is never changed";
}

// A file opened through a file system view must point back to that view, while one exported
// directly has none and answers null.
TEST_F(ExportViews, OpenedFilesKnowTheirFileSystemView) {
    auto* fs = new ExportFS();
    std::unique_ptr<IAsyncFileSystem> afs(export_as_async_fs(fs));
    Collector c;
    afs->open("a", O_RDONLY, c.cb<IAsyncFile*>());
    Seen s;
    ASSERT_TRUE(c.next(&s));
    // Declared after afs, so the file view is destroyed before the file system view it refers to.
    std::unique_ptr<IAsyncFile> opened(reinterpret_cast<IAsyncFile*>(s.result));
    ASSERT_TRUE(opened);
    EXPECT_EQ(afs.get(), opened->filesystem());
    EXPECT_NE(nullptr, dynamic_cast<IAsyncFileXAttr*>(opened.get()));
    std::unique_ptr<IAsyncFile> direct(export_as_async_file(new XFile()));
    EXPECT_EQ(nullptr, direct->filesystem());
    EXPECT_EQ(fs, afs->native_handle());
}

// vioctl returns its result directly instead of through a callback, so the recorded calls can be
// read as soon as it returns. The test covers a file that implements it, one that does not, and a
// call made from the service's own thread.
TEST_F(ExportViews, VioctlBlocksAndCarriesItsArguments) {
    auto* full = new zktest::FullRecordingFile();
    full->ret = 5;
    std::unique_ptr<IAsyncFile> af(export_as_async_file(full));
    // The cast fixes the argument's type. A variadic call does no conversion to a parameter type,
    // and reading an int as a 64-bit value would be undefined.
    EXPECT_EQ(5, call_vioctl(af.get(), IOCTL_SET_SIZE, int64_t(12345)));
    ASSERT_EQ(1u, full->calls.size());
    EXPECT_EQ((zktest::Call{"vioctl", {"102", "12345"}}), full->calls[0]) << "the list reached the service's thread";

    std::unique_ptr<IAsyncFile> plain(export_as_async_file(new zktest::RecordingFile()));
    // Cleared so that an ENOSYS left over from an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_EQ(-1, call_vioctl(plain.get(), IOCTL_MULTI_PART));
    EXPECT_EQ(ENOSYS, errno) << "a file without a vioctl of its own";

    // On the service's own thread the request runs in place instead of waiting for itself.
    struct Ctx {
        IAsyncFile* f;
        std::atomic<int> rc{0};
    } ctx{af.get()};
    exportfs_post(ExportTask(&ctx, [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        // The offset of 100 keeps any outcome apart from the initial 0 that the loop below waits
        // on: the scripted 5 gives 105, and a failure of -1 gives 99, which ends the wait as well.
        c->rc.store(call_vioctl(c->f, IOCTL_SET_SIZE, int64_t(7)) + 100);
    }));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ctx.rc.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(105, ctx.rc.load());
}

// Operations without an implementation answer on the calling thread, before returning, and post
// nothing: checked with the service stopped, where a posted request would stay in the ring.
TEST(ExportViewsStopped, MissingOperationsAnswerAtOnce) {
    // Needed because the rows below expect an empty ring after each operation.
    drain_leftovers();
    auto* nox = new zktest::FullRecordingFile();
    std::unique_ptr<IAsyncFile> af(export_as_async_file(nox));
    auto inner = std::make_unique<zktest::RecordingFS>();
    auto* fsv = new zktest::RecordingFSNoXAttr(inner.get());
    std::unique_ptr<IAsyncFileSystem> afs(export_as_async_fs(fsv));
    auto* afx = dynamic_cast<IAsyncFileXAttr*>(af.get());
    auto* afsx = dynamic_cast<IAsyncFileSystemXAttr*>(afs.get());
    // The casts succeed although neither wrapped object supports extended attributes, so a
    // successful cast tells a caller nothing about support; only the ENOSYS answer does.
    ASSERT_TRUE(afx && afsx) << "the views offer the interfaces; calls without them say ENOSYS";
    EXPECT_EQ(fsv, afs->native_handle()) << "answered at once, with the service stopped";
    Collector c;
    char buf[8];
    struct Row {
        const char* what;
        std::function<void()> issue;
        Object* object;
    };
    std::vector<Row> rows = {
        {"reserved_a", [&] { af->reserved_a(1, 2, 3, c.cb<int32_t>()); }, af.get()},
        {"reserved_b", [&] { af->reserved_b(1, 2, c.cb<int32_t>()); }, af.get()},
        {"reserved_c", [&] { af->reserved_c(1, c.cb<int32_t>()); }, af.get()},
        {"reserved_d", [&] { af->reserved_d(1, 2, 3, c.cb<int64_t>()); }, af.get()},
        {"reserved_e", [&] { af->reserved_e(1, 2, c.cb<int64_t>()); }, af.get()},
        {"fgetxattr without xattrs", [&] { afx->fgetxattr("user.a", buf, 8, c.cb<int64_t>()); }, af.get()},
        {"fsetxattr without xattrs", [&] { afx->fsetxattr("user.a", "v", 1, 0, c.cb<int32_t>()); }, af.get()},
        {"getxattr without xattrs", [&] { afsx->getxattr("p", "user.a", buf, 8, c.cb<int64_t>()); }, afs.get()},
        {"lremovexattr without xattrs", [&] { afsx->lremovexattr("p", "user.a", c.cb<int32_t>()); }, afs.get()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        size_t before = c.count();
        row.issue();
        // No waiting here: the count must have risen by the time issue() returns. The check comes
        // before next(), which would otherwise wait up to 5 s and hide a late callback.
        ASSERT_EQ(before + 1, c.count()) << "called back before returning";
        Seen s;
        ASSERT_TRUE(c.next(&s));
        EXPECT_EQ(row.object, s.object);
        // All bits set instead of an operation id, so these answers cannot be mistaken for a real
        // operation that failed with ENOSYS.
        EXPECT_EQ(~0u, s.operation);
        EXPECT_EQ(ENOSYS, s.error_number);
        EXPECT_EQ(-1, s.result);
        EXPECT_TRUE(pthread_equal(pthread_self(), s.tid)) << "on the calling thread";
        EXPECT_EQ(0u, exportfs_queued()) << "nothing posted";
    }
    // The view answered by itself, without calling the wrapped file.
    EXPECT_TRUE(nox->calls.empty());
}

// Checks where a wrapped object is destroyed. Deleting a view on an ordinary thread posts the
// deletion of the object to the service, so it may happen much later; on a runtime thread it is
// done inside the view's destructor, with no service needed.
TEST(ExportViewsStopped, DeletionMovesToTheServiceOnOrdinaryThreads) {
    drain_leftovers();
    int deleted = 0;
    auto* file = new XFile();
    // Set before the view takes the file over, since after the delete below the file pointer
    // belongs to the posted task.
    file->deleted = &deleted;
    delete export_as_async_file(file);
    EXPECT_EQ(0, load(deleted)) << "an ordinary thread only posts the deletion";
    // One view deleted, one request posted. It waits in the ring until a service starts.
    EXPECT_EQ(1u, exportfs_queued());
    {
        ServiceThread svc;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (load(deleted) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_EQ(1, load(deleted)) << "deleted on the service's thread";
    }
    // On a runtime thread the wrapped objects go at once.
    int d2 = 0;
    // No service runs at this point, so the three deletions, of a file, a directory and a file
    // system, cannot have been done by one.
    zktest::VcpuThread rt([&] {
        auto* f = new XFile();
        f->deleted = &d2;
        auto* dd = new RecordingDir();
        dd->deleted = &d2;
        auto* fs = new ExportFS();
        fs->deleted = &d2;
        delete export_as_async_file(f);
        delete export_as_async_dir(dd);
        delete export_as_async_fs(fs);
        // Read without load() because the destructors ran on this same thread.
        EXPECT_EQ(3, d2) << "before the destructors returned";
    });
    rt.join();
    // Still empty after the three deletions, so none of them went through the ring.
    EXPECT_EQ(0u, exportfs_queued());
}

}  // namespace

}  // namespace exportfs_test
