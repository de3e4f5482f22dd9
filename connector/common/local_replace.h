#pragma once

// Replacing a local file whole. The new bytes go to a temporary sibling of the file
// (".NAME.tmp-PID-RANDOM" in its directory), which its writer syncs and renames over the file only
// once it is complete, so that a writer that fails or is killed leaves the previous file as it
// was. Local checkpoints and the archive pair of gen_tar_archive are published this way.
//
// What the replacement keeps: a key that is a symbolic link stays a link, and the file it leads to
// is the one replaced; a file that exists keeps its mode (whatever the umask would take away), its
// owner and its group; a new file is created 0644 less the umask. A key that leads to an existing
// file that is not regular (a device, a pipe) has no file of its own to replace: its writer
// writes through it, as into any open file.
//
// Everything here runs on the caller's thread through the file system given (which must reach
// the kernel's: rename and link resolution are its own), keeps no state and logs its failures to
// the main log; errno is set where a result says so.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zelkor {
namespace fs {
class IFile;
class IFileSystem;
}  // namespace fs
}  // namespace zelkor

// What a plain file is, taken while it is open: a failure removes the file only while its path
// still names that same regular file.
struct FileIdentity {
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The identity of an open file (not regular when it cannot be stat'ed or is no regular file).
FileIdentity identify(zelkor::fs::IFile* file);

// The bytes went to `path` but are not to be published: unlinks it while it still names the
// regular file `id` identifies (WARN "removed the partial object [key=...]"); otherwise, or when
// the unlink fails, it stays and an ERROR line says so. errno is not kept.
void remove_partial(zelkor::fs::IFileSystem* fs, const std::string& path, const FileIdentity& id);

// What replacing `key` takes, as prepare_replacement found it.
struct Replacement {
    std::string target;    // the key through its symbolic links: the file replaced
    bool in_place = false;  // the target exists and is no regular file: written through, not replaced
    bool existed = false;  // the target exists (a regular file unless in_place)
    struct stat st {};     // the target's, when it existed
};

// Follows `key`'s symbolic links (up to 40, as the kernel does for one path) and looks at what
// they lead to. 0, or -1 with errno: a link that cannot be read (ENAMETOOLONG for a target beyond
// PATH_MAX, ENOENT for an empty one), ELOOP, or the lstat's errno other than ENOENT.
int prepare_replacement(zelkor::fs::IFileSystem* fs, const std::string& key, Replacement* r);

// Creates the temporary sibling of r.target, read and write, exclusive (a name taken is tried
// again with another, up to 8 times), with the mode, owner and group the replacement keeps (an
// owner or mode that cannot be given is one WARN line naming `key`, and the file is used as it
// is). Its path goes to *tmp_path. Null with the open's errno, *tmp_path empty. Not for a
// replacement in_place.
zelkor::fs::IFile* open_temporary(zelkor::fs::IFileSystem* fs, const std::string& key, const Replacement& r,
                                  std::string* tmp_path);

// Files replaced as one set (an archive and its index) are renamed one after the other, and two
// writers of the same set must not interleave their renames: each would leave one of its files
// beside the other writer's. A PublishLock holds the directories the set is renamed into, each
// locked with flock (exclusive) from before the first rename until after the last; every writer
// of a set takes the same directories, whatever names and links it reached them through. The
// lock is the directory's own, so no lock file is made or left behind, and a writer that dies
// lets go with its descriptors. Directories are taken once each, in the order of their device and
// inode numbers, so that sets sharing directories in other roles cannot deadlock.
//
// A directory that cannot be opened for reading (write and search permission only) or locked (a
// file system without flock) is left unlocked with one WARN line naming `what`: the set is then
// renamed as it was before, without excluding other writers. Waiting is on the caller's thread
// (an OS thread, not a coroutine), for as long as another writer holds a directory: a writer
// holds it only across its renames.
class PublishLock {
public:
    // Locks the directories of `targets` (paths of the files renamed over, links already
    // followed).
    PublishLock(const std::vector<std::string>& targets, const std::string& what);
    // Unlocks and closes.
    ~PublishLock();
    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;

private:
    std::vector<int> locked;  // the locked directories' descriptors
};
