#include "connector/iterators/listing_iterator.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/ylog.h"
#include "tests/connector/iterators/iterators_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace listing_iterator_test {

namespace {

using zktest::FakeListFs;
using zktest::Watchdog;

struct Got {
    std::string key;
    int64_t size;
};

// Every object up to the end, the listing-failure object included; then checks that the end
// stays and is decided by the iterator alone: two more next() calls give null although an object
// was pushed into its ring after the end, so neither looked at the ring (where a wait for a
// producer that has finished, with or without a timer, would have found it), and neither made a
// further list request (`requests`, when given, counts them). No clock: a loaded processor may
// hold any call up for longer than a wait the code would make.
std::vector<Got> take_all(IDataObjectIterator* it, const std::atomic<int>* requests = nullptr) {
    std::vector<Got> out;
    while (IDataObject* o = it->next()) {
        out.push_back({o->key, o->size});
        delete o;
    }
    const int asked = requests ? requests->load() : 0;
    // One for each call, so that a fault fails here rather than hanging; teardown deletes them.
    for (int i = 0; i < 2; i++) it->push(new_basic_dataobject("/after/the/end", 1, "", nullptr));
    for (int i = 0; i < 2; i++) {
        IDataObject* o = it->next();
        EXPECT_EQ(o, nullptr) << "the end went back to the ring: " << (o ? o->key : std::string());
        delete o;
    }
    if (requests) {
        EXPECT_EQ(requests->load(), asked) << "the end asked the store again";
    }
    return out;
}

class ZebListTest : public zktest::VcpuTest {
protected:
    FakeListFs store;
};

TEST_F(ZebListTest, PagesOfAThousandBecomeObjectsWithoutDirectoriesOrEmptyObjects) {
    Watchdog dog;
    std::vector<Got> want;
    for (int i = 0; i < 2600; i++) {
        std::string key = "a/" + std::to_string(100000 + i);
        size_t size = size_t(i % 97);
        if (i % 50 == 0) key += "/";  // a directory placeholder
        store.listing.push_back({key, size});
        if (size != 0 && key.back() != '/') want.push_back({"/bk/" + key, int64_t(size)});
    }
    store.listing.push_back({"a/b", 5});
    want.push_back({"/bk/a/b", 5});
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "a/", false, 16, 1);
    ASSERT_NE(it, nullptr);
    std::vector<Got> got = take_all(it, &store.pages);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].key, want[i].key) << i;
        ASSERT_EQ(got[i].size, want[i].size) << i;
    }
    EXPECT_EQ(store.pages.load(), 3);
    EXPECT_TRUE(store.files.calls().empty()) << "a listing reads no object";
    delete it;
    EXPECT_EQ(log.count("zeb list objects finished"), 1);
    EXPECT_EQ(log.count("[list_count=" + std::to_string(want.size()) + "][list_from_zeb_count=" +
                        std::to_string(want.size()) + "]"),
              1)
        << log.all();
}

TEST_F(ZebListTest, APrefixWithoutObjectsEndsAtOnce) {
    Watchdog dog;
    store.listing.push_back({"other/x", 3});
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "none/", false, 16, 1);
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(take_all(it, &store.pages).empty());
    delete it;
}

TEST_F(ZebListTest, AFailedThirdPageHandsOutTwoPagesThenTheFailure) {
    Watchdog dog;
    // Keys in byte order, as a service lists them.
    for (int i = 0; i < 3500; i++) store.listing.push_back({"k" + std::to_string(10000 + i), 1});
    store.fail_page = 2;
    store.fail_errno = ECONNRESET;
    zktest::LogCapture log;
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", false, 16, 1);
    ASSERT_NE(it, nullptr);
    std::vector<Got> got = take_all(it, &store.pages);
    ASSERT_EQ(got.size(), 2001u);
    EXPECT_EQ(got[1999].key, "/bk/k11999");
    EXPECT_EQ(got[2000].key, "");
    EXPECT_EQ(got[2000].size, -ECONNRESET);
    delete it;
    EXPECT_EQ(log.count("failed to list objects"), 1);
    EXPECT_EQ(log.count("list error, break"), 1);
}

// A service that hands out the first page again under the same token would make the iterator hand
// out the same objects for ever: the listing fails with EIO after the page that repeats.
TEST_F(ZebListTest, AListingThatDoesNotAdvanceEndsWithTheFailureObject) {
    Watchdog dog;
    for (int i = 0; i < 1500; i++) store.listing.push_back({"k" + std::to_string(10000 + i), 1});
    store.stuck_token = "same";
    zktest::LogCapture log;
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", false, 16, 1);
    ASSERT_NE(it, nullptr);
    std::vector<Got> got = take_all(it, &store.pages);
    ASSERT_EQ(got.size(), 1001u);
    EXPECT_EQ(got[999].key, "/bk/k10999");
    EXPECT_EQ(got[1000].key, "");
    EXPECT_EQ(got[1000].size, -EIO);
    EXPECT_EQ(store.pages.load(), 2);
    delete it;
    EXPECT_GE(log.count("the listing does not advance"), 1) << log.all();
}

TEST_F(ZebListTest, TheFailureObjectCarriesTheLabelAndEioForABadErrno) {
    Watchdog dog;
    store.listing.push_back({"k", 1});
    store.fail_page = 0;
    store.fail_errno = 0;  // a list call that failed without saying why
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", false, 16, 1);
    IDataObject* o = it->next();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->key, "");
    EXPECT_EQ(o->size, -EIO);
    EXPECT_EQ(o->label, "failed to list objects");
    delete o;
    EXPECT_EQ(it->next(), nullptr);
    delete it;
}

TEST_F(ZebListTest, DeletingWhileTheListingWaitsOnAFullRingReturnsAndDeletesEverything) {
    Watchdog dog;
    for (int i = 0; i < 40000; i++) store.listing.push_back({"k" + std::to_string(100000 + i), 1});
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", false, 16, 1);
    ASSERT_NE(it, nullptr);
    IDataObject* first = it->next();
    ASSERT_NE(first, nullptr);
    delete first;
    // The listing fills the ring and then sleeps inside a page.
    ASSERT_TRUE(zktest::run_until([&] { return store.callbacks.load() > int(ItemRing::SLOTS) + 1; }));
    zelkor::thread_usleep(zelkor::deadline_after(30000));
    const int pages_before = store.pages.load();
    auto t0 = std::chrono::steady_clock::now();
    delete it;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_LE(store.pages.load(), pages_before + 1) << "the listing stops after the page in progress";
    // Everything the listing made was either handed out or deleted by the drains.
    std::string done;
    for (const std::string& l : log.lines()) {
        if (l.find("destruct ZebListIterator done") != std::string::npos) done = l;
    }
    size_t p = done.find("[list_from_zeb_count=");
    ASSERT_NE(p, std::string::npos) << log.all();
    uint64_t made = std::stoull(done.substr(p + 21));
    // The drains also take the end marker, when one was pushed.
    uint64_t drained = zktest::drained_count(log.lines());
    EXPECT_TRUE(drained + 1 == made || drained + 1 == made + 1) << drained << " " << made;
}

// A parallel lister that hands out its entries, or fails, as told.
class FakeFastList final : public ZebFastList {
public:
    static inline std::vector<FakeListFs::Entry> entries;
    static inline int fail_errno = 0;
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> stops{0};
    static inline std::atomic<int> deleted{0};
    static inline int32_t threads_seen = 0, workers_seen = 0;
    static inline bool endless = false;  // keeps listing until stopped

    ~FakeFastList() override { deleted++; }
    int32_t list_objects(FileSystem::ListObjectsCallback cb, int64_t) override {
        for (size_t i = 0; !stop_.load(); i++) {
            if (i >= entries.size()) {
                if (!endless) break;
                zktest::nap_us(100);
                continue;
            }
            cb(entries[i].key, entries[i].size, 0, false);
        }
        if (fail_errno) {
            zelkor::set_errno(fail_errno);
            return -1;
        }
        return 0;
    }
    int32_t stop() override {
        stops++;
        stop_.store(true);
        return 0;
    }
    static ZebFastList* make(FileSystem::ZEBListFs*, std::string, std::string, int32_t threads, int32_t workers) {
        made++;
        threads_seen = threads;
        workers_seen = workers;
        return new FakeFastList;
    }
    static ZebFastList* cannot_start(FileSystem::ZEBListFs*, std::string, std::string, int32_t, int32_t) {
        zelkor::set_errno(EMFILE);
        return nullptr;
    }

private:
    std::atomic<bool> stop_{false};
};

class FastListTest : public ZebListTest {
protected:
    void SetUp() override {
        ZebListTest::SetUp();
        FakeFastList::entries.clear();
        FakeFastList::fail_errno = 0;
        FakeFastList::made = 0;
        FakeFastList::stops = 0;
        FakeFastList::deleted = 0;
        FakeFastList::endless = false;
    }
};

TEST_F(FastListTest, EntriesOfTheParallelListerBecomeObjects) {
    Watchdog dog;
    FakeFastList::entries = {{"x/1", 4}, {"x/", 0}, {"x/2", 0}, {"x/3", 9}};
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "x/", true, 64, 4, &FakeFastList::make);
    ASSERT_NE(it, nullptr);
    std::vector<Got> got = take_all(it, &store.pages);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, "/bk/x/1");
    EXPECT_EQ(got[1].key, "/bk/x/3");
    EXPECT_EQ(FakeFastList::threads_seen, 4);
    EXPECT_EQ(FakeFastList::workers_seen, 16);
    EXPECT_EQ(store.pages.load(), 0) << "no page listing beside the parallel one";
    delete it;
    EXPECT_EQ(FakeFastList::deleted.load(), 1);
}

TEST_F(FastListTest, AListerThatCannotStartReportsAFailedListing) {
    struct Case {
        const char* why;
        ZebFastListFactory factory;
        int err;
    };
    const Case cases[] = {
        {"the factory fails", &FakeFastList::cannot_start, EMFILE},
    };
    for (const Case& c : cases) {
        Watchdog dog;
        zktest::LogCapture log;
        IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", true, 16, 1, c.factory);
        ASSERT_NE(it, nullptr) << c.why;
        std::vector<Got> got = take_all(it, &store.pages);
        ASSERT_EQ(got.size(), 1u) << c.why;
        EXPECT_EQ(got[0].key, "");
        EXPECT_EQ(got[0].size, -c.err) << c.why;
        delete it;
        EXPECT_EQ(log.count("failed to initialize fast list"), 1) << c.why;
        EXPECT_EQ(log.count("failed to fast list objects"), 1) << c.why;
    }
}

TEST_F(FastListTest, AFailedParallelListingEndsWithTheFailureObject) {
    Watchdog dog;
    FakeFastList::entries = {{"a", 1}, {"b", 2}};
    FakeFastList::fail_errno = ETIMEDOUT;
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", true, 16, 1, &FakeFastList::make);
    std::vector<Got> got = take_all(it, &store.pages);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].size, -ETIMEDOUT);
    delete it;
}

TEST_F(FastListTest, DeletingStopsARunningParallelLister) {
    Watchdog dog;
    FakeFastList::entries = {{"a", 1}};
    FakeFastList::endless = true;
    IDataObjectIterator* it = new_zeb_iterator(&store, &store.files, "bk", "", true, 16, 1, &FakeFastList::make);
    ASSERT_TRUE(zktest::run_until([&] { return FakeFastList::made.load() == 1; }));
    delete it;
    EXPECT_GE(FakeFastList::stops.load(), 1);
    EXPECT_EQ(FakeFastList::deleted.load(), 1);
}

TEST(ZebListFactory, ANullListFileSystemIsRefused) {
    EXPECT_EQ(new_zeb_iterator(nullptr, nullptr, "b", "", false, 16, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Local directory walk.
class LocalListTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        VcpuTest::SetUp();
        char tmpl[] = "/tmp/zk-iter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        VcpuTest::TearDown();
    }
    void file(const std::string& rel, size_t size) {
        std::string p = root + "/" + rel;
        std::filesystem::create_directories(p.substr(0, p.rfind('/')));
        std::ofstream(p) << std::string(size, 'x');
    }
    std::string root;
};

TEST_F(LocalListTest, EveryRegularFileIsListedEmptyOnesIncluded) {
    Watchdog dog;
    std::map<std::string, int64_t> want;
    for (int i = 0; i < 30; i++) {
        std::string rel = (i % 3 ? "sub/" : "") + std::string(i % 5 ? "" : "deep/er/") + "f" + std::to_string(i);
        file(rel, size_t(i % 4));
        want[root + "/" + rel] = i % 4;
    }
    ASSERT_EQ(symlink((root + "/f1").c_str(), (root + "/link").c_str()), 0);  // links are not followed
    // The dataset names the directory "/" bucket "/" prefix: a trailing "/" must not double up.
    IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, root + "/");
    ASSERT_NE(it, nullptr);
    std::map<std::string, int64_t> got;
    for (const Got& g : take_all(it)) got[g.key] = g.size;
    EXPECT_EQ(got, want);
    delete it;
}

TEST_F(LocalListTest, ADirectoryThatCannotBeOpenedReportsAFailedListing) {
    file("plain", 3);
    struct Case {
        std::string dir;
        int err;
    };
    const Case cases[] = {{root + "/missing", ENOENT}, {root + "/plain", ENOTDIR}};
    for (const Case& c : cases) {
        Watchdog dog;
        zktest::LogCapture log;
        IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, c.dir);
        ASSERT_NE(it, nullptr);
        std::vector<Got> got = take_all(it);
        ASSERT_EQ(got.size(), 1u) << c.dir;
        EXPECT_EQ(got[0].key, "");
        EXPECT_EQ(got[0].size, -c.err) << c.dir;
        delete it;
        EXPECT_EQ(log.count("failed to walk directory: " + c.dir), 1);
    }
}

// The walk hands files over in batches: every file listed before a failure still comes, in walk
// order, before the failure object. The failure is a name whose path does not fit (ENAMETOOLONG)
// among a hundred short ones, so that it falls after at least one whole batch in most orders.
TEST_F(LocalListTest, FilesListedBeforeAFailureComeBeforeTheFailureObject) {
    Watchdog dog;
    std::string deep;
    for (int level = 0; level < 4; level++) deep += "/" + std::string(200, 'a' + level);
    const std::string long_name(230, 'x');
    for (int i = 0; i < 100; i++) file(deep.substr(1) + "/f" + std::to_string(i), size_t(i % 3));
    file(deep.substr(1) + "/" + long_name, 1);
    const std::string dir = root + deep;
    ASSERT_GT(dir.size() + 1 + long_name.size(), 1023u);
    ASSERT_LT(dir.size() + 5, 1023u);
    // The walk meets the names in readdir order, which is the same for a second reader of the
    // unchanged directory.
    std::vector<Got> want;
    {
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (name == long_name) break;
            want.push_back({dir + "/" + name, int64_t(std::stoi(name.substr(1)) % 3)});
        }
        closedir(d);
    }
    IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, root);
    ASSERT_NE(it, nullptr);
    std::vector<Got> got = take_all(it);
    delete it;
    ASSERT_EQ(got.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].key, want[i].key) << i;
        EXPECT_EQ(got[i].size, want[i].size) << i;
    }
    EXPECT_EQ(got.back().key, "");
    EXPECT_EQ(got.back().size, -ENAMETOOLONG);
}

// A ".." after a symbolic link is the parent of where the link leads: the names handed out must
// reach the files the walk found, not the same names beside the link. The two files have one size,
// so a wrong name would read the other file's bytes without any size check noticing.
TEST_F(LocalListTest, DotDotAfterALinkNamesTheFilesTheWalkFound) {
    file("real/f", 3);
    file("top/f", 3);
    std::filesystem::create_directories(root + "/real/sub");
    std::filesystem::create_directories(root + "/top/dir");
    ASSERT_EQ(symlink((root + "/real/sub").c_str(), (root + "/top/link").c_str()), 0);
    struct stat real {}, top {};
    ASSERT_EQ(stat((root + "/real/f").c_str(), &real), 0);
    ASSERT_EQ(stat((root + "/top/f").c_str(), &top), 0);
    struct Case {
        std::string prefix;
        std::string key;  // the one file listed
        ino_t ino;        // the file that key must reach
    };
    const Case cases[] = {
        {"/top/link/..", root + "/top/link/../f", real.st_ino},
        {"/top/./link//../", root + "/top/link/../f", real.st_ino},
        {"/top/link/../sub/..", root + "/top/link/../sub/../f", real.st_ino},
        {"/top/dir/..", root + "/top/f", top.st_ino},  // no link: resolved as before
        {"/top/link/../../top", root + "/top/link/../../top/f", top.st_ino},
    };
    for (const Case& c : cases) {
        Watchdog dog;
        IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, root + c.prefix);
        ASSERT_NE(it, nullptr);
        std::vector<Got> got = take_all(it);
        delete it;
        ASSERT_EQ(got.size(), 1u) << c.prefix;
        EXPECT_EQ(got[0].key, c.key) << c.prefix;
        EXPECT_EQ(got[0].size, 3) << c.prefix;
        struct stat st {};
        ASSERT_EQ(stat(got[0].key.c_str(), &st), 0) << got[0].key;
        EXPECT_EQ(st.st_ino, c.ino) << c.prefix << " listed " << got[0].key;
    }
}

TEST_F(LocalListTest, DeletingMidWalkReturnsAndLeavesNoThread) {
    Watchdog dog;
    for (int i = 0; i < 300; i++) file("d" + std::to_string(i % 7) + "/f" + std::to_string(i), 1);
    const int threads = zktest::count_os_threads();
    IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, root);
    IDataObject* o = it->next();
    ASSERT_NE(o, nullptr);
    delete o;
    delete it;
    EXPECT_LE(zktest::count_os_threads_at_most(threads), threads);
}

}  // namespace

}  // namespace listing_iterator_test
