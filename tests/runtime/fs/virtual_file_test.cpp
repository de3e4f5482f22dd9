// Virtual files: stream operations on top of positioned ones, and vector transfers gathered into
// one positioned call.

#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/iovector.h"
#include "runtime/fs/virtual-file.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace virtual_file_test {

using namespace zelkor::fs;

namespace {

// Checks how a virtual file derives its missing operations from those a subclass provides, and how
// the fallocate helpers choose their modes. Small fake files answer from memory, a fixed fill or a
// script, and log the calls that reach them. A test sets a fake's fields, calls the derived
// operation, then compares the return value, errno and the log, so how a transfer was split is
// checked along with its bytes. Logged buffer addresses are compared but never followed, since a
// scratch buffer need not outlive its call.
struct PosCall {
    const void* buf;
    size_t count;
    off_t offset;
};

// An in-memory file providing pread and pwrite only; records each positioned call.
class MemFile : public VirtualFile {
public:
    explicit MemFile(std::string d = {}) : data(std::move(d)) {}

    // Logs the call before deciding its result, so failed and empty reads count too. The length is
    // the smallest of the request, the bytes left and read_cap: 60 bytes asked at offset 40 of 200
    // with a cap of 25 gives min(60, 160, 25) = 25.
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        reads.push_back({buf, count, offset});
        if (read_errno) {
            errno = read_errno;
            return -1;
        }
        // Must come before the subtraction below, which is unsigned and would wrap to a huge
        // length for an offset past the end.
        if (size_t(offset) >= data.size()) return 0;
        size_t n = std::min({count, data.size() - size_t(offset), read_cap});
        memcpy(buf, data.data() + offset, n);
        return ssize_t(n);
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        writes.push_back({buf, count, offset});
        // Grows the file but never shrinks it. A write past the end leaves zero bytes in the gap.
        if (data.size() < size_t(offset) + count) data.resize(size_t(offset) + count);
        memcpy(&data[size_t(offset)], buf, count);
        return ssize_t(count);
    }
    // Fills in st_size and leaves the other fields of st as the caller had them.
    int fstat(struct stat* st) override {
        if (fstat_errno) {
            errno = fstat_errno;
            return -1;
        }
        st->st_size = off_t(data.size());
        return 0;
    }
    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int ftruncate(off_t) override { return 0; }

    // The cursor belongs to the base class; these two accessors let a test read it and place it
    // without going through lseek.
    off_t pos() const { return cursor; }
    void set_pos(off_t p) { cursor = p; }
    ssize_t nocopy_read(const struct iovec* iov, int n, off_t off) { return piov_nocopy(OP_PREAD, iov, n, off); }

    std::string data;
    std::vector<PosCall> reads, writes;
    // SIZE_MAX means no cap. A smaller value forces short reads even where more data is there.
    size_t read_cap = SIZE_MAX;
    // While nonzero, each pread fails with this errno; set it back to 0 to let reads succeed
    // again.
    int read_errno = 0;
    int fstat_errno = 0;
};

// The text repeats every 26 bytes, and 1 MiB leaves a remainder of 22 when divided by 26, so a
// block displaced by 1 MiB shows up as a mismatch.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
    return s;
}

TEST(VirtualFile, PreadvGathersSeveralIovecsIntoOneAlignedPread) {
    MemFile f(pattern(200));
    f.read_cap = 25;  // the subclass returns less than asked
    std::vector<char> a(10, '#'), b(20, '#'), c(30, '#');
    struct iovec iov[3] = {{a.data(), 10}, {b.data(), 20}, {c.data(), 30}};
    // The 25 bytes fill a with 10 and the first 15 of b; c gets none.
    EXPECT_EQ(f.preadv(iov, 3, 40), 25);
    ASSERT_EQ(f.reads.size(), 1u);
    // The file is asked for the sum 10 + 20 + 30, although it delivers less.
    EXPECT_EQ(f.reads[0].count, 60u);
    EXPECT_EQ(f.reads[0].offset, 40);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.reads[0].buf) % 4096, 0u) << "scratch buffer suits direct I/O";
    EXPECT_EQ(std::string(a.data(), 10), f.data.substr(40, 10));
    EXPECT_EQ(std::string(b.data(), 15), f.data.substr(50, 15));
    EXPECT_EQ(std::string(b.data() + 15, 5), "#####") << "nothing copied past the count read";
    EXPECT_EQ(std::string(c.data(), 30), std::string(30, '#'));
}

// However large the vector, the scratch buffer stays at 1 MiB: a larger transfer is cut into
// positioned calls of at most that, in order, and stops at a short one.
TEST(VirtualFile, ScratchBufferIsBounded) {
    const size_t mib = 1 << 20;
    MemFile f(pattern(3 * mib + 100));
    // The sizes make the 1 MiB calls straddle the iovecs: the first call fills a and the first
    // quarter of b.
    std::vector<char> a(mib / 2), b(2 * mib), c(mib);  // 3.5 MiB asked, 3 MiB + 100 there
    struct iovec iov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    EXPECT_EQ(f.preadv(iov, 3, 0), ssize_t(3 * mib + 100));
    // Reads start at 0, 1, 2 and 3 MiB. The fourth asks for the remaining half MiB and gets 100
    // bytes, which ends the transfer.
    ASSERT_EQ(f.reads.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_LE(f.reads[i].count, mib) << i;
        EXPECT_EQ(f.reads[i].offset, off_t(i * mib)) << i;
    }
    // a and b hold 2.5 MiB together, so c receives the other half MiB and the 100 bytes at the
    // end.
    std::string got = std::string(a.data(), a.size()) + std::string(b.data(), b.size()) + std::string(c.data(), mib / 2 + 100);
    EXPECT_TRUE(got == f.data) << "bytes out of place";

    MemFile w;
    std::string big = pattern(2 * mib + 7);
    struct iovec out[2] = {{big.data(), mib + 3}, {big.data() + mib + 3, mib + 4}};
    EXPECT_EQ(w.pwritev(out, 2, 10), ssize_t(big.size()));
    // 2 MiB + 7 bytes become two full calls and one of 7, although the iovecs split the data at 1
    // MiB + 3.
    ASSERT_EQ(w.writes.size(), 3u);
    for (auto& call : w.writes) EXPECT_LE(call.count, mib);
    // Skips the 10 bytes that the write at offset 10 left as a gap in the empty file.
    EXPECT_TRUE(w.data.substr(10) == big);
}

TEST(VirtualFile, PreadvWithZeroOrOneIovecNeedsNoScratchBuffer) {
    MemFile f(pattern(50));
    // With a count of 0 the iovec pointer is not used, so null is accepted and no read is issued.
    EXPECT_EQ(f.preadv(nullptr, 0, 0), 0);
    EXPECT_TRUE(f.reads.empty());
    char buf[8];
    struct iovec one = {buf, sizeof(buf)};
    EXPECT_EQ(f.preadv(&one, 1, 5), 8);
    ASSERT_EQ(f.reads.size(), 1u);
    EXPECT_EQ(f.reads[0].buf, buf) << "one iovec is passed straight on";
    EXPECT_EQ(std::string(buf, 8), f.data.substr(5, 8));
    zktest::LogCapture log;
    errno = 0;
    EXPECT_EQ(f.preadv(&one, -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(VirtualFile, PreadvFailureKeepsTheCallersBuffersAndErrno) {
    MemFile f(pattern(50));
    f.read_errno = EIO;
    // Two iovecs are needed here: a single one would be passed straight to pread, with no scratch
    // buffer between the file and the caller.
    char a[4] = {'#', '#', '#', '#'}, b[4] = {'#', '#', '#', '#'};
    struct iovec iov[2] = {{a, 4}, {b, 4}};
    errno = 0;
    EXPECT_EQ(f.preadv(iov, 2, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::string(a, 4), "####");
}

TEST(VirtualFile, PwritevGathersIntoOnePwrite) {
    MemFile f(std::string(20, '.'));
    // The empty middle iovec adds nothing: 3 + 0 + 5 bytes land at offsets 4 to 11, and the dots
    // on both sides stay. The casts drop const because iov_base is a plain void pointer.
    struct iovec iov[3] = {{(void*)"abc", 3}, {(void*)"", 0}, {(void*)"defgh", 5}};
    EXPECT_EQ(f.pwritev(iov, 3, 4), 8);
    ASSERT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.writes[0].count, 8u);
    EXPECT_EQ(f.data, "....abcdefgh........");
}

TEST(VirtualFile, StreamOperationsMoveTheCursorOnlyBySuccessfulTransfers) {
    MemFile f(pattern(30));
    char buf[64];
    EXPECT_EQ(f.read(buf, 10), 10);
    EXPECT_EQ(f.pos(), 10);
    // The two halves adjoin in buf, so the result can be compared as one run of 10 bytes.
    struct iovec iov[2] = {{buf, 5}, {buf + 5, 5}};
    EXPECT_EQ(f.readv(iov, 2), 10);
    EXPECT_EQ(f.pos(), 20);
    EXPECT_EQ(std::string(buf, 10), f.data.substr(10, 10));
    EXPECT_EQ(f.read(buf, 64), 10);  // short at the end
    EXPECT_EQ(f.pos(), 30);
    EXPECT_EQ(f.read(buf, 64), 0);
    EXPECT_EQ(f.pos(), 30) << "end of data leaves the cursor";
    f.read_errno = EIO;
    EXPECT_EQ(f.read(buf, 4), -1);
    EXPECT_EQ(f.pos(), 30) << "a failure leaves the cursor";
    f.read_errno = 0;

    // From 2, "XY" covers offsets 2 and 3, then "1" and "23" cover 4 to 6. The cursor stops at 7,
    // where the original h is still in place.
    f.set_pos(2);
    EXPECT_EQ(f.write("XY", 2), 2);
    EXPECT_EQ(f.pos(), 4);
    struct iovec w[2] = {{(void*)"1", 1}, {(void*)"23", 2}};
    EXPECT_EQ(f.writev(w, 2), 3);
    EXPECT_EQ(f.pos(), 7);
    EXPECT_EQ(f.data.substr(0, 8), "abXY123h");
}

TEST(VirtualFile, LseekTable) {
    // One lseek on a 100-byte file. A row with err 0 also demands that a successful seek leaves
    // errno alone, and the failing rows expect the cursor to stay at start.
    struct Case {
        const char* why;
        off_t start;
        off_t offset;
        int whence;
        int fstat_errno;
        off_t ret;
        int err;
        off_t cursor_after;
    };
    // SEEK_END counts from the size that fstat reports: 100 - 10 = 90, while 100 - 101 = -1 is
    // refused with EINVAL. A failing fstat passes its own errno on. 5 + INT64_MAX does not fit in
    // off_t and gives EOVERFLOW instead of a wrapped negative position.
    const Case cases[] = {
        {"SEEK_SET", 5, 12, SEEK_SET, 0, 12, 0, 12},
        {"SEEK_CUR forward", 5, 3, SEEK_CUR, 0, 8, 0, 8},
        {"SEEK_CUR back", 5, -5, SEEK_CUR, 0, 0, 0, 0},
        {"SEEK_END", 5, -10, SEEK_END, 0, 90, 0, 90},
        {"SEEK_END past the end", 5, 10, SEEK_END, 0, 110, 0, 110},
        {"SEEK_END with fstat failing", 5, 0, SEEK_END, EIO, -1, EIO, 5},
        {"unknown whence", 5, 0, 3, 0, -1, EINVAL, 5},
        {"negative result from SEEK_SET", 5, -1, SEEK_SET, 0, -1, EINVAL, 5},
        {"negative result from SEEK_CUR", 5, -6, SEEK_CUR, 0, -1, EINVAL, 5},
        {"negative result from SEEK_END", 5, -101, SEEK_END, 0, -1, EINVAL, 5},
        {"overflow", 5, INT64_MAX, SEEK_CUR, 0, -1, EOVERFLOW, 5},
    };
    zktest::LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new file for each row keeps the cursor and the fstat error of one case out of the
        // next.
        MemFile f(std::string(100, 'x'));
        f.set_pos(c.start);
        f.fstat_errno = c.fstat_errno;
        errno = 0;
        EXPECT_EQ(f.lseek(c.offset, c.whence), c.ret);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(f.pos(), c.cursor_after);
    }
}

// Implements only the vector side: the scalar operations come through it.
class VectorOnlyFile final : public VirtualFile {
public:
    // Fills each buffer completely and returns the summed lengths, so a read from this file is
    // never short. The cast is there because the view takes a non-const pointer, and the iovec
    // array itself is not changed.
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        calls.push_back("preadv " + std::to_string(iovcnt) + "@" + std::to_string(offset));
        for (int i = 0; i < iovcnt; i++) memset(iov[i].iov_base, 'v', iov[i].iov_len);
        return ssize_t(zelkor::iovector_view(const_cast<struct iovec*>(iov), iovcnt).sum());
    }
    // Reports the first entry's length alone, which is the whole transfer for a scalar write
    // wrapped in one iovec. It needs at least one entry.
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        calls.push_back("pwritev " + std::to_string(iovcnt) + "@" + std::to_string(offset));
        return ssize_t(iov[0].iov_len);
    }
    int fstat(struct stat*) override { return 0; }
    int close() override { return 0; }
    IFileSystem* filesystem() override { return nullptr; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int ftruncate(off_t) override { return 0; }
    std::vector<std::string> calls;
};

TEST(VirtualFile, ScalarOperationsGoThroughTheVectorOnes) {
    VectorOnlyFile f;
    char buf[6];
    EXPECT_EQ(f.pread(buf, 6, 9), 6);
    EXPECT_EQ(std::string(buf, 6), "vvvvvv");
    EXPECT_EQ(f.pwrite("abc", 3, 4), 3);
    EXPECT_EQ(f.read(buf, 2), 2);
    // The last entry is at offset 0: the pread at 9 and the pwrite at 4 did not move the cursor
    // that read starts from.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"preadv 1@9", "pwritev 1@4", "preadv 1@0"}));
}

// This strategy issues one pread per iovec, straight into the caller's buffers. With 12 bytes in
// the file the first entry gets its 8 and the second gets 4 of 8, which is reported as -1 with EIO
// and not as a short count of 12.
TEST(VirtualFile, NocopyStrategyFailsOnAShortEntry) {
    zktest::LogCapture log;
    MemFile f(pattern(12));
    char a[8], b[8];
    struct iovec iov[2] = {{a, 8}, {b, 8}};
    errno = 0;
    EXPECT_EQ(f.nocopy_read(iov, 2, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(log.has("failed to read"));
    ASSERT_EQ(f.reads.size(), 2u);
    EXPECT_EQ(f.reads[1].offset, 8);
    // Two entries of 6 match the 12 bytes exactly, so neither is short and the total is returned.
    struct iovec whole[2] = {{a, 6}, {b, 6}};
    EXPECT_EQ(f.nocopy_read(whole, 2, 0), 12);
    EXPECT_EQ(std::string(b, 6), f.data.substr(6, 6));
}

// Defines reading, fstat and close; the operations tested below are inherited from
// VirtualReadOnlyFile.
class ReadOnlyMem final : public VirtualReadOnlyFile {
public:
    ssize_t pread(void*, size_t, off_t) override { return 0; }
    int fstat(struct stat*) override { return 0; }
    int close() override { return 0; }
};

TEST(VirtualReadOnlyFile, EveryChangingOperationFailsWithEnosys) {
    ReadOnlyMem f;
    struct iovec iov[2] = {{(void*)"a", 1}, {(void*)"b", 1}};
    // The operations return different types, so each is wrapped to yield an int64_t. filesystem
    // returns a pointer, and its null is mapped to -1 to share the check in the loop.
    const std::vector<std::pair<const char*, std::function<int64_t()>>> ops = {
        {"write", [&] { return f.write("x", 1); }},
        {"writev", [&] { return f.writev(iov, 2); }},
        {"pwrite", [&] { return f.pwrite("x", 1, 0); }},
        {"pwritev", [&] { return f.pwritev(iov, 2, 0); }},
        {"fsync", [&] { return f.fsync(); }},
        {"fdatasync", [&] { return f.fdatasync(); }},
        {"fchmod", [&] { return f.fchmod(0600); }},
        {"fchown", [&] { return f.fchown(0, 0); }},
        {"ftruncate", [&] { return f.ftruncate(0); }},
        {"filesystem", [&] { return f.filesystem() ? 1 : -1; }},
    };
    for (auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(op(), -1);
        EXPECT_EQ(errno, ENOSYS);
    }
}

// A file whose fallocate answers from a script and records the modes it was asked for.
class FallocFile final : public zktest::RecordingFile {
public:
    // Logs the mode before answering, so a failing step is seen too. The fixed offset and length
    // make every step of a fallback prove that it passes on the same range. An exhausted script
    // means success.
    int fallocate(int mode, off_t offset, off_t len) override {
        modes.push_back(mode);
        EXPECT_EQ(offset, 4096);
        EXPECT_EQ(len, 8192);
        int err = script.empty() ? 0 : script.front();
        if (!script.empty()) script.pop_front();
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
    std::deque<int> script;  // errno per call, 0 for success
    std::vector<int> modes;
};

// zero_range first asks for the zeroing mode. EINVAL alone starts the fallback, which punches a
// hole and then allocates the range again; the first failure within it ends the sequence and
// supplies errno.
TEST(FallocateHelpers, ZeroRangeFallsBackToPunchAndReallocate) {
    constexpr int ZERO = FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE;
    constexpr int PUNCH = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    constexpr int KEEP = FALLOC_FL_KEEP_SIZE;
    // Pins the flag values, 16 | 1, 2 | 1 and 1, so the modes printed by a failed comparison can
    // be read as numbers.
    static_assert(ZERO == 17 && PUNCH == 3 && KEEP == 1);
    struct Case {
        const char* why;
        std::deque<int> script;
        int ret;
        int err;
        std::vector<int> modes;
    };
    // For example, the script EINVAL, 0, ENOSPC fails the zeroing, lets the punch succeed and
    // fails the allocation, so three modes are logged and ENOSPC comes back.
    const Case cases[] = {
        {"zero range supported", {0}, 0, 0, {ZERO}},
        {"other failure returned as is", {EOPNOTSUPP}, -1, EOPNOTSUPP, {ZERO}},
        {"EINVAL: punch then allocate", {EINVAL, 0, 0}, 0, 0, {ZERO, PUNCH, KEEP}},
        {"EINVAL and the punch fails", {EINVAL, ENOSPC}, -1, ENOSPC, {ZERO, PUNCH}},
        {"EINVAL and the allocation fails", {EINVAL, 0, ENOSPC}, -1, ENOSPC, {ZERO, PUNCH, KEEP}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        FallocFile f;
        f.script = c.script;
        errno = 0;
        EXPECT_EQ(zero_range(&f, 4096, 8192), c.ret);
        // errno is checked for failures alone: after a successful fallback it may still hold the
        // EINVAL of the first attempt.
        if (c.ret < 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(f.modes, c.modes);
    }
    FallocFile f;
    EXPECT_EQ(punch_hole(&f, 4096, 8192), 0);
    EXPECT_EQ(f.modes, std::vector<int>{PUNCH});
}

// ENOSYS is not EINVAL, so zero_range returns it without trying to punch, and neither helper
// leaves a recorded call on the file.
TEST(FallocateHelpers, FileWithoutFallocateGetsEnosys) {
    zktest::RecordingFile f;
    errno = 0;
    EXPECT_EQ(punch_hole(&f, 0, 10), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(zero_range(&f, 0, 10), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(f.calls.empty());
}

}  // namespace

}  // namespace virtual_file_test
