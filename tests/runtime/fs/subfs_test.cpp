// Sub file systems (paths joined to a base, climbs refused) and sub files (byte windows).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/filesystem.h"
#include "runtime/fs/subfs.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace subfs_test {

using namespace zelkor::fs;
using zktest::arg;
using zktest::Call;

namespace {

// Only the addresses of these globals matter: the expected calls hold the same pointers, which
// proves that they are passed on unchanged. g_buf is cast to structures larger than its 16 bytes,
// so the operations must run on a file system that does not fill them.
struct stat g_st;
char g_buf[16];
struct timeval g_tv[2];

// Describes one path operation twice, as a call to make and as the record it should leave below,
// so that the tests can run the same checks over the whole table.
struct PathOp {
    const char* name;
    // Calls the operation with `path` and reports the result as a number (pointers as 0/-1).
    std::function<int64_t(IFileSystem*, const char*)> invoke;
    // The call expected at the underlying file system for the joined path.
    std::function<Call(const std::string&)> expected;
};

// Brings operations that return pointers to the same 0 or -1 scale as the others. The pointer is
// only tested for null, since the fake's non-null results point at no object.
int64_t ptr_result(const void* p) { return p ? 0 : -1; }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Operations with two paths have a row for each position, with a plain name in the
// other one; this way both arguments are tested for joining and for refusal. "open" has two rows
// because the form with a mode is recorded under its own name, "open3".
const std::vector<PathOp>& path_ops() {
    static const std::vector<PathOp> ops = {
        {"open", [](IFileSystem* fs, const char* p) { return ptr_result(fs->open(p, O_RDONLY)); },
         [](const std::string& j) { return Call{"open", {j, arg(O_RDONLY)}}; }},
        {"open with mode", [](IFileSystem* fs, const char* p) { return ptr_result(fs->open(p, O_CREAT, 0600)); },
         [](const std::string& j) { return Call{"open3", {j, arg(O_CREAT), arg(0600)}}; }},
        {"creat", [](IFileSystem* fs, const char* p) { return ptr_result(fs->creat(p, 0644)); },
         [](const std::string& j) { return Call{"creat", {j, arg(0644)}}; }},
        {"mkdir", [](IFileSystem* fs, const char* p) { return int64_t(fs->mkdir(p, 0700)); },
         [](const std::string& j) { return Call{"mkdir", {j, arg(0700)}}; }},
        {"rmdir", [](IFileSystem* fs, const char* p) { return int64_t(fs->rmdir(p)); },
         [](const std::string& j) { return Call{"rmdir", {j}}; }},
        {"readlink", [](IFileSystem* fs, const char* p) { return int64_t(fs->readlink(p, g_buf, 16)); },
         [](const std::string& j) { return Call{"readlink", {j, arg(g_buf), "16"}}; }},
        {"unlink", [](IFileSystem* fs, const char* p) { return int64_t(fs->unlink(p)); },
         [](const std::string& j) { return Call{"unlink", {j}}; }},
        {"chmod", [](IFileSystem* fs, const char* p) { return int64_t(fs->chmod(p, 0600)); },
         [](const std::string& j) { return Call{"chmod", {j, arg(0600)}}; }},
        {"chown", [](IFileSystem* fs, const char* p) { return int64_t(fs->chown(p, 5, 6)); },
         [](const std::string& j) { return Call{"chown", {j, "5", "6"}}; }},
        {"lchown", [](IFileSystem* fs, const char* p) { return int64_t(fs->lchown(p, 7, 8)); },
         [](const std::string& j) { return Call{"lchown", {j, "7", "8"}}; }},
        {"statfs",
         [](IFileSystem* fs, const char* p) { return int64_t(fs->statfs(p, reinterpret_cast<struct statfs*>(g_buf))); },
         [](const std::string& j) { return Call{"statfs", {j, arg(g_buf)}}; }},
        {"statvfs",
         [](IFileSystem* fs, const char* p) { return int64_t(fs->statvfs(p, reinterpret_cast<struct statvfs*>(g_buf))); },
         [](const std::string& j) { return Call{"statvfs", {j, arg(g_buf)}}; }},
        {"stat", [](IFileSystem* fs, const char* p) { return int64_t(fs->stat(p, &g_st)); },
         [](const std::string& j) { return Call{"stat", {j, arg(&g_st)}}; }},
        {"lstat", [](IFileSystem* fs, const char* p) { return int64_t(fs->lstat(p, &g_st)); },
         [](const std::string& j) { return Call{"lstat", {j, arg(&g_st)}}; }},
        {"access", [](IFileSystem* fs, const char* p) { return int64_t(fs->access(p, W_OK)); },
         [](const std::string& j) { return Call{"access", {j, arg(W_OK)}}; }},
        {"truncate", [](IFileSystem* fs, const char* p) { return int64_t(fs->truncate(p, 99)); },
         [](const std::string& j) { return Call{"truncate", {j, "99"}}; }},
        {"utime",
         [](IFileSystem* fs, const char* p) { return int64_t(fs->utime(p, reinterpret_cast<struct utimbuf*>(g_buf))); },
         [](const std::string& j) { return Call{"utime", {j, arg(g_buf)}}; }},
        {"utimes", [](IFileSystem* fs, const char* p) { return int64_t(fs->utimes(p, g_tv)); },
         [](const std::string& j) { return Call{"utimes", {j, arg(g_tv)}}; }},
        {"lutimes", [](IFileSystem* fs, const char* p) { return int64_t(fs->lutimes(p, g_tv)); },
         [](const std::string& j) { return Call{"lutimes", {j, arg(g_tv)}}; }},
        {"mknod", [](IFileSystem* fs, const char* p) { return int64_t(fs->mknod(p, S_IFIFO | 0600, 3)); },
         [](const std::string& j) { return Call{"mknod", {j, arg(S_IFIFO | 0600), "3"}}; }},
        {"opendir", [](IFileSystem* fs, const char* p) { return ptr_result(fs->opendir(p)); },
         [](const std::string& j) { return Call{"opendir", {j}}; }},
        {"link as old path", [](IFileSystem* fs, const char* p) { return int64_t(fs->link(p, "n")); },
         [](const std::string& j) { return Call{"link", {j, "/srv/data/n"}}; }},
        {"link as new path", [](IFileSystem* fs, const char* p) { return int64_t(fs->link("o", p)); },
         [](const std::string& j) { return Call{"link", {"/srv/data/o", j}}; }},
        {"rename as old path", [](IFileSystem* fs, const char* p) { return int64_t(fs->rename(p, "n")); },
         [](const std::string& j) { return Call{"rename", {j, "/srv/data/n"}}; }},
        {"rename as new path", [](IFileSystem* fs, const char* p) { return int64_t(fs->rename("o", p)); },
         [](const std::string& j) { return Call{"rename", {"/srv/data/o", j}}; }},
        // The target is stored unchanged; only the link's own path is joined.
        {"symlink", [](IFileSystem* fs, const char* p) { return int64_t(fs->symlink("../../t", p)); },
         [](const std::string& j) { return Call{"symlink", {"../../t", j}}; }},
    };
    return ops;
}

class SubFS : public ::testing::Test {
protected:
    void SetUp() override {
        // new_subfs accepts only a base that is a directory, so the fake has to know this path as
        // one.
        under_.dirs = {"/srv/data"};
        under_.ret = 0x70;  // non-null pointer results
        // The fake's errno, chosen so that the tests can see it come through the sub file system
        // unchanged.
        under_.err = EXDEV;
        sub_.reset(new_subfs(&under_, "/srv/data", false));
        ASSERT_NE(sub_, nullptr);
        // Drops what new_subfs itself called while checking the base, so that each test sees only
        // its own calls.
        under_.calls.clear();
    }
    // Declared before sub_ and therefore destroyed after it. The sub file system does not own it
    // here and keeps using it.
    zktest::RecordingFS under_;
    std::unique_ptr<IFileSystem> sub_;
};

// Runs every operation with every kind of path. Joining is plain concatenation after the base and
// its slash: "/a" keeps its own slash and gives "/srv/data//a", and "a/../x" passes the climb
// check but is handed on without being simplified.
TEST_F(SubFS, EveryPathIsJoinedToTheBase) {
    struct Join {
        const char* path;
        std::string joined;
    };
    const Join joins[] = {
        {"a/b", "/srv/data/a/b"},
        {"/a", "/srv/data//a"},  // absolute paths are taken relative to the base
        {"a/../x", "/srv/data/a/../x"},
        {"", "/srv/data/"},
    };
    for (auto& op : path_ops()) {
        for (auto& j : joins) {
            SCOPED_TRACE(std::string(op.name) + " of '" + j.path + "'");
            under_.calls.clear();
            // Cleared so that EXDEV can only come from the call below.
            errno = 0;
            int64_t via_sub = op.invoke(sub_.get(), j.path);
            EXPECT_EQ(errno, EXDEV);
            // Exactly one call: a second one, or a fallback to another operation, would fail here.
            // As an ASSERT it also protects the index in the next check.
            ASSERT_EQ(under_.calls.size(), 1u);
            EXPECT_EQ(under_.calls[0], op.expected(j.joined));
            // Calls the underlying file system directly for comparison, which adds a record of its
            // own. It therefore has to come after the checks on `calls`.
            EXPECT_EQ(via_sub, op.invoke(&under_, "x")) << "the result comes back unchanged";
        }
    }
    under_.calls.clear();
    // Has no path to join, so it is simply passed on with its result.
    EXPECT_EQ(sub_->sync(), 0x70);
    EXPECT_EQ(under_.calls, (std::vector<Call>{Call{"sync", {}}}));
}

TEST_F(SubFS, RefusedPathsNeverReachTheFileSystem) {
    struct Refusal {
        std::string path;
        int err;
        const char* line;
    };
    // Gives 4083 characters. With the 10 of the base the joined path has 4093 and passes; the "q"
    // added in the table makes 4094, which is refused.
    const std::string longest_ok(4094 - 10 - 1, 'p');  // base "/srv/data/" is 10 bytes
    const Refusal refusals[] = {
        {"a/../../x", EINVAL, "tries to escape from base dir by too many double dots '..'"},
        {"..", EINVAL, "tries to escape"},
        {"/../etc/passwd", EINVAL, "tries to escape"},
        {longest_ok + "q", ENAMETOOLONG, "too long!"},
    };
    zktest::LogCapture log;
    // The rows for link and rename put the refused path in either position, so one good path must
    // not be enough to let the call through.
    for (auto& op : path_ops()) {
        for (auto& r : refusals) {
            SCOPED_TRACE(std::string(op.name) + " of '" + r.path.substr(0, 20) + "'");
            under_.calls.clear();
            // Cleared for each call, so the line found below belongs to this refusal.
            log.clear();
            errno = 0;
            // Pointer results are refused with null, which ptr_result turns into the same -1.
            EXPECT_EQ(op.invoke(sub_.get(), r.path.c_str()), -1);
            EXPECT_EQ(errno, r.err);
            EXPECT_TRUE(under_.calls.empty());
            EXPECT_TRUE(log.has(r.line));
        }
    }
    under_.calls.clear();
    // The counterpart of the refusal one character longer: it fixes the limit from below.
    EXPECT_EQ(sub_->stat(longest_ok.c_str(), &g_st), 0x70) << "the longest path that fits still passes";
    EXPECT_EQ(under_.calls.size(), 1u);
}

TEST_F(SubFS, ExtendedAttributesGoThroughTheUnderlyingOnesWithJoinedPaths) {
    // Extended attributes are a separate interface of the same object, reached by a cast across
    // its bases. The result is not owned and lives only as long as sub_.
    auto* x = dynamic_cast<IFileSystemXAttr*>(sub_.get());
    ASSERT_NE(x, nullptr);
    char value[8];
    EXPECT_EQ(x->getxattr("f", "user.a", value, 8), 0x70);
    // Sets the attribute on the link itself, and the record must keep the l-form's name. The
    // creation flag arrives as "1" in the expected call.
    EXPECT_EQ(x->lsetxattr("/f", "user.b", value, 3, XATTR_CREATE), 0x70);
    EXPECT_EQ(x->llistxattr("d/f", value, 8), 0x70);
    errno = 0;
    zktest::LogCapture log;
    EXPECT_EQ(x->removexattr("../f", "user.a"), -1);
    EXPECT_EQ(errno, EINVAL);
    // Four operations but three calls, because the path that climbs out was refused before
    // reaching the underlying file system.
    ASSERT_EQ(under_.calls.size(), 3u);
    EXPECT_EQ(under_.calls[0], (Call{"getxattr", {"/srv/data/f", "user.a", arg(value), "8"}}));
    EXPECT_EQ(under_.calls[1], (Call{"lsetxattr", {"/srv/data//f", "user.b", arg(value), "3", "1"}}));
    EXPECT_EQ(under_.calls[2], (Call{"llistxattr", {"/srv/data/d/f", arg(value), "8"}}));
}

TEST(SubFSCreate, BaseMustBeADirectoryAndFailureLeavesTheFileSystemToTheCaller) {
    zktest::LogCapture log;
    int deleted = 0;
    zktest::RecordingFS fs;
    fs.deleted = &deleted;
    // The overlong base is listed as a directory too, so that its length is the only reason to
    // refuse it.
    fs.dirs = {"/srv/data/", "/" + std::string(4094, 'd')};
    fs.files = {"/srv/file"};
    // Paths in neither list fail with ENOENT, yet the table expects EINVAL from new_subfs: the
    // underlying error is not what the caller sees.
    fs.ret = -1;
    fs.err = ENOENT;
    struct Case {
        const char* why;
        std::string base;
        const char* line;
    };
    const Case cases[] = {
        {"regular file", "/srv/file", "must be an directory!"},
        {"missing", "/srv/none", "must be an directory!"},
        {"too long", "/" + std::string(4094, 'd'), "is too long!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        errno = 0;
        // Ownership is requested here and must still not be taken. It passes only when creation
        // succeeds, so after a null result the caller still has to delete the file system.
        EXPECT_EQ(new_subfs(&fs, c.base.c_str(), true), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_EQ(deleted, 0);
    }
    char addr[32];
    // The log shows the address of the IFileSystem part. The cast picks that base explicitly,
    // because it may lie at another address than the whole object.
    snprintf(addr, sizeof(addr), "[%016lX]", (unsigned long)reinterpret_cast<uintptr_t>(static_cast<IFileSystem*>(&fs)));
    EXPECT_TRUE(log.has(std::string("the base path '/srv/file' of file system ") + addr));

    errno = 0;
    EXPECT_EQ(new_subfs(nullptr, "/srv/data", false), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A trailing '/' is added only when missing.
    fs.ret = 0;
    // Both spellings must give "/srv/data/x": a base that already ends in '/' does not get
    // another.
    for (const char* base : {"/srv/data", "/srv/data/"}) {
        fs.calls.clear();
        fs.dirs = {base};
        std::unique_ptr<IFileSystem> sub(new_subfs(&fs, base, false));
        ASSERT_NE(sub, nullptr);
        sub->unlink("x");
        // The last record is the one to compare, since creating the sub file system may leave
        // records of its own before it.
        EXPECT_EQ(fs.calls.back(), (Call{"unlink", {"/srv/data/x"}}));
    }
    fs.deleted = nullptr;
}

TEST(SubFSCreate, OwnershipDeletesTheUnderlyingFileSystemOnce) {
    int deleted = 0;
    // On the heap, because the sub file system is going to delete it.
    auto* fs = new zktest::RecordingFS;
    fs->deleted = &deleted;
    fs->dirs = {"/b"};
    IFileSystem* sub = new_subfs(fs, "/b", true);
    ASSERT_NE(sub, nullptr);
    delete sub;
    // A count of 0 would be a leak and 2 a double delete.
    EXPECT_EQ(deleted, 1);
}

TEST(SubFSCreate, EmptyBaseIsAPassThroughStillWithoutForeignXattrs) {
    zktest::RecordingFS inner;
    // A wrapper whose calls end up in the records of `inner`, so that is where the test looks.
    zktest::RecordingFSNoXAttr fs(&inner);
    std::unique_ptr<IFileSystem> sub(new_subfs(&fs, "", false));
    ASSERT_NE(sub, nullptr);
    sub->stat("../a/b", &g_st);
    EXPECT_EQ(inner.calls.back(), (Call{"stat", {"../a/b", arg(&g_st)}})) << "no base: no check, no join";
    zktest::LogCapture log;
    // The cast succeeds although the file system below has no such support. Callers learn that
    // from the EOPNOTSUPP of the call and not from the cast.
    auto* x = dynamic_cast<IFileSystemXAttr*>(sub.get());
    ASSERT_NE(x, nullptr);
    errno = 0;
    EXPECT_EQ(x->getxattr("a", "user.a", g_buf, 4), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(log.has("xattr is not supported by underlay fs"));
    // Still only the stat: the refused getxattr left no record below.
    EXPECT_EQ(inner.calls.size(), 1u);
}

// A 300-byte file answering every positioned variant itself, recording which one arrived with
// what offset and length.
class DataFile final : public zktest::RecordingFile {
public:
    // The file is larger than the window the tests use, bytes 100 to 149, so a transfer that
    // strays past the window on either side still finds bytes there and shows up in the
    // comparisons.
    DataFile() : data(300, '.') {}
    // Each variant records its own name, so a test can tell whether the sub file used the same
    // variant as its caller or switched to another.
    ssize_t pread(void* buf, size_t count, off_t off) override { return xfer("pread", buf, count, off, false); }
    ssize_t pwrite(const void* buf, size_t count, off_t off) override {
        // The const is dropped only to share xfer with reads; with `write` set, the buffer is only
        // read from.
        return xfer("pwrite", const_cast<void*>(buf), count, off, true);
    }
    ssize_t preadv(const struct iovec* iov, int n, off_t off) override { return xferv("preadv", iov, n, off, false); }
    ssize_t preadv_modifiable(struct iovec* iov, int n, off_t off) override {
        return xferv("preadv_modifiable", iov, n, off, false);
    }
    ssize_t preadv2(const struct iovec* iov, int n, off_t off, int) override {
        return xferv("preadv2", iov, n, off, false);
    }
    ssize_t preadv2_modifiable(struct iovec* iov, int n, off_t off, int) override {
        return xferv("preadv2_modifiable", iov, n, off, false);
    }
    ssize_t pwritev(const struct iovec* iov, int n, off_t off) override { return xferv("pwritev", iov, n, off, true); }
    ssize_t pwritev_modifiable(struct iovec* iov, int n, off_t off) override {
        return xferv("pwritev_modifiable", iov, n, off, true);
    }
    ssize_t pwritev2(const struct iovec* iov, int n, off_t off, int) override {
        return xferv("pwritev2", iov, n, off, true);
    }
    ssize_t pwritev2_modifiable(struct iovec* iov, int n, off_t off, int) override {
        return xferv("pwritev2_modifiable", iov, n, off, true);
    }
    int fstat(struct stat* st) override {
        rec("fstat", st);
        // Only the size is filled in; the other fields keep what the caller had in them.
        st->st_size = off_t(data.size());
        return 0;
    }

    std::string data;

private:
    ssize_t xfer(const char* op, void* buf, size_t count, off_t off, bool write) {
        // Recorded before the range check, so an out-of-range request can be seen in the records
        // as well.
        calls.push_back({op, {arg(off), arg(count)}});
        // The sign is tested first, because the conversion to size_t would turn -1 into a huge
        // number. Running past the end is a test failure and not a short read: cutting the request
        // is the sub file's job.
        if (off < 0 || size_t(off) + count > data.size()) {
            ADD_FAILURE() << op << " outside the file";
            return -1;
        }
        if (write) memcpy(&data[size_t(off)], buf, count);
        else memcpy(buf, data.data() + off, count);
        return ssize_t(count);
    }
    ssize_t xferv(const char* op, const struct iovec* iov, int n, off_t off, bool write) {
        uint64_t total = 0;
        for (int i = 0; i < n; i++) total += iov[i].iov_len;
        // Records the sum of the lengths and not the iovecs, so that scalar and vector variants
        // can be compared with the same expected call. How the bytes spread over the buffers is
        // checked through the data itself.
        calls.push_back({op, {arg(off), arg(total)}});
        if (off < 0 || size_t(off) + total > data.size()) {
            ADD_FAILURE() << op << " outside the file";
            return -1;
        }
        size_t pos = size_t(off);
        for (int i = 0; i < n; i++) {
            if (write) memcpy(&data[pos], iov[i].iov_base, iov[i].iov_len);
            else memcpy(iov[i].iov_base, data.data() + pos, iov[i].iov_len);
            // Moves on by each buffer's length, so the buffers map to consecutive bytes of the
            // file.
            pos += iov[i].iov_len;
        }
        return ssize_t(total);
    }
};

enum class Variant { SCALAR, VECTOR, VECTOR_MOD, VECTOR2, VECTOR2_MOD };

struct VariantCase {
    // Has to match the name DataFile records, since the expected calls are built from it.
    const char* name;
    bool write;
    Variant kind;
};

const VariantCase kVariants[] = {
    {"pread", false, Variant::SCALAR},
    {"preadv", false, Variant::VECTOR},
    {"preadv_modifiable", false, Variant::VECTOR_MOD},
    {"preadv2", false, Variant::VECTOR2},
    {"preadv2_modifiable", false, Variant::VECTOR2_MOD},
    {"pwrite", true, Variant::SCALAR},
    {"pwritev", true, Variant::VECTOR},
    {"pwritev_modifiable", true, Variant::VECTOR_MOD},
    {"pwritev2", true, Variant::VECTOR2},
    {"pwritev2_modifiable", true, Variant::VECTOR2_MOD},
};

// Runs one variant over `buf` split into `pieces` iovecs (one buffer for the scalar forms).
ssize_t run(IFile* f, const VariantCase& v, char* buf, size_t count, off_t off, int pieces,
            std::vector<struct iovec>* iov_out = nullptr) {
    std::vector<struct iovec> iov;
    // Splits evenly, and the last piece takes the remainder: 100 bytes in 3 pieces become 33, 33
    // and 34, and 5 bytes become 1, 1 and 3. The test for `pieces` avoids a division by zero.
    size_t per = pieces ? count / size_t(pieces) : 0;
    for (int i = 0; i < pieces; i++) {
        size_t len = i == pieces - 1 ? count - per * size_t(pieces - 1) : per;
        iov.push_back({buf + per * size_t(i), len});
    }
    // Kept for comparison after the call.
    std::vector<struct iovec> before = iov;
    // A value that no case expects, so a variant that the switch does not handle would be noticed.
    ssize_t r = -2;
    switch (v.kind) {
        case Variant::SCALAR: r = v.write ? f->pwrite(buf, count, off) : f->pread(buf, count, off); break;
        case Variant::VECTOR:
            r = v.write ? f->pwritev(iov.data(), pieces, off) : f->preadv(iov.data(), pieces, off);
            break;
        case Variant::VECTOR_MOD:
            r = v.write ? f->pwritev_modifiable(iov.data(), pieces, off) : f->preadv_modifiable(iov.data(), pieces, off);
            break;
        case Variant::VECTOR2:
            r = v.write ? f->pwritev2(iov.data(), pieces, off, RWF_DSYNC) : f->preadv2(iov.data(), pieces, off, RWF_HIPRI);
            break;
        case Variant::VECTOR2_MOD:
            r = v.write ? f->pwritev2_modifiable(iov.data(), pieces, off, 0)
                        : f->preadv2_modifiable(iov.data(), pieces, off, 0);
            break;
    }
    // Applies to the modifiable variants as well, although their signatures would allow changes.
    // The sub file has to shorten a copy of the list and not the caller's own.
    for (size_t i = 0; i < iov.size(); i++) {
        EXPECT_EQ(iov[i].iov_base, before[i].iov_base);
        EXPECT_EQ(iov[i].iov_len, before[i].iov_len) << "the caller's iovecs are never cut";
    }
    if (iov_out) *iov_out = iov;
    return r;
}

// The window starts at byte 100 and is 50 long. Offsets count from its start, and a request is cut
// to what is left: 80 bytes at offset 10 become 40 bytes at 110. A negative offset is an error
// even if part of the range would fall inside, as with 30 bytes at -20.
TEST(SubFile, EveryPositionedVariantIsCutToTheWindow) {
    struct Case {
        const char* why;
        // Relative to the window, unlike under_off, which is the position in the whole file. With
        // INT64_MAX, adding the 100 first would overflow, so the end of the window has to be
        // checked before the sum is formed.
        off_t off;
        size_t count;
        ssize_t ret;
        int err;
        off_t under_off;  // -1: no call
        size_t under_count;
    };
    const Case cases[] = {
        {"larger than the window", 0, 100, 50, 0, 100, 50},
        {"inside", 10, 20, 20, 0, 110, 20},
        {"up to the last byte", 30, 20, 20, 0, 130, 20},
        {"crossing the end", 10, 80, 40, 0, 110, 40},
        {"last byte only", 49, 5, 1, 0, 149, 1},
        {"at the end", 50, 10, 0, 0, -1, 0},
        {"past the end", 60, 10, 0, 0, -1, 0},
        {"far past the end", INT64_MAX, 10, 0, 0, -1, 0},
        {"negative offset", -1, 10, -1, EINVAL, -1, 0},
        {"negative offset reaching into the window", -20, 30, -1, EINVAL, -1, 0},
    };
    zktest::LogCapture log;
    for (auto& v : kVariants) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.why);
            DataFile under;
            // Uppercase letters for the file, lowercase for written data and '#' for untouched
            // memory, so each byte shows where it came from.
            for (size_t i = 0; i < under.data.size(); i++) under.data[i] = char('A' + i % 23);
            const std::string original = under.data;
            std::unique_ptr<IFile> sub(new_subfile(&under, 100, 50, false));
            // Eight bytes more than requested, so that a read running past the caller's buffer
            // changes a '#'.
            std::vector<char> buf(c.count + 8, '#');
            if (v.write) {
                for (size_t i = 0; i < c.count; i++) buf[i] = char('a' + i % 26);
            }
            errno = 0;
            // With three pieces the cut falls inside an iovec: 100 bytes are split 33, 33 and 34,
            // so a window of 50 needs the first piece, 17 bytes of the second and none of the
            // third.
            EXPECT_EQ(run(sub.get(), v, buf.data(), c.count, c.off, v.kind == Variant::SCALAR ? 1 : 3), c.ret);
            if (c.ret < 0) {
                EXPECT_EQ(errno, c.err);
            }
            if (c.under_off < 0) {
                // Requests with nothing to transfer, and refused ones, must not reach the file at
                // all, not even with a length of zero. The `continue` skips the checks that need a
                // recorded call.
                EXPECT_TRUE(under.calls.empty());
                EXPECT_EQ(under.data, original);
                continue;
            }
            ASSERT_EQ(under.calls.size(), 1u);
            // Compares name, absolute offset and shortened length together, so answering pwritev2
            // with pwritev would fail as well.
            EXPECT_EQ(under.calls[0], (Call{v.name, {arg(c.under_off), arg(c.under_count)}}));
            if (v.write) {
                std::string expect = original;
                memcpy(&expect[size_t(c.under_off)], buf.data(), c.under_count);
                EXPECT_EQ(under.data, expect) << "only the window's bytes change";
            } else {
                EXPECT_EQ(std::string(buf.data(), c.under_count), original.substr(size_t(c.under_off), c.under_count));
                // Everything after the transferred bytes must be untouched, both the rest of the
                // requested range and the eight extra bytes.
                EXPECT_EQ(std::string(buf.data() + c.under_count, buf.size() - c.under_count),
                          std::string(buf.size() - c.under_count, '#'));
            }
        }
    }
}

// Copying the iovecs has to work whether or not they fit the inline storage, so the table has a
// case on either side of the 28-entry boundary and some well above it. With one byte per piece,
// the number of entries needed equals the number of bytes left in the window.
TEST(SubFile, MoreIovecsThanTheInlineVector) {
    struct Case {
        const char* why;
        // Pieces beyond the window are dropped: of 100 at offset 45, only 50 - 45 = 5 are used.
        int pieces;  // one byte each
        off_t off;
        ssize_t ret;
    };
    const Case cases[] = {
        {"window needs 50 entries", 60, 0, 50},
        {"window needs exactly the caller's 40", 40, 0, 40},
        {"window needs only 5 of 100", 100, 45, 5},
        {"28 entries fit inline", 28, 0, 28},
        {"29 do not", 29, 0, 29},
    };
    for (auto& v : kVariants) {
        // The scalar variants take no iovecs.
        if (v.kind == Variant::SCALAR) continue;
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.why);
            DataFile under;
            std::unique_ptr<IFile> sub(new_subfile(&under, 100, 50, false));
            std::vector<char> buf(size_t(c.pieces), 'w');
            EXPECT_EQ(run(sub.get(), v, buf.data(), buf.size(), c.off, c.pieces), c.ret);
            ASSERT_EQ(under.calls.size(), 1u);
            // The offset is shifted by the window's start, so 45 arrives as 145, and the total
            // equals the returned count.
            EXPECT_EQ(under.calls[0], (Call{v.name, {arg(100 + c.off), arg(c.ret)}}));
        }
    }
}

// Only the positioned variants know about the window. Operations that use the file's own position
// pass through without a shift or a cut: seeking to 7 arrives as 7 and not as 107.
TEST(SubFile, OtherOperationsReachTheWholeFile) {
    DataFile under;
    std::unique_ptr<IFile> sub(new_subfile(&under, 100, 50, false));
    struct stat st;
    ASSERT_EQ(sub->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 300) << "fstat reports the underlying file's size";
    char buf[4];
    sub->read(buf, 4);
    sub->lseek(7, SEEK_SET);
    sub->write(buf, 4);
    // The fstat above is the first of the four, so the later ones start at index 1.
    ASSERT_EQ(under.calls.size(), 4u);
    EXPECT_EQ(under.calls[1], (Call{"read", {arg(buf), "4"}}));
    EXPECT_EQ(under.calls[2], (Call{"lseek", {"7", arg(SEEK_SET)}}));
    EXPECT_EQ(under.calls[3], (Call{"write", {arg(buf), "4"}}));
}

TEST(SubFile, OwnershipClosesAndDeletesTheFileOnce) {
    int deleted = 0;
    auto* under = new DataFile;
    under->deleted = &deleted;
    IFile* sub = new_subfile(under, 0, 10, true);
    EXPECT_EQ(sub->close(), 0);
    // Looked at before the delete, because `under` goes away together with the sub file.
    EXPECT_EQ(under->calls, (std::vector<Call>{Call{"close", {}}}));
    delete sub;
    EXPECT_EQ(deleted, 1);

    DataFile kept;
    kept.deleted = &deleted;
    // Without ownership, close() succeeds but does not reach the file, which stays open for its
    // owner.
    sub = new_subfile(&kept, 0, 10, false);
    EXPECT_EQ(sub->close(), 0);
    delete sub;
    EXPECT_TRUE(kept.calls.empty());
    // Still 1 from the first half: deleting this sub file left `kept` alone.
    EXPECT_EQ(deleted, 1);
    kept.deleted = nullptr;
}

}  // namespace

}  // namespace subfs_test
