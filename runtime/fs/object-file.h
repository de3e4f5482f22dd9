#pragma once

#include <sys/types.h>

#include "runtime/fs/virtual-file.h"

class IDataObject;

// An IDataObject seen as a file, for the tar code and its buffered file. Stream operations go to
// the data object's own position; pread seeks the object first (so it moves that position);
// readv reads at the wrapper's own cursor; whatever a data object cannot do fails with ENOSYS.
// Results and errno of the object pass through unchanged.
//
// Callers use one family: fstat and pread (an archive member's source, the buffered file), or
// write and close (an archive being written). Not thread-safe.
class ObjectWrapFile final : public zelkor::fs::VirtualFile {
public:
    // With `owned`, the object is deleted with the wrapper (close() never deletes it).
    ObjectWrapFile(IDataObject* object, bool owned) : object(object), owned(owned) {}
    ~ObjectWrapFile() override;

    int close() override;
    // readinto at the object's position.
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;
    zelkor::fs::IFileSystem* filesystem() override;
    // Seeks the object to `offset`, then readinto; a failed seek fails the read.
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    // The object's seek; the wrapper's cursor is not touched.
    off_t lseek(off_t offset, int whence) override;
    int fsync() override;
    int fdatasync() override;
    int fchmod(mode_t mode) override;
    int fchown(uid_t owner, gid_t group) override;
    // Sets only st_size, to the object's size. A size of 0 of a seekable object is first checked
    // by a seek to its end (the position restored), through which an object that has not learnt
    // its size yet learns it; a failed seek fails with its errno. A failed object (negative size)
    // fails with -1 and errno minus its size.
    int fstat(struct stat* buf) override;
    int ftruncate(off_t length) override;

private:
    IDataObject* object;
    bool owned;
};
