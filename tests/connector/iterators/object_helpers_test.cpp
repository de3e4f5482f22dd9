#include "connector/iterators/object_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/ylog.h"
#include "tests/connector/iterators/iterators_test_util.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace object_helpers_test {

namespace {

using zktest::Fault;
using zktest::FaultFS;
using zktest::FsOp;

constexpr uint64_t BLOCK = 64 << 10;
constexpr int BLOCKS = 4;

// Reads the whole object through readinto and checks it holds the pattern bytes.
void expect_pattern_object(IDataObject* obj, uint64_t size, const std::string& why) {
    ASSERT_EQ(obj->size, int64_t(size)) << why << ": " << obj->label;
    std::vector<uint8_t> got(size + 1);
    obj->seek(0, 0);
    ASSERT_EQ(obj->readinto(got.data(), size + 1), int64_t(size)) << why;
    uint64_t bad = 0;
    EXPECT_TRUE(zktest::is_pattern(got.data(), size, 0, &bad)) << why << ": first wrong byte at " << bad;
}

class WrapTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        VcpuTest::SetUp();
        pool = new_mem_allocator(BLOCK, BLOCKS);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(pool->available(), BLOCKS) << "a block was not handed back";
        pool->stop();
        VcpuTest::TearDown();
    }
    // Fills a block with bytes no object has, so that a stale byte handed out shows.
    IBuffer* dirty_block() {
        IBuffer* b = pool->alloc();
        memset(b->data, 0xEE, b->size);
        return b;
    }
    MemAllocator* pool = nullptr;
    FaultFS fs;
    FaultFS fallback;
};

TEST_F(WrapTest, BlockHoldsOnlyObjectBytesWhateverSizeOrReadsSay) {
    struct Case {
        const char* why;
        uint64_t real;                  // the object's size on the file system
        int64_t listed;                 // the size the caller names
        std::vector<Fault> preads;      // scripted reads
        bool ioctl_size_known;          // whether the file believes the listed size
    };
    const Case cases[] = {
        {"listed size smaller than the real one", 5000, 100, {}, false},
        {"unknown size", 5000, 0, {}, false},
        {"first read cut short", 40000, 0, {Fault::short_by(1000)}, false},
        {"listed size right, read cut short twice", 40000, 40000, {Fault::short_by(10), Fault::short_by(5)}, false},
        {"one failed read, then fine", 3000, 3000, {Fault::fail(EIO)}, false},
        {"object larger than the block", BLOCK * 3 + 7, 0, {}, false},
    };
    for (const Case& c : cases) {
        fs.add("/b/k", c.real);
        fallback.add("/b/k", c.real);
        fs.set_ioctl_size_known(c.ioctl_size_known);
        fs.script(FsOp::PREAD, c.preads);
        IDataObject* obj = new_dataobject_wrap(&fs, &fallback, dirty_block(), "/b/k", "lbl", c.listed);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->key, "/b/k");
        EXPECT_EQ(obj->label, "lbl");
        expect_pattern_object(obj, c.real, c.why);
        // Nothing beyond the block without the fallback being there.
        auto* mem = dynamic_cast<DataObjectMemRO*>(obj);
        ASSERT_NE(mem, nullptr) << c.why;
        EXPECT_EQ(mem->fallback != nullptr, c.real > BLOCK) << c.why;
        EXPECT_EQ(fs.open_files(), 0) << c.why;
        delete obj;
        EXPECT_EQ(pool->available(), BLOCKS) << c.why;
    }
}

TEST_F(WrapTest, FailuresGiveErrorObjectsAndTheBlockBack) {
    struct Case {
        const char* why;
        FsOp op;
        std::vector<Fault> faults;
        int err;
        const char* label;
    };
    const Case cases[] = {
        {"open fails", FsOp::OPEN, {Fault::fail(ENOENT)}, ENOENT, "failed to open object"},
        {"four reads fail", FsOp::PREAD, {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(ETIMEDOUT)},
         ETIMEDOUT, "failed to read object"},
        {"fstat fails", FsOp::FSTAT, {Fault::fail(EACCES)}, EACCES, "failed to stat object"},
        {"another size than the file was told: not asked again", FsOp::PREAD, {Fault::fail(EBADMSG)}, EBADMSG,
         "failed to read object"},
        {"object ends before its size, four times",
         FsOp::PREAD,
         {Fault::short_by(10), Fault::short_by(0), Fault::short_by(0), Fault::short_by(0), Fault::short_by(0)},
         EIO,
         "failed to read object"},
    };
    for (const Case& c : cases) {
        fs.add("/b/k", 30000);
        fs.clear_log();
        fs.script(c.op, c.faults);
        zktest::LogCapture log;
        IDataObject* obj = new_dataobject_wrap(&fs, &fallback, dirty_block(), "/b/k", "lbl", 0);
        ASSERT_NE(obj, nullptr) << c.why;
        EXPECT_EQ(obj->key, "/b/k") << c.why;
        EXPECT_EQ(obj->size, -c.err) << c.why;
        EXPECT_EQ(obj->label, c.label) << c.why;
        EXPECT_EQ(pool->available(), BLOCKS) << c.why << ": the block must be home before the object goes";
        EXPECT_EQ(fs.open_files(), 0) << c.why;
        EXPECT_EQ(log.errors().size(), 1u) << c.why << "\n" << log.all();
        if (c.err == EBADMSG) {
            EXPECT_EQ(fs.count(FsOp::PREAD), 1) << c.why;
            EXPECT_EQ(log.count("failed to pread, retry "), 0) << c.why;
        }
        delete obj;
        fs.script(c.op, {});
    }
}

TEST_F(WrapTest, FailedReadsAreRetriedFourTimesInAll) {
    fs.add("/b/k", 1000);
    fs.script(FsOp::PREAD, {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO)});
    zktest::LogCapture log;
    IDataObject* obj = new_dataobject_wrap(&fs, &fallback, dirty_block(), "/b/k", "", 1000);
    expect_pattern_object(obj, 1000, "three failures, fourth try");
    EXPECT_EQ(log.count("failed to pread, retry "), 3);
    EXPECT_EQ(fs.count(FsOp::PREAD), 4);
    // The listed size went to the file, sparing a metadata request; then the file is asked,
    // without a request of its own, which version it read. This one knows no checksum, as a local
    // file does not, and its fstat told no identity: it is asked once more with the size cleared,
    // and told the size again.
    auto ioctls = fs.calls(FsOp::IOCTL);
    EXPECT_EQ(ioctls.size(), 4u);
    const std::vector<std::pair<uint64_t, int64_t>> want = {{zelkor::fs::IOCTL_SET_SIZE, 1000},
                                                            {zelkor::fs::IOCTL_KNOWN_CRC64ECMA, 0},
                                                            {zelkor::fs::IOCTL_SET_SIZE, 0},
                                                            {zelkor::fs::IOCTL_SET_SIZE, 1000}};
    for (size_t i = 0; i < std::min(ioctls.size(), want.size()); i++) {
        EXPECT_EQ(ioctls[i].count, want[i].first) << i;
        EXPECT_EQ(ioctls[i].offset, want[i].second) << i;
    }
    EXPECT_EQ(fs.count(FsOp::FSTAT), 2);
    delete obj;
}

TEST_F(WrapTest, AnEmptyObjectIsValidAndHoldsNoBlock) {
    fs.add("/b/empty", 0);
    IDataObject* obj = new_dataobject_wrap(&fs, &fallback, dirty_block(), "/b/empty", "l", 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->size, 0);
    EXPECT_EQ(obj->err(), 0);
    EXPECT_EQ(pool->available(), BLOCKS) << "an empty object keeps no block";
    char c;
    EXPECT_EQ(obj->readinto(&c, 1), 0);
    IBuffer* b = obj->read(IDataObject::READ_ALL);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 0u);
    zktest::give_back(b);
    delete obj;
}

// Both ways of filling a block from a listing tell the pool the listed size first, so that a
// large object lands in huge pages and a small one backs only its own: a listed 3 MiB object
// fills its first 2 MiB span whole and half of the second, so both are huge pages; one of
// 16 KiB backs its 4 pages. An unknown size announces nothing.
class BlockPreparationTest : public zktest::VcpuTest {};

TEST_F(BlockPreparationTest, AListedSizeIsAnnouncedToThePoolBeforeTheBlockIsFilled) {
    if (std::string why = zktest::huge_pages_unusable(); !why.empty()) GTEST_SKIP() << why;
    constexpr uint64_t KIB = 1 << 10, MIB = 1 << 20, UNIT = 8 * MIB;
    struct Case {
        const char* why;
        uint64_t real;
        int64_t listed;
        bool batch;        // filled by a batch request rather than a read of its own
        int64_t resident;  // bytes of the block backed afterwards
    };
    const Case cases[] = {
        {"a small object, read alone", 16 * KIB, 16 * KIB, false, 16 * KIB},
        {"a large object, read alone", 3 * MIB, 3 * MIB, false, 4 * MIB},
        {"a large object of unknown size, read alone", 3 * MIB, 0, false, 3 * MIB},
        {"a small object in a batch", 16 * KIB, 16 * KIB, true, 16 * KIB},
        {"a large object in a batch", 3 * MIB, 3 * MIB, true, 4 * MIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MemAllocator* pool = nullptr;
        IBuffer* b = zktest::one_block_pool(UNIT, &pool);
        ASSERT_NE(b, nullptr);
        uint8_t* const data = b->data;
        FaultFS fs;
        fs.add("/b/k", c.real);
        IDataObject* obj = nullptr;
        if (c.batch) {
            FileSystem::BatchReadRequest req;
            ASSERT_EQ(fill_batch_request(&req, "k", "/b/k", c.listed, "", b, nullptr), c.real);
            zktest::fill_pattern(reinterpret_cast<uint8_t*>(req.buffer), c.real);  // as the reply lands
            obj = dynamic_cast<IDataObject*>(req.target);
        } else {
            obj = new_dataobject_wrap(&fs, nullptr, b, "/b/k", "", c.listed);
            ASSERT_NE(obj, nullptr);
            expect_pattern_object(obj, c.real, c.why);
        }
        EXPECT_EQ(zktest::resident_bytes(data, UNIT), c.resident);
        delete obj;
        EXPECT_EQ(pool->available(), 1);
        pool->stop();
    }
}

// Batch get.
class BatchTest : public WrapTest {
protected:
    // Requests for keys k0..k{n-1} of bucket "bk", each with an in-memory target over a dirty
    // block, whose fallback reads `store`.
    std::vector<FileSystem::BatchReadRequest> requests(int n, int64_t listed) {
        std::vector<FileSystem::BatchReadRequest> reqs(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            IBuffer* b = dirty_block();
            auto& r = reqs[size_t(i)];
            r.key = "k" + std::to_string(i);
            r.size = listed;
            r.count = listed > 0 && uint64_t(listed) <= b->size ? listed : int64_t(b->size);
            r.buffer = reinterpret_cast<char*>(b->data);
            r.target = new_memory_dataobject("/bk/" + r.key, r.count, "", b, &store);
        }
        return reqs;
    }
    zktest::FakeListFs store;
};

// The records a failed call left without an answer fail with the first call's cause (a host that
// does not resolve is EHOSTUNREACH here as on every other read path), whatever the retries meet.
TEST_F(BatchTest, FourFailedCallsTurnEveryRequestIntoAnErrorObject) {
    const struct {
        const char* why;
        std::deque<int> script;  // errno of each call
        int err;
    } cases[] = {
        {"the same failure each time", {ECONNRESET, ECONNRESET, ECONNRESET, ECONNRESET}, ECONNRESET},
        {"a host that does not resolve, then other failures", {EHOSTUNREACH, EIO, ETIMEDOUT, ECONNRESET}, EHOSTUNREACH},
        {"an I/O error first", {EIO, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH}, EIO},
    };
    for (int i = 0; i < 3; i++) store.add("bk", "k" + std::to_string(i), 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        store.batch_calls = 0;
        store.batch_script = c.script;
        auto reqs = requests(3, 100);
        reqs[1].res = -EACCES;  // a record that had its own answer before the call failed
        zktest::LogCapture log;
        batch_read_wrap(&store, reqs.data(), 3, "bk");
        EXPECT_EQ(store.batch_calls.load(), 4);
        EXPECT_EQ(log.count("failed to batch read objects, retry "), 3);
        EXPECT_EQ(log.count("[retry=2]") + log.count("[retry=1]") + log.count("[retry=0]"), 3);
        EXPECT_EQ(log.count("failed to batch read objects after retries"), 1);
        const int64_t want[] = {-c.err, -EACCES, -c.err};
        for (int i = 0; i < 3; i++) {
            auto* obj = dynamic_cast<IDataObject*>(reqs[size_t(i)].target);
            ASSERT_NE(obj, nullptr);
            EXPECT_EQ(obj->size, want[i]) << i;
            EXPECT_EQ(obj->key, "/bk/k" + std::to_string(i)) << "the error object keeps the object's path";
            EXPECT_EQ(obj->label, "failed to batch read object");
            delete reqs[size_t(i)].target;
        }
    }
}

TEST_F(BatchTest, RetriedCallSucceedsAndSizesAreCorrectedAndCompleted) {
    store.add("bk", "k0", 100);     // listed 300: larger than real
    store.add("bk", "k1", 30000);   // listed 300: smaller than real, answer cut at the count
    store.add("bk", "k2", 0);       // empty
    store.add("bk", "k3", 20000);   // the service's answer comes back short
    store.short_answer["k3"] = 50;
    store.files.add("/bk/k0", 100);
    store.batch_script = {EIO, EIO, EIO};
    auto reqs = requests(4, 300);
    reqs[3].count = int64_t(BLOCK);
    zktest::LogCapture log;
    batch_read_wrap(&store, reqs.data(), 4, "bk");
    EXPECT_EQ(store.batch_calls.load(), 4);
    EXPECT_EQ(log.count("failed to batch read objects after retries"), 0);
    const uint64_t sizes[] = {100, 30000, 0, 20000};
    for (int i = 0; i < 4; i++) {
        auto* obj = dynamic_cast<IDataObject*>(reqs[size_t(i)].target);
        ASSERT_NE(obj, nullptr);
        expect_pattern_object(obj, sizes[i], "k" + std::to_string(i));
    }
    EXPECT_EQ(pool->available(), BLOCKS - 3) << "the empty object gave its block back";
    // The rest of an object is read from the version batch get answered with: the fallback that
    // completed k3 told its file the checksum the answer reported.
    for (int i : {0, 1, 3}) {
        auto* mem = dynamic_cast<DataObjectMemRO*>(reqs[size_t(i)].target);
        ASSERT_TRUE(mem && mem->fallback) << i;
        EXPECT_EQ(mem->fallback->expected.crc64ecma, zktest::FakeListFs::crc_of("k" + std::to_string(i))) << i;
    }
    bool told = false;
    for (const auto& c : store.files.calls(FsOp::IOCTL)) {
        told |= c.path == "/bk/k3" && c.count == uint64_t(zelkor::fs::IOCTL_EXPECT_CRC64ECMA);
    }
    EXPECT_TRUE(told);
    for (auto& r : reqs) delete r.target;
}

TEST_F(BatchTest, AFailedRecordBecomesAnErrorObjectWithItsResult) {
    store.add("bk", "k0", 10);
    store.add("bk", "k1", 10);
    store.batch_fail["k1"] = ENOENT;
    auto reqs = requests(2, 10);
    batch_read_wrap(&store, reqs.data(), 2, "bk");
    auto* ok = dynamic_cast<IDataObject*>(reqs[0].target);
    auto* bad = dynamic_cast<IDataObject*>(reqs[1].target);
    expect_pattern_object(ok, 10, "k0");
    EXPECT_EQ(bad->size, -ENOENT);
    EXPECT_EQ(bad->key, "/bk/k1");
    EXPECT_EQ(pool->available(), BLOCKS - 1) << "the failed record's block went home";
    for (auto& r : reqs) delete r.target;
}

}  // namespace

}  // namespace object_helpers_test
