#pragma once

// File-system helpers of the dataset layer. They keep no state; each runs on its caller's thread
// and logs its failures to the main log, paths escaped (runtime/common/log-path.h) so that a
// name cannot end a line early.

#include <string>

// The directory walk and path normalisation live below the iterators, which list local
// directories with them.
#include "connector/common/walk.h"

namespace zelkor {
namespace fs {
class IFileSystem;
}
}  // namespace zelkor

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
