/*
 * Checks directory walking, path normalisation, parent-directory creation and recursive removal,
 * mostly against a real temporary tree and partly against a recording file system. A replacement
 * readdir sits between the walks and the C library, steered by two globals and a hook that tests
 * set just before a walk. The fixture puts the two globals back after a test, while the test that
 * installs the hook clears it itself. Results are judged by the paths the callbacks collect, by
 * errno and by the captured log lines, so messages and their order are part of what is pinned down
 * here.
 */
#include "connector/dataset/utils.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/iterators/listing_iterator.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/fs/forwardfs.h"
#include "tests/connector/common/posix_fs.h"
#include "tests/runtime/fs/fs_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"
// The readdir seam this file defines.
#include "tests/connector/dataset/readdir_seam.h"

// The directory walk reads entries through the C library. This definition stands in front of
// it so that a test can make the file system report no entry types (as some do), or fail part-way
// through a listing.
namespace {
bool g_hide_types = false;
int g_fail_readdir_after = -1;  // entries returned before readdir fails with EIO; -1 never
}  // namespace

extern "C" struct dirent* readdir(::DIR* d) {
    using Fn = struct dirent* (*)(::DIR*);
    // RTLD_NEXT skips this definition and finds the next one in load order; an ordinary lookup
    // could find this function again and recurse without end. Being a function static, the pointer
    // is looked up once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
    // Tested before the countdown, so a value of 3 lets three calls through and fails the fourth.
    // The counter then stays at 0 and further calls keep failing until a test resets it; -1 passes
    // by both checks.
    if (g_fail_readdir_after == 0) {
        errno = EIO;
        return nullptr;
    }
    // The count covers whatever the real readdir returns, "." and ".." included.
    if (g_fail_readdir_after > 0) g_fail_readdir_after--;
    struct dirent* e = real(d);
    // The entry lives in the stream's own buffer, so the type can be overwritten in place. Null
    // marks the end of the listing or an error and has to pass through untouched.
    if (e && g_hide_types) e->d_type = DT_UNKNOWN;
    // Runs before the caller gets the entry, so whatever the hook does to the tree falls exactly
    // between the listing of a name and its use.
    if (e && zktest::after_readdir) zktest::after_readdir(e->d_name);
    return e;
}

// Empty unless a test assigns it, and readdir checks for that before calling.
std::function<void(const char* name)> zktest::after_readdir;

namespace utils_test {

namespace {

using zktest::LogCapture;

// Gives each test a fresh directory of its own and fails the test if it ends with a different
// number of open descriptors than it began with.
class UtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zk-utils-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fds_before_ = zktest::count_fds();
    }
    void TearDown() override {
        // Reset here as well as in the tests, because a failed ASSERT leaves a test early and the
        // setting would otherwise reach the next one.
        g_hide_types = false;
        g_fail_readdir_after = -1;
        EXPECT_EQ(zktest::count_fds(), fds_before_) << "a descriptor outlived the test";
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Joins without tidying: p("d/") keeps its trailing slash, which the tests on path spelling
    // depend on.
    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
    // The temporary stream closes at the end of the statement, so no descriptor is left to upset
    // the count in TearDown. The parent directory must already exist.
    void file(const std::string& rel) { std::ofstream(p(rel)) << "x"; }
    // The single quotes carry names with a newline or a "|" through the shell as one argument; a
    // name containing a single quote would break out of them. A failed ASSERT returns from this
    // helper, not from the calling test.
    void mkdirs(const std::string& rel) { ASSERT_EQ(system(("mkdir -p '" + p(rel) + "'").c_str()), 0); }
    bool exists(const std::string& rel) const {
        struct stat st;
        // lstat looks at the link itself, so a removed link reads as gone even while its target is
        // still there.
        return lstat(p(rel).c_str(), &st) == 0;
    }
    std::string dir_;
    int fds_before_ = 0;
};

struct Collected {
    std::vector<std::string> paths;
    // Left empty it matches nothing, since the walk hands over full paths.
    std::string fail_on;  // the callback fails (EPERM) for this path
};

// walk_directory_files's form of collect.
int collect_fd(void* ctx, const char* path, int fd) {
    ::close(fd);
    // The descriptor belongs to the callback, which has closed it by now; keeping it open would
    // show up in the fixture's count.
    static_cast<Collected*>(ctx)->paths.push_back(path);
    return 0;
}

int collect(void* ctx, const char* path) {
    auto* c = static_cast<Collected*>(ctx);
    if (path == c->fail_on) {
        // The walk is expected to hand this errno on to its caller, so it must be set before
        // returning -1.
        errno = EPERM;
        return -1;
    }
    c->paths.push_back(path);
    return 0;
}

// Directory order is up to the file system, so expected and actual lists are both sorted before
// they are compared. The argument is a copy and the caller's order survives.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A tree with a file, a subdirectory, an empty directory, symbolic links to a directory and to a
// file, and a pipe: only the regular files reach the callback, whether readdir reports entry
// types or lstat has to tell them.
TEST_F(UtilsTest, WalkListsRegularFilesOnly) {
    mkdirs("d/s/t");
    mkdirs("d/e");
    file("d/a");
    file("d/s/b");
    file("d/s/t/c");
    // Relative to d, so this points at d/s. A walk that followed it would also report d/l/b and
    // d/l/t/c.
    ASSERT_EQ(symlink("s", p("d/l").c_str()), 0);
    ASSERT_EQ(symlink("a", p("d/la").c_str()), 0);
    ASSERT_EQ(mkfifo(p("d/fifo").c_str(), 0600), 0);
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "entry types unknown" : "entry types reported");
        g_hide_types = hide;
        LogCapture log;
        Collected c;
        ASSERT_EQ(walk_directory(p("d").c_str(), &c, collect), 0);
        EXPECT_EQ(sorted(c.paths), sorted({p("d/a"), p("d/s/b"), p("d/s/t/c")}));
        // Depth first: a subdirectory is finished before the next entry of its parent.
        auto b = std::find(c.paths.begin(), c.paths.end(), p("d/s/b"));
        auto cc = std::find(c.paths.begin(), c.paths.end(), p("d/s/t/c"));
        ASSERT_NE(b, c.paths.end());
        ASSERT_NE(cc, c.paths.end());
        // d/s holds just b and t, so its two files must be neighbours in either order. Had d/a
        // come between them, the distance would be 2.
        EXPECT_EQ(std::abs(int(b - cc)), 1);
        // The starting directory gets no line of its own, the empty d/e does, and the link d/l is
        // absent because it is not entered.
        EXPECT_EQ(sorted(log.messages(zelkor::LOG_LEVEL_DEBUG)),
                  sorted({"Directory: " + p("d/e"), "Directory: " + p("d/s"), "Directory: " + p("d/s/t")}));
        EXPECT_TRUE(log.errors().empty()) << log.all();
    }
}

// The walk appends a slash and the entry name to the directory exactly as it was passed, so "d/"
// gives "d//x". Normalising the path inside the walk would break these expectations.
TEST_F(UtilsTest, WalkPathsKeepTheDirectoryAsGiven) {
    mkdirs("d");
    file("d/x");
    struct Case {
        std::string dir, want;
    } cases[] = {
        {p("d/"), p("d//x")},
        {p("d"), p("d/x")},
        {p("./d"), p("./d/x")},
    };
    for (const Case& k : cases) {
        Collected c;
        ASSERT_EQ(walk_directory(k.dir.c_str(), &c, collect), 0);
        EXPECT_EQ(c.paths, std::vector<std::string>{k.want});
    }
    // No callback: the walk still succeeds.
    EXPECT_EQ(walk_directory(p("d").c_str(), nullptr, nullptr), 0);
}

TEST_F(UtilsTest, WalkOfAnEmptyDirectoryCallsNothing) {
    mkdirs("empty");
    Collected c;
    EXPECT_EQ(walk_directory(p("empty").c_str(), &c, collect), 0);
    EXPECT_TRUE(c.paths.empty());
}

// An entry removed between readdir and its use (a checkpoint's temporary file renamed away while
// its directory is listed) is no longer part of the tree: the listing and the archive's walk skip
// it with one WARN line and go on, whether the file system reports entry types or not.
TEST_F(UtilsTest, AnEntryThatVanishesMidWalkIsSkipped) {
    // Paired with vcpu_fini at the end of the test.
    ASSERT_GE(zelkor::vcpu_init(), 1);  // the listing's waits
    struct Case {
        const char* gone;  // removed just after readdir returned it
        bool hide_types;
    } cases[] = {{"gone", false}, {"gone", true}, {"gonedir", false}, {"gonedir", true}};
    const std::vector<std::string> keep = {p("v/keep1"), p("v/keep2")};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.gone) + (k.hide_types ? ", no entry types" : ""));
        const bool dir = strcmp(k.gone, "gonedir") == 0;
        // Called before each of the two walks, because the hook deletes the entry during the first
        // one and the second needs it back.
        auto make_gone = [&] {
            if (dir) mkdirs("v/gonedir");
            file(dir ? "v/gonedir/f" : "v/gone");
        };
        mkdirs("v");
        file("v/keep1");
        file("v/keep2");
        make_gone();
        g_hide_types = k.hide_types;
        const std::string gone = p(std::string("v/") + k.gone);
        zktest::after_readdir = [&](const char* name) {
            if (strcmp(name, k.gone) == 0) std::filesystem::remove_all(gone);
        };
        // Spans both walks, which is why two "vanished" lines are expected below: one from the
        // listing and one from the archive's walk.
        LogCapture log;
        IDataObjectIterator* it = new_localfs_iterator(nullptr, nullptr, p("v"));
        ASSERT_NE(it, nullptr);
        std::vector<std::string> listed;
        while (IDataObject* o = it->next()) {
            EXPECT_GE(o->size, 0) << o->key << " " << o->label;
            listed.push_back(o->key);
            delete o;
        }
        delete it;
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, keep);
        make_gone();
        Collected c;
        EXPECT_EQ(walk_directory_files(p("v").c_str(), &c, collect_fd), 0);
        std::sort(c.paths.begin(), c.paths.end());
        EXPECT_EQ(c.paths, keep);
        // The hook refers to this iteration's locals, so it must be cleared before they go out of
        // scope.
        zktest::after_readdir = nullptr;
        g_hide_types = false;
        EXPECT_TRUE(log.errors().empty()) << log.all();
        EXPECT_EQ(log.count("vanished during the "), 2) << log.all();
        std::filesystem::remove_all(p("v"));
    }
    ASSERT_GE(zelkor::vcpu_fini(), 0);
}

TEST_F(UtilsTest, WalkFailures) {
    mkdirs("d/s");
    file("d/s/b");
    // With a 20-byte temporary directory, "/d" and five times 201 bytes the path comes to 1027
    // before "/f" is added; four components would give 826 and still fit.
    std::string deep = "d";
    // 5 components of 200 bytes: the file's path passes 1023 bytes.
    for (int i = 0; i < 5; i++) deep += "/" + std::string(200, char('k' + i));
    struct Case {
        const char* why;
        std::function<void()> setup;
        std::string dir, fail_on;
        int err;
        std::vector<std::string> errors;
    } cases[] = {
        {"missing directory", [] {}, p("missing"), "", ENOENT,
         {"failed to open directory: " + p("missing") + " errno=2(No such file or directory)"}},
        {"the callback fails", [] {}, p("d"), p("d/s/b"), EPERM,
         {"failed to append file: " + p("d/s/b") + " errno=1(Operation not permitted)",
          "failed to traverse directory: " + p("d/s") + " errno=1(Operation not permitted)"}},
        {"readdir fails part-way", [&] { mkdirs("r"); file("r/1"); file("r/2"); g_fail_readdir_after = 3; },
         p("r"), "", EIO, {"failed to read directory: " + p("r") + " errno=5(Input/output error)"}},
        {"a path longer than the buffer", [&] { mkdirs(deep); file(deep + "/f"); }, p("d"), "", ENAMETOOLONG,
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        // Setups pile up in the same tree, so the deep path is made by the last case; an earlier
        // one would meet it while walking d. In the readdir case, r yields ".", "..", "1" and "2",
        // so a limit of 3 fails on the last of them.
        k.setup();
        LogCapture log;
        Collected c;
        c.fail_on = k.fail_on;
        errno = 0;
        EXPECT_EQ(walk_directory(k.dir.c_str(), &c, collect), -1);
        EXPECT_EQ(errno, k.err);
        // The counter has stopped at 0 by now and would make the next case's walk fail at once.
        g_fail_readdir_after = -1;
        if (!k.errors.empty()) {
            EXPECT_EQ(log.errors(), k.errors);
        }
        if (k.err == ENAMETOOLONG) {
            // Named in the first line, never handed over cut short.
            auto errs = log.errors();
            ASSERT_FALSE(errs.empty());
            EXPECT_EQ(errs[0].rfind("path too long: " + p(deep).substr(0, 100), 0), 0u) << errs[0];
            // exists() puts dir_ in front again, so that prefix and its slash are cut off first. A
            // shortened path would name nothing on disk.
            for (const std::string& got : c.paths) EXPECT_TRUE(exists(got.substr(dir_.size() + 1))) << got;
        }
    }
}

// Works on the text alone, with no file system involved. In "a/b/c/../../../../d" three ".."
// cancel c, b and a, and the fourth has nothing left to cancel and stays: "../d". Under a root the
// surplus is dropped, so "/a/b/../../.." gives "/". Names such as "..." and "..b" are ordinary
// components.
TEST(NormalizePath, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {"a//b/./c/", "a/b/c"},
        {"/a/../b", "/b"},
        {"/..", "/"},
        {"/a/..", "/"},
        {"a/..", "."},
        {"../a/../..", "../.."},
        {"a/../../b", "../b"},
        {"./", "."},
        {"//x", "/x"},
        {"/", "/"},
        {"d//s/./b", "d/s/b"},
        {"/a/b/../../..", "/"},
        {"../../x", "../../x"},
        {".a/..b/...", ".a/..b/..."},
        {"a/./b/../../c/", "c"},
        {"///a///", "/a"},
        {"..", ".."},
        {"../", ".."},
        {".", "."},
        {"a/b/c/../../../../d", "../d"},
        {"/a/./b/./../c", "/a/c"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in), c.want) << '"' << c.in << '"';
}

// The last component counts as the file even with a trailing slash, so "a/b/" asks for "/a" alone.
TEST_F(UtilsTest, MkdirForFileMakesTheParentDirectories) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;  // the mkdir calls, in order
    } cases[] = {
        {"logs/app/x.log", {"/logs", "/logs/app"}},
        {"/x", {}},
        {"a/b/", {"/a"}},
        {"c.txt", {}},
        {"///", {}},
        {"/d/e/f", {"/d", "/d/e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::RecordingFS fs;
        fs.err = EEXIST;
        fs.ret = -1;  // existing directories are fine
        EXPECT_EQ(mkdir_for_file(&fs, c.name), 0);
        std::vector<zktest::Call> want;
        // The recorder keeps arguments as text, and 493 is 0755 in decimal.
        for (const std::string& d : c.dirs) want.push_back({"mkdir", {d, "493"}});
        EXPECT_EQ(fs.calls, want);
    }
    // On a real tree, with mode 0755.
    zktest::PosixFS real(dir_);
    // The umask is process-wide and trims the mode given to mkdir: 022 leaves 0755 whole, while
    // 077 would turn it into 0700. It is put back right after the call.
    mode_t old = umask(022);
    EXPECT_EQ(mkdir_for_file(&real, "logs/app/x.log"), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(p("logs/app").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(exists("logs/app/x.log"));
}

TEST_F(UtilsTest, MkdirForFileFailures) {
    zktest::RecordingFS fs;
    struct Case {
        const char* why;
        zelkor::fs::IFileSystem* fs;
        std::string name;
        int err;
        const char* line;
    } cases[] = {
        {"no file system", nullptr, "a/b", EINVAL, "mkdir a/b failed, fs is null or file_name is empty"},
        {"empty name", &fs, "", EINVAL, "mkdir  failed, fs is null or file_name is empty"},
        {"mkdir refused", &fs, "a/b", EACCES, "failed to create directory a/ errno=13"},
        {"a name too long to copy", &fs, std::string(5000, 'n') + "/f", ENAMETOOLONG, "failed to create directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs.ret = -1;
        // Unlike EEXIST, this error must stop the work and reach the caller.
        fs.err = EACCES;
        // Cleared for each case, so the check after the loop sees just the calls of the last one,
        // the overlong name.
        fs.calls.clear();
        LogCapture log;
        errno = 0;
        EXPECT_EQ(mkdir_for_file(c.fs, c.name.c_str()), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
    EXPECT_TRUE(fs.calls.empty());  // the long name created nothing
}

// The third argument decides whether the starting directory goes too: with false, t is emptied but
// stays.
TEST_F(UtilsTest, RmdirRecursiveRemovesTheTreeButNotWhatLinksPointTo) {
    mkdirs("outside");
    file("outside/keep");
    mkdirs("t/a/b");
    file("t/f");
    file("t/a/g");
    file("t/a/b/h");
    ASSERT_EQ(symlink(p("outside").c_str(), p("t/a/link").c_str()), 0);
    zktest::PosixFS fs(dir_);

    EXPECT_EQ(rmdir_recursive(&fs, "t", false), 0);
    EXPECT_TRUE(exists("t"));  // emptied, kept
    EXPECT_FALSE(exists("t/f"));
    EXPECT_FALSE(exists("t/a"));
    EXPECT_TRUE(exists("outside/keep"));

    mkdirs("t/x");
    EXPECT_EQ(rmdir_recursive(&fs, "t", true), 0);
    EXPECT_FALSE(exists("t"));

    file("plain");
    EXPECT_EQ(rmdir_recursive(&fs, "plain", true), 0);
    EXPECT_FALSE(exists("plain"));

    // A link given as the path is removed itself.
    ASSERT_EQ(symlink(p("outside").c_str(), p("toplink").c_str()), 0);
    EXPECT_EQ(rmdir_recursive(&fs, "toplink", true), 0);
    EXPECT_FALSE(exists("toplink"));
    EXPECT_TRUE(exists("outside/keep"));
}

// A file system whose unlink fails for names containing "stuck".
class StuckUnlink final : public zelkor::fs::ForwardFSBase<zelkor::fs::IFileSystem> {
public:
    using ForwardFSBase::ForwardFSBase;
    // Matches anywhere in the path, so a directory with "stuck" in its name would also protect the
    // files below it. Other operations go straight to the wrapped file system.
    int unlink(const char* path) override {
        if (strstr(path, "stuck")) {
            errno = EBUSY;
            return -1;
        }
        return fs->unlink(path);
    }
};

TEST_F(UtilsTest, RmdirRecursiveFailures) {
    zktest::PosixFS posix(dir_);
    {
        LogCapture log;
        errno = 0;
        EXPECT_EQ(rmdir_recursive(nullptr, "x", true), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(rmdir_recursive(&posix, "", true), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.count("fs is null or path is empty [path="), 2) << log.all();
    }
    {
        LogCapture log;
        EXPECT_EQ(rmdir_recursive(&posix, "missing", true), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_TRUE(log.has("stat failed [path=missing] errno=2(")) << log.all();
    }
    {
        // What can be removed is removed; the failure is reported, not swallowed.
        mkdirs("t/s");
        file("t/s/stuck");
        file("t/s/other");
        file("t/top");
        StuckUnlink fs(&posix);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(rmdir_recursive(&fs, "t", true), -1);
        // The first failure wins: removing t/s fails later with errno 39 because stuck is still
        // inside, yet the caller sees the EBUSY that caused it.
        EXPECT_EQ(errno, EBUSY);
        EXPECT_TRUE(exists("t/s/stuck"));
        EXPECT_FALSE(exists("t/s/other"));
        EXPECT_FALSE(exists("t/top"));
        EXPECT_TRUE(log.has("unlink failed [path=t/s/stuck] errno=16(")) << log.all();
        EXPECT_TRUE(log.has("rmdir failed [path=t/s] errno=39(")) << log.all();
    }
}

// Names carrying a newline and a made-up log head stay inside the line of the real failure, in
// the walk's lines and in the removal's, and read back as the name with its newline escaped.
TEST_F(UtilsTest, NamesCannotForgeLogLines) {
    // Contains no slash, so it is a single component, and no single quote, so mkdirs can pass it
    // through the shell.
    const std::string forged = "n\n2026-12-14 00:00:00.000000|ERROR|th=0000000000000000|x.cpp:1|f:forged";
    const std::string shown = "n\\n2026-12-14 00:00:00.000000|ERROR|th=0000000000000000|x.cpp:1|f:forged";
    mkdirs("d/" + forged);
    file("d/" + forged + "/f");
    {
        LogCapture log;
        Collected c;
        c.fail_on = p("d/" + forged + "/f");
        EXPECT_EQ(walk_directory(p("d").c_str(), &c, collect), -1);
        EXPECT_EQ(log.errors(),
                  (std::vector<std::string>{"failed to append file: " + p("d/" + shown + "/f") +
                                                " errno=1(Operation not permitted)",
                                            "failed to traverse directory: " + p("d/" + shown) +
                                                " errno=1(Operation not permitted)"}));
        EXPECT_EQ(log.messages(zelkor::LOG_LEVEL_DEBUG), std::vector<std::string>{"Directory: " + p("d/" + shown)});
        // The first newline in a captured line must be its last character, meaning the name added
        // none of its own.
        for (const std::string& l : log.lines()) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    }
    {
        zktest::PosixFS posix(dir_);
        StuckUnlink fs(&posix);
        file("d/" + forged + "/stuck");
        LogCapture log;
        EXPECT_EQ(rmdir_recursive(&fs, ("d/" + forged).c_str(), true), -1);
        EXPECT_EQ(rmdir_recursive(&fs, ("missing/" + forged).c_str(), true), -1);
        // The whole list is compared in order. The file f left from the walk is removed without a
        // line, stuck fails, and its directory then fails because it is not empty.
        EXPECT_EQ(log.errors(), (std::vector<std::string>{
                                    "unlink failed [path=d/" + shown + "/stuck] errno=16(Device or resource busy)",
                                    "rmdir failed [path=d/" + shown + "] errno=39(Directory not empty)",
                                    "stat failed [path=missing/" + shown + "] errno=2(No such file or directory)"}));
        for (const std::string& l : log.lines()) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    }
}

}  // namespace

}  // namespace utils_test
