#include "connector/zebfs/stat-cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <functional>

#include "connector/zebfs/zebfile.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/thread/vcpu.h"

namespace FileSystem {

// One entry: the path and, once filled, a heap copy of the cached fields. A probe item on the
// caller's stack views the caller's path instead of owning a copy, so that a hit allocates
// nothing; both compare through the view.
struct StatCache::Item final : public zelkor::ObjectCacheBase::Item {
    std::string key;        // empty for a probe
    std::string_view view;  // the key's bytes (the item is never moved: heap or stack only)
    // Serialises the fills and reads of *object: a reader must not see half of a fill.
    zelkor::spinlock copy_lock;

    Item(std::string_view k, bool probe) {
        if (probe) {
            view = k;
        } else {
            key.assign(k);
            view = key;
        }
    }
    ~Item() override { delete static_cast<struct stat*>(object); }
    uint64_t key_hash() const override { return std::hash<std::string_view>()(view); }
    bool key_equal(const zelkor::ExpireContainerBase::Item* other) const override {
        return view == *static_cast<const std::string_view*>(other->key_address());
    }
    const void* key_address() const override { return &view; }
    zelkor::ExpireContainerBase::Item* construct() const override { return new Item(view, false); }
};

namespace {

using StatBuf = struct stat;

// The fields a cache entry keeps.
void copy_fields(const StatBuf& from, StatBuf* to) {
    to->st_ino = from.st_ino;
    to->st_nlink = from.st_nlink;
    to->st_mode = from.st_mode;
    to->st_size = from.st_size;
    to->st_atim = from.st_atim;
    to->st_mtim = from.st_mtim;
    to->st_ctim = from.st_ctim;
}

// What a fill hands its constructor: the fields, the drop count of their path's stripe when they
// were asked for, and whether the copy was made from them.
struct FillSource {
    const StatBuf* from;
    const std::atomic<uint64_t>* drops;
    uint64_t since;
    bool made = false;
    // No drop of the stripe since the answer was asked for. Read while the item is in the
    // cache's set: a drop counted after this read finds the item (and removes it) before the
    // change behind it returns, and one counted before it is seen here.
    bool current() const { return drops->load() == since; }
};

// The constructor of fills: an entry that has no copy gets one already holding the fields,
// unless a drop overtook them, when it stays without one (a miss for every lookup). The copy is
// published complete: a reader that finds it never sees it before its fields.
void stat_cache_item_ctor(void* ctx, zelkor::ObjectCacheBase::Item* item) {
    auto* src = static_cast<FillSource*>(ctx);
    if (!src->current()) return;
    StatBuf* copy = new StatBuf{};
    copy_fields(*src->from, copy);
    src->made = true;
    __atomic_store_n(&item->object, static_cast<void*>(copy), __ATOMIC_RELEASE);
}

// The constructor of lookups and drops: never makes a copy, so an absent path stays a miss.
void stat_cache_item_clear(void*, zelkor::ObjectCacheBase::Item*) {}

uint64_t expire_us(uint64_t expire_ms) { return expire_ms > UINT64_MAX / 1000 ? UINT64_MAX : expire_ms * 1000; }

}  // namespace

StatCache::StatCache(uint64_t expire_ms) : cache_(expire_us(expire_ms), expire_us(expire_ms) >> 4) {}

StatCache::~StatCache() = default;

StatCache::Entry::Entry(StatCache* cache, std::string_view path) : cache_(cache) {
    Item probe(path, true);
    item_ = static_cast<Item*>(cache->cache_.acquire(&probe, nullptr, &stat_cache_item_clear, 0));
}

StatCache::Entry::~Entry() {
    // Without recycling: the entry goes back to the expiry list with a fresh deadline.
    if (item_) cache_->cache_.release(item_, false, true);
}

void StatCache::Entry::read(struct stat* buf) const {
    zelkor::spin_guard g(item_->copy_lock);
    copy_fields(*static_cast<const StatBuf*>(item_->object), buf);
}

bool StatCache::lookup(std::string_view path, struct stat* buf) {
    Entry e(this, path);
    if (!e.present()) return false;
    e.read(buf);
    return true;
}

size_t StatCache::stripe(std::string_view path) { return std::hash<std::string_view>()(path) % DROP_STRIPES; }

void StatCache::all_drops(uint64_t (&out)[DROP_STRIPES]) const {
    for (size_t i = 0; i < DROP_STRIPES; i++) out[i] = drops_[i].load();
}

void StatCache::fill(std::string_view path, const struct stat& st, uint64_t since) {
    std::atomic<uint64_t>& drops = drops_[stripe(path)];
    if (drops.load() != since) return;
    if (fill_hook_) fill_hook_(fill_hook_ctx_, FillStep::checked, path);
    // The count is checked again where the fields become visible, with the entry already in the
    // cache's set (the constructor, or under the copy's lock): inserting first and removing after
    // a second look let a lookup see the overtaken fields in between, a stat begun after the
    // change answered from before it.
    Item probe(path, true);
    FillSource src{&st, &drops, since};
    auto* item = static_cast<Item*>(cache_.acquire(&probe, &src, &stat_cache_item_ctor, 0));
    if (item) {
        if (!src.made) {
            zelkor::spin_guard g(item->copy_lock);
            if (src.current()) copy_fields(st, static_cast<StatBuf*>(item->object));
        }
        cache_.release(item, false, true);
    }
    if (fill_hook_) fill_hook_(fill_hook_ctx_, FillStep::placed, path);
}

void StatCache::drop(std::string_view path) {
    drops_[stripe(path)].fetch_add(1);
    remove(path);
}

void StatCache::remove(std::string_view path) {
    Item probe(path, true);
    auto* item = cache_.acquire(&probe, nullptr, &stat_cache_item_clear, 0);
    // Recycling waits for the entry's other holders, then removes it and frees its copy.
    if (item) cache_.release(item, true, true);
}

namespace {

std::string_view path_view(const char* path) { return path ? std::string_view(path) : std::string_view(); }

void drop_path(StatCache* cache, const char* path) {
    if (path && *path) cache->drop(path);
}

// Drops the entries of the paths around a change: before it, and again after it succeeded,
// since a stat that ran while the change was under way may have refilled the old fields.
template <typename Op>
auto changing(StatCache* cache, const char* a, const char* b, Op&& op) {
    drop_path(cache, a);
    drop_path(cache, b);
    auto rc = op();
    if (rc == 0) {
        drop_path(cache, a);
        drop_path(cache, b);
    }
    return rc;
}

}  // namespace

StatCacheFS::StatCacheFS(zelkor::fs::IFileSystem* fs, uint64_t expire_ms)
    : ForwardFSBase_Ownership(fs, true), cache_(expire_ms) {}

zelkor::fs::IFile* StatCacheFS::open(const char* path, int flags) { return open(path, flags, 0); }

zelkor::fs::IFile* StatCacheFS::open(const char* path, int flags, mode_t mode) {
    bool read_only = (flags & O_ACCMODE) == O_RDONLY;
    if (!read_only) drop_path(&cache_, path);
    zelkor::fs::IFile* f = fs->open(path, flags, mode);
    if (!f) return nullptr;
    // O_TRUNC changed the size already.
    if (!read_only) drop_path(&cache_, path);
    return new StatCacheFile(f, path_view(path), &cache_, read_only);
}

zelkor::fs::IFile* StatCacheFS::creat(const char* path, mode_t mode) {
    drop_path(&cache_, path);
    zelkor::fs::IFile* f = fs->creat(path, mode);
    if (!f) return nullptr;
    drop_path(&cache_, path);
    return new StatCacheFile(f, path_view(path), &cache_, false);
}

int StatCacheFS::rmdir(const char* path) {
    return changing(&cache_, path, nullptr, [&] { return fs->rmdir(path); });
}

int StatCacheFS::link(const char* oldpath, const char* newpath) {
    return changing(&cache_, oldpath, newpath, [&] { return fs->link(oldpath, newpath); });
}

int StatCacheFS::rename(const char* oldpath, const char* newpath) {
    return changing(&cache_, oldpath, newpath, [&] { return fs->rename(oldpath, newpath); });
}

int StatCacheFS::unlink(const char* path) {
    return changing(&cache_, path, nullptr, [&] { return fs->unlink(path); });
}

int StatCacheFS::chmod(const char* path, mode_t mode) {
    return changing(&cache_, path, nullptr, [&] { return fs->chmod(path, mode); });
}

int StatCacheFS::chown(const char* path, uid_t owner, gid_t group) {
    return changing(&cache_, path, nullptr, [&] { return fs->chown(path, owner, group); });
}

int StatCacheFS::lchown(const char* path, uid_t owner, gid_t group) {
    return changing(&cache_, path, nullptr, [&] { return fs->lchown(path, owner, group); });
}

int StatCacheFS::truncate(const char* path, off_t length) {
    return changing(&cache_, path, nullptr, [&] { return fs->truncate(path, length); });
}

int StatCacheFS::utime(const char* path, const struct utimbuf* times) {
    return changing(&cache_, path, nullptr, [&] { return fs->utime(path, times); });
}

int StatCacheFS::utimes(const char* path, const struct timeval times[2]) {
    return changing(&cache_, path, nullptr, [&] { return fs->utimes(path, times); });
}

int StatCacheFS::lutimes(const char* path, const struct timeval times[2]) {
    return changing(&cache_, path, nullptr, [&] { return fs->lutimes(path, times); });
}

int StatCacheFS::stat(const char* path, struct stat* buf) {
    if (!path || !*path) return fs->stat(path, buf);
    if (buf && cache_.lookup(path, buf)) return 0;
    uint64_t since = cache_.drops(path);
    int rc = fs->stat(path, buf);
    if (rc == 0 && buf) cache_.fill(path, *buf, since);
    return rc;
}

// The object store has no links: stat and lstat are one question and share the entries.
int StatCacheFS::lstat(const char* path, struct stat* buf) { return StatCacheFS::stat(path, buf); }

zelkor::fs::DIR* StatCacheFS::opendir(const char* path) {
    uint64_t since[StatCache::DROP_STRIPES];
    cache_.all_drops(since);
    zelkor::fs::DIR* dir = fs->opendir(path);
    auto* listing = dynamic_cast<StatDir*>(dir);
    if (!listing) return dir;
    std::string key(path_view(path));
    if (key.empty() || key.back() != '/') key.push_back('/');
    const size_t base = key.size();
    const auto& entries = listing->entries();
    long pos = listing->telldir();
    for (size_t i = pos > 0 ? size_t(pos) : 0; i < entries.size(); i++) {
        const StatDirEntry& e = entries[i];
        const char* name = e.dirent.d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // A name that fills the record may be the cut start of a longer one: its fields are the
        // longer object's, and the cut name is another object or none.
        if (strnlen(name, sizeof(e.dirent.d_name)) >= sizeof(e.dirent.d_name) - 1) continue;
        struct stat st {};
        st.st_ino = e.dirent.d_ino;
        st.st_nlink = e.nlink;
        st.st_mode = e.dirent.d_type == DT_REG ? (S_IFREG | 0644) : (S_IFDIR | 0755);
        st.st_size = e.size;
        st.st_atim.tv_sec = e.atime;
        st.st_ctim.tv_sec = e.atime;
        st.st_mtim.tv_sec = e.mtime;
        key.resize(base);
        key.append(name);
        cache_.fill(key, st, since[StatCache::stripe(key)]);
    }
    listing->rewinddir();
    return dir;
}

int StatCacheFile::dropping(int rc) {
    if (rc == 0 && !read_only_ && !path_.empty()) cache_->drop(path_);
    return rc;
}

StatCacheFile::~StatCacheFile() {
    delete file;
    file = nullptr;
    drop_if_written();
}

void StatCacheFile::drop_if_written() {
    if (!read_only_ && !path_.empty()) {
        zelkor::ErrnoSaver saved;
        cache_->drop(path_);
    }
}

ssize_t StatCacheFile::written(ssize_t rc) {
    drop_if_written();
    return rc;
}

int StatCacheFile::close() { return dropping(ForwardFileBase_Ownership::close()); }
int StatCacheFile::fsync() { return dropping(file->fsync()); }
int StatCacheFile::fdatasync() { return dropping(file->fdatasync()); }
int StatCacheFile::ftruncate(off_t length) { return dropping(file->ftruncate(length)); }

ssize_t StatCacheFile::write(const void* buf, size_t count) { return written(file->write(buf, count)); }
ssize_t StatCacheFile::writev(const struct iovec* iov, int iovcnt) { return written(file->writev(iov, iovcnt)); }
ssize_t StatCacheFile::writev_modifiable(struct iovec* iov, int iovcnt) {
    return written(file->writev_modifiable(iov, iovcnt));
}
ssize_t StatCacheFile::pwrite(const void* buf, size_t count, off_t offset) {
    return written(file->pwrite(buf, count, offset));
}
ssize_t StatCacheFile::pwritev(const struct iovec* iov, int iovcnt, off_t offset) {
    return written(file->pwritev(iov, iovcnt, offset));
}
ssize_t StatCacheFile::pwritev_modifiable(struct iovec* iov, int iovcnt, off_t offset) {
    return written(file->pwritev_modifiable(iov, iovcnt, offset));
}
ssize_t StatCacheFile::pwritev2(const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return written(file->pwritev2(iov, iovcnt, offset, flags));
}
ssize_t StatCacheFile::pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return written(file->pwritev2_modifiable(iov, iovcnt, offset, flags));
}
int StatCacheFile::fallocate(int mode, off_t offset, off_t len) {
    return int(written(file->fallocate(mode, offset, len)));
}

}  // namespace FileSystem

zelkor::fs::IFileSystem* new_stat_cache_fs(zelkor::fs::IFileSystem* fs, uint64_t expire_ms) {
    if (!fs) LOG_ERROR_RETURN(EINVAL, nullptr, "new_stat_cache_fs: no file system to wrap");
    // The expiry timer is a runtime thread of the calling vCPU.
    if (!zelkor::current_vcpu()) LOG_ERROR_RETURN(ENOSYS, nullptr, "new_stat_cache_fs needs a runtime thread");
    return new FileSystem::StatCacheFS(fs, expire_ms);
}
