// Opening objects, ranged reads and stat against the fake object store.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/checksum.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace read_test {

using namespace zebtest;
using FileSystem::ZebFileV2;

namespace {

class ZebReadTest : public ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
    }
    std::unique_ptr<zelkor::fs::IFile> open(const std::string& key, int flags = O_RDONLY) {
        return std::unique_ptr<zelkor::fs::IFile>(fs_->open(obj_path(key).c_str(), flags));
    }
    static ZebFileV2* zf(const std::unique_ptr<zelkor::fs::IFile>& f) { return static_cast<ZebFileV2*>(f.get()); }
};

TEST_F(ZebReadTest, RangesFollowTheKnownSize) {
    const std::string data = pattern(100);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", data));
    auto f = open("obj");
    ASSERT_TRUE(f);
    EXPECT_TRUE(journal().empty()) << "open sends nothing";

    char buf[200];
    ASSERT_EQ(10, f->pread(buf, 10, 0));
    EXPECT_EQ(data.substr(0, 10), std::string(buf, 10));
    EXPECT_EQ(100, zf(f)->m_size.load()) << "learnt from Content-Range";
    EXPECT_NE(0u, zf(f)->m_crc64ecma.load()) << "learnt from x-zeb-hash-crc64ecma";

    ASSERT_TRUE(fake->clear_journal());
    ASSERT_EQ(10, f->pread(buf, 100, 90));
    EXPECT_EQ(data.substr(90, 10), std::string(buf, 10));
    auto j = journal();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("GET", j[0].method);
    EXPECT_EQ("/obj", j[0].target);
    EXPECT_EQ("bytes=90-99", j[0].header("Range"));
    EXPECT_EQ("standard", j[0].header("x-zeb-range-behavior"));
    EXPECT_EQ(206, j[0].status) << "the fake verified the signature";
    EXPECT_EQ(std::string::npos, j[0].header("Authorization").find("range")) << "Range is not signed";

    ASSERT_TRUE(fake->clear_journal());
    EXPECT_EQ(0, f->pread(buf, 100, 100));
    EXPECT_EQ(0, f->pread(buf, 1, 5000));
    EXPECT_EQ(0, f->pread(buf, 0, 3));
    EXPECT_TRUE(journal().empty()) << "reads at or past a known end, and empty reads, send nothing";

    // Several iovecs are filled in order from one reply.
    char a[3], b[50], c[7];
    struct iovec iov[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {c, sizeof(c)}};
    ASSERT_EQ(60, f->preadv(iov, 3, 20));
    EXPECT_EQ(data.substr(20, 3), std::string(a, 3));
    EXPECT_EQ(data.substr(23, 50), std::string(b, 50));
    EXPECT_EQ(data.substr(73, 7), std::string(c, 7));
    EXPECT_EQ(1u, journal().size());

    // The cursor-based read of the virtual file goes through the same path.
    ASSERT_EQ(95, f->lseek(95, SEEK_SET));
    EXPECT_EQ(5, f->read(buf, sizeof(buf)));
    EXPECT_EQ(data.substr(95), std::string(buf, 5));
}

TEST_F(ZebReadTest, PreadLoopsAcrossRepliesAndChunkedBodies) {
    const std::string data = pattern(3 * 1024 * 1024 + 17, 7);
    ASSERT_TRUE(fake->seed(BUCKET, "big", data));
    ASSERT_TRUE(fake->set_options("\"chunked_replies\": true"));
    auto f = open("big");
    std::string out(data.size() + 100, '\0');
    ASSERT_EQ(ssize_t(data.size()), f->pread(out.data(), out.size(), 0));
    EXPECT_TRUE(out.compare(0, data.size(), data) == 0);
    // One range for the whole buffer: the size became known from its reply, nothing more sent.
    EXPECT_EQ(1u, requests(journal(), "GET").size());
}

TEST_F(ZebReadTest, UnknownSizeAtTheEndCostsOne416Pair) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(100)));
    auto f = open("obj");
    char buf[10];
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    EXPECT_EQ(0, f->pread(buf, sizeof(buf), 100));
    auto j = requests(journal(), "GET");
    ASSERT_EQ(2u, j.size()) << "one exchange with its one retry, no second attempt";
    EXPECT_EQ(416, j[0].status);
    EXPECT_EQ(416, j[1].status);
    EXPECT_EQ(0, zf(f)->m_size.load()) << "no size learnt from a 416";

    // An empty object answers 416 to every range: a read of it ends at once.
    ASSERT_TRUE(fake->seed(BUCKET, "empty", ""));
    auto e = open("empty");
    EXPECT_EQ(0, e->pread(buf, sizeof(buf), 0));
}

TEST_F(ZebReadTest, FailedReadsByStatus) {
    struct {
        const char* why;
        std::string rule;  // empty: none (the object is missing)
        int err;
        size_t gets;
    } cases[] = {
        {"missing object: one 404 per attempt", "", ENOENT, 2},
        {"persistent 503: two attempts of two passes", "\"status\": 503, \"times\": -1", EIO, 4},
        {"403 is not retried within an attempt", "\"status\": 403, \"times\": -1", EPERM, 2},
        {"connection reset every time", "\"reset\": true, \"times\": -1", ECONNRESET, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        std::string key = c.rule.empty() ? "missing" : "present";
        if (!c.rule.empty()) {
            ASSERT_TRUE(fake->seed(BUCKET, key, "0123456789"));
            ASSERT_GE(fake->add_fault("\"method\": \"GET\", " + c.rule), 0);
        }
        auto f = open(key);
        ASSERT_TRUE(f) << "open sends nothing, so it does not fail";
        char buf[4];
        errno = 0;
        EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 0));
        if (c.err == ECONNRESET) {
            EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE || errno == EIO) << strerror(errno);
        } else {
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
        EXPECT_EQ(c.gets, requests(journal(), "GET").size());
        // The file stays usable: once the fault is gone the same file reads.
        if (!c.rule.empty()) {
            ASSERT_TRUE(fake->clear_faults());
            EXPECT_EQ(4, f->pread(buf, sizeof(buf), 2));
            EXPECT_EQ("2345", std::string(buf, 4));
        }
    }
}

// Replies that would put wrong bytes into the caller's buffer fail the read; the next read on a
// fresh connection gives the right bytes.
TEST_F(ZebReadTest, RepliesThatDoNotMatchTheRangeNeverGiveWrongBytes) {
    const std::string data = pattern(200000, 3);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", data));
    struct {
        const char* why;
        off_t offset;
        std::string rule;
        ssize_t want;  // -1: EIO
    } cases[] = {
        {"cut after part of the body", 0, "\"close_after\": 5000", -1},
        {"Content-Range starting elsewhere", 0,
         "\"status\": 206, \"body\": \"XXXXXXXXXX\", \"headers\": {\"Content-Range\": \"bytes 5-14/200000\"}", -1},
        {"Content-Range beyond the range asked", 0,
         "\"status\": 206, \"body\": \"XXXXXXXXXX\", \"headers\": {\"Content-Range\": \"bytes 0-9999999/99999999\"}", -1},
        {"206 without Content-Range", 0, "\"status\": 206, \"body\": \"XXXXXXXXXX\"", -1},
        {"malformed Content-Range", 0,
         "\"status\": 206, \"body\": \"XXXXXXXXXX\", \"headers\": {\"Content-Range\": \"bytes 0-9\"}", -1},
        {"Content-Length disagreeing with Content-Range", 0, "\"length_delta\": 7", -1},
        {"204 instead of the bytes", 0, "\"status\": 204, \"body\": \"\"", -1},
        {"200 with the whole object at offset 0 is the object", 0, "\"status\": 200, \"body\": \"0123456789AB\"", 12},
        {"200 with the whole object at an offset gives the slice asked", 3,
         "\"status\": 200, \"body\": \"0123456789AB\"", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        auto f = open("obj");
        ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"key\": \"obj\", " + c.rule), 0);
        std::string buf(65536, '\x5a');
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        ssize_t r = f->pread(buf.data(), buf.size(), c.offset);
        if (c.want < 0) {
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(errno == EIO || errno == ECONNRESET) << strerror(errno);
            EXPECT_FALSE(log.errors().empty());
        } else {
            ASSERT_EQ(c.want, r);
            EXPECT_EQ(std::string("0123456789AB").substr(size_t(c.offset)), buf.substr(0, size_t(r)));
            continue;
        }
        // Nothing stale is left on a pooled connection: the next read returns the object's bytes.
        std::string again(1000, '\0');
        ASSERT_EQ(1000, f->pread(again.data(), again.size(), 1000));
        EXPECT_EQ(data.substr(1000, 1000), again);
    }
}

// A service may send fewer bytes than the range asked: preadv asks for the rest, and a failure
// after verified bytes returns those bytes.
TEST_F(ZebReadTest, ShortRangesAreCompleted) {
    std::string data;  // printable: fault bodies travel as JSON text
    for (int i = 0; i < 100; i++) data.push_back(char('!' + (i * 7) % 90));
    ASSERT_TRUE(fake->seed(BUCKET, "obj", data));
    std::string quoted = zktest::json_quote(data.substr(0, 4));
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 206, \"body\": " + quoted +
                              ", \"headers\": {\"Content-Range\": \"bytes 0-3/100\"}"),
              0);
    auto f = open("obj");
    char buf[30];
    struct iovec iov[2] = {{buf, 10}, {buf + 10, 20}};
    ASSERT_EQ(30, f->preadv(iov, 2, 0));
    EXPECT_EQ(data.substr(0, 30), std::string(buf, 30));
    auto j = requests(journal(), "GET");
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("bytes=0-29", j[0].header("Range"));
    EXPECT_EQ("bytes=4-29", j[1].header("Range"));

    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 206, \"body\": " +
                              zktest::json_quote(data.substr(50, 4)) +
                              ", \"headers\": {\"Content-Range\": \"bytes 50-53/100\"}"),
              0);
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"status\": 404, \"times\": -1"), 0);
    zktest::LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
    struct iovec one = {buf, 10};
    EXPECT_EQ(4, f->preadv(&one, 1, 50)) << "the bytes verified before the failure";
    EXPECT_EQ(data.substr(50, 4), std::string(buf, 4));
}

TEST_F(ZebReadTest, PreadArguments) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", "abc"));
    auto f = open("obj");
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, f->pread(nullptr, 0, 0));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(log.has("buf shouldn't be NULL"));
    char b[2];
    EXPECT_EQ(0, f->pread(b, 0, 0));
    EXPECT_TRUE(journal().empty());
    struct stat st;
    errno = 0;
    EXPECT_EQ(-1, f->fstat(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, f->ftruncate(0));
    EXPECT_EQ(ENOSYS, errno);
    EXPECT_EQ(nullptr, f->filesystem());
    EXPECT_EQ(0, f->close());
    errno = 0;
    EXPECT_EQ(-1, f->close());
    EXPECT_EQ(EBADF, errno);
    (void)st;
}

TEST_F(ZebReadTest, OpenFlags) {
    ASSERT_TRUE(fake->seed(BUCKET, "t", "old"));
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);

    errno = 0;
    EXPECT_EQ(nullptr, fs_->open(nullptr, O_RDONLY));
    EXPECT_EQ(EINVAL, errno);

    errno = 0;
    EXPECT_EQ(nullptr, fs_->open(obj_path("new").c_str(), O_CREAT | O_EXCL | O_WRONLY));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_TRUE(log.has("File exists!"));
    EXPECT_TRUE(journal().empty()) << "O_EXCL is refused without a request";

    // O_TRUNC with O_CREAT sends nothing at open: the old object stays readable until the new
    // one replaces it at the commit.
    auto f = std::unique_ptr<zelkor::fs::IFile>(fs_->open(obj_path("t").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644));
    ASSERT_TRUE(f);
    EXPECT_TRUE(journal().empty()) << "no DELETE before a put replaces the object";
    std::string left;
    ASSERT_TRUE(fake->dump(BUCKET, "t", &left));
    EXPECT_EQ("old", left);
    EXPECT_EQ(1, f->pwrite("x", 1, 0));
    EXPECT_EQ(0, f->close());
    ASSERT_TRUE(fake->dump(BUCKET, "t", &left));
    EXPECT_EQ("x", left);

    // An append must start from an empty object: with O_APPEND the open deletes it first.
    auto a = std::unique_ptr<zelkor::fs::IFile>(
        fs_->open(obj_path("t").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
    ASSERT_TRUE(a);
    auto j = journal();
    ASSERT_EQ(2u, j.size()) << "the PUT of \"x\", then the DELETE";
    EXPECT_EQ("DELETE", j[1].method);
    EXPECT_EQ("/t", j[1].target);
    EXPECT_FALSE(fake->dump(BUCKET, "t", &left));
    a.reset();

    // A failed delete fails the open.
    ASSERT_GE(fake->add_fault("\"method\": \"DELETE\", \"status\": 403"), 0);
    log.clear();
    errno = 0;
    EXPECT_EQ(nullptr, fs_->open(obj_path("t").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("delete file failed!"));

    // With create_on_open the empty object exists as soon as the open returns.
    ZebFSOptions o;
    o.region = "r1";
    o.create_on_open = true;
    std::unique_ptr<FileSystem::ZebFSV2> fs2(new_zebfs_v2(endpoint().c_str(), provider_.get(), o));
    ASSERT_TRUE(fs2);
    std::unique_ptr<zelkor::fs::IFile> c(fs2->open(obj_path("c").c_str(), O_CREAT | O_WRONLY));
    ASSERT_TRUE(c);
    ASSERT_TRUE(fake->dump(BUCKET, "c", &left));
    EXPECT_EQ("", left);
}

TEST_F(ZebReadTest, StatObjectsAndDirectories) {
    ASSERT_FALSE(fake->control("{\"op\":\"seed\",\"bucket\":\"bkt\",\"key\":\"file\",\"data\":\"aGVsbG8=\","
                               "\"mtime\":1714979289}")
                     .empty());
    ASSERT_TRUE(fake->seed(BUCKET, "dir/x", "1"));
    ASSERT_TRUE(fake->seed(BUCKET, "marked/", "abc"));
    ASSERT_TRUE(fake->seed(BUCKET, "sp ace/y", "2"));
    struct {
        std::string path;
        int rc, err;
        mode_t mode;
        off_t size;
        size_t heads, lists;
        const char* why;
    } cases[] = {
        {obj_path("file"), 0, 0, S_IFREG | 0644, 5, 1, 0, "an object: one HEAD"},
        {obj_path("dir"), 0, 0, S_IFDIR | 0755, 0, 1, 1, "a prefix: HEAD 404, then a one-key listing"},
        {obj_path("marked/"), 0, 0, S_IFDIR | 0755, 3, 1, 0, "a marker object: its own size"},
        {obj_path("sp ace"), 0, 0, S_IFDIR | 0755, 0, 1, 1, "a prefix whose name needs escaping"},
        {obj_path("nothing"), -1, ENOENT, 0, 0, 1, 1, "neither object nor prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_journal());
        struct stat st;
        memset(&st, 0, sizeof(st));
        errno = 0;
        EXPECT_EQ(c.rc, fs_->stat(c.path.c_str(), &st));
        auto j = journal();
        EXPECT_EQ(c.heads, requests(j, "HEAD").size());
        EXPECT_EQ(c.lists, requests(j, "GET").size());
        if (c.rc != 0) {
            EXPECT_EQ(c.err, errno);
            continue;
        }
        EXPECT_EQ(c.mode, st.st_mode);
        EXPECT_EQ(c.size, st.st_size);
        if (c.lists) {
            auto g = requests(j, "GET");
            EXPECT_NE(std::string::npos, g[0].target.find("max-keys=1&")) << g[0].target;
            EXPECT_NE(std::string::npos, g[0].target.find("delimiter=%2F")) << g[0].target;
        }
        if (c.heads && !c.lists) {
            EXPECT_EQ("/" + c.path.substr(5) + "?objectMeta", requests(j, "HEAD")[0].target);
        }
    }
    struct stat st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0, fs_->lstat(obj_path("file").c_str(), &st));
    EXPECT_EQ(1714979289, st.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(0, fs_->access(obj_path("dir").c_str(), R_OK));
    errno = 0;
    EXPECT_EQ(-1, fs_->access(obj_path("nothing").c_str(), R_OK));
    EXPECT_EQ(ENOENT, errno);
    errno = 0;
    EXPECT_EQ(-1, fs_->stat(nullptr, &st));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, fs_->stat("/bkt/file", nullptr));
    EXPECT_EQ(-1, fs_->access(nullptr, 0));
}

// The listing decides only when the HEAD was answered: a server error or a lost connection says
// nothing about the key, and the listing would then call an existing object missing, or a
// directory when keys lie below its name.
TEST_F(ZebReadTest, StatFailsWithTheHeadWhenTheServiceGaveNoAnswer) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", "12345"));
    ASSERT_TRUE(fake->seed(BUCKET, "obj/below", "1"));
    ASSERT_TRUE(fake->seed(BUCKET, "lone", "12345"));
    ASSERT_TRUE(fake->seed(BUCKET, "dir/x", "1"));
    struct {
        const char* why;
        std::string key, rule;
        int rc, err;
        mode_t mode;
        size_t lists;
    } cases[] = {
        {"server error, keys below the name", "obj", "\"status\": 503, \"times\": 2", -1, EIO, 0, 0},
        {"server error, nothing below the name", "lone", "\"status\": 503, \"times\": 2", -1, EIO, 0, 0},
        {"connection reset", "obj", "\"reset\": true, \"times\": 2", -1, ECONNRESET, 0, 0},
        {"a refusal leaves the name to the listing", "dir", "\"status\": 403, \"times\": 1", 0, 0,
         S_IFDIR | 0755, 1},
        {"not found leaves it to the listing", "dir", "", 0, 0, S_IFDIR | 0755, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        if (!c.rule.empty()) {
            ASSERT_GE(fake->add_fault("\"method\": \"HEAD\", " + c.rule), 0);
        }
        struct stat st;
        memset(&st, 0, sizeof(st));
        errno = 0;
        EXPECT_EQ(c.rc, fs_->stat(obj_path(c.key).c_str(), &st));
        if (c.rc < 0) {
            if (c.err == ECONNRESET) {
                EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE || errno == EIO) << strerror(errno);
            } else {
                EXPECT_EQ(c.err, errno) << strerror(errno);
            }
        } else {
            EXPECT_EQ(c.mode, st.st_mode);
        }
        EXPECT_EQ(c.lists, requests(journal(), "GET").size());
    }
    ASSERT_TRUE(fake->clear_faults());
}

// An error answer whose announced body never comes keeps the errno its status decides, and the
// call ends well within its timeout. Where the status alone decides (401, 403, 404) the body is
// not waited for at all. Where the body is read to name the error (400, a server error) only what
// comes soon is read: waiting the whole timeout for it at each exchange made a read answered 500
// (two attempts of two passes) last four timeouts, and a directory listing two. The connection
// holding the unread body is not used again: the next request is answered.
TEST_F(ZebReadTest, AnErrorWhoseBodyNeverComesKeepsTheErrnoOfItsStatus) {
    ASSERT_TRUE(fake->seed(BUCKET, "present", "0123456789"));
    ASSERT_TRUE(fake->seed(BUCKET, "dir/x", "1"));
    // Half the timeout: a single exchange that waits its whole timeout for the body fails the row.
    constexpr int64_t TIMEOUT_US = 4000000;
    constexpr auto BOUND = std::chrono::microseconds(TIMEOUT_US / 2);
    auto on = [](const char* method, const char* key) {
        return std::string(R"("method": ")") + method + R"(", "key": ")" + key + R"(", "times": -1, )";
    };
    const std::string on_read = on("GET", "present"), on_write = on("PUT", "present"),
                      on_delete = on("DELETE", "present");
    const std::string on_listing = R"("method": "GET", "query": "list-type", "times": -1, )";
    struct {
        const char* why;
        const char* call;  // what is asked of "present", or of "absent" (stat: a 404 HEAD, then the listing)
        std::string rule;
        int err;
    } rows[] = {
        {"404 without its body", "pread", on_read + R"("status": 404, "hold_body": 0)", ENOENT},
        {"404 with part of its body", "pread", on_read + R"("status": 404, "hold_body": 10)", ENOENT},
        {"403 without its body", "pread", on_read + R"("status": 403, "hold_body": 0)", EPERM},
        {"401 without its body", "pread", on_read + R"("status": 401, "hold_body": 0)", EPERM},
        {"the listing's 404 without its body", "stat", on_listing + R"("status": 404, "hold_body": 0)", ENOENT},
        {"the listing's 403 without its body", "stat", on_listing + R"("status": 403, "hold_body": 0)", EPERM},
        {"a read's 400 with part of its body", "pread", on_read + R"("status": 400, "hold_body": 5)", EINVAL},
        {"a read's 500, twice in each of two attempts", "pread", on_read + R"("status": 500, "hold_body": 0)", EIO},
        {"a read's 503 with part of its body", "pread", on_read + R"("status": 503, "hold_body": 7)", EIO},
        {"the listing's 400 after a stat's 404", "stat", on_listing + R"("status": 400, "hold_body": 0)", EINVAL},
        {"the listing's 500 after a stat's 404", "stat", on_listing + R"("status": 500, "hold_body": 0)", EIO},
        {"a write's 400", "write", on_write + R"("status": 400, "hold_body": 0)", EINVAL},
        {"a write's 500", "write", on_write + R"("status": 500, "hold_body": 3)", EIO},
        {"a delete's 500", "unlink", on_delete + R"("status": 500, "hold_body": 0)", EIO},
        {"a directory listing's 400", "opendir", on_listing + R"("status": 400, "hold_body": 0)", EINVAL},
        {"a directory listing's 502", "opendir", on_listing + R"("status": 502, "hold_body": 0)", EIO},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        ZebFSOptions o;
        o.region = "r1";
        o.timeout = TIMEOUT_US;
        fs_.reset(new_zebfs_v2(endpoint().c_str(), provider_.get(), o));
        ASSERT_NE(nullptr, fs_);
        fs_->client->backoff_step_us = 1000;
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault(r.rule), 0) << fake->error();
        const std::string call = r.call;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        if (call == "pread" || call == "write") {
            auto f = open("present", call == "pread" ? O_RDONLY : O_WRONLY);
            ASSERT_TRUE(f);
            char buf[4] = {'a', 'b', 'c', 'd'};
            EXPECT_EQ(-1, call == "pread" ? f->pread(buf, sizeof(buf), 0) : f->write(buf, sizeof(buf)));
        } else if (call == "stat") {
            struct stat st;
            EXPECT_EQ(-1, fs_->stat(obj_path("absent").c_str(), &st));
        } else if (call == "unlink") {
            EXPECT_EQ(-1, fs_->unlink(obj_path("present").c_str()));
        } else {
            std::unique_ptr<zelkor::fs::DIR> d(fs_->opendir(obj_path("dir").c_str()));
            EXPECT_EQ(nullptr, d);
        }
        int err = errno;
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.err, err) << strerror(err);
        EXPECT_LT(took, BOUND) << "waited for a body the call does not need";
        ASSERT_TRUE(fake->clear_faults());
        struct stat st;
        EXPECT_EQ(0, fs_->stat(obj_path("present").c_str(), &st)) << strerror(errno);
        EXPECT_EQ(10, st.st_size);
        EXPECT_EQ(0, fs_->stat(obj_path("dir").c_str(), &st)) << strerror(errno);
    }
}

TEST_F(ZebReadTest, FstatAsksOnlyWhenItMust) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(100)));
    auto f = open("obj");
    struct stat st;
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0, f->fstat(&st));
    EXPECT_EQ(100, st.st_size);
    EXPECT_EQ(1u, requests(journal(), "HEAD").size()) << "no size known yet";
    EXPECT_EQ(0, zf(f)->m_size.load()) << "fstat does not store the size";

    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)));
    ASSERT_TRUE(fake->clear_journal());
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(0, f->fstat(&st));
    EXPECT_EQ(100, st.st_size);
    EXPECT_EQ(mode_t(S_IFREG | 0644), st.st_mode);
    EXPECT_TRUE(journal().empty()) << "a known size costs no request";

    auto a = open("obj", O_RDONLY | O_APPEND);
    ASSERT_EQ(0, a->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)));
    ASSERT_EQ(0, a->fstat(&st));
    EXPECT_EQ(1u, requests(journal(), "HEAD").size()) << "an append file always asks";
}

TEST_F(ZebReadTest, ChecksumOfTheObject) {
    const std::string data = pattern(5000, 11);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", data));
    const uint64_t want = zelkor::crc64ecma_sw(data.data(), data.size(), 0);
    ASSERT_EQ(0x995DC9BBDF1939FAull, zelkor::crc64ecma_sw("123456789", 9, 0)) << "the CRC-64 the service reports";

    // No read yet: one byte is read for the header.
    auto f = open("obj");
    uint64_t crc = 0;
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_GET_CRC64ECMA, &crc));
    EXPECT_EQ(want, crc);
    auto j = requests(journal(), "GET");
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("bytes=0-0", j[0].header("Range"));

    // Known from a read: nothing is sent.
    auto g = open("obj");
    char buf[10];
    ASSERT_EQ(10, g->pread(buf, sizeof(buf), 100));
    ASSERT_TRUE(fake->clear_journal());
    crc = 0;
    ASSERT_EQ(0, g->ioctl(zelkor::fs::IOCTL_GET_CRC64ECMA, &crc));
    EXPECT_EQ(want, crc);
    EXPECT_TRUE(journal().empty());

    // None to be had: six one-byte reads, five pauses, then all ones.
    FileSystem::set_crc_retry_interval(1000);
    auto m = open("missing");
    zktest::LogCapture log(zelkor::LOG_LEVEL_WARN);
    ASSERT_EQ(0, m->ioctl(zelkor::fs::IOCTL_GET_CRC64ECMA, &crc));
    FileSystem::set_crc_retry_interval(1000000);
    EXPECT_EQ(~uint64_t(0), crc);
    EXPECT_EQ(12u, requests(journal(), "GET").size()) << "each read has two attempts";
    EXPECT_EQ(6, log.count("failed to read from source to get crc64ecma"));
    EXPECT_EQ(5, log.count("failed to get crc64ecma, retry "));
    EXPECT_TRUE(log.has("failed to get crc64ecma, retry 0"));
}

// The ranges of one read come from one version of the object: once a reply reported the object's
// checksum, a reply of a replaced object (same size, other bytes) fails instead of splicing the
// two. A file told the checksum beforehand holds every reply to it.
TEST_F(ZebReadTest, RangesOfAReplacedObjectFail) {
    const std::string v1 = pattern(4000, 1), v2 = pattern(4000, 2);
    const uint64_t crc1 = zelkor::crc64ecma_sw(v1.data(), v1.size(), 0);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", v1));
    auto f = open("obj");
    char buf[1000];
    ASSERT_EQ(1000, f->pread(buf, sizeof(buf), 0));
    uint64_t known = 0;
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_KNOWN_CRC64ECMA, &known));
    EXPECT_EQ(crc1, known);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", v2));
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    ASSERT_TRUE(fake->clear_journal());
    errno = 0;
    EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 1000));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(log.has("object changed while it was read")) << log.all();
    EXPECT_EQ(1u, requests(journal(), "GET").size()) << "a reply of another version is not retried";

    // A new file that nothing told reads the new version; one told the old checksum refuses it.
    auto g = open("obj");
    ASSERT_EQ(0, g->ioctl(zelkor::fs::IOCTL_KNOWN_CRC64ECMA, &known));
    EXPECT_EQ(0u, known) << "nothing read yet, nothing sent";
    EXPECT_TRUE(journal().size() == 1u);
    ASSERT_EQ(1000, g->pread(buf, sizeof(buf), 1000));
    EXPECT_EQ(v2.substr(1000, 1000), std::string(buf, sizeof(buf)));
    auto h = open("obj");
    ASSERT_EQ(0, h->ioctl(zelkor::fs::IOCTL_EXPECT_CRC64ECMA, crc1));
    EXPECT_EQ(-1, h->pread(buf, sizeof(buf), 2000));
    EXPECT_EQ(EIO, errno);
}

// A service or proxy may ignore Range and answer 200 with the whole object, with a length,
// chunked or ended by closing the connection: the read takes the slice it asked for out of it,
// and the object's size from it when the body shows where the object ends.
TEST_F(ZebReadTest, AWholeObjectAnswerGivesTheSliceAsked) {
    struct {
        const char* why;
        size_t size;
        off_t offset;
        size_t count;
        ssize_t ret;
    } cases[] = {
        {"1 byte, whole read", 1, 0, 100, 1},
        {"from the middle", 5000, 1234, 100, 100},
        {"to the end", 5000, 4990, 100, 10},
        {"past the end", 5000, 6000, 100, 0},
    };
    struct {
        const char* why;
        const char* fields;  // of the rule's reply; empty: a length
    } framings[] = {
        {"with a length", ""},
        {"chunked", ", \"chunked\": true"},
        {"ended by the close", ", \"close_delimited\": true"},
    };
    for (const auto& framing : framings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) + ", " + framing.why);
            const std::string data = pattern(c.size, 6);
            ASSERT_TRUE(fake->seed(BUCKET, "obj", data));
            ASSERT_TRUE(fake->clear_faults());
            ASSERT_GE(fake->add_fault(std::string("\"method\": \"GET\", \"times\": -1, \"whole_200\": true, "
                                                  "\"chunk_size\": 1000") +
                                      framing.fields),
                      0);
            auto f = open("obj");
            ASSERT_TRUE(fake->clear_journal());
            zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
            std::string buf(c.count, '\0');
            errno = 0;
            ASSERT_EQ(c.ret, f->pread(buf.data(), c.count, c.offset)) << strerror(errno) << log.all();
            EXPECT_EQ(data.substr(std::min(size_t(c.offset), c.size), size_t(c.ret)), buf.substr(0, size_t(c.ret)));
            EXPECT_EQ(200, journal().at(0).status);
            // A body that reached the object's end (or one with a length) told its size.
            if (!*framing.fields || size_t(c.offset) + c.count >= c.size) {
                EXPECT_EQ(int64_t(c.size), zf(f)->m_size.load());
            }
            EXPECT_TRUE(log.errors().empty()) << log.all();
            // The next read of the same file goes on from there.
            if (c.ret > 0 && size_t(c.offset) >= 2) {
                std::string more(2, '\0');
                ASSERT_EQ(2, f->pread(more.data(), 2, c.offset - 2));
                EXPECT_EQ(data.substr(size_t(c.offset) - 2, 2), more);
            }
        }
    }
    ASSERT_TRUE(fake->clear_faults());
}

// Replies of one read come from one version of the object. A version of the same size that
// replaces it between two ranges tells itself by its checksum, else by its etag, else by its
// Last-Modified; a store that tells none of them leaves nothing to hold, and each reply is taken
// as the object is now.
TEST_F(ZebReadTest, ASameSizeVersionReplacingTheObjectFailsTheRead) {
    struct {
        const char* why;
        const char* removed;  // reply headers taken out by a rule
        bool fails;
    } cases[] = {
        {"every header", "", true},
        {"no checksum: the etag tells", "\"x-zeb-hash-crc64ecma\": \"\"", true},
        {"no checksum, no etag: Last-Modified tells",
         "\"x-zeb-hash-crc64ecma\": \"\", \"etag\": \"\"", true},
        {"none of them: taken as now",
         "\"x-zeb-hash-crc64ecma\": \"\", \"etag\": \"\", \"Last-Modified\": \"\"", false},
    };
    const std::string v1 = pattern(5000, 1), v2 = pattern(5000, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->seed(BUCKET, "obj", v1));
        if (*c.removed) {
            const std::string rule =
                std::string("\"method\": \"GET\", \"times\": -1, \"headers\": {") + c.removed + "}";
            ASSERT_GE(fake->add_fault(rule), 0);
        }
        auto f = open("obj");
        char buf[1000];
        ASSERT_EQ(1000, f->pread(buf, sizeof(buf), 0));
        ASSERT_EQ(1000, f->pread(buf, sizeof(buf), 1000)) << "the same version reads on";
        // The next version, stored a minute later (its Last-Modified differs).
        ASSERT_TRUE(fake->seed(BUCKET, "obj", v2, time(nullptr) + 60));
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        ASSERT_TRUE(fake->clear_journal());
        errno = 0;
        ssize_t r = f->pread(buf, sizeof(buf), 2000);
        if (!c.fails) {
            ASSERT_EQ(1000, r);
            EXPECT_EQ(v2.substr(2000, 1000), std::string(buf, sizeof(buf)));
            continue;
        }
        EXPECT_EQ(-1, r);
        EXPECT_EQ(EIO, errno) << strerror(errno);
        EXPECT_TRUE(log.has("object changed while it was read")) << log.all();
        EXPECT_EQ(1u, requests(journal(), "GET").size()) << "a reply of another version is not retried";
        errno = 0;
        EXPECT_EQ(-1, f->pread(buf, sizeof(buf), 0)) << "nor taken by a later read of the same file";
        EXPECT_EQ(EIO, errno);
        // A new file reads the new version.
        auto g = open("obj");
        ASSERT_EQ(1000, g->pread(buf, sizeof(buf), 2000));
        EXPECT_EQ(v2.substr(2000, 1000), std::string(buf, sizeof(buf)));
    }
    ASSERT_TRUE(fake->clear_faults());
}

// An entity tag names a version by its tag: a proxy that weakens it on ranged replies (W/"x"), or
// a store that drops its quotes on some replies, still names the version read so far, with or
// without a checksum beside it. Two different tags are two versions in any of these forms.
TEST_F(ZebReadTest, EntityTagsAreComparedByTheirTag) {
    struct {
        const char* why;
        const char* first;  // etag form of the first reply ("" as stored, "weak", "bare")
        const char* later;  // of the later replies
        bool checksum;      // replies carry x-zeb-hash-crc64ecma
        bool replaced;      // a same-size version replaces the object before the later replies
    } cases[] = {
        {"weakened later, with a checksum", "", "weak", true, false},
        {"weakened later, without a checksum", "", "weak", false, false},
        {"unquoted later", "", "bare", false, false},
        {"weak first, unquoted later", "weak", "bare", false, false},
        {"unquoted first, quoted later", "bare", "", false, false},
        {"another version, weakened", "", "weak", false, true},
        {"another version, unquoted", "bare", "", false, true},
        {"another version, weak both", "weak", "weak", false, true},
    };
    const std::string v1 = pattern(5000, 11), v2 = pattern(5000, 12);
    auto rule = [](const char* form, bool checksum) {
        std::string r = "\"method\": \"GET\", \"times\": -1";
        if (*form) r += std::string(", \"etag_form\": \"") + form + "\"";
        if (!checksum) r += ", \"headers\": {\"x-zeb-hash-crc64ecma\": \"\"}";
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        // One second for both versions: the etag alone tells them apart.
        const time_t stored = time(nullptr) - 100;
        ASSERT_TRUE(fake->seed(BUCKET, "obj", v1, stored));
        if (*c.first || !c.checksum) {
            ASSERT_GE(fake->add_fault(rule(c.first, c.checksum)), 0);
        }
        auto f = open("obj");
        char buf[1000];
        ASSERT_EQ(1000, f->pread(buf, sizeof(buf), 0));
        ASSERT_TRUE(fake->clear_faults());
        if (c.replaced) {
            ASSERT_TRUE(fake->seed(BUCKET, "obj", v2, stored));
        }
        if (*c.later || !c.checksum) {
            ASSERT_GE(fake->add_fault(rule(c.later, c.checksum)), 0);
        }
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        ssize_t r = f->pread(buf, sizeof(buf), 1000);
        if (c.replaced) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(EIO, errno) << strerror(errno);
            EXPECT_TRUE(log.has("object changed while it was read")) << log.all();
        } else {
            EXPECT_EQ(1000, r) << log.all();
            if (r == 1000) {
                EXPECT_EQ(v1.substr(1000, 1000), std::string(buf, sizeof(buf)));
            }
        }
    }
    ASSERT_TRUE(fake->clear_faults());
}

// A size told to the file (a listing's, a URI's, a caller's) is a claim about the object, which
// the first reply that tells the object's size holds or refutes. A refuted claim fails that read
// and every later one with EBADMSG, sending nothing more: reads bounded by it would hand out a
// prefix of a longer object as the whole (or bytes from its middle as its end), or run into the
// end of a shorter one. Only the refuting reply writes a line.
TEST_F(ZebReadTest, AToldSizeIsHeldAgainstTheObject) {
    const std::string data = pattern(100, 3);
    ASSERT_TRUE(fake->seed(BUCKET, "obj", data));
    struct {
        const char* why;
        int64_t told;
        off_t offset;
        size_t count;
        ssize_t ret;  // -1: fails with EBADMSG
    } cases[] = {
        {"the object's own size", 100, 0, 100, 100},
        {"one short: the object's first 99 bytes", 99, 0, 200, -1},
        {"half: the last 3 bytes of the half", 50, 47, 3, -1},
        {"one over: the object ends before it", 101, 0, 200, -1},
        {"twice: a read past the object's end gets 416", 200, 150, 10, -1},
        {"not told: the object's own size", 0, 0, 200, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto f = open("obj");
        ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, c.told));
        ASSERT_TRUE(fake->clear_journal());
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::string buf(c.count, '\0');
        errno = 0;
        ASSERT_EQ(c.ret, f->pread(buf.data(), c.count, c.offset));
        if (c.ret >= 0) {
            EXPECT_EQ(data.substr(size_t(c.offset), size_t(c.ret)), buf.substr(0, size_t(c.ret)));
            EXPECT_EQ(100, zf(f)->m_size.load());
            EXPECT_FALSE(log.has("is not the size")) << log.all();
            continue;
        }
        EXPECT_EQ(EBADMSG, errno) << strerror(errno);
        EXPECT_EQ(1, log.count("object size is not the size the reader was given")) << log.all();
        EXPECT_TRUE(log.has("[given=" + std::to_string(c.told) + "]")) << log.all();
        const size_t sent = requests(journal(), "GET").size();
        EXPECT_GE(sent, 1u);
        // Nothing of the object is read again: every later read fails at once, past the told
        // end too, without a line.
        for (off_t at : {off_t(0), c.offset, off_t(c.told), off_t(1000)}) {
            errno = 0;
            EXPECT_EQ(-1, f->pread(buf.data(), 1, at)) << at;
            EXPECT_EQ(EBADMSG, errno) << at;
        }
        EXPECT_EQ(sent, requests(journal(), "GET").size());
        EXPECT_EQ(1, log.count("is not the size")) << log.all();
    }

    // Withdrawn (told 0) before any read, a claim binds nothing: the object's size is learnt.
    auto g = open("obj");
    ASSERT_EQ(0, g->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(40)));
    ASSERT_EQ(0, g->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(0)));
    std::string buf(200, '\0');
    ASSERT_EQ(100, g->pread(buf.data(), buf.size(), 0));
}

// A size the file reads by, told and held by a reply or learnt from one, is the object's: a
// later reply of another size, or an end of the object within it, is an object replaced while
// it was read (EIO), also from a service that reports no checksum to tell versions apart by.
// Taking it would splice two objects, or end the read early as if the object ended there.
TEST_F(ZebReadTest, AHeldSizeThatChangesIsAReplacedObject) {
    struct {
        const char* why;
        bool told;
        size_t new_size;
        off_t offset;
    } cases[] = {
        {"told, replaced by a longer one", true, 150, 10},
        {"told, replaced by a shorter one, read past its end", true, 50, 60},
        {"learnt, replaced by a longer one", false, 150, 10},
        {"learnt, replaced by a shorter one, read within it", false, 50, 10},
        {"learnt, replaced by a shorter one, read past its end", false, 50, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(100, 4)));
        ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"times\": -1, "
                                  "\"headers\": {\"x-zeb-hash-crc64ecma\": \"\"}"),
                  0);
        auto f = open("obj");
        if (c.told) {
            ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)));
        }
        char buf[10];
        ASSERT_EQ(10, f->pread(buf, sizeof(buf), 0));
        EXPECT_EQ(100, zf(f)->m_size.load());
        EXPECT_EQ(0u, zf(f)->m_crc64ecma.load()) << "the rule takes the checksum out";
        ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(c.new_size, 5)));
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(-1, f->pread(buf, sizeof(buf), c.offset));
        EXPECT_EQ(EIO, errno) << strerror(errno);
        EXPECT_TRUE(log.has("object changed while it was read")) << log.all();
        EXPECT_EQ(100, zf(f)->m_size.load()) << "the size the reads go by stays";
        ASSERT_TRUE(fake->clear_faults());
    }
}

TEST_F(ZebReadTest, StatisticsLineOncePerSecond) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(1000)));
    ManualWallClock clock;
    auto f = open("obj");
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    char buf[10];
    ASSERT_EQ(10, f->pread(buf, 10, 0));
    ASSERT_EQ(10, f->pread(buf, 10, 10));
    auto lines = log.messages(zelkor::LOG_LEVEL_INFO);
    int stats = 0;
    for (auto& l : lines) stats += l.find("zeb:read [qps=") != std::string::npos;
    EXPECT_EQ(1, stats) << log.all();
    EXPECT_TRUE(log.has("zeb:read [qps=1][latency=")) << log.all();

    clock.advance(3);
    log.clear();
    ASSERT_EQ(10, f->pread(buf, 10, 20));
    EXPECT_EQ(1, log.count("zeb:read [qps=")) << log.all();
    EXPECT_TRUE(log.has("] <last log 3 sec>")) << log.all();
    EXPECT_TRUE(log.has("[server_latency=")) << log.all();
}

// Reads of one file system on several OS threads at once: each is counted in the statistics
// (nothing lost to a concurrent update), and the line that follows reports them.
TEST_F(ZebReadTest, ReadsOnSeveralThreadsAreAllCounted) {
    constexpr int THREADS = 4, READS = 25;
    ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(1000)));
    ManualWallClock clock;
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    char first[10];
    ASSERT_EQ(10, open("obj")->pread(first, 10, 0));  // claims this second's line
    ASSERT_EQ(1, log.count("zeb:read [qps=")) << log.all();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&] {
            if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) != 0) return;
            {
                auto f = open("obj");
                char buf[10];
                for (int i = 0; f && i < READS; i++) good += f->pread(buf, 10, 10 * i) == 10;
            }
            zelkor::fini();
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(THREADS * READS, good.load());
    const uint64_t reads = 1 + THREADS * READS;
    EXPECT_EQ(reads, fs_->reads.count.load());
    EXPECT_EQ(reads, fs_->latency.count.load());
    EXPECT_EQ(reads, fs_->server_latency.count.load());
    EXPECT_EQ(1, log.count("zeb:read [qps=")) << "one line per second";

    clock.advance(1);
    ASSERT_EQ(10, open("obj")->pread(first, 10, 0));
    EXPECT_EQ(2, log.count("zeb:read [qps=")) << log.all();
}

TEST_F(ZebReadTest, AuditAndSlowServerLines) {
    ASSERT_TRUE(fake->seed(BUCKET, "obj", pattern(1000)));
    auto f = open("obj");
    char buf[10];
    zktest::LogCapture audit(zelkor::LOG_LEVEL_AUDIT, zelkor::audit_log_channel);
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    // Whether a read is fast is the machine's call: on a loaded one a loopback read can pass the
    // audit threshold (100 ms) too. The read times itself inside the call measured here, so a call
    // under the threshold is never audited, and one well over it always is; just over it, the
    // read's own time may fall either side.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(10, f->pread(buf, 10, 0));
    auto took = std::chrono::steady_clock::now() - t0;
    if (took < std::chrono::milliseconds(100)) {
        EXPECT_TRUE(audit.lines().empty()) << "a fast read is not audited";
    } else if (took > std::chrono::milliseconds(150)) {
        EXPECT_EQ(1u, audit.lines().size()) << "a read of " << took.count() << " ns is audited";
    } else {
        EXPECT_LE(audit.lines().size(), 1u) << "a read is audited once at most";
    }
    EXPECT_FALSE(log.has("slow zeb read"));

    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"delay_ms\": 150"), 0);
    audit.clear();
    ASSERT_EQ(10, f->pread(buf, 10, 10));
    auto a = audit.lines();
    ASSERT_EQ(1u, a.size());
    EXPECT_NE(std::string::npos, a[0].find("zeb:read [url=http://bkt." + ENDPOINT_HOST)) << a[0];
    EXPECT_NE(std::string::npos, a[0].find("][offset=10][size=10][ret=10][server_time=")) << a[0];
    EXPECT_NE(std::string::npos, a[0].find("][latency=")) << a[0];

    // A server time of 1000 ms is not slow, 1001 is: a warning and the reply's headers at INFO.
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"headers\": {\"x-zeb-server-time\": \"1000\"}"), 0);
    ASSERT_EQ(10, f->pread(buf, 10, 20));
    EXPECT_FALSE(log.has("slow zeb read"));
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"headers\": {\"x-zeb-server-time\": \"1001\"}"), 0);
    ASSERT_EQ(10, f->pread(buf, 10, 30));
    EXPECT_EQ(1u, log.lines(zelkor::LOG_LEVEL_WARN).size());
    EXPECT_TRUE(log.has("slow zeb read"));
    EXPECT_TRUE(log.has("  Content-Range:bytes 30-39/1000")) << log.all();
    EXPECT_TRUE(log.has("  x-zeb-server-time:1001")) << log.all();
}

}  // namespace

}  // namespace read_test
