// The ranged-read data object over a file system that fails, shortens and slows its calls on
// script, over the executor-forwarding file system, and over real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/common/exec_fs.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_basic.h"
#include "connector/zebfs/endpoint.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/fs/object-file.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "tests/connector/common/posix_fs.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/support/fault_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace object_basic_test {

namespace {

using zktest::Fault;
using zktest::FaultFS;
using zktest::FsOp;
using zktest::LogCapture;
using zktest::MIB;

using Obj = std::unique_ptr<DataObjectBasicRO>;
using Buf = std::unique_ptr<IBuffer>;

// Tests share one scripted file system holding a 10-byte object and a 100 MiB one, whose bytes
// follow a pattern computed from their offset. Objects keep a plain pointer to fs; they are locals
// of the test body, so they are gone before the fixture and its fs are destroyed.
class BasicObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs.add("/b/k", 10);
        fs.add("/b/big", 100 * MIB);
    }
    // A size of 0 stands for "unknown" and makes the object ask fstat at its first use that needs
    // the size; another size is taken as given.
    Obj open(const char* key, int64_t size) { return Obj(new_basic_dataobject(key, size, "lbl", &fs)); }

    FaultFS fs;
};

// Creation, a seek from the start, tell and copy are answered from the object's own fields. The
// open waits until something needs the file.
TEST_F(BasicObjectTest, NothingHappensBeforeTheFirstRead) {
    Obj o = open("/b/k", 10);
    EXPECT_EQ(o->seek(4, 0), 4);
    EXPECT_EQ(o->tell(), 4);
    EXPECT_EQ(o->copy(), o.get());
    EXPECT_TRUE(fs.calls().empty());
    EXPECT_EQ(o->file, nullptr);
    EXPECT_EQ(o->key, "/b/k");
    EXPECT_EQ(o->label, "lbl");
}

TEST_F(BasicObjectTest, AKnownSizeGoesToTheFileAndSkipsFstat) {
    Obj o = open("/b/k", 10);
    char buf[4];
    ASSERT_EQ(o->readinto(buf, 4), 4);
    auto ioctls = fs.calls(FsOp::IOCTL);
    ASSERT_EQ(ioctls.size(), 1u);
    // For an ioctl, the log entry holds the request in count and the size passed in offset.
    EXPECT_EQ(ioctls[0].count, uint64_t(zelkor::fs::IOCTL_SET_SIZE));
    EXPECT_EQ(ioctls[0].offset, 10);
    EXPECT_EQ(fs.count(FsOp::FSTAT), 0);
    EXPECT_TRUE(zktest::is_pattern(reinterpret_cast<uint8_t*>(buf), 4, 0));
}

TEST_F(BasicObjectTest, AFileThatRefusesTheSizeStillReads) {
    // The file declines to take the size. The object must still clamp the read with its own 10,
    // and must not treat the refusal as an open failure.
    fs.set_ioctl_size_known(false);
    Obj o = open("/b/k", 10);
    Buf b(o->read(IDataObject::READ_ALL));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 10u);
    EXPECT_EQ(o->size, 10);
}

TEST_F(BasicObjectTest, AnUnknownSizeIsLearntFromFstat) {
    LogCapture log;
    Obj o = open("/b/k", 0);
    char buf[1];
    // A count of 0 still goes through the open and the size lookup, which gives a caller a way to
    // learn the size without fetching data.
    EXPECT_EQ(o->readinto(buf, 0), 0) << "a zero-byte read still opens the object";
    EXPECT_EQ(o->size, 10);
    EXPECT_EQ(fs.count(FsOp::OPEN), 1);
    EXPECT_EQ(fs.count(FsOp::FSTAT), 1);
    // The fake answers fstat as the store does (no inode): the size it gave is told back, for
    // the file to hold against its first read.
    EXPECT_EQ(fs.count(FsOp::IOCTL), 1);
    EXPECT_EQ(fs.count(FsOp::PREAD), 0);
    EXPECT_TRUE(log.has("stat zeb: [key=/b/k][size=10]")) << log.all();
}

TEST_F(BasicObjectTest, ReadsToTheEndThenNothing) {
    Obj o = open("/b/k", 10);
    Buf all(o->read(IDataObject::READ_ALL));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->size, 10u);
    EXPECT_TRUE(all->owned);
    EXPECT_TRUE(zktest::is_pattern(all->data, 10, 0));
    EXPECT_EQ(o->tell(), 10);
    // At the end the result is an empty buffer, not null. Null is kept for failures, so a caller
    // can tell the end from an error.
    Buf none(o->read(IDataObject::READ_ALL));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->size, 0u);
    char c;
    EXPECT_EQ(o->readinto(&c, 1), 0);
    // The two reads at the end are answered from pos and size, without asking the file.
    EXPECT_EQ(fs.count(FsOp::PREAD), 1);
}

TEST_F(BasicObjectTest, BoundsTable) {
    // A row gives a position, a count and the number of bytes expected after clamping to the 10
    // bytes of the object.
    for (const zktest::BoundsRow& r : zktest::bounds_rows(10)) {
        SCOPED_TRACE(r.why);
        fs.clear_log();
        Obj o = open("/b/k", 10);
        o->pos = r.pos;
        // Sixteen bytes leave room behind a full 10-byte read, so the byte just after the result
        // still lies in the vector and shows an overrun by losing its 0xee.
        std::vector<uint8_t> dst(16, 0xee);
        EXPECT_EQ(o->readinto(dst.data(), r.count), r.want);
        EXPECT_EQ(o->pos, r.pos + r.want);
        EXPECT_TRUE(zktest::is_pattern(dst.data(), uint64_t(r.want), uint64_t(r.pos)));
        EXPECT_EQ(dst[size_t(r.want)], 0xee) << "nothing written past the clamped count";
        // Counted before the read() below adds a pread of its own. A request that clamps to
        // nothing must not reach the file.
        EXPECT_EQ(fs.count(FsOp::PREAD), r.want > 0 ? 1 : 0);

        // readinto moved the position, so it is put back to give read() the same starting point.
        o->pos = r.pos;
        Buf b(o->read(r.count));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, uint64_t(r.want));
        EXPECT_TRUE(zktest::is_pattern(b->data, b->size, uint64_t(r.pos)));
    }
}

TEST_F(BasicObjectTest, ALargeReadGoesIn32MiBPiecesInOrder) {
    Obj o = open("/b/big", 100 * MIB);
    Buf b(o->read(IDataObject::READ_ALL));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size, 100 * MIB);
    using P = std::vector<std::pair<int64_t, uint64_t>>;
    // Each pair is an offset and a count: three pieces of 32 MiB and a last one of 100 - 96 = 4
    // MiB, issued one after the other.
    EXPECT_EQ(zktest::preads(fs), (P{{0, 32 * MIB}, {32 * MIB, 32 * MIB}, {64 * MIB, 32 * MIB}, {96 * MIB, 4 * MIB}}));
    uint64_t bad = 0;
    EXPECT_TRUE(zktest::is_pattern(b->data, b->size, 0, &bad)) << "first wrong byte at " << bad;
}

// Each piece is tried 4 times in all, whole and at once; short pieces count as failures.
TEST_F(BasicObjectTest, RetryTable) {
    // warns counts the retries, not the tries: the last failure is logged as an error instead, so
    // four failed tries give 3 warnings. short_by(n) makes the call return n bytes, which is why
    // the last short piece shows rc=5. A return of -1 is printed as an unsigned 64-bit number,
    // 18446744073709551615. EBADMSG ends the read at the first try, with no warning.
    struct Row {
        const char* why;
        std::vector<Fault> faults;
        bool ok;
        int err;             // errno after a failure
        const char* rc;      // the label's last result
        int warns;
    } rows[] = {
        {"two failures, then the bytes", {Fault::fail(EIO), Fault::fail(ECONNRESET)}, true, 0, "", 2},
        {"three failures still succeed", {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO)}, true, 0, "", 3},
        {"a short piece is retried whole", {Fault::short_by(3)}, true, 0, "", 1},
        {"four failures", {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(ETIMEDOUT)}, false,
         ETIMEDOUT, "18446744073709551615", 3},
        {"four short pieces", {Fault::short_by(3), Fault::short_by(0), Fault::fail(EIO), Fault::short_by(5)}, false,
         EIO, "5", 3},
        {"an object of another size than the file was told is not asked again", {Fault::fail(EBADMSG)}, false,
         EBADMSG, "18446744073709551615", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        FaultFS f;
        f.add("/b/k", 10);
        f.script(FsOp::PREAD, r.faults);
        Obj o(new_basic_dataobject("/b/k", 10, "", &f));
        // From position 2, a count of 8 ends exactly at the size of 10, so clamping changes
        // nothing and each try must be the pair (2, 8). A retry that resumed after 5 bytes would
        // show up as (7, 3).
        o->pos = 2;
        LogCapture log;
        std::vector<uint8_t> dst(8);
        errno = 0;
        int64_t got = o->readinto(dst.data(), 8);
        EXPECT_EQ(log.lines(zelkor::LOG_LEVEL_WARN).size(), size_t(r.warns));
        for (auto& p : zktest::preads(f)) EXPECT_EQ(p, (std::pair<int64_t, uint64_t>{2, 8})) << "retried whole";
        if (r.ok) {
            EXPECT_EQ(got, 8);
            EXPECT_TRUE(zktest::is_pattern(dst.data(), 8, 2));
            EXPECT_EQ(o->pos, 10);
            EXPECT_EQ(o->size, 10);
            EXPECT_TRUE(log.errors().empty());
            // The number in the message is the retries left after this one, so it counts down from
            // 2. With one warning there is no second entry to index.
            if (r.warns >= 2) {
                auto warns = log.messages(zelkor::LOG_LEVEL_WARN);
                EXPECT_EQ(warns[0].rfind("failed to pread, retry 2, offset 2, count 8, ret ", 0), 0u) << warns[0];
                EXPECT_EQ(warns[1].rfind("failed to pread, retry 1, offset 2, count 8, ret ", 0), 0u) << warns[1];
            }
            continue;
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(o->pos, 2) << "a failed read leaves the position";
        // The failure is kept in the size as minus the errno, which is what err() and later reads
        // go by.
        EXPECT_EQ(o->size, -r.err);
        std::string label = std::string("failed to pread [key=/b/k][pos=2][count=8][rc=") + r.rc + "]";
        EXPECT_EQ(o->label, label);
        EXPECT_EQ(o->error_msg(), label);
        auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        // The log line is the label followed by the errno, so a prefix check covers both without
        // depending on the system's text for the error.
        EXPECT_EQ(errors[0].rfind(label + " errno=" + std::to_string(r.err) + "(", 0), 0u) << errors[0];
        // One pread per warning, plus the last one that was logged as an error.
        EXPECT_EQ(zktest::preads(f).size(), size_t(r.warns) + 1);
        auto warns = log.messages(zelkor::LOG_LEVEL_WARN);
        ASSERT_EQ(warns.size(), size_t(r.warns));
        for (int i = 0; i < r.warns; i++) {
            // For i = 0, 1, 2 this expects "retry 2", "retry 1", "retry 0".
            std::string head = "failed to pread, retry " + std::to_string(2 - i) + ", offset 2, count 8, ret ";
            EXPECT_EQ(warns[size_t(i)].rfind(head, 0), 0u) << warns[size_t(i)];
        }
    }
}

TEST_F(BasicObjectTest, AFailureInALaterPieceKeepsTheEarlierBytesAndThePosition) {
    fs.add("/b/40", 40 * MIB);
    Obj o = open("/b/40", 40 * MIB);
    o->pos = 1;
    // slow(0) stands for a call that succeeds without delay and lets the first 32 MiB piece
    // through. The four failures then use up all tries of the second piece.
    fs.script(FsOp::PREAD, {Fault::slow(0), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO)});
    std::vector<uint8_t> dst(40 * MIB);
    EXPECT_EQ(o->readinto(dst.data(), dst.size()), -1);
    EXPECT_EQ(o->pos, 1);
    EXPECT_TRUE(zktest::is_pattern(dst.data(), 32 * MIB, 1));
    // The label names the whole request, not the piece that failed: position 1 and 40 * 1048576 -
    // 1 = 41943039 bytes. The failing piece itself began 32 MiB further on.
    EXPECT_EQ(o->label, "failed to pread [key=/b/40][pos=1][count=41943039][rc=18446744073709551615]");
}

// A failed read must not let a later read hand Python an empty result as if at the end.
TEST_F(BasicObjectTest, AFailedObjectStaysFailedWithoutFurtherIo) {
    Obj o = open("/b/k", 10);
    // The script holds just the four tries of the first read. A later read that did reach the file
    // would succeed, and so be noticed.
    fs.script(FsOp::PREAD, std::vector<Fault>(4, Fault::fail(EREMOTEIO)));
    char buf[10];
    ASSERT_EQ(o->readinto(buf, 10), -1);
    ASSERT_EQ(o->size, -EREMOTEIO);
    std::string label = o->label;
    int preads = fs.count(FsOp::PREAD);
    for (int round = 0; round < 2; round++) {
        errno = 0;
        EXPECT_EQ(o->readinto(buf, 10), -1);
        EXPECT_EQ(errno, EREMOTEIO);
        errno = 0;
        EXPECT_EQ(o->read(IDataObject::READ_ALL), nullptr);
        EXPECT_EQ(errno, EREMOTEIO);
        // For a healthy object, close followed by a read opens the file again. Here the failure is
        // held in the size, which close leaves alone, so the next round must fail without a second
        // open.
        o->close();  // not even a fresh open
    }
    EXPECT_EQ(fs.count(FsOp::PREAD), preads);
    EXPECT_EQ(fs.count(FsOp::OPEN), 1);
    EXPECT_EQ(o->label, label) << "the first failure's text stays";
}

TEST_F(BasicObjectTest, OpenAndStatFailuresMarkTheObject) {
    // The first row needs no scripted fault, as the file system has no such key and answers ENOENT
    // itself. The fstat row passes size 0, because a known size would skip fstat.
    struct Row {
        const char* why;
        const char* key;
        int64_t size;
        FsOp op;
        int err;
        const char* label;
    } rows[] = {
        {"missing key", "/b/missing", 10, FsOp::OPEN, ENOENT, "failed to open [key=/b/missing]"},
        {"open refused", "/b/k", 10, FsOp::OPEN, EACCES, "failed to open [key=/b/k]"},
        {"fstat fails", "/b/k", 0, FsOp::FSTAT, ECONNREFUSED, "failed to stat [key=/b/k]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        FaultFS f;
        f.add("/b/k", 10);
        // Each fault is scripted once: open and fstat are not retried as pread is, so a single
        // failure is enough to fail the object.
        if (r.err != ENOENT) f.script(r.op, {Fault::fail(r.err)});
        Obj o(new_basic_dataobject(r.key, r.size, "", &f));
        LogCapture log;
        errno = 0;
        EXPECT_EQ(o->read(5), nullptr);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(o->size, -r.err);
        EXPECT_EQ(o->label, r.label);
        auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(std::string(r.label) + " errno=" + std::to_string(r.err) + "(", 0), 0u) << errors[0];
        EXPECT_EQ(f.count(FsOp::PREAD), 0);
        if (r.op == FsOp::FSTAT) {
            EXPECT_EQ(f.open_files(), 1) << "the file stays open until close";
        }
        // Deleting the object must also close a file that was opened before fstat failed.
        o.reset();
        EXPECT_EQ(f.open_files(), 0);
    }
}

TEST_F(BasicObjectTest, CloseIsRepeatableAndAReadAfterItOpensAgain) {
    Obj o = open("/b/k", 10);
    char buf[3];
    ASSERT_EQ(o->readinto(buf, 3), 3);
    EXPECT_EQ(fs.open_files(), 1);
    EXPECT_EQ(o->close(), 0);
    // The second close finds no open file and still returns 0, so callers need not track whether
    // they closed already.
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(fs.open_files(), 0);
    ASSERT_EQ(o->readinto(buf, 3), 3);
    // The position survives the close: the first read took bytes 0 to 2, and the one after the
    // reopen continues at byte 3.
    EXPECT_TRUE(zktest::is_pattern(reinterpret_cast<uint8_t*>(buf), 3, 3));
    EXPECT_EQ(fs.count(FsOp::OPEN), 2);
    o.reset();
    EXPECT_EQ(fs.open_files(), 0) << "deletion closes";
}

// A seek from the end of an object whose size is not known yet opens it and learns the size
// first, as lseek counts from what fstat says; it never counts from the 0 that stands for
// "unknown". A known size costs nothing, and an object that cannot be opened fails the seek.
TEST_F(BasicObjectTest, SeekFromTheEndLearnsAnUnknownSize) {
    // The expected position is the real size plus the offset, 10 - 4 = 6, whether the size was
    // given or learnt. For the missing object the open is counted as tried, but fstat is not
    // reached.
    struct Row {
        const char* why;
        const char* key;
        int64_t size;  // given at creation
        int64_t offset;
        int64_t want;  // the new position, or -1
        int err;       // errno when it fails
        int opens, fstats;
    } rows[] = {
        {"unknown size, to the end", "/b/k", 0, 0, 10, 0, 1, 1},
        {"unknown size, back from the end", "/b/k", 0, -4, 6, 0, 1, 1},
        {"known size: no I/O", "/b/k", 10, -4, 6, 0, 0, 0},
        {"unknown size of a missing object", "/b/missing", 0, 0, -1, ENOENT, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // The rows share the fixture's file system, so its log is emptied to make the counts below
        // belong to this row.
        fs.clear_log();
        Obj o = open(r.key, r.size);
        errno = 0;
        EXPECT_EQ(o->seek(r.offset, 2), r.want);
        // Successful rows expect 0, so the open and fstat behind a seek must not leave a stray
        // errno.
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(fs.count(FsOp::OPEN), r.opens);
        EXPECT_EQ(fs.count(FsOp::FSTAT), r.fstats);
        EXPECT_EQ(fs.count(FsOp::PREAD), 0) << "a seek reads nothing";
        if (r.want < 0) {
            EXPECT_EQ(o->tell(), 0) << "the position stays";
            EXPECT_EQ(o->size, -r.err) << "failed as a read would have failed";
            continue;
        }
        EXPECT_EQ(o->size, 10);
        EXPECT_EQ(o->tell(), r.want);
        Buf tail(o->read(IDataObject::READ_ALL));
        ASSERT_NE(tail, nullptr);
        EXPECT_EQ(tail->size, uint64_t(10 - r.want));
        EXPECT_TRUE(zktest::is_pattern(tail->data, tail->size, uint64_t(r.want)));
        // With an unknown size the seek has opened the file already and the read adds nothing;
        // with a known size the seek opened nothing and the read does it. Both come to one open.
        EXPECT_EQ(fs.count(FsOp::OPEN), std::max(r.opens, 1)) << "the seek's open serves the reads";
    }
}

// A wrapped object answers fstat with its size, learnt first when it was not known yet (the tar
// reader looks for an archive's end through it).
TEST_F(BasicObjectTest, AWrappedObjectOfUnknownSizeStatsItsRealSize) {
    Obj o = open("/b/k", 0);
    // A position other than 0 shows whether the size lookup below puts it back.
    ASSERT_EQ(o->seek(3, 0), 3);
    // o is declared before the wrapper and so outlives it; the unique_ptr goes on owning the
    // object.
    ObjectWrapFile f(o.get(), false);
    struct stat st {};
    ASSERT_EQ(f.fstat(&st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(o->tell(), 3) << "the position is restored";
    Obj missing = open("/b/missing", 0);
    ObjectWrapFile g(missing.get(), false);
    errno = 0;
    // The object has to be opened to learn its size, so the errno of the failed open comes out
    // through fstat.
    EXPECT_EQ(g.fstat(&st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The lines of the FaultFS pattern of an object of `n` bytes ("\n" once in 256 bytes or so).
std::vector<std::string> pattern_lines(uint64_t n) {
    // Starts with one empty line, so that the first byte has a line to go to.
    std::vector<std::string> lines(1);
    for (uint64_t i = 0; i < n; i++) {
        char c = char(FaultFS::byte_at(i));
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    // A "\n" as the last byte ends a line but begins none. "ab\n" is split into "ab" and "", and
    // the "" is dropped, as read_line reports the end there and not an empty line.
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

// Lines come from a block read ahead: a pread per block, not per byte or per line, with every
// line exact across block boundaries, and the position just after each line.
TEST_F(BasicObjectTest, LinesComeFromABlockReadAhead) {
    // The size is not a whole number of KiB, so the last block ends in the middle of one.
    const uint64_t n = 300 * 1024 + 318;
    fs.add("/b/lines", n);
    const std::vector<std::string> want = pattern_lines(n);
    ASSERT_GT(want.size(), 1000u);
    // The lines and the preads must be the same whether the size is learnt from fstat or given.
    for (int64_t size : {int64_t(0), int64_t(n)}) {
        SCOPED_TRACE(size);
        fs.clear_log();
        Obj o = open("/b/lines", size);
        std::vector<std::string> got;
        for (;;) {
            std::string line;
            const int64_t before = o->tell();
            const int64_t used = o->read_line(&line);
            ASSERT_GE(used, 0);
            // An empty line returns 1 because its "\n" is counted, so 0 means the end and the loop
            // does not stop early at an empty line.
            if (used == 0) break;
            // tell() counts the bytes of the lines handed out, not the block already fetched ahead
            // of them.
            EXPECT_EQ(o->tell(), before + used);
            got.push_back(line);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(o->tell(), int64_t(n));
        auto preads = fs.calls(FsOp::PREAD);
        // The division rounds up to count a partly filled last block: 10 bytes in blocks of 4
        // would give (10 + 3) / 4 = 3.
        EXPECT_EQ(preads.size(), (n + DataObjectBasicRO::LINE_BLOCK - 1) / DataObjectBasicRO::LINE_BLOCK);
        for (size_t i = 0; i < preads.size(); i++) {
            // Each block starts where the one before ended, so a line that crosses a boundary is
            // joined in memory and its start is not fetched again.
            EXPECT_EQ(preads[i].offset, int64_t(i * DataObjectBasicRO::LINE_BLOCK)) << i;
        }
    }
}

// Any other read or seek drops the block: what it sees is the position a line left, and its
// bytes come from the file; the next line reads a block again from there.
TEST_F(BasicObjectTest, LinesAndOtherReadsShareThePosition) {
    const uint64_t n = 4000;
    fs.add("/b/lines", n);
    const std::vector<std::string> want = pattern_lines(n);
    Obj o = open("/b/lines", 0);
    std::string first;
    // One more than the text, for the "\n" that read_line consumes but does not return.
    ASSERT_EQ(o->read_line(&first), int64_t(want[0].size() + 1));
    EXPECT_EQ(first, want[0]);
    const int64_t at = o->tell();
    uint8_t buf[8];
    ASSERT_EQ(o->readinto(buf, 8), 8);
    EXPECT_TRUE(zktest::is_pattern(buf, 8, uint64_t(at)));
    std::string rest;
    ASSERT_GT(o->read_line(&rest), 0);
    // readinto took the first 8 bytes of the second line, so the next line is what remains of it.
    EXPECT_EQ(rest, want[1].substr(8));
    EXPECT_EQ(o->seek(0, 0), 0);
    std::string again;
    ASSERT_GT(o->read_line(&again), 0);
    EXPECT_EQ(again, want[0]);
    auto preads = fs.calls(FsOp::PREAD);
    // The order of the four preads shows that the block is dropped each time: without that, the
    // second and third could have been served from memory.
    ASSERT_EQ(preads.size(), 4u) << "block, readinto, block after it, block after the seek";
    EXPECT_EQ(preads[0].offset, 0);
    EXPECT_EQ(preads[1].offset, at);
    EXPECT_EQ(preads[2].offset, at + 8);
    EXPECT_EQ(preads[3].offset, 0);
    // A size lowered under the block (Python's size property) ends the lines there.
    o->size = int64_t(want[0].size()) + 3;
    // The size is now the first line's length plus 3. The line and its "\n" take length + 1, which
    // leaves 2 bytes for the next line.
    EXPECT_EQ(o->seek(0, 0), 0);
    std::string a, b;
    ASSERT_EQ(o->read_line(&a), int64_t(want[0].size()) + 1);
    // A last line cut off by the size has no "\n", so the count is just its 2 bytes.
    EXPECT_EQ(o->read_line(&b), 2);
    EXPECT_EQ(b, want[1].substr(0, 2));
    std::string none;
    EXPECT_EQ(o->read_line(&none), 0);
    EXPECT_EQ(none, "");
}

// A block that cannot be read fails the line as a read fails: the object is marked failed, the
// position stays at the line's start, and later lines fail at once.
TEST_F(BasicObjectTest, AFailedBlockFailsTheLine) {
    fs.add("/b/lines", 200000);
    Obj o = open("/b/lines", 0);
    std::string line;
    // Loads the first block before the faults are scripted, so that they hit the second block and
    // not the first.
    ASSERT_GT(o->read_line(&line), 0);
    // The next lines lie in the first block until it runs out; the second block fails.
    fs.script(FsOp::PREAD, {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO)});
    int64_t start = 0, r = 0;
    LogCapture log;
    for (;;) {
        line.clear();
        // Noted before each call, because after the failure the position is compared with the
        // start of the line that failed.
        start = o->tell();
        r = o->read_line(&line);
        if (r <= 0) break;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(o->tell(), start);
    EXPECT_LT(start, int64_t(2 * DataObjectBasicRO::LINE_BLOCK));
    // After the failure, line still holds the part taken from the first block. Its start plus that
    // length must reach the end of the block, which proves the failure came from crossing into the
    // next one.
    EXPECT_GE(start + int64_t(line.size()), int64_t(DataObjectBasicRO::LINE_BLOCK)) << "the line ran into block 2";
    EXPECT_EQ(o->size, -EIO);
    // The label gives the offset and count of the block that could not be read, while tell() stays
    // at the start of the line.
    EXPECT_EQ(o->label.rfind("failed to pread [key=/b/lines][pos=" + std::to_string(DataObjectBasicRO::LINE_BLOCK) +
                                 "][count=" + std::to_string(DataObjectBasicRO::LINE_BLOCK) + "]",
                             0),
              0u)
        << o->label;
    const int preads = fs.count(FsOp::PREAD);
    errno = 0;
    EXPECT_EQ(o->read_line(&line), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs.count(FsOp::PREAD), preads) << "a failed object reads nothing more";
}

// Lines longer than the block, empty lines and the end, from a real file.
TEST(BasicObjectLines, LongAndEmptyLinesAndTheEnd) {
    char tmpl[] = "/tmp/zk-lines-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array and is copied into dir
    // after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // A line of three blocks and 7 bytes touches at least four blocks wherever it starts, so it
    // has to be put together from several reads.
    const std::string longest(3 * DataObjectBasicRO::LINE_BLOCK + 7, 'L');
    const std::string text = "ab\n\n" + longest + "\n\n\nlast";
    int fd = ::open((dir + "/obj").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    zktest::PosixFS pfs(dir);
    Obj o(new_basic_dataobject("obj", 0, "", &pfs));
    struct Want {
        std::string line;
        int64_t used;  // bytes consumed: the "\n" counts, so an empty line is 1 and the end 0
    } wants[] = {{"ab", 3}, {"", 1}, {longest, int64_t(longest.size()) + 1}, {"", 1}, {"", 1}, {"last", 4},
                 {"", 0}, {"", 0}};
    // The end is asked for twice, as reading at the end must go on returning 0 with an empty line.
    for (const Want& w : wants) {
        std::string line;
        EXPECT_EQ(o->read_line(&line), w.used);
        EXPECT_EQ(line, w.line);
    }
    // The counts add up to the whole text: 3 + 1 + (L + 1) + 1 + 1 + 4 = L + 11, where L is the
    // length of the long line.
    EXPECT_EQ(o->tell(), int64_t(text.size()));
    o.reset();
    // The file is removed first, since rmdir refuses a directory that is not empty.
    unlink((dir + "/obj").c_str());
    rmdir(dir.c_str());
}

// A path names no object when it is empty or all "/", and on the object store also when it
// names a bucket alone; a key that begins with "/" is a key, and on other file systems "/NAME"
// is a file at the root.
TEST(ObjectPaths, WhatNamesNoObjectDependsOnTheFileSystem) {
    FaultFS local;
    ZebEndpoint endpoint;
    // The parser returns null on success.
    ASSERT_EQ(parse_zeb_endpoint("http://zebs.example", &endpoint), nullptr);
    // With a null bucket, the first part of each path names the bucket. The second store is bound
    // to "bkt", so there the whole path is the key and "/bkt" names an object.
    FileSystem::ZebFSV2 store(endpoint, nullptr, nullptr, {});
    FileSystem::ZebFSV2 one_bucket(endpoint, "bkt", nullptr, {});
    // The flags are true where the path names no object, so a usable path has false in all three.
    struct Row {
        const char* path;
        bool local, store, one_bucket;  // names no object on each
        const char* why;
    } rows[] = {
        {"", true, true, true, "empty"},
        {"/", true, true, true, "the root, or the bucket of a one-bucket store"},
        {"///", true, true, true, "only /"},
        {"/bkt", false, true, false, "a file at the root; the bucket itself on the store"},
        {"/bkt/", false, true, false, "a bucket with an empty key"},
        {"/bkt//", false, true, false, "a bucket and a key of only /"},
        {"//bkt//", false, true, false, "no bucket (not the bucket bkt)"},
        {"//bkt/a.pt", false, true, false, "no bucket: the object a.pt of bkt on no file system"},
        {"zeb:///bkt/a.pt", false, true, false, "no bucket, as a URI"},
        {"zeb://bkt/", false, true, false, "a bucket as a URI"},
        {"zeb://bkt", false, true, false, "a bucket as a URI without its /"},
        {"/bkt/a.pt", false, false, false, "an object"},
        {"/bkt//a.pt", false, false, false, "the key /a.pt"},
        {"zeb://bkt/a.pt", false, false, false, "an object as a URI"},
        {"a.pt", false, true, false, "a relative path; on the store a bucket alone, as it parses it"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.why) + ": '" + r.path + "'");
        EXPECT_EQ(path_names_no_object(r.path, &local), r.local);
        EXPECT_EQ(path_names_no_object(r.path, &store), r.store);
        EXPECT_EQ(path_names_no_object(r.path, &one_bucket), r.one_bucket);
        // An accepted path must leave errno untouched, so it is cleared here and expected to be 0
        // or EINVAL below.
        errno = 0;
        EXPECT_EQ(check_object_key(r.path, &store), r.store ? -1 : 0);
        EXPECT_EQ(errno, r.store ? EINVAL : 0);
    }
    // A path without a bucket is refused as such, in one line.
    {
        LogCapture log;
        EXPECT_EQ(check_object_key("zeb:///bkt/a.pt", &store), -1);
        EXPECT_EQ(log.errors(),
                  std::vector<std::string>{"invalid object name: the path names no bucket [key=zeb:///bkt/a.pt]"});
    }
    // A key under a bucket argument names no object only when empty or all "/".
    for (const char* key : {"", "/", "//"}) EXPECT_TRUE(names_no_object(key)) << key;
    // "bkt" is a usable key here because the bucket comes from elsewhere, unlike a bare name given
    // as a path to the store, which is taken for a bucket.
    for (const char* key : {"a.pt", "/a.pt", "/dir/a.pt", "bkt"}) EXPECT_FALSE(names_no_object(key)) << key;
}

// Creation accepts a null file system; the failure comes at the first read, which marks the object
// failed with ENOSYS, 38 on Linux. The size of 5 given at creation is replaced by -38.
TEST(BasicObjectNoFs, EveryReadFailsWithEnosys) {
    LogCapture log;
    Obj o(new_basic_dataobject("/a", 5, "mine", nullptr));
    errno = 0;
    EXPECT_EQ(o->read(1), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(o->size, -38);
    EXPECT_EQ(o->label, "fs can't be nullptr [key=/a]");
    EXPECT_EQ(log.errors(), std::vector<std::string>{"fs can't be nullptr [key=/a]"});
    char c;
    errno = 0;
    EXPECT_EQ(o->readinto(&c, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
}

// Both markers have an empty key and no file system, so the size is what tells them apart: 0 for
// the end, negative for a listing that failed.
TEST(BasicObjectFactories, MarkersOfAStream) {
    Obj end(new_end_marker_dataobject());
    EXPECT_EQ(end->key, "");
    EXPECT_EQ(end->size, 0);
    EXPECT_EQ(end->label, "");
    EXPECT_EQ(end->fs, nullptr);
    // An errno of 0 or below becomes EIO. Negating it as it is would give 0, which looks like the
    // end marker, or for -3 a size of 3, which looks healthy.
    struct Row {
        int err;
        int64_t size;
    } rows[] = {{ENOENT, -ENOENT}, {0, -EIO}, {-3, -EIO}, {ETIMEDOUT, -ETIMEDOUT}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.err);
        Obj f(new_list_failure_dataobject(r.err));
        EXPECT_EQ(f->key, "");
        EXPECT_EQ(f->size, r.size);
        EXPECT_EQ(f->label, "failed to list objects");
        EXPECT_EQ(f->fs, nullptr);
        EXPECT_EQ(f->error_msg(), "failed to list objects");
    }
}

TEST(BasicObjectFactories, DataObjectKeys) {
    struct Row {
        const char* key;
        bool ok;
    } rows[] = {{"zeb://", true}, {"/", true}, {"zeb://b/k", true}, {"/b/k", true}, {"", false},
                {"zeb:/b/k", false}, {"bucket/k", false}, {"zeb:", false}, {"ZEB://b", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        LogCapture log;
        errno = 0;
        Obj o(new_data_object(r.key, 7, "l"));
        EXPECT_EQ(o != nullptr, r.ok);
        if (!r.ok) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(log.errors(),
                      std::vector<std::string>{std::string("invalid zeb key: ") + r.key +
                                               ", should start with 'zeb://' or '/'"});
            continue;
        }
        EXPECT_EQ(o->key, r.key);
        EXPECT_EQ(o->size, 7);
        EXPECT_EQ(o->label, "l");
        // The factory leaves the file system unset, and a read without one fails.
        EXPECT_EQ(o->fs, nullptr);
    }
    Obj huge(new_data_object("/k", uint64_t(1) << 63, ""));
    EXPECT_LT(huge->size, 0) << "a size of 2^63 lands negative: the object counts as failed";
    errno = 0;
    EXPECT_EQ(huge->read(1), nullptr);
    // Minus 2^63 cut to 32 bits is 0, which would report a failure with no errno. The read gives
    // EIO instead.
    EXPECT_EQ(errno, EIO);
}

// Through the executor-forwarding file system: every open, pread and fstat runs on the executor
// thread while the caller waits; results and errno come back to a coroutine and a plain thread.
class BasicOverExecFs : public ::testing::Test {
protected:
    void SetUp() override {
        faults = new FaultFS;
        faults->add("/b/k", 10 * MIB);
        auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
        efs = new_exec_forward_fs(faults, ex, zelkor::INIT_EVENT_EPOLL);
        ASSERT_NE(efs, nullptr);
    }
    // Tests join their threads before they return, so no object is still using the file system
    // when it is deleted. If SetUp stopped early, efs is null and delete does nothing.
    void TearDown() override { delete efs; }

    FaultFS* faults = nullptr;  // owned by efs
    IExecForwardFS* efs = nullptr;
};

TEST_F(BasicOverExecFs, ReadsAndFailuresReachBothKindsOfCaller) {
    for (bool vcpu : {false, true}) {
        SCOPED_TRACE(vcpu ? "runtime coroutine" : "plain OS thread");
        // Each round runs in a new OS thread, so the plain case starts with no runtime in it, and
        // the coroutine case can set one up and take it down without touching the test's own
        // thread.
        std::thread t([&] {
            if (vcpu) {
                ASSERT_EQ(zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE), 0);
            }
            // The size is unknown, so this read sends an open, an fstat and a pread through the
            // forwarding layer.
            Obj o(new_basic_dataobject("/b/k", 0, "", efs));
            Buf b(o->read(IDataObject::READ_ALL));
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->size, 10 * MIB);
            EXPECT_TRUE(zktest::is_pattern(b->data, b->size, 0));

            // Four faults, to use up all tries of one piece; with three, the last try would
            // succeed.
            faults->script(FsOp::PREAD, std::vector<Fault>(4, Fault::fail(ECONNRESET)));
            // The first read left the position at the end, where a read returns an empty buffer
            // without a pread and the faults would not be reached.
            o->seek(0, 0);
            errno = 0;
            EXPECT_EQ(o->read(100), nullptr);
            EXPECT_EQ(errno, ECONNRESET);
            EXPECT_EQ(o->size, -ECONNRESET);

            Obj missing(new_basic_dataobject("/b/none", 0, "", efs));
            errno = 0;
            EXPECT_EQ(missing->read(1), nullptr);
            EXPECT_EQ(errno, ENOENT);
            // Deleting the object closes its file through efs, so it is done while this thread's
            // runtime is still up.
            o.reset();
            if (vcpu) zelkor::fini();
        });
        t.join();
    }
    // Checked after both threads are joined. A file left open by the failed object would be
    // counted here.
    EXPECT_EQ(faults->open_files(), 0);
}

// A slow read blocks only the reading coroutine: its vCPU keeps running the others.
TEST_F(BasicOverExecFs, ASlowReadBlocksOnlyTheReadingCoroutine) {
    std::thread t([&] {
        ASSERT_EQ(zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE), 0);
        // Lives on this thread's stack and is used by the coroutine through a pointer, so the
        // coroutine must be joined before this function returns.
        struct Ticker {
            std::atomic<bool> stop{false};
            std::atomic<int> ticks{0};
        } ticker;
        zelkor::thread* th = zelkor::thread_create(
            [](void* p) -> void* {
                auto* tk = static_cast<Ticker*>(p);
                while (!tk->stop.load()) {
                    tk->ticks.fetch_add(1);
                    // Sleeping gives the vCPU back between ticks. At about 1 ms each, a 100 ms
                    // read leaves room for far more than the 5 ticks required, so a loaded machine
                    // still passes.
                    zelkor::thread_usleep_for(1000);
                }
                return nullptr;
            },
            &ticker, 0, 0, zelkor::JOINABLE);
        // The delay is in microseconds: 100000 is 100 ms.
        faults->script(FsOp::PREAD, {Fault::slow(100000)});
        Obj o(new_basic_dataobject("/b/k", 10 * MIB, "", efs));
        char buf[64];
        EXPECT_EQ(o->readinto(buf, 64), 64);
        EXPECT_GT(ticker.ticks.load(), 5) << "the vCPU ran its other coroutine during the 100 ms read";
        // Set before the join, because the coroutine loops until it sees the flag and the join
        // would otherwise not return.
        ticker.stop = true;
        zelkor::thread_join(th);
        o.reset();
        zelkor::fini();
    });
    t.join();
}

// A real file, through the real forwarding layer.
TEST(BasicObjectRealFile, ReadsAFileThroughTheForwardingFileSystem) {
    char tmpl[] = "/tmp/zk-objects-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // One piece holds 32 MiB, so this size needs two. From position 5 they are 32 MiB and 1 MiB +
    // 118 bytes.
    std::vector<uint8_t> data(33 * MIB + 123);
    zktest::fill_pattern(data.data(), data.size(), 7);
    int fd = ::open((dir + "/obj").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The whole file must be written by this one call, as the comparisons below rely on its full
    // length.
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::close(fd);
    auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
    IExecForwardFS* efs = new_exec_forward_fs(new zktest::PosixFS(dir), ex, zelkor::INIT_EVENT_EPOLL);
    {
        // The inner scope ends the object, and with it its open file, before efs is deleted.
        Obj o(new_basic_dataobject("obj", 0, "", efs));
        ASSERT_EQ(o->seek(5, 0), 5);
        Buf b(o->read(IDataObject::READ_ALL));
        ASSERT_NE(b, nullptr);
        // The size is learnt from fstat, and the read is then clamped to what lies after position
        // 5.
        ASSERT_EQ(b->size, data.size() - 5);
        EXPECT_EQ(memcmp(b->data, data.data() + 5, b->size), 0);
        // The learnt size is that of the whole file, not of the part read.
        EXPECT_EQ(o->size, int64_t(data.size()));
    }
    delete efs;
    unlink((dir + "/obj").c_str());
    rmdir(dir.c_str());
}

}  // namespace

}  // namespace object_basic_test
