// The stat cache over a counting in-memory file system (every answer checked against what that
// file system holds at the time), over a recording one for the plain forwarding, and over the
// object-store client against the fake object store.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/zebfs/stat-cache.h"
#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "tests/connector/zebfs/zebfs_test_util.h"
#include "tests/runtime/fs/fs_test_util.h"
#include "tests/support/vcpu_fixture.h"

namespace stat_cache_test {

namespace {

using FileSystem::StatCache;
using FileSystem::StatDir;
using FileSystem::StatDirEntry;
using zelkor::fs::IFile;
using zelkor::fs::IFileSystem;
using StatBuf = struct stat;

// A directory stream that is not a listing of the object store.
class PlainDir final : public zelkor::fs::DIR {
public:
    explicit PlainDir(std::vector<std::string> names) {
        for (auto& n : names) {
            struct dirent d {};
            snprintf(d.d_name, sizeof(d.d_name), "%s", n.c_str());
            d.d_type = DT_REG;
            entries_.push_back(d);
        }
    }
    int closedir() override { return 0; }
    struct dirent* get() override { return loc_ < entries_.size() ? &entries_[loc_] : nullptr; }
    int next() override { return ++loc_ < entries_.size() ? 1 : 0; }
    void rewinddir() override { loc_ = 0; }
    void seekdir(long loc) override { loc_ = size_t(loc); }
    long telldir() override { return long(loc_); }

private:
    std::vector<struct dirent> entries_;
    size_t loc_ = 0;
};

class MemFS;

// A file of MemFS: writes (at the end for the forms without an offset), fallocate and ftruncate
// change the size there; close, fsync, fdatasync and ftruncate answer `ret` with `err`, as
// scripted by the file system.
class MemFile final : public zktest::RecordingFile {
public:
    MemFile(MemFS* fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    // Commits the size scripted by the file system, as an unclosed file of the object store
    // completes its upload when it is deleted.
    ~MemFile() override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override {
        return pwrite(nullptr, total(iov, iovcnt), offset);
    }
    ssize_t write(const void* buf, size_t count) override { return pwrite(buf, count, end()); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override { return pwrite(nullptr, total(iov, iovcnt), end()); }
    int fallocate(int, off_t offset, off_t len) override { return pwrite(nullptr, size_t(len), offset) < 0 ? -1 : 0; }
    int ftruncate(off_t length) override;

private:
    static size_t total(const struct iovec* iov, int iovcnt) {
        size_t n = 0;
        for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
        return n;
    }
    off_t end();

    MemFS* fs_;
    std::string path_;
};

// An in-memory tree of stat records that counts the calls it receives. Every change moves the
// changed record's ctime, so that a stale cached copy shows. `during` runs inside a changing call,
// before the change lands (as a stat of another coroutine would while the request is under way).
// Thread-safe.
class MemFS final : public IFileSystem {
public:
    ~MemFS() override {
        if (deleted) ++*deleted;
    }

    void add(const std::string& path, off_t size, mode_t mode = S_IFREG | 0644) {
        std::lock_guard<std::mutex> g(mu_);
        StatBuf st{};
        st.st_mode = mode;
        st.st_size = size;
        st.st_nlink = 1;
        st.st_ino = ++next_ino_;
        st.st_uid = 1000;
        st.st_blksize = 4096;
        st.st_atim = {1700000001, 11};
        st.st_mtim = {1700000002, 22};
        st.st_ctim = {1700000003, 33};
        files_[path] = st;
    }
    bool exists(const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        return files_.count(path) != 0;
    }
    StatBuf truth(const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        return files_.at(path);
    }
    void set(const std::string& path, const StatBuf& st) {
        std::lock_guard<std::mutex> g(mu_);
        files_[path] = st;
    }
    int stats(const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        return stat_calls_[path];
    }
    int total_stats() {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto& [p, c] : stat_calls_) n += c;
        return n;
    }
    int lstats() {
        std::lock_guard<std::mutex> g(mu_);
        return lstat_calls_;
    }

    // The result of the next file operations of MemFile (close, fsync, fdatasync, ftruncate).
    int file_ret = 0;
    int file_err = 0;
    // Run by every changing call before its change (null: nothing).
    std::function<void()> during;
    // Run once by the next stat or opendir after its answer is taken and before it returns (as
    // a change that lands while the reply is on its way back); null: nothing.
    std::function<void()> answered;
    // opendir answers with a PlainDir instead of a listing.
    bool plain_dirs = false;
    int* deleted = nullptr;
    // The size a MemFile leaves its path at when it is deleted; -1: none.
    off_t size_on_delete = -1;

    IFile* open(const char* path, int flags) override { return open(path, flags, 0); }
    IFile* open(const char* path, int flags, mode_t) override {
        if ((flags & O_ACCMODE) != O_RDONLY) run_during();
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) {
            if (!(flags & O_CREAT)) return fail_ptr(ENOENT);
            StatBuf st{};
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_ino = ++next_ino_;
            it = files_.emplace(path, st).first;
        }
        if (flags & O_TRUNC) touch(it->second, [](StatBuf& st) { st.st_size = 0; });
        auto* f = new MemFile(this, path);
        f->ret = file_ret;
        f->err = file_err;
        return f;
    }
    IFile* creat(const char* path, mode_t mode) override { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
    int mkdir(const char* path, mode_t) override {
        std::lock_guard<std::mutex> g(mu_);
        if (files_.count(path)) return fail(EEXIST);
        StatBuf st{};
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
        files_[path] = st;
        return 0;
    }
    int rmdir(const char* path) override { return erase(path, true); }
    int unlink(const char* path) override { return erase(path, false); }
    int symlink(const char*, const char*) override { return fail(ENOSYS); }
    ssize_t readlink(const char*, char*, size_t) override { return fail(ENOSYS); }
    int link(const char* o, const char* n) override {
        run_during();
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(o);
        if (it == files_.end()) return fail(ENOENT);
        if (files_.count(n)) return fail(EEXIST);
        touch(it->second, [](StatBuf& st) { st.st_nlink++; });
        files_[n] = it->second;
        return 0;
    }
    int rename(const char* o, const char* n) override {
        run_during();
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(o);
        if (it == files_.end()) return fail(ENOENT);
        StatBuf st = it->second;
        files_.erase(it);
        files_[n] = st;
        return 0;
    }
    int chmod(const char* path, mode_t mode) override {
        return change(path, [mode](StatBuf& st) { st.st_mode = (st.st_mode & S_IFMT) | mode; });
    }
    int chown(const char* path, uid_t o, gid_t gr) override {
        return change(path, [o, gr](StatBuf& st) {
            st.st_uid = o;
            st.st_gid = gr;
        });
    }
    int lchown(const char* path, uid_t o, gid_t gr) override { return chown(path, o, gr); }
    int statfs(const char*, struct statfs*) override { return fail(ENOSYS); }
    int statvfs(const char*, struct statvfs*) override { return fail(ENOSYS); }
    int stat(const char* path, StatBuf* buf) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            stat_calls_[path ? path : "<null>"]++;
            if (!path || !buf) return fail(EFAULT);
            auto it = files_.find(path);
            if (it == files_.end()) return fail(ENOENT);
            *buf = it->second;
        }
        run_answered();
        return 0;
    }
    int lstat(const char*, StatBuf*) override {
        std::lock_guard<std::mutex> g(mu_);
        lstat_calls_++;
        return fail(ENOSYS);
    }
    int access(const char* path, int) override { return exists(path) ? 0 : fail(ENOENT); }
    int truncate(const char* path, off_t len) override {
        return change(path, [len](StatBuf& st) { st.st_size = len; });
    }
    int utime(const char* path, const struct utimbuf* t) override {
        return change(path, [t](StatBuf& st) {
            st.st_atim = {t->actime, 0};
            st.st_mtim = {t->modtime, 0};
        });
    }
    int utimes(const char* path, const struct timeval t[2]) override {
        return change(path, [t](StatBuf& st) {
            st.st_atim = {t[0].tv_sec, t[0].tv_usec * 1000};
            st.st_mtim = {t[1].tv_sec, t[1].tv_usec * 1000};
        });
    }
    int lutimes(const char* path, const struct timeval t[2]) override { return utimes(path, t); }
    int mknod(const char*, mode_t, dev_t) override { return fail(ENOSYS); }
    int sync() override { return 0; }
    zelkor::fs::DIR* opendir(const char* path) override {
        zelkor::fs::DIR* d = list(path);
        run_answered();
        return d;
    }
    zelkor::fs::DIR* list(const char* path) {
        std::lock_guard<std::mutex> g(mu_);
        std::string dir = path;
        if (dir.back() != '/') dir.push_back('/');
        std::vector<StatDirEntry> entries;
        entries.emplace_back(0, 1, 0, 0, 0, DT_DIR, ".");
        entries.emplace_back(0, 1, 0, 0, 0, DT_DIR, "..");
        std::vector<std::string> names{".", ".."};
        for (auto& [p, st] : files_) {
            if (p.compare(0, dir.size(), dir) != 0 || p.size() == dir.size()) continue;
            std::string name = p.substr(dir.size());
            if (name.find('/') != std::string::npos) continue;
            names.push_back(name);
            entries.emplace_back(st.st_size, uint32_t(st.st_nlink), int32_t(st.st_mtim.tv_sec),
                                 int32_t(st.st_mtim.tv_sec), st.st_ino, S_ISDIR(st.st_mode) ? DT_DIR : DT_REG, name);
        }
        if (plain_dirs) return new PlainDir(names);
        return new StatDir(std::move(entries));
    }

    // A change made by MemFile.
    void file_change(const std::string& path, const std::function<void(StatBuf&)>& f) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(path);
        if (it != files_.end()) touch(it->second, f);
    }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
    static IFile* fail_ptr(int e) {
        errno = e;
        return nullptr;
    }
    void run_during() {
        if (during) during();
    }
    void run_answered() {
        std::function<void()> f = std::move(answered);
        answered = nullptr;
        if (f) f();
    }
    // Applies f and moves ctime on; mu_ held.
    void touch(StatBuf& st, const std::function<void(StatBuf&)>& f) {
        f(st);
        st.st_ctim.tv_sec += 1000;
    }
    int change(const char* path, const std::function<void(StatBuf&)>& f) {
        run_during();
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) return fail(ENOENT);
        touch(it->second, f);
        return 0;
    }
    int erase(const char* path, bool dir) {
        run_during();
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) return fail(ENOENT);
        if (S_ISDIR(it->second.st_mode) != dir) return fail(dir ? ENOTDIR : EISDIR);
        files_.erase(it);
        return 0;
    }

    std::mutex mu_;
    std::map<std::string, StatBuf> files_;
    std::map<std::string, int> stat_calls_;
    int lstat_calls_ = 0;
    ino_t next_ino_ = 100;
};

ssize_t MemFile::pwrite(const void*, size_t count, off_t offset) {
    fs_->file_change(path_, [&](StatBuf& st) {
        if (off_t(offset + count) > st.st_size) st.st_size = off_t(offset + count);
    });
    return ssize_t(count);
}

MemFile::~MemFile() {
    off_t size = fs_->size_on_delete;
    if (size >= 0) fs_->file_change(path_, [size](StatBuf& st) { st.st_size = size; });
}

off_t MemFile::end() { return fs_->exists(path_) ? fs_->truth(path_).st_size : 0; }

int MemFile::ftruncate(off_t length) {
    int rc = int(rec("ftruncate", length));
    if (rc == 0) fs_->file_change(path_, [&](StatBuf& st) { st.st_size = length; });
    return rc;
}

// The seven fields the cache keeps.
void expect_cached_fields(const StatBuf& want, const StatBuf& got) {
    EXPECT_EQ(want.st_ino, got.st_ino);
    EXPECT_EQ(want.st_nlink, got.st_nlink);
    EXPECT_EQ(want.st_mode, got.st_mode);
    EXPECT_EQ(want.st_size, got.st_size);
    EXPECT_EQ(want.st_atim.tv_sec, got.st_atim.tv_sec);
    EXPECT_EQ(want.st_atim.tv_nsec, got.st_atim.tv_nsec);
    EXPECT_EQ(want.st_mtim.tv_sec, got.st_mtim.tv_sec);
    EXPECT_EQ(want.st_mtim.tv_nsec, got.st_mtim.tv_nsec);
    EXPECT_EQ(want.st_ctim.tv_sec, got.st_ctim.tv_sec);
    EXPECT_EQ(want.st_ctim.tv_nsec, got.st_ctim.tv_nsec);
}

class StatCacheTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        zktest::VcpuTest::SetUp();
        fresh();
    }
    void TearDown() override {
        close_cache();
        zktest::VcpuTest::TearDown();
    }
    // A new cache over a new tree: "/d/a" (10 bytes), "/d/b" (20 bytes), the directory "/d/e".
    void fresh() {
        close_cache();
        deleted_ = 0;
        mem_ = new MemFS;
        mem_->deleted = &deleted_;
        mem_->add("/d/a", 10);
        mem_->add("/d/b", 20);
        mem_->mkdir("/d/e", 0755);
        cfs_.reset(new_stat_cache_fs(mem_, 60'000));
        ASSERT_TRUE(cfs_);
    }
    void close_cache() {
        if (!cfs_) return;
        cfs_.reset();
        EXPECT_EQ(1, deleted_) << "the cache deletes the file system it wraps";
    }
    FileSystem::StatCacheFS* cache_fs() { return static_cast<FileSystem::StatCacheFS*>(cfs_.get()); }
    // A stat through the cache; the wrapped file system's calls for the path are counted.
    int cstat(const std::string& path, StatBuf* st) {
        StatBuf tmp;
        return cfs_->stat(path.c_str(), st ? st : &tmp);
    }

    MemFS* mem_ = nullptr;
    int deleted_ = 0;
    std::unique_ptr<IFileSystem> cfs_;
};

TEST_F(StatCacheTest, HitsNeverReachTheWrappedFileSystem) {
    // A record whose fields all differ, past 2038 and with nanoseconds, so that no field is
    // cut or mixed up on the way through the cache.
    StatBuf rec = mem_->truth("/d/a");
    rec.st_atim = {int64_t(INT32_MAX) + 5, 111};
    rec.st_mtim = {int64_t(INT32_MAX) + 6, 222};
    rec.st_ctim = {int64_t(INT32_MAX) + 7, 333};
    rec.st_nlink = (nlink_t(1) << 33) + 3;
    mem_->set("/d/a", rec);

    StatBuf st;
    ASSERT_EQ(0, cstat("/d/a", &st));
    EXPECT_EQ(1, mem_->stats("/d/a"));
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        StatBuf hit;
        memset(&hit, 0x5a, sizeof(hit));
        ASSERT_EQ(0, i % 2 ? cfs_->lstat("/d/a", &hit) : cstat("/d/a", &hit));
        expect_cached_fields(rec, hit);
        // What the cache does not keep stays as the caller had it.
        StatBuf marker;
        memset(&marker, 0x5a, sizeof(marker));
        EXPECT_EQ(marker.st_dev, hit.st_dev);
        EXPECT_EQ(marker.st_uid, hit.st_uid);
        EXPECT_EQ(marker.st_gid, hit.st_gid);
        EXPECT_EQ(marker.st_rdev, hit.st_rdev);
        EXPECT_EQ(marker.st_blksize, hit.st_blksize);
        EXPECT_EQ(marker.st_blocks, hit.st_blocks);
    }
    EXPECT_EQ(1, mem_->total_stats());
    EXPECT_EQ(0, mem_->lstats()) << "lstat is answered by the wrapped stat";

    // Keys are the paths as given: "d/a" is not the cached "/d/a".
    EXPECT_EQ(-1, cstat("d/a", &st));
    EXPECT_EQ(1, mem_->stats("d/a"));

    // An lstat miss goes to the wrapped stat and fills the entry for stat.
    ASSERT_EQ(0, cfs_->lstat("/d/b", &st));
    ASSERT_EQ(0, cstat("/d/b", &st));
    EXPECT_EQ(1, mem_->stats("/d/b"));
    EXPECT_EQ(0, mem_->lstats());
}

TEST_F(StatCacheTest, WhatIsNeverCached) {
    struct {
        const char* path;
        bool null_buf;
        int err;
        const char* why;
    } cases[] = {
        {"", false, ENOENT, "the empty path bypasses the cache"},
        {"/d/a", true, EFAULT, "a null buffer skips the lookup and is forwarded"},
        {"/d/none", false, ENOENT, "a failed stat fills nothing"},
        {nullptr, false, EFAULT, "no path at all is forwarded as it is"},
    };
    StatBuf st;
    ASSERT_EQ(0, cstat("/d/a", &st));  // "/d/a" is cached: the null buffer must still go below
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string counted = c.path ? c.path : "<null>";
        int before = mem_->stats(counted);
        for (int i = 0; i < 2; i++) {
            errno = 0;
            EXPECT_EQ(-1, cfs_->stat(c.path, c.null_buf ? nullptr : &st));
            EXPECT_EQ(c.err, errno);
        }
        EXPECT_EQ(before + 2, mem_->stats(counted));
    }
    // The empty path is cached neither on success.
    mem_->add("", 1);
    ASSERT_EQ(0, cstat("", &st));
    ASSERT_EQ(0, cstat("", &st));
    EXPECT_EQ(4, mem_->stats(""));
}

// Each change through the cache: afterwards every path answers what the wrapped file system
// holds, and the paths the change did not touch are still hits.
TEST_F(StatCacheTest, InvalidationTable) {
    struct timeval tv[2] = {{1800000000, 5}, {1800000001, 7}};
    struct utimbuf ub = {1800000002, 1800000003};
    struct Case {
        const char* name;
        std::function<int(IFileSystem*)> op;
        std::set<std::string> refetched;  // of "/d/a", "/d/b", "/d/e", "/d/c"
        const char* why;
    } cases[] = {
        {"unlink", [](IFileSystem* f) { return f->unlink("/d/a"); }, {"/d/a"}, "the path is gone"},
        {"rename", [](IFileSystem* f) { return f->rename("/d/a", "/d/b"); }, {"/d/a", "/d/b"},
         "the target's old entry would stay stale"},
        {"rmdir", [](IFileSystem* f) { return f->rmdir("/d/e"); }, {"/d/e"}, "the directory is gone"},
        {"truncate", [](IFileSystem* f) { return f->truncate("/d/a", 7); }, {"/d/a"}, "the size moved"},
        {"chmod", [](IFileSystem* f) { return f->chmod("/d/a", 0600); }, {"/d/a"}, "the mode moved"},
        {"chown", [](IFileSystem* f) { return f->chown("/d/a", 1, 2); }, {"/d/a"}, "ctime moved"},
        {"lchown", [](IFileSystem* f) { return f->lchown("/d/a", 1, 2); }, {"/d/a"}, "ctime moved"},
        {"utime", [&](IFileSystem* f) { return f->utime("/d/a", &ub); }, {"/d/a"}, "the times moved"},
        {"utimes", [&](IFileSystem* f) { return f->utimes("/d/a", tv); }, {"/d/a"}, "the times moved"},
        {"lutimes", [&](IFileSystem* f) { return f->lutimes("/d/a", tv); }, {"/d/a"}, "the times moved"},
        {"link", [](IFileSystem* f) { return f->link("/d/a", "/d/c"); }, {"/d/a", "/d/c"},
         "the link count of the old path moved"},
        {"creat",
         [](IFileSystem* f) {
             std::unique_ptr<IFile> file(f->creat("/d/a", 0644));
             return file ? 0 : -1;
         },
         {"/d/a"}, "creat empties the file"},
        {"open O_TRUNC",
         [](IFileSystem* f) {
             std::unique_ptr<IFile> file(f->open("/d/a", O_WRONLY | O_TRUNC));
             return file ? 0 : -1;
         },
         {"/d/a"}, "the open itself emptied it"},
        {"open O_RDONLY + close",
         [](IFileSystem* f) {
             std::unique_ptr<IFile> file(f->open("/d/a", O_RDONLY));
             return file ? file->close() : -1;
         },
         {}, "reading changes nothing"},
        {"access", [](IFileSystem* f) { return f->access("/d/a", F_OK); }, {}, "forwarded, changes nothing"},
        {"mkdir", [](IFileSystem* f) { return f->mkdir("/d/f", 0755); }, {}, "forwarded, changes nothing"},
        {"unlink of a missing path", [](IFileSystem* f) { return f->unlink("/d/none") == -1 ? 0 : -1; }, {},
         "a failure leaves the others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::vector<std::string> paths = {"/d/a", "/d/b", "/d/e"};
        StatBuf st;
        for (auto& p : paths) ASSERT_EQ(0, cstat(p, &st));
        ASSERT_EQ(-1, cstat("/d/c", &st));
        ASSERT_EQ(0, c.op(cfs_.get())) << c.why;
        for (auto& p : {"/d/a", "/d/b", "/d/e", "/d/c"}) {
            SCOPED_TRACE(p);
            int before = mem_->stats(p);
            StatBuf got{};
            int rc = cstat(p, &got);
            bool refetched = mem_->stats(p) != before;
            if (p == std::string("/d/c")) {
                EXPECT_TRUE(refetched) << "a failed stat is never cached";
            } else {
                EXPECT_EQ(c.refetched.count(p) != 0, refetched) << c.why;
            }
            if (mem_->exists(p)) {
                ASSERT_EQ(0, rc);
                expect_cached_fields(mem_->truth(p), got);
            } else {
                EXPECT_EQ(-1, rc);
            }
        }
    }
}

// A stat that runs while a change is under way refills the entry with the old fields; the
// entry is dropped again once the change succeeded.
TEST_F(StatCacheTest, StatDuringAChangeLeavesNoStaleEntry) {
    struct {
        const char* name;
        std::function<int(IFileSystem*)> op;
        std::string path;
    } cases[] = {
        {"unlink", [](IFileSystem* f) { return f->unlink("/d/a"); }, "/d/a"},
        {"rename target", [](IFileSystem* f) { return f->rename("/d/a", "/d/b"); }, "/d/b"},
        {"rename source", [](IFileSystem* f) { return f->rename("/d/a", "/d/b"); }, "/d/a"},
        {"truncate", [](IFileSystem* f) { return f->truncate("/d/a", 1); }, "/d/a"},
        {"open O_TRUNC",
         [](IFileSystem* f) {
             std::unique_ptr<IFile> file(f->open("/d/a", O_RDWR | O_TRUNC));
             return file ? 0 : -1;
         },
         "/d/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        IFileSystem* cfs = cfs_.get();
        std::string path = c.path;
        int refills = 0;
        mem_->during = [&] {
            StatBuf st;
            refills += cfs->stat(path.c_str(), &st) == 0;
        };
        ASSERT_EQ(0, c.op(cfs));
        mem_->during = nullptr;
        EXPECT_EQ(1, refills) << "the stat in between found the old path";
        StatBuf got{};
        if (mem_->exists(path)) {
            ASSERT_EQ(0, cstat(path, &got));
            expect_cached_fields(mem_->truth(path), got);
        } else {
            errno = 0;
            EXPECT_EQ(-1, cstat(path, &got));
            EXPECT_EQ(ENOENT, errno);
        }
    }
}

// A change that lands while a stat's (or a listing's) answer is on its way back, and completes
// before that answer is cached: the old fields must not outlive the change in the cache.
TEST_F(StatCacheTest, AnAnswerOvertakenByAChangeIsNotCached) {
    struct {
        const char* name;
        std::function<int(IFileSystem*)> op;
    } changes[] = {
        {"unlink", [](IFileSystem* f) { return f->unlink("/d/a"); }},
        {"rename away", [](IFileSystem* f) { return f->rename("/d/a", "/d/x"); }},
        {"rename onto", [](IFileSystem* f) { return f->rename("/d/b", "/d/a"); }},
        {"truncate", [](IFileSystem* f) { return f->truncate("/d/a", 1); }},
        {"written and closed",
         [](IFileSystem* f) {
             std::unique_ptr<IFile> file(f->open("/d/a", O_WRONLY));
             if (!file || file->pwrite("0123456789abcdef", 16, 0) != 16) return -1;
             return file->close();
         }},
    };
    struct {
        const char* name;
        std::function<void(IFileSystem*)> ask;
    } askers[] = {
        {"stat",
         [](IFileSystem* f) {
             StatBuf st;
             EXPECT_EQ(0, f->stat("/d/a", &st)) << "answered before the change";
         }},
        {"opendir",
         [](IFileSystem* f) {
             std::unique_ptr<zelkor::fs::DIR> d(f->opendir("/d"));
             EXPECT_TRUE(d);
         }},
    };
    for (const auto& a : askers) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(a.name) + " overtaken by " + c.name);
            fresh();
            IFileSystem* cfs = cfs_.get();
            int rc = -1;
            mem_->answered = [&] { rc = c.op(cfs); };
            a.ask(cfs);
            ASSERT_EQ(0, rc) << "the change ran in between";
            StatBuf got{};
            if (mem_->exists("/d/a")) {
                ASSERT_EQ(0, cstat("/d/a", &got));
                expect_cached_fields(mem_->truth("/d/a"), got);
            } else {
                errno = 0;
                EXPECT_EQ(-1, cstat("/d/a", &got));
                EXPECT_EQ(ENOENT, errno);
            }
        }
    }

    // A change of another path leaves the answer cached: only drops of the path (or of the one
    // path in DROP_STRIPES that shares its count) hold a fill back.
    fresh();
    ASSERT_NE(FileSystem::StatCache::stripe("/d/a"), FileSystem::StatCache::stripe("/d/b"));
    IFileSystem* cfs = cfs_.get();
    mem_->answered = [&] { EXPECT_EQ(0, cfs->unlink("/d/b")); };
    StatBuf st;
    ASSERT_EQ(0, cstat("/d/a", &st));
    ASSERT_EQ(1, mem_->stats("/d/a"));
    ASSERT_EQ(0, cstat("/d/a", &st));
    EXPECT_EQ(1, mem_->stats("/d/a")) << "a hit";
}

// Each write through a file of the cache changes the size at once (on the object store, a put
// replaces the object with each write): a stat made while the file is open, before the write,
// must not answer for the path after it.
TEST_F(StatCacheTest, WritesThroughAFileDropTheEntry) {
    char data[16] = "0123456789abcde";
    struct iovec iov[2] = {{data, 6}, {data + 6, 10}};
    struct {
        const char* name;
        std::function<int64_t(IFile*)> write;
    } writes[] = {
        {"write", [&](IFile* f) { return f->write(data, 16); }},
        {"writev", [&](IFile* f) { return f->writev(iov, 2); }},
        {"writev_modifiable", [&](IFile* f) { return f->writev_modifiable(iov, 2); }},
        {"pwrite", [&](IFile* f) { return f->pwrite(data, 16, 0); }},
        {"pwritev", [&](IFile* f) { return f->pwritev(iov, 2, 0); }},
        {"pwritev_modifiable", [&](IFile* f) { return f->pwritev_modifiable(iov, 2, 0); }},
        {"pwritev2", [&](IFile* f) { return f->pwritev2(iov, 2, 0, 0); }},
        {"pwritev2_modifiable", [&](IFile* f) { return f->pwritev2_modifiable(iov, 2, 0, 0); }},
        {"fallocate", [&](IFile* f) { return f->fallocate(0, 0, 16) == 0 ? 16 : -1; }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        fresh();
        std::unique_ptr<IFile> f(cfs_->open("/d/a", O_WRONLY));
        ASSERT_TRUE(f);
        StatBuf st;
        ASSERT_EQ(0, cstat("/d/a", &st));
        ASSERT_EQ(10, st.st_size);
        ASSERT_EQ(16, w.write(f.get()));
        ASSERT_EQ(0, cstat("/d/a", &st));
        EXPECT_NE(10, st.st_size);
        expect_cached_fields(mem_->truth("/d/a"), st);
    }
}

// A file opened for writing and deleted unclosed may change its path as it goes (the object
// store completes an unclosed upload then): a stat made while it was open must not outlive it.
TEST_F(StatCacheTest, DeletingAnUnclosedFileDropsItsEntry) {
    for (int flags : {O_WRONLY, O_RDONLY}) {
        SCOPED_TRACE(flags);
        fresh();
        mem_->size_on_delete = 77;
        std::unique_ptr<IFile> f(cfs_->open("/d/a", flags));
        ASSERT_TRUE(f);
        StatBuf st;
        ASSERT_EQ(0, cstat("/d/a", &st));
        ASSERT_EQ(10, st.st_size);
        f.reset();
        ASSERT_EQ(0, cstat("/d/a", &st));
        if (flags == O_WRONLY) {
            EXPECT_EQ(77, st.st_size);
            expect_cached_fields(mem_->truth("/d/a"), st);
        } else {
            EXPECT_EQ(1, mem_->stats("/d/a")) << "a read-only file drops nothing";
        }
    }
}

TEST_F(StatCacheTest, FilesOpenedForWritingDropTheirEntry) {
    struct {
        const char* op;
        int flags;
        int ret, err;  // of the wrapped file operation
        bool refetched;
        const char* why;
    } cases[] = {
        {"close", O_WRONLY, 0, 0, true, "written: the size moved"},
        {"close", O_RDWR, 0, 0, true, "read and written"},
        {"close", O_RDONLY, 0, 0, false, "a read-only file changes nothing"},
        {"close", O_WRONLY, -1, EIO, false, "a failed close drops nothing"},
        {"fsync", O_WRONLY, 0, 0, true, "written and synced"},
        {"fsync", O_RDONLY, 0, 0, false, "read-only"},
        {"fdatasync", O_WRONLY, 0, 0, true, "written and synced"},
        {"fdatasync", O_WRONLY, -1, EIO, false, "failed"},
        {"ftruncate", O_WRONLY, 0, 0, true, "resized"},
        {"ftruncate", O_WRONLY, -1, EFBIG, false, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + ": " + c.why);
        fresh();
        mem_->file_ret = c.ret;
        mem_->file_err = c.err;
        StatBuf st;
        std::unique_ptr<IFile> f(cfs_->open("/d/a", c.flags));
        ASSERT_TRUE(f);
        if (c.flags != O_RDONLY) {
            ASSERT_EQ(3, f->pwrite("xyz", 3, 40));
        }
        // A stat made while the file is open fills the entry (with the size written so far).
        ASSERT_EQ(0, cstat("/d/a", &st));
        int before = mem_->stats("/d/a");
        errno = 0;
        std::string op = c.op;
        int rc = op == "close"       ? f->close()
                 : op == "fsync"     ? f->fsync()
                 : op == "fdatasync" ? f->fdatasync()
                                     : f->ftruncate(5);
        EXPECT_EQ(c.ret, rc);
        if (c.ret != 0) {
            EXPECT_EQ(c.err, errno);
        }
        ASSERT_EQ(0, cstat("/d/a", &st));
        EXPECT_EQ(c.refetched, mem_->stats("/d/a") != before);
        if (c.refetched) expect_cached_fields(mem_->truth("/d/a"), st);
        f.reset();
    }
}

TEST_F(StatCacheTest, OpendirFillsTheEntriesOfAListing) {
    for (const char* dir : {"/d", "/d/"}) {
        SCOPED_TRACE(dir);
        fresh();
        mem_->add("/d/sub", 0, S_IFDIR | 0755);
        mem_->add("/d/sub/deep", 3);
        StatBuf a = mem_->truth("/d/a");
        std::unique_ptr<zelkor::fs::DIR> d(cfs_->opendir(dir));
        ASSERT_TRUE(d);
        // Handed back from the start, every entry there.
        std::vector<std::string> names;
        while (struct dirent* e = d->readdir()) names.push_back(e->d_name);
        EXPECT_EQ((std::vector<std::string>{".", "..", "a", "b", "e", "sub"}), names);

        StatBuf st;
        memset(&st, 0, sizeof(st));
        ASSERT_EQ(0, cstat("/d/a", &st));
        EXPECT_EQ(S_IFREG | 0644, st.st_mode);  // 33188
        EXPECT_EQ(33188u, st.st_mode);
        EXPECT_EQ(a.st_size, st.st_size);
        EXPECT_EQ(a.st_ino, st.st_ino);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(a.st_mtim.tv_sec, st.st_mtim.tv_sec);
        EXPECT_EQ(a.st_mtim.tv_sec, st.st_atim.tv_sec) << "a listing knows only the modification time";
        EXPECT_EQ(a.st_mtim.tv_sec, st.st_ctim.tv_sec);
        ASSERT_EQ(0, cstat("/d/sub", &st));
        EXPECT_EQ(16877u, st.st_mode);
        ASSERT_EQ(0, cstat("/d/e", &st));
        EXPECT_EQ(16877u, st.st_mode);
        ASSERT_EQ(0, cstat("/d/b", &st));
        EXPECT_EQ(20, st.st_size);
        EXPECT_EQ(0, mem_->total_stats()) << "every child was a hit";
        // Neither "." nor ".." nor anything below a child was cached; nor the keys as
        // written another way.
        for (const char* p : {"/d/.", "/d/..", "/d//a", "d/a", "/d/sub/deep"}) {
            SCOPED_TRACE(p);
            cstat(p, &st);
            EXPECT_EQ(1, mem_->stats(p));
        }
        d.reset();
    }
}

TEST_F(StatCacheTest, OpendirLeavesOtherStreamsAndFailuresAlone) {
    mem_->plain_dirs = true;
    std::unique_ptr<zelkor::fs::DIR> d(cfs_->opendir("/d"));
    ASSERT_TRUE(d);
    std::vector<std::string> names;
    while (struct dirent* e = d->readdir()) names.push_back(e->d_name);
    EXPECT_EQ((std::vector<std::string>{".", "..", "a", "b", "e"}), names);
    EXPECT_EQ(0u, cache_fs()->cache()->size());
    StatBuf st;
    ASSERT_EQ(0, cstat("/d/a", &st));
    EXPECT_EQ(1, mem_->stats("/d/a"));

    // A listing already read part-way fills from its position on.
    std::vector<StatDirEntry> entries;
    entries.emplace_back(1, 1, 5, 5, 0, DT_REG, "x");
    entries.emplace_back(2, 1, 6, 6, 0, DT_REG, "y");
    StatDir listing(std::move(entries));
    listing.seekdir(1);
    zktest::RecordingFS rec;
    rec.ret = reinterpret_cast<int64_t>(static_cast<zelkor::fs::DIR*>(&listing));
    std::unique_ptr<IFileSystem> over(new_stat_cache_fs(new zktest::RecordingFSNoXAttr(&rec), 60'000));
    ASSERT_TRUE(over);
    ASSERT_EQ(&listing, over->opendir("/z"));
    EXPECT_EQ(0, listing.telldir()) << "handed back rewound";
    auto* cache = static_cast<FileSystem::StatCacheFS*>(over.get())->cache();
    EXPECT_TRUE(cache->lookup("/z/y", &st));
    EXPECT_EQ(2, st.st_size);
    EXPECT_FALSE(cache->lookup("/z/x", &st));

    // A failed opendir comes back with its errno.
    rec.ret = 0;
    rec.err = EIO;
    errno = 0;
    EXPECT_EQ(nullptr, over->opendir("/z"));
    EXPECT_EQ(EIO, errno);
}

// Operations that neither read nor change a stat reach the wrapped file system with their
// arguments, and come back with its result and errno.
TEST_F(StatCacheTest, ForwardingIsUnchanged) {
    zktest::RecordingFS rec;
    std::unique_ptr<IFileSystem> fs(new_stat_cache_fs(new zktest::RecordingFSNoXAttr(&rec), 60'000));
    ASSERT_TRUE(fs);
    rec.ret = -1;
    rec.err = EROFS;
    char buf[8];
    struct statfs sfs;
    struct statvfs svfs;
    StatBuf st;
    struct {
        std::function<int64_t()> call;
        zktest::Call want;
    } cases[] = {
        {[&] { return fs->mkdir("/m", 0700); }, {"mkdir", {"/m", "448"}}},
        {[&] { return fs->symlink("/t", "/l"); }, {"symlink", {"/t", "/l"}}},
        {[&] { return fs->readlink("/l", buf, 8); }, {"readlink", {"/l", zktest::arg(buf), "8"}}},
        {[&] { return fs->statfs("/s", &sfs); }, {"statfs", {"/s", zktest::arg(&sfs)}}},
        {[&] { return fs->statvfs("/s", &svfs); }, {"statvfs", {"/s", zktest::arg(&svfs)}}},
        {[&] { return fs->access("/a", R_OK); }, {"access", {"/a", "4"}}},
        {[&] { return fs->mknod("/n", S_IFIFO, 0); }, {"mknod", {"/n", std::to_string(S_IFIFO), "0"}}},
        {[&] { return fs->sync(); }, {"sync", {}}},
        {[&] { return fs->lstat("/x", &st); }, {"stat", {"/x", zktest::arg(&st)}}},
        // The two-argument open is the three-argument one with mode 0; the recorder answers
        // null for a result of 0.
        {[&] {
             rec.ret = 0;
             IFile* f = fs->open("/o", O_RDONLY);
             rec.ret = -1;
             return f ? 0 : -1;
         },
         {"open3", {"/o", "0", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.want));
        rec.calls.clear();
        errno = 0;
        EXPECT_EQ(-1, c.call());
        EXPECT_EQ(EROFS, errno);
        ASSERT_EQ(1u, rec.calls.size());
        EXPECT_EQ(c.want, rec.calls[0]);
    }
    rec.calls.clear();
    errno = 0;
    EXPECT_EQ(nullptr, fs->native_handle());
    EXPECT_EQ(ENOSYS, errno);
    EXPECT_TRUE(rec.calls.empty()) << "the wrapped object is not handed out";
}

TEST_F(StatCacheTest, FactoryErrors) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(nullptr, new_stat_cache_fs(nullptr, 1000));
    EXPECT_EQ(EINVAL, errno);
    int deleted = 0;
    auto* mem = new MemFS;
    mem->deleted = &deleted;
    int err = 0;
    IFileSystem* got = reinterpret_cast<IFileSystem*>(1);
    std::thread([&] {
        errno = 0;
        got = new_stat_cache_fs(mem, 1000);
        err = errno;
    }).join();
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(ENOSYS, err);
    EXPECT_EQ(0, deleted) << "the caller keeps a file system that was not taken over";
    delete mem;
    EXPECT_EQ(2, log.count("new_stat_cache_fs"));
}

TEST_F(StatCacheTest, ExpiryZeroEndsEachEntryAtTheNextSweep) {
    for (uint64_t expire_ms : {uint64_t(0), uint64_t(60'000)}) {
        SCOPED_TRACE(expire_ms);
        auto* mem = new MemFS;
        mem->add("/p", 1);
        std::unique_ptr<IFileSystem> fs(new_stat_cache_fs(mem, expire_ms));
        auto* cache = static_cast<FileSystem::StatCacheFS*>(fs.get())->cache();
        StatBuf st;
        ASSERT_EQ(0, fs->stat("/p", &st));
        if (expire_ms == 0) {
            // The sweep, every millisecond, takes it without any further call.
            ASSERT_TRUE(zktest::run_until([&] { return cache->size() == 0; }));
            ASSERT_EQ(0, fs->stat("/p", &st));
            EXPECT_EQ(2, mem->stats("/p"));
        } else {
            // Several sweeps pass; the entry stays a hit.
            zelkor::thread_usleep(zelkor::deadline_after(5000));
            ASSERT_EQ(0, fs->stat("/p", &st));
            EXPECT_EQ(1, mem->stats("/p"));
            EXPECT_EQ(1u, cache->size());
        }
    }
}

TEST_F(StatCacheTest, AnEntryInUseSurvivesSweeps) {
    StatCache cache(0);
    StatBuf st{};
    st.st_size = 42;
    cache.fill("k", st, cache.drops("k"));
    {
        StatCache::Entry held(&cache, "k");
        ASSERT_TRUE(held.present());
        zelkor::thread_usleep(zelkor::deadline_after(5000));  // about five sweeps
        EXPECT_EQ(1u, cache.size());
        StatBuf got{};
        held.read(&got);
        EXPECT_EQ(42, got.st_size);
        // Others still hit it meanwhile.
        StatBuf other{};
        EXPECT_TRUE(cache.lookup("k", &other));
        EXPECT_EQ(42, other.st_size);
    }
    // Released: gone at the next sweep.
    ASSERT_TRUE(zktest::run_until([&] { return cache.size() == 0; }));
    EXPECT_FALSE(cache.lookup("k", &st));
    // A lookup of an absent path never creates fields.
    StatCache::Entry absent(&cache, "none");
    EXPECT_FALSE(absent.present());
}

// Record k (1 or 2) of the concurrency tests: consistent in itself, so that a mix of two shows.
StatBuf flip_record(int k) {
    StatBuf st{};
    st.st_ino = ino_t(k);
    st.st_size = off_t(k) * 1000;
    st.st_nlink = nlink_t(k) * 3;
    st.st_mode = S_IFREG | mode_t(k);
    st.st_atim = st.st_mtim = st.st_ctim = {k * 100000, k};
    return st;
}
bool whole_record(const StatBuf& st) {
    long k = long(st.st_ino);
    return (k == 1 || k == 2) && st.st_size == k * 1000 && long(st.st_nlink) == k * 3 &&
           st.st_mode == (S_IFREG | mode_t(k)) && st.st_atim.tv_sec == k * 100000 && st.st_mtim.tv_nsec == k &&
           st.st_ctim.tv_sec == k * 100000;
}

// A drop that lands between a fill's check of the drop count and the moment its entry is in
// place overtook the answer being cached (a change completed meanwhile): no lookup may see that
// entry, not even until the fill notices. One that did answered a stat begun after the change
// with the fields from before it, or success for an unlinked path.
TEST_F(StatCacheTest, AFillOvertakenByADropIsNeverVisible) {
    struct {
        const char* why;
        const char* dropped;  // dropped at the fill's check; null for none
        bool visible;
    } cases[] = {
        {"the path itself dropped", "/p", false},
        {"nothing dropped", nullptr, true},
        {"a path of another stripe dropped", "/q", true},
    };
    ASSERT_NE(StatCache::stripe("/p"), StatCache::stripe("/q"));
    struct Seen {
        StatCache* cache;
        const char* dropped;
        int placed;
        bool visible;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        StatCache cache(60'000);
        Seen seen{&cache, c.dropped, 0, false};
        cache.set_fill_hook_for_testing(
            [](void* ctx, StatCache::FillStep step, std::string_view path) {
                auto* s = static_cast<Seen*>(ctx);
                if (step == StatCache::FillStep::checked) {
                    if (s->dropped) s->cache->drop(s->dropped);
                    return;
                }
                StatBuf st;
                s->placed++;
                s->visible = s->cache->lookup(path, &st);
            },
            &seen);
        cache.fill("/p", flip_record(1), cache.drops("/p"));
        cache.set_fill_hook_for_testing(nullptr, nullptr);
        EXPECT_EQ(1, seen.placed);
        EXPECT_EQ(c.visible, seen.visible) << "a lookup while the fill ends";
        StatBuf st;
        EXPECT_EQ(c.visible, cache.lookup("/p", &st)) << "a lookup after it";
    }
}

// One vCPU refills an entry without pause while two others read it: every read is one whole
// record, never a mix of two fills.
TEST_F(StatCacheTest, ConcurrentFillsAndReadsNeverTear) {
    StatCache cache(60'000);
    cache.fill("/x", flip_record(1), cache.drops("/x"));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, misses{0}, readers_done{0};
    auto writer = [&] {
        for (int k = 1; !stop.load(std::memory_order_relaxed); k = 3 - k) {
            cache.fill("/x", flip_record(k), cache.drops("/x"));
        }
    };
    auto reader = [&] {
        for (int i = 0; i < 200000; i++) {
            StatBuf st;
            if (!cache.lookup("/x", &st)) {
                misses++;
                continue;
            }
            torn += !whole_record(st);
        }
        readers_done++;
    };
    {
        zktest::VcpuThread w(writer), a(reader), b(reader);
        EXPECT_TRUE(zktest::run_until([&] { return readers_done.load() == 2; }, 60000));
        stop = true;
    }
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(0, misses.load());
}

// Stats of one path on three vCPUs while its entry is refilled, dropped and swept all the time
// (expiry 0): every answer is whole, and no entry is freed under a reader (the sanitizer build
// checks the latter).
TEST_F(StatCacheTest, StatsDropsAndSweepsOnSeveralVcpus) {
    // The wrapped stat answers the two records in turn.
    class Flipping final : public zelkor::fs::ForwardFSBase_Ownership<IFileSystem> {
    public:
        Flipping() : ForwardFSBase_Ownership(nullptr, false) {}
        int stat(const char*, StatBuf* buf) override {
            *buf = flip_record(1 + int(n_.fetch_add(1) % 2));
            return 0;
        }
        int chmod(const char*, mode_t) override { return 0; }
        std::atomic<uint64_t> n_{0};
    };
    auto* flip = new Flipping;
    std::unique_ptr<IFileSystem> fs(new_stat_cache_fs(flip, 0));
    std::atomic<int> torn{0}, done{0}, failed{0};
    auto worker = [&](int id) {
        for (int i = 0; i < 3000; i++) {
            StatBuf st;
            if (fs->stat("/x", &st) != 0) {
                failed++;
                continue;
            }
            torn += !whole_record(st);
            if (id == 0 && i % 7 == 0) fs->chmod("/x", 0600);  // a drop among the readers
            if (i % 64 == 0) zelkor::thread_yield();
        }
        done++;
    };
    {
        zktest::VcpuThread a([&] { worker(0); }), b([&] { worker(1); }), c([&] { worker(2); });
        // This vCPU runs the sweep meanwhile.
        ASSERT_TRUE(zktest::run_until([&] { return done.load() == 3; }, 60000));
    }
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(0, failed.load());
    EXPECT_GT(flip->n_.load(), 1u);
}

// The object-store client under the cache: one listing primes the stats of every child.
class StatCacheZebTest : public zebtest::ZebfsTest {
protected:
    // A stat cache over a new object-store file system of the fake; null on failure.
    std::unique_ptr<IFileSystem> cached_store() {
        ZebFSOptions o;
        o.region = "r1";
        FileSystem::ZebFSV2* zeb = new_zebfs_v2(endpoint().c_str(), provider_.get(), o);
        if (!zeb) return nullptr;
        zeb->client->backoff_step_us = 1000;
        return std::unique_ptr<IFileSystem>(new_stat_cache_fs(zeb, 60'000));
    }
};

TEST_F(StatCacheZebTest, OpendirOfTheObjectStorePrimesTheStats) {
    using zebtest::BUCKET;
    using zebtest::requests;
    ASSERT_TRUE(fake->seed(BUCKET, "sc/a", "abc"));
    ASSERT_TRUE(fake->seed(BUCKET, "sc/b", "12345"));
    ASSERT_TRUE(fake->seed(BUCKET, "sc/sub/x", "x"));
    ASSERT_TRUE(fake->seed(BUCKET, "sc-other", "zz"));
    std::unique_ptr<IFileSystem> fs = cached_store();
    ASSERT_TRUE(fs);

    ASSERT_TRUE(fake->clear_journal());
    std::unique_ptr<zelkor::fs::DIR> d(fs->opendir("/bkt/sc"));
    ASSERT_TRUE(d);
    std::set<std::string> names;
    while (struct dirent* e = d->readdir()) names.insert(e->d_name);
    EXPECT_EQ((std::set<std::string>{".", "..", "a", "b", "sub"}), names);
    d.reset();
    EXPECT_EQ(1u, journal().size());

    struct {
        const char* path;
        off_t size;
        mode_t mode;
    } children[] = {{"/bkt/sc/a", 3, S_IFREG | 0644}, {"/bkt/sc/b", 5, S_IFREG | 0644}, {"/bkt/sc/sub", 0, S_IFDIR | 0755}};
    for (const auto& c : children) {
        SCOPED_TRACE(c.path);
        StatBuf st;
        ASSERT_EQ(0, fs->stat(c.path, &st));
        EXPECT_EQ(c.size, st.st_size);
        EXPECT_EQ(c.mode, st.st_mode);
        // A sub-directory is a common prefix of the listing, with no time of its own.
        if (S_ISREG(c.mode)) {
            EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
        }
    }
    EXPECT_EQ(1u, journal().size()) << "every child stat was a hit";

    // Outside the listing: one HEAD, then hits.
    StatBuf st;
    ASSERT_EQ(0, fs->stat("/bkt/sc-other", &st));
    EXPECT_EQ(2, st.st_size);
    ASSERT_EQ(0, fs->stat("/bkt/sc-other", &st));
    EXPECT_EQ(1u, requests(journal(), "HEAD").size());

    // Deleted through the cache: the next stat asks the store, which no longer has it.
    ASSERT_EQ(0, fs->unlink("/bkt/sc/a"));
    EXPECT_EQ(1u, requests(journal(), "DELETE").size());
    size_t before = journal().size();
    zktest::LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
    errno = 0;
    EXPECT_EQ(-1, fs->stat("/bkt/sc/a", &st));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_GT(journal().size(), before);
    ASSERT_EQ(0, fs->stat("/bkt/sc/b", &st));
    EXPECT_EQ(5, st.st_size);
}

// A listing's entry holds at most 255 bytes of a name: a longer key's name arrives cut, and a
// stat of the cut name (another object, or none) must not be answered with the long one's fields.
TEST_F(StatCacheZebTest, NamesCutByTheListingAreNotCached) {
    using zebtest::BUCKET;
    const std::string long_name(300, 'a'), cut_name(255, 'a'), short_name(254, 'b');
    ASSERT_TRUE(fake->seed(BUCKET, "cut/" + long_name, "1234567"));
    ASSERT_TRUE(fake->seed(BUCKET, "cut/" + short_name, "xyz"));
    std::unique_ptr<IFileSystem> fs = cached_store();
    ASSERT_TRUE(fs);
    std::unique_ptr<zelkor::fs::DIR> d(fs->opendir("/bkt/cut"));
    ASSERT_TRUE(d);
    d.reset();

    StatBuf st;
    zktest::LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
    errno = 0;
    EXPECT_EQ(-1, fs->stat(("/bkt/cut/" + cut_name).c_str(), &st)) << "no such object";
    EXPECT_EQ(ENOENT, errno);
    ASSERT_EQ(0, fs->stat(("/bkt/cut/" + long_name).c_str(), &st));
    EXPECT_EQ(7, st.st_size);
    ASSERT_TRUE(fake->clear_journal());
    ASSERT_EQ(0, fs->stat(("/bkt/cut/" + short_name).c_str(), &st));
    EXPECT_EQ(3, st.st_size);
    EXPECT_TRUE(journal().empty()) << "a whole name is cached";
}

}  // namespace

}  // namespace stat_cache_test
