#pragma once

// The pieces of a dataset's tar operations (dataset_tar.cpp) that other files and tests use
// besides the DataSet methods themselves.
//
// The archive cache: a dataset keeps the last tar archive it opened (with its index), under the
// names it was opened with (bucket, tar key, index key). A type-3 open_ro or list_from_tar naming
// the same archive reuses it; one naming another archive releases the cached one and opens that
// one. Iterators made from an archive share it: an archive replaced in the cache stays open until
// the last iterator reading it is deleted, so switching archives never frees one under a live
// iterator. gen_tar_archive empties the cache before it writes anything, since it may rewrite the
// cached archive or its index. Archives are opened, and finally deleted, on the dataset's executor
// thread, where its file system does its work.
//
// Threading: like every dataset operation, one caller at a time per dataset. The generation
// counters are process-wide and shared by every dataset.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "connector/iterators/py_list_iterator.h"

class DataSet;
class IDataObject;
namespace zelkor::fs {
class IFile;
}

// Members appended and their bytes, by every gen_tar_archive of the process: zero at load, never
// reset.
extern std::atomic<uint64_t> tar_file_count;
extern std::atomic<uint64_t> tar_total_size;

// open_ro type 3: member `index` of the archive `key` (with the index file `label`) of `bucket`,
// read whole into memory, from the dataset's cached archive (opened or replaced as above). Never
// null: failures are error objects keyed by the object path "/" bucket "/" key, their label the
// reason ("failed to open tar file with index '<index>': <text>" for a member that cannot be
// opened; the open's message for an archive that cannot).
IDataObject* open_tar_member(DataSet& ds, std::string_view bucket, std::string_view key, uint64_t index,
                             std::string_view label);

// `path` on the local file system with synchronous I/O, owned by the caller. Null with errno after
// the ERROR line "failed to open file '<path>'".
zelkor::fs::IFile* open_file(const char* path, int flags, mode_t mode);

// walk_directory_files's callback of gen_tar_archive: appends the regular file open as `fd`
// (taken over and closed) to the archive at `ctx` (a tar::TarArchive**) as a member named
// `path`, and counts it. 0, or -1 with errno after an ERROR line ("failed to open file: ",
// "failed to append file: "), which ends the walk.
int append_file_to_tar(void* ctx, const char* path, int fd);

// list_from_tar's converter: one entry per member number of the std::vector<uint64_t> at `ctx`,
// in order, with the number as its size and empty key and label.
std::vector<UriEntry> tar_index_converter(void* ctx);
