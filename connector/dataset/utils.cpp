#include "connector/dataset/utils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/path.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::get_errno;
using zelkor::set_errno;

namespace {

// The walker's path buffer, per level. The recursion is as deep as the tree, and a path of more
// than 1023 bytes fails, so the stack stays bounded.
constexpr size_t WALK_PATH_SIZE = 1024;

struct DirCloser {
    void operator()(::DIR* d) const { closedir(d); }
};

enum EntryKind { ENTRY_DIR, ENTRY_FILE, ENTRY_OTHER };

// The type readdir reported, or lstat's when it reported none (some file systems never do).
// Symbolic links stay links either way: the walk does not follow them.
int entry_kind(const struct dirent* e, const char* path, EntryKind* kind) {
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
        struct stat st;
        if (lstat(path, &st) != 0) {
            LOG_ERROR("failed to stat: ", LOGGED_PATH(path), ' ', ERRNO());
            return -1;
        }
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    *kind = t == DT_DIR ? ENTRY_DIR : t == DT_REG ? ENTRY_FILE : ENTRY_OTHER;
    return 0;
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

int walk_directory(const char* dir, void* ctx, int (*cb)(void* ctx, const char* path)) {
    std::unique_ptr<::DIR, DirCloser> d(opendir(dir));
    if (!d) {
        LOG_ERROR("failed to open directory: ", LOGGED_PATH(dir), ' ', ERRNO());
        return -1;
    }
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
        if (entry_kind(e, path, &kind) < 0) return -1;
        if (kind == ENTRY_DIR) {
            LOG_DEBUG("Directory: ", LOGGED_PATH(path));
            if (walk_directory(path, ctx, cb) < 0) {
                LOG_ERROR("failed to traverse directory: ", LOGGED_PATH(path), ' ', ERRNO());
                return -1;
            }
        } else if (kind == ENTRY_FILE && cb) {
            if (cb(ctx, path) < 0) {
                LOG_ERROR("failed to append file: ", LOGGED_PATH(path), ' ', ERRNO());
                return -1;
            }
        }
    }
}

std::string normalize_path(const std::string& path) {
    if (path.empty()) return ".";
    std::string out;
    size_t floor = 0;  // out never shrinks below this: the leading "/" or unresolved ".."s
    if (path[0] == '/') {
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
        if (comp == "..") {
            if (out.size() > floor) {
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
    return out.empty() ? "." : out;
}

int mkdir_for_file(zelkor::fs::IFileSystem* fs, const char* file_name) {
    if (!fs || !file_name || !*file_name) {
        LOG_ERROR("mkdir ", LOGGED_PATH(file_name ? file_name : ""), " failed, fs is null or file_name is empty", ERRNO());
        set_errno(EINVAL);
        return -1;
    }
    std::string_view name(file_name);
    size_t last = name.find_last_not_of('/');
    size_t slash = last == std::string_view::npos ? std::string_view::npos : name.rfind('/', last);
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
    if (zelkor::fs::mkdir_recursive(dir, fs, 0755) < 0) {
        LOG_ERROR("failed to create directory ", LOGGED_PATH(dir), ' ', ERRNO());
        return -1;
    }
    return 0;
}

namespace {

// Removes `path` and everything below it; returns the first errno of a removal that failed (0
// when none did) and logs each failure. `self` false keeps the top directory.
int remove_tree(zelkor::fs::IFileSystem* fs, const std::string& path, bool self) {
    struct stat st;
    // lstat: a symbolic link is removed as itself, never followed out of the tree.
    if (fs->lstat(path.c_str(), &st) != 0) {
        int e = get_errno();
        LOG_ERROR("stat failed ", "[path=", LOGGED_PATH(path), "] ", ERRNO(e));
        return e;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (fs->unlink(path.c_str()) == 0) return 0;
        int e = get_errno();
        LOG_ERROR("unlink failed ", "[path=", LOGGED_PATH(path), "] ", ERRNO(e));
        return e;
    }
    zelkor::fs::DIR* d = fs->opendir(path.c_str());
    if (!d) {
        int e = get_errno();
        LOG_ERROR("open dir failed ", "[path=", LOGGED_PATH(path), "] ", ERRNO(e));
        return e;
    }
    // The names are taken before anything is removed: a directory changed while it is being read
    // may skip entries, and one descriptor per level at a time bounds what a deep tree holds.
    std::vector<std::string> names;
    for (struct dirent* e = d->get(); e; d->next(), e = d->get()) {
        if (!is_dot_or_dotdot(e->d_name)) names.emplace_back(e->d_name);
    }
    d->closedir();
    delete d;
    int first = 0;
    for (const std::string& n : names) {
        int e = remove_tree(fs, path + "/" + n, true);
        if (first == 0) first = e;
    }
    if (self && fs->rmdir(path.c_str()) != 0) {
        int e = get_errno();
        LOG_ERROR("rmdir failed ", "[path=", LOGGED_PATH(path), "] ", ERRNO(e));
        if (first == 0) first = e;
    }
    return first;
}

}  // namespace

int rmdir_recursive(zelkor::fs::IFileSystem* fs, const char* path, bool remove_self) {
    if (!fs || !path || !*path) {
        LOG_ERROR("fs is null or path is empty ", "[path=", LOGGED_PATH(path ? path : ""), "] ", ERRNO());
        set_errno(EINVAL);
        return -1;
    }
    int e = remove_tree(fs, path, remove_self);
    if (e != 0) {
        set_errno(e);
        return -1;
    }
    return 0;
}
