// Batch get against the fake object store: the request it sends, per-object results from the
// fake's own handler, and the framed reply as hostile or unusual peers deliver it (crafted frames,
// chunked coding, one byte per write).

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/common/checksum.h"
#include "runtime/fs/virtual-file.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace batch_test {

using namespace zebtest;
using FileSystem::BatchReadRequest;

namespace {

constexpr size_t MiB = 1 << 20;

std::string sha256_hex(std::string_view s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

void put_be32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((v >> sh) & 0xFF));
}

// One reply frame: head, payload, checksum. `length` overrides the announced payload length.
struct FrameOpts {
    uint8_t b0 = 0x01, b1 = 0x00, b2 = 0x0F;
    int64_t length = -1;
    bool checksum = true;
};
std::string frame(uint8_t type, std::string_view payload, FrameOpts o = {}) {
    std::string f;
    f.push_back(char(o.b0));
    f.push_back(char(o.b1));
    f.push_back(char(o.b2));
    f.push_back(char(type));
    put_be32(f, 0);
    put_be32(f, o.length >= 0 ? uint32_t(o.length) : uint32_t(payload.size()));
    put_be32(f, 0);
    f.append(payload);
    if (o.checksum) put_be32(f, 0xDEADBEEF);
    return f;
}
std::string meta(const std::string& lines, FrameOpts o = {}) { return frame(0xF1, lines, o); }
std::string meta_ok(int ref, uint64_t size = 8, uint64_t crc = 99) {
    return meta("x-zeb-response-code: 200\nx-zeb-batchGet-refId: " + std::to_string(ref) +
                "\nx-zeb-object-size: " + std::to_string(size) + "\nx-zeb-hash-crc64ecma: " + std::to_string(crc) + "\n");
}
std::string data(std::string_view bytes, FrameOpts o = {}) { return frame(0xF2, bytes, o); }
std::string end_frame(uint32_t req, uint32_t ok, int32_t status, std::string_view msg = {}, FrameOpts o = {}) {
    std::string p;
    put_be32(p, req);
    put_be32(p, ok);
    put_be32(p, uint32_t(status));
    p.append(msg);
    return frame(0xF4, p, o);
}

// A file that records its positioned writes and passes them to a real file; a write can be
// scripted to fail or come back short.
class RecordingFile final : public zelkor::fs::VirtualFile {
public:
    explicit RecordingFile(int fd) : fd_(fd) {}
    ~RecordingFile() override { close(); }
    int close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return 0;
    }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        size_t n = writes.size();
        writes.push_back({offset, count});
        if (n == fail_at) {
            errno = ENOSPC;
            return -1;
        }
        if (n == short_at) count = count / 2;
        return ::pwrite(fd_, buf, count, offset);
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return iovcnt == 1 ? pwrite(iov[0].iov_base, iov[0].iov_len, offset) : -1;
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override { return ::preadv(fd_, iov, iovcnt, offset); }
    zelkor::fs::IFileSystem* filesystem() override { return nullptr; }
    int fsync() override { return 0; }
    int fdatasync() override { return 0; }
    int fchmod(mode_t) override { return 0; }
    int fchown(uid_t, gid_t) override { return 0; }
    int fstat(struct stat* st) override { return ::fstat(fd_, st); }
    int ftruncate(off_t len) override { return ::ftruncate(fd_, len); }

    std::vector<std::pair<off_t, size_t>> writes;
    size_t fail_at = SIZE_MAX;
    size_t short_at = SIZE_MAX;

private:
    int fd_;
};

// A provider whose first record carries a stale secret: the first signature is refused.
class RotatingProvider final : public CredentialProvider {
public:
    std::string authorization_url() override { return ""; }
    std::string access_key_id() override { return KEY_ID; }
    std::string access_key_secret() override { return SECRET; }
    std::string security_token() override { return TOKEN; }
    uint64_t expiration() override { return CREDENTIALS_NEVER_EXPIRE; }
    bool refresh(std::string*) override { return true; }
    int reset() override { return 0; }
    CredentialRecord credential_record() override {
        bool first = records_++ == 0;
        return {KEY_ID, first ? "stale-secret" : SECRET, TOKEN, CREDENTIALS_NEVER_EXPIRE};
    }
    std::atomic<int> records_{0};
};

class ZebBatchTest : public ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
        ASSERT_TRUE(fake->control("{\"op\":\"clear_faults\"}").find("\"ok\": true") != std::string::npos);
    }
    void TearDown() override {
        if (fake && fake->running()) {
            for (const std::string& k : batch_errors_) set_batch_error(k, 0);
        }
        ZebfsTest::TearDown();
    }

    void set_batch_error(const std::string& key, int status) {
        ASSERT_NE(std::string::npos, fake->control("{\"op\":\"set_batch_error\",\"bucket\":\"bkt\",\"key\":" +
                                                   zktest::json_quote(key) + ",\"status\":" + std::to_string(status) + "}")
                                         .find("\"ok\": true"));
        if (status) batch_errors_.push_back(key);
    }
    // The next batch reply is `bytes`, delivered in the given shape.
    void reply_with(const std::string& bytes, const std::string& shape = "") {
        ASSERT_GE(fake->add_fault("\"query\": \"x-zeb-batchGet\", \"status\": 200, \"body_b64\": \"" + zktest::base64(bytes) +
                                  "\"" + shape),
                  0)
            << fake->error();
    }

    std::vector<std::string> batch_errors_;
};

BatchReadRequest rec(const std::string& key, int64_t offset, int64_t count, char* buf) {
    BatchReadRequest r;
    r.key = key;
    r.offset = offset;
    r.count = count;
    r.buffer = buf;
    return r;
}

TEST_F(ZebBatchTest, RequestBodyRangesRefIdsAndEscapedKeys) {
    char b1[64], b2[64];
    std::vector<BatchReadRequest> r = {rec("dir/k&<1>\"'", 100, 50, b1), rec("k2", 0, 0, b2)};
    reply_with(end_frame(2, 0, 200));
    ASSERT_EQ(0, fs_->batch_read(r.data(), 2, BUCKET));
    std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetObjectsRequest>"
        "<Object><ObjectName>dir/k&amp;&lt;1&gt;\"'</ObjectName><Range>bytes=100-149</Range><RefId>1</RefId></Object>"
        "<Object><ObjectName>k2</ObjectName><RefId>2</RefId></Object></GetObjectsRequest>";
    auto posts = requests(journal(), "POST");
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ("/?x-zeb-batchGet", posts[0].target);
    EXPECT_EQ(BUCKET + "." + ENDPOINT_HOST + ":" + std::to_string(fake->port()), posts[0].host);
    EXPECT_EQ(std::to_string(want.size()), posts[0].header("Content-Length"));
    EXPECT_EQ(int64_t(want.size()), posts[0].body_len);
    EXPECT_EQ(sha256_hex(want), posts[0].body_sha256) << "expected body: " << want;
    EXPECT_TRUE(posts[0].has_header("Authorization"));
    // A record the reply never served is a failure, not an empty success.
    EXPECT_EQ(-EIO, r[0].res);
    EXPECT_EQ(-EIO, r[1].res);
}

// Keys go into the request through the one XML escaper: a CR stays a CR (a parser reads a bare
// one, and CRLF, as LF, which names another object), and a key holding a control byte that XML
// cannot carry, or that is not UTF-8 (the store refuses such a body whole), fails alone, before
// anything is sent, without taking the batch with it.
TEST_F(ZebBatchTest, KeysWithControlBytesNameExactlyTheirObjects) {
    const std::vector<std::pair<std::string, std::string>> objects = {
        {"x/a\rb", "carriage return"}, {"x/a\nb", "line feed"}, {"x/c\r\nd", "crlf pair"}, {"x/c\nd", "lf alone"},
        {"x/t\tb", "a tab"}, {"x/caf\xc3\xa9", "utf-8"}};
    for (const auto& [k, v] : objects) ASSERT_TRUE(fake->seed(BUCKET, k, v));
    std::vector<std::vector<char>> bufs(objects.size() + 3, std::vector<char>(64, '#'));
    std::vector<BatchReadRequest> r;
    for (size_t i = 0; i < objects.size(); i++) r.push_back(rec(objects[i].first, 0, 0, bufs[i].data()));
    r.push_back(rec(std::string("x/\x01") + "b", 0, 0, bufs[objects.size()].data()));
    r.push_back(rec(std::string("x/\x1f"), 0, 0, bufs[objects.size() + 1].data()));
    r.push_back(rec(std::string("x/caf\xe9"), 0, 0, bufs[objects.size() + 2].data()));
    for (auto& x : r) x.count = 64;
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    ASSERT_EQ(0, fs_->batch_read(r.data(), int32_t(r.size()), BUCKET)) << log.all();
    for (size_t i = 0; i < objects.size(); i++) {
        SCOPED_TRACE(objects[i].second);
        EXPECT_EQ(int64_t(objects[i].second.size()), r[i].res);
        EXPECT_EQ(objects[i].second, std::string(bufs[i].data(), size_t(std::max<int64_t>(r[i].res, 0))));
    }
    EXPECT_EQ(-EINVAL, r[objects.size()].res);
    EXPECT_EQ(-EINVAL, r[objects.size() + 1].res);
    EXPECT_EQ(-EINVAL, r[objects.size() + 2].res);
    EXPECT_TRUE(log.has("x/\\x01b")) << "the key is named, its control byte escaped: " << log.all();
    EXPECT_EQ(1u, requests(journal(), "POST").size());
    // A batch of such keys alone asks for nothing.
    ASSERT_EQ(0, fs_->batch_read(&r[objects.size()], 2, BUCKET));
    EXPECT_EQ(-EINVAL, r[objects.size()].res);
    EXPECT_EQ(1u, requests(journal(), "POST").size());
}

// The fake's own handler, misbehaving: a record left out, a data frame sent twice, a data frame
// shorter than the size its meta frame announced. A record is never handed out as success with
// bytes that are not the object's; a short one fails alone, its neighbour still served.
TEST_F(ZebBatchTest, RepliesThatDoNotServeEveryRecordAsAsked) {
    std::string big = pattern(5017, 9);
    ASSERT_TRUE(fake->seed(BUCKET, "b/big", big));
    ASSERT_TRUE(fake->seed(BUCKET, "b/small", "small"));
    struct {
        const char* why;
        std::string rule;
        int rc, err;
        int64_t res_big;    // record 1
        int64_t res_small;  // record 2
        const char* log;
    } cases[] = {
        {"record 1 left out", "\"batch_skip\": \"1\"", 0, 0, -EIO, 5, "did not serve a record"},
        {"record 2 left out", "\"batch_skip\": \"2\"", 0, 0, 5017, -EIO, "did not serve a record"},
        {"a data frame twice", "\"batch_repeat_data\": \"1\"", -1, EBADMSG, 5017, 77, "already served"},
        {"a data frame one byte short", "\"batch_short_data\": \"1\"", 0, 0, -EBADMSG, 5,
         "does not match the object size"},
        {"a ranged read one byte short", "\"batch_short_data\": \"2\"", 0, 0, 5017, -EBADMSG,
         "does not match the object size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault("\"query\": \"x-zeb-batchGet\", " + c.rule), 0) << fake->error();
        std::vector<char> b1(6000, '#'), b2(64, '#');
        std::vector<BatchReadRequest> r = {rec("b/big", 0, 0, b1.data()), rec("b/small", 0, 64, b2.data())};
        r[0].count = 6000;
        r[0].res = r[1].res = 77;
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(c.rc, fs_->batch_read(r.data(), 2, BUCKET));
        if (c.rc < 0) {
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
        EXPECT_EQ(c.res_big, r[0].res);
        EXPECT_EQ(c.res_small, r[1].res);
        if (r[0].res == 5017) {
            EXPECT_EQ(big, std::string(b1.data(), 5017));
        }
        EXPECT_TRUE(log.has(c.log)) << log.all();
    }
}

TEST_F(ZebBatchTest, BucketFromArgumentOrFileSystem) {
    ASSERT_TRUE(fake->seed(BUCKET, "one", "12345678"));
    char b[8];
    std::vector<BatchReadRequest> r = {rec("one", 0, 8, b)};
    // A file system without a bucket of its own needs the argument: nothing is sent without it.
    EXPECT_EQ(-1, fs_->batch_read(r.data(), 1, ""));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(requests(journal(), "POST").empty());

    ZebFSOptions o;
    o.region = "r1";
    std::unique_ptr<FileSystem::ZebFSV2> own(new_bucket_zebfs_v2(endpoint().c_str(), BUCKET.c_str(), provider_.get(), o));
    ASSERT_NE(nullptr, own);
    ASSERT_EQ(0, own->batch_read(r.data(), 1, ""));
    EXPECT_EQ(8, r[0].res);
    EXPECT_EQ("12345678", std::string(b, 8));
}

TEST_F(ZebBatchTest, PerObjectResultsFromTheStore) {
    std::string a = pattern(1000, 3);
    ASSERT_TRUE(fake->seed(BUCKET, "obj/a", a));
    ASSERT_TRUE(fake->seed(BUCKET, "obj/empty", ""));
    ASSERT_TRUE(fake->seed(BUCKET, "x&<y>", "special"));
    ASSERT_TRUE(fake->seed(BUCKET, "obj/e503", "x"));
    ASSERT_TRUE(fake->seed(BUCKET, "obj/e400", "x"));
    set_batch_error("obj/e503", 503);
    set_batch_error("obj/e400", 400);
    set_batch_error("obj/e403", 403);

    std::vector<std::vector<char>> bufs(10, std::vector<char>(64, '#'));
    std::vector<BatchReadRequest> r = {
        rec("obj/a", 100, 50, bufs[0].data()),      // a range
        rec("obj/empty", 0, 0, bufs[1].data()),     // the whole of an empty object
        rec("obj/missing", 0, 8, bufs[2].data()),   // 404
        rec("obj/a", 2000, 10, bufs[3].data()),     // 416: starts past the end
        rec("obj/e503", 0, 1, bufs[4].data()),      // 5xx
        rec("obj/e400", 0, 1, bufs[5].data()),      // 400
        rec("x&<y>", 0, 7, bufs[6].data()),         // a key that needs escaping
        rec("obj/a", 990, 64, bufs[7].data()),      // a range past the end comes back short
        rec("obj/e403", 0, 1, bufs[8].data()),      // 403 of one object
        rec("obj/empty", 0, 64, bufs[9].data()),    // a range of an empty object, size not known
    };
    for (auto& x : r) x.res = 77;
    ASSERT_EQ(0, fs_->batch_read(r.data(), int32_t(r.size()), BUCKET));
    uint64_t crc = zelkor::crc64ecma(a.data(), a.size(), 0);

    EXPECT_EQ(50, r[0].res);
    EXPECT_EQ(a.substr(100, 50), std::string(bufs[0].data(), 50));
    EXPECT_EQ('#', bufs[0][50]) << "nothing written past the bytes delivered";
    EXPECT_EQ(1000, r[0].size);
    EXPECT_EQ(crc, r[0].crc64ecma);
    EXPECT_EQ(0, r[1].res);
    EXPECT_EQ(0, r[1].size);
    EXPECT_EQ(-ENOENT, r[2].res);
    EXPECT_EQ(-416, r[3].res);
    EXPECT_EQ(-EIO, r[4].res);
    EXPECT_EQ(-EINVAL, r[5].res);
    EXPECT_EQ(7, r[6].res);
    EXPECT_EQ("special", std::string(bufs[6].data(), 7));
    EXPECT_EQ(10, r[7].res);
    EXPECT_EQ(a.substr(990), std::string(bufs[7].data(), 10));
    EXPECT_EQ(-ENOENT, r[8].res);
    EXPECT_EQ(0, r[9].res) << "the store refuses the range with 416, yet the object is there and empty";
    EXPECT_EQ(0, r[9].size);
    EXPECT_EQ(1u, requests(journal(), "POST").size());
}

TEST_F(ZebBatchTest, ThreeMiBGoToTheFileInThreePieces) {
    // The range starts at 4096, which is also where its bytes land in the file.
    std::string big = pattern(3 * MiB + 4096, 5);
    ASSERT_TRUE(fake->seed(BUCKET, "big", big));
    std::string path = this->path("target");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    RecordingFile file(fd);
    BatchReadRequest r = rec("big", 4096, int64_t(3 * MiB) + 10, nullptr);
    r.target = &file;
    ASSERT_EQ(0, fs_->batch_read(&r, 1, BUCKET));
    std::vector<std::pair<off_t, size_t>> want = {{4096, MiB}, {off_t(4096 + MiB), MiB}, {off_t(4096 + 2 * MiB), MiB}};
    EXPECT_EQ(want, file.writes);
    EXPECT_EQ(int64_t(4096 + 3 * MiB), r.offset);
    EXPECT_EQ(int64_t(3 * MiB), r.res);
    EXPECT_EQ(int64_t(big.size()), r.size);
    std::string back(3 * MiB, '\0');
    ASSERT_EQ(ssize_t(back.size()), ::pread(fd, back.data(), back.size(), 4096));
    EXPECT_TRUE(back == big.substr(4096));
}

TEST_F(ZebBatchTest, ShortAndFailedFileWrites) {
    std::string big = pattern(3 * MiB, 6);
    ASSERT_TRUE(fake->seed(BUCKET, "big", big));
    std::string path = this->path("target");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    RecordingFile file(fd);
    file.short_at = 1;  // the second write stores half: the rest follows at once
    BatchReadRequest r = rec("big", 0, int64_t(3 * MiB), nullptr);
    r.target = &file;
    ASSERT_EQ(0, fs_->batch_read(&r, 1, BUCKET));
    ASSERT_EQ(4u, file.writes.size());
    EXPECT_EQ(off_t(MiB), file.writes[1].first);
    EXPECT_EQ(off_t(MiB + MiB / 2), file.writes[2].first);
    EXPECT_EQ(MiB / 2, file.writes[2].second);
    std::string back(3 * MiB, '\0');
    ASSERT_EQ(ssize_t(back.size()), ::pread(fd, back.data(), back.size(), 0));
    EXPECT_TRUE(back == big);

    // A failed write fails the batch with its errno; what was written stays, the offset says so.
    RecordingFile file2(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    file2.fail_at = 1;
    BatchReadRequest r2 = rec("big", 0, int64_t(3 * MiB), nullptr);
    r2.target = &file2;
    EXPECT_EQ(-1, fs_->batch_read(&r2, 1, BUCKET));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(int64_t(MiB), r2.offset);
    EXPECT_EQ(0, r2.res);

    // Neither a buffer nor a file: nowhere to put the bytes.
    Object not_a_file;
    for (Object* t : {static_cast<Object*>(nullptr), &not_a_file}) {
        BatchReadRequest r3 = rec("big", 0, 16, nullptr);
        r3.target = t;
        EXPECT_EQ(-1, fs_->batch_read(&r3, 1, BUCKET));
        EXPECT_EQ(EIO, errno);
    }
}

TEST_F(ZebBatchTest, MetaValuesCarryOverToTheNextObject) {
    char b1[16], b2[16];
    std::vector<BatchReadRequest> r = {rec("a", 0, 16, b1), rec("b", 0, 16, b2)};
    // Record 2's meta frame carries only the status and its refId: it inherits the size and
    // the checksum of the frame before, which its data matches.
    reply_with(meta_ok(1, 11, 1234) + data("hello world") +
               meta("x-zeb-response-code: 200\nx-zeb-batchGet-refId: 2") + data("hello there") + end_frame(2, 2, 200));
    ASSERT_EQ(0, fs_->batch_read(r.data(), 2, BUCKET));
    EXPECT_EQ(11, r[0].res);
    EXPECT_EQ(11, r[1].size);
    EXPECT_EQ(1234u, r[1].crc64ecma);
    EXPECT_EQ(11, r[1].res);
    EXPECT_EQ("hello there", std::string(b2, 11));

    // A line without ":" joins the next line's name, which then names nothing; a value without
    // leading digits reads as 0; without a size in any frame the data shows it: 0 bytes of a
    // range of 16 end the object there.
    reply_with(meta("x-zeb-response-code: 200\nx-zeb-batchGet-refId: 1\njunk\nx-zeb-object-size: 12\n"
                    "x-zeb-hash-crc64ecma: x12") +
               data("") + end_frame(1, 1, 1));
    r[0].size = -1;
    r[0].crc64ecma = 5;
    ASSERT_EQ(0, fs_->batch_read(r.data(), 1, BUCKET));
    EXPECT_EQ(0, r[0].res);
    EXPECT_EQ(0, r[0].size);
    EXPECT_EQ(0u, r[0].crc64ecma);
}

// A record is served with the length of the data that came for it, which must match the size the
// caller gave, and the size announced for it must be that size too (a range filled to its count
// fits any size: only the two sizes side by side show a wrong one). Without the caller's size the
// data is checked against the size in force (announced for it, or carried over from an earlier
// record when its meta frame names none), but a carried-over size is another object's: it never
// stands for the record where its data cannot show it, and never outranks the caller's. A record
// that fails a check fails alone, its bytes never written, and a 416 for a range from offset 0 is
// an empty object only when neither its caller nor its own meta frame said it holds bytes. The
// fake's own handler serves every case; its rule drops the size line from record 2's meta frame
// or from every one, or makes record 2's false.
TEST_F(ZebBatchTest, RecordsAreCheckedAgainstEverySizeKnown) {
    const std::string a = pattern(100, 1), b = pattern(5000, 2), c = pattern(5017, 3), d = pattern(5000, 4);
    ASSERT_TRUE(fake->seed(BUCKET, "s/a", a));
    ASSERT_TRUE(fake->seed(BUCKET, "s/b", b));
    ASSERT_TRUE(fake->seed(BUCKET, "s/c", c));
    ASSERT_TRUE(fake->seed(BUCKET, "s/d", d));
    ASSERT_TRUE(fake->seed(BUCKET, "s/empty", ""));
    const std::map<std::string, std::string> bytes = {{"s/a", a}, {"s/b", b}, {"s/c", c}, {"s/d", d}, {"s/empty", ""}};
    constexpr int64_t BLOCK = 65536;
    constexpr int64_t PART = 4096;  // a read unit smaller than the objects
    struct Rec {
        std::string key;
        int64_t caller_size, count;
        int64_t res, size;  // afterwards
    };
    auto no_size = [](const char* ref) { return std::string("\"batch_no_size\": \"") + ref + "\""; };
    auto false_size = [](int delta) { return "\"batch_false_size\": {\"2\": " + std::to_string(delta) + "}"; };
    struct {
        const char* why;
        std::string rule;  // fields of the fake's rule for the batch get, if any
        std::vector<Rec> recs;
    } cases[] = {
        {"no size ever, none given: the data's", no_size("*"), {{"s/a", 0, BLOCK, 100, 100}}},
        {"no size ever, the caller's is the object's", no_size("*"), {{"s/c", 5017, 5017, 5017, 5017}}},
        {"no size ever, the caller's is not", no_size("*"),
         {{"s/a", 5000, 5000, -EBADMSG, 5000}, {"s/b", 0, BLOCK, 5000, 5000}}},
        {"no size ever, a range filled to its count tells none", no_size("*"), {{"s/c", 0, PART, PART, -1}}},
        {"a size carried over that this record's data does not match", no_size("2"),
         {{"s/b", 0, BLOCK, 5000, 5000}, {"s/c", 0, BLOCK, -EBADMSG, 0}}},
        {"a size carried over that this record's data matches", no_size("2"),
         {{"s/b", 0, BLOCK, 5000, 5000}, {"s/d", 0, BLOCK, 5000, 5000}}},
        {"a size carried over and a range filled to its count: no size", no_size("2"),
         {{"s/b", 0, BLOCK, 5000, 5000}, {"s/c", 0, PART, PART, -1}}},
        {"a size carried over never outranks the caller's, range filled", no_size("2"),
         {{"s/b", 5000, PART, PART, 5000}, {"s/c", 5017, PART, PART, 5017}}},
        {"a size carried over never outranks the caller's, whole object", no_size("2"),
         {{"s/b", 5000, BLOCK, 5000, 5000}, {"s/c", 5017, BLOCK, 5017, 5017}}},
        {"sizes announced that match", "", {{"s/b", 5000, 5000, 5000, 5000}, {"s/c", 0, BLOCK, 5017, 5017}}},
        {"sizes announced that match, ranges filled", "", {{"s/b", 5000, PART, PART, 5000}, {"s/c", 5017, PART, PART, 5017}}},
        {"a size announced below the caller's, range filled", false_size(-12),
         {{"s/b", 5000, PART, PART, 5000}, {"s/c", 5017, PART, -EBADMSG, 5017}}},
        {"a size announced above the caller's, range filled", false_size(12),
         {{"s/b", 5000, PART, PART, 5000}, {"s/c", 5017, PART, -EBADMSG, 5017}}},
        {"a size announced other than the caller's, whole object", false_size(-17),
         {{"s/b", 5000, PART, PART, 5000}, {"s/c", 5017, BLOCK, -EBADMSG, 5017}}},
        {"a false size without the caller's: the record's own announcement stands", false_size(-12),
         {{"s/b", 0, PART, PART, 5000}, {"s/c", 0, PART, PART, 5005}}},
        {"data shorter than the caller's size, size announced", "",
         {{"s/a", 5000, 5000, -EBADMSG, 5000}, {"s/b", 0, BLOCK, 5000, 5000}}},
        {"416 from offset 0, the caller says bytes", "", {{"s/empty", 5000, 5000, -416, 5000}}},
        {"416 from offset 0, the caller says bytes, no size line", no_size("*"), {{"s/empty", 5000, 5000, -416, 5000}}},
        {"416 from offset 0, size unknown: an empty object", "", {{"s/empty", 0, BLOCK, 0, 0}}},
        {"416 from offset 0, size unknown, no size line", no_size("*"), {{"s/empty", -1, BLOCK, 0, 0}}},
        {"416 from offset 0, size unknown, another object's size carried over", no_size("2"),
         {{"s/b", 0, BLOCK, 5000, 5000}, {"s/empty", 0, BLOCK, 0, 0}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.why);
        ASSERT_TRUE(fake->clear_faults());
        if (!t.rule.empty()) {
            ASSERT_GE(fake->add_fault("\"query\": \"x-zeb-batchGet\", " + t.rule), 0) << fake->error();
        }
        std::vector<std::vector<char>> bufs(t.recs.size(), std::vector<char>(size_t(BLOCK), '#'));
        std::vector<BatchReadRequest> r;
        for (size_t i = 0; i < t.recs.size(); i++) {
            r.push_back(rec(t.recs[i].key, 0, t.recs[i].count, bufs[i].data()));
            r.back().size = t.recs[i].caller_size;
        }
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        ASSERT_EQ(0, fs_->batch_read(r.data(), int32_t(r.size()), BUCKET)) << log.all();
        for (size_t i = 0; i < t.recs.size(); i++) {
            SCOPED_TRACE(t.recs[i].key);
            EXPECT_EQ(t.recs[i].res, r[i].res) << log.all();
            EXPECT_EQ(t.recs[i].size, r[i].size);
            const std::string& want = bytes.at(t.recs[i].key);
            if (r[i].res >= 0) {
                EXPECT_TRUE(std::string(bufs[i].data(), size_t(r[i].res)) == want.substr(0, size_t(r[i].res)));
            } else {
                EXPECT_EQ('#', bufs[i][0]) << "the bytes of a failed record are not delivered";
            }
        }
        if (std::any_of(r.begin(), r.end(), [](const BatchReadRequest& x) { return x.res == -EBADMSG; })) {
            EXPECT_TRUE(log.has("does not match the object size")) << log.all();
        }
    }
}

// Whether a batch request can name a key: XML carries no control byte but tab, LF and CR, and
// the store refuses a body that is not UTF-8.
TEST(BatchCanCarry, KeysTheRequestCanAndCannotHold) {
    const struct {
        std::string key;
        bool ok;
        const char* why;
    } cases[] = {
        {"plain/key.bin", true, "ascii"},
        {"t\tl\nc\r", true, "tab, LF and CR"},
        {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", true, "two, three and four-byte forms"},
        {"\xef\xbf\xbd", true, "U+FFFD"},
        {std::string("a\x01", 2), false, "a control byte"},
        {"a\x7f", true, "DEL is a character of XML"},
        {"caf\xe9", false, "Latin-1"},
        {"\xc3", false, "a sequence cut at the end"},
        {"\xc3(", false, "a lead byte without its continuation"},
        {"\x80", false, "a lone continuation byte"},
        {"\xc0\xaf", false, "an overlong '/'"},
        {"\xe0\x80\xaf", false, "an overlong three-byte form"},
        {"\xed\xa0\x80", false, "a surrogate"},
        {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xef\xbf\xbf", false, "U+FFFF, not an XML character"},
        {"\xf8\x88\x80\x80\x80", false, "a five-byte form"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ok, FileSystem::batch_can_carry(c.key)) << c.why;
}

// A reply as a peer could send it, what batch_read must make of it, and what the two records
// hold afterwards (77: untouched).
struct FrameCase {
    const char* name;
    std::string reply;
    int rc;
    int err;
    int64_t res1, res2;
};

std::vector<FrameCase> frame_cases() {
    std::string ok1 = meta_ok(1) + data("AAAAAAAA");
    std::string ok2 = meta_ok(2) + data("BBBBBBBB");
    std::string full = ok1 + ok2 + end_frame(2, 2, 200);
    std::string big_meta_head = frame(0xF1, "", {.length = 262145, .checksum = false});
    std::string meta404 = meta("x-zeb-response-code: 404\nx-zeb-batchGet-refId: 1\n");
    return {
        {"whole_reply", full, 0, 0, 8, 8},
        {"any_first_byte", meta_ok(1) + data("AAAAAAAA", {.b0 = 0xEE}) + ok2 + end_frame(2, 2, 200), 0, 0, 8, 8},
        {"end_frame_with_failure_status", ok1 + end_frame(2, 0, 1, "partial"), 0, 0, 8, -EIO},
        {"meta_without_its_data_frame", ok1 + meta_ok(2) + end_frame(2, 1, 200), 0, 0, 8, -EIO},
        {"second_data_frame_for_a_record", ok1 + data("CCCCCCCC") + ok2 + end_frame(2, 2, 200), -1, EBADMSG, 8, 77},
        {"second_meta_frame_for_a_served_record", ok1 + meta_ok(1) + data("CCCCCCCC"), -1, EBADMSG, 8, 77},
        {"data_shorter_than_the_size_announced", meta_ok(1, 8) + data("AAAA") + ok2 + end_frame(2, 2, 200), 0, 0,
         -EBADMSG, 8},
        {"data_of_a_smaller_object_than_asked", meta_ok(1, 5) + data("AAAAA") + ok2 + end_frame(2, 2, 200), 0, 0, 5,
         8},
        {"end_frame_of_exactly_12_bytes_then_junk", full + "trailing junk", 0, 0, 8, 8},
        {"second_byte_not_zero", ok1 + data("BBBBBBBB", {.b1 = 0x01}), -1, EIO, 8, 77},
        {"third_byte_not_0F", frame(0xF1, "x", {.b2 = 0x0E}), -1, EIO, 77, 77},
        {"unknown_frame_type", frame(0xF3, "x"), -1, EIO, 77, 77},
        {"reply_ends_inside_a_frame_head", ok1 + full.substr(0, 10), -1, EIO, 8, 77},
        {"reply_ends_without_end_frame", ok1 + ok2, -1, EIO, 8, 8},
        {"meta_payload_cut_short", meta_ok(1).substr(0, 40), -1, EIO, 77, 77},
        {"checksum_missing", meta_ok(1) + data("AAAAAAAA", {.checksum = false}), -1, EIO, 8, 77},
        {"meta_longer_than_frame_buffer", big_meta_head, -1, EBADMSG, 77, 77},
        {"error_body_longer_than_data_buffer", meta404 + frame(0xF2, "", {.length = 1048577, .checksum = false}), -1,
         EBADMSG, 0, 77},
        {"refid_zero", meta("x-zeb-response-code: 200\nx-zeb-batchGet-refId: 0\n"), -1, EBADMSG, 77, 77},
        {"refid_count_plus_one", meta("x-zeb-response-code: 200\nx-zeb-batchGet-refId: 3\n"), -1, EBADMSG, 77, 77},
        {"refid_wraps_to_one", meta("x-zeb-response-code: 200\nx-zeb-batchGet-refId: 18446744073709551617\n"), -1,
         EBADMSG, 77, 77},
        {"data_before_any_meta", data("AAAAAAAA"), -1, EBADMSG, 77, 77},
        {"data_longer_than_count", meta_ok(1) + data("AAAAAAAAAA"), -1, EIO, 0, 77},
        {"end_payload_under_12_bytes", ok1 + frame(0xF4, "12345678"), -1, EBADMSG, 8, 77},
        {"end_payload_announced_longer", ok1 + end_frame(2, 1, 200, "", {.length = 100}), -1, EIO, 8, 77},
        {"end_payload_over_frame_buffer", ok1 + frame(0xF4, "", {.length = 262141, .checksum = false}), -1, EBADMSG,
         8, 77},
        {"object_failure_then_success", meta404 + data("<Error/>") + ok2 + end_frame(2, 1, 200), 0, 0, -ENOENT, 8},
        {"failure_then_success_for_one_record",
         meta("x-zeb-response-code: 503\nx-zeb-batchGet-refId: 2\n") + data("busy") + ok2 + end_frame(2, 1, 200), -1,
         EBADMSG, 77, -EIO},
        {"range_refused_from_offset_0_of_an_empty_object",
         meta("x-zeb-response-code: 416\nx-zeb-batchGet-refId: 1\n") + data("<Error/>") + ok2 + end_frame(2, 1, 200), 0,
         0, 0, 8},
        {"range_refused_from_offset_0_of_an_object_announced_non_empty",
         meta("x-zeb-response-code: 416\nx-zeb-batchGet-refId: 1\nx-zeb-object-size: 5\n") + data("<Error/>") + ok2 +
             end_frame(2, 1, 200),
         0, 0, -416, 8},
        {"status_without_code_fails_the_object", meta("x-zeb-batchGet-refId: 1\n") + data("?") + end_frame(2, 0, 200),
         0, 0, -1, -EIO},
    };
}

// Each case in three delivery shapes: as one body, chunked in 7-byte chunks, one byte per write.
TEST_F(ZebBatchTest, MalformedAndUnusualFrameStreams) {
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"plain", ""}, {"chunked7", ", \"chunked\": true, \"chunk_size\": 7"}, {"bytewise", ", \"write_size\": 1"}};
    ASSERT_TRUE(fake->seed(BUCKET, "probe", "probe!"));
    for (const auto& [shape, fields] : shapes) {
        for (const FrameCase& c : frame_cases()) {
            SCOPED_TRACE(std::string(shape) + " " + c.name);
            char b1[16], b2[16];
            memset(b1, '.', sizeof(b1));
            std::vector<BatchReadRequest> r = {rec("a", 0, 8, b1), rec("b", 0, 8, b2)};
            r[0].res = r[1].res = 77;
            reply_with(c.reply, fields);
            errno = 0;
            int rc = fs_->batch_read(r.data(), 2, BUCKET);
            int err = errno;
            EXPECT_EQ(c.rc, rc);
            if (c.rc < 0) {
                EXPECT_EQ(c.err, err) << strerror(err);
            }
            EXPECT_EQ(c.res1, r[0].res);
            EXPECT_EQ(c.res2, r[1].res);
            if (c.res1 == 8) {
                EXPECT_EQ("AAAAAAAA", std::string(b1, 8));
            }
            // Whatever the reply left on the connection, the next batch is read cleanly.
            char pb[8];
            BatchReadRequest probe = rec("probe", 0, 6, pb);
            ASSERT_EQ(0, fs_->batch_read(&probe, 1, BUCKET));
            EXPECT_EQ(6, probe.res);
            EXPECT_EQ("probe!", std::string(pb, 6));
        }
    }
}

TEST_F(ZebBatchTest, TheStoresOwnReplyChunkedAndOneBytePerWrite) {
    std::string a = pattern(5000, 9);
    ASSERT_TRUE(fake->seed(BUCKET, "a", a));
    ASSERT_TRUE(fake->seed(BUCKET, "b", "bee"));
    for (const char* shape : {"\"chunked\": true, \"chunk_size\": 3", "\"write_size\": 1",
                              "\"chunked\": true, \"chunk_size\": 5, \"write_size\": 2"}) {
        SCOPED_TRACE(shape);
        ASSERT_GE(fake->add_fault(std::string("\"query\": \"x-zeb-batchGet\", ") + shape), 0);
        std::vector<char> b1(5000), b2(8);
        std::vector<BatchReadRequest> r = {rec("a", 0, 5000, b1.data()), rec("b", 0, 8, b2.data()),
                                           rec("c", 0, 8, b2.data())};
        ASSERT_EQ(0, fs_->batch_read(r.data(), 3, BUCKET));
        EXPECT_EQ(5000, r[0].res);
        EXPECT_TRUE(std::string(b1.data(), 5000) == a);
        EXPECT_EQ(3, r[1].res);
        EXPECT_EQ(-ENOENT, r[2].res);
    }
}

TEST_F(ZebBatchTest, SecondAttemptIsSignedAnew) {
    ASSERT_TRUE(fake->seed(BUCKET, "k", "12345678"));
    RotatingProvider rotating;
    ZebFSOptions o;
    o.region = "r1";
    std::unique_ptr<FileSystem::ZebFSV2> fs(new_zebfs_v2(endpoint().c_str(), &rotating, o));
    ASSERT_NE(nullptr, fs);
    char b[8];
    BatchReadRequest r = rec("k", 0, 8, b);
    ASSERT_EQ(0, fs->batch_read(&r, 1, BUCKET)) << strerror(errno);
    EXPECT_EQ(8, r.res);
    auto posts = requests(journal(), "POST");
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(403, posts[0].status);
    EXPECT_EQ(200, posts[1].status);
    EXPECT_NE(posts[0].header("Authorization"), posts[1].header("Authorization"));
}

TEST_F(ZebBatchTest, ExchangeFailuresAndTheirRetries) {
    ASSERT_TRUE(fake->seed(BUCKET, "k", "12345678"));
    char b[8];
    // Two resets: the request core tries once more with the same request, then batch_read sends
    // a new one.
    ASSERT_GE(fake->add_fault("\"query\": \"x-zeb-batchGet\", \"reset\": true, \"times\": 2"), 0);
    BatchReadRequest r = rec("k", 0, 8, b);
    ASSERT_EQ(0, fs_->batch_read(&r, 1, BUCKET)) << strerror(errno);
    EXPECT_EQ(8, r.res);
    EXPECT_EQ(3u, requests(journal(), "POST").size());

    // A failure that does not pass: two attempts, then the first failure's errno, no dump.
    ASSERT_TRUE(fake->clear_journal());
    ASSERT_GE(fake->add_fault("\"query\": \"x-zeb-batchGet\", \"status\": 404, \"times\": -1"), 0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    r.res = 77;
    EXPECT_EQ(-1, fs_->batch_read(&r, 1, BUCKET));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(77, r.res);
    EXPECT_EQ(2u, requests(journal(), "POST").size());
    EXPECT_FALSE(log.has("failed to batch get"));
}

// When both attempts fail, the call fails with the first attempt's cause, whatever the second
// one meets: the attempt made anew only confirms it.
TEST_F(ZebBatchTest, BothAttemptsFailedReportTheFirstCause) {
    ASSERT_TRUE(fake->seed(BUCKET, "k", "12345678"));
    const struct {
        const char* why;
        std::vector<std::string> rules;  // in order; the first that matches answers
        int err;
    } cases[] = {
        {"refused, then missing", {"\"status\": 403, \"times\": 1", "\"status\": 404, \"times\": -1"}, EPERM},
        {"missing, then refused", {"\"status\": 404, \"times\": 1", "\"status\": 403, \"times\": -1"}, ENOENT},
        // The request core tries a reset once more itself: two resets fail the first attempt.
        {"reset, then missing", {"\"reset\": true, \"times\": 2", "\"status\": 404, \"times\": -1"}, ECONNRESET},
        {"missing, then reset", {"\"status\": 404, \"times\": 1", "\"reset\": true, \"times\": -1"}, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        for (const std::string& rule : c.rules) {
            ASSERT_GE(fake->add_fault("\"query\": \"x-zeb-batchGet\", " + rule), 0) << fake->error();
        }
        char b[8];
        BatchReadRequest r = rec("k", 0, 8, b);
        r.res = 77;
        errno = 0;
        EXPECT_EQ(-1, fs_->batch_read(&r, 1, BUCKET));
        EXPECT_EQ(c.err, errno) << strerror(errno);
        EXPECT_EQ(77, r.res);
        EXPECT_LE(2u, requests(journal(), "POST").size());
    }
}

TEST_F(ZebBatchTest, FailedStreamDumpsTheRequest) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    char b[8];
    BatchReadRequest r = rec("dumped-key", 0, 8, b);
    reply_with(frame(0xF1, "x", {.b2 = 0}));
    EXPECT_EQ(-1, fs_->batch_read(&r, 1, BUCKET));
    EXPECT_TRUE(log.has("error parsing frame"));
    EXPECT_TRUE(log.has("failed to batch get [ret=-1][request_id_str=fake-"));
    EXPECT_TRUE(log.has("request [id=1][key=dumped-key][size=0][offset=0][count=8][res=0]"));
}

}  // namespace

}  // namespace batch_test
