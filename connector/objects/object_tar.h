#pragma once

// A tar archive member as an in-memory data object: the member is read whole into a buffer (a
// pool block a prefetcher hands over, or a private buffer of exactly the member's size) and then
// served as a DataObjectMemRO without a fallback.

#include <cstdint>

class IBuffer;
class IDataObject;
namespace tar {
class TarArchiveFile;
}

// Reads all of `member` (an archive member opened by its archive; the caller keeps and deletes
// it) into `buf`, or into a new private buffer of the member's size when `buf` is null, and
// returns a DataObjectMemRO with key = the member's path, size = its size, label = `index` in
// decimal. Never null; failures give an error object (one ERROR line):
// - no member: empty key, EINVAL, "invalid param for new_tarfile_dataobject";
// - a member larger than `buf`: key = path, ERANGE, "tar file size exceed buf size";
// - the private buffer cannot be had: key = path, ENOMEM;
// - the read fails: key = path, the read's errno (EIO when the member ended early), "failed to
//   read tar file". A short read is continued; a failed (or empty) read is retried, 4 tries in
//   all, each failed try but the last with a WARN line "failed to pread, retry ".
// `buf` passes to the object on success; on failure it goes back to its pool (release, or
// delete when it has none). Parks the calling coroutine in the member's reads.
IDataObject* new_tarfile_dataobject(tar::TarArchiveFile* member, IBuffer* buf, uint64_t index);
