#include "connector/iterators/tar_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/iterators/py_list_iterator.h"
#include "connector/objects/object_mem.h"
#include "connector/tar/tar-archive.h"
#include "runtime/common/ylog.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/iterators/prefetch_fixture.h"
#include "tests/connector/objects/tar_members.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"
#include "tests/support/watchdog.h"

namespace tar_iterator_test {

namespace {

using zktest::TarMember;
using zktest::Watchdog;

constexpr uint64_t BLOCK = 64 << 10;

// What an iterator handed out: the labels (member indices) in order, and every object checked
// byte for byte against the member its label names.
struct Drained {
    std::vector<uint64_t> order;
    std::vector<IDataObject*> errors;  // owned by the test
};

class TarIteratorTest : public zktest::PrefetchTest {
protected:
    void SetUp() override {
        // The iterator starts no thread and keeps no descriptor: what the test made, it ends.
        threads_before = zktest::count_os_threads();
        fds_before = zktest::count_fds();
        PrefetchTest::SetUp();
    }
    void TearDown() override {
        PrefetchTest::TearDown();
        // Threads joined just before may stay listed for a moment.
        EXPECT_LE(zktest::count_os_threads_at_most(threads_before), threads_before) << "an OS thread outlived the test";
        EXPECT_EQ(zktest::count_fds(), fds_before) << "a descriptor outlived the test";
    }
    void make_pool(int blocks, uint64_t unit = BLOCK) { PrefetchTest::make_pool(blocks, unit); }

    // Owned by the test, so that it goes on every way out of it: one left alive would go on using
    // the executor, work pool and blocks that the fixture frees.
    std::unique_ptr<IDataObjectIterator> make(tar::TarArchive* a, int32_t id, int32_t total,
                                              std::vector<uint64_t> chunks, std::vector<uint64_t> sizes,
                                              bool prefetch, int32_t concurrency = 3, bool include_errors = false) {
        if (!prefetch) {
            return std::unique_ptr<IDataObjectIterator>(new_tarfile_iterator(a, id, total, chunks, sizes, false,
                                                                             include_errors, nullptr, nullptr,
                                                                             nullptr, 1));
        }
        return std::unique_ptr<IDataObjectIterator>(new_tarfile_iterator(
            a, id, total, chunks, sizes, true, include_errors, executor, pool, work_pool, concurrency));
    }

    // Drains `it`, checking each member object against `members`; error objects are kept.
    Drained drain(IDataObjectIterator* it, const std::vector<TarMember>& members) {
        Drained d;
        while (IDataObject* o = it->next()) {
            if (o->size < 0) {
                d.errors.push_back(o);
                continue;
            }
            uint64_t i = std::stoull(o->label);
            EXPECT_LT(i, members.size());
            if (i < members.size()) {
                EXPECT_EQ(o->key, members[i].path);
                EXPECT_TRUE(zktest::object_bytes(o) == members[i].data) << o->key;
            }
            d.order.push_back(i);
            delete o;
        }
        EXPECT_EQ(it->next(), nullptr) << "after the end, at once";
        return d;
    }

    int threads_before = 0, fds_before = 0;
};

std::vector<uint64_t> iota(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; i++) v.push_back(i);
    return v;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The members of our writer's archive and of Python's tarfile archives, in both modes: every
// member once, in archive order with one range, byte-exact.
TEST_F(TarIteratorTest, EveryMemberByteExactInBothModes) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    make_pool(4, 256 << 10);
    std::vector<TarMember> ms = zktest::numbered_members(40, 0, 70000);
    ms.push_back({std::string(150, 'L') + "/pax-path", zktest::member_bytes(3000, 99)});
    ms.push_back({"empty", ""});
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    for (bool prefetch : {false, true}) {
        // One range: with prefetch, concurrency 1 keeps the archive's order.
        auto it = make(t.archive, 0, 1, {}, {}, prefetch, 1);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->length, ms.size());
        Drained d = drain(it.get(), ms);
        EXPECT_EQ(d.order, iota(0, ms.size())) << prefetch;
        EXPECT_TRUE(d.errors.empty());
        it.reset();
    }

    tartest::TempDir dir;
    for (const char* fmt : {"gnu", "pax"}) {
        tar::TarArchive* a = nullptr;
        std::vector<tartest::PeerMember> regular;
        std::string why;
        if (!zktest::peer_tar(dir, fmt, &a, &regular, &why)) {
            delete a;
            if (!why.empty()) GTEST_SKIP() << why;
            FAIL() << fmt;
        }
        for (bool prefetch : {false, true}) {
            auto it = make(a, 0, 1, {}, {}, prefetch, 2);
            ASSERT_NE(it, nullptr);
            std::set<uint64_t> seen;
            while (IDataObject* o = it->next()) {
                uint64_t i = std::stoull(o->label);
                ASSERT_LT(i, regular.size());
                EXPECT_TRUE(seen.insert(i).second);
                EXPECT_EQ(o->key, regular[i].name);
                EXPECT_EQ(tartest::sha256(zktest::object_bytes(o)), regular[i].sha256) << fmt << " " << o->key;
                delete o;
            }
            EXPECT_EQ(seen.size(), regular.size()) << fmt << " " << prefetch;
            it.reset();
        }
        delete a;
    }
}

// Which members a share holds, in both modes, and the arguments that have no share.
TEST_F(TarIteratorTest, SharesAndRanges) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    make_pool(16);
    struct Row {
        const char* why;
        int members;
        int32_t id, total;
        std::vector<uint64_t> chunks, sizes;
        bool prefetch;
        int err;                      // 0: made
        std::vector<uint64_t> want;   // the member indices, any order
    };
    const uint64_t huge = ~0ull - 2;
    const Row rows[] = {
        {"10 over 3: process 0", 10, 0, 3, {}, {}, false, 0, iota(0, 4)},
        {"10 over 3: process 1", 10, 1, 3, {}, {}, true, 0, iota(4, 8)},
        {"10 over 3: process 2, the short share", 10, 2, 3, {}, {}, false, 0, iota(8, 10)},
        {"10 over 3: process 2 with prefetch", 10, 2, 3, {}, {}, true, 0, iota(8, 10)},
        {"2 over 4: process 1", 2, 1, 4, {}, {}, true, 0, {1}},
        {"2 over 4: process 2 gets nothing", 2, 2, 4, {}, {}, false, 0, {}},
        {"2 over 4: process 3 gets nothing", 2, 3, 4, {}, {}, true, 0, {}},
        {"an id past the processes gets nothing", 5, 9, 2, {}, {}, true, 0, {}},
        {"chunks ignored without sizes", 10, 0, 2, {7}, {}, false, 0, iota(0, 5)},
        {"the range past the archive dropped", 50, 0, 1, {5, 100}, {3, 10}, false, 0, iota(5, 8)},
        {"a range cut at the archive's end", 50, 0, 1, {45}, {10}, false, 0, iota(45, 50)},
        {"a size that wraps is cut at the end", 50, 0, 1, {48}, {huge}, false, 0, iota(48, 50)},
        {"several ranges with prefetch", 50, 0, 1, {0, 20, 47}, {5, 5, 10}, true, 0,
         sorted([] {
             auto v = iota(0, 5);
             for (uint64_t i : iota(20, 25)) v.push_back(i);
             for (uint64_t i : iota(47, 50)) v.push_back(i);
             return v;
         }())},
        {"several ranges without prefetch", 50, 0, 1, {0, 20}, {5, 5}, false, EINVAL, {}},
        {"chunks and sizes of different lengths", 50, 0, 1, {0, 20}, {5}, true, EINVAL, {}},
        {"no range holds a member", 50, 0, 1, {50, 3}, {5, 0}, true, ERANGE, {}},
        {"no processes", 10, 0, 0, {}, {}, false, EINVAL, {}},
        {"a negative process count", 10, 0, -2, {}, {}, true, EINVAL, {}},
        {"a negative id", 10, -1, 3, {}, {}, false, EINVAL, {}},
    };
    std::map<int, zktest::TarImage> images;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        if (!images.count(r.members)) images[r.members] = zktest::write_tar(zktest::numbered_members(r.members, 1, 700));
        zktest::OpenTar t;
        ASSERT_NO_FATAL_FAILURE(zktest::open_image(images[r.members], &t));
        errno = 0;
        auto it = make(t.archive, r.id, r.total, r.chunks, r.sizes, r.prefetch);
        if (r.err) {
            EXPECT_EQ(it, nullptr);
            EXPECT_EQ(errno, r.err);
            it.reset();
            continue;
        }
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->length, r.want.size());
        Drained d = drain(it.get(), images[r.members].members);
        EXPECT_EQ(sorted(d.order), sorted(r.want));
        EXPECT_TRUE(d.errors.empty());
        it.reset();
    }
    EXPECT_EQ(new_tarfile_iterator(nullptr, 0, 1, {}, {}, false, false, nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(images[10], &t));
    // Prefetch without its resources, or without a task to read with.
    EXPECT_EQ(new_tarfile_iterator(t.archive, 0, 1, {}, {}, true, false, executor, pool, work_pool, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(new_tarfile_iterator(t.archive, 0, 1, {}, {}, true, false, executor, nullptr, work_pool, 2), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The shares of every process of a run together hold every member exactly once.
TEST_F(TarIteratorTest, SharesOfAllProcessesAreDisjointAndComplete) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    make_pool(8);
    for (int n : {0, 1, 7, 100, 101}) {
        // An archive of no entries (its end blocks alone) gives every process an empty share.
        zktest::TarImage img =
            zktest::write_tar(n == 0 ? std::vector<TarMember>{} : zktest::numbered_members(n, 0, 300));
        zktest::OpenTar t;
        ASSERT_NO_FATAL_FAILURE(zktest::open_image(img, &t));
        for (int total : {1, 2, 3, 7, 16}) {
            for (bool prefetch : {false, true}) {
                std::vector<uint64_t> all;
                uint64_t lengths = 0;
                for (int id = 0; id < total; id++) {
                    auto it = make(t.archive, id, total, {}, {}, prefetch, 3);
                    ASSERT_NE(it, nullptr);
                    lengths += it->length;
                    Drained d = drain(it.get(), img.members);
                    EXPECT_EQ(d.order.size(), it->length);
                    all.insert(all.end(), d.order.begin(), d.order.end());
                    it.reset();
                }
                EXPECT_EQ(sorted(all), iota(0, uint64_t(n))) << n << " over " << total << " prefetch " << prefetch;
                EXPECT_EQ(lengths, uint64_t(n));
            }
        }
    }
}

// Several ranges pass through the shuffle: the set is the ranges' members, each once; the order
// is not the archive's. A pool of one block has no shuffle buffer: each range stays in order.
TEST_F(TarIteratorTest, ShuffleChangesTheOrderNotTheSet) {
    Watchdog dog;
    std::vector<TarMember> ms = zktest::numbered_members(400, 1, 3000);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    const std::vector<uint64_t> chunks = {0, 100, 200, 300}, sizes = {50, 50, 50, 50};
    std::vector<uint64_t> want;
    for (size_t r = 0; r < chunks.size(); r++) {
        for (uint64_t i : iota(chunks[r], chunks[r] + sizes[r])) want.push_back(i);
    }
    for (int blocks : {64, 1}) {
        SCOPED_TRACE(blocks);
        zktest::LogCapture& log = capture(zelkor::LOG_LEVEL_INFO);
        make_pool(blocks);
        auto it = make(t.archive, 0, 1, chunks, sizes, true, 4);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->length, want.size());
        Drained d = drain(it.get(), ms);
        EXPECT_EQ(sorted(d.order), want);
        // Within each range: ascending unless shuffled.
        std::map<uint64_t, std::vector<uint64_t>> per_range;
        for (uint64_t i : d.order) per_range[i / 100].push_back(i);
        bool all_ascending = true;
        for (auto& kv : per_range) all_ascending = all_ascending && std::is_sorted(kv.second.begin(), kv.second.end());
        if (blocks == 1) {
            EXPECT_TRUE(all_ascending);
            EXPECT_FALSE(log.has("TarFileIterator shuffle started"));
        } else {
            EXPECT_FALSE(all_ascending) << "200 objects through a shuffle of 32 came out in order";
            EXPECT_TRUE(log.has("TarFileIterator need shuffle, set shuffle size 32"));
        }
        // The shuffle task writes its last line after it has handed out the end: only the delete,
        // which waits for the task, orders the line before the look.
        it.reset();
        if (blocks != 1) {
            EXPECT_TRUE(log.has("TarFileIterator shuffle finished [shuffle_count=200]"));
        }
        EXPECT_EQ(pool->available(), pool->total());
        pool->stop();
        pool = nullptr;
    }
}

// Failures become error objects keyed by the member's index: sequentially the same member is
// tried again by the next call (nothing skipped once the archive reads again); a prefetched range
// ends at its failed member. A member larger than a pool block is an error object of ERANGE.
TEST_F(TarIteratorTest, FailuresBecomeErrorObjectsKeyedByTheMember) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    // Each member (header and content) fills one 2 MiB piece of the reader exactly: the reader
    // reads the archive at every member's header.
    std::vector<TarMember> ms = zktest::numbered_members(8, (2 << 20) - 512, 0);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));

    auto it = make(t.archive, 0, 1, {}, {}, false);
    ASSERT_NE(it, nullptr);
    std::vector<uint64_t> got;
    for (int i = 0; i < 2; i++) {
        IDataObject* o = it->next();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->size, (2 << 20) - 512);
        got.push_back(std::stoull(o->label));
        delete o;
    }
    t.file->fail_from = t.file->preads.load() + 1;
    t.file->fail_errno = EIO;
    for (int i = 0; i < 2; i++) {
        IDataObject* o = it->next();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->key, "2");
        EXPECT_EQ(o->size, -EIO);
        EXPECT_EQ(o->label, "failed to open tar file");
        delete o;
    }
    t.file->fail_from = 0;
    Drained rest = drain(it.get(), ms);
    got.insert(got.end(), rest.order.begin(), rest.order.end());
    EXPECT_EQ(got, iota(0, 8)) << "no member lost to the failure";
    it.reset();

    // Prefetch: one range, failing from the third member's piece on.
    make_pool(4, 2 << 20);
    t.file->fail_from = 0;
    t.file->fail_offset = off_t(3) << 20;
    it = make(t.archive, 0, 1, {}, {}, true, 1);
    ASSERT_NE(it, nullptr);
    Drained d = drain(it.get(), ms);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0]->label, "failed to get next tar file");
    EXPECT_EQ(d.errors[0]->key, std::to_string(d.order.size()));
    EXPECT_EQ(d.errors[0]->size, -EIO);
    EXPECT_EQ(d.order, iota(0, d.order.size()));
    EXPECT_EQ(d.order.size(), 2u);
    delete d.errors[0];
    it.reset();
    t.file->fail_offset = -1;
    pool->stop();
    pool = nullptr;

    // Blocks smaller than the members: every member an ERANGE error object, every block back.
    make_pool(2, 4096);
    it = make(t.archive, 0, 1, {}, {}, true, 2);
    ASSERT_NE(it, nullptr);
    d = drain(it.get(), ms);
    EXPECT_TRUE(d.order.empty());
    ASSERT_EQ(d.errors.size(), ms.size());
    std::set<std::string> keys;
    for (IDataObject* e : d.errors) {
        EXPECT_EQ(e->size, -ERANGE);
        EXPECT_EQ(e->label, "tar file size exceed buf size");
        keys.insert(e->key);
        delete e;
    }
    EXPECT_EQ(keys.size(), ms.size());
    it.reset();
}

// The destructor at any point, holding objects (every block, at times) or not, with and without
// the shuffle: it returns, and every block comes home once the held objects go.
TEST_F(TarIteratorTest, TeardownAtRandomPointsGivesEveryBlockBack) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    std::vector<TarMember> ms = zktest::numbered_members(300, 1000, 15000);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    make_pool(6, 16 << 10);
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; round++) {
        const bool shuffle = round % 2 == 1;
        auto it = shuffle ? make(t.archive, 0, 1, {0, 100, 200}, {100, 100, 100}, true, 3)
                                          : make(t.archive, round % 3, 3, {}, {}, true, 4);
        ASSERT_NE(it, nullptr);
        const int take = int(rng() % 12);
        const bool hold = rng() % 2 == 0;  // keep what was taken: up to every block of the pool
        std::vector<IDataObject*> held;
        for (int i = 0; i < take; i++) {
            // next() would wait for a block for ever: the shuffle keeps half the pool.
            const int can_hold = shuffle ? pool->total() - pool->total() / 2 : pool->total();
            if (hold && int(held.size()) == can_hold) break;
            IDataObject* o = it->next();
            if (!o) break;
            EXPECT_GE(o->size, 0);
            if (hold) held.push_back(o);
            else delete o;
        }
        if (rng() % 3 == 0) zelkor::thread_usleep_for(rng() % 2000);
        it.reset();
        EXPECT_EQ(pool->available(), pool->total() - int(held.size())) << "round " << round;
        for (IDataObject* o : held) {
            // Held objects stay whole after the iterator went.
            uint64_t i = std::stoull(o->label);
            EXPECT_TRUE(zktest::object_bytes(o) == ms[i].data);
            delete o;
        }
        EXPECT_EQ(pool->available(), pool->total());
    }
}

// Without include_errors, error objects of ENOENT are skipped; others are handed out, and the
// consumer can copy an object to free its block at once.
TEST_F(TarIteratorTest, CopyFreesTheBlockWhileTheStreamGoesOn) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    std::vector<TarMember> ms = zktest::numbered_members(50, 100, 5000);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    make_pool(2);
    auto it = make(t.archive, 0, 1, {}, {}, true, 2);
    ASSERT_NE(it, nullptr);
    std::vector<IDataObject*> kept;
    while (IDataObject* o = it->next()) kept.push_back(o->copy());  // a pool of 2 would stall otherwise
    ASSERT_EQ(kept.size(), ms.size());
    std::set<uint64_t> seen;
    for (IDataObject* o : kept) {
        uint64_t i = std::stoull(o->label);
        EXPECT_TRUE(seen.insert(i).second);
        EXPECT_TRUE(zktest::object_bytes(o) == ms[i].data);
        delete o;
    }
    it.reset();
}

// The caller holds every block it can, so the range tasks wait in alloc for a block only the
// caller could give back: the destructor cancels those waits instead of waiting for ever.
TEST_F(TarIteratorTest, DeletingWhileTheCallerHoldsEveryBlockReturns) {
    Watchdog dog;
    capture(zelkor::LOG_LEVEL_ERROR);  // the failures' ERROR lines stay out of the output
    std::vector<TarMember> ms = zktest::numbered_members(100, 1000, 3000);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    for (bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle);
        make_pool(4, 16 << 10);
        auto it = shuffle ? make(t.archive, 0, 1, {0, 50}, {50, 50}, true, 2)
                                          : make(t.archive, 0, 1, {}, {}, true, 3);
        ASSERT_NE(it, nullptr);
        std::vector<IDataObject*> held;
        const int can_hold = shuffle ? 2 : 4;
        for (int i = 0; i < can_hold; i++) {
            IDataObject* o = it->next();
            ASSERT_NE(o, nullptr);
            held.push_back(o);
        }
        zelkor::thread_usleep_for(20000);  // the range tasks reach alloc
        it.reset();
        EXPECT_EQ(pool->available(), pool->total() - can_hold);
        for (IDataObject* o : held) delete o;
        EXPECT_EQ(pool->available(), pool->total());
        pool->stop();
        pool = nullptr;
    }
}

// Error objects of ENOENT are skipped (with an ERROR line) unless include_errors is set; the
// stream goes on after them either way.
TEST_F(TarIteratorTest, MissingMembersAreSkippedUnlessErrorsAreIncluded) {
    Watchdog dog;
    std::vector<TarMember> ms = zktest::numbered_members(6, (2 << 20) - 512, 0);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    make_pool(4, 2 << 20);
    // Two ranges of one task each; the second fails at once with ENOENT.
    t.file->fail_offset = off_t(6) << 20;
    t.file->fail_errno = ENOENT;
    for (bool include : {false, true}) {
        SCOPED_TRACE(include);
        zktest::LogCapture& log = capture(zelkor::LOG_LEVEL_ERROR);
        std::unique_ptr<IDataObjectIterator> it(new_tarfile_iterator(t.archive, 0, 1, {0, 3}, {3, 3}, true, include,
                                                                     executor, pool, work_pool, 2));
        ASSERT_NE(it, nullptr);
        Drained d = drain(it.get(), ms);
        EXPECT_EQ(sorted(d.order), iota(0, 3));
        EXPECT_EQ(d.errors.size(), include ? 1u : 0u);
        for (IDataObject* e : d.errors) {
            EXPECT_EQ(e->key, "3");
            EXPECT_EQ(e->size, -ENOENT);
            delete e;
        }
        EXPECT_EQ(log.count("failed to get next object, key: 3, err: No such file or directory, msg: failed to get "
                            "next tar file"),
                  include ? 0 : 1);
        it.reset();
    }
}

std::vector<UriEntry> entries_of(void* iterable) { return *static_cast<std::vector<UriEntry>*>(iterable); }

// A list of member indices read from an archive: members in list order whatever order the reads
// end in, byte-exact, an index the archive lacks an error object in its place; batch get is
// turned off for an archive.
TEST_F(TarIteratorTest, AnIndexListReadsMembersInListOrder) {
    Watchdog dog;
    zktest::LogCapture& log = capture(zelkor::LOG_LEVEL_WARN);
    std::vector<TarMember> ms = zktest::numbered_members(60, 0, 20000);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(zktest::write_tar(ms), &t));
    make_pool(4, 32 << 10);
    std::vector<UriEntry> list;
    std::mt19937 rng(3);
    for (int i = 0; i < 80; i++) list.push_back({"", int64_t(rng() % 60), ""});
    list[17].size = 60;   // one past the last member
    list[40].size = -1;   // no member either
    std::unique_ptr<IDataObjectIterator> it(
        new_py_iterator(nullptr, &list, &entries_of, true, true, executor, pool, work_pool, 8, t.archive, true, 4));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(log.count("PyListIterator enable batch get but source is tar archive, disable batch get"), 1);
    for (size_t k = 0; k < list.size(); k++) {
        IDataObject* o = it->next();
        ASSERT_NE(o, nullptr) << k;
        if (k == 17 || k == 40) {
            EXPECT_EQ(o->key, std::to_string(list[k].size));
            EXPECT_EQ(o->size, -ERANGE);
            EXPECT_EQ(o->label, "failed to open tar file with index '" + std::to_string(list[k].size) + "'");
        } else {
            const TarMember& m = ms[size_t(list[k].size)];
            EXPECT_EQ(o->key, m.path);
            EXPECT_EQ(o->label, std::to_string(list[k].size));
            EXPECT_TRUE(zktest::object_bytes(o) == m.data) << k;
        }
        delete o;
    }
    EXPECT_EQ(it->next(), nullptr);
    it.reset();
    // Without prefetch an entry could only become a ranged-read object, which reaches no member.
    EXPECT_EQ(new_py_iterator(nullptr, &list, &entries_of, false, false, nullptr, nullptr, nullptr, 1, t.archive,
                              false, 4),
              nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace

}  // namespace tar_iterator_test
