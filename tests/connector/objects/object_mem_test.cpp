// The in-memory data object: views into its block, the fallback past it, close and copy handing
// the block home, and the factory's reading case over a file system that fails on script.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/support/fault_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace object_mem_test {

namespace {

using zktest::Fault;
using zktest::FaultFS;
using zktest::FsOp;
using zktest::LogCapture;
using zktest::MIB;

using Obj = std::unique_ptr<IDataObject>;
using Buf = std::unique_ptr<IBuffer>;

// The cast gives null for an object of another type, which is how the tests tell a real memory
// object from an error object.
DataObjectMemRO* as_mem(const Obj& o) { return dynamic_cast<DataObjectMemRO*>(o.get()); }

// Each test gets a pool of two 16 MiB blocks and a scripted file system. A block passed to a
// memory object comes back when that object closes, copies or dies; a block that no object took
// must be released by the test, or TearDown's count fails.
class MemObjectTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        VcpuTest::SetUp();
        pool = new_mem_allocator(BLOCK, 2);
        ASSERT_NE(pool, nullptr);
        fs.add("/b/20m", 20 * MIB);
        fs.add("/b/small", 1000);
        fs.add("/b/100", 100);
    }
    void TearDown() override {
        // The test body's locals are destroyed before TearDown runs, so this count also covers
        // blocks that objects hand back in their destructors. It has to come before the pool is
        // stopped.
        EXPECT_EQ(pool->available(), 2) << "every block home";
        pool->stop();
        VcpuTest::TearDown();
    }
    // A pool block holding the first bytes of an object, as a prefetcher leaves it.
    IBuffer* filled_block() {
        IBuffer* b = pool->alloc();
        zktest::fill_pattern(b->data, b->size);
        return b;
    }
    // A block full of an earlier object's bytes.
    IBuffer* dirty_block() {
        IBuffer* b = pool->alloc();
        // The fill differs from the test pattern, so leftover bytes handed out as the object's own
        // fail the is_pattern checks.
        memset(b->data, 0xAA, b->size);
        return b;
    }

    // Smaller than the 20 MiB file on purpose: bytes 0 to 16 MiB come from the block, and the last
    // 4 MiB can come only from the fallback.
    static constexpr uint64_t BLOCK = 16 * MIB;
    MemAllocator* pool = nullptr;
    FaultFS fs;
};

TEST_F(MemObjectTest, ReadsInsideTheBlockAreViews) {
    // With a size and a block given, the factory wraps the block without reading anything. The
    // object now owns the block, so the test must not release it.
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "l", filled_block(), &fs));
    ASSERT_NE(as_mem(o), nullptr);
    uint8_t* block = as_mem(o)->data;
    Buf kib(o->read(1024));
    ASSERT_NE(kib, nullptr);
    EXPECT_EQ(kib->data, block);
    EXPECT_EQ(kib->size, 1024u);
    // The view points into the object's block and does not own it, so it must not be used once the
    // object has given the block up.
    EXPECT_FALSE(kib->owned);
    EXPECT_EQ(kib->release(), -1) << "a view has no pool";
    o->seek(100, 0);
    // The read ends exactly on the block's edge: 100 + (16 MiB - 100) = 16 MiB. That is the
    // longest read from here that can still be a view.
    Buf mid(o->read(16 * MIB - 100));
    EXPECT_EQ(mid->data, block + 100);
    EXPECT_EQ(o->tell(), int64_t(16 * MIB));
    EXPECT_TRUE(fs.calls().empty()) << "no I/O for bytes in the block";
}

TEST_F(MemObjectTest, BytesPastTheBlockComeThroughOneFallbackRead) {
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "l", filled_block(), &fs));
    // The range spans two sources, so no single view can cover it. The result is an owned buffer
    // joining 16 MiB from the block and 4 MiB from the fallback.
    Buf all(o->read(IDataObject::READ_ALL));
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->size, 20 * MIB);
    EXPECT_TRUE(all->owned);
    uint64_t bad = 0;
    // Checking from offset 0 over the whole length also covers the seam at 16 MiB; on a mismatch,
    // bad says where.
    EXPECT_TRUE(zktest::is_pattern(all->data, all->size, 0, &bad)) << bad;
    using P = std::vector<std::pair<int64_t, uint64_t>>;
    EXPECT_EQ(zktest::preads(fs), (P{{16 * MIB, 4 * MIB}}));
    EXPECT_EQ(o->tell(), int64_t(20 * MIB));
    // At the end a read gives an empty buffer, not null. Null is kept for failures, so callers can
    // tell the two apart.
    Buf none(o->read(1));
    EXPECT_EQ(none->size, 0u);
}

// Lines inside the block come from it; past it, from the fallback's block read ahead (a pread
// per block of lines, not per byte), the line across the edge joined whole.
TEST_F(MemObjectTest, LinesPastTheBlockComeFromTheFallbacksBlocks) {
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "l", filled_block(), &fs));
    auto* reader = dynamic_cast<ILineReader*>(o.get());
    ASSERT_NE(reader, nullptr);
    std::string expect;
    uint64_t lines = 0, at = 0;
    for (;;) {
        std::string line;
        // The result is the number of bytes consumed, 0 at the end and negative on failure. It
        // counts the newline that the line itself leaves out, so it cannot be replaced by
        // line.size() when advancing.
        const int64_t used = reader->read_line(&line);
        ASSERT_GE(used, 0);
        if (used == 0) break;
        // The pattern's bytes up to the next "\n", without it.
        expect.clear();
        // The expected line is built from the pattern alone, independent of the object's code. The
        // 20 MiB bound ends the last line if no newline closes it.
        for (uint64_t i = at; i < 20 * MIB && char(FaultFS::byte_at(i)) != '\n'; i++) {
            expect.push_back(char(FaultFS::byte_at(i)));
        }
        ASSERT_EQ(line, expect) << "line " << lines << " at " << at;
        at += uint64_t(used);
        ASSERT_EQ(o->tell(), int64_t(at));
        lines++;
    }
    EXPECT_EQ(at, 20 * MIB);
    // 20 MiB / 512 is 40960, so the loop must have seen more lines than that; this keeps the pread
    // count below from being met by a handful of huge lines.
    EXPECT_GT(lines, 20 * MIB / 512);
    const auto preads = zktest::preads(fs);
    const uint64_t block = DataObjectBasicRO::LINE_BLOCK;
    ASSERT_EQ(preads.size(), 4 * MIB / block);
    for (size_t i = 0; i < preads.size(); i++) {
        // The reads follow on from each other from the block's edge: the first at 16 MiB, the next
        // at 16 MiB + LINE_BLOCK, with no gap, overlap or repeat.
        EXPECT_EQ(preads[i], std::make_pair(int64_t(16 * MIB + i * block), block)) << i;
    }
}

// A fallback that cannot read fails the line as it fails a read: the object takes its failure,
// and the position stays at the line's start.
TEST_F(MemObjectTest, AFailingFallbackFailsTheLine) {
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "l", filled_block(), &fs));
    auto* reader = dynamic_cast<ILineReader*>(o.get());
    ASSERT_NE(reader, nullptr);
    // Starting ten bytes before the edge reaches the crossing line within a few calls; short lines
    // that end inside the block may still succeed first.
    ASSERT_EQ(o->seek(16 * MIB - 10, 0), int64_t(16 * MIB - 10));
    // A failed pread is tried again, up to four attempts in all, so four faults are needed for the
    // failure to reach the caller.
    fs.script(FsOp::PREAD, {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO)});
    std::string line;
    // The loop runs until a call fails. An end of file would leave it too, but then the errno
    // check below would not hold.
    for (int64_t r = 1; r > 0;) {
        line.clear();
        r = reader->read_line(&line);
        if (r < 0) break;
        ASSERT_LT(o->tell(), int64_t(16 * MIB)) << "lines past the block cannot have been read";
    }
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(o->tell(), int64_t(16 * MIB));
    EXPECT_EQ(o->size, -EIO);
    // The position in the label is 16777216, where the fallback's read began, not the start of the
    // line. Only the beginning of the label is compared.
    EXPECT_EQ(o->label.rfind("failed to pread [key=/b/20m][pos=16777216]", 0), 0u) << o->label;
}

TEST_F(MemObjectTest, BoundsTable) {
    for (const zktest::BoundsRow& r : zktest::bounds_rows(1000)) {
        SCOPED_TRACE(r.why);
        Obj o(new_memory_dataobject("/b/small", 1000, "", filled_block(), nullptr));
        // The field is set directly, not through seek, so the row's value reaches read unchanged.
        o->pos = r.pos;
        Buf b(o->read(r.count));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, uint64_t(r.want));
        EXPECT_TRUE(zktest::is_pattern(b->data, b->size, uint64_t(r.pos)));
        // The read above moved the position, so it is put back for readinto to face the same row.
        // Both paths must agree on the count.
        o->pos = r.pos;
        std::vector<uint8_t> dst(1001);
        EXPECT_EQ(o->readinto(dst.data(), r.count), r.want);
        EXPECT_EQ(o->pos, r.pos + r.want);
    }
}

TEST_F(MemObjectTest, PastTheBlockWithoutAFallbackFailsWithEio) {
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "mine", filled_block(), nullptr));
    // Of the 20 bytes asked for next, 10 lie in the block and 10 past it. The call must fail as a
    // whole, not return the 10 it could serve.
    o->seek(16 * MIB - 10, 0);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(o->read(20), nullptr);
    EXPECT_EQ(errno, EIO);
    std::vector<uint8_t> dst(20);
    errno = 0;
    EXPECT_EQ(o->readinto(dst.data(), 20), -1);
    EXPECT_EQ(errno, EIO);
    auto errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    // The numbers follow from the setup: 20 MiB is 20971520, and 16 MiB - 10 is 16777206.
    EXPECT_EQ(errors[0], "basic object is null [key=/b/20m][size=20971520][pos=16777206][count=20][cnt=10]");
    // Unlike a failed fallback read, this failure is not recorded in the object: size, label and
    // position are as they were before the call.
    EXPECT_EQ(o->size, int64_t(20 * MIB)) << "size and label stay";
    EXPECT_EQ(o->label, "mine");
    EXPECT_EQ(o->tell(), int64_t(16 * MIB - 10));
}

// The key may come from outside (a listing, an archive member's path): escaped in the line, so
// that a crafted key cannot end it and forge one of its own.
TEST_F(MemObjectTest, AKeyWithControlBytesForgesNoLine) {
    // After the newline the key imitates a complete ERROR line, so an unescaped key would show up
    // as an extra line in the capture.
    const std::string key = "/b/x\n2026/12/17 00:00:00.000000|ERROR|th=0|forged:line";
    Obj o(new_memory_dataobject(key, 20 * MIB, "", filled_block(), nullptr));
    LogCapture log;
    o->seek(16 * MIB - 10, 0);
    std::vector<uint8_t> dst(20);
    EXPECT_EQ(o->readinto(dst.data(), 20), -1);
    // Exactly at the edge no byte is left in the block, so read_line has to go past it and log its
    // own failure. Together with the readinto above that makes two lines.
    o->seek(16 * MIB, 0);
    std::string line;
    EXPECT_EQ(static_cast<DataObjectMemRO*>(o.get())->read_line(&line), -1);
    ASSERT_EQ(log.lines().size(), 2u) << log.all();
    for (std::string l : log.lines()) {
        l.pop_back();  // the line's own newline
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        // The escaped form is a backslash followed by the letter n, two characters in place of the
        // newline byte.
        EXPECT_NE(l.find("[key=/b/x\\n2026/12/17 00:00:00.000000|ERROR|th=0|forged:line]"), std::string::npos) << l;
    }
}

TEST_F(MemObjectTest, AFailingFallbackFailsTheObjectForGood) {
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "", filled_block(), &fs));
    fs.script(FsOp::PREAD, std::vector<Fault>(4, Fault::fail(ECONNRESET)));
    errno = 0;
    EXPECT_EQ(o->read(IDataObject::READ_ALL), nullptr);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(o->size, -ECONNRESET);
    // The rc value is -1 printed as an unsigned 64-bit number; the count 4194304 is the 4 MiB past
    // the block.
    EXPECT_EQ(o->label, "failed to pread [key=/b/20m][pos=16777216][count=4194304][rc=18446744073709551615]");
    // Bytes in the block are no longer handed out either: Python must not see a silent b"".
    o->seek(0, 0);
    // Clearing errno proves that the second read reports the old failure itself, although its ten
    // bytes lie inside the block.
    errno = 0;
    EXPECT_EQ(o->read(10), nullptr);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(MemObjectTest, CloseHandsTheBlockBackOnceAndLaterReadsFail) {
    Obj o(new_memory_dataobject("/b/small", 1000, "", filled_block(), &fs));
    EXPECT_EQ(pool->available(), 1);
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(pool->available(), 2);
    // A second close succeeds and does nothing. Releasing twice could put one block into the pool
    // two times and hand it to two users.
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(pool->available(), 2) << "released exactly once";
    LogCapture log;
    errno = 0;
    EXPECT_EQ(o->read(1), nullptr);
    EXPECT_EQ(errno, EIO);
    // The size becomes the negated errno, here -EIO, as with other failed objects.
    EXPECT_EQ(o->size, -5);
    EXPECT_EQ(o->label, "invalid buffer");
    EXPECT_EQ(log.errors(), std::vector<std::string>{"invalid buffer"});
    char c;
    EXPECT_EQ(o->readinto(&c, 1), -1);
    // The destructor must notice that close has already given the block back, and not release it
    // again.
    o.reset();
    EXPECT_EQ(pool->available(), 2);
}

TEST_F(MemObjectTest, CopyGivesTheBlockBackAndKeepsTheBytes) {
    Obj o(new_memory_dataobject("/b/small", 1000, "", filled_block(), &fs));
    o->seek(10, 0);
    LogCapture log;
    // copy changes the object in place and returns the same pointer, so the result must not be put
    // into a second owner.
    EXPECT_EQ(o->copy(), o.get());
    // Only the object's 1000 bytes are copied, not the 16 MiB block.
    EXPECT_TRUE(log.has("copy buffer [sz=1000]")) << log.all();
    EXPECT_EQ(pool->available(), 2);
    // The block is someone else's now: scribble on it as its next user would.
    IBuffer* reused = pool->alloc();
    memset(reused->data, 0, reused->size);
    Buf b(o->read(IDataObject::READ_ALL));
    // The position set before the copy survives it: 1000 - 10 leaves 990 bytes, and the pattern
    // continues from offset 10.
    ASSERT_EQ(b->size, 990u);
    EXPECT_TRUE(zktest::is_pattern(b->data, b->size, 10));
    EXPECT_EQ(o->tell(), 1000);
    EXPECT_EQ(o->copy(), o.get()) << "a second copy copies the private buffer again";
    reused->release();
    o->close();
    EXPECT_EQ(o->copy(), o.get()) << "nothing to copy after close";
}

TEST_F(MemObjectTest, SetSizeReachesTheFallback) {
    Obj o(new_memory_dataobject("/b/20m", 20 * MIB, "", filled_block(), &fs));
    // The fallback keeps a size of its own, so both must change together. The full read is then 16
    // MiB from the block and 2 MiB from the fallback.
    o->set_size(18 * MIB);
    EXPECT_EQ(o->size, int64_t(18 * MIB));
    ASSERT_NE(as_mem(o)->fallback, nullptr);
    EXPECT_EQ(as_mem(o)->fallback->size, int64_t(18 * MIB));
    Buf all(o->read(IDataObject::READ_ALL));
    EXPECT_EQ(all->size, 18 * MIB);
}

// Python's size property assigns the field, not set_size: a larger size must not make the rest
// of the block (an earlier object's bytes) pass for this object's, with a fallback or without.
TEST_F(MemObjectTest, ASizeAssignedDirectlyNeverHandsOutTheRestOfTheBlock) {
    for (zelkor::fs::IFileSystem* with : {static_cast<zelkor::fs::IFileSystem*>(&fs),
                                          static_cast<zelkor::fs::IFileSystem*>(nullptr)}) {
        SCOPED_TRACE(with ? "fallback" : "no fallback");
        IBuffer* block = dirty_block();
        // Only bytes 0 to 999 are this object's; the rest of the block still holds the earlier
        // fill.
        zktest::fill_pattern(block->data, 1000);
        Obj o(new_memory_dataobject("/b/small", 1000, "", block, with));
        // The assignment bypasses set_size, so the object has to bound its reads by the bytes it
        // knows are valid in the block, not by this field.
        o->size = 2000;
        errno = 0;
        Buf none(o->read(IDataObject::READ_ALL));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(errno, EIO);
        std::vector<uint8_t> dst(2000);
        // The range 500 to 1500 is half valid and half past the object's bytes, so a partly served
        // read must fail as well.
        o->seek(500, 0);
        errno = 0;
        EXPECT_EQ(o->readinto(dst.data(), 1000), -1);
        EXPECT_EQ(errno, EIO);
        // What is the object's still reads, and a copy keeps that much.
        o->size = 1000;
        LogCapture log;
        EXPECT_EQ(o->copy(), o.get());
        EXPECT_TRUE(log.has("copy buffer [sz=1000]")) << log.all();
        // The private copy holds just the 1000 bytes, so the same bound must hold after the copy
        // as it did for the pool block.
        o->size = 2000;
        o->seek(0, 0);
        EXPECT_EQ(o->readinto(dst.data(), 2000), -1);
        o->size = 1000;
        Buf b(o->read(IDataObject::READ_ALL));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, 1000u);
        EXPECT_TRUE(zktest::is_pattern(b->data, b->size, 0));
    }
}

TEST_F(MemObjectTest, ReadingCaseFillsItsOwnBlockAndLearnsTheSize) {
    LogCapture log;
    // A size of 0 together with a file system selects the reading case: the factory opens the key,
    // reads the data and learns the size. Without a block it makes a buffer of its own.
    Obj o(new_memory_dataobject("/b/100", 0, "l", nullptr, &fs));
    ASSERT_NE(as_mem(o), nullptr);
    EXPECT_EQ(o->size, 100);
    EXPECT_EQ(as_mem(o)->buf->size, prefetch_unit);
    // No allocator means the buffer belongs to no pool, so its release does not touch the pool's
    // count.
    EXPECT_EQ(as_mem(o)->buf->allocator, nullptr);
    ASSERT_NE(as_mem(o)->fallback, nullptr);
    using P = std::vector<std::pair<int64_t, uint64_t>>;
    // The size is not known when the first read is issued, so it asks for the whole buffer. The
    // 100 bytes it gets are complete, and no second read follows.
    EXPECT_EQ(zktest::preads(fs), (P{{0, prefetch_unit}}));
    EXPECT_EQ(fs.count(FsOp::FSTAT), 1);
    EXPECT_EQ(fs.open_files(), 0) << "the factory's file is gone";
    EXPECT_TRUE(log.has("update object size 100")) << log.all();
    Buf b(o->read(IDataObject::READ_ALL));
    ASSERT_EQ(b->size, 100u);
    EXPECT_TRUE(zktest::is_pattern(b->data, 100, 0));
}

// A short first read must not hand out the rest of a block an earlier object left behind.
TEST_F(MemObjectTest, ReadingCaseCompletesAShortBlockOrFails) {
    struct Row {
        const char* why;
        // Outcomes of successive preads. The argument of short_by is the number of bytes
        // delivered: after short_by(300) the next read is {300, 700}, and short_by(200) then leads
        // to {500, 500}.
        std::vector<Fault> faults;
        bool ok;
        // The exact offsets and counts in order. The first successful read asks for the whole
        // block; follow-up reads ask only for what is left of the 1000 bytes.
        std::vector<std::pair<int64_t, uint64_t>> preads;
        // The positive errno; the error object carries it negated in size. A read that keeps
        // coming back empty sets no errno, so it is reported as EIO.
        int err;
        // One warning for each failed attempt that is tried again, so four failures give three. A
        // first read that comes back empty is followed up without a warning.
        int warns;
    } rows[] = {
        {"whole at once", {}, true, {{0, BLOCK}}, 0, 0},
        {"short, then the rest", {Fault::short_by(300)}, true, {{0, BLOCK}, {300, 700}}, 0, 0},
        {"in three pieces", {Fault::short_by(300), Fault::short_by(200)}, true, {{0, BLOCK}, {300, 700}, {500, 500}}, 0, 0},
        {"an empty first read is no end yet", {Fault::short_by(0)}, true, {{0, BLOCK}, {0, 1000}}, 0, 0},
        {"failures then success", {Fault::fail(EIO), Fault::fail(EIO), Fault::short_by(10)}, true,
         {{0, BLOCK}, {0, BLOCK}, {0, BLOCK}, {10, 990}}, 0, 2},
        {"four failures", std::vector<Fault>(4, Fault::fail(ENETDOWN)), false,
         {{0, BLOCK}, {0, BLOCK}, {0, BLOCK}, {0, BLOCK}}, ENETDOWN, 3},
        {"the object shrank under the read",
         {Fault::short_by(300), Fault::short_by(0), Fault::short_by(0), Fault::short_by(0), Fault::short_by(0)}, false,
         {{0, BLOCK}, {300, 700}, {300, 700}, {300, 700}, {300, 700}}, EIO, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        FaultFS f;
        f.add("/b/small", 1000);
        f.script(FsOp::PREAD, r.faults);
        // Stale bytes fill the block beforehand, so any gap left by a short read shows in the
        // pattern check.
        IBuffer* block = dirty_block();
        LogCapture log;
        errno = 0;
        Obj o(new_memory_dataobject("/b/small", 0, "", block, &f));
        // A failed read still yields an object, one that carries the error, not null.
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(zktest::preads(f), r.preads);
        EXPECT_EQ(log.lines(zelkor::LOG_LEVEL_WARN).size(), size_t(r.warns));
        EXPECT_EQ(f.open_files(), 0);
        if (r.ok) {
            ASSERT_NE(as_mem(o), nullptr);
            EXPECT_EQ(o->size, 1000);
            Buf b(o->read(IDataObject::READ_ALL));
            uint64_t bad = 0;
            EXPECT_TRUE(zktest::is_pattern(b->data, 1000, 0, &bad)) << "stale byte at " << bad;
            // The buffer is a view into the block, so it goes before the object that owns the
            // block.
            b.reset();
            o.reset();
            EXPECT_EQ(pool->available(), 2) << "the object gave the block back";
            continue;
        }
        EXPECT_EQ(as_mem(o), nullptr) << "an error object";
        EXPECT_EQ(o->size, -r.err);
        EXPECT_EQ(o->label, "failed to create memory dataobject (read data failed) [key=/b/small]");
        EXPECT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(pool->available(), 1) << "the caller keeps its block";
        block->release();
    }
}

// Every way through the factory, and where the block is afterwards.
TEST_F(MemObjectTest, FactoryTableCountsThePool) {
    enum Result { MEM, ERROR_OBJECT, NONE };
    struct Row {
        const char* why;
        // A value above 0 wraps the given block; 0 asks the factory to read the data itself.
        int64_t size;
        bool block;
        bool with_fs;
        // Used only when fault_err is not 0; in the other rows OPEN is a filler. The open failures
        // come from a key that was never added to the file system.
        FsOp fault_op;
        int fault_err;
        const char* key;
        Result result;
        int err;
        const char* label;
        // One block is out in every row that passes one in, whether the object or the test holds
        // it; a private buffer leaves both free.
        int available_while_alive;  // the pool's free blocks while the result lives
    } rows[] = {
        {"wrap without fs", 1000, true, false, FsOp::OPEN, 0, "/b/small", MEM, 0, "", 1},
        {"wrap with fs", 1000, true, true, FsOp::OPEN, 0, "/b/small", MEM, 0, "", 1},
        {"size without a block", 1000, false, true, FsOp::OPEN, 0, "/b/small", NONE, EINVAL, "", 2},
        {"no size and no fs", 0, true, false, FsOp::OPEN, 0, "/b/small", NONE, EINVAL, "", 1},
        {"reading into a block", 0, true, true, FsOp::OPEN, 0, "/b/small", MEM, 0, "", 1},
        {"reading into a private buffer", 0, false, true, FsOp::OPEN, 0, "/b/small", MEM, 0, "", 2},
        {"open fails", 0, true, true, FsOp::OPEN, 0, "/b/missing", ERROR_OBJECT, ENOENT,
         "failed to open [key=/b/missing]", 1},
        {"open fails, private buffer", 0, false, true, FsOp::OPEN, 0, "/b/missing", ERROR_OBJECT, ENOENT,
         "failed to open [key=/b/missing]", 2},
        {"fstat fails", 0, true, true, FsOp::FSTAT, EACCES, "/b/small", ERROR_OBJECT, EACCES,
         "failed to create memory dataobject (stat failed) [key=/b/small]", 1},
        {"reads fail", 0, true, true, FsOp::PREAD, EIO, "/b/small", ERROR_OBJECT, EIO,
         "failed to create memory dataobject (read data failed) [key=/b/small]", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        FaultFS f;
        f.add("/b/small", 1000);
        // Four faults outlast the retries of a read; with fewer, the "reads fail" row would end in
        // a working object.
        if (r.fault_err) f.script(r.fault_op, std::vector<Fault>(4, Fault::fail(r.fault_err)));
        IBuffer* block = r.block ? filled_block() : nullptr;
        LogCapture log;
        errno = 0;
        // The object is declared after the file system and so destroyed before it, which matters
        // because its fallback may still refer to it.
        Obj o(new_memory_dataobject(r.key, r.size, "", block, r.with_fs ? &f : nullptr));
        EXPECT_EQ(pool->available(), r.available_while_alive);
        switch (r.result) {
            case NONE:
                // Bad arguments give null and errno, while a failed open, fstat or read gives an
                // error object with the key and the reason.
                EXPECT_EQ(o, nullptr);
                EXPECT_EQ(errno, r.err);
                EXPECT_EQ(log.errors(), std::vector<std::string>{"invalid param for new_memory_dataobject"});
                break;
            case ERROR_OBJECT:
                ASSERT_NE(o, nullptr);
                EXPECT_EQ(as_mem(o), nullptr);
                EXPECT_EQ(o->size, -r.err);
                EXPECT_EQ(o->label, r.label);
                EXPECT_EQ(o->key, r.key);
                break;
            case MEM:
                ASSERT_NE(as_mem(o), nullptr);
                EXPECT_EQ(o->size, 1000);
                // The fallback exists whenever a file system was passed, even if the object fits
                // into its block.
                EXPECT_EQ(as_mem(o)->fallback != nullptr, r.with_fs);
                if (r.block) {
                    // The very same block is used, not a copy, so no second block is taken from
                    // the pool.
                    EXPECT_EQ(as_mem(o)->buf, block);
                }
                break;
        }
        // The object goes first, so that a block it owns is back in the pool before the counts
        // below.
        o.reset();
        EXPECT_EQ(f.open_files(), 0);
        if (r.result != MEM && block) {
            EXPECT_EQ(pool->available(), 1) << "a buffer passes only to a memory object";
            block->release();
        }
        EXPECT_EQ(pool->available(), 2);
    }
}

}  // namespace

}  // namespace object_mem_test
