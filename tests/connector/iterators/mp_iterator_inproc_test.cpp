// The multi-process iterator as process 0 of one (it serves itself over its socket), against the
// in-process object store: how a listing failure ends the stream, and batch gets; and as a
// process that finds no service to ask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "connector/iterators/mp_iterator.h"
#include "connector/objects/allocator.h"
#include "tests/connector/iterators/iterators_test_util.h"
#include "tests/connector/iterators/mp_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace mp_iterator_inproc_test {

namespace {

using zktest::FakeListFs;

size_t entries_of(const char* dir) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += (void(e), 1);
    return n;
}

class MpInProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_unit = prefetch_unit;
        prefetch_unit = 64 << 10;
    }
    void TearDown() override { prefetch_unit = saved_unit; }
    IDataObjectIterator* listing(bool include_errors, bool batch_get, int batch = 8) {
        return new_mp_iterator(zktest::unique_uuid(), &store, "b", 0, "", 1, include_errors, 32 << 20, 8, 2, false, 0,
                               false, 1, 1, batch_get, batch);
    }
    // Every object's bytes are the store's pattern.
    static void check_bytes(IDataObject* obj) {
        std::vector<char> buf(size_t(obj->size) + 1);
        ASSERT_EQ(obj->readinto(buf.data(), buf.size()), obj->size) << obj->key;
        for (int64_t i = 0; i < obj->size; i++) {
            ASSERT_EQ(uint8_t(buf[size_t(i)]), zktest::FaultFS::byte_at(uint64_t(i))) << obj->key << " at " << i;
        }
    }

    uint64_t saved_unit = 0;
    zktest::MpRunDir run;
    FakeListFs store;
    // Bumped by a test of many rounds after each: the watchdog's limit then holds for one round.
    std::atomic<int> rounds{0};
    zktest::Watchdog dog{60, &rounds};
};

TEST_F(MpInProcTest, AListingFailureComesLastWithOrWithoutIncludeErrors) {
    // The first page of 1000 keys lists, the second fails.
    for (int i = 0; i < 1500; i++) {
        std::string key = "k" + std::to_string(10000 + i);  // in byte order, as a service lists
        store.add("b", key, 100 + uint64_t(i % 50));
        store.listing.push_back({key, 100 + size_t(i % 50)});
    }
    store.fail_page = 1;
    for (bool include_errors : {false, true}) {
        store.pages = 0;
        IDataObjectIterator* it = listing(include_errors, false);
        ASSERT_NE(it, nullptr);
        std::set<std::string> keys;
        IDataObject* failure = nullptr;
        while (IDataObject* obj = it->next()) {
            if (obj->key.empty()) {
                failure = obj;
                break;
            }
            EXPECT_TRUE(keys.insert(obj->key).second);
            check_bytes(obj);
            delete obj;
        }
        // Every object read before the failure was handed out before it.
        EXPECT_EQ(keys.size(), 1000u) << include_errors;
        ASSERT_NE(failure, nullptr) << "the listing failure was swallowed, include_errors " << include_errors;
        EXPECT_EQ(failure->size, -ECONNRESET);
        EXPECT_EQ(failure->label, "failed to list objects");
        delete failure;
        EXPECT_EQ(it->next(), nullptr);
        delete it;
    }
}

// Processes (here: iterators of one uuid with their own ids) share a listing whose first or
// second page fails. Only the one that drew the failure ended with it; the others were told the
// end, a listing cut short taken for a complete one. Each ends with the failure, after the
// objects it got before it.
TEST_F(MpInProcTest, EveryProcessOfAFailedSharedListingEndsWithItsFailure) {
    for (int i = 0; i < 1500; i++) {
        std::string key = "k" + std::to_string(10000 + i);
        store.add("b", key, 100);
        store.listing.push_back({key, 100});
    }
    struct Case {
        const char* why;
        int total;
        int fail_page;
        size_t listed;  // objects listed before the failure
    };
    for (Case c : {Case{"2 processes, the second page fails", 2, 1, 1000},
                   Case{"2 processes, the first page fails", 2, 0, 0},
                   Case{"4 processes, the second page fails", 4, 1, 1000},
                   Case{"4 processes, the first page fails", 4, 0, 0}}) {
        SCOPED_TRACE(c.why);
        store.pages = 0;
        store.fail_page = c.fail_page;
        const std::string uuid = zktest::unique_uuid();
        std::vector<IDataObjectIterator*> its;
        for (int id = 0; id < c.total; id++) {
            // Process 0 goes last, include_errors or not: it only changes how Python hands the
            // failure out, never whether a process gets it.
            its.push_back(new_mp_iterator(uuid, &store, "b", id, "", c.total, id % 2 == 1, 32 << 20, 8, 2, false, 0,
                                          false, 1, 1, false, 8));
            ASSERT_NE(its.back(), nullptr);
        }
        std::set<std::string> keys;
        for (int id = c.total - 1; id >= 0; id--) {
            IDataObject* failure = nullptr;
            while (IDataObject* obj = its[size_t(id)]->next()) {
                if (obj->key.empty()) {
                    failure = obj;
                    break;
                }
                EXPECT_TRUE(keys.insert(obj->key).second) << obj->key;
                delete obj;
            }
            ASSERT_NE(failure, nullptr) << "process " << id << " was told the end of a failed listing";
            EXPECT_EQ(failure->size, -ECONNRESET) << id;
            EXPECT_EQ(failure->label, "failed to list objects") << id;
            delete failure;
            EXPECT_EQ(its[size_t(id)]->next(), nullptr) << id;
        }
        EXPECT_EQ(keys.size(), c.listed);
        for (auto* it : its) delete it;
    }
}

TEST_F(MpInProcTest, BatchGetReadsEveryRecordAndFallsBackForAnotherBucketOrAnOddKey) {
    // Warm-up: the runtime's process-wide threads and descriptors exist before the count.
    delete listing(false, false);
    const size_t fds = entries_of("/proc/self/fd"), threads = entries_of("/proc/self/task");
    std::vector<UriEntry> entries;
    for (int i = 0; i < 30; i++) {
        // Every fifth object lies in another bucket, which a batch of "b" cannot carry; nor can
        // it carry a key that is not UTF-8 (3, 10, 17; 24 is in "c" already).
        const std::string bucket = i % 5 == 4 ? "c" : "b";
        const std::string key = (i % 7 == 3 ? "k\xe9" : "k") + std::to_string(i);
        store.add(bucket, key, 200 + uint64_t(i));
        entries.push_back({"/" + bucket + "/" + key, 200 + i, ""});
    }
    IDataObjectIterator* it = new_mp_iterator(zktest::unique_uuid(), &store, &entries,
                                              [](void* p) { return *static_cast<std::vector<UriEntry>*>(p); }, 0, 1,
                                              false, 32 << 20, 8, 2, 0, true, 8);
    ASSERT_NE(it, nullptr);
    std::set<std::string> keys;
    while (IDataObject* obj = it->next()) {
        EXPECT_GE(obj->size, 0) << obj->key << " " << obj->label;
        if (obj->size >= 0) check_bytes(obj);
        keys.insert(obj->key);
        delete obj;
    }
    EXPECT_EQ(keys.size(), 30u);
    delete it;
    EXPECT_EQ(entries_of("/proc/self/fd"), fds) << "a descriptor leaked";
    // Threads joined just before may stay listed for a moment.
    EXPECT_LE(size_t(zktest::count_os_threads_at_most(int(threads))), threads) << "a thread leaked";
    EXPECT_GT(store.batch_calls.load(), 0);
    for (auto& b : store.batch_buckets) EXPECT_EQ(b, "b");
    int batched = 0;
    for (int n : store.batch_sizes) batched += n;
    EXPECT_EQ(batched, 21);
}

// An iterator deleted as soon as it is made, or after one object, while its fetcher holds a reply:
// the fetcher went on to take a block from the pool the destructor had stopped, which had freed
// itself with every block home (a crash in one round of about fifteen). Each round starts and
// ends an iterator's threads and its service's, which the thread-sanitizer build makes slow (a
// second and more per round on a busy machine): the watchdog's limit holds for each round.
TEST_F(MpInProcTest, DeletedWhileTheFetcherHoldsARepliedBatch) {
    for (int i = 0; i < 40; i++) {
        std::string key = "k" + std::to_string(10000 + i);
        store.add("b", key, 100);
        store.listing.push_back({key, 100});
    }
    for (int round = 0; round < 36; round++) {
        SCOPED_TRACE(round);
        IDataObjectIterator* it = listing(false, round % 3 == 2);
        ASSERT_NE(it, nullptr);
        if (round % 2 == 1) {
            IDataObject* obj = it->next();
            ASSERT_NE(obj, nullptr);
            check_bytes(obj);
            delete obj;
        }
        delete it;
        rounds++;
    }
}

TEST_F(MpInProcTest, BadSettingsFailTheFactory) {
    zktest::LogCapture log;
    struct Case {
        const char* why;
        std::string uuid;
        int id, total, concurrency, batch;
    };
    const std::vector<Case> cases = {
        {"uuid with a slash", "a/b", 0, 1, 8, 8},
        {"id not below total", zktest::unique_uuid(), 1, 1, 8, 8},
        {"negative id", zktest::unique_uuid(), -1, 2, 8, 8},
        {"no concurrency", zktest::unique_uuid(), 0, 1, 0, 8},
        {"batch size 0", zktest::unique_uuid(), 0, 1, 8, 0},
    };
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(new_mp_iterator(c.uuid, &store, "b", c.id, "", c.total, false, 32 << 20, c.concurrency, 2, false, 0,
                                  false, 1, 1, false, c.batch),
                  nullptr)
            << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
    }
    EXPECT_EQ(log.count("failed to init iterator"), int(cases.size()));
}

// A process whose listing has no service at all (process 0 never came, or finished and removed
// its socket before this process first asked) waits about 2 s for it, then ends its stream with a
// failure that says so: ESHUTDOWN, not the ENOENT of the missing socket file, which would read as
// a missing object.
TEST_F(MpInProcTest, AProcessThatFindsNoListServiceEndsWithShutdown) {
    zktest::LogCapture log;
    for (bool stale_file : {false, true}) {
        SCOPED_TRACE(stale_file ? "a socket file nobody listens on" : "no socket file");
        const std::string uuid = zktest::unique_uuid();
        if (stale_file) {
            const int e = zktest::leave_unserved_socket(run.slash() + uuid + ".sock");
            ASSERT_EQ(e, 0) << strerror(e);
        }
        IDataObjectIterator* it = new_mp_iterator(uuid, &store, "b", 1, "", 2, false, 32 << 20, 8, 2, false, 0, false,
                                                  1, 1, false, 8);
        ASSERT_NE(it, nullptr);
        IDataObject* obj = it->next();
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->key, "");
        EXPECT_EQ(obj->size, -ESHUTDOWN);
        EXPECT_NE(obj->label.find("no list service was found"), std::string::npos) << obj->label;
        delete obj;
        EXPECT_EQ(it->next(), nullptr);
        delete it;
    }
    EXPECT_EQ(log.count("no list service was found"), 2);
}

// The client checks the service as the service checks its clients: a socket at the uuid's path
// served by another user is refused before any request is sent.
TEST_F(MpInProcTest, AServiceOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no system python for the service";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to change user";
    ASSERT_EQ(chmod(run.dir().c_str(), 0777), 0);
    const std::string uuid = zktest::unique_uuid();
    const std::string path = run.slash() + uuid + ".sock";
    const std::string script =
        "import os,socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); os.chmod(sys.argv[1],0o777); s.listen()\n"
        "print('ready',flush=True)\n"
        "c,_=s.accept(); data=c.recv(100); print('request', len(data), flush=True); time.sleep(5)\n";
    zktest::Spawned service({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python, "-I",
                             "-c", script, path});
    ASSERT_TRUE(service.read_until("ready", 10000)) << service.output();
    IDataObjectIterator* it = new_mp_iterator(uuid, &store, "b", 1, "", 2, false, 32 << 20, 8, 2, false, 0, false, 1,
                                              1, false, 8);
    ASSERT_NE(it, nullptr);
    IDataObject* obj = it->next();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->key, "");
    EXPECT_EQ(obj->size, -EACCES);
    delete obj;
    EXPECT_EQ(it->next(), nullptr);
    delete it;
    service.read_until("request", 300);
    // The connection closes without a byte sent.
    for (const std::string& l : service.lines("request")) EXPECT_EQ(l, "request 0") << "a request reached it";
}

}  // namespace

}  // namespace mp_iterator_inproc_test
