#include "connector/iterators/py_list_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "connector/common/exec_fs.h"
#include "connector/iterators/iterator.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/iterators/iterators_test_util.h"
#include "tests/connector/iterators/prefetch_fixture.h"
#include "tests/support/fork_child.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace py_list_iterator_test {

namespace {

using zktest::FakeListFs;
using zktest::LatencyFS;
using zktest::Watchdog;

// The converter of these tests: the iterable is a vector of entries.
std::vector<UriEntry> convert(void* iterable) { return *static_cast<std::vector<UriEntry>*>(iterable); }

std::vector<UriEntry> throwing_convert(void*) { throw std::runtime_error("not iterable"); }

constexpr uint64_t BLOCK = 16 << 10;

class PyListTest : public zktest::PrefetchTest {
protected:
    void make_pool(int blocks) { PrefetchTest::make_pool(blocks, BLOCK); }
    // Owned by the test, so that it goes on every way out of it: one left alive would go on using
    // the executor, work pool and blocks that the fixture frees.
    std::unique_ptr<IDataObjectIterator> prefetching(zelkor::fs::IFileSystem* fs, std::vector<UriEntry>* list,
                                                     bool include_errors, int concurrency = 24, bool batch = false,
                                                     int batch_size = 4) {
        return std::unique_ptr<IDataObjectIterator>(new_py_iterator(fs, list, &convert, true, include_errors, executor,
                                                                    pool, work_pool, concurrency, batch, batch_size));
    }

    // Objects /b/o0 .. /b/o<n-1> of `size` bytes on `fs`, listed with unknown sizes.
    std::vector<UriEntry> listed(int n, uint64_t size) {
        std::vector<UriEntry> list;
        for (int i = 0; i < n; i++) {
            std::string path = "/b/o" + std::to_string(i);
            fs.add(path, size);
            list.push_back({path, 0, ""});
        }
        return list;
    }

    LatencyFS fs;
};

TEST_F(PyListTest, WithoutPrefetchEntriesBecomeRangedReadObjectsWithoutIo) {
    Watchdog dog;
    std::vector<UriEntry> list = {
        {"zeb://b/k", 10, "a"},   // the scheme names the same object as the path
        {"/b/k", 10, "b"},
        {"zeb://", 0, "c"},       // six characters: cut too, leaving "/"
        {"zeb:/x", 0, "d"},       // no scheme
        {"/b/dir/obj", 7, "e"},
    };
    const char* want[] = {"/b/k", "/b/k", "/", "zeb:/x", "/b/dir/obj"};
    IDataObjectIterator* it = new_py_iterator(&fs, &list, &convert, false, false, nullptr, nullptr, nullptr, 1, false, 4);
    ASSERT_NE(it, nullptr);
    for (size_t i = 0; i < list.size(); i++) {
        IDataObject* o = it->next();
        ASSERT_NE(o, nullptr);
        auto* basic = dynamic_cast<DataObjectBasicRO*>(o);
        ASSERT_NE(basic, nullptr);
        EXPECT_EQ(o->key, want[i]);
        EXPECT_EQ(o->size, list[i].size);
        EXPECT_EQ(o->label, list[i].label);
        EXPECT_EQ(basic->fs, &fs);
        delete o;
    }
    EXPECT_EQ(fs.opens.load(), 0);
    // An object pushed back becomes the last entry.
    it->push(new_basic_dataobject("/b/again", 3, "again", nullptr));
    IDataObject* o = it->next();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->key, "/b/again");
    EXPECT_EQ(o->size, 3);
    delete o;
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(it->next(), nullptr);
    delete it;
}

TEST_F(PyListTest, AnEmptyListEndsAtOnceInBothModes) {
    Watchdog dog;
    make_pool(4);
    std::vector<UriEntry> empty;
    for (bool prefetch : {false, true}) {
        for (UriListConverter conv : {&convert, UriListConverter(nullptr)}) {
            IDataObjectIterator* it =
                new_py_iterator(&fs, &empty, conv, prefetch, false, executor, pool, work_pool, 24, false, 4);
            ASSERT_NE(it, nullptr);
            EXPECT_EQ(it->next(), nullptr) << prefetch;
            EXPECT_EQ(it->next(), nullptr) << prefetch;
            delete it;
        }
    }
}

// Reads finish in another order than the list's; objects still come in list order, failed ones
// as error objects in their places (or, without include_errors, missing ones skipped).
TEST_F(PyListTest, ResultsComeInListOrderWhateverOrderReadsFinishIn) {
    constexpr int N = 150;
    make_pool(32);
    struct Case {
        const char* why;
        std::vector<uint64_t> delays;
        bool include_errors;
    };
    std::vector<uint64_t> reversed, random;
    std::mt19937 rng(7);
    for (int i = 0; i < N; i++) {
        reversed.push_back(uint64_t(N - i) * 40);
        random.push_back(rng() % 3000);
    }
    const Case cases[] = {
        {"reversed latencies, errors included", reversed, true},
        {"random latencies, errors included", random, true},
        {"random latencies, missing objects skipped", random, false},
    };
    for (const Case& c : cases) {
        Watchdog dog;
        LatencyFS lfs;
        std::vector<UriEntry> list;
        for (int i = 0; i < N; i++) {
            std::string path = "/b/o" + std::to_string(i);
            lfs.add(path, 100 + uint64_t(i), c.delays[size_t(i)]);
            if (i % 10 == 3) lfs.fail_open(path, ENOENT);
            if (i % 10 == 7) lfs.fail_open(path, EACCES);
            list.push_back({i % 2 ? "zeb:/" + path : path, 0, "l" + std::to_string(i)});
        }
        zktest::LogCapture& log = capture();
        auto it = prefetching(&lfs, &list, c.include_errors);
        ASSERT_NE(it, nullptr);
        int i = 0;
        while (IDataObject* o = it->next()) {
            if (!c.include_errors && i % 10 == 3) i++;  // skipped
            ASSERT_LT(i, N) << c.why;
            EXPECT_EQ(o->key, "/b/o" + std::to_string(i)) << c.why;
            if (i % 10 == 3) {
                EXPECT_EQ(o->size, -ENOENT) << c.why;
            } else if (i % 10 == 7) {
                EXPECT_EQ(o->size, -EACCES) << c.why;
            } else {
                EXPECT_EQ(o->size, 100 + i) << c.why;
                EXPECT_EQ(o->label, "l" + std::to_string(i));
                std::vector<uint8_t> bytes(size_t(o->size));
                ASSERT_EQ(o->readinto(bytes.data(), bytes.size()), o->size);
                EXPECT_TRUE(zktest::is_pattern(bytes.data(), bytes.size(), 0)) << c.why << " " << i;
            }
            delete o;
            i++;
        }
        EXPECT_EQ(i, N) << c.why;
        EXPECT_EQ(it->next(), nullptr);
        it.reset();
        EXPECT_EQ(log.count("failed to get next object, key: "), c.include_errors ? 0 : N / 10) << c.why;
    }
}

TEST_F(PyListTest, ReadsInFlightFillTheConcurrencyAndNeverPassIt) {
    make_pool(64);
    struct Case {
        int concurrency;
        int objects;
    };
    // Lists shorter than the concurrency, as long, and many times longer; concurrencies below and
    // above eight (from eight on the prefetch task takes slots several at a time).
    const Case cases[] = {{1, 5}, {3, 2}, {8, 8}, {9, 100}, {24, 7}, {24, 24}, {24, 300}, {64, 200}};
    for (const Case& c : cases) {
        const std::string why =
            "concurrency " + std::to_string(c.concurrency) + ", " + std::to_string(c.objects) + " objects";
        Watchdog dog;
        LatencyFS lfs;
        std::vector<UriEntry> list;
        for (int i = 0; i < c.objects; i++) {
            std::string path = "/b/o" + std::to_string(i);
            lfs.add(path, 64 + uint64_t(i), 500);
            list.push_back({path, 0, ""});
        }
        lfs.hold_until_reading = std::min(c.concurrency, c.objects);
        auto it = prefetching(&lfs, &list, true, c.concurrency);
        ASSERT_NE(it, nullptr);
        int i = 0;
        while (IDataObject* o = it->next()) {
            EXPECT_EQ(o->key, "/b/o" + std::to_string(i)) << why;
            EXPECT_EQ(o->size, 64 + i) << why;
            delete o;
            i++;
        }
        it.reset();
        EXPECT_EQ(i, c.objects) << why;
        EXPECT_LE(lfs.most_reading.load(), c.concurrency) << why;
        EXPECT_EQ(lfs.hold_until_reading.load(), 0) << why << ": the first reads never were all under way at once";
    }
}

TEST_F(PyListTest, AnEntryWithAnEmptyPathFailsAloneWithoutBatchGet) {
    Watchdog dog;
    make_pool(4);
    fs.add("/b/x", 10);
    fs.add("/b/y", 20);
    std::vector<UriEntry> list = {{"/b/x", 0, ""}, {"", 0, ""}, {"/b/y", 0, ""}};
    auto it = prefetching(&fs, &list, true, 4);
    std::vector<int64_t> sizes;
    EXPECT_EQ(zktest::drain_iterator(it.get(), [&](IDataObject* o) { sizes.push_back(o->size); }), 3);
    // An empty path names no object: refused before the file system sees it.
    EXPECT_EQ(sizes, (std::vector<int64_t>{10, -EINVAL, 20}));
    it.reset();
}

TEST_F(PyListTest, BatchGetGroupsRequestsAndCorrectsSizes) {
    Watchdog dog;
    make_pool(16);
    FakeListFs store;
    std::vector<UriEntry> list;
    for (int i = 0; i < 10; i++) {
        store.add("bk", "o" + std::to_string(i), 500 + uint64_t(i));
        list.push_back({"zeb://bk/o" + std::to_string(i), i % 2 ? 1 : 0, ""});  // sizes wrong or unknown
    }
    auto it = prefetching(&store, &list, true, 4, true, 4);
    ASSERT_NE(it, nullptr);
    int i = 0;
    while (IDataObject* o = it->next()) {
        EXPECT_EQ(o->key, "/bk/o" + std::to_string(i));
        ASSERT_EQ(o->size, 500 + i);
        std::vector<uint8_t> bytes(size_t(o->size));
        ASSERT_EQ(o->readinto(bytes.data(), bytes.size()), o->size);
        EXPECT_TRUE(zktest::is_pattern(bytes.data(), bytes.size(), 0)) << i;
        delete o;
        i++;
    }
    EXPECT_EQ(i, 10);
    it.reset();
    // Batches run at once on the work pool, so they reach the store in any order.
    std::sort(store.batch_sizes.begin(), store.batch_sizes.end());
    EXPECT_EQ(store.batch_sizes, (std::vector<int>{2, 4, 4}));
    for (const std::string& b : store.batch_buckets) EXPECT_EQ(b, "bk");
    EXPECT_TRUE(store.files.calls(zktest::FsOp::OPEN).empty() || store.files.count(zktest::FsOp::OPEN) < 10)
        << "batch get, not single reads";
}

// A key a batch request cannot carry (not UTF-8, a control byte) would make the store refuse
// the batch whole, or fail alone inside it: it is read by a ranged GET instead, in its place in
// the list, wherever it stands in a batch, and its neighbours still go by batch get.
TEST_F(PyListTest, BatchGetReadsKeysTheRequestCannotCarryAlone) {
    const std::string odd[] = {"caf\xe9", std::string("a\x01z", 3)};
    for (const std::string& bad : odd) {
        for (size_t at = 0; at < 4; at++) {
            SCOPED_TRACE("odd key at " + std::to_string(at));
            Watchdog dog;
            make_pool(8);
            FakeListFs store;
            std::vector<std::string> keys = {"o0", "o1", "o2"};
            keys.insert(keys.begin() + long(at), bad);
            std::vector<UriEntry> list;
            for (size_t i = 0; i < keys.size(); i++) {
                store.add("bk", keys[i], 100 + i);
                list.push_back({"zeb://bk/" + keys[i], i % 2 ? int64_t(100 + i) : 0, ""});
            }
            auto it = prefetching(&store, &list, true, 4, true, 4);
            ASSERT_NE(it, nullptr);
            size_t n = 0;
            while (IDataObject* o = it->next()) {
                ASSERT_LT(n, keys.size());
                EXPECT_EQ(o->key, "/bk/" + keys[n]);
                EXPECT_EQ(o->err(), 0);
                ASSERT_EQ(o->size, int64_t(100 + n));
                std::vector<uint8_t> bytes(size_t(o->size));
                ASSERT_EQ(o->readinto(bytes.data(), bytes.size()), o->size);
                EXPECT_TRUE(zktest::is_pattern(bytes.data(), bytes.size(), 0)) << n;
                delete o;
                n++;
            }
            EXPECT_EQ(n, keys.size());
            it.reset();
            EXPECT_EQ(store.batch_sizes, (std::vector<int>{3})) << "the healthy keys in one batch";
            EXPECT_EQ(store.files.count(zktest::FsOp::OPEN), 1) << "the odd key alone";
            EXPECT_EQ(pool->available(), 8);
            pool->stop();
            pool = nullptr;
        }
    }
}

TEST_F(PyListTest, BatchGetReadsThroughTheFileSystemAForwardingOneWraps) {
    Watchdog dog;
    make_pool(8);
    auto* store = new FakeListFs;
    std::vector<UriEntry> list;
    for (int i = 0; i < 5; i++) {
        store->add("bk", "o" + std::to_string(i), 64);
        list.push_back({"/bk/o" + std::to_string(i), 64, ""});
    }
    auto* fs_exec = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
    IExecForwardFS* efs = new_exec_forward_fs(store, fs_exec, zelkor::INIT_EVENT_EPOLL);
    ASSERT_NE(efs, nullptr);
    auto it = prefetching(efs, &list, true, 2, true, 2);
    EXPECT_EQ(zktest::drain_iterator(it.get(), [](IDataObject* o) { EXPECT_EQ(o->size, 64); }), 5);
    it.reset();
    std::sort(store->batch_sizes.begin(), store->batch_sizes.end());
    EXPECT_EQ(store->batch_sizes, (std::vector<int>{1, 2, 2}));
    delete efs;
}

TEST_F(PyListTest, BatchGetIsTurnedOffWhereItCannotWork) {
    struct Case {
        const char* why;
        int blocks;
        bool object_store;
        const char* warning;
    };
    const Case cases[] = {
        {"not an object store", 8, false, "PyListIterator enable batch get but source fs is not ZEBListFs, disable batch get"},
        {"fewer blocks than a batch", 2, true,
         "PyListIterator enable batch get but BufferCount(2) is less than BatchGetSize(4), disable batch get"},
    };
    for (const Case& c : cases) {
        Watchdog dog;
        make_pool(c.blocks);
        FakeListFs store;
        std::vector<UriEntry> list;
        for (int i = 0; i < 6; i++) {
            std::string path = "/bk/o" + std::to_string(i);
            store.files.add(path, 10);
            fs.add(path, 10);
            list.push_back({path, 10, ""});
        }
        zktest::LogCapture& log = capture();
        auto it = prefetching(c.object_store ? static_cast<zelkor::fs::IFileSystem*>(&store) : &fs,
                                              &list, true, 4, true, 4);
        EXPECT_EQ(zktest::drain_iterator(it.get(), [](IDataObject* o) { EXPECT_EQ(o->size, 10); }), 6) << c.why;
        it.reset();
        EXPECT_EQ(log.count(c.warning), 1) << c.why;
        EXPECT_EQ(store.batch_calls.load(), 0) << c.why;
        EXPECT_EQ(log.count("[enable_batch_get=0]"), 1) << c.why;
        EXPECT_EQ(pool->available(), c.blocks);
        pool->stop();
        pool = nullptr;
    }
}

// All entries of a batch-get list lie in one bucket: an entry of another bucket cuts the list,
// which is reported. An entry that names no bucket ("//bk/c": not the bucket bk) or no object
// fails alone, at its place, and the list goes on; nothing reads it.
TEST_F(PyListTest, BatchGetReportsAnEntryOfAnotherBucketOrWithoutOne) {
    struct Case {
        const char* why;
        std::vector<std::string> paths;
        std::vector<int64_t> sizes;  // what next() hands out, in order
        bool cut;                    // the list ends with the listing failure
    };
    const Case cases[] = {
        {"third entry in another bucket", {"/bk/a", "/bk/b", "/other/c", "/bk/d"}, {5, 5}, true},
        {"an empty path", {"", "/bk/a"}, {-EINVAL, 5}, false},
        {"a bucket without key", {"/bk/a", "/bk", "/bk/b"}, {5, -EINVAL, 5}, false},
        {"no bucket before a key", {"/bk/a", "//bk/c", "/bk/b", "///bk/c"}, {5, -EINVAL, 5, -EINVAL}, false},
        {"no bucket first", {"//bk/c", "/bk/a"}, {-EINVAL, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Watchdog dog;
        make_pool(8);
        FakeListFs store;
        std::vector<UriEntry> list;
        for (const std::string& p : c.paths) {
            if (!p.empty() && p.find("//") != 0) store.files.add(p, 5);
            list.push_back({p, 5, ""});
        }
        // An object of bucket bk that a path without a bucket must not reach.
        store.files.add("/bk/c", 5);
        zktest::LogCapture& log = capture();
        auto it = prefetching(&store, &list, true, 4, true, 2);
        // Every object handed out: key, size, and the label of a failure.
        std::vector<std::tuple<std::string, int64_t, std::string>> got, want;
        while (IDataObject* o = it->next()) {
            got.emplace_back(o->key, o->size, std::string(o->error_msg()));
            delete o;
        }
        for (size_t i = 0; i < c.sizes.size(); i++) {
            want.emplace_back(c.paths[i], c.sizes[i], c.sizes[i] < 0 ? "failed to open object" : "");
        }
        // A cut list must be reported, not ended quietly.
        if (c.cut) want.emplace_back("", -EINVAL, "failed to list objects");
        EXPECT_EQ(got, want);
        it.reset();
        EXPECT_EQ(log.count("bucket not match or empty"), c.cut ? 1 : 0);
        for (const std::string& b : store.batch_buckets) EXPECT_EQ(b, "bk");
        EXPECT_EQ(pool->available(), 8);
        pool->stop();
        pool = nullptr;
    }
}

TEST_F(PyListTest, DeletingMidListGivesEveryBlockBack) {
    Watchdog dog;
    make_pool(8);
    std::vector<UriEntry> list;
    for (int i = 0; i < 400; i++) {
        std::string path = "/b/o" + std::to_string(i);
        fs.add(path, 1000, 500);
        list.push_back({path, 0, ""});
    }
    auto it = prefetching(&fs, &list, false, 24);
    IDataObject* a = it->next();
    IDataObject* b = it->next();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    it.reset();
    EXPECT_EQ(pool->available(), 6) << "only the two objects the caller holds keep blocks";
    delete a;
    delete b;
}

TEST_F(PyListTest, DeletingWhileTheCallerHoldsEveryBlockReturns) {
    Watchdog dog;
    make_pool(4);
    std::vector<UriEntry> list;
    for (int i = 0; i < 50; i++) {
        std::string path = "/b/o" + std::to_string(i);
        fs.add(path, 100);
        list.push_back({path, 0, ""});
    }
    auto it = prefetching(&fs, &list, false, 8);
    std::vector<IDataObject*> held;
    for (int i = 0; i < 4; i++) held.push_back(it->next());
    // The prefetch task now waits for a block that only these objects can give back.
    ASSERT_TRUE(zktest::run_until([&] { return pool->available() == 0; }));
    zelkor::thread_usleep(zelkor::deadline_after(20000));
    auto t0 = std::chrono::steady_clock::now();
    it.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    for (IDataObject* o : held) {
        ASSERT_NE(o, nullptr);
        EXPECT_GT(o->size, 0);
        delete o;
    }
}

TEST_F(PyListTest, FailingEntriesNobodyConsumesDoNotHoldUpTheDestructor) {
    Watchdog dog(120);
    make_pool(8);
    // Each entry is a read task of its own. Run in fresh coroutines, as the dataset's pool runs
    // them, the 16 thousand that fill the queue took two minutes in the thread-sanitizer build on
    // a busy machine (the tool sets up every new coroutine); the rule under test is the
    // iterator's, whichever way the pool runs its tasks, so here the workers reuse theirs.
    delete work_pool;
    work_pool = new zelkor::WorkPool(4, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 24);
    constexpr int N = 20000;  // more error objects than the queue holds
    capture(zelkor::LOG_LEVEL_FATAL);  // quiet: one ERROR line per entry otherwise
    std::vector<UriEntry> list;
    for (int i = 0; i < N; i++) {
        std::string path = "/b/missing" + std::to_string(i);
        fs.fail_open(path, EIO);
        list.push_back({path, 0, ""});
    }
    auto it = prefetching(&fs, &list, true, 24);
    // The queue fills up: the task that pushes sleeps on it, and every other read task keeps its
    // slot (error objects hold no block, so nothing else would stop the prefetch). Waited for as
    // long as the opens go on; a fill that stops short of the queue's size fails.
    const int full = int(ItemRing::SLOTS) + 10;
    int seen = -1;
    auto moved = std::chrono::steady_clock::now();
    while (fs.opens.load() <= full) {
        const auto now = std::chrono::steady_clock::now();
        if (fs.opens.load() != seen) {
            seen = fs.opens.load();
            moved = now;
        }
        ASSERT_LT(now - moved, std::chrono::seconds(20))
            << "the prefetch stopped at " << seen << " opens, before the queue was full; blocks free: "
            << pool->available();
        zelkor::thread_usleep(zelkor::deadline_after(10000));
    }
    zelkor::thread_usleep(zelkor::deadline_after(30000));
    auto t0 = std::chrono::steady_clock::now();
    it.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_LT(fs.opens.load(), N) << "the rest of the list is not read after the stop";
}

TEST_F(PyListTest, FactoryFailures) {
    Watchdog dog;
    std::vector<UriEntry> list = {{"/b/k", 1, ""}};
    {
        zktest::LogCapture& log = capture();
        EXPECT_EQ(new_py_iterator(&fs, &list, &convert, true, false, nullptr, nullptr, nullptr, 24, false, 4), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.count("failed to init py iterator"), 1);
    }
    // A converter's exception passes through; nothing is left behind (the sanitizer tree checks).
    EXPECT_THROW(new_py_iterator(&fs, &list, &throwing_convert, false, false, nullptr, nullptr, nullptr, 1, false, 4),
                 std::runtime_error);
}

}  // namespace

namespace {

// Keeping every block of the pool in objects already handed out made the next next() wait for
// ever: only the caller, inside that call, could free one. It is refused instead, and the stream
// goes on once a block is back.
TEST_F(PyListTest, ACallerHoldingEveryBlockIsRefusedInsteadOfKeptWaiting) {
    Watchdog dog;
    make_pool(4);
    std::vector<UriEntry> list = listed(6, 100);
    std::unique_ptr<IDataObjectIterator> it(prefetching(&fs, &list, false, 8));
    std::vector<std::unique_ptr<IDataObject>> held;
    for (int i = 0; i < 4; i++) held.emplace_back(it->next());
    IDataObjectIterator::Refusal why;
    for (int round = 0; round < 2; round++) {
        errno = 0;
        EXPECT_EQ(it->next_or_refusal(&why), nullptr);
        EXPECT_EQ(why.err, ENOBUFS);
        EXPECT_EQ(errno, ENOBUFS);
        EXPECT_NE(why.text.find("close or copy"), std::string::npos) << why.text;
    }
    held[0].reset();  // its block goes home: the prefetch goes on
    std::unique_ptr<IDataObject> fifth(it->next_or_refusal(&why));
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(why.err, 0);
    EXPECT_EQ(fifth->key, "/b/o4");
    held[1]->copy();  // a copy holds no block
    std::unique_ptr<IDataObject> sixth(it->next());
    ASSERT_NE(sixth, nullptr);
    EXPECT_EQ(sixth->key, "/b/o5");
    EXPECT_EQ(it->next_or_refusal(&why), nullptr);
    EXPECT_EQ(why.err, 0) << "the end of the stream is no refusal";
}

// A child after fork inherits a prefetching iterator whose executor and work pool are the
// parent's threads: next() waited for a producer that is not there, and the destructor for a
// stop task nobody runs. Both return at once in the child; the parent's iterator is untouched.
TEST_F(PyListTest, InAChildAfterForkNextRefusesAndDeletingLeavesTheParentAlone) {
    ZK_SKIP_FORK_WITH_ALLOCATING_THREADS();  // the prefetch task may be reading at fork
    Watchdog dog;
    make_pool(8);
    std::vector<UriEntry> list = listed(40, 100);
    std::unique_ptr<IDataObjectIterator> it(prefetching(&fs, &list, false, 8));
    std::unique_ptr<IDataObject> first(it->next());
    ASSERT_NE(first, nullptr);
    // Set and given back as a dataset sets it: the object's threads read it meanwhile.
    const int saved_level = __atomic_load_n(&zelkor::main_log_channel.level, __ATOMIC_RELAXED);
    zelkor::main_log_channel.set_level(zelkor::LOG_LEVEL_FATAL);  // nothing locked at fork
    int status = zktest::fork_child([&]() -> int {
        IDataObjectIterator::Refusal why;
        if (it->next_or_refusal(&why) != nullptr) return 1;
        if (why.err != ESRCH || why.text.find("before fork") == std::string::npos) return 2;
        first.reset();  // its block stays out of the parent's pool copy
        it.reset();
        return 0;
    });
    zelkor::main_log_channel.set_level(saved_level);
    EXPECT_EQ(status, 0);
    int n = 1;
    while (std::unique_ptr<IDataObject> o{it->next()}) n++;
    EXPECT_EQ(n, 40);
}

}  // namespace

}  // namespace py_list_iterator_test
