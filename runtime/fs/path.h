#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Path utilities shared by the file systems. Paths are byte strings; nothing here resolves
// symbolic links or consults the kernel except through the file system the caller passes.

struct dirent;

namespace zelkor {
namespace fs {

class IFileSystem;
class DIR;

// Iterates the components of a slash-separated path without copying it. Repeated, leading and
// trailing slashes yield no empty components ("//a///b/" gives a, b). A NUL byte ends the current
// component and a component of length 0 ends the iteration, so iterating a NUL-terminated string
// stops at its terminator. "." and ".." are returned as ordinary components.
struct PathIterator {
    const char* end;        // one past the last byte of the path
    size_t length;          // the current component's length; 0 once the iteration is over
    const char* component;  // the current component's first byte

    // A null or empty path starts in the final state.
    PathIterator(const char* path, size_t len);
    explicit PathIterator(std::string_view path) : PathIterator(path.data(), path.size()) {}

    // Moves to the first component at or after `pos`.
    void next(const char* pos);
    // Moves to the component after the current one.
    void next() { next(component + length); }
    bool done() const { return length == 0; }
    std::string_view view() const { return {component, length}; }
};

// True when a slash-separated path holds a "." or ".." component; empty components (from
// repeated, leading or trailing slashes) are neither. Every byte counts, a NUL included: this
// judges names that a peer resolves (an object key), not kernel paths.
bool has_dot_component(std::string_view path);

// True when the path never climbs above its starting directory through ".." components:
// a/../b is valid, ../a, a/../.. and ./.. are not. Allocates nothing.
bool path_level_valid(std::string_view path);

// Creates through `fs` every directory of `path` that ends just before a '/', with `mode`; a
// leading '/' is added when missing ("x/y/" creates /x and /x/y; "/x/y" only /x). Directories
// that already exist (EEXIST) are not an error. Returns 0, or -1 at the first other failure with
// the file system's errno and an ERROR line; a path that does not fit the 4096-byte buffer fails
// with ENAMETOOLONG before anything is created.
int mkdir_recursive(std::string_view path, IFileSystem* fs, mode_t mode);

// Depth-first listing of every non-directory entry below a directory, in the order in which each
// directory lists its entries. Entries "." and ".." are skipped; names starting with '.' are
// listed like any other.
//
//   for (Walker w(fs, "/data"); !w.path().empty(); w.next()) use(w.path());
//
// Construction opens the starting directory and moves to the first entry. A directory that
// cannot be opened, an lstat that fails or a path that outgrows the 4096-byte buffer ends the
// walk with an ERROR line and errno set. Not thread-safe; `fs` must outlive the walker.
class Walker {
public:
    static constexpr size_t PATH_CAPACITY = 4096;

    // An empty walk when fs is null or the starting directory cannot be opened.
    Walker(IFileSystem* fs, std::string_view path);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Moves to the next entry: 0 with its full path in path() (the starting path, '/', the
    // relative path), or -1 with an empty path() at the end or on failure.
    int next();
    // The current entry's path, NUL-terminated; empty once the walk is over.
    std::string_view path() const { return {path_, path_len_}; }

private:
    // 1 for a directory entry, 0 for any other given type, lstat for DT_UNKNOWN.
    int is_dir(const struct dirent* entry);
    // lstat of path(): 1 for a directory, 0 otherwise, -1 with an ERROR line.
    int is_dir();
    // Opens path() and pushes it; -1 with an ERROR line.
    int enter_dir();
    // -1 with ENAMETOOLONG and an ERROR line when the name does not fit with its terminator.
    int path_push_back(std::string_view name);
    void path_shrink(size_t n);
    int finish();  // ends the walk: -1, empty path

    size_t path_len_ = 0;
    IFileSystem* fs_;
    std::vector<DIR*> dirs_;  // owned, innermost last
    char path_[PATH_CAPACITY];
};

// One node of an in-memory directory tree. A file entry holds a 63-bit value; a directory entry
// owns its child node. Every path is relative to the node an operation is called on; "." and ".."
// components are refused with EINVAL. Operations return 0 (or as stated) and report failures
// through errno without logging. Not thread-safe.
class PathTree {
public:
    PathTree() = default;
    ~PathTree();
    PathTree(const PathTree&) = delete;
    PathTree& operator=(const PathTree&) = delete;

    // The directory node at `path`; null with EINVAL for an empty path, ENOENT when missing,
    // EEXIST when a component names a file.
    PathTree* find_dir(std::string_view path);
    // File entries. EINVAL for an empty path or one ending in '/', ENOENT when missing, EISDIR
    // for a directory.
    int get(std::string_view path, uint64_t* value);
    // EINVAL also for a value that does not fit 63 bits.
    int set(std::string_view path, uint64_t value);
    int unlink(std::string_view path);
    // A new file entry; missing parents are created when `create_parents`. EEXIST when the name
    // exists, EINVAL for a value that does not fit 63 bits.
    int create(std::string_view path, uint64_t value, bool create_parents);
    // Trailing '/' are ignored. EEXIST when the name exists.
    int mkdir(std::string_view path, bool create_parents);
    // Trailing '/' are ignored. ENOENT, ENOTDIR for a file, ENOTEMPTY.
    int rmdir(std::string_view path);
    // Trailing '/' are ignored. 1 for a file, 2 for a directory, -1 with errno when missing or
    // unreachable, -2 with EINVAL for an empty path.
    int kind(std::string_view path);

private:
    static constexpr uint64_t DIR_BIT = uint64_t(1) << 63;

    // The node reached by following `path` (this node for an empty path); null with errno.
    PathTree* walk(std::string_view path, bool create);
    // Splits off the last component and walks its parent; null with errno.
    PathTree* parent_of(std::string_view path, std::string_view* name, bool create);
    using Entries = std::unordered_map<std::string, uint64_t>;
    // The parent of an existing entry, with the entry in `*it`; null with errno (ENOENT when the
    // entry is missing). find_file also refuses a directory with EISDIR.
    PathTree* find_entry(std::string_view path, Entries::iterator* it);
    PathTree* find_file(std::string_view path, Entries::iterator* it);

    Entries entries_;
};

}  // namespace fs
}  // namespace zelkor
