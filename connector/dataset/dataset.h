#pragma once

// A dataset: one process's handle on a bucket store (or the local file system) for reading
// training data and writing checkpoints.
//
// new_zeb_dataset prepares the process, loads the configuration file, opens the log files, starts
// the dataset's executor thread "fs-ds-executor" and builds the dataset's file system on it: the
// object-store client for a non-empty endpoint, the local file system otherwise. The rest of the
// system reaches that file system through an executor-forwarding wrapper (`fs`); code that runs
// on runtime threads of its own (listing iterators, mapped objects, write objects) uses the
// wrapped one (`raw_fs`) directly.
//
// Object paths are "/" bucket "/" key. On a local dataset they name host paths as they stand:
// the caller chooses which files the process reads and writes, like open(2); nothing confines
// them to a directory.
//
// Threading: a dataset is used from one thread at a time (the Python thread, under the
// interpreter lock); `occupancy` records which, and the Python module fails another thread's
// entry with EBUSY. A calling thread that is not yet a runtime thread becomes one at its first
// call. Objects and iterators made by a dataset use its file systems and shared prefetch
// resources and must be deleted before it.
//
// Fork: a DataSet is a ResetHandle. In the child its forwarding file system gets a new executor,
// the dataset forgets its prefetch resources (their threads do not exist there), drops its tar
// archive and resets its credential provider.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/dataset/config_sections.h"
#include "connector/common/exec_fs.h"
#include "connector/common/reset_handle.h"
#include "connector/common/thread_occupancy.h"
#include "connector/iterators/py_list_iterator.h"
#include "runtime/fs/data-object.h"

class CredentialProvider;
class IAllocator;
class IDataObjectIterator;
class UploadRingCache;
namespace tar {
class TarArchive;
}
namespace zelkor {
class Executor;
class WorkPool;
namespace fs {
class IFileSystem;
}
}  // namespace zelkor

// Where run-time files go; made at each dataset creation.
extern const char* const connector_run_dir;  // "/var/run/zeb-connector/"

// Tests point the run directory elsewhere (a process without root cannot make the default).
// Empty restores the default. Not thread-safe: set before any dataset is made.
void set_connector_run_dir_for_test(const std::string& dir);

class DataSet final : public ResetHandle {
public:
    // Open-for-reading types.
    enum : int32_t {
        OPEN_RANGED = 0,  // ranged reads on demand (also every unknown type)
        OPEN_MMAP = 1,    // memory-mapped, pages filled on demand
        OPEN_MEMORY = 2,  // read whole into memory at open
        OPEN_TAR = 3,     // member `size` of the archive `key` with index `label`
    };

    // An empty dataset with no configuration and no file system: every operation fails with
    // EINVAL (null, -1 or an error object).
    DataSet();
    // Used by new_zeb_dataset; takes `fs` and `provider` over.
    DataSet(const rapidjson::Value& config, IExecForwardFS* fs, zelkor::fs::IFileSystem* raw_fs, std::string_view uuid,
            int32_t id, int32_t total, CredentialProvider* provider, bool is_local, int32_t io_engine_type);
    ~DataSet() override;

    int reset() override;
    // Creates the shared prefetch executor, work pool and buffer pool unless they exist. 0, or -1
    // with errno when they cannot be made.
    int init_global_resources();

    // Never null: failures come back as objects whose size is minus errno and whose label is the
    // reason (or fail later, at the first read, for the lazily opened types). A size of 2^63 or
    // more (any type but OPEN_TAR, whose `size` is an index) is refused with EINVAL.
    IDataObject* open_ro(std::string_view bucket, std::string_view key, uint64_t size, int32_t type,
                         std::string_view label);
    // A write object; nothing is opened before the first write. Null with errno only on a
    // dataset without file system or an invalid name.
    //
    // Every operation on one object (open_ro, open_wo, stat, rename, remove) refuses with EINVAL,
    // before anything is sent, a key that names no object: an empty one, or one of only "/", and
    // on the object store also a bucket and key whose path names a bucket alone (bucket "" and
    // key "bkt"): it would make a bucket-level request. A key such as "/a.pt" names an object,
    // and on a local dataset bucket "" and key "NAME" name the file "/NAME".
    IDataObject* open_wo(std::string_view bucket, std::string_view key);
    // key = object path, size = the object's size or -1 after an ERROR line, with errno (ENOENT
    // for a missing object, EHOSTUNREACH for a host name without addresses, ...).
    IDataObject stat(std::string_view bucket, std::string_view key);
    // 0, or -1 with errno (EINVAL for identical paths and for a source that is not an object).
    int rename(std::string_view bucket, std::string_view key, std::string_view new_bucket, std::string_view new_key);
    int remove(std::string_view bucket, std::string_view key);

    // Listings; null with errno when the iterator cannot be made. The caller owns the result.
    IDataObjectIterator* list(std::string_view bucket, std::string_view prefix);
    IDataObjectIterator* list_with_preload(std::string_view bucket, std::string_view prefix, bool include_errors);
    // `iterable` is read once, through `converter`, before the call returns.
    IDataObjectIterator* list_from_uris(void* iterable, UriListConverter converter, bool prefetch,
                                        bool include_errors);
    IDataObjectIterator* list_from_uris_with_preload(void* iterable, UriListConverter converter,
                                                     bool include_errors);

    // Tar archives (dataset_tar.cpp). The archive named first is kept open for later calls that
    // name the same archive.
    tar::TarArchive* open_tar_archive(std::string_view bucket, std::string_view tar_key, std::string* message,
                                      std::string_view index_key);
    IDataObjectIterator* list_from_tar(std::string_view bucket, std::string_view tar_key, std::string_view index_key,
                                       const std::vector<uint64_t>& chunks, const std::vector<uint64_t>& sizes,
                                       bool prefetch, bool include_errors, std::string* error);
    // 0, or -1 with errno.
    int gen_tar_archive(const std::string& tar_path, const std::string& index_path, const std::string& source_path,
                        bool index_only);

    // Fields, public for the tar operations and tests; owned as noted.
    ConnectorConfig config;
    IExecForwardFS* fs = nullptr;                  // owned
    zelkor::fs::IFileSystem* raw_fs = nullptr;     // the file system fs wraps
    int32_t id = 0;
    int32_t total = 1;
    std::string uuid;
    zelkor::Executor* prefetch_executor = nullptr;  // owned
    IAllocator* prefetch_allocator = nullptr;       // stopped at destruction; deletes itself
    zelkor::WorkPool* prefetch_pool = nullptr;      // owned
    tar::TarArchive* tar_archive = nullptr;         // owned
    std::string tar_archive_name;                   // bucket, tar key and index key it was opened with
    CredentialProvider* provider = nullptr;         // owned
    // Ring memory that one write object leaves for the next, so that saving a checkpoint does not
    // map and fault in a new ring each time. Owned.
    UploadRingCache* ring_cache = nullptr;
    bool is_local = false;
    int32_t io_engine_type = 0;
    int32_t event_engine = 1;
    // The thread using the dataset and its iterators now; passed to the forking thread in a child.
    ThreadOccupancy occupancy;

private:
    // Runs in the child after fork, at destruction and before gen_tar_archive writes, on the
    // executor of fs.
    void drop_tar_archive(bool log);
};

// Makes a dataset; see the top of this file. Null with errno (and `error`, when given, the
// reason) on failure, in which case the caller keeps `provider`; on success the dataset owns it.
DataSet* new_zeb_dataset(std::string_view endpoint, CredentialProvider* provider, std::string_view config_path,
                         std::string_view uuid, int32_t id, int32_t total, std::string* error, std::string_view region);
// The same with a file credential provider over `cred_path` (empty: the default credentials
// file).
DataSet* new_zeb_dataset(std::string_view endpoint, std::string_view cred_path, std::string_view config_path,
                         std::string_view uuid, int32_t id, int32_t total, std::string* error, std::string_view region);

// The absolute log file name for `path` (a trailing "/" takes `default_name`, a relative path is
// taken from the working directory, "_<id>" is appended), its directory created on `fs`. Empty
// after filling `error` on failure.
std::string prepare_log_file_path(std::string_view path, std::string_view default_name, int32_t id,
                                  zelkor::fs::IFileSystem* fs, std::string* error);

// Adjusts the fast-listing parameters in place, with their warnings.
void check_fast_list_param(int* list_concurrency, int* list_worker);

// "zeb://bucket/key" to {bucket, key}, split as every object path is
// (connector/zebfs/object_path.h): without a "/" after the bucket the key is empty, and a URI
// that names no bucket ("zeb:///k") gives two empty strings. Throws std::out_of_range for a URI
// shorter than 6 characters.
std::pair<std::string, std::string> split_bucket_key(const std::string& uri);
