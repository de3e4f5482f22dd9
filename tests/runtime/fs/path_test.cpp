// Path iteration, the ".." check, recursive mkdir, the directory walker and the in-memory tree.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/path.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace path_test {

using namespace zelkor::fs;

namespace {

// Each case walks the iterator from start to done() and compares the whole list, so a missing, an
// extra or an empty component fails alike. Slashes only separate: "//a///b/" yields "a" and "b"
// and nothing for the gaps.
TEST(PathIterator, ComponentsTable) {
    struct Case {
        // A std::string and not a C string, because two cases hold a NUL inside. Their explicit
        // lengths (8 and 4) keep the bytes after the NUL in the input; without them the
        // constructor would stop there and the iterator would never meet an embedded NUL.
        const char* why;
        std::string path;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"root only", "/", {}},
        {"plain name", "abc", {"abc"}},
        {"repeated slash", "a//b", {"a", "b"}},
        {"leading, repeated and trailing slashes", "//a///b/", {"a", "b"}},
        {"dots are ordinary", "./../x", {".", "..", "x"}},
        {"embedded NUL ends the path", std::string("a/bc\0d/e", 8), {"a", "bc"}},
        {"NUL right after a slash", std::string("a/\0b", 4), {"a"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> got;
        for (PathIterator it(c.path); !it.done(); it.next()) got.emplace_back(it.view());
        EXPECT_EQ(got, c.components);
    }
    // A null pointer with a nonzero length must count as finished at construction, since reading
    // any of the 5 claimed bytes would crash.
    PathIterator null_path(nullptr, 5);
    EXPECT_TRUE(null_path.done());
    EXPECT_EQ(null_path.component, nullptr);
}

// The rule is that the depth may never drop below the start at any point, not just at the end.
// "a/b/../../c" goes 1, 2, 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused although a
// name follows. A "." adds no depth, so "./.." fails, and neither does a leading slash, so "/.."
// fails.
TEST(PathLevelValid, Table) {
    struct Case {
        std::string path;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"/", true},
        {"..", false},
        {"a/..", true},
        {"a/../b", true},
        {"a/b/../../c", true},
        {"a/../../b", false},
        {"../a", false},
        {"a/../..", false},
        {"./..", false},
        {"a/./.././.", true},
        {"//a//..//", true},
        {"/..", false},
        {"...", true},  // a name, not a climb
        {std::string("a/..\0/..", 8), true},  // the NUL ends the path before the second ".."
    };
    for (auto& c : cases) {
        EXPECT_EQ(path_level_valid(c.path), c.valid) << "path '" << c.path << "'";
    }
}

// Records mkdir calls and fails the paths listed in `errors`.
class MkdirFS final : public zktest::RecordingFS {
public:
    // The call is recorded before the lookup, so a path that fails still shows up in made(). That
    // is how the table can tell that "/x/y" was tried and "/x/y/z" was not.
    int mkdir(const char* path, mode_t mode) override {
        rec("mkdir", std::string_view(path), mode);
        auto it = errors.find(path);
        if (it == errors.end()) return 0;
        errno = it->second;
        return -1;
    }
    std::map<std::string, int> errors;
    // Takes the first argument of every recorded call in call order, so the comparison checks
    // parents before children as well as the set of paths.
    std::vector<std::string> made() const {
        std::vector<std::string> r;
        for (auto& c : calls) r.push_back(c.args[0]);
        return r;
    }
};

// A directory is made at each slash that ends a component. "/x/y" therefore creates only "/x",
// which suits callers that pass the path of a file and need its parents.
TEST(MkdirRecursive, CreatesEveryDirectoryBeforeASlash) {
    struct Case {
        const char* why;
        std::string path;
        std::map<std::string, int> errors;
        int ret;
        int err;
        std::vector<std::string> made;
    };
    const std::string long_ok = std::string(4093, 'a') + "/";  // with the added '/' and NUL: 4096
    // One byte more than long_ok: 4095 characters, the added '/' and the NUL make 4097. The length
    // has to be refused before the first mkdir, which the empty list of created paths shows.
    const std::string too_long = std::string(4094, 'a') + "/";
    const Case cases[] = {
        {"relative path gets a leading slash", "x/y/", {}, 0, 0, {"/x", "/x/y"}},
        {"last component without slash is not created", "/x/y", {}, 0, 0, {"/x"}},
        {"deeper", "/x/y/z/", {}, 0, 0, {"/x", "/x/y", "/x/y/z"}},
        {"empty", "", {}, 0, 0, {}},
        {"root", "/", {}, 0, 0, {}},
        {"single name", "a", {}, 0, 0, {}},
        {"existing directory is fine", "x/y/", {{"/x", EEXIST}}, 0, 0, {"/x", "/x/y"}},
        {"other failure stops at once", "/x/y/z/", {{"/x/y", EACCES}}, -1, EACCES, {"/x", "/x/y"}},
        {"fits the buffer exactly", long_ok, {}, 0, 0, {"/" + std::string(4093, 'a')}},
        {"too long: nothing created", too_long, {}, -1, ENAMETOOLONG, {}},
    };
    zktest::LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        MkdirFS fs;
        fs.errors = c.errors;
        errno = 0;
        EXPECT_EQ(mkdir_recursive(c.path, &fs, 0755), c.ret);
        // errno is compared only on failure. In the EEXIST case the fake sets errno although the
        // whole operation succeeds, so its value after a success means nothing.
        if (c.ret < 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(fs.made(), c.made);
        // The fake stores the mode as decimal text, so 0755 is compared as "493". Every level must
        // get the caller's mode, not just the last.
        for (auto& call : fs.calls) EXPECT_EQ(call.args[1], std::to_string(0755));
    }
    EXPECT_TRUE(log.has("failed to mkdir(/x/y)"));
}

// A directory listing over the kernel's, optionally hiding the entry types.
class PosixDir final : public zelkor::fs::DIR {
public:
    // Takes over the open stream and loads the first entry at once, so get() is valid before any
    // next(). The counter behind `live` must outlive this object, because the destructor writes to
    // it.
    PosixDir(::DIR* d, bool hide_types, int* live) : d_(d), hide_types_(hide_types), live_(live) {
        ++*live_;
        cur_ = ::readdir(d_);
    }
    // The count drops here and not in closedir(), so it follows the life of the objects: a walker
    // that closes a directory but never deletes it still leaves the count above zero.
    ~PosixDir() override {
        if (d_) ::closedir(d_);
        --*live_;
    }
    int closedir() override {
        int r = ::closedir(d_);
        // Cleared so that the destructor does not close the same stream a second time.
        d_ = nullptr;
        return r;
    }
    struct dirent* get() override {
        if (!cur_) return nullptr;
        if (!hide_types_) return cur_;
        // The type is hidden in a copy, leaving readdir's own entry as it was. The next get()
        // overwrites the copy.
        ent_ = *cur_;
        ent_.d_type = DT_UNKNOWN;
        return &ent_;
    }
    int next() override {
        cur_ = ::readdir(d_);
        // Returns 1 while there is an entry and 0 at the end, after which get() gives null.
        return cur_ != nullptr;
    }
    void rewinddir() override { ::rewinddir(d_); }
    void seekdir(long loc) override { ::seekdir(d_, loc); }
    long telldir() override { return ::telldir(d_); }

private:
    ::DIR* d_;
    bool hide_types_;
    int* live_;
    struct dirent* cur_;
    struct dirent ent_;
};

// The local file system for opendir and lstat, with failures injected by path.
class WalkFS final : public zktest::RecordingFS {
public:
    // The injected failure matches the exact path string and comes before the real opendir, so
    // nothing is opened or counted for it.
    zelkor::fs::DIR* opendir(const char* path) override {
        if (fail_opendir == path) {
            errno = EACCES;
            return nullptr;
        }
        ::DIR* d = ::opendir(path);
        return d ? new PosixDir(d, hide_types, &live_dirs) : nullptr;
    }
    int lstat(const char* path, struct stat* st) override {
        // Counted before the failure check, so a failed lookup counts too.
        lstats++;
        if (fail_lstat == path) {
            errno = EIO;
            return -1;
        }
        return ::lstat(path, st);
    }
    bool hide_types = false;
    std::string fail_opendir, fail_lstat;
    int live_dirs = 0;
    int lstats = 0;
};

class WalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zk-walk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Parents come first, because each call makes a single level.
        mkdir("d");
        mkdir("d/e");  // empty: lists nothing
        mkdir("d/g");
        mkdir("d/g/h");
        touch("f1");
        touch(".hidden");
        touch("d/f2");
        touch("d/g/h/f3");
        // The target is relative and leads to the real "d". A walker that followed the link would
        // list f2 and f3 a second time below "link".
        ASSERT_EQ(::symlink("d", (root_ + "/link").c_str()), 0);  // listed, not followed
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0); }

    // These helpers return void because the ASSERT macros can only be used in functions that do.
    void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + "/" + rel).c_str(), 0755), 0); }
    void touch(const std::string& rel) {
        int fd = ::open((root_ + "/" + rel).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Collects a whole walk. An empty path marks the end, so the loop needs no return value from
    // next(). Each step also checks that a NUL follows the view, which lets its data pointer serve
    // as a C string.
    std::vector<std::string> walk(WalkFS& fs, const std::string& start) {
        std::vector<std::string> out;
        Walker w(&fs, start);
        for (; !w.path().empty(); w.next()) {
            EXPECT_EQ(w.path().data()[w.path().size()], '\0');
            out.emplace_back(w.path());
        }
        EXPECT_EQ(w.next(), -1) << "stays at the end";
        return out;
    }
    // In byte order, to match a sorted result: '.' sorts before the letters. Directories are
    // absent, including the empty "d/e", while the symlink is listed as an entry of its own.
    std::vector<std::string> expected() const {
        return {root_ + "/.hidden", root_ + "/d/f2", root_ + "/d/g/h/f3", root_ + "/f1", root_ + "/link"};
    }

    std::string root_;
};

TEST_F(WalkerTest, ListsEveryNonDirectoryDepthFirst) {
    for (bool hide_types : {false, true}) {
        // Both spellings are compared with the same expected() list, so a start that ends in '/'
        // must not produce paths with a doubled slash.
        for (const std::string& start : {root_, root_ + "/"}) {
            SCOPED_TRACE(std::string(hide_types ? "types hidden, " : "types given, ") + "start " + start);
            WalkFS fs;
            fs.hide_types = hide_types;
            std::vector<std::string> got = walk(fs, start);
            // readdir gives no fixed order, so the set is compared on a sorted copy; `got` keeps
            // the walk order for the check below.
            std::vector<std::string> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, expected());
            // Depth first: everything below d comes as one run.
            auto first = std::find(got.begin(), got.end(), root_ + "/d/f2");
            auto second = std::find(got.begin(), got.end(), root_ + "/d/g/h/f3");
            ASSERT_TRUE(first != got.end() && second != got.end());
            // Either file may come first, but they must be neighbours. If f1, .hidden or link came
            // between them, the distance would be at least 2.
            EXPECT_EQ(std::abs(int(first - second)), 1);
            EXPECT_EQ(fs.lstats > 0, hide_types) << "lstat only for entries without a type";
            EXPECT_EQ(fs.live_dirs, 0);
        }
    }
}

TEST_F(WalkerTest, FailuresEndTheWalkWithALogLine) {
    zktest::LogCapture log;
    {
        WalkFS fs;
        fs.fail_opendir = root_;
        Walker w(&fs, root_);
        EXPECT_TRUE(w.path().empty());
        EXPECT_EQ(w.next(), -1);
        EXPECT_TRUE(log.has("failed to opendir(" + root_ + ")"));
    }
    {
        WalkFS fs;
        fs.fail_opendir = root_ + "/d/g";
        {
            Walker w(&fs, root_);
            while (!w.path().empty()) {
                // f3 lies below the directory that cannot be opened. The other files may or may
                // not come out first, depending on readdir order, so no full list is expected.
                EXPECT_NE(w.path(), root_ + "/d/g/h/f3");
                w.next();
            }
            // Read while the walker still exists: its destructor closes directories and could
            // change errno.
            EXPECT_EQ(errno, EACCES);
        }
        EXPECT_EQ(fs.live_dirs, 0) << "directories still open at the failure are released";
    }
    {
        WalkFS fs;
        // Without hidden types the walker would take the type from the entry and never call lstat,
        // and the injected failure would not happen.
        fs.hide_types = true;
        fs.fail_lstat = root_ + "/d";
        walk(fs, root_);
        EXPECT_TRUE(log.has("failed to lstat '" + root_ + "/d' "));
        EXPECT_EQ(fs.live_dirs, 0);
    }
}

TEST(Walker, NullFileSystemOrOverlongStartIsAnEmptyWalk) {
    Walker none(nullptr, "/tmp");
    EXPECT_TRUE(none.path().empty());
    EXPECT_EQ(none.next(), -1);

    zktest::LogCapture log;
    WalkFS fs;
    errno = 0;
    // A start as long as the whole capacity leaves no room for the terminating NUL.
    Walker w(&fs, std::string(Walker::PATH_CAPACITY, 'a'));
    EXPECT_TRUE(w.path().empty());
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(fs.calls.empty());
}

// The steps form one sequence on one tree, and each relies on what the earlier ones left. "a/b"
// can be removed only after "a/b/f" has been unlinked, for instance, so rows cannot be reordered
// or dropped freely.
TEST(PathTree, OperationsTable) {
    PathTree t;
    struct Step {
        const char* what;
        // Runs in the loop below and not while the table is built. It captures `t` and `v` by
        // reference, and the steps that read a value compare it inside the lambda, turning a wrong
        // value into -1.
        std::function<int()> op;
        // For kind(), 1 is a file, 2 a directory, -1 a missing path and -2 an invalid one; the
        // other operations give 0 or -1.
        int ret;
        int err;
    };
    uint64_t v = 0;
    const std::vector<Step> steps = {
        {"create without parents", [&] { return t.create("a/b/f", 5, false); }, -1, ENOENT},
        {"create with parents", [&] { return t.create("a/b/f", 5, true); }, 0, 0},
        {"get", [&] { return t.get("a/b/f", &v) == 0 && v == 5 ? 0 : -1; }, 0, 0},
        {"create existing", [&] { return t.create("a/b/f", 6, true); }, -1, EEXIST},
        {"set", [&] { return t.set("a/b/f", 7); }, 0, 0},
        {"get after set", [&] { return t.get("a/b/f", &v) == 0 && v == 7 ? 0 : -1; }, 0, 0},
        {"value needs the top bit", [&] { return t.set("a/b/f", uint64_t(1) << 63); }, -1, EINVAL},
        {"create with top-bit value", [&] { return t.create("a/x", uint64_t(1) << 63, false); }, -1, EINVAL},
        {"get a directory", [&] { return t.get("a/b", &v); }, -1, EISDIR},
        {"get with trailing slash", [&] { return t.get("a/b/f/", &v); }, -1, EINVAL},
        {"get empty", [&] { return t.get("", &v); }, -1, EINVAL},
        {"walk through a file", [&] { return t.get("a/b/f/x", &v); }, -1, EEXIST},
        {"dot component", [&] { return t.create("a/./g", 1, false); }, -1, EINVAL},
        {"dotdot name", [&] { return t.create("a/..", 1, false); }, -1, EINVAL},
        {"kind dir", [&] { return t.kind("a"); }, 2, 0},
        {"kind file, trailing slash ignored", [&] { return t.kind("a/b/f/"); }, 1, 0},
        {"kind empty", [&] { return t.kind(""); }, -2, EINVAL},
        {"kind missing", [&] { return t.kind("zz"); }, -1, ENOENT},
        {"mkdir existing", [&] { return t.mkdir("a/b/", false); }, -1, EEXIST},
        {"mkdir without parent", [&] { return t.mkdir("c/d", false); }, -1, ENOENT},
        {"mkdir with parents", [&] { return t.mkdir("c/d/", true); }, 0, 0},
        {"mkdir empty", [&] { return t.mkdir("///", true); }, -1, EINVAL},
        {"find_dir", [&] { return t.find_dir("c/d") ? 0 : -1; }, 0, 0},
        {"find_dir empty", [&] { return t.find_dir("") ? 0 : -1; }, -1, EINVAL},
        {"find_dir through dotdot", [&] { return t.find_dir("a/../a") ? 0 : -1; }, -1, EINVAL},
        {"rmdir not empty", [&] { return t.rmdir("a/b"); }, -1, ENOTEMPTY},
        {"rmdir a file", [&] { return t.rmdir("a/b/f"); }, -1, ENOTDIR},
        {"rmdir missing", [&] { return t.rmdir("zz"); }, -1, ENOENT},
        {"rmdir empty path", [&] { return t.rmdir("/"); }, -1, EINVAL},
        {"rmdir", [&] { return t.rmdir("c/d/"); }, 0, 0},
        {"gone", [&] { return t.kind("c/d"); }, -1, ENOENT},
        {"unlink a directory", [&] { return t.unlink("a/b"); }, -1, EISDIR},
        {"unlink", [&] { return t.unlink("a/b/f"); }, 0, 0},
        {"unlinked", [&] { return t.get("a/b/f", &v); }, -1, ENOENT},
        {"rmdir now empty", [&] { return t.rmdir("a/b"); }, 0, 0},
        // Left populated on purpose: destruction frees the whole tree (checked by the sanitizer).
        {"populate", [&] { return t.create("p/q/r/s", 1, true); }, 0, 0},
    };
    for (auto& s : steps) {
        // Cleared for each step, so an errno left by an earlier failure cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(s.op(), s.ret) << s.what;
        if (s.ret < 0) {
            EXPECT_EQ(errno, s.err) << s.what;
        }
    }
    // Points at a node inside `t`, which goes on owning it, so it is not deleted here. Looking up
    // "r/s" from it reaches the p/q/r/s made by the last step.
    PathTree* sub = t.find_dir("p/q");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->kind("r/s"), 1) << "paths are relative to the node";
}

}  // namespace

}  // namespace path_test
