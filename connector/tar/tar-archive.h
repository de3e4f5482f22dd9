#pragma once

// Tar archives of this system: POSIX ustar with pax extended headers, written member by member to
// one file, with the separate index file (tar-index.h) that gives direct access to the i-th file.
//
// A member as written: when the path is 100 bytes or longer or the size exceeds 0x1ffffffff, a pax
// extended header block and one data block holding a "size" and/or "path" record; then the ustar
// header block (typeflag '0', magic "ustar\0", version "00", the size field in octal when it
// fits, the name field when the path is shorter than 100 bytes, every other field NUL); then the
// content padded with NUL bytes to a multiple of 512. The archive ends with two zero blocks, and
// the index is saved when the archive is deleted.
//
// Safety kept whatever the caller asks:
// - A path whose pax records would not fit the one pax data block (a path of more than 502
//   bytes, fewer with a "size" record), or that holds a NUL byte, is refused before anything is
//   written, as is a member whose block count does not fit an index entry (32 bits).
// - Once a member has been written only in part (a failed write or a source that failed or came
//   up short), the archive is marked failed: later appends fail with EIO, and deleting it writes
//   neither the end blocks nor the index, so no reader mistakes the file for a whole archive.
//
// Threading: one caller at a time; the calls park the calling coroutine in the files' I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/common/object.h"

namespace zelkor::fs {
class IFile;
}

namespace tar {

class TarArchiveIndex;

class TarArchive : public Object {
public:
    // The number of regular files recorded in the index (-1 for an archive being written: its
    // index header is filled only when it is saved).
    virtual int64_t size() = 0;
    // Appends the whole content of `file` (read with fstat and pread) as a regular member named
    // `path`. 0, or -1 with errno after an ERROR line: ENAMETOOLONG or EINVAL for a path that
    // cannot be written, EFBIG for a member too large for the index, EIO once the archive has
    // failed, else the errno of the failed stat, read or write.
    virtual int append_regfile(zelkor::fs::IFile* file, std::string_view path) = 0;
};

class TarArchiveImpl final : public TarArchive {
public:
    TarArchiveImpl(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, TarArchiveIndex* index,
                   bool ownership, bool writing);
    // Writing: appends the end blocks and saves the index (unless the archive failed), closes the
    // archive file. Then deletes the index and, with ownership, both files. Never fails; what
    // went wrong is logged.
    ~TarArchiveImpl() override;

    int64_t size() override;
    int append_regfile(zelkor::fs::IFile* file, std::string_view path) override;

    // Writes the pax pair (when needed) and the ustar header: 512 or 1536, or -1 with errno.
    ssize_t write_header(std::string_view path, uint64_t size);
    void append_eof();

    zelkor::fs::IFile* tar_file;
    zelkor::fs::IFile* index_file;
    TarArchiveIndex* index;  // owned
    bool ownership;
    bool writing;
    bool failed = false;     // a member was written in part: nothing more may be added
    uint64_t offset = 0;     // bytes written so far
    char* copy_buf = nullptr;  // owned: the 1 MiB piece of the copy loop
};

// "LEN key=value\n", LEN counting the whole record, its own digits included.
std::string make_pax_record(std::string_view key, std::string_view value);

}  // namespace tar

// An archive that writes to `tar_file` and, when deleted, saves its index to `index_file`. With
// ownership it deletes both files when it is deleted. The caller deletes the result. Null with
// EINVAL (and ERROR "tar file or index file is nullptr") when a file is null, ENOMEM when the
// copy buffer cannot be had; with ownership the files given are deleted then too, as the caller
// handed them over.
tar::TarArchive* new_tar_archive(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, bool ownership);
