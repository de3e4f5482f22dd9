#pragma once

// The local directory walk and lexical path normalisation. They keep no state, run on the
// caller's thread and log their failures to the main log.

#include <string>

// The entries "." and "..", which every directory walk skips.
inline bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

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
//
// Below `dir` (which is followed when it is a link: the caller named it) every directory is
// opened relative to its parent's descriptor with O_NOFOLLOW|O_DIRECTORY, so an entry swapped
// for a link while the walk runs is never followed out of the tree: such an entry, one that is
// no longer a directory, is skipped with a WARN line "entry changed type during the walk,
// skipped: " (a subdirectory that cannot be opened for another reason fails the walk as above).
// An entry removed between readdir and its use (ENOENT: a writer's temporary file renamed away, a
// file deleted meanwhile) is no longer part of the tree: skipped with a WARN line "entry vanished
// during the walk, skipped: ", in both walks.
int walk_directory(const char* dir, void* ctx, int (*cb)(void* ctx, const char* path));

// The same walk for callers that read the files: cb gets each regular file already opened, `fd`
// opened relative to its directory's descriptor with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|
// O_CLOEXEC and checked with its own fstat to be a regular file. cb owns `fd` and closes it,
// whatever it returns. An entry that was a regular file when its directory was read but is a
// link, a FIFO, a device or a directory when it is opened is skipped with the WARN line above,
// without a read: what reaches cb is always the regular file in the tree itself. A file that
// cannot be opened otherwise (it vanished, or no permission) fails the walk with ERROR "failed
// to open file: " and the path. A null cb is not allowed here.
int walk_directory_files(const char* dir, void* ctx, int (*cb)(void* ctx, const char* path, int fd));

// Lexical normalisation without file-system access: repeated "/" collapse, "." components go,
// ".." removes the component before it. An absolute path never climbs above "/"; a relative one
// keeps the leading ".." it cannot resolve. An empty result is ".".
//   "a//b/./c/" -> "a/b/c", "/a/../.." -> "/", "a/../../b" -> "../b", "" -> "."
// With resolve_dotdot false every ".." stays where it is ("a//l/../b" -> "a/l/../b").
std::string normalize_path(const std::string& path, bool resolve_dotdot = true);

// Whether normalize_path(p) reaches the same file as p for `dir` and every path below it: the
// kernel takes "l/.." as the parent of where the link l leads, the lexical rule as the directory
// holding l, so a ".." may be resolved lexically only where the component it removes is no
// symbolic link. Looks at the components with lstat (a missing one counts as no link: the path
// then reaches nothing either way).
bool dotdot_is_lexical(const std::string& dir);

