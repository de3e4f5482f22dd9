// Writing objects against the fake object store: the three write modes, the commit steps, the
// control requests, and what a failed part, a lost reply or a malformed reply leave behind.

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/common/checksum.h"
#include "runtime/thread/thread.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace write_test {

using namespace zebtest;
using FileSystem::ZebFileV2;

namespace {

// Gives two lowercase hex digits per digest byte, high half first, so a byte 0xAF becomes "af".
// EVP_Digest sets n to the digest's real length, and the loop stops there rather than at
// EVP_MAX_MD_SIZE.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        s.push_back(HEX[out[i] >> 4]);
        s.push_back(HEX[out[i] & 15]);
    }
    return s;
}

// The ETag the fake gives a part: the quoted MD5 of its bytes.
std::string part_etag(std::string_view data) { return "\"" + digest_hex(EVP_md5(), data) + "\""; }

// "METHOD target" of each journal entry; a query's upload id is written as "U".
std::vector<std::string> calls(const std::vector<zktest::JournalEntry>& j) {
    // Upload ids differ from run to run, so they are masked to let tests compare whole request
    // lists with fixed strings.
    std::vector<std::string> out;
    for (const auto& e : j) {
        std::string t = e.target;
        size_t u = t.find("uploadId=");
        if (u != std::string::npos) {
            // The value starts 9 characters after u, the length of "uploadId=", and runs to the
            // next '&' or to the end of the target. "/k?partNumber=1&uploadId=abc" becomes
            // "/k?partNumber=1&uploadId=U". A bare "uploadId" without '=' does not match and stays
            // as sent, which FailedPartAbortsTheUpload relies on.
            size_t end = t.find('&', u);
            t.replace(u + 9, (end == std::string::npos ? t.size() : end) - u - 9, "U");
        }
        out.push_back(e.method + " " + t);
    }
    return out;
}

// Shares one fake store between two file systems: fs_, built for each test by make_fs, and
// coo_fs_, built on request by fs_with. The tests drive a file, then compare the fake's journal
// and stored objects with what that use should have caused.
class ZebWriteTest : public ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked again
        // here before the file system is built.
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
    }
    // A file system with create_on_open as asked (the fixture's own one has it off).
    FileSystem::ZebFSV2* fs_with(bool create_on_open) {
        // The pointer returned is not owned by the caller. Each call with true builds a new file
        // system and destroys the previous one, so files opened through the old one must be gone
        // by then.
        if (!create_on_open) return fs_.get();
        ZebFSOptions o;
        o.region = "r1";
        o.create_on_open = true;
        coo_fs_.reset(new_zebfs_v2(endpoint().c_str(), provider_.get(), o));
        return coo_fs_.get();
    }
    // Wraps the raw pointer from open so that the caller owns the file; a failed open gives an
    // empty pointer. Leaving out fs means the fixture's own file system.
    std::unique_ptr<zelkor::fs::IFile> open(const std::string& key, int flags, FileSystem::ZebFSV2* fs = nullptr) {
        return std::unique_ptr<zelkor::fs::IFile>((fs ? fs : fs_.get())->open(obj_path(key).c_str(), flags));
    }
    // The cast is unchecked. It holds because the files passed in come from a ZebFSV2, and it lets
    // tests read m_size, m_flags, m_upload_id and m_etags directly.
    static ZebFileV2* zf(const std::unique_ptr<zelkor::fs::IFile>& f) { return static_cast<ZebFileV2*>(f.get()); }
    // The marker "<missing>" keeps an absent object apart from an empty one, which gives "". Many
    // checks here turn on that difference.
    std::string stored(const std::string& key) {
        std::string d;
        return fake->dump(BUCKET, key, &d) ? d : "<missing>";
    }
    void TearDown() override {
        // coo_fs_ was handed provider_ as a raw pointer, so it goes before the base class takes
        // its own state down. Left to the member destructor, it would outlive TearDown.
        coo_fs_.reset();
        ZebfsTest::TearDown();
    }

    // Null until fs_with(true) is called.
    std::unique_ptr<FileSystem::ZebFSV2> coo_fs_;
};

// Without O_APPEND or O_MULTI_PART a write becomes a whole PUT. The size therefore follows the
// last write, 3 after "hello" and then "abc", and is not the sum of 8.
TEST_F(ZebWriteTest, PutModeReplacesTheObjectOnEveryWrite) {
    auto f = open("p", O_WRONLY);
    ASSERT_TRUE(f);
    EXPECT_EQ(5, f->write("hello", 5));
    EXPECT_EQ(3, f->write("abc", 3));
    EXPECT_EQ("abc", stored("p")) << "each write replaces the object";
    EXPECT_EQ(3, zf(f)->m_size.load());
    auto j = journal();
    ASSERT_EQ(2u, j.size());
    for (const auto& e : j) {
        EXPECT_EQ("PUT /p", e.method + " " + e.target);
        EXPECT_EQ(200, e.status) << "signed and accepted";
    }
    EXPECT_EQ("5", j[0].header("Content-Length"));
    EXPECT_EQ("3", j[1].header("Content-Length"));

    // Offset 0 is the one a PUT can honour, since the request replaces the object from its start.
    // The write at offset 5 below is refused with EPERM.
    EXPECT_EQ(2, f->pwrite("xy", 2, 0));
    EXPECT_EQ("xy", stored("p"));
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    ASSERT_TRUE(fake->clear_journal());
    // errno is cleared before a call that should fail, so that the value checked afterwards comes
    // from that call and not from an earlier one.
    errno = 0;
    EXPECT_EQ(-1, f->pwrite("z", 1, 5));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("can not PutObject with non-zero offset 5.")) << log.all();
    // No iovec, or one empty iovec: nothing to send; a plain write of 0 bytes empties the object.
    struct iovec empty = {nullptr, 0};
    // The count of 0 decides here, although the iovec pointer itself is valid.
    EXPECT_EQ(0, f->pwritev(&empty, 0, 0));
    EXPECT_EQ(0, f->pwritev(&empty, 1, 0));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(0, f->write("", 0));
    EXPECT_EQ("", stored("p"));
    EXPECT_EQ(0, f->close()) << "not created by this open: nothing to commit";
    // Since the journal was cleared, the refused write at offset 5 and the two empty pwritev calls
    // sent nothing. The one entry is the PUT of the zero-byte write, and close added none.
    EXPECT_EQ(1u, journal().size());
}

// Each append names the position it expects, taken from m_size, which grows by the bytes accepted:
// 0, then 4, then 7.
TEST_F(ZebWriteTest, AppendModeWritesAtTheKnownSize) {
    auto f = open("a", O_WRONLY | O_APPEND);
    ASSERT_TRUE(f);
    EXPECT_EQ(4, f->write("abcd", 4));
    EXPECT_EQ(4, zf(f)->m_size.load());
    // An explicit offset is accepted when it equals the known size, here 4. Offset 3 below fails
    // against size 7 before anything is sent.
    EXPECT_EQ(3, f->pwrite("efg", 3, 4));
    EXPECT_EQ("abcdefg", stored("a"));
    EXPECT_EQ((std::vector<std::string>{"POST /a?append&position=0", "POST /a?append&position=4"}), calls(journal()));

    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, f->pwrite("h", 1, 3));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("offset 3 and size 7 aren't equal when doing AppendObject.")) << log.all();

    // A size set from outside moves the position of the next append.
    EXPECT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(100)));
    // Clearing here makes c[0] the first request of the write that follows. That write uses
    // position 100, while the store holds 7 bytes.
    ASSERT_TRUE(fake->clear_journal());
    EXPECT_EQ(-1, f->write("x", 1)) << "the service's object is 7 bytes long: refused";
    auto c = calls(journal());
    ASSERT_FALSE(c.empty());
    EXPECT_EQ("POST /a?append&position=100", c[0]);
    EXPECT_EQ(100, zf(f)->m_size.load()) << "a failed append leaves the size";
    EXPECT_EQ("abcdefg", stored("a"));
}

// Follows one upload from Initiate at open, through one PUT per write call, to the Complete sent
// by close. The part sizes all differ, so a swapped or lost part would show in the stored object.
TEST_F(ZebWriteTest, MultipartUploadCompletesPartsInNumberOrder) {
    const std::string key = "m p&<k";  // escaped in the URL, carried whole
    auto f = open(key, O_WRONLY | O_CREAT | O_MULTI_PART);
    ASSERT_TRUE(f);
    EXPECT_FALSE(zf(f)->m_upload_id.empty());
    const std::string parts[3] = {pattern(1000, 1), pattern(7, 2), pattern(3000, 3)};
    EXPECT_EQ(1000, f->write(parts[0].data(), parts[0].size()));
    EXPECT_EQ(7, f->pwrite(parts[1].data(), parts[1].size(), 12345)) << "offsets are not looked at";
    // The two pieces of 1000 and 2000 bytes go out as a single part of 3000, since a part matches
    // a write call and not an iovec. The const_cast is needed because iov_base is not a const
    // pointer.
    struct iovec iov[2] = {{const_cast<char*>(parts[2].data()), 1000}, {const_cast<char*>(parts[2].data()) + 1000, 2000}};
    EXPECT_EQ(3000, f->writev(iov, 2));
    EXPECT_EQ("<missing>", stored(key)) << "nothing is published before the commit";
    EXPECT_EQ(0, f->close());
    EXPECT_EQ(parts[0] + parts[1] + parts[2], stored(key));
    EXPECT_EQ(0, fake->open_uploads());

    auto j = journal();
    EXPECT_EQ((std::vector<std::string>{"POST /m%20p%26%3Ck?uploads", "PUT /m%20p%26%3Ck?partNumber=1&uploadId=U",
                                        "PUT /m%20p%26%3Ck?partNumber=2&uploadId=U",
                                        "PUT /m%20p%26%3Ck?partNumber=3&uploadId=U", "POST /m%20p%26%3Ck?uploadId=U"}),
              calls(j));
    ASSERT_EQ(5u, j.size());
    EXPECT_FALSE(j[0].has_header("Content-Length")) << "Initiate carries no body";
    const zktest::JournalEntry& complete = j[4];
    // The comparison below needs the whole request body, so the test stops here if the fake did
    // not keep it.
    ASSERT_TRUE(complete.body_kept);
    std::string want = "<CompleteMultipartUpload>";
    for (int i = 0; i < 3; i++) {
        want += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + part_etag(parts[i]) +
                "</ETag></Part>";
    }
    want += "</CompleteMultipartUpload>";
    EXPECT_EQ(want, complete.body) << "ETags as the part replies gave them, quotes included";
    EXPECT_EQ(std::to_string(want.size()), complete.header("Content-Length"));

    // Completed: read-only, and closed once.
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(-1, f->write("x", 1));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("can not write RDONLY file"));
    errno = 0;
    EXPECT_EQ(-1, f->close());
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(log.has("file has already closed"));
    // Still the five requests of the upload itself: the refused write and the second close sent
    // nothing.
    EXPECT_EQ(5u, journal().size());
}

// What the commit (close) sends for each way of opening and using a file.
TEST_F(ZebWriteTest, CommitStepsByOpenState) {
    // One row gives how the file is opened, what is done to it, and the requests expected on each
    // side of the boundary between open and close.
    struct Case {
        const char* why;
        int flags;
        bool create_on_open;
        std::function<void(zelkor::fs::IFile*)> use;  // between open and close
        std::vector<std::string> at_open;             // requests of open and `use`
        std::vector<std::string> at_close;
        int close_rc;
        const char* object;  // what is stored afterwards; null: nothing
    };
    auto none = [](zelkor::fs::IFile*) {};
    // Starts an upload on a file already open. Unlike O_MULTI_PART with O_CREAT, it does not make
    // the file one that close has to create, which is why an upload without parts is aborted
    // instead of completed.
    auto multipart = [](zelkor::fs::IFile* f) { EXPECT_EQ(0, f->ioctl(zelkor::fs::IOCTL_MULTI_PART)); };
    Case cases[] = {
        {"created, never written: an empty put", O_WRONLY | O_CREAT, false, none, {}, {"PUT /k"}, 0, ""},
        {"created for appending: an empty append at 0", O_WRONLY | O_CREAT | O_APPEND, false, none, {},
         {"POST /k?append&position=0"}, 0, ""},
        {"created at open already", O_WRONLY | O_CREAT, true, none, {"PUT /k"}, {}, 0, ""},
        {"created at open for appending", O_WRONLY | O_CREAT | O_APPEND, true, none, {"POST /k?append&position=0"}, {},
         0, ""},
        {"size set from outside: nothing to create", O_WRONLY | O_CREAT, false,
         [](zelkor::fs::IFile* f) { EXPECT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(9))); }, {}, {}, 0,
         nullptr},
        {"multipart without parts, created here: a Complete of no part", O_WRONLY | O_CREAT | O_MULTI_PART, false,
         none, {"POST /k?uploads"}, {"POST /k?uploadId=U"}, 0, ""},
        {"multipart without parts, made at open: the upload is aborted", O_WRONLY | O_CREAT | O_MULTI_PART, true,
         none, {"PUT /k", "POST /k?uploads"}, {"DELETE /k?uploadId=U"}, 0, ""},
        {"started by ioctl, no part: aborted", O_WRONLY, false, multipart, {"POST /k?uploads"},
         {"DELETE /k?uploadId=U"}, 0, nullptr},
        {"started by ioctl, one part: completed", O_WRONLY, false,
         [&](zelkor::fs::IFile* f) {
             // The outer lambda holds multipart by reference, which is valid because cases and
             // multipart live in the same function scope.
             multipart(f);
             EXPECT_EQ(3, f->write("abc", 3));
         },
         {"POST /k?uploads", "PUT /k?partNumber=1&uploadId=U"}, {"POST /k?uploadId=U"}, 0, "abc"},
        {"read-only: nothing", O_RDONLY, false, none, {}, {}, 0, nullptr},
        {"written in put mode: nothing more", O_WRONLY | O_CREAT, false,
         [](zelkor::fs::IFile* f) { EXPECT_EQ(2, f->write("hi", 2)); }, {"PUT /k"}, {}, 0, "hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The rows share the key "k", so the object of the previous row is removed first.
        // Otherwise a row expecting "<missing>" would see the old content.
        fake->remove(BUCKET, "k");
        ASSERT_TRUE(fake->clear_journal());
        auto f = open("k", c.flags, fs_with(c.create_on_open));
        ASSERT_TRUE(f);
        c.use(f.get());
        EXPECT_EQ(c.at_open, calls(journal()));
        // Splits the journal in two: what comes after this point belongs to close alone.
        ASSERT_TRUE(fake->clear_journal());
        EXPECT_EQ(c.close_rc, f->close());
        auto j = journal();
        EXPECT_EQ(c.at_close, calls(j));
        // The same Complete request also ends the row with one part, whose object is "abc".
        // Requiring an empty expected object picks out the row without parts, where the part list
        // must be empty.
        if (!c.at_close.empty() && c.at_close[0] == "POST /k?uploadId=U" && c.object && *c.object == '\0') {
            EXPECT_EQ("<CompleteMultipartUpload></CompleteMultipartUpload>", j[0].body);
        }
        if (!c.at_close.empty() && c.at_close[0] == "PUT /k") {
            EXPECT_EQ("0", j[0].header("Content-Length"));
        }
        EXPECT_EQ(c.object ? c.object : "<missing>", stored("k"));
        EXPECT_EQ(0, fake->open_uploads()) << "no upload is left open";
        f.reset();
        // The journal has not been cleared since close, so an equal size means that destroying the
        // file added no request.
        EXPECT_TRUE(journal().size() == j.size()) << "the destructor of a closed file sends nothing";
    }
}

TEST_F(ZebWriteTest, FsyncCommitsAndCanBeRepeated) {
    // Parts: the first fsync completes, the second has nothing to do.
    auto f = open("k", O_WRONLY | O_CREAT | O_MULTI_PART);
    ASSERT_TRUE(f);
    EXPECT_EQ(2, f->write("ab", 2));
    // Drops the Initiate and the part upload, so that the list checked below holds the commit
    // requests of the three sync calls: one Complete between them.
    ASSERT_TRUE(fake->clear_journal());
    EXPECT_EQ(0, f->fsync());
    EXPECT_EQ(0, f->fsync());
    EXPECT_EQ(0, f->fdatasync());
    EXPECT_EQ((std::vector<std::string>{"POST /k?uploadId=U"}), calls(journal()));
    EXPECT_EQ("ab", stored("k"));
    errno = 0;
    EXPECT_EQ(-1, f->write("c", 1));
    EXPECT_EQ(EPERM, errno);

    // Started by ioctl, no part: fsync aborts and keeps the id; close aborts again, which the
    // service no longer knows.
    f = open("k2", O_WRONLY);
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_MULTI_PART));
    // Copied before fsync, so the id can be compared after the abort.
    std::string id = zf(f)->m_upload_id;
    // Assigning to f destroyed the earlier file, and the ioctl sent its Initiate. Clearing here
    // leaves the two DELETE requests as the whole list.
    ASSERT_TRUE(fake->clear_journal());
    EXPECT_EQ(0, f->fsync());
    EXPECT_EQ(id, zf(f)->m_upload_id);
    errno = 0;
    EXPECT_EQ(-1, f->close());
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ((std::vector<std::string>{"DELETE /k2?uploadId=U", "DELETE /k2?uploadId=U"}), calls(journal()));
    // The second DELETE names an upload that fsync has already aborted. The 404 is what close
    // reports as ENOENT.
    EXPECT_EQ(404, journal()[1].status);

    // Created with multipart, no part: fsync completes with no part and the file turns read-only.
    f = open("k3", O_WRONLY | O_CREAT | O_MULTI_PART);
    // O_CREAT makes the difference from the k2 case: the object still has to come into being, so
    // the commit is a Complete and not an abort.
    ASSERT_EQ(0, f->fsync());
    EXPECT_EQ("", stored("k3"));
    errno = 0;
    EXPECT_EQ(-1, f->write("x", 1));
    EXPECT_EQ(EPERM, errno);
}

TEST_F(ZebWriteTest, MultipartIoctlRules) {
    auto f = open("k", O_WRONLY);
    // These 10 bytes raise m_size above 0, and that makes the switch to multipart fail below. The
    // log line names the size along with the flags.
    ASSERT_EQ(10, f->write("0123456789", 10));
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    ASSERT_TRUE(fake->clear_journal());
    errno = 0;
    EXPECT_EQ(-1, f->ioctl(zelkor::fs::IOCTL_MULTI_PART));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("request IOCTL_MULTI_PART not permitted with[m_size=10][m_flags=1]")) << log.all();
    auto a = open("ap", O_WRONLY | O_APPEND);
    errno = 0;
    EXPECT_EQ(-1, a->ioctl(zelkor::fs::IOCTL_MULTI_PART));
    EXPECT_EQ(EPERM, errno);
    auto m = open("mp", O_WRONLY | O_CREAT | O_MULTI_PART);
    // Drops the Initiate sent when m was opened. The empty journal at the end then shows that
    // asking again starts no second upload.
    ASSERT_TRUE(fake->clear_journal());
    EXPECT_EQ(0, m->ioctl(zelkor::fs::IOCTL_MULTI_PART)) << "already multipart";
    EXPECT_EQ(0, m->ioctl(4242)) << "unknown requests do nothing";
    EXPECT_TRUE(journal().empty());
}

// A part that fails must never be left out of a completed object: the commit aborts instead.
TEST_F(ZebWriteTest, FailedPartAbortsTheUpload) {
    // Each row breaks part 2 in a different way while parts 1 and 3 go through. The rule is a JSON
    // fragment that is joined to the match on method and query.
    struct {
        const char* why;
        std::string rule;
        int write_errno;
        bool close_explicitly;
        const char* line;  // of the failed write
    } cases[] = {
        {"part 2 answered 500", "\"status\": 500, \"times\": -1", EIO, true, "zeb server error"},
        {"part 2 answered 403", "\"status\": 403", EPERM, true, "Authorization failed"},
        {"part 2 stored but without an ETag", "\"headers\": {\"ETag\": \"\"}", EIO, true,
         "unexpected response, etag not found"},
        {"part 2 fails, the file is only destroyed", "\"status\": 500, \"times\": -1", EIO, false,
         "zeb server error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fake->remove(BUCKET, "k");
        ASSERT_TRUE(fake->clear_faults());
        // The trailing '&' belongs to the match: it ties the rule to part 2 and keeps numbers such
        // as 20 out. A result below 0 would mean the fault was not taken.
        ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"query\": \"partNumber=2&\", " + c.rule), 0);
        auto f = open("k", O_WRONLY | O_CREAT | O_MULTI_PART);
        ASSERT_TRUE(f);
        EXPECT_EQ(3, f->write("aaa", 3));
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(-1, f->write("bbb", 3));
        EXPECT_EQ(c.write_errno, errno);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        // Part 3 succeeds after the failure, but that does not clear it. Completing now would
        // publish "aaaccc" with the middle silently gone.
        EXPECT_EQ(3, f->write("ccc", 3)) << "later parts still go";
        ASSERT_TRUE(fake->clear_journal());
        if (c.close_explicitly) {
            errno = 0;
            EXPECT_EQ(-1, f->close());
            EXPECT_EQ(EIO, errno);
            EXPECT_TRUE(log.has("multipart upload has a failed part")) << log.all();
        }
        // Covers both endings. After an explicit close the destructor adds nothing; without one
        // the destructor does the abort itself. Either way the journal holds one DELETE.
        f.reset();
        EXPECT_EQ((std::vector<std::string>{"DELETE /k?uploadId=U"}), calls(journal())) << "aborted, never completed";
        EXPECT_EQ("<missing>", stored("k")) << "nothing published";
        EXPECT_EQ(0, fake->open_uploads());
    }

    // A later commit of the same file keeps failing without sending anything more.
    ASSERT_TRUE(fake->clear_faults());
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"query\": \"partNumber=1&\", \"status\": 500, \"times\": -1"), 0);
    auto f = open("k", O_WRONLY | O_CREAT | O_MULTI_PART);
    EXPECT_EQ(-1, f->write("a", 1));
    EXPECT_EQ(-1, f->fsync());
    // The first fsync has already sent its abort, so the journal is cleared after it. The later
    // fsync and the close must report the failure from the file's own state.
    ASSERT_TRUE(fake->clear_journal());
    errno = 0;
    EXPECT_EQ(-1, f->fsync());
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(-1, f->close());
    EXPECT_TRUE(journal().empty());

    // Without an upload (multipart flag, neither O_CREAT nor the ioctl) the parts fail and so
    // does the commit, without a request.
    ASSERT_TRUE(fake->clear_faults());
    auto g = open("k", O_WRONLY | O_MULTI_PART);
    ASSERT_TRUE(fake->clear_journal());
    // With no upload id the query ends in a bare "uploadId", which calls() leaves unmasked. The
    // part is sent and refused, and close then fails without adding a request.
    EXPECT_EQ(-1, g->write("a", 1));
    EXPECT_EQ((std::vector<std::string>{"PUT /k?partNumber=1&uploadId"}), calls(journal()));
    errno = 0;
    EXPECT_EQ(-1, g->close());
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(1u, journal().size());
}

// The arguments of one worker. It owns none of its pointers, so the file, the data and the counter
// must outlive the join of all workers.
struct Uploader {
    zelkor::fs::IFile* file;
    const std::string* data;
    size_t chunk;
    size_t* next;  // the next chunk index, shared
    unsigned seed;
    int failures = 0;
};

void* upload_chunks(void* arg) {
    auto* u = static_cast<Uploader*>(arg);
    std::mt19937 rng(u->seed);
    for (;;) {
        // A pause of 0 to 2999 microseconds, different for each seed, varies which worker takes
        // the next chunk.
        zelkor::thread_usleep_for(rng() % 3000);
        // A plain increment is enough, with no lock, because the coroutines give way to each other
        // at waits such as the sleep above, not in the middle of this line.
        size_t i = (*u->next)++;
        size_t off = i * u->chunk;
        if (off >= u->data->size()) return nullptr;
        // The index is taken and the write started with no switch between: part numbers follow
        // the chunk order.
        size_t n = std::min(u->chunk, u->data->size() - off);
        // The last chunk is shorter: index 40 starts at 2621440 and the data ends at 2625761, so n
        // is 4321. Index 41 starts past the end and stops the worker that draws it.
        if (u->file->write(u->data->data() + off, n) != ssize_t(n)) u->failures++;
    }
}

TEST_F(ZebWriteTest, ConcurrentPartUploadsFromEightCoroutines) {
    const std::string data = pattern(40 * 65536 + 4321, 9);
    // Early parts answer late, so that replies come back out of order.
    for (int pn : {1, 2, 5}) {
        ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"query\": \"partNumber=" + std::to_string(pn) +
                                  "&\", \"delay_ms\": 60"),
                  0);
    }
    auto f = open("big", O_WRONLY | O_CREAT | O_TRUNC | O_MULTI_PART);
    ASSERT_TRUE(f);
    size_t next = 0;
    // The vector gets its full size at once and is not resized later, so the addresses &up[i]
    // given to the threads stay valid.
    std::vector<Uploader> up(8, Uploader{f.get(), &data, 65536, &next, 0});
    std::vector<zelkor::thread*> th;
    for (size_t i = 0; i < up.size(); i++) {
        up[i].seed = unsigned(i + 1);
        th.push_back(zelkor::thread_create(&upload_chunks, &up[i]));
        zelkor::thread_enable_join(th.back());
    }
    // The failure counts, the ETag list and the close below all depend on every worker having
    // finished, so the joins come first.
    for (auto* t : th) zelkor::thread_join(t);
    for (const auto& u : up) EXPECT_EQ(0, u.failures);
    // 40 full chunks and the one of 4321 bytes make 41 parts.
    EXPECT_EQ(41u, zf(f)->m_etags.size());
    ASSERT_EQ(0, f->close());
    std::string got = stored("big");
    // Comparing digests keeps a mismatch readable: 64 hex digits are printed instead of some 2.6
    // MB of data.
    EXPECT_EQ(digest_hex(EVP_sha256(), data), digest_hex(EVP_sha256(), got));
    EXPECT_EQ(data.size(), got.size());
    // Parts were in flight together: more than one connection carried them.
    std::set<int64_t> conns;
    for (const auto& e : requests(journal(), "PUT")) conns.insert(e.conn);
    EXPECT_GT(conns.size(), 1u);
}

TEST_F(ZebWriteTest, MalformedInitiateRepliesFailTheOpenAndPublishNothing) {
    // "\uFEFF<Error><Code>SlowDown</Code></Error>" in UTF-16 LE, its byte-order mark first.
    std::string utf16;
    // The two bytes of the mark are copied as they are. From the third byte on, each character is
    // followed by a zero byte, so '<' becomes 3C 00, which is UTF-16 LE for ASCII text.
    for (char c : std::string_view("\xFF\xFE<Error><Code>SlowDown</Code></Error>")) {
        utf16.push_back(c);
        if (utf16.size() > 2) utf16.push_back('\0');
    }
    // An err of -1 stands for "EIO or ECONNRESET", since the short body can end either way. The
    // line is a piece of the log that tells this failure from the others.
    struct {
        const char* why;
        std::string rule;
        int err;
        const char* line;
    } cases[] = {
        {"not XML", "\"status\": 200, \"body\": \"upload id: 12\"", EIO, "failed to parse resp_body"},
        {"another document", "\"status\": 200, \"body\": \"<Other><UploadId>x</UploadId></Other>\"", EIO,
         "invalid response"},
        {"no UploadId",
         "\"status\": 200, \"body\": \"<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>\"",
         EIO, "invalid response"},
        {"empty UploadId",
         "\"status\": 200, \"body\": \"<InitiateMultipartUploadResult><UploadId></UploadId>"
         "</InitiateMultipartUploadResult>\"",
         EIO, "invalid response"},
        // errno as the read left it: the end of the stream or a reset, whichever the peer's close gave.
        {"body shorter than announced", "\"status\": 200, \"body\": \"<a/>\", \"length_delta\": 10", -1,
         "body read error"},
        {"16 MiB and one byte announced", "\"status\": 200, \"body\": \"<a/>\", \"headers\": {\"Content-Length\": "
                                          "\"16777217\"}, \"close_after\": 400",
         EINVAL, "xml length limit excceed"},
        {"refused", "\"status\": 403", EPERM, "init empty file failed!"},
        {"an error document the reader refuses, named as one",
         "\"status\": 200, \"body\": \"<z:Error xmlns:z='u'><z:Code>SlowDown</z:Code></z:Error>\"", EIO,
         "initiate multipart upload failed after its status 200, target: /k, request id: fake-"},
        // Named as one with its Code (a piece of no other line), whatever the document's encoding.
        {"an error document in UTF-16", "\"status\": 200, \"body_b64\": \"" + zktest::base64(utf16) + "\"", EIO,
         ", code: SlowDown, message: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_TRUE(fake->clear_journal());
        ASSERT_GE(fake->add_fault("\"method\": \"POST\", \"query\": \"uploads\", " + c.rule), 0);
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        errno = 0;
        EXPECT_EQ(nullptr, fs_->open(obj_path("k").c_str(), O_WRONLY | O_CREAT | O_MULTI_PART));
        if (c.err > 0) EXPECT_EQ(c.err, errno);
        else EXPECT_TRUE(errno == EIO || errno == ECONNRESET) << errno;
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("init empty file failed!"));
        // The failed open commits nothing: no empty object in place of the upload.
        EXPECT_EQ((std::vector<std::string>{"POST /k?uploads"}), calls(journal()));
        EXPECT_EQ("<missing>", stored("k"));

        // Through the ioctl: the same failure, the flag stays, nothing is published either.
        ASSERT_GE(fake->add_fault("\"method\": \"POST\", \"query\": \"uploads\", " + c.rule), 0);
        auto f = open("k", O_WRONLY);
        errno = 0;
        EXPECT_EQ(-1, f->ioctl(zelkor::fs::IOCTL_MULTI_PART));
        if (c.err > 0) EXPECT_EQ(c.err, errno);
        else EXPECT_TRUE(errno == EIO || errno == ECONNRESET) << errno;
        EXPECT_TRUE(zf(f)->m_flags & O_MULTI_PART);
        // Close succeeds although the upload never started: no part was attempted and the file was
        // opened without O_CREAT, so there is nothing to commit. A part write without an upload id
        // makes close fail instead, as FailedPartAbortsTheUpload shows.
        EXPECT_EQ(0, f->close());
        EXPECT_EQ("<missing>", stored("k"));
    }
}

TEST_F(ZebWriteTest, AppendAppliedButReplyLostIsNotAppendedTwice) {
    ASSERT_TRUE(fake->seed(BUCKET, "log", "head-"));
    // The store applies the append, then the connection closes before any byte of the reply. The
    // client cannot tell this from a request that never arrived.
    ASSERT_GE(fake->add_fault("\"method\": \"POST\", \"query\": \"append\", \"close_after\": 0"), 0);
    auto f = open("log", O_WRONLY | O_APPEND);
    // Matches the 5 bytes of "head-", so the first append is accepted at position 5.
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(5)));
    errno = 0;
    EXPECT_EQ(-1, f->write("tail", 4));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(5, zf(f)->m_size.load()) << "the size stays where the write found it";
    EXPECT_EQ("head-tail", stored("log")) << "applied once, by the request whose reply was lost";
    auto j = requests(journal(), "POST");
    ASSERT_GE(j.size(), 2u);
    for (const auto& e : j) EXPECT_EQ("/log?append&position=5", e.target);
    // After the first append the object is 9 bytes long, so a resend at position 5 no longer fits
    // and gets 409. This is what keeps "tail" from being stored twice.
    for (size_t i = 1; i < j.size(); i++) EXPECT_EQ(409, j[i].status) << "every resend is refused";
}

// A file's own write makes the object a new version: its reads go on with that version, with or
// without a checksum in the replies, instead of taking it for an object replaced behind them.
TEST_F(ZebWriteTest, ReadsAfterTheFilesOwnWritesSeeWhatItWrote) {
    for (bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "replies with the checksum" : "replies without the checksum");
        ASSERT_TRUE(fake->clear_faults());
        if (!crc) {
            // Blanks the checksum header on every GET, so the reads have to recognise the file's
            // own version without it.
            ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"times\": -1, "
                                      "\"headers\": {\"x-zeb-hash-crc64ecma\": \"\"}"),
                      0);
        }
        const std::string key = crc ? "rw1" : "rw2";
        auto f = open(key, O_RDWR | O_APPEND);
        ASSERT_EQ(4, f->write("abcd", 4));
        char buf[8];
        // The buffer has room for 8 bytes but the object holds 4, so the read is short. The same
        // call returns 8 after the second append.
        ASSERT_EQ(4, f->pread(buf, sizeof(buf), 0));
        ASSERT_EQ(4, f->write("efgh", 4));
        ASSERT_EQ(8, f->pread(buf, sizeof(buf), 0)) << strerror(errno);
        EXPECT_EQ("abcdefgh", std::string(buf, 8));
        // The same check in put mode, where a write replaces the content and leaves the length at
        // 3. A stale read would show as "xyz", not as a wrong count.
        auto g = open(key + "p", O_RDWR | O_CREAT);
        ASSERT_EQ(3, g->write("xyz", 3));
        ASSERT_EQ(3, g->pread(buf, sizeof(buf), 0));
        ASSERT_EQ(3, g->write("uvw", 3));
        ASSERT_EQ(3, g->pread(buf, sizeof(buf), 0)) << strerror(errno);
        EXPECT_EQ("uvw", std::string(buf, 3));
    }
    ASSERT_TRUE(fake->clear_faults());
}

TEST_F(ZebWriteTest, CrcIoctlEqualsTheLocalChecksum) {
    const std::string data = pattern(100000, 4);
    auto f = open("c", O_WRONLY | O_CREAT);
    ASSERT_EQ(ssize_t(data.size()), f->write(data.data(), data.size()));
    uint64_t crc = 0;
    ASSERT_EQ(0, f->ioctl(zelkor::fs::IOCTL_GET_CRC64ECMA, &crc));
    // The checksum covers all 100000 bytes although a single byte was fetched, so it has to come
    // with the reply and cannot be computed from the data read.
    EXPECT_EQ(zelkor::crc64ecma_sw(data.data(), data.size(), 0), crc);
    auto gets = requests(journal(), "GET");
    ASSERT_EQ(1u, gets.size()) << "one one-byte read";
    EXPECT_EQ("bytes=0-0", gets[0].header("Range"));
    EXPECT_EQ(0, f->close());
}

TEST_F(ZebWriteTest, CreateOnOpenFailureLeavesNothingBehind) {
    auto* fs = fs_with(true);
    // The rule hits the empty PUT that create_on_open sends inside open, so the open itself fails
    // and no file is returned.
    ASSERT_GE(fake->add_fault("\"method\": \"PUT\", \"status\": 403"), 0);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(nullptr, fs->open(obj_path("k").c_str(), O_WRONLY | O_CREAT));
    EXPECT_EQ(EPERM, errno);
    EXPECT_TRUE(log.has("init empty file failed!"));
    EXPECT_EQ((std::vector<std::string>{"PUT /k"}), calls(journal())) << "no second put from the destructor";
    EXPECT_EQ("<missing>", stored("k"));
}

}  // namespace

}  // namespace write_test
