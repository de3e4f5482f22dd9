#include "connector/dataset/utils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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
