// The iterators, each against its reference in the same run:
// - the item ring with 1 producer and 1 consumer and with 4 and 4 (consumers are runtime
//   threads waiting with the ring's own wait), against a std::mutex + std::condition_variable +
//   std::deque queue driven the same way;
// - the object-store listing iterator over an instant in-process store (objects/s, with the raw
//   listing that makes and deletes the same objects as a reference);
// - the local directory walk of a page-cached tree (100,000 files; 2,000 in a smoke run),
//   against `find DIR -type f | wc -l` on the same tree;
// - the URI list with prefetch, 5 ms per read at concurrency 24, against the bound that latency
//   and concurrency set: 24 / 5 ms = 4,800 objects/s, in a process set up as a dataset's (pooled
//   coroutine stacks).

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/listing_iterator.h"
#include "connector/iterators/py_list_iterator.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread.h"
#include "tests/support/list_fs_base.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- item ring ----

constexpr uint64_t RING_ITEMS = 400000;

// The reference queue.
class MutexQueue {
public:
    void push(IDataObject* p) {
        {
            std::lock_guard<std::mutex> g(mu_);
            q_.push_back(p);
        }
        cv_.notify_one();
    }
    IDataObject* pop_wait() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !q_.empty(); });
        IDataObject* p = q_.front();
        q_.pop_front();
        return p;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<IDataObject*> q_;
};

// The items are never dereferenced: distinct non-null values stand in for objects; null stops a
// consumer.
IDataObject* item(uint64_t i) { return reinterpret_cast<IDataObject*>(uintptr_t(i + 1) * 64); }

template <typename Q>
double run_queue(Q& q, int producers, int consumers, bool runtime_consumers) {
    std::atomic<uint64_t> got{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    // Threads start (and consumers become runtime threads) before the clock runs.
    for (int c = 0; c < consumers; c++) {
        ts.emplace_back([&] {
            if (runtime_consumers) zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE);
            ready++;
            uint64_t n = 0;
            while (q.pop_wait() != nullptr) n++;
            got += n;
            if (runtime_consumers) zelkor::fini();
        });
    }
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; p++) {
        ps.emplace_back([&, p] {
            ready++;
            while (!go.load()) std::this_thread::yield();
            for (uint64_t i = uint64_t(p); i < RING_ITEMS; i += uint64_t(producers)) q.push(item(i));
        });
    }
    while (ready.load() != producers + consumers) std::this_thread::yield();
    auto t0 = Clock::now();
    go = true;
    for (auto& t : ps) t.join();
    for (int c = 0; c < consumers; c++) q.push(nullptr);
    while (got.load() != RING_ITEMS) std::this_thread::yield();
    double s = seconds_since(t0);
    for (auto& t : ts) t.join();
    return s;
}

// 256 KiB: kept off the stack. The items are tags, not objects: a ring that feeds no consumer's
// next() (as the shuffle's staging ring) marks no pool blocks and never looks at them.
ItemRing* g_ring = new ItemRing(false);

void BM_Ring(benchmark::State& state, int n, bool ours) {
    for (auto _ : state) {
        double s;
        if (ours) {
            s = run_queue(*g_ring, n, n, true);
        } else {
            MutexQueue q;
            s = run_queue(q, n, n, false);
        }
        state.SetIterationTime(s);
    }
    state.counters["items_per_second"] = benchmark::Counter(double(RING_ITEMS) * double(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}

// ---- listing ----

uint64_t g_list_objects = 200000;

// An object store that lists its keys at once, 1000 to a page.
class InstantStore final : public zktest::ListFsBase {
public:
    int32_t list_objects(std::string_view, std::string_view, std::string* token, FileSystem::ListObjectsCallback cb,
                         int32_t max_keys, bool, const std::string&) override {
        uint64_t start = token->empty() ? 0 : std::stoull(*token);
        uint64_t end = std::min(g_list_objects, start + uint64_t(max_keys));
        char key[32];
        for (uint64_t i = start; i < end; i++) {
            int n = snprintf(key, sizeof(key), "data/%012lu", (unsigned long)i);
            cb(std::string_view(key, size_t(n)), 1000, 0, false);
        }
        *token = end < g_list_objects ? std::to_string(end) : std::string();
        return 0;
    }
};

void BM_List(benchmark::State& state, bool ours) {
    InstantStore store;
    zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE);
    for (auto _ : state) {
        auto t0 = Clock::now();
        uint64_t n = 0;
        if (ours) {
            IDataObjectIterator* it = new_zeb_iterator(&store, nullptr, "bk", "data/", false, 16, 1);
            while (IDataObject* o = it->next()) {
                n++;
                delete o;
            }
            delete it;
        } else {
            // The raw listing: the same pages and the same objects, made and deleted in the callback.
            struct Ctx {
                uint64_t n = 0;
            } ctx;
            std::string token;
            auto cb = [](void* c, std::string_view key, size_t size, time_t, bool) -> int {
                std::string path = "/bk/" + std::string(key);
                delete new_basic_dataobject(path, int64_t(size), {}, nullptr);
                static_cast<Ctx*>(c)->n++;
                return 0;
            };
            do {
                store.list_objects("bk", "data/", &token, {&ctx, cb}, 1000, false, {});
            } while (!token.empty());
            n = ctx.n;
        }
        state.SetIterationTime(seconds_since(t0));
        if (n != g_list_objects) state.SkipWithError("wrong object count");
    }
    state.counters["objects_per_second"] = benchmark::Counter(double(g_list_objects) * double(state.iterations()),
                                                              benchmark::Counter::kIsRate);
    zelkor::fini();
}

// ---- local walk ----

std::string g_tree;
uint64_t g_tree_files = 100000;

void make_tree() {
    char tmpl[] = "/tmp/zk-bench-walk-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_tree = tmpl;
    for (uint64_t i = 0; i < g_tree_files; i++) {
        std::string dir = g_tree + "/d" + std::to_string(i % 100);
        if (i < 100) mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/f" + std::to_string(i)) << 'x';
    }
}

void BM_Walk(benchmark::State& state, bool ours) {
    if (ours) zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE);
    for (auto _ : state) {
        auto t0 = Clock::now();
        uint64_t n = 0;
        if (ours) {
            IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, g_tree);
            while (IDataObject* o = it->next()) {
                n++;
                delete o;
            }
            delete it;
        } else {
            std::string cmd = "find '" + g_tree + "' -type f | wc -l";
            FILE* f = popen(cmd.c_str(), "r");
            unsigned long c = 0;
            if (!f || fscanf(f, "%lu", &c) != 1) state.SkipWithError("find failed");
            if (f) pclose(f);
            n = c;
        }
        state.SetIterationTime(seconds_since(t0));
        if (n != g_tree_files) state.SkipWithError("wrong file count");
    }
    state.counters["files_per_second"] = benchmark::Counter(double(g_tree_files) * double(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    if (ours) zelkor::fini();
}

// ---- URI list with prefetch ----

constexpr uint64_t READ_DELAY_US = 5000;
constexpr int CONCURRENCY = 24;
uint64_t g_uris = 2400;

// A local file system whose reads take 5 ms more (the coroutine sleeps, as on a network wait).
class SlowReadFS final : public zelkor::fs::ForwardFSBase<zelkor::fs::IFileSystem> {
public:
    explicit SlowReadFS(zelkor::fs::IFileSystem* fs) : ForwardFSBase(fs) {}
    ~SlowReadFS() override { delete fs; }
    zelkor::fs::IFile* open(const char* path, int flags) override {
        zelkor::fs::IFile* f = fs->open(path, flags);
        return f ? new SlowFile(f) : nullptr;
    }

private:
    class SlowFile final : public zelkor::fs::ForwardFileBase_Ownership<zelkor::fs::IFile> {
    public:
        explicit SlowFile(zelkor::fs::IFile* f) : ForwardFileBase_Ownership(f, true) {}
        ssize_t pread(void* buf, size_t count, off_t offset) override {
            zelkor::thread_usleep(zelkor::deadline_after(READ_DELAY_US));
            return file->pread(buf, count, offset);
        }
    };
};

std::vector<UriEntry> convert(void* p) { return *static_cast<std::vector<UriEntry>*>(p); }

// The reference: the same number of 5 ms waits through the same kind of work pool, at most 24 at
// once, with nothing else (no file, no block, no ordering): what the runtime's sleeps and task
// hand-over allow on this machine.
double sleeps_per_second(zelkor::WorkPool* work_pool) {
    struct Run {
        zelkor::semaphore slots{CONCURRENCY};
    } run;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < g_uris; i++) {
        while (run.slots.wait(1) != 0) {
        }
        if (work_pool->async_call({&run, [](void* p) {
                                       zelkor::thread_usleep(zelkor::deadline_after(READ_DELAY_US));
                                       static_cast<Run*>(p)->slots.signal(1);
                                   }}) != 0) {
            run.slots.signal(1);
        }
    }
    while (run.slots.wait(CONCURRENCY) != 0) {
    }
    return double(g_uris) / seconds_since(t0);
}

void BM_UriList(benchmark::State& state) {
    // Read tasks run on pooled stacks, as in every process that makes a dataset (which installs
    // them for the whole process). A fresh 8 MiB mapping per task, with its guard page and its
    // unmapping, took the workers' address-space lock and flushed the other processors' TLBs;
    // the workers waited for both while their sleepers' deadlines passed, which cost each 5 ms
    // read (and each reference sleep) 3 to 5 ms more on a virtual machine.
    zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::pooled_stack_alloc, nullptr, zelkor::pooled_stack_dealloc);
    zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE);
    std::string dir = g_tree.empty() ? "/tmp" : g_tree;
    std::string file = dir + "/uri-object";
    std::ofstream(file) << std::string(4096, 'u');
    auto* fs = new SlowReadFS(zelkor::fs::new_localfs_adaptor());
    auto* executor = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
    auto* work_pool = new zelkor::WorkPool(4, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
    MemAllocator* pool = new_mem_allocator(64 << 10, 64);
    std::vector<UriEntry> list(g_uris, UriEntry{file, 4096, ""});
    for (auto _ : state) {
        auto t0 = Clock::now();
        IDataObjectIterator* it = new_py_iterator(fs, &list, &convert, true, true, executor, pool, work_pool,
                                                  CONCURRENCY, false, 4);
        uint64_t n = 0;
        while (IDataObject* o = it->next()) {
            if (o->size == 4096) n++;
            delete o;
        }
        delete it;
        state.SetIterationTime(seconds_since(t0));
        if (n != g_uris) state.SkipWithError("wrong object count");
    }
    state.counters["objects_per_second"] = benchmark::Counter(double(g_uris) * double(state.iterations()),
                                                              benchmark::Counter::kIsRate);
    state.counters["reference_per_second"] = sleeps_per_second(work_pool);
    delete work_pool;
    delete executor;
    pool->stop();
    delete fs;
    unlink(file.c_str());
    zelkor::fini();
    zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::default_zelkor_thread_stack_alloc, nullptr,
                                              zelkor::default_zelkor_thread_stack_dealloc);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) {
            g_tree_files = 2000;
            g_list_objects = 20000;
            g_uris = 240;
        }
    }
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_WARN;  // one INFO line per drain otherwise
    make_tree();
    for (int r = 0; r < zkbench::ROUNDS; r++) {
        for (int n : {1, 4}) {
            std::string tag = std::to_string(n) + "x" + std::to_string(n);
            benchmark::RegisterBenchmark(("BM_Ring/ours/" + tag).c_str(), BM_Ring, n, true)
                ->Arg(r)->UseManualTime()->Iterations(3);
            benchmark::RegisterBenchmark(("BM_Ring/mutex_deque/" + tag).c_str(), BM_Ring, n, false)
                ->Arg(r)->UseManualTime()->Iterations(3);
        }
        benchmark::RegisterBenchmark("BM_List/iterator", BM_List, true)->Arg(r)->UseManualTime()->Iterations(2);
        benchmark::RegisterBenchmark("BM_List/raw", BM_List, false)->Arg(r)->UseManualTime()->Iterations(2);
        benchmark::RegisterBenchmark("BM_Walk/iterator", BM_Walk, true)->Arg(r)->UseManualTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_Walk/find", BM_Walk, false)->Arg(r)->UseManualTime()->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_UriList", BM_UriList)->UseManualTime()->Iterations(1);
    int rc = zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        auto best = [&](const std::string& name, const char* key) {
            double b = 0;
            for (int r = 0; r < zkbench::ROUNDS; r++) {
                b = std::max(b, c.counter(name + "/" + std::to_string(r) + "/iterations:" +
                                              (name.rfind("BM_Ring", 0) == 0 ? "3" : name.rfind("BM_List", 0) == 0 ? "2" : "1") +
                                              "/manual_time",
                                          key));
            }
            return b;
        };
        double r11 = zkbench::ratio(best("BM_Ring/ours/1x1", "items_per_second"),
                                    best("BM_Ring/mutex_deque/1x1", "items_per_second"));
        double r44 = zkbench::ratio(best("BM_Ring/ours/4x4", "items_per_second"),
                                    best("BM_Ring/mutex_deque/4x4", "items_per_second"));
        double list = best("BM_List/iterator", "objects_per_second");
        double raw = best("BM_List/raw", "objects_per_second");
        double walk = zkbench::ratio(best("BM_Walk/iterator", "files_per_second"), best("BM_Walk/find", "files_per_second"));
        double uri = c.counter("BM_UriList/iterations:1/manual_time", "objects_per_second");
        double sleeps = c.counter("BM_UriList/iterations:1/manual_time", "reference_per_second");
        zkbench::target("ring_1x1_vs_mutex_deque", r11, ">=", 3.0);
        zkbench::target("ring_4x4_vs_mutex_deque", r44, ">=", 3.0);
        zkbench::target("zeb_list_objects_per_second", list, ">=", 500000);
        printf("context: the listing iterator runs at %.3f of the raw listing that makes the same objects\n",
               zkbench::ratio(list, raw));
        zkbench::target("local_walk_vs_find", walk, ">=", 0.5);
        zkbench::target("uri_list_prefetch_vs_bound", uri / (CONCURRENCY * 1e6 / double(READ_DELAY_US)), ">=", 0.8);
        zkbench::target("uri_list_prefetch_vs_plain_sleeps", zkbench::ratio(uri, sleeps), ">=", 0.8);
    });
    std::filesystem::remove_all(g_tree);
    return rc;
}
