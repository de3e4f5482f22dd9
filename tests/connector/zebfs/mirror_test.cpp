// Mirror fail-over of reads: direct mirrors on other endpoint names of the fake, a mirror behind
// a URL prefix, and a mirror read through a file system of its own.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/common/iovector.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/subfs.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/thread/thread.h"
#include "tests/connector/zebfs/proxy_file.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace mirror_test {

using namespace zebtest;
using FileSystem::ZebFileV2;

namespace {

const std::string HOST_A = "zeb-ma" + SUFFIX;
const std::string HOST_B = "zeb-mb" + SUFFIX;
const std::string HOST_PROXY = "proxy" + SUFFIX;
// The reply headers of a fault rule that leave out everything that names the object's version.
const char* const NO_VERSION = "\"x-zeb-hash-crc64ecma\": \"\", \"etag\": \"\", \"Last-Modified\": \"\"";

// A read of `count` bytes at `offset`, run beside others by read_at_once.
struct Reader {
    ZebFileV2* f;
    off_t offset;
    size_t count;
    std::string got;
    ssize_t r = -2;
};

// Runs the reads in threads of their own, all started before any is waited for.
template <size_t N>
void read_at_once(Reader (&readers)[N]) {
    auto entry = [](void* arg) -> void* {
        auto* rd = static_cast<Reader*>(arg);
        rd->got.resize(rd->count);
        rd->r = rd->f->pread(rd->got.data(), rd->count, rd->offset);
        return nullptr;
    };
    zelkor::thread* th[N];
    for (size_t i = 0; i < N; i++) {
        th[i] = zelkor::thread_create(entry, &readers[i]);
        ASSERT_NE(nullptr, th[i]);
        zelkor::thread_enable_join(th[i]);
    }
    for (auto* t : th) zelkor::thread_join(t);
}

class ZebMirrorTest : public ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        for (const std::string& h : {HOST_A, HOST_B}) {
            zelkor::net::for_tests::set_static_host(BUCKET + "." + h, zelkor::net::IPAddr("127.0.0.1"));
        }
        zelkor::net::for_tests::set_static_host(HOST_PROXY, zelkor::net::IPAddr("127.0.0.1"));
        ASSERT_TRUE(fake->seed(BUCKET, "obj", data_));
    }
    std::string ep(const std::string& host) const { return "http://" + host + ":" + std::to_string(fake->port()); }
    ZebMirrorOption mirror(const std::string& host, const std::string& region) const {
        ZebMirrorOption m;
        m.endpoint = ep(host);
        m.region = region;
        return m;
    }
    // Mirrors A and B, then the own endpoint.
    FileSystem::ZebFSV2* make(int64_t reset_interval = -1, std::vector<ZebMirrorOption> mirrors = {}, bool self = true) {
        ZebFSOptions o;
        o.region = "r1";
        o.mirrors = mirrors.empty() ? std::vector<ZebMirrorOption>{mirror(HOST_A, "ma"), mirror(HOST_B, "mb")} : mirrors;
        o.add_self_mirror = self;
        o.mirror_reset_interval = reset_interval;
        fs_.reset(new_zebfs_v2(endpoint().c_str(), provider_.get(), o));
        return fs_.get();
    }
    std::unique_ptr<ZebFileV2> open() {
        return std::unique_ptr<ZebFileV2>(static_cast<ZebFileV2*>(fs_->open(obj_path("obj").c_str(), O_RDONLY)));
    }
    // Reads 10 bytes at `offset` and checks them.
    void read_ok(ZebFileV2* f, off_t offset) {
        char buf[10];
        ASSERT_EQ(10, f->pread(buf, sizeof(buf), offset));
        EXPECT_EQ(data_.substr(size_t(offset), 10), std::string(buf, 10));
    }
    size_t gets_to(const std::string& host) { return requests(journal(), "GET", BUCKET + "." + host).size(); }
    void fail_host(const std::string& host, const std::string& how) {
        ASSERT_GE(fake->add_fault("\"host\": \"" + BUCKET + "." + host + "\", \"times\": -1, " + how), 0);
    }

    const std::string data_ = pattern(1000, 9);
};

TEST_F(ZebMirrorTest, FailOverSticksToTheMirrorThatServed) {
    ASSERT_TRUE(make());
    fail_host(HOST_A, "\"status\": 503");
    auto f = open();
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    read_ok(f.get(), 0);
    EXPECT_EQ(4u, gets_to(HOST_A)) << "two attempts of two passes";
    EXPECT_EQ(1u, gets_to(HOST_B));
    EXPECT_EQ(0u, gets_to(ENDPOINT_HOST));
    EXPECT_EQ(1, log.count("try next mirror [m_path=/bkt/obj][m_current_mirror_id=1]")) << log.all();

    ASSERT_TRUE(fake->clear_journal());
    read_ok(f.get(), 100);
    EXPECT_EQ(0u, gets_to(HOST_A)) << "later reads go to the mirror that served";
    EXPECT_EQ(1u, gets_to(HOST_B));

    // Each file keeps its own choice: a new file starts at A (which now works).
    ASSERT_TRUE(fake->clear_faults());
    auto g = open();
    read_ok(g.get(), 0);
    EXPECT_EQ(1u, gets_to(HOST_A));

    // Reads that need no request touch no mirror.
    ASSERT_TRUE(fake->clear_journal());
    char b[1];
    EXPECT_EQ(0, f->pread(b, 0, 0));
    EXPECT_EQ(0, f->pread(b, 1, 1000));
    EXPECT_TRUE(journal().empty());
}

TEST_F(ZebMirrorTest, ReturnToTheFirstMirror) {
    for (int64_t interval : {int64_t(1), int64_t(-1)}) {
        SCOPED_TRACE(interval);
        ManualWallClock clock;
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(make(interval));
        fail_host(HOST_A, "\"status\": 404");
        auto f = open();
        read_ok(f.get(), 0);
        ASSERT_EQ(1u, f->m_current_mirror_id.load());
        ASSERT_TRUE(fake->clear_faults());

        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        clock.advance(1);  // not more than the interval yet
        ASSERT_TRUE(fake->clear_journal());
        read_ok(f.get(), 10);
        EXPECT_EQ(0u, gets_to(HOST_A));
        clock.advance(1);
        ASSERT_TRUE(fake->clear_journal());
        read_ok(f.get(), 20);
        if (interval == 1) {
            EXPECT_EQ(1u, gets_to(HOST_A));
            EXPECT_EQ(1, log.count("back to first mirror"));
            EXPECT_EQ(0, f->m_last_failure.load());
        } else {
            EXPECT_EQ(0u, gets_to(HOST_A)) << "-1 never returns";
            clock.advance(1000000);
            read_ok(f.get(), 30);
            EXPECT_EQ(0u, gets_to(HOST_A));
            EXPECT_EQ(0, log.count("back to first mirror"));
        }
        f.reset();
    }
}

TEST_F(ZebMirrorTest, AllMirrorsFailWithTheLastError) {
    ASSERT_TRUE(make());
    fail_host(HOST_A, "\"status\": 503");
    fail_host(HOST_B, "\"status\": 503");
    fail_host(ENDPOINT_HOST, "\"status\": 404");
    auto f = open();
    char buf[10];
    errno = 0;
    EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 0));
    EXPECT_EQ(ENOENT, errno) << "the last mirror's errno";
    EXPECT_EQ(4u, gets_to(HOST_A));
    EXPECT_EQ(4u, gets_to(HOST_B));
    EXPECT_EQ(2u, gets_to(ENDPOINT_HOST));
    EXPECT_EQ(2u, f->m_current_mirror_id.load());

    ASSERT_TRUE(fake->clear_faults());
    ASSERT_TRUE(fake->clear_journal());
    read_ok(f.get(), 0);
    EXPECT_EQ(1u, journal().size()) << "later reads start at the last mirror, never wrap around";
    EXPECT_EQ(1u, gets_to(ENDPOINT_HOST));
}

TEST_F(ZebMirrorTest, SimultaneousFailuresAdvanceOnce) {
    ASSERT_TRUE(make());
    fail_host(HOST_A, "\"status\": 404, \"delay_ms\": 60");
    auto f = open();
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    Reader readers[2] = {{f.get(), 0, 10, {}}, {f.get(), 500, 10, {}}};
    read_at_once(readers);
    for (auto& rd : readers) {
        EXPECT_EQ(10, rd.r);
        EXPECT_EQ(data_.substr(size_t(rd.offset), 10), rd.got);
    }
    EXPECT_EQ(4u, gets_to(HOST_A)) << "both failed on A at the same time";
    EXPECT_EQ(2u, gets_to(HOST_B));
    EXPECT_EQ(1u, f->m_current_mirror_id.load()) << "advanced by one step, not two";
    EXPECT_EQ(1, log.count("try next mirror")) << log.all();
}

TEST_F(ZebMirrorTest, UrlPrefixMirror) {
    ZebMirrorOption m = mirror(HOST_B, "mb");
    m.url_prefix = ep(HOST_PROXY) + "/";
    ASSERT_TRUE(make(-1, {m}, false));
    ASSERT_EQ(1u, fs_->mirrors.size()) << "with mirrors and no self mirror, the own endpoint is not read";
    auto f = open();
    read_ok(f.get(), 40);
    auto j = journal();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(HOST_PROXY + ":" + std::to_string(fake->port()), j[0].host);
    EXPECT_EQ("/http://" + BUCKET + "." + HOST_B + ":" + std::to_string(fake->port()) + "/obj", j[0].target);
    EXPECT_EQ(206, j[0].status) << "the signature covers the embedded URL and the mirror's region";
    EXPECT_NE(std::string::npos, j[0].header("Authorization").find("/mb/zeb/"));
}

TEST_F(ZebMirrorTest, ProxyFileMirrorGetsTheSignedHeaders) {
    ProxyFs pfs;
    ZebMirrorOption m = mirror(HOST_B, "mb");
    m.fs = &pfs;
    ASSERT_TRUE(make(-1, {m}, false));
    pfs.owner = fs_.get();
    auto f = open();
    EXPECT_TRUE(pfs.opens.empty()) << "opened on the first read";
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    read_ok(f.get(), 30);
    const std::string url = "http://" + BUCKET + "." + HOST_B + ":" + std::to_string(fake->port()) + "/obj";
    ASSERT_EQ(1u, pfs.opens.size());
    EXPECT_EQ("/" + url, pfs.opens[0].first);
    EXPECT_EQ(0, pfs.opens[0].second);
    std::vector<std::string> names;
    for (auto& [n, v] : pfs.last->headers) {
        names.push_back(n);
        if (n == "x-zeb-security-token") {
            EXPECT_EQ(TOKEN, v);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"Authorization", "x-zeb-content-sha256", "x-zeb-date", "x-zeb-range-behavior",
                                        "x-zeb-security-token"}),
              names);
    EXPECT_EQ(30, pfs.last->advice_.offset);
    EXPECT_EQ(10, pfs.last->advice_.len);
    EXPECT_EQ(POSIX_FADV_WILLNEED, pfs.last->advice_.advice);
    auto j = journal();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(206, j[0].status) << "the fake accepted the headers the proxy was handed";
    EXPECT_TRUE(log.has("proxy file opened: [mv.zeb_url.fs_name()=/" + url + "]"));

    // A refused read re-opens the proxy file once, with fresh headers.
    pfs.eperms = 1;
    read_ok(f.get(), 50);
    EXPECT_EQ(2u, pfs.opens.size());
    pfs.eperms = -1;
    errno = 0;
    char buf[10];
    EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 60));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(3u, pfs.opens.size()) << "one refresh per read";

    EXPECT_FALSE(log.has(TOKEN)) << "the token handed to the proxy is never logged";
    EXPECT_FALSE(log.has(SECRET));
    std::string auth;
    for (auto& [n, v] : pfs.last->headers) {
        if (n == "Authorization") auth = v;
    }
    EXPECT_FALSE(log.has(auth.substr(auth.find("Signature="))));
}

// A told size bounds reads and changes nothing in a mirror's file system: cutting its copy to a
// size would extend a stale copy with zeros, or cut the object's copy short, and serve either.
TEST_F(ZebMirrorTest, KnownSizeBoundsReadsAndLeavesMirrorCopiesAlone) {
    ProxyFs pfs;
    ZebMirrorOption m = mirror(HOST_A, "ma");
    m.fs = &pfs;
    ASSERT_TRUE(make(-1, {m, mirror(HOST_B, "mb")}, false));
    auto f = open();
    for (int64_t size : {int64_t(1000), int64_t(0)}) {
        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, size));
        EXPECT_TRUE(pfs.truncates.empty()) << size;
    }
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(1000)));
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(pfs.opens.empty());
    // A first read at a size only told reads the last byte by it (the store would be asked one
    // past it), and nothing past it: the copy is read, never cut.
    pfs.copy = &data_;
    char b[1];
    EXPECT_EQ(0, f->pread(b, 1, 1000)) << "the size bounds reads";
    EXPECT_EQ(1u, pfs.opens.size());
    EXPECT_TRUE(pfs.truncates.empty());
}

TEST_F(ZebMirrorTest, ProxyThatCannotOpenFailsOverToTheNext) {
    ProxyFs pfs;
    pfs.fail_open = true;
    ZebMirrorOption m = mirror(HOST_A, "ma");
    m.fs = &pfs;
    ASSERT_TRUE(make(-1, {m, mirror(HOST_B, "mb")}, false));
    pfs.owner = fs_.get();
    auto f = open();
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    read_ok(f.get(), 0);
    EXPECT_TRUE(log.has("failed to open proxy file")) << log.all();
    EXPECT_EQ(1u, gets_to(HOST_B));
    EXPECT_EQ(1u, f->m_current_mirror_id.load());
}

// A read that fails over between two reads of one object, to a mirror whose copy is not the
// object the file has been reading: the file's size came from the first mirror's reply, and no
// reply of another size (or an end of the object within it) is taken. Otherwise a caller gets a
// short object as the whole (the later mirror's end taken as the object's) or bytes of two
// objects spliced into one, when the later mirror reports no checksum to tell them apart.
TEST_F(ZebMirrorTest, FailOverToACopyOfAnotherSizeFails) {
    const std::string OTHER = "bkt2";
    zelkor::net::for_tests::set_static_host(OTHER + "." + HOST_B, zelkor::net::IPAddr("127.0.0.1"));
    struct {
        const char* why;
        size_t copy_size;  // of the copy at mirror B; 0: none there
        bool copy_crc;     // whether B reports the checksum of its copy
        off_t offset;      // of the read after the fail-over
        ssize_t ret;       // -1: fails
        int err;
    } cases[] = {
        {"the same object: read as usual", 1000, true, 700, 10, 0},
        {"shorter, the read past its end", 600, true, 700, -1, EIO},
        {"shorter, the read past its end, no checksum", 600, false, 700, -1, EIO},
        {"shorter, the read within it, no checksum", 600, false, 100, -1, EIO},
        {"longer, no checksum", 1500, false, 100, -1, EIO},
        {"same size, other bytes", 1000, true, 100, -1, EIO},
        {"missing at B", 0, true, 100, -1, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        std::string copy = c.copy_size == 1000 && c.ret >= 0 ? data_ : pattern(c.copy_size, 21);
        if (c.copy_size == 0) {
            fake->remove(OTHER, "bkt/obj");
        } else {
            ASSERT_TRUE(fake->seed(OTHER, "bkt/obj", copy));
        }
        ZebMirrorOption b = mirror(HOST_B, "mb");
        b.bucket = OTHER;
        ASSERT_TRUE(make(-1, {mirror(HOST_A, "ma"), b}, false));
        auto f = open();
        read_ok(f.get(), 0);
        ASSERT_EQ(1000, f->m_size.load());
        fail_host(HOST_A, "\"status\": 503");
        if (!c.copy_crc) {
            ASSERT_GE(fake->add_fault("\"host\": \"" + OTHER + "." + HOST_B +
                                      "\", \"times\": -1, \"headers\": {\"x-zeb-hash-crc64ecma\": \"\"}"),
                      0);
        }
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        char buf[10];
        errno = 0;
        ssize_t r = f->pread(buf, sizeof(buf), c.offset);
        EXPECT_EQ(c.ret, r) << log.all();
        if (r != c.ret) {
        } else if (c.ret < 0) {
            EXPECT_EQ(c.err, errno) << strerror(errno);
        } else {
            EXPECT_EQ(data_.substr(size_t(c.offset), 10), std::string(buf, 10));
        }
        EXPECT_EQ(1000, f->m_size.load()) << "the size the file reads by stays";
        EXPECT_EQ(1u, f->m_current_mirror_id.load());
        f.reset();
    }
    ASSERT_TRUE(fake->clear_faults());
}

// A read that fails over part-way through an object, to a mirror whose copy has the same size
// but other bytes: what that mirror says of its copy's identity (checksum, else etag) is not what
// the first mirror said, and the read fails instead of splicing the copy's rest onto the bytes
// read so far. A mirror that names no version of its copy cannot show that it holds the one read
// so far, whatever it holds: its reply is refused too. A mirror with the same copy that says so
// serves the rest, and so does one that names no version after a first mirror that named none.
TEST_F(ZebMirrorTest, FailOverMidObjectToADifferentCopyOfTheSameSizeFails) {
    const std::string OTHER = "bkt2";
    zelkor::net::for_tests::set_static_host(OTHER + "." + HOST_B, zelkor::net::IPAddr("127.0.0.1"));
    const std::string object = pattern(100000, 51), other = pattern(100000, 52);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", object));
    const char* const no_crc = "\"x-zeb-hash-crc64ecma\": \"\"";
    struct {
        const char* why;
        const char* a_fails;    // the rule that fails A after its first range
        bool same_copy;         // B holds the object's bytes
        const char* a_removed;  // reply headers A leaves out ("": none)
        const char* b_removed;  // reply headers B leaves out
        bool served;            // B's bytes are taken
    } cases[] = {
        {"503, the same copy", "\"status\": 503", true, "", no_crc, true},
        {"503, other bytes with a checksum", "\"status\": 503", false, "", "", false},
        {"503, other bytes without a checksum", "\"status\": 503", false, "", no_crc, false},
        {"closed mid-body, the same copy", "\"close_after\": 3000", true, "", no_crc, true},
        {"closed mid-body, other bytes without a checksum", "\"close_after\": 3000", false, "", no_crc, false},
        {"503, other bytes, B names no version", "\"status\": 503", false, "", NO_VERSION, false},
        {"503, the same copy, B names no version", "\"status\": 503", true, "", NO_VERSION, false},
        {"A names only a checksum, B only an etag", "\"status\": 503", true,
         "\"etag\": \"\", \"Last-Modified\": \"\"", no_crc, false},
        {"neither names a version: taken as the object now", "\"status\": 503", true, NO_VERSION, NO_VERSION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->seed(OTHER, "bkt/obj", c.same_copy ? object : other));
        ZebMirrorOption b = mirror(HOST_B, "mb");
        b.bucket = OTHER;
        ASSERT_TRUE(make(-1, {mirror(HOST_A, "ma"), b}, false));
        auto without = [&](const std::string& host, const char* removed) {
            if (!*removed) return;
            ASSERT_GE(fake->add_fault("\"host\": \"" + host + "\", \"times\": -1, \"headers\": {" + removed + "}"), 0);
        };
        without(BUCKET + "." + HOST_A, c.a_removed);
        auto f = open();
        std::string buf(100000, '\0');
        ASSERT_EQ(20000, f->pread(buf.data(), 20000, 0));
        ASSERT_EQ(0u, f->m_current_mirror_id.load());
        ASSERT_TRUE(fake->clear_faults());
        fail_host(HOST_A, c.a_fails);
        without(OTHER + "." + HOST_B, c.b_removed);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        ssize_t r = f->pread(buf.data() + 20000, 80000, 20000);
        EXPECT_EQ(1u, f->m_current_mirror_id.load()) << "the read went on at B";
        if (c.served) {
            ASSERT_EQ(80000, r) << log.all();
            EXPECT_TRUE(buf == object) << "the object whole";
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(EIO, errno) << strerror(errno);
            EXPECT_TRUE(log.has("object changed while it was read")) << log.all();
        }
        f.reset();
    }
    ASSERT_TRUE(fake->clear_faults());
}

// A source that named the version on one reply and names none on the next (a store or front that
// leaves the headers out of some replies) is read on: nothing says its object changed, and the
// replies of one source are of one store. Through the own endpoint alone or a mirror alike.
TEST_F(ZebMirrorTest, ASourceThatStopsNamingTheVersionIsReadOn) {
    for (bool through_mirror : {false, true}) {
        SCOPED_TRACE(through_mirror ? "mirror A" : "the own endpoint alone");
        ASSERT_TRUE(fake->clear_faults());
        if (through_mirror) {
            ASSERT_TRUE(make(-1, {mirror(HOST_A, "ma")}, true));
        } else {
            ASSERT_TRUE(make_fs());
        }
        auto f = open();
        read_ok(f.get(), 0);
        ASSERT_TRUE(fake->clear_journal());
        ASSERT_GE(fake->add_fault(std::string("\"times\": -1, \"headers\": {") + NO_VERSION + "}"), 0);
        read_ok(f.get(), 500);
        EXPECT_EQ(1u, journal().size()) << "read from the same source";
        EXPECT_EQ(0u, f->m_current_mirror_id.load());
        f.reset();
    }
    ASSERT_TRUE(fake->clear_faults());
}

// A size told to the file and refuted by one mirror's reply fails the read with EBADMSG there and
// at every later mirror, the own endpoint that holds the object at the told size included. The
// refuting reply is not the object: nothing it names (checksum, etag) is held against the others,
// whose replies would otherwise fail as "object changed" (EIO).
TEST_F(ZebMirrorTest, AReplyRefutingAToldSizeRecordsNoVersion) {
    const std::string OTHER = "bkt2";
    zelkor::net::for_tests::set_static_host(OTHER + "." + HOST_B, zelkor::net::IPAddr("127.0.0.1"));
    ASSERT_TRUE(fake->seed(OTHER, "bkt/obj", pattern(600, 81)));
    for (bool prefix : {true, false}) {
        SCOPED_TRACE(prefix ? "URL-prefix mirror" : "direct mirror");
        ZebMirrorOption m = mirror(HOST_B, "mb");
        m.bucket = OTHER;
        if (prefix) m.url_prefix = ep(HOST_PROXY) + "/";
        ASSERT_TRUE(make(-1, {m}, true));
        auto f = open();
        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(data_.size())));
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        char buf[10];
        errno = 0;
        EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 0));
        EXPECT_EQ(EBADMSG, errno) << strerror(errno) << log.all();
        EXPECT_EQ(1u, gets_to(ENDPOINT_HOST)) << "the read went on to the own endpoint";
        EXPECT_FALSE(log.has("object changed while it was read")) << log.all();
        EXPECT_EQ(0u, f->m_crc64ecma.load()) << "the refuted reply's checksum is not held";
        std::string identity = "x";
        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_KNOWN_IDENTITY, &identity));
        EXPECT_EQ("", identity) << "nor its etag";
        f.reset();
    }
}

// A mirror read through a file system of its own answers from its copy of the object. A copy of
// another size than the one the file reads by is not the object: a read that ends early there,
// or runs past the object's end, fails over instead of handing out a short or lengthened object.
TEST_F(ZebMirrorTest, ProxyCopyOfAnotherSizeFailsOver) {
    struct {
        const char* why;
        size_t copy_size;
        off_t offset;
        ssize_t ret;  // from the proxy's copy when it is the object, else from B
    } cases[] = {
        {"the object's copy", 1000, 950, 50},
        {"shorter: ends before the read", 600, 700, 100},
        {"shorter: ends within the read", 955, 950, 50},
        {"longer: runs past the object's end", 1500, 950, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A copy cut short, or one with bytes past the object's end (a stale cache file).
        const std::string copy =
            c.copy_size <= 1000 ? data_.substr(0, c.copy_size) : data_ + pattern(c.copy_size - 1000, 31);
        ProxyFs pfs;
        pfs.copy = &copy;
        ZebMirrorOption p = mirror(HOST_A, "ma");
        p.fs = &pfs;
        ASSERT_TRUE(make(-1, {p, mirror(HOST_B, "mb")}, false));
        auto f = open();
        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(1000)));
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        char buf[100];
        ssize_t r = f->pread(buf, sizeof(buf), c.offset);
        EXPECT_EQ(c.ret, r) << log.all();
        if (r != c.ret) continue;
        EXPECT_EQ(data_.substr(size_t(c.offset), size_t(c.ret)), std::string(buf, size_t(r)));
        const bool object = c.copy_size == 1000;
        EXPECT_EQ(object ? 0u : 1u, gets_to(HOST_B));
        EXPECT_EQ(object ? 0u : 1u, f->m_current_mirror_id.load());
        EXPECT_EQ(object ? 0 : 1, log.count("mirror's copy is not the object")) << log.all();
        f.reset();
        fs_.reset();
    }
}

// A mirror holds the same data as the file system. For a file system of one bucket, whose paths
// are keys, a mirror without a bucket of its own reads that bucket: a key's first component is
// no bucket (a key of one component named a bucket alone, whose listing read as the object).
TEST_F(ZebMirrorTest, BucketFileSystemMirrorReadsItsBucket) {
    const std::string deep = pattern(300, 41);
    ASSERT_TRUE(fake->seed(BUCKET, "dir/obj", deep));
    for (const std::string& host : {std::string("obj.") + HOST_B, std::string("dir.") + HOST_B}) {
        zelkor::net::for_tests::set_static_host(host, zelkor::net::IPAddr("127.0.0.1"));
    }
    ZebFSOptions o;
    o.region = "r1";
    o.mirrors = {mirror(HOST_B, "mb")};
    o.add_self_mirror = true;
    fs_.reset(new_bucket_zebfs_v2(endpoint().c_str(), BUCKET.c_str(), provider_.get(), o));
    ASSERT_TRUE(fs_);
    struct {
        const char* path;
        const std::string& data;
    } cases[] = {{"/obj", data_}, {"/dir/obj", deep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(fake->clear_journal());
        std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(c.path, O_RDONLY)));
        ASSERT_TRUE(f);
        std::string buf(2000, '\0');
        ASSERT_EQ(ssize_t(c.data.size()), f->pread(buf.data(), buf.size(), 0));
        EXPECT_EQ(c.data, buf.substr(0, c.data.size()));
        auto j = journal();
        ASSERT_EQ(1u, j.size());
        EXPECT_EQ(BUCKET + "." + HOST_B + ":" + std::to_string(fake->port()), j[0].host);
        EXPECT_EQ(std::string(c.path), j[0].target);
    }
}

// A mirror's local cache tree in a directory of its own: a copy of an object lies at the path its
// file system is asked for ("/" and the object's URL, below the directory).
class LocalTree {
public:
    LocalTree() {
        static int made = 0;
        base_ = std::filesystem::temp_directory_path() /
                ("zk-mirror-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        std::filesystem::remove_all(base_);
        std::filesystem::create_directories(base_);
        zelkor::fs::IFileSystem* local = zelkor::fs::new_localfs_adaptor();
        if (local) fs_.reset(zelkor::fs::new_subfs(local, base_.c_str(), true));
    }
    ~LocalTree() {
        fs_.reset();
        std::filesystem::remove_all(base_);
    }
    zelkor::fs::IFileSystem* fs() const { return fs_.get(); }
    // Where the copy of `key` at `authority` ("bucket.host[:port]") lies.
    std::filesystem::path copy_path(const std::string& authority, const std::string& key) const {
        return base_ / "http:" / authority / key;
    }
    void put(const std::string& authority, const std::string& key, const std::string& data) const {
        std::filesystem::path p = copy_path(authority, key);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    std::string read(const std::string& authority, const std::string& key) const {
        std::ifstream in(copy_path(authority, key), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path base_;
    std::unique_ptr<zelkor::fs::IFileSystem> fs_;
};

// A mirror read through a file system of its own (here a local cache below a directory) opens
// "/" and the object's URL there. A key whose path holds "." or ".." components (a listing's
// key, a URI's) would climb out of the object's place in that tree: to the cached copy of
// another bucket's object, read as this one and cut to its size. Such a key is read from the
// mirrors that fetch it by URL.
TEST_F(ZebMirrorTest, ProxyPathsStayInTheirObjectsPlace) {
    namespace sfs = std::filesystem;
    // Only whole components count: names with dots in them are ordinary keys.
    for (const char* k : {"/a/../b", "/../b", "/./a", "/a/.", "/a/..", ".."}) {
        EXPECT_TRUE(FileSystem::key_has_dot_segment(k)) << k;
    }
    for (const char* k : {"/a/b", "/..a", "/a../b", "/a/.b", "/a//b", "/...", ""}) {
        EXPECT_FALSE(FileSystem::key_has_dot_segment(k)) << k;
    }

    // Bucket "other" at an endpoint of the default port (no port in its URL).
    const std::string other_host = "other." + HOST_B;
    const std::string key = "../" + other_host + "/secret";
    const std::string mine = pattern(100, 51);
    ASSERT_TRUE(fake->seed(BUCKET, key, mine));

    LocalTree cache;
    ASSERT_TRUE(cache.fs());
    const sfs::path other_copy = cache.copy_path(other_host, "secret");
    const std::string secret(200, 'S');
    cache.put(other_host, "secret", secret);
    // This bucket's own copies live here.
    cache.put(BUCKET + "." + HOST_B + ":" + std::to_string(fake->port()), "unrelated", "u");

    ZebMirrorOption p = mirror(HOST_B, "mb");
    p.fs = cache.fs();
    ASSERT_TRUE(make(-1, {p}, true));
    std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(obj_path(key).c_str(), O_RDONLY)));
    ASSERT_TRUE(f);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)));
    EXPECT_EQ(secret.size(), sfs::file_size(other_copy)) << "another object's copy is not cut";
    std::string buf(100, '\0');
    ASSERT_EQ(100, f->pread(buf.data(), buf.size(), 0));
    EXPECT_EQ(mine, buf) << "the object's own bytes, not another's copy";
    EXPECT_EQ(1u, gets_to(ENDPOINT_HOST)) << "read from the endpoint that fetches it by URL";
    EXPECT_TRUE(log.has("leaves the object's place")) << log.all();
    f.reset();
    fs_.reset();
}

// A mirror's local cache tree holds copies that may be stale. Its copy is read only when its
// length is the object's size (told, or learnt at the own endpoint when none is known); any
// other copy is skipped for the later mirrors, and a read never changes it on disk. Where no
// mirror bears a told size out the read fails with EBADMSG.
TEST_F(ZebMirrorTest, TreeMirrorCopyIsReadOnlyAtTheObjectsSize) {
    const std::string authority = BUCKET + "." + HOST_B + ":" + std::to_string(fake->port());
    const std::string stale = pattern(600, 61);
    const std::string longer = data_ + pattern(500, 62);
    const std::string empty;
    struct {
        const char* why;
        const std::string& copy;
        int64_t told;  // 0: none
        bool self;     // the own endpoint as the last mirror
        ssize_t ret;   // -1: fails; else the object's bytes
        int err;
        size_t endpoint_gets;
    } cases[] = {
        {"the object's copy at the told size: read from the copy, its end seen at the endpoint", data_, 1000, true,
         1000, 0, 1},
        {"a stale shorter copy: the endpoint reads the object", stale, 1000, true, 1000, 0, 1},
        {"a longer copy: the endpoint reads the object", longer, 1000, true, 1000, 0, 1},
        {"a larger size told: no copy bears it out", data_, 1200, true, -1, EBADMSG, 1},
        {"a smaller size told: no copy bears it out", data_, 800, true, -1, EBADMSG, 1},
        {"a stale copy and no other mirror", stale, 1000, false, -1, EBADMSG, 0},
        {"no size told: learnt at the endpoint, then the copy read", data_, 0, true, 1000, 0, 1},
        {"no size told, a stale copy: skipped once the size is learnt", stale, 0, true, 1000, 0, 2},
        {"no size told, a longer copy: skipped once the size is learnt", longer, 0, true, 1000, 0, 2},
        {"no size told, an empty copy: skipped once the size is learnt", empty, 0, true, 1000, 0, 2},
        {"no size told, a stale copy and no other mirror", stale, 0, false, -1, EIO, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LocalTree tree;
        ASSERT_TRUE(tree.fs());
        tree.put(authority, "obj", c.copy);
        ZebMirrorOption t = mirror(HOST_B, "mb");
        t.fs = tree.fs();
        ASSERT_TRUE(make(-1, {t}, c.self));
        auto f = open();
        ASSERT_TRUE(f);
        if (c.told != 0) {
            ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, c.told));
        }
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::string buf(2000, '\0');
        errno = 0;
        ssize_t r = f->pread(buf.data(), buf.size(), 0);
        EXPECT_EQ(c.ret, r) << log.all();
        if (r >= 0 && r == c.ret) {
            EXPECT_TRUE(data_ == buf.substr(0, size_t(r))) << "the object's bytes";
        } else if (r < 0) {
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
        EXPECT_EQ(c.endpoint_gets, gets_to(ENDPOINT_HOST));
        EXPECT_TRUE(c.copy == tree.read(authority, "obj")) << "the copy on disk stays as it was";
        f.reset();
        fs_.reset();
    }
}

// An empty object's size, once learnt, is remembered like any other: later reads and fstat send
// nothing. The size 0 was taken for "no size", so every read asked again (a 416 and its retry),
// at the own endpoint before a tree mirror's copy could be judged, or at the mirror that read it.
// Two first reads at once both end at 0: the one whose 416 comes after the size was learnt finds
// the object's end where the learnt size says.
TEST_F(ZebMirrorTest, EmptyObjectSizeIsLearntOnce) {
    const std::string authority = BUCKET + "." + HOST_B + ":" + std::to_string(fake->port());
    ASSERT_TRUE(fake->seed(BUCKET, "empty", ""));
    struct {
        const char* why;
        bool tree;       // the first mirror is a local cache tree, else the direct mirror B
        bool tree_copy;  // the tree holds an (empty) copy
        uint32_t mirror;  // the mirror that reads end at
    } cases[] = {
        {"a tree mirror with an empty copy: the size learnt at the own endpoint", true, true, 0},
        {"a tree mirror without a copy: read at the own endpoint", true, false, 1},
        {"a direct mirror", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LocalTree tree;
        ASSERT_TRUE(tree.fs());
        if (c.tree_copy) tree.put(authority, "empty", "");
        ZebMirrorOption m = mirror(HOST_B, "mb");
        if (c.tree) m.fs = tree.fs();
        ASSERT_TRUE(make(-1, {m}, true));
        std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(obj_path("empty").c_str(), O_RDONLY)));
        ASSERT_TRUE(f);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        ASSERT_GE(fake->add_fault("\"key\": \"empty\", \"times\": -1, \"delay_ms\": 100"), 0);
        Reader readers[2] = {{f.get(), 0, 100, {}}, {f.get(), 0, 100, {}}};
        read_at_once(readers);
        ASSERT_TRUE(fake->clear_faults());
        for (const auto& rd : readers) EXPECT_EQ(0, rd.r);
        EXPECT_EQ(c.mirror, f->m_current_mirror_id.load());
        EXPECT_FALSE(log.has("object changed")) << log.all();

        ASSERT_TRUE(fake->clear_journal());
        char buf[100];
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(0, f->pread(buf, sizeof(buf), 0)) << i;
        }
        struct stat st;
        memset(&st, 0, sizeof(st));
        ASSERT_EQ(0, f->fstat(&st));
        EXPECT_EQ(0, st.st_size);
        EXPECT_EQ(0u, journal().size()) << "reads and fstat go by the size learnt";
        EXPECT_TRUE(tree.read(authority, "empty").empty());
        f.reset();
        fs_.reset();
    }
}

// A mirror read by URL may be a front that removes dot segments from its request path and
// merges repeated "/" (as common web servers and caches do), then fetches with its own rights (a
// cache, an anonymous-read front): a key with "." or ".." components, or with empty ones, would
// there name another key, or another bucket's object, whose bytes came back as the key's. Such
// keys are read at the own endpoint only; other keys still go to the mirrors.
TEST_F(ZebMirrorTest, KeysAFrontFoldsAreReadAtTheOwnEndpointOnly) {
    ASSERT_TRUE(fake->set_options("\"mirror_front\": true, \"front_merges_slashes\": true"));
    const std::string other_host = "other." + HOST_B;
    ASSERT_TRUE(fake->seed("other", "secret", pattern(100, 71)));
    ASSERT_TRUE(fake->seed(BUCKET, "b", pattern(100, 72)));
    ASSERT_TRUE(fake->seed(BUCKET, "a/b", pattern(100, 74)));
    ZebMirrorOption front = mirror(HOST_B, "mb");
    front.url_prefix = ep(HOST_PROXY) + "/";
    const ZebMirrorOption direct = mirror(HOST_B, "mb");
    struct {
        const char* why;
        std::string key;
        const ZebMirrorOption& m;
        bool self;
        ssize_t ret;  // -1: fails
        int err;
        size_t mirror_gets;  // at the front or at B
    } cases[] = {
        {"'..' leading to another bucket, behind a front", "../" + other_host + "/secret", front, true, 100, 0, 0},
        {"'..' inside the key, behind a front", "a/../b", front, true, 100, 0, 0},
        {"'.' leading the key, behind a front", "./b", front, true, 100, 0, 0},
        {"'..' inside the key, at a direct mirror", "a/../b", direct, true, 100, 0, 0},
        {"no own endpoint to read it from", "a/../b", front, false, -1, EINVAL, 0},
        {"a doubled '/' (the front reads a/b), behind a front", "a//b", front, true, 100, 0, 0},
        {"a tripled '/' (the front reads a/b), behind a front", "a///b", front, true, 100, 0, 0},
        {"a key beginning with '/' (the front reads b), behind a front", "/b", front, true, 100, 0, 0},
        {"a doubled '/', at a direct mirror", "a//b", direct, true, 100, 0, 0},
        {"a doubled '/', no own endpoint to read it from", "a//b", front, false, -1, EINVAL, 0},
        {"an ordinary key goes to the front", "b", front, true, 100, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string mine = c.key == "b" ? pattern(100, 72) : pattern(100, 73);
        if (c.key != "b") {
            ASSERT_TRUE(fake->seed(BUCKET, c.key, mine));
        }
        ASSERT_TRUE(make(-1, {c.m}, c.self));
        std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(obj_path(c.key).c_str(), O_RDONLY)));
        ASSERT_TRUE(f);
        ASSERT_TRUE(fake->clear_journal());
        std::string buf(200, '\0');
        errno = 0;
        ssize_t r = f->pread(buf.data(), buf.size(), 0);
        EXPECT_EQ(c.ret, r);
        if (r >= 0 && r == c.ret) {
            EXPECT_TRUE(mine == buf.substr(0, size_t(r))) << "the key's own object";
        } else if (r < 0) {
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
        auto j = journal();
        EXPECT_EQ(c.mirror_gets,
                  requests(j, "GET", HOST_PROXY).size() + requests(j, "GET", BUCKET + "." + HOST_B).size());
        f.reset();
        fs_.reset();
    }
    ASSERT_TRUE(fake->set_options("\"mirror_front\": false, \"front_merges_slashes\": false"));
}

// The own endpoint listed among the mirrors is known by its scheme, its host in any case and its
// port, the default written or not: keys a front would fold are read there. Written in upper case
// it was taken for a front, and such keys failed with EINVAL when no other mirror was listed.
TEST_F(ZebMirrorTest, OwnEndpointListedInAnotherSpellingReadsTheKeysAFrontFolds) {
    std::string upper = ENDPOINT_HOST;
    for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    std::string mixed = ENDPOINT_HOST;
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(toupper(static_cast<unsigned char>(mixed[i])));
    const std::string port = std::to_string(fake->port());
    const std::string h = ENDPOINT_HOST;
    struct {
        const char* why;
        std::string own, mirror;
        std::string mirror_bucket;
        std::string fs_bucket;  // empty: paths name their bucket
        bool same;
    } spellings[] = {
        {"the host in upper case", "http://" + h + ":" + port, "http://" + upper + ":" + port, "", "", true},
        {"the host in mixed case", "http://" + upper + ":" + port, "http://" + mixed + ":" + port, "", "", true},
        {"the scheme in capitals", "http://" + h + ":" + port, "HTTP://" + upper + ":" + port, "", "", true},
        {"port 80 written", "http://" + h, "http://" + h + ":80", "", "", true},
        {"port 80 left out", "http://" + h + ":80", "http://" + upper, "", "", true},
        {"port 443 written", "https://" + h, "https://" + h + ":443", "", "", true},
        {"a file system of one bucket", "http://" + h + ":" + port, "http://" + upper + ":" + port, "", BUCKET, true},
        {"the mirror names the file system's bucket", "http://" + h + ":" + port, "http://" + upper + ":" + port,
         BUCKET, BUCKET, true},
        {"another host", "http://" + h + ":" + port, "http://" + HOST_B + ":" + port, "", "", false},
        {"another port", "http://" + h + ":" + port, "http://" + upper + ":" + std::to_string(fake->port() + 1), "",
         "", false},
        {"another scheme", "http://" + h + ":" + port, "https://" + upper + ":" + port, "", "", false},
        {"the other scheme's default port", "http://" + h + ":443", "https://" + upper, "", "", false},
        {"port 80 of https", "https://" + h, "https://" + upper + ":80", "", "", false},
        {"another bucket", "http://" + h + ":" + port, "http://" + upper + ":" + port, "other", BUCKET, false},
        // Paths that name their bucket are keys of a mirror's bucket: "/bkt/a/../b" there.
        {"a bucket for the mirror alone", "http://" + h + ":" + port, "http://" + upper + ":" + port, BUCKET, "",
         false},
    };
    for (const auto& c : spellings) {
        SCOPED_TRACE(c.why);
        ZebFSOptions o;
        o.region = "r1";
        o.mirrors = {{c.mirror, c.mirror_bucket, "", "r1", nullptr}};
        fs_.reset(new_bucket_zebfs_v2(c.own.c_str(), c.fs_bucket.c_str(), provider_.get(), o));
        ASSERT_TRUE(fs_);
        auto path = [&](const char* key) { return c.fs_bucket.empty() ? obj_path(key) : std::string(key); };
        for (const char* key : {"a/../b", "a//b"}) {
            std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(path(key).c_str(), O_RDONLY)));
            ASSERT_TRUE(f);
            const char* fault = FileSystem::mirror_key_fault(f.get(), 0);
            EXPECT_EQ(c.same, fault == nullptr) << key << ": " << (fault ? fault : "");
        }
        // An ordinary key may be read at any mirror.
        std::unique_ptr<ZebFileV2> g(static_cast<ZebFileV2*>(fs_->open(path("b").c_str(), O_RDONLY)));
        EXPECT_EQ(nullptr, FileSystem::mirror_key_fault(g.get(), 0));
        fs_.reset();
    }

    // Read through the fake: the own endpoint in upper case is the only URL to read from.
    for (const std::string& key : {std::string("a/../b"), std::string("a//b"), std::string("./b")}) {
        SCOPED_TRACE(key);
        const std::string mine = pattern(100, 75);
        ASSERT_TRUE(fake->seed(BUCKET, key, mine));
        ZebFSOptions o;
        o.region = "r1";
        o.mirrors = {{"http://" + upper + ":" + port, "", "", "r1", nullptr}};
        fs_.reset(new_zebfs_v2(endpoint().c_str(), provider_.get(), o));
        ASSERT_TRUE(fs_);
        std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(obj_path(key).c_str(), O_RDONLY)));
        ASSERT_TRUE(f);
        ASSERT_TRUE(fake->clear_journal());
        std::string buf(200, '\0');
        errno = 0;
        ASSERT_EQ(100, f->pread(buf.data(), buf.size(), 0)) << strerror(errno);
        EXPECT_TRUE(mine == buf.substr(0, 100)) << "the key's own object";
        auto j = journal();
        EXPECT_EQ(1u, requests(j, "GET").size());
        EXPECT_EQ(1u, requests(j, "GET", BUCKET + "." + upper).size()) << "at the mirror's spelling of the own host";
        f.reset();
        fs_.reset();
    }
}

// A local cache tree folds the empty components of a path ("a//b" is "a/b", "/bkt//k" is
// "/bkt/k"): a key with one is never looked up there, where another object's copy would be
// handed out as it.
TEST_F(ZebMirrorTest, KeysWithEmptyComponentsStayOutOfTreeMirrors) {
    for (const char* k : {"a//b", "/k", "a/", ""}) {
        EXPECT_TRUE(FileSystem::key_has_empty_segment(k)) << k;
    }
    for (const char* k : {"a/b", "k", "a/./b"}) {
        EXPECT_FALSE(FileSystem::key_has_empty_segment(k)) << k;
    }
    const std::string authority = BUCKET + "." + HOST_B + ":" + std::to_string(fake->port());
    LocalTree tree;
    ASSERT_TRUE(tree.fs());
    struct {
        const char* why;
        std::string path;     // as opened
        std::string key;      // in the store
        std::string folded;   // the copy the tree would hand out
        bool from_copy;       // the copy is this object's own
    } cases[] = {
        {"a doubled slash", obj_path("a//b"), "a//b", "a/b", false},
        {"a key beginning with a slash", "/" + BUCKET + "//k", "/k", "k", false},
        {"an ordinary key is read from its copy", obj_path("c/d"), "c/d", "c/d", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string mine = pattern(100, 81);
        const std::string copy = c.from_copy ? mine : pattern(100, 82);
        ASSERT_TRUE(fake->seed(BUCKET, c.key, mine));
        tree.put(authority, c.folded, copy);
        ZebMirrorOption t = mirror(HOST_B, "mb");
        t.fs = tree.fs();
        ASSERT_TRUE(make(-1, {t}, true));
        std::unique_ptr<ZebFileV2> f(static_cast<ZebFileV2*>(fs_->open(c.path.c_str(), O_RDONLY)));
        ASSERT_TRUE(f);
        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)));
        ASSERT_TRUE(fake->clear_journal());
        std::string buf(100, '\0');
        ASSERT_EQ(100, f->pread(buf.data(), buf.size(), 0));
        EXPECT_TRUE(mine == buf) << "the object's own bytes";
        // The endpoint reads the object, or (after its copy's read) only shows where it ends.
        auto gets = requests(journal(), "GET", BUCKET + "." + ENDPOINT_HOST);
        ASSERT_EQ(1u, gets.size());
        EXPECT_EQ(c.from_copy ? "bytes=99-100" : "bytes=0-100", gets[0].header("Range"));
        f.reset();
        fs_.reset();
    }
}

}  // namespace

// A read of a byte at each of `offsets`, then IOCTL_HOLD_SIZE, each failing with EBADMSG.
static void expect_refused(ZebFileV2* f, std::string& buf, std::initializer_list<off_t> offsets) {
    for (off_t at : offsets) {
        errno = 0;
        EXPECT_EQ(-1, f->pread(buf.data(), 1, at)) << at;
        EXPECT_EQ(EBADMSG, errno) << at;
    }
    errno = 0;
    EXPECT_EQ(-1, f->ioctl(zelkor::fs::IOCTL_HOLD_SIZE));
    EXPECT_EQ(EBADMSG, errno);
}

// A size a reader was given is only a claim until a reply shows the object's end there. Replies
// that name no complete length (a 206 "bytes F-L/*" from a cache still filling, a whole object
// streamed chunked) showed nothing at the told end: a size too small read as the object's first
// bytes and then its end, a first read at or past it ended at once without a request, and
// IOCTL_HOLD_SIZE bore it out. The read that reaches the told end, the first read at or past it
// and IOCTL_HOLD_SIZE now ask one byte past it, whatever the reply's shape and wherever it is
// read: a byte there refutes the size (EBADMSG, then and for every later read, nothing sent), an
// end there holds it. The byte is never handed out, and other reads ask only their own range.
TEST_F(ZebMirrorTest, AToldSizeIsHeldOneBytePastItsEndWhateverTheReplyShape) {
    const int64_t n = int64_t(data_.size());
    struct Shape {
        const char* why;
        const char* rule;  // the fault rule's reply fields (empty: the store's own 206)
        bool names_size;   // every reply names the object's size
    } shapes[] = {
        {"206 naming the total", "", true},
        {"206 naming the total, chunked", "\"chunked\": true, \"chunk_size\": 300", true},
        {"206 naming no total", "\"unknown_total\": true", false},
        {"206 naming no total, chunked", "\"unknown_total\": true, \"chunked\": true, \"chunk_size\": 300", false},
        {"whole object with its length", "\"whole_200\": true", true},
        {"whole object streamed without a length", "\"whole_200\": true, \"chunked\": true, \"chunk_size\": 300",
         false},
        {"206 naming the total, ended by the close", "\"close_delimited\": true", true},
        {"206 naming no total, ended by the close", "\"unknown_total\": true, \"close_delimited\": true", false},
        {"whole object ended by the close", "\"whole_200\": true, \"close_delimited\": true", false},
    };
    // READ_ON: 10 bytes at 0 first, short of the told end, then the read.
    enum Op { READ, READ_ON, HOLD, HOLD_THEN_READ };
    struct Case {
        const char* why;
        int64_t told;
        Op op;
        off_t offset;
        size_t count;
        ssize_t ret;        // -1: fails with EBADMSG
        const char* range;  // the first GET's Range
        bool held;          // the size is held afterwards (when ret >= 0)
        bool named_fails = false;  // fails with EBADMSG where the reply names the object's size
    } cases[] = {
        {"a fifth short, read whole", n - 200, READ, 0, 2000, -1, "bytes=0-800", false},
        {"one short, read from the middle to the told end", n - 1, READ, 500, 499, -1, "bytes=500-999", false},
        {"a fifth short, read on to the told end", n - 200, READ_ON, 10, 2000, -1, "bytes=0-9", false},
        {"a fifth short, first read at the told end", n - 200, READ, n - 200, 10, -1, "bytes=799-800", false},
        {"a fifth short, first read past the told end", n - 200, READ, n - 100, 10, -1, "bytes=799-800", false},
        {"a fifth short, held", n - 200, HOLD, 0, 0, -1, "bytes=799-800", false},
        {"one over, read whole", n + 1, READ, 0, 2000, -1, "bytes=0-1001", false},
        {"far over, held", int64_t(1) << 40, HOLD, 0, 0, -1, nullptr, false},
        {"the object's own size, read whole", n, READ, 0, 2000, n, "bytes=0-1000", true},
        {"the object's own size, read to its end", n, READ, 990, 10, 10, "bytes=990-1000", true},
        {"the object's own size, first read at its end", n, READ, n, 10, 0, "bytes=999-1000", true},
        {"the object's own size, held, then read", n, HOLD_THEN_READ, 0, 2000, n, "bytes=999-1000", true},
        {"a fifth short, short of the told end: nothing to tell yet", n - 200, READ, 0, 10, 10, "bytes=0-9", false,
         true},
    };
    for (bool prefix : {false, true}) {
        if (prefix) {
            ZebMirrorOption m = mirror(HOST_B, "mb");
            m.url_prefix = ep(HOST_PROXY) + "/";
            ASSERT_TRUE(make(-1, {m}, false));
        } else {
            ZebFSOptions o;
            o.region = "r1";
            fs_.reset(new_zebfs_v2(endpoint().c_str(), provider_.get(), o));
            ASSERT_TRUE(fs_);
        }
        for (const Shape& s : shapes) {
            ASSERT_TRUE(fake->clear_faults());
            if (*s.rule) {
                ASSERT_GE(fake->add_fault(std::string("\"method\": \"GET\", \"times\": -1, ") + s.rule), 0);
            }
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(prefix ? "URL-prefix mirror, " : "own endpoint, ") + s.why + ": " + c.why);
                auto f = open();
                ASSERT_TRUE(f);
                ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, c.told));
                ASSERT_TRUE(fake->clear_journal());
                zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
                // Bytes past what a read returns stay as they were: the byte past the told end
                // is nobody's data.
                std::string buf(c.count + 16, '\x5a');
                ssize_t r;
                errno = 0;
                if (c.op == READ_ON) {
                    // A reply that names the total refutes the size at once; the others only at
                    // the told end.
                    r = f->pread(buf.data(), 10, 0);
                    buf.assign(buf.size(), '\x5a');
                    if (r == 10) r = f->pread(buf.data(), c.count, c.offset);
                } else if (c.op == READ) {
                    r = f->pread(buf.data(), c.count, c.offset);
                } else {
                    r = f->ioctl(zelkor::fs::IOCTL_HOLD_SIZE);
                    if (r == 0 && c.op == HOLD_THEN_READ) r = f->pread(buf.data(), c.count, c.offset);
                }
                const int err = errno;
                auto gets = requests(journal(), "GET");
                if (c.range) {
                    EXPECT_EQ(c.range, gets.empty() ? "(none)" : gets[0].header("Range"));
                }
                if (c.ret >= 0 && !(c.named_fails && s.names_size)) {
                    EXPECT_EQ(c.ret, r) << strerror(err) << log.all();
                    if (r != c.ret) continue;
                    EXPECT_EQ(data_.substr(size_t(c.offset), size_t(r)), buf.substr(0, size_t(r)));
                    EXPECT_EQ(std::string(buf.size() - size_t(r), '\x5a'), buf.substr(size_t(r)));
                    EXPECT_TRUE(log.errors().empty()) << log.all();
                    EXPECT_EQ(c.held ? ZebFileV2::SIZE_HELD : ZebFileV2::SIZE_TOLD, f->m_size_origin.load());
                    if (c.held) {
                        EXPECT_EQ(c.op == HOLD_THEN_READ ? 2u : 1u, gets.size()) << "one request settles it";
                        struct stat st;
                        ASSERT_EQ(0, f->fstat(&st));
                        EXPECT_EQ(n, st.st_size);
                        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_HOLD_SIZE));
                        EXPECT_EQ(0, f->pread(buf.data(), 1, n + 5));
                        EXPECT_EQ(gets.size(), requests(journal(), "GET").size()) << "a held size asks nothing";
                    }
                    continue;
                }
                EXPECT_EQ(-1, r) << log.all();
                if (r != -1) continue;
                EXPECT_EQ(EBADMSG, err) << strerror(err);
                EXPECT_EQ(1, log.count("object size is not the size the reader was given")) << log.all();
                EXPECT_EQ(std::string(16, '\x5a'), buf.substr(c.count)) << "nothing past the read's count";
                // Every later read fails alike, past the told end too, with nothing sent.
                expect_refused(f.get(), buf, {off_t(0), off_t(c.told - 1), off_t(c.told), off_t(5000)});
                EXPECT_EQ(gets.size(), requests(journal(), "GET").size());
            }
        }
        fs_.reset();
    }
    ASSERT_TRUE(fake->clear_faults());
}

// A size told too small, read through a mirror whose own file system fetches the object (its file
// names no regular file's length) with the own endpoint after it or absent, read as the told bytes
// and then the end, and IOCTL_HOLD_SIZE held it. The read that reaches the told end, a first read
// at it and IOCTL_HOLD_SIZE now ask the proxy file for one byte past it, as a direct read asks the
// store: a byte there fails that mirror with EBADMSG, as a proxy read that runs past the size does,
// and the read fails over to the own endpoint, which refutes the size (every later read fails,
// nothing sent), or fails with EBADMSG when no mirror follows. An end there holds the size. A
// mirror whose file is a copy cannot show that byte (a copy cut at the told size looks like the
// object), so the object's end is asked of the own endpoint, whether it is a mirror or not.
TEST_F(ZebMirrorTest, AToldSizeReadThroughAProxyFileIsHeldOneBytePastItsEnd) {
    constexpr int64_t N = 100000;
    const std::string object = pattern(size_t(N), 71);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", object));
    const std::string authority = BUCKET + "." + HOST_A + ":" + std::to_string(fake->port());
    // TOLD_BYTES: the told size read at 0 in one piece, as a ranged reader reads it, then a byte
    // at the told end. HOLD: IOCTL_HOLD_SIZE, then a byte at the told end. AT_END: a byte there.
    enum Op { TOLD_BYTES, HOLD, AT_END };
    struct Case {
        const char* why;
        int64_t told;
        bool copy;  // the mirror's file is a copy of the told length (a prefix of the object when short)
        Op op;
        const char* proxy_range;  // the proxy file's first GET (null: it sends none)
    } cases[] = {
        {"half, read to the told end", N / 2, false, TOLD_BYTES, "bytes=0-50000"},
        {"half, held", N / 2, false, HOLD, "bytes=49999-50000"},
        {"half, first read at the told end", N / 2, false, AT_END, "bytes=49999-50000"},
        {"one short, read to the told end", N - 1, false, TOLD_BYTES, "bytes=0-99999"},
        {"one short, held", N - 1, false, HOLD, "bytes=99998-99999"},
        {"one short, first read at the told end", N - 1, false, AT_END, "bytes=99998-99999"},
        {"one over, read to the told end", N + 1, false, TOLD_BYTES, "bytes=0-100001"},
        {"half again, held", N + N / 2, false, HOLD, "bytes=149999-150000"},
        {"the object's size, read to its end", N, false, TOLD_BYTES, "bytes=0-100000"},
        {"the object's size, held", N, false, HOLD, "bytes=99999-100000"},
        {"the object's size, first read at its end", N, false, AT_END, "bytes=99999-100000"},
        {"a copy cut at half, read to the told end", N / 2, true, TOLD_BYTES, nullptr},
        {"a copy cut at half, held", N / 2, true, HOLD, nullptr},
        {"the object's copy, read to its end", N, true, TOLD_BYTES, nullptr},
        {"the object's copy, held", N, true, HOLD, nullptr},
    };
    for (bool self : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(self ? "own endpoint after the proxy, " : "proxy alone, ") + c.why);
            ProxyFs pfs;
            LocalTree tree;
            ASSERT_TRUE(tree.fs());
            tree.put(authority, "obj", object.substr(0, size_t(c.told)));
            ZebMirrorOption p = mirror(HOST_A, "ma");
            p.fs = c.copy ? tree.fs() : &pfs;
            ASSERT_TRUE(make(-1, {p}, self));
            pfs.owner = fs_.get();
            auto f = open();
            ASSERT_TRUE(f);
            ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, c.told));
            ASSERT_TRUE(fake->clear_journal());
            zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
            const size_t count = c.op == TOLD_BYTES ? size_t(c.told) : 1;
            // Bytes past what a read returns stay as they were: the byte past the told end is
            // nobody's data.
            std::string buf(count + 16, '\x5a');
            errno = 0;
            ssize_t r;
            if (c.op == TOLD_BYTES) {
                r = f->pread(buf.data(), count, 0);
                if (r == ssize_t(count)) {
                    EXPECT_TRUE(object.substr(0, count) == buf.substr(0, count));
                    r = f->pread(buf.data(), 1, c.told);
                }
            } else {
                r = c.op == HOLD ? f->ioctl(zelkor::fs::IOCTL_HOLD_SIZE) : 0;
                if (r == 0) r = f->pread(buf.data(), 1, c.told);
            }
            const int err = errno;
            EXPECT_EQ(std::string(16, '\x5a'), buf.substr(count)) << "nothing past the read's count";
            auto proxy_gets = requests(journal(), "GET", BUCKET + "." + HOST_A);
            if (c.proxy_range) {
                ASSERT_FALSE(proxy_gets.empty());
                EXPECT_EQ(c.proxy_range, proxy_gets[0].header("Range"));
            } else {
                EXPECT_TRUE(proxy_gets.empty());
            }
            // A copy leaves the object's end to be asked of the own endpoint (and a read it fails
            // goes on to the own endpoint's mirror); a proxy file whose object is not the told
            // size fails over to that mirror (an end before the told one is a 416, asked twice).
            const size_t endpoint_gets =
                c.copy ? (self && c.told != N ? 2 : 1) : !self || c.told == N ? 0 : c.told < N ? 1 : 2;
            EXPECT_EQ(endpoint_gets, gets_to(ENDPOINT_HOST)) << log.all();
            if (c.told == N) {
                EXPECT_EQ(0, r) << "the end, once held: " << strerror(err) << log.all();
                EXPECT_EQ(ZebFileV2::SIZE_HELD, f->m_size_origin.load());
                EXPECT_TRUE(log.errors().empty()) << log.all();
                continue;
            }
            EXPECT_EQ(-1, r) << log.all();
            EXPECT_EQ(EBADMSG, err) << strerror(err);
            // The own endpoint refutes the size; a proxy file that does not bear it out fails its
            // mirror only (its copy may be stale), which leaves the size told when no mirror follows.
            const bool refuted = c.copy || self;
            EXPECT_EQ(refuted ? 1 : 0, log.count("object size is not the size the reader was given")) << log.all();
            if (c.copy) {
                EXPECT_EQ(0, log.count("mirror's copy is not the object")) << log.all();
            } else {
                EXPECT_LE(1, log.count("mirror's copy is not the object")) << log.all();
            }
            EXPECT_EQ(refuted ? ZebFileV2::SIZE_REFUTED : ZebFileV2::SIZE_TOLD, f->m_size_origin.load());
            // Every later read that reaches the told end fails alike; once the size is refuted,
            // every read does, with nothing sent.
            const size_t sent = journal().size();
            expect_refused(f.get(), buf, {off_t(c.told - 1), off_t(c.told), refuted ? off_t(0) : off_t(c.told - 1)});
            if (refuted) {
                EXPECT_EQ(sent, journal().size()) << "nothing sent once refuted";
            }
        }
    }
    fs_.reset();
}

}  // namespace mirror_test
