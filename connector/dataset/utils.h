#pragma once

// File-system helpers of the dataset layer. They keep no state; each runs on its caller's thread
// and logs its failures to the main log, paths escaped (runtime/common/log-path.h) so that a
// name cannot end a line early.

#include <string>

namespace zelkor {
namespace fs {
class IFileSystem;
}
}  // namespace zelkor

// Walks the local directory `dir` through the C library, depth first, and calls cb(ctx, path) for
// every regular file, in the order readdir returns the entries; a subdirectory is walked when its
// entry is met. The path is `dir` exactly as given, "/", and one name per level ("d/" gives
// "d//x"); it lives in the walker's buffer and is valid only during the call. Symbolic links,
// devices, pipes and sockets are skipped, and symbolic links are never followed; an entry whose
// type the file system does not report is classified with lstat. With a null `cb` nothing is
// called.
//
// 0 when the whole tree was walked. -1 ends the whole walk, after an ERROR line naming the place
// and with errno of the failure: "failed to open directory: " (opendir), "failed to read
// directory: " (readdir), "failed to stat: " (lstat), "path too long: " (ENAMETOOLONG: a path
// does not fit 1023 bytes; no entry is skipped silently), "failed to append file: " (cb returned
// a negative value, errno as cb left it); each enclosing level adds "failed to traverse
// directory: " with its own path.
int walk_directory(const char* dir, void* ctx, int (*cb)(void* ctx, const char* path));

// Lexical normalisation without file-system access: repeated "/" collapse, "." components go,
// ".." removes the component before it. An absolute path never climbs above "/"; a relative one
// keeps the leading ".." it cannot resolve. An empty result is ".".
//   "a//b/./c/" -> "a/b/c", "/a/../.." -> "/", "a/../../b" -> "../b", "" -> "."
std::string normalize_path(const std::string& path);

// Creates, through `fs` and with mode 0755, the directory that will hold `file_name` and its
// parents (existing ones are fine): the name up to its last "/" before the last character that is
// not "/" (a/b/c.txt: a/b/; a/b/: a/; c.txt or "///": nothing to create). Relative names are
// taken from the root of `fs`. 0, or -1 with errno after an ERROR line: EINVAL for a null `fs` or
// an empty name, else the file system's errno (ENAMETOOLONG for 4095 bytes or more).
int mkdir_for_file(zelkor::fs::IFileSystem* fs, const char* file_name);

// Removes `path` through `fs`: a file (or a symbolic link, which is never followed) is unlinked; a
// directory's entries are removed recursively, and the directory itself too when `remove_self`.
// Removal goes on past entries that cannot be removed. 0 when everything asked for is gone; -1
// with errno after an ERROR line when the arguments are empty (EINVAL), `path` cannot be examined
// or listed, or anything in the tree could not be removed (errno of the first such failure).
int rmdir_recursive(zelkor::fs::IFileSystem* fs, const char* path, bool remove_self);
