/*
 * Checks BufferedFile, which serves pread from buffers filled out of a wrapped file, against an
 * in-memory file that counts its reads and can delay, shorten or fail them. The direct tests pass
 * no pool: a read outside the single window refills it from the requested offset, backwards too.
 * The read-ahead tests pass a pool, whose tasks fill a ring of fixed pieces ahead of the reader,
 * so reads must move forward within that ring. The wrapped file is declared before the reader and
 * so outlives it. Checks on destruction follow the block that ends the reader's life.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/tar/buffered-file.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/tar/tar_pool_fixture.h"
#include "tests/connector/tar/tar_test_util.h"
#include "tests/runtime/io/io_test_util.h"
#include "tests/support/log_capture.h"

namespace buffered_file_test {

using tartest::MemFile;
using tartest::Watchdog;

namespace {

// Each byte is bits 13 to 20 of i times an odd constant, so the pattern repeats only after 2 MiB.
// Shifting by 1 to 31 pieces of 64 KiB changes bits 16 to 20 of the product, and with them every
// byte, so data from a wrong piece cannot pass for the right one.
std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 2654435761u) >> 13);
    return s;
}

// Reads [off, off + n) and compares with the file's bytes; the count read.
ssize_t read_check(BufferedFile& bf, const std::string& data, uint64_t off, size_t n) {
    // The filler makes bytes that were counted but not written show up in the comparison.
    std::string buf(n, '\xee');
    ssize_t r = bf.pread(&buf[0], n, off_t(off));
    // Besides skipping failures, this keeps substr from throwing when off lies beyond the data, as
    // in the read at 20000 of a 10000-byte file.
    if (r > 0) {
        EXPECT_EQ(buf.substr(0, size_t(r)), data.substr(size_t(off), size_t(r))) << "at " << off;
    }
    return r;
}

TEST(BufferedFileDirect, WindowsAndRefills) {
    zktest::LogCapture log;
    std::string data = content(10000);
    MemFile f(data);
    BufferedFile bf(&f, 4096);
    EXPECT_EQ(read_check(bf, data, 0, 100), 100);
    EXPECT_EQ(read_check(bf, data, 100, 200), 200);
    EXPECT_EQ(f.preads.load(), 1) << "two reads inside one window: one underlying read";
    EXPECT_EQ(read_check(bf, data, 4096, 10), 10);
    EXPECT_EQ(f.offsets(), (std::vector<off_t>{0, 4096})) << "just past the window: a refill at exactly there";
    EXPECT_EQ(read_check(bf, data, 5000, 10), 10);
    EXPECT_EQ(f.preads.load(), 2);
    // The window now covers 4096 to 8191, so going back to 100 misses it and needs a third
    // underlying read.
    EXPECT_EQ(read_check(bf, data, 100, 10), 10);
    EXPECT_EQ(f.offsets().back(), 100) << "direct windows are not aligned";
    // A request larger than the buffer is served by several refills.
    EXPECT_EQ(read_check(bf, data, 1, 9999), 9999);
    // The end of the file: a short result, then 0.
    EXPECT_EQ(read_check(bf, data, 9990, 100), 10);
    EXPECT_EQ(read_check(bf, data, 10000, 10), 0);
    EXPECT_EQ(read_check(bf, data, 20000, 10), 0);
    char c;
    // The counter already includes the reads above, so only its growth is checked.
    uint64_t before = bf.pread_cnt;
    EXPECT_EQ(bf.pread(&c, 0, 5), 0);
    EXPECT_EQ(bf.pread_cnt, before + 1) << "a read of 0 bytes counts as complete";
    errno = 0;
    EXPECT_EQ(bf.pread(&c, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(BufferedFileDirect, ShortUnderlyingReadsContinue) {
    std::string data = content(5000);
    MemFile f(data);
    f.max_read = 700;  // every read of the wrapped file comes up short
    BufferedFile bf(&f, 4096);
    // At 700 bytes a read this takes at least eight reads, since seven give 4900. The caller still
    // gets the full count from one call.
    EXPECT_EQ(read_check(bf, data, 0, 5000), 5000);
    EXPECT_EQ(read_check(bf, data, 4999, 10), 1);
}

TEST(BufferedFileDirect, FailureAndStatistics) {
    zktest::LogCapture log;
    {
        MemFile f(content(100));
        f.fail_from = 1;
        f.fail_errno = ECONNREFUSED;
        BufferedFile bf(&f, 64);
        char buf[10];
        errno = 0;
        EXPECT_EQ(bf.pread(buf, 10, 0), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        // The searched text stops before the returned value, so both lines match whatever value
        // they print there.
        EXPECT_EQ(log.count("failed to refill from file, offset 0, count 64, ret "), 2)
            << "the refill's line and the read's";
    }
    log.clear();
    {
        MemFile f(content(8 << 20));
        BufferedFile bf(&f, 4 << 20);
        std::string buf(3 << 20, '\0');
        // Reads 3 MiB through a 4 MiB window: one refill of 4194304 bytes serves 3145728, and the
        // ratio is the 0.7500 expected below.
        EXPECT_EQ(bf.pread(&buf[0], buf.size(), 0), ssize_t(buf.size()));
    }
    EXPECT_TRUE(log.has("[pread_cnt=1][pread_bytes=3145728][refill_cnt=1][refill_bytes=4194304][read_rate=0.7500]"))
        << log.all();
    log.clear();
    {
        MemFile f(content(10));
        BufferedFile bf(&f, 64);
    }
    // With refill_bytes at 0 there is nothing to divide by, and pread_bytes is 0 here as well.
    EXPECT_TRUE(log.has("[read_rate=0.0000]")) << "no refill: read_rate is pread_bytes";
}

TEST(BufferedFileDirect, ForwardingAndOwnership) {
    std::atomic<int> deleted{0};
    // Allocated with new because the second reader below takes ownership and deletes it. The first
    // one must leave it alive for that.
    auto* f = new MemFile(content(100));
    f->deleted = &deleted;
    {
        BufferedFile bf(f, 64);
        struct stat st {};
        EXPECT_EQ(bf.fstat(&st), 0);
        EXPECT_EQ(st.st_size, 100);
        EXPECT_EQ(bf.close(), 0);
        EXPECT_EQ(f->closes, 0) << "without ownership close does not reach the file";
    }
    EXPECT_EQ(deleted.load(), 0);
    {
        // The arguments after the size are the number of buffers, the pool, the boundary, the
        // start offset and the ownership flag.
        BufferedFile bf(f, 64, 1, nullptr, 0, 0, true);
        EXPECT_EQ(bf.close(), 0);
        // Close reaches the file but does not delete it, so its counter can still be read here.
        // After the block only the separate deleted counter may be used.
        EXPECT_EQ(f->closes, 1);
    }
    EXPECT_EQ(deleted.load(), 1) << "with ownership the wrapped file is deleted";
}

TEST(BufferedFileDirect, UnusableGeometry) {
    zktest::LogCapture log;
    MemFile f(content(10));
    char c;
    // Construction itself reports nothing; a bad geometry surfaces as the error of the first
    // pread.
    BufferedFile zero(&f, 0);
    errno = 0;
    EXPECT_EQ(zero.pread(&c, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    BufferedFile none(&f, 64, 0);
    EXPECT_EQ(none.pread(&c, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
#if defined(ZK_SANITIZE_ADDRESS) || defined(ZK_SANITIZE_THREAD)
    // This returns from the test, so the two checks above still run under a sanitizer and only the
    // huge allocation is left out.
    GTEST_SKIP() << "a sanitizer aborts on an impossible allocation instead of returning null";
#else
    BufferedFile huge(&f, uint64_t(1) << 50);
    EXPECT_EQ(huge.pread(&c, 1, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(log.has("failed to allocate buffered file"));
#endif
}

// Read-ahead mode.
class BufferedReadAhead : public tartest::PoolTest {
protected:
    // Piece k covers the bytes from k * 65536 up to the next multiple. Log texts expected below
    // contain numbers derived from this size, such as 131077 and 65536, and must change with it.
    static constexpr uint64_t PIECE = 64 << 10;
};

TEST_F(BufferedReadAhead, SequentialReadEveryPieceOnce) {
    // Declared first and so destroyed last: the watchdog also covers a destructor that waits for
    // refills.
    Watchdog wd(60);
    zktest::LogCapture log;
    // Ten full pieces and a partial one, numbered 0 to 10.
    std::string data = content(10 * PIECE + 1234);
    MemFile f(data);
    f.delay_us = 2000;
    {
        BufferedFile bf(&f, PIECE, 4, pool.get());
        uint64_t off = 0;
        // For example, 128 reads end at 65408, and the next takes 128 bytes from piece 0 and 383
        // from piece 1.
        size_t step = 511;  // reads that straddle every piece edge
        while (off < data.size()) {
            ssize_t r = read_check(bf, data, off, step);
            // Must be an ASSERT: a result of 0 would leave off unchanged and the loop would never
            // end.
            ASSERT_GT(r, 0) << "at " << off;
            off += uint64_t(r);
        }
        EXPECT_EQ(off, data.size());
        EXPECT_EQ(read_check(bf, data, off, 10), 0) << "a read at the end";
        EXPECT_EQ(read_check(bf, data, off + 5, 10), 0) << "a read past the end";
        for (uint64_t k = 0; k <= 10; k++) EXPECT_EQ(f.reads_at(off_t(k * PIECE)), 1) << "piece " << k;
        // Eleven reads bring data; the slack of four equals the number of buffers.
        EXPECT_LE(f.preads.load(), 11 + 4) << "refilling stops at the end of the file";
    }
    EXPECT_EQ(f.in_flight.load(), 0);
}

TEST_F(BufferedReadAhead, BoundaryStopsRefills) {
    Watchdog wd(60);
    zktest::LogCapture log;
    std::string data = content(10 * PIECE);
    MemFile f(data);
    // This is 229376, in the middle of piece 3, which spans 196608 to 262143. Piece 4 starts past
    // it and must not be read.
    const uint64_t boundary = 3 * PIECE + PIECE / 2;
    {
        BufferedFile bf(&f, PIECE, 2, pool.get(), boundary);
        uint64_t off = 0;
        while (off < 4 * PIECE) {
            ssize_t r = read_check(bf, data, off, 4096);
            ASSERT_EQ(r, 4096) << "the piece that starts below the boundary is read whole, at " << off;
            off += 4096;
        }
        // The file goes on for six more pieces, yet the read is cut as if it ended with piece 3.
        EXPECT_EQ(read_check(bf, data, 4 * PIECE - 100, 200), 100) << "a read reaching the boundary piece";
        EXPECT_EQ(read_check(bf, data, 4 * PIECE, 10), 0);
        EXPECT_EQ(read_check(bf, data, 9 * PIECE, 10), 0) << "far beyond the boundary: no wait, no error";
    }
    // Whether the boundary piece's refill was handed out before the destructor stopped the task
    // depends on timing; that nothing at or beyond the boundary was read does not.
    for (off_t o : f.offsets()) EXPECT_LT(uint64_t(o), 4 * PIECE) << "nothing at or beyond the boundary is read";
}

TEST_F(BufferedReadAhead, DiscontinuousReadsFail) {
    Watchdog wd(60);
    zktest::LogCapture log;
    std::string data = content(8 * PIECE);
    MemFile f(data);
    BufferedFile bf(&f, PIECE, 2, pool.get());
    errno = 0;
    EXPECT_EQ(read_check(bf, data, 2 * PIECE + 5, 10), -1) << "piece 2 is outside the ring 0..1";
    EXPECT_EQ(errno, ESPIPE);
    // 131077 is 2 * 65536 + 5, the offset the caller asked for and not the start of the piece.
    EXPECT_TRUE(log.has("failed to refill discontinuous buffer, offset 131077"));
    // The refused read leaves the reader usable, still at piece 0.
    EXPECT_EQ(read_check(bf, data, 10, 10), 10);
    EXPECT_EQ(read_check(bf, data, PIECE + 10, 10), 10);
    EXPECT_EQ(read_check(bf, data, 2 * PIECE + 5, 10), 10) << "once the reader is in piece 1, piece 2 is in the ring";
    EXPECT_EQ(read_check(bf, data, 0, 10), -1) << "behind the current piece";
    EXPECT_EQ(errno, ESPIPE);
}

TEST_F(BufferedReadAhead, SkippedPiecesDoNotConfuseReusedSlots) {
    Watchdog wd(60);
    zktest::LogCapture log;
    std::string data = content(20 * PIECE);
    MemFile f(data);
    f.delay_us = 1000;
    BufferedFile bf(&f, PIECE, 4, pool.get());
    // Enter pieces 0, 2, 5, 6, 9, 12, 13, ...: each skip leaves a post behind in a slot that a
    // later piece reuses.
    for (uint64_t k : {0, 2, 5, 6, 9, 12, 13, 16, 19}) {
        // The jumps go at most three pieces ahead, the furthest a ring of four allows: from piece
        // 2 it reaches piece 5.
        EXPECT_EQ(read_check(bf, data, k * PIECE + 7, 1000), 1000) << "piece " << k;
        EXPECT_EQ(read_check(bf, data, k * PIECE + PIECE - 10, 10), 10) << "piece " << k;
    }
    // The data ends exactly on a piece edge, so no partly filled piece marks the end before this
    // read.
    EXPECT_EQ(read_check(bf, data, 20 * PIECE, 1), 0);
}

TEST_F(BufferedReadAhead, FileEndingInsideAPiece) {
    Watchdog wd(60);
    std::string data = content(2 * PIECE + 100);
    MemFile f(data);
    BufferedFile bf(&f, PIECE, 4, pool.get());
    // A single call larger than the piece size is put together from three pieces, the last holding
    // only 100 bytes.
    EXPECT_EQ(read_check(bf, data, 0, 2 * PIECE + 50), ssize_t(2 * PIECE + 50));
    EXPECT_EQ(read_check(bf, data, 2 * PIECE + 50, 100), 50);
    EXPECT_EQ(read_check(bf, data, 2 * PIECE + 100, 1), 0);
    EXPECT_EQ(read_check(bf, data, 2 * PIECE + 100, 1), 0) << "asked again: still no wait";
    EXPECT_EQ(read_check(bf, data, 3 * PIECE + 1, 1), 0) << "the piece after the end";
    EXPECT_EQ(read_check(bf, data, 5 * PIECE + 1, 1), 0) << "beyond the ring after the end";
}

TEST_F(BufferedReadAhead, FailingFileFourAttemptsThenFailure) {
    Watchdog wd(60);
    zktest::LogCapture log;
    MemFile f(content(8 * PIECE));
    f.fail_from = 1;
    f.fail_errno = EHOSTUNREACH;
    BufferedFile bf(&f, PIECE, 2, pool.get());
    char buf[16];
    errno = 0;
    EXPECT_EQ(bf.pread(buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(f.reads_at(0), 4) << "a piece is read at most four times";
    EXPECT_TRUE(log.has("failed to refill buffer, id 0, offset 0"));
    // The text stops before the retry number, so the lines of different attempts are counted
    // together.
    EXPECT_GE(log.count("failed to refill from file, id 0, offset 0, count 65536, ret -1, retry "), 3);
    // Reads after the failure end or fail at once.
    EXPECT_EQ(bf.pread(buf, sizeof(buf), 0), -1);
    EXPECT_EQ(bf.pread(buf, sizeof(buf), PIECE + 3), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
}

TEST_F(BufferedReadAhead, FailureInALaterPiece) {
    Watchdog wd(60);
    zktest::LogCapture log;
    std::string data = content(8 * PIECE);
    MemFile f(data);
    f.fail_offset = off_t(2 * PIECE);  // pieces 0 and 1 arrive, everything after fails
    BufferedFile bf(&f, PIECE, 2, pool.get());
    // The refill of piece 2 may fail while piece 1 is still being read; that must not spoil data
    // that has already arrived.
    EXPECT_EQ(read_check(bf, data, 0, 2 * PIECE), ssize_t(2 * PIECE));
    errno = 0;
    EXPECT_EQ(read_check(bf, data, 2 * PIECE, 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(read_check(bf, data, 3 * PIECE, 10), -1) << "beyond a failed piece";
}

TEST_F(BufferedReadAhead, StartOffsetInTheMiddle) {
    Watchdog wd(60);
    std::string data = content(6 * PIECE);
    MemFile f(data);
    // A boundary of 0 sets no limit. The start, 196708, lies 100 bytes into piece 3, so the next
    // read needs pieces 3 and 4.
    BufferedFile bf(&f, PIECE, 2, pool.get(), 0, 3 * PIECE + 100);
    EXPECT_EQ(read_check(bf, data, 3 * PIECE + 100, PIECE), ssize_t(PIECE));
    EXPECT_EQ(read_check(bf, data, 3 * PIECE - 1, 1), -1) << "before the first piece";
    EXPECT_EQ(f.reads_at(0), 0);
}

TEST_F(BufferedReadAhead, DestructionWaitsForRefillsInFlight) {
    Watchdog wd(60);
    zktest::LogCapture log;
    MemFile f(content(64 * PIECE));
    f.delay_us = 30000;
    {
        BufferedFile bf(&f, PIECE, 4, pool.get());
        // Makes sure the destructor meets running reads; without this wait the block could end
        // before a refill had started.
        ASSERT_TRUE(zktest::run_until([&] { return f.in_flight.load() >= 2; }, 10000));
    }
    EXPECT_EQ(f.in_flight.load(), 0) << "the destructor returned while a refill was running";
    int reads = f.preads.load();
    // Waits more than three times the delay of one read, so that a refill started late would show
    // in the count.
    zelkor::thread_usleep_for(100000);
    EXPECT_EQ(f.preads.load(), reads) << "a refill started after the destructor";
    EXPECT_TRUE(log.has("destruct BufferedFile done"));
}

TEST_F(BufferedReadAhead, PlainThreadReader) {
    Watchdog wd(60);
    std::string data = content(5 * PIECE + 3);
    MemFile f(data);
    f.delay_us = 500;
    std::atomic<bool> ok{false};
    std::thread t([&] {
        // Built, read and destroyed on the std::thread, so the waits for pieces and the one in the
        // destructor happen there too.
        BufferedFile bf(&f, PIECE, 2, pool.get());
        uint64_t off = 0;
        bool good = true;
        while (true) {
            std::string buf(3000, '\0');
            ssize_t r = bf.pread(&buf[0], buf.size(), off_t(off));
            if (r <= 0) {
                good = good && r == 0;
                break;
            }
            good = good && buf.substr(0, size_t(r)) == data.substr(off, size_t(r));
            off += uint64_t(r);
        }
        // The size check catches a read that returns 0 too early, which the loop takes for a
        // normal end.
        ok = good && off == data.size();
    });
    // The thread uses these locals by reference, so it must finish before the result is read and
    // they go away.
    t.join();
    EXPECT_TRUE(ok.load());
}

}  // namespace

}  // namespace buffered_file_test
