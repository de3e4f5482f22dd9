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
// Reading (open_tar_archive): any archive whose first block carries a valid header checksum and
// whose index was saved by the writer or made by gen_tar_archive_index, so also archives of other
// writers (GNU, pax, ustar). An archive of no entries (its first block a zero block: nothing but
// its end blocks) opens with an index of no members, as an archive of size 0 whose iterators end
// at once. Only regular files are counted, opened and iterated; each is reached
// through its index entry, never by scanning. A member opened alone costs one read of the archive
// file (its whole region: headers, content, padding; a region over 64 MiB is read in pieces of
// 64 MiB as the member is read); an iterator reads the archive in 2 MiB
// pieces, filled ahead on a work pool for ranges of 32 members or more.
//
// Safety kept whatever the caller asks:
// - A path whose pax records would not fit the one pax data block (a path of more than 502
//   bytes, fewer with a "size" record), or that holds a NUL byte, is refused before anything is
//   written, as is a member whose block count does not fit an index entry (32 bits).
// - Once a member has been written only in part (a failed write or a source that failed or came
//   up short), the archive is marked failed: later appends fail with EIO, and deleting it writes
//   neither the end blocks nor the index, so no reader mistakes the file for a whole archive.
// - An index is trusted only as far as the archive reaches: one that claims more blocks than the
//   archive file holds is refused when the archive is opened, so no member region (and no buffer
//   sized from it) exceeds the archive. An index whose last region does not end where the
//   archive ends (an index and an archive that were not written together) is refused with EIO
//   when the archive is opened. A member whose header puts its content beyond its region, where
//   the index promises a regular file that is not there, or whose region holds another regular
//   file after its content (one the index does not name), is refused with EIO. What the index
//   cannot tell: another archive whose regular members have the same block counts in the same
//   order (the index holds neither names nor checksums).
//
// Threading: the calls park the calling coroutine in the files' I/O. An archive being written,
// an iterator and a member file are each used by one caller at a time. An archive opened for
// reading does not change after open_tar_archive: size, open and iterator may be called from
// several threads at once, and member files from open are independent of each other (each
// reads the archive file through its own buffer), all provided the archive file allows
// concurrent pread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/common/object.h"
#include "runtime/fs/virtual-file.h"

namespace zelkor {
class WorkPool;
}

namespace tar {

class TarArchiveIndex;
class TarArchiveIndexImpl;

// One regular file of an archive opened for reading: read-only, positioned reads (and read,
// readv, preadv, lseek over its own cursor) of the member's content only. pread cuts the count at
// the member's end (0 at or beyond it; EINVAL for a negative offset); fstat sets st_size alone and
// leaves the rest of the record as it was. close and every changing operation fail with ENOSYS,
// filesystem is null with ENOSYS: delete the file instead of closing it.
class TarArchiveFile : public zelkor::fs::VirtualReadOnlyFile {
public:
    // The member path as the header chain gives it, lexically cleaned (tar_sanitize_path).
    virtual std::string path() = 0;
    virtual uint64_t size() = 0;
};

class TarArchiveFileIterator : public Object {
public:
    // The next regular file of the range, owned by the caller, or null: at the end of the range,
    // or after a failure, which leaves the iterator where it was (errno EIO when the archive
    // disagrees with its index, EINVAL for a malformed header chain, else the read's). Files share the iterator's buffer: delete each before the
    // iterator, and with a work pool read them in archive order (each one read through before
    // the next is touched).
    virtual TarArchiveFile* next() = 0;
};

class TarArchive : public Object {
public:
    // The index-th regular file (0-based) as a file of its own, owned by the caller, which reads
    // the archive file through a buffer of the member's region filled by one read. Null with
    // ERANGE for an index not below size() (every index of an archive being written), EIO when
    // the archive does not hold the regular file the index promises there (another entry, the
    // end of the archive, content beyond the member's region), EINVAL for a malformed header
    // chain, else the errno of the failed read (ENOMEM when the region's buffer cannot be had).
    virtual TarArchiveFile* open(uint64_t index) = 0;
    // The number of regular files recorded in the index (-1 for an archive being written: its
    // index header is filled only when it is saved).
    virtual int64_t size() = 0;
    // An iterator over files start .. end-1 (both cut to size()), owned by the caller. With a pool
    // (which must let its tasks wait: thread mode 0) and at least 32 files in the range, the
    // archive is read ahead on the pool in 2 MiB pieces (two buffers, four from 128 files on);
    // otherwise through one 2 MiB buffer on the caller's thread. Null only with ENOMEM.
    virtual TarArchiveFileIterator* iterator(uint64_t start, uint64_t end, zelkor::WorkPool* pool) = 0;
    // Appends the whole content of `file` (read with fstat and pread) as a regular member named
    // `path`. 0, or -1 with errno after an ERROR line: ENAMETOOLONG or EINVAL for a path that
    // cannot be written, EFBIG for a member too large for the index, EIO once the archive has
    // failed, EBADF for an archive opened for reading, else the errno of the failed stat, read
    // or write.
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

    TarArchiveFile* open(uint64_t index) override;
    TarArchiveFileIterator* iterator(uint64_t start, uint64_t end, zelkor::WorkPool* pool) override;

    // Writes the pax pair (when needed) and the ustar header: 512 or 1536, or -1 with errno.
    ssize_t write_header(std::string_view path, uint64_t size);
    void append_eof();

    // Reading: the first-block check (tar_archive_start), the index load and its checks against
    // the archive (TarArchiveIndexImpl::check_archive, which the index builder applies too).
    // 0, or -1 with errno after the lines of the failed step.
    int init();
    // The loaded index of an archive opened for reading.
    TarArchiveIndexImpl* loaded_index();
    // A read-ahead buffer set for an iterator (READ_BUFFERS bytes): a spare one of an iterator
    // that ended, else a new one; null with ENOMEM. give_back_buffers keeps it for the next
    // iterator (up to KEEP_BUFFERS sets) or frees it.
    char* take_buffers();
    void give_back_buffers(char* set);

    class TarArchiveFileIteratorImpl;

    zelkor::fs::IFile* tar_file;
    zelkor::fs::IFile* index_file;
    TarArchiveIndex* index;  // owned
    bool ownership;
    bool writing;
    bool failed = false;     // a member was written in part: nothing more may be added
    uint64_t offset = 0;     // bytes written so far
    char* copy_buf = nullptr;  // owned: the 1 MiB piece of the copy loop
    // Buffer sets of ended iterators. Every range of a prefetching listing makes an iterator:
    // fresh buffers would be page-faulted in and unmapped again for each. Owned; guarded by
    // buffers_lock.
    std::vector<char*> spare_buffers;
    std::mutex buffers_lock;
};

// "LEN key=value\n", LEN counting the whole record, its own digits included.
std::string make_pax_record(std::string_view key, std::string_view value);

}  // namespace tar

// An archive opened for reading over `tar_file` and its index `index_file`, both opened for
// reading; with ownership both are deleted with the archive (and when this fails). The caller
// deletes the result, after every member file from open when it holds ownership. Null after an
// ERROR line: EINVAL for a null file ("tar file or index file is nullptr"), a first block without
// a valid checksum or shorter than 512 bytes, or a zero first block with an index that names
// members ("not a tar file"), an invalid index or one that
// claims more than the archive holds ("failed to load tar index"); EIO for an index that does not
// end where the archive ends ("tar index does not match the archive"); ENOMEM; or the errno of a
// failed read or stat.
tar::TarArchive* open_tar_archive(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, bool ownership);

// An archive that writes to `tar_file` and, when deleted, saves its index to `index_file`. With
// ownership it deletes both files when it is deleted. The caller deletes the result. Null with
// EINVAL (and ERROR "tar file or index file is nullptr") when a file is null, ENOMEM when the
// copy buffer cannot be had; with ownership the files given are deleted then too, as the caller
// handed them over.
tar::TarArchive* new_tar_archive(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file, bool ownership);
