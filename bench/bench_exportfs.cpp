// The export service against the plain way of handing work to one thread, measured in the same
// run: 4 producer OS threads issue fstat on a real file and count the completions.
// - service: an asynchronous file view (export_as_async_file) over a file whose fstat is fstat(2);
//   the service runs on one vCPU with a pool of reusable coroutines;
// - reference: a thread-pool queue of one worker thread behind a std::mutex and a
//   std::condition_variable, running the same fstat(2) and the same completion.
// Operations per second; the ratio service / reference.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/fs/exportfs.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"

using namespace zelkor;
using namespace zelkor::fs;

namespace {

constexpr int PRODUCERS = 4;
constexpr int OPS_PER_PRODUCER = 2048;
constexpr uint32_t POOL = 64;

// The file both sides stat: only fstat is ever called.
class StatFile final : public IFile {
public:
    explicit StatFile(int fd) : fd_(fd) {}
    int fstat(struct stat* buf) override { return ::fstat(fd_, buf); }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override { return fail(); }
    ssize_t readv(const struct iovec*, int) override { return fail(); }
    ssize_t write(const void*, size_t) override { return fail(); }
    ssize_t writev(const struct iovec*, int) override { return fail(); }
    IFileSystem* filesystem() override { return nullptr; }
    ssize_t pread(void*, size_t, off_t) override { return fail(); }
    ssize_t preadv(const struct iovec*, int, off_t) override { return fail(); }
    ssize_t pwrite(const void*, size_t, off_t) override { return fail(); }
    ssize_t pwritev(const struct iovec*, int, off_t) override { return fail(); }
    off_t lseek(off_t, int) override { return fail(); }
    int fsync() override { return fail(); }
    int fdatasync() override { return fail(); }
    int fchmod(mode_t) override { return fail(); }
    int fchown(uid_t, gid_t) override { return fail(); }
    int ftruncate(off_t) override { return fail(); }

private:
    static int fail() {
        errno = ENOSYS;
        return -1;
    }
    int fd_;
};

// The completions of one round; the last one wakes the waiting benchmark thread, which sleeps
// meanwhile rather than compete for a CPU with the producers and the consumer.
struct Batch {
    static constexpr int TOTAL = PRODUCERS * OPS_PER_PRODUCER;
    std::atomic<int> done{0};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    struct stat st[PRODUCERS];  // one record per producer (the caller's)

    void wait() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return finished; });
    }
};

int on_done(void* ctx, AsyncResult<int32_t>* r) {
    auto* b = static_cast<Batch*>(ctx);
    if (r->result == 0 && b->done.fetch_add(1, std::memory_order_relaxed) + 1 == Batch::TOTAL) {
        std::lock_guard<std::mutex> g(b->mu);
        b->finished = true;
        b->cv.notify_one();
    }
    return 0;
}

int open_target() {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    return fd;
}

void BM_ExportService(benchmark::State& state) {
    int fd = open_target();
    std::atomic<bool> up{false}, stop{false};
    std::thread service([&] {
        pthread_setname_np(pthread_self(), "export-service");
        if (zelkor::init(INIT_EVENT_EPOLL, INIT_IO_NONE) != 0 || exportfs_init(POOL) != 0) abort();
        up.store(true);
        while (!stop.load()) thread_usleep_for(1000);
        exportfs_fini();
        zelkor::fini();
    });
    while (!up.load()) std::this_thread::yield();
    IAsyncFile* file = export_as_async_file(new StatFile(fd));
    for (auto _ : state) {
        Batch batch;
        std::vector<std::thread> producers;
        for (int p = 0; p < PRODUCERS; p++) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < OPS_PER_PRODUCER; i++) file->fstat(&batch.st[p], AsyncDone32(&batch, &on_done));
            });
        }
        for (auto& t : producers) t.join();
        batch.wait();
    }
    delete file;  // an ordinary thread: the file goes on the service's thread, before the stop
    stop.store(true);
    service.join();
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()) * PRODUCERS * OPS_PER_PRODUCER);
}

// The reference: one worker thread, a deque under a mutex, a condition variable for the idle
// worker.
class MutexQueuePool {
public:
    struct Task {
        void (*fn)(void*);
        void* arg;
    };
    MutexQueuePool() : worker_([this] { run(); }) {}
    ~MutexQueuePool() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }
    void post(Task t) {
        bool wake;
        {
            std::lock_guard<std::mutex> g(mu_);
            q_.push_back(t);
            wake = idle_;
        }
        if (wake) cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            while (q_.empty() && !stop_) {
                idle_ = true;
                cv_.wait(g);
                idle_ = false;
            }
            if (q_.empty()) return;
            Task t = q_.front();
            q_.pop_front();
            g.unlock();
            t.fn(t.arg);
            g.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> q_;
    bool idle_ = false;
    bool stop_ = false;
    std::thread worker_;
};

// A request of the reference, allocated per call as the service's are.
struct StatRequest {
    IFile* file;
    struct stat* st;
    Batch* batch;
};

void run_stat_request(void* p) {
    auto* r = static_cast<StatRequest*>(p);
    AsyncResult<int32_t> res{nullptr, 15, 0, r->file->fstat(r->st)};
    if (res.result < 0) res.error_number = errno;
    on_done(r->batch, &res);
    delete r;
}

void BM_MutexCondvarPool(benchmark::State& state) {
    int fd = open_target();
    StatFile file(fd);
    {
        MutexQueuePool pool;
        for (auto _ : state) {
            Batch batch;
            std::vector<std::thread> producers;
            for (int p = 0; p < PRODUCERS; p++) {
                producers.emplace_back([&, p] {
                    for (int i = 0; i < OPS_PER_PRODUCER; i++) {
                        pool.post({&run_stat_request, new StatRequest{&file, &batch.st[p], &batch}});
                    }
                });
            }
            for (auto& t : producers) t.join();
            batch.wait();
        }
    }
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()) * PRODUCERS * OPS_PER_PRODUCER);
}

}  // namespace

int main(int argc, char** argv) {
    zkbench::register_pair("BM_ExportService", BM_ExportService, "BM_MutexCondvarPool", BM_MutexCondvarPool);
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("exportfs_fstat_vs_mutex_pool",
                        zkbench::ratio(zkbench::best_counter(c, "BM_ExportService", "items_per_second"),
                                       zkbench::best_counter(c, "BM_MutexCondvarPool", "items_per_second")),
                        ">=", 1.0);
    });
}
