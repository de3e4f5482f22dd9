#include "connector/common/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::get_errno;
using zelkor::set_errno;

namespace {

// The walker's path buffer, per level. The recursion is as deep as the tree, and a path of more
// than 1023 bytes fails, so the stack stays bounded.
constexpr size_t WALK_PATH_SIZE = 1024;

// Whatever a name has become by the time it is opened, opening it must neither follow a link
// nor wait: a FIFO opened for reading without O_NONBLOCK waits for a writer for ever, and a
// terminal must not become the process's controlling one.
constexpr int OPEN_FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int OPEN_DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct DirCloser {
    void operator()(::DIR* d) const { closedir(d); }
};

enum EntryKind { ENTRY_DIR, ENTRY_FILE, ENTRY_OTHER };

struct Walk {
    void* ctx;
    int (*path_cb)(void* ctx, const char* path);          // walk_directory's, may be null
    int (*file_cb)(void* ctx, const char* path, int fd);  // walk_directory_files's
};

// An entry removed between readdir and its use (a writer's temporary file renamed away, a file
// deleted meanwhile) is no longer part of the tree: skipped, as an entry that changed type is.
void vanished(const char* path) {
    LOG_WARN("entry vanished during the walk, skipped: ", LOGGED_PATH(path));
}

// The type readdir reported, or lstat's (relative to the directory) when it reported none (some
// file systems never do). Symbolic links stay links either way: the walk does not follow them.
int entry_kind(int dfd, const struct dirent* e, const char* path, EntryKind* kind) {
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (get_errno() == ENOENT) {
                vanished(path);
                *kind = ENTRY_OTHER;
                return 0;
            }
            LOG_ERROR("failed to stat: ", LOGGED_PATH(path), ' ', ERRNO());
            return -1;
        }
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    *kind = t == DT_DIR ? ENTRY_DIR : t == DT_REG ? ENTRY_FILE : ENTRY_OTHER;
    return 0;
}

void changed_type(const char* path) {
    LOG_WARN("entry changed type during the walk, skipped: ", LOGGED_PATH(path));
}

int walk_fd(int dfd, const char* dir, const Walk& w);

// Opens the subdirectory `name` of `parent` (whose entry said directory) and walks it. 0, 1 when
// it is no longer a directory (skipped), -1 after the ERROR lines.
int walk_subdir(int parent, const char* name, const char* path, const Walk& w) {
    int fd = openat(parent, name, OPEN_DIR_FLAGS);
    if (fd < 0) {
        // ELOOP: a link now; ENOTDIR: something else now.
        if (get_errno() == ELOOP || get_errno() == ENOTDIR) {
            changed_type(path);
            return 1;
        }
        if (get_errno() == ENOENT) {
            vanished(path);
            return 1;
        }
        LOG_ERROR("failed to open directory: ", LOGGED_PATH(path), ' ', ERRNO());
        return -1;
    }
    LOG_DEBUG("Directory: ", LOGGED_PATH(path));
    return walk_fd(fd, path, w) < 0 ? -1 : 0;
}

// Opens the regular file `name` of `parent` and hands it to file_cb. 0, or -1 after the ERROR
// lines.
int visit_file(int parent, const char* name, const char* path, const Walk& w) {
    int fd = openat(parent, name, OPEN_FILE_FLAGS);
    if (fd < 0) {
        if (get_errno() == ELOOP) {
            changed_type(path);
            return 0;
        }
        if (get_errno() == ENOENT) {
            vanished(path);
            return 0;
        }
        LOG_ERROR("failed to open file: ", LOGGED_PATH(path), ' ', ERRNO());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = get_errno();
        ::close(fd);
        set_errno(e);
        LOG_ERROR("failed to stat: ", LOGGED_PATH(path), ' ', ERRNO());
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        changed_type(path);
        return 0;
    }
    if (w.file_cb(w.ctx, path, fd) < 0) {
        LOG_ERROR("failed to append file: ", LOGGED_PATH(path), ' ', ERRNO());
        return -1;
    }
    return 0;
}

// Walks the directory open as `dfd` (taken over) whose path is `dir`.
int walk_fd(int dfd, const char* dir, const Walk& w) {
    std::unique_ptr<::DIR, DirCloser> d(fdopendir(dfd));
    if (!d) {
        int e = get_errno();
        ::close(dfd);
        set_errno(e);
        LOG_ERROR("failed to open directory: ", LOGGED_PATH(dir), ' ', ERRNO());
        return -1;
    }
    const int fd = dirfd(d.get());
    char path[WALK_PATH_SIZE];
    for (;;) {
        // readdir reports the end and a failure alike (null), told apart only by errno.
        set_errno(0);
        struct dirent* e = readdir(d.get());
        if (!e) {
            if (get_errno() == 0) return 0;
            LOG_ERROR("failed to read directory: ", LOGGED_PATH(dir), ' ', ERRNO());
            return -1;
        }
        if (is_dot_or_dotdot(e->d_name)) continue;
        int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
        if (n < 0 || size_t(n) >= sizeof(path)) {
            // A cut path would name another file, or none: fail rather than list it wrongly.
            set_errno(ENAMETOOLONG);
            LOG_ERROR("path too long: ", LOGGED_PATH(std::string_view(path, sizeof(path) - 1)), ' ', ERRNO());
            return -1;
        }
        EntryKind kind;
        if (entry_kind(fd, e, path, &kind) < 0) return -1;
        if (kind == ENTRY_DIR) {
            if (walk_subdir(fd, e->d_name, path, w) < 0) {
                LOG_ERROR("failed to traverse directory: ", LOGGED_PATH(path), ' ', ERRNO());
                return -1;
            }
        } else if (kind == ENTRY_FILE && w.file_cb) {
            if (visit_file(fd, e->d_name, path, w) < 0) return -1;
        } else if (kind == ENTRY_FILE && w.path_cb) {
            if (w.path_cb(w.ctx, path) < 0) {
                LOG_ERROR("failed to append file: ", LOGGED_PATH(path), ' ', ERRNO());
                return -1;
            }
        }
    }
}

int walk_top(const char* dir, const Walk& w) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("failed to open directory: ", LOGGED_PATH(dir), ' ', ERRNO());
        return -1;
    }
    return walk_fd(fd, dir, w);
}

}  // namespace

int walk_directory(const char* dir, void* ctx, int (*cb)(void* ctx, const char* path)) {
    return walk_top(dir, Walk{ctx, cb, nullptr});
}

int walk_directory_files(const char* dir, void* ctx, int (*cb)(void* ctx, const char* path, int fd)) {
    if (!cb) LOG_ERROR_RETURN(EINVAL, -1, "walk_directory_files needs a callback");
    return walk_top(dir, Walk{ctx, nullptr, cb});
}

namespace {

// normalize_path's reading of `path` into *out (empty for "."). Before a ".." removes the last
// component of *out, may_remove(*out) is asked; false ends the reading with false.
template <class MayRemove>
bool normalize(const std::string& path, bool resolve_dotdot, std::string* out_, MayRemove may_remove) {
    std::string& out = *out_;
    out.clear();
    size_t floor = 0;  // out never shrinks below this: the leading "/" or unresolved ".."s
    if (!path.empty() && path[0] == '/') {
        out = "/";
        floor = 1;
    }
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string_view comp(path.data() + i, j - i);
        i = j;
        if (comp.empty() || comp == ".") continue;
        if (comp == ".." && resolve_dotdot) {
            if (out.size() > floor) {
                if (!may_remove(out)) return false;
                size_t slash = out.rfind('/');
                // Drop the last component and the "/" before it; the root "/" stays.
                if (slash == std::string::npos) out.clear();
                else out.resize(slash == 0 ? 1 : slash);
            } else if (floor == 1 && out == "/") {
                // Nothing above the root.
            } else {
                if (!out.empty()) out += '/';
                out += "..";
                floor = out.size();
            }
            continue;
        }
        if (!out.empty() && out != "/") out += '/';
        out.append(comp);
    }
    return true;
}

}  // namespace

bool dotdot_is_lexical(const std::string& dir) {
    // Left to right: once the components before are known to be no links, the lexical prefix is
    // the physical one, and lstat of it tells whether the component a ".." removes is one.
    std::string out;
    return normalize(dir, true, &out, [](const std::string& prefix) {
        struct stat st;
        return !(lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    });
}

std::string normalize_path(const std::string& path, bool resolve_dotdot) {
    std::string out;
    normalize(path, resolve_dotdot, &out, [](const std::string&) { return true; });
    return out.empty() ? "." : out;
}

