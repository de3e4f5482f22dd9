/*
 * Splits slash-separated paths into components and builds on that a climb check, recursive
 * directory creation, a depth-first walk and an in-memory tree. The walk and the directory
 * creation touch storage solely through the IFileSystem they are given. The walk keeps one path
 * buffer and a stack of open directories in step, and an empty path is its end signal. The tree's
 * operations first locate the parent node of a name, then act on that node's map; a null from the
 * lookup means errno is already set and is passed on as it is.
 */
#include "runtime/fs/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"

namespace zelkor {
namespace fs {

PathIterator::PathIterator(const char* path, size_t len) : end(path ? path + len : nullptr), length(0), component(nullptr) {
    if (path && len) next(path);
}

void PathIterator::next(const char* pos) {
    while (pos < end && *pos == '/') pos++;
    // With nothing left but slashes, or with a NUL here, the scan below stops at once and the
    // length becomes 0, which is what done() tests.
    component = pos;
    const char* p = pos;
    while (p < end && *p != '/' && *p != '\0') p++;
    length = size_t(p - pos);
}

namespace {
bool is_dot(std::string_view c) { return c == "."; }
bool is_dotdot(std::string_view c) { return c == ".."; }
}  // namespace

bool has_dot_component(std::string_view path) {
    for (;;) {
        size_t slash = path.find('/');
        std::string_view c = path.substr(0, slash);
        // Whole components are compared, so "a/..b" passes while "a/../b" is caught on the second
        // turn.
        if (is_dot(c) || is_dotdot(c)) return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

bool path_level_valid(std::string_view path) {
    long depth = 0;
    for (PathIterator it(path); !it.done(); it.next()) {
        std::string_view c = it.view();
        if (is_dotdot(c)) {
            // Tested at each component, not on the final sum: "a/../../b" goes 1, 0 and is refused
            // at the second "..", although the later "b" would bring the count back up.
            if (depth == 0) return false;
            depth--;
        } else if (!is_dot(c)) {
            depth++;
        }
        // A NUL right after the component ends the path, as it would for the kernel.
        if (it.component + it.length < it.end && it.component[it.length] == '\0') break;
    }
    return true;
}

int mkdir_recursive(std::string_view path, IFileSystem* fs, mode_t mode) {
    if (path.empty()) return 0;
    char buf[4096];
    bool add_slash = path[0] != '/';
    // A truncated copy would create a directory nobody asked for: refuse instead.
    if (path.size() + add_slash + 1 > sizeof(buf)) {
        LOG_ERROR_RETURN(ENAMETOOLONG, -1, "path of ", path.size(),
                         " bytes is too long to create its directories");
    }
    size_t n = 0;
    if (add_slash) buf[n++] = '/';
    memcpy(buf + n, path.data(), path.size());
    n += path.size();
    buf[n] = '\0';
    if (n <= 1) return 0;
    // Starts at 1 because cutting at the leading '/' would leave an empty path. For "x/y/" the
    // buffer is "/x/y/": the cut at index 2 makes "/x", the one at index 4 makes "/x/y". Parents
    // thus come before their children.
    for (size_t i = 1; i < n; i++) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        int ret = fs->mkdir(buf, mode);
        if (ret < 0 && get_errno() != EEXIST) {
            LOG_ERROR("failed to mkdir(", LOGGED_PATH(buf), ") ", ERRNO());
            // Directories made by earlier turns stay in place.
            return -1;
        }
        buf[i] = '/';
    }
    return 0;
}

Walker::Walker(IFileSystem* fs, std::string_view path) : fs_(fs) {
    path_[0] = '\0';
    if (!fs) return;
    if (path_push_back(path) < 0) return;
    if (enter_dir() < 0) {
        // The path must be emptied here, since callers take a non-empty path() for a current
        // entry.
        path_shrink(path_len_);
        return;
    }
    // The trailing '/' tells next() that this directory was just entered and its current entry has
    // not been looked at yet. A starting path that already ends in '/' gets no second one.
    if ((path_len_ == 0 || path_[path_len_ - 1] != '/') && path_push_back("/") < 0) {
        finish();
        return;
    }
    next();
}

Walker::~Walker() {
    for (DIR* d : dirs_) delete d;
}

// Directories still on the stack stay open until the destructor deletes them. Later calls of
// next() see the empty path and return -1 without touching them.
int Walker::finish() {
    path_shrink(path_len_);
    return -1;
}

void Walker::path_shrink(size_t n) {
    path_len_ -= n;
    path_[path_len_] = '\0';
}

int Walker::path_push_back(std::string_view name) {
    // The extra 1 keeps room for the terminator, so the longest path is 4095 bytes. A refused name
    // leaves the buffer as it was.
    if (path_len_ + name.size() + 1 > sizeof(path_)) {
        LOG_ERROR_RETURN(ENAMETOOLONG, -1, "path too long to walk: '", LOGGED_PATH(std::string_view(path_, path_len_)),
                         "' + '", LOGGED_PATH(name), "'");
    }
    memcpy(path_ + path_len_, name.data(), name.size());
    path_len_ += name.size();
    path_[path_len_] = '\0';
    return 0;
}

int Walker::is_dir() {
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory counts as an ordinary entry
    // and the walk cannot loop through it.
    if (fs_->lstat(path_, &st) < 0) {
        LOG_ERROR("failed to lstat '", LOGGED_PATH(path_), "' ", ERRNO());
        return -1;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int Walker::is_dir(const struct dirent* entry) {
    if (entry->d_type == DT_DIR) return 1;
    // Some file systems give no type in their listings. The lstat works on path_, so the entry's
    // name must have been appended before this call.
    if (entry->d_type == DT_UNKNOWN) return is_dir();
    return 0;
}

int Walker::enter_dir() {
    DIR* dir = fs_->opendir(path_);
    if (!dir) {
        LOG_ERROR("failed to opendir(", LOGGED_PATH(path_), ") ", ERRNO());
        return -1;
    }
    dirs_.push_back(dir);
    return 0;
}

// Between calls the top of the stack is the directory holding the entry in path_. With "/data/a"
// returned, the next call cuts to "/data/", moves the listing on and appends the new name. If that
// is a directory "s", it is opened, the path becomes "/data/s/" and the loop continues inside it.
int Walker::next() {
    if (path_len_ == 0) return -1;
    // A path not ending in '/' holds the entry returned last: drop its name and move on.
    bool advance = path_[path_len_ - 1] != '/';
    for (;;) {
        if (advance) {
            size_t cut = path_len_;
            while (cut > 0 && path_[cut - 1] != '/') cut--;
            path_shrink(path_len_ - cut);
            dirs_.back()->next();
            advance = false;
        }
        DIR* dir = dirs_.back();
        struct dirent* entry = dir->get();
        while (entry && (is_dot(entry->d_name) || is_dotdot(entry->d_name))) {
            entry = dir->next() ? dir->get() : nullptr;
        }
        if (!entry) {
            // This directory is done: back to its parent, which moves past it.
            if (dir->closedir() < 0) {
                // A failed close is only logged; the walk goes on with the parent.
                LOG_ERROR("failed to closedir(", LOGGED_PATH(path_), ") ", ERRNO());
            }
            delete dir;
            dirs_.pop_back();
            if (dirs_.empty()) return finish();
            path_shrink(1);  // the trailing '/'
            if (path_len_ == 0) return finish();
            // The path now ends in the finished directory's name, which is still the parent's
            // current entry. Without the step past it, the same directory would be entered again.
            advance = true;
            continue;
        }
        if (path_push_back(entry->d_name) < 0) return finish();
        int d = is_dir(entry);
        if (d < 0) return finish();
        if (d == 0) return 0;
        if (enter_dir() < 0 || path_push_back("/") < 0) return finish();
    }
}

PathTree::~PathTree() {
    for (auto& kv : entries_) {
        // A directory entry is the child's address with the top bit set, so the bit is masked off
        // before the value is used as a pointer. Each deletion frees its own subtree in turn.
        if (kv.second & DIR_BIT) delete reinterpret_cast<PathTree*>(kv.second & ~DIR_BIT);
    }
}

namespace {
std::string_view strip_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}
}  // namespace

// A path of slashes alone has no components and yields this node, as an empty one does.
PathTree* PathTree::walk(std::string_view path, bool create) {
    PathTree* node = this;
    for (PathIterator it(path); !it.done(); it.next()) {
        std::string_view c = it.view();
        if (is_dot(c) || is_dotdot(c)) {
            set_errno(EINVAL);
            return nullptr;
        }
        auto found = node->entries_.find(std::string(c));
        if (found == node->entries_.end()) {
            if (!create) {
                set_errno(ENOENT);
                return nullptr;
            }
            PathTree* child = new PathTree;
            node->entries_.emplace(std::string(c), DIR_BIT | reinterpret_cast<uint64_t>(child));
            node = child;
            continue;
        }
        if (!(found->second & DIR_BIT)) {
            // A file in the middle of the path ends the descent: with a file "f", looking up "f/x"
            // gives EEXIST.
            set_errno(EEXIST);
            return nullptr;
        }
        node = reinterpret_cast<PathTree*>(found->second & ~DIR_BIT);
    }
    return node;
}

PathTree* PathTree::parent_of(std::string_view path, std::string_view* name, bool create) {
    size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    *name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // For "a/b" the parent is "a" and the name "b"; for "b" or "/b" the parent is empty, meaning
    // this node. The name is checked before the walk, so a bad one creates no parents.
    if (name->empty() || is_dot(*name) || is_dotdot(*name)) {
        set_errno(EINVAL);
        return nullptr;
    }
    return walk(parent, create);
}

PathTree* PathTree::find_dir(std::string_view path) {
    if (path.empty()) {
        set_errno(EINVAL);
        return nullptr;
    }
    return walk(path, false);
}

PathTree* PathTree::find_entry(std::string_view path, Entries::iterator* it) {
    std::string_view name;
    PathTree* parent = parent_of(path, &name, false);
    if (!parent) return nullptr;
    *it = parent->entries_.find(std::string(name));
    if (*it == parent->entries_.end()) {
        set_errno(ENOENT);
        return nullptr;
    }
    return parent;
}

PathTree* PathTree::find_file(std::string_view path, Entries::iterator* it) {
    PathTree* parent = find_entry(path, it);
    // The iterator is valid only when a parent is returned, hence the order of this test.
    if (parent && ((*it)->second & DIR_BIT)) {
        set_errno(EISDIR);
        return nullptr;
    }
    return parent;
}

int PathTree::get(std::string_view path, uint64_t* value) {
    Entries::iterator it;
    if (!find_file(path, &it)) return -1;
    *value = it->second;
    return 0;
}

int PathTree::set(std::string_view path, uint64_t value) {
    // A value with the top bit would read back as a directory node and be deleted as one.
    if (value & DIR_BIT) {
        set_errno(EINVAL);
        return -1;
    }
    Entries::iterator it;
    if (!find_file(path, &it)) return -1;
    it->second = value;
    return 0;
}

int PathTree::unlink(std::string_view path) {
    Entries::iterator it;
    PathTree* parent = find_file(path, &it);
    if (!parent) return -1;
    parent->entries_.erase(it);
    return 0;
}

int PathTree::create(std::string_view path, uint64_t value, bool create_parents) {
    // Refused before the lookup, so that an unusable value leaves no new parents behind.
    if (value & DIR_BIT) {
        set_errno(EINVAL);
        return -1;
    }
    std::string_view name;
    PathTree* parent = parent_of(path, &name, create_parents);
    if (!parent) return -1;
    // emplace never overwrites, so an existing file keeps its value and an existing directory its
    // child.
    if (!parent->entries_.emplace(std::string(name), value).second) {
        set_errno(EEXIST);
        return -1;
    }
    return 0;
}

int PathTree::mkdir(std::string_view path, bool create_parents) {
    path = strip_trailing_slashes(path);
    std::string_view name;
    PathTree* parent = parent_of(path, &name, create_parents);
    if (!parent) return -1;
    std::string key(name);
    // Checked before the node is allocated: a refused emplace would leave the new child without an
    // owner.
    if (parent->entries_.count(key)) {
        set_errno(EEXIST);
        return -1;
    }
    PathTree* child = new PathTree;
    parent->entries_.emplace(std::move(key), DIR_BIT | reinterpret_cast<uint64_t>(child));
    return 0;
}

int PathTree::rmdir(std::string_view path) {
    path = strip_trailing_slashes(path);
    Entries::iterator it;
    PathTree* parent = find_entry(path, &it);
    if (!parent) return -1;
    if (!(it->second & DIR_BIT)) {
        set_errno(ENOTDIR);
        return -1;
    }
    PathTree* child = reinterpret_cast<PathTree*>(it->second & ~DIR_BIT);
    if (!child->entries_.empty()) {
        set_errno(ENOTEMPTY);
        return -1;
    }
    // The map holds a plain integer, so erasing the entry alone would not free the node. Pointers
    // to it from find_dir end here.
    delete child;
    parent->entries_.erase(it);
    return 0;
}

int PathTree::kind(std::string_view path) {
    path = strip_trailing_slashes(path);
    // "/" is empty once stripped, so it gives -2 as well.
    if (path.empty()) {
        set_errno(EINVAL);
        return -2;
    }
    Entries::iterator it;
    if (!find_entry(path, &it)) return -1;
    return (it->second & DIR_BIT) ? 2 : 1;
}

}  // namespace fs
}  // namespace zelkor
