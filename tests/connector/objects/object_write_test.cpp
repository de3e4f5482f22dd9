// The write object: the byte ring on its own, then whole uploads into a file system whose writes
// fail, come back short or take a random time on script (pieces, their order and concurrency,
// failures of a piece, of the upload thread, of the open and of the commit, what is left at the
// path afterwards), real local files, and threads and descriptors after close.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/objects/object_write.h"
#include "runtime/common/current.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/connector/objects/write_fs.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace object_write_test {

namespace {

using zktest::LogCapture;
using zktest::MIB;
using zktest::pattern_bytes;
using zktest::sha256_hex;
using zktest::WriteCall;
using zktest::WriteFS;

constexpr uint64_t KIB = 1024;
using WObj = std::unique_ptr<DataObjectWrite>;

// Runs `body` on a thread of its own and gives it `seconds`: a write object that hangs cannot be
// undone, so a hang ends the whole process with a message instead of waiting for the test timeout.
void within(int seconds, const std::function<void()>& body) {
    std::promise<void> done;
    std::future<void> f = done.get_future();
    std::thread t([&] {
        body();
        done.set_value();
    });
    if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "write object hung for %d s\n", seconds);
        fflush(stderr);
        std::abort();
    }
    t.join();
}

// (offset, count) of each logged pwrite, sorted by offset.
std::vector<std::pair<uint64_t, uint64_t>> pieces(const std::vector<WriteCall>& calls) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const WriteCall& c : calls) out.push_back({c.offset, c.count});
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the pieces cover [0, total) once each, each `unit` long but the last, and each carried
// the bytes of `input` at its offset.
::testing::AssertionResult pieces_are(const std::vector<WriteCall>& calls, const std::string& input, uint64_t unit) {
    std::vector<WriteCall> sorted = calls;
    std::sort(sorted.begin(), sorted.end(), [](const WriteCall& a, const WriteCall& b) { return a.offset < b.offset; });
    uint64_t at = 0;
    for (size_t i = 0; i < sorted.size(); i++) {
        const WriteCall& c = sorted[i];
        bool last = i + 1 == sorted.size();
        if (c.offset != at) return ::testing::AssertionFailure() << "piece " << i << " at " << c.offset << ", want " << at;
        uint64_t want = last ? input.size() - at : unit;
        if (c.count != want || (!last && c.count != unit)) {
            return ::testing::AssertionFailure() << "piece at " << c.offset << " has " << c.count << " bytes, want " << want;
        }
        if (c.sha != sha256_hex(std::string_view(input).substr(at, c.count))) {
            return ::testing::AssertionFailure() << "piece at " << c.offset << " carried other bytes";
        }
        at += c.count;
    }
    if (at != input.size()) return ::testing::AssertionFailure() << "pieces cover " << at << " of " << input.size();
    return ::testing::AssertionSuccess();
}

// Writes `input` in calls of random sizes in [1, max_call]: whether every call took all its bytes.
bool write_all(DataObjectWrite* o, const std::string& input, uint64_t max_call, unsigned seed) {
    std::mt19937 rng(seed);
    for (uint64_t at = 0; at < input.size();) {
        uint64_t n = std::min<uint64_t>(input.size() - at, std::uniform_int_distribution<uint64_t>(1, max_call)(rng));
        if (o->write(input.data() + at, n) != int64_t(n)) return false;
        at += n;
    }
    return true;
}

class WriteObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        threads0 = zktest::count_os_threads();
        fds0 = zktest::count_fds();
    }
    void TearDown() override {
        EXPECT_EQ(fs.open_files(), 0) << "every file deleted";
        EXPECT_TRUE(zktest::wait_for([&] { return zktest::count_os_threads() == threads0; }, 5000))
            << "threads " << zktest::count_os_threads() << ", were " << threads0;
        EXPECT_EQ(zktest::count_fds(), fds0) << "descriptors back to where they were";
    }
    WObj make(const char* key, uint64_t w, uint64_t u, uint64_t c, uint64_t b, WriteFS* on = nullptr) {
        return WObj(new_writable_dataobject(key, on ? on : &fs, w, u, c, b));
    }

    WriteFS fs;
    int threads0 = 0;
    int fds0 = 0;
};

// ---------------------------------------------------------------------------------------------
// The ring

TEST(UploadRingBufferTest, PutAndGetByteForByteAcrossTheEnd) {
    std::unique_ptr<UploadRingBuffer> ring(UploadRingBuffer::create(7));
    ASSERT_TRUE(ring);
    const std::string stream = pattern_bytes(64);
    uint64_t put_at = 0, got_at = 0;
    struct Step {
        bool put;
        uint64_t count;
        int64_t want;
        int err;
        const char* why;
    };
    const Step steps[] = {
        {true, 3, 3, 0, "fits"},
        {true, 5, -2, 0, "4 free: nothing copied"},
        {false, 5, -2, 0, "3 buffered"},
        {true, 4, 4, 0, "fills the ring exactly"},
        {true, 1, -2, 0, "full"},
        {false, 5, 5, 0, "takes across nothing yet"},
        {true, 8, -1, EINVAL, "more than the capacity"},
        {false, 8, -1, EINVAL, "more than the capacity"},
        {true, 5, 5, 0, "wraps at the end"},
        {false, 2, 2, 0, "the last two bytes before the end"},
        {false, 5, 5, 0, "the wrapped bytes"},
        {false, 1, -2, 0, "empty"},
        {true, 7, 7, 0, "a whole ring from the middle"},
        {false, 7, 7, 0, "a whole ring across the end"},
        {true, 0, 0, 0, "nothing"},
        {false, 0, 0, 0, "nothing"},
    };
    uint64_t puts = 0, gets = 0;
    for (const Step& s : steps) {
        errno = 0;
        int64_t r;
        if (s.put) {
            r = ring->put(stream.data() + put_at, s.count);
            if (r > 0) {
                put_at += uint64_t(r);
                puts++;
            }
        } else {
            std::string out(s.count, '\0');
            uint64_t offset = ~0ull;
            r = ring->get(out.data(), s.count, &offset);
            if (r > 0) {
                EXPECT_EQ(offset, got_at) << s.why;
                EXPECT_EQ(out, stream.substr(got_at, s.count)) << s.why;
                got_at += uint64_t(r);
                gets++;
            }
        }
        EXPECT_EQ(r, s.want) << s.why;
        if (s.err) {
            EXPECT_EQ(errno, s.err) << s.why;
        }
        EXPECT_EQ(ring->buffered(), put_at - got_at) << s.why;
    }
    EXPECT_EQ(ring->put(nullptr, 3), 0) << "a null source gives 0";
    // One unit per copy on each side, so each waiter wakes once per change.
    EXPECT_EQ(ring->data_ready.count(), puts);
    EXPECT_EQ(ring->room.count(), gets);
    ring->close(3);
    EXPECT_TRUE(ring->is_closed());
    EXPECT_EQ(ring->data_ready.count(), puts + 3);
    EXPECT_EQ(ring->room.count(), gets + 1);
}

// A cache hands a block to one ring at a time: objects open at once never share memory, and the
// next object after a close gets the block back instead of new memory.
TEST_F(WriteObjectTest, RingCacheReusesOnlyWhatWasGivenBack) {
    UploadRingCache cache;
    const std::string a = pattern_bytes(700 * KIB, 1), b = pattern_bytes(900 * KIB, 2);
    const uint8_t* first_ring = nullptr;
    within(60, [&] {
        WObj x(new_writable_dataobject("/b/x", &fs, 64 * KIB, 64 * KIB, 2, 256 * KIB, zelkor::INIT_EVENT_EPOLL, &cache));
        WObj y(new_writable_dataobject("/b/y", &fs, 64 * KIB, 64 * KIB, 2, 256 * KIB, zelkor::INIT_EVENT_EPOLL, &cache));
        // Interleaved writes, both rings live.
        auto put = [](DataObjectWrite* o, const std::string& in, size_t at) {
            if (at >= in.size()) return true;
            const size_t n = std::min<size_t>(100 * KIB, in.size() - at);
            return o->write(in.data() + at, n) == int64_t(n);
        };
        for (size_t at = 0; at < b.size(); at += 100 * KIB) {
            ASSERT_TRUE(put(x.get(), a, at));
            ASSERT_TRUE(put(y.get(), b, at));
        }
        ASSERT_NE(x->ring, nullptr);
        ASSERT_NE(y->ring, nullptr);
        EXPECT_NE(x->ring->data, y->ring->data);
        first_ring = x->ring->data;
        EXPECT_EQ(x->close(), 0);
        EXPECT_EQ(y->close(), 0);
        WObj z(new_writable_dataobject("/b/z", &fs, 64 * KIB, 64 * KIB, 2, 256 * KIB, zelkor::INIT_EVENT_EPOLL, &cache));
        ASSERT_EQ(z->write("z", 1), 1);
        EXPECT_EQ(z->ring->data, first_ring) << "the block given back first is kept and reused";
        EXPECT_EQ(z->close(), 0);
        WObj other(new_writable_dataobject("/b/o", &fs, 64 * KIB, 64 * KIB, 2, 512 * KIB, zelkor::INIT_EVENT_EPOLL, &cache));
        ASSERT_EQ(other->write("o", 1), 1);
        EXPECT_EQ(other->ring->capacity, 512 * KIB) << "another capacity gets memory of its own size";
        EXPECT_EQ(other->close(), 0);
    });
    EXPECT_EQ(fs.content("/b/x"), a);
    EXPECT_EQ(fs.content("/b/y"), b);
    EXPECT_EQ(fs.content("/b/z"), "z");
    EXPECT_EQ(fs.content("/b/o"), "o");
}

TEST(UploadRingBufferTest, CapacityZeroIsRefused) {
    errno = 0;
    EXPECT_EQ(UploadRingBuffer::create(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Whole uploads

// Rings so small that every write waits for room and every piece for bytes, byte for byte.
TEST_F(WriteObjectTest, TinyRingsCarryEveryByte) {
    struct Row {
        uint64_t w, u, c, b;
        const char* why;
    };
    const Row rows[] = {
        {3, 5, 1, 7, "pieces 3 in, 5 out: w + u = capacity + 1"},
        {5, 3, 3, 7, "pieces 5 in, 3 out, three uploaders"},
        {1, 1, 1, 1, "a ring of one byte"},
        {7, 1, 4, 7, "whole-ring writes, one-byte pieces"},
    };
    const std::string input = pattern_bytes(997, 3);
    for (const Row& r : rows) {
        WriteFS rfs;
        within(60, [&] {
            WObj o = make("/b/tiny", r.w, r.u, r.c, r.b, &rfs);
            EXPECT_TRUE(write_all(o.get(), input, 20, 7)) << r.why;
            EXPECT_EQ(o->close(), 0) << r.why;
        });
        EXPECT_EQ(rfs.content("/b/tiny"), input) << r.why;
        EXPECT_TRUE(pieces_are(rfs.writes(), input, r.u)) << r.why;
    }
}

// 40 MiB with 16 MiB pieces: 16, 16 and 8 MiB at their offsets, whatever finishes first.
TEST_F(WriteObjectTest, PiecesFollowTheBytes) {
    const std::string input = pattern_bytes(40 * MIB, 5);
    fs.set_latency(1000, 30000, 11);
    within(60, [&] {
        WObj o = make("/b/ckpt", 32 * MIB, 16 * MIB, 4, 64 * MIB);
        EXPECT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
        EXPECT_EQ(o->tell(), int64_t(40 * MIB));
        EXPECT_EQ(o->size, 0) << "size is not the bytes written";
        EXPECT_EQ(o->close(), 0);
        EXPECT_EQ(o->ring, nullptr);
        EXPECT_EQ(o->file, nullptr);
    });
    EXPECT_EQ(pieces(fs.writes()),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, 16 * MIB}, {16 * MIB, 16 * MIB}, {32 * MIB, 8 * MIB}}));
    EXPECT_TRUE(pieces_are(fs.writes(), input, 16 * MIB));
    EXPECT_EQ(sha256_hex(fs.content("/b/ckpt")), sha256_hex(input));
    EXPECT_EQ(fs.last_flags(), O_RDWR | O_CREAT | O_EXCL) << "a temporary file of its own";
    EXPECT_EQ(fs.paths(), std::vector<std::string>{"/b/ckpt"}) << "renamed over the key";
}

// Random latency per piece: the pieces travel up to `concurrency` at once and the stored bytes
// are the input's.
TEST_F(WriteObjectTest, RandomLatencyAtEachConcurrency) {
    const std::string input = pattern_bytes(8 * MIB + 12345, 9);
    for (uint64_t concurrency : {1, 4, 64}) {
        SCOPED_TRACE("concurrency " + std::to_string(concurrency));
        WriteFS rfs;
        rfs.set_latency(100, 3000, unsigned(concurrency));
        within(120, [&] {
            WObj o = make("/b/c", 64 * KIB, 64 * KIB, concurrency, 2 * MIB, &rfs);
            EXPECT_TRUE(write_all(o.get(), input, 300 * KIB, unsigned(concurrency)));
            EXPECT_EQ(o->close(), 0);
        });
        EXPECT_EQ(sha256_hex(rfs.content("/b/c")), sha256_hex(input));
        EXPECT_TRUE(pieces_are(rfs.writes(), input, 64 * KIB));
        EXPECT_LE(rfs.max_in_flight(), int(concurrency));
        if (concurrency == 1) {
            EXPECT_EQ(rfs.max_in_flight(), 1);
        } else {
            EXPECT_GE(rfs.max_in_flight(), 2) << "pieces travel at once";
        }
    }
}

// write_io_size splits each write into the ring: 100 KiB with 32 KiB pieces is 32, 32, 32, 4.
TEST_F(WriteObjectTest, WritesArePutInPiecesOfWriteIoSize) {
    const std::string input = pattern_bytes(100 * KIB);
    LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    WObj o = make("/b/w", 32 * KIB, 16 * KIB, 2, MIB);
    ASSERT_EQ(o->write(input.data(), input.size()), int64_t(100 * KIB));
    std::vector<std::string> puts;
    for (const std::string& m : log.messages(zelkor::LOG_LEVEL_DEBUG)) {
        if (m.find("][tail_to_end=") != std::string::npos) puts.push_back(m.substr(0, m.find(']') + 1));
    }
    EXPECT_EQ(puts, (std::vector<std::string>{"[count=32768]", "[count=32768]", "[count=32768]", "[count=4096]"}));
    EXPECT_EQ(o->tell(), int64_t(100 * KIB));
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(fs.content("/b/w"), input);
}

// A piece whose write comes back short has the rest written again: the file gets every byte.
TEST_F(WriteObjectTest, ShortPieceWriteIsCompleted) {
    WriteFS rfs;
    rfs.fail_write(2, 0, 10);
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    const std::string input = pattern_bytes(MIB + 7, 5);
    within(60, [&] {
        WObj o = make("/b/s", 256 * KIB, 256 * KIB, 2, MIB, &rfs);
        EXPECT_TRUE(write_all(o.get(), input, 300 * KIB, 2));
        EXPECT_EQ(o->close(), 0);
    });
    EXPECT_EQ(log.all(), "");
    EXPECT_EQ(rfs.content("/b/s"), input);
}

// A piece that fails fails the upload: later writes are taken while the ring has room and then
// fail; close fails and removes what reached the path.
TEST_F(WriteObjectTest, FailedPieceFailsTheWritesAndTheClose) {
    // The piece's own errno is the cause every later failure reports (a full disk: ENOSPC).
    struct Row {
        int err;
        uint64_t short_by;
        const char* wt;
        const char* close_line;
    };
    const Row rows[] = {{EIO, 0, "write zeb failed [wt=-1] errno=5", "upload failed [key=/b/f] errno=5"},
                        {ENOSPC, 0, "write zeb failed [wt=-1] errno=28", "upload failed [key=/b/f] errno=28"},
                        {EDQUOT, 0, "write zeb failed [wt=-1] errno=122", "upload failed [key=/b/f] errno=122"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wt);
        WriteFS rfs;
        rfs.fail_write(2, r.err, r.short_by);
        LogCapture log(zelkor::LOG_LEVEL_ERROR);
        const std::string chunk = pattern_bytes(256 * KIB);
        within(60, [&] {
            WObj o = make("/b/f", 256 * KIB, 256 * KIB, 2, MIB, &rfs);
            int accepted = 0;
            int64_t r2 = 0;
            for (int i = 0; i < 200 && (r2 = o->write(chunk.data(), chunk.size())) > 0; i++) accepted++;
            EXPECT_EQ(r2, -1) << "writes fail once the ring is full";
            EXPECT_EQ(errno, r.err);
            EXPECT_GE(accepted, 2);
            EXPECT_LE(accepted, 2 + 4 + 2) << "at most the pieces taken, the ring and the pieces in flight";
            EXPECT_EQ(o->label, "failed to write buffer [key=/b/f][wc=18446744073709551614]");
            EXPECT_EQ(o->size, -r.err);
            // A failed object takes nothing more.
            errno = 0;
            EXPECT_EQ(o->write("x", 1), -1);
            EXPECT_EQ(errno, r.err);
            errno = 0;
            EXPECT_EQ(o->close(), -1);
            EXPECT_EQ(errno, r.err);
            EXPECT_EQ(o->size, -r.err);
            EXPECT_EQ(o->label, "upload failed [key=/b/f]");
            errno = 0;
            EXPECT_EQ(o->close(), -1) << "a second close repeats the first";
            EXPECT_EQ(errno, r.err);
        });
        EXPECT_TRUE(log.has(r.wt)) << log.all();
        EXPECT_TRUE(log.has(r.close_line)) << log.all();
        EXPECT_TRUE(rfs.paths().empty()) << "nothing published, the temporary file removed";
    }
}

// A write that fails with every piece uploaded fine (here: the upload thread's runtime cannot
// start, so nobody drains the ring) still fails the close, and nothing is published.
TEST_F(WriteObjectTest, UploadThreadThatCannotStartFailsTheUpload) {
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    const std::string chunk = pattern_bytes(64 * KIB);
    within(60, [&] {
        WObj o = make("/b/n", 64 * KIB, 64 * KIB, 4, 256 * KIB);
        // The executor's own runtime is up before the engine goes away.
        ASSERT_EQ(run_on_executor(o->executor, [] { return 7; }), 7);
        int64_t r = 0;
        int accepted = 0;
        {
            zktest::NoEpollEngine no_engine;
            for (int i = 0; i < 100 && (r = o->write(chunk.data(), chunk.size())) > 0; i++) accepted++;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(accepted, 4) << "the ring's room, then nothing";
        EXPECT_EQ(o->close(), -1);
        EXPECT_EQ(o->label, "upload failed [key=/b/n]");
    });
    EXPECT_TRUE(log.has("failed to init the runtime of the upload thread [key=/b/n] errno=19")) << log.all();
    EXPECT_TRUE(fs.writes().empty());
    EXPECT_TRUE(fs.paths().empty()) << "the empty file it created is gone too";
}

TEST_F(WriteObjectTest, FailedCommitFailsTheClose) {
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    const std::string input = pattern_bytes(100 * KIB);
    WObj o = make("/b/c", 32 * KIB, 32 * KIB, 2, MIB);
    ASSERT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
    fs.fail_next_close(ENOSPC);
    errno = 0;
    EXPECT_EQ(o->close(), -1);
    EXPECT_EQ(errno, ENOSPC) << "the commit's own cause";
    EXPECT_EQ(o->size, -ENOSPC);
    EXPECT_EQ(o->label, "upload failed [key=/b/c]");
    EXPECT_TRUE(log.has("failed to commit [key=/b/c] errno=28")) << log.all();
    EXPECT_EQ(fs.closes(), 1) << "one close: the commit";
    EXPECT_TRUE(fs.paths().empty());
}

// Only the regular file this object made is taken away after a failure.
TEST_F(WriteObjectTest, FailureLeavesWhatIsNotItsOwnFile) {
    fs.seed("/dev/sink", "");
    fs.set_device(true);
    fs.fail_write(1, EIO);
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    WObj o = make("/dev/sink", 16, 16, 1, 64);
    EXPECT_EQ(o->write("0123456789abcdef", 16), 16);
    EXPECT_EQ(o->close(), -1);
    EXPECT_TRUE(log.has("partial object left in place [key=/dev/sink]")) << log.all();
    EXPECT_EQ(fs.paths(), std::vector<std::string>{"/dev/sink"}) << "a device is written in place";
    EXPECT_EQ(fs.unlinks(), 0);
}

// A ring that cannot be had fails the first write; the file just opened is taken away again.
TEST_F(WriteObjectTest, RingThatCannotBeAllocatedFailsTheWrite) {
#if defined(ZK_SANITIZE_ADDRESS)
    GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large instead of returning null";
#else
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    WObj o = make("/b/big", 1 << 20, 1 << 20, 2, uint64_t(1) << 60);
    errno = 0;
    EXPECT_EQ(o->write("abc", 3), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(o->label, "failed to allocate the upload buffer [key=/b/big]");
    EXPECT_EQ(zktest::thread_names().count("obj-upload"), 0u) << "no upload started";
    EXPECT_EQ(fs.opens(), 1);
    EXPECT_TRUE(fs.paths().empty()) << "the file the open created is gone";
    errno = 0;
    EXPECT_EQ(o->close(), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(log.has("failed to init [key=/b/big][open_res=-1]")) << log.all();
#endif
}

TEST_F(WriteObjectTest, OpenFailureIsReportedAndKept) {
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    fs.fail_next_open(EACCES);
    WObj o = make("/b/o", 16, 16, 1, 64);
    errno = 0;
    EXPECT_EQ(o->write("abc", 3), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(o->size, -EACCES);
    EXPECT_EQ(o->label, "failed to open [key=/b/o]");
    EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_ERROR),
              (std::vector<std::string>{"failed to open [key=/b/o] errno=13(Permission denied)",
                                        "failed to init [key=/b/o][open_res=-1]"}));
    errno = 0;
    EXPECT_EQ(o->write("abc", 3), -1) << "a failed object stays failed";
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fs.opens(), 1);
    errno = 0;
    EXPECT_EQ(o->close(), -1) << "nothing was opened, but the object failed";
    EXPECT_EQ(errno, EACCES);

    WObj none(new_writable_dataobject("/b/x", nullptr, 16, 16, 1, 64));
    errno = 0;
    EXPECT_EQ(none->write("abc", 3), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(none->label, "fs can't be nullptr [key=/b/x]");

    WObj nul = make("/b/null", 16, 16, 1, 64);
    errno = 0;
    EXPECT_EQ(nul->write(nullptr, 5), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs.opens(), 1) << "a null buffer opens nothing";

    // A key that names no object (Python's key property can set one after the object was made)
    // is refused before the file system sees it; "" would be a path in the working directory, "/"
    // the root. A bucket alone is refused on the object store (StoreWriteTest); on this file
    // system of host paths "/b" is the file b at the root, written below.
    for (const char* key : {"", "/", "//", "///"}) {
        SCOPED_TRACE(key);
        WObj unnamed = make(key, 16, 16, 1, 64);
        errno = 0;
        EXPECT_EQ(unnamed->write("abc", 3), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(unnamed->size, -EINVAL);
        errno = 0;
        EXPECT_EQ(unnamed->close(), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(fs.opens(), 1) << "no key that names nothing was opened";
    EXPECT_TRUE(fs.paths().empty());

    WObj top = make("/b", 16, 16, 1, 64);
    EXPECT_EQ(top->write("abc", 3), 3);
    EXPECT_EQ(top->close(), 0);
    EXPECT_EQ(fs.content("/b"), "abc");
}

TEST_F(WriteObjectTest, NeverWrittenCreatesNothingAndZeroBytesCreateAnEmptyObject) {
    {
        WObj o = make("/b/none", 16, 16, 2, 64);
        EXPECT_EQ(o->close(), 0);
    }
    EXPECT_EQ(fs.opens(), 0);
    EXPECT_FALSE(fs.exists("/b/none"));
    {
        WObj o = make("/b/empty", 16, 16, 2, 64);
        EXPECT_EQ(o->write("", 0), 0);
        EXPECT_EQ(zktest::thread_names().count("obj-upload"), 1u) << "the upload runs from the first write";
        EXPECT_EQ(o->close(), 0);
    }
    EXPECT_EQ(fs.opens(), 1);
    EXPECT_EQ(fs.content("/b/empty"), "");
    EXPECT_TRUE(fs.writes().empty());
}

// A closed object is done: close repeats its result, and a write is refused with EBADF without
// opening anything, so the checkpoint just published stays (it once started a new upload over it).
TEST_F(WriteObjectTest, CloseTwiceThenWriteIsRefused) {
    LogCapture log(zelkor::LOG_LEVEL_INFO);
    WObj o = make("/b/t", 16, 16, 2, 64);
    ASSERT_EQ(o->write("abc", 3), 3);
    EXPECT_EQ(zktest::thread_names().count("obj-upload"), 1u);
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(zktest::thread_names().count("obj-upload"), 0u) << "the upload thread ends with close";
    EXPECT_EQ(o->close(), 0);
    std::ostringstream head;
    head << "close object, key: /b/t, pid: " << getpid() << " [this=";
    EXPECT_EQ(log.count(head.str()), 2);
    EXPECT_EQ(log.count("[total_write_count=3]"), 1) << "the second close has no ring to close";
    EXPECT_EQ(fs.content("/b/t"), "abc");
    for (uint64_t n : {uint64_t(2), uint64_t(0)}) {
        errno = 0;
        EXPECT_EQ(o->write("xy", n), -1) << n;
        EXPECT_EQ(errno, EBADF) << n;
    }
    EXPECT_EQ(o->size, 0) << "the object did not fail: it is closed";
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(fs.content("/b/t"), "abc");
    EXPECT_EQ(fs.opens(), 1) << "nothing opened again";
    EXPECT_EQ(zktest::thread_names().count("obj-upload"), 0u);
    // Closed before any write: the same.
    WObj never = make("/b/never", 16, 16, 2, 64);
    EXPECT_EQ(never->close(), 0);
    errno = 0;
    EXPECT_EQ(never->write("z", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(fs.exists("/b/never"));
}

// abort ends an upload without publishing anything, at any point: the previous object stays as
// it was, the temporary file is gone, and the object is closed for good.
TEST_F(WriteObjectTest, AbortPublishesNothing) {
    struct Row {
        uint64_t bytes;
        bool slow;
        const char* why;
    };
    const Row rows[] = {
        {0, false, "nothing written"},
        {5, false, "a few bytes"},
        {3 * MIB + 11, true, "pieces still in flight"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        WriteFS rfs;
        rfs.seed("/b/prev", "previous checkpoint");
        if (r.slow) rfs.set_latency(2000, 20000, 3);
        const std::string input = pattern_bytes(r.bytes, 6);
        within(60, [&] {
            WObj o = make("/b/prev", 256 * KIB, 256 * KIB, 4, MIB, &rfs);
            EXPECT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
            EXPECT_EQ(o->abort(), 0);
            EXPECT_EQ(o->size, -ECANCELED);
            EXPECT_EQ(o->label, "upload aborted [key=/b/prev]");
            errno = 0;
            EXPECT_EQ(o->write("x", 1), -1);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(o->close(), -1) << "close reports the abort";
            EXPECT_EQ(o->abort(), 0) << "a second abort does nothing";
        });
        EXPECT_EQ(rfs.paths(), std::vector<std::string>{"/b/prev"});
        EXPECT_EQ(rfs.content("/b/prev"), "previous checkpoint");
        EXPECT_EQ(zktest::thread_names().count("obj-upload"), 0u);
    }
}

// The bytes go to a temporary sibling, which the commit renames over the key: until then the
// previous object is whole under the key; a failed rename publishes nothing.
TEST_F(WriteObjectTest, PreviousObjectStaysUntilTheCommit) {
    fs.seed("/b/k", "previous");
    const std::string input = pattern_bytes(MIB + 5, 2);
    WObj o = make("/b/k", 64 * KIB, 64 * KIB, 2, 256 * KIB);
    ASSERT_EQ(o->write(input.data(), input.size()), int64_t(input.size()));
    std::vector<std::string> during = fs.paths();
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[1], "/b/k");
    const std::string prefix = "/b/.k.tmp-" + std::to_string(getpid()) + "-";
    EXPECT_EQ(during[0].compare(0, prefix.size(), prefix), 0) << during[0];
    EXPECT_EQ(during[0].size(), prefix.size() + 16) << "16 hex digits of randomness";
    EXPECT_EQ(fs.content("/b/k"), "previous");
    EXPECT_EQ(o->close(), 0);
    EXPECT_EQ(fs.paths(), std::vector<std::string>{"/b/k"});
    EXPECT_EQ(sha256_hex(fs.content("/b/k")), sha256_hex(input));

    // A rename that fails: close fails, the old object stays, the temporary file is removed.
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    fs.fail_next_rename(EXDEV);
    WObj again = make("/b/k", 64 * KIB, 64 * KIB, 2, 256 * KIB);
    ASSERT_EQ(again->write("new", 3), 3);
    EXPECT_EQ(again->close(), -1);
    EXPECT_EQ(again->label, "upload failed [key=/b/k]");
    EXPECT_TRUE(log.has("failed to rename the temporary file over the key [key=/b/k]")) << log.all();
    EXPECT_EQ(fs.paths(), std::vector<std::string>{"/b/k"});
    EXPECT_EQ(sha256_hex(fs.content("/b/k")), sha256_hex(input));
}

TEST_F(WriteObjectTest, WriteOnlyInterface) {
    WObj o = make("/b/i", 16, 16, 1, 64);
    EXPECT_FALSE(o->seekable());
    errno = 0;
    EXPECT_EQ(o->seek(0, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(o->read(4), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    char b[4];
    errno = 0;
    EXPECT_EQ(o->readinto(b, 4), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(o->flush(), 0);
    EXPECT_EQ(o->tell(), 0);
    EXPECT_EQ(o->copy(), o.get());
    EXPECT_EQ(fs.opens(), 0) << "none of these opens the object";
}

// Sizes that could not make progress are adjusted at creation; every adjusted object still
// carries its bytes.
TEST_F(WriteObjectTest, SizesThatCannotMakeProgressAreAdjusted) {
    struct Row {
        DataObjectWrite::Sizes asked, want;
        int warns;
        const char* why;
    };
    const Row rows[] = {
        {{32, 16, 64, 1024}, {32, 16, 64, 1024}, 0, "the defaults' shape"},
        {{3, 5, 1, 7}, {3, 5, 1, 7}, 0, "w + u = b + 1 is enough"},
        {{5, 5, 2, 7}, {3, 5, 2, 7}, 1, "w + u = b + 3: the writer's piece shrinks"},
        {{100, 1, 1, 10}, {10, 1, 1, 10}, 1, "a writer's piece larger than the ring"},
        {{8, 9, 1, 7}, {1, 7, 1, 7}, 2, "a take larger than the ring"},
        {{0, 0, 0, 0}, {1, 1, 1, 1}, 4, "zeros"},
    };
    const std::string input = pattern_bytes(300, 1);
    for (const Row& r : rows) {
        LogCapture log(zelkor::LOG_LEVEL_WARN);
        std::string key = "/b/s" + std::to_string(&r - rows);
        within(60, [&] {
            WObj o = make(key.c_str(), r.asked.write_io, r.asked.upload_io, r.asked.concurrency, r.asked.buffer);
            EXPECT_EQ(o->write_io_size, r.want.write_io) << r.why;
            EXPECT_EQ(o->upload_io_size, r.want.upload_io) << r.why;
            EXPECT_EQ(o->upload_concurrency, r.want.concurrency) << r.why;
            EXPECT_EQ(o->buffer_size, r.want.buffer) << r.why;
            EXPECT_TRUE(write_all(o.get(), input, 50, 1)) << r.why;
            EXPECT_EQ(o->close(), 0) << r.why;
        });
        EXPECT_EQ(int(log.lines(zelkor::LOG_LEVEL_WARN).size()), r.warns) << r.why << "\n" << log.all();
        EXPECT_EQ(fs.content(key), input) << r.why;
    }
}

// The caller may be a runtime thread: it waits on a semaphore, and its vCPU keeps running its
// other coroutines meanwhile.
TEST_F(WriteObjectTest, RuntimeThreadCaller) {
    const std::string input = pattern_bytes(3 * MIB + 7, 4);
    fs.set_latency(100, 2000, 5);
    std::atomic<int> ticks{0};
    zktest::VcpuThread caller([&] {
        WObj o = make("/b/rt", 256 * KIB, 128 * KIB, 8, MIB);
        std::atomic<bool> stop{false};
        std::pair<std::atomic<int>*, std::atomic<bool>*> args(&ticks, &stop);
        zelkor::thread* ticker = zelkor::thread_create(
            [](void* arg) -> void* {
                auto* p = static_cast<std::pair<std::atomic<int>*, std::atomic<bool>*>*>(arg);
                while (!p->second->load()) {
                    p->first->fetch_add(1);
                    zelkor::thread_usleep_for(500);
                }
                return nullptr;
            },
            &args);
        ASSERT_NE(ticker, nullptr);
        zelkor::thread_enable_join(ticker);
        EXPECT_TRUE(write_all(o.get(), input, 700 * KIB, 2));
        EXPECT_EQ(o->close(), 0);
        stop = true;
        zelkor::thread_join(ticker);
    });
    caller.join();
    ASSERT_FALSE(caller.failed());
    EXPECT_GT(ticks.load(), 1) << "the caller's vCPU ran other coroutines while it waited";
    EXPECT_EQ(sha256_hex(fs.content("/b/rt")), sha256_hex(input));
}

// ---------------------------------------------------------------------------------------------
// Real files

class LocalWriteTest : public WriteObjectTest {
protected:
    void SetUp() override {
        WriteObjectTest::SetUp();
        char tmpl[] = "/tmp/zk-write-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        lfs_.reset(zelkor::fs::new_localfs_adaptor(nullptr, 0));
    }
    void TearDown() override {
        lfs_.reset();
        // The tests make plain files only.
        for (const std::string& name : names()) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
        WriteObjectTest::TearDown();
    }
    // The directory's entries, sorted.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        if (!f) return "<missing>";
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_;
    std::unique_ptr<zelkor::fs::IFileSystem> lfs_;
};

TEST_F(LocalWriteTest, BytesLandAtTheirOffsets) {
    const std::string path = dir_ + "/ckpt";
    // An old, longer file is replaced whole, and its mode is kept.
    const std::string old = pattern_bytes(6 * MIB, 2);
    {
        std::ofstream f(path, std::ios::binary);
        f << old;
    }
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    const std::string input = pattern_bytes(5 * MIB + 3, 8);
    within(60, [&] {
        WObj o(new_writable_dataobject(path, lfs_.get(), 512 * KIB, MIB, 4, 4 * MIB));
        EXPECT_TRUE(write_all(o.get(), input, 900 * KIB, 3));
        EXPECT_EQ(names().size(), 2u) << "the key and the temporary file";
        EXPECT_EQ(sha256_hex(read_file(path)), sha256_hex(old)) << "the previous file is whole until close";
        EXPECT_EQ(o->close(), 0);
    });
    EXPECT_EQ(sha256_hex(read_file(path)), sha256_hex(input));
    EXPECT_EQ(names(), std::vector<std::string>{"ckpt"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A new checkpoint is created as any file of the process is, its mode cut by the umask (a private
// checkpoint must not come out readable by everyone); a key that exists keeps its own mode.
TEST_F(LocalWriteTest, ModeOfANewKeyFollowsTheUmaskAndAnExistingKeyKeepsItsOwn) {
    struct Case {
        const char* name;
        int existing_mode;  // -1: the key does not exist
        mode_t want;
    };
    const Case cases[] = {
        {"new", -1, 0600},
        {"existing0640", 0640, 0640},
        {"existing0604", 0604, 0604},
    };
    const mode_t saved = ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        if (c.existing_mode >= 0) {
            std::ofstream(path, std::ios::binary) << "old";
            ASSERT_EQ(::chmod(path.c_str(), mode_t(c.existing_mode)), 0);
        }
        within(60, [&] {
            WObj o(new_writable_dataobject(path, lfs_.get(), MIB, MIB, 2, 4 * MIB));
            EXPECT_TRUE(write_all(o.get(), pattern_bytes(MIB + 1, 3), MIB, 1));
            EXPECT_EQ(o->close(), 0);
        });
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
    }
    ::umask(saved);
}

// A key of another user keeps its owner and group when it is replaced, as a file rewritten in
// place does: a job running as root must not lock the key's owner and group out of it.
TEST_F(LocalWriteTest, AnExistingKeyKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    struct Case {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {"another user and group", 65534, 65534, 0640},
        {"own user, another group", 0, 65534, 0660},
        {"another user, own group", 65534, 0, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/key";
        std::ofstream(path, std::ios::binary) << "old";
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const std::string input = pattern_bytes(MIB + 7, 5);
        within(60, [&] {
            WObj o(new_writable_dataobject(path, lfs_.get(), MIB, MIB, 2, 4 * MIB));
            EXPECT_TRUE(write_all(o.get(), input, MIB, 1));
            EXPECT_EQ(o->close(), 0);
        });
        EXPECT_EQ(sha256_hex(read_file(path)), sha256_hex(input));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        ::unlink(path.c_str());
    }
}

// A key that is a symbolic link stays one, and the file it leads to is replaced whole: an aborted
// writer leaves that file's previous bytes (they were written over in place, through the link).
TEST_F(LocalWriteTest, SymbolicLinkKeyReplacesTheFileItLeadsTo) {
    const std::string old = pattern_bytes(3 * MIB + 5, 4);
    const std::string input = pattern_bytes(4 * MIB + 1, 9);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link name, target as written
        const char* file;                                        // what the key leads to
        bool file_exists;
    };
    const Case cases[] = {
        {"relative", {{"latest", "step1"}}, "step1", true},
        {"absolute", {{"latest", dir_ + "/step1"}}, "step1", true},
        {"chain", {{"latest", "mid"}, {"mid", "step1"}}, "step1", true},
        {"dangling", {{"latest", "step2"}}, "step2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_ + "/" + c.file;
        for (bool commit : {false, true}) {
            if (c.file_exists) {
                std::ofstream f(file, std::ios::binary | std::ios::trunc);
                f << old;
            }
            for (const auto& [name, target] : c.links) ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + name).c_str()), 0);
            std::vector<std::string> expected = names();
            if (commit && !c.file_exists) expected.push_back(c.file);  // made by the commit
            std::sort(expected.begin(), expected.end());
            within(60, [&] {
                WObj o(new_writable_dataobject(dir_ + "/latest", lfs_.get(), 512 * KIB, MIB, 2, 4 * MIB));
                EXPECT_TRUE(write_all(o.get(), input, 700 * KIB, 1));
                EXPECT_EQ(commit ? o->close() : o->abort(), 0);
            });
            EXPECT_EQ(names(), expected) << "no temporary file left, no link replaced";
            struct stat st {};
            ASSERT_EQ(::lstat((dir_ + "/latest").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            if (commit) {
                EXPECT_EQ(sha256_hex(read_file(file)), sha256_hex(input));
            } else if (c.file_exists) {
                EXPECT_EQ(sha256_hex(read_file(file)), sha256_hex(old)) << "the previous checkpoint is kept";
            } else {
                EXPECT_EQ(read_file(file), "<missing>");
            }
            for (const std::string& name : names()) ::unlink((dir_ + "/" + name).c_str());
        }
    }
}

// The file-size limit makes a piece fail part-way: the partial file is removed and the previous
// one is left as it was.
TEST_F(LocalWriteTest, FailedPieceRemovesThePartialFile) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign {}, old_sig {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old_sig), 0);
    struct rlimit low = saved;
    low.rlim_cur = 3 * MIB / 2;
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) {
        sigaction(SIGXFSZ, &old_sig, nullptr);
        GTEST_SKIP() << "cannot lower RLIMIT_FSIZE: " << strerror(errno);
    }
    const std::string path = dir_ + "/big";
    {
        std::ofstream f(path, std::ios::binary);
        f << "the previous checkpoint";
    }
    const std::string input = pattern_bytes(4 * MIB);
    LogCapture log(zelkor::LOG_LEVEL_ERROR);
    int close_rc = 0;
    within(60, [&] {
        WObj o(new_writable_dataobject(path, lfs_.get(), MIB, MIB, 1, 4 * MIB));
        o->write(input.data(), input.size());
        close_rc = o->close();
    });
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_sig, nullptr);
    EXPECT_EQ(close_rc, -1);
    // The piece that crossed the limit was written in part: the rest, written again, names the
    // cause (as a disk that fills up gives ENOSPC) instead of a short count reported as EIO.
    EXPECT_TRUE(log.has("write zeb failed [wt=-1] errno=27")) << log.all();
    EXPECT_EQ(read_file(path), "the previous checkpoint") << "no partial checkpoint under the name";
    EXPECT_EQ(names(), std::vector<std::string>{"big"}) << "the temporary file is removed";
}

// A direct local write hands the caller's bytes to the file before it returns: the temporary file
// holds every byte written so far after each call (so the caller may reuse its buffer at once),
// no upload thread or ring exists, and the commit is the staged one (the previous file whole
// until close, then the new one with the key's mode, no temporary file left).
TEST_F(LocalWriteTest, DirectWritesLandBeforeTheyReturn) {
    const std::string path = dir_ + "/ckpt";
    {
        std::ofstream f(path, std::ios::binary);
        f << "the previous checkpoint";
    }
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string input = pattern_bytes(5 * MIB + 3, 9);
    within(60, [&] {
        WObj o(new_writable_dataobject(path, lfs_.get(), 512 * KIB, MIB, 4, 4 * MIB, zelkor::INIT_EVENT_EPOLL, nullptr,
                                       LocalWrite::DIRECT));
        std::mt19937 rng(4);
        std::string buffer;
        for (uint64_t at = 0; at < input.size();) {
            const uint64_t n = std::min<uint64_t>(input.size() - at, std::uniform_int_distribution<uint64_t>(1, 900 * KIB)(rng));
            buffer.assign(input, at, n);
            ASSERT_EQ(o->write(buffer.data(), n), int64_t(n));
            buffer.assign(n, 'x');  // the caller's buffer, reused
            at += n;
            std::vector<std::string> tmp = names();
            tmp.erase(std::remove(tmp.begin(), tmp.end(), "ckpt"), tmp.end());
            ASSERT_EQ(tmp.size(), 1u);
            struct stat st {};
            ASSERT_EQ(::stat((dir_ + "/" + tmp[0]).c_str(), &st), 0);
            ASSERT_EQ(uint64_t(st.st_size), at) << "every byte written is in the file when write returns";
        }
        EXPECT_EQ(o->ring, nullptr);
        EXPECT_EQ(zktest::thread_names().count("obj-upload"), 0u);
        EXPECT_EQ(read_file(path), "the previous checkpoint");
        EXPECT_EQ(o->close(), 0);
    });
    EXPECT_EQ(sha256_hex(read_file(path)), sha256_hex(input));
    EXPECT_EQ(names(), std::vector<std::string>{"ckpt"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A direct write that the file takes in part is continued; one that the file refuses fails that
// very write with the file's errno (not a later close with EIO), marks the object failed and
// publishes nothing.
TEST_F(WriteObjectTest, DirectWriteFailuresKeepTheirCause) {
    struct Row {
        const char* why;
        int err;
        uint64_t short_by;
    };
    const Row rows[] = {
        {"a short write is written again", 0, 10},
        {"a full disk fails the write that met it", ENOSPC, 0},
        {"so does any other error", EIO, 0},
    };
    const std::string chunk = pattern_bytes(256 * KIB, 3);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        WriteFS rfs;
        rfs.seed("/b/d", "previous");
        rfs.fail_write(2, r.err, r.short_by);
        LogCapture log(zelkor::LOG_LEVEL_ERROR);
        within(60, [&] {
            WObj o(new_writable_dataobject("/b/d", &rfs, 64 * KIB, 64 * KIB, 2, MIB, zelkor::INIT_EVENT_EPOLL, nullptr,
                                           LocalWrite::DIRECT));
            EXPECT_EQ(o->write(chunk.data(), chunk.size()), int64_t(chunk.size()));
            errno = 0;
            const int64_t second = o->write(chunk.data(), chunk.size());
            const int second_errno = errno;
            if (r.err == 0) {
                EXPECT_EQ(second, int64_t(chunk.size()));
                EXPECT_EQ(o->close(), 0);
                return;
            }
            EXPECT_EQ(second, -1);
            EXPECT_EQ(second_errno, r.err);
            EXPECT_EQ(o->size, -r.err);
            EXPECT_EQ(o->label, "failed to write buffer [key=/b/d][wc=18446744073709551615]");
            errno = 0;
            EXPECT_EQ(o->write("x", 1), -1) << "bytes after a failed write would follow a hole";
            EXPECT_EQ(errno, r.err);
            EXPECT_EQ(o->close(), -1);
        });
        if (r.err == 0) {
            EXPECT_EQ(log.all(), "");
            EXPECT_EQ(rfs.content("/b/d"), chunk + chunk);
        } else {
            EXPECT_TRUE(log.has("failed to write buffer [key=/b/d][wc=18446744073709551615] errno=" +
                                std::to_string(r.err)))
                << log.all();
            EXPECT_EQ(rfs.content("/b/d"), "previous");
        }
        EXPECT_EQ(rfs.paths(), std::vector<std::string>{"/b/d"}) << "no temporary file left";
    }
}

}  // namespace

namespace {

// A child after fork inherits write objects whose executor and upload thread are the parent's:
// close (also the one the destructor runs) waited for them for ever. In the child every use
// fails at once and deletion returns; the parent's upload goes on untouched.
TEST_F(WriteObjectTest, InAChildAfterForkWritesAndClosesFailAndDeletionLeavesTheUploadAlone) {
    ZK_SKIP_FORK_WITH_ALLOCATING_THREADS();  // the upload thread may be sending at fork
    // Nothing is logged, so no log lock is held at fork. Made before the objects: their threads
    // read the channel at every line they might write.
    LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
    WObj idle = make("/b/idle", 16, 16, 2, 64);  // never written: only its executor runs
    WObj busy = make("/b/busy", 16, 16, 2, 64);
    ASSERT_EQ(busy->write("before;", 7), 7);
    int status = zktest::fork_child([&]() -> int {
        int check = 0;
        for (DataObjectWrite* o : {idle.get(), busy.get()}) {
            errno = 0;
            if (o->write("child", 5) != -1 || errno != ESRCH) return 1 + check;
            if (o->close() != -1 || errno != ESRCH) return 3 + check;
            if (o->err() != ESRCH || o->label.find("before fork") == std::string::npos) return 5 + check;
            check++;
        }
        idle.reset();
        busy.reset();
        return 0;
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(busy->write("after", 5), 5);
    EXPECT_EQ(busy->close(), 0);
    EXPECT_EQ(fs.content("/b/busy"), "before;after");
    EXPECT_EQ(idle->close(), 0);
    EXPECT_GE(idle->size, 0);
}

}  // namespace

}  // namespace object_write_test
