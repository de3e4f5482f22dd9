#pragma once

#include <sys/types.h>

#include <cstdint>

// Confining views over another file system or file.

namespace zelkor {
namespace fs {

class IFile;
class IFileSystem;

// A file system showing the tree below `base` of `fs`. Every path is joined to the base
// ("a/b" -> "<base>/a/b"; an absolute "/a" -> "<base>//a", taken relative to the base), and a
// path that would climb above the base through ".." components is refused with EINVAL, one that
// does not fit 4094 bytes with the base with ENAMETOOLONG, each with an ERROR line and without
// reaching `fs`.
//
// The confinement is textual only: symbolic links below the base are followed by `fs` as usual,
// so this is no security boundary against a tree whose links point outside the base.
//
// Files and directories that `fs` returns are handed back unwrapped. Extended attributes are
// answered through `fs`'s own, or fail with EOPNOTSUPP. A symlink's target and readlink's result
// are not translated. Thread-safe as far as `fs` is: each call joins its path on its own stack.
//
// An empty or null `base` gives a pass-through view. Otherwise `base` must be a directory of
// `fs` no longer than 4094 bytes. Returns the view (the caller deletes it; with `ownership` it
// deletes `fs`), or null with EINVAL and an ERROR line, in which case `fs` stays the caller's.
IFileSystem* new_subfs(IFileSystem* fs, const char* base, bool ownership);

// A file showing `length` bytes of `file` starting at `offset` for positioned I/O. Every
// positioned read and write variant is cut to the window: at or past its end they return 0
// without a call, a negative offset fails with EINVAL, and no byte outside the window is
// reached. Everything else (read, write, readv, writev, lseek, fstat reporting the whole
// file's size, ...) goes to `file` unchanged. With `ownership`, close() closes `file` and
// deletion deletes it. The window is not checked against the file.
IFile* new_subfile(IFile* file, off_t offset, off_t length, bool ownership);

}  // namespace fs
}  // namespace zelkor
