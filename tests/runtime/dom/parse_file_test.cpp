/*
 * Checks parse_file from opening the file to reading values out of the finished tree. One group of
 * tests works on real files in a fresh temporary directory and compares the number of open
 * descriptors before and after. The other passes in a scripted file system, so that open, size and
 * read failures happen at chosen points and the deletion of the file can be counted. The failure
 * tests are table-driven: errno is cleared, one call is made, then the result, errno and the
 * captured log are compared with the row.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/dom/simple_dom.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/virtual-file.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace parse_file_test {

using namespace zelkor::SimpleDOM;
using zelkor::fs::IFile;
using zelkor::fs::IFileSystem;
using zktest::LogCapture;

namespace {

// The node reached from `root` through `keys`, or null.
const NodeImpl* walk(const Node& root, const std::vector<std::string>& keys) {
    // The check at the top of the loop covers an empty root and a key missing midway; a missing
    // last key comes back as the null that child_by_key gave. One null check by the caller
    // therefore covers the whole path.
    const NodeImpl* n = root.get();
    for (const std::string& k : keys) {
        if (!n) return nullptr;
        n = n->child_by_key(k);
    }
    return n;
}

// A file of scripted content: reads fail with `fail_errno` once they reach `fail_at`, and fstat
// reports `size` (fails with ENOSYS when negative). Counts its reads and its deletion.
struct FakeScript {
    std::string content;
    // SIZE_MAX lies past the end of the content, so by default reads finish with end of file
    // instead of an error.
    size_t fail_at = SIZE_MAX;
    int fail_errno = 0;
    int64_t size = -1;
    int reads = 0;
    int deleted = 0;
};

// Holds a plain pointer to the script, which must outlive the file: the destructor writes its
// count there, and the test reads it after the file is gone.
class FakeFile final : public zelkor::fs::VirtualReadOnlyFile {
public:
    explicit FakeFile(FakeScript* s) : s_(s) {}
    ~FakeFile() override { s_->deleted++; }
    int close() override { return 0; }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        // Counted before the failure check, so a read that fails counts too, and a total of zero
        // proves that no read was tried.
        s_->reads++;
        size_t off = size_t(offset);
        if (off >= s_->fail_at) {
            errno = s_->fail_errno;
            return -1;
        }
        // Stops short at fail_at, so the failure comes on the next read: with 19 bytes of content
        // and fail_at 5, a large read at offset 0 gives 5 bytes and the read at offset 5 fails.
        // The check above keeps fail_at - off from wrapping, and the inner min does the same for
        // an offset past the content, which then gives 0, end of file.
        size_t n = std::min({count, s_->fail_at - off, s_->content.size() - std::min(off, s_->content.size())});
        memcpy(buf, s_->content.data() + off, n);
        return ssize_t(n);
    }
    int fstat(struct stat* st) override {
        if (s_->size < 0) {
            errno = ENOSYS;
            return -1;
        }
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0644;
        st->st_size = off_t(s_->size);
        return 0;
    }

private:
    FakeScript* s_;
};

// A local file system whose open hands out a FakeFile, or fails with `open_errno`, and records
// what it was asked.
class FakeFS final : public zelkor::fs::ForwardFSBase_Ownership<IFileSystem> {
public:
    explicit FakeFS(FakeScript* s) : ForwardFSBase_Ownership(zelkor::fs::new_localfs_adaptor(), true), s_(s) {}
    IFile* open(const char* path, int flags) override {
        opened.push_back(path);
        open_flags = flags;
        if (open_errno) {
            errno = open_errno;
            return nullptr;
        }
        // The caller owns the new file. Files from repeated opens share one script, so its
        // counters add up over them.
        return new FakeFile(s_);
    }
    // The mode is dropped and the call goes through the other overload, so both record the path
    // and flags and neither opens anything on the local file system underneath.
    IFile* open(const char* path, int flags, mode_t) override { return open(path, flags); }

    int open_errno = 0;
    std::vector<std::string> opened;
    // Starts at -1 because O_RDONLY is 0: a zero here would look like a read-only open that never
    // happened.
    int open_flags = -1;

private:
    FakeScript* s_;
};

class ParseFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place; a pointer to the
        // literal would not do.
        char t[] = "/tmp/zk_parse_file_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        // Taken as the last step of the setup, so the comparison in TearDown covers what the test
        // body opens.
        fds_before_ = zktest::count_fds();
    }
    void TearDown() override {
        EXPECT_EQ(zktest::count_fds(), fds_before_) << "descriptors leaked";
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function
        // returning a string cannot do.
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
        return path;
    }

    std::string dir_;
    int fds_before_ = 0;
};

// One way to reach a file: its name as given to parse_file, and the file system (null: local).
struct Way {
    const char* how;
    const char* name;
    IFileSystem* fs;
};

// One document with the path of keys that leads from the root to the node whose value is compared.
struct Doc {
    const char* why;
    int type;
    const char* name;
    std::string content;
    std::vector<std::string> keys;
    const char* value;
};

std::vector<Doc> documents() {
    std::string big = "<r>";  // many times the first read buffer
    // The 5000 elements bring the text to 53914 bytes. The value looked up is in the last element,
    // so it is found only if the later reads were joined on correctly.
    for (int i = 0; i < 5000; i++) big += "<k>" + std::to_string(i) + "</k>";
    big += "<last>end</last></r>\n";
    // JSON paths begin with an empty key because the top-level object has no name. The YAML row
    // shows that the byte-order mark does not stick to the first key, the INI row that blanks
    // around the value and the trailing note are cut off.
    return {
        {"XML", DOC_XML, "a.xml", "<?xml version=\"1.0\"?>\n<r><k>xml</k></r>\n", {"r", "k"}, "xml"},
        {"XML of several reads", DOC_XML, "big.xml", big, {"r", "last"}, "end"},
        {"JSON", DOC_JSON, "a.json", "{\"k\": \"json\", \"n\": [1, 2]}\n", {"", "k"}, "json"},
        {"YAML with a byte-order mark", DOC_YAML, "a.yaml", "\xEF\xBB\xBFk: yaml\nl:\n  - x\n", {"k"}, "yaml"},
        {"INI", DOC_INI, "a.ini", "top=0\n[s]\nk = ini ; note\n", {"s", "k"}, "ini"},
    };
}

TEST_F(ParseFile, EveryDocumentTypeFromARealFile) {
    // Both file systems are destroyed when the test body returns, which is before TearDown counts
    // descriptors.
    std::unique_ptr<IFileSystem> rooted(zelkor::fs::new_localfs_adaptor(dir_.c_str()));
    std::unique_ptr<IFileSystem> whole(zelkor::fs::new_localfs_adaptor());
    ASSERT_TRUE(rooted && whole);
    for (const Doc& d : documents()) {
        std::string path = write_file(d.name, d.content);
        Way ways[] = {
            {"default local file", path.c_str(), nullptr},
            {"file system below the directory", d.name, rooted.get()},
            {"whole local file system", path.c_str(), whole.get()},
        };
        for (const auto& w : ways) {
            LogCapture log(zelkor::LOG_LEVEL_WARN);  // the INI builder traces each key at DEBUG
            Node root = parse_file(w.name, d.type, w.fs);
            // Stops the test here, as the lookups below need a tree.
            ASSERT_TRUE(root) << d.why << " through " << w.how << ": " << log.all();
            const NodeImpl* n = walk(root, d.keys);
            ASSERT_NE(n, nullptr) << d.why << " through " << w.how;
            EXPECT_EQ(n->value(), d.value) << d.why << " through " << w.how;
            EXPECT_EQ(log.lines().size(), 0u) << "no warning or error: " << d.why << " through " << w.how << ": " << log.all();
        }
    }
}

TEST_F(ParseFile, MissingFile) {
    std::unique_ptr<IFileSystem> rooted(zelkor::fs::new_localfs_adaptor(dir_.c_str()));
    ASSERT_TRUE(rooted);
    std::string path = dir_ + "/none.xml";
    Way ways[] = {
        {"default local file", path.c_str(), nullptr},
        {"given file system", "none.xml", rooted.get()},
    };
    for (const auto& w : ways) {
        LogCapture log;
        errno = 0;
        EXPECT_FALSE(parse_file(w.name, DOC_XML, w.fs)) << w.how;
        EXPECT_EQ(errno, ENOENT) << w.how;
        // The message repeats the name as it was passed in: the full path in the first row, the
        // bare name in the second.
        std::string line = std::string("failed to open file ") + w.name + " errno=2(No such file or directory)";
        std::vector<std::string> errors = log.lines(zelkor::LOG_LEVEL_ERROR);
        ASSERT_FALSE(errors.empty()) << w.how;
        // Only the last error has to be this line, so a lower layer may log its own first; the
        // count below still holds the message itself to one.
        EXPECT_NE(errors.back().find(line), std::string::npos) << w.how << ": " << log.all();
        EXPECT_EQ(log.count("failed to open file "), 1) << w.how;
    }
}

TEST_F(ParseFile, RealFilesThatFailCleanly) {
    mkdir((dir_ + "/sub").c_str(), 0755);
    std::string empty = write_file("empty.json", "");
    std::string bad = write_file("bad.xml", "<a>v</a> junk\n");
    std::string huge = write_file("huge.xml", "");
    // Sparse: refused from its size, never read.
    ASSERT_EQ(::truncate(huge.c_str(), off_t(1) << 30), 0);
    struct {
        const char* why;
        std::string path;
        int type;
        int err;
        const char* line;
    } rows[] = {
        {"a directory opens but cannot be read", dir_ + "/sub", DOC_XML, EISDIR, nullptr},
        {"an empty file", empty, DOC_JSON, EINVAL, nullptr},
        {"a malformed document", bad, DOC_XML, EINVAL, "illegal character after trailer"},
        {"a file of 1 GiB", huge, DOC_XML, ENOBUFS, "file too large to parse: "},
        {"a null name", "", DOC_XML, EINVAL, "failed to open file  errno=22"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        errno = 0;
        // An empty path in the table stands for a null pointer. The expected message has two
        // spaces before errno because nothing is printed for the name.
        const char* name = r.path.empty() ? nullptr : r.path.c_str();
        EXPECT_FALSE(parse_file(name, r.type)) << r.why;
        EXPECT_EQ(errno, r.err) << r.why;
        if (r.line) {
            EXPECT_TRUE(log.has(r.line)) << r.why << ": " << log.all();
        }
        // Compared after each row as well as in TearDown, so that a leak is reported with the row
        // that caused it.
        EXPECT_EQ(zktest::count_fds(), fds_before_) << r.why;
    }
}

TEST(ParseFileFake, OpensReadOnlyAndTheTreeOutlivesTheFile) {
    FakeScript s;
    s.content = "[s]\nk=v\n";
    s.size = int64_t(s.content.size());
    FakeFS fs(&s);
    Node root = parse_file("any/where.ini", DOC_INI, &fs);
    ASSERT_TRUE(root);
    EXPECT_EQ(fs.opened, std::vector<std::string>{"any/where.ini"});
    EXPECT_EQ(fs.open_flags, O_RDONLY);
    // The value is read after this point, when the file is already deleted, so it cannot depend on
    // the file any more.
    EXPECT_EQ(s.deleted, 1) << "the file is deleted once parsed";
    EXPECT_EQ(Node(walk(root, {"s", "k"})).value(), "v") << "the tree owns its text";
}

// Deletion and reads show how far a call got. A refused open leaves no file to delete, hence 0. A
// size of 1 GiB gives one deletion and no read, although the content has only 19 bytes. Where size
// is -1, fstat fails and reading still goes on, up to the scripted error.
TEST(ParseFileFake, Failures) {
    const std::string doc = "<a><b>text</b></a>\n";
    struct {
        const char* why;
        int open_errno;
        size_t fail_at;
        int fail_errno;
        int64_t size;
        int err;
        int deleted;
        bool reads;
        const char* line;
    } rows[] = {
        {"open refused", EACCES, SIZE_MAX, 0, -1, EACCES, 0, false,
         "failed to open file f.xml errno=13(Permission denied)"},
        {"first read fails", 0, 0, EIO, -1, EIO, 1, true, nullptr},
        {"read fails part-way", 0, 5, ECONNRESET, -1, ECONNRESET, 1, true, nullptr},
        {"size of 1 GiB: refused before reading", 0, SIZE_MAX, 0, int64_t(1) << 30, ENOBUFS, 1, false,
         "file too large to parse: f.xml[size=1073741824]"},
    };
    for (const auto& r : rows) {
        FakeScript s;
        s.content = doc;
        s.fail_at = r.fail_at;
        s.fail_errno = r.fail_errno;
        s.size = r.size;
        FakeFS fs(&s);
        fs.open_errno = r.open_errno;
        LogCapture log;
        errno = 0;
        EXPECT_FALSE(parse_file("f.xml", DOC_XML, &fs)) << r.why;
        // Also shows that deleting the file on the way out does not disturb the errno of the
        // failure.
        EXPECT_EQ(errno, r.err) << r.why;
        EXPECT_EQ(s.deleted, r.deleted) << r.why;
        EXPECT_EQ(s.reads > 0, r.reads) << r.why;
        if (r.line) {
            EXPECT_TRUE(log.has(r.line)) << r.why << ": " << log.all();
        }
    }
}

TEST(ParseFileFake, SizeBelowTheLimitOrUnknownIsRead) {
    // 1073741823 is the largest size accepted, one below the refused 1 GiB. The content has only 8
    // bytes, so the parser must take its length from the reads and not from the reported size.
    for (int64_t size : {int64_t(-1), (int64_t(1) << 30) - 1}) {
        FakeScript s;
        s.content = "{\"k\": 1}";
        s.size = size;
        FakeFS fs(&s);
        Node root = parse_file("f.json", DOC_JSON, &fs);
        ASSERT_TRUE(root) << size;
        EXPECT_EQ(Node(walk(root, {"", "k"})).value(), "1") << size;
        EXPECT_EQ(s.deleted, 1);
    }
}

}  // namespace

}  // namespace parse_file_test
