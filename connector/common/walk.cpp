#include "connector/common/walk.h"

#include <dirent.h>
#include <sys/stat.h>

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

