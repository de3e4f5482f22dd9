// The memory-mapped data object: faults served unit by unit from a file system that fails,
// shortens and slows its reads on script, the prefetch pass and its end at close, failures of
// fault reads, of fills (the kernel's refusal stood in for by this binary's ioctl) and of
// initialisation, empty objects, teardown (threads, descriptors and the mapping checked in
// /proc/self), fork, and real files through the local file system.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/exec_fs.h"
#include "connector/dataset/local_fs.h"
#include "connector/objects/allocator.h"
#include "connector/objects/object_mmap.h"
#include "connector/objects/userfault.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/support/fault_fs.h"
#include "tests/support/fork_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace object_mmap_test {

// The test binary's ioctl stands in front of the C library's: while g_failing_fills is positive,
// that many UFFDIO_COPY requests fail with g_fill_errno as the kernel fails a fill it has no
// memory for; every other request goes through.
std::atomic<int> g_failing_fills{0};
int g_fill_errno = ENOMEM;

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    using Fn = int (*)(int, unsigned long, ...);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
    if (request == UFFDIO_COPY) {
        int left = g_failing_fills.load();
        while (left > 0 && !g_failing_fills.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            static_cast<struct uffdio_copy*>(arg)->copy = -g_fill_errno;
            errno = g_fill_errno;
            return -1;
        }
    }
    return real(fd, request, arg);
}

namespace {

using zktest::Fault;
using zktest::FaultFS;
using zktest::FsOp;
using zktest::LogCapture;
using zktest::MIB;
using zktest::thread_names;
using zktest::wait_for;

using Obj = std::unique_ptr<DataObjectMmapRO>;
using Buf = std::unique_ptr<IBuffer>;
using Preads = std::vector<std::pair<int64_t, uint64_t>>;

#define SKIP_WITHOUT_UFFD()                                      \
    do {                                                         \
        std::string why = zktest::uffd_refusal();                \
        if (!why.empty()) GTEST_SKIP() << why;                   \
    } while (0)

// Open userfaultfd descriptors of this process.
int userfaultfds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(path.c_str(), target, sizeof(target) - 1);
        if (len > 0 && strstr(target, "userfaultfd")) n++;
    }
    closedir(d);
    return n;
}

// Whether some mapping of /proc/self/maps starts at `addr`.
bool mapped_at(const void* addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    char head[32];
    snprintf(head, sizeof(head), "%lx-", reinterpret_cast<unsigned long>(addr));
    while (std::getline(maps, line)) {
        if (line.rfind(head, 0) == 0) return true;
    }
    return false;
}

// The AUDIT line of a fault is written after the fill that lets the reader go: wait for `n`.
std::vector<std::string> audit_lines(const LogCapture& audit, size_t n) {
    wait_for([&] { return audit.lines().size() >= n; }, 5000);
    return audit.lines();
}

// Lines of a capture that contain `piece`.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& piece) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.find(piece) != std::string::npos) out.push_back(l);
    }
    return out;
}

class MmapObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_UFFD();
        fs.add("/b/3m", 3 * MIB);
        fs.add("/b/2.5m", 5 * MIB / 2);
        fs.add("/b/1000", 1000);
        fs.add("/b/10m", 10 * MIB);
        fs.add("/b/empty", 0);
        threads0 = zktest::count_os_threads_settled();
        fds0 = zktest::count_fds();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(fs.open_files(), 0) << "every file deleted";
        EXPECT_TRUE(wait_for([&] { return zktest::count_os_threads() == threads0; }))
            << "threads " << zktest::count_os_threads() << ", were " << threads0;
        EXPECT_EQ(zktest::count_fds(), fds0) << "descriptors back to where they were";
    }
    Obj open(const char* key, int64_t size, int32_t concurrency = 0, uint64_t unit = MIB, int32_t workers = 1) {
        return Obj(new_mmap_dataobject(key, size, "lbl", &fs, unit, concurrency, workers));
    }

    // A joined thread may linger in /proc/self/task for a moment after its join returned.
    bool threads_back() const {
        return wait_for([&] { return zktest::count_os_threads() == threads0; }, 5000);
    }

    FaultFS fs;
    int threads0 = 0;
    int fds0 = 0;
};

TEST_F(MmapObjectTest, NothingHappensBeforeTheFirstRead) {
    LogCapture log;
    Obj o = open("/b/3m", 3 * MIB, 24, 8 * MIB, 4);
    EXPECT_TRUE(fs.calls().empty());
    EXPECT_EQ(o->map_addr, nullptr);
    EXPECT_EQ(o->executor, nullptr);
    EXPECT_LE(zktest::count_os_threads_at_most(threads0), threads0);
    EXPECT_EQ(o->seek(5, 0), 5);
    EXPECT_EQ(o->write("x", 1), -1);
    EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_INFO),
              std::vector<std::string>{"construct DataObjectMmapRO [key=/b/3m][size=3145728][prefetch_unit=8388608]"
                                       "[prefetch_concurrency=24][prefetch_worker=4]"});
}

// A seek from the end of an object whose size is not known yet sets the object up first and
// counts from the size learnt, never from the 0 that stands for "unknown"; a known size costs
// nothing, and an object that cannot be opened fails the seek as it would fail a read.
TEST_F(MmapObjectTest, SeekFromTheEndLearnsAnUnknownSize) {
    {
        Obj o = open("/b/3m", 0);
        EXPECT_EQ(o->seek(-10, 2), int64_t(3 * MIB - 10));
        EXPECT_EQ(o->size, int64_t(3 * MIB));
        EXPECT_EQ(fs.count(FsOp::FSTAT), 1);
        uint8_t buf[16];
        EXPECT_EQ(o->readinto(buf, sizeof(buf)), 10);
        EXPECT_TRUE(zktest::is_pattern(buf, 10, 3 * MIB - 10));
        EXPECT_EQ(fs.count(FsOp::OPEN), 1) << "the seek's set-up serves the reads";
    }
    {
        Obj o = open("/b/empty", 0);
        EXPECT_EQ(o->seek(0, 2), 0) << "an empty object";
        EXPECT_EQ(o->err(), 0);
    }
    fs.clear_log();
    {
        Obj o = open("/b/3m", 3 * MIB);
        EXPECT_EQ(o->seek(-10, 2), int64_t(3 * MIB - 10));
        EXPECT_TRUE(fs.calls().empty());
        EXPECT_EQ(o->map_addr, nullptr);
    }
    {
        Obj o = open("/b/missing", 0);
        errno = 0;
        EXPECT_EQ(o->seek(0, 2), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(o->tell(), 0);
        EXPECT_EQ(o->size, -ENOENT);
        EXPECT_EQ(o->label, "failed to init object [key=/b/missing]");
    }
}

// Without prefetch, 10 bytes of a 3 MiB object cost one 1 MiB read and one AUDIT line.
TEST_F(MmapObjectTest, OneUnitPerFaultWithoutPrefetch) {
    LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
    Obj o = open("/b/3m", 3 * MIB);
    uint8_t buf[10];
    ASSERT_EQ(o->readinto(buf, 10), 10);
    EXPECT_TRUE(zktest::is_pattern(buf, 10, 0));
    EXPECT_EQ(o->tell(), 10);
    EXPECT_EQ(zktest::preads(fs), (Preads{{0, MIB}}));
    auto lines = audit_lines(audit, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("|AUDIT|"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ufd:read [key=/b/3m][offset=0][count=1048576][latency="), std::string::npos) << lines[0];
    // The same unit again costs nothing; the next unit costs one more read.
    o->seek(MIB - 5, 0);
    ASSERT_EQ(o->readinto(buf, 10), 10);
    EXPECT_TRUE(zktest::is_pattern(buf, 10, MIB - 5));
    EXPECT_EQ(zktest::preads(fs), (Preads{{0, MIB}, {MIB, MIB}}));
    EXPECT_EQ(audit_lines(audit, 2).size(), 2u);
    // The known size went to the file instead of an fstat, and the file was asked to hold it
    // before anything was mapped (this one keeps no claim: it refuses).
    EXPECT_EQ(fs.count(FsOp::FSTAT), 0);
    auto ioctls = fs.calls(FsOp::IOCTL);
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0].count, uint64_t(zelkor::fs::IOCTL_SET_SIZE));
    EXPECT_EQ(ioctls[0].offset, int64_t(3 * MIB));
    EXPECT_EQ(ioctls[1].count, uint64_t(zelkor::fs::IOCTL_HOLD_SIZE));
}

// The last unit is as long as what is left; the tail of the last page is zeros.
TEST_F(MmapObjectTest, TheLastUnitIsShort) {
    struct Row {
        const char* key;
        int64_t size;
        int64_t pos;
        Preads want;
    } rows[] = {
        {"/b/2.5m", 5 * int64_t(MIB) / 2, 2 * int64_t(MIB) + 7, {{2 * MIB, MIB / 2}}},
        {"/b/1000", 1000, 990, {{0, 1000}}},
        {"/b/1000", 0, 3, {{0, 1000}}},  // size learnt from fstat
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        fs.clear_log();
        LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
        Obj o = open(r.key, r.size);
        o->pos = r.pos;
        std::vector<uint8_t> buf(101, 0xee);
        int64_t total = r.size ? r.size : 1000;
        int64_t want = std::min<int64_t>(100, total - r.pos);
        ASSERT_EQ(o->readinto(buf.data(), 100), want);
        EXPECT_TRUE(zktest::is_pattern(buf.data(), uint64_t(want), uint64_t(r.pos)));
        EXPECT_EQ(buf[size_t(want)], 0xee);
        EXPECT_EQ(zktest::preads(fs), r.want);
        auto lines = audit_lines(audit, 1);
        ASSERT_EQ(lines.size(), 1u);
        std::string count = "[count=" + std::to_string(r.want[0].second) + "]";
        EXPECT_NE(lines[0].find(count), std::string::npos) << lines[0];
        // What lies between the end and the page boundary was filled with zeros.
        auto* map = static_cast<const uint8_t*>(o->map_addr);
        uint64_t end = uint64_t(total);
        uint64_t page_end = objects_detail::page_round_up(end);
        for (uint64_t i = end; i < page_end; i++) ASSERT_EQ(map[i], 0) << "byte " << i;
    }
}

TEST_F(MmapObjectTest, BoundsTable) {
    Obj o = open("/b/1000", 1000);
    for (const zktest::BoundsRow& r : zktest::bounds_rows(1000)) {
        SCOPED_TRACE(r.why);
        o->pos = r.pos;
        std::vector<uint8_t> dst(1001, 0xee);
        EXPECT_EQ(o->readinto(dst.data(), r.count), r.want);
        EXPECT_EQ(o->pos, r.pos + r.want);
        EXPECT_TRUE(zktest::is_pattern(dst.data(), uint64_t(r.want), uint64_t(r.pos)));
        EXPECT_EQ(dst[size_t(r.want)], 0xee) << "nothing written past the clamped count";

        o->pos = r.pos;
        Buf b(o->read(r.count));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, uint64_t(r.want));
        EXPECT_FALSE(b->owned) << "a view, never a copy";
        if (r.want > 0) {
            EXPECT_EQ(b->data, static_cast<uint8_t*>(o->map_addr) + r.pos);
            EXPECT_TRUE(zktest::is_pattern(b->data, b->size, uint64_t(r.pos)));
        }
        EXPECT_EQ(o->pos, r.pos + r.want);
    }
    EXPECT_EQ(fs.count(FsOp::PREAD), 1) << "one unit, read once";
}

// A size set after the mapping was made never lets a read past the mapping.
TEST_F(MmapObjectTest, ASizeSetLaterStaysWithinTheMapping) {
    Obj o = open("/b/3m", 3 * MIB);
    uint8_t buf[16];
    ASSERT_EQ(o->readinto(buf, 1), 1);
    o->set_size(int64_t(64 * MIB));
    o->seek(int64_t(3 * MIB) - 4, 0);
    EXPECT_EQ(o->readinto(buf, 16), 4);
    EXPECT_TRUE(zktest::is_pattern(buf, 4, 3 * MIB - 4));
    EXPECT_EQ(o->readinto(buf, 16), 0);
    o->seek(int64_t(2 * MIB), 0);
    Buf b(o->read(IDataObject::READ_ALL));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, MIB);
    o->set_size(int64_t(MIB));
    o->seek(0, 0);
    Buf c(o->read(IDataObject::READ_ALL));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, MIB) << "a smaller size still holds";
}

// A size set after a fault or prefetch read failed (a listing's size corrected by its owner, or
// Python's size property) keeps the failure: stored over it, the failure was lost and the unit let
// go with zeros read as the object's bytes, or was fetched again for a reader of a failed object.
TEST_F(MmapObjectTest, ASizeSetAfterAFailureKeepsTheFailure) {
    struct Row {
        const char* why;
        int32_t concurrency;  // 1: the prefetch pass reads the first unit, and fails it
        std::vector<Fault> faults;
    } rows[] = {
        {"a fault read failed, its unit let go with zeros", 0, std::vector<Fault>(4, Fault::fail(EIO))},
        {"a prefetch read failed in the background", 1, {Fault::fail(EIO)}},
    };
    using Door = void (*)(DataObjectMmapRO*, int64_t);
    const std::pair<const char*, Door> doors[] = {
        {"set_size", [](DataObjectMmapRO* o, int64_t s) { o->set_size(s); }},
        {"assign_size", [](DataObjectMmapRO* o, int64_t s) { o->assign_size(s); }},
    };
    for (const Row& r : rows) {
        for (const auto& [door, set] : doors) {
            SCOPED_TRACE(std::string(r.why) + ", " + door);
            fs.clear_log();
            fs.script(FsOp::PREAD, r.faults);
            LogCapture log;
            Obj o = open("/b/3m", 3 * MIB, r.concurrency, MIB, 1);
            std::vector<uint8_t> buf(10, 0xee);
            if (r.concurrency == 0) {
                errno = 0;
                ASSERT_EQ(o->readinto(buf.data(), buf.size()), -1);
                ASSERT_EQ(errno, EIO);
            } else {
                // Set up and let the pass run (a read could already meet the failure).
                ASSERT_EQ(o->init(), 0);
                ASSERT_TRUE(wait_for([&] { return o->current_size() < 0; }, 5000)) << log.all();
            }
            const std::string label = o->label;
            const int preads = fs.count(FsOp::PREAD);
            set(o.get(), int64_t(3 * MIB));
            std::fill(buf.begin(), buf.end(), 0xee);  // the failed copy above wrote the zeros here
            EXPECT_EQ(o->current_size(), -EIO);
            EXPECT_EQ(o->err(), EIO);
            EXPECT_EQ(o->label, label);
            errno = 0;
            EXPECT_EQ(o->readinto(buf.data(), buf.size()), -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(buf, std::vector<uint8_t>(10, 0xee)) << "nothing handed out";
            EXPECT_EQ(o->pos, 0);
            errno = 0;
            EXPECT_EQ(o->read(10), nullptr);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(fs.count(FsOp::PREAD), preads) << "nothing fetched for a failed object";
            EXPECT_EQ(o->close(), 0);
        }
    }
}

// The label, read and set through the calls Python's label property makes, while a prefetch read
// fails in the background and records its failure text in it: without the lock the failure is
// recorded under, ThreadSanitizer sees the owner's string and the prefetch thread's race (the
// first access below comes before the owner looks at the size, so it has nothing to order it
// after the failure, whichever came first). Once failed, the label stays the failure text, as
// the size stays minus its errno: a label set afterwards leaves both as they are.
TEST_F(MmapObjectTest, TheLabelIsReadAndSetWhileAFailureIsRecorded) {
    struct Row {
        const char* why;
        int32_t concurrency;  // 1: the prefetch pass reads the first unit, and fails it
        std::vector<Fault> faults;
    } rows[] = {
        {"a prefetch read fails in the background while the label is used", 1, {Fault::fail_after(EIO, 20000)}},
        {"a fault read failed", 0, std::vector<Fault>(4, Fault::fail(EIO))},
    };
    const std::string failure =
        "failed to pread [key=/b/3m][pos=0][count=1048576][rc=" + std::to_string(uint64_t(int64_t(-1))) + "]";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        fs.clear_log();
        fs.script(FsOp::PREAD, r.faults);
        LogCapture log;
        Obj o = open("/b/3m", 3 * MIB, r.concurrency, MIB, 1);
        EXPECT_EQ(o->label_text(), "lbl");
        o->assign_label("mine");
        EXPECT_EQ(o->label_text(), "mine") << "a healthy object takes the label";
        if (r.concurrency == 0) {
            std::vector<uint8_t> buf(10);
            errno = 0;
            ASSERT_EQ(o->readinto(buf.data(), buf.size()), -1);
            ASSERT_EQ(errno, EIO);
        } else {
            ASSERT_EQ(o->init(), 0);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int i = 0;
            do {
                std::string mine = "label " + std::to_string(i++);
                o->assign_label(mine);
                const std::string now = o->label_text();
                EXPECT_TRUE(now == mine || now == failure) << now;
            } while (o->current_size() >= 0 && std::chrono::steady_clock::now() < end);
            ASSERT_LT(o->current_size(), 0) << log.all();
        }
        EXPECT_EQ(o->label_text(), failure);
        o->assign_label("set after the failure");
        EXPECT_EQ(o->label_text(), failure) << "the failure text is kept";
        EXPECT_EQ(o->error_msg(), failure);
        EXPECT_EQ(o->current_size(), -EIO);
        EXPECT_EQ(o->close(), 0);
    }
}

// Prefetch with 4 tasks of 4 MiB over 10 MiB: units at 0, 4 and 8 MiB (the last 2 MiB long), each
// read once by the pass, while two threads read the object through one view at the same time.
TEST_F(MmapObjectTest, PrefetchReadsEachUnitOnceWhileTwoThreadsRead) {
    fs.script(FsOp::PREAD, std::vector<Fault>(12, Fault::slow(5000)));
    LogCapture log;
    Obj o = open("/b/10m", 10 * MIB, 4, 4 * MIB, 2);
    Buf view(o->read(IDataObject::READ_ALL));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->size, 10 * MIB);
    std::vector<uint8_t> out(10 * MIB);
    auto copy = [&](uint64_t from, uint64_t to) {
        // Backwards, so that the two threads meet units the pass has not reached yet.
        for (uint64_t at = to; at > from;) {
            uint64_t step = std::min<uint64_t>(at - from, 300000);
            at -= step;
            memcpy(out.data() + at, view->data + at, step);
        }
    };
    std::thread a(copy, 0, 5 * MIB), b(copy, 5 * MIB, 10 * MIB);
    a.join();
    b.join();
    uint64_t bad = 0;
    EXPECT_TRUE(zktest::is_pattern(out.data(), out.size(), 0, &bad)) << "first wrong byte at " << bad;
    EXPECT_EQ(o->close(), 0) << "waits for the pass";
    Preads pass;
    for (auto& p : zktest::preads(fs)) {
        if (p.second != MIB) pass.push_back(p);
        EXPECT_LT(uint64_t(p.first), 10 * MIB) << "no read starts past the end";
    }
    std::sort(pass.begin(), pass.end());
    EXPECT_EQ(pass, (Preads{{0, 4 * MIB}, {4 * MIB, 4 * MIB}, {8 * MIB, 2 * MIB}}));
    EXPECT_TRUE(log.has("object prefetch started"));
    EXPECT_TRUE(log.has("object prefetch done, time cost "));
}

// Close ends the pass: the units in flight finish, the rest are never read. Reading the rest
// of a large object behind a store that stalls each read cost close the read timeout per unit.
TEST_F(MmapObjectTest, CloseEndsThePrefetchPass) {
    fs.add("/b/32m", 32 * MIB);
    // Slow enough that close comes while the first units are read; reads past these are fast.
    fs.script(FsOp::PREAD, std::vector<Fault>(7, Fault::slow(200000)));
    LogCapture log;
    Obj o = open("/b/32m", 32 * MIB, 2, MIB, 1);
    uint8_t buf[8];
    ASSERT_EQ(o->readinto(buf, sizeof(buf)), 8);
    EXPECT_TRUE(zktest::is_pattern(buf, sizeof(buf), 0));
    EXPECT_EQ(o->close(), 0);
    EXPECT_TRUE(log.has("object prefetch done"));
    // The fault's unit, and per task the units it had started when close came: a few, not 32.
    EXPECT_LE(fs.count(FsOp::PREAD), 1 + 2 * 3) << "units read after close";
    EXPECT_EQ(fs.open_files(), 0);
    // A read after close sets the object up again, with a pass of its own.
    log.clear();
    fs.clear_log();
    o->seek(int64_t(20 * MIB), 0);
    ASSERT_EQ(o->readinto(buf, sizeof(buf)), 8);
    EXPECT_TRUE(zktest::is_pattern(buf, sizeof(buf), 20 * MIB));
    ASSERT_TRUE(wait_for([&] { return log.has("object prefetch done"); }, 10000));
    std::set<int64_t> units;
    for (auto& p : zktest::preads(fs)) units.insert(p.first);
    EXPECT_EQ(units.size(), 32u) << "the second pass reads every unit";
}

// Once the pass has filled everything, reading the whole object faults nowhere.
TEST_F(MmapObjectTest, AFinishedPrefetchLeavesNothingToFault) {
    LogCapture log;
    LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
    Obj o = open("/b/10m", 10 * MIB, 3, 2 * MIB, 2);
    Buf view(o->read(0));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(wait_for([&] { return log.has("object prefetch done"); }));
    std::vector<uint8_t> out(10 * MIB);
    std::thread a([&] { memcpy(out.data(), o->map_addr, 5 * MIB); });
    std::thread b([&] {
        memcpy(out.data() + 5 * MIB, static_cast<uint8_t*>(o->map_addr) + 5 * MIB, 5 * MIB);
    });
    a.join();
    b.join();
    EXPECT_TRUE(zktest::is_pattern(out.data(), out.size(), 0));
    EXPECT_TRUE(audit.lines().empty());
    Preads got = zktest::preads(fs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Preads{{0, 2 * MIB}, {2 * MIB, 2 * MIB}, {4 * MIB, 2 * MIB}, {6 * MIB, 2 * MIB}, {8 * MIB, 2 * MIB}}));
}

// A prefetch read that fails fails the object as a fault's read does: the pass reads no further
// unit and the reader gets the errno. It was skipped, the object left whole to its readers, and
// the pass went on to every other unit. It is read once: the file's own retries are its tries.
TEST_F(MmapObjectTest, AFailedPrefetchReadFailsTheObject) {
    struct Row {
        const char* why;
        std::vector<Fault> faults;
        int err;         // 0: the object reads whole
        int64_t rc;      // what the failed read returned
    } rows[] = {
        {"every unit reads", {}, 0, 0},
        {"a failed read", {Fault::fail(ENETDOWN)}, ENETDOWN, -1},
        {"a short read", {Fault::short_by(10)}, EIO, 10},
        {"another size than told", {Fault::fail(EBADMSG)}, EBADMSG, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        fs.clear_log();
        fs.script(FsOp::PREAD, r.faults);
        LogCapture log;
        Obj o = open("/b/3m", 3 * MIB, 1, MIB, 1);
        Buf view(o->read(0));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_for([&] { return log.has("object prefetch done"); }));
        EXPECT_TRUE(log.lines(zelkor::LOG_LEVEL_WARN).empty()) << log.all();
        std::vector<uint8_t> out(3 * MIB);
        errno = 0;
        if (r.err == 0) {
            EXPECT_EQ(zktest::preads(fs), (Preads{{0, MIB}, {MIB, MIB}, {2 * MIB, MIB}}));
            EXPECT_TRUE(log.errors().empty()) << log.all();
            ASSERT_EQ(o->readinto(out.data(), out.size()), int64_t(3 * MIB));
            EXPECT_TRUE(zktest::is_pattern(out.data(), out.size(), 0));
        } else {
            EXPECT_EQ(zktest::preads(fs), (Preads{{0, MIB}})) << "the pass stopped at the failed unit";
            EXPECT_EQ(o->current_size(), -int64_t(r.err));
            EXPECT_EQ(o->label, "failed to pread [key=/b/3m][pos=0][count=1048576][rc=" +
                                    std::to_string(uint64_t(r.rc)) + "]");
            const std::string line = "failed to pread [key=/b/3m][obj_begin=0][count=1048576][rc=" + std::to_string(r.rc);
            EXPECT_EQ(with(log.errors(), line + "]").size(), 1u) << log.all();
            EXPECT_EQ(o->readinto(out.data(), out.size()), -1);
            EXPECT_EQ(errno, r.err);
            EXPECT_EQ(o->pos, 0);
            EXPECT_EQ(zktest::preads(fs).size(), 1u) << "the failed object fetches nothing for its reader";
        }
        EXPECT_EQ(o->close(), 0);
    }
}

// A file that fails every read after the first: the pass stops at the first unit that fails,
// reader or not, and the reads the file receives do not grow with the object. The pass tried
// every unit before and failed nothing; a reader then met each failing unit on its own.
TEST_F(MmapObjectTest, AFailingFileStopsThePassWhateverTheSize) {
    for (uint64_t mib : {16, 128}) {
        for (bool reader : {false, true}) {
            SCOPED_TRACE(std::to_string(mib) + " MiB, " + (reader ? "a reader" : "no reader"));
            FaultFS failing;
            failing.add("/b/big", mib * MIB);
            std::vector<Fault> faults(1, Fault::slow(0));
            faults.resize(1000, Fault::fail_after(EIO, 2000));
            failing.script(FsOp::PREAD, faults);
            LogCapture log;
            Obj o(new_mmap_dataobject("/b/big", int64_t(mib * MIB), "lbl", &failing, MIB, 2, 1));
            Buf view(o->read(0));
            ASSERT_NE(view, nullptr);
            if (reader) {
                std::vector<uint8_t> buf(MIB);
                int64_t got = 0;
                errno = 0;
                while ((got = o->readinto(buf.data(), buf.size())) > 0) {
                }
                EXPECT_EQ(got, -1);
                EXPECT_EQ(errno, EIO);
            }
            ASSERT_TRUE(wait_for([&] { return log.has("object prefetch done"); }, 30000));
            EXPECT_EQ(o->current_size(), -EIO);
            // The first read, then the reads under way when the failure came: the two tasks' one
            // each, and the reader's faults with their tries (one woken by the first read's fill
            // while its own fault was being read, one more for a fault reported twice).
            EXPECT_LE(failing.count(FsOp::PREAD), 1 + 2 + 3 * DataObjectMmapRO::FAULT_TRIES);
            EXPECT_EQ(o->close(), 0);
        }
    }
}

// A prefetch read that close cuts short is no failure of the object: a read after close sets the
// object up again and reads.
TEST_F(MmapObjectTest, APrefetchReadCutByCloseFailsNothing) {
    std::atomic<bool> go{false};
    fs.script(FsOp::PREAD, {Fault::fail_when(ECANCELED, &go)});
    LogCapture log;
    Obj o = open("/b/3m", 3 * MIB, 1, MIB, 1);
    Buf view(o->read(0));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(wait_for([&] { return fs.queued(FsOp::PREAD) == 0; }, 5000)) << "the pass's first read began";
    std::thread closer([&] { o->close(); });
    const bool stopping = wait_for([&] { return o->prefetch_stop.load(); }, 5000);
    go = true;
    closer.join();
    EXPECT_TRUE(stopping);
    EXPECT_EQ(zktest::preads(fs), (Preads{{0, MIB}})) << "not tried again once closing";
    EXPECT_EQ(o->current_size(), int64_t(3 * MIB));
    EXPECT_TRUE(log.errors().empty()) << log.all();
    uint8_t buf[8];
    o->seek(int64_t(2 * MIB), 0);
    ASSERT_EQ(o->readinto(buf, sizeof(buf)), 8);
    EXPECT_TRUE(zktest::is_pattern(buf, sizeof(buf), 2 * MIB));
}

// A fault read is tried 4 times at once; only the fourth failure fails the object. An object the
// file found at another size than it was told (EBADMSG) fails at the first.
TEST_F(MmapObjectTest, FaultReadRetryTable) {
    struct Row {
        const char* why;
        std::vector<Fault> faults;
        int err;          // 0: the read succeeds
        const char* rc;   // the label's last result
        size_t warns;
    } rows[] = {
        {"three failures, then the bytes", {Fault::fail(EIO), Fault::fail(ECONNRESET), Fault::short_by(7)}, 0, "", 3},
        {"four failures", {Fault::fail(EIO), Fault::fail(EIO), Fault::fail(EIO), Fault::fail(ENETDOWN)}, ENETDOWN,
         "18446744073709551615", 3},
        {"four short reads", {Fault::short_by(3), Fault::short_by(0), Fault::short_by(9), Fault::short_by(100)}, EIO,
         "100", 3},
        {"another size than the file was told", {Fault::fail(EBADMSG)}, EBADMSG, "18446744073709551615", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        fs.clear_log();
        fs.script(FsOp::PREAD, r.faults);
        LogCapture log;
        LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
        Obj o = open("/b/3m", 3 * MIB);
        o->pos = 5;
        std::vector<uint8_t> buf(10, 0xee);
        errno = 0;
        int64_t got = o->readinto(buf.data(), 10);
        auto warns = with(log.messages(zelkor::LOG_LEVEL_WARN), "failed to pread, retry ");
        EXPECT_EQ(warns.size(), r.warns);
        EXPECT_EQ(size_t(fs.count(FsOp::PREAD)), r.warns + 1);
        if (!warns.empty()) {
            EXPECT_EQ(warns[0].rfind("failed to pread, retry [key=/b/3m][obj_begin=0][count=1048576][rc=", 0), 0u)
                << warns[0];
        }
        for (auto& p : zktest::preads(fs)) EXPECT_EQ(p, (std::pair<int64_t, uint64_t>{0, MIB})) << "the unit, whole";
        EXPECT_EQ(audit_lines(audit, 1).size(), 1u) << "one AUDIT line per fault, failed or not";
        if (r.err == 0) {
            EXPECT_EQ(got, 10);
            EXPECT_TRUE(zktest::is_pattern(buf.data(), 10, 5));
            EXPECT_EQ(o->size, int64_t(3 * MIB));
            EXPECT_TRUE(log.errors().empty()) << log.all();
            continue;
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(o->pos, 5) << "a failed read leaves the position";
        EXPECT_EQ(o->size, -r.err);
        std::string label = std::string("failed to pread [key=/b/3m][pos=0][count=1048576][rc=") + r.rc + "]";
        EXPECT_EQ(o->label, label);
        auto errors = log.errors();
        ASSERT_EQ(errors.size(), 2u) << log.all();
        EXPECT_EQ(errors[0].rfind("failed to pread [key=/b/3m][obj_begin=0][count=1048576][rc=", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find("] errno=" + std::to_string(r.err) + "("), std::string::npos) << errors[0];
        EXPECT_EQ(errors[1], label) << "the reader's line";
        // The unit was let go with zeros, never with stack bytes.
        auto* map = static_cast<const uint8_t*>(o->map_addr);
        for (uint64_t i = 0; i < MIB; i += 511) ASSERT_EQ(map[i], 0) << "byte " << i;
        // Later reads fail at once, without a fault.
        int preads = fs.count(FsOp::PREAD);
        log.clear();
        o->pos = 2 * MIB;
        errno = 0;
        EXPECT_EQ(o->readinto(buf.data(), 10), -1);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(log.errors(), std::vector<std::string>{label});
        errno = 0;
        EXPECT_EQ(o->read(10), nullptr);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(log.errors().size(), 1u) << "read writes no line of its own";
        EXPECT_EQ(fs.count(FsOp::PREAD), preads);
        EXPECT_EQ(o->pos, 2 * int64_t(MIB));
    }
}

// A fill the kernel refuses (no memory for the pages, as under a memory limit, where every fill
// of the unit fails) still lets the reader go: it was held in the kernel for good, the interpreter
// lock with it; now it learns the failure from the object.
TEST_F(MmapObjectTest, AFillThatFailsLetsTheReaderGo) {
    LogCapture log;
    Obj o = open("/b/3m", 3 * MIB);  // no prefetch: the fault alone fills
    Buf first(o->read(0));
    ASSERT_NE(first, nullptr) << "set up before fills fail";
    g_failing_fills = 1000;
    std::atomic<bool> done{false};
    int64_t got = 0;
    int err = 0;
    std::vector<uint8_t> buf(10, 0xee);
    std::thread reader([&] {
        o->pos = 5;
        errno = 0;
        got = o->readinto(buf.data(), buf.size());
        err = errno;
        done = true;
    });
    const bool returned = wait_for([&] { return done.load(); }, 5000);
    g_failing_fills = 0;
    if (!returned) {
        // A fill that succeeds, of another page of the unit, lets the held reader go too.
        volatile uint8_t sink = static_cast<const volatile uint8_t*>(o->map_addr)[8192];
        (void)sink;
    }
    reader.join();
    ASSERT_TRUE(returned) << "the reader stayed held\n" << log.all();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_EQ(o->pos, 5) << "a failed read leaves the position";
    EXPECT_EQ(o->size, -ENOMEM);
    EXPECT_EQ(o->label, "failed to fill the mapping [key=/b/3m][pos=0][count=1048576]");
    EXPECT_TRUE(log.has("failed to ioctl copy [c.dst=")) << log.all();
    // Every later read fails at once, in another unit too.
    o->pos = 2 * int64_t(MIB);
    errno = 0;
    EXPECT_EQ(o->readinto(buf.data(), 10), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(o->read(10), nullptr);
}

// Two faults failing at once record one failure: size and label from the same one.
TEST_F(MmapObjectTest, ConcurrentFailuresRecordOne) {
    fs.script(FsOp::PREAD, {Fault::fail(EIO), Fault::fail(ENETDOWN), Fault::fail(EIO), Fault::fail(ENETDOWN),
                            Fault::fail(EIO), Fault::fail(ENETDOWN), Fault::fail(EIO), Fault::fail(ENETDOWN)});
    LogCapture log;
    Obj o = open("/b/3m", 3 * MIB);
    Buf view(o->read(IDataObject::READ_ALL));
    ASSERT_NE(view, nullptr);
    // Each load must happen (it is the fault); the sum only keeps it from being dropped.
    std::atomic<int> sink{0};
    std::thread a([&] { sink += view->data[10]; });
    std::thread b([&] { sink += view->data[MIB + 10]; });
    a.join();
    b.join();
    // The fault workers wrote the failure: it is read through the object, as a view's holder
    // learns it (the kernel's wake-up that let the readers go orders nothing for the tool).
    const int64_t size = o->current_size();
    ASSERT_LT(size, 0);
    std::string want = "failed to pread [key=/b/3m][pos=";
    EXPECT_EQ(o->label.rfind(want, 0), 0u) << o->label;
    EXPECT_TRUE(size == -EIO || size == -ENETDOWN);
    uint8_t c;
    EXPECT_EQ(o->readinto(&c, 1), -1);
}

// A file that fails every read after the first two, read whole: once one fault has failed its
// tries, the rest of the object is not fetched. Each remaining unit took its own four tries
// before (a 1 GiB object: over four thousand doomed reads, the caller held all along).
TEST_F(MmapObjectTest, AFailedObjectFetchesNothingMore) {
    struct Row {
        const char* why;
        bool through_view;  // copy out of a view, as the module's read does, instead of readinto
    } rows[] = {
        {"readinto of the whole object", false},
        {"a view of the whole object copied", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // A file system of its own: what a row leaves of its script must not reach the next.
        FaultFS failing;
        failing.add("/b/24m", 24 * MIB);
        std::vector<Fault> faults(2, Fault::slow(0));
        faults.resize(200, Fault::fail(EIO));
        failing.script(FsOp::PREAD, faults);
        LogCapture log;
        Obj o(new_mmap_dataobject("/b/24m", 24 * MIB, "lbl", &failing, MIB, 0, 1));
        std::vector<uint8_t> out(24 * MIB);
        errno = 0;
        int err = 0;
        if (r.through_view) {
            Buf view(o->read(IDataObject::READ_ALL));
            ASSERT_NE(view, nullptr);
            memcpy(out.data(), view->data, 24 * MIB);
            ASSERT_LT(o->current_size(), 0) << "the copy met a failed unit";
            err = int(-o->current_size());
        } else {
            ASSERT_EQ(o->readinto(out.data(), out.size()), -1);
            err = errno;
            EXPECT_EQ(o->pos, 0) << "a failed read leaves the position";
        }
        EXPECT_EQ(err, EIO);
        ASSERT_EQ(o->label.rfind("failed to pread [key=/b/24m][pos=", 0), 0u) << o->label;
        EXPECT_EQ(failing.count(FsOp::PREAD), 6) << "two units, then one unit's four tries, and nothing after";
        EXPECT_EQ(with(log.errors(), "failed to pread [key=/b/24m][obj_begin=").size(), 1u) << "one unit failed";
        EXPECT_EQ(o->close(), 0);
        EXPECT_EQ(failing.open_files(), 0);
    }
}

// A failure recorded while a fault is between its tries ends them: its unit could serve no read.
TEST_F(MmapObjectTest, AFailureElsewhereEndsAFaultsTries) {
    fs.script(FsOp::PREAD, std::vector<Fault>(4, Fault::fail_after(EIO, 100000)));
    Obj o = open("/b/3m", 3 * MIB);
    Buf first(o->read(0));
    ASSERT_NE(first, nullptr);
    std::atomic<bool> done{false};
    int64_t got = 0;
    int err = 0;
    std::thread reader([&] {
        uint8_t buf[10];
        errno = 0;
        got = o->readinto(buf, sizeof(buf));
        err = errno;
        done = true;
    });
    const bool tried = wait_for([&] { return fs.count(FsOp::PREAD) >= 1; }, 5000);
    o->record_failure(ENETDOWN, "failed elsewhere");
    const bool returned = wait_for([&] { return done.load(); }, 5000);
    reader.join();
    ASSERT_TRUE(tried && returned);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, ENETDOWN) << "the failure recorded first";
    EXPECT_LE(fs.count(FsOp::PREAD), 2) << "the try under way, none after";
    EXPECT_EQ(o->label, "failed elsewhere");
}

// A recorded failure ends the prefetch pass: the units in flight finish, no other starts.
TEST_F(MmapObjectTest, AFailureEndsThePrefetchPass) {
    fs.add("/b/32m", 32 * MIB);
    fs.script(FsOp::PREAD, std::vector<Fault>(32, Fault::slow(20000)));
    LogCapture log;
    Obj o = open("/b/32m", 32 * MIB, 2, MIB, 1);
    Buf first(o->read(0));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_for([&] { return fs.count(FsOp::PREAD) >= 2; }, 5000));
    o->record_failure(EIO, "failed elsewhere");
    const int read_before = fs.count(FsOp::PREAD);
    ASSERT_TRUE(wait_for([&] { return log.has("object prefetch done"); }, 5000)) << "the pass ended by itself";
    EXPECT_LE(fs.count(FsOp::PREAD), read_before + 2) << "one unit in flight per task, not the 32";
}

// Many threads faulting at once on different units: every message is taken and served.
TEST_F(MmapObjectTest, ManyReadersFaultingAtOnceAreAllServed) {
    fs.add("/b/16m", 16 * MIB);
    LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
    Obj o = open("/b/16m", 16 * MIB);
    Buf view(o->read(IDataObject::READ_ALL));
    ASSERT_NE(view, nullptr);
    std::vector<std::thread> readers;
    std::atomic<int> right{0};
    for (uint64_t u = 0; u < 16; u++) {
        readers.emplace_back([&, u] {
            uint64_t at = u * MIB + u * 4096 + 3;
            if (view->data[at] == FaultFS::byte_at(at)) right++;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(right.load(), 16);
    EXPECT_EQ(audit_lines(audit, 16).size(), 16u);
    Preads got = zktest::preads(fs);
    std::sort(got.begin(), got.end());
    Preads want;
    for (uint64_t u = 0; u < 16; u++) want.push_back({int64_t(u * MIB), MIB});
    EXPECT_EQ(got, want);
}

// Every way initialisation fails: the object is marked, everything started is stopped, and a
// second read fails at once without starting anything.
TEST_F(MmapObjectTest, InitFailureTable) {
    struct Row {
        const char* why;
        const char* key;
        int64_t size;
        FsOp op;       // scripted to fail (ignored for ENOENT and ENOMEM rows)
        int err;
        const char* line;  // the step's own ERROR line, at its start
    } rows[] = {
        {"missing key", "/b/missing", 10, FsOp::OPEN, ENOENT, "failed to open zeb: /b/missing errno=2("},
        {"open refused", "/b/3m", 3 * MIB, FsOp::OPEN, EACCES, "failed to open zeb: /b/3m errno=13("},
        {"fstat fails", "/b/3m", 0, FsOp::FSTAT, ECONNREFUSED, "failed to stat zeb: /b/3m errno=111("},
        {"mmap fails", "/b/3m", int64_t(1) << 62, FsOp::PREAD, ENOMEM, "mmap failed errno=12("},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        if (r.err != ENOENT && r.err != ENOMEM) fs.script(r.op, {Fault::fail(r.err)});
        fs.clear_log();
        LogCapture log;
        Obj o = open(r.key, r.size, 4, MIB, 2);
        errno = 0;
        EXPECT_EQ(o->read(5), nullptr);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(o->size, -r.err);
        std::string label = std::string("failed to init object [key=") + r.key + "]";
        EXPECT_EQ(o->label, label);
        auto errors = log.errors();
        ASSERT_EQ(errors.size(), 2u) << log.all();
        EXPECT_EQ(errors[0].rfind(r.line, 0), 0u) << errors[0];
        EXPECT_EQ(errors[1].rfind(label + "errno=" + std::to_string(r.err) + "(", 0), 0u) << errors[1];
        EXPECT_EQ(o->map_addr, nullptr);
        EXPECT_EQ(o->executor, nullptr);
        EXPECT_EQ(fs.open_files(), 0);
        EXPECT_TRUE(threads_back()) << "the executor is gone";
        EXPECT_EQ(fs.count(FsOp::PREAD), 0);
        // No second attempt, no thread, no line.
        log.clear();
        int opens = fs.count(FsOp::OPEN);
        errno = 0;
        char c;
        EXPECT_EQ(o->readinto(&c, 1), -1);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(fs.count(FsOp::OPEN), opens);
        EXPECT_EQ(o->executor, nullptr);
        EXPECT_TRUE(threads_back());
        EXPECT_TRUE(log.errors().empty()) << log.all();
    }
}

TEST_F(MmapObjectTest, NoFileSystemFailsWithEnosys) {
    LogCapture log;
    Obj o(new_mmap_dataobject("/b/3m", 3 * MIB, "", nullptr, MIB, 4, 2));
    errno = 0;
    EXPECT_EQ(o->read(1), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(o->size, -38);
    EXPECT_EQ(o->label, "fs can't be nullptr [key=/b/3m]");
    EXPECT_EQ(log.errors(), std::vector<std::string>{"fs can't be nullptr [key=/b/3m]"});
    EXPECT_EQ(o->executor, nullptr) << "no thread started";
}

// Set-up with too few descriptors fails with EMFILE, whichever step runs out. The userfaultfd is
// the one descriptor set-up takes after the executor's; an executor that cannot make its event
// engine serves without one, where the fault loop (and an io_uring file) failed with ENOSYS, the
// cause hidden.
TEST_F(MmapObjectTest, SetUpWithoutDescriptorsFailsWithEmfile) {
    // The descriptors an executor takes, measured on a throwaway one.
    int before = zktest::count_fds();
    int executor_fds;
    {
        zelkor::Executor ex(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
        struct Call {
            CompletionWaiter w;
        } call;
        ex.issue(zelkor::Delegate<void>(&call, [](void* p) { static_cast<Call*>(p)->w.complete(); }));
        call.w.wait();
        executor_fds = zktest::count_fds() - before;
    }
    ASSERT_TRUE(wait_for([&] { return zktest::count_os_threads() == threads0; }));
    ASSERT_GE(executor_fds, 2) << "an engine of one descriptor leaves no row for the second case";
    struct Row {
        const char* why;
        int free_fds;      // descriptor numbers left free by the limit
        const char* line;  // the ERROR line of the step that ran out
    } rows[] = {
        {"no descriptor for the userfaultfd", executor_fds, "failt to create userfaultfd errno=24("},
        {"too few for the executor's engine", executor_fds - 1, "no event engine for the object's executor errno=24("},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        int limit = 0;
        for (int free_slots = 0; free_slots < r.free_fds; limit++) {
            if (fcntl(limit, F_GETFD) < 0) free_slots++;
        }
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit low = old;
        low.rlim_cur = rlim_t(limit);
        LogCapture log;
        Obj o = open("/b/3m", 3 * MIB, 4, MIB, 2);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        errno = 0;
        IBuffer* b = o->read(5);
        int err = errno;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(err, EMFILE);
        EXPECT_EQ(o->size, -EMFILE);
        EXPECT_EQ(o->label, "failed to init object [key=/b/3m]");
        EXPECT_TRUE(log.has(r.line)) << log.all();
        EXPECT_EQ(o->map_addr, nullptr);
        EXPECT_EQ(fs.open_files(), 0);
        EXPECT_TRUE(threads_back());
    }
}

// An empty object is an empty checkpoint, not a failure; it keeps nothing running.
TEST_F(MmapObjectTest, AnEmptyObjectReadsAsEmpty) {
    LogCapture log;
    Obj o = open("/b/empty", 0, 4, MIB, 2);
    char c = 'x';
    EXPECT_EQ(o->readinto(&c, 1), 0);
    EXPECT_EQ(c, 'x');
    Buf b(o->read(IDataObject::READ_ALL));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(o->size, 0);
    EXPECT_EQ(o->err(), 0);
    EXPECT_EQ(o->map_addr, nullptr);
    EXPECT_EQ(o->executor, nullptr);
    EXPECT_TRUE(threads_back());
    EXPECT_EQ(fs.open_files(), 0);
    EXPECT_EQ(fs.count(FsOp::OPEN), 1) << "opened once, not at every read";
    EXPECT_EQ(fs.count(FsOp::FSTAT), 1);
    EXPECT_TRUE(log.errors().empty()) << log.all();
    // A size set afterwards (Python's size property) finds no mapping to read from: the reads
    // copied from address 0 plus the position.
    o->set_size(100);
    for (int64_t at : {0, 5}) {
        SCOPED_TRACE(at);
        o->seek(at, 0);
        EXPECT_EQ(o->readinto(&c, 1), 0);
        Buf v(o->read(10));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->size, 0u);
        EXPECT_EQ(o->tell(), at);
    }
    EXPECT_EQ(o->close(), 0);
}

// While mapped: the named threads, the userfaultfd and the mapping exist; after close none of
// them does, and a second close only logs.
TEST_F(MmapObjectTest, CloseTakesEverythingAway) {
    std::multiset<std::string> names0 = thread_names();
    int ufds0 = userfaultfds();
    LogCapture log;  // outlives the object, whose threads write to it
    Obj o = open("/b/3m", 3 * MIB, 4, MIB, 3);
    uint8_t buf[4];
    ASSERT_EQ(o->readinto(buf, 4), 4);
    void* map = o->map_addr;
    ASSERT_NE(map, nullptr);
    std::multiset<std::string> names = thread_names();
    // Threads are started by the executor's and keep its name unless renamed: the executor and
    // the two prefetch workers that did not run the naming task.
    EXPECT_EQ(names.count("obj-executor"), names0.count("obj-executor") + 1 + 2);
    EXPECT_EQ(names.count("ufd-worker"), names0.count("ufd-worker") + 2);
    EXPECT_EQ(names.count("obj-prefetch"), names0.count("obj-prefetch") + 1);
    EXPECT_EQ(zktest::count_os_threads(), threads0 + 1 + 2 + 3);
    EXPECT_EQ(userfaultfds(), ufds0 + 1);
    EXPECT_TRUE(mapped_at(map));

    log.clear();
    EXPECT_EQ(o->close(), 0);
    EXPECT_TRUE(threads_back());
    EXPECT_EQ(userfaultfds(), ufds0);
    EXPECT_FALSE(mapped_at(map));
    EXPECT_EQ(o->map_addr, nullptr);
    EXPECT_EQ(fs.open_files(), 0);
    EXPECT_TRUE(log.has("destruct ObjectUserFdLoopImpl done"));
    log.clear();
    EXPECT_EQ(o->close(), 0);
    auto info = log.messages(zelkor::LOG_LEVEL_INFO);
    EXPECT_EQ(info, (std::vector<std::string>{"close DataObjectMmapRO, munmap addr: 0", "close DataObjectMmapRO done"}));

    // A read after close sets the object up again.
    o->seek(2 * MIB, 0);
    ASSERT_EQ(o->readinto(buf, 4), 4);
    EXPECT_TRUE(zktest::is_pattern(buf, 4, 2 * MIB));
}

// Close while fault jobs are still reading: a second thread's fault on the unit another fault is
// already filling, and a slow prefetch. Nothing is freed under them (the sanitizers watch).
TEST_F(MmapObjectTest, CloseWithFaultsAndPrefetchInFlight) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        fs.clear_log();
        fs.script(FsOp::PREAD, std::vector<Fault>(8, Fault::slow(20000)));
        Obj o = open("/b/10m", 10 * MIB, 2, MIB, 1);
        Buf view(o->read(IDataObject::READ_ALL));
        ASSERT_NE(view, nullptr);
        std::atomic<int> sum{0};
        std::vector<std::thread> readers;
        for (uint64_t at : {uint64_t(5 * MIB + 100), uint64_t(5 * MIB + 70000), uint64_t(9 * MIB + 1)}) {
            readers.emplace_back([&, at] { sum += view->data[at]; });
        }
        for (auto& t : readers) t.join();
        EXPECT_EQ(sum.load(), FaultFS::byte_at(5 * MIB + 100) + FaultFS::byte_at(5 * MIB + 70000) +
                                  FaultFS::byte_at(9 * MIB + 1));
        EXPECT_EQ(o->close(), 0);
        // The file went last, after every read of it.
        auto calls = fs.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, FsOp::DELETE_FILE);
    }
}

// A child after fork must not read zeros where the parent's pages were not filled yet.
TEST_F(MmapObjectTest, ReadsFailInAChildAfterFork) {
    // Nothing is logged, so no log lock is held at fork. Made before the object: its threads read
    // the channel at every line they might write.
    LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
    Obj o = open("/b/3m", 3 * MIB);
    uint8_t buf[8];
    ASSERT_EQ(o->readinto(buf, 8), 8);
    int status = zktest::fork_child([&]() -> int {
        uint8_t b[8];
        o->seek(2 * MIB, 0);
        errno = 0;
        if (o->readinto(b, 8) != -1) return 1;
        if (errno != EIO) return 2;
        if (o->read(8) != nullptr) return 3;
        if (o->label.rfind("mapped object was initialised in another process [key=/b/3m][pid=", 0) != 0) return 4;
        if (o->close() != 0) return 5;
        if (o->map_addr != nullptr) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The parent goes on as before.
    o->seek(2 * MIB, 0);
    ASSERT_EQ(o->readinto(buf, 8), 8);
    EXPECT_TRUE(zktest::is_pattern(buf, 8, 2 * MIB));
    EXPECT_EQ(o->size, int64_t(3 * MIB));
}

// Values that could never finish a prefetch pass are adjusted at creation.
TEST_F(MmapObjectTest, PrefetchSettingsThatCannotProgressAreAdjusted) {
    struct Row {
        uint64_t unit;
        int32_t concurrency;
        int32_t workers;
        uint64_t want_unit;
        int32_t want_concurrency;
        int32_t want_workers;
        int warns;
    } rows[] = {
        {MIB, 4, 2, MIB, 4, 2, 0},
        {0, 4, 2, MIB, 4, 2, 1},
        {MIB + 1, 4, 2, 2 * MIB, 4, 2, 1},
        {4096, 4, 2, MIB, 4, 2, 1},
        {~uint64_t(0), 4, 2, 1ull << 30, 4, 2, 1},
        {MIB, -1, 0, MIB, 0, 1, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.unit);
        LogCapture log;
        Obj o(new_mmap_dataobject("/b/3m", 3 * MIB, "", &fs, r.unit, r.concurrency, r.workers));
        EXPECT_EQ(o->prefetch_unit, r.want_unit);
        EXPECT_EQ(o->prefetch_concurrency, r.want_concurrency);
        EXPECT_EQ(o->prefetch_worker, r.want_workers);
        EXPECT_EQ(log.lines(zelkor::LOG_LEVEL_WARN).size(), size_t(r.warns)) << log.all();
    }
    // An unusual unit still fills the object exactly.
    Obj o(new_mmap_dataobject("/b/2.5m", 5 * MIB / 2, "", &fs, 3 * MIB / 2, 2, 2));
    std::vector<uint8_t> out(5 * MIB / 2);
    ASSERT_EQ(o->readinto(out.data(), out.size()), int64_t(out.size()));
    EXPECT_TRUE(zktest::is_pattern(out.data(), out.size(), 0));
}

// Through the executor-forwarding file system: fault workers and prefetch workers, each a vCPU
// of its own, hand every read to the forwarding executor and wait for it there.
TEST(MmapObjectOverExecFs, FaultsAndPrefetchReadThroughTheExecutor) {
    SKIP_WITHOUT_UFFD();
    int threads0 = zktest::count_os_threads_settled();
    auto* faults = new FaultFS;
    faults->add("/b/6m", 6 * MIB + 5);
    auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
    IExecForwardFS* efs = new_exec_forward_fs(faults, ex, zelkor::INIT_EVENT_EPOLL);
    ASSERT_NE(efs, nullptr);
    for (int32_t concurrency : {0, 4}) {
        SCOPED_TRACE(concurrency);
        faults->clear_log();
        Obj o(new_mmap_dataobject("/b/6m", 0, "", efs, MIB, concurrency, 2));
        std::vector<uint8_t> out(6 * MIB + 5);
        ASSERT_EQ(o->readinto(out.data(), out.size()), int64_t(out.size()));
        EXPECT_TRUE(zktest::is_pattern(out.data(), out.size(), 0));
        EXPECT_EQ(o->close(), 0);
        EXPECT_EQ(faults->open_files(), 0);
        EXPECT_EQ(faults->count(FsOp::FSTAT), 1);
    }
    delete efs;
    EXPECT_TRUE(wait_for([&] { return zktest::count_os_threads() == threads0; }));
}

// Real files through the local file system: random bytes, an odd length, prefetch and faults
// together, compared with the file read back by the C library.
TEST(MmapObjectLocalFile, BytesMatchTheFile) {
    SKIP_WITHOUT_UFFD();
    char dir[] = "/tmp/zk-mmap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ckpt";
    const size_t n = 7 * MIB + 12345;
    std::vector<uint8_t> bytes(n);
    std::mt19937_64 rng(42);
    for (auto& b : bytes) b = uint8_t(rng());
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(n));
    }
    zelkor::fs::IFileSystem* lfs = zelkor::fs::new_localfs_adaptor(nullptr, zelkor::fs::ioengine_psync);
    ASSERT_NE(lfs, nullptr);
    for (int32_t concurrency : {0, 3, 16}) {
        SCOPED_TRACE(concurrency);
        Obj o(new_mmap_dataobject(path, 0, "", lfs, 2 * MIB, concurrency, 2));
        std::vector<uint8_t> out(n);
        // Uneven pieces, then a view over the whole.
        size_t at = 0;
        for (size_t step = 1; at < n; step = step * 3 + 1) {
            int64_t got = o->readinto(out.data() + at, std::min(step, n - at));
            ASSERT_GT(got, 0);
            at += size_t(got);
        }
        EXPECT_EQ(o->size, int64_t(n));
        EXPECT_TRUE(out == bytes);
        o->seek(0, 0);
        Buf view(o->read(IDataObject::READ_ALL));
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->size, n);
        EXPECT_EQ(memcmp(view->data, bytes.data(), n), 0);
    }
    delete lfs;
    unlink(path.c_str());
    rmdir(dir);
}

// The address space of this process in bytes (VmSize). A sanitizer's reservations are counted
// alike before and after; committing memory inside them, or splitting them, does not change it.
uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return uint64_t(std::stoull(line.substr(7))) * 1024;
    }
    return 0;
}

// A local file of 5,000 bytes told another size. Told far beyond its own, it fails the object at
// the first read with EBADMSG, and nothing of the told size is ever mapped: a mapping at the told
// size failed with ENOMEM (a terabyte), or held gigabytes of address space for 5,000 bytes as long
// as the object lived (2 GiB). Told short of the file, it fails the same way instead of handing
// out a prefix. The size the file has reads whole.
TEST(MmapObjectLocalFile, AToldSizeIsHeldAgainstTheFileBeforeAnythingIsMapped) {
    SKIP_WITHOUT_UFFD();
    char dir[] = "/tmp/zk-mmap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/obj";
    constexpr size_t N = 5000;
    std::vector<uint8_t> bytes(N);
    for (size_t i = 0; i < N; i++) bytes[i] = uint8_t(i * 131 + 7);
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(N));
    }
    zelkor::fs::IFileSystem* lfs = new_local_fs(zelkor::fs::ioengine_psync);
    ASSERT_NE(lfs, nullptr);
    constexpr uint64_t GIB = uint64_t(1) << 30;
    struct Row {
        const char* why;
        int64_t told;
    } rows[] = {
        {"a terabyte: its mapping would fail", int64_t(1) << 40},
        {"2 GiB: its mapping would hold 2 GiB of address space", int64_t(2 * GIB)},
        {"one byte over", int64_t(N) + 1},
        {"short of the file: a prefix would pass for the object", 1000},
        {"one byte short", int64_t(N) - 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        const uint64_t space0 = address_space();
        LogCapture log;
        Obj o(new_mmap_dataobject(path, r.told, "", lfs, MIB, 0, 1));
        ASSERT_NE(o, nullptr);
        uint8_t buf[64];
        errno = 0;
        EXPECT_EQ(o->readinto(buf, sizeof(buf)), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(o->size, -EBADMSG);
        EXPECT_EQ(o->map_addr, nullptr);
        // The object's threads take some (stacks, allocator arenas), far below a gigabyte.
        EXPECT_LT(address_space(), space0 + GIB) << "a mapping of the told size while the object lives";
        errno = 0;
        EXPECT_EQ(Buf(o->read(IDataObject::READ_ALL)), nullptr) << "nothing handed out later either";
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_TRUE(log.has("file size is not the size the reader was given")) << log.all();
    }
    Obj o(new_mmap_dataobject(path, int64_t(N), "", lfs, MIB, 0, 1));
    std::vector<uint8_t> out(N + 1);
    ASSERT_EQ(o->readinto(out.data(), out.size()), int64_t(N));
    out.resize(N);
    EXPECT_TRUE(out == bytes);
    o.reset();
    delete lfs;
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

}  // namespace object_mmap_test
