#pragma once

// A file system that answers repeated stats from memory.
//
// On the object store every stat is a request. FileSystem::StatCacheFS wraps any file system and
// keeps the result of each successful stat, and every entry of each listing that opendir of the
// wrapped file system returns as a FileSystem::StatDir, for `expire_ms` after its last use; a
// stat or lstat of a cached path is then answered without a call below. Only st_ino, st_nlink,
// st_mode, st_size, st_atim, st_mtim and st_ctim come from the cache: the other fields of the
// caller's buffer are left as they were.
//
// Keys are paths exactly as given: "a/b" and "/a/b" are two entries. The empty path and a null
// buffer never touch the cache.
//
// What changes a path through this file system drops that path's entry, before the change and
// again once it succeeded (a stat running meanwhile may have refilled it): unlink, rmdir, rename
// (both paths), link (the old path: its link count moved), truncate, chmod, chown, lchown, utime,
// utimes, lutimes, creat, and open for writing, whose file drops the entry again after each
// write and fallocate, each successful close, fsync, fdatasync and ftruncate, and when it is
// deleted (an unclosed file may commit then). A stat or listing caches nothing for a path whose
// entry was dropped while it ran: a change may have overtaken its answer. Changes made around the
// cache (another process, another file system over the same store) show only once the entry
// expired. A rename or rmdir of a directory does not reach the entries of the paths below it.
//
// lstat is stat: the object store has no links. Over a file system that has them, lstat of a
// link answers for its target.
//
// Threading: the cache's expiry timer runs on the vCPU that made the file system; make and delete
// it on one runtime thread of that vCPU. In between any runtime thread of any vCPU may use it at
// once; a reader never sees an entry half written by a concurrent fill. A hit parks only behind a
// drop of the same path under way; misses and drops may park the calling coroutine (the entry's
// mutex; a drop waits for the readers of the entry). Files opened through the cache refer to it and must be deleted before it.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/fs/forwardfs.h"
#include "runtime/thread/object-cache.h"

namespace FileSystem {

// The entries of one StatCacheFS: path -> the cached fields of a struct stat, each entry ending
// `expire_ms` after its last release (swept every expire_ms / 16, at least every millisecond).
class StatCache {
    struct Item;

public:
    // On a runtime thread (the sweep timer starts on its vCPU).
    explicit StatCache(uint64_t expire_ms);
    // Frees every entry and stops the timer; no entry may be held.
    ~StatCache();
    StatCache(const StatCache&) = delete;
    StatCache& operator=(const StatCache&) = delete;

    // A hold on the entry of one path while it lives: the sweep leaves a held entry alone, and a
    // drop of it waits for the hold to end.
    class Entry {
    public:
        // A path that has no fields cached is absent (present() false).
        Entry(StatCache* cache, std::string_view path);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        bool present() const { return item_ != nullptr; }
        // Copies the cached fields into buf; the others stay. Only when present().
        void read(struct stat* buf) const;

    private:
        StatCache* cache_;
        Item* item_;
    };

    // Hit: the cached fields into buf, true. Miss (absent, expired): false, buf untouched.
    bool lookup(std::string_view path, struct stat* buf);
    // Drops are counted per stripe of paths (a path's stripe is a hash of it).
    static constexpr size_t DROP_STRIPES = 256;
    static size_t stripe(std::string_view path);
    // The count of drops of the stripe of `path` so far: taken before asking the file system
    // below, and handed to fill.
    uint64_t drops(std::string_view path) const { return drops_[stripe(path)].load(); }
    // The counts of every stripe, for a listing whose paths are known only from its answer.
    void all_drops(uint64_t (&out)[DROP_STRIPES]) const;
    // Caches the fields of st for path, unless a drop in the path's stripe came after `since`
    // (drops(path) before the answer was asked for): the change behind it may have overtaken
    // the answer, and a fill that lands after the change's last drop would outlive it.
    void fill(std::string_view path, const struct stat& st, uint64_t since);
    // Removes the entry of path; nothing when there is none.
    void drop(std::string_view path);
    // Entries in the cache, the empty ones a lookup of an absent path leaves until expiry
    // included.
    size_t size() { return cache_.size(); }

    // The points of a fill where a test may act, to show what a concurrent lookup or drop sees
    // there: `checked` once the fill found no drop since `since`, before it puts anything in the
    // cache; `placed` once it is done with the cache (its entry in place, or none).
    enum class FillStep { checked, placed };
    using FillHook = void (*)(void* ctx, FillStep step, std::string_view path);
    // For tests: `hook` is called with `ctx` at each step of every later fill. Set it before the
    // fills it should see start, and clear it (null) after they ended.
    void set_fill_hook_for_testing(FillHook hook, void* ctx) {
        fill_hook_ = hook;
        fill_hook_ctx_ = ctx;
    }

private:
    // Removes the entry of path without counting a drop.
    void remove(std::string_view path);

    zelkor::ObjectCacheBase cache_;
    // Counted before each drop removes its entry, so that a fill that did not see the count
    // move has its entry found (and removed) by that drop. Per stripe, so that the changes of
    // other paths leave a fill alone (but for one in DROP_STRIPES).
    std::atomic<uint64_t> drops_[DROP_STRIPES] = {};
    // Set by tests while no fill runs.
    FillHook fill_hook_ = nullptr;
    void* fill_hook_ctx_ = nullptr;
};

// Made by new_stat_cache_fs.
class StatCacheFS final : public zelkor::fs::ForwardFSBase_Ownership<zelkor::fs::IFileSystem> {
public:
    StatCacheFS(zelkor::fs::IFileSystem* fs, uint64_t expire_ms);
    // Frees the cache, then deletes the wrapped file system.
    ~StatCacheFS() override = default;

    zelkor::fs::IFile* open(const char* path, int flags) override;
    zelkor::fs::IFile* open(const char* path, int flags, mode_t mode) override;
    zelkor::fs::IFile* creat(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int link(const char* oldpath, const char* newpath) override;
    int rename(const char* oldpath, const char* newpath) override;
    int unlink(const char* path) override;
    int chmod(const char* path, mode_t mode) override;
    int chown(const char* path, uid_t owner, gid_t group) override;
    int lchown(const char* path, uid_t owner, gid_t group) override;
    int stat(const char* path, struct stat* buf) override;
    int lstat(const char* path, struct stat* buf) override;
    int truncate(const char* path, off_t length) override;
    int utime(const char* path, const struct utimbuf* times) override;
    int utimes(const char* path, const struct timeval times[2]) override;
    int lutimes(const char* path, const struct timeval times[2]) override;
    // Forwarded; a FileSystem::StatDir fills the cache with its entries from its position on
    // ("." and ".." skipped, and names of 255 bytes, which may be cut), each under the path, one
    // "/" and its name, and comes back rewound.
    zelkor::fs::DIR* opendir(const char* path) override;

    // The entries, for a look from outside (tests, benchmarks).
    StatCache* cache() { return &cache_; }

private:
    StatCache cache_;
};

// A file opened through a StatCacheFS. Owns the wrapped file; its cache must outlive it.
class StatCacheFile final : public zelkor::fs::ForwardFileBase_Ownership<zelkor::fs::IFile> {
public:
    StatCacheFile(zelkor::fs::IFile* file, std::string_view path, StatCache* cache, bool read_only)
        : ForwardFileBase_Ownership(file, true), path_(path), cache_(cache), read_only_(read_only) {}
    // Deletes the wrapped file; a file opened for writing then drops the path's entry: deleting
    // an unclosed file may change its object (the object store completes the upload then).
    ~StatCacheFile() override;

    // The wrapped operation; when it succeeds on a file opened for writing, the path's entry is
    // dropped. A failure drops nothing.
    int close() override;
    int fsync() override;
    int fdatasync() override;
    int ftruncate(off_t length) override;
    // The wrapped write; then, on a file opened for writing, the path's entry is dropped whatever
    // the result: a write changes the size at once (on the object store a put replaces the
    // object), and one that failed may have changed part of it.
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t writev_modifiable(struct iovec* iov, int iovcnt) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    ssize_t pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) override;
    int fallocate(int mode, off_t offset, off_t len) override;

private:
    int dropping(int rc);
    ssize_t written(ssize_t rc);
    // Drops the path's entry when the file was opened for writing; errno kept.
    void drop_if_written();

    std::string path_;  // immutable after construction
    StatCache* cache_;
    bool read_only_;
};

}  // namespace FileSystem

// A stat cache over `fs`, whose entries live `expire_ms` milliseconds after their last use (0:
// until the next sweep, about a millisecond). Takes `fs` over: the result deletes it. Must be
// called on a runtime thread; the result is deleted on the same vCPU. Null with errno and one
// log line: EINVAL for a null fs, ENOSYS off a runtime thread (fs stays the caller's then).
zelkor::fs::IFileSystem* new_stat_cache_fs(zelkor::fs::IFileSystem* fs, uint64_t expire_ms);
