#pragma once

// Complete transfers over an IFile for the tar code: short counts are continued, EINTR is left to
// the file (files of this layer retry it themselves).

#include <sys/types.h>

#include <cstddef>

namespace zelkor::fs {
class IFile;
}

namespace tar {

// Reads `count` bytes at `offset`, continuing short reads. The bytes read (fewer only at the end
// of the file), or -1 with the file's errno.
ssize_t pread_full(zelkor::fs::IFile* file, void* buf, size_t count, off_t offset);
// Writes `count` bytes at the file position with IFile::write, continuing short writes. `count`,
// or -1 with errno (the file's, or EIO when it wrote nothing without an error).
ssize_t write_full(zelkor::fs::IFile* file, const void* buf, size_t count);

}  // namespace tar
