/*
 * Two views that narrow what a caller reaches through an underlying object. The file system view
 * turns each path into base plus path in a buffer on the stack, then forwards the call to the
 * underlay, or to its extended attribute interface; a refused path ends the call before that. Its
 * init must succeed before any operation is used, and the state set there is only read afterwards.
 * The file view shifts positioned offsets by the window's start and cuts transfers at its end,
 * while the calls it does not override are left to its forwarding base class.
 */
#include "runtime/fs/subfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/path.h"

namespace zelkor {
namespace fs {

// The attribute interface is implemented whatever the underlay offers, so a cast to it succeeds on
// every view; missing support shows only when an attribute call is made.
class SubFileSystem final : public IFileSystem, public IFileSystemXAttr {
public:
    static constexpr size_t PATH_CAPACITY = 4096;

    ~SubFileSystem() override {
        // A non-null fs does not prove ownership: init stores the pointer before its checks, and
        // only the flag tells that the view has taken it over.
        if (ownership && fs) delete fs;
    }

    int init(IFileSystem* underlay, const char* base_path, bool own);

    // The joined path in a buffer of the calling operation; null (with errno and an ERROR line)
    // when refused.
    class PathCat {
    public:
        PathCat(const SubFileSystem* sub, const char* path) {
            // Without a base the caller's own pointer is passed on, with no copy, no length limit
            // and no check for "..".
            if (sub->base_len == 0) {
                joined_ = path;
                return;
            }
            size_t len = strlen(path);
            // The sum stays at 4093 or less, so the terminator fits as well. With the base
            // "/data/" (6 bytes) a path of 4087 bytes passes and one of 4088 is refused.
            if (sub->base_len + len >= PATH_CAPACITY - 2) {
                LOG_ERROR("path '", LOGGED_PATH(path), "' too long!");
                set_errno(ENAMETOOLONG);
                return;
            }
            // Only the caller's part is checked, before joining. In "/data/../x" the base's own
            // component would make up for the "..", and the climb out of the base would go
            // unnoticed.
            if (!path_level_valid(std::string_view(path, len))) {
                LOG_ERROR("path '", LOGGED_PATH(path), "' tries to escape from base dir by too many double dots '..'");
                set_errno(EINVAL);
                return;
            }
            // The base brings its trailing slash but no terminator; len + 1 copies the one of the
            // path. "a/b" becomes "/data/a/b".
            memcpy(buf_, sub->base, sub->base_len);
            memcpy(buf_ + sub->base_len, path, len + 1);
            joined_ = buf_;
        }
        // joined_ may point into this object's own buf_, so a copied object would refer to the
        // buffer of the original.
        PathCat(const PathCat&) = delete;
        PathCat& operator=(const PathCat&) = delete;
        explicit operator bool() const { return joined_ != nullptr; }
        operator const char*() const { return joined_; }

    private:
        // Stays null when the constructor refuses the path. Operations test this through operator
        // bool and can return at once, since errno is already set.
        const char* joined_ = nullptr;
        // Takes 4 KiB of the caller's stack for each path, even in a view without a base; link and
        // rename hold two at a time.
        char buf_[PATH_CAPACITY];
    };

    // The pattern of the path operations below: p lives until the forwarded call has returned, so
    // the pointer into its buffer stays valid for that call. The underlay's result and errno are
    // returned as they are.
    IFile* open(const char* path, int flags) override {
        PathCat p(this, path);
        return p ? fs->open(p, flags) : nullptr;
    }
    IFile* open(const char* path, int flags, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs->open(p, flags, mode) : nullptr;
    }
    IFile* creat(const char* path, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs->creat(p, mode) : nullptr;
    }
    int mkdir(const char* path, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs->mkdir(p, mode) : -1;
    }
    int rmdir(const char* path) override {
        PathCat p(this, path);
        return p ? fs->rmdir(p) : -1;
    }
    // The target is stored as given: it is resolved when the link is followed, relative to the
    // link's own directory.
    int symlink(const char* target, const char* linkpath) override {
        PathCat p(this, linkpath);
        return p ? fs->symlink(target, p) : -1;
    }
    ssize_t readlink(const char* path, char* buf, size_t size) override {
        PathCat p(this, path);
        return p ? fs->readlink(p, buf, size) : -1;
    }
    int link(const char* oldpath, const char* newpath) override {
        // The paths are joined one after the other, so when the old one is refused the new one is
        // not looked at, and errno and the log line concern the old one.
        PathCat o(this, oldpath);
        if (!o) return -1;
        PathCat n(this, newpath);
        return n ? fs->link(o, n) : -1;
    }
    int rename(const char* oldpath, const char* newpath) override {
        PathCat o(this, oldpath);
        if (!o) return -1;
        PathCat n(this, newpath);
        return n ? fs->rename(o, n) : -1;
    }
    int unlink(const char* path) override {
        PathCat p(this, path);
        return p ? fs->unlink(p) : -1;
    }
    int chmod(const char* path, mode_t mode) override {
        PathCat p(this, path);
        return p ? fs->chmod(p, mode) : -1;
    }
    int chown(const char* path, uid_t owner, gid_t group) override {
        PathCat p(this, path);
        return p ? fs->chown(p, owner, group) : -1;
    }
    int lchown(const char* path, uid_t owner, gid_t group) override {
        PathCat p(this, path);
        return p ? fs->lchown(p, owner, group) : -1;
    }
    int statfs(const char* path, struct statfs* buf) override {
        PathCat p(this, path);
        return p ? fs->statfs(p, buf) : -1;
    }
    int statvfs(const char* path, struct statvfs* buf) override {
        PathCat p(this, path);
        return p ? fs->statvfs(p, buf) : -1;
    }
    int stat(const char* path, struct stat* buf) override {
        PathCat p(this, path);
        return p ? fs->stat(p, buf) : -1;
    }
    int lstat(const char* path, struct stat* buf) override {
        PathCat p(this, path);
        return p ? fs->lstat(p, buf) : -1;
    }
    int access(const char* path, int mode) override {
        PathCat p(this, path);
        return p ? fs->access(p, mode) : -1;
    }
    int truncate(const char* path, off_t length) override {
        PathCat p(this, path);
        return p ? fs->truncate(p, length) : -1;
    }
    int utime(const char* path, const struct utimbuf* times) override {
        PathCat p(this, path);
        return p ? fs->utime(p, times) : -1;
    }
    int utimes(const char* path, const struct timeval times[2]) override {
        PathCat p(this, path);
        return p ? fs->utimes(p, times) : -1;
    }
    int lutimes(const char* path, const struct timeval times[2]) override {
        PathCat p(this, path);
        return p ? fs->lutimes(p, times) : -1;
    }
    int mknod(const char* path, mode_t mode, dev_t dev) override {
        PathCat p(this, path);
        return p ? fs->mknod(p, mode, dev) : -1;
    }
    // Carries no path to confine, so it applies to the whole underlay and not just to the tree
    // below the base.
    int sync() override { return fs->sync(); }
    DIR* opendir(const char* path) override {
        PathCat p(this, path);
        return p ? fs->opendir(p) : nullptr;
    }

    ssize_t getxattr(const char* path, const char* name, void* value, size_t size) override {
        // Must come before xattr is used, which may be null. It also decides the error: without
        // support, an invalid path still gives EOPNOTSUPP.
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->getxattr(p, name, value, size) : -1;
    }
    ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->lgetxattr(p, name, value, size) : -1;
    }
    ssize_t listxattr(const char* path, char* list, size_t size) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->listxattr(p, list, size) : -1;
    }
    ssize_t llistxattr(const char* path, char* list, size_t size) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->llistxattr(p, list, size) : -1;
    }
    int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->setxattr(p, name, value, size, flags) : -1;
    }
    int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->lsetxattr(p, name, value, size, flags) : -1;
    }
    int removexattr(const char* path, const char* name) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->removexattr(p, name) : -1;
    }
    int lremovexattr(const char* path, const char* name) override {
        if (!has_xattr()) return -1;
        PathCat p(this, path);
        return p ? xattr->lremovexattr(p, name) : -1;
    }

private:
    // Sets errno and logs on failure, so callers just return -1.
    bool has_xattr() const {
        if (xattr) return true;
        LOG_ERROR("xattr is not supported by underlay fs");
        set_errno(EOPNOTSUPP);
        return false;
    }

    IFileSystem* fs = nullptr;         // immutable after init
    IFileSystemXAttr* xattr = nullptr; // fs's extended attributes, or null; immutable after init
    char base[PATH_CAPACITY];          // ends in '/' when not empty; not NUL-terminated
    uint32_t base_len = 0;             // 0: paths pass unchanged
    bool ownership = false;
};

// `ownership` is taken only on success, so that a failed view leaves `fs` to the caller.
int SubFileSystem::init(IFileSystem* underlay, const char* base_path, bool own) {
    fs = underlay;
    // A cast across to a second interface of the same object: null when the underlay lacks it. The
    // pointer shares the lifetime of fs and is never deleted by itself.
    xattr = fs ? dynamic_cast<IFileSystemXAttr*>(fs) : nullptr;
    // Without an underlying file system every call would crash later; refuse now.
    if (!fs) LOG_ERROR_RETURN(EINVAL, -1, "the underlay file system of a sub file system is null");
    // base_len keeps its initial 0 here, which is what PathCat takes as the sign to pass paths
    // through.
    if (!base_path || !*base_path) {
        ownership = own;
        return 0;
    }
    struct stat st;
    // Asked of the underlay with the path as given, since no base applies yet. Whatever errno stat
    // leaves, the caller sees EINVAL.
    if (fs->stat(base_path, &st) < 0 || !S_ISDIR(st.st_mode)) {
        LOG_ERROR_RETURN(EINVAL, -1, "the base path '", LOGGED_PATH(base_path), "' of file system", " [",
                         HEX(fs).width(16), "] must be an directory!");
    }
    size_t len = strlen(base_path);
    // Leaves room for the slash that may be added below: 4094 bytes become 4095, within the 4096
    // of the array.
    if (len > PATH_CAPACITY - 2) {
        LOG_ERROR_RETURN(EINVAL, -1, "the base path '", LOGGED_PATH(base_path), "' is too long!");
    }
    memcpy(base, base_path, len);
    // An empty path has returned above, so len - 1 is a valid index. "/data" grows from 5 to 6
    // bytes, while "/data/" stays at 6. The slash is what separates the base from the path in
    // PathCat.
    if (base[len - 1] != '/') base[len++] = '/';
    base_len = uint32_t(len);
    ownership = own;
    return 0;
}

IFileSystem* new_subfs(IFileSystem* fs, const char* base, bool ownership) {
    SubFileSystem* sub = new SubFileSystem;
    if (sub->init(fs, base, ownership) < 0) {
        // Keeps the errno set by init across the delete. The destructor leaves fs alone here,
        // because a failed init has not set ownership.
        ErrnoSaver saved;
        delete sub;
        return nullptr;
    }
    return sub;
}

// Offsets given to the positioned calls count from the window's start, and offset is added just
// before the call to the wrapped file.
class SubFile final : public ForwardFileBase_Ownership<IFile> {
public:
    SubFile(IFile* file, off_t offset, off_t length, bool ownership)
        : ForwardFileBase_Ownership<IFile>(file, ownership), offset(offset), length(length) {}

    // The two checks establish the range that cut relies on. With offset 1000 and length 100, a
    // read of 50 bytes at 90 becomes a read of 10 bytes at 1090.
    ssize_t pread(void* buf, size_t count, off_t off) override {
        if (off < 0) return negative_offset(off);
        if (off >= length) return 0;
        return file->pread(buf, cut(count, off), offset + off);
    }
    // A write across the window's end is shortened like a read, and one that starts at the end
    // returns 0, so a loop that retries short writes has to stop on 0.
    ssize_t pwrite(const void* buf, size_t count, off_t off) override {
        if (off < 0) return negative_offset(off);
        if (off >= length) return 0;
        return file->pwrite(buf, cut(count, off), offset + off);
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t off) override {
        // The eight vectored variants differ only in the call made here; windowed does the checks
        // and supplies the trimmed entries and the offset within the wrapped file.
        return windowed(iov, iovcnt, off, [&](struct iovec* v, int n, off_t at) { return file->preadv(v, n, at); });
    }
    ssize_t preadv_modifiable(struct iovec* iov, int iovcnt, off_t off) override {
        return windowed(iov, iovcnt, off,
                        [&](struct iovec* v, int n, off_t at) { return file->preadv_modifiable(v, n, at); });
    }
    ssize_t preadv2(const struct iovec* iov, int iovcnt, off_t off, int flags) override {
        return windowed(iov, iovcnt, off,
                        [&](struct iovec* v, int n, off_t at) { return file->preadv2(v, n, at, flags); });
    }
    ssize_t preadv2_modifiable(struct iovec* iov, int iovcnt, off_t off, int flags) override {
        return windowed(iov, iovcnt, off,
                        [&](struct iovec* v, int n, off_t at) { return file->preadv2_modifiable(v, n, at, flags); });
    }
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t off) override {
        return windowed(iov, iovcnt, off, [&](struct iovec* v, int n, off_t at) { return file->pwritev(v, n, at); });
    }
    ssize_t pwritev_modifiable(struct iovec* iov, int iovcnt, off_t off) override {
        return windowed(iov, iovcnt, off,
                        [&](struct iovec* v, int n, off_t at) { return file->pwritev_modifiable(v, n, at); });
    }
    ssize_t pwritev2(const struct iovec* iov, int iovcnt, off_t off, int flags) override {
        return windowed(iov, iovcnt, off,
                        [&](struct iovec* v, int n, off_t at) { return file->pwritev2(v, n, at, flags); });
    }
    ssize_t pwritev2_modifiable(struct iovec* iov, int iovcnt, off_t off, int flags) override {
        return windowed(iov, iovcnt, off,
                        [&](struct iovec* v, int n, off_t at) { return file->pwritev2_modifiable(v, n, at, flags); });
    }

private:
    // Inline slots for the window's copy of the caller's entries; 4 stay free at the front.
    static constexpr uint16_t INLINE_IOVS = 32;
    // Reserved slots count towards the capacity, so 32 inline slots hold at most 28 of the
    // caller's entries.
    static constexpr uint16_t PRESERVED_IOVS = 4;

    static ssize_t negative_offset(off_t off) {
        LOG_ERROR_RETURN(EINVAL, -1, "negative offset ", off, " in a sub file");
    }
    // The count, never grown, that stays inside the window from `off` (0 <= off < length).
    size_t cut(size_t count, off_t off) const {
        // Positive because off is below length, so the conversion to unsigned cannot wrap.
        uint64_t room = uint64_t(length - off);
        return count < room ? count : size_t(room);
    }

    // Copies the entries that reach into the window (the caller's array is never modified, also
    // for the modifiable variants), cuts the copy at the window's end and passes it to `op`.
    template <typename Op>
    ssize_t windowed(const struct iovec* iov, int iovcnt, off_t off, Op op) {
        if (off < 0 || iovcnt < 0) {
            LOG_ERROR_RETURN(EINVAL, -1, "invalid vector transfer in a sub file: offset ", off, ", iovcnt ",
                             iovcnt);
        }
        if (off >= length) return 0;
        uint64_t room = uint64_t(length - off);
        // Only the entries up to the one that reaches the window's end are needed.
        int needed = 0;
        // Counts entries until their lengths cover the room. With 10 bytes of room and four
        // entries of 4 bytes, acc runs 4, 8, 12 and needed ends at 3.
        for (uint64_t acc = 0; needed < iovcnt && acc < room; needed++) acc += iov[needed].iov_len;

        iovector_fixed<INLINE_IOVS, PRESERVED_IOVS> inline_vec;
        iovector* vec = &inline_vec;
        iovector* heap_vec = nullptr;
        if (needed > INLINE_IOVS - PRESERVED_IOVS) {
            // The slot count and the end index are converted to uint16_t below; above 65531
            // entries they would be truncated. The test is on needed, so a longer array passes if
            // its first entries already fill the window.
            if (needed > UINT16_MAX - PRESERVED_IOVS) {
                LOG_ERROR_RETURN(EINVAL, -1, "too many iovecs for a sub file: ", iovcnt);
            }
            heap_vec = new_iovector(uint16_t(needed + PRESERVED_IOVS), PRESERVED_IOVS, IOAllocator());
            if (!heap_vec) return -1;
            vec = heap_vec;
        }
        // The copy starts at begin, behind the reserved slots. With no entries the memcpy is
        // skipped, as iov may then be null.
        if (needed > 0) memcpy(vec->iovs() + vec->begin, iov, sizeof(struct iovec) * size_t(needed));
        // memcpy fills the slots without changing the vector's bounds, so end has to be set before
        // the view is taken.
        vec->end = uint16_t(vec->begin + needed);
        iovector_view view = vec->view();
        // The last entry may reach past the window: in the case of 10 bytes and three entries of
        // 4, the third is cut to 2.
        view.shrink_to(room);
        ssize_t ret = op(view.iov, view.iovcnt, offset + off);
        if (heap_vec) {
            // The delete must not replace the errno that a failed transfer has left for the
            // caller.
            ErrnoSaver saved;
            delete heap_vec;
        }
        return ret;
    }

    off_t offset;  // the window's first byte in `file`; immutable
    off_t length;  // the window's size; immutable
};

// With a length of zero or less, off >= length holds for every valid offset, so positioned
// transfers with valid arguments return 0 and do not reach the file.
IFile* new_subfile(IFile* file, off_t offset, off_t length, bool ownership) {
    return new SubFile(file, offset, length, ownership);
}

}  // namespace fs
}  // namespace zelkor
