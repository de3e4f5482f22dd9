#include "connector/common/local_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <tuple>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;

namespace {

// The temporary sibling of `key`: ".NAME.tmp-PID-RANDOM" in the key's directory, the name cut so
// that the component stays within NAME_MAX.
std::string temporary_sibling(const std::string& key) {
    const size_t slash = key.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    uint64_t random = 0;
    if (getrandom(&random, sizeof(random), 0) != ssize_t(sizeof(random))) {
        random = (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    }
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".tmp-%d-%016llx", int(getpid()), static_cast<unsigned long long>(random));
    const size_t room = NAME_MAX - 1 - strlen(suffix);
    if (name.size() > room) name.resize(room);
    return dir + "." + name + suffix;
}

// Where `key` leads through symbolic links, in `*path`: the key itself when it is no link, else
// the last link's target (which may not exist yet). -1 with errno for a link that cannot be read,
// or ELOOP.
int follow_links(zelkor::fs::IFileSystem* fs, const std::string& key, std::string* path) {
    constexpr int MAX_LINKS = 40;  // as the kernel allows one path
    std::string at = key;
    for (int hops = 0; hops <= MAX_LINKS; hops++) {
        struct stat st {};
        if (fs->lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *path = at;
            return 0;
        }
        char target[PATH_MAX];
        const ssize_t n = fs->readlink(at.c_str(), target, sizeof(target));
        if (n < 0) return -1;
        if (size_t(n) >= sizeof(target)) {
            zelkor::set_errno(ENAMETOOLONG);
            return -1;
        }
        std::string next(target, size_t(n));
        if (next.empty()) {
            zelkor::set_errno(ENOENT);
            return -1;
        }
        if (next[0] != '/') {
            const size_t slash = at.rfind('/');
            if (slash != std::string::npos) next = at.substr(0, slash + 1) + next;
        }
        at = std::move(next);
    }
    zelkor::set_errno(ELOOP);
    return -1;
}

}  // namespace

FileIdentity identify(zelkor::fs::IFile* file) {
    FileIdentity id;
    struct stat st {};
    if (file->fstat(&st) == 0 && S_ISREG(st.st_mode)) id = {true, st.st_dev, st.st_ino};
    return id;
}

void remove_partial(zelkor::fs::IFileSystem* fs, const std::string& path, const FileIdentity& id) {
    struct stat now {};
    if (id.regular && fs->lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == id.dev &&
        now.st_ino == id.ino) {
        if (fs->unlink(path.c_str()) == 0) {
            LOG_WARN("removed the partial object [key=", LOGGED_PATH(path), "]");
        } else {
            LOG_ERROR("failed to remove the partial object [key=", LOGGED_PATH(path), "] ", ERRNO());
        }
    } else {
        LOG_ERROR("partial object left in place [key=", LOGGED_PATH(path), "]");
    }
}

int prepare_replacement(zelkor::fs::IFileSystem* fs, const std::string& key, Replacement* r) {
    *r = Replacement{};
    if (follow_links(fs, key, &r->target) != 0) return -1;
    if (fs->lstat(r->target.c_str(), &r->st) == 0) {
        r->existed = true;
        r->in_place = !S_ISREG(r->st.st_mode);
        return 0;
    }
    return zelkor::get_errno() == ENOENT ? 0 : -1;
}

zelkor::fs::IFile* open_temporary(zelkor::fs::IFileSystem* fs, const std::string& key, const Replacement& r,
                                  std::string* tmp_path) {
    const mode_t mode = r.existed ? (r.st.st_mode & 07777) : 0644;
    for (int attempt = 0;; attempt++) {
        *tmp_path = temporary_sibling(r.target);
        // Read and write: with direct I/O a piece that ends off the block size is written by
        // reading, patching and writing back its last block.
        zelkor::fs::IFile* f = fs->open(tmp_path->c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (!f) {
            int e = zelkor::get_errno();
            tmp_path->clear();
            if (e == EEXIST && attempt < 8) continue;
            zelkor::set_errno(e);
            return nullptr;
        }
        struct stat now {};
        if (r.existed && f->fstat(&now) == 0) {
            // The replacement belongs to whoever owned the key, as a file rewritten in place
            // does: made by another user (root, typically), it would lock its owner and group out.
            bool owner_set = false;
            if (now.st_uid != r.st.st_uid || now.st_gid != r.st.st_gid) {
                owner_set = f->fchown(r.st.st_uid, r.st.st_gid) == 0;
                if (!owner_set) {
                    LOG_WARN("the temporary file does not have the key's owner [key=", LOGGED_PATH(key),
                             "][uid=", uint64_t(r.st.st_uid), "][gid=", uint64_t(r.st.st_gid), "] ", ERRNO());
                }
            }
            // A change of owner clears the set-user-id and set-group-id bits: the mode goes last.
            if ((owner_set || (now.st_mode & 07777) != mode) && f->fchmod(mode) != 0) {
                LOG_WARN("the temporary file does not have the key's mode [key=", LOGGED_PATH(key), "][mode=", mode,
                         "] ", ERRNO());
            }
        }
        return f;
    }
}

PublishLock::PublishLock(const std::vector<std::string>& targets, const std::string& what) {
    struct Dir {
        int fd;
        dev_t dev;
        ino_t ino;
        std::string path;
    };
    std::vector<Dir> dirs;
    for (const std::string& target : targets) {
        const size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        // Read-only is enough for flock; O_PATH descriptors cannot take one.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            zelkor::ErrnoSaver keep;
            if (fd >= 0) ::close(fd);
            LOG_WARN("renaming without excluding other writers: the directory cannot be opened [path=",
                     LOGGED_PATH(what), "][dir=", LOGGED_PATH(dir), "] ", ERRNO(keep.saved()));
            continue;
        }
        dirs.push_back({fd, st.st_dev, st.st_ino, dir});
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const Dir& a, const Dir& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
    for (size_t i = 0; i < dirs.size(); i++) {
        const Dir& d = dirs[i];
        if (i > 0 && dirs[i - 1].dev == d.dev && dirs[i - 1].ino == d.ino) {
            ::close(d.fd);
            continue;
        }
        int rc;
        do {
            rc = ::flock(d.fd, LOCK_EX);
        } while (rc != 0 && zelkor::get_errno() == EINTR);
        if (rc != 0) {
            zelkor::ErrnoSaver keep;
            ::close(d.fd);
            LOG_WARN("renaming without excluding other writers: the directory cannot be locked [path=",
                     LOGGED_PATH(what), "][dir=", LOGGED_PATH(d.path), "] ", ERRNO(keep.saved()));
            continue;
        }
        locked.push_back(d.fd);
    }
}

PublishLock::~PublishLock() {
    zelkor::ErrnoSaver keep;
    for (auto it = locked.rbegin(); it != locked.rend(); ++it) {
        // Unlocked before it is closed: a child forked meanwhile shares the open directory, and
        // the lock would stay until that child closed it too.
        ::flock(*it, LOCK_UN);
        ::close(*it);
    }
}
