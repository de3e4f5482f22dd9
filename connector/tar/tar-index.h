#pragma once

// The index file of a tar archive.
//
// For each regular file of the archive, in order, the index records how many 512-byte blocks lie
// between its first header block (pax and GNU entries included) and the next regular file's (or
// the first end-of-archive block): e[0] is the block offset of the first file, e[k] (k >= 1) the
// region of file k-1. File i thus starts at 512 x (e[0] + ... + e[i]) and its region is
// 512 x e[i+1] bytes; the index holds one entry more than the archive has files.
//
// The file: a 512-byte header, then the entries as little-endian u32 values compressed into the
// zlib format. Header (little-endian): 0 "TarIdx\0\0"; 8 = 1; 9 = 0; 10 = 1; 11 the zlib level
// (6); 20 u64 compressed length; 28 u64 entry count; 36 u32 CRC-32C of the compressed data;
// 508 u32 CRC-32C of the header taken with these four bytes 0; the rest 0. Both checksums are
// zelkor::crc32c with seed 0 (no inversion).
//
// An index is either being built (filled header, push_back, one save) or loaded (load once, then
// only read, by any number of threads). save and load log their own lines; failures are -1 with
// errno.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/common/object.h"

namespace zelkor::fs {
class IFile;
}

namespace tar {

constexpr size_t TAR_INDEX_HEADER = 512;

class TarArchiveIndex : public Object {
public:
    // Reads and checks the file from offset 0. -1 with EINVAL for a bad magic, header checksum,
    // data checksum, entry count or stream, ENOMEM, or the errno of a failed read.
    virtual int load() = 0;
    // Compresses the entries, writes header and data with sequential writes (the file must be at
    // its start) and closes the file. -1 with errno when compression or a write fails.
    virtual int save() = 0;
    // The entry count in the header minus 1, that is the number of regular files; -1 for an index
    // being built until save fills the header.
    virtual int64_t size() = 0;
    virtual void push_back(uint32_t blocks) = 0;
};

class TarArchiveIndexImpl final : public TarArchiveIndex {
public:
    // The index file is not owned. With `fill_header`, the header is made ready for save;
    // without, it waits for load.
    TarArchiveIndexImpl(zelkor::fs::IFile* index_file, bool fill_header);

    int load() override;
    int save() override;
    int64_t size() override;
    void push_back(uint32_t blocks) override { entries.push_back(blocks); }

    // Archive offset of the first header block of regular file i (i <= size()) of a loaded index;
    // costs at most CHECKPOINT_STRIDE additions.
    uint64_t file_offset(uint64_t i) const;
    // Region of regular file i in bytes.
    uint64_t file_region(uint64_t i) const { return uint64_t(entries[i + 1]) * 512; }
    // A loaded index is trusted only as far as the archive reaches: 0 when every region ends
    // within `archive_size` bytes, else -1 with EINVAL and an ERROR line. Readers call it before
    // they turn entries into offsets.
    int check_archive_size(uint64_t archive_size) const;
    // Whether this index and the archive `tar_file`, whose first block tar_archive_start found
    // to be `start`, belong together: an archive that starts with an end block names no regular
    // file, every region ends within the archive (check_archive_size), and the archive ends where
    // the last region ends. The one check of an archive's structure that opening applies to an
    // index it loads and the index builder to the index it is about to save, so that no index is
    // made that opening then refuses. 0, or -1 after an ERROR line with EINVAL (a zero first
    // block before members, an index beyond the archive), EIO (no end of archive where the
    // index ends: it was made for another archive), or the errno of a failed stat or read.
    int check_archive(zelkor::fs::IFile* tar_file, int start) const;

    zelkor::fs::IFile* index_file;  // not owned
    unsigned char header[TAR_INDEX_HEADER];
    std::vector<uint32_t> entries;

    // Filled by load: checkpoints[k] is the block offset of entry k x CHECKPOINT_STRIDE, so that
    // opening file i of a large archive does not sum i entries (a u64 per stride, not per entry,
    // keeps the index small in memory).
    static constexpr uint64_t CHECKPOINT_STRIDE = 64;
    std::vector<uint64_t> checkpoints;
};

}  // namespace tar

// An index over `index_file` (not owned) with a filled header and no entries; the caller deletes
// it. Null with ENOMEM.
tar::TarArchiveIndex* new_tar_archive_index(zelkor::fs::IFile* index_file);

// Builds the index of an existing archive by reading its headers from the start and saves it to
// `index_file`, only when the archive opens with it (TarArchiveIndexImpl::check_archive). Takes
// both files over: they are deleted before it returns, in success and in failure. 0, or -1 with
// errno (EINVAL for a null file, the archive's read or format error or an archive that opening
// refuses, EOVERFLOW for a region that does not fit an entry, or the save's).
int gen_tar_archive_index(zelkor::fs::IFile* tar_file, zelkor::fs::IFile* index_file);
